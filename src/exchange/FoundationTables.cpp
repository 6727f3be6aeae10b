#include "exchange/FoundationTables.h"

#include "base/ErrorUtil.h"
#include "base/OidNames.h"
#include "base/Patterns.h"
#include "base/StackTrace.h"
#include "base/Version.h"
#include "wire/Config.h"
#include "wire/GtwConfig.h"
#include "wire/params/ConParams.h"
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
    // What calls reach besides the design's tables: errors (their stack
    // lines and the empty one), the parameters' defaults, the empty
    // configurations of a session before its handshake.
    (void)noError().text();
    initStackTraceTables();
    (void)defaultConParams();
    (void)emptyConfig();
    (void)emptyGtwConfig();
}

}  // namespace norvex
