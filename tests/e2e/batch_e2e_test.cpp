// Array batches through the rows object against the test peer, which runs
// every row of an iterated request in SQLite, answers rows that fail with
// StatementError parcels and records how many rows each request carried.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../bulk/csv_files.h"
#include "PeerConfig.h"
#include "PeerSql.h"
#include "TestPeer.h"
#include "base/Context.h"
#include "session/BulkInterfaces.h"
#include "session/connection/NorvexConnection.h"
#include "session/results/NorvexRows.h"
#include "session/values/BoundBatch.h"
#include "session/values/NorvexValue.h"
#include "support/CaptureStdout.h"
#include "support/HeldRowSource.h"
#include "support/KeptBatchTestAccess.h"
#include "support/PeerSession.h"
#include "support/RequestErrorsTestAccess.h"
#include "support/RowsTestAccess.h"
#include "wire/CookedTypes.h"

using namespace norvex;
using namespace std::chrono_literals;
using norvex::testpeer::PeerDataRequest;

namespace {

constexpr auto WAIT_BOUND = 20s;

bool contains(const std::string& s, const std::string& sPart) {
    return s.find(sPart) != std::string::npos;
}

std::vector<size_t> rowCounts(const std::vector<PeerDataRequest>& a) {
    std::vector<size_t> n;
    for (const PeerDataRequest& r : a) n.push_back(r.nRows);
    return n;
}

// Rows (id, name): id from nFirst on, a name of nNameBytes bytes.
HostBatch idNameRows(size_t nRows, size_t nNameBytes, int32_t nFirst = 1) {
    HostBatch b;
    b.reserve(nRows);
    for (size_t i = 0; i < nRows; ++i)
        b.push_back({int32_t(nFirst + int32_t(i)), std::string(nNameBytes, char('a' + i % 26))});
    return b;
}

std::vector<NamedValue> bound(HostBatch b) { return {NamedValue{"", 1, HostValue(std::move(b))}}; }

const char* INSERT_ID_NAME = "INSERT INTO t (id, name) VALUES (?, ?)";

class BatchE2E : public test::PeerSessionTest {
  protected:
    void startPeer(bool bRecordMessages) {
        test::PeerMode mode;
        mode.bRecordMessages = bRecordMessages;
        PeerSessionTest::startPeer(mode);
    }

    static RowsResult run(norvexConnection& con, const std::string& sSql,
                          std::vector<NamedValue> aValues = {},
                          const Context& ctx = Context::background()) {
        return newNorvexRows({&con, sSql}, ctx, std::move(aValues), false);
    }

    std::vector<std::vector<std::string>> query(const std::string& sSql) {
        auto r = m_sql->query(sSql);
        EXPECT_TRUE(r.ok()) << r.error().text();
        return r.ok() ? *r : std::vector<std::vector<std::string>>{};
    }

    size_t tableRows(const std::string& sTable) {
        auto a = query("SELECT COUNT(*) FROM " + sTable);
        return a.empty() ? 0 : std::stoul(a[0][0]);
    }

    // How many rows of (id, 80-byte name) one request of INSERT_ID_NAME's
    // length takes under the connection's request limit: a first batch into
    // a table of its own tells. Later requests are counted from nSkip on.
    size_t rowsPerRequest(norvexConnection& con) {
        EXPECT_TRUE(m_sql->exec("CREATE TABLE u (id INTEGER, name VARCHAR(100))").ok());
        RowsResult r =
            run(con, "INSERT INTO u (id, name) VALUES (?, ?)", bound(idNameRows(100, 80)));
        EXPECT_TRUE(r.err.ok()) << r.err.text();
        const std::vector<PeerDataRequest> a = m_sql->dataRequests();
        m_nSkip = a.size();
        return a.empty() ? 1 : a[0].nRows;
    }

    // The row counts of the requests after the first batch of rowsPerRequest.
    std::vector<size_t> laterRowCounts() {
        std::vector<size_t> n = rowCounts(m_sql->dataRequests());
        n.erase(n.begin(), n.begin() + long(std::min(m_nSkip, n.size())));
        return n;
    }

    size_t m_nSkip = 0;
};

}  // namespace

TEST_F(BatchE2E, NullsFirstMixedWidthsInOneRequest) {
    auto con = connect();
    // Made through the peer's SQL engine, which keeps DECIMAL values as exact text.
    ASSERT_TRUE(run(*con,
                    "CREATE TABLE t (id INTEGER, big BIGINT, amount DECIMAL(12,2), name "
                    "VARCHAR(40), ts TIMESTAMP(6), f FLOAT)")
                    .err.ok());
    const auto ts = [](const char* s) { return HostValue(newNorvexTextValue(T_TIMESTAMP, s)); };
    HostBatch b = {
        {int32_t(1), nullptr, nullptr, nullptr, nullptr, nullptr},
        {int32_t(2), int64_t(-9000000000), HostValue(ParseNorvexValueDecimal("1.5")), "a",
         ts("2024-01-31 10:00:00.123456"), 0.25},
        {int32_t(3), nullptr, HostValue(ParseNorvexValueDecimal("12345.25")),
         "a name of thirty-nine bytes, exactly 39", ts("2024-02-29 23:59:59.000001"), nullptr},
    };
    RowsResult r = run(*con, "INSERT INTO t VALUES (?, ?, ?, ?, ?, ?)", bound(b));
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_EQ(rowCounts(m_sql->dataRequests()), std::vector<size_t>{3});
    EXPECT_TRUE(m_sql->dataRequests()[0].bStatementIndependence);
    const std::vector<std::vector<std::string>> aWant = {
        {"1", "NULL", "NULL", "NULL", "NULL", "NULL"},
        {"2", "-9000000000", "1.50", "a", "2024-01-31 10:00:00.123456", "0.25"},
        {"3", "NULL", "12345.25", "a name of thirty-nine bytes, exactly 39",
         "2024-02-29 23:59:59.000001", "NULL"},
    };
    EXPECT_EQ(query("SELECT id, big, amount, name, ts, f FROM t ORDER BY id"), aWant);
}

