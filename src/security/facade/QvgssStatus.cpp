#include "security/facade/QvgssStatus.h"

#include "foundation/base/StackTrace.h"
#include "security/facade/QvgssStatusTables.h"

namespace norvex {

namespace {

constexpr int MAX_STACK_FRAMES = 64;

std::string baseName(std::string_view s) {
    const size_t p = s.find_last_of('/');
    return std::string(p == std::string_view::npos ? s : s.substr(p + 1));
}

const std::string* findText(const StatusTextMap& map, uint32_t u) {
    auto it = map.find(u);
    return it == map.end() ? nullptr : &it->second;
}

Error buildError(const Error& errCause, std::string_view sFormat, std::span<const FmtArg> a,
                 const std::vector<StackFrame>& frames) {
    std::string s = a.empty() ? std::string(sFormat) : formatArgs(sFormat, a);
    for (const StackFrame& f : frames)
        s += Sprintf("\n at %v %v:%v", f.sFunction, baseName(f.sFile), f.nLine);
    if (errCause) {
        s += "\nCaused by ";
        s += errCause.text();
    }
    return Error::fromText(std::move(s));
}

}  // namespace

std::string formatMajorStatusErrOnly(const QvgssStatus& status) {
    const uint32_t m = status.Major;
    const StatusTextMap& names = gMajorStatusCodes();
    std::string s = Sprintf("majorStatus=%d (0x%X) ", m, m);
    if (const uint32_t uCalling = m & CALLING_ERROR_MASK; uCalling != 0) {
        const std::string* p = findText(names, uCalling);
        s += p ? "[" + *p + "]" : std::string("[UNKNOWN CALLING ERROR]");
    }
    const std::string* pRoutine = findText(names, m & ROUTINE_ERROR_MASK);
    s += pRoutine ? "[" + *pRoutine + "]" : std::string("[UNKNOWN MAJORSTATUS ERROR]");
    for (int n = 0; n < 16; ++n) {
        const uint32_t uBit = 1u << n;
        if ((m & uBit) == 0) continue;
        const std::string* p = findText(names, uBit);
        s += "[" + (p ? *p : std::string()) + "]";
    }
    return s;
}

std::string formatMinorStatusErrOnly(const QvgssStatus& status) {
    const uint32_t n = status.Minor;
    const std::string* pText = findText(gMinorStatusCodes(), n);
    std::string sSeverity = "ERROR";
    std::string sText = "UNKNOWN MINORSTATUS CODE";
    if (pText && !pText->empty()) {
        sText = *pText;
        if (const std::string* p = findText(gSeverityCodes(), n & QVGSS_ERR_SEV_MASK))
            sSeverity = *p;
    }
    return Sprintf("minorStatus=%d (0x%X) %s: %s", n, n, sSeverity, sText);
}

std::string formatQvgssStatusErrOnly(const QvgssStatus& status) {
    return formatMajorStatusErrOnly(status) + formatMinorStatusErrOnly(status);
}

std::string formatQvgssStatus(const QvgssStatus& status, SrcPos pos) {
    return Sprintf("%s:%d %v", pos.file, pos.line, formatQvgssStatusErrOnly(status));
}

// The stack is taken here, not in a shared helper, so that its first frame
// is always the caller.
[[gnu::noinline]] Error qvgssErrorArgs(const Error& errCause, std::string_view sFormat,
                                       std::span<const FmtArg> a) {
    return buildError(errCause, sFormat, a, captureStack(1, MAX_STACK_FRAMES));
}

[[gnu::noinline]] Error qvgssError(const Error& errCause, std::string_view sFormat) {
    return buildError(errCause, sFormat, {}, captureStack(1, MAX_STACK_FRAMES));
}

[[gnu::noinline]] QvgssStatus qvgssFailure(uint32_t uMajor, uint32_t uMinor,
                                           const Error& errCause) {
    QvgssStatus st{uMajor, uMinor, Error()};
    st.Err =
        buildError(errCause, formatQvgssStatusErrOnly(st), {}, captureStack(1, MAX_STACK_FRAMES));
    return st;
}

}  // namespace norvex
