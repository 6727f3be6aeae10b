/*
 * Turns configuration records into JSON text by walking their fields with the forEach...Field
 * visitors. marshalConfig and marshalGtwConfig open the outermost object. appendObject writes each
 * named field and passes its value to the matching appendValue, which calls back into appendObject
 * for nested records and into itself for list elements. Keys and text values alike go through
 * appendConfigJsonString, which checks non-ASCII bytes with validUtf8Length. The helpers only
 * append to the one string handed down, so the order of calls is the order of the output.
 */
#include "foundation/ConfigJson.h"

#include <cstdint>
#include <type_traits>
#include <vector>

namespace norvex {

namespace {

// Length of the valid UTF-8 sequence at p, or 0.
size_t validUtf8Length(const unsigned char* p, size_t n) {
    // Read before n is looked at, so n must be at least 1; the caller's loop condition ensures
    // that.
    const unsigned char c = p[0];
    size_t nLen = 0;
    uint32_t uMin = 0;
    uint32_t uCode = 0;
    if (c < 0x80) return 1;
    // C0 and C1 are left out because they could only start overlong forms of ASCII characters.
    if (c >= 0xC2 && c <= 0xDF) {
        nLen = 2, uMin = 0x80, uCode = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        nLen = 3, uMin = 0x800, uCode = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        nLen = 4, uMin = 0x10000, uCode = c & 0x07;
    } else {
        return 0;
    }
    if (n < nLen) return 0;
    for (size_t i = 1; i < nLen; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 80 A8 goes 0x2, 0x80, 0x2028.
        uCode = (uCode << 6) | (p[i] & 0x3F);
    }
    // Rejects overlong forms (E0 80 80 decodes to 0, below 0x800), values past the Unicode range
    // (F4 90 80 80 gives 0x110000) and surrogates.
    if (uCode < uMin || uCode > 0x10FFFF || (uCode >= 0xD800 && uCode <= 0xDFFF)) return 0;
    return nLen;
}

void appendValue(std::string& s, const std::string& v) { appendConfigJsonString(s, v); }
void appendValue(std::string& s, bool b) { s += b ? "true" : "false"; }

template <class T>
requires std::is_unsigned_v<T> &&(!std::is_same_v<T, bool>)void appendValue(std::string& s, T v) {
    s += std::to_string(v);
}

// Declared ahead because the record overloads call it before its definition.
template <class Visit>
void appendObject(std::string& s, Visit visit);

void appendValue(std::string& s, const vproc& v) {
    appendObject(s, [&](auto f) { forEachVprocField(v, f); });
}
void appendValue(std::string& s, const charset& c) {
    appendObject(s, [&](auto f) { forEachCharsetField(c, f); });
}

template <class T>
void appendValue(std::string& s, const std::vector<T>& a) {
    if (a.empty()) {
        s += "null";
        return;
    }
    s += '[';
    for (size_t i = 0; i < a.size(); ++i) {
        if (i) s += ',';
        appendValue(s, a[i]);
    }
    s += ']';
}

// Fields without a JSON name are left out.
template <class Visit>
void appendObject(std::string& s, Visit visit) {
    s += '{';
    bool bFirst = true;
    visit([&](std::string_view, std::string_view sJsonName, const auto& v) {
        // Leaves only this field out; the visit goes on. bFirst stays untouched, so a skipped
        // leading field causes no stray comma.
        if (sJsonName.empty()) return;
        if (!bFirst) s += ',';
        bFirst = false;
        appendConfigJsonString(s, sJsonName);
        s += ':';
        appendValue(s, v);
    });
    s += '}';
}

}  // namespace

void appendConfigJsonString(std::string& sOut, std::string_view s) {
    static constexpr char HEX[] = "0123456789abcdef";
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    sOut += '"';
    for (size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            switch (c) {
                case '"':
                    sOut += "\\\"";
                    break;
                case '\\':
                    sOut += "\\\\";
                    break;
                case '\n':
                    sOut += "\\n";
                    break;
                case '\r':
                    sOut += "\\r";
                    break;
                case '\t':
                    sOut += "\\t";
                    break;
                case '<':
                case '>':
                case '&':
                    sOut += "\\u00";
                    sOut += HEX[c >> 4];
                    sOut += HEX[c & 0xF];
                    break;
                default:
                    if (c < 0x20) {
                        sOut += "\\u00";
                        sOut += HEX[c >> 4];
                        sOut += HEX[c & 0xF];
                    } else {
                        sOut += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        const size_t nLen = validUtf8Length(p + i, n - i);
        if (nLen == 0) {
            sOut += "\xEF\xBF\xBD";  // U+FFFD
            // Only one byte is consumed, so the next is judged afresh: E2 followed by 'A' gives
            // U+FFFD and then A.
            ++i;
            continue;
        }
        // U+2028 and U+2029 break JavaScript string literals.
        if (nLen == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
            sOut += p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
        } else {
            sOut.append(reinterpret_cast<const char*>(p + i), nLen);
        }
        i += nLen;
    }
    sOut += '"';
}

std::string marshalConfig(const config& cfg) {
    std::string s;
    appendObject(s, [&](auto f) { forEachConfigField(cfg, f); });
    return s;
}

std::string marshalGtwConfig(const gtwConfig& gtw) {
    std::string s;
    appendObject(s, [&](auto f) { forEachGtwConfigField(gtw, f); });
    return s;
}

}  // namespace norvex
