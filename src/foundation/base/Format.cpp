/*
 * Formats text from a Go-style format string and a list of typed arguments. formatArgs scans the
 * format, gathers the flags, width and precision of each directive in a Spec and gives it with the
 * next argument to formatOne. That picks a conversion by the argument's kind and the verb, and pad
 * brings the result to the requested width. Mistakes in the format do not stop the work: they show
 * up in the output as markers starting with "%!".
 */
#include "foundation/base/Format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "foundation/base/ErrorUtil.h"

namespace norvex {

// A success value becomes Nil and prints as <nil>. A real error becomes a string argument with its
// own copy of the text, so string verbs such as %s and %q work on it.
FmtArg::FmtArg(const Error& e) : m_kind(e ? Kind::Str : Kind::Nil), m_i(0) {
    if (e) {
        m_owned = e.text();
        m_bOwned = true;
    }
}

// The list is rendered once, here, and is plain text from then on: "a" and "b" give [a b], an
// empty list gives []. Elements are not quoted.
FmtArg::FmtArg(const std::vector<std::string>& v) : m_kind(Kind::Text), m_i(0) {
    m_owned = "[";
    for (size_t i = 0; i < v.size(); ++i) {
        if (i) m_owned += ' ';
        m_owned += v[i];
    }
    m_owned += ']';
    m_bOwned = true;
}

namespace {

// One parsed directive. A width or precision of -1 means that none was given, which differs from
// 0: %.0f asks for no decimals, while %f gets the default of six.
struct Spec {
    bool minus = false, plus = false, sharp = false, space = false, zero = false;
    int width = -1;
    int prec = -1;
    char verb = 'v';
};

void pad(std::string& out, std::string_view body, const Spec& sp, bool bNumeric) {
    const int n = static_cast<int>(body.size());
    // An unset width of -1 also ends here, as n is never negative, so the fill computed below is
    // at least 1.
    if (sp.width <= n) {
        out += body;
        return;
    }
    const size_t fill = static_cast<size_t>(sp.width - n);
    // Tested before the zero flag, so left alignment wins: %-05d of 42 gives "42" and three
    // spaces.
    if (sp.minus) {
        out += body;
        out.append(fill, ' ');
    } else if (sp.zero && bNumeric) {
        // Zeros go after a sign.
        size_t signLen = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
        // The sign is written first and the zeros follow it: %06d of -42 has the body "-42" and a
        // fill of 3, which gives -00042.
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
    // Large enough for the longest case, the 64 digits of a 64-bit value in base 2.
    char buf[72];
    auto r = std::to_chars(buf, buf + sizeof buf, u, base);
    // to_chars writes no terminating null, so the end comes from r.ptr.
    std::string s(buf, r.ptr);
    if (upper)
        for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Works on the magnitude and adds the parts from the inside out: precision zeros, then the base
// prefix, then the sign. %#.4x of -255 goes ff, 00ff, 0x00ff, -0x00ff. Another order would put
// zeros before the prefix or the sign.
std::string fmtInteger(bool neg, uint64_t mag, const Spec& sp) {
    std::string digits;
    switch (sp.verb) {
        case 'x': digits = fmtUnsigned(mag, 16, false); break;
        case 'X': digits = fmtUnsigned(mag, 16, true); break;
        case 'o': digits = fmtUnsigned(mag, 8, false); break;
        case 'b': digits = fmtUnsigned(mag, 2, false); break;
        default: digits = fmtUnsigned(mag, 10, false); break;
    }
    if (sp.prec >= 0 && static_cast<int>(digits.size()) < sp.prec)
        digits.insert(0, static_cast<size_t>(sp.prec) - digits.size(), '0');
    if (sp.sharp) {
        if (sp.verb == 'x') digits.insert(0, "0x");
        if (sp.verb == 'X') digits.insert(0, "0X");
        if (sp.verb == 'o') digits.insert(0, "0");
    }
    // A minus sign excludes the other two, and the plus flag wins over the space flag.
    if (neg) return "-" + digits;
    if (sp.plus) return "+" + digits;
    if (sp.space) return " " + digits;
    return digits;
}

// Go's %v of a float64: the shortest text that reads back, in exponent form
// when the exponent is below -4 or at least 6 (so 1e6 prints "1e+06").
std::string fmtFloatV(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
    char buf[64];
    // to_chars without a precision gives the shortest digits that read back to the same value. The
    // scientific form is made first because its exponent decides which form is returned.
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string sci(buf, r.ptr);
    const size_t ePos = sci.find('e');
    int exp = std::stoi(sci.substr(ePos + 1));
    if (exp < -4 || exp >= 6) {
        std::string mant = sci.substr(0, ePos);
        std::string es = std::to_string(exp < 0 ? -exp : exp);
        if (es.size() < 2) es.insert(0, "0");
        // The exponent is rebuilt with a sign and at least two digits. 1234567 has exponent 6 and
        // prints 1.234567e+06, while 123456 has exponent 5 and takes the fixed form below.
        return mant + "e" + (exp < 0 ? "-" : "+") + es;
    }
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

std::string fmtFloat(double d, const Spec& sp) {
    std::string s;
    // %g without a precision means the shortest exact text, as for %v. With a precision it goes to
    // snprintf like the other verbs.
    if (sp.verb == 'v' || ((sp.verb == 'g' || sp.verb == 'G') && sp.prec < 0)) {
        s = fmtFloatV(d);
        if (sp.plus && d >= 0) s.insert(0, "+");
        return s;
    }
    char fmt[16];
    char verb = sp.verb;
    if (verb == 'F') verb = 'f';
    // Builds the C format at run time; %f without a precision becomes %.6f. The width is left out
    // because pad applies it later. formatArgs caps the precision at 100000, so the longest
    // result, such as %+#.100000f, fits in fmt.
    std::snprintf(fmt, sizeof fmt, "%%%s%s.%d%c", sp.plus ? "+" : "", sp.sharp ? "#" : "",
                  sp.prec < 0 ? 6 : sp.prec, verb);
    char buf[512];
    std::snprintf(buf, sizeof buf, fmt, d);
    return buf;
}

std::string hexOf(std::string_view s, bool upper, bool spaced) {
    static const char* lo = "0123456789abcdef";
    static const char* up = "0123456789ABCDEF";
    const char* digits = upper ? up : lo;
    std::string out;
    // Three bytes for each input byte cover two digits and a separator.
    out.reserve(s.size() * 3);
    for (size_t i = 0; i < s.size(); ++i) {
        if (spaced && i) out += ' ';
        // The cast keeps bytes from 0x80 up positive; a negative char would index outside the
        // digit table.
        auto b = static_cast<unsigned char>(s[i]);
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The type names shown in the bad-verb and EXTRA markers.
const char* kindName(FmtArg::Kind k) {
    switch (k) {
        case FmtArg::Kind::Bool: return "bool";
        case FmtArg::Kind::Int: return "int";
        case FmtArg::Kind::Uint: return "uint";
        case FmtArg::Kind::Double: return "float64";
        case FmtArg::Kind::Str: return "string";
        case FmtArg::Kind::Bytes: return "[]uint8";
        case FmtArg::Kind::Text: return "value";
        case FmtArg::Kind::Nil: return "<nil>";
    }
    return "?";
}

// The value without flags, width or precision, as the markers show it. Bytes are listed in
// decimal, so 1 and 255 give [1 255]; formatOne uses that form for %v and %d of bytes too.
std::string plainText(const FmtArg& a) {
    switch (a.kind()) {
        case FmtArg::Kind::Bool: return a.i() ? "true" : "false";
        case FmtArg::Kind::Int: return std::to_string(a.i());
        case FmtArg::Kind::Uint: return std::to_string(a.u());
        case FmtArg::Kind::Double: return fmtFloatV(a.d());
        case FmtArg::Kind::Str:
        case FmtArg::Kind::Text: return std::string(a.s());
        case FmtArg::Kind::Nil: return "<nil>";
        case FmtArg::Kind::Bytes: {
            std::string s = "[";
            bool first = true;
            for (uint8_t b : a.bytes()) {
                if (!first) s += ' ';
                first = false;
                s += std::to_string(b);
            }
            return s + "]";
        }
    }
    return {};
}

// Names the verb, the kind and the value, so the mistake can be found from the output: %d with the
// string hi gives %!d(string=hi). Width and flags are not applied.
void badVerb(std::string& out, const Spec& sp, const FmtArg& a) {
    out += "%!";
    out += sp.verb;
    out += '(';
    out += kindName(a.kind());
    out += '=';
    out += plainText(a);
    out += ')';
}

// Converts one argument. Each kind accepts its own set of verbs and hands other verbs to badVerb,
// except Nil, which writes a shorter marker itself.
void formatOne(std::string& out, const Spec& sp, const FmtArg& a) {
    using K = FmtArg::Kind;
    const char v = sp.verb;
    switch (a.kind()) {
        case K::Bool:
            if (v == 'v' || v == 't') return pad(out, a.i() ? "true" : "false", sp, false);
            return badVerb(out, sp, a);
        case K::Int:
        case K::Uint: {
            const bool neg = a.kind() == K::Int && a.i() < 0;
            // The magnitude is negated in unsigned arithmetic because the lowest int64 has no
            // positive counterpart: -2^63 gives 2^63 here, where negating the signed value would
            // overflow.
            const uint64_t mag = a.kind() == K::Uint ? a.u()
                                 : neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(a.i())
                                       : static_cast<uint64_t>(a.i());
            if (v == 'v' || v == 'd' || v == 'x' || v == 'X' || v == 'o' || v == 'b') {
                Spec s2 = sp;
                // fmtInteger gets a copy with the verb set to d; pad still takes the original, as
                // it reads only the width and flags.
                if (v == 'v') s2.verb = 'd';
                return pad(out, fmtInteger(neg, mag, s2), sp, sp.prec < 0);
            }
            if (v == 'c' || v == 'q') {
                // The number is taken as a code point and encoded as UTF-8, with one to four bytes
                // depending on its size. 0x20AC, for example, takes the three-byte branch and
                // becomes E2 82 AC.
                std::string ch;
                uint32_t cp = static_cast<uint32_t>(mag);
                if (cp < 0x80) {
                    ch += static_cast<char>(cp);
                } else if (cp < 0x800) {
                    ch += static_cast<char>(0xC0 | (cp >> 6));
                    ch += static_cast<char>(0x80 | (cp & 0x3F));
                } else if (cp < 0x10000) {
                    ch += static_cast<char>(0xE0 | (cp >> 12));
                    ch += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                    ch += static_cast<char>(0x80 | (cp & 0x3F));
                } else {
                    ch += static_cast<char>(0xF0 | (cp >> 18));
                    ch += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
                    ch += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                    ch += static_cast<char>(0x80 | (cp & 0x3F));
                }
                if (v == 'c') return pad(out, ch, sp, false);
                std::string q = goQuote(ch);
                // goQuote puts the text in double quotes, and a character literal needs single
                // ones. Its result has at least the two quotes, so front and back exist.
                q.front() = '\'';
                q.back() = '\'';
                return pad(out, q, sp, false);
            }
            if (v == 'e' || v == 'E' || v == 'f' || v == 'F' || v == 'g' || v == 'G')
                return badVerb(out, sp, a);
            return badVerb(out, sp, a);
        }
        case K::Double:
            // The body is padded as a number, so zeros go after the sign: %08.2f of -3.14159 is
            // first -3.14 and then -0003.14.
            if (v == 'v' || v == 'e' || v == 'E' || v == 'f' || v == 'F' || v == 'g' || v == 'G')
                return pad(out, fmtFloat(a.d(), sp), sp, true);
            return badVerb(out, sp, a);
        case K::Str:
        case K::Text: {
            std::string_view s = a.s();
            if (v == 'v' || v == 's') {
                // For strings the precision is an upper limit on the length: %.3s of hello gives
                // hel.
                if (sp.prec >= 0 && static_cast<size_t>(sp.prec) < s.size()) s = s.substr(0, sp.prec);
                return pad(out, s, sp, false);
            }
            if (v == 'q') return pad(out, goQuote(s), sp, false);
            // The space flag separates the bytes: % x of AB gives 41 42.
            if (v == 'x' || v == 'X') return pad(out, hexOf(s, v == 'X', sp.space), sp, false);
            return badVerb(out, sp, a);
        }
        case K::Bytes: {
            auto b = a.bytes();
            // A view of the same bytes, so the text verbs can share the string helpers without a
            // copy.
            std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
            if (v == 'v' || v == 'd') return pad(out, plainText(a), sp, false);
            if (v == 's') return pad(out, s, sp, false);
            if (v == 'q') return pad(out, goQuote(s), sp, false);
            if (v == 'x' || v == 'X') return pad(out, hexOf(s, v == 'X', sp.space), sp, false);
            return badVerb(out, sp, a);
        }
        case K::Nil:
            if (v == 'v' || v == 's') return pad(out, "<nil>", sp, false);
            // The usual kind=value form would only say <nil> twice, so this marker is written by
            // hand: %!d(<nil>).
            out += "%!";
            out += v;
            out += "(<nil>)";
            return;
    }
}

}  // namespace

// Quotes text as a Go string literal: short escapes where Go has them, \x and two hex digits for
// other control bytes and for bytes that are not part of a UTF-8 sequence, and the rest unchanged.
std::string goQuote(std::string_view s) {
    std::string out = "\"";
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '\a': out += "\\a"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\v': out += "\\v"; break;
                case '\\': out += "\\\\"; break;
                case '"': out += "\\\""; break;
                default:
                    if (c < 0x20 || c == 0x7F) {
                        char buf[8];
                        std::snprintf(buf, sizeof buf, "\\x%02x", c);
                        out += buf;
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        // Copy a valid UTF-8 sequence; escape a byte that starts none.
        size_t n = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // The lead byte's top bits give the length: C3 means two bytes, E2 three, F0 four. A
        // sequence running past the end is refused here, before the loop reads its continuation
        // bytes.
        bool valid = n > 0 && i + n <= s.size();
        for (size_t k = 1; valid && k < n; ++k)
            valid = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
        if (valid) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
            // Only the one byte is escaped, and the scan resumes at the next, which may start a
            // valid sequence.
            ++i;
        }
    }
    out += '"';
    return out;
}

// Copies literal text and replaces directives, using up the arguments from left to right. argi
// moves only when a directive really takes an argument, so what is left at the end can be reported
// as extra.
std::string formatArgs(std::string_view f, std::span<const FmtArg> args) {
    std::string out;
    // An estimate to save reallocations, not a limit.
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
        // A format that ends in the middle of a directive is marked: "100%" gives 100%!(NOVERB).
        if (i >= f.size()) {
            out += "%!(NOVERB)";
            break;
        }
        Spec sp;
        // Flags may come in any order and be repeated. A 0 here is a flag and not part of the
        // width, so %08d sets zero and then reads a width of 8.
        for (; i < f.size(); ++i) {
            const char fl = f[i];
            if (fl == '-') sp.minus = true;
            else if (fl == '+') sp.plus = true;
            else if (fl == '#') sp.sharp = true;
            else if (fl == ' ') sp.space = true;
            else if (fl == '0') sp.zero = true;
            else break;
        }
        while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
            sp.width = (sp.width < 0 ? 0 : sp.width) * 10 + (f[i] - '0');
            // Capping after every digit keeps the next multiplication within int, however many
            // digits follow, and bounds the padding. The precision below is capped in the same
            // way.
            if (sp.width > 100000) sp.width = 100000;
            ++i;
        }
        if (i < f.size() && f[i] == '.') {
            ++i;
            // A point without digits counts as precision 0, not as unset.
            sp.prec = 0;
            while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
                sp.prec = sp.prec * 10 + (f[i] - '0');
                if (sp.prec > 100000) sp.prec = 100000;
                ++i;
            }
        }
        if (i >= f.size()) {
            out += "%!(NOVERB)";
            break;
        }
        sp.verb = f[i++];
        // Comes before the argument check, so %% takes no argument and works when none is left.
        // Flags and width before the second % are dropped.
        if (sp.verb == '%') {
            out += '%';
            continue;
        }
        // Scanning goes on after a missing argument: "%d %d" with only 7 gives 7 %!d(MISSING).
        if (argi >= args.size()) {
            out += "%!";
            out += sp.verb;
            out += "(MISSING)";
            continue;
        }
        formatOne(out, sp, args[argi++]);
    }
    // Surplus arguments are listed with kind and value: "%d" with 1 and the string x gives
    // 1%!(EXTRA string=x).
    if (argi < args.size()) {
        out += "%!(EXTRA ";
        for (size_t k = argi; k < args.size(); ++k) {
            if (k > argi) out += ", ";
            out += kindName(args[k].kind());
            out += '=';
            out += plainText(args[k]);
        }
        out += ')';
    }
    return out;
}

}  // namespace norvex
