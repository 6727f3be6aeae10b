// Big-endian fields at a raw position. The callers check the bounds; bytes
// that came from outside go through byteCursor instead.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace norvex {

// One load and a byte swap each: rows are read through these.
inline uint16_t getUint16BE(const uint8_t* p) {
    uint16_t u;
    std::memcpy(&u, p, 2);
    if constexpr (std::endian::native == std::endian::little) u = __builtin_bswap16(u);
    return u;
}
inline uint32_t getUint32BE(const uint8_t* p) {
    uint32_t u;
    std::memcpy(&u, p, 4);
    if constexpr (std::endian::native == std::endian::little) u = __builtin_bswap32(u);
    return u;
}
inline uint64_t getUint64BE(const uint8_t* p) {
    uint64_t u;
    std::memcpy(&u, p, 8);
    if constexpr (std::endian::native == std::endian::little) u = __builtin_bswap64(u);
    return u;
}
// A field of n bytes (at most 8).
inline uint64_t getUintBE(const uint8_t* p, size_t n) {
    uint64_t u = 0;
    for (size_t i = 0; i < n; ++i) u = (u << 8) | p[i];
    return u;
}
inline void putUint16BE(uint8_t* p, uint16_t u) {
    p[0] = uint8_t(u >> 8);
    p[1] = uint8_t(u);
}
inline void putUint32BE(uint8_t* p, uint32_t u) {
    for (int i = 3; i >= 0; --i, u >>= 8) p[i] = uint8_t(u);
}
inline void putUint64BE(uint8_t* p, uint64_t u) {
    for (int i = 7; i >= 0; --i, u >>= 8) p[i] = uint8_t(u);
}

}  // namespace norvex
