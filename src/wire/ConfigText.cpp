/*
 * Turns bytes and version texts from the server into the texts and numbers of the configuration
 * records.
 */
#include "wire/ConfigText.h"

#include "base/Utf8Text.h"
#include "base/Util.h"

namespace norvex {

std::string characterText(uint8_t uCode) {
    if (uCode < 0x80) return std::string(1, static_cast<char>(uCode));
    std::string s(2, '\0');
    // Hex E9 becomes C3 A9: E9 >> 6 is 3, and E9 & 3F is 29.
    s[0] = static_cast<char>(0xC0 | (uCode >> 6));
    s[1] = static_cast<char>(0x80 | (uCode & 0x3F));
    return s;
}

std::string trimmedText(std::span<const uint8_t> aby) {
    return std::string(
        trimSpace(std::string_view(reinterpret_cast<const char*>(aby.data()), aby.size())));
}

uint32_t databaseVersionNumber(std::string_view sVersion) {
    return composeParseAllUint32(sVersion, 2, 3);
}

}  // namespace norvex
