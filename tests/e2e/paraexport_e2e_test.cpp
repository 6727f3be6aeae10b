// Bulk exports through the request code against the test peer: the
// application session, a control session and the export sessions each
// logged on with QV2 over loopback, the SELECT run in the peer's SQLite
// database and its rows fetched block by block over the export sessions.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "../bulk/csv_files.h"
#include "PeerBulkExport.h"
#include "PeerBulkLoad.h"
#include "PeerConfig.h"
#include "PeerSql.h"
#include "TestPeer.h"
#include "bulk/BulkTables.h"
#include "bulk/export/ParaExportManager.h"
#include "bulk/load/ParaLoadManager.h"
#include "session/logon/Logon.h"
#include "session/results/NorvexRows.h"
#include "support/Eventually.h"
#include "support/PeerSession.h"
#include "wire/params/ConParams.h"

namespace norvex::testing {
namespace {

using testpeer::PeerBulkOptions;
using testpeer::PeerExportOptions;

// Also serves as the key of the request in the connection's manager map, where the text stands
// without its leading escape functions. The ORDER BY lets tests compare the rows with a fixed
// sequence.
const std::string kSelect = "SELECT a, b FROM t ORDER BY a";

// What one start() of the peer can vary. A test changes the fields it is about and keeps the
// defaults for the rest.
struct PeerSetup {
    // The AMP count that the peer reports in its configuration. Without a sessions parameter the
    // driver takes its session count from it, so the default gives three export sessions.
    uint16_t uAMPs = 3;
    // Reported in the same configuration parcel. When set, the export begins WITH NO SPOOL and the
    // sessions read until the peer answers 9112, instead of asking for numbered blocks.
    bool bNoSpool = false;
    PeerBulkOptions bulk;
    PeerExportOptions exp;
};

// Keeps one SQLite database for the whole test and puts a new peer in front of it at every
// start(). Tables that a test creates survive a restart, while the peer's counters and its port do
// not, so connections are opened after the last start().
class ParaExportPeerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The file factories and both bulk managers.
        initBulkTables();
        // Gives each test a running peer and the filled table t before its body begins. Tests can
        // therefore create tables through m_sql at once and restart the peer with their own setup
        // afterwards.
        start(PeerSetup{});
    }

    // Can be called repeatedly. It ends the old peer, starts one with the given configuration, and
    // installs the bulk and export handlers on it, since these belong to a single peer.
    void start(const PeerSetup& setup) {
        // The handlers and the old peer are let go before the new peer starts. m_sql is
        // deliberately not among them, as it carries the tables over.
        m_bulk.reset();
        m_export.reset();
        m_peer.reset();
        // The database is opened once and kept over restarts.
        test::PeerMode mode;
        // The configuration has to be in the mode before the peer starts, because it is handed
        // over with the start and is not changed afterwards.
        mode.config.aabyParcels[0] =
            testpeer::exportConfigResponseParcel(setup.uAMPs, setup.bNoSpool);
        // The first start opens the database; later ones ask for none, since the handlers
        // installed below are given the kept m_sql.
        mode.sql = m_sql ? test::PeerMode::Sql::None : test::PeerMode::Sql::Opened;
        auto started = test::startTestPeer(mode);
        ASSERT_TRUE(started.ok()) << started.error().text();
        m_peer = std::move(started->peer);
        // Runs in the first start only; a second CREATE TABLE t would fail on the kept database.
        // The rows are (1, 'v1') to (20, 'v20'), and the expected rows, block counts and activity
        // counts in the tests rest on these 20.
        if (!m_sql) {
            m_sql = std::move(started->sql);
            ASSERT_TRUE(m_sql->exec("CREATE TABLE t (a INTEGER, b VARCHAR(20))").ok());
            for (int i = 1; i <= 20; ++i) {
                ASSERT_TRUE(m_sql
                                ->exec("INSERT INTO t VALUES (" + std::to_string(i) + ", 'v" +
                                       std::to_string(i) + "')")
                                .ok());
            }
        }
        // The user and password here must stay the same as those in open(), or the sessions cannot
        // log on.
        auto bulk =
            testpeer::PeerBulkLoad::install(*m_peer, m_sql, "exporter", "export-pw", setup.bulk);
        ASSERT_TRUE(bulk.ok()) << bulk.error().text();
        m_bulk = *bulk;
        // The export handler is built on the bulk load handler, so m_bulk has to be set first.
        m_export = testpeer::PeerBulkExport::install(*m_peer, m_bulk, setup.exp);
    }

    // GoogleTest allows ASSERT macros only in functions returning void, so a failed logon is noted
    // with EXPECT and the connection is returned as it is. Callers check it with ASSERT_TRUE
    // before using it.
    std::unique_ptr<norvexConnection> open(const std::string& sExtra = "") {
        ConnectionResult r = test::openSession(test::ConParamsJson::plain(m_peer->plainPort())
                                                   .user("exporter", "export-pw")
                                                   .raw(sExtra));
        EXPECT_TRUE(r.err.ok()) << r.err.text();
        return std::move(r.con);
    }

    // Every row of the current result set as "a:b" texts; the error that
    // ended the reading, if any.
    static std::vector<std::string> readAll(NorvexRows& rows, Error* pErr = nullptr) {
        std::vector<std::string> a;
        std::vector<HostValue> row;
        // The bound ends the loop if a faulty reader never reports the end of the rows, so that
        // the test fails instead of hanging.
        for (int n = 0; n < 100000; ++n) {
            Result<bool> next = rows.Next(norvex::Context::background(), row);
            if (!next) {
                // An error ends the loop but keeps the rows read so far, which lets a test check
                // how far the export got before it failed.
                if (pErr) *pErr = next.error();
                break;
            }
            if (!*next) break;
            std::string s;
            // The colon goes in once s holds text, so the values 1 and 'v1' become "1:v1".
            for (const HostValue& v : row) s += (s.empty() ? "" : ":") + v.toString();
            a.push_back(s);
        }
        return a;
    }

    // Both ends are included: expectedRows(1, 3) gives "1:v1", "2:v2", "3:v3", the same form that
    // readAll() builds from table t.
    static std::vector<std::string> expectedRows(int nFrom, int nTo) {
        std::vector<std::string> a;
        for (int i = nFrom; i <= nTo; ++i)
            a.push_back(std::to_string(i) + ":v" + std::to_string(i));
        return a;
    }

