// The usability test of a socket that a connection attempt obtained: on the
// HTTPS port the certificate check and the WebSocket upgrade; at sslmode
// ALLOW and PREFER one Config handshake and the gateway's port rules.
#pragma once

#include "base/Context.h"

namespace norvex {

class ConnectThread;
class WireSession;

// True when the attempt's socket may become the connection's; false always
// comes with the attempt's m_err (and m_timeFailure) set. ctx (the logon
// context) bounds the steps that wait, together with connect_timeout.
bool isUsableSocket(WireSession& con, const Context& ctx, ConnectThread& thread);

}  // namespace norvex
