#include "base/Log.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "base/CalendarTime.h"
#include "base/ForkGate.h"
#include "base/Format.h"

namespace norvex {

namespace {

// A reader that takes nothing for this long is taken to be gone; the rest of
// the text is dropped rather than holding every logging thread forever.
constexpr int STALLED_OUTPUT_MS = 30000;

// One lock for the whole process: a write of more than PIPE_BUF bytes to a
// pipe is not atomic, so without it lines and dumps of different threads mix.
// Held across the write, so a fork never waits for it: a forked child writes
// under a new one. Never destroyed, so that a thread logging during exit
// finds it intact.
ChildRenewedMutex& outputLock() {
    static constinit ChildRenewedMutex s_lock;
    return s_lock;
}

// Writes all of s, also to a non-blocking standard output (a host may leave
// fd 1 so): when the descriptor is full, waits until it is writable again and
// finishes the text. The caller holds outputLock().
void writeAll(std::string_view s) {
    const char* p = s.data();
    size_t n = s.size();
    while (n > 0) {
        const ssize_t w = ::write(STDOUT_FILENO, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd pfd{STDOUT_FILENO, POLLOUT, 0};
                int r;
                do {
                    r = ::poll(&pfd, 1, STALLED_OUTPUT_MS);
                } while (r < 0 && errno == EINTR);
                if (r <= 0 || (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
                continue;
            }
            return;  // nowhere else to report a failing standard output
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

// The writing thread steps out of its fork-safe sections (if any): a fork
// never waits for a write.
void writeLocked(std::string_view s) {
    OutsideForkSafeSection outside;
    std::lock_guard lock(outputLock());
    writeAll(s);
}

std::string_view baseName(const char* s) {
    if (!s) return ".";
    std::string_view v(s);
    const size_t p = v.find_last_of('/');
    return p == std::string_view::npos ? v : v.substr(p + 1);
}

}  // namespace

namespace {

template <typename Duration>
std::string formatLocalTime(Duration since) {
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(since).count();
    const auto secs = std::chrono::floor<std::chrono::seconds>(since).count();
    const std::time_t t = static_cast<std::time_t>(secs);
    const std::tm tm = localTimeFields(t);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d.%02d:%02d:%02d.%03d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ms - secs * 1000));
    return buf;
}

}  // namespace

std::string formatLogTime(std::chrono::system_clock::time_point now) {
    return formatLocalTime(now.time_since_epoch());
}

std::string formatLogTime(
    std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds> t) {
    return formatLocalTime(t.time_since_epoch());
}

std::string ThreadName() {
    static std::atomic<uint64_t> s_uNext{1};
    thread_local const uint64_t t_uNumber = s_uNext.fetch_add(1);
    return "thread " + std::to_string(t_uNumber);
}

namespace {

std::string formatLine(std::string_view sProduct, std::string_view sCategory, std::string_view s,
                       SrcPos pos) {
    const std::string_view file = pos.file ? baseName(pos.file) : std::string_view(".");
    const int line = pos.file ? pos.line : 0;
    return Sprintf("%v [%v] %v-%v %v:%v %v\n", formatLogTime(std::chrono::system_clock::now()),
                   ThreadName(), sProduct, sCategory, file, line, s);
}

}  // namespace

void logMsg(std::string_view sProduct, std::string_view sCategory, std::string_view s, SrcPos pos) {
    writeLocked(formatLine(sProduct, sCategory, s, pos));
}

void logMsgWithHexDump(std::string_view sProduct, std::string_view sCategory, std::string_view s,
                       std::span<const uint8_t> aby, SrcPos pos) {
    // The title line and its dump go out as one unit, so a dump always follows its title.
    writeLocked(formatLine(sProduct, sCategory, s, pos) + hexDump(aby));
}

std::string hexDump(std::span<const uint8_t> aby) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve((aby.size() / 16 + 1) * 80);
    for (size_t off = 0; off < aby.size(); off += 16) {
        char head[32];
        std::snprintf(head, sizeof head, "%08zx  ", off);
        out += head;
        const size_t n = std::min<size_t>(16, aby.size() - off);
        for (size_t k = 0; k < 16; ++k) {
            if (k < n) {
                out += hex[aby[off + k] >> 4];
                out += hex[aby[off + k] & 15];
                out += ' ';
            } else {
                out += "   ";
            }
            if (k == 7) out += ' ';
        }
        out += " |";
        for (size_t k = 0; k < n; ++k) {
            const uint8_t b = aby[off + k];
            out += (b >= 32 && b <= 126) ? static_cast<char>(b) : '.';
        }
        out += "|\n";
    }
    return out;
}

void writeHexDump(std::span<const uint8_t> aby) {
    if (aby.empty()) return;
    writeLocked(hexDump(aby));
}

std::string formatByteSliceAsHexDump(std::optional<std::span<const uint8_t>> aby,
                                     std::string_view sLinePrefix, std::string_view sNilValue) {
    if (!aby) return std::string(sNilValue);
    std::string s = hexDump(*aby);
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    const size_t e = s.find_last_not_of(" \t\r\n");
    s = s.substr(b, e - b + 1);
    std::string out;
    out.reserve(s.size() + sLinePrefix.size() * (s.size() / 60 + 1));
    for (char c : s) {
        out += c;
        if (c == '\n') out += sLinePrefix;
    }
    return out;
}

}  // namespace norvex