    // Waits (bounded) until only nOpen connections are left at the peer.
    bool waitForOpenConnections(size_t nOpen) {
        // Polls because the peer may notice a closed socket a moment after the driver has closed
        // it. The application connection counts as well, so a finished export leaves 1, not 0.
        return test::eventually([&] { return m_peer->liveConnectionCount() == nOpen; });
    }

    // The table u of a second statement: (c VARCHAR, d INTEGER), rows u1,1 to u5,5.
    void createTableU() {
        // The database outlives start(), so this can be called once per test. A failed ASSERT
        // leaves only this helper, which is why the callers wrap it in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(m_sql->exec("CREATE TABLE u (c VARCHAR(10), d INTEGER)").ok());
        for (int i = 1; i <= 5; ++i) {
            ASSERT_TRUE(m_sql
                            ->exec("INSERT INTO u VALUES ('u" + std::to_string(i) + "', " +
                                   std::to_string(i) + ")")
                            .ok());
        }
    }

    // sKey is the request without its leading escape functions. Closing the rows of a completed
    // export takes its manager out of the map, so its warnings have to be read before that. A
    // missing manager gives an empty list, the same as one without warnings.
    std::vector<std::string> warningsOf(norvexConnection& con, const std::string& sKey) {
        // Uses find() because operator[] would insert an empty entry, and the tests check that the
        // map is empty after an export.
        auto it = con.m_mapRequestToManager.find(sKey);
        if (it == con.m_mapRequestToManager.end() || !it->second.pParaExport) return {};
        return it->second.pParaExport->getWarnings();
    }

    std::unique_ptr<testpeer::TestPeer> m_peer;
    // Set by the first start() and then kept; whether it is null tells start() if the database
    // still has to be opened and filled.
    std::shared_ptr<testpeer::PeerSql> m_sql;
    std::shared_ptr<testpeer::PeerBulkLoad> m_bulk;
    std::shared_ptr<testpeer::PeerBulkExport> m_export;
};

TEST_F(ParaExportPeerTest, SevenBlocksOverThreeSessionsArriveInBlockOrder) {
    PeerSetup setup;
    setup.exp.uRowsPerBlock = 3;  // 20 rows: 7 blocks
    start(setup);
    auto con = open(",\"sessions\":\"3\"");
    ASSERT_TRUE(con);
    // With "require" an export that cannot run is an error. With "try" it would run as an ordinary
    // request, and the test could pass without any export session.
    RowsResult r =
        con->QueryContext(Context::background(), "{fn norvex_require_paraexport}" + kSelect, {});
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_EQ(r.rows->Columns(), (std::vector<std::string>{"a", "b"}));
    Error err;
    // Three sessions fetch the blocks, yet the rows must come out as 1 to 20 without sorting. This
    // is the check that blocks are put back in order.
    EXPECT_EQ(readAll(*r.rows, &err), expectedRows(1, 20));
    EXPECT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(r.rows->ActivityCount().uActivityCount, 20u);
    EXPECT_FALSE(r.rows->HasNextResultSet());

    const testpeer::PeerBulkStats bulk = m_bulk->stats();
    EXPECT_EQ(bulk.nControlLogons, 1u);
    EXPECT_EQ(bulk.nExportLogons, 3u);
    const testpeer::PeerExportStats st = m_export->stats();
    EXPECT_EQ(st.nBegins, 1u);
    std::vector<uint64_t> aBlocks;
    // Each entry pairs a statement number, counted from 1, with a block number. The sessions work
    // side by side, so the order in which their requests reach the peer is not fixed, and the
    // block numbers are sorted before the comparison.
    for (const auto& [uStmt, uBlock] : st.aBlocks) {
        EXPECT_EQ(uStmt, 1u);
        aBlocks.push_back(uBlock);
    }
    std::ranges::sort(aBlocks);
    EXPECT_EQ(aBlocks, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7}));
    ASSERT_EQ(st.asSelectors.size(), 7u);
    // With spool the selector of a block request is 8 bytes long; without spool it is 4, as a
    // later test shows.
    for (const std::string& s : st.asSelectors) EXPECT_EQ(s.size(), 8u);

    ASSERT_TRUE(r.rows->Close().ok());
    // Closing the rows must leave the export ended exactly once, its control and export sessions
    // gone, and its manager out of the map.
    EXPECT_EQ(m_export->stats().nEnds, 1u);
    EXPECT_TRUE(waitForOpenConnections(1));
    EXPECT_TRUE(con->m_mapRequestToManager.empty());
    EXPECT_TRUE(con->Close().ok());
}

// The session count: the request, the AMP count or the workload rule, and
// the warnings that say which overrode the request.
TEST_F(ParaExportPeerTest, SessionCounts) {
    // The default is the smaller of the AMP count and 8: 4 AMPs give 4, 20 give 8. A request is
    // limited by the AMPs alone, so 30 on 20 AMPs becomes 20 with warning 511. A positive workload
    // count replaces either result, even above the AMPs (5 on 2 AMPs), and warns only if it
    // overrides a request. Zero and negative counts are ignored.
    struct Case {
        const char* sName;
        uint16_t uAMPs;
        std::string sSessions;  // the sessions parameter, empty for none
        std::optional<int32_t> workload;
        size_t nExpected;
        const char* sWarning;  // "" for none
    } aCases[] = {
        {"default on 4 AMPs", 4, "", std::nullopt, 4, ""},
        {"default capped at 8", 20, "", std::nullopt, 8, ""},
        {"request within the AMPs", 20, "5", std::nullopt, 5, ""},
        {"request capped by the AMPs", 20, "30", std::nullopt, 20, "[Warning 511]"},
        {"workload rule lowers", 20, "10", 3, 3, "[Warning 569]"},
        {"workload rule not capped by AMPs", 2, "", 5, 5, ""},
        {"workload zero is no count", 4, "", 0, 4, ""},
        {"workload negative is no count", 4, "", -2, 4, ""},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        PeerSetup setup;
        setup.uAMPs = c.uAMPs;
        setup.bulk.workloadSessions = c.workload;
        start(setup);
        // An empty entry leaves the sessions parameter out altogether, which is what brings the
        // default into play.
        auto con = open(c.sSessions.empty() ? "" : ",\"sessions\":\"" + c.sSessions + "\"");
        ASSERT_TRUE(con);
        RowsResult r = con->QueryContext(Context::background(),
                                         "{fn norvex_require_paraexport}" + kSelect, {});
        ASSERT_TRUE(r.err.ok()) << r.err.text();
        // The rows are the same whatever the session count, including counts above the 7 or fewer
        // blocks that a small table may need.
        EXPECT_EQ(readAll(*r.rows), expectedRows(1, 20));
        EXPECT_EQ(m_bulk->stats().nExportLogons, c.nExpected);
        // Read before the rows are closed, since Close() removes the manager that holds the
        // warnings.
        const std::vector<std::string> w = warningsOf(*con, kSelect);
        if (*c.sWarning) {
            ASSERT_EQ(w.size(), 1u);
            EXPECT_NE(w[0].find(c.sWarning), std::string::npos) << w[0];
        } else {
            // The message after << is evaluated only when the check fails, and then w has a first
            // element, so reading w[0] here is in range.
            EXPECT_TRUE(w.empty()) << w[0];
        }
        EXPECT_TRUE(r.rows->Close().ok());
        EXPECT_TRUE(con->Close().ok());
    }
}

