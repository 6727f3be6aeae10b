/*
 * Writes strings, and maps of strings, as JSON text. jsonObjectOfStrings passes each key and value
 * through jsonQuote, which copies valid UTF-8 and escapes what JSON or a surrounding script or
 * HTML page could misread.
 */
#include "base/JsonWriter.h"

#include <cstdint>

#include "base/Utf8Text.h"

namespace norvex {

std::string jsonQuote(std::string_view s) {
    static const char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    size_t i = 0;
    while (i < s.size()) {
        const uint8_t c = static_cast<uint8_t>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '<':
                case '>':
                case '&':
                    out += "\\u00";
                    out += HEX[c >> 4];
                    out += HEX[c & 0xF];
                    break;
                default:
                    if (c < 0x20) {
                        out += "\\u00";
                        out += HEX[c >> 4];
                        out += HEX[c & 0xF];
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        const DecodedRune r = decodeRune(s.substr(i));
        const size_t n = r.len;
        if (!r.valid) {
            // Each invalid byte gives one replacement character and the scan moves on by one byte,
            // so valid text after it is kept.
            out += "\\ufffd";
            ++i;
            continue;
        }
        const std::string_view ch = s.substr(i, n);
        // U+2028 and U+2029 are legal in JSON, but older JavaScript takes them as line ends inside
        // a string.
        if (ch == "\xE2\x80\xA8") {
            out += "\\u2028";
        } else if (ch == "\xE2\x80\xA9") {
            out += "\\u2029";
        } else {
            out += ch;
        }
        i += n;
    }
    out += '"';
    return out;
}

std::string jsonObjectOfStrings(const std::map<std::string, std::string>& map) {
    std::string out = "{";
    bool bFirst = true;
    // std::map iterates in key order, so equal maps give equal text. An empty map gives "{}".
    for (const auto& [k, v] : map) {
        if (!bFirst) out += ',';
        bFirst = false;
        out += jsonQuote(k);
        out += ':';
        out += jsonQuote(v);
    }
    out += '}';
    return out;
}

}  // namespace norvex
