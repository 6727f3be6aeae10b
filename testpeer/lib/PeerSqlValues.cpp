/*
 * Converts values between SQLite's kinds (integer, real, text, blob, NULL) and the bytes of the
 * record layout, in both directions. A PeerType steers the conversion: it comes from a column's
 * declared type or, failing a usable one, can be derived from the values themselves.
 * appendRecordValue then writes a value by that type, and boundValue turns a parameter's bytes
 * back into a value to bind. Exact numbers are decimal text on the SQLite side and scaled two's
 * complement integers in the record, with unscaledBytes and decimalText as the two halves of that
 * step. No state is kept between calls; a value that does not fit comes back as a problem text or
 * an empty optional.
 */
#include "PeerSqlValues.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "PeerText.h"

namespace norvex::testpeer {

namespace {

using i128 = __int128;

// Two's complement big-endian bytes (1 to 16) as a signed 128-bit integer.
i128 signedFromBytes(const uint8_t* p, size_t n) {
    // Starting from -1 when the top bit is set fills the upper bits with ones, so short values
    // keep their sign: FF 38 goes -1, -1, then -256 | 0x38 = -200. No bytes at all give 0.
    i128 v = (n > 0 && (p[0] & 0x80)) ? -1 : 0;
    for (size_t i = 0; i < n; ++i) v = i128((unsigned __int128)(v) << 8) | p[i];
    return v;
}

// Writes the low uWidth bytes, most significant first: 300 in two bytes is 01 2C. Higher bytes are
// dropped without notice, so callers check the range first.
void appendSigned(Bytes& aby, i128 v, size_t uWidth) {
    for (size_t i = uWidth; i-- > 0;) aby.push_back(uint8_t((unsigned __int128)(v) >> (8 * i)));
}

// std::to_string has no 128-bit form, so the digits are taken from the last to the first and the
// text is reversed at the end, sign included.
std::string i128Text(i128 v) {
    if (v == 0) return "0";
    const bool bNeg = v < 0;
    // The lowest 128-bit value has no positive counterpart, so one is added before negating and
    // given back in unsigned arithmetic: -5 becomes 4, then 5.
    unsigned __int128 u = bNeg ? (unsigned __int128)(-(v + 1)) + 1 : (unsigned __int128)v;
    std::string s;
    while (u > 0) {
        s += char('0' + int(u % 10));
        u /= 10;
    }
    if (bNeg) s += '-';
    std::reverse(s.begin(), s.end());
    return s;
}

// The largest 38-digit number, 10^38 - 1. The loop's 10^38 still fits a signed 128-bit integer,
// whose limit is about 1.7 * 10^38.
const i128 MAX_38_DIGITS = [] {
    i128 v = 1;
    for (int i = 0; i < 38; ++i) v *= 10;
    return v - 1;
}();

// Text of a value for the character and decimal forms.
std::string valueText(const SqlValue& v) {
    switch (v.kind) {
        case SqlValue::Integer:
            return std::to_string(v.n);
        case SqlValue::Real: {
            char s[64];
            // 17 significant digits are enough for a double to be read back as the same double.
            std::snprintf(s, sizeof s, "%.17g", v.d);
            return s;
        }
        case SqlValue::Text:
        case SqlValue::Blob:
            return v.s;
        case SqlValue::Null:
            break;
    }
    return {};
}

// Decimal text with this many fraction digits: exact for integers and text,
// rounded for doubles.
std::string decimalTextAtScale(const SqlValue& v, int nScale) {
    if (v.kind == SqlValue::Real) {
        char s[128];
        // Only doubles are rounded here: 1.26 at scale 1 gives "1.3". The text "1.26" passes
        // unchanged and is cut to 1.2 later, in unscaledBytes.
        std::snprintf(s, sizeof s, "%.*f", nScale, v.d);
        return s;
    }
    return valueText(v);
}

// Reals lose their fraction (2.9 gives 2). Text must be a whole number to its last character and
// fit 64 bits, else bOk is false: "12.5" stops at the dot and is refused, as is empty text.
int64_t integerOf(const SqlValue& v, bool& bOk) {
    bOk = true;
    switch (v.kind) {
        case SqlValue::Integer:
            return v.n;
        case SqlValue::Real:
            return int64_t(v.d);
        default: {
            const std::string s = peerTrimmed(v.s);
            char* pEnd = nullptr;
            // strtoll sets errno only when the number is out of range, so an old value has to be
            // cleared for the test below to mean anything.
            errno = 0;
            const long long n = std::strtoll(s.c_str(), &pEnd, 10);
            bOk = !s.empty() && *pEnd == 0 && errno == 0;
            return n;
        }
    }
}

// Time and timestamp text with exactly nScale fraction digits.
std::string timeText(std::string s, uint8_t uScale) {
    // The fraction is cut or filled with zeros, not rounded: at scale 3, "10:20:30.98765" becomes
    // "10:20:30.987" and "10:20:30" becomes "10:20:30.000". At scale 0 the dot goes too.
    const size_t uDot = s.find('.');
    std::string sFraction = uDot == std::string::npos ? "" : s.substr(uDot + 1);
    if (uDot != std::string::npos) s.resize(uDot);
    if (uScale == 0) return s;
    sFraction.resize(uScale, '0');
    return s + "." + sFraction;
}

// Also cuts text that is longer than n, so the result has exactly n bytes, as a fixed-width column
// needs.
std::string padded(std::string s, size_t n, char c) {
    s.resize(n, c);
    return s;
}

}  // namespace

// Each step is the smallest width whose signed range holds that many nines: 99 fits one byte (up
// to 127), 9999 two (up to 32767), nine digits four, 18 digits eight.
size_t peerDecimalWidth(unsigned uPrecision) {
    return uPrecision <= 2    ? 1
           : uPrecision <= 4  ? 2
           : uPrecision <= 9  ? 4
           : uPrecision <= 18 ? 8
                              : 16;
}

// Splits the declaration into a name and its numeric arguments, then maps the name. "DECIMAL(10,2)
// TEXT" gives the name DECIMAL and the arguments 10 and 2, since everything from the parenthesis
// on leaves the name; the result is 8 bytes wide with scale 2. Empty or unknown declarations give
// nullopt.
std::optional<PeerType> peerTypeFromDeclared(std::string_view sDeclared) {
    std::string s = peerUpper(peerTrimmed(sDeclared));
    if (s.empty()) return std::nullopt;
    std::vector<uint64_t> auArgs;
    if (const size_t uOpen = s.find('('); uOpen != std::string::npos) {
        std::string sArgs = s.substr(uOpen + 1);
        s = peerTrimmed(s.substr(0, uOpen));
        // Each pass either reads a number and moves past it or stops, so the loop ends at the
        // closing parenthesis or at other text that is not a number.
        for (char* p = sArgs.data(); *p;) {
            char* pEnd = nullptr;
            const unsigned long long u = std::strtoull(p, &pEnd, 10);
            if (pEnd == p) break;
            auArgs.push_back(u);
            p = pEnd;
            while (*p == ',' || *p == ' ') ++p;
        }
    }
    // The peer declares exact numbers with TEXT affinity: "DECIMAL TEXT".
    if (s.size() > 5 && s.ends_with(" TEXT")) s = peerTrimmed(s.substr(0, s.size() - 5));
    // An argument left out takes the default, so a plain DECIMAL is treated as DECIMAL(5,0).
    const auto arg = [&](size_t i, uint64_t uDefault) {
        return i < auArgs.size() ? auArgs[i] : uDefault;
    };
    PeerType t;
    t.sName = std::string(peerTrimmed(sDeclared));
    if (s == "INTEGER" || s == "INT") {
        t.uType = PEER_T_INTEGER, t.uByteCount = 4;
    } else if (s == "BIGINT") {
        t.uType = PEER_T_BIGINT, t.uByteCount = 8;
    } else if (s == "SMALLINT") {
        t.uType = PEER_T_SMALLINT, t.uByteCount = 2;
    } else if (s == "BYTEINT") {
        t.uType = PEER_T_BYTEINT, t.uByteCount = 1;
    } else if (s == "DECIMAL" || s == "DEC" || s == "NUMERIC") {
        t.uType = PEER_T_DECIMAL;
        // The limit applies to the 64-bit argument before it is narrowed; narrowed first, a
        // precision of 300 would turn into 44 instead of 38. The scale is held to the precision in
        // the same way.
        t.uPrecision = uint8_t(std::min<uint64_t>(arg(0, 5), 38));
        t.uScale = uint8_t(std::min<uint64_t>(arg(1, 0), t.uPrecision));
        t.uByteCount = peerDecimalWidth(t.uPrecision);
    } else if (s == "NUMBER") {
        // 18 bytes is the longest body appendRecordValue writes for a NUMBER: two bytes of scale
        // and up to 16 of unscaled value.
        t.uType = PEER_T_NUMBER, t.uByteCount = 18;
        t.uPrecision = uint8_t(std::min<uint64_t>(arg(0, 40), 40));
        t.uScale = uint8_t(std::min<uint64_t>(arg(1, 0), 40));
    } else if (s == "FLOAT" || s == "REAL" || s == "DOUBLE" || s == "DOUBLE PRECISION") {
        t.uType = PEER_T_FLOAT, t.uByteCount = 8;
    } else if (s == "CHAR" || s == "CHARACTER") {
        t.uType = PEER_T_CHAR, t.uByteCount = arg(0, 1);
    } else if (s == "VARCHAR" || s == "CHARACTER VARYING" || s == "TEXT") {
        t.uType = PEER_T_VARCHAR, t.uByteCount = arg(0, 64000);
    } else if (s == "DATE") {
        t.uType = PEER_T_DATE, t.uByteCount = 10;
    } else if (s == "TIME") {
        t.uType = PEER_T_TIME, t.uScale = uint8_t(std::min<uint64_t>(arg(0, 6), 6));
        // Eight characters for hh:mm:ss, plus the dot and the fraction digits: TIME(6) is 15 wide,
        // TIME(0) is 8 because it has no dot. TIMESTAMP adds 11 for the date and a separator.
        t.uByteCount = t.uScale ? 9u + t.uScale : 8u;
    } else if (s == "TIMESTAMP") {
        t.uType = PEER_T_TIMESTAMP, t.uScale = uint8_t(std::min<uint64_t>(arg(0, 6), 6));
        t.uByteCount = t.uScale ? 20u + t.uScale : 19u;
    } else if (s == "BYTE") {
        t.uType = PEER_T_BYTE, t.uByteCount = arg(0, 1);
    } else if (s == "VARBYTE") {
        t.uType = PEER_T_VARBYTE, t.uByteCount = arg(0, 64000);
    } else if (s == "BLOB") {
        t.uType = PEER_T_BLOB, t.uByteCount = arg(0, 2097088000);
    } else if (s == "CLOB") {
        t.uType = PEER_T_CLOB, t.uByteCount = arg(0, 2097088000);
    } else {
        return std::nullopt;
    }
    return t;
}

// NULLs have no say in the type. The first other value sets the kind, and a differing one turns
// the column into text for good: 7 and "abc" make a VARCHAR of 3.
PeerType peerTypeFromValues(const std::vector<const SqlValue*>& apValues) {
    PeerType t;
    SqlValue::Kind kind = SqlValue::Null;
    // Starts at 1 so that a column of empty strings still gets a length of at least one.
    size_t uLongest = 1;
    for (const SqlValue* p : apValues) {
        if (p->kind == SqlValue::Null) continue;
        if (kind == SqlValue::Null) kind = p->kind;
        if (p->kind != kind) kind = SqlValue::Text;  // mixed: show as text
        uLongest = std::max(uLongest, valueText(*p).size());
    }
    switch (kind) {
        case SqlValue::Null:  // a column of NULLs only
            t.uType = PEER_T_INTEGER, t.uByteCount = 4, t.sName = "INTEGER";
            break;
        case SqlValue::Integer:
            t.uType = PEER_T_BIGINT, t.uByteCount = 8, t.sName = "BIGINT";
            break;
        case SqlValue::Real:
            t.uType = PEER_T_FLOAT, t.uByteCount = 8, t.sName = "FLOAT";
            break;
        case SqlValue::Text:
            t.uType = PEER_T_VARCHAR, t.uByteCount = uLongest, t.sName = "VARCHAR";
            break;
        case SqlValue::Blob:
            t.uType = PEER_T_VARBYTE, t.uByteCount = uLongest, t.sName = "VARBYTE";
            break;
    }
    return t;
}

// 0 and nullopt mean different things: 0 is a fixed-width type whose bytes follow without a
// length, nullopt a type that the record layout here does not support.
std::optional<int> peerPrefixSize(uint16_t uType) {
    switch (uType) {
        case PEER_T_VARCHAR:
        case PEER_T_VARBYTE:
            return 2;
        case PEER_T_NUMBER:
            return 1;
        case PEER_T_BLOB:
        case PEER_T_CLOB:
            return 8;
        case PEER_T_CHAR:
        case PEER_T_FLOAT:
        case PEER_T_DECIMAL:
        case PEER_T_INTEGER:
        case PEER_T_SMALLINT:
        case PEER_T_BIGINT:
        case PEER_T_BYTE:
        case PEER_T_DATE:
        case PEER_T_DATE_INTEGER:
        case PEER_T_BYTEINT:
        case PEER_T_TIME:
        case PEER_T_TIMESTAMP:
            return 0;
        default:
            return std::nullopt;
    }
}

uint64_t peerFixedWidth(const PeerType& t) {
    switch (t.uType) {
        case PEER_T_FLOAT:
        case PEER_T_BIGINT:
            return 8;
        case PEER_T_INTEGER:
        case PEER_T_DATE_INTEGER:
            return 4;
        case PEER_T_SMALLINT:
            return 2;
        case PEER_T_BYTEINT:
            return 1;
        case PEER_T_DECIMAL:
            // Taken from the precision rather than uByteCount, so it agrees with the width
            // appendRecordValue gives unscaledBytes.
            return peerDecimalWidth(t.uPrecision);
        default:
            return t.uByteCount;
    }
}

std::string decimalText(const uint8_t* p, size_t n, int nScale) {
    std::string s = i128Text(signedFromBytes(p, std::min<size_t>(n, 16)));
    if (nScale <= 0) {
        // A negative scale stands for zeros after the digits: 12 at scale -3 is "12000". Zero
        // stays a single "0".
        if (s != "0") s.append(size_t(-nScale), '0');
        return s;
    }
    const bool bNeg = s[0] == '-';
    std::string sDigits = bNeg ? s.substr(1) : s;
    // Zeros are added until one digit stands before the dot: 5 at scale 2 becomes "005", then
    // "0.05". The sign is set aside meanwhile so that the zeros go behind it.
    if (sDigits.size() <= size_t(nScale))
        sDigits.insert(0, size_t(nScale) + 1 - sDigits.size(), '0');
    sDigits.insert(sDigits.size() - size_t(nScale), ".");
    return (bNeg ? "-" : "") + sDigits;
}

// Turns decimal text into the integer it is at the given scale: "-1.239" at scale 2 gives -123, in
// four bytes FF FF FF 85. Exponents, other characters, a negative scale, more than 38 significant
// digits or a value too large for uWidth give nullopt.
std::optional<Bytes> unscaledBytes(std::string_view sDecimal, int nScale, size_t uWidth) {
    std::string s = peerTrimmed(sDecimal);
    bool bNeg = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        bNeg = s[0] == '-';
        s.erase(0, 1);
    }
    const size_t uDot = s.find('.');
    std::string sInt = s.substr(0, uDot),
                sFrac = uDot == std::string::npos ? "" : s.substr(uDot + 1);
    // One side of the dot may be empty, so "5." and ".5" are accepted, but not a lone dot or sign.
    if ((sInt.empty() && sFrac.empty()) ||
        !std::all_of(sInt.begin(), sInt.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        !std::all_of(sFrac.begin(), sFrac.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    // Fraction digits beyond the scale are cut, as a server stores them.
    if (nScale >= 0) {
        sFrac.resize(size_t(nScale), '0');
    } else {
        return std::nullopt;
    }
    const std::string sDigits = sInt + sFrac;
    i128 v = 0;
    for (char c : sDigits) {
        // Tested before multiplying, so that v never passes 38 digits and the 128-bit arithmetic
        // cannot overflow. Leading zeros cost nothing, as v stays 0.
        if (v > (MAX_38_DIGITS - (c - '0')) / 10) return std::nullopt;
        v = v * 10 + (c - '0');
    }
    if (bNeg) v = -v;
    // At 16 bytes the test is not needed, as 38 digits fit, and the shift by 127 would itself
    // overflow. For one byte the limit is 128, which admits -128 to 127.
    if (uWidth < 16) {
        const i128 limit = i128(1) << (8 * uWidth - 1);
        if (v >= limit || v < -limit) return std::nullopt;
    }
    Bytes aby;
    appendSigned(aby, v, uWidth);
    return aby;
}

// Returns "" once the value is appended, else what is wrong with it. The checks come before the
// first byte is written, so a failure leaves aby as it was.
std::string appendRecordValue(Bytes& aby, const PeerType& t, const SqlValue& v) {
    const bool bNull = v.kind == SqlValue::Null;
    const std::optional<int> nPrefix = peerPrefixSize(t.uType);
    if (!nPrefix) return "unsupported result type " + std::to_string(t.uType);
    const auto prefixed = [&](const std::string& s) {
        if (*nPrefix == 0) {
            // Fixed width: the value's own bytes, already fitted.
        } else if (*nPrefix == 1) {
            aby.push_back(uint8_t(s.size()));
        } else if (*nPrefix == 2) {
            peerPut16(aby, uint16_t(s.size()));
        } else {
            peerPut64(aby, s.size());
        }
        aby.insert(aby.end(), s.begin(), s.end());
    };
    if (bNull) {
        // A fixed-width NULL still takes its full width in zeros, which keeps the columns after it
        // in place; the others get a length of 0. These bytes alone do not tell a NULL from a zero
        // or an empty string.
        if (*nPrefix == 0) {
            aby.insert(aby.end(), peerFixedWidth(t), 0);
        } else {
            prefixed({});
        }
        return {};
    }
    bool bOk = true;
    switch (t.uType) {
        case PEER_T_INTEGER:
        case PEER_T_SMALLINT:
        case PEER_T_BIGINT:
        case PEER_T_BYTEINT: {
            const int64_t n = integerOf(v, bOk);
            if (!bOk) return "value " + valueText(v) + " is not an integer";
            const size_t uWidth = peerFixedWidth(t);
            // Eight-byte columns hold whatever int64_t holds, and the shift by 63 would overflow,
            // so only narrower ones are tested.
            if (uWidth < 8 &&
                (n >= (int64_t(1) << (8 * uWidth - 1)) || n < -(int64_t(1) << (8 * uWidth - 1)))) {
                return "Numeric overflow occurred during computation.";
            }
            appendSigned(aby, n, uWidth);
            return {};
        }
        case PEER_T_FLOAT: {
            double d = v.kind == SqlValue::Real      ? v.d
                       : v.kind == SqlValue::Integer ? double(v.n)
                                                     : std::strtod(v.s.c_str(), nullptr);
            uint64_t u;
            std::memcpy(&u, &d, 8);
            peerPut64(aby, u);
            return {};
        }
        case PEER_T_DECIMAL: {
            const std::string sText = decimalTextAtScale(v, t.uScale);
            auto unscaled = unscaledBytes(sText, t.uScale, peerDecimalWidth(t.uPrecision));
            // The integer digits must fit the precision less the scale.
            const std::string sInt = sText.substr(0, sText.find('.'));
            // Counts from the first nonzero digit, which leaves out the sign and leading zeros.
            // The byte width alone would let too much through: 1234.5 fits the four bytes of a
            // DECIMAL(5,2), but its 4 integer digits and scale 2 exceed 5.
            const size_t uFirst = sInt.find_first_of("123456789");
            const size_t nIntDigits = uFirst == std::string::npos ? 0 : sInt.size() - uFirst;
            if (!unscaled || nIntDigits + t.uScale > t.uPrecision)
                return "Numeric overflow occurred during computation.";
            aby.insert(aby.end(), unscaled->begin(), unscaled->end());
            return {};
        }
        case PEER_T_NUMBER: {
            std::string s = peerTrimmed(decimalTextAtScale(v, 15));
            const size_t uDot = s.find('.');
            // Dropping trailing zeros gives the smallest scale: "12.500" becomes "12.5", scale 1
            // and unscaled 125. Without a dot the zeros are part of the number, so "100" keeps
            // them.
            if (uDot != std::string::npos) {
                while (s.back() == '0') s.pop_back();
                if (s.back() == '.') s.pop_back();
            }
            const size_t uDot2 = s.find('.');
            const int nScale = uDot2 == std::string::npos ? 0 : int(s.size() - uDot2 - 1);
            auto unscaled = unscaledBytes(s, nScale, 16);
            if (!unscaled) return "Numeric overflow occurred during computation.";
            // Minimal two's complement length.
            size_t uSkip = 0;
            // Drops leading bytes that only repeat the sign. 00 7D shrinks to 7D, but 200 keeps
            // its 00 C8, since C8 alone would read as a negative number.
            while (uSkip + 1 < unscaled->size() &&
                   (((*unscaled)[uSkip] == 0 && !((*unscaled)[uSkip + 1] & 0x80)) ||
                    ((*unscaled)[uSkip] == 0xFF && ((*unscaled)[uSkip + 1] & 0x80)))) {
                ++uSkip;
            }
            std::string sBody;
            // Zero is written as an empty body, which boundValue reads back as "0". Otherwise the
            // scale comes first, in two bytes, then the value: 12.5 is 00 01 7D.
            if (!(unscaled->size() - uSkip == 1 && (*unscaled)[uSkip] == 0)) {
                sBody.push_back(char(uint16_t(nScale) >> 8));
                sBody.push_back(char(nScale & 0xFF));
                sBody.append(unscaled->begin() + ptrdiff_t(uSkip), unscaled->end());
            }
            prefixed(sBody);
            return {};
        }
        case PEER_T_CHAR:
            prefixed(padded(valueText(v), t.uByteCount, ' '));
            return {};
        case PEER_T_DATE:
            prefixed(padded(valueText(v), 10, ' '));
            return {};
        case PEER_T_TIME:
        case PEER_T_TIMESTAMP:
            prefixed(padded(timeText(valueText(v), t.uScale), t.uByteCount, ' '));
            return {};
        case PEER_T_BYTE:
            prefixed(padded(v.s, t.uByteCount, '\0'));
            return {};
        default:  // VARCHAR, VARBYTE, BLOB, CLOB
            prefixed(valueText(v));
            return {};
    }
}

// p and n cover the value's own bytes, without a length prefix. On nullopt sProblem says why.
// There is no case for NULL here, so the caller has to settle that before it calls.
std::optional<SqlValue> boundValue(const PeerType& t, const uint8_t* p, size_t n,
                                   std::string& sProblem) {
    const auto need = [&](size_t uWidth) {
        if (n == uWidth) return true;
        sProblem = "type " + std::to_string(t.uType) + " value of " + std::to_string(n) +
                   " bytes, expected " + std::to_string(uWidth);
        return false;
    };
    switch (t.uType) {
        case PEER_T_INTEGER:
        case PEER_T_SMALLINT:
        case PEER_T_BIGINT:
        case PEER_T_BYTEINT:
            if (!need(peerFixedWidth(t))) return std::nullopt;
            return SqlValue::integer(int64_t(signedFromBytes(p, n)));
        case PEER_T_FLOAT: {
            if (!need(8)) return std::nullopt;
            const uint64_t u = peerGet64(p);
            double d;
            std::memcpy(&d, &u, 8);
            return SqlValue::real(d);
        }
        case PEER_T_DECIMAL:
            if (n == 0 || n > 16) {
                sProblem = "DECIMAL value of " + std::to_string(n) + " bytes";
                return std::nullopt;
            }
            // Bound as text, since a double could not hold 38 digits exactly.
            return SqlValue::text(decimalText(p, n, t.uScale));
        case PEER_T_NUMBER:
            if (n == 0) return SqlValue::text("0");
            // Two bytes of scale and 1 to 16 of value; the empty body, which means zero, was dealt
            // with above.
            if (n < 3 || n > 18) {
                sProblem = "NUMBER value of " + std::to_string(n) + " bytes";
                return std::nullopt;
            }
            // The scale is signed: -2 with an unscaled 5 gives "500".
            return SqlValue::text(decimalText(p + 2, n - 2, int16_t(peerGet16(p))));
        case PEER_T_DATE_INTEGER: {
            if (!need(4)) return std::nullopt;
            const int32_t nDate = int32_t(peerGet32(p));
            // The integer is (year - 1900) * 10000 + month * 100 + day: 1240315 gives 124 + 1900,
            // 03 and 15, so "2024-03-15".
            const int nYear = nDate / 10000 + 1900, nMonth = (nDate / 100) % 100,
                      nDay = nDate % 100;
            char s[32];
            std::snprintf(s, sizeof s, "%04d-%02d-%02d", nYear, nMonth, nDay);
            return SqlValue::text(s);
        }
        case PEER_T_BYTE:
        case PEER_T_VARBYTE:
        case PEER_T_BLOB:
            // Built with an explicit length, so zero bytes inside the value are kept.
            return SqlValue::blob(std::string(reinterpret_cast<const char*>(p), n));
        case PEER_T_VARCHAR:
        case PEER_T_CHAR:
        case PEER_T_CLOB:
        case PEER_T_DATE:
        case PEER_T_TIME:
        case PEER_T_TIMESTAMP:
            return SqlValue::text(std::string(reinterpret_cast<const char*>(p), n));
        default:
            sProblem = "bound type " + std::to_string(t.uType) + " is not supported by the peer";
            return std::nullopt;
    }
}

}  // namespace norvex::testpeer
