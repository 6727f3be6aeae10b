// Bulk loads through the request code against the test peer: the
// application session, a control session, a second session and the load
// sessions each logged on with QV2 over loopback, the rows in the peer's
// SQLite table and the rejected ones in its error tables.
#include <gtest/gtest.h>

#include "PeerBulkLoad.h"
#include "PeerConfig.h"
#include "PeerSql.h"
#include "TestPeer.h"
#include "bulk/load/ParaLoadManager.h"
#include "session/connection/NorvexConnection.h"
#include "session/results/NorvexRows.h"
#include "wire/params/ConParams.h"

namespace norvex::testing {
namespace {

using testpeer::PeerBulkOptions;

const std::string kInsert = "INSERT INTO t (a, b) VALUES (?, ?)";

class ParaLoadPeerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        registerParaLoadManager();
        testpeer::TestPeer::Options o{true, false, "", "", std::nullopt};
        auto peer = testpeer::TestPeer::start(o);
        ASSERT_TRUE(peer.ok()) << peer.error().text();
        m_peer = std::move(peer).value();
        testpeer::ConfigScenario config;
        config.aabyParcels[0] = testpeer::defaultConfigResponseParcel(3);
        m_peer->setHandler(testpeer::PEER_KIND_CONFIG, testpeer::configHandler(config));
        auto sql = testpeer::PeerSql::open("");
        ASSERT_TRUE(sql.ok()) << sql.error().text();
        m_sql = *sql;
        ASSERT_TRUE(m_sql->exec("CREATE TABLE t (a VARCHAR(20), b INTEGER PRIMARY KEY)").ok());
        auto bulk = testpeer::PeerBulkLoad::install(*m_peer, m_sql, "loader", "load-pw");
        ASSERT_TRUE(bulk.ok()) << bulk.error().text();
        m_bulk = *bulk;
    }

    std::unique_ptr<norvexConnection> open(const std::string& sExtra = "") {
        const std::string sJson = "{\"host\":\"127.0.0.1\",\"dbs_port\":\"" +
                                  std::to_string(m_peer->plainPort()) +
                                  "\",\"sslmode\":\"DISABLE\",\"cop\":\"false\",\"user\":"
                                  "\"loader\",\"password\":\"load-pw\"" +
                                  sExtra + "}";
        Result<ConParams> params = ParseConParams(sJson);
        EXPECT_TRUE(params.ok()) << params.error().text();
        ConnectionResult r = newNorvexConnection(std::move(params).value());
        EXPECT_TRUE(r.err.ok()) << r.err.text();
        return std::move(r.con);
    }

    static std::vector<NamedValue> rows(int nFrom, int nCount) {
        HostBatch b;
        for (int i = 0; i < nCount; ++i)
            b.push_back(
                {HostValue("v" + std::to_string(nFrom + i)), HostValue(int32_t(nFrom + i))});
        return {NamedValue{"", 1, HostValue(std::move(b))}};
    }

    std::string scalar(const std::string& sSql) {
        auto r = m_sql->query(sSql);
        EXPECT_TRUE(r.ok()) << r.error().text();
        return r.ok() && !r->empty() && !(*r)[0].empty() ? (*r)[0][0] : "";
    }

    std::unique_ptr<testpeer::TestPeer> m_peer;
    std::shared_ptr<testpeer::PeerSql> m_sql;
    std::shared_ptr<testpeer::PeerBulkLoad> m_bulk;
};

TEST_F(ParaLoadPeerTest, LoadsABatchOverParallelSessions) {
    auto con = open();
    ASSERT_TRUE(con);
    ExecResult r = con->ExecContext(Context::background(), "{fn norvex_require_paraload}" + kInsert,
                                    rows(1, 100));
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_EQ(r.result.RowsAffected(), 100);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM t"), "100");
    EXPECT_EQ(scalar("SELECT a FROM t WHERE b = 57"), "v57");
    const testpeer::PeerBulkStats s = m_bulk->stats();
    EXPECT_EQ(s.nControlLogons, 1u);
    EXPECT_EQ(s.nSecondLogons, 1u);
    EXPECT_EQ(s.nLoadLogons, 3u);  // three AMPs
    EXPECT_EQ(s.nLoadRequests, 3u);
    // Auto-commit: the load ended with the request and its sessions are gone.
    EXPECT_TRUE(con->Close().ok());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 't_ERR_%'"), "0");
}

