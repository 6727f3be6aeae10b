// Typed values built from text: DECIMAL, NUMBER, FLOAT, integer DATE and the
// PERIOD types.
#include <bit>
#include <charconv>
#include <cstring>
#include <vector>

#include "base/ByteOrder.h"
#include "base/Util.h"
#include "session/values/CivilTime.h"
#include "session/values/DecimalInt.h"
#include "session/values/NorvexValue.h"

namespace norvex {

namespace {

// The limit holds for both types. It is also what lets ParseNorvexValueDecimal narrow the scale to
// a single byte without loss.
constexpr size_t DECIMAL_MAX_FRACTION = 255;
constexpr size_t DECIMAL_MAX_DIGITS = 38;
// The lowest scale that a signed 16-bit field holds. No upper limit is needed beside it, since a
// scale starts at the fraction's length, at most 255, and only ever falls.
constexpr int NUMBER_MIN_SCALE = -32768;
// The most significant digits a NUMBER can hold: its integer takes at most
// 253 bytes (a 1-byte length, less the 2-byte scale), and 2^2023 has 609
// digits. Longer texts are refused before any conversion.
constexpr size_t NUMBER_MAX_DIGITS = 609;

// A decimal number as aby, the unscaled integer in two's complement with the most significant byte
// first, divided by ten to the power nScale. When err is set the other two fields carry no result.
struct ParsedDecimal {
    int nScale = 0;
    std::vector<uint8_t> aby;
    Error err;
};

// Gives one piece more than there are separators and keeps empty ones: "1." split at the point
// gives "1" and "", and an empty text gives one empty piece. Callers may therefore read the first
// piece without a check. The pieces are views into the caller's text and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char c) {
    std::vector<std::string_view> a;
    for (;;) {
        const size_t n = s.find(c);
        a.push_back(s.substr(0, n));
        if (n == std::string_view::npos) return a;
        s.remove_prefix(n + 1);
    }
}

// Decimal text into the unscaled integer's two's complement bytes. DECIMAL
// (bPowerOf2Length) widens them to their precision class and allows 38
// digits; NUMBER drops trailing zeros into a possibly negative scale.
ParsedDecimal parseDecimal(std::string_view sInput, bool bPowerOf2Length) {
    ParsedDecimal r;
    const std::vector<std::string_view> asPieces = split(sInput, '.');
    if (asPieces.size() > 2) {
        r.err = formatError(Error(), "Value must contain one decimal point at most: %v", sInput);
        return r;
    }
    const std::string_view sFraction = asPieces.size() == 2 ? asPieces[1] : std::string_view();
    if (sFraction.size() > DECIMAL_MAX_FRACTION) {
        r.err = formatError(Error(), "Invalid decimal value %v", boundedText(sInput));
        return r;
    }
    // Joining both sides of the point gives the unscaled integer, and the fraction's length is its
    // scale: "12.50" becomes "1250" with scale 2. A sign stays in front, as it belongs to the
    // first piece.
    std::string sDigits(asPieces[0]);
    sDigits += sFraction;
    long nScale = long(sFraction.size());
    // Each dropped zero lowers the scale by one, so the value stays the same: "12.50" ends as
    // "125" with scale 1, and "1200" as "12" with scale -2. At least one character is left, so
    // "000" ends as "0".
    if (!bPowerOf2Length) {
        // Stop before a lone sign: minus zero is zero, not an invalid text.
        while (sDigits.size() > 1 && sDigits.back() == '0' &&
               !(sDigits.size() == 2 && (sDigits[0] == '-' || sDigits[0] == '+'))) {
            sDigits.pop_back();
            --nScale;
        }
        // The scale travels as 16 bits: a value beyond them is refused
        // rather than wrapped into a different number.
        if (nScale < NUMBER_MIN_SCALE) {
            r.err = formatError(Error(), "Invalid decimal value %v", boundedText(sInput));
            return r;
        }
        // Significant digits are counted from the first nonzero one behind the sign, so leading
        // zeros don't use up the limit: "-0012" has two. A text of zeros alone counts none.
        const size_t nSign = !sDigits.empty() && (sDigits[0] == '-' || sDigits[0] == '+') ? 1 : 0;
        const size_t nLead = sDigits.find_first_not_of('0', nSign);
        const size_t nSignificant = nLead == std::string::npos ? 0 : sDigits.size() - nLead;
        // The digit limit is reported only for text that is all digits from there on. Text with
        // other characters passes on to the conversions below, so that it isn't called too long
        // when it is no number.
        const bool bAllDigits = nLead == std::string::npos ||
                                sDigits.find_first_not_of("0123456789", nLead) == std::string::npos;
        if (bAllDigits && nSignificant > NUMBER_MAX_DIGITS) {
            r.err = formatError(Error(),
                                "Number value has %v significant digits, more than the %v that a "
                                "NUMBER can hold",
                                nSignificant, NUMBER_MAX_DIGITS);
            return r;
        }
    } else {
        // Leading zeros count towards the 38 here, unlike in the NUMBER branch, which skips them.
        // A leading minus does not count.
        const size_t nCount = sDigits.size() - (!sDigits.empty() && sDigits[0] == '-' ? 1 : 0);
        if (nCount > DECIMAL_MAX_DIGITS) {
            r.err = formatError(Error(), "Decimal value is too large: %v", sInput);
            return r;
        }
    }
    if (auto n = int128FromDecimal(sDigits)) {
        r.aby = int128ToTwosComplement(*n);
        if (bPowerOf2Length) {
            // A small fraction has fewer digits than its scale: "0.00001" is the integer 1 with
            // scale 5. Its precision is then 5, not 1, and the byte width has to follow from that.
            const size_t nPrecision = std::max<size_t>(int128DigitCount(*n), size_t(nScale));
            const size_t nWidth = decimalByteCount(unsigned(std::min<size_t>(nPrecision, 255)));
            // Widening repeats the sign in front, 0xFF for a negative number and 0x00 otherwise,
            // which leaves the two's complement value unchanged. The bytes 83 (-125) become FF 83
            // in two bytes.
            if (r.aby.size() < nWidth) {
                r.aby.insert(r.aby.begin(), nWidth - r.aby.size(), *n < 0 ? 0xFF : 0x00);
            }
        }
    } else if (auto big = BigInt::fromDecimal(sDigits); big && !bPowerOf2Length) {
        // Only a NUMBER gets here, with digits from which int128FromDecimal made no value. A
        // DECIMAL in that position is refused by the branch below.
        r.aby = convertBigIntToByteSlice(*big);
    } else {
        r.err = formatError(Error(), "Invalid decimal value %v", boundedText(sInput));
        return r;
    }
    r.nScale = int(nScale);
    return r;
}

// Most significant byte first, whatever the byte order of the host: 0x01020304 gives 01 02 03 04.
std::vector<uint8_t> be32(uint32_t u) {
    return {uint8_t(u >> 24), uint8_t(u >> 16), uint8_t(u >> 8), uint8_t(u)};
}

Result<std::vector<uint8_t>> parseIntegerDate(std::string_view s) {
    CivilTime ct;
    if (Error errCause = parseCivilTime(s, CIVIL_DATE, ct)) {
        return formatError(errCause, "Invalid date value %v", boundedText(s));
    }
    // The date is one decimal number counted from 1900: 2024-03-15 is 20240315 - 19000000 =
    // 1240315. Dates before 1900 turn negative, such as -8769 for 1899-12-31, and the cast keeps
    // their two's complement bits. appendDate in NorvexValueText.cpp adds the 19000000 back.
    return be32(uint32_t(ct.nYear * 10000 + ct.nMonth * 100 + ct.nDay - 19000000));
}

void appendBinaryTime(std::vector<uint8_t>& aby, const CivilTime& ct) {
    const std::vector<uint8_t> abySeconds = be32(uint32_t(ct.nSecond) * 1000000u + ct.uMicrosecond);
    aby.insert(aby.end(), abySeconds.begin(), abySeconds.end());
    aby.push_back(uint8_t(ct.nHour));
    aby.push_back(uint8_t(ct.nMinute));
}

Result<std::vector<uint8_t>> parseBinaryTime(std::string_view s) {
    CivilTime ct;
    if (Error errCause = parseCivilTime(s, CIVIL_TIME, ct)) {
        return formatError(errCause, "Invalid time value %v", boundedText(s));
    }
    std::vector<uint8_t> aby;
    appendBinaryTime(aby, ct);
    return aby;
}

// The ten bytes are four of microseconds within the minute, two of year, then month, day, hour and
// minute. appendTimestamp in NorvexValueText.cpp reads them at these offsets, so both must change
// together.
Result<std::vector<uint8_t>> parseBinaryTimestamp(std::string_view s) {
    CivilTime ct;
    if (Error errCause = parseCivilTime(s, CIVIL_TIMESTAMP, ct)) {
        return formatError(errCause, "Invalid timestamp value %v", boundedText(s));
    }
    // appendBinaryTime is used for its first four bytes only. The hour and minute it adds are cut
    // off again and written anew after the date.
    std::vector<uint8_t> aby;
    appendBinaryTime(aby, ct);
    aby.resize(4);  // seconds field first, then the date, then hour and minute
    // The year takes two bytes, high one first: 2024 is 0x07E8 and gives 07 E8.
    aby.push_back(uint8_t(uint16_t(ct.nYear) >> 8));
    aby.push_back(uint8_t(ct.nYear));
    aby.push_back(uint8_t(ct.nMonth));
    aby.push_back(uint8_t(ct.nDay));
    aby.push_back(uint8_t(ct.nHour));
    aby.push_back(uint8_t(ct.nMinute));
    return aby;
}

// A text split into the part before the zone and the zone's two bytes, hour then minute. sLead is
// a view into the parsed text, and it is set only when err is not.
struct ParsedZone {
    std::string_view sLead;
    uint8_t abyZone[2] = {0, 0};
    Error err;
};

ParsedZone parseBinaryTimeZone(std::string_view sInput) {
    ParsedZone r;
    const size_t n = sInput.size();
    // The zone is the last six characters, as in "+05:30". The length test has to come first,
    // since n - 6 would wrap around for a shorter text. A text of exactly six passes with an empty
    // lead, which is left to the parser of the lead.
    if (n < 6 || (sInput[n - 6] != '+' && sInput[n - 6] != '-') || sInput[n - 3] != ':') {
        r.err = formatError(Error(), "Missing time zone %v", sInput);
        return r;
    }
    const ParsedUint<uint8_t> hour = parse10Uint8(sInput.substr(n - 5, 2));
    if (hour.err) {
        r.err = formatError(hour.err, "Invalid time zone hour %v", sInput);
        return r;
    }
    const ParsedUint<uint8_t> minute = parse10Uint8(sInput.substr(n - 2, 2));
    if (minute.err) {
        r.err = formatError(minute.err, "Invalid time zone minute %v", sInput);
        return r;
    }
    const uint8_t uHour = hour.value;
    const uint8_t uMinute = minute.value;
    r.sLead = sInput.substr(0, n - 6);
    // The sign is folded into the hour byte: 16 is added for plus, and a minus hour stands as it
    // is. "+05:30" gives 21, 30 and "-08:00" gives 8, 0. zoneHour in NorvexValueText.cpp undoes
    // this.
    r.abyZone[0] = sInput[n - 6] == '+' ? uint8_t(uHour + 16) : uHour;
    r.abyZone[1] = uMinute;
    return r;
}

// Cuts off the zone, gives the rest to parseLead and appends the two zone bytes to its result, so
// a 6-byte time grows to 8 bytes and a 10-byte timestamp to 12. The zone is judged first: when
// both parts are wrong, the error names the zone.
Result<std::vector<uint8_t>> withTimeZone(
    std::string_view s, Result<std::vector<uint8_t>> (*parseLead)(std::string_view)) {
    ParsedZone z = parseBinaryTimeZone(s);
    if (z.err) return z.err;
    Result<std::vector<uint8_t>> r = parseLead(z.sLead);
    if (!r) return r;
    r->push_back(z.abyZone[0]);
    r->push_back(z.abyZone[1]);
    return r;
}

Result<std::vector<uint8_t>> parseBinaryTimeWithTimeZone(std::string_view s) {
    return withTimeZone(s, parseBinaryTime);
}

Result<std::vector<uint8_t>> parseBinaryTimestampWithTimeZone(std::string_view s) {
    return withTimeZone(s, parseBinaryTimestamp);
}

// "begin,end" through the element parser; uTimeType names the character-form
// type whose lengths give the scale (0: no scale).
NorvexValue parsePeriod(std::string_view s, uint16_t uPeriodType, uint16_t uTimeType,
                        Result<std::vector<uint8_t>> (*parseElement)(std::string_view)) {
    const std::vector<std::string_view> asPieces = split(s, ',');
    if (asPieces.size() != 2) {
        return NorvexValue::failed(
            formatError(Error(), "Period value must contain one comma: %v", s));
    }
    // Both elements are parsed before anything is joined, and the error of the beginning wins when
    // both are wrong. Blanks around the comma are not removed here; they reach parseElement.
    Result<std::vector<uint8_t>> begin = parseElement(asPieces[0]);
    if (!begin) return NorvexValue::failed(begin.error());
    Result<std::vector<uint8_t>> end = parseElement(asPieces[1]);
    if (!end) return NorvexValue::failed(end.error());
    // Beginning and end are joined without a separator, so a reader finds the middle from the type
    // alone. The totals are 8 bytes for dates, 12 or 16 for times and 20 or 24 for timestamps, the
    // longer ones with a zone. These are the lengths fixedLength in NorvexValueText.cpp demands.
    std::vector<uint8_t> aby = std::move(*begin);
    aby.insert(aby.end(), end->begin(), end->end());
    // One scale serves both ends, so the larger of the two is taken. It is derived from the length
    // of each element's text, not from its bytes.
    const uint8_t uScale = std::max(timeScale(uTimeType, asPieces[0].size()),
                                    timeScale(uTimeType, asPieces[1].size()));
    return NorvexValue(uPeriodType, SharedBytes(std::move(aby)), uScale);
}

// Where the first significant digit of a decimal float text sits, as a power
// of ten; tells an underflow from an overflow.
long decimalExponent(std::string_view s) {
    long nExp = 0;
    const size_t nE = s.find_first_of("eE");
    if (nE != std::string_view::npos) {
        std::string_view sExp = s.substr(nE + 1);
        // std::from_chars takes a minus but no plus, so "e+400" would otherwise not be read.
        if (!sExp.empty() && sExp[0] == '+') sExp.remove_prefix(1);
        long n = 0;
        const auto r = std::from_chars(sExp.data(), sExp.data() + sExp.size(), n);
        nExp = r.ec == std::errc() ? n : (!sExp.empty() && sExp[0] == '-' ? -100000 : 100000);
        s = s.substr(0, nE);
    }
    const size_t nPoint = std::min(s.find('.'), s.size());
    const size_t nFirst = s.find_first_of("123456789");
    if (nFirst == std::string_view::npos) return nExp;
    // "123.4e5" has its point at 3 and its first digit at 0, giving 5 + 3 - 0 - 1 = 7, as in
    // 1.234e7. "0.00123" has them at 1 and 4, giving 0 - (4 - 1) = -3, as in 1.23e-3.
    return nFirst < nPoint ? nExp + long(nPoint - nFirst) - 1 : nExp - long(nFirst - nPoint);
}

}  // namespace

