// Text helpers of the peer's own, for reading request texts as the server
// does: ASCII case and white space in the C locale.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace norvex::testpeer {

// s with its ASCII letters upper-cased; other bytes unchanged.
inline std::string peerUpper(std::string_view s) {
    std::string r(s);
    for (char& c : r) c = char(std::toupper(static_cast<unsigned char>(c)));
    return r;
}

// s without leading and trailing white space.
inline std::string peerTrimmed(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return std::string(s);
}

}  // namespace norvex::testpeer