// Batches one after another on one connection, of other shapes and with a
// refused one between them, each store exactly their own values although
// they are read and converted in the storage that the earlier ones left;
// closing the connection drops all that it kept.
TEST_F(BatchE2E, KeptStorageServesLaterBatchesAndGoesAtClose) {
    auto con = connect();
    ASSERT_TRUE(run(*con, "CREATE TABLE t (id INTEGER, name VARCHAR(100))").err.ok());
    ASSERT_TRUE(run(*con, "CREATE TABLE w (id INTEGER, big BIGINT, name VARCHAR(40))").err.ok());
    RowsResult r = run(*con, INSERT_ID_NAME, bound(idNameRows(200, 30)));
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    ASSERT_TRUE(r.rows->Close().ok());
    // Every kind of storage the rule names is kept.
    const KeptBatchTestAccess::keptSizes kept = KeptBatchTestAccess::sizes(con->m_keptBatch);
    EXPECT_GT(kept.nRows, 0u);
    EXPECT_GT(kept.nChunks, 0u);
    EXPECT_GT(kept.nMessage, 0u);
    EXPECT_GT(kept.nResponse, 0u);
    EXPECT_GT(kept.nParcels, 0u);
    const char* sInsertW = "INSERT INTO w VALUES (?, ?, ?)";
    r = run(*con, sInsertW, bound({{int32_t(1), int64_t(1), "x"}, {int64_t(2), nullptr, "y"}}));
    EXPECT_NE(r.err.text().find("[Error 502]"), std::string::npos) << r.err.text();
    r = run(*con, sInsertW,
            bound({{int32_t(7), nullptr, "seven"}, {int32_t(8), int64_t(-8), nullptr}}));
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    r = run(*con, INSERT_ID_NAME, bound(idNameRows(3, 5, 1000)));
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    const std::vector<std::vector<std::string>> aWantW = {{"7", "NULL", "seven"},
                                                          {"8", "-8", "NULL"}};
    EXPECT_EQ(query("SELECT id, big, name FROM w ORDER BY id"), aWantW);
    EXPECT_EQ(tableRows("t"), 203u);
    const std::vector<std::vector<std::string>> aWantT = {
        {"1000", "aaaaa"}, {"1001", "bbbbb"}, {"1002", "ccccc"}};
    EXPECT_EQ(query("SELECT id, name FROM t WHERE id >= 1000 ORDER BY id"), aWantT);
    r = RowsResult{};
    // The fixture's connection has no security context to end: Close says
    // so, and closes all the same.
    (void)con->Close();
    const KeptBatchTestAccess::keptSizes after = KeptBatchTestAccess::sizes(con->m_keptBatch);
    EXPECT_EQ(after.total(), 0u) << after.nRows << " " << after.nChunks << " " << after.nMessage
                                 << " " << after.nResponse << " " << after.nParcels;
}

// A warm batch of the size of the one before reads its response into the
// storage the earlier one left, lists its parcels in the list kept, and
// writes its request into the message kept: the same blocks, none new.
TEST_F(BatchE2E, AWarmBatchUsesTheBlocksTheLastOneLeft) {
    auto con = connect();
    ASSERT_TRUE(run(*con, "CREATE TABLE t (id INTEGER, name VARCHAR(100))").err.ok());
    KeptBatchTestAccess::keptSizes before;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        RowsResult r = run(*con, INSERT_ID_NAME, bound(idNameRows(500, 40, 1000 * i)));
        ASSERT_TRUE(r.err.ok()) << r.err.text();
        ASSERT_TRUE(r.rows->Close().ok());
        const KeptBatchTestAccess::keptSizes now = KeptBatchTestAccess::sizes(con->m_keptBatch);
        ASSERT_NE(now.pResponse, nullptr);
        ASSERT_NE(now.pParcels, nullptr);
        ASSERT_NE(now.pMessage, nullptr);
        if (i > 0) {
            EXPECT_EQ(now.pMessage, before.pMessage);
            EXPECT_EQ(now.pResponse, before.pResponse);
            EXPECT_EQ(now.pParcels, before.pParcels);
            EXPECT_EQ(now.total(), before.total())
                << now.nRows << " " << now.nChunks << " " << now.nMessage << " " << now.nResponse
                << " " << now.nParcels;
        }
        before = now;
    }
    EXPECT_EQ(tableRows("t"), 1500u);
}

