#include "session/logon/ConnectStep.h"

#include "session/connection/NorvexConnection.h"
#include "transport/ConnectToHost.h"
#include "transport/CopDiscovery.h"

namespace norvex {

Error connectDatabase(norvexConnection& con, const Context& ctx) {
    if (con.HasTraceLog()) traceLog(Sprintf("> enter connectDatabase %v", con.String()));
    Error err;
    Result<std::vector<nameAddress>> addrs = discoverCops(con);
    if (!addrs) {
        err = addrs.error();
    } else {
        err = connectToHost(con, ctx, *addrs);
    }
    if (con.HasTraceLog()) traceLog(Sprintf("< leave connectDatabase %v %v", con.String(), err));
    return err;
}

}  // namespace norvex
