// One request and its response on a session's socket, with no context: the
// exchange the wire tests drive by hand.
#pragma once

#include "base/Context.h"
#include "exchange/NetworkIO.h"
#include "exchange/WireSession.h"

namespace norvex::testing {

// Not abortable: it ends with the response or a failure of the socket.
inline ExchangeResult sendAndReceive(WireSession& con, ByteView abyRequestMsg) {
    return socketSendAndReceiveContext(con, con.m_socket, Context::background(), abyRequestMsg,
                                       false, false);
}

}  // namespace norvex::testing