TEST_F(ParaLoadPeerTest, RejectedRowsAndDuplicatesBecomeSavedErrorsAndWarning518) {
    PeerBulkOptions o;
    o.rejectRows = {3, 7};
    m_bulk->setOptions(o);
    ASSERT_TRUE(m_sql->exec("INSERT INTO t VALUES ('old', 9)").ok());
    auto con = open();
    const std::string sText = "{fn norvex_require_paraload}" + kInsert;
    ExecResult r = con->ExecContext(Context::background(), sText, rows(1, 10));
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    // Rows 3 and 7 rejected while loading; row 9 a duplicate found at the end.
    EXPECT_EQ(r.result.RowsAffected(), 8);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM t"), "8");
    const auto& saved = con->m_mapRequestToErrors[kInsert];
    ASSERT_EQ(saved.size(), 1u);  // error table 2 replaced table 1's list at the end
    EXPECT_NE(saved[0].find("[Error 519] A row count of 1 was found in ParaLoad table "
                            "\"PEERDB\".\"t_ERR_2\". A row count of 0 was expected. Row 1 has "
                            "Unique Primary Index violation for data: \na=v9\nb=9\n at "),
              std::string::npos)
        << saved[0];
    const auto w = con->m_mapRequestToManager[kInsert].pParaLoad->getWarnings();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_NE(w[0].find("[Warning 518] Found 1 duplicate or faulty row(s) while ending ParaLoad "
                        "of database table \"PEERDB\".\"t\": expected a row count of 8, got a row "
                        "count of 7"),
              std::string::npos)
        << w[0];
}

TEST_F(ParaLoadPeerTest, RejectedRowTextsOfError1WithoutAutoCommit) {
    PeerBulkOptions o;
    o.rejectRows = {2};
    m_bulk->setOptions(o);
    auto con = open();
    ASSERT_TRUE(con->ExecContext(Context::background(),
                                 "{fn norvex_nativesql}{fn norvex_autocommit_off}", {})
                    .err.ok());
    const std::string sText = "{fn norvex_require_paraload}" + kInsert;
    ExecResult r = con->ExecContext(Context::background(), sText, rows(1, 4));
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_EQ(r.result.RowsAffected(), 3);
    const auto& saved = con->m_mapRequestToErrors[kInsert];
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_NE(saved[0].find("[Norvex Database] [Error 2679] ParaLoad failed to insert 1 of 4 "
                            "batched rows. Batched row 2 failed to insert because of Norvex "
                            "Database error 2679 in \"PEERDB\".\"t\".\"a\""),
              std::string::npos)
        << saved[0];
    // The load is still open: the commit request ends it.
    EXPECT_TRUE(con->m_mapRequestToManager[kInsert].pParaLoad->paraloading());
    ASSERT_TRUE(con->ExecContext(Context::background(), "{fn norvex_commit}", {}).err.ok());
    EXPECT_FALSE(con->m_mapRequestToManager[kInsert].pParaLoad->paraloading());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM t"), "3");
}

TEST_F(ParaLoadPeerTest, CloseDuringALoadRollsItBack) {
    auto con = open();
    ASSERT_TRUE(con->ExecContext(Context::background(),
                                 "{fn norvex_nativesql}{fn norvex_autocommit_off}", {})
                    .err.ok());
    ASSERT_TRUE(con->ExecContext(Context::background(), "{fn norvex_require_paraload}" + kInsert,
                                 rows(1, 20))
                    .err.ok());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM t"), "20");
    EXPECT_TRUE(con->Close().ok());
    // Rolled back: the table emptied and the error tables dropped.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM t"), "0");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 't_ERR_%'"), "0");
}

