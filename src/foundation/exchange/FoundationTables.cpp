/*
 * Calls the accessors of the shared patterns, version text and lookup tables one after another and
 * discards what they return, so the calls count only for their side effects. An accessor not
 * listed is not touched here.
 */
#include "foundation/exchange/FoundationTables.h"

#include "foundation/base/OidNames.h"
#include "foundation/base/Patterns.h"
#include "foundation/base/Version.h"
#include "foundation/params/TlsTables.h"

namespace norvex {

void initFoundationTables() {
    (void)regexNonAlphaNumeric();
    (void)regexBackslashAsterisk();
    (void)G_sRuntimeVersion();
    (void)regexParaLoadInsertValuesStatement();
    (void)regexErrorCode();
    (void)g_aTLSCipherSuites();
    (void)g_setTLSSupportedVersions();
    (void)g_mapCipherNameToID();
    (void)g_mapTLSVersionIDToName();
    (void)g_mapTLSVersionNameToID();
    (void)regexHttpHeader();
    (void)g_mapOIDs();
    (void)reNonDigits();
    (void)reWhiteSpace();
}

}  // namespace norvex
