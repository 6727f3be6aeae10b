// Text forms and host values of typed values.
//
// Values whose bytes are shorter or longer than the fixed layout of their
// type (they can only arrive from outside) print as hexadecimal and turn
// into that text as host value: nothing reads past a value's bytes.
#include <bit>
#include <charconv>
#include <cmath>

#include "base/ByteOrder.h"
#include "session/values/DecimalInt.h"
#include "session/values/HostValue.h"
#include "session/values/NorvexValue.h"

namespace norvex {

namespace {

// Two digits for each byte, the high half first: 0x1F gives "1f". No bytes give an empty text.
std::string hexText(const SharedBytes& aby) {
    static const char* HEX = "0123456789abcdef";
    std::string s(aby.size() * 2, '0');
    for (size_t i = 0; i < aby.size(); ++i) {
        s[2 * i] = HEX[aby[i] >> 4];
        s[2 * i + 1] = HEX[aby[i] & 0x0F];
    }
    return s;
}

}  // namespace

std::string floatText(double d) {
    // NaN and the infinities must be dealt with first: their to_chars text has no exponent, which
    // the code below looks for.
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
    char buf[64];
    // Without a precision, to_chars writes the shortest digits that read back as the same double.
    // The exponent for choosing the form is taken from this text, not computed from d.
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    const std::string_view sSci(buf, size_t(r.ptr - buf));
    const size_t nE = sSci.find('e');
    int nExp = 0;
    std::from_chars(sSci.data() + nE + 1 + (sSci[nE + 1] == '+' ? 1 : 0), sSci.data() + sSci.size(),
                    nExp);
    // Exponents from -4 to 5 print in plain form: 100000 and 0.0001 stay as they are, while
    // 1000000 gives "1e+06" and 0.00001 gives "1e-05".
    if (nExp < -4 || nExp > 5) return std::string(sSci);  // to_chars writes "e+06" style exponents
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

namespace {

// Reads eight bytes without a check, so callers must have ruled out a wrong length with
// hasLayoutFault.
double readDouble(const SharedBytes& aby) { return std::bit_cast<double>(getUint64BE(aby.data())); }

// year, month, day of an integer date: v + 19000000 = y*10000 + m*100 + d.
void appendDate(std::string& s, const uint8_t* p) {
    // The four bytes are signed, and dates before 1900 are negative. 1240315 + 19000000 = 20240315
    // prints as 2024-03-15. The sum is made in 64 bits, where no stored number can overflow it.
    const int64_t n = int64_t(int32_t(uint32_t(getUint32BE(p)))) + 19000000;
    if (n < 0 || n > 99999999) {
        s += Sprintf("%04d-%02d-%02d", n / 10000, (n / 100) % 100, n % 100);
        return;
    }
    // YYYY-MM-DD by hand: dates are the commonest typed text in result rows.
    const auto u = uint32_t(n);
    // Each position is cut out by division, which needs a number of at most eight digits; the test
    // above ensures that. The array has no terminating zero, so it is appended with its size.
    const char buf[10] = {char('0' + u / 10000000),
                          char('0' + u / 1000000 % 10),
                          char('0' + u / 100000 % 10),
                          char('0' + u / 10000 % 10),
                          '-',
                          char('0' + u / 1000 % 10),
                          char('0' + u / 100 % 10),
                          '-',
                          char('0' + u / 10 % 10),
                          char('0' + u % 10)};
    s.append(buf, sizeof buf);
}

// Undoes the folding of parseBinaryTimeZone: 21 gives 5 and 8 gives -8.
int zoneHour(uint8_t b) { return b >= 16 ? b - 16 : -int(b); }

// hh:mm:ss[.ffffff][+zh:zm] of a 6-byte binary time followed by an optional zone pair.
void appendTime(std::string& s, const uint8_t* p, bool bScaled, const uint8_t* pZone) {
    // Holds seconds and fraction together: 56789000 prints as 56 and, if scaled, ".789000". The
    // fraction has six digits whatever the scale is; the scale only decides whether it appears.
    const auto uSecond = uint32_t(getUint32BE(p));
    s += Sprintf("%02d:%02d:%02d", p[4], p[5], uSecond / 1000000);
    if (bScaled) s += Sprintf(".%06d", uSecond % 1000000);
    if (pZone) s += Sprintf("%+03d:%02d", zoneHour(pZone[0]), pZone[1]);
}

void appendTimestamp(std::string& s, const uint8_t* p, bool bScaled, const uint8_t* pZone) {
    const auto uSecond = uint32_t(getUint32BE(p));
    // The year at offset 4 is read as a signed 16-bit number, followed by month, day, hour and
    // minute in one byte each.
    s += Sprintf("%04d-%02d-%02d %02d:%02d:%02d", int16_t(uint16_t(getUint16BE(p + 4))), p[6], p[7],
                 p[8], p[9], uSecond / 1000000);
    if (bScaled) s += Sprintf(".%06d", uSecond % 1000000);
    if (pZone) s += Sprintf("%+03d:%02d", zoneHour(pZone[0]), pZone[1]);
}

// Bytes that a fixed-layout type needs; 0 for types of any length.
size_t fixedLength(uint16_t t) {
    switch (t) {
        case T_BYTEINT:
            return 1;
        case T_SMALLINT:
            return 2;
        case T_INTEGER:
        case T_DATE_INTEGER:
            return 4;
        case T_BIGINT:
        case T_FLOAT:
        case T_PERIOD_DATE:
            return 8;
        // The length of a period is twice that of its element: 6 bytes for a time and 10 for a
        // timestamp, each 2 more with a zone.
        case T_PERIOD_TIME:
            return 12;
        case T_PERIOD_TIME_WITH_TIME_ZONE:
            return 16;
        case T_PERIOD_TIMESTAMP:
            return 20;
        case T_PERIOD_TIMESTAMP_WITH_TIME_ZONE:
            return 24;
        default:
            return 0;
    }
}

// Must be asked before any byte of a value is read by position, as String and AsHostType do. An
// empty NUMBER is no fault, since it stands for zero, but 1 or 2 bytes leave no integer behind the
// scale.
bool hasLayoutFault(const NorvexValue& v) {
    const size_t n = fixedLength(v.m_uCookedDataType);
    if (n != 0) return v.m_abyValue.size() != n;
    if (v.m_uCookedDataType == T_DECIMAL)
        return v.m_abyValue.empty() || v.m_abyValue.size() > DECIMAL_MAX_BYTES;
    if (v.m_uCookedDataType == T_NUMBER)
        return v.m_abyValue.size() == 1 || v.m_abyValue.size() == 2;
    return false;
}

}  // namespace

std::string NorvexValue::String() const {
    // The order of these tests matters. A NULL has no bytes to show, text is returned as it is,
    // and the length test has to precede the switch, whose cases read at fixed offsets.
    if (!m_bPresent) return "NULL";
    if (const SharedBytes* p = textBytes()) return p->str();
    if (hasLayoutFault(*this)) return hexText(m_abyValue);
    const uint8_t* p = m_abyValue.data();
    const bool bScaled = m_uScale != 0;
    std::string s;
    switch (m_uCookedDataType) {
        case T_BYTEINT:
            return std::to_string(int8_t(p[0]));
        case T_SMALLINT:
            return std::to_string(int16_t(uint16_t(getUint16BE(p))));
        case T_INTEGER:
            return std::to_string(int32_t(uint32_t(getUint32BE(p))));
        case T_BIGINT:
            return std::to_string(int64_t(getUint64BE(p)));
        case T_FLOAT:
            return floatText(readDouble(m_abyValue));
        case T_DECIMAL:
            return formatBigIntWithScale(twosComplementToDecimal(m_abyValue.span()), m_uScale);
        case T_NUMBER:
            // Has to come before the scale is read, because a zero has no bytes at all. Otherwise
            // 00 01 83 is scale 1 and the integer -125, which is -12.5.
            if (m_abyValue.empty()) return "0";
            return formatBigIntWithScale(twosComplementToDecimal(m_abyValue.span().subspan(2)),
                                         int16_t(uint16_t(getUint16BE(p))));
        case T_DATE_INTEGER:
            appendDate(s, p);
            return s;
        case T_PERIOD_DATE:
            appendDate(s, p);
            s += ',';
            appendDate(s, p + 4);
            return s;
        case T_PERIOD_TIME:
            appendTime(s, p, bScaled, nullptr);
            s += ',';
            appendTime(s, p + 6, bScaled, nullptr);
            return s;
        case T_PERIOD_TIME_WITH_TIME_ZONE:
            // Each end takes 8 bytes, its zone pair in the last two: the first at 0 with its zone
            // at 6, the second at 8 with its zone at 14.
            appendTime(s, p, bScaled, p + 6);
            s += ',';
            appendTime(s, p + 8, bScaled, p + 14);
            return s;
        case T_PERIOD_TIMESTAMP:
            appendTimestamp(s, p, bScaled, nullptr);
            s += ',';
            appendTimestamp(s, p + 10, bScaled, nullptr);
            return s;
        case T_PERIOD_TIMESTAMP_WITH_TIME_ZONE:
            // Here each end takes 12 bytes, so the second starts at 12 and the zone pairs lie at
            // 10 and 22.
            appendTimestamp(s, p, bScaled, p + 10);
            s += ',';
            appendTimestamp(s, p + 12, bScaled, p + 22);
            return s;
        default:
            return hexText(m_abyValue);
    }
}

HostValue NorvexValue::AsHostType() const {
    if (!m_bPresent) return HostValue();
    // Values of this class keep their raw bytes and never become hexadecimal text here.
    if (valueClass(m_uCookedDataType) == ValueClass::Bytes) return HostValue(m_abyValue);
    const uint8_t* p = m_abyValue.data();
    if (!hasLayoutFault(*this)) {
        switch (m_uCookedDataType) {
            case T_FLOAT:
                return HostValue(readDouble(m_abyValue));
            case T_INTEGER:
                return HostValue(int32_t(uint32_t(getUint32BE(p))));
            case T_SMALLINT:
                return HostValue(int16_t(uint16_t(getUint16BE(p))));
            case T_BIGINT:
                return HostValue(int64_t(getUint64BE(p)));
            case T_BYTEINT:
                return HostValue(int8_t(p[0]));
            default:
                break;
        }
    }
    // Reached by types without a host number of their own, such as DECIMAL, NUMBER and the
    // periods, and by numbers of the wrong length, for which String gives hexadecimal.
    return HostValue(String());
}

}  // namespace norvex
