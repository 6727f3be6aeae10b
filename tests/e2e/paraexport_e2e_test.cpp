// Bulk exports through the request code against the test peer: the
// application session, a control session and the export sessions each
// logged on with QV2 over loopback, the SELECT run in the peer's SQLite
// database and its rows fetched block by block over the export sessions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include "PeerBulkExport.h"
#include "PeerBulkLoad.h"
#include "PeerConfig.h"
#include "PeerSql.h"
#include "TestPeer.h"
#include "bulk/BulkTables.h"
#include "bulk/export/ParaExportManager.h"
#include "bulk/load/ParaLoadManager.h"
#include "session/connection/NorvexConnection.h"
#include "session/results/NorvexRows.h"
#include "wire/params/ConParams.h"

namespace norvex::testing {
namespace {

using testpeer::PeerBulkOptions;
using testpeer::PeerExportOptions;

const std::string kSelect = "SELECT a, b FROM t ORDER BY a";

struct PeerSetup {
    uint16_t uAMPs = 3;
    bool bNoSpool = false;
    PeerBulkOptions bulk;
    PeerExportOptions exp;
};

class ParaExportPeerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The file factories and both bulk managers.
        initBulkTables();
        start(PeerSetup{});
    }

    void start(const PeerSetup& setup) {
        m_bulk.reset();
        m_export.reset();
        m_peer.reset();
        testpeer::TestPeer::Options o{true, false, "", "", std::nullopt};
        auto peer = testpeer::TestPeer::start(o);
        ASSERT_TRUE(peer.ok()) << peer.error().text();
        m_peer = std::move(peer).value();
        testpeer::ConfigScenario config;
        config.aabyParcels[0] = testpeer::exportConfigResponseParcel(setup.uAMPs, setup.bNoSpool);
        m_peer->setHandler(testpeer::PEER_KIND_CONFIG, testpeer::configHandler(config));
        if (!m_sql) {
            auto sql = testpeer::PeerSql::open("");
            ASSERT_TRUE(sql.ok()) << sql.error().text();
            m_sql = *sql;
            ASSERT_TRUE(m_sql->exec("CREATE TABLE t (a INTEGER, b VARCHAR(20))").ok());
            for (int i = 1; i <= 20; ++i) {
                ASSERT_TRUE(m_sql
                                ->exec("INSERT INTO t VALUES (" + std::to_string(i) + ", 'v" +
                                       std::to_string(i) + "')")
                                .ok());
            }
        }
        auto bulk =
            testpeer::PeerBulkLoad::install(*m_peer, m_sql, "exporter", "export-pw", setup.bulk);
        ASSERT_TRUE(bulk.ok()) << bulk.error().text();
        m_bulk = *bulk;
        m_export = testpeer::PeerBulkExport::install(*m_peer, m_bulk, setup.exp);
    }

    std::unique_ptr<norvexConnection> open(const std::string& sExtra = "") {
        const std::string sJson = "{\"host\":\"127.0.0.1\",\"dbs_port\":\"" +
                                  std::to_string(m_peer->plainPort()) +
                                  "\",\"sslmode\":\"DISABLE\",\"cop\":\"false\",\"user\":"
                                  "\"exporter\",\"password\":\"export-pw\"" +
                                  sExtra + "}";
        Result<ConParams> params = ParseConParams(sJson);
        EXPECT_TRUE(params.ok()) << params.error().text();
        ConnectionResult r = newNorvexConnection(std::move(params).value());
        EXPECT_TRUE(r.err.ok()) << r.err.text();
        return std::move(r.con);
    }

    // Every row of the current result set as "a:b" texts; the error that
    // ended the reading, if any.
    static std::vector<std::string> readAll(NorvexRows& rows, Error* pErr = nullptr) {
        std::vector<std::string> a;
        std::vector<HostValue> row;
        for (int n = 0; n < 100000; ++n) {
            Result<bool> next = rows.Next(row);
            if (!next) {
                if (pErr) *pErr = next.error();
                break;
            }
            if (!*next) break;
            std::string s;
            for (const HostValue& v : row) s += (s.empty() ? "" : ":") + v.toString();
            a.push_back(s);
        }
        return a;
    }

    static std::vector<std::string> expectedRows(int nFrom, int nTo) {
        std::vector<std::string> a;
        for (int i = nFrom; i <= nTo; ++i)
            a.push_back(std::to_string(i) + ":v" + std::to_string(i));
        return a;
    }