TEST_F(ParaExportPeerTest, WorkloadWarningNamesTheBeginStatement) {
    PeerSetup setup;
    // 20 AMPs leave the requested 10 sessions uncapped, so the workload rule is the only source of
    // a warning and exactly one is expected.
    setup.uAMPs = 20;
    // Changes the wording of the begin statement, and the warning must quote that statement as it
    // is really sent.
    setup.bNoSpool = true;
    setup.bulk.workloadSessions = 3;
    start(setup);
    auto con = open(",\"sessions\":\"10\"");
    ASSERT_TRUE(con);
    RowsResult r =
        con->QueryContext(Context::background(), "{fn norvex_require_paraexport}" + kSelect, {});
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    const std::vector<std::string> w = warningsOf(*con, kSelect);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_NE(w[0].find("Requested SESSIONS=10 was overridden by a Workload Management rule as a "
                        "session count of 3 for statement BEGIN PARAEXPORT WITH NO SPOOL"),
              std::string::npos)
        << w[0];
    EXPECT_TRUE(r.rows->Close().ok());
}

// What the export refuses: a statement that is not a SELECT and a column
// type that no block can carry; under TRY the request runs as an ordinary
// one with a warning.
TEST_F(ParaExportPeerTest, TypeAndStatementChecks) {
    // The tables are made once, ahead of the loop, and stay available through the restarts inside
    // it.
    ASSERT_TRUE(m_sql->exec("CREATE TABLE tb (a INTEGER, c BLOB, d INTEGER)").ok());
    ASSERT_TRUE(m_sql->exec("INSERT INTO tb VALUES (1, X'0102', 3)").ok());
    ASSERT_TRUE(m_sql->exec("CREATE TABLE tv (a INTEGER, v VARBYTE(10))").ok());
    ASSERT_TRUE(m_sql->exec("INSERT INTO tv VALUES (7, X'0A0B')").ok());
    // Each refusal appears twice: as an error under "require", and as a warning with an ordinary
    // run under "try". VARBYTE is the counterexample, a byte type that an export into rows does
    // carry.
    struct Case {
        const char* sName;
        std::string sRequest;
        const char* sError;    // "" when the request succeeds
        const char* sWarning;  // "" for none
        size_t nRows;
        // Zero wherever the export did not take place, because the statement and column types are
        // judged before any export session logs on. The accepted case has 3, the default for the 3
        // AMPs of PeerSetup.
        size_t nExportLogons;
    } aCases[] = {
        {"BLOB refused", "{fn norvex_require_paraexport}SELECT a, c, d FROM tb",
         "[Error 533] Cannot ParaExport because a data type of BLOB (400) in column 2", "", 0, 0},
        {"BLOB under TRY", "{fn norvex_try_paraexport}SELECT a, c, d FROM tb", "",
         "[Warning 535] Cannot ParaExport because a data type of BLOB (400) in column 2", 1, 0},
        {"UPDATE refused", "{fn norvex_require_paraexport}UPDATE t SET b = b WHERE a = 0",
         "[Error 532] Cannot ParaExport because statement is not a SELECT", "", 0, 0},
        {"UPDATE under TRY", "{fn norvex_try_paraexport}UPDATE t SET b = b WHERE a = 0", "",
         "[Warning 534] Cannot ParaExport because statement is not a SELECT", 0, 0},
        {"VARBYTE accepted", "{fn norvex_require_paraexport}SELECT a, v FROM tv", "", "", 1, 3},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        start(PeerSetup{});
        auto con = open();
        ASSERT_TRUE(con);
        RowsResult r = con->QueryContext(Context::background(), c.sRequest, {});
        if (*c.sError) {
            ASSERT_FALSE(r.err.ok());
            EXPECT_NE(r.err.text().find(c.sError), std::string::npos) << r.err.text();
        } else {
            ASSERT_TRUE(r.err.ok()) << r.err.text();
            // The ordinary run of the BLOB query returns its one row, while the UPDATE succeeds
            // with no rows to read.
            EXPECT_EQ(readAll(*r.rows).size(), c.nRows);
            EXPECT_TRUE(r.rows->Close().ok());
        }
        // Cuts after the first closing brace, which is enough as each request here has one escape
        // function. "{fn norvex_require_paraexport}SELECT a, v FROM tv" gives the key "SELECT a, v
        // FROM tv".
        const std::string sKey = c.sRequest.substr(c.sRequest.find('}') + 1);
        const std::vector<std::string> w = warningsOf(*con, sKey);
        if (*c.sWarning) {
            ASSERT_EQ(w.size(), 1u);
            EXPECT_NE(w[0].find(c.sWarning), std::string::npos) << w[0];
        } else {
            EXPECT_TRUE(w.empty());
        }
        EXPECT_EQ(m_bulk->stats().nExportLogons, c.nExportLogons);
        EXPECT_TRUE(con->Close().ok());
    }
}

