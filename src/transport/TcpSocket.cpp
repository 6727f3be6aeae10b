#include "transport/TcpSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace norvex {

namespace {

std::string formatSockAddr(const sockaddr_storage& ss) {
    char sHost[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) {
        const auto* p = reinterpret_cast<const sockaddr_in*>(&ss);
        inet_ntop(AF_INET, &p->sin_addr, sHost, sizeof sHost);
        return Sprintf("%v:%v", sHost, ntohs(p->sin_port));
    }
    if (ss.ss_family == AF_INET6) {
        const auto* p = reinterpret_cast<const sockaddr_in6*>(&ss);
        inet_ntop(AF_INET6, &p->sin6_addr, sHost, sizeof sHost);
        return Sprintf("[%v]:%v", sHost, ntohs(p->sin6_port));
    }
    return "unknown";
}

std::string localAddrOf(int fd) {
    sockaddr_storage ss{};
    socklen_t n = sizeof ss;
    return getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &n) == 0 ? formatSockAddr(ss) : "";
}

std::string remoteAddrOf(int fd) {
    sockaddr_storage ss{};
    socklen_t n = sizeof ss;
    return getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &n) == 0 ? formatSockAddr(ss) : "";
}

constexpr const char* CLOSED_TEXT = "use of closed network connection";

// A connection that the peer reset or aborted, or that broke under a write, is lost.
ErrorKind errnoKind(int nErrno) {
    switch (nErrno) {
        case ECONNRESET:
        case ECONNABORTED:
        case EPIPE:
            return ErrorKind::LostConnection;
        default:
            return ErrorKind::Other;
    }
}

// A connected TCP socket, non-blocking underneath; waits use poll() on the
// socket and on an eventfd that wakes a waiting read or write when a deadline
// moves.
class TcpSocket final : public Socket {
  public:
    explicit TcpSocket(int fd);
    ~TcpSocket() override;

    Error write(std::span<const uint8_t> aby) override;
    Error setReadDeadline(Clock::time_point tDeadline) override;
    Error setWriteDeadline(Clock::time_point tDeadline) override;
    Error close() override;
    bool isTLS() const override { return false; }
    std::string localAddr() const override { return m_sLocalAddr; }
    std::string remoteAddr() const override { return m_sRemoteAddr; }

  protected:
    Result<size_t> readSome(std::span<uint8_t> aby) override;

  private:
    enum class WaitResult { Ready, Again };
    // Waits until the socket is readable (or writable), that direction's
    // deadline passes (an "i/o timeout" error) or a deadline is moved.
    Result<WaitResult> waitFor(bool bWrite);
    Error timeoutError(const char* sOp) const;
    Error errnoError(const char* sOp, int nErrno) const;
    Error closedError(const char* sOp) const;

    // Moves a deadline, and wakes a waiting read or write only when one
    // waits: with none waiting, the next wait reads the new deadline itself.
    void moveDeadline(bool bWrite, Clock::time_point tDeadline);

    int m_fd = -1;
    int m_wakeFd = -1;
    std::mutex m_mutexDeadline;
    Clock::time_point m_tDeadline{};
    Clock::time_point m_tWriteDeadline{};
    int m_nWaiting = 0;  // reads and writes in poll(), under m_mutexDeadline
    // A read smaller than this receives up to this much at once and keeps
    // the rest for the next reads: a message's header and body, or a TLS
    // record's header and body, then take one receive.
    static constexpr size_t READ_AHEAD = 16 * 1024;
    std::unique_ptr<uint8_t[]> m_pReadAhead;
    size_t m_uAheadStart = 0, m_uAheadEnd = 0;  // the bytes kept
    // False when nothing can be waiting in the receive buffer: after a send
    // (the answer cannot have come yet) and after a receive that took less
    // than it asked for. A read then waits before it receives, rather than
    // making a receive that can only fail with EAGAIN.
    bool m_bMayHoldData = true;
    std::string m_sLocalAddr, m_sRemoteAddr;
};

}  // namespace

TcpSocket::TcpSocket(int fd) : m_fd(fd) {
    fcntl(m_fd, F_SETFL, fcntl(m_fd, F_GETFL) | O_NONBLOCK);
    int nOne = 1;
    setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof nOne);
    m_wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    m_sLocalAddr = localAddrOf(m_fd);
    m_sRemoteAddr = remoteAddrOf(m_fd);
}

TcpSocket::~TcpSocket() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
    if (m_wakeFd >= 0) {
        ::close(m_wakeFd);
    }
}

Error TcpSocket::timeoutError(const char* sOp) const {
    return Error::fromText(Sprintf("%v tcp %v->%v: i/o timeout", sOp, m_sLocalAddr, m_sRemoteAddr),
                           ErrorKind::Timeout);
}

