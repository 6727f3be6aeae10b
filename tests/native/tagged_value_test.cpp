// The tagged value format in both byte orders, byte for byte.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <type_traits>

#include "native/TaggedValue.h"
#include "session/binds/BatchValues.h"
#include "session/value_testutil.h"
#include "session/values/NorvexValue.h"
#include "support/HostValueTestAccess.h"
#include "support/ReadBindValues.h"
#include "support/RowValues.h"
#include "support/RowsFixture.h"
#include "support/SharedBytesTestAccess.h"

namespace norvex {
namespace {

using test::readBindValuesForTest;
using testing::firstLine;
using testing::hexBytes;

// "00 12 EC A5" of bytes.
std::string toHex(const std::vector<uint8_t>& aby) {
    // Upper-case pairs split by single spaces, the same layout as the expected strings in this
    // document, so a mismatch shows as two comparable byte lists.
    return norvex::test::hexText(aby, " ", norvex::test::HexCase::Upper);
}

// Writes one row to a fresh buffer and returns its hex. The column count passed is the full size
// of the values, and the flag before the byte order, which turns on the writer's DEBUG lines,
// stays off. The result includes the 5A that ends the row but not the second 5A that ends a whole
// bind buffer, which the row writer does not add.
std::string rowHex(std::vector<HostValue> values, bool bLittleEndian) {
    TaggedBuffer aby;
    serializeRow(aby, values.size(), values, false, bLittleEndian);
    return toHex(aby.toVector());
}

// One value in both byte orders; each row is the value and 'Z' (5A).
struct ValueCase {
    // Becomes the suffix of the generated test's name, so it must be unique in the list and hold
    // only letters, digits and underscores, as GoogleTest requires.
    const char* sName;
    HostValue value;
    // Both hex strings hold the tag and its payload without the closing 5A. The test appends that
    // itself, because the same string also serves as the start of a bind buffer.
    const char* sBigEndian;
    const char* sLittleEndian;
};

// Adds nothing to the GoogleTest base; it exists so that the value-parameterized suite has a
// fixture of its own.
class TaggedGolden : public ::testing::TestWithParam<ValueCase> {};

// Checks the format in both directions from one table entry: first the writer's bytes against the
// expected hex, then the reader's value from that same hex. The read half starts from the literal
// and not from the writer's output, so an error shared by writer and reader cannot cancel itself
// out.
TEST_P(TaggedGolden, WritesAndReadsBack) {
    const ValueCase& c = GetParam();
    EXPECT_EQ(rowHex({c.value}, false), std::string(c.sBigEndian) + " 5A");
    EXPECT_EQ(rowHex({c.value}, true), std::string(c.sLittleEndian) + " 5A");
    // The same bytes as a bind buffer read back to the value.
    for (bool bLittle : {false, true}) {
        // A bind buffer needs two closing bytes, one for the row and one for the buffer. For the
        // NULL case this gives 4E 5A 5A, which reads as one row of one value.
        std::vector<uint8_t> abyBind = hexBytes(bLittle ? c.sLittleEndian : c.sBigEndian);
        abyBind.push_back('Z');
        abyBind.push_back('Z');
        Result<HostBatch> rows = readBindValuesForTest(abyBind, bLittle, 0);
        ASSERT_TRUE(rows.ok()) << rows.error().text();
        ASSERT_EQ(rows->size(), 1u);
        ASSERT_EQ((*rows)[0].size(), 1u);
        EXPECT_EQ((*rows)[0][0], c.value) << (bLittle ? "little" : "big") << " endian";
    }
}

// Byte order changes more than the order of bytes. Lengths, integers and doubles are reversed, but
// a 64-bit integer under 'L' changes its form: big-endian holds eight binary bytes, little-endian
// holds a length and decimal text. So -1 is eight FF bytes in one and length 2 with 2D 31 ("-1")
// in the other, and the largest value has length 13 hex, its 19 digits.
INSTANTIATE_TEST_SUITE_P(
    Values, TaggedGolden,
    ::testing::Values(
        ValueCase{"text_ab", HostValue("ab"), "53 00 00 00 00 00 00 00 02 61 62",
                  "53 02 00 00 00 00 00 00 00 61 62"},
        ValueCase{"text_empty", HostValue(""), "53 00 00 00 00 00 00 00 00",
                  "53 00 00 00 00 00 00 00 00"},
        ValueCase{"int_1", HostValue(int32_t(1)), "49 00 00 00 01", "49 01 00 00 00"},
        ValueCase{"int_min", HostValue(int32_t(INT32_MIN)), "49 80 00 00 00", "49 00 00 00 80"},
        ValueCase{"long_minus_1", HostValue(int64_t(-1)), "4C FF FF FF FF FF FF FF FF",
                  "4C 02 00 00 00 00 00 00 00 2D 31"},
        ValueCase{
            "long_max", HostValue(int64_t(INT64_MAX)), "4C 7F FF FF FF FF FF FF FF",
            "4C 13 00 00 00 00 00 00 00 39 32 32 33 33 37 32 30 33 36 38 35 34 37 37 35 38 30 37"},
        ValueCase{"double_1", HostValue(1.0), "44 3F F0 00 00 00 00 00 00",
                  "44 00 00 00 00 00 00 F0 3F"},
        ValueCase{"bytes", HostValue::bytes({0x0A, 0xFF}), "42 00 00 00 00 00 00 00 02 0A FF",
                  "42 02 00 00 00 00 00 00 00 0A FF"},
        ValueCase{"null", HostValue(), "4E", "4E"}),
    [](const auto& info) { return std::string(info.param.sName); });

// Typed values are widened or turned to text on the way out. The two-byte SMALLINT FF FE is
// sign-extended to FF FF FF FE under the 32-bit tag; a zero-filled widening would give 65534
// instead of -2.
TEST(TaggedRows, DesignExamples) {
    // A typed SMALLINT -2 goes out as a 32-bit integer.
    EXPECT_EQ(rowHex({HostValue(NorvexValue(T_SMALLINT, SharedBytes({0xFF, 0xFE})))}, false),
              "49 FF FF FF FE 5A");
    // A typed DATE as 'U' with its 10-byte text.
    EXPECT_EQ(rowHex({HostValue(ParseNorvexValueDateInteger("2024-01-31"))}, false),
              "55 00 00 00 00 00 00 00 0A 32 30 32 34 2D 30 31 2D 33 31 5A");
    // The same date held as text and written little-endian: the length 0A moves to the first of
    // the eight length bytes, while the ten characters keep their order.
    EXPECT_EQ(rowHex({HostValue(newNorvexTextValue(T_DATE_ANSI, "2024-01-31"))}, true),
              "55 0A 00 00 00 00 00 00 00 32 30 32 34 2D 30 31 2D 33 31 5A");
    // A row of one NULL column.
    EXPECT_EQ(rowHex({HostValue()}, false), "4E 5A");
    // A typed NULL loses its type in the row. It becomes the same single 4E as an untyped one,
    // with no length or payload after it.
    EXPECT_EQ(rowHex({HostValue(newNorvexBoundNull(T_INTEGER, 0, 0, 0, 4))}, false), "4E 5A");
}

// Goes through the writer's choice of tag by data type. Types without a tag of their own fall back
// to text under 'S', such as intervals and periods, while numbers, dates and times keep tags that
// let the reader rebuild a typed value.
TEST(TaggedRows, TypedValuesByCookedType) {
    // Expected hex is again without the row's closing 5A, which the loop adds.
    struct Case {
        NorvexValue value;
        const char* sHex;
    };
    // Several entries show conversions that are easy to break. The decimal -0.5 is written as
    // "-.5", three bytes with no leading zero. The interval keeps its leading space. The one-byte
    // 80 is sign-extended to FF FF FF 80. The deferred BLOB's bytes 01 02 go out as the four
    // characters "0102", not as raw bytes. The date period is 21 characters, 15 hex: two
    // ten-character dates and a comma.
    const Case cases[] = {
        {ParseNorvexValueDecimal("-0.5"), "4D 00 00 00 00 00 00 00 03 2D 2E 35"},
        {ParseNorvexValueNumber("1000"), "4D 00 00 00 00 00 00 00 04 31 30 30 30"},
        {newNorvexTextValue(T_TIME, "10:00"), "56 00 00 00 00 00 00 00 05 31 30 3A 30 30"},
        {newNorvexTextValue(T_TIME_WITH_TIME_ZONE, "t"), "57 00 00 00 00 00 00 00 01 74"},
        {newNorvexTextValue(T_TIMESTAMP, "x"), "58 00 00 00 00 00 00 00 01 78"},
        {newNorvexTextValue(T_TIMESTAMP_WITH_TIME_ZONE, "y"), "59 00 00 00 00 00 00 00 01 79"},
        {newNorvexTextValue(T_VARCHAR, "v"), "53 00 00 00 00 00 00 00 01 76"},
        {newNorvexTextValue(T_INTERVAL_YEAR, " 5"), "53 00 00 00 00 00 00 00 02 20 35"},
        {NorvexValue(T_BYTEINT, SharedBytes({0x80})), "49 FF FF FF 80"},
        {NorvexValue(T_INTEGER, SharedBytes({0, 0, 1, 0})), "49 00 00 01 00"},
        {NorvexValue(T_BIGINT, SharedBytes({0, 0, 0, 0, 0, 0, 0, 5})),
         "4C 00 00 00 00 00 00 00 05"},
        {ParseNorvexValueFloat("1"), "44 3F F0 00 00 00 00 00 00"},
        {NorvexValue(T_VARBYTE, SharedBytes({1, 2})), "42 00 00 00 00 00 00 00 02 01 02"},
        {NorvexValue(T_BLOB_AS_DEFERRED, SharedBytes({1, 2})),
         "53 00 00 00 00 00 00 00 04 30 31 30 32"},
        {ParseNorvexValuePeriodDate("2024-02-29,2024-03-01"),
         "53 00 00 00 00 00 00 00 15 32 30 32 34 2D 30 32 2D 32 39 2C 32 30 32 34 2D 30 33 2D 30 "
         "31"},
    };
    // The value's own text is attached to a failure, because the table has no names to tell the
    // entries apart.
    for (const Case& c : cases) {
        EXPECT_EQ(rowHex({HostValue(c.value)}, false), std::string(c.sHex) + " 5A")
            << c.value.String();
    }
    // Little-endian: the BIGINT becomes decimal text.
    EXPECT_EQ(
        rowHex({HostValue(NorvexValue(T_BIGINT, SharedBytes({0, 0, 0, 0, 0, 0, 0, 5})))}, true),
        "4C 01 00 00 00 00 00 00 00 35 5A");
}

// Rows written with DEBUG lines go through the host values; without them
// the writer takes shortcuts. Both must give the same bytes.
TEST(TaggedRows, DebugAndFastPathsAgree) {
    // The order and number of entries matter to the log checks below: they expect the first value
    // to be the BYTEINT FE, which is -2, and the row to have 22 columns. Append new values at the
    // end and raise the count in both expected log lines. The list mixes well-formed types with
    // odd ones, such as a two-byte INTEGER and an unlisted type code, where a shortcut is most
    // likely to differ from the long way.
    const std::vector<HostValue> values{
        HostValue(NorvexValue(T_BYTEINT, SharedBytes({0xFE}))),
        HostValue(NorvexValue(T_SMALLINT, SharedBytes({0x80, 0x00}))),
        HostValue(NorvexValue(T_INTEGER, SharedBytes({0xFF, 0xFF, 0xFF, 0xFF}))),
        HostValue(NorvexValue(T_BIGINT, SharedBytes({0x80, 0, 0, 0, 0, 0, 0, 1}))),
        HostValue(ParseNorvexValueFloat("-2.5")),
        HostValue(ParseNorvexValueDecimal("-123.45")),
        HostValue(ParseNorvexValueNumber("1000")),
        HostValue(ParseNorvexValueDateInteger("2024-02-29")),
        HostValue(newNorvexTextValue(T_DATE_ANSI, "2024-02-29")),
        HostValue(newNorvexTextValue(T_TIME_WITH_TIME_ZONE, "10:00:00+05:30")),
        HostValue(newNorvexTextValue(T_CHAR, "ab ")),
        HostValue(newNorvexTextValue(T_INTERVAL_DAY_TO_SECOND, "  5 10:20:30.5")),
        HostValue(ParseNorvexValuePeriodTimestamp("2024-01-31 23:59:58.25,2024-02-01 00:00:00")),
        HostValue(NorvexValue(T_BYTE, SharedBytes({1, 2}))),
        HostValue(NorvexValue(T_JSON_AS_LOCATOR, SharedBytes({3}))),
        HostValue(NorvexValue(T_CLOB_AS_DEFERRED, SharedBytes({4}))),
        HostValue(NorvexValue(T_INTEGER, SharedBytes({1, 2}))),  // malformed: text
        HostValue(NorvexValue(uint16_t(998), SharedBytes({5}))),
        HostValue(newNorvexBoundNull(T_DECIMAL, 5, 0, 2, 0)),
        HostValue(ParseNorvexValueNumber("x")),  // carries an error: no value
        HostValue("plain"),
        HostValue(int16_t(-3)),
    };
    // Both byte orders are needed, since the 64-bit integer is written in a different form in each
    // and so takes a different route through the writer.
    for (bool bLittle : {false, true}) {
        TaggedBuffer fast;
        serializeRow(fast, values.size(), values, false, bLittle);
        // A second buffer, because the writer appends; reusing the first would put the two rows
        // one after the other.
        TaggedBuffer slow;
        ::testing::internal::CaptureStdout();
        // Standard output is captured around this one call, so the log holds the lines of the slow
        // path alone. The capture has to be ended before any expectation prints.
        serializeRow(slow, values.size(), values, true, bLittle);
        const std::string sLog = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(toHex(fast.toVector()), toHex(slow.toVector())) << (bLittle ? "little" : "big");
        // Shows that the run with the flag really took the logging path. Without this the byte
        // comparison could pass by running the same shortcut twice.
        EXPECT_NE(sLog.find("serializeRow column 1 of 22 type NorvexValue value -2"),
                  std::string::npos)
            << sLog;
        // The logged change of type, from a typed value to int8, is the intermediate host value
        // that the shortcut skips.
        EXPECT_NE(sLog.find("serializeRow column 1 of 22 changed to type int8 value -2"),
                  std::string::npos);
    }
}

// A host value that has no place in a row, such as a nested batch or a list of integers, is
// written as NULL and not refused, so the column positions after it stay right.
TEST(TaggedRows, OtherKindsBecomeNullAndColumnCountLimits) {
    EXPECT_EQ(rowHex({HostValue(HostBatch{}), HostValue(std::vector<uint16_t>{1})}, false),
              "4E 4E 5A");
    TaggedBuffer aby;
    const std::vector<HostValue> values{HostValue(int32_t(1)), HostValue(int32_t(2))};
    // The count, not the length of the values, decides how many columns are written: with a count
    // of 1 the second integer is left out and the row still closes with 5A.
    serializeRow(aby, 1, values, false, false);
    EXPECT_EQ(toHex(aby.toVector()), "49 00 00 00 01 5A");
    // Rows append to the same buffer.
    serializeRow(aby, 0, values, false, false);
    // A count of 0 writes the closing byte alone. Here that puts a second 5A after the first row,
    // which a reader takes as the end of the buffer.
    EXPECT_EQ(toHex(aby.toVector()), "49 00 00 00 01 5A 5A");
}

// A lone final 'Z' is a valid batch of zero rows, unlike an empty buffer and unlike two 'Z' bytes,
// both of which the error table further down expects to be refused.
TEST(TaggedBind, OnlyZGivesNoRows) {
    Result<HostBatch> rows = readBindValuesForTest(hexBytes("5A"), false, 0);
    ASSERT_TRUE(rows.ok());
    EXPECT_TRUE(rows->empty());
}

// The reader must tell the two uses of 'Z' apart by position. After a value it ends the row; where
// a row would start it ends the buffer. Here the last two bytes are one of each, and the rows may
// differ in length, one value and then two.
TEST(TaggedBind, TwoRowsBigEndian) {
    const std::vector<uint8_t> aby =
        hexBytes("49 00 00 00 01 5A 53 00 00 00 00 00 00 00 01 78 4E 5A 5A");
    Result<HostBatch> rows = readBindValuesForTest(aby, false, 0);
    ASSERT_TRUE(rows.ok()) << rows.error().text();
    const HostBatch expected{{HostValue(int32_t(1))}, {HostValue("x"), HostValue()}};
    EXPECT_EQ(*rows, expected);
}

// Reads the tags that carry typed text. All eight values sit in one row, so a wrong length in one
// of them would shift the values after it.
TEST(TaggedBind, TypedTags) {
    const std::vector<uint8_t> aby = hexBytes(
        "4D 00 00 00 00 00 00 00 04 31 2E 35 30"  // M "1.50"
        "55 00 00 00 00 00 00 00 02 64 31"        // U "d1"
        "56 00 00 00 00 00 00 00 01 76"           // V
        "57 00 00 00 00 00 00 00 01 77"           // W
        "58 00 00 00 00 00 00 00 01 78"           // X
        "59 00 00 00 00 00 00 00 01 79"           // Y
        "4D 00 00 00 00 00 00 00 01 71"           // M "q": an invalid number
        "42 00 00 00 00 00 00 00 01 07"           // B
        "5A 5A");
    // The whole read succeeds although one number in it is invalid: the fault stays with that
    // value and is checked on it below.
    Result<HostBatch> rows = readBindValuesForTest(aby, false, 0);
    ASSERT_TRUE(rows.ok()) << rows.error().text();
    ASSERT_EQ(rows->size(), 1u);
    const HostRow& row = (*rows)[0];
    ASSERT_EQ(row.size(), 8u);
    // Compared with a number parsed from the same text, so the test does not depend on how a
    // number is held. Its text form drops the trailing zero, giving 1.5 for 1.50.
    EXPECT_EQ(row[0].value(), ParseNorvexValueNumber("1.50"));
    EXPECT_EQ(row[0].value().String(), "1.5");
    // In the order of the tags U, V, W, X and Y, which are columns 1 to 5 of the row; the loop
    // adds 1 to skip the number in column 0.
    const uint16_t types[] = {T_DATE_ANSI, T_TIME, T_TIME_WITH_TIME_ZONE, T_TIMESTAMP,
                              T_TIMESTAMP_WITH_TIME_ZONE};
    const char* texts[] = {"d1", "v", "w", "x", "y"};
    for (size_t i = 0; i < 5; ++i) {
        const NorvexValue& v = row[i + 1].value();
        // Date and time texts are kept as they arrive, without being parsed: "d1" is no date and
        // still becomes a present value of the DATE type. Scale and byte count stay 0, since the
        // tag carries neither.
        EXPECT_EQ(v.m_uCookedDataType, types[i]);
        EXPECT_TRUE(v.m_bPresent);
        EXPECT_EQ(v.m_uScale, 0);
        EXPECT_EQ(v.m_uByteCount, 0u);
        EXPECT_EQ(v.m_abyValue.view(), texts[i]);
    }
    // The reader puts the parse error in the value and goes on to the next column, so a caller has
    // to look at each number's error and cannot rely on the result of the read alone.
    EXPECT_EQ(firstLine(row[6].value().Err().text()), "Invalid decimal value q");
    // Byte values share the reader's single copy of the buffer.
    EXPECT_TRUE(sharesStorage(row[7].bytes(), row[1].value().m_abyValue));
    // The byte 07 is the third from the end, before the two closing bytes. Its address must differ
    // from the one in the caller's buffer, which shows that the reader works on its own copy.
    EXPECT_NE(row[7].bytes().data(), aby.data() + aby.size() - 3);
}

// Texts are cut from the reader's single copy of the buffer, as bytes are:
// a long text is not copied a second time.
TEST(TaggedBind, TextsShareTheSingleCopy) {
    // The byte value at the end is there as a reference: it is known from its storage whether the
    // text in column 0 was cut from the same copy.
    const std::vector<uint8_t> aby = hexBytes(
        "53 00 00 00 00 00 00 00 02 61 62"  // S "ab"
        "53 00 00 00 00 00 00 00 00"        // S ""
        "42 00 00 00 00 00 00 00 01 07"     // B
        "5A 5A");
    Result<HostBatch> rows = readBindValuesForTest(aby, false, 0);
    ASSERT_TRUE(rows.ok()) << rows.error().text();
    ASSERT_EQ(rows->size(), 1u);
    const HostRow& row = (*rows)[0];
    ASSERT_EQ(row.size(), 3u);
    EXPECT_EQ(row[0].kind(), HostKind::String);
    EXPECT_EQ(row[0].text(), "ab");
    // A shared pointer must exist before the next line follows it, so this stops the test where an
    // expectation would let it go on and read through null.
    ASSERT_NE(row[0].hostText().shared(), nullptr);
    EXPECT_TRUE(sharesStorage(*row[0].hostText().shared(), row[2].bytes()));
    // The text starts at offset 9, after one tag byte and eight length bytes. A different address
    // means the value does not point into the caller's memory, which may go away after the read.
    EXPECT_NE(row[0].text().data(), reinterpret_cast<const char*>(aby.data()) + 9);
    // An empty text stays a text and does not turn into NULL; the two have different tags and must
    // remain distinct after reading.
    EXPECT_EQ(row[1].kind(), HostKind::String);
    EXPECT_EQ(row[1].text(), "");
    EXPECT_EQ(row[0], HostValue("ab"));
    EXPECT_EQ(row[0].toString(), "ab");
}

// Covers the reader's parse of the decimal text that stands for a 64-bit integer in little-endian
// buffers. It must take the full signed range and refuse the next value on either side of it.
TEST(TaggedBind, LittleEndianLongText) {
    struct Case {
        const char* sText;
        int64_t n;
    };
    // Both ends of the range are here because the smallest value has no positive counterpart: a
    // parser that reads the digits first and negates afterwards would overflow on it. A leading
    // plus sign is accepted.
    const Case good[] = {{"0", 0},
                         {"-9223372036854775808", INT64_MIN},
                         {"+42", 42},
                         {"9223372036854775807", INT64_MAX}};
    for (const Case& c : good) {
        // The length is placed in the first of its eight bytes, the lowest in little-endian order.
        // That is enough as long as the texts in these tables stay under 256 characters.
        std::vector<uint8_t> aby{'L', uint8_t(strlen(c.sText)), 0, 0, 0, 0, 0, 0, 0};
        aby.insert(aby.end(), c.sText, c.sText + strlen(c.sText));
        aby.push_back('Z');
        aby.push_back('Z');
        Result<HostBatch> rows = readBindValuesForTest(aby, true, 0);
        ASSERT_TRUE(rows.ok()) << c.sText << rows.error().text();
        ASSERT_EQ(rows->size(), 1u) << c.sText;
        ASSERT_EQ((*rows)[0].size(), 1u) << c.sText;
        EXPECT_EQ((*rows)[0][0], HostValue(c.n));
    }
    // Each text breaks the format in one way: nothing at all, one past either end of the range, a
    // fraction, a leading space, two signs, a hex prefix, and a sign without digits. The reader
    // must refuse them all, not stop at the first odd character and keep what it has.
    for (const char* s :
         {"", "9223372036854775808", "-9223372036854775809", "1.5", " 1", "+-1", "0x1", "-"}) {
        std::vector<uint8_t> aby{'L', uint8_t(strlen(s)), 0, 0, 0, 0, 0, 0, 0};
        aby.insert(aby.end(), s, s + strlen(s));
        aby.push_back('Z');
        aby.push_back('Z');
        Result<HostBatch> rows = readBindValuesForTest(aby, true, 0);
        ASSERT_FALSE(rows.ok()) << s;
        // Type 76 is the code of 'L', and the offset is that of the tag, not of the text. The text
        // is printed with %q, quoted, so that an empty or space-led text can be seen in the
        // message.
        EXPECT_EQ(firstLine(rows.error().text()),
                  std::string("Bind row 1 column 1 bind type 76 at byte offset 0 holds the text ") +
                      Sprintf("%q", s) + ", which is not a base-10 signed 64-bit integer");
    }
}

// Bind buffers that the reader refuses, and its message for each.
struct BadBufferCase {
    // Points to characters that the case does not own. String literals are fine; a built string
    // must outlive the case and must not move.
    const char* sHex;
    bool bLittle;
    std::string sMessage;
};

// Shared by the reader's test and the test of the check, so that both are held to the same
// wording. Rows and columns in the messages count from 1, byte offsets from 0: in the second
// buffer the bad tag 54 is row 2, column 2 at offset 11. The size limit comes before the check for
// remaining bytes, so a count of 2147483648 in a short buffer is reported as too large and not as
// a buffer that ends early.
std::vector<BadBufferCase> badBuffers() {
    return {
        {"51 5A 5A", false, "Bind row 1 column 1 unrecognized bind type 81 at byte offset 0"},
        {"49 00 00 00 01 5A 49 00 00 00 02 54 5A 5A", false,
         "Bind row 2 column 2 unrecognized bind type 84 at byte offset 11"},
        {"", false, "The bind value buffer is empty: it must end with 'Z'"},
        {"49 00 00 00 01 5A", false,
         "Bind row 2 at byte offset 6: the 6-byte bind buffer ends without its final 'Z'"},
        {"49 00 00 00 01", false,
         "Bind row 1 column 2 at byte offset 5: the 5-byte bind buffer ends before the 'Z' that "
         "ends the row"},
        {"49 00 00", false,
         "Bind row 1 column 1 bind type 73 at byte offset 0 needs 4 bytes at byte offset 1, but "
         "the 3-byte bind "
         "buffer ends there"},
        {"44 00", true,
         "Bind row 1 column 1 bind type 68 at byte offset 0 needs 8 bytes at byte offset 1, but "
         "the 2-byte bind "
         "buffer ends there"},
        {"53 00 00 00 00 00 00 00 05 61 5A 5A", false,
         "Bind row 1 column 1 bind type 83 at byte offset 0 needs 5 bytes at byte offset 9, but "
         "the 12-byte bind "
         "buffer ends there"},
        {"42 00 00 00 00 80 00 00 00 5A", false,
         "Bind row 1 column 1 bind type 66 at byte offset 0 declares a byte count of 2147483648, "
         "more than the "
         "largest allowed 2147483647"},
        {"42 FF FF FF FF FF FF FF FF 5A", false,
         "Bind row 1 column 1 bind type 66 at byte offset 0 declares a byte count of "
         "18446744073709551615, more "
         "than the largest allowed 2147483647"},
        {"55 00 00 00 80 00 00 00 00 5A", true,
         "Bind row 1 column 1 bind type 85 at byte offset 0 declares a byte count of 2147483648, "
         "more than the "
         "largest allowed 2147483647"},
        // Nothing may follow the final 'Z': an empty row would hide the rows
        // after it.
        {"49 00 00 00 01 5A 5A 49 00 00 00 02 5A 5A", false,
         "Bind row 2 at byte offset 6: 7 bytes follow the 'Z' that ends the bind buffer (a row "
         "cannot be empty)"},
        {"5A 5A", false,
         "Bind row 1 at byte offset 0: 1 bytes follow the 'Z' that ends the bind buffer (a row "
         "cannot be empty)"},
        {"4C 01 02", false,
         "Bind row 1 column 1 bind type 76 at byte offset 0 needs 8 bytes at byte offset 1, but "
         "the 3-byte bind "
         "buffer ends there"},
    };
}

// Only the first line of the error text is compared, since further lines may follow the message.
TEST(TaggedBind, Errors) {
    for (const BadBufferCase& c : badBuffers()) {
        Result<HostBatch> rows = readBindValuesForTest(hexBytes(c.sHex), c.bLittle, 0);
        ASSERT_FALSE(rows.ok()) << c.sHex;
        EXPECT_EQ(firstLine(rows.error().text()), c.sMessage) << c.sHex;
    }
}

// The check before rows are read on demand refuses with the reader's
// message, also where the fault is in the last row, and also little-endian
// 64-bit texts.
TEST(TaggedBind, TheCheckRefusesWhatTheReaderRefuses) {
    // Starts from the reader's own table and adds faults behind good rows, so the check must also
    // keep row, column and offset right after moving past whole rows.
    std::vector<BadBufferCase> cases = badBuffers();
    // Two good rows, then a last row that is not: an unknown tag, a
    // little-endian 64-bit text that is no integer, a text and a decimal
    // running past the end.
    const std::string sGoodRows = "49 00 00 00 01 5A 53 00 00 00 00 00 00 00 01 78 5A ";
    // The good rows take 6 and 11 bytes, so each of these starts at offset 17. In the first, the
    // integer fills 17 to 21 and the unknown tag is at 22. In the last, 17 plus 7 bytes give the
    // 24-byte buffer, which ends inside the length itself.
    const BadBufferCase last[] = {
        {"49 00 00 00 03 51 5A 5A", false,
         "Bind row 3 column 2 unrecognized bind type 81 at byte offset 22"},
        // Read little-endian, the good rows' text declares 2^56 bytes.
        {"4C 03 00 00 00 00 00 00 00 31 2E 35 5A 5A", true,
         "Bind row 2 column 1 bind type 83 at byte offset 6 declares a byte count of "
         "72057594037927936, more than the largest allowed 2147483647"},
        {"53 00 00 00 00 00 00 00 09 61 5A 5A", false,
         "Bind row 3 column 1 bind type 83 at byte offset 17 needs 9 bytes at byte offset 26, but "
         "the 29-byte bind buffer ends there"},
        {"4D 00 00 00 00 00 00", false,
         "Bind row 3 column 1 bind type 77 at byte offset 17 needs 8 bytes at byte offset 18, but "
         "the 24-byte bind buffer ends there"},
    };
    // Owns the built hex strings that the cases point to. It has to be filled completely before
    // any pointer is taken from it, because growth would move the strings and leave earlier
    // pointers dangling.
    std::vector<std::string> asHex;
    for (const BadBufferCase& c : last) asHex.push_back(sGoodRows + c.sHex);
    // The same 64-bit text after good rows of its own byte order.
    asHex.push_back("49 01 00 00 00 5A 53 01 00 00 00 00 00 00 00 78 5A " +
                    std::string(last[1].sHex));
    // The pointers are taken in a second pass for that reason; nothing is added to the strings
    // from here on.
    for (size_t i = 0; i < std::size(last); ++i)
        cases.push_back({asHex[i].c_str(), last[i].bLittle, last[i].sMessage});
    // With little-endian good rows ahead of it the bad text is reached at last, at offset 17. In
    // the mixed buffer above, the read already stops at row 2.
    cases.push_back({asHex.back().c_str(), true,
                     "Bind row 3 column 1 bind type 76 at byte offset 17 holds the text \"1.5\", "
                     "which is not a base-10 signed 64-bit integer"});
    // The buffer is a named variable, not a temporary, because the check returns a source that
    // reads rows from the memory it was given.
    for (const BadBufferCase& c : cases) {
        const std::vector<uint8_t> aby = hexBytes(c.sHex);
        Result<std::shared_ptr<taggedRowSource>> checked = checkBindValues(aby, c.bLittle);
        ASSERT_FALSE(checked.ok()) << c.sHex;
        EXPECT_EQ(firstLine(checked.error().text()), c.sMessage) << c.sHex;
    }
}

// A check whose request was cancelled ends as the cancel, before it reads
// on to a fault further down the buffer (and before a long buffer is read
// through): nothing is sent.
TEST(TaggedBind, ACancelledCheckEndsAsTheCancel) {
    // Three good rows come first, then a broken one, and no final 'Z' is needed since the fault
    // comes before it.
    TaggedBuffer aby;
    for (int i = 0; i < 3; ++i) {
        const HostRow row{HostValue(int32_t(i)), HostValue("t")};
        serializeRow(aby, row.size(), row, false, false);
    }
    // A row whose text runs past the end.
    for (const uint8_t b : hexBytes("53 00 00 00 00 00 00 00 09 61 5A 5A")) aby.push_back(b);
    // Without a cancel the same buffer is refused for its fault. This gives the later result its
    // meaning: the error kind can only be the cancel if the context was looked at before the
    // broken row.
    ASSERT_FALSE(checkBindValues(aby.span(), false).ok());
    // Cancelled before the check begins, so the outcome does not depend on timing. The buffer is
    // just four rows long, which means the check must look at the context early and not only after
    // a long stretch of rows.
    auto [ctx, cancel] = Context::background().withCancel();
    cancel();
    Result<std::shared_ptr<taggedRowSource>> checked =
        checkBindValues(aby.span(), false, nullptr, nullptr, 0, ctx);
    ASSERT_FALSE(checked.ok());
    // The kind is compared, not the text, because a request acts on the kind and the buffer's own
    // fault would also make the result an error.
    EXPECT_EQ(checked.error().kind(), ErrorKind::Cancelled) << checked.error().text();
}

// Rows read on demand, from any row and at any stride, are the rows the
// reader reads, values and bytes alike; the whole batch decoded from the
// source is the reader's too. Once cut off, the source is not read again.
TEST(TaggedBind, RowsReadOnDemandAreTheReadersRows) {
    // Compares three ways to the same rows: a cursor with a stride, a cursor asked by row number,
    // and a decode of the whole source. The reader's batch is the reference for all of them.
    for (bool bLittle : {false, true}) {
        // Enough rows that the source keeps the places of only some of them.
        const size_t nRows = taggedRowSource::MAX_MARKS * 2 + 37;
        TaggedBuffer aby;
        // Row lengths vary on purpose, so a row's place cannot be worked out by multiplying. The
        // texts and decimals gain digits, two rows in three have a NULL in the third column, and
        // little-endian integers there take as many characters as they have digits: one for row 0,
        // eleven for row 3, which holds 25769803776.
        for (size_t i = 0; i < nRows; ++i) {
            const HostRow row{HostValue(int32_t(i)), HostValue("t" + std::to_string(i)),
                              i % 3 ? HostValue() : HostValue(int64_t(i) << 33),
                              HostValue(newNorvexTextValue(T_DECIMAL, std::to_string(i) + ".5"))};
            serializeRow(aby, row.size(), row, false, bLittle);
        }
        // The row writer closes rows only, so the byte that ends the buffer is added by hand.
        aby.push_back('Z');
        Result<HostBatch> whole = readBindValuesForTest(aby.span(), bLittle, 0);
        ASSERT_TRUE(whole.ok()) << whole.error().text();
        // The source refers to the bytes of the tagged buffer, which therefore must stay alive and
        // unchanged until the source is cut off at the end of the loop.
        Result<std::shared_ptr<taggedRowSource>> checked = checkBindValues(aby.span(), bLittle);
        ASSERT_TRUE(checked.ok()) << checked.error().text();
        std::shared_ptr<taggedRowSource> source = *checked;
        ASSERT_EQ(source->rowCount(), nRows);
        const struct {
            // The walks cover reading every row, a start and stride that miss some of the noted
            // places, the very last row alone, and a start past the number of places that can be
            // kept.
            size_t uFirst, uStride;
        } walks[] = {{0, 1}, {1, 3}, {nRows - 1, 1}, {taggedRowSource::MAX_MARKS + 5, 8}};
        for (const auto& w : walks) {
            std::unique_ptr<batchRowCursor> cursor = source->cursor(w.uFirst, w.uStride);
            rowValues row;
            for (size_t r = w.uFirst; r < nRows; r += w.uStride) {
                // The same row object is used again for each read to avoid new storage, and has to
                // be emptied first so that it holds one row's values.
                row.clear();
                ASSERT_TRUE(cursor->next(row).ok()) << r;
                ASSERT_EQ(test::copyRow(row), (*whole)[r]) << r;
            }
        }
        // Rows asked for by number, forward only, then by the stride on from
        // the last of them.
        {
            // A cursor's stride of 5 has no bearing on rows asked for by number: 3, 4 and 5 are
            // read one after another, then a far row is reached by moving forward.
            std::unique_ptr<batchRowCursor> cursor = source->cursor(3, 5);
            rowValues row;
            for (size_t r : {size_t(3), size_t(4), size_t(5), taggedRowSource::MAX_MARKS + 7}) {
                row.clear();
                ASSERT_TRUE(cursor->readAt(r, row).ok()) << r;
                ASSERT_EQ(test::copyRow(row), (*whole)[r]) << r;
            }
            row.clear();
            // Continues from the last numbered row and not from where the cursor was opened: the
            // row at MAX_MARKS + 7 plus the stride of 5 is MAX_MARKS + 12.
            ASSERT_TRUE(cursor->next(row).ok());
            EXPECT_EQ(test::copyRow(row), (*whole)[taggedRowSource::MAX_MARKS + 12]);
            // That row has just been read, so asking for it again would be a step back and is
            // refused. The message counts from 1, which is why it names MAX_MARKS + 13.
            EXPECT_EQ(firstLine(cursor->readAt(taggedRowSource::MAX_MARKS + 12, row).text()),
                      "Bind row " + std::to_string(taggedRowSource::MAX_MARKS + 13) +
                          " cannot be read again: rows are read in order");
        }
        // The source can stand in a host value as a batch. Its size is known from the check, and
        // asking for the batch decodes the rows, which must happen before the cut below.
        const HostValue batch{std::shared_ptr<const batchRowSource>(source)};
        EXPECT_EQ(batch.batchSize(), nRows);
        EXPECT_EQ(batch.batch(), *whole);
        // Opened while the source can still be read, to show that the cut also reaches cursors
        // that already exist. Since it has read nothing yet, the refusal names row 1.
        std::unique_ptr<batchRowCursor> late = source->cursor(0, 1);
        // From here the source must not touch the buffer, as the caller may have freed it. Both
        // the cursor and the full decode answer with an error and do not read.
        source->cut();
        rowValues row;
        EXPECT_EQ(firstLine(late->next(row).text()),
                  "Bind row 1 cannot be read: the call that bound it has returned");
        EXPECT_EQ(firstLine(source->decodeAll().error().text()),
                  "The bound rows cannot be read: the call that bound them has returned");
    }
}

// What a checked buffer's rows hold decoded, as the check counts it row by
// row (the decode choice of a request's batch reads it): at least what
// decoding them takes (the buffer's copy, each row and its values' slots)
// and at most twice that, however the rows' lengths change, a first row
// shorter or longer than the rest included.
TEST(TaggedBind, TheDecodedSizeIsCountedFromEveryRow) {
    // Writes a row of n NULLs in n + 1 bytes. A NULL is the smallest value in the buffer yet takes
    // a full slot once decoded, so these rows stress the count the most: the decoded size is
    // nearly all slots, and the buffer's length says little about it.
    const auto nulls = [](TaggedBuffer& aby, size_t n) {
        for (size_t k = 0; k < n; ++k) aby.push_back('N');
        aby.push_back('Z');
    };
    const struct {
        const char* sName;
        std::vector<size_t> anValues;  // each row's value count
    } aCases[] = {
        {"rows of six values", std::vector<size_t>(200, 6)},
        {"a first row of 2, then rows of 1,000",
         [] {
             // The single short row at the front would mislead a count that took the first row as
             // typical: 199 of the 200 rows hold 500 times as many values.
             std::vector<size_t> a(200, 1000);
             a[0] = 2;
             return a;
         }()},
        {"a first row of 1,000, then rows of 2",
         [] {
             // The reverse case, where scaling up from the first row would give far too much and
             // break the upper bound.
             std::vector<size_t> a(200, 2);
             a[0] = 1000;
             return a;
         }()},
        {"rows of 1 and 300 in turn",
         [] {
             std::vector<size_t> a;
             for (size_t i = 0; i < 200; ++i) a.push_back(i % 2 ? 300 : 1);
             return a;
         }()},
        {"rows growing a value a row",
         [] {
             // Starts at 1 because a row of 0 values would be a lone 'Z', which ends the buffer.
             std::vector<size_t> a;
             for (size_t i = 1; i <= 200; ++i) a.push_back(i);
             return a;
         }()},
    };
    for (const auto& c : aCases) {
        SCOPED_TRACE(c.sName);
        TaggedBuffer aby;
        for (const size_t n : c.anValues) nulls(aby, n);
        aby.push_back('Z');
        Result<std::shared_ptr<taggedRowSource>> checked = checkBindValues(aby.span(), false);
        ASSERT_TRUE(checked.ok()) << checked.error().text();
        Result<HostBatch> rows = (*checked)->decodeAll();
        ASSERT_TRUE(rows.ok()) << rows.error().text();
        // Starts with the buffer's size for the copy that decoding makes. The loop then adds each
        // row object and its slots, taken by capacity and not by size, since room that a vector
        // reserved is held as well.
        size_t nHeld = aby.size();
        for (const HostRow& row : *rows)
            nHeld += sizeof(HostRow) + row.capacity() * sizeof(HostValue);
        const size_t nCounted = (*checked)->decodedBytes();
        // The count must not be below what is really held, or a batch could be decoded whole on
        // the strength of too small a figure.
        EXPECT_GE(nCounted, nHeld);
        // The upper bound is twice the held size plus one more buffer length, which leaves room
        // for slots reserved in advance while still catching a count that runs away.
        EXPECT_LE(nCounted, 2 * nHeld + aby.size());
    }
}

// The check of a load's rows read on demand, which looks at most rows
// without reading them, plans as the check of the same rows read: the same
// description of each column, the same NULLs at its head, the same choice
// between pieces and the whole batch, or the same refusal.
TEST(TaggedBind, RowsLookedAtWithoutReadingPlanAsRowsRead) {
    // Builds a batch from a function of the row number, so each case below can place its odd row
    // by index.
    const auto rowsOf = [](size_t nRows, const std::function<HostRow(size_t)>& row) {
        HostBatch b;
        for (size_t i = 0; i < nRows; ++i) b.push_back(row(i));
        return b;
    };
    // Content does not matter here, only length, because the tests look at how wide a column is
    // planned.
    const auto text = [](size_t n) { return HostValue(std::string(n, 'x')); };
    struct Case {
        const char* sName;
        HostBatch batch;
    };
    const Case aCases[] = {
        {"integers, texts that grow and shrink, doubles and NULLs",
         rowsOf(300,
                [&](size_t i) {
                    // Multiplying by 37 and taking the rest by 50 makes the lengths jump up and
                    // down: 0, 37, 24, 11, 48 and so on. The widest text is therefore not in the
                    // first or last row. The NULLs fall on different rows in each column, since 5,
                    // 7 and 3 share no factor.
                    return HostRow{i % 5 ? HostValue(int32_t(i)) : HostValue(),
                                   i % 7 ? HostValue(int64_t(i) << 20) : HostValue(),
                                   text((i * 37) % 50), i % 3 ? HostValue(i / 4.0) : HostValue()};
                })},
        {"a column of NULLs, then texts",
         rowsOf(100, [&](size_t i) { return HostRow{i < 60 ? HostValue() : text(i % 9)}; })},
        {"a BIGINT after INTEGERs", rowsOf(200,
                                           [&](size_t i) {
                                               // The change of type sits at row 150, well inside
                                               // the batch, where a look at the first rows alone
                                               // would miss it.
                                               return HostRow{i == 150 ? HostValue(int64_t(1))
                                                                       : HostValue(int32_t(i))};
                                           })},
        {"a text after doubles",
         rowsOf(90, [&](size_t i) { return HostRow{i == 80 ? text(2) : HostValue(double(i))}; })},
        {"a text past the deferral threshold",
         rowsOf(120, [&](size_t i) { return HostRow{text(i == 100 ? 40000 : i % 20)}; })},
        {"decimals and bytes among the rows",
         rowsOf(100,
                [&](size_t i) {
                    // Decimals appear in rows 3, 13, 23 and so on, byte values one row later, and
                    // NULLs fill the rest, so both columns begin with NULLs and the first real
                    // value decides their type late.
                    return HostRow{
                        HostValue(int32_t(i)),
                        i % 10 == 3 ? HostValue(newNorvexTextValue(T_DECIMAL, "1.5")) : HostValue(),
                        i % 10 == 4 ? HostValue::bytes({1, 2, 3}) : HostValue()};
                })},
    };
    for (const Case& c : aCases) {
        for (bool bLittle : {false, true}) {
            SCOPED_TRACE(std::string(c.sName) + (bLittle ? ", little-endian" : ", big-endian"));
            TaggedBuffer aby;
            for (const HostRow& row : c.batch) serializeRow(aby, row.size(), row, false, bLittle);
            aby.push_back('Z');
            // The expected plan is made from rows that went through the reader, not from the
            // case's own batch, so both sides start from the same bytes.
            Result<HostBatch> read = readBindValuesForTest(aby.span(), bLittle, 0);
            ASSERT_TRUE(read.ok()) << read.error().text();
            Result<std::shared_ptr<taggedRowSource>> checked = checkBindValues(aby.span(), bLittle);
            ASSERT_TRUE(checked.ok()) << checked.error().text();
            // One connection for each plan, so that nothing the first plan leaves behind on its
            // connection can affect the second.
            testing::RowsOnConnection held, onDemand;
            // As a load plans its rows: without StatementInfo.
            const statementInfo sip = statementInfo::NotSent;
            // The decoded rows are given as an ordinary batch in the single bind value; this is
            // the plan that the other must match.
            Result<batchPlan> want =
                planBatchValues(*held.rows, sip, {NamedValue{"", 1, HostValue(*read)}});
            // The same bind value, but holding the checked source, which leads the planner to look
            // at the rows in place.
            Result<batchPlan> got = planBatchValues(
                *onDemand.rows, sip,
                {NamedValue{"", 1, HostValue(std::shared_ptr<const batchRowSource>(*checked))}});
            ASSERT_EQ(got.ok(), want.ok());
            // A refusal is a valid outcome, as long as both sides give the same first line. There
            // is then no plan to compare, so the loop moves on.
            if (!want.ok()) {
                EXPECT_EQ(firstLine(got.error().text()), firstLine(want.error().text()));
                continue;
            }
            EXPECT_EQ(got->bPieces, want->bPieces);
            ASSERT_EQ(got->aBind.size(), want->aBind.size());
            // The description sent for a column has to match in type, width, precision and scale,
            // and the count of NULLs at its head with the type and width noted for them. A
            // difference in one of these would make the two routes send the same data differently.
            for (size_t k = 0; k < want->aBind.size(); ++k) {
                EXPECT_EQ(got->aBind[k].m_uCookedDataType, want->aBind[k].m_uCookedDataType) << k;
                EXPECT_EQ(got->aBind[k].m_uByteCount, want->aBind[k].m_uByteCount) << k;
                EXPECT_EQ(got->aBind[k].m_uPrecision, want->aBind[k].m_uPrecision) << k;
                EXPECT_EQ(got->aBind[k].m_uScale, want->aBind[k].m_uScale) << k;
                EXPECT_EQ(got->aHeads[k].nRows, want->aHeads[k].nRows) << k;
                EXPECT_EQ(got->aHeads[k].uType, want->aHeads[k].uType) << k;
                EXPECT_EQ(got->aHeads[k].uByteCount, want->aHeads[k].uByteCount) << k;
            }
        }
    }
}

// Bytes a caller holds for its call cannot become bytes a kept value holds
// without an explicit copy.
static_assert(!std::is_constructible_v<SharedBytes, BorrowedBytes>);
static_assert(!std::is_constructible_v<HostText, BorrowedBytes>);
// The general host value has many constructors, so this also guards against an implicit path
// through one of the other types.
static_assert(!std::is_constructible_v<HostValue, BorrowedBytes>);
// The form with a type code is the one used to build typed values from bytes, so it must be closed
// to borrowed bytes as well.
static_assert(!std::is_constructible_v<NorvexValue, uint16_t, BorrowedBytes>);

// A load's piece converted from rows read where the caller holds them keeps
// none of the caller's bytes: once the buffer is overwritten (its call has
// returned, its memory reused), the converted values still hold what the
// rows held, long texts and byte values alike.
TEST(TaggedBind, PieceOfRowsReadWhereTheCallerHoldsThemKeepsNoneOfItsBytes) {
    // Both values are large on purpose. A short text could be stored inside the value object
    // itself, and the test would then pass without showing that long ones are copied.
    const std::string sLong(200, 'q');
    const std::vector<uint8_t> abyValue(100, 7);
    for (bool bLittle : {false, true}) {
        SCOPED_TRACE(bLittle ? "little-endian" : "big-endian");
        TaggedBuffer tagged;
        for (int i = 0; i < 3; ++i) {
            const HostRow row{HostValue(sLong), HostValue::bytes(abyValue)};
            serializeRow(tagged, row.size(), row, false, bLittle);
        }
        tagged.push_back('Z');
        // A separate vector plays the caller's memory, so it can be overwritten later while the
        // original data stays available for comparison.
        std::vector<uint8_t> abyCaller(tagged.span().begin(), tagged.span().end());
        Result<std::shared_ptr<taggedRowSource>> checked = checkBindValues(abyCaller, bLittle);
        ASSERT_TRUE(checked.ok()) << checked.error().text();
        testing::RowsOnConnection on;
        const HostValue batch{std::shared_ptr<const batchRowSource>(*checked)};
        const statementInfo sip = statementInfo::NotSent;  // as a load converts
        Result<batchPlan> plan = planBatchValues(*on.rows, sip, {NamedValue{"", 1, batch}});
        ASSERT_TRUE(plan.ok()) << plan.error().text();
        // Needed before converting a piece: if the plan had chosen the whole batch, the call below
        // would not be testing the route that reads from the caller's buffer.
        ASSERT_TRUE(plan->bPieces);
        HostBatch out;
        ASSERT_TRUE(convertBatchPiece(*on.rows, sip, batch, *plan, 0, 1, 3, out, 0).ok());
        // Overwritten after the conversion and before any value is looked at. A value that still
        // pointed into the buffer would now show zeros, where freed memory might by chance still
        // hold the old bytes.
        std::fill(abyCaller.begin(), abyCaller.end(), uint8_t(0));
        ASSERT_EQ(out.size(), 3u);
        for (const HostRow& row : out) {
            // Conversion has turned the plain text and bytes into typed values, so the content is
            // read from the typed value's own bytes.
            EXPECT_EQ(row[0].value().m_abyValue.view(), sLong);
            EXPECT_EQ(row[1].value().m_abyValue, abyValue);
        }
        (*checked)->cut();
    }
}

// Checks the content of the log lines for a good and a bad buffer. The integer takes five bytes,
// so the NULL is reported at offset 5; the types are the codes of the tags, 73 for 'I' and 78 for
// 'N'.
TEST(TaggedBind, DebugLinesNameEachValue) {
    ::testing::internal::CaptureStdout();
    Result<HostBatch> rows =
        readBindValuesForTest(hexBytes("49 00 00 00 07 4E 5A 5A"), false, LOG_DEBUG);
    const std::string sOut = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(rows.ok());
    EXPECT_NE(sOut.find("NATSIDE-DEBUG"), std::string::npos) << sOut;
    EXPECT_NE(sOut.find("createRows bind row 1 column 1 byte offset 0 type 73 value 7"),
              std::string::npos)
        << sOut;
    EXPECT_NE(sOut.find("createRows bind row 1 column 2 byte offset 5 type 78 value <nil>"),
              std::string::npos);

    ::testing::internal::CaptureStdout();
    // An unknown tag is logged before the read fails, so the log shows the place of the fault even
    // if the caller drops the error.
    rows = readBindValuesForTest(hexBytes("51 5A 5A"), false, LOG_DEBUG);
    const std::string sBad = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(
        sBad.find("createRows bind row 1 column 1 unrecognized bind type 81 at byte offset 0"),
        std::string::npos);
}

// The messages of a capture's lines, from the function each names on.
std::vector<std::string> createRowsLines(const std::string& sOut) {
    // Cuts each line from the function's name to its end and so drops the prefix before it, which
    // the comparisons should not depend on. Every occurrence of the name starts an entry, so a
    // logged value that contained it would add one too many. A last line without a line break is
    // taken to the end of the capture.
    std::vector<std::string> as;
    for (size_t k = sOut.find("createRows"); k != std::string::npos;
         k = sOut.find("createRows", k + 1)) {
        as.push_back(sOut.substr(k, sOut.find('\n', k) - k));
    }
    return as;
}

// The check that goCreateRows makes whatever is logged writes, with DEBUG,
// one line for each value as it reads it, in their order, up to a fault,
// and fails with the reader's message; it still keeps only the rows' places.
TEST(TaggedBind, TheCheckWritesTheReadersDebugLines) {
    // An empty message marks a good buffer, whose row count is then checked; for a bad one the row
    // count is not used. In the third case the bad integer text gets no value line, as it fails
    // before there is a value to print, while the unknown tag in the fourth does get a line.
    const struct {
        const char* sHex;
        bool bLittle;
        std::vector<std::string> asLines;
        size_t nRows;          // when the buffer is good
        const char* sMessage;  // when it is not
    } aCases[] = {
        {"49 00 00 00 07 4E 5A 44 3F F0 00 00 00 00 00 00 5A 5A",
         false,
         {"createRows bind row 1 column 1 byte offset 0 type 73 value 7",
          "createRows bind row 1 column 2 byte offset 5 type 78 value <nil>",
          "createRows bind row 2 column 1 byte offset 7 type 68 value 1"},
         2,
         ""},
        {"53 00 00 00 00 00 00 00 02 61 62 4D 00 00 00 00 00 00 00 04 31 2E 32 35 5A 5A",
         false,
         {"createRows bind row 1 column 1 byte offset 0 type 83 value ab",
          "createRows bind row 1 column 2 byte offset 11 type 77 value 1.25"},
         1,
         ""},
        {"4C 02 00 00 00 00 00 00 00 2D 37 5A 4C 01 00 00 00 00 00 00 00 78 5A 5A",
         true,
         {"createRows bind row 1 column 1 byte offset 0 type 76 value -7"},
         0,
         "Bind row 2 column 1 bind type 76 at byte offset 12 holds the text \"x\", which is not a "
         "base-10 signed 64-bit integer"},
        {"49 00 00 00 01 5A 51 5A 5A",
         false,
         {"createRows bind row 1 column 1 byte offset 0 type 73 value 1",
          "createRows bind row 2 column 1 unrecognized bind type 81 at byte offset 6"},
         0,
         "Bind row 2 column 1 unrecognized bind type 81 at byte offset 6"},
    };
    for (const auto& c : aCases) {
        SCOPED_TRACE(c.sHex);
        const std::vector<uint8_t> aby = hexBytes(c.sHex);
        ::testing::internal::CaptureStdout();
        Result<std::shared_ptr<taggedRowSource>> checked =
            checkBindValues(aby, c.bLittle, nullptr, nullptr, LOG_DEBUG);
        const std::string sCheck = ::testing::internal::GetCapturedStdout();
        // The full list is compared, so a missing line, an extra one or a changed order fails, not
        // just a wrong text.
        EXPECT_EQ(createRowsLines(sCheck), c.asLines);
        if (*c.sMessage) {
            ASSERT_FALSE(checked.ok());
            // The bare message is compared here, without the further text that other tests strip
            // by taking the first line.
            EXPECT_EQ(checked.error().message(), c.sMessage);
        } else {
            ASSERT_TRUE(checked.ok()) << checked.error().text();
            EXPECT_EQ((*checked)->rowCount(), c.nRows);
        }
    }
}

// A column is written as a run of tagged values in a fixed order: name, type name, one-letter type
// code, byte count, precision, scale, and 'T' or 'F' for nullable, with 'Z' closing the list.
// Without precision and scale the two places hold 'N', so the positions after them do not move.
TEST(TaggedMetadata, OneIntegerColumn) {
    const TaggedColumn c{"c", "INTEGER", HostKind::Value, 4, false, 0, 0, true};
    TaggedBuffer aby;
    serializeColumnMetadata(aby, std::span<const TaggedColumn>(&c, 1));
    EXPECT_EQ(toHex(aby.toVector()),
              "53 00 00 00 00 00 00 00 01 63 53 00 00 00 00 00 00 00 07 49 4E 54 45 47 45 52 53 00 "
              "00 00 00 00 00 "
              "00 01 69 4C 00 00 00 00 00 00 00 04 4E 4E 54 5A");
}

// With the flag set, precision and scale become 64-bit integers: 18 is written as 12 hex and 2 as
// 02. The column that cannot be NULL ends in 46, 'F'.
TEST(TaggedMetadata, PrecisionScaleNotNullableAndNoColumns) {
    const TaggedColumn c{"d", "DECIMAL", HostKind::Value, 8, true, 18, 2, false};
    TaggedBuffer aby;
    serializeColumnMetadata(aby, std::span<const TaggedColumn>(&c, 1));
    EXPECT_EQ(toHex(aby.toVector()),
              "53 00 00 00 00 00 00 00 01 64 53 00 00 00 00 00 00 00 07 44 45 43 49 4D 41 4C 53 00 "
              "00 00 00 00 00 "
              "00 01 6D 4C 00 00 00 00 00 00 00 08 4C 00 00 00 00 00 00 00 12 4C 00 00 00 00 00 00 "
              "00 02 46 5A");
    TaggedBuffer none;
    // No columns still gives a valid result, the closing byte alone.
    serializeColumnMetadata(none, {});
    EXPECT_EQ(toHex(none.toVector()), "5A");
}

// The code depends on two inputs. If the column is read as typed values, the type name decides;
// otherwise the host kind does. That is why DATE gives "u" in the first case and "s" when it is
// read as a string.
TEST(TaggedMetadata, TypeCodes) {
    struct Case {
        const char* sTypeName;
        HostKind scanType;
        const char* sCode;
    };
    // Names are matched as whole strings with exact case, so "date" falls through to text like an
    // unknown name. The locator entries need care: a CLOB is text, but a locator of a CLOB is
    // bytes, as are the locators of JSON and XML.
    const Case cases[] = {
        {"DATE", HostKind::Value, "u"},
        {"TIME", HostKind::Value, "v"},
        {"TIME WITH TIME ZONE", HostKind::Value, "w"},
        {"TIMESTAMP", HostKind::Value, "x"},
        {"TIMESTAMP WITH TIME ZONE", HostKind::Value, "y"},
        {"NUMBER", HostKind::Value, "m"},
        {"DECIMAL", HostKind::Value, "m"},
        {"CLOB", HostKind::Value, "s"},
        {"LOCATOR(CLOB)", HostKind::Value, "b"},
        {"BLOB", HostKind::Value, "b"},
        {"BYTE", HostKind::Value, "b"},
        {"VARBYTE", HostKind::Value, "b"},
        {"LONG VARBYTE", HostKind::Value, "b"},
        {"LOCATOR(BLOB)", HostKind::Value, "b"},
        {"LOCATOR(JSON)", HostKind::Value, "b"},
        {"LOCATOR(XML)", HostKind::Value, "b"},
        {"DATASET STORAGE FORMAT CSV", HostKind::Value, "b"},
        {"DATASET STORAGE FORMAT AVRO", HostKind::Value, "b"},
        {"FLOAT", HostKind::Value, "d"},
        {"BYTEINT", HostKind::Value, "i"},
        {"SMALLINT", HostKind::Value, "i"},
        {"INTEGER", HostKind::Value, "i"},
        {"BIGINT", HostKind::Value, "l"},
        {"JSON", HostKind::Value, "s"},
        {"unknown", HostKind::Value, "s"},
        {"date", HostKind::Value, "s"},  // compared exactly
        // Without typed values the host type decides.
        {"DATE", HostKind::String, "s"},
        {"DECIMAL", HostKind::String, "s"},
        {"BLOB", HostKind::Bytes, "b"},
        {"FLOAT", HostKind::Double, "d"},
        {"BYTEINT", HostKind::Int8, "i"},
        {"SMALLINT", HostKind::Int16, "i"},
        {"INTEGER", HostKind::Int32, "i"},
        {"BIGINT", HostKind::Int64, "l"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(typeCode(c.sTypeName, c.scanType), c.sCode) << c.sTypeName;
}

// The decode of a checked buffer's rows ends at a cancel: a decode under an
// ended context returns the cancel, not the rows (thousands of them, more
// than one stretch between its looks at the context), and a later decode
// under a live one reads them all.
TEST(TaggedBind, ACancelledDecodeOfACheckedBufferReturnsTheCancel) {
    for (bool bLittle : {false, true}) {
        // Tied to the constant and not to a fixed number, so the buffer stays longer than the
        // stretch between two looks at the context if that constant changes.
        constexpr size_t N_ROWS = 3 * CONTEXT_CHECK_ROWS;
        TaggedBuffer aby;
        for (size_t i = 0; i < N_ROWS; ++i) {
            const HostRow row{HostValue(int32_t(i)), HostValue("t" + std::to_string(i))};
            serializeRow(aby, row.size(), row, false, bLittle);
        }
        aby.push_back('Z');
        // Checked without a context, so the check itself succeeds and the cancel can only take
        // effect in the decode.
        Result<std::shared_ptr<taggedRowSource>> checked = checkBindValues(aby.span(), bLittle);
        ASSERT_TRUE(checked.ok()) << checked.error().text();
        auto [ctx, cancel] = Context::background().withCancel();
        cancel();
        Result<HostBatch> cancelled = (*checked)->decodeAllUntil(ctx);
        ASSERT_FALSE(cancelled.ok()) << "decoded " << cancelled->size() << " rows";
        EXPECT_EQ(cancelled.error().kind(), ErrorKind::Cancelled) << cancelled.error().text();
        // The same source is used again after the cancelled decode. A cancel must not cut it off
        // or leave a partial result behind: this decode has to return all rows from the first.
        Result<HostBatch> whole = (*checked)->decodeAllUntil(Context::background());
        ASSERT_TRUE(whole.ok()) << whole.error().text();
        EXPECT_EQ(whole->size(), N_ROWS);
    }
}

}  // namespace
}  // namespace norvex
