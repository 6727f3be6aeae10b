// A plain TCP connection to a test server on loopback, bounded by a timeout
// alone: what most tests dial.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "transport/TcpSocket.h"

namespace norvex {

inline Result<std::shared_ptr<Socket>> dialTCP(const std::string& sHost, uint16_t uPort,
                                               std::chrono::milliseconds durTimeout) {
    return dialTCPContext(sHost, uPort, durTimeout, Context::background());
}

}  // namespace norvex
