// Host values bound through the rows object into typed columns of the test
// peer's SQLite and read back, with and without declared parameter types.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "session/results/NorvexRows.h"
#include "session/values/NorvexValue.h"
#include "support/PeerSession.h"
#include "wire/CookedTypes.h"

using namespace norvex;

namespace {

using Bytes = std::vector<uint8_t>;
using Table = std::vector<std::vector<std::string>>;

// Callers end the part they look for with a newline when the message must fill its line to the
// end, since a plain substring match would also accept a longer message.
bool contains(const std::string& s, const std::string& sPart) {
    return s.find(sPart) != std::string::npos;
}

// Each test sends SQL through run and then looks at two sides of the same request: lastBindTypes
// decodes what the peer received, and either select or m_sql shows what was stored. The peer keeps
// its messages, so lastBindTypes has to be called before another Start message goes out, and
// select sends one.
class BindValuesE2E : public test::PeerSessionTest {
  protected:
    // Sends one statement with positional values. A failure comes back in the result's err, so
    // callers check that before they touch rows.
    static RowsResult run(norvexConnection& con, const std::string& sSql,
                          std::vector<HostValue> aValues = {}) {
        std::vector<NamedValue> a;
        // Ordinals start at 1 and names stay empty: two values become parameters 1 and 2, the same
        // numbering that the norvex_parameter escape uses.
        for (size_t i = 0; i < aValues.size(); ++i)
            a.push_back({"", int64_t(i + 1), std::move(aValues[i])});
        return newNorvexRows({&con, sSql}, Context::background(), std::move(a), true);
    }

    // The rows of a query read through the driver, cells in their "%v" form.
    static Table select(norvexConnection& con, const std::string& sSql) {
        RowsResult r = run(con, sSql);
        // EXPECT and not ASSERT, because gtest's fatal assertions need a function that returns
        // void. The early return below takes over the job of stopping, so rows is not used after
        // an error.
        EXPECT_TRUE(r.err.ok()) << sSql << ": " << r.err.text();
        Table out;
        if (!r.err.ok()) return out;
        std::vector<HostValue> cells;
        // The bound keeps a Next that never reports the end from hanging the test. It also cuts
        // off a result of more than 1000 rows, far above what these tests read.
        for (int i = 0; i < 1000; ++i) {
            Result<bool> next = r.rows->Next(norvex::Context::background(), cells);
            EXPECT_TRUE(next.ok()) << next.error().text();
            // A false value is the normal end of the rows, an error has already been reported
            // above, and both leave the loop so that Close still runs.
            if (!next.ok() || !*next) break;
            std::vector<std::string> row;
            for (const HostValue& v : cells) row.push_back(v.toString());
            out.push_back(std::move(row));
        }
        EXPECT_TRUE(r.rows->Close().ok());
        return out;
    }

    // The bind types (nullable codes) of the last Start message's
    // StatementInfo items, or of its DataInfo or DataInfoX parcel.
    std::vector<uint16_t> lastBindTypes() const {
        // Without a Start message, or with none of the three parcels in it, the result is empty
        // and the caller's comparison with two codes fails. The parcels are tried in a fixed order
        // and the first one found decides.
        const auto msgs = m_peer->messagesOfKind(testpeer::PEER_KIND_START);
        std::vector<uint16_t> a;
        if (msgs.empty()) return a;
        if (const auto* p = msgs.back().findParcel(169)) {
            // Each item has a 6-byte header with its kind at offset 0 and its body length at
            // offset 4, and the body begins with the type code. The guard asks for 8 readable
            // bytes, header plus code. An item with a 20-byte body moves u from 0 to 26.
            for (size_t u = 0; u + 6 + 2 <= p->abyData.size();) {
                const size_t uLength = getUint16BE(&p->abyData[u + 4]);
                // An item of kind 4 ends the list; reading on would take its bytes for another
                // bind type.
                if (getUint16BE(&p->abyData[u]) == 4) break;
                a.push_back(getUint16BE(&p->abyData[u + 6]));
                u += 6 + uLength;
            }
        } else if (const auto* d = msgs.back().findParcel(71)) {
            // A 16-bit count, then entries of 4 bytes that begin with the type code: entry 0 is
            // read at offset 2, entry 1 at offset 6.
            const size_t n = getUint16BE(d->abyData.data());
            for (size_t i = 0; i < n; ++i) a.push_back(getUint16BE(&d->abyData[2 + 4 * i]));
        } else if (const auto* x = msgs.back().findParcel(146)) {
            // Here the count has 32 bits and an entry 10 bytes, so the codes stand at offsets 4,
            // 14, 24 and so on.
            const size_t n = getUint32BE(x->abyData.data());
            for (size_t i = 0; i < n; ++i) a.push_back(getUint16BE(&x->abyData[4 + 10 * i]));
        }
        return a;
    }
};

}  // namespace