Error TcpSocket::errnoError(const char* sOp, int nErrno) const {
    return Error::fromText(
        Sprintf("%v tcp %v->%v: %v", sOp, m_sLocalAddr, m_sRemoteAddr, std::strerror(nErrno)),
        errnoKind(nErrno));
}

Error TcpSocket::closedError(const char* sOp) const {
    return Error::fromText(
        Sprintf("%v tcp %v->%v: %v", sOp, m_sLocalAddr, m_sRemoteAddr, CLOSED_TEXT),
        ErrorKind::Closed);
}

Result<TcpSocket::WaitResult> TcpSocket::waitFor(bool bWrite) {
    const char* sOp = bWrite ? "write" : "read";
    int nTimeoutMs = -1;
    {
        std::lock_guard<std::mutex> lock(m_mutexDeadline);
        const Clock::time_point tDeadline = bWrite ? m_tWriteDeadline : m_tDeadline;
        if (tDeadline != Clock::time_point{}) {
            const auto now = Clock::now();
            if (now >= tDeadline) {
                return timeoutError(sOp);
            }
            // Round up so that a wait never ends just before its deadline.
            nTimeoutMs = int(std::chrono::ceil<std::chrono::milliseconds>(tDeadline - now).count());
        }
        ++m_nWaiting;
    }
    pollfd afds[2] = {{m_fd, short(bWrite ? POLLOUT : POLLIN), 0}, {m_wakeFd, POLLIN, 0}};
    const int n = ::poll(afds, 2, nTimeoutMs);
    const int nErrno = errno;
    {
        std::lock_guard<std::mutex> lock(m_mutexDeadline);
        --m_nWaiting;
    }
    if (n < 0) {
        if (nErrno == EINTR) {
            return WaitResult::Again;
        }
        return errnoError(sOp, nErrno);
    }
    if (afds[1].revents & POLLIN) {
        uint64_t u = 0;
        [[maybe_unused]] ssize_t nIgnored = ::read(m_wakeFd, &u, sizeof u);
        return WaitResult::Again;
    }
    // Ready, or the time-out passed: the next look at the deadline decides.
    return afds[0].revents ? WaitResult::Ready : WaitResult::Again;
}

Result<size_t> TcpSocket::readSome(std::span<uint8_t> aby) {
    if (m_fd < 0) {
        return closedError("read");
    }
    if (aby.empty()) {
        return size_t(0);
    }
    if (m_uAheadEnd > m_uAheadStart) {
        const size_t n = std::min(aby.size(), m_uAheadEnd - m_uAheadStart);
        std::memcpy(aby.data(), m_pReadAhead.get() + m_uAheadStart, n);
        m_uAheadStart += n;
        return n;
    }
    const bool bAhead = aby.size() < READ_AHEAD;
    if (bAhead && !m_pReadAhead) m_pReadAhead = std::make_unique<uint8_t[]>(READ_AHEAD);
    const std::span<uint8_t> abyInto =
        bAhead ? std::span<uint8_t>(m_pReadAhead.get(), READ_AHEAD) : aby;
    if (!m_bMayHoldData) {
        // A passed deadline still lets what has arrived be received below.
        Result<WaitResult> w = waitFor(false);
        if (!w && !socketErrorTimeout(w.error())) {
            return w.error();
        }
        m_bMayHoldData = true;
    }
    for (;;) {
        const ssize_t n = ::recv(m_fd, abyInto.data(), abyInto.size(), MSG_DONTWAIT);
        if (n > 0) {
            m_bMayHoldData = size_t(n) == abyInto.size();
            if (!bAhead) return size_t(n);
            const size_t uGiven = std::min(aby.size(), size_t(n));
            std::memcpy(aby.data(), abyInto.data(), uGiven);
            m_uAheadStart = uGiven;
            m_uAheadEnd = size_t(n);
            return uGiven;
        }
        if (n == 0) {
            return Error::fromText("EOF", ErrorKind::EndOfStream);
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return errnoError("read", errno);
        }
        Result<WaitResult> w = waitFor(false);
        if (!w) {
            return w.error();
        }
    }
}

Error TcpSocket::write(std::span<const uint8_t> aby) {
    if (m_fd < 0) {
        return closedError("write");
    }
    size_t uDone = 0;
    while (uDone < aby.size()) {
        const ssize_t n =
            ::send(m_fd, aby.data() + uDone, aby.size() - uDone, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            uDone += size_t(n);
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return errnoError("write", errno);
        }
        Result<WaitResult> w = waitFor(true);
        if (!w) {
            return w.error();
        }
    }
    // The answer to what was just sent cannot be there yet.
    m_bMayHoldData = false;
    return {};
}

