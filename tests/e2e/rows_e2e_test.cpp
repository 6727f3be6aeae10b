// Result sets read through the rows object from the test peer's SQLite:
// rows decoded from records, bundles continued, several result sets walked,
// synthesised result sets, and the Cancel that releases a held spool.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "results_peer.h"

using namespace norvex;
using norvex::testpeer::TestPeer;

namespace {

class RowsE2E : public norvex::testing::ResultsPeerTest {};

}  // namespace

TEST_F(RowsE2E, RowsOfEveryCommonTypeComeBackFromRecords) {
    auto con = open();
    ASSERT_TRUE(con);
    exec(*con, "CREATE TABLE t (i INTEGER, b BIGINT, d DECIMAL(12,2), v VARCHAR(40), f FLOAT)");
    exec(*con, "INSERT INTO t VALUES (1, 9223372036854775807, 1234567890.12, 'one', 1.5)");
    exec(*con, "INSERT INTO t VALUES (2, NULL, -0.05, NULL, NULL)");
    auto rows = query(*con, "SELECT i, b, d, v, f FROM t ORDER BY i");
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->Columns(), (std::vector<std::string>{"i", "b", "d", "v", "f"}));
    EXPECT_EQ(rows->ColumnTypeDatabaseTypeName(2), "DECIMAL");
    EXPECT_EQ(rows->ColumnTypeDatabaseTypeName(99), "");  // past the columns: nothing read
    const auto all = readAll(*rows);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], (std::vector<std::string>{"1", "9223372036854775807", "1234567890.12", "one",
                                                "1.5"}));
    EXPECT_EQ(all[1][0], "2");
    EXPECT_EQ(all[1][2], "-.05");
    EXPECT_FALSE(rows->HasNextResultSet());
    Result<bool> next = rows->NextResultSet(norvex::Context::background());
    ASSERT_TRUE(next.ok()) << next.error().text();
    EXPECT_FALSE(*next);
    // The whole response arrived: closing sends nothing.
    const size_t nBefore = count(testpeer::PEER_KIND_CONTINUE);
    EXPECT_TRUE(rows->Close().ok());
    EXPECT_TRUE(rows->IsClosed());
    EXPECT_EQ(count(testpeer::PEER_KIND_CONTINUE), nBefore);
    EXPECT_TRUE(con->Close().ok());
}

TEST_F(RowsE2E, LargeResultIsContinuedAndClosingMidwayCancelsOnce) {
    ASSERT_FALSE(m_sql->exec("CREATE TABLE n (k INTEGER, s VARCHAR(40))"));
    std::string sInsert = "INSERT INTO n VALUES ";
    for (int i = 0; i < 3000; ++i) {
        sInsert +=
            (i ? ",(" : "(") + std::to_string(i) + ",'row number " + std::to_string(i) + "')";
    }
    ASSERT_FALSE(m_sql->exec(sInsert));
    // A small response limit: the result takes many bundles.
    auto con = open(",\"max_message_body\":\"8000\"");
    ASSERT_TRUE(con);
    auto rows = query(*con, "SELECT k, s FROM n ORDER BY k");
    ASSERT_TRUE(rows);
    const auto all = readAll(*rows);
    ASSERT_EQ(all.size(), 3000u);
    EXPECT_EQ(all[2999][1], "row number 2999");
    const size_t nContinues = count(testpeer::PEER_KIND_CONTINUE);
    EXPECT_GT(nContinues, 0u);
    EXPECT_TRUE(rows->Close().ok());
    EXPECT_EQ(count(testpeer::PEER_KIND_CONTINUE), nContinues);  // no Cancel after the last bundle

    // Closing in the middle: exactly one Cancel, then nothing more.
    auto partial = query(*con, "SELECT k, s FROM n ORDER BY k");
    ASSERT_TRUE(partial);
    std::vector<HostValue> cells;
    ASSERT_TRUE(*partial->Next(norvex::Context::background(), cells));
    const size_t nBefore = count(testpeer::PEER_KIND_CONTINUE);
    EXPECT_TRUE(partial->Close().ok());
    EXPECT_EQ(count(testpeer::PEER_KIND_CONTINUE), nBefore + 1);
    EXPECT_TRUE(partial->Close().ok());
    EXPECT_EQ(count(testpeer::PEER_KIND_CONTINUE), nBefore + 1);
    // Later fetches report the end of the rows.
    Result<bool> after = partial->Next(norvex::Context::background(), cells);
    EXPECT_TRUE(after.ok());
    EXPECT_TRUE(con->Close().ok());
}

TEST_F(RowsE2E, SeveralResultSetsAreWalkedInOrder) {
    auto con = open();
    ASSERT_TRUE(con);
    auto rows = query(*con, "SELECT 1 AS a; SELECT 'x' AS b, 2 AS c; SELECT 3 AS d");
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->Columns(), (std::vector<std::string>{"a"}));
    EXPECT_EQ(readAll(*rows).size(), 1u);
    EXPECT_TRUE(rows->HasNextResultSet());
    ASSERT_TRUE(*rows->NextResultSet(norvex::Context::background()));
    EXPECT_EQ(rows->Columns(), (std::vector<std::string>{"b", "c"}));
    // The rest of a result set is skipped by moving on.
    ASSERT_TRUE(*rows->NextResultSet(norvex::Context::background()));
    EXPECT_EQ(rows->Columns(), (std::vector<std::string>{"d"}));
    const auto last = readAll(*rows);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0][0], "3");
    EXPECT_FALSE(rows->HasNextResultSet());
    EXPECT_FALSE(*rows->NextResultSet(norvex::Context::background()));
    EXPECT_TRUE(rows->Close().ok());
    EXPECT_TRUE(con->Close().ok());
}

TEST_F(RowsE2E, SynthesisedResultSetDescribesTheStatementFirst) {
    auto con = open();
    ASSERT_TRUE(con);
    auto rows = query(*con, "{fn norvex_fake_result_sets}SELECT 7 AS seven");
    ASSERT_TRUE(rows);
    const auto cols = rows->Columns();
    ASSERT_EQ(cols.size(), 9u);
    EXPECT_EQ(cols[0], "NativeSQL");
    EXPECT_EQ(cols[8], "ParameterMetadata");
    EXPECT_EQ(rows->ColumnTypeLength(0), (std::pair<int64_t, bool>{2147483647, true}));
    std::vector<HostValue> cells;
    ASSERT_TRUE(*rows->Next(norvex::Context::background(), cells));
    ASSERT_EQ(cells.size(), 9u);
    EXPECT_EQ(cells[0].toString(), "SELECT 7 AS seven");
    EXPECT_NE(cells[7].toString().find("\"Name\":\"seven\""), std::string::npos)
        << cells[7].toString();
    EXPECT_EQ(cells[8].toString(), "null");
    EXPECT_FALSE(*rows->Next(norvex::Context::background(), cells));
    ASSERT_TRUE(*rows->NextResultSet(norvex::Context::background()));
    EXPECT_EQ(rows->Columns(), (std::vector<std::string>{"seven"}));
    const auto real = readAll(*rows);
    ASSERT_EQ(real.size(), 1u);
    EXPECT_EQ(real[0][0], "7");
    EXPECT_TRUE(rows->Close().ok());
    EXPECT_TRUE(con->Close().ok());
}