TEST_F(BatchE2E, SegmentsCutByRowCountAndRequestLimit) {
    struct Case {
        const char* sName;
        size_t nRows;
        size_t nNameBytes;
        std::string sExtra;      // connection parameters
        uint32_t uRequestLimit;  // the largest request body allowed
    };
    const Case aCases[] = {
        {"16383 rows are one request", 16383, 1, "", 2097000},
        {"16384 rows are two", 16384, 1, "", 2097000},
        {"a request limit of 20000 bytes", 1000, 100, ",\"max_message_body\":\"20000\"", 20000},
        {"a request limit just above one row", 7, 900, ",\"max_message_body\":\"1100\"", 1100},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        startPeer(false);
        auto con = connect(c.sExtra);
        ASSERT_TRUE(m_sql->exec("CREATE TABLE t (id INTEGER, name VARCHAR(1000))").ok());
        RowsResult r = run(*con, INSERT_ID_NAME, bound(idNameRows(c.nRows, c.nNameBytes)));
        ASSERT_TRUE(r.err.ok()) << r.err.text();
        EXPECT_EQ(tableRows("t"), c.nRows);
        const std::vector<PeerDataRequest> a = m_sql->dataRequests();
        ASSERT_FALSE(a.empty());
        size_t nTotal = 0;
        // Each row's data parcel: header 4, indicators 1, INTEGER 4, length 2, name.
        const size_t nRowBytes = 11 + c.nNameBytes;
        for (size_t i = 0; i < a.size(); ++i) {
            nTotal += a[i].nRows;
            EXPECT_LE(a[i].nRows, 16383u);
            EXPECT_LE(a[i].uBodyLength, c.uRequestLimit) << "request " << i;
            // Every request but the last is full: by rows, or one more row would pass the limit.
            if (i + 1 < a.size() && a[i].nRows < 16383) {
                EXPECT_GT(a[i].uBodyLength + nRowBytes, c.uRequestLimit) << "request " << i;
            }
        }
        EXPECT_EQ(nTotal, c.nRows);
        if (c.nRows == 16384) {
            EXPECT_EQ(rowCounts(a), (std::vector<size_t>{16383, 1}));
        }
        if (c.nRows == 16383) {
            EXPECT_EQ(rowCounts(a), std::vector<size_t>{16383});
        }
    }
}

// A row above the request limit goes in a request of its own, as it would
// alone; the server decides about it (the test peer takes it).
TEST_F(BatchE2E, RowAboveTheRequestLimitGoesInASegmentOfItsOwn) {
    auto con = connect(",\"max_message_body\":\"5000\"");
    ASSERT_TRUE(m_sql->exec("CREATE TABLE t (id INTEGER, name VARCHAR(10000))").ok());
    HostBatch b = idNameRows(5, 10);
    b[2][1] = std::string(6000, 'x');
    RowsResult r = run(*con, INSERT_ID_NAME, bound(b));
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_EQ(rowCounts(m_sql->dataRequests()), (std::vector<size_t>{2, 1, 2}));
    EXPECT_EQ(tableRows("t"), 5u);
    EXPECT_EQ(query("SELECT length(name) FROM t WHERE id = 3"),
              (std::vector<std::vector<std::string>>{{"6000"}}));
}

// Under a lowered response limit a segment's statuses (a Success and an
// EndStatement per row) fill several bundles: every one is read through
// Continue requests before the next segment goes, so the rows listed as
// failed are exactly the rows missing from the table, and the activity
// count is the rows stored.
TEST_F(BatchE2E, EveryStatusOfASegmentIsReadBeyondItsFirstBundle) {
    struct Case {
        const char* sName;
        const char* sLimit;
        size_t nRows;
        std::vector<int> anTaken;  // ids (row numbers) already in the table
        size_t nNameBytes = 3;
        bool bStatementStatus = false;  // statuses as StatementStatus parcels
        // Segments' statuses fill three bundles or more.
        bool bThreeBundles = false;
    };
    const Case aCases[] = {
        {"2000 rows, one duplicate, limit 3001", "3001", 2000, {1000}},
        {"2000 rows, one duplicate, limit 8000", "8000", 2000, {1999}},
        {"3000 rows, two duplicates, limit 3001", "3001", 3000, {1501, 2501}},
        {"3000 rows, two duplicates, limit 8000", "8000", 3000, {1501, 2501}},
        {"3000 rows, two duplicates, StatementStatus parcels", "3001", 3000, {1501, 2501}, 3, true},
        {"2000 rows of empty names, three bundles a segment", "3001", 2000, {1000}, 0, false, true},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        startPeer(false);
        testpeer::PeerSqlOptions o;
        o.bStatementStatus = c.bStatementStatus;
        m_sql->setOptions(o);
        auto con = connect(std::string(",\"max_message_body\":\"") + c.sLimit + "\"");
        ASSERT_TRUE(m_sql->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name VARCHAR(10))").ok());
        for (int n : c.anTaken) {
            ASSERT_TRUE(
                m_sql->exec("INSERT INTO t VALUES (" + std::to_string(n) + ", 'taken')").ok());
        }
        RowsResult r = run(*con, INSERT_ID_NAME, bound(idNameRows(c.nRows, c.nNameBytes)));
        ASSERT_TRUE(r.err.isError());
        // Some segment's statuses took two Continue requests or more.
        if (c.bThreeBundles) {
            EXPECT_GT(m_sql->stats().nContinues, m_sql->dataRequests().size());
        }
        const std::string sWant =
            "Batch request failed to execute " + std::to_string(c.anTaken.size()) + " of " +
            std::to_string(c.nRows) + " batched statements. Batched statement " +
            std::to_string(c.anTaken[0]) + " failed";
        EXPECT_TRUE(contains(r.err.text(), sWant)) << r.err.text().substr(0, 600);
        EXPECT_GT(m_sql->dataRequests().size(), 1u);
        EXPECT_GT(m_sql->stats().nContinues, 0u);
        EXPECT_EQ(m_sql->stats().nRefusedContinues, 0u);
        // Every row is in the table: the new ones and the taken ones.
        EXPECT_EQ(tableRows("t"), c.nRows);
        EXPECT_EQ(r.rows->activityCount(), c.nRows - c.anTaken.size());
        const std::vector<std::string> a = con->m_mapRequestToErrors[INSERT_ID_NAME];
        ASSERT_EQ(a.size(), c.anTaken.size());
        for (size_t i = 0; i < a.size(); ++i) {
            EXPECT_TRUE(contains(a[i], "Batched statement " + std::to_string(c.anTaken[i]) +
                                           " failed to execute because of Norvex Database "
                                           "error 2801"))
                << a[i];
        }
        // The response was read to its end: the connection goes on.
        EXPECT_TRUE(run(*con, "SELECT 1").err.ok());
        con.reset();
    }
}

