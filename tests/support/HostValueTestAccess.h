// Host values compared by kind and contents, for the tests that check what
// a value, a row or a batch holds.
#pragma once

#include <cstring>

#include "session/values/HostValue.h"

namespace norvex {

struct HostValueTestAccess {
    static bool sameAlternative(const HostValue& a, const HostValue& b) { return a.m_v == b.m_v; }
};

// Same kind and same contents (typed values by type, scale, presence, byte
// count and bytes).
inline bool operator==(const HostValue& a, const HostValue& b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case HostKind::Batch:
            return a.batch() == b.batch();
        case HostKind::Uint16List:
            return a.uint16List() == b.uint16List();
        case HostKind::Uint64List:
            return a.uint64List() == b.uint64List();
        case HostKind::Double: {
            // Bit patterns, so that NaN equals itself.
            const double x = a.float64();
            const double y = b.float64();
            return std::memcmp(&x, &y, sizeof x) == 0;
        }
        case HostKind::NullFloat64: {
            const double x = a.nullFloat64().v;
            const double y = b.nullFloat64().v;
            return a.nullFloat64().bValid == b.nullFloat64().bValid &&
                   std::memcmp(&x, &y, sizeof x) == 0;
        }
        default:
            return HostValueTestAccess::sameAlternative(a, b);
    }
}

}  // namespace norvex
