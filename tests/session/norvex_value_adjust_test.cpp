// Typed NULLs, scales, allowed lengths and the adjustments before sending.
#include <gtest/gtest.h>

#include "session/values/NorvexValue.h"
#include "value_testutil.h"

namespace norvex {
namespace {

using testing::firstLine;
using testing::hexShared;
using testing::toHex;

// One row for newNorvexBoundNull(): the first five fields are its arguments in order, the last
// three are what the resulting NULL must report. A declared count of 99 shows that the type's own
// width replaces it, as in T_INTEGER going from 99 to 4.
struct NullCase {
    uint16_t uType;
    uint8_t uPrecision;
    uint64_t uDigits;
    uint8_t uScale;
    uint64_t uByteCount;
    uint64_t uExpectedByteCount;
    // Kept apart from Scale() because the two can differ. A T_TIME NULL of scale 3 holds 0 here
    // and 12 bytes, from which Scale() gets its 3; a NUMBER holds 5 here while Scale() answers 0.
    uint8_t uExpectedScaleField;
    uint8_t uExpectedScale;  // Scale()
};

// The width follows from the type and the arguments that matter to it. T_INTERVAL_DAY_TO_SECOND
// with 4 digits and scale 2 needs a sign, 4 day digits, 9 bytes for the blank and hh:mm:ss, and 3
// for the point and fraction: 17. At scale 0 the point goes too, leaving 14. DECIMAL goes by
// precision: 18 digits still take 8 bytes, 19 take 16.
TEST(BoundNull, ByteCountAndScaleByType) {
    const NullCase cases[] = {
        {T_TIMESTAMP, 0, 0, 6, 0, 26, 0, 6},
        {T_TIMESTAMP, 0, 0, 0, 0, 19, 0, 0},
        {T_TIME, 0, 0, 0, 0, 8, 0, 0},
        {T_TIME, 0, 0, 3, 0, 12, 0, 3},
        {T_TIME_WITH_TIME_ZONE, 0, 0, 0, 0, 14, 0, 0},
        {T_TIME_WITH_TIME_ZONE, 0, 0, 2, 0, 17, 0, 2},
        {T_TIMESTAMP_WITH_TIME_ZONE, 0, 0, 0, 0, 25, 0, 0},
        {T_TIMESTAMP_WITH_TIME_ZONE, 0, 0, 6, 0, 32, 0, 6},
        {T_INTERVAL_DAY_TO_SECOND, 0, 4, 2, 0, 17, 2, 2},
        {T_INTERVAL_DAY_TO_SECOND, 0, 4, 0, 0, 14, 0, 0},
        {T_INTERVAL_HOUR_TO_SECOND, 0, 2, 0, 0, 9, 0, 0},
        {T_INTERVAL_HOUR_TO_SECOND, 0, 2, 6, 0, 16, 6, 6},
        {T_INTERVAL_MINUTE_TO_SECOND, 0, 2, 0, 0, 6, 0, 0},
        {T_INTERVAL_MINUTE_TO_SECOND, 0, 2, 1, 0, 8, 1, 1},
        {T_INTERVAL_SECOND, 0, 2, 0, 0, 3, 0, 0},
        {T_INTERVAL_SECOND, 0, 2, 3, 0, 7, 3, 3},
        {T_INTERVAL_YEAR, 0, 4, 0, 0, 5, 0, 0},
        {T_INTERVAL_MONTH, 0, 2, 0, 0, 3, 0, 0},
        {T_INTERVAL_YEAR_TO_MONTH, 0, 2, 0, 0, 6, 0, 0},
        {T_INTERVAL_DAY_TO_HOUR, 0, 2, 0, 0, 6, 0, 0},
        {T_INTERVAL_HOUR_TO_MINUTE, 0, 2, 0, 0, 6, 0, 0},
        {T_INTERVAL_DAY_TO_MINUTE, 0, 2, 0, 0, 9, 0, 0},
        {T_PERIOD_TIMESTAMP, 0, 0, 0, 20, 20, 0, 0},
        {T_PERIOD_TIMESTAMP_WITH_TIME_ZONE, 0, 0, 3, 24, 24, 3, 3},
        {T_PERIOD_TIME, 0, 0, 2, 99, 12, 2, 2},
        {T_PERIOD_TIME_WITH_TIME_ZONE, 0, 0, 0, 99, 16, 0, 0},
        {T_PERIOD_DATE, 0, 0, 0, 99, 8, 0, 0},
        {T_BLOB_AS_DEFERRED, 0, 0, 0, 99, 4, 0, 0},
        {T_CLOB_AS_DEFERRED, 0, 0, 0, 99, 4, 0, 0},
        {T_XML_AS_DEFERRED, 0, 0, 0, 99, 4, 0, 0},
        {T_JSON_AS_DEFERRED, 0, 0, 0, 99, 4, 0, 0},
        {T_FLOAT, 0, 0, 0, 99, 8, 0, 0},
        {T_BIGINT, 0, 0, 0, 99, 8, 0, 0},
        {T_INTEGER, 0, 0, 0, 99, 4, 0, 0},
        {T_DATE_INTEGER, 0, 0, 0, 99, 4, 0, 0},
        {T_SMALLINT, 0, 0, 0, 99, 2, 0, 0},
        {T_BYTEINT, 0, 0, 0, 99, 1, 0, 0},
        {T_DATE_ANSI, 0, 0, 0, 99, 10, 0, 0},
        {T_DECIMAL, 2, 0, 1, 99, 1, 1, 1},
        {T_DECIMAL, 4, 0, 0, 99, 2, 0, 0},
        {T_DECIMAL, 9, 0, 0, 99, 4, 0, 0},
        {T_DECIMAL, 18, 0, 0, 99, 8, 0, 0},
        {T_DECIMAL, 19, 0, 0, 99, 16, 0, 0},
        {T_DECIMAL, 38, 0, 0, 99, 16, 0, 0},
        {T_VARCHAR, 0, 0, 0, 64000, 64000, 0, 0},
        {T_NUMBER, 0, 0, 5, 18, 18, 5, 0},
        {T_JSON, 0, 0, 0, 7, 7, 0, 0},
        {998, 0, 0, 0, 3, 3, 0, 0},
    };
    for (const NullCase& c : cases) {
        // Without the cast the uint8_t scale would be printed as a character instead of a number.
        SCOPED_TRACE(::testing::Message() << "type " << c.uType << " scale " << int(c.uScale));
        const NorvexValue v =
            newNorvexBoundNull(c.uType, c.uPrecision, c.uDigits, c.uScale, c.uByteCount);
        EXPECT_FALSE(v.m_bPresent);
        // A NULL is no error. A failed parse also leaves m_bPresent false, so only Err() tells the
        // two apart.
        EXPECT_TRUE(v.Err().ok());
        EXPECT_TRUE(v.m_abyValue.empty());
        EXPECT_EQ(v.m_uCookedDataType, c.uType);
        EXPECT_EQ(v.m_uByteCount, c.uExpectedByteCount);
        EXPECT_EQ(v.m_uScale, c.uExpectedScaleField);
        EXPECT_EQ(v.Scale(), c.uExpectedScale);
    }
}

// The expected numbers read as shortest and longest text without a fraction, whether a fraction is
// possible, then shortest and longest text with one. T_TIME has 8 for hh:mm:ss, 10 with a point
// and one digit, 15 with six digits. Interval lengths vary because 1 to 4 leading digits follow
// the sign.
TEST(TimeRanges, Table) {
    struct Case {
        uint16_t uType;
        TimeRange expected;
    };
    const Case cases[] = {
        {T_TIME, {8, 8, true, 10, 15}},
        {T_TIMESTAMP, {19, 19, true, 21, 26}},
        {T_TIME_WITH_TIME_ZONE, {14, 14, true, 16, 21}},
        {T_TIMESTAMP_WITH_TIME_ZONE, {25, 25, true, 27, 32}},
        {T_INTERVAL_YEAR, {2, 5, false, 0, 0}},
        {T_INTERVAL_MONTH, {2, 5, false, 0, 0}},
        {T_INTERVAL_DAY, {2, 5, false, 0, 0}},
        {T_INTERVAL_HOUR, {2, 5, false, 0, 0}},
        {T_INTERVAL_MINUTE, {2, 5, false, 0, 0}},
        {T_INTERVAL_YEAR_TO_MONTH, {5, 8, false, 0, 0}},
        {T_INTERVAL_DAY_TO_HOUR, {5, 8, false, 0, 0}},
        {T_INTERVAL_HOUR_TO_MINUTE, {5, 8, false, 0, 0}},
        {T_INTERVAL_DAY_TO_MINUTE, {8, 11, false, 0, 0}},
        {T_INTERVAL_DAY_TO_SECOND, {11, 14, true, 13, 21}},
        {T_INTERVAL_HOUR_TO_SECOND, {8, 11, true, 10, 18}},
        {T_INTERVAL_MINUTE_TO_SECOND, {5, 8, true, 7, 15}},
        {T_INTERVAL_SECOND, {2, 5, true, 4, 12}},
        {T_VARCHAR, {0, 0, false, 0, 0}},
        {T_PERIOD_TIME, {0, 0, false, 0, 0}},
    };
    for (const Case& c : cases) EXPECT_EQ(timeRanges(c.uType), c.expected) << c.uType;
}

// The scale is what the length has beyond the text without a fraction, less one for the point: 26
// - 19 - 1 = 6 for T_TIMESTAMP. Length 9 for T_TIME lies between 8 and 10 and gives 0.
// T_INTERVAL_SECOND gives 0 even at 12, as its lengths with and without a fraction overlap at 4
// and 5.
TEST(TimeScale, FromLength) {
    EXPECT_EQ(timeScale(T_TIME, 10), 1);
    EXPECT_EQ(timeScale(T_TIME, 15), 6);
    EXPECT_EQ(timeScale(T_TIME, 8), 0);
    EXPECT_EQ(timeScale(T_TIME, 9), 0);
    EXPECT_EQ(timeScale(T_TIMESTAMP, 26), 6);
    EXPECT_EQ(timeScale(T_TIME_WITH_TIME_ZONE, 16), 1);
    EXPECT_EQ(timeScale(T_TIMESTAMP_WITH_TIME_ZONE, 27), 1);
    EXPECT_EQ(timeScale(T_INTERVAL_SECOND, 12), 0);
    EXPECT_EQ(timeScale(T_VARCHAR, 30), 0);
}

// The source of the scale depends on the type: the field for DECIMAL and T_PERIOD_TIME, the length
// for T_TIME, and the digits behind the point for intervals that end in seconds. The same text "
// 12.5" therefore gives 1 as seconds but 0 as years.
TEST(Scale, ByType) {
    EXPECT_EQ(NorvexValue(T_DECIMAL, hexShared("0f"), 1).Scale(), 1);
    EXPECT_EQ(NorvexValue(T_PERIOD_TIME, hexShared("00"), 4).Scale(), 4);
    EXPECT_EQ(newNorvexTextValue(T_TIME, "10:00:00.123").Scale(), 3);
    EXPECT_EQ(newNorvexTextValue(T_INTERVAL_SECOND, " 12.5").Scale(), 1);
    EXPECT_EQ(newNorvexTextValue(T_INTERVAL_DAY_TO_SECOND, "  5 10:20:30").Scale(), 0);
    EXPECT_EQ(newNorvexTextValue(T_INTERVAL_YEAR, " 12.5").Scale(), 0);
    // NUMBER keeps its scale in its bytes; PERIOD(DATE) has none.
    EXPECT_EQ(ParseNorvexValueNumber("1.25").Scale(), 0);
    EXPECT_EQ(NorvexValue(T_PERIOD_DATE, hexShared("00"), 3).Scale(), 0);
}

TEST(AdjustDecimalScale, MultipliesAndWidens) {
    NorvexValue v(T_DECIMAL, hexShared("0f"), 1);  // 1.5
    // 15 at scale 1 becomes 15 * 1000 = 15000, hex 3a98, at scale 4. Precision 9 then asks for 4
    // bytes, though two would hold the number.
    v.adjustDecimalScale(9, 4);
    ASSERT_TRUE(v.Err().ok());
    EXPECT_EQ(toHex(v.m_abyValue), "00 00 3a 98");
    EXPECT_EQ(v.m_uScale, 4);
    EXPECT_EQ(v.String(), "1.5000");

    NorvexValue w(T_DECIMAL, hexShared("0f"), 1);
    // One more digit of precision moves the same integer into the 8-byte class.
    w.adjustDecimalScale(10, 4);
    EXPECT_EQ(toHex(w.m_abyValue), "00 00 00 00 00 00 3a 98");

    NorvexValue n(T_DECIMAL, hexShared("fb"), 1);  // -0.5
    // -5 * 100 = -500, which is fe 0c in the 2 bytes of precision 3.
    n.adjustDecimalScale(3, 3);
    EXPECT_EQ(toHex(n.m_abyValue), "fe 0c");
    EXPECT_EQ(n.String(), "-.500");
}

TEST(AdjustDecimalScale, TooManyDigitsKeepsTheValue) {
    NorvexValue v = ParseNorvexValueDecimal("1234567890123456789012345678901234567.8");
    ASSERT_TRUE(v.Err().ok());
    const SharedBytes abyBefore = v.m_abyValue;
    // The value has 38 digits at scale 1, so scale 2 would need a 39th, more than a DECIMAL holds.
    v.adjustDecimalScale(38, 2);
    ASSERT_TRUE(v.Err().isError());
    EXPECT_EQ(
        firstLine(v.Err().text()),
        "Desired scale 2 is too large for decimal value 1234567890123456789012345678901234567.8");
    // The error sits on a value that is still whole and present, so m_bPresent does not tell
    // whether the adjustment worked.
    EXPECT_EQ(v.m_abyValue, abyBefore);
    EXPECT_EQ(v.m_uScale, 1);
    EXPECT_TRUE(v.m_bPresent);
}

TEST(AdjustDecimalScale, LowerScaleIsAnErrorAndKeepsTheValue) {
    NorvexValue v(T_DECIMAL, hexShared("0f"), 1);  // 1.5
    // Scale 0 would drop the .5, so the request is refused instead of rounded.
    v.adjustDecimalScale(5, 0);
    ASSERT_TRUE(v.Err().isError());
    EXPECT_EQ(firstLine(v.Err().text()),
              "Desired scale 0 is below the scale 1 of decimal value 1.5");
    EXPECT_EQ(toHex(v.m_abyValue), "0f");
    EXPECT_EQ(v.m_uScale, 1);
    EXPECT_EQ(v.String(), "1.5");
    // The same scale is no change at all.
    NorvexValue w(T_DECIMAL, hexShared("0f"), 1);
    w.adjustDecimalScale(2, 1);
    EXPECT_TRUE(w.Err().ok());
    EXPECT_EQ(w.String(), "1.5");
}

TEST(AdjustDecimalScale, NullIsLeftAlone) {
    NorvexValue v = newNorvexBoundNull(T_DECIMAL, 5, 0, 1, 0);
    // Precision 10 would mean 8 bytes; the NULL keeps the 4 bytes of its own precision 5.
    v.adjustDecimalScale(10, 4);
    EXPECT_EQ(v.m_uScale, 1);
    EXPECT_EQ(v.m_uByteCount, 4u);
}

// The first argument is the byte length for character, byte and time types, the second the
// precision for DECIMAL. The result is a new value, whereas adjustDecimalScale() changes the value
// it is called on.
TEST(AdjustByteLength, FitsToTheDeclaredWidth) {
    const NorvexValue chr = newNorvexTextValue(T_CHAR, "ab");
    EXPECT_EQ(chr.adjustByteLength(5, 0).m_abyValue.view(), "ab   ");
    EXPECT_EQ(chr.m_abyValue.view(), "ab");  // the receiver stays as it was

    const NorvexValue byt(T_BYTE, hexShared("01 02"));
    EXPECT_EQ(toHex(byt.adjustByteLength(5, 0).m_abyValue), "01 02 00 00 00");
    EXPECT_EQ(toHex(byt.adjustByteLength(1, 0).m_abyValue), "01 02");  // never shortened

    const NorvexValue nul = newNorvexBoundNull(T_CHAR, 0, 0, 0, 3);
    const NorvexValue adjusted = nul.adjustByteLength(9, 0);
    EXPECT_EQ(adjusted.m_uByteCount, 9u);
    EXPECT_FALSE(adjusted.m_bPresent);
    EXPECT_TRUE(adjusted.m_abyValue.empty());

    // Cut without splitting a UTF-8 character, then padded.
    const NorvexValue utf = newNorvexTextValue(T_CHAR, "a\xc3\xa9\xc3\xa9");
    // The text has 5 bytes, and a cut at 4 would split the second two-byte character. The cut
    // falls back to 3 bytes and one blank fills the width.
    EXPECT_EQ(utf.adjustByteLength(4, 0).m_abyValue.view(), "a\xc3\xa9 ");
    EXPECT_EQ(newNorvexTextValue(T_TIME, "10:00:00.123").adjustByteLength(10, 0).m_abyValue.view(),
              "10:00:00.1");
    EXPECT_EQ(newNorvexTextValue(T_INTERVAL_YEAR, "5").adjustByteLength(3, 0).m_abyValue.view(),
              "5  ");

    const NorvexValue dec(T_DECIMAL, hexShared("ff"), 1);
    // The byte ff is -1, so widening to precision 10 fills with ff and not with zeros.
    EXPECT_EQ(toHex(dec.adjustByteLength(0, 10).m_abyValue), "ff ff ff ff ff ff ff ff");
    EXPECT_EQ(toHex(dec.adjustByteLength(0, 2).m_abyValue), "ff");

    // Other types are unchanged, byte count included.
    const NorvexValue vc = newNorvexTextValue(T_VARCHAR, "ab");
    const NorvexValue vcAdjusted = vc.adjustByteLength(10, 0);
    EXPECT_EQ(vcAdjusted.m_abyValue.view(), "ab");
    EXPECT_EQ(vcAdjusted.m_uByteCount, 0u);
}

TEST(AdjustDecimalLength, SignExtendsToTheClassOfTheLargerOfPrecisionAndScale) {
    EXPECT_EQ(toHex(adjustDecimalLength(hexShared("80"), 3, 0)), "ff 80");
    EXPECT_EQ(toHex(adjustDecimalLength(hexShared("7f"), 0, 5)), "00 00 00 7f");
    // Precision 2 needs one byte, but an integer that is already wider is not shortened.
    EXPECT_EQ(toHex(adjustDecimalLength(hexShared("00 00 00 01"), 2, 0)), "00 00 00 01");
    // No bytes at all count as zero and still get the one byte of their class.
    EXPECT_EQ(toHex(adjustDecimalLength(hexShared(""), 1, 0)), "00");
}

}  // namespace
}  // namespace norvex
