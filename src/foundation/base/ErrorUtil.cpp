#include "foundation/base/ErrorUtil.h"

#include <algorithm>
#include <array>

#include "foundation/base/StackTrace.h"

namespace norvex {

namespace {

constexpr int MAX_STACK_FRAMES = 64;
// Frames of the error machinery itself that may stand above the first listed
// frame; a few more than there are, in case inlining adds some.
constexpr int MACHINERY_FRAMES = 8;

std::string_view baseName(std::string_view s) {
    const size_t p = s.find_last_of('/');
    return p == std::string_view::npos ? s : s.substr(p + 1);
}

// The functions between the maker of an error and the stack capture. The
// first frame listed is the one that called formatStackTrace: for errors
// made through formatError, formatError itself.
bool isMachinery(const std::string& sFunction) {
    static const std::array<std::string_view, 4> names = {
        "norvex::formatStackTraceArgs",
        "norvex::formatStackTrace",
        "norvex::formatErrorArgs",
        "norvex::(anonymous namespace)::stackPart",
    };
    return std::ranges::find(names, sFunction) != names.end();
}

std::string stackPart() {
    const std::vector<StackFrame> frames = captureStack(0, MAX_STACK_FRAMES + MACHINERY_FRAMES);
    size_t i = 0;
    while (i < frames.size() && isMachinery(frames[i].sFunction)) ++i;
    std::string s;
    for (size_t n = 0; i < frames.size() && n < MAX_STACK_FRAMES; ++i, ++n) {
        s += Sprintf("\n at %v %v:%v", frames[i].sFunction, baseName(frames[i].sFile),
                     frames[i].nLine);
    }
    return s;
}

}  // namespace

std::string formatStackTraceArgs(std::string_view sCause, std::string_view sFormat,
                                 std::span<const FmtArg> args) {
    std::string s = formatArgs(sFormat, args);
    s += stackPart();
    if (!sCause.empty()) {
        s += "\nCaused by ";
        s += sCause;
    }
    return s;
}

Error formatErrorArgs(const Error& errCause, std::string_view sFormat,
                      std::span<const FmtArg> args) {
    return Error::fromText(formatStackTraceArgs(errCause.text(), sFormat, args));
}

Error concatErrors(const Error& errFirst, std::string_view sTransition, const Error& errSecond) {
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
        s +=
            Sprintf("%vError %v of %v: %v", i == 0 ? "" : "\n", i + 1, errs.size(), errs[i].text());
    }
    return Error::fromText(std::move(s));
}

}  // namespace norvex