    // Waits (bounded) until only nOpen connections are left at the peer.
    bool waitForOpenConnections(size_t nOpen) {
        for (int i = 0; i < 500; ++i) {
            if (m_peer->liveConnectionCount() == nOpen) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    std::vector<std::string> warningsOf(norvexConnection& con, const std::string& sKey) {
        auto it = con.m_mapRequestToManager.find(sKey);
        if (it == con.m_mapRequestToManager.end() || !it->second.pParaExport) return {};
        return it->second.pParaExport->getWarnings();
    }

    std::unique_ptr<testpeer::TestPeer> m_peer;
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
    RowsResult r =
        con->QueryContext(Context::background(), "{fn norvex_require_paraexport}" + kSelect, {});
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_EQ(r.rows->Columns(), (std::vector<std::string>{"a", "b"}));
    Error err;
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
    for (const auto& [uStmt, uBlock] : st.aBlocks) {
        EXPECT_EQ(uStmt, 1u);
        aBlocks.push_back(uBlock);
    }
    std::ranges::sort(aBlocks);
    EXPECT_EQ(aBlocks, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7}));
    ASSERT_EQ(st.asSelectors.size(), 7u);
    for (const std::string& s : st.asSelectors) EXPECT_EQ(s.size(), 8u);

    ASSERT_TRUE(r.rows->Close().ok());
    EXPECT_EQ(m_export->stats().nEnds, 1u);
    EXPECT_TRUE(waitForOpenConnections(1));
    EXPECT_TRUE(con->m_mapRequestToManager.empty());
    EXPECT_TRUE(con->Close().ok());
}

// The session count: the request, the AMP count or the workload rule, and
// the warnings that say which overrode the request.
TEST_F(ParaExportPeerTest, SessionCounts) {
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
        auto con = open(c.sSessions.empty() ? "" : ",\"sessions\":\"" + c.sSessions + "\"");
        ASSERT_TRUE(con);
        RowsResult r = con->QueryContext(Context::background(),
                                         "{fn norvex_require_paraexport}" + kSelect, {});
        ASSERT_TRUE(r.err.ok()) << r.err.text();
        EXPECT_EQ(readAll(*r.rows), expectedRows(1, 20));
        EXPECT_EQ(m_bulk->stats().nExportLogons, c.nExpected);
        const std::vector<std::string> w = warningsOf(*con, kSelect);
        if (*c.sWarning) {
            ASSERT_EQ(w.size(), 1u);
            EXPECT_NE(w[0].find(c.sWarning), std::string::npos) << w[0];
        } else {
            EXPECT_TRUE(w.empty()) << w[0];
        }
        EXPECT_TRUE(r.rows->Close().ok());
        EXPECT_TRUE(con->Close().ok());
    }
}

TEST_F(ParaExportPeerTest, WorkloadWarningNamesTheBeginStatement) {
    PeerSetup setup;
    setup.uAMPs = 20;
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
    ASSERT_TRUE(m_sql->exec("CREATE TABLE tb (a INTEGER, c BLOB, d INTEGER)").ok());
    ASSERT_TRUE(m_sql->exec("INSERT INTO tb VALUES (1, X'0102', 3)").ok());
    ASSERT_TRUE(m_sql->exec("CREATE TABLE tv (a INTEGER, v VARBYTE(10))").ok());
    ASSERT_TRUE(m_sql->exec("INSERT INTO tv VALUES (7, X'0A0B')").ok());
    struct Case {
        const char* sName;
        std::string sRequest;
        const char* sError;    // "" when the request succeeds
        const char* sWarning;  // "" for none
        size_t nRows;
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
            EXPECT_EQ(readAll(*r.rows).size(), c.nRows);
            EXPECT_TRUE(r.rows->Close().ok());
        }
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
    std::ranges::sort(a);
    std::ranges::sort(aExpected);
    EXPECT_EQ(a, aExpected);
    const testpeer::PeerExportStats st = m_export->stats();
    EXPECT_EQ(st.aBlocks.size(), 10u);
    EXPECT_EQ(st.nNoMoreData, 3u);
    for (const std::string& s : st.asSelectors) EXPECT_EQ(s, std::string("\0\0\0\1", 4));
    EXPECT_EQ(r.rows->ActivityCount().uActivityCount, 20u);
    EXPECT_TRUE(r.rows->Close().ok());
    EXPECT_TRUE(waitForOpenConnections(1));
}

