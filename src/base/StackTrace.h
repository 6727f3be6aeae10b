// Frames of the calling thread's stack, with function, source file and line.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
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

// The return addresses of at most nMax physical frames, innermost first,
// leaving out nSkip physical frames above the caller (the caller's own frame
// comes first with nSkip 0). Nothing is looked up: this is the cheap half,
// for errors whose text may never be read.
std::vector<uintptr_t> captureStackAddresses(int nSkip, int nMax);
// One return address looked up: its frames, innermost inlined call first,
// and each frame as an error's text shows it ("\n at function file:line",
// the file by its base name).
struct ResolvedAddress {
    uintptr_t uKey = 0;  // the address
    std::vector<StackFrame> frames;
    std::vector<std::string> asLines;
};

// Calls f with each address's frames in turn, until f returns false. Each
// address is looked up in the file of the module that holds it, reading only
// the part of its debug information that covers the address (separate debug
// files are not read), once for the process: the answers for a bounded
// number of addresses are kept, and read by every thread without a lock.
void forEachResolvedAddress(std::span<const uintptr_t> aPCs,
                            const std::function<bool(const ResolvedAddress&)>& f);

// The frames of captured addresses, at most nMax; inlined calls count as
// frames of their own. Looked up as forEachResolvedAddress does.
std::vector<StackFrame> resolveStack(std::span<const uintptr_t> aPCs, int nMax);

// A symbol's readable name: demangled, then without return type, template
// arguments and parameter list ("norvex::Error norvex::formatError<int>(...)"
// gives "norvex::formatError"); a name that is not mangled stays as it is.
// A compiler's copy of a function (".isra.0", ".constprop.0", ".part.0",
// ".cold") is named by the function.
std::string readableFunctionName(std::string_view sSymbol);

// Builds what looking addresses up keeps for the process (start-up).
void initStackTraceTables();
// A forked child's step: the modules' files are read anew, the parent's
// reads left as they are.
void renewStackReaderInChild();

}  // namespace norvex
