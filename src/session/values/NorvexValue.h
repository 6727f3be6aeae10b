// NorvexValue: one raw typed database value.
//
// The value of one cooked data type in the byte layout in which it travels in
// the server's data records (every multi-byte number big-endian), with its
// type code, scale, presence and an error slot. Built from text for bound
// parameters, cut from data records for results (NorvexValueRecord.h), fitted
// to a declared parameter width before it is sent, printed in its text form
// and turned into a host value (HostValue.h).
//
// Failures travel inside the value: a constructor that fails returns a value
// whose only set field is m_err. Callers test Err() before they use a value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/ErrorUtil.h"
#include "session/values/ByteArena.h"
#include "session/values/SharedBytes.h"
#include "wire/CookedTypes.h"

namespace norvex {

class HostValue;

// TIME, TIMESTAMP and their time-zone forms: sent in character form.
inline bool isCharacterTime(uint16_t t) {
    return t == T_TIME || t == T_TIMESTAMP || t == T_TIME_WITH_TIME_ZONE ||
           t == T_TIMESTAMP_WITH_TIME_ZONE;
}

// The thirteen INTERVAL types, every fourth code from YEAR to SECOND.
inline bool isInterval(uint16_t t) {
    return t >= T_INTERVAL_YEAR && t <= T_INTERVAL_SECOND && t % 4 == 0;
}

// The text forms of fixed width that adjustByteLength cuts or pads with
// blanks to a column's width: CHAR, and dates, times and intervals in
// character form.
inline bool isBlankPaddedText(uint16_t t) {
    return t == T_CHAR || t == T_DATE_ANSI || isCharacterTime(t) || isInterval(t);
}

class NorvexValue {
  public:
    NorvexValue() = default;

    // A present value of the given (even) type holding these bytes.
    NorvexValue(uint16_t uCookedDataType, SharedBytes abyValue, uint8_t uScale = 0)
        : m_bPresent(true),
          m_uCookedDataType(uCookedDataType),
          m_uScale(uScale),
          m_abyValue(std::move(abyValue)) {}

    // A value carrying only a construction error.
    static NorvexValue failed(Error err) {
        NorvexValue v;
        v.m_err = std::move(err);
        return v;
    }

    // A NULL of the given type taking uByteCount bytes in a data record.
    static NorvexValue null(uint16_t uCookedDataType, uint8_t uScale, uint64_t uByteCount) {
        NorvexValue v;
        v.m_uCookedDataType = uCookedDataType;
        v.m_uScale = uScale;
        v.m_uByteCount = uByteCount;
        return v;
    }

    const Error& Err() const { return m_err; }

    // The scale: m_uScale for DECIMAL and the periods with time, the fraction
    // digits of character-form times and intervals, 0 for every other type.
    uint8_t Scale() const;

    // DECIMAL only, in place: the unscaled integer multiplied up to
    // uDesiredScale and widened to the precision class of the largest of
    // uDesiredPrecision, uDesiredScale and the result's own digits. More than 38 digits, or a
    // desired scale below the value's own, sets m_err and changes nothing else.
    void adjustDecimalScale(uint8_t uDesiredPrecision, uint8_t uDesiredScale);

    // A copy fitted to a declared parameter width: a NULL takes uByteCount as
    // its byte count; DECIMAL is widened to its precision class, BYTE padded
    // with zero bytes, CHAR and the character-form dates, times and intervals
    // cut or blank-padded to exactly uByteCount bytes.
    NorvexValue adjustByteLength(uint64_t uByteCount, uint8_t uPrecision) const;
    // The same, a widened DECIMAL's bytes taken from arena.
    NorvexValue adjustByteLength(uint64_t uByteCount, uint8_t uPrecision, byteArena& arena) const;

    // The text form, also the value's "%v" form; "NULL" for a NULL.
    std::string String() const;

    // The host value: null for a NULL, integers and double for the numeric
    // types, bytes (sharing m_abyValue) for the binary and locator types,
    // else the text form.
    HostValue AsHostType() const;