void TcpSocket::moveDeadline(bool bWrite, Clock::time_point tDeadline) {
    bool bWake = false;
    {
        std::lock_guard<std::mutex> lock(m_mutexDeadline);
        Clock::time_point& t = bWrite ? m_tWriteDeadline : m_tDeadline;
        bWake = m_nWaiting > 0 && t != tDeadline;
        t = tDeadline;
    }
    if (bWake) {
        const uint64_t uOne = 1;
        [[maybe_unused]] ssize_t nIgnored = ::write(m_wakeFd, &uOne, sizeof uOne);
    }
}

Error TcpSocket::setReadDeadline(Clock::time_point tDeadline) {
    moveDeadline(false, tDeadline);
    return {};
}

Error TcpSocket::setWriteDeadline(Clock::time_point tDeadline) {
    moveDeadline(true, tDeadline);
    return {};
}

Error TcpSocket::close() {
    if (m_fd < 0) {
        return closedError("close");
    }
    const int fd = m_fd;
    m_fd = -1;
    if (::close(fd) != 0) {
        return errnoError("close", errno);
    }
    return {};
}

std::shared_ptr<Socket> newTcpSocket(int fd) { return std::make_shared<TcpSocket>(fd); }

namespace {

// How often a connect in progress looks at its context.
constexpr std::chrono::milliseconds DIAL_CONTEXT_SLICE{20};

}  // namespace

Result<std::shared_ptr<Socket>> dialTCPContext(const std::string& sHost, uint16_t uPort,
                                               std::chrono::milliseconds durTimeout,
                                               const Context& ctx) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* pList = nullptr;
    const std::string sPort = std::to_string(uPort);
    if (int rc = getaddrinfo(sHost.c_str(), sPort.c_str(), &hints, &pList); rc != 0) {
        return Error::fromText(
            Sprintf("dial tcp %v:%v: lookup %v: %v", sHost, uPort, sHost, gai_strerror(rc)));
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(pList, freeaddrinfo);
    const auto tEnd = Socket::Clock::now() + durTimeout;
    Error errLast;
    for (addrinfo* p = pList; p; p = p->ai_next) {
        if (const Context::End end = ctx.end(); end != Context::End::None) {
            const bool bCancelled = end == Context::End::Canceled;
            return Error::fromText(Sprintf("dial tcp %v:%v: %v", sHost, uPort,
                                           bCancelled ? "operation was canceled" : "i/o timeout"),
                                   bCancelled ? ErrorKind::Cancelled : ErrorKind::Timeout);
        }
        const int fd =
            ::socket(p->ai_family, p->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, p->ai_protocol);
        if (fd < 0) {
            errLast = Error::fromText(
                Sprintf("dial tcp %v:%v: socket: %v", sHost, uPort, std::strerror(errno)));
            continue;
        }
        int rc = ::connect(fd, p->ai_addr, p->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) {
            // Wait in slices, so that the context's end is seen within one.
            int n = 0;
            bool bTimedOut = false;
            const char* sCtxEnd = nullptr;
            for (;;) {
                auto durWait = std::chrono::milliseconds(DIAL_CONTEXT_SLICE);
                const auto now = Socket::Clock::now();
                if (durTimeout.count() > 0) {
                    if (now >= tEnd) {
                        bTimedOut = true;
                        break;
                    }
                    durWait =
                        std::min(durWait, std::chrono::ceil<std::chrono::milliseconds>(tEnd - now));
                }
                if (const Context::End end = ctx.end(); end != Context::End::None) {
                    sCtxEnd =
                        end == Context::End::Canceled ? "operation was canceled" : "i/o timeout";
                    break;
                }
                pollfd pfd{fd, POLLOUT, 0};
                n = ::poll(&pfd, 1, int(durWait.count()));
                if (n > 0 || (n < 0 && errno != EINTR)) break;
            }
            if (bTimedOut || sCtxEnd) {
                ::close(fd);
                if (sCtxEnd && ctx.end() == Context::End::Canceled) {
                    return Error::fromText(Sprintf("dial tcp %v:%v: %v", sHost, uPort, sCtxEnd),
                                           ErrorKind::Cancelled);
                }
                errLast = Error::fromText(Sprintf("dial tcp %v:%v: i/o timeout", sHost, uPort),
                                          ErrorKind::Timeout);
                if (sCtxEnd) return errLast;
                continue;
            }
            int nErr = 0;
            socklen_t nLen = sizeof nErr;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &nErr, &nLen);
            rc = nErr == 0 ? 0 : -1;
            errno = nErr;
        }
        if (rc != 0) {
            errLast = Error::fromText(
                Sprintf("dial tcp %v:%v: connect: %v", sHost, uPort, std::strerror(errno)));
            ::close(fd);
            continue;
        }
        return newTcpSocket(fd);
    }
    return errLast;
}

}  // namespace norvex
