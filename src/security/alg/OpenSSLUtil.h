// Small glue between OpenSSL's error queue and the driver's error values.
#pragma once

#include <string_view>

#include "base/ErrorUtil.h"

namespace norvex {

// An error "<sWhat>: <OpenSSL's reason>" built from (and clearing) the
// calling thread's OpenSSL error queue.
Error opensslError(std::string_view sWhat);

}  // namespace norvex
