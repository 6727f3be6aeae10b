// The driver escape functions ({fn norvex_...}): per-request settings of the
// rows object, a few settings of the connection, and values the driver knows.
// Each is removed from the request text or replaced by its value.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "session/escape/EscapeFunctions.h"

namespace norvex {

// The 54 entries in the order in which they are tried.
std::span<const escFuncEntry> driverEscapeEntries();

// The cooked data-type code that NORVEX_PARAMETER gives a base type, and
// which numbers of the parsed type it keeps.
struct escParameterType {
    std::string_view sBaseType;
    uint16_t uCookedDataType;
    bool bByteCount, bPrecision, bScale, bIntervalDigits;
};
std::optional<escParameterType> lookupEscapeParameterType(std::string_view sBaseType);

}  // namespace norvex
