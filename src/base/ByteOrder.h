// Big-endian fields at a raw position. The callers check the bounds; bytes
// that came from outside go through byteCursor instead.
#pragma once

#include <cstdint>

namespace norvex {

inline uint16_t getUint16BE(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t getUint32BE(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline uint64_t getUint64BE(const uint8_t* p) {
    return uint64_t(getUint32BE(p)) << 32 | getUint32BE(p + 4);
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
