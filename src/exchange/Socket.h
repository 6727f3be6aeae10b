// Connected stream sockets: plain TCP, and TLS on top of TCP.
//
// Reads wait at most until the read deadline, and writes until the write
// deadline: absolute times that another thread may set, clear or move while a
// read or write waits (the waiting call sees the change at once). Errors carry their kind, which
// the message exchange branches on: a read or write ended by its deadline is a Timeout ("... i/o
// timeout"), the end of the stream EndOfStream ("EOF"), a connection reset, aborted or broken
// LostConnection, a closed socket Closed. Writes never raise SIGPIPE.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/Context.h"
#include "base/ErrorUtil.h"

namespace norvex {

class Socket {
  public:
    using Clock = std::chrono::steady_clock;

    Socket() = default;
    virtual ~Socket() = default;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Reads at least one byte and at most aby.size(); waits for data until the
    // read deadline. Bytes given back by unread come first.
    Result<size_t> read(std::span<uint8_t> aby);
    // Writes every byte, waiting for room until the write deadline; a write
    // cut short by it has sent part of the bytes, so the stream is broken.
    virtual Error write(std::span<const uint8_t> aby) = 0;

    // Set the read and the write deadline; Clock::time_point{} clears one.
    // Safe from any thread, also while a read or write waits.
    virtual Error setReadDeadline(Clock::time_point tDeadline) = 0;
    virtual Error setWriteDeadline(Clock::time_point tDeadline) = 0;

    // Puts bytes back in front of the stream, so that a unit whose read was
    // cut short by the deadline is read whole next time.
    void unread(std::span<const uint8_t> aby);

    // The message exchange's WebSocket frame reader state on this socket:
    // -1 before a frame header; 0 when the frame header was read and the
    // message header is pending; 2 or 8 when the extended length is pending.
    // It describes this socket's byte stream, so it lives here: a fresh
    // socket starts at -1 whatever happened on another one.
    int64_t m_nFrameBytesToRead = -1;
    bool m_bSkipFrame = false;

    // Closes the connection; later calls fail with "use of closed network connection".
    virtual Error close() = 0;

    virtual bool isTLS() const = 0;
    // "host:port" texts ("[v6]:port" for IPv6).
    virtual std::string localAddr() const = 0;
    virtual std::string remoteAddr() const = 0;

  protected:
    virtual Result<size_t> readSome(std::span<uint8_t> aby) = 0;

  private:
    std::vector<uint8_t> m_abyUnread;
};

// The sockets themselves are the transport's (transport/TcpSocket.h,
// transport/TlsSocket.h).

// Whether a socket error means the connection is gone: the end of the
// stream, or the peer reset or aborted it (by kind, whatever the text says).
bool socketErrorEOF(const Error& err);
// Whether a socket error is a read ended by its deadline (by kind).
bool socketErrorTimeout(const Error& err);

// The host part (without IPv6 brackets) and the port part of "host:port";
// both empty when the text cannot be split.
std::string hostFromAddr(std::string_view sAddr);
std::string portFromAddr(std::string_view sAddr);

}  // namespace norvex
