// Bulk exports and loads through the exported functions, as a wrapper calls
// them, against the in-process peer with its bulk support: the exported rows
// reach every fetch family once and in block order; a cancel, a silent
// server or a failing session ends the work with nothing committed and no
// session, descriptor or thread left; a failed file load leaves no manager
// that a later request could find; a load's dates and timestamps travel as
// text.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "PeerBulkExport.h"
#include "PeerBulkLoad.h"
#include "PeerConfig.h"
#include "PeerFlavors.h"
#include "bulk/csv_files.h"
#include "exported_support.h"
#include "norvexsql.h"
#include "support/TaggedRows.h"

using namespace std::chrono_literals;

namespace {

using norvex::test::createRows;
using norvex::test::lib;
using norvex::test::take;
using Bytes = std::vector<uint8_t>;

constexpr int ROW_COUNT = 2500;
const std::string kExport = "{fn norvex_require_paraexport}SELECT a, b FROM t ORDER BY a";
const std::string kInsert = "INSERT INTO l (a, b) VALUES (?, ?)";
const std::string kLoad = "{fn norvex_require_paraload}" + kInsert;
// Far beyond what any step here takes, also under the sanitizers.
constexpr auto WAIT_BOUND = 120s;

// Entries of a /proc/self folder: the process's descriptors or threads.
size_t entriesOf(const char* sDir) {
    size_t n = 0;
    if (DIR* d = ::opendir(sDir)) {
        while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}

struct ProcessCounts {
    size_t nFds = entriesOf("/proc/self/fd");
    size_t nThreads = entriesOf("/proc/self/task");
    bool operator==(const ProcessCounts&) const = default;
};

// The tagged bind rows ("v<i>", i) for i from nFrom on, big-endian.
Bytes bindRows(int nFrom, int nCount) {
    Bytes b;
    for (int i = nFrom; i < nFrom + nCount; ++i) {
        norvex::test::putTaggedText(b, "v" + std::to_string(i));
        norvex::test::putTaggedInteger(b, uint32_t(i));
        b.push_back('Z');
    }
    b.push_back('Z');
    return b;
}

// How many of the statements that the peer ran for loads start with sHead.
long statementsStartingWith(const norvex::testpeer::PeerBulkLoad& bulk, const std::string& sHead) {
    const auto st = bulk.stats();
    return long(std::count_if(st.asStatements.begin(), st.asStatements.end(),
                              [&](const std::string& s) { return s.starts_with(sHead); }));
}

// Whether a message of a load (data parcels) or of a block request has
// arrived at the peer.
bool anyLoadRequest(const std::vector<norvex::testpeer::PeerMessage>& v) {
    for (const auto& m : v)
        if (m.findParcel(norvex::testpeer::F_INDICDATA)) return true;
    return false;
}
bool anyBlockRequest(const std::vector<norvex::testpeer::PeerMessage>& v) {
    for (const auto& m : v) {
        const auto* p = m.findParcel(norvex::testpeer::F_REQUEST);
        if (p && p->abyData.size() == 8) return true;
    }
    return false;
}

// The rows of a tagged block as "a:b" texts: 'I' integers and 'S' texts
// with their lengths (big-endian, or little-endian for the rgo family), and
// 'N' nulls, each row
// ending in 'Z'; a trailing 'Z' ends a multi-row block. Fails the test on
// anything else.
std::vector<std::string> decodeRows(const Bytes& b, bool bLittleEndian) {
    std::vector<std::string> a;
    std::string sRow;
    size_t u = 0;
    const auto need = [&](size_t n) { return u + n <= b.size(); };
    while (u < b.size()) {
        const uint8_t tag = b[u++];
        if (tag == 'Z') {
            if (sRow.empty()) break;  // the block's end
            a.push_back(sRow.substr(1));
            sRow.clear();
        } else if (tag == 'I' && need(4)) {
            uint32_t v = 0;
            for (int i = 0; i < 4; ++i)
                v |= uint32_t(b[u + size_t(i)]) << (bLittleEndian ? 8 * i : 8 * (3 - i));
            u += 4;
            sRow += ":" + std::to_string(int32_t(v));
        } else if (tag == 'S' && need(8)) {
            uint64_t n = 0;
            for (int i = 0; i < 8; ++i)
                n |= uint64_t(b[u + size_t(i)]) << (bLittleEndian ? 8 * i : 8 * (7 - i));
            u += 8;
            if (!need(size_t(n))) break;
            sRow += ":" + std::string(b.begin() + ptrdiff_t(u), b.begin() + ptrdiff_t(u + n));
            u += size_t(n);
        } else if (tag == 'N') {
            sRow += ":null";
        } else {
            ADD_FAILURE() << "unexpected tag " << int(tag) << " at byte " << (u - 1);
            break;
        }
    }
    return a;
}

Bytes takeBlock(void* p, size_t n) {
    Bytes b(static_cast<uint8_t*>(p), static_cast<uint8_t*>(p) + n);
    LIBFN(goFreePointer)(0, p);
    return b;
}

class ExportedBulk : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(lib(), nullptr) << ::dlerror();
        norvex::test::PeerMode mode;
        mode.config.aabyParcels[0] = norvex::testpeer::exportConfigResponseParcel(8, false);
        mode.sql = norvex::test::PeerMode::Sql::Opened;
        auto started = norvex::test::startTestPeer(mode);
        ASSERT_TRUE(started.ok()) << started.error().text();
        m_peer = std::move(started->peer);
        m_sql = std::move(started->sql);
        ASSERT_TRUE(m_sql->exec("CREATE TABLE t (a INTEGER, b VARCHAR(20))").ok());
        std::string s = "BEGIN; ";
        for (int i = 1; i <= ROW_COUNT; ++i)
            s += "INSERT INTO t VALUES (" + std::to_string(i) + ", 'v" + std::to_string(i) + "'); ";
        ASSERT_TRUE(m_sql->exec(s + "COMMIT").ok());
        ASSERT_TRUE(m_sql->exec("CREATE TABLE l (a VARCHAR(20), b INTEGER)").ok());
        auto bulk = norvex::testpeer::PeerBulkLoad::install(*m_peer, m_sql, "bulk", "bulk-pw");
        ASSERT_TRUE(bulk.ok()) << bulk.error().text();
        m_bulk = *bulk;
        norvex::testpeer::PeerExportOptions exp;
        exp.uRowsPerBlock = 999;
        m_export = norvex::testpeer::PeerBulkExport::install(*m_peer, m_bulk, exp);
    }

    unsigned long long connect(const std::string& sExtra = "") {
        return norvex::test::connectWith(norvex::test::ConParamsJson::plain(m_peer->plainPort())
                                             .user("bulk", "bulk-pw")
                                             .raw(sExtra)
                                             .text());
    }

    static void closeConnection(unsigned long long uConn) {
        char* pcError = nullptr;
        LIBFN(goCloseConnection)(0, uConn, &pcError);
        EXPECT_EQ(pcError, nullptr) << take(pcError);
    }

    std::string scalar(const std::string& sSql) {
        auto r = m_sql->query(sSql);
        EXPECT_TRUE(r.ok()) << r.error().text();
        return r.ok() && !r->empty() && !(*r)[0].empty() ? (*r)[0][0] : "";
    }

    // Waits until the peer holds only the application connection, then
    // counts the process's descriptors and threads. The peer offers no
    // event for a connection's end: its count is looked at, bounded.
    ProcessCounts settledCounts(size_t nConnections = 1) {
        const auto tEnd = std::chrono::steady_clock::now() + WAIT_BOUND;
        while (m_peer->liveConnectionCount() > nConnections &&
               std::chrono::steady_clock::now() < tEnd)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(m_peer->liveConnectionCount(), nConnections);
        return ProcessCounts{};
    }

