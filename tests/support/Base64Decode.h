// Base64 decoding (RFC 4648), for tests that read what the library encoded
// or a token a provider issued: the standard alphabet with "=" padding, and
// the URL-safe alphabet without padding. Strict, so that a round trip
// through it pins the encoder: characters outside the alphabet, a wrong
// length, padding where the alphabet has none (or missing where it needs
// it) and bits left over are refused.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/ErrorUtil.h"

namespace norvex {

inline Result<std::vector<uint8_t>> base64Decode(std::string_view s, std::string_view sAlphabet,
                                                 bool bPad) {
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

inline Result<std::vector<uint8_t>> base64StdDecode(std::string_view s) {
    return base64Decode(s, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/",
                        true);
}
inline Result<std::vector<uint8_t>> base64URLDecode(std::string_view s) {
    return base64Decode(s, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_",
                        false);
}

}  // namespace norvex