NorvexValue ParseNorvexValueDecimal(std::string_view s) {
    ParsedDecimal r = parseDecimal(s, true);
    if (r.err) return NorvexValue::failed(r.err);
    // The cast to one byte loses nothing: for this type the scale is the fraction's length, which
    // parseDecimal has limited.
    return NorvexValue(T_DECIMAL, SharedBytes(std::move(r.aby)), uint8_t(r.nScale));
}

// The typed NUMBER of the unsigned magnitude n of a plain decimal text,
// with its scale and its count of trailing zeros: the zeros go into the
// scale, then the scale and the integer's two's complement without the
// bytes that only repeat the sign. U holds the magnitude and its sign.
template <class U>
NorvexValue plainNumberValue(U n, bool bNegative, int nScale, int nTrailingZeros,
                             byteArena* pArena) {
    // Zero is a NUMBER without bytes and without a scale, so "0", "-0" and "0.00" all give the
    // same value. The early return also keeps the division below away from a magnitude that is all
    // trailing zeros.
    if (n == 0) return NorvexValue(T_NUMBER, SharedBytes());
    if (nTrailingZeros > 0) {
        // The division leaves no remainder, because the zeros counted are the last digits of n. As
        // n isn't zero, there are fewer zeros than digits, so uPower is at most n and fits U as
        // well.
        U uPower = 1;
        for (int k = 0; k < nTrailingZeros; ++k) uPower *= 10;
        n /= uPower;
        nScale -= nTrailingZeros;
    }
    // Negation in two's complement on an unsigned type, which is well defined. It relies on the
    // top bit of n being clear; otherwise the sign would be lost.
    if (bNegative) n = ~n + 1;
    // The first two bytes are kept free for the scale and the integer follows at offset 2, so the
    // value can be finished in place.
    constexpr size_t N = 2 + sizeof(U);
    uint8_t ab[N];
    if constexpr (sizeof(U) == 8) {
        putUint64BE(ab + 2, n);
    } else {
        putUint64BE(ab + 2, uint64_t(n >> 64));
        putUint64BE(ab + 10, uint64_t(n));
    }
    // A leading 00 or FF goes only if the next byte's top bit gives the same sign. 128 keeps its
    // 00 in 00 80, as 80 alone would be -128, while 125 shrinks to 7D. The loop bound leaves at
    // least one byte, so -1 ends as a single FF.
    size_t nStart = 2;
    while (nStart < N - 1) {
        const bool bRedundant = (ab[nStart] == 0x00 && (ab[nStart + 1] & 0x80) == 0) ||
                                (ab[nStart] == 0xFF && (ab[nStart + 1] & 0x80) != 0);
        if (!bRedundant) break;
        ++nStart;
    }
    const auto uScale = uint16_t(int16_t(nScale));
    // The scale goes directly in front of the first byte kept, over sign bytes no longer needed,
    // so scale and integer are adjacent without moving anything. "-12.50" ends as 00 01 83: scale
    // 1 and the integer -125.
    ab[nStart - 2] = uint8_t(uScale >> 8);
    ab[nStart - 1] = uint8_t(uScale);
    // This is a view of the local array ab, which ends with the call. The value returned must not
    // refer to it.
    const std::span<const uint8_t> aby(ab + nStart - 2, N - (nStart - 2));
    return NorvexValue(T_NUMBER, pArena ? pArena->copyOf(aby) : SharedBytes::copyOf(aby));
}

