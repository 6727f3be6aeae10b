/*
 * Builds error texts and combines existing errors. formatErrorArgs takes the cause's text and lets
 * formatStackTraceArgs put the message and the current stack in front of it, so a chain of wrapped
 * errors reads from the newest to the oldest.
 */
#include "foundation/ErrorUtil.h"

#include "foundation/StackTrace.h"

namespace norvex {

namespace {

constexpr int MAX_STACK_FRAMES = 64;

std::string baseName(const std::string& s) {
    const size_t p = s.find_last_of('/');
    return p == std::string::npos ? s : s.substr(p + 1);
}

}  // namespace

std::string formatStackTraceArgs(std::string_view sCause, std::string_view sFormat,
                                 std::span<const FmtArg> args) {
    std::string s = formatArgs(sFormat, args);
    // The first frame listed is the function that called this one.
    for (const StackFrame& f : captureStack(1, MAX_STACK_FRAMES)) {
        // Only the file's base name is printed, so the text does not depend on the source
        // directory.
        s += Sprintf("\n at %v %v:%v", f.sFunction, baseName(f.sFile), f.nLine);
    }
    if (!sCause.empty()) {
        s += "\nCaused by ";
        s += sCause;
    }
    return s;
}

Error formatErrorArgs(const Error& errCause, std::string_view sFormat, std::span<const FmtArg> args) {
    return Error::fromText(formatStackTraceArgs(errCause.text(), sFormat, args));
}

Error concatErrors(const Error& errFirst, std::string_view sTransition, const Error& errSecond) {
    // With at most one real error nothing is rebuilt, and sTransition is not used.
    if (!errFirst) return errSecond;
    if (!errSecond) return errFirst;
    std::string s = errFirst.text();
    s += '\n';
    s += sTransition;
    s += errSecond.text();
    return Error::fromText(std::move(s));
}

Error enumerateErrors(const std::vector<Error>& errs) {
    std::string s;
    for (size_t i = 0; i < errs.size(); ++i) {
        // The line feed goes before every entry but the first, so the text does not end with one.
        s += Sprintf("%vError %v of %v: %v", i == 0 ? "" : "\n", i + 1, errs.size(), errs[i].text());
    }
    return Error::fromText(std::move(s));
}

}  // namespace norvex