    // Expects the counts to come back to before: the peer's threads release
    // their descriptors a moment after their connections end, so the counts
    // are looked at again, bounded.
    void expectCountsBackTo(const ProcessCounts& before, size_t nConnections = 1) {
        ProcessCounts now = settledCounts(nConnections);
        const auto tEnd = std::chrono::steady_clock::now() + 10s;
        while (!(now == before) && std::chrono::steady_clock::now() < tEnd) {
            std::this_thread::sleep_for(10ms);
            now = ProcessCounts{};
        }
        EXPECT_EQ(now.nFds, before.nFds);
        EXPECT_EQ(now.nThreads, before.nThreads);
    }

    // Runs the request on a thread of its own; once arrived(messages) holds
    // at the peer, cancels it. The request's error text.
    std::string cancelWhen(unsigned long long uConn, const std::string& sText, const Bytes& bind,
                           bool (*arrived)(const std::vector<norvex::testpeer::PeerMessage>&)) {
        auto request =
            std::async(std::launch::async, [&] { return createRows(uConn, sText, bind); });
        EXPECT_TRUE(m_peer->waitFor(arrived, WAIT_BOUND));
        char* pcError = nullptr;
        LIBFN(goCancelRequest)(0, uConn, &pcError);
        EXPECT_EQ(pcError, nullptr) << take(pcError);
        return finish(request).first;
    }

    // The request's outcome once it returned; a request that does not
    // return within the bound fails the test, and stopping the peer ends it.
    std::pair<std::string, unsigned long long> finish(
        std::future<std::pair<std::string, unsigned long long>>& request) {
        if (request.wait_for(WAIT_BOUND) != std::future_status::ready) {
            ADD_FAILURE() << "the request did not end";
            m_peer->stop();
        }
        return request.get();
    }

    std::unique_ptr<norvex::testpeer::TestPeer> m_peer;
    std::shared_ptr<norvex::testpeer::PeerSql> m_sql;
    std::shared_ptr<norvex::testpeer::PeerBulkLoad> m_bulk;
    std::shared_ptr<norvex::testpeer::PeerBulkExport> m_export;
};

std::vector<std::string> expectedRows() {
    std::vector<std::string> a;
    for (int i = 1; i <= ROW_COUNT; ++i) a.push_back(std::to_string(i) + ":v" + std::to_string(i));
    return a;
}

// Every row of the result through one family's fetch, and the error that
// ended it (empty at the end of the rows).
struct Fetched {
    std::vector<std::string> asRows;
    std::string sError;
};

Fetched fetchGo(unsigned long long uRows) {
    Fetched f;
    for (int n = 0; n <= ROW_COUNT; ++n) {
        char* pcError = nullptr;
        void* pRow = nullptr;
        int nRow = 0;
        LIBFN(goFetchRow)(0, uRows, &pcError, &nRow, &pRow);
        if (pcError) {
            f.sError = take(pcError);
            break;
        }
        if (!pRow) break;
        for (std::string& s : decodeRows(takeBlock(pRow, size_t(nRow)), false))
            f.asRows.push_back(std::move(s));
    }
    return f;
}

Fetched fetchJsgo(unsigned long long uRows) {
    Fetched f;
    for (int n = 0; n <= ROW_COUNT; ++n) {
        char* pcError = nullptr;
        void* pBlock = nullptr;
        long long nBytes = 0;
        LIBFN(jsgoFetchRow)(0, uRows, &pcError, &nBytes, &pBlock, 300);
        if (pcError) {
            f.sError = take(pcError);
            break;
        }
        if (!pBlock) break;
        for (std::string& s : decodeRows(takeBlock(pBlock, size_t(nBytes)), false))
            f.asRows.push_back(std::move(s));
    }
    return f;
}

Fetched fetchRgo(unsigned long long uRows) {
    Fetched f;
    unsigned long long uLog = 0, uH = uRows;
    // 700 rows a call, big-endian as the rgo family passes its count.
    const uint8_t abyCount[8] = {0, 0, 0, 0, 0, 0, 0x02, 0xBC};
    for (int n = 0; n <= ROW_COUNT; ++n) {
        int nErr = 0;
        unsigned long long uErr = 0;
        long long nCount = 0, nBytes = 0;
        void* pBlock = nullptr;
        LIBFN(rgoFetchRows)
        (&uLog, &uH, &nErr, &uErr, &nCount, const_cast<uint8_t*>(abyCount), &nBytes, &pBlock);
        if (nErr != 0) {
            std::string s(size_t(nErr), '\0');
            void* pDest = s.data();
            LIBFN(rgoFreeCharPointer)(&uLog, &nErr, &uErr, &pDest);
            f.sError = s.c_str();
            break;
        }
        if (!pBlock) break;
        Bytes b(static_cast<size_t>(nBytes));
        unsigned long long uPtr = reinterpret_cast<uintptr_t>(pBlock);
        int nR = int(nBytes);
        LIBFN(rgoFreeRawPointer)(&uLog, &nR, &uPtr, b.data());
        const std::vector<std::string> a = decodeRows(b, true);
        EXPECT_EQ(int64_t(a.size()), nCount);
        f.asRows.insert(f.asRows.end(), a.begin(), a.end());
    }
    return f;
}

}  // namespace

// Every exported row reaches the caller once, in block order, through each
// fetch family and over 1, 2, 4 and 8 export sessions; the activity count
// is the whole export's.
TEST_F(ExportedBulk, ExportedRowsReachEveryFetchFamily) {
    struct Family {
        const char* sName;
        Fetched (*fetch)(unsigned long long);
    } aFamilies[] = {
        {"goFetchRow", fetchGo}, {"jsgoFetchRow", fetchJsgo}, {"rgoFetchRows", fetchRgo}};
    for (const Family& family : aFamilies) {
        for (int nSessions : {1, 2, 4, 8}) {
            SCOPED_TRACE(std::string(family.sName) + " over " + std::to_string(nSessions));
            const unsigned long long uConn =
                connect(",\"sessions\":\"" + std::to_string(nSessions) + "\"");
            ASSERT_NE(uConn, 0u);
            const auto [sError, uRows] = createRows(uConn, kExport);
            ASSERT_EQ(sError, "");
            const Fetched f = family.fetch(uRows);
            EXPECT_EQ(f.sError, "");
            EXPECT_EQ(f.asRows, expectedRows());
            char* pcError = nullptr;
            unsigned long long uCount = 0;
            void* pMeta = nullptr;
            LIBFN(goResultMetaData)(0, uRows, &pcError, &uCount, nullptr, nullptr, nullptr, &pMeta);
            if (pcError) take(pcError);
            if (pMeta) LIBFN(goFreePointer)(0, pMeta);
            EXPECT_EQ(uCount, uint64_t(ROW_COUNT));
            LIBFN(goCloseRows)(0, uRows, &pcError);
            EXPECT_EQ(pcError, nullptr) << take(pcError);
            closeConnection(uConn);
        }
    }
}

// A cancel during a load is honoured between cycles: the load is rolled
// back from fresh sessions, nothing is committed, 530 is returned, and no
// session, descriptor or thread is left.
TEST_F(ExportedBulk, ACancelledLoadIsRolledBack) {
    norvex::testpeer::PeerBulkOptions o;
    o.perRequest = 20ms;
    m_bulk->setOptions(o);
    const unsigned long long uConn = connect(",\"sessions\":\"4\",\"max_message_body\":\"8000\"");
    ASSERT_NE(uConn, 0u);
    const ProcessCounts before = settledCounts();
    const std::string sError = cancelWhen(uConn, kLoad, bindRows(1, 20000), anyLoadRequest);
    EXPECT_NE(sError.find("[Error 530]"), std::string::npos) << sError;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM l"), "0");
    const auto st = m_bulk->stats();
    EXPECT_LT(st.nLoadRows, 20000u);
    EXPECT_TRUE(std::any_of(st.asStatements.begin(), st.asStatements.end(), [](const auto& s) {
        return s.starts_with("DELETE ") && s.ends_with(" ALL");
    }));
    expectCountsBackTo(before);
    closeConnection(uConn);
}

