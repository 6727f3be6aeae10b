// Frames of the calling thread's stack, with function, source file and line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace norvex {

struct StackFrame {
    std::string sFunction;  // qualified name without return type, template and parameter lists
    std::string sFile;  // the source file as recorded in the debug information; "?" when unknown
    int nLine = 0;
};

// At most nMax frames, innermost first, starting nSkip frames above the
// caller. Inlined calls count as frames of their own.
std::vector<StackFrame> captureStack(int nSkip, int nMax);

// A symbol's readable name: demangled, then without return type, template
// arguments and parameter list ("norvex::Error norvex::formatError<int>(...)"
// gives "norvex::formatError"); a name that is not mangled stays as it is.
std::string readableFunctionName(std::string_view sSymbol);

}  // namespace norvex
