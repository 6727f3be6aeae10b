// Small text helpers of the escape translator.
//
// Trimming follows the Unicode white-space set, because request texts and
// escape arguments come from callers in any language; upper-casing is ASCII
// only, because every keyword compared or written after it is ASCII.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/ErrorUtil.h"

namespace norvex {

// s without leading and trailing Unicode white space.
std::string_view trimUnicodeSpace(std::string_view s);

// s with the ASCII letters a-z upper-cased; other bytes unchanged.
std::string toUpperASCII(std::string_view s);

// s read as decimal digits only (no sign, no blanks, not empty) with a value of
// at most uMax; otherwise a syntax or range error.
Result<uint64_t> parseDecimalUnsigned(std::string_view s, uint64_t uMax);

// s read as a signed decimal integer: an optional sign, then digits.
Result<int64_t> parseDecimalSigned(std::string_view s);

}  // namespace norvex