TEST_F(BatchE2E, FailuresAboveRow65536KeepTheirRowNumbers) {
    startPeer(false);
    auto con = connect();
    ASSERT_TRUE(m_sql->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name VARCHAR(10))").ok());
    const std::vector<int> anTaken = {65537, 65600, 70000};
    for (int n : anTaken)
        ASSERT_TRUE(m_sql->exec("INSERT INTO t VALUES (" + std::to_string(n) + ", 'taken')").ok());
    RowsResult r = run(*con, INSERT_ID_NAME, bound(idNameRows(70000, 3)));
    // The rows that the server refused one by one make the batch fail.
    ASSERT_TRUE(r.err.isError());
    EXPECT_TRUE(contains(r.err.text(),
                         "Batch request failed to execute 3 of 70000 batched "
                         "statements. Batched statement 65537 failed to execute "
                         "because of Norvex Database error 2801"))
        << r.err.text();
    EXPECT_EQ(rowCounts(m_sql->dataRequests()),
              (std::vector<size_t>{16383, 16383, 16383, 16383, 4468}));
    EXPECT_EQ(tableRows("t"), 70000u);

    const std::vector<std::string> a = con->m_mapRequestToErrors[INSERT_ID_NAME];
    ASSERT_EQ(a.size(), anTaken.size());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_TRUE(contains(a[i],
                             "[Norvex Database] [Error 2801] Batch request failed to execute "
                             "3 of 70000 batched statements. Batched statement " +
                                 std::to_string(anTaken[i]) + " failed"))
            << a[i];
    }
}

