#include "session/logon/ConnectStep.h"

#include "base/TraceScope.h"
#include "session/connection/NorvexConnection.h"
#include "transport/ConnectToHost.h"
#include "transport/CopDiscovery.h"

namespace norvex {

Result<std::vector<nameAddress>> discoverDatabase(norvexConnection& con) {
    return discoverCops(con);
}

Error connectDatabase(norvexConnection& con, const Context& ctx,
                      const std::vector<nameAddress>& aNameAddrs) {
    TraceScope trace(con.HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER},
                     [&] { return Sprintf("> enter connectDatabase %v", con.String()); });
    return trace.leave(connectToHost(con, ctx, aNameAddrs), [&](const Error& err) {
        return Sprintf("< leave connectDatabase %v %v", con.String(), err);
    });
}

}  // namespace norvex
