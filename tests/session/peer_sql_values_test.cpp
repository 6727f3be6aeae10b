// The test peer's server side of typed values: record bytes written from the
// declared column types and bound values read from data parcels, pinned with
// layouts from the protocol's tables (the peer shares no code with the
// driver's codec, so these bytes hold both sides to the tables).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "PeerSqlValues.h"

using namespace norvex::testpeer;

namespace {

// Pins the peer's conversions in both directions: a declared type string becomes a PeerType, a
// value plus that type becomes record bytes, and bound bytes become a value again. The two helpers
// chain the first steps, so the layout tests can name a column type as SQL would. Problems come
// back as text, with an empty string for success, and the refusal tests check just that some text
// is there, not its wording.
PeerType declared(const std::string& s) {
    auto t = peerTypeFromDeclared(s);
    EXPECT_TRUE(t.has_value()) << s;
    // EXPECT_TRUE doesn't stop the test, so an unrecognised type falls back to a default PeerType
    // instead of reading an empty optional.
    return t.value_or(PeerType{});
}

// For values that must fit: a reported problem fails the test, with the declared type in the
// message. Refusals are tested by calling appendRecordValue directly.
Bytes record(const std::string& sDeclared, const SqlValue& v) {
    Bytes aby;
    const std::string sProblem = appendRecordValue(aby, declared(sDeclared), v);
    EXPECT_EQ(sProblem, "") << sDeclared;
    return aby;
}

}  // namespace

TEST(PeerSqlValues, DeclaredTypes) {
    struct Case {
        const char* sDeclared;
        uint16_t uType;
        // Length of the value's data without any length prefix: VARCHAR(20) gives 20, though its
        // record form adds two bytes in front.
        uint64_t uByteCount;
        uint8_t uPrecision, uScale;
    };
    // Sizes follow from the declaration. TIME(2) is 8 characters plus a point and 2 digits, 11;
    // TIMESTAMP(3) is 19 + 1 + 3 = 23, and without a precision it takes 6 digits, 26. A bare
    // DECIMAL is DECIMAL(5,0) in 4 bytes.
    const Case aCases[] = {
        {"INTEGER", 496, 4, 0, 0},
        {"bigint", 600, 8, 0, 0},
        {"SMALLINT", 500, 2, 0, 0},
        {"BYTEINT", 756, 1, 0, 0},
        {"DECIMAL TEXT(10,2)", 484, 8, 10, 2},
        {"DECIMAL(19)", 484, 16, 19, 0},
        {"DECIMAL", 484, 4, 5, 0},
        {"NUMBER TEXT", 604, 18, 40, 0},
        {"FLOAT", 480, 8, 0, 0},
        {"CHAR(5)", 452, 5, 0, 0},
        {"VARCHAR(20)", 448, 20, 0, 0},
        {"DATE", 748, 10, 0, 0},
        {"TIME(0)", 760, 8, 0, 0},
        {"TIME(2)", 760, 11, 0, 2},
        {"TIMESTAMP(3)", 764, 23, 0, 3},
        {"TIMESTAMP", 764, 26, 0, 6},
        {"BYTE(4)", 692, 4, 0, 0},
        {"VARBYTE(9)", 688, 9, 0, 0},
        {"BLOB", 400, 2097088000, 0, 0},
        {"CLOB", 416, 2097088000, 0, 0},
    };
    for (const Case& c : aCases) {
        const PeerType t = declared(c.sDeclared);
        EXPECT_EQ(t.uType, c.uType) << c.sDeclared;
        EXPECT_EQ(t.uByteCount, c.uByteCount) << c.sDeclared;
        EXPECT_EQ(t.uPrecision, c.uPrecision) << c.sDeclared;
        EXPECT_EQ(t.uScale, c.uScale) << c.sDeclared;
    }
    EXPECT_FALSE(peerTypeFromDeclared("").has_value());
    EXPECT_FALSE(peerTypeFromDeclared("GEOMETRY").has_value());
}

