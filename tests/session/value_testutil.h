// Helpers for typed-value tests: hex byte strings and first lines of errors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "session/values/SharedBytes.h"
#include "support/HexBytes.h"

namespace norvex::testing {

using norvex::test::hexBytes;

inline SharedBytes hexShared(std::string_view s) { return SharedBytes(hexBytes(s)); }

// "00 12 ec a5" of bytes.
inline std::string toHex(const std::vector<uint8_t>& aby) {
    return norvex::test::hexText(aby, " ");
}
inline std::string toHex(const SharedBytes& aby) { return toHex(aby.toVector()); }

// The message of an error text: everything before its first stack line.
inline std::string firstLine(const std::string& s) { return s.substr(0, s.find("\n at ")); }

// The text after "\nCaused by " (empty when there is none).
inline std::string causeOf(const std::string& s) {
    const size_t n = s.find("\nCaused by ");
    return n == std::string::npos ? std::string() : s.substr(n + 11);
}

}  // namespace norvex::testing
