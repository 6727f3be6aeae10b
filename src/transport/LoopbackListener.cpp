// The loopback listener of one-shot local callbacks.
#include "transport/LoopbackListener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/Format.h"
#include "transport/TcpSocket.h"

namespace norvex {

namespace {

Error listenerErrnoError(std::string_view sOp, int nErr) {
    return formatError(Error(), "%v: %v", sOp, std::strerror(nErr));
}

}  // namespace

loopbackListener::~loopbackListener() {
    closeListener();
    // The ends are still -1 when pipe2 failed in listenLoopback.
    for (int fd : m_stop) {
        if (fd >= 0) ::close(fd);
    }
}

void loopbackListener::stop() {
    // The byte's value has no meaning. acceptOne does not read it out, so the pipe stays readable
    // and later calls of acceptOne end too.
    const char c = 0;
    (void)!::write(m_stop[1], &c, 1);
}

void loopbackListener::closeListener() {
    if (m_listener >= 0) ::close(m_listener);
    // Makes a second call harmless. poll skips a negative descriptor, so an acceptOne after this
    // ends only by stop or the deadline.
    m_listener = -1;
}

Result<std::shared_ptr<Socket>> loopbackListener::acceptOne(Socket::Clock::time_point tDeadline) {
    using Clock = Socket::Clock;
    int fd = -1;
    while (fd < 0) {
        // Worked out anew in each round, since a round may end without a connection.
        const auto durLeft =
            std::chrono::duration_cast<std::chrono::milliseconds>(tDeadline - Clock::now());
        if (durLeft.count() <= 0) {
            return formatError(ErrorKind::Timeout, Error(), "accept tcp 127.0.0.1:%v: i/o timeout",
                               m_uPort);
        }
        // Built afresh each round, so revents is 0 when poll is interrupted, and both tests below
        // then fall through to the next round.
        pollfd pfd[2] = {{m_listener, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
        // The cast above drops fractions, so 250.7 ms left waits 251 rather than waking early. The
        // cap of 1000 keeps the value within int; a longer wait takes several rounds.
        const int n = ::poll(pfd, 2, int(std::min<int64_t>(durLeft.count() + 1, 1000)));
        if (n < 0 && errno != EINTR) return listenerErrnoError("accept", errno);
        // Looked at before the listener, so a stop wins over a connection that arrived at the same
        // time.
        if (pfd[1].revents != 0) {
            return formatError(ErrorKind::Closed, Error(),
                               "accept tcp 127.0.0.1:%v: use of closed network connection",
                               m_uPort);
        }
        if (n > 0 && (pfd[0].revents & POLLIN) != 0) {
            fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            // The client may be gone between poll and accept4. The listener is non-blocking, so
            // that gives an error instead of a hang, and the wait goes on.
            if (fd < 0 && errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
                return listenerErrnoError("accept", errno);
            }
        }
    }
    return newTcpSocket(fd);
}

Result<std::unique_ptr<loopbackListener>> listenLoopback() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return listenerErrnoError("listen tcp", errno);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose; getsockname then writes the chosen port back into addr.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // Saved first, as close may change errno.
        const int nErr = errno;
        ::close(fd);
        return listenerErrnoError("listen tcp 127.0.0.1:0", nErr);
    }
    std::unique_ptr<loopbackListener> listener(new loopbackListener(fd, ntohs(addr.sin_port)));
    // From here the listener owns fd, so its destructor closes it when this step fails.
    if (::pipe2(listener->m_stop, O_CLOEXEC) != 0) return listenerErrnoError("pipe", errno);
    return listener;
}

}  // namespace norvex