TEST_F(ParaExportPeerTest, TwoStatementsInOneExport) {
    ASSERT_TRUE(m_sql->exec("CREATE TABLE u (c VARCHAR(10), d INTEGER)").ok());
    for (int i = 1; i <= 5; ++i) {
        ASSERT_TRUE(m_sql
                        ->exec("INSERT INTO u VALUES ('u" + std::to_string(i) + "', " +
                               std::to_string(i) + ")")
                        .ok());
    }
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
    EXPECT_EQ(readAll(*r.rows), expectedRows(1, 20));
    EXPECT_TRUE(r.rows->HasNextResultSet());
    Result<bool> next = r.rows->NextResultSet();
    ASSERT_TRUE(next.ok()) << next.error().text();
    EXPECT_TRUE(*next);
    EXPECT_EQ(r.rows->Columns(), (std::vector<std::string>{"d", "c"}));
    EXPECT_EQ(readAll(*r.rows), (std::vector<std::string>{"1:u1", "2:u2", "3:u3", "4:u4", "5:u5"}));
    EXPECT_FALSE(r.rows->HasNextResultSet());
    next = r.rows->NextResultSet();
    ASSERT_TRUE(next.ok()) << next.error().text();
    EXPECT_FALSE(*next);
    std::map<uint32_t, size_t> mapBlocks;
    for (const auto& [uStmt, uBlock] : m_export->stats().aBlocks) ++mapBlocks[uStmt];
    EXPECT_EQ(mapBlocks, (std::map<uint32_t, size_t>{{1, 5}, {2, 2}}));
    EXPECT_TRUE(r.rows->Close().ok());
}

// A session that drops midway: the read fails with a clear error, every
// later read gives it again, and no session of the export stays open.
TEST_F(ParaExportPeerTest, ASessionLostMidwayClosesTheExport) {
    PeerSetup setup;
    setup.exp.uRowsPerBlock = 3;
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
    EXPECT_TRUE(err.is(ErrorKind::LostConnection) || err.is(ErrorKind::EndOfStream)) << err.text();
    // Blocks 1 to 3: the cycle of blocks 4 to 6 fails at block 5.
    EXPECT_EQ(a, expectedRows(1, 9));
    EXPECT_TRUE(waitForOpenConnections(1));
    std::vector<HostValue> row;
    Result<bool> again = r.rows->Next(row);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().text(), err.text());
    EXPECT_TRUE(r.rows->Close().ok());
    EXPECT_TRUE(con->m_mapRequestToManager.empty());
    EXPECT_TRUE(con->Close().ok());
}

TEST_F(ParaExportPeerTest, ARefusedSessionFailsTheRequestAndClosesTheOthers) {
    PeerSetup setup;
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
    EXPECT_EQ(m_export->stats().nBegins, 0u);
    EXPECT_TRUE(waitForOpenConnections(1));
    EXPECT_TRUE(con->m_mapRequestToManager.empty());
    EXPECT_TRUE(con->Close().ok());
}

// The column descriptions that a block request on an export session
// carries: three lists of equal length, nothing else.
TEST_F(ParaExportPeerTest, ExportSessionMetadataParameters) {
    auto control = open(",\"connect_function\":\"1\"");
    ASSERT_TRUE(control);
    auto session = open(
        ",\"partition\":\"export\",\"connect_function\":\"2\","
        "\"logon_sequence_number\":\"" +
        std::to_string(control->m_uLogonSequenceNumber) + "\"");
    ASSERT_TRUE(session);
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
        RowsResult r = session->QueryContext(
            Context::background(),
            "{fn norvex_provide(request_scope_receive_only)}{fn norvex_rpo(E)}", c.aBind);
        ASSERT_FALSE(r.err.ok());
        EXPECT_NE(r.err.text().find(c.sError), std::string::npos) << r.err.text();
    }
    EXPECT_TRUE(session->Close().ok());
    EXPECT_TRUE(control->Close().ok());
}

// A bulk export into a CSV file is not built: REQUIRE says so before any
// session opens, and TRY writes the file as an ordinary request does.
TEST_F(ParaExportPeerTest, CsvFileExportFallsBackOrIsRefused) {
    const std::string sPath =
        ::testing::TempDir() + "paraexport_" + std::to_string(::getpid()) + ".csv";
    auto con = open();
    ASSERT_TRUE(con);
    RowsResult r = con->QueryContext(Context::background(),
                                     "{fn norvex_require_paraexport}{fn norvex_write_csv(" + sPath +
                                         ")}SELECT a FROM t WHERE a <= 3 ORDER BY a",
                                     {});
    ASSERT_FALSE(r.err.ok());
    EXPECT_NE(r.err.text().find("bulk export into CSV files is not built"), std::string::npos)
        << r.err.text();
    r = con->QueryContext(Context::background(),
                          "{fn norvex_try_paraexport}{fn norvex_write_csv(" + sPath +
                              ")}SELECT a FROM t WHERE a <= 3 ORDER BY a",
                          {});
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_TRUE(r.rows->Close().ok());
    std::ifstream f(sPath);
    const std::string sText((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(sText, "a\n1\n2\n3\n");
    EXPECT_EQ(m_bulk->stats().nControlLogons, 0u);
    std::remove(sPath.c_str());
    EXPECT_TRUE(con->Close().ok());
}

}  // namespace
}  // namespace norvex::testing