// No parameter type is declared here, so the bound code follows from the host value alone. Every
// case inserts its own row into the shared table, leaving the other columns null, and reads one
// cell back by key.
TEST_F(BindValuesE2E, EveryHostKindIntoATypedColumn) {
    auto con = connect();
    ASSERT_TRUE(run(*con,
                    "CREATE TABLE h (k INTEGER, bi BYTEINT, si SMALLINT, i INTEGER, b BIGINT, "
                    "f FLOAT, v VARCHAR(40), vb VARBYTE(10), d DECIMAL(10,2), ts TIMESTAMP(0))")
                    .err.ok());
    struct Case {
        const char* sColumn;
        HostValue v;
        // The nullable code is the plain one plus 1: TIMESTAMP is 764 in the driver's error text
        // and 765 here.
        uint16_t uBoundType;  // nullable code on the wire
        std::string sBack;    // the cell read back
    };
    // A null without a type travels as VARCHAR, 449, while a typed null keeps its own code:
    // NullInt64{-7, false} is bound as 601 and its -7 is ignored. An empty string has to come back
    // empty and not as <nil>. Byte values print as decimal numbers in brackets, so 0xFF reads
    // [255], and 0x1234 reads 4660.
    const Case aCases[] = {
        {"bi", HostValue(int8_t(-1)), 757, "-1"},
        {"si", HostValue(int16_t(0x1234)), 501, "4660"},
        {"i", HostValue(int32_t(-2)), 497, "-2"},
        {"b", HostValue(int64_t(INT64_MAX)), 601, "9223372036854775807"},
        {"f", HostValue(1.5), 481, "1.5"},
        {"v", HostValue("h\xC3\xA9llo"), 449, "h\xC3\xA9llo"},
        {"v", HostValue(""), 449, ""},
        {"vb", HostValue::bytes({1, 2, 3}), 689, "[1 2 3]"},
        {"vb", HostValue(RawBytes{SharedBytes(Bytes{0xFF})}), 689, "[255]"},
        {"v", HostValue(), 449, "<nil>"},
        {"v", HostValue(NullString{"ns", true}), 449, "ns"},
        {"v", HostValue(NullString{"ns", false}), 449, "<nil>"},
        {"b", HostValue(NullInt64{-7, true}), 601, "-7"},
        {"b", HostValue(NullInt64{-7, false}), 601, "<nil>"},
        {"f", HostValue(NullFloat64{-0.25, true}), 481, "-0.25"},
        {"f", HostValue(NullFloat64{1, false}), 481, "<nil>"},
        {"d", HostValue(ParseNorvexValueDecimal("-12.34")), 485, "-12.34"},
        {"ts", HostValue(newNorvexTextValue(T_TIMESTAMP, "2024-01-02 03:04:05")), 765,
         "2024-01-02 03:04:05"},
    };
    int k = 0;
    for (const Case& c : aCases) {
        ++k;
        const std::string sInsert =
            std::string("INSERT INTO h (k, ") + c.sColumn + ") VALUES (?, ?)";
        // The key is an int32 in every case, which is why the first expected bind code below is
        // always 497.
        RowsResult r = run(*con, sInsert, {HostValue(int32_t(k)), c.v});
        ASSERT_TRUE(r.err.ok()) << c.sColumn << " " << c.v.kindName() << ": " << r.err.text();
        EXPECT_EQ(r.rows->activityCount(), 1u);
        // Checked before select, whose own request would become the last Start message.
        EXPECT_EQ(lastBindTypes(), (std::vector<uint16_t>{497, c.uBoundType}))
            << c.sColumn << " " << c.v.kindName();
        const Table t = select(
            *con, std::string("SELECT ") + c.sColumn + " FROM h WHERE k = " + std::to_string(k));
        ASSERT_EQ(t.size(), 1u) << c.sColumn;
        EXPECT_EQ(t[0][0], c.sBack) << c.sColumn << " " << c.v.kindName();
    }
}

