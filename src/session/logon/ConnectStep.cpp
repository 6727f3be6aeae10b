#include "session/logon/ConnectStep.h"

#include "session/connection/NorvexConnection.h"
#include "transport/ConnectToHost.h"
#include "transport/CopDiscovery.h"

namespace norvex {

Result<std::vector<nameAddress>> discoverDatabase(norvexConnection& con) {
    return discoverCops(con);
}

Error connectDatabase(norvexConnection& con, const Context& ctx,
                      const std::vector<nameAddress>& aNameAddrs) {
    if (con.HasTraceLog()) traceLog(Sprintf("> enter connectDatabase %v", con.String()));
    const Error err = connectToHost(con, ctx, aNameAddrs);
    if (con.HasTraceLog()) traceLog(Sprintf("< leave connectDatabase %v %v", con.String(), err));
    return err;
}

}  // namespace norvex