// The server loads only into an empty table: a load into one that holds
// rows is refused at BEGIN LOADING, and the table keeps its rows whether the
// request is left alone or cancelled (once its first rows arrived, or once
// it returned, whichever comes first); no row is sent.
TEST_F(ExportedBulk, ALoadIntoATableWithRowsIsRefusedAndKeepsThem) {
    norvex::testpeer::PeerBulkOptions o;
    o.perRequest = 20ms;
    m_bulk->setOptions(o);
    ASSERT_TRUE(m_sql->exec("INSERT INTO l VALUES ('old1', 1), ('old2', 2), ('old3', 3)").ok());
    for (const bool bCancel : {false, true}) {
        SCOPED_TRACE(bCancel ? "cancelled" : "left alone");
        const unsigned long long uConn =
            connect(",\"sessions\":\"4\",\"max_message_body\":\"8000\"");
        ASSERT_NE(uConn, 0u);
        const ProcessCounts before = settledCounts();
        auto request = std::async(std::launch::async,
                                  [&] { return createRows(uConn, kLoad, bindRows(1, 20000)); });
        if (bCancel) {
            const auto tEnd = std::chrono::steady_clock::now() + WAIT_BOUND;
            while (request.wait_for(5ms) != std::future_status::ready &&
                   !anyLoadRequest(m_peer->messages()) && std::chrono::steady_clock::now() < tEnd) {
            }
            char* pcError = nullptr;
            LIBFN(goCancelRequest)(0, uConn, &pcError);
            EXPECT_EQ(pcError, nullptr) << take(pcError);
        }
        const std::string sError = finish(request).first;
        EXPECT_NE(sError.find("[Error 2636] l must be empty for ParaLoad."), std::string::npos)
            << sError;
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM l"), "3");
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM l WHERE a = 'old' || b"), "3");
        EXPECT_FALSE(anyLoadRequest(m_peer->messages()));
        expectCountsBackTo(before);
        closeConnection(uConn);
    }
}

// An auto-commit load whose rows meet duplicate keys when it ends counts
// the rows stored, as END LOADING reports them, not the rows sent. (The
// table starts empty, as a load requires: the duplicates are the load's own.)
TEST_F(ExportedBulk, AnAutoCommitLoadCountsTheRowsStored) {
    ASSERT_TRUE(m_sql->exec("CREATE TABLE k (a VARCHAR(20), b INTEGER PRIMARY KEY)").ok());
    const unsigned long long uConn = connect(",\"sessions\":\"2\"");
    ASSERT_NE(uConn, 0u);
    Bytes bind = bindRows(1, 997);
    bind.pop_back();  // the final 'Z'
    for (const int nKey : {10, 500, 990}) {
        norvex::test::putTaggedText(bind, "dup");
        norvex::test::putTaggedInteger(bind, uint32_t(nKey));
        bind.push_back('Z');
    }
    bind.push_back('Z');
    const auto [sError, uRows] =
        createRows(uConn, "{fn norvex_require_paraload}INSERT INTO k (a, b) VALUES (?, ?)", bind);
    ASSERT_EQ(sError, "");
    char* pcError = nullptr;
    unsigned long long uCount = 0;
    void* pMeta = nullptr;
    LIBFN(goResultMetaData)(0, uRows, &pcError, &uCount, nullptr, nullptr, nullptr, &pMeta);
    EXPECT_EQ(pcError, nullptr) << take(pcError);
    if (pMeta) LIBFN(goFreePointer)(0, pMeta);
    EXPECT_EQ(uCount, 997u);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM k"), "997");
    LIBFN(goCloseRows)(0, uRows, &pcError);
    EXPECT_EQ(pcError, nullptr) << take(pcError);
    closeConnection(uConn);
}

// A load's sessions send its rows without StatementInfo, although the
// application's request sends it: its dates and timestamps travel as
// VARCHAR text (a 2-byte length, then the text), which the USING clause
// describes as VARCHAR, not in their own fixed-width character forms.
TEST_F(ExportedBulk, ALoadSendsDatesAndTimestampsAsText) {
    ASSERT_TRUE(m_sql->exec("CREATE TABLE dt (a INTEGER, d DATE, ts TIMESTAMP(0))").ok());
    const unsigned long long uConn = connect(",\"sessions\":\"2\"");
    ASSERT_NE(uConn, 0u);
    Bytes bind;
    for (int i = 1; i <= 4; ++i) {
        norvex::test::putTaggedInteger(bind, uint32_t(i));
        // 'U' and 'X': a date's and a timestamp's text, each with its length.
        norvex::test::putTaggedCounted(bind, 'U', "2024-01-0" + std::to_string(i));
        norvex::test::putTaggedCounted(bind, 'X', "2024-01-0" + std::to_string(i) + " 03:04:05");
        bind.push_back('Z');
    }
    bind.push_back('Z');
    const auto [sError, uRows] = createRows(
        uConn, "{fn norvex_require_paraload}INSERT INTO dt (a, d, ts) VALUES (?, ?, ?)", bind);
    ASSERT_EQ(sError, "");
    char* pcError = nullptr;
    LIBFN(goCloseRows)(0, uRows, &pcError);
    EXPECT_EQ(pcError, nullptr) << take(pcError);
    closeConnection(uConn);
    const std::string sUsing =
        "USING \"F_a\" (INTEGER), \"F_d\" (VARCHAR(10)), \"F_ts\" (VARCHAR(19)), "
        "\"RowNumber\" (INTEGER) INSERT INTO";
    EXPECT_EQ(statementsStartingWith(*m_bulk, sUsing), 1);
    // Each value in a data parcel of a load session, after its length.
    const auto sent = [&](const std::string& sText) {
        Bytes want{0, uint8_t(sText.size())};
        want.insert(want.end(), sText.begin(), sText.end());
        for (const auto& m : m_peer->messages()) {
            for (const auto& p : m.parcels) {
                if (p.uFlavor == norvex::testpeer::F_INDICDATA &&
                    std::search(p.abyData.begin(), p.abyData.end(), want.begin(), want.end()) !=
                        p.abyData.end())
                    return true;
            }
        }
        return false;
    };
    for (int i = 1; i <= 4; ++i) {
        const std::string sDate = "2024-01-0" + std::to_string(i);
        EXPECT_TRUE(sent(sDate)) << sDate;
        EXPECT_TRUE(sent(sDate + " 03:04:05")) << sDate;
        EXPECT_EQ(scalar("SELECT d || ' ' || ts FROM dt WHERE a = " + std::to_string(i)),
                  sDate + " " + sDate + " 03:04:05");
    }
}