// Without spool each session asks for the next block until the server
// answers 9112; every row arrives once.
TEST_F(ParaExportPeerTest, WithoutSpoolTheSessionsEndAt9112) {
    PeerSetup setup;
    setup.bNoSpool = true;
    setup.exp.uRowsPerBlock = 2;  // 10 blocks
    start(setup);
    auto con = open(",\"sessions\":\"3\"");
    ASSERT_TRUE(con);
    RowsResult r =
        con->QueryContext(Context::background(), "{fn norvex_require_paraexport}" + kSelect, {});
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    Error err;
    std::vector<std::string> a = readAll(*r.rows, &err);
    EXPECT_TRUE(err.ok()) << err.text();
    std::vector<std::string> aExpected = expectedRows(1, 20);
    // Without spool there is no block order to restore, so both lists are sorted. The sort is by
    // text and puts "10:v10" ahead of "2:v2", which does no harm because both sides are sorted
    // alike. Equal lists still prove that no row is missing or doubled.
    std::ranges::sort(a);
    std::ranges::sort(aExpected);
    EXPECT_EQ(a, aExpected);
    const testpeer::PeerExportStats st = m_export->stats();
    // Counts blocks with rows only: 20 rows at 2 per block. The requests answered with 9112 are
    // counted apart, one for each of the 3 sessions.
    EXPECT_EQ(st.aBlocks.size(), 10u);
    EXPECT_EQ(st.nNoMoreData, 3u);
    // The length is given because the text contains zero bytes; built from the literal alone, the
    // string would end at the first of them and be empty. The selector holds the number 1 in four
    // bytes and no block number.
    for (const std::string& s : st.asSelectors) EXPECT_EQ(s, std::string("\0\0\0\1", 4));
    EXPECT_EQ(r.rows->ActivityCount().uActivityCount, 20u);
    EXPECT_TRUE(r.rows->Close().ok());
    EXPECT_TRUE(waitForOpenConnections(1));
}

TEST_F(ParaExportPeerTest, TwoStatementsInOneExport) {
    ASSERT_NO_FATAL_FAILURE(createTableU());
    PeerSetup setup;
    setup.exp.uRowsPerBlock = 4;
    start(setup);
    auto con = open(",\"sessions\":\"2\"");
    ASSERT_TRUE(con);
    RowsResult r = con->QueryContext(Context::background(),
                                     "{fn norvex_require_paraexport}SELECT a, b FROM t ORDER BY a; "
                                     "SELECT d, c FROM u ORDER BY d",
                                     {});
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_EQ(r.rows->Columns(), (std::vector<std::string>{"a", "b"}));
    // readAll() stops at the end of the first statement's rows. The second result set must not run
    // into it and is reached through NextResultSet().
    EXPECT_EQ(readAll(*r.rows), expectedRows(1, 20));
    EXPECT_TRUE(r.rows->HasNextResultSet());
    Result<bool> next = r.rows->NextResultSet(norvex::Context::background());
    ASSERT_TRUE(next.ok()) << next.error().text();
    EXPECT_TRUE(*next);
    EXPECT_EQ(r.rows->Columns(), (std::vector<std::string>{"d", "c"}));
    // The statement selects d before c, the reverse of the table's columns, so the rows read
    // "1:u1" and not "u1:1".
    EXPECT_EQ(readAll(*r.rows), (std::vector<std::string>{"1:u1", "2:u2", "3:u3", "4:u4", "5:u5"}));
    EXPECT_FALSE(r.rows->HasNextResultSet());
    // Asking again after the last result set is no error; it succeeds with the value false.
    next = r.rows->NextResultSet(norvex::Context::background());
    ASSERT_TRUE(next.ok()) << next.error().text();
    EXPECT_FALSE(*next);
    std::map<uint32_t, size_t> mapBlocks;
    for (const auto& [uStmt, uBlock] : m_export->stats().aBlocks) ++mapBlocks[uStmt];
    // Blocks belong to one statement each: 20 rows at 4 per block make 5 blocks, and the 5 rows of
    // u make 2, the second with a single row.
    EXPECT_EQ(mapBlocks, (std::map<uint32_t, size_t>{{1, 5}, {2, 2}}));
    EXPECT_TRUE(r.rows->Close().ok());
}

// A session that drops midway: the read fails with a clear error, every
// later read gives it again, and no session of the export stays open.
TEST_F(ParaExportPeerTest, ASessionLostMidwayClosesTheExport) {
    PeerSetup setup;
    setup.exp.uRowsPerBlock = 3;
    // Makes the peer drop a session at the fifth block request, in the middle of the second cycle
    // of three sessions.
    setup.exp.loseBlockRequest = 5;
    start(setup);
    auto con = open(",\"sessions\":\"3\"");
    ASSERT_TRUE(con);
    RowsResult r =
        con->QueryContext(Context::background(), "{fn norvex_require_paraexport}" + kSelect, {});
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    Error err;
    const std::vector<std::string> a = readAll(*r.rows, &err);
    ASSERT_FALSE(err.ok());
    // A dropped connection can show up as a lost connection or as an early end of the stream, so
    // both kinds are accepted.
    EXPECT_TRUE(err.is(ErrorKind::LostConnection) || err.is(ErrorKind::EndOfStream)) << err.text();
    // Blocks 1 to 3: the cycle of blocks 4 to 6 fails at block 5.
    EXPECT_EQ(a, expectedRows(1, 9));
    // Checked before Close() is called: the failure by itself must already have closed the
    // sessions of the export.
    EXPECT_TRUE(waitForOpenConnections(1));
    std::vector<HostValue> row;
    Result<bool> again = r.rows->Next(norvex::Context::background(), row);
    ASSERT_FALSE(again.ok());
    // The error is kept and given again, so a caller who reads on cannot take the failed export
    // for a finished one.
    EXPECT_EQ(again.error().text(), err.text());
    // Closing after the failure reports no new error and still takes the manager out of the map.
    EXPECT_TRUE(r.rows->Close().ok());
    EXPECT_TRUE(con->m_mapRequestToManager.empty());
    EXPECT_TRUE(con->Close().ok());
}

TEST_F(ParaExportPeerTest, ARefusedSessionFailsTheRequestAndClosesTheOthers) {
    PeerSetup setup;
    // One less than the 3 sessions requested, so two export sessions are logged on when the third
    // is refused.
    setup.bulk.nMaxExportSessions = 2;
    start(setup);
    auto con = open(",\"sessions\":\"3\"");
    ASSERT_TRUE(con);
    RowsResult r =
        con->QueryContext(Context::background(), "{fn norvex_require_paraexport}" + kSelect, {});
    ASSERT_FALSE(r.err.ok());
    EXPECT_NE(r.err.text().find("No more export sessions are allowed for this export"),
              std::string::npos)
        << r.err.text();
    // The export is not begun until its sessions are there, so a refused one means that nothing
    // was begun.
    EXPECT_EQ(m_export->stats().nBegins, 0u);
    // The control session and the two accepted export sessions must be closed again; there are no
    // rows whose Close() could do it.
    EXPECT_TRUE(waitForOpenConnections(1));
    EXPECT_TRUE(con->m_mapRequestToManager.empty());
    EXPECT_TRUE(con->Close().ok());
}

