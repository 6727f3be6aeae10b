// UTF-8 decoding and encoding, Unicode white space and printable characters,
// as the parameter and properties readers and the formatter need them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace norvex {

struct DecodedRune {
    char32_t cp;  // U+FFFD for a byte that starts no valid sequence
    size_t len;   // bytes taken: the sequence, or 1 for an invalid byte; 0 at the end
    bool valid;
};

// The character at the front of s. Overlong forms, surrogates and values
// past U+10FFFF are invalid.
DecodedRune decodeRune(std::string_view s);

// Appends cp in UTF-8; U+FFFD for a surrogate or a value past U+10FFFF.
void appendRune(std::string& out, char32_t cp);

// Whether cp prints as itself: letters, marks, numbers, punctuation, symbols
// and the ASCII blank.
bool isUnicodePrint(char32_t cp);

// Unicode white space: tab to carriage return, blank, U+0085, U+00A0 and the
// space separators.
bool isUnicodeSpace(char32_t cp);

// s without the white space at both ends.
std::string_view trimSpace(std::string_view s);

// Whether s begins or ends with white space.
bool hasOuterSpace(std::string_view s);

}  // namespace norvex