// A load's USING clause is built once, from its target columns' widths, not
// from the widths of the first request's values: a later request of the
// same load may carry longer texts, timestamps with fractions and numbers of
// more digits, each sent with its own length, and stored whole.
TEST_F(ExportedBulk, ALaterRequestOfALoadMayCarryWiderValues) {
    ASSERT_TRUE(
        m_sql->exec("CREATE TABLE w (k INTEGER, s VARCHAR(40), m DECIMAL(18,2), ts TIMESTAMP(6))")
            .ok());
    const unsigned long long uConn = connect(",\"sessions\":\"2\"");
    ASSERT_NE(uConn, 0u);
    const auto run = [&](const std::string& sText, const Bytes& bind) {
        const auto [sError, uRows] = createRows(uConn, sText, bind);
        char* pcError = nullptr;
        if (sError.empty()) LIBFN(goCloseRows)(0, uRows, &pcError);
        EXPECT_EQ(pcError, nullptr) << take(pcError);
        return sError;
    };
    struct row {
        std::string s, m, ts;
    };
    // The first request's values are as narrow as they come, the second's
    // as wide as the columns take ('M': a number's text).
    const std::vector<std::vector<row>> aaRequests = {
        {{"a", "1", "2024-01-01 00:00:00"}, {"b", "2", "2024-01-02 00:00:00"}},
        {{std::string(40, 'c'), "12345678.25", "2024-01-03 03:04:05.123456"},
         {std::string(39, 'd'), "-9876543.75", "2024-01-04 23:59:59.999999"}},
    };
    ASSERT_EQ(run("{fn norvex_nativesql}{fn norvex_autocommit_off}", {'Z'}), "");
    const std::string sLoad =
        "{fn norvex_require_paraload}INSERT INTO w (k, s, m, ts) VALUES (?, ?, ?, ?)";
    uint32_t k = 0;
    for (const std::vector<row>& aRows : aaRequests) {
        Bytes bind;
        for (const row& r : aRows) {
            norvex::test::putTaggedInteger(bind, ++k);
            norvex::test::putTaggedText(bind, r.s);
            norvex::test::putTaggedCounted(bind, 'M', r.m);
            norvex::test::putTaggedCounted(bind, 'X', r.ts);
            bind.push_back('Z');
        }
        bind.push_back('Z');
        EXPECT_EQ(run(sLoad, bind), "") << "request of row " << k;
    }
    EXPECT_EQ(run("{fn norvex_commit}", {'Z'}), "");
    closeConnection(uConn);
    EXPECT_EQ(statementsStartingWith(*m_bulk, "USING "), 1);
    const std::string sUsing =
        "USING \"F_k\" (INTEGER), \"F_s\" (VARCHAR(40)), \"F_m\" (NUMBER), \"F_ts\" (VARCHAR(26)), "
        "\"RowNumber\" (INTEGER) INSERT INTO";
    EXPECT_EQ(statementsStartingWith(*m_bulk, sUsing), 1);
    k = 0;
    for (const std::vector<row>& aRows : aaRequests) {
        for (const row& r : aRows) {
            ++k;
            SCOPED_TRACE("row " + std::to_string(k));
            const std::string sWhere = " FROM w WHERE k = " + std::to_string(k);
            EXPECT_EQ(scalar("SELECT s" + sWhere), r.s);
            EXPECT_EQ(scalar("SELECT CAST(m AS TEXT)" + sWhere), r.m);
            EXPECT_EQ(scalar("SELECT ts" + sWhere), r.ts);
        }
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM w"), "4");
}

// A cancel that comes once every row was sent and accepted, while the load
// ends, is not honoured: the end runs to its commit and the request
// succeeds with every row stored.
TEST_F(ExportedBulk, ACancelWhileTheLoadEndsLeavesItCommitted) {
    // The load's end waits at the server until the cancel was made.
    struct gate {
        std::mutex mutex;
        std::condition_variable cv;
        bool bArrived = false;
        bool bOpen = false;
    };
    auto pGate = std::make_shared<gate>();
    m_peer->setHandler(
        norvex::testpeer::PEER_KIND_START,
        [inner = m_bulk->startHandler(), pGate](norvex::testpeer::PeerConnection& pc,
                                                const norvex::testpeer::PeerMessage& m) {
            const norvex::testpeer::PeerParcel* p = norvex::testpeer::peerRequestTextParcel(m);
            if (p &&
                std::string(p->abyData.begin(), p->abyData.end()).find("CHECKPOINT LOADING END") !=
                    std::string::npos) {
                std::unique_lock<std::mutex> lock(pGate->mutex);
                pGate->bArrived = true;
                pGate->cv.notify_all();
                pGate->cv.wait_for(lock, WAIT_BOUND, [&] { return pGate->bOpen; });
            }
            return inner(pc, m);
        });
    const unsigned long long uConn = connect(",\"sessions\":\"2\"");
    ASSERT_NE(uConn, 0u);
    auto request =
        std::async(std::launch::async, [&] { return createRows(uConn, kLoad, bindRows(1, 1000)); });
    bool bArrived = false;
    {
        std::unique_lock<std::mutex> lock(pGate->mutex);
        bArrived = pGate->cv.wait_for(lock, WAIT_BOUND, [&] { return pGate->bArrived; });
    }
    char* pcError = nullptr;
    LIBFN(goCancelRequest)(0, uConn, &pcError);
    EXPECT_EQ(pcError, nullptr) << take(pcError);
    {
        std::lock_guard<std::mutex> lock(pGate->mutex);
        pGate->bOpen = true;
    }
    pGate->cv.notify_all();
    const auto [sError, uRows] = finish(request);
    EXPECT_TRUE(bArrived);
    EXPECT_EQ(sError, "");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM l"), "1000");
    if (sError.empty()) {
        LIBFN(goCloseRows)(0, uRows, &pcError);
        EXPECT_EQ(pcError, nullptr) << take(pcError);
    }
    closeConnection(uConn);
}

// A server that stops answering ends every load session's wait at the
// request's time-out: 531, the sessions closed without waiting for it.
TEST_F(ExportedBulk, ASilentServerEndsTheLoadAtTheRequestTimeout) {
    norvex::testpeer::PeerBulkOptions o;
    o.stallFromLoadRequest = 3;
    m_bulk->setOptions(o);
    const unsigned long long uConn =
        connect(",\"sessions\":\"4\",\"max_message_body\":\"8000\",\"request_timeout\":\"2\"");
    ASSERT_NE(uConn, 0u);
    const ProcessCounts before = settledCounts();
    auto request = std::async(std::launch::async,
                              [&] { return createRows(uConn, kLoad, bindRows(1, 20000)); });
    const std::string sError = finish(request).first;
    EXPECT_NE(sError.find("[Error 531]"), std::string::npos) << sError;
    expectCountsBackTo(before);
    closeConnection(uConn);
}

// A load session whose server refuses a load request, or whose socket
// closes: the first failing session's error, the load rolled back, and no
// session, descriptor or thread left.
TEST_F(ExportedBulk, AFailingLoadSessionLeavesNothingBehind) {
    struct Case {
        const char* sName;
        bool bClose;
        const char* sError;
    } aCases[] = {{"refused", false, "[Error 2801] The load request was refused"},
                  {"closed", true, ""}};
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        ASSERT_TRUE(m_sql->exec("DELETE FROM l").ok());
        norvex::testpeer::PeerBulkOptions o;
        const size_t nAt = m_bulk->stats().nLoadRequests + 3;
        (c.bClose ? o.closeLoadRequest : o.failLoadRequest) = nAt;
        m_bulk->setOptions(o);
        const unsigned long long uConn =
            connect(",\"sessions\":\"4\",\"max_message_body\":\"8000\"");
        ASSERT_NE(uConn, 0u);
        const ProcessCounts before = settledCounts();
        const auto [sError, uRows] = createRows(uConn, kLoad, bindRows(1, 5000));
        EXPECT_NE(sError, "");
        EXPECT_NE(sError.find(c.sError), std::string::npos) << sError;
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM l"), "0");
        expectCountsBackTo(before);
        closeConnection(uConn);
    }
}

// A load whose sessions' owed replies cannot be read after a failure (one
// session's request refused, the other's socket closed) drops those
// sessions only: the control session keeps the load, so that the
// application's commit ends it there, with no fresh logon sequence.
TEST_F(ExportedBulk, AFailedDrainKeepsTheControlSession) {
    norvex::testpeer::PeerBulkOptions o;
    const size_t nAt = m_bulk->stats().nLoadRequests;
    o.failLoadRequest = nAt + 1;
    o.closeLoadRequest = nAt + 2;
    m_bulk->setOptions(o);
    const unsigned long long uConn = connect(",\"sessions\":\"2\"");
    ASSERT_NE(uConn, 0u);
    const auto run = [&](const std::string& sText) {
        const auto [sError, uRows] = createRows(uConn, sText);
        char* pcError = nullptr;
        if (sError.empty()) LIBFN(goCloseRows)(0, uRows, &pcError);
        EXPECT_EQ(pcError, nullptr) << take(pcError);
        return sError;
    };
    ASSERT_EQ(run("{fn norvex_nativesql}{fn norvex_autocommit_off}"), "");
    const auto [sError, uRows] = createRows(uConn, kLoad, bindRows(1, 100));
    EXPECT_NE(sError.find("[Error 2801] The load request was refused"), std::string::npos)
        << sError;
    EXPECT_EQ(run("{fn norvex_commit}"), "");
    const auto st = m_bulk->stats();
    EXPECT_EQ(st.nControlLogons, 1u);
    EXPECT_EQ(std::count(st.asStatements.begin(), st.asStatements.end(), "END LOADING"), 1);
    closeConnection(uConn);
}

