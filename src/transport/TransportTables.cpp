#include "transport/TransportTables.h"

#include "transport/CertVerify.h"
#include "transport/ConnectFailures.h"
#include "transport/CopDiscovery.h"
#include "transport/CrlCache.h"
#include "transport/TransportClock.h"
#include "transport/VerifyEnv.h"

namespace norvex {

void initTransportTables() {
    (void)g_crlCache();
    (void)g_mapHostNameRotations();
    // What every connect looks at, built here rather than by a first connect
    // that a fork on another thread could find half done.
    (void)lastConnectFailure("");
    (void)transportNow();
    (void)defaultVerifyEnv();
    (void)certpoolSystem();
}

}  // namespace norvex
