// The one hex reader of the tests: "00 12 ec a5" into bytes. Blanks and any
// other character that is not a hex digit are skipped, so golden bytes can
// be written in groups; a trailing odd digit is dropped.
#pragma once

#include <cstdint>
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

}  // namespace norvex::test
