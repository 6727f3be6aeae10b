#include "base/Base64.h"

namespace norvex {

namespace {

constexpr std::string_view STD_ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view URL_ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::span<const uint8_t> aby, std::string_view sAlphabet, bool bPad) {
    std::string s;
    s.reserve((aby.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= aby.size(); i += 3) {
        const uint32_t u = uint32_t(aby[i]) << 16 | uint32_t(aby[i + 1]) << 8 | aby[i + 2];
        s += sAlphabet[u >> 18 & 63];
        s += sAlphabet[u >> 12 & 63];
        s += sAlphabet[u >> 6 & 63];
        s += sAlphabet[u & 63];
    }
    const size_t nRest = aby.size() - i;
    if (nRest > 0) {
        uint32_t u = uint32_t(aby[i]) << 16;
        if (nRest == 2) u |= uint32_t(aby[i + 1]) << 8;
        s += sAlphabet[u >> 18 & 63];
        s += sAlphabet[u >> 12 & 63];
        if (nRest == 2) s += sAlphabet[u >> 6 & 63];
        if (bPad) s.append(nRest == 1 ? "==" : "=");
    }
    return s;
}

}  // namespace

std::string base64StdEncode(std::span<const uint8_t> aby) {
    return encode(aby, STD_ALPHABET, true);
}
std::string base64URLEncode(std::span<const uint8_t> aby) {
    return encode(aby, URL_ALPHABET, false);
}

}  // namespace norvex
