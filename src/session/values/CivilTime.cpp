#include "session/values/CivilTime.h"

namespace norvex {

namespace {

bool isDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

bool isLeapYear(int nYear) { return nYear % 4 == 0 && (nYear % 100 != 0 || nYear % 400 == 0); }

int daysIn(int nMonth, int nYear) {
    static const int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return nMonth == 2 && isLeapYear(nYear) ? 29 : DAYS[nMonth - 1];
}

// Walks the value along the layout's elements.
class CivilParser {
  public:
    CivilParser(std::string_view sValue, std::string_view sLayout)
        : m_sValue(sValue), m_sLayout(sLayout), m_sRest(sValue) {}

    // A two-digit number (bFixed) or one of one or two digits.
    bool number(bool bFixed, std::string_view sElement, int& n) {
        if (!isDigit(m_sRest, 0)) return bad(sElement);
        if (!isDigit(m_sRest, 1)) {
            if (bFixed) return bad(sElement);
            n = m_sRest[0] - '0';
            m_sRest.remove_prefix(1);
            return true;
        }
        n = (m_sRest[0] - '0') * 10 + (m_sRest[1] - '0');
        m_sRest.remove_prefix(2);
        return true;
    }

    bool year(int& n) {
        if (m_sRest.size() < 4 || !isDigit(m_sRest, 0) || !isDigit(m_sRest, 1) ||
            !isDigit(m_sRest, 2) || !isDigit(m_sRest, 3)) {
            return bad("2006");
        }
        n = (m_sRest[0] - '0') * 1000 + (m_sRest[1] - '0') * 100 + (m_sRest[2] - '0') * 10 +
            (m_sRest[3] - '0');
        m_sRest.remove_prefix(4);
        return true;
    }

    bool literal(char c) {
        if (m_sRest.empty() || m_sRest[0] != c) return bad(std::string_view(&c, 1));
        m_sRest.remove_prefix(1);
        return true;
    }

    // Fraction digits after the seconds: up to nine are read as the layout
    // parsers do, and only microseconds are kept (truncated).
    void fraction(uint32_t& uMicro) {
        if (m_sRest.size() < 2 || m_sRest[0] != '.' || !isDigit(m_sRest, 1)) return;
        size_t n = 1;
        uint32_t uNano = 0;
        while (isDigit(m_sRest, n)) {
            if (n <= 9) uNano = uNano * 10 + uint32_t(m_sRest[n] - '0');
            ++n;
        }
        for (size_t k = std::min<size_t>(n - 1, 9); k < 9; ++k) uNano *= 10;
        uMicro = uNano / 1000;
        m_sRest.remove_prefix(n);
    }

    Error range(std::string_view sWhat) const {
        return Error::fromText(
            Sprintf("parsing time %v: %v out of range", boundedQuote(m_sValue), sWhat));
    }

    Error finish() const {
        if (!m_err && !m_sRest.empty()) {
            return Error::fromText(Sprintf("parsing time %v: extra text: %v",
                                           boundedQuote(m_sValue), boundedQuote(m_sRest)));
        }
        return m_err;
    }

    const Error& err() const { return m_err; }

  private:
    bool bad(std::string_view sElement) {
        m_err = Error::fromText(Sprintf("parsing time %v as %q: cannot parse %v as %q",
                                        boundedQuote(m_sValue), m_sLayout, boundedQuote(m_sRest),
                                        sElement));
        return false;
    }

    std::string_view m_sValue;
    std::string_view m_sLayout;
    std::string_view m_sRest;
    Error m_err;
};

}  // namespace

Error parseCivilTime(std::string_view s, CivilLayout layout, CivilTime& ct) {
    static constexpr std::string_view LAYOUTS[] = {"2006-01-02", "15:04:05", "2006-01-02 15:04:05"};
    CivilParser p(s, LAYOUTS[layout]);
    const bool bDate = layout != CIVIL_TIME;
    const bool bTime = layout != CIVIL_DATE;
    if (bDate) {
        if (!p.year(ct.nYear) || !p.literal('-') || !p.number(true, "01", ct.nMonth))
            return p.err();
        if (ct.nMonth < 1 || ct.nMonth > 12) return p.range("month");
        if (!p.literal('-') || !p.number(true, "02", ct.nDay)) return p.err();
        if (ct.nDay < 1 || ct.nDay > 31) return p.range("day");
        if (bTime && !p.literal(' ')) return p.err();
    }
    if (bTime) {
        if (!p.number(false, "15", ct.nHour)) return p.err();
        if (ct.nHour > 23) return p.range("hour");
        if (!p.literal(':') || !p.number(true, "04", ct.nMinute)) return p.err();
        if (ct.nMinute > 59) return p.range("minute");
        if (!p.literal(':') || !p.number(true, "05", ct.nSecond)) return p.err();
        if (ct.nSecond > 59) return p.range("second");
        p.fraction(ct.uMicrosecond);
    }
    if (Error e = p.finish()) return e;
    if (bDate && ct.nDay > daysIn(ct.nMonth, ct.nYear)) return p.range("day");
    return Error();
}

}  // namespace norvex
