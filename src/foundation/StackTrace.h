// Frames of the calling thread's stack, with function, source file and line.
#pragma once

#include <string>
#include <vector>

namespace norvex {

struct StackFrame {
    std::string sFunction;  // qualified name, demangled, without its parameter list
    std::string sFile;      // the source file as recorded in the debug information
    int nLine = 0;
};

// At most nMax frames, innermost first, starting nSkip frames above the caller.
std::vector<StackFrame> captureStack(int nSkip, int nMax);

}  // namespace norvex