// The column descriptions that a block request on an export session
// carries: three lists of equal length, nothing else.
TEST_F(ParaExportPeerTest, ExportSessionMetadataParameters) {
    // The two sessions are opened by hand, without an export manager, so that the test can send
    // its own parameters on an export session.
    auto control = open(",\"connect_function\":\"1\"");
    ASSERT_TRUE(control);
    // Carries the control session's logon sequence number, which ties this session to it. The
    // control session therefore has to be open first and is closed last.
    auto session = open(
        ",\"partition\":\"export\",\"connect_function\":\"2\","
        "\"logon_sequence_number\":\"" +
        std::to_string(control->m_uLogonSequenceNumber) + "\"");
    ASSERT_TRUE(session);
    // Valid lists for two columns, one element per column in each. Every case below starts from
    // these and spoils one thing: the packing, the number of lists, the kind of one, or the length
    // of one.
    const HostValue types(std::vector<uint16_t>{497, 449});
    const HostValue counts(std::vector<uint64_t>{4, 40});
    const HostValue scales = HostValue::bytes({0, 0});
    struct Case {
        const char* sName;
        std::vector<NamedValue> aBind;
        const char* sError;
    } aCases[] = {
        {"batched",
         {NamedValue{"", 1, HostValue(HostBatch{{types, counts, scales}})}},
         "[Error 536] Cannot ParaExport batched metadata parameters"},
        {"two",
         {NamedValue{"", 1, types}, NamedValue{"", 2, counts}},
         "[Error 537] ParaExport expected metadata parameter count 3, got 2"},
        {"wrong kind",
         {NamedValue{"", 1, types}, NamedValue{"", 2, HostValue(int32_t(5))},
          NamedValue{"", 3, scales}},
         "[Error 538] ParaExport found unexpected metadata parameter 2 type int32 value 5"},
        {"unequal lengths",
         {NamedValue{"", 1, types}, NamedValue{"", 2, counts},
          NamedValue{"", 3, HostValue::bytes({0})}},
         "[Error 539] ParaExport expected equal lengths for metadata parameters, got "
         "len(uaScale)=1, len(uaRawDataType)=2, len(uaByteCount)=2"},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        // One session serves all four cases, so each refusal must leave it usable for the next
        // request.
        RowsResult r = session->QueryContext(
            Context::background(),
            "{fn norvex_provide(request_scope_receive_only)}{fn norvex_rpo(E)}", c.aBind);
        ASSERT_FALSE(r.err.ok());
        EXPECT_NE(r.err.text().find(c.sError), std::string::npos) << r.err.text();
    }
    EXPECT_TRUE(session->Close().ok());
    EXPECT_TRUE(control->Close().ok());
}

// ---- Bulk export into CSV files ----

class ParaExportCsvPeerTest : public ParaExportPeerTest {
  protected:
    // The request of a CSV export of sSelect into sPath.
    static std::string csvRequest(const std::string& sPath, const std::string& sSelect,
                                  const char* sMode = "{fn norvex_require_paraexport}") {
        // The escape functions come first and the SELECT last, so the manager's key is again
        // sSelect alone. Further escape functions can be passed at the head of sSelect.
        return std::string(sMode) + "{fn norvex_write_csv(" + sPath + ")}" + sSelect;
    }

    // The names of the files in the directory, sorted.
    std::vector<std::string> filesIn(const std::string& sDir) {
        // A directory is listed in no particular order, so the names are sorted to make them
        // comparable.
        std::vector<std::string> a;
        for (const auto& e : std::filesystem::directory_iterator(sDir))
            a.push_back(e.path().filename().string());
        std::ranges::sort(a);
        return a;
    }

    // The lines of a file after its header record, sorted.
    static std::vector<std::string> sortedBody(const std::string& sText, std::string& sHeader) {
        std::vector<std::string> a;
        size_t n = 0;
        // Takes the text up to each newline and drops anything after the last one. It also splits
        // at newlines inside quoted fields, so it suits only files without such fields.
        for (size_t nEnd; (nEnd = sText.find('\n', n)) != std::string::npos; n = nEnd + 1)
            a.push_back(sText.substr(n, nEnd - n));
        // For "a,b\n2,v2\n1,v1\n" the header becomes "a,b" and the result is "1,v1", "2,v2".
        // Taking the header out before sorting proves that it was the first record.
        sHeader = a.empty() ? "" : a.front();
        if (!a.empty()) a.erase(a.begin());
        std::ranges::sort(a);
        return a;
    }

    // The rows of table t as file lines, both ends included; none of these values needs quotes.
    static std::vector<std::string> csvLines(int nFrom, int nTo) {
        std::vector<std::string> a;
        for (int i = nFrom; i <= nTo; ++i)
            a.push_back(std::to_string(i) + ",v" + std::to_string(i));
        return a;
    }

    // Belongs to the fixture and so spans all rounds of a loop: a file written in one round is
    // still there in the next.
    TempDir m_dir;
};

