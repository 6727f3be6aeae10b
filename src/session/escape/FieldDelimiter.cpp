/*
 * Decides whether an argument is one quoted character, splitting it into code points so that a
 * multi-byte character counts as one.
 */
#include "session/escape/FieldDelimiter.h"

#include <vector>

#include "base/Utf8Text.h"

namespace norvex {

namespace {

struct Rune {
    char32_t c;  // 0xFFFD for a byte that does not start a valid sequence
    std::string_view bytes;
};

std::vector<Rune> decodeRunes(std::string_view s) {
    std::vector<Rune> a;
    while (!s.empty()) {
        const DecodedRune r = decodeRune(s);
        a.push_back({r.cp, s.substr(0, r.len)});
        s.remove_prefix(r.len);
    }
    return a;
}

}  // namespace

escFieldDelimiter validateFieldDelimiter(std::string_view s) {
    // Both forms hold four characters, so the three-character test below would reject them.
    if (s == "''''") return {true, "'"};
    if (s == "\"\"\"\"") return {true, "\""};
    const std::vector<Rune> a = decodeRunes(s);
    if (a.size() != 3 || a[0].c != a[2].c || (a[0].c != '\'' && a[0].c != '"')) {
        return {false, std::string(s)};
    }
    const Rune& m = a[1];
    const bool bValid = m.c != '\r' && m.c != '\n' && m.c != 0xFFFD;
    // On failure the caller gets the middle character alone, not the whole argument.
    return {bValid, std::string(m.bytes)};
}

}  // namespace norvex