// Every row of a large batch failed: the connection keeps per row only
// what differs between the rows' errors, and the texts are still each
// row's whole text with the stack lines.
TEST_F(BatchE2E, ManyFailedRowsAreKeptSmall) {
    constexpr size_t nRows = 65535;
    struct Case {
        const char* sName;
        size_t nTaken;  // ids 1..nTaken are in the table already
        bool bSegmentFails;
    };
    const Case aCases[] = {
        {"every row refused by the server", nRows, false},
        // NORVA, autocommit off: the first segment fails at its first row,
        // which undoes the batch's work; every other row is not executed.
        {"the first segment fails: the other rows are not executed", 1, true},
    };
    const auto ms = [](auto d) {
        return long(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        startPeer(false);
        testpeer::PeerSqlOptions o;
        o.bStatementIndependence = !c.bSegmentFails;
        m_sql->setOptions(o);
        auto con = connect();
        if (c.bSegmentFails) con->m_bAutoCommit = false;
        ASSERT_TRUE(m_sql->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name VARCHAR(10))").ok());
        ASSERT_TRUE(m_sql
                        ->exec("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                               "WHERE x < " +
                               std::to_string(c.nTaken) +
                               ") INSERT INTO t SELECT x, 'taken' FROM c")
                        .ok());
        const auto tStart = std::chrono::steady_clock::now();
        RowsResult r = run(*con, INSERT_ID_NAME, bound(idNameRows(nRows, 3)));
        const auto tRun = std::chrono::steady_clock::now();
        ASSERT_TRUE(r.err.isError());
        ASSERT_TRUE(r.rows);
        // The rows object kept an entry only for each row the server refused.
        EXPECT_EQ(NorvexRowsTestAccess::batchStatementErrors(*r.rows).size(), c.nTaken);
        const RequestErrors& saved = con->m_mapRequestToErrors[INSERT_ID_NAME];
        ASSERT_EQ(saved.size(), nRows);
        const std::vector<std::string> a = saved.texts();
        const auto tTexts = std::chrono::steady_clock::now();
        const size_t uKept = RequestErrorsTestAccess::storedBytes(saved);
        std::printf("%zu failed rows: %zu bytes kept (%zu a row), batch %ld ms, texts %ld ms\n",
                    nRows, uKept, uKept / nRows, ms(tRun - tStart), ms(tTexts - tRun));
        EXPECT_LT(uKept, nRows * 32);

        // Each text is the row's first line and the stack lines that the
        // rows of its kind share.
        const auto stack = [](const std::string& s) { return s.substr(s.find("\n at ")); };
        const std::string sHead = a.front().substr(0, a.front().find("[Norvex Database]"));
        const std::string sCounts = "Batch request failed to execute " + std::to_string(nRows) +
                                    " of " + std::to_string(nRows) + " batched statements. ";
        ASSERT_NE(a.front().find("\n at "), std::string::npos) << a.front();
        ASSERT_NE(a.back().find("\n at "), std::string::npos) << a.back();
        // Rows refused one by one make the batch fail with its first row.
        if (c.bSegmentFails) {
            EXPECT_TRUE(contains(r.err.text(), "[Error 528]")) << r.err.text();
        } else {
            EXPECT_EQ(r.err.text(), a.front());
        }
        for (size_t i = 0; i < a.size(); ++i) {
            const std::string sRow = std::to_string(i + 1);
            if (i < c.nTaken) {
                const size_t uCause = a[i].find("error 2801, ") + 12;
                ASSERT_EQ(a[i], sHead + "[Norvex Database] [Error 2801] " + sCounts +
                                    "Batched statement " + sRow +
                                    " failed to execute because of Norvex Database error 2801, " +
                                    a[i].substr(uCause, a[i].find("\n at ") - uCause) +
                                    stack(a.front()));
            } else {
                ASSERT_EQ(a[i], sHead + "[Norvex SQL Driver] [Error 529] " + sCounts +
                                    "Batched statement " + sRow +
                                    " failed to execute because of Norvex SQL Driver error 529, "
                                    "An failure occurred while executing a batch request. The "
                                    "statement " +
                                    sRow + " was not executed." + stack(a.back()));
            }
        }
        con.reset();
    }
}

TEST_F(BatchE2E, RowErrorsThroughGetErrors) {
    auto con = connect();
    ASSERT_TRUE(m_sql->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name VARCHAR(10))").ok());
    ASSERT_TRUE(m_sql->exec("INSERT INTO t VALUES (2, 'x'), (4, 'y')").ok());
    RowsResult r = run(*con, INSERT_ID_NAME, bound(idNameRows(5, 1)));
    ASSERT_TRUE(r.err.isError());
    EXPECT_EQ(tableRows("t"), 5u);

    RowsResult e =
        run(*con, std::string("{fn norvex_nativesql}{fn norvex_get_errors}") + INSERT_ID_NAME);
    ASSERT_TRUE(e.err.ok()) << e.err.text();
    const std::string& s = e.rows->m_options.m_sNativeSQL;
    EXPECT_TRUE(contains(s,
                         "Batch request failed to execute 2 of 5 batched statements. Batched "
                         "statement 2 failed to execute because of Norvex Database error 2801"))
        << s;
    EXPECT_TRUE(contains(s, "Batched statement 4 failed to execute")) << s;
    EXPECT_FALSE(contains(s, "Batched statement 1 ")) << s;

    // The next batch of the same text replaces the list, also with an empty one.
    ASSERT_TRUE(m_sql->exec("DELETE FROM t").ok());
    r = run(*con, INSERT_ID_NAME, bound(idNameRows(5, 1)));
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_TRUE(con->m_mapRequestToErrors[INSERT_ID_NAME].empty());
}

// A row that fails its whole segment (the server does not keep rows apart):
// what is reported and what stays depends on the session's semantics.
TEST_F(BatchE2E, SemanticsAfterAFailedSegment) {
    enum class Reported { Segment, All };
    struct Case {
        const char* sName;
        bool bAnsi;
        bool bAutoCommit;
        Reported reported;
        size_t nRequests;  // data requests of the batch that reached the peer
    };
    // Three segments of k rows; the second row of segment 2 fails.
    const Case aCases[] = {
        {"NORVA, autocommit on: the segment is reported, the batch goes on", false, true,
         Reported::Segment, 3},
        {"NORVA, autocommit off: every row is reported, the batch stops", false, false,
         Reported::All, 2},
        {"ANSI, autocommit on: the segment is reported, the batch goes on", true, true,
         Reported::Segment, 3},
        {"ANSI, autocommit off: the segment is reported, the batch goes on", true, false,
         Reported::Segment, 3},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        startPeer(false);
        testpeer::PeerSqlOptions o;
        o.bAnsi = c.bAnsi;
        o.bStatementIndependence = false;
        m_sql->setOptions(o);
        auto con = connect(std::string(",\"max_message_body\":\"1100\"") +
                           (c.bAnsi ? ",\"tmode\":\"ANSI\"" : ""));
        const size_t k = rowsPerRequest(*con);
        ASSERT_GE(k, 3u);
        con->m_bAutoCommit = c.bAutoCommit;
        ASSERT_TRUE(m_sql->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name VARCHAR(100))").ok());
        const size_t nFailing = k + 2;  // row number, ids from 1
        ASSERT_TRUE(
            m_sql->exec("INSERT INTO t VALUES (" + std::to_string(nFailing) + ", 'x')").ok());
        RowsResult r = run(*con, INSERT_ID_NAME, bound(idNameRows(3 * k, 80)));
        ASSERT_TRUE(r.err.isError());
        EXPECT_TRUE(contains(r.err.text(), "[Error 528]")) << r.err.text();
        EXPECT_EQ(laterRowCounts(), std::vector<size_t>(c.nRequests, k));
        const std::vector<std::string> a = con->m_mapRequestToErrors[INSERT_ID_NAME];
        const size_t nFirst = c.reported == Reported::All ? 1 : k + 1;
        const size_t nLast = c.reported == Reported::All ? 3 * k : 2 * k;
        ASSERT_EQ(a.size(), nLast - nFirst + 1);
        EXPECT_TRUE(contains(a.front(), "Batched statement " + std::to_string(nFirst) + " failed"));
        EXPECT_TRUE(contains(a.back(), "Batched statement " + std::to_string(nLast) + " failed"));
        // The failing row carries the server's error, the others 529.
        for (size_t i = 0; i < a.size(); ++i) {
            const bool bServer = nFirst + i == nFailing;
            EXPECT_EQ(contains(a[i], "Norvex Database error 2801"), bServer) << a[i];
            EXPECT_EQ(contains(a[i], "Norvex SQL Driver error 529"), !bServer) << a[i];
        }
        // With autocommit on, the other segments are stored; the count is
        // the rows of the segments whose work stands.
        if (c.bAutoCommit) {
            EXPECT_EQ(tableRows("t"), 2 * k + 1);
        }
        EXPECT_EQ(r.rows->activityCount(), c.reported == Reported::All ? 0 : 2 * k);
        con.reset();
    }
}

// The DEBUG line of a failed segment names it and its first row, and the
// batch runs the same with the line and without: the rows of the segments
// after it are not converted for the line (see ExportedBatchSegments).
TEST_F(BatchE2E, AFailedSegmentsDebugLineNamesItsFirstRow) {
    for (const char* sLog : {"", ",\"log\":\"2\""}) {
        SCOPED_TRACE(*sLog ? "DEBUG logging" : "no logging");
        startPeer(false);
        testpeer::PeerSqlOptions o;
        o.bStatementIndependence = false;
        m_sql->setOptions(o);
        size_t k = 0;
        RowsResult r;
        std::vector<std::string> aErrors;
        // The connection's whole life, so that its lines stay out of the
        // test's output.
        const std::string sOut = test::captureStdout([&] {
            auto con = connect(std::string(",\"max_message_body\":\"1100\"") + sLog);
            k = rowsPerRequest(*con);
            con->m_bAutoCommit = true;
            EXPECT_TRUE(
                m_sql->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name VARCHAR(100))").ok());
            // The second row of segment 2 of 5 fails; the batch goes on.
            EXPECT_TRUE(
                m_sql->exec("INSERT INTO t VALUES (" + std::to_string(k + 2) + ", 'x')").ok());
            r = run(*con, INSERT_ID_NAME, bound(idNameRows(5 * k, 80)));
            aErrors = con->m_mapRequestToErrors[INSERT_ID_NAME];
            r.rows.reset();
            con.reset();
        });
        ASSERT_GE(k, 3u);
        EXPECT_TRUE(r.err.isError());
        EXPECT_EQ(laterRowCounts(), std::vector<size_t>(5, k));
        EXPECT_EQ(aErrors.size(), k);
        EXPECT_EQ(tableRows("t"), 4 * k + 1);
        const std::string sLine = "Batch request failed while executing segment 2 before row " +
                                  std::to_string(k + 1) + " ";
        EXPECT_EQ(contains(sOut, sLine), *sLog != 0) << sOut;
    }
}

// A cancel while the third of five segments waits for its answer.
TEST_F(BatchE2E, CancelDuringTheThirdSegment) {
    struct Case {
        const char* sName;
        bool bAnsi;
        bool bFromThirdSegment;  // else every row is reported
    };
    const Case aCases[] = {
        {"NORVA, autocommit on: from the third segment on", false, true},
        {"ANSI: every row", true, false},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        startPeer(true);
        testpeer::PeerSqlOptions o;
        o.bAnsi = c.bAnsi;
        m_sql->setOptions(o);
        auto con = connect(std::string(",\"max_message_body\":\"1100\"") +
                           (c.bAnsi ? ",\"tmode\":\"ANSI\"" : ""));
        const size_t k = rowsPerRequest(*con);
        const size_t nRows = 4 * k + 2;
        // The answer to the third data request of the batch waits until the
        // Abort arrives, which the server answers with a Failure.
        auto nData = std::make_shared<std::atomic<size_t>>(0);
        m_peer->setHandler(testpeer::PEER_KIND_START,
                           [inner = m_sql->startHandler(), nData](testpeer::PeerConnection& pc,
                                                                  const testpeer::PeerMessage& m) {
                               testpeer::Reply reply = inner(pc, m);
                               if (m.findParcel(PCLINDICDATA) && ++*nData == 3) {
                                   reply.durDelay = 30s;
                               }
                               return reply;
                           });
        // The record also holds the data requests of rowsPerRequest.
        const size_t nThird = m_nSkip + 3;
        m_peer->setHandler(
            MESSAGE_KIND_ABORT, [](testpeer::PeerConnection& pc, const testpeer::PeerMessage& m) {
                return testpeer::Reply::send(
                    pc.response(m, {testpeer::peerFailureParcel(9, 1, 2646, "aborted by user")}));
            });
        ASSERT_TRUE(m_sql->exec("CREATE TABLE t (id INTEGER, name VARCHAR(100))").ok());
        auto [ctx, cancel] = Context::background().withCancel();
        RowsResult r;
        std::thread t([&, pCtx = &ctx] {
            r = run(*con, INSERT_ID_NAME, bound(idNameRows(nRows, 80)), *pCtx);
        });
        const bool bThird = m_peer->waitFor(
            [nThird](const std::vector<testpeer::PeerMessage>& v) {
                size_t n = 0;
                for (const auto& m : v) n += m.findParcel(PCLINDICDATA) != nullptr;
                return n >= nThird;
            },
            WAIT_BOUND);
        cancel();
        t.join();
        ASSERT_TRUE(bThird);
        ASSERT_TRUE(r.err.isError());
        EXPECT_TRUE(contains(r.err.text(), "[Error 530]")) << r.err.text();
        EXPECT_EQ(laterRowCounts(), (std::vector<size_t>{k, k, k}));
        const std::vector<std::string> a = con->m_mapRequestToErrors[INSERT_ID_NAME];
        const size_t nFirst = c.bFromThirdSegment ? 2 * k + 1 : 1;
        ASSERT_EQ(a.size(), nRows - nFirst + 1);
        EXPECT_TRUE(contains(a.front(), "Batched statement " + std::to_string(nFirst) + " failed"))
            << a.front();
        EXPECT_TRUE(contains(a.back(), "Batched statement " + std::to_string(nRows) + " failed"))
            << a.back();
        con.reset();
    }
}

TEST_F(BatchE2E, CsvBatchIsRefusedClearly) {
    // A driver without the CSV files: whatever an earlier case in this
    // process registered is taken away for this case and given back after.
    struct WithoutFiles {
        const norvex::fileFactories before = norvex::registerFileFactories({});
        ~WithoutFiles() { norvex::registerFileFactories(before); }
    } const withoutFiles;
    // A file that opens: the refusal is about the CSV interfaces, not the file.
    norvex::testing::TempDir dir;
    const std::string sPath = dir.write("rows.csv", "a,b\n1,x\n");
    auto con = connect();
    RowsResult r = run(*con, "{fn norvex_read_csv(" + sPath + ")}INSERT INTO t VALUES (?, ?)");
    ASSERT_TRUE(r.err.isError());
    EXPECT_TRUE(contains(r.err.text(), "NORVEX_READ_CSV")) << r.err.text();
    EXPECT_TRUE(contains(r.err.text(), "not built")) << r.err.text();
    EXPECT_TRUE(m_sql->dataRequests().empty());
}

// The server finishes a segment before it sees the Abort: that segment's
// answer comes first and counts, its rows are not listed as failed, and the
// Abort's reply after it is dropped. The third of five: the rows after it are
// listed; the last: the batch ran whole and is reported as run.
TEST_F(BatchE2E, SegmentAnsweredBeforeTheAbortReplyCounts) {
    struct Case {
        const char* sName;
        size_t nHeld;  // the data request whose answer waits for the Abort
    };
    const Case aCases[] = {{"the third of five segments", 3}, {"the last of five segments", 5}};
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        startPeer(false);
        auto con = connect(",\"max_message_body\":\"1100\"");
        const size_t k = rowsPerRequest(*con);
        const size_t nRows = 4 * k + 2;
        // The held request runs (its rows are stored), but its answer waits
        // for the Abort and goes just before the Abort's reply.
        struct held {
            std::mutex mutex;
            std::condition_variable cv;
            bool bReady = false;  // the request ran and its answer is held
            std::vector<std::vector<uint8_t>> aabyAnswer;
        };
        auto pHeld = std::make_shared<held>();
        auto nData = std::make_shared<std::atomic<size_t>>(0);
        m_peer->setHandler(testpeer::PEER_KIND_START,
                           [inner = m_sql->startHandler(), nData, pHeld, nHeld = c.nHeld](
                               testpeer::PeerConnection& pc, const testpeer::PeerMessage& m) {
                               testpeer::Reply reply = inner(pc, m);
                               if (m.findParcel(PCLINDICDATA) && ++*nData == nHeld) {
                                   {
                                       std::lock_guard<std::mutex> lock(pHeld->mutex);
                                       pHeld->aabyAnswer = std::move(reply.aabyMessages);
                                       pHeld->bReady = true;
                                   }
                                   pHeld->cv.notify_all();
                                   return testpeer::Reply::none();
                               }
                               return reply;
                           });
        m_peer->setHandler(MESSAGE_KIND_ABORT, [pHeld](testpeer::PeerConnection& pc,
                                                       const testpeer::PeerMessage& m) {
            testpeer::Reply reply;
            {
                std::lock_guard<std::mutex> lock(pHeld->mutex);
                reply.aabyMessages = pHeld->aabyAnswer;
            }
            reply.aabyMessages.push_back(
                pc.response(m, {testpeer::peerFailureParcel(9, 1, 2646, "aborted by user")}));
            return reply;
        });
        ASSERT_TRUE(m_sql->exec("CREATE TABLE t (id INTEGER, name VARCHAR(100))").ok());
        auto [ctx, cancel] = Context::background().withCancel();
        RowsResult r;
        std::thread t([&, pCtx = &ctx] {
            r = run(*con, INSERT_ID_NAME, bound(idNameRows(nRows, 80)), *pCtx);
        });
        bool bHeld = false;
        {
            std::unique_lock<std::mutex> lock(pHeld->mutex);
            bHeld = pHeld->cv.wait_for(lock, WAIT_BOUND, [&] { return pHeld->bReady; });
        }
        cancel();
        t.join();
        ASSERT_TRUE(bHeld);
        // The rows of the segments up to the held one ran and are stored.
        const size_t nRan = std::min(c.nHeld * k, nRows);
        EXPECT_EQ(laterRowCounts().size(), c.nHeld);
        EXPECT_EQ(tableRows("t"), nRan);
        // Exactly the rows that are not in the table are listed as failed.
        const std::vector<std::string> a = con->m_mapRequestToErrors[INSERT_ID_NAME];
        ASSERT_EQ(a.size(), nRows - nRan);
        if (nRan < nRows) {
            ASSERT_TRUE(r.err.isError());
            EXPECT_TRUE(contains(r.err.text(), "[Error 530]")) << r.err.text().substr(0, 600);
            EXPECT_TRUE(
                contains(a.front(), "Batched statement " + std::to_string(nRan + 1) + " failed"))
                << a.front();
        } else {
            EXPECT_TRUE(r.err.ok()) << r.err.text().substr(0, 600);
            ASSERT_TRUE(r.rows);
            EXPECT_EQ(r.rows->activityCount(), nRows);
        }
        // The Abort's reply was read: the connection goes on.
        EXPECT_TRUE(run(*con, "SELECT 1").err.ok());
        r.rows.reset();
        con.reset();
    }
}

