// The data type that the escape function NORVEX_PARAMETER declares for one
// bound parameter, and the parser of its data-type text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace norvex {

// Kept by the rows object per parameter number; read by the bound-value checks
// and conversions. Fields that the declared type does not use stay 0.
struct escParamDataTypeMetadata {
    uint16_t m_uCookedDataType = 0;
    uint16_t m_uIntervalDigits = 0;  // leading-field digits of an interval
    uint64_t m_uByteCount = 0;       // declared length of character, byte, JSON, dataset types
    uint8_t m_uPrecision = 0;        // DECIMAL
    uint8_t m_uScale = 0;            // DECIMAL; fractional seconds of time-like types

    bool operator==(const escParamDataTypeMetadata&) const = default;
};

struct escParsedDataType {
    uint8_t uPrecision = 0;
    uint8_t uScale = 0;
    uint16_t uIntervalDigits = 0;
    uint64_t uByteCount = 0;
    std::string sBaseType;  // the type without its numbers, e.g. "TIMESTAMP WITH TIME ZONE"
};

// Splits an upper-case data-type text such as "INTERVAL DAY(4) TO SECOND(2)"
// into its base type and numbers; an unknown type comes back as an unknown
// base type with all numbers 0 (never an error).
escParsedDataType parseEscapeParameterMetadata(std::string_view sType);

// Compiles the parser's patterns; part of the driver's start-up.
void initEscapeParameterMetadataPatterns();

}  // namespace norvex
