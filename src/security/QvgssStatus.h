// The result record of every operation of the security package.
#pragma once

#include <cstdint>

#include "foundation/ErrorUtil.h"

namespace norvex {

struct QvgssStatus {
    // An RFC 2744 major status (0 = complete), or one of the facade's own
    // codes 1200 to 1216. The algorithm objects use 1 for success instead.
    uint32_t Major = 0;
    // The package's minor code; severity in the top two bits.
    uint32_t Minor = 0;
    // Present when the operation failed; its text is the reason.
    Error Err;
};

}  // namespace norvex