// A row that the segments' conversion cannot read though the plan read it
// (rows read on demand whose source fails the second time): the segments
// before it ran and their rows are stored, the batch fails with the
// source's error, and every row from its segment's first on is listed.
TEST_F(BatchE2E, AConversionErrorInALaterSegmentListsTheRestOfTheBatch) {
    auto con = connect(",\"max_message_body\":\"1100\"");
    const size_t k = rowsPerRequest(*con);
    const size_t nRows = 5 * k;
    ASSERT_TRUE(m_sql->exec("CREATE TABLE t (id INTEGER, name VARCHAR(100))").ok());
    auto source = std::make_shared<test::heldRowSource>(idNameRows(nRows, 80));
    // The second walk fails at the third segment's second row: its first
    // was read with the second's.
    source->nFailingWalk = 2;
    source->uFailAt = 2 * k + 1;
    RowsResult r =
        run(*con, INSERT_ID_NAME,
            {NamedValue{"", 1, HostValue(std::shared_ptr<const batchRowSource>(source))}});
    EXPECT_EQ(source->walks(), 2);
    ASSERT_TRUE(r.err.isError());
    EXPECT_TRUE(contains(r.err.text(), "row source failed")) << r.err.text().substr(0, 600);
    EXPECT_EQ(laterRowCounts(), (std::vector<size_t>{k, k}));
    EXPECT_EQ(tableRows("t"), 2 * k);
    const std::vector<std::string> a = con->m_mapRequestToErrors[INSERT_ID_NAME];
    ASSERT_EQ(a.size(), nRows - 2 * k);
    EXPECT_TRUE(contains(a.front(), "Batched statement " + std::to_string(2 * k + 1) + " failed"))
        << a.front();
    EXPECT_TRUE(contains(a.back(), "Batched statement " + std::to_string(nRows) + " failed"))
        << a.back();
}