// With sip_support off the bind types reach the peer in another parcel, and the value conversion
// differs too: a timestamp that is bound as 765 with StatementInfo goes out here as 449.
TEST_F(BindValuesE2E, TextFormsWithoutStatementInfo) {
    auto con = connect(",\"sip_support\":\"false\"");
    ASSERT_TRUE(run(*con, "CREATE TABLE w (ts TIMESTAMP(0), n INTEGER)").err.ok());
    RowsResult r = run(*con, "INSERT INTO w VALUES (?, ?)",
                       {HostValue(newNorvexTextValue(T_TIMESTAMP, "2024-05-06 07:08:09")),
                        HostValue(NorvexValue::null(T_INTEGER, 0, 4))});
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    // DataInfo: the timestamp travels as VARCHAR text, the NULL keeps its type.
    EXPECT_EQ(lastBindTypes(), (std::vector<uint16_t>{449, 497}));
    // Asked of the database directly, so the driver's reading side has no part in the check. This
    // path spells a null as NULL, where select gives <nil>.
    auto stored = m_sql->query("SELECT ts, n FROM w");
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(*stored, (Table{{"2024-05-06 07:08:09", "NULL"}}));
}

// A declared type overrides the one the host value would get: the string 12.3 is bound as DECIMAL,
// 485, where an undeclared string goes out as VARCHAR, 449.
TEST_F(BindValuesE2E, DeclaredParameterTypes) {
    auto con = connect();
    ASSERT_TRUE(run(*con,
                    "CREATE TABLE m (k INTEGER, i INTEGER, bi BYTEINT, d DECIMAL(12,1), "
                    "dt DATE, tm TIME(0), ts TIMESTAMP(3), c CHAR(4), y BYTE(3))")
                    .err.ok());
    struct Case {
        const char* sColumn;
        const char* sDeclared;
        HostValue v;
        uint16_t uBoundType;
        std::string sStored;  // as the database keeps it
    };
    // The value 99999 with scale 1 needs 6 digits although DECIMAL(2,1) declares 2, and
    // -12345678901 needs 12, just what the column holds. The two DATE forms differ on the wire,
    // 749 and 753, but store the same kind of text. CHAR(4) pads ab with two blanks.
    const Case aCases[] = {
        {"i", "INTEGER", HostValue(int64_t(-2147483648)), 497, "-2147483648"},
        {"bi", "BYTEINT", HostValue(int64_t(127)), 757, "127"},
        {"i", "INTEGER", HostValue(), 497, "NULL"},
        {"d", "DECIMAL(10,1)", HostValue("12.3"), 485, "12.3"},
        // Wider than declared: sent with the width its digits need.
        {"d", "DECIMAL(2,1)", HostValue("99999"), 485, "99999.0"},
        {"d", "DECIMAL(4,1)", HostValue("-12345678901"), 485, "-12345678901.0"},
        {"dt", "DATE ANSI", HostValue("2024-02-29"), 749, "2024-02-29"},
        {"dt", "DATE INTEGER", HostValue("2023-12-31"), 753, "2023-12-31"},
        {"tm", "TIME", HostValue("23:59:58"), 761, "23:59:58"},
        {"ts", "TIMESTAMP(3)", HostValue("2024-01-02 03:04:05.678"), 765,
         "2024-01-02 03:04:05.678"},
        {"c", "CHAR(4)", HostValue("ab"), 453, "ab  "},
        {"v", "VARCHAR(10)", HostValue("x"), 449, "x"},
    };
    // The last case writes to v, which the CREATE TABLE above lacks, so the column has to be added
    // before the loop.
    ASSERT_TRUE(run(*con, "ALTER TABLE m ADD COLUMN v VARCHAR(10)").err.ok());
    int k = 0;
    for (const Case& c : aCases) {
        ++k;
        // The escape declares parameter 2 only; parameter 1, the key, keeps the type of its int32
        // value.
        const std::string sInsert = std::string("{fn norvex_parameter(2, ") + c.sDeclared +
                                    ")}INSERT INTO m (k, " + c.sColumn + ") VALUES (?, ?)";
        RowsResult r = run(*con, sInsert, {HostValue(int32_t(k)), c.v});
        ASSERT_TRUE(r.err.ok()) << c.sDeclared << ": " << r.err.text();
        EXPECT_EQ(lastBindTypes(), (std::vector<uint16_t>{497, c.uBoundType})) << c.sDeclared;
        auto stored = m_sql->query(std::string("SELECT ") + c.sColumn +
                                   " FROM m WHERE k = " + std::to_string(k));
        ASSERT_TRUE(stored.ok());
        ASSERT_EQ(stored->size(), 1u) << c.sDeclared;
        EXPECT_EQ((*stored)[0][0], c.sStored) << c.sDeclared;
    }
    // Read back through the driver in the columns' own types.
    const Table t = select(*con, "SELECT d FROM m WHERE k = 5");
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0][0], "99999.0");
}