TEST_F(ParaLoadPeerTest, ALockedTableIsRecovered) {
    PeerBulkOptions o;
    o.lockedTables = {"t"};
    m_bulk->setOptions(o);
    ASSERT_TRUE(m_sql->exec("INSERT INTO t VALUES ('left over', 1000)").ok());
    auto con = open();
    ExecResult r = con->ExecContext(Context::background(), "{fn norvex_require_paraload}" + kInsert,
                                    rows(1, 5));
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    // The unfinished load was ended and its table emptied before this one.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM t"), "5");
    size_t nBegin = 0;
    for (const auto& s : m_bulk->stats().asStatements) nBegin += s.rfind("BEGIN LOADING", 0) == 0;
    EXPECT_EQ(nBegin, 2u);
}

TEST_F(ParaLoadPeerTest, RemainderCyclesWithASmallRequestLimit) {
    auto con = open(",\"max_message_body\":\"4000\"");
    ExecResult r = con->ExecContext(Context::background(), "{fn norvex_require_paraload}" + kInsert,
                                    rows(1, 2000));
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_EQ(r.result.RowsAffected(), 2000);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM t"), "2000");
    EXPECT_GT(m_bulk->stats().nLoadRequests, 3u);
}

TEST_F(ParaLoadPeerTest, ARowTooLargeForOneRequestIsNamed) {
    auto con = open(",\"max_message_body\":\"4000\"");
    HostBatch b = {{HostValue("short"), HostValue(int32_t(1))},
                   {HostValue(std::string(4500, 'x')), HostValue(int32_t(2))}};
    ASSERT_TRUE(m_sql->exec("DROP TABLE t").ok());
    ASSERT_TRUE(m_sql->exec("CREATE TABLE t (a VARCHAR(8000), b INTEGER)").ok());
    ExecResult r = con->ExecContext(Context::background(), "{fn norvex_require_paraload}" + kInsert,
                                    {NamedValue{"", 1, HostValue(b)}});
    ASSERT_FALSE(r.err.ok());
    EXPECT_NE(r.err.text().find("Batch row 2 takes"), std::string::npos) << r.err.text();
}

TEST_F(ParaLoadPeerTest, RefusedLoadSessionFailsTheRequest) {
    PeerBulkOptions o;
    o.nMaxLoadSessions = 1;
    m_bulk->setOptions(o);
    auto con = open();
    ExecResult r = con->ExecContext(Context::background(), "{fn norvex_require_paraload}" + kInsert,
                                    rows(1, 5));
    ASSERT_FALSE(r.err.ok());
    EXPECT_NE(r.err.text().find("No more load sessions are allowed"), std::string::npos)
        << r.err.text();
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM t"), "0");
}

TEST_F(ParaLoadPeerTest, AFailedDropAfterTheEndKeepsTheLoadedRows) {
    auto con = open();
    ASSERT_TRUE(con->ExecContext(Context::background(),
                                 "{fn norvex_nativesql}{fn norvex_autocommit_off}", {})
                    .err.ok());
    ASSERT_TRUE(con->ExecContext(Context::background(), "{fn norvex_require_paraload}" + kInsert,
                                 rows(1, 6))
                    .err.ok());
    PeerBulkOptions o;
    o.failDrop = 3524;
    m_bulk->setOptions(o);
    Error err = con->ExecContext(Context::background(), "{fn norvex_commit}", {}).err;
    EXPECT_NE(err.text().find("[Error 3524]"), std::string::npos) << err.text();
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM t"), "6");
}

TEST_F(ParaLoadPeerTest, TryRefusalRunsAsAnOrdinaryRequest) {
    auto con = open();
    // A constant in the VALUES list: refused for bulk load, run as a batch.
    ExecResult r = con->ExecContext(
        Context::background(), "{fn norvex_try_paraload}INSERT INTO t (a, b) VALUES ('k', ?)",
        {NamedValue{"", 1,
                    HostValue(HostBatch{{HostValue(int32_t(1))}, {HostValue(int32_t(2))}})}});
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM t WHERE a = 'k'"), "2");
    EXPECT_EQ(m_bulk->stats().nControlLogons, 0u);
    const auto w =
        con->m_mapRequestToManager["INSERT INTO t (a, b) VALUES ('k', ?)"].pParaLoad->getWarnings();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_NE(w[0].find("[Warning 524]"), std::string::npos) << w[0];
}

}  // namespace
}  // namespace norvex::testing
