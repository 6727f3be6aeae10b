// Pieces of an error's text: its message (before the stack part) and the
// text of its cause (after the first "\nCaused by ").
#pragma once

#include <string>

#include "base/ErrorUtil.h"

namespace norvex::testing {

inline std::string errorMessage(const Error& err) {
    const std::string& s = err.text();
    const size_t i = s.find("\n at ");
    const size_t j = s.find("\nCaused by ");
    return s.substr(0, std::min(i, j));
}

inline std::string errorCause(const Error& err) {
    const std::string& s = err.text();
    const size_t i = s.find("\nCaused by ");
    return i == std::string::npos ? std::string() : s.substr(i + 11);
}

// The cause's own message, without its stack part.
inline std::string errorCauseMessage(const Error& err) {
    return errorMessage(Error::fromText(errorCause(err)));
}

}  // namespace norvex::testing
