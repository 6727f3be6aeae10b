// The statuses the algorithm objects return.
#pragma once

#include "security/facade/QvgssMinorCodes.h"
#include "security/facade/QvgssStatus.h"

namespace norvex {

inline QvgssStatus algFailure(uint32_t uMinor, const Error& errCause = Error()) {
    return qvgssFailure(ALG_FAILURE, uMinor, errCause);
}

inline QvgssStatus algSuccess() { return QvgssStatus{ALG_SUCCESS, ALG_S_SUCCESS, Error()}; }

}  // namespace norvex
