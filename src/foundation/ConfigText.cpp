/*
 * Small text conversions for configuration values: one-byte character codes to UTF-8, raw bytes to
 * trimmed strings, and version texts to numbers through composeParseAllUint32.
 */
#include "foundation/ConfigText.h"

#include "foundation/Util.h"

namespace norvex {

std::string characterText(uint8_t uCode) {
    if (uCode < 0x80) return std::string(1, static_cast<char>(uCode));
    std::string s(2, '\0');
    // Codes from 0x80 up need two bytes: 0xE9 becomes C3 A9.
    s[0] = static_cast<char>(0xC0 | (uCode >> 6));
    s[1] = static_cast<char>(0x80 | (uCode & 0x3F));
    return s;
}

std::string trimmedText(std::span<const uint8_t> aby) {
    auto isSpace = [](uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    size_t nBegin = 0, nEnd = aby.size();
    while (nBegin < nEnd && isSpace(aby[nBegin])) ++nBegin;
    while (nEnd > nBegin && isSpace(aby[nEnd - 1])) --nEnd;
    // For all-blank input nBegin equals nEnd, giving an empty string.
    return std::string(reinterpret_cast<const char*>(aby.data()) + nBegin, nEnd - nBegin);
}

uint32_t databaseVersionNumber(std::string_view sVersion) {
    return composeParseAllUint32(sVersion, 2, 3);
}

}  // namespace norvex
