// Typed NULLs, scales, allowed lengths and the adjustments before sending.
#include "session/values/NorvexValue.h"

#include <algorithm>
#include <cstring>

#include "base/Util.h"
#include "session/values/DecimalInt.h"

namespace norvex {

namespace {

bool isIntervalWithSeconds(uint16_t t) {
    return t == T_INTERVAL_DAY_TO_SECOND || t == T_INTERVAL_HOUR_TO_SECOND ||
           t == T_INTERVAL_MINUTE_TO_SECOND || t == T_INTERVAL_SECOND;
}

bool isPeriodWithTime(uint16_t t) {
    return t == T_PERIOD_TIME || t == T_PERIOD_TIME_WITH_TIME_ZONE || t == T_PERIOD_TIMESTAMP ||
           t == T_PERIOD_TIMESTAMP_WITH_TIME_ZONE;
}

// Byte count of a character-form time: unscaled width, or unscaled + 1 +
// scale when there is a fraction.
uint64_t timeWidth(uint64_t uUnscaled, uint8_t uScale) {
    return uScale == 0 ? uUnscaled : uUnscaled + 1 + uScale;
}

}  // namespace

size_t decimalByteCount(unsigned uPrecision) {
    if (uPrecision <= 2) return 1;
    if (uPrecision <= 4) return 2;
    if (uPrecision <= 9) return 4;
    if (uPrecision <= 18) return 8;
    return 16;
}

NorvexValue newNorvexTextValue(uint16_t uCookedDataType, std::string_view s) {
    return NorvexValue(uCookedDataType, SharedBytes::copyOf(s));
}

NorvexValue newNorvexBoundNull(uint16_t t, uint8_t uPrecision, uint64_t uDigits, uint8_t uScale,
                               uint64_t uByteCount) {
    uint64_t n = uByteCount;
    switch (t) {
        case T_BLOB_AS_DEFERRED:
        case T_CLOB_AS_DEFERRED:
        case T_XML_AS_DEFERRED:
        case T_JSON_AS_DEFERRED:
            n = 4;
            break;
        case T_FLOAT:
        case T_BIGINT:
        case T_PERIOD_DATE:
            n = 8;
            break;
        case T_DECIMAL:
            n = decimalByteCount(uPrecision);
            break;
        case T_INTEGER:
        case T_DATE_INTEGER:
            n = 4;
            break;
        case T_SMALLINT:
            n = 2;
            break;
        case T_BYTEINT:
            n = 1;
            break;
        case T_DATE_ANSI:
            n = 10;
            break;
        case T_TIME:
            n = timeWidth(8, uScale);
            break;
        case T_TIMESTAMP:
            n = timeWidth(19, uScale);
            break;
        case T_TIME_WITH_TIME_ZONE:
            n = timeWidth(14, uScale);
            break;
        case T_TIMESTAMP_WITH_TIME_ZONE:
            n = timeWidth(25, uScale);
            break;
        case T_INTERVAL_YEAR:
        case T_INTERVAL_MONTH:
        case T_INTERVAL_DAY:
        case T_INTERVAL_HOUR:
        case T_INTERVAL_MINUTE:
            n = uDigits + 1;
            break;
        case T_INTERVAL_YEAR_TO_MONTH:
        case T_INTERVAL_DAY_TO_HOUR:
        case T_INTERVAL_HOUR_TO_MINUTE:
            n = uDigits + 4;
            break;
        case T_INTERVAL_DAY_TO_MINUTE:
            n = uDigits + 7;
            break;
        case T_INTERVAL_DAY_TO_SECOND:
            n = uDigits + timeWidth(10, uScale);
            break;
        case T_INTERVAL_HOUR_TO_SECOND:
            n = uDigits + timeWidth(7, uScale);
            break;
        case T_INTERVAL_MINUTE_TO_SECOND:
            n = uDigits + timeWidth(4, uScale);
            break;
        case T_INTERVAL_SECOND:
            n = uDigits + timeWidth(1, uScale);
            break;
        case T_PERIOD_TIME:
            n = 12;
            break;
        case T_PERIOD_TIME_WITH_TIME_ZONE:
            n = 16;
            break;
        default:
            break;
    }
    // Character-form times derive their scale from their width.
    return NorvexValue::null(t, isCharacterTime(t) ? 0 : uScale, n);
}

TimeRange timeRanges(uint16_t t) {
    auto unscaled = [](uint64_t uMin, uint64_t uMax) { return TimeRange{uMin, uMax, false, 0, 0}; };
    auto scaled = [](uint64_t uMin, uint64_t uMax) {
        return TimeRange{uMin, uMax, true, uMin + 2, uMax + 7};
    };
    switch (t) {
        case T_TIME:
            return scaled(8, 8);
        case T_TIMESTAMP:
            return scaled(19, 19);
        case T_TIME_WITH_TIME_ZONE:
            return scaled(14, 14);
        case T_TIMESTAMP_WITH_TIME_ZONE:
            return scaled(25, 25);
        case T_INTERVAL_YEAR:
        case T_INTERVAL_MONTH:
        case T_INTERVAL_DAY:
        case T_INTERVAL_HOUR:
        case T_INTERVAL_MINUTE:
            return unscaled(2, 5);
        case T_INTERVAL_YEAR_TO_MONTH:
        case T_INTERVAL_DAY_TO_HOUR:
        case T_INTERVAL_HOUR_TO_MINUTE:
            return unscaled(5, 8);
        case T_INTERVAL_DAY_TO_MINUTE:
            return unscaled(8, 11);
        case T_INTERVAL_DAY_TO_SECOND:
            return scaled(11, 14);
        case T_INTERVAL_HOUR_TO_SECOND:
            return scaled(8, 11);
        case T_INTERVAL_MINUTE_TO_SECOND:
            return scaled(5, 8);
        case T_INTERVAL_SECOND:
            return scaled(2, 5);
        default:
            return TimeRange{};
    }
}

uint8_t timeScale(uint16_t t, uint64_t uByteCount) {
    if (!isCharacterTime(t)) return 0;
    const TimeRange r = timeRanges(t);
    if (uByteCount < r.uMinScaledByteCount) return 0;
    // Lengths past the scaled maximum are refused by validation before
    // anyone asks; keep the result within 8 bits regardless.
    return uint8_t(std::min<uint64_t>(uByteCount - r.uMinScaledByteCount + 1, 255));
}

uint8_t NorvexValue::Scale() const {
    const uint16_t t = m_uCookedDataType;
    if (t == T_DECIMAL || isPeriodWithTime(t)) return m_uScale;
    if (isCharacterTime(t)) return timeScale(t, m_bPresent ? m_abyValue.size() : m_uByteCount);
    if (isIntervalWithSeconds(t)) {
        if (!m_bPresent) return m_uScale;
        const std::string_view s = m_abyValue.view();
        const size_t nPoint = s.find('.');
        return nPoint == std::string_view::npos
                   ? 0
                   : uint8_t(std::min<size_t>(s.size() - nPoint - 1, 255));
    }
    return 0;
}

SharedBytes adjustDecimalLength(const SharedBytes& aby, uint8_t uPrecision, uint8_t uScale,
                                byteArena& arena) {
    const size_t nWidth = decimalByteCount(std::max(uPrecision, uScale));
    if (aby.size() >= nWidth) return aby;
    const uint8_t bySign = (!aby.empty() && (aby[0] & 0x80) != 0) ? 0xFF : 0x00;
    byteArena::slot s = arena.take(nWidth);
    const size_t nPad = nWidth - aby.size();
    std::memset(s.pWrite, bySign, nPad);
    if (!aby.empty()) std::memcpy(s.pWrite + nPad, aby.data(), aby.size());
    return std::move(s.aby);
}

SharedBytes adjustDecimalLength(const SharedBytes& aby, uint8_t uPrecision, uint8_t uScale) {
    byteArena arena(0);
    return adjustDecimalLength(aby, uPrecision, uScale, arena);
}

void NorvexValue::adjustDecimalScale(uint8_t uDesiredPrecision, uint8_t uDesiredScale) {
    if (!m_bPresent) return;
    const uint8_t uScale = Scale();
    // Lowering the scale would need rounding; keeping the integer would
    // multiply the value.
    if (uDesiredScale < uScale) {
        m_err = formatError(Error(), "Desired scale %v is below the scale %v of decimal value %v",
                            uDesiredScale, uScale, String());
        return;
    }
    BigInt n = convertByteSliceToSignedBigInt(m_abyValue.span());
    for (unsigned u = uScale; u < uDesiredScale; ++u) n.mulSmall(10);
    if (n.digitCount() > 38) {
        m_err = formatError(Error(), "Desired scale %v is too large for decimal value %v",
                            uDesiredScale, String());
        return;
    }
    // A value with more digits than the desired precision takes the width
    // its digits need: the shortest two's complement form of, say, 7 digits
    // is 3 bytes, which is no DECIMAL width.
    const uint8_t uPrecision = std::max(uDesiredPrecision, uint8_t(n.digitCount()));
    m_abyValue =
        adjustDecimalLength(SharedBytes(convertBigIntToByteSlice(n)), uPrecision, uDesiredScale);
    m_uScale = uDesiredScale;
}

NorvexValue NorvexValue::adjustByteLength(uint64_t uByteCount, uint8_t uPrecision) const {
    byteArena arena(0);
    return adjustByteLength(uByteCount, uPrecision, arena);
}

NorvexValue NorvexValue::adjustByteLength(uint64_t uByteCount, uint8_t uPrecision,
                                          byteArena& arena) const {
    NorvexValue v = *this;
    if (!m_bPresent) {
        v.m_uByteCount = uByteCount;
        return v;
    }
    const uint16_t t = m_uCookedDataType;
    if (t == T_DECIMAL) {
        v.m_abyValue = adjustDecimalLength(m_abyValue, uPrecision, m_uScale, arena);
    } else if (t == T_BYTE) {
        if (m_abyValue.size() < uByteCount)
            v.m_abyValue = SharedBytes(padByteSlice(m_abyValue.span(), uByteCount, 0x00));
    } else if (isBlankPaddedText(t)) {
        v.m_abyValue = SharedBytes(fixedWidthBytes(m_abyValue.view(), uByteCount, ' '));
    }
    return v;
}

const SharedBytes* NorvexValue::textBytes() const {
    if (!m_bPresent || valueClass(m_uCookedDataType) != ValueClass::Text) return nullptr;
    return &m_abyValue;
}

}  // namespace norvex
