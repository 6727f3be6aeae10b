// Bulk loads through the request code against the test peer: the
// application session, a control session, a second session and the load
// sessions each logged on with QV2 over loopback, the rows in the peer's
// SQLite table and the rejected ones in its error tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "../bulk/csv_files.h"
#include "PeerBulkLoad.h"
#include "PeerConfig.h"
#include "PeerSql.h"
#include "TestPeer.h"
#include "bulk/BulkTables.h"
#include "bulk/load/ParaLoadManager.h"
#include "session/logon/Logon.h"
#include "session/results/NorvexRows.h"
#include "support/PeerSession.h"
#include "wire/params/ConParams.h"

namespace norvex::testing {
namespace {

using testpeer::PeerBulkOptions;
using testpeer::PeerBulkStats;

// Besides being the request, this text is the key under which the connection files saved errors
// and the load manager: the lookups use it without the {fn ...} prefixes. The expected messages
// also depend on the table and column names in it.
const std::string kInsert = "INSERT INTO t (a, b) VALUES (?, ?)";

class ParaLoadPeerTest : public ::testing::Test {
  protected:
    // SetUp runs anew for each test, so a test begins with its own peer, an empty table and zero
    // counters. The order matters: the bulk peer is installed on a running peer and over its
    // database. A failed ASSERT here ends SetUp, and GoogleTest then skips the test body.
    void SetUp() override {
        // The CSV importer and the bulk-load manager.
        initBulkTables();
        // Three AMPs; the bulk peer answers over the database.
        test::PeerMode mode;
        mode.config.aabyParcels[0] = testpeer::defaultConfigResponseParcel(3);
        mode.sql = test::PeerMode::Sql::Opened;
        auto started = test::startTestPeer(mode);
        ASSERT_TRUE(started.ok()) << started.error().text();
        m_peer = std::move(started->peer);
        m_sql = std::move(started->sql);
        // The primary key on b is what turns a repeated key into a unique index violation at the
        // end of a load. The column types count too: the CSV test expects USING lengths derived
        // from VARCHAR(20) and INTEGER.
        ASSERT_TRUE(m_sql->exec("CREATE TABLE t (a VARCHAR(20), b INTEGER PRIMARY KEY)").ok());
        auto bulk = testpeer::PeerBulkLoad::install(*m_peer, m_sql, "loader", "load-pw");
        ASSERT_TRUE(bulk.ok()) << bulk.error().text();
        m_bulk = *bulk;
    }

    // Logs on with the same user and password that SetUp gave the bulk peer. sExtra is spliced raw
    // into the JSON parameters, so it has to begin with a comma, as in ,"max_message_body":"4000".
    // A failed logon is recorded without ending the test, so a caller that must stop there asserts
    // on the result.
    std::unique_ptr<norvexConnection> open(const std::string& sExtra = "") {
        ConnectionResult r = test::openSession(
            test::ConParamsJson::plain(m_peer->plainPort()).user("loader", "load-pw").raw(sExtra));
        EXPECT_TRUE(r.err.ok()) << r.err.text();
        return std::move(r.con);
    }

    // Builds the whole batch as a single bound value at ordinal 1. The second argument is a count,
    // not an end: rows(5, 3) gives ("v5", 5), ("v6", 6) and ("v7", 7).
    static std::vector<NamedValue> rows(int nFrom, int nCount) {
        HostBatch b;
        for (int i = 0; i < nCount; ++i)
            b.push_back(
                {HostValue("v" + std::to_string(nFrom + i)), HostValue(int32_t(nFrom + i))});
        return {NamedValue{"", 1, HostValue(std::move(b))}};
    }

    // Reads the first column of the first row straight from the peer's database, bypassing the
    // connection under test, so it also sees rows of a load that is not yet committed. An empty
    // result gives "", and a failed query gives "" as well but marks the test failed.
    std::string scalar(const std::string& sSql) {
        auto r = m_sql->query(sSql);
        EXPECT_TRUE(r.ok()) << r.error().text();
        return r.ok() && !r->empty() && !(*r)[0].empty() ? (*r)[0][0] : "";
    }

