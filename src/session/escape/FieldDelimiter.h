// The argument of NORVEX_FIELD_SEP and NORVEX_FIELD_QUOTE: one character
// between quotes.
#pragma once

#include <string>
#include <string_view>

namespace norvex {

struct escFieldDelimiter {
    bool bValid = false;
    std::string sDelimiter;  // the character; or what was rejected
};

// "'|'" and "\"|\"" give "|"; "''''" (a quoted single quote in SQL form) gives
// "'", four double quotes give one double quote. A carriage return, a line
// feed or a byte sequence that is not UTF-8 is never a delimiter.
escFieldDelimiter validateFieldDelimiter(std::string_view s);

}  // namespace norvex