// Appends the decimal digits to u; false at a character that is not one.
inline bool readDigits(std::string_view sDigits, uint64_t& u) {
    // Works on a copy, so u keeps its old value when a character is refused. There is no overflow
    // check: the caller must keep the digits gathered in one u to 19, as 20 may exceed 64 bits.
    uint64_t n = u;
    for (const char c : sDigits) {
        // A character below '0' wraps to a huge unsigned number, so a single comparison refuses
        // both sides of the digit range.
        const unsigned uDigit = unsigned(c - '0');
        if (uDigit > 9) return false;
        n = n * 10 + uDigit;
    }
    u = n;
    return true;
}

// The common case of a plain decimal text ("-12.50": an optional minus, then
// digits with at most one point between them) of at most 38 digits, built
// without the general parse's intermediate texts: the same value as the
// general parse gives. The digits are read in two runs of at most 19 into 64
// bits each; up to 18 digits the value is made in 64 bits, beyond in 128
// (38 digits stay below 2^127: the sign still fits). False when the text is
// not of that form.
bool parsePlainNumber(std::string_view s, NorvexValue& v, byteArena* pArena) {
    // Nineteen nines stay below 2^64, so a run always fits its unsigned 64 bits. They don't stay
    // below 2^63, though, which is why the 64-bit form with a sign ends at 18 digits.
    constexpr int RUN_DIGITS = 19, SHORT_DIGITS = 18, MAX_DIGITS = 38;
    // Indexed by the number of digits in the second run, 0 to 19, hence one entry more than a run
    // has digits.
    static constexpr uint64_t s_auPower10[RUN_DIGITS + 1] = {1ULL,
                                                             10ULL,
                                                             100ULL,
                                                             1000ULL,
                                                             10000ULL,
                                                             100000ULL,
                                                             1000000ULL,
                                                             10000000ULL,
                                                             100000000ULL,
                                                             1000000000ULL,
                                                             10000000000ULL,
                                                             100000000000ULL,
                                                             1000000000000ULL,
                                                             10000000000000ULL,
                                                             100000000000000ULL,
                                                             1000000000000000ULL,
                                                             10000000000000000ULL,
                                                             100000000000000000ULL,
                                                             1000000000000000000ULL,
                                                             10000000000000000000ULL};
    // Only a minus is taken off. A leading plus stays and fails in readDigits, which sends "+5" to
    // the general parse.
    const bool bNegative = !s.empty() && s[0] == '-';
    const std::string_view sDigits = s.substr(bNegative ? 1 : 0);
    const size_t nPoint = sDigits.find('.');
    const std::string_view sInt = sDigits.substr(0, nPoint);
    const std::string_view sFraction =
        nPoint == std::string_view::npos ? std::string_view() : sDigits.substr(nPoint + 1);
    // "12.", ".5" and the empty text are left to the general parse. A second point needs no test
    // of its own: it remains in the fraction, where readDigits refuses it.
    if (sInt.empty() || (nPoint != std::string_view::npos && sFraction.empty())) return false;
    const int nDigits = int(sInt.size() + sFraction.size());
    if (nDigits > MAX_DIGITS) return false;
    // The first RUN_DIGITS digits, then the rest, wherever the point falls.
    const size_t nIntHead = std::min<size_t>(sInt.size(), RUN_DIGITS);
    // When the integer part fills the first run, nothing of the fraction goes into it. With 25
    // integer and 5 fraction digits, the first run takes 19 integer digits and the second the
    // other 6 and all 5 of the fraction. For "12.50" the first run is 1250 and the second stays 0.
    const size_t nFractionHead = std::min<size_t>(sFraction.size(), RUN_DIGITS - nIntHead);
    uint64_t auRun[2] = {0, 0};
    // Within each run the integer part has to be read before the fraction, since every digit moves
    // the earlier ones one place up.
    if (!readDigits(sInt.substr(0, nIntHead), auRun[0]) ||
        !readDigits(sFraction.substr(0, nFractionHead), auRun[0]) ||
        !readDigits(sInt.substr(nIntHead), auRun[1]) ||
        !readDigits(sFraction.substr(nFractionHead), auRun[1]))
        return false;
    int nScale = int(sFraction.size()), nTrailingZeros = 0;
    // Counts the zeros at the end of the digits and passes over the point: "100.00" has four, so
    // 10000 with scale 2 becomes 1 with scale -2.
    for (size_t e = sDigits.size(); e-- > 0 && (sDigits[e] == '0' || sDigits[e] == '.');)
        nTrailingZeros += sDigits[e] == '0';
    if (nDigits <= SHORT_DIGITS) {
        v = plainNumberValue(auRun[0], bNegative, nScale, nTrailingZeros, pArena);
    } else {
        // With 19 digits the second run is empty and the factor is 1. With 38 the first run moves
        // up by 19 places to make room for the second.
        const int nSecond = std::max(0, nDigits - RUN_DIGITS);
        const auto uLong =
            (unsigned __int128)auRun[0] * s_auPower10[nSecond] + (unsigned __int128)auRun[1];
        v = plainNumberValue(uLong, bNegative, nScale, nTrailingZeros, pArena);
    }
    return true;
}