    std::unique_ptr<testpeer::TestPeer> m_peer;
    // Shared with the bulk peer, so direct statements from a test and the rows written by a load
    // meet in the same database.
    std::shared_ptr<testpeer::PeerSql> m_sql;
    std::shared_ptr<testpeer::PeerBulkLoad> m_bulk;
};

TEST_F(ParaLoadPeerTest, LoadsABatchOverParallelSessions) {
    auto con = open();
    ASSERT_TRUE(con);
    ExecResult r = con->ExecContext(Context::background(), "{fn norvex_require_paraload}" + kInsert,
                                    rows(1, 100));
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    // The count comes from the client and the next one from the table, so a row that was counted
    // but not stored, or the reverse, shows up as a difference.
    EXPECT_EQ(r.result.RowsAffected(), 100);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM t"), "100");
    EXPECT_EQ(scalar("SELECT a FROM t WHERE b = 57"), "v57");
    const testpeer::PeerBulkStats s = m_bulk->stats();
    EXPECT_EQ(s.nControlLogons, 1u);
    EXPECT_EQ(s.nSecondLogons, 1u);
    EXPECT_EQ(s.nLoadLogons, 3u);  // three AMPs
    // One request for each load session: at the default message size, a third of 100 small rows
    // fits into a single request. A larger batch or a smaller limit would raise this number, as
    // the remainder test shows.
    EXPECT_EQ(s.nLoadRequests, 3u);
    // Auto-commit: the load ended with the request and its sessions are gone.
    EXPECT_TRUE(con->Close().ok());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 't_ERR_%'"), "0");
}

TEST_F(ParaLoadPeerTest, RejectedRowsAndDuplicatesBecomeSavedErrorsAndWarning518) {
    PeerBulkOptions o;
    // Row numbers here are 1-based positions in the batch, so these are the rows with keys 3 and
    // 7.
    o.rejectRows = {3, 7};
    m_bulk->setOptions(o);
    auto con = open();
    const std::string sText = "{fn norvex_require_paraload}" + kInsert;
    // Row 12 repeats row 9's key, in the same session's request after it
    // (three sessions): the load's own duplicate, as the table starts empty.
    std::vector<NamedValue> aBind = rows(1, 11);
    // The batch is copied out, extended and put back as a new value, which makes the duplicate
    // batch row 12 after the eleven distinct rows.
    HostBatch batch = aBind[0].Value.batch();
    batch.push_back({HostValue("v9"), HostValue(int32_t(9))});
    aBind[0].Value = HostValue(std::move(batch));
    ExecResult r = con->ExecContext(Context::background(), sText, aBind);
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    // Rows 3 and 7 rejected while loading; row 12 a duplicate found at the
    // end, which the count, the rows stored, leaves out.
    EXPECT_EQ(r.result.RowsAffected(), 9);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM t"), "9");
    // The key is the bare INSERT, not sText, since the escape functions are no part of it.
    const auto& saved = con->m_mapRequestToErrors[kInsert];
    ASSERT_EQ(saved.size(), 1u);  // error table 2 replaced table 1's list at the end
    EXPECT_NE(saved[0].find("[Error 519] A row count of 1 was found in ParaLoad table "
                            "\"PEERDB\".\"t_ERR_2\". A row count of 0 was expected. Row 1 has "
                            "Unique Primary Index violation for data: \na=v9\nb=9\n at "),
              std::string::npos)
        << saved[0];
    // The manager stays reachable under the request text after auto-commit has ended the load, and
    // that is where the warning is read. Its numbers follow from the batch: 12 rows sent less 2
    // rejected gives the expected 10, and the duplicate brings the stored rows to 9.
    const auto w = con->m_mapRequestToManager[kInsert].pParaLoad->getWarnings();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_NE(w[0].find("[Warning 518] Found 1 duplicate or faulty row(s) while ending ParaLoad "
                        "of database table \"PEERDB\".\"t\": expected a row count of 10, got a row "
                        "count of 9"),
              std::string::npos)
        << w[0];
}

TEST_F(ParaLoadPeerTest, RejectedRowTextsOfError1WithoutAutoCommit) {
    PeerBulkOptions o;
    o.rejectRows = {2};
    m_bulk->setOptions(o);
    auto con = open();
    // A request made only of escape functions changes the connection's setting without running
    // SQL. With auto-commit off, the load outlives the INSERT request, and its first error list
    // can be read before the end of the load replaces it.
    ASSERT_TRUE(con->ExecContext(Context::background(),
                                 "{fn norvex_nativesql}{fn norvex_autocommit_off}", {})
                    .err.ok());
    const std::string sText = "{fn norvex_require_paraload}" + kInsert;
    ExecResult r = con->ExecContext(Context::background(), sText, rows(1, 4));
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    // Of the 4 rows, only row 2 is rejected, which leaves 3. Such a rejection does not fail the
    // request: r.err stays ok, and the detail is found in the saved errors alone.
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
    // The commit leaves the manager in the map and only changes its state, so the same lookup
    // works before and after it.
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
    // The peer stores rows as they arrive, before the load ends. Seeing 20 here proves that the 0
    // after Close comes from the rollback and not from rows that never got there.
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
    // Key 1000 lies outside the 1 to 5 loaded below, so the old row cannot collide with a new one.
    // Had it survived the recovery, the count would be 6 instead of 5.
    ASSERT_TRUE(m_sql->exec("INSERT INTO t VALUES ('left over', 1000)").ok());
    auto con = open();
    ExecResult r = con->ExecContext(Context::background(), "{fn norvex_require_paraload}" + kInsert,
                                    rows(1, 5));
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    // The unfinished load was ended and its table emptied before this one.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM t"), "5");
    size_t nBegin = 0;
    // rfind with position 0 can match only at the start of the string, so this is a prefix test,
    // and the bool adds 0 or 1 to the count.
    for (const auto& s : m_bulk->stats().asStatements) nBegin += s.rfind("BEGIN LOADING", 0) == 0;
    EXPECT_EQ(nBegin, 2u);
}

TEST_F(ParaLoadPeerTest, RemainderCyclesWithASmallRequestLimit) {
    // The limit forces several rounds: 2000 rows make about 667 for each of three sessions, and
    // their texts and 4-byte integers alone come to some 5600 bytes, more than one 4000-byte
    // request can hold. Hence more than 3 requests are expected.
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
    // The wider column accepts the 4500 characters, so the request limit of 4000 is the only thing
    // left that can refuse the row. The table must be replaced before the load begins, as the load
    // works from its columns.
    ASSERT_TRUE(m_sql->exec("CREATE TABLE t (a VARCHAR(8000), b INTEGER)").ok());
    ExecResult r = con->ExecContext(Context::background(), "{fn norvex_require_paraload}" + kInsert,
                                    {NamedValue{"", 1, HostValue(b)}});
    ASSERT_FALSE(r.err.ok());
    // The row is named by its 1-based place in the batch, so the second entry is row 2, although
    // the first one would have fitted.
    EXPECT_NE(r.err.text().find("Batch row 2 takes"), std::string::npos) << r.err.text();
}

TEST_F(ParaLoadPeerTest, RefusedLoadSessionFailsTheRequest) {
    PeerBulkOptions o;
    // With three AMPs the load wants more than one session. The refusal fails the whole request;
    // the load does not go on with the single session it was granted, and the table stays empty.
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
    // Set only after the INSERT request, so the load starts and takes its rows normally and the
    // failure first strikes during the commit. The number given here is the error code that the
    // commit then reports.
    o.failDrop = 3524;
    m_bulk->setOptions(o);
    Error err = con->ExecContext(Context::background(), "{fn norvex_commit}", {}).err;
    EXPECT_NE(err.text().find("[Error 3524]"), std::string::npos) << err.text();
    // An error from the commit does not imply a rollback here: the load had already ended when the
    // drop failed, so the 6 rows remain. A caller that loaded them again after this error would
    // run into duplicates.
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
    // The refusal comes before any control session is logged on, so trying a bulk load costs no
    // load sessions when the statement is unsuitable.
    EXPECT_EQ(m_bulk->stats().nControlLogons, 0u);
    const auto w =
        con->m_mapRequestToManager["INSERT INTO t (a, b) VALUES ('k', ?)"].pParaLoad->getWarnings();
    // The reason for the refusal is kept as a warning on the manager, which is filed under the
    // request text even though the rows went in by the ordinary way.
    ASSERT_EQ(w.size(), 1u);
    EXPECT_NE(w[0].find("[Warning 524]"), std::string::npos) << w[0];
}

// ---- Loads from CSV files ----

class ParaLoadCsvPeerTest : public ParaLoadPeerTest {
  protected:
    std::string write(const std::string& sName, const std::string& sText) {
        return m_dir.write(sName, sText);
    }

