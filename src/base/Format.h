// Go-style formatting of message and log texts.
//
// Every message and log text of the driver is written with a format text and
// arguments: "%v" gives an argument's plain text form, "%d" a decimal integer,
// "%s" a text, "%x"/"%X" hexadecimal, "%q" a quoted text, "%t" a boolean,
// "%f"/"%e"/"%g" floating point, "%c" a character, "%T" the argument's Go type
// name, "%p" an address, "%%" a percent sign; flags "-", "+", "#", " ", "0",
// a width and a precision (both counted in characters) work as in Go. Outside text
// (server messages, SQL, file names) is only ever passed as an argument, never
// as the format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace norvex {

class Error;

// One argument of a format: a view of the caller's value, valid for one call.
class FmtArg {
  public:
    enum class Kind { Bool, Int, Uint, Double, Str, Bytes, Text, Nil, Pointer };

    // Each C++ type carries the name Go gives the matching type, for "%T" and
    // for the "%!verb(type=value)" and EXTRA texts.
    FmtArg(bool b) : m_kind(Kind::Bool), m_i(b) {}
    FmtArg(char c) : m_kind(Kind::Int), m_i(c), m_sType("int32") {}
    FmtArg(signed char v) : m_kind(Kind::Int), m_i(v), m_sType("int8") {}
    FmtArg(short v) : m_kind(Kind::Int), m_i(v), m_sType("int16") {}
    FmtArg(int v) : m_kind(Kind::Int), m_i(v) {}
    FmtArg(long v) : m_kind(Kind::Int), m_i(v), m_sType("int64") {}
    FmtArg(long long v) : m_kind(Kind::Int), m_i(v), m_sType("int64") {}
    FmtArg(unsigned char v) : m_kind(Kind::Uint), m_u(v), m_sType("uint8") {}
    FmtArg(unsigned short v) : m_kind(Kind::Uint), m_u(v), m_sType("uint16") {}
    FmtArg(unsigned int v) : m_kind(Kind::Uint), m_u(v) {}
    FmtArg(unsigned long v) : m_kind(Kind::Uint), m_u(v), m_sType("uint64") {}
    FmtArg(unsigned long long v) : m_kind(Kind::Uint), m_u(v), m_sType("uint64") {}
    // A float keeps its own shortest text: 0.1f prints "0.1", not its double's digits.
    FmtArg(float v) : m_kind(Kind::Double), m_d(v), m_sType("float32") {}
    FmtArg(double v) : m_kind(Kind::Double), m_d(v) {}
    FmtArg(const char* s) : m_kind(s ? Kind::Str : Kind::Nil), m_s(s ? s : "") {}
    FmtArg(std::string_view s) : m_kind(Kind::Str), m_s(s) {}
    FmtArg(const std::string& s) : m_kind(Kind::Str), m_s(s) {}
    FmtArg(std::nullptr_t) : m_kind(Kind::Nil) {}
    // Byte strings print as Go prints a []byte: "[1 2 3]" with %v, hex with %x.
    FmtArg(std::span<const uint8_t> b) : m_kind(Kind::Bytes), m_b(b) {}
    FmtArg(const std::vector<uint8_t>& b) : m_kind(Kind::Bytes), m_b(b) {}
    // An error prints its text; no error prints "<nil>".
    FmtArg(const Error& e);
    // A list of texts prints as Go prints a []string: "[a b c]".
    FmtArg(const std::vector<std::string>& v);

    // Any other pointer would silently become a bool.
    template <class T>
    FmtArg(const T*) = delete;

    // Values that are already text in their %v form (records, lists): the
    // text is kept by the argument itself.
    static FmtArg text(std::string s) {
        FmtArg a(std::string_view{});
        a.m_kind = Kind::Text;
        a.m_owned = std::move(s);
        a.m_bOwned = true;
        return a;
    }

    // An address, for "%p" (and "%v", "%x", "%d" as Go prints a pointer).
    static FmtArg pointer(const void* p) {
        FmtArg a(reinterpret_cast<uintptr_t>(p));
        a.m_kind = Kind::Pointer;
        a.m_sType = "unsafe.Pointer";
        return a;
    }

    // a with the type name "%T" prints for it; sTypeName must outlive the call
    // (a literal or a static table's name).
    static FmtArg typed(FmtArg a, std::string_view sTypeName) {
        a.m_sType = sTypeName;
        return a;
    }

    Kind kind() const { return m_kind; }
    int64_t i() const { return m_i; }
    uint64_t u() const { return m_u; }
    double d() const { return m_d; }
    std::string_view s() const { return m_bOwned ? std::string_view(m_owned) : m_s; }
    std::span<const uint8_t> bytes() const { return m_b; }
    // The Go type name: "int", "string", "[]uint8", "<nil>"...
    std::string_view typeName() const;

  private:
    Kind m_kind;
    union {
        int64_t m_i;
        uint64_t m_u;
        double m_d;
    };
    std::string_view m_s;
    std::span<const uint8_t> m_b;
    std::string m_owned;  // for values that had to be turned into text first
    bool m_bOwned = false;
    std::string_view m_sType;  // empty: the kind's own name
};

// Formats with Go's rules; a missing argument gives "%!v(MISSING)", an extra
// one "%!(EXTRA ...)", as Go writes them.
std::string formatArgs(std::string_view sFormat, std::span<const FmtArg> args);

template <class... A>
std::string Sprintf(std::string_view sFormat, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
        return formatArgs(sFormat, {});
    } else {
        const FmtArg a[] = {FmtArg(args)...};
        return formatArgs(sFormat, std::span<const FmtArg>(a, sizeof...(A)));
    }
}

// Go's quoting of a text (strconv.Quote), as "%q" writes it: invalid UTF-8
// byte by byte as \xNN, characters that do not print as \uNNNN or
// \UNNNNNNNN. bAsciiOnly escapes every character past U+007E as well ("%+q").
std::string goQuote(std::string_view s, bool bAsciiOnly = false);

// A value from a caller, a file or the server as an error shows it: whole up
// to QUOTED_BYTES bytes; a longer one as its first QUOTED_BYTES bytes (cut
// before a character that would not fit whole) followed by "... (N bytes)",
// so that no error grows with the value. boundedQuote quotes that part as %q
// does, boundedText shows it as it is.
inline constexpr size_t QUOTED_BYTES = 64;
std::string boundedQuote(std::string_view s);
std::string boundedText(std::string_view s);

}  // namespace norvex
