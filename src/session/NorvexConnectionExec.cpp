// The connection's request operations. Requests run through the statement and
// rows objects, which are built on top of the connection and plug in here.
#include "session/NorvexConnection.h"

namespace norvex {

Error norvexConnection::executeSessionCommand(const Context& ctx, std::string_view sRequestText) {
    if (HasTraceLog()) {
        traceLog(Sprintf("> enter executeSessionCommand %v sql=%v", String(), sRequestText));
    }
    Error err;
    if (isClosed()) {
        err = closedError();
    } else if (ctx.done()) {
        err = makeInterruptError(ctx.err(), false);
    } else {
        err = makeDriverError({},
                              "The request %v cannot run: requests are not built into this "
                              "driver",
                              sRequestText);
    }
    if (HasTraceLog()) traceLog(Sprintf("< leave executeSessionCommand %v %v", String(), err));
    return err;
}

}  // namespace norvex