NorvexValue ParseNorvexValueNumber(std::string_view s) {
    // Text the short way does not take isn't necessarily wrong. The general parse below decides
    // that and words the error.
    if (NorvexValue v; parsePlainNumber(s, v, nullptr)) return v;
    ParsedDecimal r = parseDecimal(s, false);
    if (r.err) return NorvexValue::failed(r.err);
    // A single zero byte is the number zero. It is stored without bytes here too, so that both
    // ways give the same value.
    if (r.aby.size() == 1 && r.aby[0] == 0x00) return NorvexValue(T_NUMBER, SharedBytes());
    const auto uScale = uint16_t(int16_t(r.nScale));
    // The same layout as plainNumberValue builds: two bytes of scale, high one first, then the
    // integer. parseDecimal has kept the scale within 16 bits, so the casts don't change it.
    std::vector<uint8_t> aby{uint8_t(uScale >> 8), uint8_t(uScale)};
    aby.insert(aby.end(), r.aby.begin(), r.aby.end());
    return NorvexValue(T_NUMBER, SharedBytes(std::move(aby)));
}

// Only plain texts use the arena. Others go through the overload above, which tries the plain form
// once more in vain and then stores the value outside the arena.
NorvexValue ParseNorvexValueNumber(std::string_view s, byteArena& arena) {
    if (NorvexValue v; parsePlainNumber(s, v, &arena)) return v;
    return ParseNorvexValueNumber(s);
}