TEST(PeerSqlValues, RecordLayouts) {
    // 12.34 at scale 2 is stored as 1234, 0x04D2, widened to the 8 bytes that precision 10 needs.
    EXPECT_EQ(record("DECIMAL(10,2)", SqlValue::text("12.34")),
              (Bytes{0, 0, 0, 0, 0, 0, 0x04, 0xD2}));
    EXPECT_EQ(record("DECIMAL(4,2)", SqlValue::text("-1.23")), (Bytes{0xFF, 0x85}));
    EXPECT_EQ(record("DECIMAL(38,0)", SqlValue::text("-1")), Bytes(16, 0xFF));
    // An integer is scaled as well: 7 becomes 7.00, stored as 700, 0x02BC.
    EXPECT_EQ(record("DECIMAL(5,2)", SqlValue::integer(7)), (Bytes{0, 0, 0x02, 0xBC}));
    // A length byte, a two-byte scale, then the digits. The trailing zero is dropped, so 1.50 is
    // 15 at scale 1; zero itself is just a length of 0.
    EXPECT_EQ(record("NUMBER", SqlValue::text("1.50")), (Bytes{3, 0, 1, 0x0F}));
    EXPECT_EQ(record("NUMBER", SqlValue::text("0")), (Bytes{0}));
    EXPECT_EQ(record("NUMBER", SqlValue::text("-128")), (Bytes{3, 0, 0, 0x80}));
    EXPECT_EQ(record("BIGINT", SqlValue::integer(INT64_MIN)), (Bytes{0x80, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(record("INTEGER", SqlValue::integer(-2)), (Bytes{0xFF, 0xFF, 0xFF, 0xFE}));
    EXPECT_EQ(record("BYTEINT", SqlValue::integer(-1)), (Bytes{0xFF}));
    EXPECT_EQ(record("FLOAT", SqlValue::real(1.0)), (Bytes{0x3F, 0xF0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(record("CHAR(5)", SqlValue::text("ab")), (Bytes{'a', 'b', ' ', ' ', ' '}));
    EXPECT_EQ(record("VARCHAR(9)", SqlValue::text("x")), (Bytes{0, 1, 'x'}));
    EXPECT_EQ(record("DATE", SqlValue::text("2024-01-02")),
              (Bytes{'2', '0', '2', '4', '-', '0', '1', '-', '0', '2'}));
    const std::string sTs = "2024-01-02 03:04:05.100";
    EXPECT_EQ(record("TIMESTAMP(3)", SqlValue::text("2024-01-02 03:04:05.1")),
              Bytes(sTs.begin(), sTs.end()));
    const std::string sTime = "12:34:56";
    // The fraction is cut off, not rounded; rounding would give 12:34:57.
    EXPECT_EQ(record("TIME(0)", SqlValue::text("12:34:56.789")), Bytes(sTime.begin(), sTime.end()));
    EXPECT_EQ(record("BYTE(3)", SqlValue::blob("\x01")), (Bytes{1, 0, 0}));
    // BLOB has an 8-byte length in front, against two bytes for VARCHAR.
    EXPECT_EQ(record("BLOB", SqlValue::blob("\x01\x02")), (Bytes{0, 0, 0, 0, 0, 0, 0, 2, 1, 2}));
    // NULLs take their column's room: fixed widths as zeros, prefixed types a zero length.
    EXPECT_EQ(record("INTEGER", SqlValue{}), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(record("DECIMAL(10,2)", SqlValue{}), Bytes(8, 0));
    EXPECT_EQ(record("VARCHAR(9)", SqlValue{}), (Bytes{0, 0}));
    EXPECT_EQ(record("NUMBER", SqlValue{}), (Bytes{0}));
}

TEST(PeerSqlValues, ValuesThatDoNotFitAreRefused) {
    Bytes aby;
    EXPECT_NE(appendRecordValue(aby, declared("SMALLINT"), SqlValue::integer(40000)), "");
    // Precision decides, not storage: at scale 2 this is 12340, which fits in two bytes but has
    // five digits where four are allowed.
    EXPECT_NE(appendRecordValue(aby, declared("DECIMAL(4,2)"), SqlValue::text("123.4")), "");
    EXPECT_NE(
        appendRecordValue(aby, declared("DECIMAL(38,0)"), SqlValue::text(std::string(39, '9'))),
        "");
    EXPECT_NE(appendRecordValue(aby, declared("INTEGER"), SqlValue::text("twelve")), "");
}

TEST(PeerSqlValues, BoundValues) {
    struct Case {
        PeerType type;
        Bytes aby;
        const char* sExpected;
    };
    // Unlike in a record, a bound NUMBER has no length byte: 00 02 is the scale and 0x3039 is
    // 12345, giving 123.45. Scale -2 with 12 gives 1200, and no bytes at all mean 0. The peer
    // writes -0.01 with its leading zero, where the driver's DECIMAL text has none.
    const Case aCases[] = {
        {{484, 2, 4, 2, ""}, {0xFF, 0x85}, "-1.23"},
        {{484, 8, 18, 0, ""},
         {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
         "9223372036854775807"},
        {{484, 16, 38, 2, ""}, Bytes(16, 0xFF), "-0.01"},
        {{604, 18, 40, 0, ""}, {0, 2, 0x30, 0x39}, "123.45"},
        {{604, 18, 40, 0, ""}, {0xFF, 0xFE, 0x0C}, "1200"},
        {{604, 18, 40, 0, ""}, {}, "0"},
        {{752, 4, 0, 0, ""}, {0x00, 0x12, 0xEC, 0x26}, "2024-01-02"},
        {{748, 10, 0, 0, ""}, {'2', '0', '2', '4', '-', '0', '1', '-', '0', '2'}, "2024-01-02"},
    };
    for (const Case& c : aCases) {
        std::string sProblem;
        auto v = boundValue(c.type, c.aby.data(), c.aby.size(), sProblem);
        ASSERT_TRUE(v.has_value()) << c.sExpected << ": " << sProblem;
        EXPECT_EQ(v->s, c.sExpected);
    }
    std::string sProblem;
    // Two bytes for a four-byte INTEGER must give no value and a reason, not a number read from
    // past the end.
    const Bytes abyShort{1, 2};
    EXPECT_FALSE(
        boundValue({496, 4, 0, 0, ""}, abyShort.data(), abyShort.size(), sProblem).has_value());
    EXPECT_NE(sProblem, "");
    const Bytes abyInt{0, 0, 0, 5};
    auto v = boundValue({496, 4, 0, 0, ""}, abyInt.data(), abyInt.size(), sProblem);
    ASSERT_TRUE(v.has_value());
    // Integers come back in n; the decimals and dates above come back as text in s.
    EXPECT_EQ(v->n, 5);
}
