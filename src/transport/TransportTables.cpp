#include "transport/TransportTables.h"

#include "transport/CopDiscovery.h"
#include "transport/CrlCache.h"

namespace norvex {

void initTransportTables() {
    (void)g_crlCache();
    (void)g_mapHostNameRotations();
}

}  // namespace norvex
