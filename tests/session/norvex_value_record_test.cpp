// Typed values cut out of data records, and the exact integers behind
// DECIMAL and NUMBER.
#include <gtest/gtest.h>

#include "session/values/DecimalInt.h"
#include "session/values/HostValue.h"
#include "session/values/NorvexValueRecord.h"
#include "support/SharedBytesTestAccess.h"
#include "value_testutil.h"

namespace norvex {
namespace {

using testing::firstLine;
using testing::hexBytes;
using testing::hexShared;
using testing::toHex;

// One column as it lies in a record, with its declared type, width and scale, and the value that
// must be cut out of it.
struct CutCase {
    const char* sName;
    uint16_t uType;
    uint64_t uByteCount;
    uint8_t uScale;
    // Passed in by the caller, since the bytes cannot tell: a NULL integer column would look like
    // a zero.
    bool bPresent;
    const char* sRecord;   // the column's bytes, then one trailing byte 99
    const char* sValue;    // expected value bytes
    // 0 for a present T_TIME even when the column declares scale 1, because Scale() takes it from
    // the 10-byte text.
    uint8_t uValueScale;   // expected m_uScale
    // Set only for a NULL of fixed width, such as 8 for a NULL DECIMAL, whose width would
    // otherwise be lost with its bytes. A NULL VARCHAR or JSON expects 0.
    uint64_t uValueCount;  // expected m_uByteCount
};

class CutGolden : public ::testing::TestWithParam<CutCase> {};

TEST_P(CutGolden, CutsAndMovesPastTheColumn) {
    const CutCase& c = GetParam();
    const SharedBytes record = hexShared(c.sRecord);
    size_t nPos = 0;
    Result<NorvexValue> r =
        cutRecordValue(record, nPos, 1, c.uType, c.uByteCount, c.uScale, c.bPresent);
    ASSERT_TRUE(r.ok()) << r.error().text();
    // Holds for NULLs as well: they still fill their place in the record, and a wrong step here
    // would shift the columns that follow.
    EXPECT_EQ(nPos, record.size() - 1);  // the trailing 99 is the next column's
    EXPECT_EQ(r->m_bPresent, c.bPresent);
    // The low bit of a type code marks a nullable column; it is cleared, so T_VARCHAR + 1 comes
    // out as T_VARCHAR.
    EXPECT_EQ(r->m_uCookedDataType, c.uType & ~1);
    EXPECT_EQ(toHex(r->m_abyValue), c.sValue);
    EXPECT_EQ(r->m_uScale, c.uValueScale);
    EXPECT_EQ(r->m_uByteCount, c.uValueCount);
    // The value must refer to the record's own storage instead of a copy. NULLs and empty values
    // are left out, having no bytes to share.
    if (c.bPresent && !r->m_abyValue.empty()) {
        EXPECT_TRUE(sharesStorage(r->m_abyValue, record));
    }
}

// The rows cover the different length fields: 1 byte for NUMBER, 2 for VARCHAR, locators and
// T_PERIOD_TIMESTAMP, 8 for inline BLOB and JSON, none for fixed widths. In "03 ff fd 01" the 03
// is the length, and scale -3 with integer 1 is 1000.
INSTANTIATE_TEST_SUITE_P(
    Values, CutGolden,
    ::testing::Values(
        CutCase{"varchar", T_VARCHAR, 20, 0, true, "00 02 61 62 99", "61 62", 0, 0},
        CutCase{"varchar_nullable_code", T_VARCHAR + 1, 20, 0, true, "00 01 61 99", "61", 0, 0},
        CutCase{"varchar_null", T_VARCHAR, 20, 0, false, "00 00 99", "", 0, 0},
        CutCase{"char", T_CHAR, 3, 0, true, "61 20 20 99", "61 20 20", 0, 0},
        CutCase{"char_null", T_CHAR, 3, 0, false, "00 00 00 99", "", 0, 3},
        CutCase{"integer", T_INTEGER, 4, 0, true, "00 00 00 07 99", "00 00 00 07", 0, 0},
        CutCase{"decimal", T_DECIMAL, 2, 2, true, "30 39 99", "30 39", 2, 0},
        CutCase{"decimal_null", T_DECIMAL, 8, 2, false, "00 00 00 00 00 00 00 00 99", "", 2, 8},
        CutCase{"number", T_NUMBER, 18, 0, true, "03 ff fd 01 99", "ff fd 01", 0, 0},
        CutCase{"number_zero", T_NUMBER, 18, 0, true, "00 99", "", 0, 0},
        CutCase{"blob_inline", T_BLOB_AS_INLINE, 100, 0, true, "00 00 00 00 00 00 00 01 ab 99",
                "ab", 0, 0},
        CutCase{"json_null_is_length_only", T_JSON, 100, 0, false, "00 00 00 00 00 00 00 00 99", "",
                0, 0},
        CutCase{"clob_locator", T_CLOB_AS_LOCATOR, 100, 0, true, "00 02 aa bb 99", "aa bb", 0, 0},
        CutCase{"period_time", T_PERIOD_TIME, 12, 1, true, "00 6a cf c0 09 05 00 07 a1 20 0a 00 99",
                "00 6a cf c0 09 05 00 07 a1 20 0a 00", 1, 0},
        CutCase{"period_timestamp", T_PERIOD_TIMESTAMP, 20, 2, true,
                "00 14 03 78 d3 10 07 e8 01 1f 17 3b 00 00 00 00 07 e8 02 01 00 00 99",
                "03 78 d3 10 07 e8 01 1f 17 3b 00 00 00 00 07 e8 02 01 00 00", 2, 0},
        CutCase{"interval_second_null", T_INTERVAL_SECOND, 4, 1, false, "20 20 20 20 99", "", 1, 4},
        CutCase{"time_present_scale_zero", T_TIME, 10, 1, true, "31 30 3a 30 30 3a 30 30 2e 35 99",
                "31 30 3a 30 30 3a 30 30 2e 35", 0, 0}),
    [](const auto& info) { return std::string(info.param.sName); });

TEST(CutRecordValue, NeverReadsPastTheRecord) {
    struct Case {
        uint16_t uType;
        uint64_t uByteCount;
        const char* sRecord;
    };
    // The BLOB row shows why a length must be compared with the bytes that remain: position 8 plus
    // a length of 2^64 - 1 wraps round to 7, which would seem to lie inside the 9-byte record.
    const Case cases[] = {
        {T_INTEGER, 4, "00 00 01"},                            // fixed width longer than the rest
        {T_VARCHAR, 10, "00"},                                 // half a length field
        {T_VARCHAR, 10, "00 05 61"},                           // length beyond the end
        {T_NUMBER, 10, ""},                                    // no length at all
        {T_BLOB_AS_INLINE, 10, "ff ff ff ff ff ff ff ff 00"},  // a 64-bit length
        {T_DECIMAL, uint64_t(-1), "00"},                       // absurd declared width
    };
    for (const Case& c : cases) {
        size_t nPos = 0;
        Result<NorvexValue> r =
            cutRecordValue(hexShared(c.sRecord), nPos, 3, c.uType, c.uByteCount, 0, true);
        ASSERT_FALSE(r.ok()) << c.uType;
        // rfind() with position 0 can match only at the start, so this asks whether the message
        // begins with the column number passed in.
        EXPECT_EQ(firstLine(r.error().text()).rfind("Column 3 of data type ", 0), 0u)
            << r.error().text();
    }
}

TEST(CutRecordValue, NumberTooShortForScaleAndIntegerIsAnError) {
    // One or two bytes hold no scale and integer: a broken value, refused
    // (a NULL of those bytes is still a NULL).
    for (const char* sRecord : {"01 05 99", "02 00 02 99"}) {
        size_t nPos = 0;
        const SharedBytes record = hexShared(sRecord);
        Result<NorvexValue> r = cutRecordValue(record, nPos, 4, T_NUMBER + 1, 18, 0, true);
        ASSERT_FALSE(r.ok()) << sRecord;
        // record[0] is the length byte, so the message must name 1 and then 2 bytes.
        EXPECT_EQ(firstLine(r.error().text()),
                  "Column 4 of data type 604 holds a value of " + std::to_string(record[0]) +
                      " bytes, which is no NUMBER: a NUMBER is empty or holds a 2-byte scale and "
                      "its integer");
        // The second cut has to start at the length byte again, wherever the refused one left the
        // position.
        nPos = 0;
        Result<NorvexValue> n = cutRecordValue(record, nPos, 4, T_NUMBER + 1, 18, 0, false);
        ASSERT_TRUE(n.ok()) << sRecord;
        EXPECT_FALSE(n->m_bPresent);
    }
}

TEST(CutRecordValue, UnsupportedTypes) {
    // The list needs one common element type, hence the cast on 998.
    for (uint16_t t :
         {T_BLOB_AS_DEFERRED, T_CLOB_AS_DEFERRED_BY_NAME, T_STRUCT, T_GRAPHIC, T_ARRAY_1D,
          T_DATASET_CSV, T_XML_AS_DEFERRED, T_JSON_AS_DEFERRED, uint16_t(998)}) {
        size_t nPos = 0;
        Result<NorvexValue> r = cutRecordValue(hexShared("00 00 00 00"), nPos, 2, t, 4, 0, true);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(firstLine(r.error().text()),
                  "Column 2 unsupported data type " + std::to_string(t));
        // recordLayout() and cutRecordValue() must agree on what is unsupported, so that a caller
        // can ask before cutting.
        EXPECT_EQ(recordLayout(t), RecordLayout::Unsupported) << t;
        // A refused type leaves the position where it was.
        EXPECT_EQ(nPos, 0u);
    }
    EXPECT_NE(recordLayout(T_VARCHAR), RecordLayout::Unsupported);
}

TEST(CutRecordValue, ValuesOutliveTheirRecordBuffer) {
    NorvexValue v;
    {
        const SharedBytes record = hexShared("00 03 61 62 63");
        size_t nPos = 0;
        // After this block the local handle on the record is gone. As the value shares the
        // record's storage, it must keep that storage alive by itself.
        v = *cutRecordValue(record, nPos, 1, T_VARCHAR, 10, 0, true);
    }
    EXPECT_EQ(v.String(), "abc");
}

// Shortest two's complement forms from the design's own examples.
TEST(TwosComplement, ShortestForms) {
    // The cases sit on both sides of the one-byte range: 127 fits in 7f, 128 needs a leading 00 to
    // stay positive, and -129 needs ff in front of 7f.
    const std::pair<int128, const char*> cases[] = {
        {0, "00"}, {127, "7f"}, {128, "00 80"}, {-1, "ff"}, {-128, "80"}, {-129, "ff 7f"},
    };
    // The int128 and the BigInt paths must give identical bytes, because a number may take either
    // one depending on its size.
    for (const auto& [n, sHex] : cases) {
        EXPECT_EQ(toHex(int128ToTwosComplement(n)), sHex);
        EXPECT_EQ(toHex(BigInt(n).toTwosComplement()), sHex);
        EXPECT_EQ(toHex(convertBigIntToByteSlice(BigInt(n))), sHex);
        EXPECT_EQ(int128FromTwosComplement(hexBytes(sHex)), n);
        EXPECT_EQ(BigInt::fromTwosComplement(hexBytes(sHex)).toDecimal(), int128ToDecimal(n));
    }
}

// The texts straddle the int128 limits, where a carry or sign mistake would show, and then go far
// beyond them.
TEST(BigIntegers, RoundTripBeyond128Bits) {
    const std::string texts[] = {
        "170141183460469231731687303715884105727",   // 2^127 - 1
        "170141183460469231731687303715884105728",   // 2^127
        "-170141183460469231731687303715884105728",  // -2^127
        "-170141183460469231731687303715884105729",
        "123456789012345678901234567890123456789012345678901234567890",
        "-1000000000000000000000000000000000000000000000000000000000000000000000000000000001",
    };
    for (const std::string& s : texts) {
        const std::optional<BigInt> n = BigInt::fromDecimal(s);
        ASSERT_TRUE(n.has_value()) << s;
        EXPECT_EQ(n->toDecimal(), s);
        const std::vector<uint8_t> aby = convertBigIntToByteSlice(*n);
        EXPECT_EQ(twosComplementToDecimal(aby), s);
        EXPECT_EQ(convertByteSliceToSignedBigInt(aby).toDecimal(), s);
        // The sign is no digit, so it is taken off the length of the text.
        EXPECT_EQ(n->digitCount(), s.size() - (s[0] == '-' ? 1 : 0));
    }
    // -2^127 just fits 16 bytes, while 2^127 below needs a 17th byte of 00 to keep its sign.
    EXPECT_EQ(
        toHex(BigInt::fromDecimal("-170141183460469231731687303715884105728")->toTwosComplement()),
        "80 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
    EXPECT_EQ(
        toHex(BigInt::fromDecimal("170141183460469231731687303715884105728")->toTwosComplement()),
        "00 80 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
}

TEST(BigIntegers, DecimalSyntax) {
    EXPECT_EQ(BigInt::fromDecimal("+0012")->toDecimal(), "12");
    EXPECT_EQ(BigInt::fromDecimal("-0")->toDecimal(), "0");
    // Both parsers must refuse the same texts. Even "1.0" is no integer here: the scale is kept
    // outside these types.
    for (const char* s : {"", "-", "+", " 1", "1 ", "1e5", "0x10", "--1", "1.0"}) {
        EXPECT_FALSE(BigInt::fromDecimal(s).has_value()) << s;
        EXPECT_FALSE(int128FromDecimal(s).has_value()) << s;
    }
}

// No zero is written before the point, and missing places are filled behind it: -123 at scale 5
// becomes -.00123. A negative scale appends zeros instead, so 1 at -3 is 1000.
TEST(FormatBigIntWithScale, DesignExamples) {
    EXPECT_EQ(formatBigIntWithScale("12345", 2), "123.45");
    EXPECT_EQ(formatBigIntWithScale("5", 2), ".05");
    EXPECT_EQ(formatBigIntWithScale("-5", 1), "-.5");
    EXPECT_EQ(formatBigIntWithScale("0", 2), ".00");
    EXPECT_EQ(formatBigIntWithScale("1", -3), "1000");
    EXPECT_EQ(formatBigIntWithScale("-12", 0), "-12");
    EXPECT_EQ(formatBigIntWithScale(BigInt(int128(-123)), 5), "-.00123");
}

}  // namespace
}  // namespace norvex
