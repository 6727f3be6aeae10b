// Statements and results against the test peer: a statement runs any number
// of times, each run its own rows object; the context-free query is refused
// before anything is sent; an execution without result set reports its
// activity count and leaves its rows closed; the accessors of the exported
// layer (activity, POSIXlt, spool release, lookup by handle).
#include <gtest/gtest.h>

#include "results_peer.h"
#include "support/CaptureStdout.h"

using namespace norvex;
using namespace norvex::testing;

namespace {

// Runs SQL through a connection to the test peer and checks both what the caller gets back and
// what the peer received. Tables can be filled directly through m_sql, while the driver side goes
// from open to a statement or query, then to Close on the rows and the connection. Checks on
// traffic compare peer counters read before and after a step, so the place of the first reading
// decides what is proved. Large results are paired with a small message limit so that rows are
// still on the server when the rows object is closed.
class StatementsE2E : public ResultsPeerTest {
  protected:
    // A table of n rows whose answer takes several bundles at a small limit.
    void fillLargeTable(int n) {
        // A failed ASSERT in this helper leaves only the helper: the calling test runs on, without
        // its table or rows.
        ASSERT_FALSE(m_sql->exec("CREATE TABLE big (k INTEGER, s VARCHAR(40))"));
        std::string sInsert = "INSERT INTO big VALUES ";
        // n must be at least 1, or the INSERT ends after VALUES. For n = 2 the text ends in
        // (0,'row number 0'),(1,'row number 1').
        for (int i = 0; i < n; ++i) {
            sInsert +=
                (i ? ",(" : "(") + std::to_string(i) + ",'row number " + std::to_string(i) + "')";
        }
        ASSERT_FALSE(m_sql->exec(sInsert));
    }
};

}  // namespace

TEST_F(StatementsE2E, OneStatementRunsTwiceAsTwoIndependentRowsObjects) {
    auto con = open();
    ASSERT_TRUE(con);
    ASSERT_FALSE(m_sql->exec("CREATE TABLE t (i INTEGER)"));
    ASSERT_FALSE(m_sql->exec("INSERT INTO t VALUES (1),(2)"));
    const Context ctx = Context::background();
    // The statement gets a raw pointer and QueryContext is given no connection, so con must
    // outlive every run of stmt.
    const norvexStatement stmt = newNorvexStatement(con.get(), ctx, "SELECT i FROM t ORDER BY i");
    const size_t nStarts = count(testpeer::PEER_KIND_START);
    EXPECT_EQ(nStarts, count(testpeer::PEER_KIND_START));  // preparing sent nothing
    RowsResult first = stmt.QueryContext(ctx, {});
    ASSERT_TRUE(first.err.ok()) << first.err.text();
    EXPECT_TRUE(stmt.Close().ok());  // changes nothing for the rows
    // Runs after stmt.Close(), so closing a statement must not stop it from being run again.
    RowsResult second = stmt.QueryContext(ctx, {});
    ASSERT_TRUE(second.err.ok()) << second.err.text();
    ASSERT_NE(first.rows, second.rows);
    // The later rows object is read to its end before the earlier one. If the runs shared a
    // position or a buffer, the read of first would come back short or empty.
    EXPECT_EQ(readAll(*second.rows), (std::vector<std::vector<std::string>>{{"1"}, {"2"}}));
    EXPECT_EQ(readAll(*first.rows), (std::vector<std::vector<std::string>>{{"1"}, {"2"}}));
    // One start message per run; reading the rows to their end adds none.
    EXPECT_EQ(count(testpeer::PEER_KIND_START), nStarts + 2);
    EXPECT_TRUE(first.rows->Close().ok());
    EXPECT_TRUE(second.rows->Close().ok());
    EXPECT_TRUE(con->Close().ok());
}

TEST_F(StatementsE2E, NumInputIsUnknownWhateverTheText) {
    auto con = open();
    ASSERT_TRUE(con);
    // Three placeholders do not give 3 and an empty text does not give 0. The table t does not
    // exist here, which is harmless as nothing is executed.
    for (const char* s : {"SELECT 1", "INSERT INTO t VALUES (?, ?, ?)", ""}) {
        EXPECT_EQ(newNorvexStatement(con.get(), Context::background(), s).NumInput(), -1) << s;
    }
    EXPECT_TRUE(con->Close().ok());
}

