/*
 * Fills byte fields, cuts and measures UTF-8 text, parses decimal numbers and makes texts for
 * identifiers, patterns and durations. Several functions build on each other: a fixed-width field
 * is a text cut on a character boundary and then padded, and a composed version number is made
 * from the digit runs that the saturating 32-bit parser has read. The proxy host converter yields
 * pattern text in the syntax the matcher compiles. The elapsed and deadline texts both go through
 * formatDuration, so they show the same unit and rounding.
 */
#include "base/Util.h"

#include <openssl/objects.h>

#include <algorithm>
#include <cctype>
#include <limits>

#include "base/OidNames.h"
#include "base/Patterns.h"

namespace norvex {

std::vector<uint8_t> padByteSlice(std::span<const uint8_t> abyInput, uint64_t uMinByteCount,
                                  uint8_t byPad) {
    std::vector<uint8_t> aby(abyInput.begin(), abyInput.end());
    // This only lengthens: an input longer than uMinByteCount keeps its full size, so a caller
    // that needs an exact width has to cut first, as fixedWidthBytes does.
    if (aby.size() < uMinByteCount) aby.resize(uMinByteCount, byPad);
    return aby;
}

std::vector<uint8_t> fixedWidthBytes(std::string_view sInput, uint64_t uWidthInBytes,
                                     uint8_t byPad) {
    // The cut can leave fewer bytes than the width when a character does not fit whole, and the
    // padding fills the gap: "a" and a two-byte character at width 2 become 'a' and one pad byte.
    const std::string_view s = limitWidthUTF8(sInput, uWidthInBytes);
    return padByteSlice(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()),
                        uWidthInBytes, byPad);
}

size_t utf8CharLength(std::string_view s) {
    if (s.empty()) return 0;
    const auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
    const auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
    const uint8_t c = b(0);
    if (c < 0x80) return 1;
    // Overlong forms, surrogates and values past U+10FFFF are invalid.
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 1;
    if (c >= 0xE0 && c <= 0xEF) {
        // A lead byte without its continuation bytes counts alone, so the bytes after it are
        // measured again as characters of their own.
        if (!cont(1) || !cont(2)) return 1;
        // The second byte settles validity without computing the value: after E0 anything below A0
        // is overlong, after ED anything above 9F is a surrogate.
        if (c == 0xE0 && b(1) < 0xA0) return 1;
        if (c == 0xED && b(1) > 0x9F) return 1;
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 1;
        // Likewise, F0 with a second byte below 90 is overlong, and F4 with one above 8F lies past
        // U+10FFFF.
        if (c == 0xF0 && b(1) < 0x90) return 1;
        if (c == 0xF4 && b(1) > 0x8F) return 1;
        return 4;
    }
    return 1;
}

std::string_view limitWidthUTF8(std::string_view sInput, uint64_t uMaxByteCount) {
    size_t n = 0;
    while (n < sInput.size()) {
        const size_t k = utf8CharLength(sInput.substr(n));
        // k is at least 1 because the rest is not empty, so the loop moves on. The first character
        // that does not fit ends it, even when a shorter one follows.
        if (n + k > uMaxByteCount) break;
        n += k;
    }
    return sInput.substr(0, n);
}

namespace {

// T must be well below 64 bits wide: u is at most uMax before each step, so u * 10 + 9 cannot wrap
// the 64-bit sum.
template <class T>
ParsedUint<T> parse10(std::string_view s) {
    constexpr uint64_t uMax = std::numeric_limits<T>::max();
    if (s.empty())
        return {0, Error::fromText(Sprintf("parsing %v: invalid syntax", boundedQuote(s)))};
    uint64_t u = 0;
    bool bRange = false;
    for (char c : s) {
        if (c < '0' || c > '9')
            return {0, Error::fromText(Sprintf("parsing %v: invalid syntax", boundedQuote(s)))};
        // After an overflow the sum stays as it is, but the loop still checks the remaining
        // characters: "999x" read as uint8_t is a syntax error, not a range error.
        if (!bRange) {
            u = u * 10 + static_cast<uint64_t>(c - '0');
            if (u > uMax) bRange = true;
        }
    }
    if (bRange)
        return {static_cast<T>(uMax),
                Error::fromText(Sprintf("parsing %v: value out of range", boundedQuote(s)))};
    return {static_cast<T>(u), Error()};
}

}  // namespace

ParsedUint<uint8_t> parse10Uint8(std::string_view s) { return parse10<uint8_t>(s); }
ParsedUint<uint16_t> parse10Uint16(std::string_view s) { return parse10<uint16_t>(s); }
ParsedUint<uint32_t> parse10Uint32(std::string_view s) { return parse10<uint32_t>(s); }

std::vector<uint32_t> parseAllUint32(std::string_view sInput) {
    // The runs of decimal digits, as splitting at reNonDigits gives them.
    std::vector<uint32_t> au;
    size_t i = 0;
    while (i < sInput.size()) {
        if (sInput[i] < '0' || sInput[i] > '9') {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < sInput.size() && sInput[j] >= '0' && sInput[j] <= '9') ++j;
        // The run holds digits only, so the one possible error is a value out of range, and
        // 4294967295 is then stored for it.
        au.push_back(parse10Uint32(sInput.substr(i, j - i)).value);
        i = j;
    }
    return au;
}