// A cancelled load whose sessions still owe replies drops those sessions
// before its rollback: no Logoff goes to a session whose reply never came
// (its wait would spend the rollback's grace), and the rollback runs from
// fresh sessions.
TEST_F(ExportedBulk, ACancelledLoadDropsTheSessionsThatOweReplies) {
    norvex::testpeer::PeerBulkOptions o;
    o.stallFromLoadRequest = m_bulk->stats().nLoadRequests + 1;
    m_bulk->setOptions(o);
    // The connections that were sent rows, and those that were sent a Logoff.
    struct seen {
        std::mutex mutex;
        std::set<uint64_t> owing, loggedOff;
    };
    auto pSeen = std::make_shared<seen>();
    m_peer->setHandler(
        norvex::testpeer::PEER_KIND_START,
        [inner = m_bulk->startHandler(), pSeen](norvex::testpeer::PeerConnection& pc,
                                                const norvex::testpeer::PeerMessage& m) {
            if (m.findParcel(norvex::testpeer::F_INDICDATA)) {
                std::lock_guard<std::mutex> lock(pSeen->mutex);
                pSeen->owing.insert(pc.uId);
            }
            return inner(pc, m);
        });
    m_peer->setHandler(
        norvex::testpeer::PEER_KIND_LOGOFF,
        [pSeen](norvex::testpeer::PeerConnection& pc, const norvex::testpeer::PeerMessage& m) {
            {
                std::lock_guard<std::mutex> lock(pSeen->mutex);
                pSeen->loggedOff.insert(pc.uId);
            }
            return norvex::testpeer::Reply::send(
                pc.response(m, {norvex::testpeer::peerSuccessParcel(1, 0, 0, 0)}));
        });
    const unsigned long long uConn = connect(",\"sessions\":\"2\"");
    ASSERT_NE(uConn, 0u);
    const ProcessCounts before = settledCounts();
    const auto bothSent = [](const std::vector<norvex::testpeer::PeerMessage>& v) {
        return std::count_if(v.begin(), v.end(), [](const auto& m) {
                   return m.findParcel(norvex::testpeer::F_INDICDATA) != nullptr;
               }) >= 2;
    };
    const std::string sError = cancelWhen(uConn, kLoad, bindRows(1, 100), bothSent);
    EXPECT_NE(sError.find("[Error 530]"), std::string::npos) << sError;
    // Every connection of the load has ended: what it was sent is recorded.
    expectCountsBackTo(before);
    {
        std::lock_guard<std::mutex> lock(pSeen->mutex);
        EXPECT_EQ(pSeen->owing.size(), 2u);
        EXPECT_FALSE(pSeen->loggedOff.empty());
        for (const uint64_t u : pSeen->owing)
            EXPECT_EQ(pSeen->loggedOff.count(u), 0u) << "a Logoff to connection " << u;
    }
    const auto st = m_bulk->stats();
    EXPECT_TRUE(std::any_of(st.asStatements.begin(), st.asStatements.end(), [](const auto& s) {
        return s.starts_with("DELETE ") && s.ends_with(" ALL");
    }));
    closeConnection(uConn);
}

// A load or export cancelled while a later session's logon is held, once
// the earlier sessions logged on and owe no reply, still logs those sessions
// off: each one and the control session send their Logoff, and the peer
// answers it, within the grace that a cancelled request's close has.
TEST_F(ExportedBulk, ACancelWhileSessionsLogOnLogsOffTheSessionsAlreadyOn) {
    struct Case {
        const char* sName;
        std::string sText;
        // The Config of this connection of the request is held: the
        // control session's is the first.
        int nHeldConfig;
    } aCases[] = {{"load", kLoad, 4}, {"export", kExport, 3}};
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        const unsigned long long uConn = connect(",\"sessions\":\"2\"");
        ASSERT_NE(uConn, 0u);
        const norvex::testpeer::PeerBulkStats before = m_bulk->stats();
        struct gate {
            std::mutex mutex;
            std::condition_variable cv;
            int nConfigs = 0;
            bool bHeld = false;
            bool bOpen = false;
            // The partition of each bulk session that logged off.
            std::multiset<std::string> loggedOff;
        };
        auto pGate = std::make_shared<gate>();
        norvex::testpeer::ConfigScenario config;
        config.aabyParcels[0] = norvex::testpeer::exportConfigResponseParcel(8, false);
        m_peer->setHandler(
            norvex::testpeer::PEER_KIND_CONFIG,
            [inner = norvex::testpeer::configHandler(config), pGate, n = c.nHeldConfig](
                norvex::testpeer::PeerConnection& pc, const norvex::testpeer::PeerMessage& m) {
                std::unique_lock<std::mutex> lock(pGate->mutex);
                if (++pGate->nConfigs == n) {
                    pGate->bHeld = true;
                    pGate->cv.notify_all();
                    pGate->cv.wait_for(lock, WAIT_BOUND, [&] { return pGate->bOpen; });
                }
                lock.unlock();
                return inner(pc, m);
            });
        m_peer->setHandler(
            norvex::testpeer::PEER_KIND_LOGOFF,
            [pGate](norvex::testpeer::PeerConnection& pc, const norvex::testpeer::PeerMessage& m) {
                {
                    std::lock_guard<std::mutex> lock(pGate->mutex);
                    if (norvex::testpeer::peerSessionLsn(pc) != 0)
                        pGate->loggedOff.insert(pc.mapState["partition"]);
                }
                return norvex::testpeer::Reply::send(
                    pc.response(m, {norvex::testpeer::peerSuccessParcel(1, 0, 0, 0)}));
            });
        auto request = std::async(std::launch::async, [&] {
            return createRows(uConn, c.sText, c.sText == kLoad ? bindRows(1, 100) : Bytes{'Z'});
        });
        bool bHeld = false;
        {
            std::unique_lock<std::mutex> lock(pGate->mutex);
            bHeld = pGate->cv.wait_for(lock, WAIT_BOUND, [&] { return pGate->bHeld; });
        }
        EXPECT_TRUE(bHeld);
        char* pcError = nullptr;
        LIBFN(goCancelRequest)(0, uConn, &pcError);
        EXPECT_EQ(pcError, nullptr) << take(pcError);
        const std::string sError = finish(request).first;
        {
            std::lock_guard<std::mutex> lock(pGate->mutex);
            pGate->bOpen = true;
        }
        pGate->cv.notify_all();
        EXPECT_NE(sError.find("[Error 530]"), std::string::npos) << sError;
        // The sessions that logged on: the control session, the load's SQL
        // session and the first load or export session.
        const norvex::testpeer::PeerBulkStats after = m_bulk->stats();
        EXPECT_EQ(after.nControlLogons - before.nControlLogons, 1u);
        EXPECT_EQ(after.nSecondLogons - before.nSecondLogons, c.sText == kLoad ? 1u : 0u);
        EXPECT_EQ(after.nLoadLogons - before.nLoadLogons, c.sText == kLoad ? 1u : 0u);
        EXPECT_EQ(after.nExportLogons - before.nExportLogons, c.sText == kLoad ? 0u : 1u);
        {
            std::lock_guard<std::mutex> lock(pGate->mutex);
            EXPECT_EQ(pGate->loggedOff.size(), c.sText == kLoad ? 3u : 2u);
            EXPECT_EQ(pGate->loggedOff.count(c.sText == kLoad ? "PARALOAD" : "EXPORT"), 1u);
        }
        closeConnection(uConn);
    }
}

