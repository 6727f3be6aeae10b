/*
 * Checks the small helpers that other code builds on: fitting text into byte widths, parsing
 * decimal and version numbers, labelling OIDs, turning proxy bypass lists into patterns, and
 * writing durations. Most tests run a table of inputs, with the edge cases next to the plain ones.
 * Bad input is expected to come back as a value, such as an error beside a clamped number, an
 * empty list or a failed match, and not as an exception.
 */
#include "base/Util.h"

#include <gtest/gtest.h>
#include <openssl/objects.h>

using namespace norvex;

namespace {
std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
}  // namespace

TEST(Util, ByteFields) {
    const std::string five =
        "\xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f\xc3\xa9";  // five two-byte characters
    // The text has 10 bytes, and a cut at 9 would split the fifth character. So four whole
    // characters, 8 bytes, are kept and the ninth byte is filled with the pad.
    std::vector<uint8_t> want = bytes(five.substr(0, 8));
    want.push_back(' ');
    EXPECT_EQ(fixedWidthBytes(five, 9, ' '), want);
    EXPECT_TRUE(fixedWidthBytes(five, 0, ' ').empty());
    EXPECT_EQ(fixedWidthBytes("ab", 4, 0), (std::vector<uint8_t>{'a', 'b', 0, 0}));
    // padByteSlice only lengthens: a slice already wider than the width comes back whole, unlike
    // fixedWidthBytes, which cuts.
    EXPECT_EQ(padByteSlice(bytes("abc"), 2, 0), bytes("abc"));
    EXPECT_EQ(padByteSlice(bytes(""), 3, 'x'), bytes("xxx"));

    struct Case {
        std::string in;
        uint64_t limit;
        std::string want;
    };
    // The limit counts bytes, but a cut falls only between characters: "a" plus a 3-byte character
    // needs 4 bytes, so a limit of 3 leaves just "a".
    const Case cases[] = {
        {"abc", 10, "abc"},
        {"\xe2\x82\xac", 2, ""},  // a 3-byte character does not fit 2
        {"\xe2\x82\xac", 3, "\xe2\x82\xac"},
        {"a\xe2\x82\xac", 3, "a"},
        {"\xff\xfe"
         "a",
         2, "\xff\xfe"},          // invalid bytes count as one-byte characters
        {"\xe2\x82", 1, "\xe2"},  // a cut sequence too
        {"\xf0\x9f\x98\x80x", 4, "\xf0\x9f\x98\x80"},
        {"", 5, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(limitWidthUTF8(c.in, c.limit), c.want) << c.in << " " << c.limit;
}

TEST(Util, Parse10) {
    struct Case {
        std::string in;
        uint8_t want;
        const char* err;  // nullptr: no error
    };
    // The two failures differ in value: a number too large gives the type's maximum with a range
    // error, anything that is not purely digits gives 0 with a syntax error. Signs and blanks
    // count as syntax errors, leading zeros do not.
    const Case cases[] = {
        {"0", 0, nullptr},
        {"255", 255, nullptr},
        {"007", 7, nullptr},
        {"256", 255, "parsing \"256\": value out of range"},
        {"99999999999999999999999", 255, "parsing \"99999999999999999999999\": value out of range"},
        {"-1", 0, "parsing \"-1\": invalid syntax"},
        {" 1", 0, "parsing \" 1\": invalid syntax"},
        {"+1", 0, "parsing \"+1\": invalid syntax"},
        {"", 0, "parsing \"\": invalid syntax"},
        {"1a", 0, "parsing \"1a\": invalid syntax"},
    };
    for (const auto& c : cases) {
        const auto r = parse10Uint8(c.in);
        EXPECT_EQ(r.value, c.want) << c.in;
        EXPECT_EQ(r.err.text(), c.err ? c.err : "") << c.in;
    }
    // The clamped result equals the legal value 65535, so only the error tells the two apart;
    // callers must look at it.
    EXPECT_EQ(parse10Uint16("65536").value, 65535);
    EXPECT_TRUE(parse10Uint16("65536").err);
    EXPECT_EQ(parse10Uint16("65535").value, 65535);
    EXPECT_FALSE(parse10Uint16("65535").err);
    EXPECT_EQ(parse10Uint32("4294967296").value, 4294967295u);
    EXPECT_TRUE(parse10Uint32("4294967296").err);
    EXPECT_EQ(parse10Uint32("4294967295").value, 4294967295u);
}

TEST(Util, VersionNumbers) {
    using V = std::vector<uint32_t>;
    // Each run of digits is one number and all other bytes just separate, so text without digits
    // gives an empty list. A run too large for 32 bits is clamped, not dropped.
    EXPECT_EQ(parseAllUint32("17.20.03.11"), (V{17, 20, 3, 11}));
    EXPECT_EQ(parseAllUint32("abc"), V{});
    EXPECT_EQ(parseAllUint32(""), V{});
    EXPECT_EQ(parseAllUint32("99999999999"), V{4294967295u});
    // The literal is split because a hex escape takes in all hex digits that follow; unsplit, the
    // 3 would become part of the escape.
    EXPECT_EQ(parseAllUint32("  v1 - 2\xff"
                             "3 "),
              (V{1, 2, 3}));
    // The arguments are digits per part and number of parts: 17 * 10000 + 20 * 100 + 3 = 172003.
    // The fourth part is ignored, and missing parts count as zero, as the next line shows.
    EXPECT_EQ(composeParseAllUint32("17.20.03.11", 2, 3), 172003u);
    EXPECT_EQ(composeParseAllUint32("17", 2, 3), 170000u);
    EXPECT_EQ(composeParseAllUint32("none", 2, 3), 0u);
    EXPECT_EQ(composeParseAllUint32("1.2", 2, 0), 0u);
    // 32-bit arithmetic wraps, the power too: 10^10 mod 2^32 = 1410065408.
    EXPECT_EQ(composeParseAllUint32("1.0", 10, 2), 1410065408u);
}

TEST(Util, FormatOID) {
    EXPECT_EQ(formatOID("2.5.29.17"), "2.5.29.17 CertificateExtension-SubjectAlternativeName");
    EXPECT_EQ(formatOID("1.2.840.113549.1.1.11"), "1.2.840.113549.1.1.11");
    // The 1 makes OpenSSL accept only the dotted form, not a name. The object belongs to the
    // caller, hence the free below.
    ASN1_OBJECT* o = OBJ_txt2obj("2.5.4.3", 1);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(formatOID(o), "2.5.4.3 X500-CommonName");
    ASN1_OBJECT_free(o);
}

TEST(Util, ProxyBypass) {
    // Each star becomes ".+", which needs at least one character, while dots and brackets are
    // escaped to stand for themselves. The bar stays as the separator of alternatives.
    const std::string sDefault = convertProxyBypassHostsToRegex("localhost|127.*|[::1]");
    EXPECT_EQ(sDefault, R"(localhost|127\..+|\[::1\])");
    EXPECT_EQ(convertProxyBypassHostsToRegex("*.example.com"), R"(.+\.example\.com)");
    struct Case {
        std::string host;
        bool want;
    };
    // Every alternative is anchored at both ends.
    const Case cases[] = {
        {"localhost", true},
        {"LOCALHOST", true},
        {"127.0.0.1", true},
        {"[::1]", true},
        {"localhost.example.com", false},
        {"db127.x.example", false},
        {"x[::1]", false},
        {"127.", false},
        {"example.com", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(matchesPatternIgnoreCase(c.host, sDefault), c.want) << c.host;
    EXPECT_TRUE(matchesPatternIgnoreCase("db.EXAMPLE.com",
                                         convertProxyBypassHostsToRegex("*.example.com")));
    // The star needs text before the dot, so the bare domain is not covered by its own wildcard.
    EXPECT_FALSE(
        matchesPatternIgnoreCase("example.com", convertProxyBypassHostsToRegex("*.example.com")));
    // A pattern that does not compile counts as no match.
    EXPECT_FALSE(matchesPatternIgnoreCase("anything", "(unclosed"));
    EXPECT_FALSE(matchesPatternIgnoreCase("a", "a)|(b"));  // cannot escape the group
}

TEST(Util, Durations) {
    using namespace std::chrono;
    struct Case {
        nanoseconds d;
        std::string want;
    };
    // Rounding goes to the nearest millisecond, with ties to the even one: 1.5 gives 2 and 2.5
    // also gives 2, but one nanosecond more gives 3.
    const Case cases[] = {
        {milliseconds(1500), "1500 ms"}, {nanoseconds(0), "0 ms"},
        {seconds(-2), "-2000 ms"},       {nanoseconds(500000), "0 ms"},
        {nanoseconds(1500000), "2 ms"},  {nanoseconds(2500000), "2 ms"},
        {nanoseconds(2500001), "3 ms"},  {hours(2), "7200000 ms"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want) << c.d.count();
    // A default-made time point stands for no deadline and is not reported as long expired.
    EXPECT_EQ(formatTimeout(SteadyTime{}), "reset");
    const std::string sPast = formatTimeout(steady_clock::now() - seconds(3));
    // The prefix leaves the last digit open, since some time passes between the two clock reads:
    // 3000 to 3009 ms fit.
    EXPECT_TRUE(sPast.starts_with("expired 300")) << sPast;
    EXPECT_TRUE(sPast.ends_with(" ms ago")) << sPast;
    const std::string sAhead = formatTimeout(steady_clock::now() + seconds(60));
    // Time runs on before the text is made, so slightly under 60000 ms is normal; the exact value
    // appears only when rounding reaches it.
    EXPECT_TRUE(sAhead.starts_with("59") || sAhead.starts_with("60000")) << sAhead;
    EXPECT_TRUE(formatElapsed(steady_clock::now()).ends_with(" ms"));
}
