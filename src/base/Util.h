// Small stateless helpers shared by the driver core: fixed-width byte fields,
// UTF-8-safe cutting, decimal parsing, version numbers, object-identifier
// names, proxy-bypass patterns and the duration texts of log lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/ErrorUtil.h"

typedef struct asn1_object_st ASN1_OBJECT;

namespace norvex {

// Byte fields.
std::vector<uint8_t> padByteSlice(std::span<const uint8_t> abyInput, uint64_t uMinByteCount,
                                  uint8_t byPad);
std::vector<uint8_t> fixedWidthBytes(std::string_view sInput, uint64_t uWidthInBytes,
                                     uint8_t byPad);
// The longest leading run of whole characters that fits uMaxByteCount bytes;
// a byte that starts no valid UTF-8 sequence counts as a one-byte character.
std::string_view limitWidthUTF8(std::string_view sInput, uint64_t uMaxByteCount);
// The byte length of the character at the front (0 for the empty text); an
// invalid sequence counts as one byte.
size_t utf8CharLength(std::string_view s);

// The bytes of a text, in place.
inline std::span<const uint8_t> bytesOfText(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline void appendBytes(std::vector<uint8_t>& out, std::span<const uint8_t> aby) {
    out.insert(out.end(), aby.begin(), aby.end());
}

// Lower-case hexadecimal, two digits per byte, no separators.
std::string encodeHexLower(std::span<const uint8_t> aby);
// The value of a hexadecimal digit of either case; -1 for any other character.
inline int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decimal numbers: digits only, no sign, no blanks, not empty. Out of range
// gives the type's largest value together with a range error.
template <class T>
struct ParsedUint {
    T value;
    Error err;
};
ParsedUint<uint8_t> parse10Uint8(std::string_view s);
ParsedUint<uint16_t> parse10Uint16(std::string_view s);
ParsedUint<uint32_t> parse10Uint32(std::string_view s);

// Every run of digits in the text, each read as a 32-bit number (saturating).
std::vector<uint32_t> parseAllUint32(std::string_view sInput);
// The numbers of parseAllUint32 as one number of uNumberCount fields of
// uDigitsPerNumber digits each ("17.20.03.11", 2, 3 gives 172003); wraps at 32 bits.
uint32_t composeParseAllUint32(std::string_view sInput, uint32_t uDigitsPerNumber,
                               uint32_t uNumberCount);

// The lines joined by line feeds (none after the last).
std::string joinLines(const std::vector<std::string>& asLines);

// Whether two texts are equal ignoring the case of ASCII letters.
bool equalFoldASCII(std::string_view a, std::string_view b);

// Names and patterns.
// Dotted form, then a blank and the name when the OID table knows it.
std::string formatOID(std::string_view sDottedOID);
std::string formatOID(const ASN1_OBJECT* oid);
// "." -> "\.", "[" -> "\[", "]" -> "\]", "*" -> ".+"; "|" stays an alternation.
std::string convertProxyBypassHostsToRegex(std::string_view s);
// Whether the whole of s matches sPattern, ignoring case. Every alternative
// of the pattern is anchored at both ends; a pattern that does not compile
// matches nothing.
bool matchesPatternIgnoreCase(std::string_view s, std::string_view sPattern);

// Durations and deadlines for log lines.
using SteadyTime = std::chrono::steady_clock::time_point;
// "%.f ms", rounded half to even.
std::string formatDuration(std::chrono::nanoseconds dur);
std::string formatElapsed(SteadyTime timeStart);
// "reset" for the zero time (no deadline), the time left, or "expired ... ago".
std::string formatTimeout(SteadyTime timeDeadline);

}  // namespace norvex
