#include "exchange/FoundationTables.h"

#include "base/OidNames.h"
#include "base/Patterns.h"
#include "base/Version.h"
#include "wire/params/TlsTables.h"

namespace norvex {

void initFoundationTables() {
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
