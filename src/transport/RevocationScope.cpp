#include "transport/RevocationScope.h"

#include <algorithm>

#include "base/Log.h"

namespace norvex {

namespace {

// Whether the issuing distribution point names the point the list was read
// from, by any of its names.
bool namesThePoint(const RevocationListExtensions& extensions, const RevocationListUse& use) {
    return std::ranges::any_of(extensions.aabyPointNames, [&](const std::vector<uint8_t>& aby) {
        return std::ranges::find(use.aabyPointNames, aby) != use.aabyPointNames.end();
    });
}

}  // namespace

Error revocationListScopeProblem(const RevocationListExtensions& extensions,
                                 const RevocationListUse& use) {
    if (extensions.bDelta)
        return formatError({}, "The revocation list is a delta list, not a complete one");
    if (!extensions.sUnknownCritical.empty()) {
        return formatError(
            {}, "The revocation list has %v critical extension %v that is not understood",
            extensions.bEntryCritical ? "an entry with a" : "a", extensions.sUnknownCritical);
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
