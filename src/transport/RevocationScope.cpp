#include "transport/RevocationScope.h"

#include <algorithm>

#include "base/Log.h"

namespace norvex {

namespace {

// Whether the issuing distribution point names the URL the list came from
// or one of the certificate's distribution points.
bool namesCertsPoint(const RevocationListScope& scope, const RevocationListUse& use) {
    return std::ranges::any_of(scope.asURIs, [&](const std::string& sURI) {
        return sURI == use.sURL ||
               std::ranges::find(use.asCertPoints, sURI) != use.asCertPoints.end();
    });
}

}  // namespace

Error revocationListScopeProblem(const RevocationListScope& scope, const RevocationListUse& use) {
    if (scope.bDelta)
        return formatError({}, "The revocation list is a delta list, not a complete one");
    if (!scope.sUnknownCritical.empty()) {
        return formatError(
            {}, "The revocation list has %v critical extension %v that is not understood",
            scope.bEntryCritical ? "an entry with a" : "a", scope.sUnknownCritical);
    }
    if (!use.tThisUpdate) return formatError({}, "The revocation list's thisUpdate cannot be read");
    if (*use.tThisUpdate > use.tNow) {
        return formatError(
            {},
            "The revocation list is not valid yet: its thisUpdate %v is after the current time %v",
            formatLogTime(*use.tThisUpdate), formatLogTime(use.tNow));
    }
    if (!scope.bIssuingDistributionPoint) return {};
    // The list's partition (RFC 5280 5.2.5): each flag that leaves the
    // certificate out, in the order of the extension's fields.
    struct Flag {
        bool bLeavesOut;
        const char* sWhy;
    };
    const Flag flags[] = {
        {scope.bMalformed, "The revocation list's issuing distribution point cannot be read"},
        {scope.bNamesPoint && !namesCertsPoint(scope, use),
         "The revocation list's issuing distribution point names neither the URL it came from "
         "nor a distribution point of the certificate"},
        {scope.bOnlyUser && use.bCertIsCA,
         "The revocation list covers only end-entity certificates, and the certificate is a CA"},
        {scope.bOnlyCA && !use.bCertIsCA,
         "The revocation list covers only CA certificates, and the certificate is no CA"},
        {scope.bSomeReasons, "The revocation list covers only some revocation reasons"},
        {scope.bIndirect,
         "The revocation list is indirect: it may list other issuers' certificates"},
        {scope.bOnlyAttribute, "The revocation list covers only attribute certificates"},
    };
    for (const Flag& f : flags) {
        if (f.bLeavesOut) return formatError({}, f.sWhy);
    }
    return {};
}

}  // namespace norvex
