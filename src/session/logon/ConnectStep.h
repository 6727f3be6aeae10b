// The connect step of the logon: COP discovery, then the concurrent
// connection attempts, which set m_socket, m_auPorts, m_sCertStatus,
// m_sConnectedHostName and the connect statistics of the connection.
#pragma once

#include "base/Context.h"
#include "base/ErrorUtil.h"

namespace norvex {

class norvexConnection;

// The logon context does not bound the name lookups nor the connection
// attempts (each runs under its own connect_timeout); it reaches the
// usability tests of the attempts.
Error connectDatabase(norvexConnection& con, const Context& ctx);

}  // namespace norvex