// A load whose requests fail in two or more sessions of one cycle is rolled
// back as one that fails in one: with auto-commit on at once, with it off by
// the application's ROLLBACK. No row stays, the table is not left locked by
// the load, and its error tables are gone.
TEST_F(ExportedBulk, ALoadFailingInSeveralSessionsIsRolledBack) {
    const struct {
        int nSessions;
        bool bAutoCommit;
    } aCases[] = {{2, true}, {8, true}, {2, false}, {8, false}};
    for (const auto& c : aCases) {
        SCOPED_TRACE(std::to_string(c.nSessions) + " sessions, auto-commit " +
                     (c.bAutoCommit ? "on" : "off"));
        {
            const norvex::Error e = m_sql->exec("DELETE FROM l");
            ASSERT_TRUE(e.ok()) << e.text();
        }
        norvex::testpeer::PeerBulkOptions o;
        // Rows 3 and 4 go to different sessions, in the first cycle.
        o.failRows = {3, 4};
        m_bulk->setOptions(o);
        const unsigned long long uConn =
            connect(",\"sessions\":\"" + std::to_string(c.nSessions) + "\"");
        ASSERT_NE(uConn, 0u);
        const ProcessCounts before = settledCounts();
        const auto run = [&](const std::string& sText, unsigned long long uOn) {
            const auto [sError, uRows] = createRows(uOn, sText);
            char* pcError = nullptr;
            if (sError.empty()) LIBFN(goCloseRows)(0, uRows, &pcError);
            EXPECT_EQ(pcError, nullptr) << take(pcError);
            return sError;
        };
        if (!c.bAutoCommit) {
            ASSERT_EQ(run("{fn norvex_nativesql}{fn norvex_autocommit_off}", uConn), "");
        }
        const auto [sError, uRows] = createRows(uConn, kLoad, bindRows(1, 64));
        EXPECT_NE(sError.find("[Error 2673]"), std::string::npos) << sError;
        if (!c.bAutoCommit) {
            EXPECT_EQ(run("ROLLBACK", uConn), "");
        }
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM l"), "0");
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'l_ERR_%'"), "0");
        expectCountsBackTo(before);
        closeConnection(uConn);
        // Locked by a load, the table would answer this probe of another
        // session with 2652.
        const unsigned long long uOther = connect();
        EXPECT_EQ(run("SELECT 1 FROM l WHERE 1=2", uOther), "");
        closeConnection(uOther);
    }
}

// A file load that fails in a later segment keeps no session open, and the
// next request of the same INSERT with bound values is loaded by a manager
// of its own, not by the file's.
TEST_F(ExportedBulk, AFailedFileLoadCapturesNoLaterRequest) {
    norvex::testing::TempDir dir;
    std::string sFile = "a,b\n";
    for (int i = 1; i <= 2000; ++i)
        sFile += "f" + std::to_string(i) + "," + std::to_string(i) + "\n";
    const std::string sPath = dir.write("malformed.csv", sFile + "bad\"x,1\n");
    const unsigned long long uConn = connect(",\"sessions\":\"4\",\"max_message_body\":\"4000\"");
    ASSERT_NE(uConn, 0u);
    const ProcessCounts before = settledCounts();
    const auto [sError, uRows] = createRows(
        uConn, "{fn norvex_require_paraload}{fn norvex_read_csv(" + sPath + ")}" + kInsert);
    EXPECT_NE(sError.find("[Error 543]"), std::string::npos) << sError;
    expectCountsBackTo(before);
    const auto [sError2, uRows2] = createRows(uConn, kLoad, bindRows(1, 10));
    EXPECT_EQ(sError2, "");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM l"), "10");
    closeConnection(uConn);
}

// A cancel during an export into a file stops it at the next block: 530,
// the blocks after it never asked for, and no session left.
TEST_F(ExportedBulk, ACancelledFileExportStopsAtTheNextBlock) {
    norvex::testing::TempDir dir;
    norvex::testpeer::PeerExportOptions exp;
    exp.uRowsPerBlock = 50;
    exp.perBlock = 20ms;
    m_export->setOptions(exp);
    const unsigned long long uConn = connect(",\"sessions\":\"2\"");
    ASSERT_NE(uConn, 0u);
    const ProcessCounts before = settledCounts();
    const std::string sText = "{fn norvex_require_paraexport}{fn norvex_write_csv(" +
                              dir.path("out.csv") + ")}SELECT a, b FROM t ORDER BY a";
    const std::string sError = cancelWhen(uConn, sText, {'Z'}, anyBlockRequest);
    EXPECT_NE(sError.find("[Error 530]"), std::string::npos) << sError;
    EXPECT_LT(m_export->stats().aBlocks.size(), size_t(ROW_COUNT / 50));
    expectCountsBackTo(before);
    closeConnection(uConn);
}

// ---- Bound rows of a load, read where the caller holds them ----

namespace {

// The heap that the calling thread holds while t_bCount is set, seen
// through the sanitizers' allocation hooks (a build without them cannot
// show it); other threads, the peer's among them, are not counted.
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                              void (*)(const volatile void*)) __attribute__((weak));
size_t __sanitizer_get_allocated_size(const volatile void*) __attribute__((weak));
}

thread_local bool t_bCount = false;
thread_local int64_t t_nHeld = 0;
thread_local int64_t t_nPeak = 0;

void onAllocated(const volatile void* p, size_t) {
    if (!t_bCount) return;
    t_nHeld += int64_t(__sanitizer_get_allocated_size(p));
    t_nPeak = std::max(t_nPeak, t_nHeld);
}
void onFreed(const volatile void* p) {
    if (t_bCount) t_nHeld -= int64_t(__sanitizer_get_allocated_size(p));
}

bool threadHeapSeen() {
    static const bool b = __sanitizer_install_malloc_and_free_hooks &&
                          __sanitizer_get_allocated_size &&
                          __sanitizer_install_malloc_and_free_hooks(onAllocated, onFreed) != 0;
    return b;
}

// The most heap the calling thread held at once during fn, above what it
// held before.
template <class F>
int64_t threadHeapPeak(F&& fn) {
    t_nHeld = 0;
    t_nPeak = 0;
    t_bCount = true;
    fn();
    t_bCount = false;
    return t_nPeak;
}

// Loads rows(1, n) and then rows(n + 1, 3n) through goCreateRows (rows
// gives the tagged rows from a row number on): each call's peak heap of the
// calling thread, and the caller's bytes. arrived(nFrom, nRows) looks at
// each call's rows (and empties the table: the server loads only into an
// empty one).
void loadTwice(unsigned long long uConn, const std::string& sLoad, int n,
               const std::function<Bytes(int, int)>& rows, int64_t (&anPeak)[2],
               size_t (&anBytes)[2], const std::function<void(int, int)>& arrived) {
    int nFrom = 1;
    for (int i = 0; i < 2; ++i) {
        const int nRows = i == 0 ? n : 3 * n;
        const Bytes bind = rows(nFrom, nRows);
        anBytes[i] = bind.size();
        std::pair<std::string, unsigned long long> r;
        anPeak[i] = threadHeapPeak([&] { r = createRows(uConn, sLoad, bind); });
        ASSERT_EQ(r.first, "");
        char* pcError = nullptr;
        LIBFN(goCloseRows)(0, r.second, &pcError);
        EXPECT_EQ(pcError, nullptr) << take(pcError);
        arrived(nFrom, nRows);
        nFrom += nRows;
    }
}

std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

}  // namespace

// A load through goCreateRows holds, beyond the caller's buffer, what its
// sessions' pieces take, whatever the number of rows: three times the rows
// add less than half the caller's added bytes (reading every row of the
// call first added about ten times them).
TEST_F(ExportedBulk, ALoadsHeapDoesNotGrowWithItsRows) {
    if (!threadHeapSeen()) GTEST_SKIP() << "the allocation hooks come with the sanitizers";
    const unsigned long long uConn = connect(",\"sessions\":\"2\"");
    ASSERT_NE(uConn, 0u);
    constexpr int N = 40000;
    int64_t anPeak[2] = {0, 0};
    size_t anBytes[2] = {0, 0};
    loadTwice(uConn, kLoad, N, bindRows, anPeak, anBytes, [&](int, int nRows) {
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM l"), std::to_string(nRows));
        EXPECT_EQ(scalar("SELECT COUNT(DISTINCT b) FROM l WHERE a = 'v' || b"),
                  std::to_string(nRows));
        // The server loads only into an empty table.
        ASSERT_TRUE(m_sql->exec("DELETE FROM l").ok());
    });
    std::printf("load peak heap: %lld bytes at %d rows, %lld at %d (caller's %zu and %zu)\n",
                (long long)anPeak[0], N, (long long)anPeak[1], 3 * N, anBytes[0], anBytes[1]);
    EXPECT_LT(anPeak[1] - anPeak[0], int64_t(anBytes[1] - anBytes[0]) / 2)
        << "peak heap " << anPeak[0] << " bytes at " << N << " rows, " << anPeak[1] << " at "
        << 3 * N;
    closeConnection(uConn);
}

