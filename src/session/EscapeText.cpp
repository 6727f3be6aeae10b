/*
 * Trims, upper-cases and parses short pieces of text without using the locale. Trimming works on
 * whole UTF-8 characters, and both ends share one decoder, so an invalid byte stops the trim
 * instead of being cut. The signed number parser checks sign and digits itself and leaves the
 * arithmetic to the unsigned one.
 */
#include "session/EscapeText.h"

#include <limits>

namespace norvex {

namespace {

// Decodes the UTF-8 sequence at s[i]; an invalid byte counts as one
// character that is never white space.
char32_t decodeAt(std::string_view s, size_t i, size_t& nLen) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    // Every failure below returns with nLen still 1, so a caller steps over one bad byte; the full
    // length is set only after all checks. C2 A0 decodes to (2 << 6) | 0x20 = 0xA0 with length 2.
    nLen = 1;
    if (b0 < 0x80) return b0;
    int nMore = 0;
    char32_t c = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        nMore = 1;
        c = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        nMore = 2;
        c = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        nMore = 3;
        c = b0 & 0x07;
    } else {
        return 0xFFFD;
    }
    if (i + nMore >= s.size()) return 0xFFFD;
    for (int k = 1; k <= nMore; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0xFFFD;
        c = (c << 6) | (b & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are invalid.
    if ((nMore == 2 && c < 0x800) || (nMore == 3 && (c < 0x10000 || c > 0x10FFFF)) ||
        (c >= 0xD800 && c <= 0xDFFF)) {
        return 0xFFFD;
    }
    nLen = static_cast<size_t>(nMore) + 1;
    return c;
}

// The decoder's 0xFFFD for invalid input is not in the list, so it counts as no space.
bool isUnicodeSpace(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Length of the white-space character that ends s, or 0.
size_t trailingSpaceLength(std::string_view s) {
    // A character is at most four bytes: find where the last one starts.
    for (size_t n = 1; n <= 4 && n <= s.size(); ++n) {
        const size_t i = s.size() - n;
        const auto b = static_cast<unsigned char>(s[i]);
        // Steps back over continuation bytes: for E3 80 80 (U+3000) the start is found at n = 3.
        if ((b & 0xC0) == 0x80 && n < 4) continue;
        size_t nLen = 0;
        const char32_t c = decodeAt(s, i, nLen);
        // The decoded character must reach exactly to the end of s; a stray continuation byte
        // after a letter fails here.
        if (nLen != n) return 0;
        return isUnicodeSpace(c) ? n : 0;
    }
    return 0;
}

// The texts of the foundation's decimal parsers.
Error syntaxError(std::string_view s) {
    return Error::fromText(Sprintf("parsing %q: invalid syntax", s));
}

Error rangeError(std::string_view s) {
    return Error::fromText(Sprintf("parsing %q: value out of range", s));
}

}  // namespace

// The result is a view into the caller's text and lives only as long as that text.
std::string_view trimUnicodeSpace(std::string_view s) {
    size_t nLen = 0;
    while (!s.empty() && isUnicodeSpace(decodeAt(s, 0, nLen))) s.remove_prefix(nLen);
    while (!s.empty()) {
        const size_t n = trailingSpaceLength(s);
        if (n == 0) break;
        s.remove_suffix(n);
    }
    return s;
}

// Bytes from 0x80 up stay as they are, so multi-byte UTF-8 characters survive.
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
        // Tests before multiplying, so u never wraps. With uMax 255, "256" reaches u = 25 and d =
        // 6, and 25 > 249 / 10 = 24 is an overflow. The scan goes on so that a later non-digit
        // still gives a syntax error. uMax must be at least 9, or uMax - d could wrap.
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
    // With the digits checked here, the unsigned parser can fail only on range, and both errors
    // quote the text with its sign.
    for (char c : sDigits) {
        if (c < '0' || c > '9') return syntaxError(s);
    }
    // The negative side reaches one further: 9223372036854775808 is accepted only after a minus
    // sign, and the unsigned negation below turns it into the smallest int64_t.
    const uint64_t uLimit = bNegative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    Result<uint64_t> u = parseDecimalUnsigned(sDigits, uLimit);
    if (!u.ok()) return rangeError(s);
    if (bNegative) return static_cast<int64_t>(0 - *u);
    return static_cast<int64_t>(*u);
}

// "[::1]:1025" gives "::1" and "1025"; "::1" is refused because a colon remains in front of the
// last one. The port is not checked to be a number and may be empty.
HostPort splitHostPort(std::string_view sAddress) {
    const size_t iColon = sAddress.rfind(':');
    if (iColon == std::string_view::npos) return {};
    std::string_view sHost = sAddress.substr(0, iColon);
    const std::string_view sPort = sAddress.substr(iColon + 1);
    if (!sHost.empty() && sHost.front() == '[') {
        if (sHost.back() != ']' || sHost.size() < 2) return {};
        sHost = sHost.substr(1, sHost.size() - 2);
    } else if (sHost.find(':') != std::string_view::npos ||
               sHost.find(']') != std::string_view::npos) {
        // An unbracketed IPv6 address is ambiguous.
        return {};
    }
    if (sPort.find('[') != std::string_view::npos || sPort.find(']') != std::string_view::npos) {
        return {};
    }
    return {std::string(sHost), std::string(sPort)};
}

}  // namespace norvex