NorvexValue ParseNorvexValueFloat(std::string_view s) {
    std::string_view sNumber = s;
    bool bPlus = false;
    // std::from_chars does not accept a leading plus, so one is taken off here. It is remembered,
    // because "+-1" would otherwise pass as -1.
    if (!sNumber.empty() && sNumber[0] == '+') {
        sNumber.remove_prefix(1);
        bPlus = true;
    }
    double d = 0;
    const char* pEnd = sNumber.data() + sNumber.size();
    const auto r = std::from_chars(sNumber.data(), pEnd, d);
    // The whole text must have been consumed, so "1.5x" is a syntax error. A number out of range
    // is still good syntax and is sorted out below.
    const bool bSyntax = r.ptr == pEnd &&
                         (r.ec == std::errc() || r.ec == std::errc::result_out_of_range) &&
                         !sNumber.empty() && !(bPlus && sNumber[0] == '-');
    if (!bSyntax) {
        return NorvexValue::failed(Error::fromText(
            Sprintf("strconv.ParseFloat: parsing %v: invalid syntax", boundedQuote(s))));
    }
    if (r.ec == std::errc::result_out_of_range) {
        // std::from_chars reports too large and too small alike and leaves d untouched. The
        // exponent separates them: "1e400" gives 400 and fails, while "1e-400" gives -400 and
        // becomes zero with its sign kept.
        if (decimalExponent(sNumber) >= 0) {
            return NorvexValue::failed(Error::fromText(
                Sprintf("strconv.ParseFloat: parsing %v: value out of range", boundedQuote(s))));
        }
        d = sNumber[0] == '-' ? -0.0 : 0.0;  // too small: rounds to zero
    }
    const auto u = std::bit_cast<uint64_t>(d);
    std::vector<uint8_t> aby(8);
    // Most significant byte first: 1.0 gives 3F F0 and six zero bytes.
    for (int i = 0; i < 8; ++i) aby[size_t(i)] = uint8_t(u >> (56 - 8 * i));
    return NorvexValue(T_FLOAT, SharedBytes(std::move(aby)));
}

