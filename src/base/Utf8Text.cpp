/*
 * Decodes and encodes single UTF-8 characters and finds the white space at the ends of a text. The
 * decoder reports a broken sequence as one invalid byte, so a caller that steps by the returned
 * length gets past it. Trimming and the test for outer space rest on the same two scans, one from
 * each end, which stop at the first character that is invalid or not white space. No state is
 * kept, and trimmed text is a view into the caller's bytes.
 */
#include "base/Utf8Text.h"

#include <cstdint>

namespace norvex {

DecodedRune decodeRune(std::string_view s) {
    if (s.empty()) return {0xFFFD, 0, false};
    const auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
    const uint8_t c0 = b(0);
    if (c0 < 0x80) return {c0, 1, true};
    size_t n;
    char32_t cp;
    // 0xC0 and 0xC1 could only start overlong forms, so they end in the invalid case below, as do
    // stray continuation bytes and lead bytes above 0xF4.
    if (c0 >= 0xC2 && c0 <= 0xDF) {
        n = 2;
        cp = c0 & 0x1F;
    } else if (c0 >= 0xE0 && c0 <= 0xEF) {
        n = 3;
        cp = c0 & 0x0F;
    } else if (c0 >= 0xF0 && c0 <= 0xF4) {
        n = 4;
        cp = c0 & 0x07;
    } else {
        return {0xFFFD, 1, false};
    }
    if (s.size() < n) return {0xFFFD, 1, false};
    for (size_t i = 1; i < n; ++i) {
        if ((b(i) & 0xC0) != 0x80) return {0xFFFD, 1, false};
        // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
        cp = (cp << 6) | (b(i) & 0x3F);
    }
    // The lead byte alone does not rule out E0 80 80, F4 90 80 80 or the surrogates, so the
    // finished value is checked as well.
    if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
        return {0xFFFD, 1, false};
    }
    return {cp, n, true};
}

void appendRune(std::string& out, char32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool isUnicodeSpace(char32_t cp) {
    switch (cp) {
        case '\t':
        case '\n':
        case '\v':
        case '\f':
        case '\r':
        case ' ':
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
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

namespace {

// Byte length of the white space at the end of s.
size_t trailingSpaceBytes(std::string_view s) {
    size_t n = 0;
    while (n < s.size()) {
        // Step back to the start of the last character.
        size_t iStart = s.size() - n - 1;
        size_t k = 0;
        // Three steps back are enough, as a sequence has at most four bytes. After a longer run of
        // continuation bytes the decoding below fails and the scan ends.
        while (k < 3 && iStart > 0 && (static_cast<uint8_t>(s[iStart]) & 0xC0) == 0x80) {
            --iStart;
            ++k;
        }
        const DecodedRune r = decodeRune(s.substr(iStart, s.size() - n - iStart));
        // The character must end exactly where the part not yet counted ends. For a blank followed
        // by a stray 0x80 the decoder takes one byte of two, so nothing is trimmed.
        if (!r.valid || iStart + r.len != s.size() - n || !isUnicodeSpace(r.cp)) break;
        n += r.len;
    }
    return n;
}

size_t leadingSpaceBytes(std::string_view s) {
    size_t n = 0;
    while (n < s.size()) {
        const DecodedRune r = decodeRune(s.substr(n));
        if (!r.valid || !isUnicodeSpace(r.cp)) break;
        n += r.len;
    }
    return n;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
    s.remove_prefix(leadingSpaceBytes(s));
    // The front is cut first, so a text of white space only is already empty here.
    s.remove_suffix(trailingSpaceBytes(s));
    return s;
}

bool hasOuterSpace(std::string_view s) {
    return leadingSpaceBytes(s) > 0 || trailingSpaceBytes(s) > 0;
}

}  // namespace norvex
