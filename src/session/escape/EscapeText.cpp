/*
 * Text helpers: trimming, ASCII upper-casing and strict decimal parsing that reports bad syntax
 * apart from values out of range. The signed parser strips the sign, checks the digits and leaves
 * the range check to the unsigned one.
 */
#include "session/escape/EscapeText.h"

#include <limits>

#include "base/Utf8Text.h"

namespace norvex {

namespace {

// The texts of the foundation's decimal parsers.
Error syntaxError(std::string_view s) {
    return Error::fromText(Sprintf("parsing %v: invalid syntax", boundedQuote(s)));
}

Error rangeError(std::string_view s) {
    return Error::fromText(Sprintf("parsing %v: value out of range", boundedQuote(s)));
}

}  // namespace

std::string_view trimUnicodeSpace(std::string_view s) { return trimSpace(s); }

std::string toUpperASCII(std::string_view s) {
    std::string r(s);
    for (char& c : r) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return r;
}

Result<uint64_t> parseDecimalUnsigned(std::string_view s, uint64_t uMax) {
    if (s.empty()) return syntaxError(s);
    uint64_t u = 0;
    bool bOverflow = false;
    for (char c : s) {
        if (c < '0' || c > '9') return syntaxError(s);
        const uint64_t d = static_cast<uint64_t>(c - '0');
        // Needs uMax of at least 9, or uMax - d could wrap. The loop goes on after an overflow so
        // that a later non-digit still gives the syntax error.
        if (u > (uMax - d) / 10) bOverflow = true;
        if (!bOverflow) u = u * 10 + d;
    }
    if (bOverflow) return rangeError(s);
    return u;
}

Result<int64_t> parseDecimalSigned(std::string_view s) {
    std::string_view sDigits = s;
    bool bNegative = false;
    if (!sDigits.empty() && (sDigits[0] == '+' || sDigits[0] == '-')) {
        bNegative = sDigits[0] == '-';
        sDigits.remove_prefix(1);
    }
    if (sDigits.empty()) return syntaxError(s);
    for (char c : sDigits) {
        if (c < '0' || c > '9') return syntaxError(s);
    }
    // The negative side reaches one further, to 2^63.
    const uint64_t uLimit = bNegative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    Result<uint64_t> u = parseDecimalUnsigned(sDigits, uLimit);
    // The digits are already checked, so only the range can fail; the error quotes s with its
    // sign.
    if (!u.ok()) return rangeError(s);
    // Negated while unsigned, because 2^63 has no positive int64_t.
    if (bNegative) return static_cast<int64_t>(0 - *u);
    return static_cast<int64_t>(*u);
}

}  // namespace norvex
