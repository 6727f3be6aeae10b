/*
 * Turns a format text and a list of typed arguments into one string in the style of Go's printf.
 * formatArgs walks the format once, copies literal runs, parses each directive into a Spec and
 * hands it with the next argument to formatOne, which picks a converter by verb and kind.
 * Converters build a body without its width, and pad appends that body and the fill to the output.
 * A wrong verb, a missing argument or a left-over one is reported inside the output as a "%!"
 * text. The bounded helpers at the end reuse this to shorten values for error texts.
 */
#include "base/Format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/ErrorUtil.h"
#include "base/Utf8Text.h"

namespace norvex {

FmtArg::FmtArg(const Error& e) : m_kind(e ? Kind::Str : Kind::Nil), m_i(0) {
    if (e) {
        m_owned = e.text();
        // Without this flag s() would return the empty m_s instead of m_owned.
        m_bOwned = true;
    }
}

// Kind Text lets "%s", "%q" and a precision work on the joined form, while m_sType keeps "%T" at
// "[]string". An empty list gives "[]".
FmtArg::FmtArg(const std::vector<std::string>& v)
    : m_kind(Kind::Text), m_i(0), m_sType("[]string") {
    m_owned = "[";
    for (size_t i = 0; i < v.size(); ++i) {
        if (i) m_owned += ' ';
        m_owned += v[i];
    }
    m_owned += ']';
    m_bOwned = true;
}

std::string_view FmtArg::typeName() const {
    // A name set by a constructor or by typed() wins over the kind's own: a long is "int64",
    // though its kind alone would give "int".
    if (!m_sType.empty()) return m_sType;
    switch (m_kind) {
        case Kind::Bool:
            return "bool";
        case Kind::Int:
            return "int";
        case Kind::Uint:
            return "uint";
        case Kind::Double:
            return "float64";
        case Kind::Str:
            return "string";
        case Kind::Bytes:
            return "[]uint8";
        case Kind::Text:
            return "value";
        case Kind::Nil:
            return "<nil>";
        case Kind::Pointer:
            return "unsafe.Pointer";
    }
    return "?";
}

namespace {

// One parsed directive. In width and prec -1 means not given, which for a precision differs from
// 0: "%f" writes six decimals, "%.0f" none. Code that needs another verb or flag changes a copy.
struct Spec {
    bool minus = false, plus = false, sharp = false, space = false, zero = false;
    int width = -1;
    int prec = -1;
    char verb = 'v';
};

// Characters, as Go counts them: an invalid byte is one.
size_t runeCount(std::string_view s) {
    size_t n = 0;
    while (!s.empty()) {
        // The loop ends only if decodeRune reports a length of at least 1 for a non-empty text.
        s.remove_prefix(decodeRune(s).len);
        ++n;
    }
    return n;
}

// The first n characters of s.
std::string_view firstRunes(std::string_view s, size_t n) {
    size_t off = 0;
    // The cut falls between decoded characters, so no UTF-8 sequence is split. A text with fewer
    // than n characters comes back whole.
    for (; n > 0 && off < s.size(); --n) off += decodeRune(s.substr(off)).len;
    return s.substr(0, off);
}

// Appends body, filled up to the width counted in characters, not bytes. A body that is already
// wide enough is never cut. bNumeric says that a leading '-', '+' or space is a sign, which zeros
// must follow rather than precede.
void pad(std::string& out, std::string_view body, const Spec& sp, bool bNumeric) {
    const size_t n = sp.width > 0 ? runeCount(body) : 0;
    if (sp.width <= 0 || static_cast<size_t>(sp.width) <= n) {
        out += body;
        return;
    }
    const size_t fill = static_cast<size_t>(sp.width) - n;
    // Tested before the zero flag, because zeros on the right would change a number's value.
    if (sp.minus) {
        out += body;
        out.append(fill, ' ');
    } else if (sp.zero && bNumeric) {
        // Zeros go after a sign.
        size_t signLen =
            (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
        // For "%06d" and -42 the body has 3 characters and fill is 3, so "-", "000" and "42" give
        // "-00042".
        out += body.substr(0, signLen);
        out.append(fill, '0');
        out += body.substr(signLen);
    } else if (sp.zero) {
        out.append(fill, '0');
        out += body;
    } else {
        out.append(fill, ' ');
        out += body;
    }
}

std::string fmtUnsigned(uint64_t u, int base, bool upper) {
    char buf[72];
    // Base 2 needs the most room, 64 digits for a uint64_t, so the buffer is large enough.
    // to_chars writes no terminator; r.ptr marks the end.
    auto r = std::to_chars(buf, buf + sizeof buf, u, base);
    std::string s(buf, r.ptr);
    if (upper)
        for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Builds the digits from the inside out: precision, then base prefix, then sign. The width is left
// to pad.
std::string fmtInteger(bool neg, uint64_t mag, const Spec& sp) {
    std::string digits;
    switch (sp.verb) {
        case 'x':
            digits = fmtUnsigned(mag, 16, false);
            break;
        case 'X':
            digits = fmtUnsigned(mag, 16, true);
            break;
        case 'o':
            digits = fmtUnsigned(mag, 8, false);
            break;
        case 'b':
            digits = fmtUnsigned(mag, 2, false);
            break;
        default:
            digits = fmtUnsigned(mag, 10, false);
            break;
    }
    // An integer's precision is a minimum digit count, so longer numbers stay whole. The prefix is
    // added afterwards and does not count: "%#.4x" of 255 goes from "ff" to "00ff" to "0x00ff".
    if (sp.prec >= 0 && static_cast<int>(digits.size()) < sp.prec)
        digits.insert(0, static_cast<size_t>(sp.prec) - digits.size(), '0');
    if (sp.sharp) {
        if (sp.verb == 'x') digits.insert(0, "0x");
        if (sp.verb == 'X') digits.insert(0, "0X");
        if (sp.verb == 'o') digits.insert(0, "0");
    }
    // A minus is written whatever the flags say, and plus wins over space when both are set.
    if (neg) return "-" + digits;
    if (sp.plus) return "+" + digits;
    if (sp.space) return " " + digits;
    return digits;
}

// Go's shortest form of a float (%v, and %g without a precision): the
// shortest text that reads back, in exponent form when the exponent is below
// -4 or at least 6 (so 1e6 prints "1e+06"). A float32 reads back as a float32.
std::string fmtFloatShortest(double d, bool bFloat32, bool bUpper) {
    char buf[64];
    const auto r = bFloat32
                       ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(d),
                                       std::chars_format::scientific)
                       : std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string sci(buf, r.ptr);
    // The scientific form comes first because it shows the decimal exponent: 1234567 gives
    // "1.234567e+06", so exp is 6 and that form is kept, while 123456 has exponent 5 and goes on
    // to the fixed form.
    const size_t ePos = sci.find('e');
    const int exp = std::stoi(sci.substr(ePos + 1));
    if (exp < -4 || exp >= 6) {
        std::string es = std::to_string(exp < 0 ? -exp : exp);
        // The exponent has at least two digits: 7 becomes "07", 100 stays as it is.
        if (es.size() < 2) es.insert(0, "0");
        return sci.substr(0, ePos) + (bUpper ? "E" : "e") + (exp < 0 ? "-" : "+") + es;
    }
    // The exponent is now between -4 and 5, so the fixed form has no long run of zeros and fits in
    // buf.
    const auto f = bFloat32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(d),
                                            std::chars_format::fixed)
                            : std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    return std::string(buf, f.ptr);
}

// The digits of d for a verb with a precision, as long as they are: a
// precision of 100000 gives all 100000 digits.
std::string fmtFloatDigits(double d, const Spec& sp) {
    char fmt[16];
    const char verb = sp.verb == 'F' ? 'f' : sp.verb;
    // Builds a C format such as "%.*f" or "%#.*e". The precision goes in as an argument, so fmt
    // stays short however large it is. Width and sign flags are left out because fmtFloat and pad
    // handle them.
    std::snprintf(fmt, sizeof fmt, "%%%s.*%c", sp.sharp ? "#" : "", verb);
    const int prec = sp.prec < 0 ? 6 : sp.prec;
    // The first call only measures, so the string can be sized for any precision. The second needs
    // one byte more for the terminator, which the resize then drops.
    const int n = std::snprintf(nullptr, 0, fmt, prec, d);
    if (n <= 0) return {};
    std::string s(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(s.data(), s.size(), fmt, prec, d);
    s.resize(static_cast<size_t>(n));
    return s;
}

// Go's fmtFloat: signs, the space flag, and infinities and NaN, which are not
// numbers and so are never padded with zeros.
void fmtFloat(std::string& out, double d, bool bFloat32, const Spec& sp) {
    std::string num;
    if (std::isnan(d)) {
        num = "+NaN";
    } else if (std::isinf(d)) {
        num = d > 0 ? "+Inf" : "-Inf";
    } else if (sp.verb == 'v' || ((sp.verb == 'g' || sp.verb == 'G') && sp.prec < 0)) {
        num = fmtFloatShortest(d, bFloat32, sp.verb == 'G');
    } else {
        num = fmtFloatDigits(d, sp);
    }
    // From here num[0] is a sign in each case, so num[1] is the first character of the value and
    // the tests below can rely on that.
    if (num[0] != '-' && num[0] != '+') num.insert(0, "+");
    if (sp.space && num[0] == '+' && !sp.plus) num[0] = ' ';
    if (num[1] == 'I' || num[1] == 'N') {
        // NaN shows a sign place only if a flag asks for one, while an infinity keeps its "+":
        // "%v" gives "NaN" but "+Inf".
        if (num[1] == 'N' && !sp.space && !sp.plus) num.erase(0, 1);
        Spec noZeros = sp;
        noZeros.zero = false;
        return pad(out, num, noZeros, false);
    }
    // A sign that must show stays in the body, so that pad can put zeros after it. Otherwise the
    // "+" added above is dropped again.
    if (sp.plus || num[0] != '+') return pad(out, num, sp, true);
    pad(out, std::string_view(num).substr(1), sp, true);
}

// Writes two digits for each byte, high half first. With spaced set, a space separates the bytes:
// "Go" gives "47 6f".
std::string hexOf(std::string_view s, bool upper, bool spaced) {
    static const char* lo = "0123456789abcdef";
    static const char* up = "0123456789ABCDEF";
    const char* digits = upper ? up : lo;
    std::string out;
    out.reserve(s.size() * 3);
    for (size_t i = 0; i < s.size(); ++i) {
        if (spaced && i) out += ' ';
        auto b = static_cast<unsigned char>(s[i]);
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The "%v" form of an argument without flags, width or precision. It serves the error texts of
// badVerb and formatArgs, and "%v" and "%d" of a byte string.
std::string plainText(const FmtArg& a) {
    switch (a.kind()) {
        case FmtArg::Kind::Bool:
            return a.i() ? "true" : "false";
        case FmtArg::Kind::Int:
            return std::to_string(a.i());
        case FmtArg::Kind::Uint:
            return std::to_string(a.u());
        case FmtArg::Kind::Double:
            // The value is stored as a double, so the type name is what tells that it came from a
            // float and must be shortened as one.
            return fmtFloatShortest(a.d(), a.typeName() == "float32", false);
        case FmtArg::Kind::Str:
        case FmtArg::Kind::Text:
            return std::string(a.s());
        case FmtArg::Kind::Nil:
            return "<nil>";
        case FmtArg::Kind::Pointer:
            return a.u() ? "0x" + fmtUnsigned(a.u(), 16, false) : "<nil>";
        case FmtArg::Kind::Bytes: {
            std::string s = "[";
            bool first = true;
            for (uint8_t b : a.bytes()) {
                if (!first) s += ' ';
                first = false;
                // std::to_string takes the byte as an integer, so 65 is written as "65", not "A".
                s += std::to_string(b);
            }
            return s + "]";
        }
    }
    return {};
}

// Names the verb, the type and the value, so the mistake shows in the text itself: "%d" with the
// text hi gives "%!d(string=hi)". The width is not applied.
void badVerb(std::string& out, const Spec& sp, const FmtArg& a) {
    out += "%!";
    out += sp.verb;
    out += '(';
    out += a.typeName();
    out += '=';
    out += plainText(a);
    out += ')';
}

// Go's escaping of one character inside quotes (strconv's appendEscapedRune).
void appendEscapedRune(std::string& out, char32_t r, char quote, bool bAsciiOnly) {
    static const char* hex = "0123456789abcdef";
    // This must come before the print test, since the quote and the backslash are printable and
    // would go out bare. Only the quote in use is escaped: a double quote inside '...' stays as it
    // is.
    if (r == static_cast<char32_t>(quote) || r == '\\') {
        out += '\\';
        out += static_cast<char>(r);
        return;
    }
    if (bAsciiOnly ? (r < 0x80 && isUnicodePrint(r)) : isUnicodePrint(r)) {
        appendRune(out, r);
        return;
    }
    switch (r) {
        case '\a':
            out += "\\a";
            return;
        case '\b':
            out += "\\b";
            return;
        case '\f':
            out += "\\f";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        case '\v':
            out += "\\v";
            return;
        default:
            break;
    }
    // Control characters without a short escape, and DEL, get two hex digits.
    if (r < ' ' || r == 0x7F) {
        out += "\\x";
        out += hex[(r >> 4) & 15];
        out += hex[r & 15];
        return;
    }
    const int digits = r < 0x10000 ? 4 : 8;
    out += digits == 4 ? "\\u" : "\\U";
    for (int k = digits - 1; k >= 0; --k) out += hex[(r >> (4 * k)) & 15];
}

// A code point as %c and %q take it: anything that is not one becomes U+FFFD.
char32_t codePoint(const FmtArg& a) {
    const bool bNeg = a.kind() == FmtArg::Kind::Int && a.i() < 0;
    const uint64_t u = a.kind() == FmtArg::Kind::Int ? static_cast<uint64_t>(a.i()) : a.u();
    // The range is checked on all 64 bits before the cast, or a large value would be cut down to
    // some other character.
    if (bNeg || u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF)) return 0xFFFD;
    return static_cast<char32_t>(u);
}

// Formats s; a is passed along only so that badVerb can name the original type, such as "[]uint8"
// for bytes viewed as text.
void formatText(std::string& out, const Spec& sp, std::string_view s, const FmtArg& a) {
    const char v = sp.verb;
    if (v == 'v' || v == 's' || v == 'q') {
        // The cut is made before quoting, so escapes and quotes do not count: "%.1q" of "ab" gives
        // "a" inside its quotes.
        if (sp.prec >= 0) s = firstRunes(s, static_cast<size_t>(sp.prec));
        if (v == 'q') return pad(out, goQuote(s, sp.plus), sp, false);
        return pad(out, s, sp, false);
    }
    if (v == 'x' || v == 'X') {
        // The precision counts bytes of input here.
        if (sp.prec >= 0 && static_cast<size_t>(sp.prec) < s.size()) s = s.substr(0, sp.prec);
        return pad(out, hexOf(s, v == 'X', sp.space), sp, false);
    }
    badVerb(out, sp, a);
}

// Chooses the conversion for one argument. "%T" is answered before the kind is looked at, so it
// works for each kind, nil included. Each path appends to out exactly once or reports the verb as
// bad.
void formatOne(std::string& out, const Spec& sp, const FmtArg& a) {
    using K = FmtArg::Kind;
    const char v = sp.verb;
    if (v == 'T') return pad(out, a.typeName(), sp, false);
    if (v == 'p' && a.kind() != K::Pointer && a.kind() != K::Bytes) return badVerb(out, sp, a);
    switch (a.kind()) {
        case K::Bool:
            if (v == 'v' || v == 't') return pad(out, a.i() ? "true" : "false", sp, false);
            return badVerb(out, sp, a);
        case K::Int:
        case K::Uint: {
            const bool neg = a.kind() == K::Int && a.i() < 0;
            // Negating as unsigned avoids the overflow that -a.i() would have for the smallest
            // int64_t, whose magnitude 9223372036854775808 fits only in a uint64_t.
            const uint64_t mag = a.kind() == K::Uint ? a.u()
                                 : neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(a.i())
                                       : static_cast<uint64_t>(a.i());
            if (v == 'v' || v == 'd' || v == 'x' || v == 'X' || v == 'o' || v == 'b') {
                Spec s2 = sp;
                if (v == 'v') s2.verb = 'd';
                return pad(out, fmtInteger(neg, mag, s2), sp, sp.prec < 0);
            }
            if (v == 'c') {
                std::string ch;
                appendRune(ch, codePoint(a));
                return pad(out, ch, sp, false);
            }
            if (v == 'q') {
                std::string q = "'";
                appendEscapedRune(q, codePoint(a), '\'', sp.plus);
                q += '\'';
                return pad(out, q, sp, false);
            }
            return badVerb(out, sp, a);
        }
        case K::Double:
            if (v == 'v' || v == 'e' || v == 'E' || v == 'f' || v == 'F' || v == 'g' || v == 'G')
                return fmtFloat(out, a.d(), a.typeName() == "float32", sp);
            return badVerb(out, sp, a);
        case K::Str:
        case K::Text:
            return formatText(out, sp, a.s(), a);
        case K::Bytes: {
            auto b = a.bytes();
            std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
            if (v == 'v' || v == 'd') return pad(out, plainText(a), sp, false);
            if (v == 'p') {
                Spec s2 = sp;
                // fmtInteger adds "0x" when sharp is set, so the flag is turned round: a plain
                // "%p" gets the prefix and "%#p" does not. The address shown is that of the first
                // byte.
                s2.sharp = !sp.sharp;
                s2.verb = 'x';
                return pad(out, fmtInteger(false, reinterpret_cast<uintptr_t>(b.data()), s2), sp,
                           false);
            }
            return formatText(out, sp, s, a);
        }
        case K::Pointer: {
            // Only "%v" shows a null pointer as "<nil>"; "%p" writes "0x0".
            if (v == 'v' && a.u() == 0) return pad(out, "<nil>", sp, false);
            Spec s2 = sp;
            if (v == 'v' || v == 'p') {
                // "0x" unless "#" asks for the bare digits.
                s2.sharp = !sp.sharp;
                s2.verb = 'x';
            } else if (v != 'd' && v != 'x' && v != 'X' && v != 'o' && v != 'b') {
                return badVerb(out, sp, a);
            }
            return pad(out, fmtInteger(false, a.u(), s2), sp, sp.prec < 0 && v != 'v' && v != 'p');
        }
        case K::Nil:
            // A null const char* arrives here as well, since its constructor gives it kind Nil, so
            // "%s" shows "<nil>" for it.
            if (v == 'v' || v == 's') return pad(out, "<nil>", sp, false);
            out += "%!";
            out += v;
            out += "(<nil>)";
            return;
    }
}

// Go's parsenum: a number too large to be a width or precision (past a
// million before its last digit) takes the rest of the format with it.
bool parseNumber(std::string_view f, size_t& i, int& n) {
    const size_t start = i;
    n = 0;
    while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        // Checking before the multiplication keeps n far below the limit of int. In "%99999999d"
        // the eighth digit finds n at 9999999, and moving i to the end makes formatArgs write
        // "%!(NOVERB)".
        if (n > 1000000) {
            i = f.size();
            return false;
        }
        n = n * 10 + (f[i] - '0');
        ++i;
    }
    // False with i unmoved means there were no digits, so the caller keeps its default.
    return i > start;
}

}  // namespace

std::string goQuote(std::string_view s, bool bAsciiOnly) {
    static const char* hex = "0123456789abcdef";
    std::string out = "\"";
    out.reserve(s.size() + 2);
    while (!s.empty()) {
        const DecodedRune r = decodeRune(s);
        if (!r.valid) {
            // A byte that starts no valid sequence (a surrogate, an overlong
            // form, F5 and up, a cut sequence) is shown as itself.
            const auto b = static_cast<unsigned char>(s[0]);
            out += "\\x";
            out += hex[b >> 4];
            out += hex[b & 15];
        } else {
            // A U+FFFD really present in the text is valid and comes here, so it stays distinct
            // from a broken byte.
            appendEscapedRune(out, r.cp, '"', bAsciiOnly);
        }
        s.remove_prefix(r.len);
    }
    out += '"';
    return out;
}

// Parses each directive in the fixed order flags, width, precision, verb. argi moves only when
// formatOne gets an argument, so "%%" and a missing argument use none up.
std::string formatArgs(std::string_view f, std::span<const FmtArg> args) {
    std::string out;
    out.reserve(f.size() + args.size() * 8);
    size_t argi = 0;
    size_t i = 0;
    while (i < f.size()) {
        const char c = f[i];
        if (c != '%') {
            const size_t next = f.find('%', i);
            const size_t end = next == std::string_view::npos ? f.size() : next;
            out.append(f.substr(i, end - i));
            i = end;
            continue;
        }
        ++i;
        if (i >= f.size()) {
            out += "%!(NOVERB)";
            break;
        }
        Spec sp;
        // Flags may come in any order and repeat. A 0 here is a flag, and the width starts at the
        // first digit from 1 to 9: "%08d" sets zero, then width 8.
        for (; i < f.size(); ++i) {
            const char fl = f[i];
            if (fl == '-')
                sp.minus = true;
            else if (fl == '+')
                sp.plus = true;
            else if (fl == '#')
                sp.sharp = true;
            else if (fl == ' ')
                sp.space = true;
            else if (fl == '0')
                sp.zero = true;
            else
                break;
        }
        if (sp.minus) sp.zero = false;  // only zeros on the left
        int n = 0;
        if (parseNumber(f, i, n)) sp.width = n;
        if (i + 1 < f.size() && f[i] == '.') {
            ++i;
            // A dot without digits means precision 0, so "%.f" works as "%.0f".
            sp.prec = parseNumber(f, i, n) ? n : 0;
        }
        if (i >= f.size()) {
            out += "%!(NOVERB)";
            break;
        }
        sp.verb = f[i++];
        if (sp.verb == '%') {
            out += '%';
            continue;
        }
        if (argi >= args.size()) {
            out += "%!";
            out += sp.verb;
            out += "(MISSING)";
            continue;
        }
        formatOne(out, sp, args[argi++]);
    }
    // Runs after an early break too, so a lone "%" with the argument 5 gives "%!(NOVERB)%!(EXTRA
    // int=5)".
    if (argi < args.size()) {
        out += "%!(EXTRA ";
        for (size_t k = argi; k < args.size(); ++k) {
            if (k > argi) out += ", ";
            out += args[k].typeName();
            out += '=';
            out += plainText(args[k]);
        }
        out += ')';
    }
    return out;
}

namespace {

// The part of s that an error shows, and what follows it ("" when s is whole).
std::pair<std::string_view, std::string> boundedPart(std::string_view s) {
    // The view returned points into s, so s must outlive it. Past this line s is longer than
    // QUOTED_BYTES, which makes s[n] below a valid index.
    if (s.size() <= QUOTED_BYTES) return {s, ""};
    size_t n = QUOTED_BYTES;
    // Back to the start of a UTF-8 character (at most three continuation bytes).
    for (int i = 0; i < 3 && n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80; ++i) --n;
    return {s.substr(0, n), Sprintf("... (%v bytes)", s.size())};
}

}  // namespace

// Only the part shown is quoted. The byte count comes after the closing quote, so it cannot be
// taken for part of the value.
std::string boundedQuote(std::string_view s) {
    auto [sPart, sRest] = boundedPart(s);
    return goQuote(sPart) + sRest;
}

// Control characters and line breaks pass through unchanged here, where boundedQuote escapes them.
std::string boundedText(std::string_view s) {
    auto [sPart, sRest] = boundedPart(s);
    return std::string(sPart) + sRest;
}

}  // namespace norvex
