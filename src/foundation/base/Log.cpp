/*
 * Builds log lines and hex dumps and sends them straight to file descriptor 1 with the write
 * system call, past any stdio buffering. A log line is put together in logMsg from the time, the
 * thread's label and the source position, then goes out through writeAll. Hex dumps share one
 * formatter, whose text is either written the same way or returned with a prefix on its later
 * lines. The only state shared between threads is the atomic counter that numbers them.
 */
#include "foundation/base/Log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "foundation/base/Format.h"

namespace norvex {

namespace {

// write may take only part of the bytes, so the loop moves on by what was accepted until nothing
// is left.
void writeAll(std::string_view s) {
    const char* p = s.data();
    size_t n = s.size();
    while (n > 0) {
        const ssize_t w = ::write(STDOUT_FILENO, p, n);
        if (w < 0) {
            // A signal arrived before any byte was taken, so the same range is tried again.
            if (errno == EINTR) continue;
            return;  // nowhere else to report a failing standard output
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

// The result is a view into the caller's string and must not outlive it. "a/b/Log.cpp" gives
// "Log.cpp"; a name without a slash comes back whole.
std::string_view baseName(const char* s) {
    if (!s) return ".";
    std::string_view v(s);
    const size_t p = v.find_last_of('/');
    return p == std::string_view::npos ? v : v.substr(p + 1);
}

}  // namespace

std::string formatLogTime(std::chrono::system_clock::time_point now) {
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(now.time_since_epoch()).count();
    // floor rounds down before the epoch too, which keeps the printed milliseconds within 0 to
    // 999: at -1 ms the second is -1 and the remainder 999.
    const auto secs = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    const std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    // localtime_r fills the caller's struct, so threads logging together do not overwrite each
    // other's time.
    localtime_r(&t, &tm);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d.%02d:%02d:%02d.%03d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ms - secs * 1000));
    return buf;
}

// A thread takes its number on its first call here and keeps it; numbers follow the order of those
// first calls, starting at 1.
std::string ThreadName() {
    static std::atomic<uint64_t> s_uNext{1};
    thread_local const uint64_t t_uNumber = s_uNext.fetch_add(1);
    return "thread " + std::to_string(t_uNumber);
}

void logMsg(std::string_view sProduct, std::string_view sCategory, std::string_view s, SrcPos pos) {
    // A position without a file prints as ".:0", whatever line it carries.
    const std::string_view file = pos.file ? baseName(pos.file) : std::string_view(".");
    const int line = pos.file ? pos.line : 0;
    writeAll(Sprintf("%v [%v] %v-%v %v:%v %v\n", formatLogTime(std::chrono::system_clock::now()),
                     ThreadName(), sProduct, sCategory, file, line, s));
}

std::string hexDump(std::span<const uint8_t> aby) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    // A full row takes 79 characters: 10 for the offset, 48 for the hex, 1 for the gap, 2 before
    // the text, 16 of text and 2 to close.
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
                // Three blanks stand in for a missing byte, so the text column of a short last row
                // still lines up.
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
    writeAll(hexDump(aby));
}

std::string formatByteSliceAsHexDump(std::optional<std::span<const uint8_t>> aby,
                                     std::string_view sLinePrefix, std::string_view sNilValue) {
    // An absent slice gives sNilValue, while a present but empty one gives an empty string.
    if (!aby) return std::string(sNilValue);
    std::string s = hexDump(*aby);
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    const size_t e = s.find_last_not_of(" \t\r\n");
    // Trimming drops the final line feed, so no prefix trails the last row. The first row gets
    // none either; the caller supplies it.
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
