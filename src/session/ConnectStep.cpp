/*
 * Opens the connection's TCP socket with a single dial and records the outcome, the counters and
 * the timings in the connection object.
 */
#include "session/ConnectStep.h"

#include <chrono>

#include "foundation/exchange/Socket.h"
#include "session/NorvexConnection.h"

namespace norvex {

// One direct TCP connection to host on the legacy database port.
Error connectDatabase(norvexConnection& con, const Context& ctx) {
    if (con.HasTraceLog()) traceLog(Sprintf("> enter connectDatabase %v", con.String()));
    const auto timeStart = std::chrono::steady_clock::now();
    Error err;
    // The context is looked at only here, before the dial; a cancellation during the dial is not
    // noticed until the attempt ends. An interrupted call counts neither as an attempt nor as a
    // failure.
    if (ctx.done()) {
        err = con.makeInterruptError(ctx.err(), false);
    } else {
        con.m_auPorts = {con.m_params.M_uDbsPort};
        con.m_nConnectAttempts++;
        Result<std::shared_ptr<Socket>> socket =
            dialTCP(con.m_params.M_sHostName, uint16_t(con.m_params.M_uDbsPort),
                    std::chrono::milliseconds(con.m_params.M_uConnectTimeoutMs));
        if (!socket) {
            con.m_nConnectFailures++;
            err = con.makeDriverError(socket.error(), "Failed to connect to %v",
                                      con.m_params.M_sHostName);
        } else {
            con.m_socket = std::move(socket).value();
            con.m_sConnectedHostName = con.m_params.M_sHostName;
            // This time is set on success only, whereas the total below is set on every path.
            con.m_durConnectTime = std::chrono::steady_clock::now() - timeStart;
        }
    }
    con.m_durConnectTotalTime = std::chrono::steady_clock::now() - timeStart;
    if (con.HasTraceLog()) traceLog(Sprintf("< leave connectDatabase %v %v", con.String(), err));
    return err;
}

}  // namespace norvex
