// Starting a program from a command line as the library's browser logon
// does, without its placeholder: the form the process tests call.
#pragma once

#include <string_view>

#include "base/ErrorUtil.h"
#include "base/OSUtil.h"

namespace norvex::testing {

// The command line parsed as the browser logon's is, with no placeholder.
inline Result<PreparedProcess> parseCommandLine(std::string_view sCommandLine) {
    return parseCommandLineWithValue(sCommandLine, "", "");
}

// The command line's program started without waiting for it; the error of
// the parse or of the start.
inline Error execCommandLine(std::string_view sCommandLine) {
    Result<PreparedProcess> proc = parseCommandLine(sCommandLine);
    if (!proc) return proc.error();
    return startProcess(*proc);
}

}  // namespace norvex::testing
