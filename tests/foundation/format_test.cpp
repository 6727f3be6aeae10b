/*
 * Checks Sprintf by comparing its results with expected strings written out as literals, so an
 * expected value never comes from the formatter under test. Two tables run many formats through
 * it, covering verbs, flags, widths, precisions and the markers left for wrong, missing or extra
 * arguments. Smaller tests cover what a table shows badly: very long outputs, type names attached
 * to a value, and the byte limit of boundedQuote and boundedText. The tests share no state and can
 * run in any order.
 */
#include "base/Format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/ErrorUtil.h"

using namespace norvex;

// The basic verbs, plus the markers that replace an error: a verb without an argument gives
// "%!v(MISSING)", and an argument without a verb is appended as "%!(EXTRA int=1)". Neither case
// throws or drops text.
TEST(Format, GoVerbs) {
    // Both strings are built while the table is initialised, so every Sprintf call has finished
    // before the first comparison. A call that crashes therefore ends the test with no row
    // reported.
    struct Case {
        std::string got, want;
    };
    // 1 needs a leading zero in hex ("01") but not in the decimal list ("[1 171 255]"), so the two
    // forms cannot be confused.
    const std::vector<uint8_t> bytes{1, 0xab, 255};
    // The floating-point rows sit on both sides of the switch to exponent form under %v: 100000
    // stays plain while 1e6 becomes "1e+06", and 0.0001 stays plain while 0.00001 becomes "1e-05".
    const Case cases[] = {
        {Sprintf("%v %d %s", 42, -7, "x"), "42 -7 x"},
        {Sprintf("%v", true), "true"},
        {Sprintf("%x %X %04x", 255, 255u, 10), "ff FF 000a"},
        {Sprintf("%x", bytes), "01abff"},
        {Sprintf("%v", bytes), "[1 171 255]"},
        {Sprintf("%q", std::string("a\"b\n")), "\"a\\\"b\\n\""},
        {Sprintf("%v", 1.5), "1.5"},
        {Sprintf("%v", 1e21), "1e+21"},
        {Sprintf("%v", 1e6), "1e+06"},
        {Sprintf("%v", 100000.0), "100000"},
        {Sprintf("%v", 123456789.0), "1.23456789e+08"},
        {Sprintf("%v", 0.0001), "0.0001"},
        {Sprintf("%v", 0.00001), "1e-05"},
        {Sprintf("%v", -2.5), "-2.5"},
        {Sprintf("%.2f", 3.14159), "3.14"},
        {Sprintf("%5d|%-5d|", 42, 42), "   42|42   |"},
        {Sprintf("%v"), "%!v(MISSING)"},
        {Sprintf("a", 1), "a%!(EXTRA int=1)"},
        {Sprintf("100%%"), "100%"},
        {Sprintf("%v", Error()), "<nil>"},
        {Sprintf("%v", std::vector<std::string>{"a", "b"}), "[a b]"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Only the format string is scanned for verbs. If the inserted text were scanned again, its %v, %d
// and %x would turn into MISSING markers and damage the SQL.
TEST(Format, OutsideTextIsOnlyAValue) {
    const std::string sql = "select '%v %d %x' from t";
    EXPECT_EQ(Sprintf("sql: %v", sql), "sql: select '%v %d %x' from t");
}

// Go's own outputs for the same formats and values (fmt.Sprintf), byte for
// byte: quoting of invalid UTF-8 and of characters that do not print, code
// points, %T and %p, widths and precisions in characters, infinities and NaN.
TEST(Format, GoOutputs) {
    struct Case {
        std::string got, want;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The address is only printed, never read through, so it need not point at anything. 0x1234 is
    // 4660 in decimal, which is what the %d row expects.
    const FmtArg pointer = FmtArg::pointer(reinterpret_cast<const void*>(uintptr_t{0x1234}));
    // Bytes are written as octal escapes because those end after three digits; a hex escape would
    // swallow a following letter such as the b in "a\302\240b". Width counts characters:
    // "\303\244" is one character in two bytes, so %5s adds four spaces. Each invalid byte counts
    // as one character, so the three bytes "\355\240\200" under %4s get one space. The value
    // holding a zero byte is given an explicit length, since a plain literal would end there.
    const Case cases[] = {
        {Sprintf("%q", "\355\240\200"), "\"\\xed\\xa0\\x80\""},
        {Sprintf("%q", "\300\257"), "\"\\xc0\\xaf\""},
        {Sprintf("%q", "\340\200\257"), "\"\\xe0\\x80\\xaf\""},
        {Sprintf("%q", "\365\200\200\200"), "\"\\xf5\\x80\\x80\\x80\""},
        {Sprintf("%q", "\364\220\200\200"), "\"\\xf4\\x90\\x80\\x80\""},
        {Sprintf("%q", "\377"), "\"\\xff\""},
        {Sprintf("%q", "a\344\270"), "\"a\\xe4\\xb8\""},
        {Sprintf("%q", "\302\233[2J"), "\"\\u009b[2J\""},
        {Sprintf("%q", "a\302\240b"), "\"a\\u00a0b\""},
        {Sprintf("%q", "\342\200\250"), "\"\\u2028\""},
        {Sprintf("%q", "\357\273\277"), "\"\\ufeff\""},
        {Sprintf("%q", "\363\240\200\201"), "\"\\U000e0001\""},
        {Sprintf("%q", "\303\244\346\227\245\346\234\254\360\237\230\200"),
         "\"\303\244\346\227\245\346\234\254\360\237\230\200\""},
        {Sprintf("%q", "\357\277\275"), "\"\357\277\275\""},
        {Sprintf("%q", std::string("\177\000\033", 3)), "\"\\x7f\\x00\\x1b\""},
        {Sprintf("%q", "tab\t\"q\"\\ '"), "\"tab\\t\\\"q\\\"\\\\ '\""},
        {Sprintf("%q", std::vector<uint8_t>{0xff, 'a', 0xc2, 0x9b}), "\"\\xffa\\u009b\""},
        {Sprintf("%+q", "\303\244\302\233"), "\"\\u00e4\\u009b\""},
        {Sprintf("%x", "\303\244"), "c3a4"},
        {Sprintf("%c", 0x110000), "\357\277\275"},
        {Sprintf("%c", 0xD800), "\357\277\275"},
        {Sprintf("%c", -1), "\357\277\275"},
        {Sprintf("%c", 0x263A), "\342\230\272"},
        {Sprintf("%c%c", 'A', 0xE4), "A\303\244"},
        {Sprintf("%3c|%-3c|", 0xE4, 0xE4), "  \303\244|\303\244  |"},
        {Sprintf("%q", 0x9B), "'\\u009b'"},
        {Sprintf("%q", int('\'')), "'\\''"},
        {Sprintf("%q", int('"')), "'\"'"},
        {Sprintf("%q", 0xD800), "'\357\277\275'"},
        {Sprintf("%q", 0x110000), "'\357\277\275'"},
        {Sprintf("%q", 0x1F600), "'\360\237\230\200'"},
        {Sprintf("%q", 0xE0001), "'\\U000e0001'"},
        {Sprintf("%T %T %T %T", 1, std::string("s"), 1.5, true), "int string float64 bool"},
        {Sprintf("%T %T %T", std::vector<uint8_t>{1}, nullptr, std::vector<std::string>{"a"}),
         "[]uint8 <nil> []string"},
        {Sprintf("%T %T %T %T", int8_t(1), int16_t(1), int64_t(1), 1u), "int8 int16 int64 uint"},
        {Sprintf("%T %T %T %T", uint8_t(1), uint16_t(1), uint64_t(1), 1.5f),
         "uint8 uint16 uint64 float32"},
        {Sprintf("%d", "hi"), "%!d(string=hi)"},
        {Sprintf("%d", int64_t(-3), 1.5f), "-3%!(EXTRA float32=1.5)"},
        {Sprintf("%p", FmtArg::pointer(nullptr)), "0x0"},
        {Sprintf("%v", FmtArg::pointer(nullptr)), "<nil>"},
        {Sprintf("%p %v %#p %x %d", pointer, pointer, pointer, pointer, pointer),
         "0x1234 0x1234 1234 1234 4660"},
        {Sprintf("%12p|%-8p|", pointer, pointer), "      0x1234|0x1234  |"},
        {Sprintf("%T", pointer), "unsafe.Pointer"},
        {Sprintf("%p %p", 5, "s"), "%!p(int=5) %!p(string=s)"},
        {Sprintf("%5s|%-5s|", "\303\244", "\303\244"), "    \303\244|\303\244    |"},
        {Sprintf("%.1s", "\303\244b"), "\303\244"},
        {Sprintf("%.2s", "\346\227\245\346\234\254\350\252\236"), "\346\227\245\346\234\254"},
        {Sprintf("%.2q", "\303\244\303\266\303\274"), "\"\303\244\303\266\""},
        {Sprintf("%5q", "\303\244"), "  \"\303\244\""},
        {Sprintf("%.1s", "\377\376"), "\377"},
        {Sprintf("%4s", "\355\240\200"), " \355\240\200"},
        {Sprintf("%05s", "\303\244"), "0000\303\244"},
        {Sprintf("%.1x", "ab"), "61"},
        {Sprintf("%6.2v|%.0s|", "\303\244\303\266\303\274", "x"), "    \303\244\303\266||"},
        {Sprintf("%.2s", std::vector<uint8_t>{0xc3, 0xa4, 0xc3, 0xb6, 0xc3, 0xbc}),
         "\303\244\303\266"},
        {Sprintf("%-4v|%4v", "\303\244", "\303\244"), "\303\244   |   \303\244"},
        {Sprintf("%f %f %f", inf, -inf, nan), "+Inf -Inf NaN"},
        {Sprintf("%e %g %v %v", inf, -inf, inf, nan), "+Inf -Inf +Inf NaN"},
        {Sprintf("%5.1f|%06f|%-6f|", nan, inf, nan), "  NaN|  +Inf|NaN   |"},
        {Sprintf("%+f % f %+f % f", nan, nan, inf, inf), "+NaN  NaN +Inf  Inf"},
        {Sprintf("%f %F", -inf, inf), "-Inf +Inf"},
        {Sprintf("% f|%+.1f|%08.3f|%+08.3f", 1.5, 1.5, -3.14159, 3.14159),
         " 1.500000|+1.5|-003.142|+003.142"},
        {Sprintf("%e|%E|%G|%.3g", 123456.789, 1.5, 1e6, 1234.5678),
         "1.234568e+05|1.500000E+00|1E+06|1.23e+03"},
        {Sprintf("%.30f", 0.1), "0.100000000000000005551115123126"},
        {Sprintf("%g|%v|%v", 100000.0, 0.1f, 16777216.0f), "100000|0.1|1.6777216e+07"},
        {Sprintf("%8.2f|%-8.2f|%08.2f", -1.005, 2.5, 2.5), "   -1.00|2.50    |00002.50"},
        {Sprintf("%v", -0.0), "-0"},
        {Sprintf("%100000000d", 1), "%!(NOVERB)%!(EXTRA int=1)"},
        {Sprintf("%.100000000f|", 1.0), "%!(NOVERB)%!(EXTRA float64=1)"},
        {Sprintf("%.f|%.s|", 1.5, "ab"), "2||"},
    };
    // The index, counted from 0, identifies the failing row, as many rows look alike or hold bytes
    // that do not print.
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
}

// Nothing is cut: a precision or width up to Go's limit gives all its digits.
TEST(Format, LongOutputsAreWhole) {
    // 1.0 is exact in binary, so every digit after the point must be zero, whatever the precision.
    EXPECT_EQ(Sprintf("%.100000f", 1.0), "1." + std::string(100000, '0'));
    // The single digit takes one column, leaving 999999 spaces to fill the width of 1000000.
    EXPECT_EQ(Sprintf("%1000000d", 7), std::string(999999, ' ') + "7");
    // 1e300 has 301 digits before the point; with the point and 600 decimals that makes 902
    // characters. Only the length is checked, because the stored double is not exactly 1e300 and
    // its later digits are not zeros.
    EXPECT_EQ(Sprintf("%.600f", 1e300).size(), 301u + 1 + 600);
}

// A value named for "%T" by its maker.
TEST(Format, TypedText) {
    // %T uses up the first argument and prints only its attached name, so "12.50" does not appear;
    // %v then takes the second argument.
    EXPECT_EQ(
        Sprintf("%T %v", FmtArg::typed(FmtArg::text("12.50"), "norvex.Decimal"), FmtArg::text("x")),
        "norvex.Decimal x");
    // Text given no type name still answers %T, with the general name "value".
    EXPECT_EQ(Sprintf("%T", FmtArg::text("x")), "value");
}

// A value cut at QUOTED_BYTES is cut before a character that would not fit
// whole: a 4-byte character that begins 1, 2 or 3 bytes before the cut is
// left out entirely, never shown in part.
TEST(Format, ABoundedQuoteNeverCutsACharacter) {
    const std::string sWide = "\xF0\x9F\x98\x80";  // U+1F600, 4 bytes
    // With QUOTED_BYTES - 3 bytes before it, three of the character's four bytes would fit; with
    // QUOTED_BYTES - 1, only one would.
    for (const size_t nBefore : {QUOTED_BYTES - 3, QUOTED_BYTES - 2, QUOTED_BYTES - 1}) {
        const std::string sValue = std::string(nBefore, 'a') + sWide + "zz";
        // The suffix gives the size of the whole value, not of the part kept: nBefore + 4 + 2
        // bytes here.
        const std::string sRest = "... (" + std::to_string(sValue.size()) + " bytes)";
        // The closing quote comes before the suffix, so the size note cannot be taken for part of
        // the value.
        EXPECT_EQ(boundedQuote(sValue), "\"" + std::string(nBefore, 'a') + "\"" + sRest) << nBefore;
        EXPECT_EQ(boundedText(sValue), std::string(nBefore, 'a') + sRest) << nBefore;
    }
    // Ending at the cut, it stays whole.
    const std::string sFits = std::string(QUOTED_BYTES - 4, 'a') + sWide + "z";
    // The value is QUOTED_BYTES + 1 long, so it is still cut and gets the suffix, but only the
    // final z is lost.
    EXPECT_EQ(boundedText(sFits),
              sFits.substr(0, QUOTED_BYTES) + "... (" + std::to_string(sFits.size()) + " bytes)");
}