// Eight rows with every kind of field the CSV file distinguishes, in 4
// blocks over 3 sessions: every row once, in block order, each written as
// the CSV file format says, and the same bytes as an ordinary request's
// file of the same rows.
TEST_F(ParaExportCsvPeerTest, BlocksAreWrittenInOrderWithTheFileFormat) {
    ASSERT_TRUE(
        m_sql->exec("CREATE TABLE q (a INTEGER, b VARCHAR(30), d FLOAT, e DECIMAL(8,2))").ok());
    // SQL value lists, one for each kind of field: plain text, separator, quote, line feed, empty
    // string, NULL, outer blanks and carriage return, next to floats and decimals of different
    // sizes.
    const char* asRows[] = {
        "1, 'plain', 0.5, 12.5",
        "2, 'has,comma', 1.0, -0.25",
        "3, 'say \"hi\"', 1e100, 0",
        "4, 'two' || char(10) || 'lines', NULL, 1.25",
        "5, '', 2.5, NULL",
        "6, NULL, -0.00025, 3",
        "7, '  blanks  ', 1234.5, 99.75",
        "8, 'cr' || char(13) || 'here', 0.1, 0.5",
    };
    for (const char* sRow : asRows)
        ASSERT_TRUE(m_sql->exec(std::string("INSERT INTO q VALUES (") + sRow + ")").ok()) << sRow;
    PeerSetup setup;
    setup.exp.uRowsPerBlock = 2;
    start(setup);
    auto con = open(",\"sessions\":\"3\"");
    ASSERT_TRUE(con);
    const std::string sSelect = "SELECT a, b, d, e FROM q ORDER BY a";
    const std::string sPath = m_dir.path("out.csv");
    RowsResult r = con->QueryContext(Context::background(), csvRequest(sPath, sSelect), {});
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    // The file is complete when the request returns.
    const std::string sExpected =
        "a,b,d,e\n"
        "1,plain,5e-01,12.50\n"
        "2,\"has,comma\",1e+00,-.25\n"
        "3,\"say \"\"hi\"\"\",1e+100,.00\n"
        "4,\"two\nlines\",,1.25\n"
        "5,\"\",2.5e+00,\n"
        "6,,-2.5e-04,3.00\n"
        "7,  blanks  ,1.2345e+03,99.75\n"
        "8,\"cr\rhere\",1e-01,.50\n";
    // An empty string is written as two quotes and a NULL as nothing, so rows 5 and 6 stay
    // distinct. Quotes go around a field with a separator, quote, line feed or carriage return,
    // but not around one with mere blanks. A decimal keeps its two places and drops a leading
    // zero: -0.25 becomes -.25 and 0 becomes .00.
    EXPECT_EQ(readFile(sPath), sExpected);
    // The count still reports the 8 exported rows, although the result set has none to give, as
    // the next read shows.
    EXPECT_EQ(r.rows->ActivityCount().uActivityCount, 8u);
    std::vector<HostValue> row;
    Result<bool> next = r.rows->Next(norvex::Context::background(), row);
    ASSERT_TRUE(next.ok()) << next.error().text();
    EXPECT_FALSE(*next);

    const testpeer::PeerExportStats st = m_export->stats();
    std::vector<uint64_t> aBlocks;
    for (const auto& [uStmt, uBlock] : st.aBlocks) aBlocks.push_back(uBlock);
    // Answered in any order; written in block order (the file above).
    std::ranges::sort(aBlocks);
    EXPECT_EQ(aBlocks, (std::vector<uint64_t>{1, 2, 3, 4}));
    EXPECT_EQ(m_bulk->stats().nControlLogons, 1u);
    EXPECT_EQ(m_bulk->stats().nExportLogons, 3u);
    ASSERT_TRUE(r.rows->Close().ok());
    EXPECT_EQ(m_export->stats().nEnds, 1u);
    EXPECT_TRUE(waitForOpenConnections(1));
    EXPECT_TRUE(con->m_mapRequestToManager.empty());

    // An ordinary request writes the same bytes.
    const std::string sOrdinary = m_dir.path("ordinary.csv");
    // Sent on the same connection without the export escape, so this file comes from the ordinary
    // row path and is held against the very same text.
    r = con->QueryContext(Context::background(),
                          "{fn norvex_write_csv(" + sOrdinary + ")}" + sSelect, {});
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_TRUE(r.rows->Close().ok());
    EXPECT_EQ(readFile(sOrdinary), sExpected);
    EXPECT_TRUE(con->Close().ok());
}

// One file per statement: the path itself, then the path with _1, _2
// before its extension, each with its own header record; a statement of no
// blocks writes its header alone.
TEST_F(ParaExportCsvPeerTest, AFilePerStatement) {
    ASSERT_NO_FATAL_FAILURE(createTableU());
    PeerSetup setup;
    // Five rows at 2 per block give 3 blocks for each of the first two statements, and the third
    // selects nothing.
    setup.exp.uRowsPerBlock = 2;
    start(setup);
    auto con = open(",\"sessions\":\"2\"");
    ASSERT_TRUE(con);
    RowsResult r = con->QueryContext(
        Context::background(),
        csvRequest(m_dir.path("out.csv"),
                   "SELECT a, b FROM t WHERE a <= 5 ORDER BY a; SELECT d, c FROM u ORDER BY d; "
                   "SELECT b FROM t WHERE a > 100"),
        {});
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_EQ(filesIn(m_dir.path("")),
              (std::vector<std::string>{"out.csv", "out_1.csv", "out_2.csv"}));
    EXPECT_EQ(readFile(m_dir.path("out.csv")), "a,b\n1,v1\n2,v2\n3,v3\n4,v4\n5,v5\n");
    EXPECT_EQ(readFile(m_dir.path("out_1.csv")), "d,c\n1,u1\n2,u2\n3,u3\n4,u4\n5,u5\n");
    EXPECT_EQ(readFile(m_dir.path("out_2.csv")), "b\n");
    // The count covers the whole request: 5 rows, 5 rows and none.
    EXPECT_EQ(r.rows->ActivityCount().uActivityCount, 10u);
    std::map<uint32_t, size_t> mapBlocks;
    for (const auto& [uStmt, uBlock] : m_export->stats().aBlocks) ++mapBlocks[uStmt];
    // Statement 3 has no entry at all: no block was requested for it, and its file with the header
    // is still written.
    EXPECT_EQ(mapBlocks, (std::map<uint32_t, size_t>{{1, 3}, {2, 3}}));
    EXPECT_EQ(m_export->stats().nBegins, 1u);
    EXPECT_TRUE(r.rows->Close().ok());
    EXPECT_TRUE(waitForOpenConnections(1));
    EXPECT_TRUE(con->Close().ok());
}

// The separator and quote of the request reach the files; equal ones are
// refused before any session opens.
TEST_F(ParaExportCsvPeerTest, SeparatorAndQuoteOfTheRequest) {
    auto con = open(",\"sessions\":\"2\"");
    ASSERT_TRUE(con);
    // Adding ';x' puts the chosen separator into every b, so each of these fields needs the chosen
    // quote. That shows both settings at work in one file.
    const std::string sSelect = "SELECT a, b || ';x' AS b FROM t WHERE a <= 3 ORDER BY a";
    const std::string sPath = m_dir.path("sep.csv");
    RowsResult r = con->QueryContext(
        Context::background(),
        csvRequest(sPath, "{fn norvex_field_sep(';')}{fn norvex_field_quote('|')}" + sSelect), {});
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_EQ(readFile(sPath), "a;b\n1;|v1;x|\n2;|v2;x|\n3;|v3;x|\n");
    EXPECT_TRUE(r.rows->Close().ok());
    // Fixes the count after the first export, so that the same value after the refused request
    // proves that it opened no control session.
    EXPECT_EQ(m_bulk->stats().nControlLogons, 1u);

    r = con->QueryContext(
        Context::background(),
        csvRequest(m_dir.path("same.csv"),
                   "{fn norvex_field_sep('|')}{fn norvex_field_quote('|')}" + sSelect),
        {});
    ASSERT_FALSE(r.err.ok());
    EXPECT_NE(r.err.text().find("[Error 550] Different values must be specified for the field "
                                "quote and field separator characters, but the same value | was "
                                "used"),
              std::string::npos)
        << r.err.text();
    EXPECT_EQ(m_bulk->stats().nControlLogons, 1u);
    EXPECT_TRUE(waitForOpenConnections(1));
    EXPECT_TRUE(con->Close().ok());
}