    // A header and the records "v<i>,<i>" for i in [1, n].
    static std::string records(int n) {
        std::string s = "a,b\n";
        for (int i = 1; i <= n; ++i) s += "v" + std::to_string(i) + "," + std::to_string(i) + "\n";
        return s;
    }

    // The rows come from the file, so callers pass an empty bind list. Both escape functions are
    // stripped from the text, and errors and managers are still found under kInsert.
    static std::string loadFrom(const std::string& sPath) {
        return "{fn norvex_require_paraload}{fn norvex_read_csv(" + sPath + ")}" + kInsert;
    }

    TempDir m_dir;
};

TEST_F(ParaLoadCsvPeerTest, LoadsAFileOverParallelSessions) {
    const std::string sPath = write("good.csv", records(50));
    auto con = open();
    ExecResult r = con->ExecContext(Context::background(), loadFrom(sPath), {});
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_EQ(r.result.RowsAffected(), 50);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM t"), "50");
    EXPECT_EQ(scalar("SELECT a FROM t WHERE b = 17"), "v17");
    // Every field travels as text in a VARCHAR sized from its column, with
    // no row number.
    const PeerBulkStats st = m_bulk->stats();
    // The 11 for column b is the length of the longest INTEGER text, -2147483648 with its sign.
    // Column a keeps its declared 20.
    EXPECT_NE(std::find(st.asStatements.begin(), st.asStatements.end(),
                        "USING \"F_a\" (VARCHAR(20)), \"F_b\" (VARCHAR(11)) INSERT INTO "
                        "\"PEERDB\".\"t\" ( \"a\", \"b\" ) VALUES ( :\"F_a\", :\"F_b\" )"),
              st.asStatements.end());
    EXPECT_GT(st.nLoadLogons, 1u);
    // The exact number of sessions is left open for a file; what must hold is that more than one
    // was used and that there were at least as many requests as sessions.
    EXPECT_GE(st.nLoadRequests, st.nLoadLogons);
    // Autocommit ended the load and dropped the error tables.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 't_ERR_%'"), "0");
}

TEST_F(ParaLoadCsvPeerTest, TextsThatDoNotConvertAreSavedErrors) {
    std::string s = records(10);
    // Fields are sent as text, so these two records leave the client like the others and fail in
    // the database, when "x11" and "12y" are converted for the INTEGER column. 12 records less 2
    // gives the 10 rows expected.
    s += "bad,x11\nworse,12y\n";
    const std::string sPath = write("bad.csv", s);
    auto con = open();
    ASSERT_TRUE(con->ExecContext(Context::background(),
                                 "{fn norvex_nativesql}{fn norvex_autocommit_off}", {})
                    .err.ok());
    ExecResult r = con->ExecContext(Context::background(), loadFrom(sPath), {});
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_EQ(r.result.RowsAffected(), 10);
    const auto& saved = con->m_mapRequestToErrors[kInsert];
    ASSERT_EQ(saved.size(), 2u);
    for (const std::string& sError : saved.texts()) {
        // The message names no batch row, unlike the one for bound rows, because a file load sends
        // no row number along.
        EXPECT_NE(sError.find("[Norvex Database] [Error 2679] ParaLoad failed to insert row "
                              "because of Norvex Database error 2679 in \"PEERDB\".\"t\".\"b\""),
                  std::string::npos)
            << sError;
    }
    // The commit ends the load: END LOADING counts what was sent, no 518.
    ASSERT_TRUE(con->ExecContext(Context::background(), "{fn norvex_commit}", {}).err.ok());
    EXPECT_TRUE(con->m_mapRequestToManager[kInsert].pParaLoad->getWarnings().empty());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM t"), "10");
}

TEST_F(ParaLoadCsvPeerTest, AHeaderWithAnotherFieldCountIs513) {
    // Three fields against the two parameter markers of the INSERT: these are the counts 3 and 2
    // in the message. The mismatch is found before a load request is sent.
    const std::string sPath = write("wide.csv", "a,b,c\nx,1,2\n");
    auto con = open();
    ExecResult r = con->ExecContext(Context::background(), loadFrom(sPath), {});
    EXPECT_NE(r.err.text().find("[Error 513] Batched row 1 actual bound parameter count 3 "
                                "differs from expected bound parameter count 2"),
              std::string::npos)
        << r.err.text();
    EXPECT_EQ(m_bulk->stats().nLoadRequests, 0u);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM t"), "0");
}

TEST_F(ParaLoadCsvPeerTest, AFileWithoutRecordsIs543BeforeAnySession) {
    // A header alone is not data. The file is read before the control session is logged on, so the
    // failure leaves nothing on the server to undo.
    const std::string sPath = write("empty.csv", "a,b\n");
    auto con = open();
    ExecResult r = con->ExecContext(Context::background(), loadFrom(sPath), {});
    EXPECT_NE(r.err.text().find("[Error 543] Cannot ParaLoad because an error occured while "
                                "reading data from the file " +
                                sPath),
              std::string::npos)
        << r.err.text();
    EXPECT_NE(r.err.text().find("Caused by the file " + sPath + " contains no records"),
              std::string::npos)
        << r.err.text();
    EXPECT_EQ(m_bulk->stats().nControlLogons, 0u);
}

TEST_F(ParaLoadCsvPeerTest, AParseErrorInALaterSegmentIs543AndTheSentRowsStayInTheLoad) {
    // A quote inside a field that did not start with one is a CSV syntax error. It sits in record
    // 2001, far behind the first segment under the 4000 limit, so earlier segments have been sent
    // by the time the reader meets it.
    const std::string sPath = write("late.csv", records(2000) + "bad\"x,1\n");
    auto con = open(",\"max_message_body\":\"4000\"");
    ASSERT_TRUE(con->ExecContext(Context::background(),
                                 "{fn norvex_nativesql}{fn norvex_autocommit_off}", {})
                    .err.ok());
    ExecResult r = con->ExecContext(Context::background(), loadFrom(sPath), {});
    EXPECT_NE(r.err.text().find("[Error 543]"), std::string::npos) << r.err.text();
    EXPECT_NE(r.err.text().find("bare quote"), std::string::npos) << r.err.text();
    EXPECT_GT(m_bulk->stats().nLoadRequests, 3u);
    auto pLoad = con->m_mapRequestToManager[kInsert].pParaLoad;
    ASSERT_TRUE(pLoad);
    // The failed request leaves the load open with auto-commit off. The application still decides
    // between commit and rollback for the rows already sent.
    EXPECT_TRUE(pLoad->paraloading());
    // Committed, the rows of the segments sent before the failing one are
    // the table's, and END LOADING's count matches what was sent.
    ASSERT_TRUE(con->ExecContext(Context::background(), "{fn norvex_commit}", {}).err.ok());
    const int nLoaded = std::stoi(scalar("SELECT COUNT(*) FROM t"));
    EXPECT_GT(nLoaded, 0);
    // Fewer than 2000 although that many records are valid: the good records that share a segment
    // with the bad one are not sent. The index in the failure message below is evaluated only when
    // the list is not empty.
    EXPECT_LT(nLoaded, 2000);
    EXPECT_TRUE(pLoad->getWarnings().empty()) << pLoad->getWarnings()[0];
}

TEST_F(ParaLoadCsvPeerTest, CloseDuringAFileLoadRollsItBack) {
    const std::string sPath = write("close.csv", records(30));
    auto con = open();
    ASSERT_TRUE(con->ExecContext(Context::background(),
                                 "{fn norvex_nativesql}{fn norvex_autocommit_off}", {})
                    .err.ok());
    ASSERT_TRUE(con->ExecContext(Context::background(), loadFrom(sPath), {}).err.ok());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM t"), "30");
    EXPECT_TRUE(con->Close().ok());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM t"), "0");
}

// A load's end, which a cancel does not stop, ends at its bound when the
// server stops answering the control session from a step of the end on,
// for bound rows and for a file alike: the error says that the end was not
// confirmed.
ParaLoadManagerResult shortBoundLoad(std::shared_ptr<NorvexRows> appRows, const Context& ctx) {
    // The connection is read from appRows here, before the return statement moves appRows away.
    // Only the bound is changed, to one second, so the rest of the load runs as it does by
    // default.
    BulkSeams seams = defaultBulkSeams(appRows->con());
    seams.fallbackBound = std::chrono::seconds(1);
    return newParaLoadManager(std::move(appRows), ctx, std::move(seams));
}

TEST_F(ParaLoadCsvPeerTest, AnEndTheServerNeverAnswersEndsAtItsBound) {
    ParaLoadFactory::set(&shortBoundLoad);
    // The factory is shared by the whole test process. The destructor puts the normal manager back
    // on every way out, including the early returns of ASSERT and FAIL, so later tests do not
    // inherit the one-second bound.
    struct Restore {
        ~Restore() { registerParaLoadManager(); }
    } const restore;
    const std::string sPath = write("end.csv", records(30));
    const struct {
        const char* sStallAt;
        bool bFile;
    } aCases[] = {{"CHECKPOINT LOADING END", false},
                  {"END LOADING", false},
                  {"CHECKPOINT LOADING END", true},
                  {"END LOADING", true}};
    for (const auto& c : aCases) {
        SCOPED_TRACE(std::string(c.sStallAt) + (c.bFile ? ", file" : ", rows"));
        // The cases share one table and load the same keys 1 to 30, so rows left by the case
        // before would count as duplicates.
        ASSERT_TRUE(m_sql->exec("DELETE FROM t").ok());
        // From the stalled step of the end on, the control session gets no
        // answer. The load left by the case before is finished when the
        // next one begins, with an END LOADING of its own that is answered.
        m_peer->setHandler(
            testpeer::PEER_KIND_START,
            [inner = m_bulk->startHandler(), sStallAt = std::string(c.sStallAt)](
                testpeer::PeerConnection& pc, const testpeer::PeerMessage& m) {
                const testpeer::PeerParcel* p = testpeer::peerRequestTextParcel(m);
                const std::string sText =
                    p ? std::string(p->abyData.begin(), p->abyData.end()) : "";
                // The flags belong to one peer connection, so the application session is still
                // answered. "ending" keeps an END LOADING that finishes an older load from
                // stalling: only one that follows the checkpoint does. For the checkpoint case
                // both flags are set by the same request; for END LOADING the checkpoint is
                // answered first.
                if (sText.find("CHECKPOINT LOADING END") != std::string::npos)
                    pc.mapState["ending"] = "1";
                if (!pc.mapState["ending"].empty() && sText.find(sStallAt) != std::string::npos)
                    pc.mapState["stalled"] = "1";
                // Once set, the flag silences later start requests on this connection too, so the
                // client cannot get past the stall by sending something else.
                if (!pc.mapState["stalled"].empty()) return testpeer::Reply::none();
                return inner(pc, m);
            });
        auto con = open();
        ASSERT_TRUE(con);
        // Run on another thread so that an end which never returns fails the test instead of
        // hanging it.
        auto load = std::async(std::launch::async, [&] {
            return c.bFile
                       ? con->ExecContext(Context::background(), loadFrom(sPath), {})
                       : con->ExecContext(Context::background(),
                                          "{fn norvex_require_paraload}" + kInsert, rows(1, 30));
        });
        // 60 seconds is far above the one-second bound, to allow for slow machines. The peer has
        // to be stopped before leaving, because the future of std::async waits for its task in its
        // destructor and would block there.
        if (load.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            // Stopping the peer ends the load.
            m_peer->stop();
            FAIL() << "the load's end never ended";
        }
        const ExecResult r = load.get();
        EXPECT_NE(r.err.text().find("The end of the ParaLoad of database table \"PEERDB\".\"t\" "
                                    "was not confirmed in time"),
                  std::string::npos)
            << r.err.text();
        EXPECT_NE(r.err.text().find("[Error 531]"), std::string::npos) << r.err.text();
        // The plain handler comes back before Close, so that closing the connection gets its
        // answers and the next case starts without the stall.
        m_peer->setHandler(testpeer::PEER_KIND_START, m_bulk->startHandler());
        EXPECT_TRUE(con->Close().ok());
    }
}

}  // namespace
}  // namespace norvex::testing
