// Ports on 127.0.0.1 for tests that need one where nothing listens yet (a
// closed port, or one to hand to an outside program's configuration), or
// where nothing ever answers.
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

// A port of 127.0.0.1 that refuses connections for as long as this lives: it
// is bound but not listening, so no other process can take it meanwhile.
class ReservedPort {
  public:
    ReservedPort() : m_fd(boundLoopbackSocket(m_uPort)) {}
    ~ReservedPort() {
        if (m_fd >= 0) ::close(m_fd);
    }
    ReservedPort(const ReservedPort&) = delete;
    ReservedPort& operator=(const ReservedPort&) = delete;
    uint16_t port() const { return m_uPort; }

  private:
    uint16_t m_uPort = 0;
    int m_fd;
};

// A server on 127.0.0.1 that takes connections and requests and never
// answers: a listener that never accepts (the kernel completes the connects
// and takes the requests in, up to its backlog).
class SilentListener {
  public:
    SilentListener() : m_fd(boundLoopbackSocket(m_uPort)) {
        if (m_fd < 0 || ::listen(m_fd, 64) != 0) m_uPort = 0;
    }
    ~SilentListener() {
        if (m_fd >= 0) ::close(m_fd);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    uint16_t port() const { return m_uPort; }

  private:
    uint16_t m_uPort = 0;
    int m_fd;
};

// A port that was free a moment ago, for an outside program's configuration:
// another process may take it before the program binds it, so a caller that
// starts a program on it retries with a new port when the program cannot.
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

}  // namespace norvex::test
