#include "security/facade/QvgssStatus.h"

#include "security/facade/QvgssStatusTables.h"

namespace norvex {

namespace {

const std::string* findText(const StatusTextMap& map, uint32_t u) {
    auto it = map.find(u);
    return it == map.end() ? nullptr : &it->second;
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

// The stack is taken from these functions' own frames (each left out), so
// that its first frame is always the caller; its lines are made when the
// text is first read.
[[gnu::noinline]] Error qvgssError(const Error& errCause, std::string_view sFormat) {
    return stackErrorAbove(1, ErrorKind::Other, errCause, std::string(sFormat));
}

[[gnu::noinline]] QvgssStatus qvgssFailure(uint32_t uMajor, uint32_t uMinor,
                                           const Error& errCause) {
    QvgssStatus st{uMajor, uMinor, Error()};
    st.Err = stackErrorAbove(1, ErrorKind::Other, errCause, formatQvgssStatusErrOnly(st));
    return st;
}

}  // namespace norvex
