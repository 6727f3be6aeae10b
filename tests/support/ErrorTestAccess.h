// Whether two error values are the very same error object, for the tests of
// what joining and copying errors shares.
#pragma once

#include "base/ErrorUtil.h"

namespace norvex {

struct ErrorTestAccess {
    // True when both are the same object (or both success).
    static bool sameAs(const Error& a, const Error& b) { return a.m_p == b.m_p; }
};

}  // namespace norvex
