// The HTTP/1.1 upgrade of a connection on the database's HTTPS port to
// WebSocket: after it every message travels in WebSocket frames.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/Context.h"
#include "base/ErrorUtil.h"
#include "exchange/Socket.h"

namespace norvex {

class WireSession;

// The request for a Host text (the address-and-port text) and the 16 key bytes.
std::string makeWebSocketUpgradeRequest(std::string_view sAddressAndPort,
                                        std::span<const uint8_t, 16> abyKey);

// Sends the upgrade request and reads the reply, which must begin with the
// lines "HTTP/1.1 101 Switching Protocols" and "Upgrade: websocket". The wait
// for the reply ends at tDeadline (Clock::time_point{}: none of its own) and
// when ctx ends. Failures are the connection's driver errors; bytes that
// follow the reply stay on the socket for the exchange.
Error upgradeToWebSocket(const WireSession& con, Socket& socket, std::string_view sAddressAndPort,
                         Socket::Clock::time_point tDeadline, const Context& ctx);

}  // namespace norvex
