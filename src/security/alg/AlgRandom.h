// The security package's source of secure random bytes. Tests replace it to
// make key agreement reproducible.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "base/ErrorUtil.h"

namespace norvex {

using RandomSource = std::function<Error(std::span<uint8_t>)>;

// Fills out from the current source (OpenSSL's RAND_bytes by default).
Error secureRandomBytes(std::span<uint8_t> out);

// Installs a source (an empty one restores the default) and returns the one
// it replaced. For tests only.
RandomSource setRandomSourceForTesting(RandomSource source);

}  // namespace norvex
