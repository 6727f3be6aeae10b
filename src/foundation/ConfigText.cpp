#include "foundation/ConfigText.h"

#include <algorithm>

namespace norvex {

std::string characterText(uint8_t uCode) {
    if (uCode < 0x80) return std::string(1, static_cast<char>(uCode));
    std::string s(2, '\0');
    s[0] = static_cast<char>(0xC0 | (uCode >> 6));
    s[1] = static_cast<char>(0x80 | (uCode & 0x3F));
    return s;
}

std::string trimmedText(std::span<const uint8_t> aby) {
    auto isSpace = [](uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    size_t nBegin = 0, nEnd = aby.size();
    while (nBegin < nEnd && isSpace(aby[nBegin])) ++nBegin;
    while (nEnd > nBegin && isSpace(aby[nEnd - 1])) --nEnd;
    return std::string(reinterpret_cast<const char*>(aby.data()) + nBegin, nEnd - nBegin);
}

// Runs of digits as numbers (a run beyond 32 bits counts as the largest
// value), the first three combined in wrapping 32-bit arithmetic.
uint32_t databaseVersionNumber(std::string_view sVersion) {
    constexpr uint32_t NUMBER_COUNT = 3;
    constexpr uint32_t SCALE[NUMBER_COUNT] = {10000, 100, 1};
    uint32_t uResult = 0, uCount = 0;
    size_t i = 0;
    while (i < sVersion.size() && uCount < NUMBER_COUNT) {
        if (sVersion[i] < '0' || sVersion[i] > '9') {
            ++i;
            continue;
        }
        uint64_t uNumber = 0;
        for (; i < sVersion.size() && sVersion[i] >= '0' && sVersion[i] <= '9'; ++i) {
            uNumber = std::min<uint64_t>(uNumber * 10 + uint64_t(sVersion[i] - '0'), UINT32_MAX);
        }
        uResult += static_cast<uint32_t>(uNumber) * SCALE[uCount++];
    }
    return uResult;
}

}  // namespace norvex