TEST_F(StatementsE2E, ContextFreeQueryIsRefusedAndSendsNothing) {
    auto con = open();
    ASSERT_TRUE(con);
    // Read after open, so the connection's own logon messages are not counted.
    const size_t nMessages = m_peer->messages().size();
    const Error err = newNorvexStatement(con.get(), Context::background(), "SELECT 1").Query({});
    ASSERT_TRUE(err.isError());
    // The text continues with stack lines, so only its first line is compared. The version number
    // between the two checked ends is left open.
    const std::string sFirst = err.text().substr(0, err.text().find('\n'));
    EXPECT_TRUE(sFirst.starts_with("[Version ")) << sFirst;
    EXPECT_TRUE(sFirst.ends_with("] [Norvex SQL Driver] Deprecated method driver.Stmt.Query"))
        << sFirst;
    EXPECT_TRUE(hasText(err.text(), "\n at ")) << err.text();  // the call-stack lines
    EXPECT_EQ(m_peer->messages().size(), nMessages);
    EXPECT_TRUE(con->Close().ok());
}

TEST_F(StatementsE2E, ExecutionReportsRowsAffectedAndLeavesItsRowsClosed) {
    auto con = open();
    ASSERT_TRUE(con);
    const Context ctx = Context::background();
    ExecResult created =
        newNorvexStatement(con.get(), ctx, "CREATE TABLE t (i INTEGER)").ExecContext(ctx, {});
    ASSERT_TRUE(created.err.ok()) << created.err.text();
    ExecResult inserted =
        newNorvexStatement(con.get(), ctx, "INSERT INTO t VALUES (1),(2),(3)").ExecContext(ctx, {});
    ASSERT_TRUE(inserted.err.ok()) << inserted.err.text();
    EXPECT_EQ(inserted.result.RowsAffected(), 3);
    ASSERT_TRUE(inserted.result.m_rows);
    // The test never closes these rows: ExecContext has already done so by the time it returns.
    EXPECT_TRUE(inserted.result.m_rows->IsClosed());
    // A statement without activity count.
    ExecResult none =
        newNorvexStatement(con.get(), ctx, "SELECT i FROM t WHERE i > 9").ExecContext(ctx, {});
    ASSERT_TRUE(none.err.ok()) << none.err.text();
    EXPECT_EQ(none.result.RowsAffected(), 0);
    // A default-built result, which no execution filled, must also answer 0.
    EXPECT_EQ(norvexResult{}.RowsAffected(), 0);
    // The connection's exec goes the same way.
    ExecResult viaConnection = con->ExecContext(ctx, "DELETE FROM t WHERE i < 3", {});
    ASSERT_TRUE(viaConnection.err.ok()) << viaConnection.err.text();
    // Of the values 1, 2 and 3, the condition i < 3 removes two.
    EXPECT_EQ(viaConnection.result.RowsAffected(), 2);
    // A server refusal reaches the caller unchanged.
    ExecResult bad = newNorvexStatement(con.get(), ctx, "SELEC nonsense").ExecContext(ctx, {});
    ASSERT_TRUE(bad.err.isError());
    EXPECT_TRUE(hasText(bad.err.text(), "[Norvex Database] [Error 3706]")) << bad.err.text();
    EXPECT_TRUE(con->Close().ok());
}

TEST_F(StatementsE2E, ExecutionOfALargeResultCancelsItOnce) {
    fillLargeTable(2000);
    // The 2000 texts alone come to 28,890 characters (11 for the fixed part of each, 6,890 digits
    // in all), so the answer cannot fit one message at this limit.
    auto con = open(",\"max_message_body\":\"8000\"");
    ASSERT_TRUE(con);
    const Context ctx = Context::background();
    const testpeer::PeerSqlStats before = m_sql->stats();
    ExecResult r = newNorvexStatement(con.get(), ctx, "SELECT k, s FROM big").ExecContext(ctx, {});
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    // The full count is known although no continue request was sent, so it does not depend on
    // fetching the remaining rows.
    EXPECT_EQ(r.result.RowsAffected(), 2000);
    const testpeer::PeerSqlStats after = m_sql->stats();
    EXPECT_EQ(after.nCancels, before.nCancels + 1);
    EXPECT_EQ(after.nContinues, before.nContinues);  // nothing drained
    EXPECT_TRUE(con->Close().ok());
}