// A later bundle of the first segment's statuses holds a Failure (the
// server undid the segment: its rows are listed, the batch goes on), or a
// broken parcel (the server ran the segment: what was read of it stands, the
// rest of it is unknown, and the batch ends there); first in the bundle or
// behind a status.
TEST_F(BatchE2E, AFailureOrBrokenParcelInALaterBundleFailsTheSegment) {
    using Parcels = std::vector<std::vector<uint8_t>>;
    const std::vector<uint8_t> abyFailure =
        testpeer::peerFailureParcel(9, 0, 2631, "transaction aborted");
    // A parcel whose length is shorter than its header; a Success parcel
    // without its body.
    const std::vector<uint8_t> abyBroken = {0, PCLSUCCESS, 0, 2};
    const std::vector<uint8_t> abyShortSuccess = {0, PCLSUCCESS, 0, 4};
    const std::vector<uint8_t> abyEndStatement = testpeer::peerEndStatementParcel(1);
    struct Case {
        const char* sName;
        Parcels aParcels;  // the first Continue's answer
        bool bBroken;
    };
    const Case aCases[] = {
        {"a Failure", {abyFailure}, false},
        {"a Failure behind a status", {abyEndStatement, abyFailure}, false},
        {"a broken parcel", {abyBroken}, true},
        {"a broken parcel behind a status", {abyEndStatement, abyShortSuccess}, true},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        startPeer(false);
        auto con = connect(",\"max_message_body\":\"3001\"");
        const size_t nRows = 1000;
        auto pbDone = std::make_shared<std::atomic<bool>>(false);
        m_peer->setHandler(MESSAGE_KIND_CONTINUE,
                           [inner = m_sql->continueHandler(), pbDone, aParcels = c.aParcels](
                               testpeer::PeerConnection& pc, const testpeer::PeerMessage& m) {
                               testpeer::Reply reply = inner(pc, m);
                               if (pbDone->exchange(true)) return reply;
                               return testpeer::Reply::send(pc.response(m, aParcels));
                           });
        ASSERT_TRUE(m_sql->exec("CREATE TABLE t (id INTEGER, name VARCHAR(100))").ok());
        RowsResult r = run(*con, INSERT_ID_NAME, bound(idNameRows(nRows, 3)));
        ASSERT_TRUE(r.err.isError());
        ASSERT_TRUE(pbDone->load());
        const std::vector<size_t> anRequests = rowCounts(m_sql->dataRequests());
        ASSERT_FALSE(anRequests.empty());
        const size_t k = anRequests[0];
        const std::vector<std::string> a = con->m_mapRequestToErrors[INSERT_ID_NAME];
        if (c.bBroken) {
            EXPECT_TRUE(contains(r.err.text(),
                                 "[Error 528] A failure occurred while executing "
                                 "rows " +
                                     std::to_string(k + 1) + " through " + std::to_string(nRows)))
                << r.err.text();
            EXPECT_TRUE(contains(r.err.text(), " through " + std::to_string(k) +
                                                   " of a batch request, but their statuses "
                                                   "could not be read"))
                << r.err.text();
            EXPECT_EQ(anRequests.size(), 1u);
            EXPECT_EQ(a.size(), nRows - k);
        } else {
            EXPECT_TRUE(contains(r.err.text(),
                                 "[Error 528] A failure occurred while executing "
                                 "rows 1 through " +
                                     std::to_string(k) + " of a batch request"))
                << r.err.text();
            EXPECT_TRUE(contains(r.err.text(), "[Error 2631]")) << r.err.text();
            EXPECT_GT(anRequests.size(), 2u);  // the batch went on
            EXPECT_EQ(a.size(), k);
        }
        con.reset();
    }
}
