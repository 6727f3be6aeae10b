// Typed values built from text: byte layouts and error texts.
#include <gtest/gtest.h>

#include "session/values/NorvexValue.h"
#include "value_testutil.h"

namespace norvex {
namespace {

using testing::causeOf;
using testing::firstLine;
using testing::toHex;

// One row of the table below: a parser, its input and the value it must build. The name becomes
// the suffix of the test name, so it has to be unique in the table and made of letters, digits and
// underscores.
struct ParseCase {
    const char* sName;
    // A plain function pointer, so one test body can run the parsers of different types as long as
    // they share this signature.
    NorvexValue (*parse)(std::string_view);
    // A std::string because some inputs are built at run time, such as 39 nines. The parser gets a
    // view of it, which stays valid since the row outlives the call.
    std::string sInput;
    uint16_t uType;
    const char* sHex;  // expected bytes
    // Stays 0 for NUMBER even when the value has a fraction, because its scale is the first two
    // bytes of sHex: "1.50" expects 00 01 0f here and scale 0.
    uint8_t uScale;    // expected m_uScale
};

class ParseGolden : public ::testing::TestWithParam<ParseCase> {};

// Runs once per row, so a wrong layout fails under its own row name and leaves the other rows
// running.
TEST_P(ParseGolden, BytesAndScale) {
    const ParseCase& c = GetParam();
    const NorvexValue v = c.parse(c.sInput);
    // Stops here on a parse error, with its text in the output: a failed value has its fields
    // zeroed, and the checks below would only add noise.
    ASSERT_TRUE(v.Err().ok()) << v.Err().text();
    EXPECT_TRUE(v.m_bPresent);
    EXPECT_EQ(v.m_uCookedDataType, c.uType);
    EXPECT_EQ(toHex(v.m_abyValue), c.sHex);
    EXPECT_EQ(v.m_uScale, c.uScale);
    // A parsed value leaves the byte count at 0, as its width is that of m_abyValue. A NULL from
    // newNorvexBoundNull() has no bytes and so carries its width in this field.
    EXPECT_EQ(v.m_uByteCount, 0u);
}

// Needs 200 bits with its sign, which is the 25 bytes expected behind the two scale bytes, well
// past what an int128 can hold.
const std::string DIGITS_60(60, '7');

// Worked rows: "123.45" is 12345, hex 3039, and five digits take 4 bytes. NUMBER "1000" loses its
// zeros to become 1 at scale -3, so ff fd 01; "128" is 00 80, since 80 alone would read as -128.
// 2024-02-29 is 124 * 10000 + 229 = 1240229, hex 12eca5. The time 09:05:07 is 7000000 microseconds
// in 4 bytes (6acfc0), then hour and minute. A zone of +05:30 is 15 1e, its hour raised by hex 10
// for plus, while -08:00 is 08 00.
INSTANTIATE_TEST_SUITE_P(
    Values, ParseGolden,
    ::testing::Values(
        // DECIMAL: the unscaled integer, widened to its precision class.
        ParseCase{"dec_123_45", ParseNorvexValueDecimal, "123.45", T_DECIMAL, "00 00 30 39", 2},
        ParseCase{"dec_minus_half", ParseNorvexValueDecimal, "-0.5", T_DECIMAL, "fb", 1},
        ParseCase{"dec_zero", ParseNorvexValueDecimal, "0", T_DECIMAL, "00", 0},
        ParseCase{"dec_plus", ParseNorvexValueDecimal, "+12", T_DECIMAL, "0c", 0},
        ParseCase{"dec_100", ParseNorvexValueDecimal, "100", T_DECIMAL, "00 64", 0},
        ParseCase{"dec_minus_129_p3", ParseNorvexValueDecimal, "-129", T_DECIMAL, "ff 7f", 0},
        ParseCase{"dec_10_digits", ParseNorvexValueDecimal, "1234567890", T_DECIMAL,
                  "00 00 00 00 49 96 02 d2", 0},
        ParseCase{"dec_scale_wider", ParseNorvexValueDecimal, "1.00000", T_DECIMAL, "00 01 86 a0",
                  5},
        ParseCase{"dec_38_digits", ParseNorvexValueDecimal,
                  "99999999999999999999999999999999999999", T_DECIMAL,
                  "4b 3b 4c a8 5a 86 c4 7a 09 8a 22 3f ff ff ff ff", 0},
        ParseCase{"dec_38_digits_neg", ParseNorvexValueDecimal,
                  "-99999999999999999999999999999999999999", T_DECIMAL,
                  "b4 c4 b3 57 a5 79 3b 85 f6 75 dd c0 00 00 00 01", 0},
        // NUMBER: scale (2 bytes, may be negative), then the minimal integer.
        ParseCase{"num_zero", ParseNorvexValueNumber, "0", T_NUMBER, "", 0},
        ParseCase{"num_zero_fraction", ParseNorvexValueNumber, "0.000", T_NUMBER, "", 0},
        ParseCase{"num_1000", ParseNorvexValueNumber, "1000", T_NUMBER, "ff fd 01", 0},
        ParseCase{"num_1_50", ParseNorvexValueNumber, "1.50", T_NUMBER, "00 01 0f", 0},
        ParseCase{"num_minus_128", ParseNorvexValueNumber, "-128", T_NUMBER, "00 00 80", 0},
        ParseCase{"num_minus_half", ParseNorvexValueNumber, "-0.5", T_NUMBER, "00 01 fb", 0},
        ParseCase{"num_leading_zeros", ParseNorvexValueNumber, "007", T_NUMBER, "00 00 07", 0},
        ParseCase{"num_18_digits", ParseNorvexValueNumber, "123456789012345678", T_NUMBER,
                  "00 00 01 b6 9b 4b a6 30 f3 4e", 0},
        ParseCase{"num_minus_32768", ParseNorvexValueNumber, "-32768", T_NUMBER, "00 00 80 00", 0},
        ParseCase{"num_19_digits", ParseNorvexValueNumber, "1234567890123456789", T_NUMBER,
                  "00 00 11 22 10 f4 7d e9 81 15", 0},
        ParseCase{"num_minus_20_digits_scaled", ParseNorvexValueNumber, "-1234567890123456789.5",
                  T_NUMBER, "00 01 ff 54 ab 56 73 14 e0 f5 29", 0},
        ParseCase{"num_38_nines", ParseNorvexValueNumber, "99999999999999999999999999999999999999",
                  T_NUMBER, "00 00 4b 3b 4c a8 5a 86 c4 7a 09 8a 22 3f ff ff ff ff", 0},
        ParseCase{"num_minus_38_nines", ParseNorvexValueNumber,
                  "-99999999999999999999999999999999999999", T_NUMBER,
                  "00 00 b4 c4 b3 57 a5 79 3b 85 f6 75 dd c0 00 00 00 01", 0},
        ParseCase{"num_39_digits_fraction", ParseNorvexValueNumber,
                  "0.00000000000000000000000000000000000001", T_NUMBER, "00 26 01", 0},
        ParseCase{"num_int64_min", ParseNorvexValueNumber, "-9223372036854775808", T_NUMBER,
                  "00 00 80 00 00 00 00 00 00 00", 0},
        ParseCase{"num_int64_max_plus_1", ParseNorvexValueNumber, "9223372036854775808", T_NUMBER,
                  "00 00 00 80 00 00 00 00 00 00 00", 0},
        ParseCase{"num_long_trailing_zeros", ParseNorvexValueNumber, "12345678901234567890.1200",
                  T_NUMBER, "00 02 42 ed 12 3b 0b d8 20 3a 14", 0},
        ParseCase{"num_38_digit_power_of_ten", ParseNorvexValueNumber,
                  "10000000000000000000000000000000000000", T_NUMBER, "ff db 01", 0},
        ParseCase{"num_minus_2_to_64_scaled", ParseNorvexValueNumber, "-18446744073709551616.25",
                  T_NUMBER, "00 02 9b ff ff ff ff ff ff ff e7", 0},
        ParseCase{"num_trailing_zero", ParseNorvexValueNumber, "255.10", T_NUMBER, "00 01 09 f7",
                  0},
        ParseCase{"num_128", ParseNorvexValueNumber, "128", T_NUMBER, "00 00 00 80", 0},
        ParseCase{"num_minus_zero", ParseNorvexValueNumber, "-0.00", T_NUMBER, "", 0},
        // 39 digits: one past the 128-bit fast path, whether or not the value
        // would fit 128 bits.
        ParseCase{"num_39_nines", ParseNorvexValueNumber, std::string(39, '9'), T_NUMBER,
                  "00 00 02 f0 50 fe 93 89 43 ac c4 5f 65 56 7f ff ff ff ff", 0},
        ParseCase{"num_39_nines_neg", ParseNorvexValueNumber, "-" + std::string(39, '9'), T_NUMBER,
                  "00 00 fd 0f af 01 6c 76 bc 53 3b a0 9a a9 80 00 00 00 01", 0},
        ParseCase{"num_2_pow_127", ParseNorvexValueNumber,
                  "170141183460469231731687303715884105728", T_NUMBER,
                  "00 00 00 80 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", 0},
        ParseCase{"num_minus_2_pow_127_minus_1", ParseNorvexValueNumber,
                  "-170141183460469231731687303715884105729", T_NUMBER,
                  "00 00 ff 7f ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff", 0},
        ParseCase{
            "num_60_digits", ParseNorvexValueNumber, DIGITS_60, T_NUMBER,
            "00 00 7b e8 3a e4 bd 06 1a a7 73 35 be 33 78 01 a4 54 37 0c 71 c7 1c 71 c7 1c 71", 0},
        // FLOAT: the double's 8 bytes, most significant first.
        ParseCase{"float_one", ParseNorvexValueFloat, "1", T_FLOAT, "3f f0 00 00 00 00 00 00", 0},
        ParseCase{"float_exp", ParseNorvexValueFloat, "-2.5e2", T_FLOAT, "c0 6f 40 00 00 00 00 00",
                  0},
        ParseCase{"float_plus", ParseNorvexValueFloat, "+0.5", T_FLOAT, "3f e0 00 00 00 00 00 00",
                  0},
        ParseCase{"float_underflow", ParseNorvexValueFloat, "1e-400", T_FLOAT,
                  "00 00 00 00 00 00 00 00", 0},
        // DATE: (year - 1900) * 10000 + month * 100 + day.
        ParseCase{"date_leap", ParseNorvexValueDateInteger, "2024-02-29", T_DATE_INTEGER,
                  "00 12 ec a5", 0},
        ParseCase{"date_1900", ParseNorvexValueDateInteger, "1900-01-01", T_DATE_INTEGER,
                  "00 00 00 65", 0},
        ParseCase{"date_before_1900", ParseNorvexValueDateInteger, "1899-12-31", T_DATE_INTEGER,
                  "ff ff dd bf", 0},
        // PERIOD types: begin then end.
        ParseCase{"period_date", ParseNorvexValuePeriodDate, "2024-02-29,2024-03-01", T_PERIOD_DATE,
                  "00 12 ec a5 00 12 ec ed", 0},
        ParseCase{"period_time", ParseNorvexValuePeriodTime, "09:05:07,10:00:00.5", T_PERIOD_TIME,
                  "00 6a cf c0 09 05 00 07 a1 20 0a 00", 1},
        // The scale follows the text's length, so a one-digit hour counts one
        // fraction digit less.
        ParseCase{"period_time_one_digit_hour", ParseNorvexValuePeriodTime, "9:05:07.12,9:05:07",
                  T_PERIOD_TIME, "00 6c a4 80 09 05 00 6a cf c0 09 05", 1},
        ParseCase{"period_time_truncated_fraction", ParseNorvexValuePeriodTime,
                  "00:00:01.1234567899,00:00:02", T_PERIOD_TIME,
                  "00 11 24 80 00 00 00 1e 84 80 00 00", 10},
        ParseCase{"period_time_tz", ParseNorvexValuePeriodTimeWithTimeZone,
                  "10:00:00+05:30,11:30:00.5-08:00", T_PERIOD_TIME_WITH_TIME_ZONE,
                  "00 00 00 00 0a 00 15 1e 00 07 a1 20 0b 1e 08 00", 1},
        ParseCase{"period_time_tz_minus_zero", ParseNorvexValuePeriodTimeWithTimeZone,
                  "10:00:00-00:30,10:00:01+00:00", T_PERIOD_TIME_WITH_TIME_ZONE,
                  "00 00 00 00 0a 00 00 1e 00 0f 42 40 0a 00 10 00", 0},
        ParseCase{"period_timestamp", ParseNorvexValuePeriodTimestamp,
                  "2024-01-31 23:59:58.25,2024-02-01 00:00:00", T_PERIOD_TIMESTAMP,
                  "03 78 d3 10 07 e8 01 1f 17 3b 00 00 00 00 07 e8 02 01 00 00", 2},
        ParseCase{"period_timestamp_tz", ParseNorvexValuePeriodTimestampWithTimeZone,
                  "2024-01-31 23:59:58+05:30,2024-02-01 00:00:00.000001-08:00",
                  T_PERIOD_TIMESTAMP_WITH_TIME_ZONE,
                  "03 75 02 80 07 e8 01 1f 17 3b 15 1e 00 00 00 01 07 e8 02 01 00 00 08 00", 6}),
    [](const auto& info) { return std::string(info.param.sName); });

// One row for an input that must be refused, with the text of the refusal. Messages are compared
// in full, so a changed wording in a parser has to be changed here as well.
struct ErrorCase {
    const char* sName;
    NorvexValue (*parse)(std::string_view);
    std::string sInput;
    // Holds the offending input as the parser quotes it. For a period that is the failing half,
    // not the whole text: "24:00:00,10:00:00" is reported as 24:00:00.
    std::string sMessage;  // the first line of the error text
    // True for failures found by a nested parser, such as that for dates, times or zone digits,
    // whose own message follows the first line. Checks made on the text as a whole, such as the
    // comma count, add none.
    bool bCause;           // whether a cause follows
};

// Separate from ParseGolden because a refused input is checked for its message and for emptiness,
// not for bytes.
class ParseErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ParseErrors, MessageAndEmptyValue) {
    const ErrorCase& c = GetParam();
    const NorvexValue v = c.parse(c.sInput);
    ASSERT_TRUE(v.Err().isError());
    EXPECT_EQ(firstLine(v.Err().text()), c.sMessage);
    // Compares in both directions: a missing cause fails, and so does one that appears where none
    // is expected.
    EXPECT_EQ(!causeOf(v.Err().text()).empty(), c.bCause) << v.Err().text();
    // A failed constructor leaves every other field zero.
    EXPECT_FALSE(v.m_bPresent);
    // The type code is cleared too, so a failed value cannot be taken for a NULL of the wanted
    // type. This differs from adjustDecimalScale(), which sets an error and keeps the value.
    EXPECT_EQ(v.m_uCookedDataType, 0);
    EXPECT_EQ(v.m_uScale, 0);
    EXPECT_EQ(v.m_uByteCount, 0u);
    EXPECT_TRUE(v.m_abyValue.empty());
}

// Long input is quoted by its first 64 bytes and its full size: a point and 256 ones give the
// point, 63 ones and "(257 bytes)". Syntax is judged before size, so 700 ones and an x are an
// invalid value and not too many digits. The megabyte row counts 1048576 digits before the point
// and one behind it, 1048577 in all. A bad zone is reported with the whole half, a bad date or
// time in front of a zone without that zone.
INSTANTIATE_TEST_SUITE_P(
    Values, ParseErrors,
    ::testing::Values(
        ErrorCase{"dec_two_points", ParseNorvexValueDecimal, "1.2.3",
                  "Value must contain one decimal point at most: 1.2.3", false},
        ErrorCase{"dec_39_digits", ParseNorvexValueDecimal, std::string(39, '9'),
                  "Decimal value is too large: " + std::string(39, '9'), false},
        ErrorCase{"dec_exponent", ParseNorvexValueDecimal, "1e5", "Invalid decimal value 1e5",
                  false},
        ErrorCase{"dec_blank", ParseNorvexValueDecimal, " 1", "Invalid decimal value  1", false},
        ErrorCase{"dec_empty", ParseNorvexValueDecimal, "", "Invalid decimal value ", false},
        ErrorCase{"dec_long_fraction", ParseNorvexValueDecimal, "." + std::string(256, '1'),
                  "Invalid decimal value ." + std::string(63, '1') + "... (257 bytes)", false},
        ErrorCase{"num_two_points", ParseNorvexValueNumber, "1..",
                  "Value must contain one decimal point at most: 1..", false},
        ErrorCase{"num_letters", ParseNorvexValueNumber, "abc", "Invalid decimal value abc", false},
        ErrorCase{"num_lone_sign", ParseNorvexValueNumber, "-", "Invalid decimal value -", false},
        // No NUMBER holds 610 significant digits (a 253-byte integer at most).
        ErrorCase{"num_610_digits", ParseNorvexValueNumber, std::string(610, '7'),
                  "Number value has 610 significant digits, more than the 609 that a NUMBER can "
                  "hold",
                  false},
        ErrorCase{"num_megabyte_of_digits", ParseNorvexValueNumber,
                  "-" + std::string(1 << 20, '3') + ".5",
                  "Number value has 1048577 significant digits, more than the 609 that a NUMBER "
                  "can hold",
                  false},
        ErrorCase{"num_long_invalid", ParseNorvexValueNumber, std::string(700, '1') + "x",
                  "Invalid decimal value " + std::string(64, '1') + "... (701 bytes)", false},
        // The scale travels in 16 bits: no wrapping into another number.
        ErrorCase{"num_scale_out_of_range", ParseNorvexValueNumber, "1" + std::string(32769, '0'),
                  "Invalid decimal value 1" + std::string(63, '0') + "... (32770 bytes)", false},
        ErrorCase{"float_syntax", ParseNorvexValueFloat, "1.5x",
                  "strconv.ParseFloat: parsing \"1.5x\": invalid syntax", false},
        ErrorCase{"float_empty", ParseNorvexValueFloat, "",
                  "strconv.ParseFloat: parsing \"\": invalid syntax", false},
        ErrorCase{"float_overflow", ParseNorvexValueFloat, "1e400",
                  "strconv.ParseFloat: parsing \"1e400\": value out of range", false},
        ErrorCase{"date_not_leap", ParseNorvexValueDateInteger, "2023-02-29",
                  "Invalid date value 2023-02-29", true},
        ErrorCase{"date_one_digit_month", ParseNorvexValueDateInteger, "2024-1-31",
                  "Invalid date value 2024-1-31", true},
        ErrorCase{"date_extra", ParseNorvexValueDateInteger, "2024-01-31x",
                  "Invalid date value 2024-01-31x", true},
        ErrorCase{"period_no_comma", ParseNorvexValuePeriodDate, "2024-01-31",
                  "Period value must contain one comma: 2024-01-31", false},
        ErrorCase{"period_two_commas", ParseNorvexValuePeriodDate, "a,b,c",
                  "Period value must contain one comma: a,b,c", false},
        ErrorCase{"period_blank_after_comma", ParseNorvexValuePeriodDate, "2024-01-01, 2024-01-02",
                  "Invalid date value  2024-01-02", true},
        ErrorCase{"time_bad_hour", ParseNorvexValuePeriodTime, "24:00:00,10:00:00",
                  "Invalid time value 24:00:00", true},
        ErrorCase{"time_one_digit_minute", ParseNorvexValuePeriodTime, "10:0:00,10:00:00",
                  "Invalid time value 10:0:00", true},
        ErrorCase{"time_point_without_digits", ParseNorvexValuePeriodTime, "10:00:00.,10:00:00",
                  "Invalid time value 10:00:00.", true},
        ErrorCase{"timestamp_two_blanks", ParseNorvexValuePeriodTimestamp,
                  "2024-01-01  10:00:00,2024-01-01 10:00:00",
                  "Invalid timestamp value 2024-01-01  10:00:00", true},
        ErrorCase{"tz_one_digit_hour", ParseNorvexValuePeriodTimeWithTimeZone,
                  "10:00:00+5:30,10:00:00+05:30", "Missing time zone 10:00:00+5:30", false},
        ErrorCase{"tz_short", ParseNorvexValuePeriodTimeWithTimeZone, "+5:30,10:00:00+05:30",
                  "Missing time zone +5:30", false},
        ErrorCase{"tz_letter_hour", ParseNorvexValuePeriodTimeWithTimeZone,
                  "10:00:00+ab:30,10:00:00+05:30", "Invalid time zone hour 10:00:00+ab:30", true},
        ErrorCase{"tz_letter_minute", ParseNorvexValuePeriodTimestampWithTimeZone,
                  "2024-01-01 10:00:00+05:x0,2024-01-01 10:00:00+05:30",
                  "Invalid time zone minute 2024-01-01 10:00:00+05:x0", true},
        ErrorCase{"tz_lead_is_checked", ParseNorvexValuePeriodTimestampWithTimeZone,
                  "2024-13-01 10:00:00+05:00,2024-01-01 10:00:00+05:30",
                  "Invalid timestamp value 2024-13-01 10:00:00", true}),
    [](const auto& info) { return std::string(info.param.sName); });

// ParseErrors checks only whether a cause exists; here its wording is checked for three kinds: a
// value out of range, a text that does not fit the layout, and zone digits that are no number.
TEST(ParseCauses, ReadLikeTheTimeParsers) {
    // The text fits the layout, but 2023 is no leap year, so the complaint is about the range of
    // the day.
    EXPECT_EQ(causeOf(ParseNorvexValueDateInteger("2023-02-29").Err().text()),
              "parsing time \"2023-02-29\": day out of range");
    // The month needs two digits. The cause quotes the input, the layout, the rest of the input
    // from the point of failure and the layout part that did not match.
    EXPECT_EQ(causeOf(ParseNorvexValueDateInteger("2024-1-31").Err().text()),
              "parsing time \"2024-1-31\" as \"2006-01-02\": cannot parse \"1-31\" as \"01\"");
    // The second half "x" is no time either, yet the cause concerns "ab": the begin of a period is
    // parsed first and its error is the one kept.
    EXPECT_EQ(causeOf(ParseNorvexValuePeriodTimeWithTimeZone("10:00:00+ab:30,x").Err().text()),
              "parsing \"ab\": invalid syntax");
}

// Counterpart of the row num_scale_out_of_range, which has one zero more and is refused. The two
// together fix the limit from both sides.
TEST(ParseNumber, TrailingZerosIntoNegativeScaleUpToTheLimit) {
    // 1 followed by 32768 zeros is the last scale that fits.
    const NorvexValue v = ParseNorvexValueNumber("1" + std::string(32768, '0'));
    ASSERT_TRUE(v.Err().ok());
    // 80 00 is -32768, the lowest 16-bit scale, and 01 is the integer left once the zeros are
    // gone.
    EXPECT_EQ(toHex(v.m_abyValue), "80 00 01");
}

TEST(ParseNumber, SignificantDigitsUpToWhatANumberHolds) {
    // Leading and trailing zeros are no significant digits.
    const std::string s609 = std::string(609, '1');
    // The third text has 5612 digits and the fourth 3609, but both come down to the same 609 ones.
    // A limit set on the length of the text, before the zeros are removed, would refuse them.
    for (const std::string& s : {s609, "-" + s609, std::string(5000, '0') + s609 + ".000",
                                 s609 + std::string(3000, '0')}) {
        const NorvexValue v = ParseNorvexValueNumber(s);
        // The text is cut because an error message may be long and would swamp the output.
        ASSERT_TRUE(v.Err().ok()) << v.Err().text().substr(0, 100);
        // 2 scale bytes and at most 253 bytes of integer.
        EXPECT_LE(v.m_abyValue.size(), 255u);
    }
    // Going to bytes and back must give the same digits, which a check of the size alone would not
    // show.
    EXPECT_EQ(ParseNorvexValueNumber(s609).String(), s609);
    // The text is far longer than 609 digits, yet only two are significant.
    EXPECT_EQ(ParseNorvexValueNumber(std::string(2000, '0') + "42").String(), "42");
}

// Text values skip the byte layouts above: the characters themselves are the value, and nothing is
// parsed when it is built.
TEST(TextValues, HoldTheTextUnchanged) {
    const NorvexValue v = newNorvexTextValue(T_TIMESTAMP, "2024-01-31 10:00:00.25");
    EXPECT_TRUE(v.m_bPresent);
    EXPECT_EQ(v.m_abyValue.view(), "2024-01-31 10:00:00.25");
    // The scale is taken from the length when asked for: 22 bytes less 19 for the timestamp and 1
    // for the point leave 2.
    EXPECT_EQ(v.Scale(), 2);
}

}  // namespace
}  // namespace norvex