// Without spool each session writes the blocks it gets until it answers
// 9112: every row once, after the header.
TEST_F(ParaExportCsvPeerTest, WithoutSpoolEveryRowOnce) {
    PeerSetup setup;
    setup.bNoSpool = true;
    setup.exp.uRowsPerBlock = 2;  // 10 blocks
    start(setup);
    auto con = open(",\"sessions\":\"3\"");
    ASSERT_TRUE(con);
    const std::string sPath = m_dir.path("nospool.csv");
    RowsResult r = con->QueryContext(Context::background(), csvRequest(sPath, kSelect), {});
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    std::string sHeader;
    std::vector<std::string> aExpected = csvLines(1, 20);
    std::ranges::sort(aExpected);
    // Which session gets which block is open here, so the lines are compared sorted. The header is
    // checked by itself and must be the first record.
    EXPECT_EQ(sortedBody(readFile(sPath), sHeader), aExpected);
    EXPECT_EQ(sHeader, "a,b");
    EXPECT_EQ(m_export->stats().aBlocks.size(), 10u);
    // One 9112 for each of the three sessions: each reads on until it is told that there is no
    // more data.
    EXPECT_EQ(m_export->stats().nNoMoreData, 3u);
    EXPECT_EQ(r.rows->ActivityCount().uActivityCount, 20u);
    EXPECT_TRUE(r.rows->Close().ok());
    EXPECT_TRUE(waitForOpenConnections(1));
}

// A bulk load open on the application connection is not the export's:
// neither the export nor its close touches it, and its commit still loads
// every row.
TEST_F(ParaExportCsvPeerTest, ClosingTheExportLeavesAnOpenBulkLoad) {
    ASSERT_TRUE(m_sql->exec("CREATE TABLE l (a VARCHAR(20), b INTEGER PRIMARY KEY)").ok());
    // The peer's SQLite cannot drop the load's error tables while the
    // application session's open transaction has read the schema (the
    // export's prepare): the driver leaves them in place here.
    auto con = open(",\"sessions\":\"2\",\"manage_error_tables\":\"false\"");
    ASSERT_TRUE(con);
    // With autocommit off the load stays open after its first batch; otherwise there would be no
    // load in progress for the export to run beside.
    ASSERT_TRUE(con->ExecContext(Context::background(),
                                 "{fn norvex_nativesql}{fn norvex_autocommit_off}", {})
                    .err.ok());
    // This exact text is the load's key in the manager map, so both batches have to be sent with
    // it to reach the same load.
    const std::string sInsert = "INSERT INTO l (a, b) VALUES (?, ?)";
    // Makes one batch parameter of nCount rows starting at nFrom: batch(11, 5) holds ("l11", 11)
    // to ("l15", 15). The second call must start above the first one's rows, since b is the
    // primary key.
    const auto batch = [](int nFrom, int nCount) {
        HostBatch b;
        for (int i = nFrom; i < nFrom + nCount; ++i)
            b.push_back({HostValue("l" + std::to_string(i)), HostValue(int32_t(i))});
        return std::vector<NamedValue>{NamedValue{"", 1, HostValue(std::move(b))}};
    };
    ASSERT_TRUE(con->ExecContext(Context::background(), "{fn norvex_require_paraload}" + sInsert,
                                 batch(1, 10))
                    .err.ok());
    // Keeps its own reference, so the load can still be asked for its state after the commit,
    // whatever has become of the map entry.
    std::shared_ptr<paraLoadManager> load = con->m_mapRequestToManager[sInsert].pParaLoad;
    ASSERT_TRUE(load);
    ASSERT_TRUE(load->paraloading());
    // Counts the application connection together with the load's sessions. The export must bring
    // the number back to exactly this, not to 1.
    const size_t nOpenWithLoad = m_peer->liveConnectionCount();

    const std::string sPath = m_dir.path("beside_load.csv");
    RowsResult r = con->QueryContext(Context::background(), csvRequest(sPath, kSelect), {});
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    std::string sHeader;
    EXPECT_EQ(sortedBody(readFile(sPath), sHeader).size(), 20u);
    ASSERT_TRUE(r.rows->Close().ok());
    EXPECT_TRUE(waitForOpenConnections(nOpenWithLoad));
    // One entry left means that the export's manager is gone; the pointer compared next shows that
    // the one remaining is the same load and not a new one.
    EXPECT_EQ(con->m_mapRequestToManager.size(), 1u);
    EXPECT_EQ(con->m_mapRequestToManager[sInsert].pParaLoad, load);
    EXPECT_TRUE(load->isConnected());
    EXPECT_TRUE(load->paraloading());

    // The load goes on and ends with the commit.
    ASSERT_TRUE(con->ExecContext(Context::background(), "{fn norvex_require_paraload}" + sInsert,
                                 batch(11, 5))
                    .err.ok());
    const Error errCommit = con->ExecContext(Context::background(), "{fn norvex_commit}", {}).err;
    ASSERT_TRUE(errCommit.ok()) << errCommit.text();
    // The commit is what ends the load; up to here both batches were still part of an open one.
    EXPECT_FALSE(load->paraloading());
    auto count = m_sql->query("SELECT COUNT(*) FROM l");
    ASSERT_TRUE(count.ok()) << count.error().text();
    ASSERT_EQ(count->size(), 1u);
    // 10 rows from before the export and 5 from after it, so nothing sent on either side was lost.
    // The value comes back as text.
    EXPECT_EQ((*count)[0][0], "15");
    EXPECT_TRUE(con->Close().ok());
}

