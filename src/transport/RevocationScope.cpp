#include "transport/RevocationScope.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>

#include "base/ForkGate.h"
#include "base/Log.h"

namespace norvex {

namespace {

// A directory name's GeneralName: its [4] tag, constructed.
constexpr uint8_t GENERAL_NAME_DIRECTORY = 0xA4;

// Whether two names of distribution points, each its GeneralName's DER, are
// one name: directory names compared as names (RFC 5280 7.1, as OpenSSL's
// X509_NAME_cmp compares their canonical forms, whatever their string types,
// letter case and runs of spaces), every other form byte for byte (a URI
// among them).
bool sameName(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a == b) return true;
    if (a.empty() || b.empty() || a[0] != GENERAL_NAME_DIRECTORY || b[0] != GENERAL_NAME_DIRECTORY)
        return false;
    ForkSafeSection section;
    auto decode = [](const std::vector<uint8_t>& aby) {
        const unsigned char* p = aby.data();
        return d2i_GENERAL_NAME(nullptr, &p, static_cast<long>(aby.size()));
    };
    GENERAL_NAME* pA = decode(a);
    GENERAL_NAME* pB = decode(b);
    const bool bSame = pA && pB && pA->type == GEN_DIRNAME && pB->type == GEN_DIRNAME &&
                       X509_NAME_cmp(pA->d.directoryName, pB->d.directoryName) == 0;
    GENERAL_NAME_free(pA);
    GENERAL_NAME_free(pB);
    ERR_clear_error();
    return bSame;
}

// Whether the issuing distribution point names the point the list was read
// from, by any of its names.
bool namesThePoint(const RevocationListExtensions& extensions, const RevocationListUse& use) {
    return std::ranges::any_of(extensions.aabyPointNames, [&](const std::vector<uint8_t>& aby) {
        return std::ranges::any_of(use.aabyPointNames, [&](const std::vector<uint8_t>& other) {
            return sameName(aby, other);
        });
    });
}

}  // namespace

Error revocationListScopeProblem(const RevocationListExtensions& extensions,
                                 const RevocationEntryExtensions& entries,
                                 const RevocationListUse& use) {
    if (extensions.bDelta)
        return formatError({}, "The revocation list is a delta list, not a complete one");
    // The list's own first: it is read before its entries.
    if (!extensions.sUnknownCritical.empty() || !entries.sUnknownCritical.empty()) {
        const bool bList = !extensions.sUnknownCritical.empty();
        return formatError(
            {}, "The revocation list has %v critical extension %v that is not understood",
            bList ? "a" : "an entry with a",
            bList ? extensions.sUnknownCritical : entries.sUnknownCritical);
    }
    if (!use.tThisUpdate) return formatError({}, "The revocation list's thisUpdate cannot be read");
    if (*use.tThisUpdate > use.tNow) {
        return formatError(
            {},
            "The revocation list is not valid yet: its thisUpdate %v is after the current time %v",
            formatLogTime(*use.tThisUpdate), formatLogTime(use.tNow));
    }
    if (!extensions.bIssuingDistributionPoint) return {};
    // The list's partition (RFC 5280 5.2.5): each flag that leaves the
    // certificate out, in the order of the extension's fields. Its reasons
    // are counted, not refused (revocationListReasons).
    struct Flag {
        bool bLeavesOut;
        const char* sWhy;
    };
    const Flag flags[] = {
        {extensions.bMalformed, "The revocation list's issuing distribution point cannot be read"},
        {extensions.bNamesPoint && !namesThePoint(extensions, use),
         "The revocation list's issuing distribution point does not name the distribution point "
         "it was read from"},
        {extensions.bOnlyUser && use.bCertIsCA,
         "The revocation list covers only end-entity certificates, and the certificate is a CA"},
        {extensions.bOnlyCA && !use.bCertIsCA,
         "The revocation list covers only CA certificates, and the certificate is no CA"},
        {extensions.bOnlyAttribute, "The revocation list covers only attribute certificates"},
    };
    for (const Flag& f : flags) {
        if (f.bLeavesOut) return formatError({}, f.sWhy);
    }
    return {};
}

}  // namespace norvex