NorvexValue ParseNorvexValueDateInteger(std::string_view s) {
    Result<std::vector<uint8_t>> r = parseIntegerDate(s);
    if (!r) return NorvexValue::failed(r.error());
    return NorvexValue(T_DATE_INTEGER, SharedBytes(std::move(*r)));
}

NorvexValue ParseNorvexValuePeriodDate(std::string_view s) {
    return parsePeriod(s, T_PERIOD_DATE, 0, parseIntegerDate);
}

NorvexValue ParseNorvexValuePeriodTime(std::string_view s) {
    return parsePeriod(s, T_PERIOD_TIME, T_TIME, parseBinaryTime);
}

NorvexValue ParseNorvexValuePeriodTimeWithTimeZone(std::string_view s) {
    return parsePeriod(s, T_PERIOD_TIME_WITH_TIME_ZONE, T_TIME_WITH_TIME_ZONE,
                       parseBinaryTimeWithTimeZone);
}

NorvexValue ParseNorvexValuePeriodTimestamp(std::string_view s) {
    return parsePeriod(s, T_PERIOD_TIMESTAMP, T_TIMESTAMP, parseBinaryTimestamp);
}

NorvexValue ParseNorvexValuePeriodTimestampWithTimeZone(std::string_view s) {
    return parsePeriod(s, T_PERIOD_TIMESTAMP_WITH_TIME_ZONE, T_TIMESTAMP_WITH_TIME_ZONE,
                       parseBinaryTimestampWithTimeZone);
}

}  // namespace norvex
