// Text forms and host values of typed values, for every type family.
#include <gtest/gtest.h>

#include <cmath>

#include "session/values/HostValue.h"
#include "session/values/NorvexValue.h"
#include "support/HostValueTestAccess.h"
#include "support/SharedBytesTestAccess.h"
#include "value_testutil.h"

namespace norvex {
namespace {

using testing::hexShared;

// Feeds stored bytes, a type code and a scale into a NorvexValue and pins the two things a caller
// can get out of it: its text and its host value. The bulk is a table of TextCase rows that one
// parameterised test body walks, so covering another layout means adding a row. The plain tests
// after the table cover what a row can't express: nulls, storage shared between a typed value and
// its host value, kind names, type names and the printing of untyped host values. The tests share
// no state and can run in any order.
struct TextCase {
    // Becomes the suffix of the generated test's name, so it must be unique in the table and hold
    // only letters, digits and underscores; gtest rejects other names.
    const char* sName;
    uint16_t uType;
    // The stored bytes, most significant byte first for numbers: "ff fe" as SMALLINT is 0xFFFE,
    // which is -2 in two's complement. An empty string stands for a value with no bytes, which is
    // not the same as NULL.
    const char* sHex;
    // Moves the decimal point for DECIMAL: "ff 85" is -123, and scale 5 makes it -.00123. For
    // period times and timestamps, zero drops the fraction and a nonzero scale prints it. NUMBER
    // rows leave it 0 because their first two bytes carry the scale.
    uint8_t uScale;
    std::string sText;   // String()
    HostValue expected;  // AsHostType()
};

// Needs no setup of its own; the parameter holds everything a test uses.
class TextGolden : public ::testing::TestWithParam<TextCase> {};

// Runs once for each table row. The text and host value are checked separately because they can
// differ in kind: a BYTE of 0a ff has the text "0aff" but hands the host two raw bytes.
TEST_P(TextGolden, TextFormAndHostValue) {
    const TextCase& c = GetParam();
    const NorvexValue v(c.uType, hexShared(c.sHex), c.uScale);
    // For floats this also pins what a numeric comparison would miss: -0.0 equals 0.0 as a double,
    // but the text must be "-0".
    EXPECT_EQ(v.String(), c.sText);
    const HostValue h = v.AsHostType();
    // The NaN row passes only while HostValue's equality treats two NaNs as equal, unlike == on
    // plain doubles. The message adds the kind, since a string and a byte value could otherwise
    // look alike in a failure.
    EXPECT_EQ(h, c.expected) << h.kindName() << " " << h.toString();
    // The "%v" form of a typed value is its text form.
    EXPECT_EQ(HostValue(v).toString(), c.sText);
}

// Builds the expected value as bytes rather than text, so a row using it fails if AsHostType()
// returns the hexadecimal string instead.
HostValue bytesOf(const char* sHex) { return HostValue(hexShared(sHex)); }

// Worked rows: NUMBER "00 02 00 96" has scale 2 and digits 150, giving 1.50; "ff fe 07" has scale
// -2, giving 700. An integer date is yyyymmdd less 19000000: 0x0012eca5 is 1240229, so 20240229,
// and dates before 1900 are negative. A period time starts with microseconds, then hour and
// minute: 0x006acfc0 is 7000000, so 7 seconds after 09:05. A zone hour has 16 added when the
// offset is positive: 0x15 is 21, so +05, while 0x08 is -08. Bytes whose length doesn't match the
// layout fall back to hexadecimal text.
INSTANTIATE_TEST_SUITE_P(
    Values, TextGolden,
    ::testing::Values(
        // Integers.
        TextCase{"byteint", T_BYTEINT, "80", 0, "-128", HostValue(int8_t(-128))},
        TextCase{"smallint", T_SMALLINT, "ff fe", 0, "-2", HostValue(int16_t(-2))},
        TextCase{"integer", T_INTEGER, "7f ff ff ff", 0, "2147483647",
                 HostValue(int32_t(2147483647))},
        TextCase{"bigint", T_BIGINT, "80 00 00 00 00 00 00 00", 0, "-9223372036854775808",
                 HostValue(int64_t(INT64_MIN))},
        // FLOAT: shortest text, exponent form outside 1e-4 .. 1e6.
        TextCase{"float_million", T_FLOAT, "41 2e 84 80 00 00 00 00", 0, "1e+06", HostValue(1e6)},
        TextCase{"float_123456", T_FLOAT, "40 fe 24 00 00 00 00 00", 0, "123456",
                 HostValue(123456.0)},
        TextCase{"float_1234567", T_FLOAT, "41 32 d6 87 00 00 00 00", 0, "1.234567e+06",
                 HostValue(1234567.0)},
        TextCase{"float_small", T_FLOAT, "3f 1a 36 e2 eb 1c 43 2d", 0, "0.0001", HostValue(0.0001)},
        TextCase{"float_smaller", T_FLOAT, "3e e4 f8 b5 88 e3 68 f1", 0, "1e-05", HostValue(1e-05)},
        TextCase{"float_neg", T_FLOAT, "bf f8 00 00 00 00 00 00", 0, "-1.5", HostValue(-1.5)},
        TextCase{"float_neg_zero", T_FLOAT, "80 00 00 00 00 00 00 00", 0, "-0", HostValue(-0.0)},
        TextCase{"float_inf", T_FLOAT, "7f f0 00 00 00 00 00 00", 0, "+Inf", HostValue(INFINITY)},
        TextCase{"float_neg_inf", T_FLOAT, "ff f0 00 00 00 00 00 00", 0, "-Inf",
                 HostValue(-INFINITY)},
        TextCase{"float_nan", T_FLOAT, "7f f8 00 00 00 00 00 00", 0, "NaN",
                 HostValue(std::nan(""))},
        // DECIMAL and NUMBER: exact decimal texts, no 0 before the point.
        TextCase{"decimal_neg", T_DECIMAL, "ff 85", 5, "-.00123", HostValue("-.00123")},
        TextCase{"decimal_123_45", T_DECIMAL, "00 00 30 39", 2, "123.45", HostValue("123.45")},
        TextCase{"decimal_05", T_DECIMAL, "05", 2, ".05", HostValue(".05")},
        TextCase{"decimal_neg_half", T_DECIMAL, "fb", 1, "-.5", HostValue("-.5")},
        TextCase{"decimal_zero", T_DECIMAL, "00 00", 2, ".00", HostValue(".00")},
        TextCase{"decimal_38", T_DECIMAL, "4b 3b 4c a8 5a 86 c4 7a 09 8a 22 3f ff ff ff ff", 0,
                 "99999999999999999999999999999999999999",
                 HostValue("99999999999999999999999999999999999999")},
        TextCase{"number_1_50", T_NUMBER, "00 02 00 96", 0, "1.50", HostValue("1.50")},
        TextCase{"number_700", T_NUMBER, "ff fe 07", 0, "700", HostValue("700")},
        TextCase{"number_zero", T_NUMBER, "", 0, "0", HostValue("0")},
        TextCase{"number_1000", T_NUMBER, "ff fd 01", 0, "1000", HostValue("1000")},
        TextCase{"number_big", T_NUMBER,
                 "00 00 7b e8 3a e4 bd 06 1a a7 73 35 be 33 78 01 a4 54 37 0c 71 c7 1c 71 c7 1c 71",
                 0, std::string(60, '7'), HostValue(std::string(60, '7'))},
        TextCase{"number_39_nines", T_NUMBER,
                 "00 00 02 f0 50 fe 93 89 43 ac c4 5f 65 56 7f ff ff ff ff", 0,
                 std::string(39, '9'), HostValue(std::string(39, '9'))},
        TextCase{"number_2_pow_127_scaled", T_NUMBER,
                 "00 27 00 80 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", 0,
                 ".170141183460469231731687303715884105728",
                 HostValue(".170141183460469231731687303715884105728")},
        TextCase{"number_big_negative_scaled", T_NUMBER,
                 "00 03 84 17 c5 1b 42 f9 e5 58 8c ca 41 cc 87 fe 5b ab c8 f3 8e 38 e3 8e 38 e3 8f",
                 0, "-" + std::string(57, '7') + ".777",
                 HostValue("-" + std::string(57, '7') + ".777")},
        // Dates, times and timestamps.
        TextCase{"date_integer", T_DATE_INTEGER, "00 12 ec a5", 0, "2024-02-29",
                 HostValue("2024-02-29")},
        TextCase{"date_before_1900", T_DATE_INTEGER, "ff ff dd bf", 0, "1899-12-31",
                 HostValue("1899-12-31")},
        TextCase{"date_ansi", T_DATE_ANSI, "32 30 32 34 2d 30 31 2d 33 31", 0, "2024-01-31",
                 HostValue("2024-01-31")},
        TextCase{"time", T_TIME, "31 30 3a 30 30 3a 30 30", 0, "10:00:00", HostValue("10:00:00")},
        TextCase{"time_tz", T_TIME_WITH_TIME_ZONE, "31 30 3a 30 30 3a 30 30 2b 30 35 3a 33 30", 0,
                 "10:00:00+05:30", HostValue("10:00:00+05:30")},
        TextCase{"timestamp", T_TIMESTAMP,
                 "32 30 32 34 2d 30 31 2d 33 31 20 31 30 3a 30 30 3a 30 30", 0,
                 "2024-01-31 10:00:00", HostValue("2024-01-31 10:00:00")},
        TextCase{"timestamp_tz", T_TIMESTAMP_WITH_TIME_ZONE,
                 "32 30 32 34 2d 30 31 2d 33 31 20 31 30 3a 30 30 3a 30 30 2d 30 38 3a 30 30", 0,
                 "2024-01-31 10:00:00-08:00", HostValue("2024-01-31 10:00:00-08:00")},
        // Intervals are text.
        TextCase{"interval_day_to_second", T_INTERVAL_DAY_TO_SECOND,
                 "20 20 35 20 31 30 3a 32 30 3a 33 30 2e 35", 0, "  5 10:20:30.5",
                 HostValue("  5 10:20:30.5")},
        TextCase{"interval_year", T_INTERVAL_YEAR, "2d 31 32", 0, "-12", HostValue("-12")},
        // Periods: six fraction digits whatever the scale.
        TextCase{"period_date", T_PERIOD_DATE, "00 12 ec a5 00 12 ec ed", 0,
                 "2024-02-29,2024-03-01", HostValue("2024-02-29,2024-03-01")},
        TextCase{"period_time_scaled", T_PERIOD_TIME, "00 6a cf c0 09 05 00 07 a1 20 0a 00", 1,
                 "09:05:07.000000,10:00:00.500000", HostValue("09:05:07.000000,10:00:00.500000")},
        TextCase{"period_time_unscaled", T_PERIOD_TIME, "00 6a cf c0 09 05 00 07 a1 20 0a 00", 0,
                 "09:05:07,10:00:00", HostValue("09:05:07,10:00:00")},
        TextCase{"period_time_tz", T_PERIOD_TIME_WITH_TIME_ZONE,
                 "00 00 00 00 0a 00 15 1e 00 07 a1 20 0b 1e 08 00", 1,
                 "10:00:00.000000+05:30,11:30:00.500000-08:00",
                 HostValue("10:00:00.000000+05:30,11:30:00.500000-08:00")},
        TextCase{"period_time_tz_minus_zero_reads_plus", T_PERIOD_TIME_WITH_TIME_ZONE,
                 "00 00 00 00 0a 00 00 1e 00 0f 42 40 0a 00 10 00", 0,
                 "10:00:00+00:30,10:00:01+00:00", HostValue("10:00:00+00:30,10:00:01+00:00")},
        TextCase{"period_timestamp", T_PERIOD_TIMESTAMP,
                 "03 78 d3 10 07 e8 01 1f 17 3b 00 00 00 00 07 e8 02 01 00 00", 2,
                 "2024-01-31 23:59:58.250000,2024-02-01 00:00:00.000000",
                 HostValue("2024-01-31 23:59:58.250000,2024-02-01 00:00:00.000000")},
        TextCase{"period_timestamp_tz", T_PERIOD_TIMESTAMP_WITH_TIME_ZONE,
                 "03 75 02 80 07 e8 01 1f 17 3b 15 1e 00 00 00 00 07 e8 02 01 00 00 08 00", 0,
                 "2024-01-31 23:59:58+05:30,2024-02-01 00:00:00-08:00",
                 HostValue("2024-01-31 23:59:58+05:30,2024-02-01 00:00:00-08:00")},
        // Character and large-object text.
        TextCase{"char_keeps_blanks", T_CHAR, "61 62 20 20", 0, "ab  ", HostValue("ab  ")},
        TextCase{"varchar_utf8", T_VARCHAR, "c3 a9 74 c3 a9", 0, "\xc3\xa9t\xc3\xa9",
                 HostValue("\xc3\xa9t\xc3\xa9")},
        TextCase{"long_varchar", T_LONG_VARCHAR, "78", 0, "x", HostValue("x")},
        TextCase{"clob_inline", T_CLOB_AS_INLINE, "6c 6f 62", 0, "lob", HostValue("lob")},
        TextCase{"xml", T_XML, "3c 61 2f 3e", 0, "<a/>", HostValue("<a/>")},
        TextCase{"json", T_JSON, "7b 7d", 0, "{}", HostValue("{}")},
        // Binary types: hexadecimal text, bytes as host value.
        TextCase{"byte", T_BYTE, "0a ff", 0, "0aff", bytesOf("0a ff")},
        TextCase{"varbyte_empty", T_VARBYTE, "", 0, "", bytesOf("")},
        TextCase{"long_varbyte", T_LONG_VARBYTE, "00", 0, "00", bytesOf("00")},
        TextCase{"blob_inline", T_BLOB_AS_INLINE, "de ad", 0, "dead", bytesOf("de ad")},
        TextCase{"blob_locator", T_BLOB_AS_LOCATOR, "01 02", 0, "0102", bytesOf("01 02")},
        TextCase{"clob_locator", T_CLOB_AS_LOCATOR, "03", 0, "03", bytesOf("03")},
        TextCase{"xml_locator", T_XML_AS_LOCATOR, "04", 0, "04", bytesOf("04")},
        TextCase{"json_locator", T_JSON_AS_LOCATOR, "05", 0, "05", bytesOf("05")},
        // Deferred LOBs and the other binary forms: hexadecimal text as host value.
        TextCase{"blob_deferred", T_BLOB_AS_DEFERRED, "00 00 00 07", 0, "00000007",
                 HostValue("00000007")},
        TextCase{"clob_deferred", T_CLOB_AS_DEFERRED, "00 00 00 08", 0, "00000008",
                 HostValue("00000008")},
        TextCase{"json_deferred", T_JSON_AS_DEFERRED, "0a", 0, "0a", HostValue("0a")},
        TextCase{"graphic", T_GRAPHIC, "00 41", 0, "0041", HostValue("0041")},
        TextCase{"dataset_csv", T_DATASET_CSV, "61 2c 62", 0, "612c62", HostValue("612c62")},
        // Unknown codes print their bytes in hexadecimal.
        TextCase{"unknown", 998, "ab cd", 0, "abcd", HostValue("abcd")},
        // Bytes shorter or longer than the type's layout are never read past.
        TextCase{"short_integer", T_INTEGER, "00 01", 0, "0001", HostValue("0001")},
        TextCase{"long_smallint", T_SMALLINT, "00 01 02", 0, "000102", HostValue("000102")},
        TextCase{"short_float", T_FLOAT, "3f", 0, "3f", HostValue("3f")},
        TextCase{"empty_decimal", T_DECIMAL, "", 2, "", HostValue("")},
        TextCase{"number_scale_only", T_NUMBER, "00 02", 0, "0002", HostValue("0002")},
        TextCase{"number_one_byte", T_NUMBER, "05", 0, "05", HostValue("05")},
        TextCase{"short_period_time", T_PERIOD_TIME, "00 00 00 00 0a", 0, "000000000a",
                 HostValue("000000000a")},
        TextCase{"short_period_timestamp_tz", T_PERIOD_TIMESTAMP_WITH_TIME_ZONE,
                 "03 75 02 80 07 e8 01 1f", 0, "0375028007e8011f", HostValue("0375028007e8011f")}),
    [](const auto& info) { return std::string(info.param.sName); });

// NULL differs from an empty value: the varbyte_empty row prints an empty text and yields a byte
// value, while a null prints the word NULL and yields a host value with nothing in it.
TEST(NullValues, PrintNullAndHaveNoHostValue) {
    // The cast on 998 is needed because a braced list in a range-for must have a single element
    // type. 998 is a code with no known type, showing that the null check comes before the type's
    // own formatting or the hexadecimal fallback.
    for (uint16_t t : {T_INTEGER, T_DECIMAL, T_VARCHAR, T_BYTE, T_PERIOD_DATE, uint16_t(998)}) {
        const NorvexValue v = newNorvexBoundNull(t, 0, 0, 0, 4);
        EXPECT_EQ(v.String(), "NULL");
        // A null's type is lost in this step: the host value is plain null whatever the column
        // type was. Code that needs the type must keep the NorvexValue itself.
        EXPECT_TRUE(v.AsHostType().isNull());
    }
}

// Guards against a copy when a binary value is handed to the host, which would be costly for large
// values. The consequence for a maintainer is that both objects refer to the same bytes, so
// neither may be treated as a private buffer.
TEST(HostValues, BytesShareTheValueStorage) {
    const NorvexValue v(T_VARBYTE, hexShared("01 02 03"));
    const HostValue h = v.AsHostType();
    // An ASSERT rather than an EXPECT, so the test stops before bytes() is called on a value of
    // another kind.
    ASSERT_EQ(h.kind(), HostKind::Bytes);
    EXPECT_TRUE(sharesStorage(h.bytes(), v.m_abyValue));
    // Stricter than sharing alone: the host value must begin at the very first stored byte, not at
    // a later position in the same buffer.
    EXPECT_EQ(h.bytes().data(), v.m_abyValue.data());
}

// The strings follow Go's spelling of types, such as []byte and float64, and are compared exactly,
// so renaming a kind is a visible change. An empty HostValue has no type to name and reports
// <nil>.
TEST(HostValues, KindNamesAreStable) {
    EXPECT_EQ(HostValue().kindName(), "<nil>");
    EXPECT_EQ(HostValue("a").kindName(), "string");
    EXPECT_EQ(HostValue::bytes({1}).kindName(), "[]byte");
    // The casts on this and the next lines pick the constructor: the integer width given here
    // decides the kind, so int8 and int64 stay distinct even for the same number.
    EXPECT_EQ(HostValue(int8_t(1)).kindName(), "int8");
    EXPECT_EQ(HostValue(int16_t(1)).kindName(), "int16");
    EXPECT_EQ(HostValue(int32_t(1)).kindName(), "int32");
    EXPECT_EQ(HostValue(int64_t(1)).kindName(), "int64");
    EXPECT_EQ(HostValue(1.0).kindName(), "float64");
    EXPECT_EQ(HostValue(NorvexValue()).kindName(), "NorvexValue");
    EXPECT_EQ(HostValue(HostBatch{}).kindName(), "[][]any");
    EXPECT_EQ(HostValue(std::vector<uint16_t>{1}).kindName(), "[]uint16");
    EXPECT_EQ(HostValue(std::vector<uint64_t>{1}).kindName(), "[]uint64");
}

// Only a HostValue that wraps a NorvexValue has a type name, and it comes in parentheses. Plain
// host values give an empty string, so the result can be appended to a message without a check.
TEST(HostValues, TypeNameOfTypedValues) {
    EXPECT_EQ(getNorvexValueTypeName(HostValue(NorvexValue(T_INTEGER, SharedBytes({0, 0, 0, 1})))),
              "(INTEGER)");
    // A null still knows its type here, although its converted host value does not.
    EXPECT_EQ(getNorvexValueTypeName(HostValue(newNorvexBoundNull(T_VARCHAR, 0, 0, 0, 0))),
              "(VARCHAR)");
    // An unrecognised code yields a fixed word rather than its number or an empty string, which
    // keeps it apart from an untyped value.
    EXPECT_EQ(getNorvexValueTypeName(HostValue(NorvexValue(uint16_t(998), SharedBytes()))),
              "(unknown)");
    EXPECT_EQ(getNorvexValueTypeName(HostValue(int32_t(1))), "");
    EXPECT_EQ(getNorvexValueTypeName(HostValue()), "");
}

// These are untyped host values, whose text differs from that of typed values in places: bytes
// print as decimal numbers in brackets, not as hexadecimal.
TEST(HostValues, PercentVForms) {
    EXPECT_EQ(HostValue().toString(), "<nil>");
    EXPECT_EQ(HostValue::bytes({1, 2, 255}).toString(), "[1 2 255]");
    EXPECT_EQ(HostValue(1e21).toString(), "1e+21");
    // The exponent here is 8, so the exponent form is used, but with all nine significant digits
    // kept. Shortest text means the fewest digits that still identify the double, not rounding.
    EXPECT_EQ(HostValue(123456789.0).toString(), "1.23456789e+08");
    // Keeps the zero before the point, which DECIMAL text leaves out: the same amount as DECIMAL
    // prints .5.
    EXPECT_EQ(HostValue(0.5).toString(), "0.5");
    EXPECT_EQ(HostValue(int64_t(-7)).toString(), "-7");
    // Two rows of mixed kinds check the nesting: blanks separate values and rows, strings go
    // unquoted, and an empty value inside a row prints <nil>.
    const HostValue batch(
        HostBatch{{HostValue(int32_t(1)), HostValue("x")}, {HostValue(), HostValue(2.5)}});
    EXPECT_EQ(batch.toString(), "[[1 x] [<nil> 2.5]]");
    EXPECT_EQ(HostValue(std::vector<uint16_t>{448, 496}).toString(), "[448 496]");
}

}  // namespace
}  // namespace norvex
