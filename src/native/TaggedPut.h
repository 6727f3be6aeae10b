// The small writers that every tagged-format encoder shares: a tag with a
// fixed-width number, a tag with a counted payload, and the tag of a text by
// the type it came from.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "native/TaggedBuffer.h"
#include "native/TaggedValue.h"
#include "wire/CookedTypes.h"

namespace norvex::tagged {

// The stores below write host-order words: the platforms built are little-endian.
static_assert(std::endian::native == std::endian::little);

inline void putUint(uint8_t* p, uint64_t u, size_t nBytes, bool bLittleEndian) {
    // The common widths as one store; the loop for the others.
    if (nBytes == 8) {
        const uint64_t v = bLittleEndian ? u : __builtin_bswap64(u);
        std::memcpy(p, &v, 8);
        return;
    }
    if (nBytes == 4) {
        const uint32_t v = bLittleEndian ? uint32_t(u) : __builtin_bswap32(uint32_t(u));
        std::memcpy(p, &v, 4);
        return;
    }
    for (size_t i = 0; i < nBytes; ++i) {
        const size_t nShift = 8 * (bLittleEndian ? i : nBytes - 1 - i);
        p[i] = uint8_t(u >> nShift);
    }
}

// A tag and a fixed-width number.
inline void appendTagged(TaggedBuffer& paby, uint8_t uTag, uint64_t u, size_t nBytes,
                         bool bLittleEndian) {
    uint8_t* p = paby.grow(1 + nBytes);
    p[0] = uTag;
    putUint(p + 1, u, nBytes, bLittleEndian);
}

// A tag, an 8-byte count and the bytes.
inline void appendCounted(TaggedBuffer& paby, uint8_t uTag, std::span<const uint8_t> aby,
                          bool bLittleEndian) {
    uint8_t* p = paby.grow(9 + aby.size());
    p[0] = uTag;
    putUint(p + 1, aby.size(), 8, bLittleEndian);
    if (!aby.empty()) std::memcpy(p + 9, aby.data(), aby.size());
}

inline void appendCounted(TaggedBuffer& paby, uint8_t uTag, std::string_view s,
                          bool bLittleEndian) {
    appendCounted(paby, uTag,
                  std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()),
                  bLittleEndian);
}

// The tag of a text by the cooked type of the typed value it came from
// (0: it was not typed).
inline uint8_t textTag(uint16_t uCookedDataType) {
    switch (uCookedDataType) {
        case T_DECIMAL:
        case T_NUMBER:
            return TAG_NUMBER;
        case T_DATE_ANSI:
        case T_DATE_INTEGER:
            return TAG_DATE;
        case T_TIME:
            return TAG_TIME;
        case T_TIMESTAMP:
            return TAG_TIMESTAMP;
        case T_TIME_WITH_TIME_ZONE:
            return TAG_TIME_WITH_TIME_ZONE;
        case T_TIMESTAMP_WITH_TIME_ZONE:
            return TAG_TIMESTAMP_WITH_TIME_ZONE;
        default:
            return TAG_STRING;
    }
}

}  // namespace norvex::tagged
