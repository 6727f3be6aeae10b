// The one hex reader and the one hex writer of the tests. The reader takes
// "00 12 ec a5" into bytes: blanks and any other character that is not a hex
// digit are skipped, so golden bytes can be written in groups; a trailing odd
// digit is dropped. The writer gives two digits a byte, lower case unless
// asked for upper, with a separator between bytes if given one.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norvex::test {

inline std::vector<uint8_t> hexBytes(std::string_view s) {
    std::vector<uint8_t> aby;
    int nHigh = -1;
    for (char c : s) {
        int n = -1;
        if (c >= '0' && c <= '9') n = c - '0';
        if (c >= 'a' && c <= 'f') n = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') n = c - 'A' + 10;
        if (n < 0) continue;
        if (nHigh < 0) {
            nHigh = n;
        } else {
            aby.push_back(uint8_t(nHigh * 16 + n));
            nHigh = -1;
        }
    }
    return aby;
}

enum class HexCase { Lower, Upper };

inline std::string hexText(std::span<const uint8_t> aby, std::string_view sSeparator = "",
                           HexCase hexCase = HexCase::Lower) {
    const char* HEX = hexCase == HexCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < aby.size(); ++i) {
        if (i != 0) s += sSeparator;
        s += HEX[aby[i] >> 4];
        s += HEX[aby[i] & 15];
    }
    return s;
}

// The bytes of a text.
inline std::string hexText(std::string_view sBytes) {
    return hexText({reinterpret_cast<const uint8_t*>(sBytes.data()), sBytes.size()});
}

}  // namespace norvex::test
