// The logon that opens a connection: connect, Config handshake, the token
// exchange with the security facade, the logon request and the session
// set-up (Logon.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/Context.h"
#include "base/ErrorUtil.h"
#include "security/facade/Norvexsso.h"
#include "session/connection/NorvexConnection.h"
#include "transport/NameAddress.h"
#include "wire/params/ConParams.h"

namespace norvex {

// What the logon needs from outside the session layer, replaceable by tests:
// the security facade, and the step that finds and connects the database
// (it sets m_socket and the connect fields).
struct LogonSeams {
    std::function<std::unique_ptr<Norvexsso>(QvgssLogger&)> newSecurity;
    // The name lookups, before the logon deadline starts.
    std::function<Result<std::vector<nameAddress>>(norvexConnection&)> discover;
    // The connection attempts, under the logon context.
    std::function<Error(norvexConnection&, const Context&, const std::vector<nameAddress>&)>
        connect;
};
// The seams of the running system.
const LogonSeams& defaultLogonSeams();

// The connection when the logon got far enough to keep it, and the error.
struct ConnectionResult {
    std::unique_ptr<norvexConnection> con;
    Error err;
};

// Opens a session from parsed parameters: connect, Config handshake, and
// (unless logmech is NONE) the token exchange, the logon request and the
// session set-up. A failure before the logon completed gives no connection;
// a failure of the run-startup or DATABASE command gives the logged-on
// connection (its socket closed) with the error. The logon ends also when
// parent does (a bulk session opened for a request ends with the request).
ConnectionResult newNorvexConnection(ConParams params,
                                     const LogonSeams& seams = defaultLogonSeams(),
                                     const Context& parent = Context::background());

// One step of the facade's token exchange: the token to send and whether
// the facade is done.
struct gssStep {
    bool bComplete = false;
    std::vector<uint8_t> abyOutputToken;
};
Result<gssStep> doGssCall(norvexConnection& con, std::span<const uint8_t> abyInputToken);

}  // namespace norvex
