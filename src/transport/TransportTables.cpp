#include "transport/TransportTables.h"

#include "transport/CopDiscovery.h"

namespace norvex {

void initTransportTables() {
    // The CRL cache is created here, empty, as it comes to this layer.
    (void)g_mapHostNameRotations();
}

}  // namespace norvex
