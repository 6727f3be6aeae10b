// One bound argument of a request as the generic SQL layer hands it over: a
// name (may be empty), its position from 1, and the host value.
#pragma once

#include <cstdint>
#include <string>

#include "session/values/HostValue.h"

namespace norvex {

struct NamedValue {
    std::string Name;
    int64_t Ordinal = 0;
    HostValue Value;
};

}  // namespace norvex
