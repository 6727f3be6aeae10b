// Plain TCP sockets: dialled to host:port, or wrapped around a connected
// descriptor. The socket interface itself is the exchange's (exchange/Socket.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/Context.h"
#include "base/ErrorUtil.h"
#include "exchange/Socket.h"

namespace norvex {

// Connects to host:port (a name or an address literal), bounded by the timeout
// (zero: no time limit) and ended by the context: its cancellation or deadline
// ends a connect in progress ("operation was canceled" / "i/o timeout"). The
// socket is non-blocking underneath.
Result<std::shared_ptr<Socket>> dialTCPContext(const std::string& sHost, uint16_t uPort,
                                               std::chrono::milliseconds durTimeout,
                                               const Context& ctx);

// Wraps a connected descriptor as a plain TCP socket (it takes ownership).
std::shared_ptr<Socket> newTcpSocket(int fd);

}  // namespace norvex