// The driver finds these errors itself, before a request goes out. Each case compares the peer's
// count of Start messages before and after the call, and the table must still be empty at the end.
TEST_F(BindValuesE2E, RefusedValuesSendNothing) {
    auto con = connect();
    ASSERT_TRUE(run(*con, "CREATE TABLE r (i INTEGER, d DECIMAL(10,2), ts TIMESTAMP(0))").err.ok());
    struct Case {
        const char* sSql;
        HostValue v;
        std::string sMessage;
        std::string sCause;
    };
    // 4294967297 is 2^32 + 1 and would become 1 if cut to 32 bits. An int32 of 1 is refused for
    // its host type, not its size. The 37-digit decimal with scale 2 would need 39 digits, one
    // more than DECIMAL(38,2) has. February 2024 ends on the 29th, so the 30th is no date. An
    // empty sCause means that the cause is not checked.
    const Case aCases[] = {
        {"{fn norvex_parameter(1, INTEGER)}INSERT INTO r (i) VALUES (?)",
         HostValue(int64_t(4294967297)), "Parameter 1 is an invalid value",
         "Value 4294967297 is outside the range -2147483648 to 2147483647 of INTEGER"},
        {"{fn norvex_parameter(1, BYTEINT)}INSERT INTO r (i) VALUES (?)", HostValue(int64_t(300)),
         "Parameter 1 is an invalid value",
         "Value 300 is outside the range -128 to 127 of BYTEINT"},
        {"{fn norvex_parameter(1, INTEGER)}INSERT INTO r (i) VALUES (?)", HostValue(int32_t(1)),
         "Parameter 1 INTEGER value must be int64 not int32", ""},
        {"{fn norvex_parameter(1, DECIMAL(38,2))}INSERT INTO r (d) VALUES (?)",
         HostValue("1234567890123456789012345678901234567"), "Parameter 1 is an invalid value",
         "Desired scale 2 is too large for decimal value 1234567890123456789012345678901234567"},
        {"{fn norvex_parameter(1, DECIMAL(10,2))}INSERT INTO r (d) VALUES (?)", HostValue("1.2.3"),
         "Parameter 1 is an invalid value", ""},
        {"{fn norvex_parameter(1, TIMESTAMP)}INSERT INTO r (ts) VALUES (?)",
         HostValue("2024-01-02"), "Parameter 1 SQL data type TIMESTAMP 764 invalid length 10", ""},
        {"{fn norvex_parameter(1, DATE INTEGER)}INSERT INTO r (ts) VALUES (?)",
         HostValue("2024-02-30"), "Parameter 1 is an invalid value", ""},
        {"{fn norvex_parameter(2, INTEGER)}INSERT INTO r (i) VALUES (?)", HostValue(int64_t(1)),
         "Parameter number 2 specified in the norvex_parameter escape function exceeds the "
         "parameter count 1",
         ""},
    };
    for (const Case& c : aCases) {
        // Taken anew for each case, so the CREATE TABLE request is already part of the count.
        const size_t nBefore = m_peer->messagesOfKind(testpeer::PEER_KIND_START).size();
        RowsResult r = run(*con, c.sSql, {c.v});
        const std::string sText = r.err.text();
        EXPECT_TRUE(contains(sText, "[Norvex SQL Driver] " + c.sMessage + "\n")) << sText;
        if (!c.sCause.empty()) {
            EXPECT_TRUE(contains(sText, "Caused by " + c.sCause + "\n")) << sText;
        }
        EXPECT_EQ(m_peer->messagesOfKind(testpeer::PEER_KIND_START).size(), nBefore) << c.sSql;
    }
    auto stored = m_sql->query("SELECT COUNT(*) FROM r");
    ASSERT_TRUE(stored.ok());
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_EQ((*stored)[0][0], "0");
}