uint32_t composeParseAllUint32(std::string_view sInput, uint32_t uDigitsPerNumber,
                               uint32_t uNumberCount) {
    const std::vector<uint32_t> au = parseAllUint32(sInput);
    // Numbers past uNumberCount are ignored, and missing ones leave their low fields zero: "17.20"
    // with 2 digits and 3 fields gives 172000.
    const size_t n = std::min<size_t>(au.size(), uNumberCount);
    uint32_t uResult = 0;
    for (size_t i = 0; i < n; ++i) {
        // The first number gets the highest power: with 2 digits and 3 fields the exponents are 4,
        // 2 and 0.
        const uint32_t uExp = (uNumberCount - 1 - static_cast<uint32_t>(i)) * uDigitsPerNumber;
        uint32_t uPow = 1;
        for (uint32_t k = 0; k < uExp; ++k) {
            uPow *= 10;
            if (uPow == 0) break;  // 10^k wraps to 0 from k = 32 on
        }
        uResult += au[i] * uPow;
    }
    return uResult;
}

std::string encodeHexLower(std::span<const uint8_t> aby) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string s;
    s.reserve(aby.size() * 2);
    for (uint8_t b : aby) {
        s += HEX[b >> 4];
        s += HEX[b & 0xF];
    }
    return s;
}

std::string formatOID(std::string_view sDottedOID) {
    std::string s(sDottedOID);
    const auto& m = g_mapOIDs();
    if (const auto it = m.find(sDottedOID); it != m.end()) {
        s += ' ';
        s += it->second;
    }
    return s;
}

std::string formatOID(const ASN1_OBJECT* oid) {
    if (!oid) return {};
    // Called without a buffer, OBJ_obj2txt only returns the length, not counting the closing null;
    // hence the extra byte below and the resize that drops it. The last argument asks for the
    // dotted form even when OpenSSL has a name for the object.
    const int n = OBJ_obj2txt(nullptr, 0, oid, 1);
    if (n <= 0) return {};
    std::string s(static_cast<size_t>(n) + 1, '\0');
    OBJ_obj2txt(s.data(), n + 1, oid, 1);
    s.resize(static_cast<size_t>(n));
    return formatOID(std::string_view(s));
}

std::string joinLines(const std::vector<std::string>& asLines) {
    std::string s;
    for (size_t i = 0; i < asLines.size(); ++i) {
        if (i > 0) s += '\n';
        s += asLines[i];
    }
    return s;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
    // The sizes are compared first, which also keeps std::equal from reading past the end of b.
    // The casts are needed because tolower is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string convertProxyBypassHostsToRegex(std::string_view s) {
    std::string out;
    out.reserve(s.size() * 2);
    for (char c : s) {
        switch (c) {
            case '.':
                out += "\\.";
                break;
            case '[':
                out += "\\[";
                break;
            case ']':
                out += "\\]";
                break;
            case '*':
                // At least one character is required: "*.local" becomes ".+\.local", which
                // ".local" alone does not match.
                out += ".+";
                break;
            default:
                out += c;
        }
    }
    return out;
}

bool matchesPatternIgnoreCase(std::string_view s, std::string_view sPattern) {
    // The group makes both anchors bind to every alternative: without it
    // "localhost|127\..+" would also match "localhost.example.com".
    // A pattern that does not compile alone could close the group early.
    if (!re2::RE2(re2::StringPiece(sPattern.data(), sPattern.size()), regexOptions()).ok())
        return false;
    std::string sRegex = "(?i)^(?:";
    sRegex += sPattern;
    sRegex += ")$";
    const re2::RE2 re(sRegex, regexOptions());
    if (!re.ok()) return false;
    return re2::RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), re);
}

std::string formatDuration(std::chrono::nanoseconds dur) {
    const int64_t ns = dur.count();
    // Whole seconds and the remainder are converted apart: 1'234'567'890 ns becomes 1 + 0.23456789
    // seconds and is shown as "1235 ms".
    const double dSeconds =
        static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
    return Sprintf("%.f ms", dSeconds * 1000);
}

std::string formatElapsed(SteadyTime timeStart) {
    return formatDuration(std::chrono::steady_clock::now() - timeStart);
}

std::string formatTimeout(SteadyTime timeDeadline) {
    // This test has to come before the comparison with now, which would take the zero time for a
    // deadline long past.
    if (timeDeadline == SteadyTime{}) return "reset";
    const auto now = std::chrono::steady_clock::now();
    // Differences with the clock's extreme points saturate instead of overflowing.
    auto since = [](SteadyTime a, SteadyTime b) {
        int64_t n = 0;
        // Both calls below pass the later time first, so an overflow gives INT64_MAX. A deadline
        // at the clock's minimum is one such case.
        if (__builtin_sub_overflow(a.time_since_epoch().count(), b.time_since_epoch().count(), &n))
            n = a > b ? INT64_MAX : INT64_MIN;
        return std::chrono::nanoseconds(n);
    };
    if (timeDeadline >= now) return formatDuration(since(timeDeadline, now));
    return "expired " + formatDuration(since(now, timeDeadline)) + " ago";
}

}  // namespace norvex
