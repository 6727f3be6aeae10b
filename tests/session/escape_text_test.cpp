#include <gtest/gtest.h>

#include "session/EscapeText.h"

using namespace norvex;

TEST(EscapeText, HostAndPortParts) {
    struct Case {
        std::string sAddress, sHost, sPort;
    };
    const Case cases[] = {
        {"10.0.0.5:1025", "10.0.0.5", "1025"},
        {"[fe80::1%eth0]:443", "fe80::1%eth0", "443"},
        {"[::1]:", "::1", ""},
        {":80", "", "80"},
        {"host", "", ""},
        {"fe80::1:443", "", ""},
        {"[::1:443", "", ""},
        {"[::1]x:443", "", ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        const HostPort hp = splitHostPort(c.sAddress);
        EXPECT_EQ(hp.sHost, c.sHost) << c.sAddress;
        EXPECT_EQ(hp.sPort, c.sPort) << c.sAddress;
    }
}

TEST(EscapeText, DecimalNumbers) {
    EXPECT_EQ(*parseDecimalUnsigned("18446744073709551615", UINT64_MAX), UINT64_MAX);
    EXPECT_EQ(parseDecimalUnsigned("18446744073709551616", UINT64_MAX).error().text(),
              "parsing \"18446744073709551616\": value out of range");
    EXPECT_EQ(parseDecimalUnsigned("", UINT64_MAX).error().text(), "parsing \"\": invalid syntax");
    EXPECT_EQ(parseDecimalUnsigned(" 1", UINT64_MAX).error().text(),
              "parsing \" 1\": invalid syntax");

    EXPECT_EQ(*parseDecimalSigned("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(*parseDecimalSigned("+9223372036854775807"), INT64_MAX);
    EXPECT_EQ(*parseDecimalSigned("007"), 7);
    EXPECT_EQ(parseDecimalSigned("9223372036854775808").error().text(),
              "parsing \"9223372036854775808\": value out of range");
    EXPECT_EQ(parseDecimalSigned("-").error().text(), "parsing \"-\": invalid syntax");
    EXPECT_EQ(parseDecimalSigned("1.5").error().text(), "parsing \"1.5\": invalid syntax");
}

TEST(EscapeText, UpperCaseIsASCIIOnly) {
    EXPECT_EQ(toUpperASCII("sql_tsi_day é"), "SQL_TSI_DAY é");
}
