// Whether two byte values share their storage, for the tests that check
// where values are read in place and where they are copied.
#pragma once

#include "session/values/SharedBytes.h"

namespace norvex {

struct SharedBytesTestAccess {
    static bool sameOwner(const SharedBytes& a, const SharedBytes& b) {
        return a.m_pOwner != nullptr && a.m_pOwner == b.m_pOwner;
    }
};

// True when both refer to the same storage.
inline bool sharesStorage(const SharedBytes& a, const SharedBytes& b) {
    return SharedBytesTestAccess::sameOwner(a, b);
}

}  // namespace norvex
