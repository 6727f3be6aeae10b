/*
 * Checks a field delimiter written as one character between two like quotes, such as '|', and
 * gives that character back without its quotes. The text is split into UTF-8 characters first, so
 * a delimiter of several bytes still counts as one.
 */
#include "session/FieldDelimiter.h"

#include <vector>

namespace norvex {

namespace {

struct Rune {
    char32_t c;  // 0xFFFD for a byte that does not start a valid sequence
    std::string_view bytes;
};

std::vector<Rune> decodeRunes(std::string_view s) {
    std::vector<Rune> a;
    size_t i = 0;
    while (i < s.size()) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        size_t nMore = 0;
        char32_t c = 0xFFFD;
        if (b0 < 0x80) {
            c = b0;
        } else if (b0 >= 0xC2 && b0 <= 0xDF) {
            nMore = 1;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            nMore = 2;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            nMore = 3;
        }
        size_t nLen = 1;
        if (nMore > 0 && i + nMore < s.size()) {
            // Strips the length bits from the lead byte: the mask is 0x1F, 0x0F or 0x07 for 1, 2
            // or 3 more bytes.
            char32_t v = b0 & (0x3F >> nMore);
            bool bOk = true;
            for (size_t k = 1; k <= nMore && bOk; ++k) {
                const auto b = static_cast<unsigned char>(s[i + k]);
                bOk = (b & 0xC0) == 0x80;
                v = (v << 6) | (b & 0x3F);
            }
            const bool bOverlong = (nMore == 2 && v < 0x800) || (nMore == 3 && v < 0x10000);
            if (bOk && !bOverlong && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
                c = v;
                nLen = nMore + 1;
            }
        }
        // A malformed or cut-off sequence passes one byte only, so decoding resumes at the very
        // next byte.
        a.push_back({c, s.substr(i, nLen)});
        i += nLen;
    }
    return a;
}

}  // namespace

escFieldDelimiter validateFieldDelimiter(std::string_view s) {
    // A doubled quote within quotes has four characters, which the check for three runes would
    // refuse.
    if (s == "''''") return {true, "'"};
    if (s == "\"\"\"\"") return {true, "\""};
    const std::vector<Rune> a = decodeRunes(s);
    if (a.size() != 3 || a[0].c != a[2].c || (a[0].c != '\'' && a[0].c != '"')) {
        return {false, std::string(s)};
    }
    const Rune& m = a[1];
    // A properly encoded U+FFFD is refused too, since it cannot be told from a bad byte here.
    const bool bValid = m.c != '\r' && m.c != '\n' && m.c != 0xFFFD;
    return {bValid, std::string(m.bytes)};
}

}  // namespace norvex
