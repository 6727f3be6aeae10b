// The socket base's read with bytes given back, and the helpers on socket
// errors and addresses that the exchange uses whatever the socket is.
#include "exchange/Socket.h"

#include <algorithm>
#include <cstring>

namespace norvex {

Result<size_t> Socket::read(std::span<uint8_t> aby) {
    if (!m_abyUnread.empty() && !aby.empty()) {
        const size_t n = std::min(aby.size(), m_abyUnread.size());
        std::memcpy(aby.data(), m_abyUnread.data(), n);
        m_abyUnread.erase(m_abyUnread.begin(), m_abyUnread.begin() + ptrdiff_t(n));
        return n;
    }
    return readSome(aby);
}

void Socket::unread(std::span<const uint8_t> aby) {
    m_abyUnread.insert(m_abyUnread.begin(), aby.begin(), aby.end());
}

bool socketErrorEOF(const Error& err) {
    return err.kind() == ErrorKind::EndOfStream || err.kind() == ErrorKind::LostConnection;
}

bool socketErrorTimeout(const Error& err) { return err.kind() == ErrorKind::Timeout; }

namespace {

// Splits like a "host:port" parser: brackets around IPv6, exactly one colon
// outside them.
bool splitHostPort(std::string_view s, std::string& sHost, std::string& sPort) {
    const size_t uColon = s.rfind(':');
    if (uColon == std::string_view::npos) {
        return false;
    }
    std::string_view sH = s.substr(0, uColon);
    if (!sH.empty() && sH.front() == '[') {
        if (sH.back() != ']') {
            return false;
        }
        sH = sH.substr(1, sH.size() - 2);
        if (sH.find_first_of("[]") != std::string_view::npos) {
            return false;
        }
    } else if (sH.find_first_of(":[]") != std::string_view::npos) {
        return false;
    }
    sHost = std::string(sH);
    sPort = std::string(s.substr(uColon + 1));
    return true;
}

}  // namespace

std::string hostFromAddr(std::string_view sAddr) {
    std::string sHost, sPort;
    return splitHostPort(sAddr, sHost, sPort) ? sHost : std::string();
}

std::string portFromAddr(std::string_view sAddr) {
    std::string sHost, sPort;
    return splitHostPort(sAddr, sHost, sPort) ? sPort : std::string();
}

}  // namespace norvex
