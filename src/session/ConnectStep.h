// The connect step of the logon: finds the database and connects a socket to
// it, setting m_socket, m_auPorts, m_sConnectedHostName and the connect
// statistics of the connection.
#pragma once

#include "foundation/base/Context.h"
#include "foundation/base/ErrorUtil.h"

namespace norvex {

class norvexConnection;

// The logon context does not bound the connection attempts (each runs under
// its own connect_timeout); it is passed for cancellation only.
Error connectDatabase(norvexConnection& con, const Context& ctx);

}  // namespace norvex