namespace {

// The tagged rows of table w (a INTEGER, b BIGINT, c VARCHAR(20), d FLOAT)
// for i from nFrom on: (i, 7i, "v<i>", i/4), every fifth b and every third
// d NULL; the first nNulls rows hold NULL in a, b and d.
Bytes numericRows(int nFrom, int nCount, int nNulls) {
    Bytes b;
    for (int i = nFrom; i < nFrom + nCount; ++i) {
        const bool bHead = i - nFrom < nNulls;
        if (bHead) {
            b.push_back('N');
        } else {
            norvex::test::putTaggedInteger(b, uint32_t(i));
        }
        if (bHead || i % 5 == 0) {
            b.push_back('N');
        } else {
            b.push_back('L');
            norvex::test::putTaggedBE(b, uint64_t(int64_t(i) * 7), 8);
        }
        norvex::test::putTaggedText(b, "v" + std::to_string(i));
        if (bHead || i % 3 == 0) {
            b.push_back('N');
        } else {
            const double d = double(i) / 4;
            uint64_t u = 0;
            std::memcpy(&u, &d, sizeof u);
            b.push_back('D');
            norvex::test::putTaggedBE(b, u, 8);
        }
        b.push_back('Z');
    }
    b.push_back('Z');
    return b;
}

}  // namespace

// A load whose numeric columns start with NULLs (2 or 1,000 rows of them),
// or whose parameters have declared types, goes in pieces as any other
// does: the heap that three times the rows add stays under half of what the
// caller's buffer adds (a whole conversion added about ten times it), and
// every row arrives as it was bound.
TEST_F(ExportedBulk, LoadsOfEveryShapeGoInPieces) {
    const struct {
        const char* sName;
        int nNulls;
        const char* sEscape;
    } cases[] = {
        {"no leading NULLs", 0, ""},
        {"2 leading NULLs", 2, ""},
        {"1,000 leading NULLs", 1000, ""},
        {"declared parameter types", 2,
         "{fn norvex_parameter(1, BIGINT)}{fn norvex_parameter(2, BIGINT)}"},
    };
    const bool bHeap = threadHeapSeen();
    const unsigned long long uConn = connect(",\"sessions\":\"2\"");
    ASSERT_NE(uConn, 0u);
    constexpr int N = 10000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sName);
        ASSERT_TRUE(m_sql->exec("DROP TABLE IF EXISTS w").ok());
        ASSERT_TRUE(
            m_sql->exec("CREATE TABLE w (a INTEGER, b BIGINT, c VARCHAR(20), d FLOAT)").ok());
        const std::string sLoad = std::string("{fn norvex_require_paraload}") + c.sEscape +
                                  "INSERT INTO w (a, b, c, d) VALUES (?, ?, ?, ?)";
        // Every row as bound: the NULLs where they were, the values whole.
        const auto arrived = [&](int nFrom, int nRows) {
            int64_t nA = 0, nAs = 0, nB = 0, nBs = 0, nD = 0;
            double dD = 0;
            for (int i = nFrom; i < nFrom + nRows; ++i) {
                if (i - nFrom < c.nNulls) continue;
                nA += i, ++nAs;
                if (i % 5 != 0) ++nBs, nB += int64_t(i) * 7;
                if (i % 3 != 0) ++nD, dD += double(i) / 4;
            }
            EXPECT_EQ(scalar("SELECT COUNT(*) FROM w"), std::to_string(nRows));
            EXPECT_EQ(scalar("SELECT COUNT(a) || ':' || SUM(a) FROM w"),
                      std::to_string(nAs) + ":" + std::to_string(nA));
            EXPECT_EQ(scalar("SELECT COUNT(b) || ':' || SUM(b) FROM w"),
                      std::to_string(nBs) + ":" + std::to_string(nB));
            EXPECT_EQ(scalar("SELECT COUNT(d) || ':' || SUM(d) FROM w"),
                      std::to_string(nD) + ":" + scalar("SELECT " + std::to_string(dD)));
            // Each row's values belong together: its text names its number.
            EXPECT_EQ(scalar("SELECT COUNT(*) FROM w WHERE (a IS NULL OR c = 'v' || a) AND "
                             "(b IS NULL OR b = 7 * CAST(substr(c, 2) AS INTEGER)) AND "
                             "(d IS NULL OR d * 4 = CAST(substr(c, 2) AS INTEGER))"),
                      std::to_string(nRows));
            ASSERT_TRUE(m_sql->exec("DELETE FROM w").ok());
        };
        int64_t anPeak[2] = {0, 0};
        size_t anBytes[2] = {0, 0};
        loadTwice(
            uConn, sLoad, N,
            [&](int nFrom, int nRows) { return numericRows(nFrom, nRows, c.nNulls); }, anPeak,
            anBytes, arrived);
        if (bHeap) {
            EXPECT_LT(anPeak[1] - anPeak[0], int64_t(anBytes[1] - anBytes[0]) / 2)
                << "peak heap " << anPeak[0] << " bytes at " << N << " rows, " << anPeak[1]
                << " at " << 3 * N;
        }
    }
    closeConnection(uConn);
}

