// Tagged rows written straight from record bytes give exactly the bytes that
// decoding the record into cells and serialising the cells gives, for every
// type a record can hold, both byte orders, typed and host cells.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "native/RowPlan.h"
#include "native/TaggedValue.h"
#include "session/results/RecordRow.h"

using namespace norvex;

namespace {

using Bytes = std::vector<uint8_t>;

// The raw code is set one above the cooked code, so the two differ in every test column. With
// col(404, 8) the raw code is 405, and the error expected below names 404, so messages must take
// the cooked code.
columnMetadata col(uint16_t uCooked, uint64_t uByteCount, uint8_t uScale = 0) {
    columnMetadata c;
    c.M_uRawDataType = uint16_t(uCooked + 1);
    c.M_uCookedDataType = uCooked;
    c.M_uByteCount = uByteCount;
    c.M_uScale = uScale;
    return c;
}

// Appends the low n bytes of u, highest first: u = 0x0102 with n = 2 gives 01 02. Higher bytes are
// dropped, so all bits set gives -1 at any width. n must not exceed 8, because the shift has to
// stay below 64; n = 0 appends nothing.
void putBE(Bytes& b, uint64_t u, size_t n) {
    for (size_t i = 0; i < n; ++i) b.push_back(uint8_t(u >> (8 * (n - 1 - i))));
}

// A column's bytes in a record: its fixed width, or a length prefix and bytes.
struct Cell {
    bool bNull = false;
    // The payload without its length prefix, which record() adds where the type has one. It is
    // filled for NULL cells too, since most layouts keep bytes under a NULL.
    Bytes aby;
};

// Builds the input both roads read: the indicator bytes first, then the columns in order. There
// must be a cell for every column. For a column without a prefix the payload must match the width
// in the metadata, because nothing is padded or checked here.
Bytes record(const std::vector<columnMetadata>& cols, const std::vector<Cell>& cells) {
    Bytes b(nullIndicatorBytes(cols.size()), 0);
    for (size_t i = 0; i < cols.size(); ++i) {
        // The highest bit stands for the first column of each group of eight: column 0 sets 0x80
        // in byte 0, column 7 sets 0x01, and column 8 sets 0x80 in byte 1.
        if (cells[i].bNull) b[i / 8] |= uint8_t(0x80 >> (i % 8));
        const RecordLayout layout = recordLayout(cols[i].M_uCookedDataType);
        const size_t nPrefix = layout == RecordLayout::Prefix1   ? 1
                               : layout == RecordLayout::Prefix2 ? 2
                               : layout == RecordLayout::Prefix8 ? 8
                                                                 : 0;
        // A NULL with an 8-byte prefix is written as length zero with no bytes after it, whatever
        // the cell holds. The other layouts write their usual bytes under the NULL.
        if (nPrefix == 8 && cells[i].bNull) {
            putBE(b, 0, 8);
            continue;
        }
        // Record lengths are big-endian in every test. The bLE flag passed to the two roads
        // concerns the row they write, not the record they read.
        if (nPrefix) putBE(b, cells[i].aby.size(), nPrefix);
        b.insert(b.end(), cells[i].aby.begin(), cells[i].aby.end());
    }
    return b;
}

// The per-value road: cells, then serializeRow.
Result<Bytes> slowRoad(const std::vector<columnMetadata>& cols, const Bytes& rec, bool bTyped,
                       bool bLE) {
    std::vector<HostValue> cells;
    // A decode error is returned before anything is serialised, so the tests can compare its text
    // with the one from fastRoad.
    Error err = decodeRecordRow(cols, SharedBytes(Bytes(rec)), bTyped, false, cells);
    if (err) return err;
    TaggedBuffer out;
    serializeRow(out, cells.size(), cells, false, bLE);
    return Bytes(out.data(), out.data() + out.size());
}

// Builds a new plan for each call and writes one row. The result has the same form as that of
// slowRoad, so the two can be compared directly.
Result<Bytes> fastRoad(const std::vector<columnMetadata>& cols, const Bytes& rec, bool bTyped,
                       bool bLE) {
    rowPlan plan(cols, bTyped, bLE);
    TaggedBuffer out;
    out.push_back('#');  // something before the row stays untouched
    Error err = plan.writeRow(out, rec);
    if (err) {
        // A failed writeRow must leave the buffer as it found it: only the marker byte remains and
        // no half-written row follows it.
        EXPECT_EQ(out.size(), 1u);
        return err;
    }
    EXPECT_EQ(out.data()[0], '#');
    // The marker is skipped, since slowRoad starts from an empty buffer and has none.
    return Bytes(out.data() + 1, out.data() + out.size());
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes be(uint64_t u, size_t n) {
    Bytes b;
    putBE(b, u, n);
    return b;
}

struct TypeCase {
    columnMetadata c;
    std::vector<Bytes> values;
};

// Values sit at the edges of each type: highest, lowest, zero and small negatives. For DECIMAL of
// 2 bytes and scale 4, FFFB is -5, which means -0.0005. The NUMBER bytes 00 02 30 39 are scale 2
// and integer 12345; FF FE FF 85 are scale -2 and integer -123. The CHAR value with an umlaut
// takes two bytes for that letter and three for the blanks, so it fills the width of 5.
std::vector<TypeCase> typeCases() {
    const uint64_t neg1 = ~uint64_t(0);
    return {
        {col(T_BYTEINT, 1), {be(0x7F, 1), be(0x80, 1), be(0, 1)}},
        {col(T_SMALLINT, 2), {be(0x7FFF, 2), be(0x8000, 2), be(5, 2)}},
        {col(T_INTEGER, 4), {be(0x80000000, 4), be(123456, 4), be(neg1, 4)}},
        {col(T_BIGINT, 8), {be(0x8000000000000000ull, 8), be(neg1, 8), be(42, 8)}},
        {col(T_FLOAT, 8),
         {be(0x3FF8000000000000ull, 8), be(0x7FF8000000000001ull, 8),
          be(0x8000000000000000ull, 8)}},
        {col(T_DECIMAL, 1, 0), {be(0x7F, 1), be(0x80, 1), be(0, 1)}},
        {col(T_DECIMAL, 2, 4), {be(5, 2), be(0xFFFB, 2), be(12345, 2)}},
        {col(T_DECIMAL, 4, 2), {be(123456, 4), be(uint32_t(-1), 4), be(0, 4), be(0x80000000, 4)}},
        {col(T_DECIMAL, 8, 2),
         {be(uint64_t(-123456789012), 8), be(0x8000000000000000ull, 8), be(7, 8)}},
        {col(T_DECIMAL, 16, 10),
         {Bytes(16, 0xFF),
          [] {
              Bytes b(16, 0);
              // Only the sign bit is set, which is the lowest signed 128-bit integer; negating it
              // does not fit in the same width.
              b[0] = 0x80;
              return b;
          }(),
          [] {
              Bytes b(16, 0);
              // A positive value with bits in both the top and the bottom byte, so losing or
              // swapping either 64-bit half changes the result.
              b[0] = 0x7F;
              b[15] = 0x01;
              return b;
          }(),
          Bytes(16, 0)}},
        {col(T_DECIMAL, 3, 1), {be(0x800001, 3), be(12, 3)}},  // an odd width: the per-value road
        {col(T_NUMBER, 0), {Bytes{}, Bytes{0x00, 0x02, 0x30, 0x39}, Bytes{0xFF, 0xFE, 0xFF, 0x85}}},
        {col(T_CHAR, 5), {text("abcde"), text("ä   ")}},
        {col(T_VARCHAR, 40), {text(""), text("customer-1"), text("\xff\xfe not utf-8")}},
        {col(T_LONG_VARCHAR, 64000), {text("long")}},
        {col(T_CLOB_AS_INLINE, 0), {text("clob text")}},
        {col(T_XML, 0), {text("<a/>")}},
        {col(T_JSON, 0), {text("{}")}},
        {col(T_BLOB_AS_INLINE, 0), {Bytes{1, 2, 3}}},
        {col(T_BYTE, 4), {Bytes{0xDE, 0xAD, 0xBE, 0xEF}}},
        {col(T_VARBYTE, 10), {Bytes{}, Bytes{9, 8}}},
        {col(T_LONG_VARBYTE, 10), {Bytes{7}}},
        {col(T_BLOB_AS_LOCATOR, 0), {Bytes{1, 1}}},
        {col(T_CLOB_AS_LOCATOR, 0), {Bytes{2, 2}}},
        {col(T_XML_AS_LOCATOR, 0), {Bytes{3}}},
        {col(T_JSON_AS_LOCATOR, 0), {Bytes{4}}},
        {col(T_DATE_ANSI, 10), {text("2024-01-31")}},
        {col(T_DATE_INTEGER, 4), {be(1240131, 4), be(uint32_t(-1000000), 4)}},
        {col(T_TIME, 15, 6), {text("10:00:00.123456")}},
        {col(T_TIMESTAMP, 26, 6), {text("2024-01-31 10:00:00.123456")}},
        {col(T_TIME_WITH_TIME_ZONE, 14), {text("10:00:00+01:00")}},
        {col(T_TIMESTAMP_WITH_TIME_ZONE, 25), {text("2024-01-31 10:00:00-05:30")}},
        {col(T_INTERVAL_YEAR, 4), {text("  12")}},
        {col(T_INTERVAL_DAY_TO_SECOND, 19, 6), {text(" 10 01:02:03.000004")}},
        {col(T_PERIOD_DATE, 8), {Bytes{0, 0x12, 0xEC, 0x43, 0, 0x12, 0xEC, 0x44}}},
        {col(T_PERIOD_TIME, 12, 6), {Bytes{0, 0, 0, 1, 10, 11, 0, 0, 0, 2, 12, 13}}},
        {col(T_PERIOD_TIMESTAMP, 0, 0), {Bytes(20, 1)}},
        {col(T_INTEGER, 3), {Bytes{1, 2, 3}}},  // a width that does not fit: printed as hex
        {col(T_BIGINT, 4), {Bytes{1, 2, 3, 4}}},
    };
}

}  // namespace

TEST(RowPlan, SameBytesAsThePerValueRoadForEveryType) {
    for (const TypeCase& tc : typeCases()) {
        for (size_t v = 0; v <= tc.values.size(); ++v) {
            // Each value alone, then a NULL of the type (its bytes still in the record).
            const bool bNull = v == tc.values.size();
            // The NULL pass reuses the first value as its payload, so a fixed-width column still
            // takes up its full width and the next column starts where the reader expects it.
            Cell cell{bNull, bNull ? (tc.values.empty() ? Bytes{} : tc.values[0]) : tc.values[v]};
            // The tested column stands between two others. If a road consumed the wrong number of
            // bytes for it, the VARCHAR behind it would no longer come out as "tail".
            const std::vector<columnMetadata> cols = {col(T_INTEGER, 4), tc.c, col(T_VARCHAR, 9)};
            const Bytes rec = record(cols, {{false, be(1, 4)}, cell, {false, text("tail")}});
            for (bool bTyped : {true, false}) {
                for (bool bLE : {false, true}) {
                    const auto slow = slowRoad(cols, rec, bTyped, bLE);
                    // Both results are asserted before they are dereferenced, and the message
                    // gives the type code, since one loop covers all types.
                    ASSERT_TRUE(slow.ok()) << tc.c.M_uCookedDataType << " " << slow.error().text();
                    const auto fast = fastRoad(cols, rec, bTyped, bLE);
                    ASSERT_TRUE(fast.ok()) << tc.c.M_uCookedDataType << " " << fast.error().text();
                    EXPECT_EQ(*fast, *slow) << "type " << tc.c.M_uCookedDataType << " value " << v
                                            << " typed " << bTyped << " le " << bLE;
                }
            }
        }
    }
}

TEST(RowPlan, IndicatorBytesForNineColumnsAndTheNullBit) {
    // Nine columns are the smallest number that needs a second indicator byte.
    std::vector<columnMetadata> cols(9, col(T_SMALLINT, 2));
    std::vector<Cell> cells(9, Cell{false, be(3, 2)});
    cells[1].bNull = true;
    cells[8].bNull = true;
    const Bytes rec = record(cols, cells);
    // These two checks are on the record helper itself: column 1 gives 0x80 >> 1 = 0x40 in the
    // first byte, and column 8 starts the second byte with 0x80.
    ASSERT_EQ(rec[0], 0x40);
    ASSERT_EQ(rec[1], 0x80);
    const auto fast = fastRoad(cols, rec, true, false);
    ASSERT_TRUE(fast.ok());
    EXPECT_EQ(*fast, *slowRoad(cols, rec, true, false));
    EXPECT_EQ((*fast)[5], 'N');  // I + 4 bytes, then the second column
}

TEST(RowPlan, ShortRecordsAndUnsupportedTypesFailLikeThePerValueRoad) {
    const std::vector<columnMetadata> cols = {col(T_INTEGER, 4), col(T_VARCHAR, 20),
                                              col(T_DECIMAL, 8, 2), col(T_CLOB_AS_INLINE, 0)};
    const Bytes rec = record(
        cols, {{false, be(1, 4)}, {false, text("abc")}, {false, be(5, 8)}, {false, text("x")}});
    // Tries every proper prefix of the record, from empty to one byte short, so the cut falls in
    // the indicator byte, inside fixed values, inside length prefixes and inside payloads.
    for (size_t n = 0; n < rec.size(); ++n) {
        const Bytes cut(rec.begin(), rec.begin() + long(n));
        for (bool bLE : {false, true}) {
            const auto fast = fastRoad(cols, cut, true, bLE);
            ASSERT_FALSE(fast.ok()) << n;
            const auto slow = slowRoad(cols, cut, true, bLE);
            ASSERT_FALSE(slow.ok()) << n;
            // Only the first line of each error has to agree. Without a newline, find gives npos
            // and substr keeps the whole text.
            EXPECT_EQ(fast.error().text().substr(0, fast.error().text().find('\n')),
                      slow.error().text().substr(0, slow.error().text().find('\n')));
        }
    }
    // Widths that the server gives whose sum passes every size: refused, not wrapped around.
    const std::vector<columnMetadata> huge = {col(T_INTEGER, 4), col(T_CHAR, UINT64_MAX - 2),
                                              col(T_CHAR, 10)};
    // With one indicator byte the widths add up to 1 + 4 + (2^64 - 3) + 10 = 2^64 + 12. In 64 bits
    // that wraps to 12, which is less than the length of the record below, so a check on the
    // wrapped sum would let the row through.
    for (bool bLE : {false, true}) {
        // The record is built from the ordinary columns, as a payload of the huge width cannot be
        // made. Only the metadata given to the roads is huge.
        const Bytes rec = record(
            cols, {{false, be(1, 4)}, {false, text("abc")}, {false, be(5, 8)}, {false, text("x")}});
        const auto fast = fastRoad(huge, rec, true, bLE);
        ASSERT_FALSE(fast.ok());
        const auto slow = slowRoad(huge, rec, true, bLE);
        ASSERT_FALSE(slow.ok());
        EXPECT_EQ(fast.error().text().substr(0, fast.error().text().find('\n')),
                  slow.error().text().substr(0, slow.error().text().find('\n')));
    }
    // A NUMBER of 1 or 2 bytes holds no scale and integer: the row fails on
    // both roads, naming the column.
    const std::vector<columnMetadata> number = {col(T_INTEGER, 4), col(T_NUMBER, 0)};
    // One byte ends inside the scale, and two bytes hold a scale but no integer. An empty NUMBER
    // is valid and is among the type cases above.
    for (const Bytes& abyNumber : {Bytes{0x00}, Bytes{0x00, 0x02}}) {
        const Bytes rec = record(number, {{false, be(1, 4)}, {false, abyNumber}});
        for (bool bTyped : {true, false}) {
            const auto fast = fastRoad(number, rec, bTyped, false);
            ASSERT_FALSE(fast.ok());
            const auto slow = slowRoad(number, rec, bTyped, false);
            ASSERT_FALSE(slow.ok());
            // The exact text is checked on the fast road and then compared with the slow one,
            // which pins the wording of both. Columns are counted from 1 in messages.
            EXPECT_EQ(fast.error().text().substr(0, fast.error().text().find('\n')),
                      "Column 2 of data type 604 holds a value of " +
                          std::to_string(abyNumber.size()) +
                          " bytes, which is no NUMBER: a NUMBER is empty or holds a 2-byte scale "
                          "and its integer");
            EXPECT_EQ(fast.error().text().substr(0, fast.error().text().find('\n')),
                      slow.error().text().substr(0, slow.error().text().find('\n')));
        }
    }
    const std::vector<columnMetadata> deferred = {col(T_INTEGER, 4), col(404, 8)};
    const auto fast =
        fastRoad(deferred, record(deferred, {{false, be(1, 4)}, {false, be(0, 8)}}), true, false);
    ASSERT_FALSE(fast.ok());
    // rfind with position 0 can only match at the start, so this tests the beginning of the
    // message and leaves the rest free.
    EXPECT_EQ(fast.error().text().rfind("Column 2 unsupported data type 404", 0), 0u)
        << fast.error().text();
}

// Random records over the mixed columns of a typical result: both roads agree.
TEST(RowPlan, RandomRowsAgree) {
    const std::vector<columnMetadata> cols = {
        col(T_INTEGER, 4),       col(T_BIGINT, 8), col(T_DECIMAL, 8, 2),  col(T_VARCHAR, 40),
        col(T_TIMESTAMP, 26, 6), col(T_FLOAT, 8),  col(T_DECIMAL, 16, 5), col(T_SMALLINT, 2),
        col(T_BYTEINT, 1),       col(T_NUMBER, 0)};
    // The fixed seed repeats the same rows on every run, so the row number in a failure is enough
    // to find the record again.
    std::mt19937_64 rng(7);
    for (int r = 0; r < 500; ++r) {
        std::vector<Cell> cells;
        for (const columnMetadata& c : cols) {
            Cell cell;
            // About one cell in five is NULL. Its payload is still generated below, so the columns
            // after it are read from the right place.
            cell.bNull = rng() % 5 == 0;
            if (c.M_uCookedDataType == T_VARCHAR) {
                // Lengths run from 0 to 39, within the declared 40, and include the empty string.
                cell.aby = text(std::string(rng() % 40, char('a' + rng() % 26)));
            } else if (c.M_uCookedDataType == T_TIMESTAMP) {
                cell.aby = text("2024-01-31 10:00:00.123456");
            } else if (c.M_uCookedDataType == T_NUMBER) {
                // A scale from 0 to 4 and a 2-byte integer, which may be negative. Four bytes
                // always satisfy the minimum that the NUMBER test above checks.
                cell.aby = {0x00, uint8_t(rng() % 5), uint8_t(rng()), uint8_t(rng())};
            } else {
                // The other columns have fixed widths, so the metadata gives the number of random
                // bytes. Any bit pattern will do, even a FLOAT that is not a number, because the
                // roads are compared by bytes and not by value.
                for (uint64_t i = 0; i < c.M_uByteCount; ++i) cell.aby.push_back(uint8_t(rng()));
            }
            cells.push_back(cell);
        }
        const Bytes rec = record(cols, cells);
        for (bool bTyped : {true, false}) {
            for (bool bLE : {false, true}) {
                EXPECT_EQ(*fastRoad(cols, rec, bTyped, bLE), *slowRoad(cols, rec, bTyped, bLE))
                    << r;
            }
        }
    }
}
