/*
 * Checks the decimal parsers at the edges of their 64-bit ranges and on malformed text, exact
 * error wording included, and checks that upper-casing leaves non-ASCII characters unchanged.
 */
#include <gtest/gtest.h>

#include "session/escape/EscapeText.h"

using namespace norvex;

TEST(EscapeText, DecimalNumbers) {
    EXPECT_EQ(*parseDecimalUnsigned("18446744073709551615", UINT64_MAX), UINT64_MAX);
    EXPECT_EQ(parseDecimalUnsigned("18446744073709551616", UINT64_MAX).error().text(),
              "parsing \"18446744073709551616\": value out of range");
    EXPECT_EQ(parseDecimalUnsigned("", UINT64_MAX).error().text(), "parsing \"\": invalid syntax");
    EXPECT_EQ(parseDecimalUnsigned(" 1", UINT64_MAX).error().text(),
              "parsing \" 1\": invalid syntax");

    // Both int64 limits still parse, with a leading sign or leading zeros allowed. One above
    // INT64_MAX is a range error, while a sign without digits is a syntax error.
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
