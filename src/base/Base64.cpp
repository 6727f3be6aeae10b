#include "base/Base64.h"

#include <array>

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

Result<std::vector<uint8_t>> decode(std::string_view s, std::string_view sAlphabet, bool bPad) {
    std::array<int8_t, 256> anValue;
    anValue.fill(-1);
    for (size_t i = 0; i < sAlphabet.size(); ++i) anValue[uint8_t(sAlphabet[i])] = int8_t(i);
    if (bPad) {
        if (s.size() % 4 != 0) return formatError({}, "illegal base64 data: length %v", s.size());
        size_t nPad = 0;
        while (nPad < 2 && nPad < s.size() && s[s.size() - 1 - nPad] == '=') ++nPad;
        s.remove_suffix(nPad);
    }
    if (s.size() % 4 == 1) return formatError({}, "illegal base64 data: length %v", s.size());
    std::vector<uint8_t> aby;
    aby.reserve(s.size() * 3 / 4);
    uint32_t uAcc = 0;
    int nBits = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        const int8_t n = anValue[uint8_t(s[i])];
        if (n < 0) return formatError({}, "illegal base64 data at input byte %v", i);
        uAcc = uAcc << 6 | uint32_t(n);
        nBits += 6;
        if (nBits >= 8) {
            nBits -= 8;
            aby.push_back(uint8_t(uAcc >> nBits));
        }
    }
    // Bits left over past the last whole byte must be zero (canonical form).
    if (nBits > 0 && (uAcc & ((1u << nBits) - 1)) != 0) {
        return formatError({}, "illegal base64 data at input byte %v", s.size() - 1);
    }
    return aby;
}

}  // namespace

std::string base64StdEncode(std::span<const uint8_t> aby) {
    return encode(aby, STD_ALPHABET, true);
}
std::string base64URLEncode(std::span<const uint8_t> aby) {
    return encode(aby, URL_ALPHABET, false);
}
Result<std::vector<uint8_t>> base64StdDecode(std::string_view s) {
    return decode(s, STD_ALPHABET, true);
}
Result<std::vector<uint8_t>> base64URLDecode(std::string_view s) {
    return decode(s, URL_ALPHABET, false);
}

}  // namespace norvex
