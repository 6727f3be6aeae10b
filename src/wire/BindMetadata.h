// The wire description of one bound parameter (or batch column): the type
// and widths that a request's DataInfo parcel and StatementInfo items declare.
#pragma once

#include <cstdint>

namespace norvex {

struct bindMetadata {
    uint16_t m_uCookedDataType = 0;    // even (non-nullable) code; 0: not yet set
    uint16_t m_uNullableDataType = 0;  // the same code plus one
    uint64_t m_uByteCount = 0;
    uint8_t m_uPrecision = 0;
    uint8_t m_uScale = 0;
    uint16_t m_uIntervalDigits = 0;
    uint16_t m_uServerDataType = 0;  // the server's own type of a value sent in another form
};

}  // namespace norvex
