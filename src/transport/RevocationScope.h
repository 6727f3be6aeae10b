// Whether a revocation list speaks for a certificate (RFC 5280 6.3.3): the
// scope the list gives itself in its issuing distribution point, what keeps
// it from being a complete list, and its dates. A list that does not is one
// not had: the check cannot tell from it that the certificate is not revoked
// (a certificate it names is revoked all the same).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/ErrorUtil.h"
#include "transport/X509Util.h"

namespace norvex {

// What a list's own extensions say of it; read once at its parse.
struct RevocationListExtensions {
    // A delta list (deltaCRLIndicator): it lists only what changed since a
    // complete list, never the whole of it.
    bool bDelta = false;
    // The first critical extension of the list that the check does not
    // understand (its object identifier); empty: none.
    std::string sUnknownCritical;
    // The issuing distribution point, when the list carries one.
    bool bIssuingDistributionPoint = false;
    bool bMalformed = false;   // present but unreadable, or twice
    bool bNamesPoint = false;  // it names a distribution point
    // The point's names, each the DER of its GeneralName (distributionPointNames);
    // a directory name is compared with the certificate's point's as a name
    // (OpenSSL's X509_NAME_cmp), every other form byte for byte.
    std::vector<std::vector<uint8_t>> aabyPointNames;
    bool bOnlyUser = false, bOnlyCA = false, bOnlyAttribute = false, bIndirect = false;
    RevocationReasons uOnlySomeReasons = ALL_REVOCATION_REASONS;  // all: not given
};

// What the extensions of a list's entries say of the list as a whole; read
// once at its parse. (What they say of each entry, whose it is and whether it
// revokes, is kept in the list's index of serial numbers.)
struct RevocationEntryExtensions {
    // The first critical extension of an entry that the check does not
    // understand (its object identifier); empty: none.
    std::string sUnknownCritical;
};

// What the check knows of the certificate and of the distribution point the
// list was read from.
struct RevocationListUse {
    bool bCertIsCA = false;                            // its basic constraints say cA
    std::vector<std::vector<uint8_t>> aabyPointNames;  // the point's names
    std::optional<WallTime> tThisUpdate;               // the list's; none: unreadable
    WallTime tNow;
};

// None when the list speaks for the certificate at its point, for the
// reasons revocationListReasons gives; otherwise why not. An indirect list
// may: only its issuer's own entries are read (RevocationList.h).
Error revocationListScopeProblem(const RevocationListExtensions& extensions,
                                 const RevocationEntryExtensions& entries,
                                 const RevocationListUse& use);

// The reasons a list that speaks for the certificate covers at a point for
// uPointReasons: those of both.
inline RevocationReasons revocationListReasons(const RevocationListExtensions& extensions,
                                               RevocationReasons uPointReasons) {
    return extensions.uOnlySomeReasons & uPointReasons;
}

}  // namespace norvex
