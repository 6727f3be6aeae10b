// Ports on 127.0.0.1 for tests that need one where nothing listens yet (a
// closed port, or one to hand to an outside program's configuration).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

namespace norvex::test {

// A socket bound (not listening) to a free port of 127.0.0.1; the caller closes it.
inline int boundLoopbackSocket(uint16_t& uPort) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t n = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &n);
    uPort = ntohs(sa.sin_port);
    return fd;
}

inline uint16_t freeLoopbackPort() {
    uint16_t u = 0;
    ::close(boundLoopbackSocket(u));
    return u;
}

// Whether something on 127.0.0.1 accepts a connection on the port.
inline bool loopbackAccepts(uint16_t uPort) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(uPort);
    const bool b = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return b;
}

// Two free ports, different from each other.
inline std::pair<uint16_t, uint16_t> freeLoopbackPorts() {
    uint16_t u1 = 0, u2 = 0;
    const int fd1 = boundLoopbackSocket(u1), fd2 = boundLoopbackSocket(u2);
    ::close(fd1);
    ::close(fd2);
    return {u1, u2};
}

}  // namespace norvex::test
