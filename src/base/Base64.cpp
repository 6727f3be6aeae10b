#include "base/Base64.h"

#include <array>

namespace norvex {

namespace {

constexpr std::string_view STD_ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view URL_ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Each byte's value in the standard alphabet; 64: not of it.
constexpr std::array<uint8_t, 256> STD_VALUES = [] {
    std::array<uint8_t, 256> a{};
    a.fill(64);
    for (size_t i = 0; i < STD_ALPHABET.size(); ++i) a[uint8_t(STD_ALPHABET[i])] = uint8_t(i);
    return a;
}();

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

std::optional<std::string> decodeStdBase64(std::string_view s) {
    if (s.size() % 4 != 0) return std::nullopt;
    size_t nPad = 0;
    while (nPad < 2 && nPad < s.size() && s[s.size() - 1 - nPad] == '=') ++nPad;
    std::string out;
    out.reserve(s.size() / 4 * 3);
    uint32_t u = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        const uint8_t uValue = i < s.size() - nPad ? STD_VALUES[uint8_t(s[i])] : 0;
        if (uValue == 64) return std::nullopt;
        u = u << 6 | uint32_t(uValue);
        if (i % 4 == 3) {
            out += char(u >> 16 & 0xff);
            out += char(u >> 8 & 0xff);
            out += char(u & 0xff);
            u = 0;
        }
    }
    out.resize(out.size() - nPad);
    return out;
}

}  // namespace norvex