// A fault in the last row of a call fails the load before any row is sent,
// with the text it has for a plain request: the reader's for the bytes, the
// batch's for the values.
TEST_F(ExportedBulk, AFaultInTheLastRowFailsTheLoadBeforeAnyRowIsSent) {
    const unsigned long long uConn = connect(",\"sessions\":\"2\"");
    ASSERT_NE(uConn, 0u);
    constexpr int N = 5000;
    Bytes good = bindRows(1, N - 1);
    good.pop_back();  // the final 'Z'
    const auto last = [&](const Bytes& row) {
        Bytes b = good;
        b.insert(b.end(), row.begin(), row.end());
        return b;
    };
    Bytes text;
    norvex::test::putTaggedText(text, "v5000");
    const auto withText = [&](std::initializer_list<uint8_t> more) {
        Bytes b = text;
        b.insert(b.end(), more);
        return last(b);
    };
    const std::string sRow = std::to_string(N);
    const std::string sAt = std::to_string(good.size() + text.size());
    const struct {
        const char* sName;
        Bytes bind;
        std::string sError;
    } cases[] = {
        {"unknown tag", withText({'Q', 'Z', 'Z'}),
         "Bind row " + sRow + " column 2 unrecognized bind type 81 at byte offset " + sAt},
        {"cut value", withText({'I', 0, 0}),
         "Bind row " + sRow + " column 2 bind type 73 at byte offset " + sAt +
             " needs 4 bytes at byte offset " + std::to_string(good.size() + text.size() + 1) +
             ", but the " + std::to_string(good.size() + text.size() + 3) +
             "-byte bind buffer ends there"},
        {"no final Z", withText({'I', 0, 0, 0, 1, 'Z'}),
         "Bind row " + std::to_string(N + 1) + " at byte offset " +
             std::to_string(good.size() + text.size() + 6) + ": the " +
             std::to_string(good.size() + text.size() + 6) +
             "-byte bind buffer ends without its final 'Z'"},
        {"other type", withText({'L', 0, 0, 0, 0, 0, 0, 0, 9, 'Z', 'Z'}),
         "[Error 502] Batch row " + sRow +
             " bound parameter 2 type BIGINT (600) differs from batch row 1 type INTEGER (496)"},
        {"fewer values", withText({'Z', 'Z'}),
         "[Error 501] Batch row 1 bound parameter count 2 differs from batch row " + sRow +
             " bound parameter count 1"},
    };
    for (const auto& c : cases) {
        const auto [sError, uRows] = createRows(uConn, kLoad, c.bind);
        EXPECT_NE(firstLine(sError).find(c.sError), std::string::npos)
            << c.sName << ": " << sError.substr(0, 600);
        EXPECT_FALSE(anyLoadRequest(m_peer->messages())) << c.sName;
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM l"), "0");
    closeConnection(uConn);
}

// A cancel while a large batch is checked or converted ends the call as a
// cancel before anything was sent: a plain batch and a load alike, the
// cancel made while the rows are checked (the last row's fault is one of
// the check's) or converted (the last row's fault is one of the
// conversion's, or the load's plan), read as 530 and not caused by the last
// row's fault, which a check or conversion gone on to the end would find.
TEST_F(ExportedBulk, ACancelWhileALargeBatchIsConvertedEndsItBeforeAnythingIsSent) {
    // Long enough that a cancel lands while the rows are checked, also on a
    // loaded machine.
    constexpr int N = 1000000;
    Bytes good = bindRows(1, N - 1);
    good.pop_back();  // the final 'Z'
    Bytes last;
    norvex::test::putTaggedText(last, "v1000000");
    const auto withLast = [&](std::initializer_list<uint8_t> more) {
        Bytes b = good;
        b.insert(b.end(), last.begin(), last.end());
        b.insert(b.end(), more);
        return b;
    };
    const Bytes badTag = withLast({'Q', 'Z', 'Z'});
    const Bytes otherType = withLast({'L', 0, 0, 0, 0, 0, 0, 0, 9, 'Z', 'Z'});
    // The load's plan comes once its sessions logged on: the cancel waits
    // for that, or it would end the logons instead.
    const struct {
        const char* sName;
        const std::string& sText;
        const Bytes& bind;
        bool bAfterLogons;
    } cases[] = {{"plain batch, check", kInsert, badTag, false},
                 {"plain batch, conversion", kInsert, otherType, false},
                 {"load, check", kLoad, badTag, false},
                 {"load, plan", kLoad, otherType, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sName);
        const unsigned long long uConn = connect(",\"sessions\":\"2\"");
        ASSERT_NE(uConn, 0u);
        const size_t nBefore = m_peer->messagesOfKind(norvex::testpeer::PEER_KIND_START).size();
        const size_t nLogonsBefore = m_bulk->stats().nLoadLogons;
        auto request =
            std::async(std::launch::async, [&] { return createRows(uConn, c.sText, c.bind); });
        const auto tEnd = std::chrono::steady_clock::now() + WAIT_BOUND;
        while (c.bAfterLogons && m_bulk->stats().nLoadLogons < nLogonsBefore + 2 &&
               request.wait_for(1ms) != std::future_status::ready &&
               std::chrono::steady_clock::now() < tEnd) {
        }
        // Cancelled until the call returns: a cancel made before the call
        // took its connection's context reaches only the context after it.
        do {
            char* pcError = nullptr;
            LIBFN(goCancelRequest)(0, uConn, &pcError);
            EXPECT_EQ(pcError, nullptr) << take(pcError);
        } while (request.wait_for(1ms) != std::future_status::ready &&
                 std::chrono::steady_clock::now() < tEnd);
        const std::string sError = finish(request).first;
        EXPECT_NE(firstLine(sError).find("[Error 530]"), std::string::npos)
            << sError.substr(0, 600);
        // Nor caused by the last row's fault.
        EXPECT_EQ(sError.find("row " + std::to_string(N)), std::string::npos)
            << sError.substr(0, 600);
        // A plain batch sends nothing at all; a load has connected its
        // sessions, and begins nothing.
        const auto starts = m_peer->messagesOfKind(norvex::testpeer::PEER_KIND_START);
        if (c.sText == kInsert) {
            EXPECT_EQ(starts.size(), nBefore);
        }
        EXPECT_FALSE(anyLoadRequest(m_peer->messages()));
        const auto st = m_bulk->stats();
        EXPECT_FALSE(
            std::any_of(st.asStatements.begin(), st.asStatements.end(),
                        [](const std::string& s) { return s.starts_with("BEGIN LOADING"); }));
        closeConnection(uConn);
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM l"), "0");
}

// A load refused under TRY runs as a plain batch request with exactly the
// caller's values, short and long texts alike.
TEST_F(ExportedBulk, ARefusedTryLoadSendsTheCallersValues) {
    const unsigned long long uConn = connect(",\"sessions\":\"2\"");
    ASSERT_NE(uConn, 0u);
    Bytes bind;
    std::vector<std::string> asExpected;
    for (int i = 0; i < 3000; ++i) {
        asExpected.push_back("v" + std::to_string(i) + std::string(size_t(i % 150), 'x'));
        norvex::test::putTaggedText(bind, asExpected.back());
        bind.push_back('Z');
    }
    bind.push_back('Z');
    // A constant in the VALUES list: refused for a bulk load.
    const auto [sError, uRows] =
        createRows(uConn, "{fn norvex_try_paraload}INSERT INTO l (a, b) VALUES (?, 7)", bind);
    ASSERT_EQ(sError, "");
    char* pcError = nullptr;
    LIBFN(goCloseRows)(0, uRows, &pcError);
    EXPECT_EQ(pcError, nullptr) << take(pcError);
    EXPECT_EQ(m_bulk->stats().nControlLogons, 0u);
    auto r = m_sql->query("SELECT a FROM l WHERE b = 7 ORDER BY rowid");
    ASSERT_TRUE(r.ok()) << r.error().text();
    std::vector<std::string> asStored;
    for (const auto& row : *r) asStored.push_back(row.at(0));
    EXPECT_EQ(asStored, asExpected);
    closeConnection(uConn);
}

// Two loads beside two exports on one server, round after round: each load
// makes, reads and drops its error tables while the other sessions run
// their statements; a table that one session made is there for the others.
// No call fails, and no descriptor or thread is left.
TEST_F(ExportedBulk, LoadsBesideExportsOnOneServer) {
    constexpr int ROUNDS = 40;
    std::vector<unsigned long long> aConns;
    for (int i = 0; i < 4; ++i) {
        aConns.push_back(connect(",\"sessions\":\"2\""));
        ASSERT_NE(aConns.back(), 0u);
    }
    const ProcessCounts before = settledCounts(aConns.size());
    for (int nRound = 0; nRound < ROUNDS; ++nRound) {
        SCOPED_TRACE("round " + std::to_string(nRound));
        std::vector<std::string> asTables;
        for (const char* sSide : {"a", "b"}) {
            asTables.push_back("lr" + std::to_string(nRound) + sSide);
            ASSERT_TRUE(
                m_sql->exec("CREATE TABLE " + asTables.back() + " (a VARCHAR(20), b INTEGER)")
                    .ok());
        }
        std::vector<std::future<std::string>> aWork;
        for (size_t i = 0; i < 2; ++i) {
            aWork.push_back(std::async(std::launch::async, [&, i] {
                const auto [sError, uRows] = createRows(aConns[i],
                                                        "{fn norvex_require_paraload}INSERT INTO " +
                                                            asTables[i] + " (a, b) VALUES (?, ?)",
                                                        bindRows(1, 50));
                char* pcError = nullptr;
                if (uRows) LIBFN(goCloseRows)(0, uRows, &pcError);
                return sError.empty() ? take(pcError) : sError;
            }));
            aWork.push_back(std::async(std::launch::async, [&, i] {
                const auto [sError, uRows] = createRows(aConns[2 + i], kExport);
                if (!sError.empty()) return sError;
                const Fetched f = fetchGo(uRows);
                char* pcError = nullptr;
                LIBFN(goCloseRows)(0, uRows, &pcError);
                const std::string sClose = take(pcError);
                if (!f.sError.empty()) return f.sError;
                if (f.asRows.size() != size_t(ROW_COUNT)) return std::string("rows missing");
                return sClose;
            }));
        }
        for (auto& work : aWork) {
            ASSERT_EQ(work.wait_for(WAIT_BOUND), std::future_status::ready);
            EXPECT_EQ(work.get(), "");
        }
        for (const std::string& sTable : asTables)
            EXPECT_EQ(scalar("SELECT COUNT(*) FROM " + sTable), "50") << sTable;
    }
    expectCountsBackTo(before, aConns.size());
    for (unsigned long long uConn : aConns) closeConnection(uConn);
}