// The failures of a CSV export: each gives a clear error and leaves no
// session of the export open and no manager in the connection's map.
TEST_F(ParaExportCsvPeerTest, FailuresLeaveNoSessionOpen) {
    // A directory that bears the name of the second statement's file makes opening that file fail,
    // and does so even for a user whom file permissions would not stop.
    ASSERT_TRUE(std::filesystem::create_directory(m_dir.path("out_1.csv")));
    // On Linux each write to /dev/full fails as if the disk were full. The case is skipped on a
    // system without this device.
    const bool bDevFull = std::filesystem::exists("/dev/full");
    // nControlLogons tells how far the request got: 0 when the first file cannot be opened, as
    // that is found before any session, and 1 for the failures that come later. An empty sError
    // stands for a lost session, which is checked by its kind and not by its text.
    struct Case {
        const char* sName;
        std::string sPath;
        std::string sSelect;
        std::optional<uint64_t> loseBlockRequest;
        std::string sError;
        size_t nControlLogons;
    } aCases[] = {
        {"directory missing", m_dir.path("missing/out.csv"), kSelect, std::nullopt,
         "[Error 548] Escape function NORVEX_WRITE_CSV specifies an inaccessible file " +
             m_dir.path("missing/out.csv"),
         0},
        {"second file not writable", m_dir.path("out.csv"),
         "SELECT a, b FROM t ORDER BY a; SELECT b FROM t ORDER BY a", std::nullopt,
         "[Error 548] Escape function NORVEX_WRITE_CSV specifies an inaccessible file " +
             m_dir.path("out_1.csv"),
         1},
        {"session lost", m_dir.path("lost.csv"), kSelect, 5, "", 1},
        {"disk full", "/dev/full", kSelect, std::nullopt, "/dev/full", 1},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        if (c.sPath == "/dev/full" && !bDevFull) continue;
        PeerSetup setup;
        // 3 rows per block make 7 blocks of the 20 rows, so the fifth block request, at which the
        // peer drops a session, does take place.
        setup.exp.uRowsPerBlock = 3;
        setup.exp.loseBlockRequest = c.loseBlockRequest;
        start(setup);
        auto con = open(",\"sessions\":\"3\"");
        ASSERT_TRUE(con);
        RowsResult r = con->QueryContext(Context::background(), csvRequest(c.sPath, c.sSelect), {});
        ASSERT_FALSE(r.err.ok());
        if (c.sError.empty()) {
            EXPECT_TRUE(r.err.is(ErrorKind::LostConnection) || r.err.is(ErrorKind::EndOfStream))
                << r.err.text();
        } else {
            EXPECT_NE(r.err.text().find(c.sError), std::string::npos) << r.err.text();
        }
        EXPECT_EQ(m_bulk->stats().nControlLogons, c.nControlLogons);
        // No rows exist after a failed request, so the request itself has to close the export's
        // sessions and drop its manager.
        EXPECT_TRUE(waitForOpenConnections(1));
        EXPECT_TRUE(con->m_mapRequestToManager.empty());
        EXPECT_TRUE(con->Close().ok());
    }
    // The first statement's file was written before the second failed.
    EXPECT_EQ(readFile(m_dir.path("out.csv")).substr(0, 11), "a,b\n1,v1\n2,");
}

// The column checks of a CSV export: byte columns are refused whether the
// request said TRY or REQUIRE; a column no block can carry is a warning
// under TRY, and the request then writes the file as an ordinary one.
TEST_F(ParaExportCsvPeerTest, ByteColumnsAreRefusedInAnyMode) {
    ASSERT_TRUE(m_sql->exec("CREATE TABLE tv (a INTEGER, v VARBYTE(10))").ok());
    ASSERT_TRUE(m_sql->exec("INSERT INTO tv VALUES (7, X'0A0B')").ok());
    ASSERT_TRUE(m_sql->exec("CREATE TABLE tb (a INTEGER, c BLOB)").ok());
    // A NULL is enough, because the export judges the column by its type. It also keeps the
    // ordinary file simple: an empty field after the 1.
    ASSERT_TRUE(m_sql->exec("INSERT INTO tb VALUES (1, NULL)").ok());
    // The VARBYTE rows end in an error under both modes, although an export into rows accepts that
    // type. Only the BLOB under "try" falls back to an ordinary request.
    struct Case {
        const char* sName;
        const char* sMode;
        const char* sSelect;
        const char* sError;
        const char* sWarning;
    } aCases[] = {
        {"VARBYTE under TRY", "{fn norvex_try_paraexport}", "SELECT a, v FROM tv",
         "[Error 533] Cannot ParaExport because a data type of VARBYTE (688) in column 2 of the "
         "selected table",
         ""},
        {"VARBYTE under REQUIRE", "{fn norvex_require_paraexport}", "SELECT a, v FROM tv",
         "is not supported when exporting to a csv file", ""},
        {"BLOB under TRY", "{fn norvex_try_paraexport}", "SELECT a, c FROM tb", "",
         "[Warning 535] Cannot ParaExport because a data type of BLOB (400) in column 2"},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        start(PeerSetup{});
        auto con = open();
        ASSERT_TRUE(con);
        const std::string sPath = m_dir.path("types.csv");
        RowsResult r =
            con->QueryContext(Context::background(), csvRequest(sPath, c.sSelect, c.sMode), {});
        if (*c.sError) {
            ASSERT_FALSE(r.err.ok());
            EXPECT_NE(r.err.text().find(c.sError), std::string::npos) << r.err.text();
        } else {
            ASSERT_TRUE(r.err.ok()) << r.err.text();
            EXPECT_TRUE(r.rows->Close().ok());
            // This file was written by the ordinary request, header included, since no bulk
            // session was opened for it.
            EXPECT_EQ(readFile(sPath), "a,c\n1,\n");
        }
        // Both escape functions are left out of the key. The warning is still found after Close(),
        // as no export ran whose end would have removed the manager.
        const std::vector<std::string> w = warningsOf(*con, c.sSelect);
        if (*c.sWarning) {
            ASSERT_EQ(w.size(), 1u);
            EXPECT_NE(w[0].find(c.sWarning), std::string::npos) << w[0];
        } else {
            EXPECT_TRUE(w.empty());
        }
        // The column types are checked on the application session, so not even the control session
        // logs on, whether the request fails or falls back.
        EXPECT_EQ(m_bulk->stats().nControlLogons, 0u);
        EXPECT_TRUE(con->Close().ok());
    }
}

}  // namespace
}  // namespace norvex::testing