    // When the value's text form is its bytes unchanged (character types,
    // character-form dates, times and intervals), those bytes; otherwise
    // nullptr. Lets writers copy the text without building it.
    const SharedBytes* textBytes() const;

    bool operator==(const NorvexValue& o) const {
        return m_bPresent == o.m_bPresent && m_uCookedDataType == o.m_uCookedDataType &&
               m_uScale == o.m_uScale && m_uByteCount == o.m_uByteCount &&
               m_abyValue == o.m_abyValue && m_err.text() == o.m_err.text();
    }

    Error m_err;
    bool m_bPresent = false;
    uint16_t m_uCookedDataType = 0;
    uint8_t m_uScale = 0;
    uint64_t m_uByteCount = 0;  // NULL: width in a data record; present: 0
    SharedBytes m_abyValue;     // layout of the type; no length prefix
};

// Constructors from text; present, no error, byte count 0, or failed.
NorvexValue ParseNorvexValueDecimal(std::string_view s);
NorvexValue ParseNorvexValueNumber(std::string_view s);
// The same, the bytes of a short number taken from arena.
NorvexValue ParseNorvexValueNumber(std::string_view s, byteArena& arena);
NorvexValue ParseNorvexValueFloat(std::string_view s);
NorvexValue ParseNorvexValueDateInteger(std::string_view s);
NorvexValue ParseNorvexValuePeriodDate(std::string_view s);
NorvexValue ParseNorvexValuePeriodTime(std::string_view s);
NorvexValue ParseNorvexValuePeriodTimeWithTimeZone(std::string_view s);
NorvexValue ParseNorvexValuePeriodTimestamp(std::string_view s);
NorvexValue ParseNorvexValuePeriodTimestampWithTimeZone(std::string_view s);

// A present value of a type laid out as text (dates, times, intervals in
// character form, CHAR and the like) holding the text's bytes unchanged.
NorvexValue newNorvexTextValue(uint16_t uCookedDataType, std::string_view s);

// A typed NULL; uPrecision is a DECIMAL precision, uDigits an interval's
// leading-field digits; the byte count follows the type's declared width.
NorvexValue newNorvexBoundNull(uint16_t uCookedDataType, uint8_t uPrecision, uint64_t uDigits,
                               uint8_t uScale, uint64_t uByteCount);

// Allowed lengths of the character forms of times and intervals: without
// fraction digits, and with 1 to 6 fraction digits when bScaled.
struct TimeRange {
    uint64_t uMinUnscaledByteCount = 0;
    uint64_t uMaxUnscaledByteCount = 0;
    bool bScaled = false;
    uint64_t uMinScaledByteCount = 0;
    uint64_t uMaxScaledByteCount = 0;

    bool operator==(const TimeRange&) const = default;
};
TimeRange timeRanges(uint16_t uCookedDataType);

// The fraction digits implied by the length of a character-form TIME or
// TIMESTAMP (with or without zone); 0 for other types.
uint8_t timeScale(uint16_t uCookedDataType, uint64_t uByteCount);

// The shortest text that reads back to the same double, in exponent form
// ("1e+06", "1e-05") when the first digit's decimal exponent is below -4 or
// above 5; "NaN", "+Inf", "-Inf"; "-0" for negative zero.
std::string floatText(double d);

// Bytes of a DECIMAL integer for a precision class: 0-2 1, 3-4 2, 5-9 4,
// 10-18 8, 19 and above 16.
size_t decimalByteCount(unsigned uPrecision);

// The bytes sign-extended at the front to the width of the precision class
// of the larger of uPrecision and uScale; longer input is returned unchanged.
SharedBytes adjustDecimalLength(const SharedBytes& aby, uint8_t uPrecision, uint8_t uScale);
SharedBytes adjustDecimalLength(const SharedBytes& aby, uint8_t uPrecision, uint8_t uScale,
                                byteArena& arena);

}  // namespace norvex
