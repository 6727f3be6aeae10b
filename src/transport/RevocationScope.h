// Whether a revocation list speaks for a certificate (RFC 5280 6.3.3): the
// scope the list gives itself in its issuing distribution point, what keeps
// it from being a complete list, and its dates. A list that does not is one
// not had: the check cannot tell from it whether the certificate is revoked.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/ErrorUtil.h"
#include "transport/X509Util.h"

namespace norvex {

// What a list says of itself, read once at its parse.
struct RevocationListScope {
    // A delta list (deltaCRLIndicator): it lists only what changed since a
    // complete list, never the whole of it.
    bool bDelta = false;
    // The first critical extension, of the list or of an entry, that the
    // check does not understand (its object identifier); empty: none.
    std::string sUnknownCritical;
    bool bEntryCritical = false;  // that extension is an entry's
    // The issuing distribution point, when the list carries one.
    bool bIssuingDistributionPoint = false;
    bool bMalformed = false;          // present but unreadable, or twice
    bool bNamesPoint = false;         // it names a distribution point
    std::vector<std::string> asURIs;  // the point's full-name URIs
    bool bOnlyUser = false, bOnlyCA = false, bOnlyAttribute = false, bSomeReasons = false,
         bIndirect = false;
};

// What the check knows of the certificate and where the list came from.
struct RevocationListUse {
    bool bCertIsCA = false;                 // its basic constraints say cA
    std::vector<std::string> asCertPoints;  // its CRL distribution points' URIs
    std::string sURL;                       // the URL the list came from
    std::optional<WallTime> tThisUpdate;    // the list's; none: unreadable
    WallTime tNow;
};

// None when the list may serve as the certificate's complete list;
// otherwise why not.
Error revocationListScopeProblem(const RevocationListScope& scope, const RevocationListUse& use);

}  // namespace norvex