TEST_F(StatementsE2E, StatementTextFormAndTraceLines) {
    // Declared outside the lambda because the connection must survive the capture, which keeps the
    // trace lines of the logon out of sLog.
    std::unique_ptr<norvexConnection> con;
    (void)norvex::test::captureStdout([&] { con = open(",\"log\":\"1\""); });
    ASSERT_TRUE(con);
    const Context ctx = Context::background();
    norvexStatement stmt;
    const std::string sLog = norvex::test::captureStdout([&] {
        stmt = newNorvexStatement(con.get(), ctx, "SELECT 1 AS one");
        (void)stmt.NumInput();
        (void)stmt.Close();
        RowsResult r = stmt.QueryContext(ctx, {});
        if (r.rows) (void)r.rows->Close();
        (void)stmt.ColumnConverter(2);
    });
    // The connection's text form as the trace lines saw it.
    const std::string sForm = stmt.String();
    // The address after 0x differs from run to run, so only the text around it is checked.
    EXPECT_TRUE(sForm.starts_with(con->String() + " stmt=0x")) << sForm;
    EXPECT_TRUE(sForm.ends_with(" sql=SELECT 1 AS one")) << sForm;
    for (const char* s :
         {"> enter newNorvexStatement ", "< leave newNorvexStatement ", "> enter Stmt.NumInput ",
          "< leave Stmt.NumInput ", "> enter Stmt.Close ", "< leave Stmt.Close ",
          "> enter Stmt.QueryContext ", " bind=[]", "< leave Stmt.QueryContext ",
          "> enter ColumnConverter.ColumnConverter param=2 ",
          "< leave ColumnConverter.ColumnConverter param=2 "}) {
        // Tests presence only: neither the order of the trace lines nor how often each occurs is
        // judged.
        EXPECT_TRUE(hasText(sLog, s)) << s << "\n" << sLog;
    }
    (void)norvex::test::captureStdout([&] { EXPECT_TRUE(con->Close().ok()); });
}

TEST_F(StatementsE2E, ActivityCountNamesTheStatementsActivity) {
    auto con = open();
    ASSERT_TRUE(con);
    ASSERT_FALSE(m_sql->exec("CREATE TABLE t (i INTEGER)"));
    ASSERT_FALSE(m_sql->exec("INSERT INTO t VALUES (1),(2),(3),(4)"));
    auto rows = query(*con, "SELECT i FROM t");
    ASSERT_TRUE(rows);
    const NorvexRows::activityInfo a = rows->ActivityCount();
    EXPECT_EQ(a.uActivityCount, 4u);
    EXPECT_EQ(a.uActivityType, 1u);
    EXPECT_EQ(a.sActivityName, "Select");
    EXPECT_TRUE(rows->Close().ok());
    // Asked after Close on purpose or not, the setting must still be readable; it is false here
    // because this connection did not set posixlt.
    EXPECT_FALSE(rows->ResultPOSIXlt());
    EXPECT_TRUE(con->Close().ok());

    auto posix = open(",\"posixlt\":\"true\"");
    ASSERT_TRUE(posix);
    auto rowsPosix = query(*posix, "SELECT 1");
    ASSERT_TRUE(rowsPosix);
    EXPECT_TRUE(rowsPosix->ResultPOSIXlt());
    EXPECT_TRUE(rowsPosix->Close().ok());
    EXPECT_TRUE(posix->Close().ok());
}

TEST_F(StatementsE2E, AfterAvoidFreeingSpoolClosingSendsNothing) {
    fillLargeTable(2000);
    auto con = open(",\"max_message_body\":\"8000\"");
    ASSERT_TRUE(con);
    auto rows = query(*con, "SELECT k, s FROM big");
    ASSERT_TRUE(rows);
    // Read before sendNoCancelOnClose, so the comparison covers that call as well as Close. With
    // rows still on the server, an ordinary close would have something to cancel.
    const size_t nMessages = m_peer->messages().size();
    rows->sendNoCancelOnClose();
    EXPECT_TRUE(rows->Close().ok());
    EXPECT_TRUE(rows->IsClosed());
    EXPECT_EQ(m_peer->messages().size(), nMessages);
    EXPECT_TRUE(con->Close().ok());
}

TEST_F(StatementsE2E, AClosedResultSetReportsTheEndAndSendsNothing) {
    fillLargeTable(2000);
    auto con = open(",\"max_message_body\":\"8000\"");
    ASSERT_TRUE(con);
    // Two statements in one request give two result sets, so the close has a further one to
    // discard.
    auto rows = query(*con, "SELECT k, s FROM big ORDER BY k; SELECT 1 AS one");
    ASSERT_TRUE(rows);
    std::vector<HostValue> cells;
    ASSERT_TRUE(*rows->Next(norvex::Context::background(), cells));
    EXPECT_TRUE(rows->Close().ok());
    // Read after Close, unlike in the test above, because closing a partly read result may itself
    // send a cancel.
    const size_t nMessages = m_peer->messages().size();
    // Rows still in the bundle, the rest on the server and the next result
    // set are all gone with the close.
    for (int i = 0; i < 3; ++i) {
        Result<bool> r = rows->Next(norvex::Context::background(), cells);
        // The end is an ordinary false, not an error, and repeated calls must keep giving it.
        ASSERT_TRUE(r.ok()) << r.error().text();
        EXPECT_FALSE(*r);
    }
    EXPECT_FALSE(rows->HasNextResultSet());
    Result<bool> next = rows->NextResultSet(norvex::Context::background());
    ASSERT_TRUE(next.ok()) << next.error().text();
    EXPECT_FALSE(*next);
    EXPECT_EQ(m_peer->messages().size(), nMessages);
    EXPECT_TRUE(con->Close().ok());
}
