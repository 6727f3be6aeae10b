// Connections, requests and rows through the exported functions, against the
// test peer's SQLite: every family's shells, handle errors, fetch counts,
// result sets, metadata bytes and ownership of the returned blocks.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include "PeerFlavors.h"
#include "PeerSql.h"
#include "TestPeer.h"
#include "exported_support.h"
#include "norvexsql.h"
#include "support/CaptureStdout.h"

namespace {

using norvex::test::lib;
using norvex::test::take;

using Bytes = std::vector<uint8_t>;

Bytes takeBlock(void* p, size_t n) {
    Bytes b(static_cast<uint8_t*>(p), static_cast<uint8_t*>(p) + n);
    LIBFN(goFreePointer)(0, p);
    return b;
}

class ExportedRows : public norvex::test::ExportedPeerTest {
  protected:
    unsigned long long connect(uint64_t uLog = 0) {
        // A password, so that a log line that printed it would show.
        return norvex::test::connectWith(params().set("password", "s3cr3t-pw").text(), uLog);
    }

    unsigned long long rows(unsigned long long uConn, const std::string& sText,
                            const Bytes& bind = {'Z'}) {
        auto [sError, uRows] = norvex::test::createRows(uConn, sText, bind);
        EXPECT_EQ(sError, "") << sText;
        return uRows;
    }

    void run(unsigned long long uConn, const std::string& sText) {
        const unsigned long long uRows = rows(uConn, sText);
        char* pcError = nullptr;
        LIBFN(goCloseRows)(0, uRows, &pcError);
        EXPECT_EQ(pcError, nullptr) << take(pcError);
    }
};

Bytes tagS(const std::string& s) {
    Bytes b{'S'};
    for (int i = 7; i >= 0; --i) b.push_back(uint8_t(uint64_t(s.size()) >> (8 * i)));
    b.insert(b.end(), s.begin(), s.end());
    return b;
}

}  // namespace

TEST_F(ExportedRows, ForgedAndClosedHandlesGiveErrorsNeverCrashes) {
    for (unsigned long long h : {0ull, 999999ull}) {
        char* pcError = nullptr;
        LIBFN(goCloseConnection)(0, h, &pcError);
        EXPECT_EQ(take(pcError), std::to_string(h) + " is not a valid connection pool handle");
        LIBFN(goCloseConnection)(0, h, nullptr);
        int nStatus = 7;
        LIBFN(goPingConnection)(0, h, &nStatus);
        EXPECT_EQ(nStatus, 0);
        LIBFN(goCancelRequest)(0, h, &pcError);
        EXPECT_EQ(take(pcError), std::to_string(h) + " is not a valid connection pool handle");
        unsigned long long uRows = 5;
        LIBFN(goCreateRows)
        (0, h, const_cast<char*>("SELECT 1"), 1, const_cast<char*>("Z"), &pcError, &uRows);
        EXPECT_EQ(take(pcError), std::to_string(h) + " is not a valid connection pool handle");
        EXPECT_EQ(uRows, 5u);
        const std::string sRowsErr = std::to_string(h) + " is not a valid rows handle";
        void* pBlock = nullptr;
        LIBFN(goFetchRow)(0, h, &pcError, nullptr, &pBlock);
        EXPECT_EQ(take(pcError), sRowsErr);
        LIBFN(goResultMetaData)(0, h, &pcError, nullptr, nullptr, nullptr, nullptr, &pBlock);
        EXPECT_EQ(take(pcError), sRowsErr);
        char cAvail = '?';
        LIBFN(goNextResult)(0, h, &pcError, &cAvail);
        EXPECT_EQ(take(pcError), sRowsErr);
        EXPECT_EQ(cAvail, '?');
        LIBFN(goCloseRows)(0, h, &pcError);
        EXPECT_EQ(take(pcError), sRowsErr);
        int nPosix = 9;
        LIBFN(goResultPOSIXlt)(0, h, &pcError, &nPosix);
        EXPECT_EQ(take(pcError), sRowsErr);
        EXPECT_EQ(nPosix, 9);
        long long nBytes = -1;
        LIBFN(jsgoFetchRow)(0, h, &pcError, &nBytes, &pBlock, 5);
        EXPECT_EQ(take(pcError), sRowsErr);
        // rgo with a desired count of 0 writes nothing at all, whatever the handle.
        unsigned long long uLog = 0, uH = h, uErr = 77;
        int nErr = 77;
        const uint8_t zero[8] = {};
        LIBFN(rgoFetchRows)
        (&uLog, &uH, &nErr, &uErr, nullptr, const_cast<uint8_t*>(zero), nullptr, &pBlock);
        EXPECT_EQ(nErr, 77);
        LIBFN(rgoCloseRows)(&uLog, &uH, &nErr, &uErr);
        ASSERT_EQ(size_t(nErr), sRowsErr.size() + 1);
        std::string sBuf(size_t(nErr), '\0');
        void* pDest = sBuf.data();
        LIBFN(rgoFreeCharPointer)(&uLog, &nErr, &uErr, &pDest);
        EXPECT_EQ(sBuf.c_str(), sRowsErr);
    }
}

TEST_F(ExportedRows, CreateInsertSelectFetchAndClose) {
    const unsigned long long uConn = connect();
    ASSERT_NE(uConn, 0u);
    int nStatus = 0;
    LIBFN(goPingConnection)(0, uConn, &nStatus);
    EXPECT_EQ(nStatus, 1);
    run(uConn, "CREATE TABLE t (i INTEGER, v VARCHAR(20))");
    run(uConn, "INSERT INTO t VALUES (1, 'one')");
    run(uConn, "INSERT INTO t VALUES (2, 'two')");
    run(uConn, "INSERT INTO t VALUES (3, NULL)");

    const unsigned long long uRows = rows(uConn, "SELECT i, v FROM t ORDER BY i");
    char* pcError = nullptr;
    unsigned long long uCount = 99;
    unsigned short uType = 0;
    char* pcName = nullptr;
    int nMeta = 0;
    void* pMeta = nullptr;
    LIBFN(goResultMetaData)(0, uRows, &pcError, &uCount, &uType, &pcName, &nMeta, &pMeta);
    ASSERT_EQ(pcError, nullptr) << take(pcError);
    EXPECT_FALSE(take(pcName).empty());
    const Bytes meta = takeBlock(pMeta, size_t(nMeta));
    ASSERT_GT(meta.size(), 1u);
    EXPECT_EQ(meta.back(), 'Z');
    const Bytes nameI = tagS("i");
    EXPECT_TRUE(std::equal(nameI.begin(), nameI.end(), meta.begin()));

    // One row per goFetchRow: I + 4 bytes, then S + len8 + text, then Z.
    std::vector<Bytes> got;
    for (int i = 0; i < 5; ++i) {
        void* pRow = nullptr;
        int nRow = 0;
        LIBFN(goFetchRow)(0, uRows, &pcError, &nRow, &pRow);
        ASSERT_EQ(pcError, nullptr) << take(pcError);
        if (!pRow) break;
        got.push_back(takeBlock(pRow, size_t(nRow)));
    }
    ASSERT_EQ(got.size(), 3u);
    Bytes want1 = {'I', 0, 0, 0, 1};
    const Bytes s1 = tagS("one");
    want1.insert(want1.end(), s1.begin(), s1.end());
    want1.push_back('Z');
    EXPECT_EQ(got[0], want1);
    EXPECT_EQ(got[2].back(), 'Z');
    EXPECT_EQ(got[2][got[2].size() - 2], 'N');
    // After the end the result set is closed: metadata fails, closing succeeds once.
    LIBFN(goResultMetaData)(0, uRows, &pcError, &uCount, nullptr, nullptr, &nMeta, &pMeta);
    EXPECT_NE(pcError, nullptr);
    take(pcError);
    pcError = nullptr;
    LIBFN(goCloseRows)(0, uRows, &pcError);
    EXPECT_EQ(pcError, nullptr) << take(pcError);
    LIBFN(goCloseRows)(0, uRows, &pcError);
    EXPECT_EQ(take(pcError), std::to_string(uRows) + " is not a valid rows handle");

    // jsgo in blocks of two: 2 rows + Z, then 1 row + Z, then nothing.
    const unsigned long long uRows2 = rows(uConn, "SELECT i FROM t ORDER BY i");
    long long nBytes = 0;
    void* pBlock = nullptr;
    LIBFN(jsgoFetchRow)(0, uRows2, &pcError, &nBytes, &pBlock, 2);
    ASSERT_EQ(pcError, nullptr);
    EXPECT_EQ(takeBlock(pBlock, size_t(nBytes)),
              (Bytes{'I', 0, 0, 0, 1, 'Z', 'I', 0, 0, 0, 2, 'Z', 'Z'}));
    LIBFN(jsgoFetchRow)(0, uRows2, &pcError, &nBytes, &pBlock, 2);
    EXPECT_EQ(takeBlock(pBlock, size_t(nBytes)), (Bytes{'I', 0, 0, 0, 3, 'Z', 'Z'}));
    pBlock = nullptr;
    LIBFN(jsgoFetchRow)(0, uRows2, &pcError, &nBytes, &pBlock, 2);
    EXPECT_EQ(pBlock, nullptr);
    LIBFN(jsgoCloseRows)(0, uRows2, &pcError);

    // rgo: little-endian values, all rows at once.
    const unsigned long long uRows3 = rows(uConn, "SELECT i FROM t ORDER BY i");
    unsigned long long uLog = 0, uH = uRows3, uErr = 1;
    int nErr = 1;
    long long nRowCount = 0, nRBytes = 0;
    const uint8_t all[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    LIBFN(rgoFetchRows)
    (&uLog, &uH, &nErr, &uErr, &nRowCount, const_cast<uint8_t*>(all), &nRBytes, &pBlock);
    EXPECT_EQ(nErr, 0);
    EXPECT_EQ(uErr, 0u);
    EXPECT_EQ(nRowCount, 3);
    Bytes r(static_cast<size_t>(nRBytes));
    unsigned long long uPtr = reinterpret_cast<uintptr_t>(pBlock);
    int nR = int(nRBytes);
    LIBFN(rgoFreeRawPointer)(&uLog, &nR, &uPtr, r.data());
    EXPECT_EQ(r, (Bytes{'I', 1, 0, 0, 0, 'Z', 'I', 2, 0, 0, 0, 'Z', 'I', 3, 0, 0, 0, 'Z', 'Z'}));
    LIBFN(rgoCloseRows)(&uLog, &uH, &nErr, &uErr);

    LIBFN(goCloseConnection)(0, uConn, &pcError);
    EXPECT_EQ(pcError, nullptr) << take(pcError);
    LIBFN(goCloseConnection)(0, uConn, &pcError);
    EXPECT_EQ(take(pcError), std::to_string(uConn) + " is not a valid connection pool handle");
}

TEST_F(ExportedRows, BoundValuesTwoResultSetsAndTheLogHasNoPassword) {
    std::string sLog = norvex::test::captureStdout([&] {
        const unsigned long long uConn = connect(15);
        ASSERT_NE(uConn, 0u);
        run(uConn, "CREATE TABLE b (i INTEGER, v VARCHAR(20), d DECIMAL(6,2))");
        // One row with a bound DECIMAL.
        Bytes bind = {'M'};
        const Bytes price = tagS("12.50");
        bind.insert(bind.end(), price.begin() + 1, price.end());
        bind.push_back('Z');
        bind.push_back('Z');
        const unsigned long long uIns = rows(uConn, "INSERT INTO b VALUES (42, 'bound', ?)", bind);
        char* pcError = nullptr;
        LIBFN(goCloseRows)(0, uIns, &pcError);
        const unsigned long long uRows = rows(uConn, "SELECT v FROM b; SELECT i FROM b");
        void* pRow = nullptr;
        int nRow = 0;
        LIBFN(goFetchRow)(15, uRows, &pcError, &nRow, &pRow);
        ASSERT_NE(pRow, nullptr);
        const Bytes row1 = takeBlock(pRow, size_t(nRow));
        Bytes want = tagS("bound");
        want.push_back('Z');
        EXPECT_EQ(row1, want);
        char cAvail = 0;
        LIBFN(goNextResult)(0, uRows, &pcError, &cAvail);
        EXPECT_EQ(cAvail, 'Y');
        LIBFN(goFetchRow)(0, uRows, &pcError, &nRow, &pRow);
        ASSERT_NE(pRow, nullptr);
        EXPECT_EQ(takeBlock(pRow, size_t(nRow)), (Bytes{'I', 0, 0, 0, 42, 'Z'}));
        LIBFN(goNextResult)(0, uRows, &pcError, &cAvail);
        EXPECT_EQ(cAvail, 'N');
        const unsigned long long uDec = rows(uConn, "SELECT d FROM b");
        LIBFN(goFetchRow)(0, uDec, &pcError, &nRow, &pRow);
        ASSERT_NE(pRow, nullptr);
        Bytes wantDec = tagS("12.50");
        wantDec[0] = 'M';
        wantDec.push_back('Z');
        EXPECT_EQ(takeBlock(pRow, size_t(nRow)), wantDec);
        LIBFN(goCloseConnection)(15, uConn, &pcError);
        EXPECT_EQ(pcError, nullptr) << take(pcError);
    });
    EXPECT_NE(sLog.find("NATSIDE-TRACE"), std::string::npos);
    EXPECT_EQ(sLog.find("s3cr3t-pw"), std::string::npos) << "password in the log";
}

// A caller's text may not name a rows handle: the exported layer holds the
// rows object of each request itself. Such a text is refused before anything
// is sent, so a write in it never runs (and cannot be reported as failed
// after it ran), and an open result whose handle it names stays as it was.
TEST_F(ExportedRows, ARowsHandleInTheCallersTextIsRefusedBeforeAnythingIsSent) {
    const unsigned long long uConn = connect();
    ASSERT_NE(uConn, 0u);
    run(uConn, "CREATE TABLE h (i INTEGER)");
    run(uConn, "INSERT INTO h VALUES (1)");
    run(uConn, "INSERT INTO h VALUES (3)");
    const unsigned long long uOpen = rows(uConn, "SELECT i FROM h ORDER BY i");
    void* pRow = nullptr;
    int nRow = 0;
    char* pcError = nullptr;
    LIBFN(goFetchRow)(0, uOpen, &pcError, &nRow, &pRow);
    ASSERT_EQ(pcError, nullptr) << take(pcError);
    ASSERT_NE(pRow, nullptr);
    EXPECT_EQ(takeBlock(pRow, size_t(nRow)), (Bytes{'I', 0, 0, 0, 1, 'Z'}));

    const std::string sRefused =
        "Escape function NORVEX_ROWS_HANDLE cannot be used in a request: the driver gives each "
        "request its own rows handle";
    namespace tp = norvex::testpeer;
    const std::string sOpen = std::to_string(uOpen);
    for (const std::string& sText : {
             std::string("{fn norvex_rows_handle(999)}INSERT INTO h VALUES (2)"),
             "INSERT INTO h VALUES (2){fn norvex_rows_handle(" + sOpen + ")}",
             "{fn norvex_rows_handle(" + sOpen + ")}SELECT 2",
             "{fn norvex_nativesql}{fn norvex_rows_handle(" + sOpen + ")}SELECT 2",
         }) {
        const size_t nStarts = m_peer.peer->messagesOfKind(tp::PEER_KIND_START).size();
        const auto [sError, uRows] = norvex::test::createRows(uConn, sText);
        EXPECT_NE(sError.find(sRefused), std::string::npos) << sText << ": " << sError;
        EXPECT_EQ(m_peer.peer->messagesOfKind(tp::PEER_KIND_START).size(), nStarts) << sText;
        // The handle drawn for the refused request names nothing.
        LIBFN(goCloseRows)(0, uRows, &pcError);
        EXPECT_EQ(take(pcError), std::to_string(uRows) + " is not a valid rows handle");
    }

    // The open result goes on where it stood, with its own rows and activity.
    unsigned long long uCount = 0;
    LIBFN(goResultMetaData)(0, uOpen, &pcError, &uCount, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(pcError, nullptr) << take(pcError);
    EXPECT_EQ(uCount, 2u);
    LIBFN(goFetchRow)(0, uOpen, &pcError, &nRow, &pRow);
    ASSERT_EQ(pcError, nullptr) << take(pcError);
    ASSERT_NE(pRow, nullptr);
    EXPECT_EQ(takeBlock(pRow, size_t(nRow)), (Bytes{'I', 0, 0, 0, 3, 'Z'}));
    pRow = nullptr;
    LIBFN(goFetchRow)(0, uOpen, &pcError, &nRow, &pRow);
    EXPECT_EQ(pcError, nullptr) << take(pcError);
    EXPECT_EQ(pRow, nullptr);
    LIBFN(goCloseRows)(0, uOpen, &pcError);
    EXPECT_EQ(pcError, nullptr) << take(pcError);

    // Nothing of the refused INSERTs reached the table.
    const unsigned long long uCheck = rows(uConn, "SELECT COUNT(*) FROM h WHERE i = 2");
    LIBFN(goFetchRow)(0, uCheck, &pcError, &nRow, &pRow);
    ASSERT_EQ(pcError, nullptr) << take(pcError);
    ASSERT_NE(pRow, nullptr);
    const Bytes count = takeBlock(pRow, size_t(nRow));
    ASSERT_GE(count.size(), 2u);
    EXPECT_EQ(count[count.size() - 2], 0) << "a refused INSERT ran";
    EXPECT_EQ(norvex::test::closeConnection(uConn), "");
}

// Closing rows whose spool the server holds sends a Cancel and waits for its
// answer, at most the Logoff's bound when no request bounds it. A cancel of
// the connection's request meanwhile ends that wait, as it ends the
// request's own: a wrapper that gives up on a server stuck in the close is
// not held for the bound.
TEST_F(ExportedRows, ACancelEndsTheCloseOfRowsThatWaitsOnTheServer) {
    namespace tp = norvex::testpeer;
    // The server reads the Cancel and never answers it.
    ASSERT_NO_FATAL_FAILURE(norvex::test::serveBigTableWithSilentCancel(m_peer));
    // A Logoff's bound far beyond the wait below: only the cancel can end the close.
    const unsigned long long uConn = norvex::test::connectWith(
        params().set("max_message_body", "8000").set("logon_timeout", "900").text());
    ASSERT_NE(uConn, 0u);
    const unsigned long long uRows = rows(uConn, "SELECT x FROM big ORDER BY x");
    ASSERT_NE(uRows, 0u);
    auto closing = std::async(std::launch::async, [&] {
        char* pcError = nullptr;
        LIBFN(goCloseRows)(0, uRows, &pcError);
        return take(pcError);
    });
    const auto cancelArrived = [](const std::vector<tp::PeerMessage>& v) {
        return std::any_of(v.begin(), v.end(), [](const tp::PeerMessage& m) {
            return m.uKind == tp::PEER_KIND_CONTINUE && m.findParcel(tp::F_CANCEL);
        });
    };
    EXPECT_TRUE(m_peer.peer->waitFor(cancelArrived, std::chrono::seconds(60)));
    char* pcError = nullptr;
    LIBFN(goCancelRequest)(0, uConn, &pcError);
    EXPECT_EQ(pcError, nullptr) << take(pcError);
    if (closing.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the close did not end at the cancel";
        m_peer.peer->stop();  // ends the close's wait
    }
    // The caller's cancel ended the close: it reports the cancel.
    const std::string sError = closing.get();
    EXPECT_NE(sError.find("[Error 530]"), std::string::npos) << sError;
    (void)norvex::test::closeConnection(uConn);
}

namespace {

// The text of each NATSIDE TRACE line of a captured log, in order.
std::vector<std::string> traceLines(const std::string& sLog) {
    static const std::regex re(R"(NATSIDE-TRACE \S+:\d+ ([^\n]*))");
    std::vector<std::string> as;
    for (std::sregex_iterator it(sLog.begin(), sLog.end(), re), end; it != end; ++it)
        as.push_back((*it)[1]);
    return as;
}

std::string hexAddress(const void* p) {
    char ac[32];
    std::snprintf(ac, sizeof ac, "0x%llx", static_cast<unsigned long long>(uintptr_t(p)));
    return ac;
}

}  // namespace

// A bind buffer of the lone 'Z' (no row) gets the check's TIMING and DEBUG
// lines before the rows handle's, as a buffer with a row does; buffers that
// are not the lone 'Z' fail as the check says.
TEST_F(ExportedRows, ABufferOfNoRowIsCheckedAndLoggedAsAnyOther) {
    const unsigned long long uConn = connect();
    run(uConn, "CREATE TABLE nb (i INTEGER)");
    constexpr uint64_t LOG_DEBUG_TIMING = 2 | 8;
    // The lines of the check come before the rows handle's, with the rows bound.
    const auto logOf = [&](const std::string& sText, const Bytes& bind) {
        unsigned long long uRows = 0;
        const std::string sLog = norvex::test::captureStdout([&] {
            char* pcError = nullptr;
            LIBFN(goCreateRows)
            (LOG_DEBUG_TIMING, uConn, const_cast<char*>(sText.c_str()), bind.size(),
             const_cast<uint8_t*>(bind.data()), &pcError, &uRows);
            EXPECT_EQ(pcError, nullptr) << take(pcError);
        });
        LIBFN(goCloseRows)(0, uRows, nullptr);
        return sLog;
    };
    const struct {
        const char* sText;
        Bytes bind;
        const char* sCount;
    } aLogged[] = {
        {"SELECT 1", {'Z'}, "createRows bound row count 0\n"},
        {"INSERT INTO nb VALUES (?)",
         {'I', 0, 0, 0, 7, 'Z', 'Z'},
         "createRows bound row count 1\n"},
    };
    for (const auto& c : aLogged) {
        const std::string sLog = logOf(c.sText, c.bind);
        const size_t iTiming = sLog.find("createRows deserialize bind values took ");
        const size_t iCount = sLog.find(c.sCount);
        const size_t iHandle = sLog.find("goCreateRows uRowsHandle=");
        EXPECT_NE(iTiming, std::string::npos) << c.sText << "\n" << sLog;
        EXPECT_NE(iCount, std::string::npos) << c.sText << "\n" << sLog;
        EXPECT_LT(iTiming, iCount) << c.sText;
        EXPECT_LT(iCount, iHandle) << c.sText;
    }
    // Buffers that are not the lone 'Z' fail as the check says, before
    // anything is sent.
    const struct {
        Bytes bind;
        const char* sError;
    } aRefused[] = {
        {{}, "The bind value buffer is empty: it must end with 'Z'"},
        {{'Z', 'Z'}, "1 bytes follow the 'Z' that ends the bind buffer"},
        {{'Y'}, "Bind row 1"},
    };
    for (const auto& c : aRefused) {
        const auto [sError, uRows] = norvex::test::createRows(uConn, "SELECT 1", c.bind);
        EXPECT_NE(sError.find(c.sError), std::string::npos) << sError;
    }
    LIBFN(goCloseConnection)(0, uConn, nullptr);
}

// Every exported function with the TRACE bit on writes exactly the enter and
// leave lines of the layer's table; a jsgo or rgo function that runs its go
// twin's operation writes its own lines around that operation's, and request
// creation's lines are its own. An expected line ending in "*" is a prefix
// (the connection parameters, redacted).
TEST_F(ExportedRows, EveryExportedFunctionWritesItsTableLines) {
    std::string sParams = params().text();
    char* pcParams = sParams.data();
    char acVersion[] = "test-1.0";
    char* pcVersion = acVersion;
    unsigned long long uLog = 1;
    char* pcError = nullptr;
    int nErr = 0;
    unsigned long long uErr = 0;
    unsigned long long uConn = 0, uConn2 = 0, uConn3 = 0;
    unsigned long long uRows = 0, uRows2 = 0, uRows3 = 0;
    std::string sSelect = "SELECT 1 AS i";
    char* pcSelect = sSelect.data();
    Bytes bind = {'Z'};
    unsigned long long uBindCount = bind.size();
    void* pBlock = nullptr;
    const auto freeBlock = [&] {
        LIBFN(goFreePointer)(0, pBlock);
        pBlock = nullptr;
    };
    const auto freeError = [&] {
        EXPECT_EQ(pcError, nullptr) << take(pcError);
        pcError = nullptr;
        EXPECT_EQ(nErr, 0);
    };
    const std::string sConnect =
        "> enter goCreateConnection G_sVersionNumber=test-1.0 sConnectParams=*";
    const auto conn = [&](unsigned long long u) { return "uConnHandle=" + std::to_string(u); };
    const auto rows = [&](unsigned long long u) { return "uRowsHandle=" + std::to_string(u); };
    // The go operation's two lines for a handle, with the frame's around them.
    const auto nested = [](const std::string& sEnter, const std::string& sLeave,
                           const std::vector<std::string>& asInner) {
        std::vector<std::string> as{sEnter};
        as.insert(as.end(), asInner.begin(), asInner.end());
        as.push_back(sLeave);
        return as;
    };
    const auto goLines = [](const std::string& sFunction, const std::string& sArg) {
        return std::vector<std::string>{"> enter " + sFunction + " " + sArg,
                                        "< leave " + sFunction + " " + sArg};
    };
    const std::vector<std::string> createConnection = {sConnect, "< leave goCreateConnection"};
    const auto createRows = [&](unsigned long long u) {
        return std::vector<std::string>{
            "> enter createRows " + conn(u) + " sRequestText=" + sSelect,
            "< leave createRows " + conn(u)};
    };
    void* pFreed = nullptr;
    int nFreedBytes = 0;
    struct Case {
        const char* sName;
        std::function<void()> call;
        std::function<std::vector<std::string>()> lines;  // after the call
    };
    const std::vector<Case> aCases = {
        {"goCreateConnection",
         [&] {
             LIBFN(goCreateConnection)(1, pcVersion, pcParams, &pcError, &uConn);
             freeError();
         },
         [&] { return createConnection; }},
        {"jsgoCreateConnection",
         [&] {
             LIBFN(jsgoCreateConnection)(1, pcVersion, pcParams, &pcError, &uConn2);
             freeError();
         },
         [&] {
             return nested("> enter jsgoCreateConnection", "< leave jsgoCreateConnection",
                           createConnection);
         }},
        {"rgoCreateConnection",
         [&] {
             LIBFN(rgoCreateConnection)(&uLog, &pcVersion, &pcParams, &nErr, &uErr, &uConn3);
             freeError();
         },
         [&] {
             return nested("> enter rgoCreateConnection", "< leave rgoCreateConnection",
                           createConnection);
         }},
        {"goPingConnection",
         [&] {
             int n = 0;
             LIBFN(goPingConnection)(1, uConn, &n);
         },
         [&] { return goLines("goPingConnection", conn(uConn)); }},
        {"jsgoPingConnection",
         [&] {
             int n = 0;
             LIBFN(jsgoPingConnection)(1, uConn, &n);
         },
         [&] {
             return nested("> enter jsgoPingConnection", "< leave jsgoPingConnection",
                           goLines("goPingConnection", conn(uConn)));
         }},
        {"rgoPingConnection",
         [&] {
             int n = 0;
             LIBFN(rgoPingConnection)(&uLog, &uConn, &n);
         },
         [&] {
             return nested("> enter rgoPingConnection " + conn(uConn),
                           "< leave rgoPingConnection " + conn(uConn),
                           goLines("goPingConnection", conn(uConn)));
         }},
        {"goCreateRows",
         [&] {
             LIBFN(goCreateRows)(1, uConn, pcSelect, 1, bind.data(), &pcError, &uRows);
             freeError();
         },
         [&] { return createRows(uConn); }},
        {"jsgoCreateRows",
         [&] {
             LIBFN(jsgoCreateRows)(1, uConn, pcSelect, 1, bind.data(), &pcError, &uRows2);
             freeError();
         },
         [&] {
             return nested("> enter jsgoCreateRows", "< leave jsgoCreateRows", createRows(uConn));
         }},
        {"rgoCreateRows",
         [&] {
             LIBFN(rgoCreateRows)
             (&uLog, &uConn, &pcSelect, &uBindCount, bind.data(), &nErr, &uErr, &uRows3);
             freeError();
         },
         [&] {
             return nested("> enter rgoCreateRows " + conn(uConn),
                           "< leave rgoCreateRows " + conn(uConn), createRows(uConn));
         }},
        {"goResultMetaData",
         [&] {
             LIBFN(goResultMetaData)
             (1, uRows, &pcError, nullptr, nullptr, nullptr, nullptr, &pBlock);
             freeError();
             freeBlock();
         },
         [&] { return goLines("goResultMetaData", rows(uRows)); }},
        {"jsgoResultMetaData",
         [&] {
             LIBFN(jsgoResultMetaData)(1, uRows, &pcError, nullptr, nullptr, &pBlock);
             freeError();
             freeBlock();
         },
         [&] {
             return nested("> enter jsgoResultMetaData", "< leave jsgoResultMetaData",
                           goLines("goResultMetaData", rows(uRows)));
         }},
        {"rgoResultMetaData",
         [&] {
             LIBFN(rgoResultMetaData)(&uLog, &uRows, &nErr, &uErr, nullptr, nullptr, &pBlock);
             freeError();
             freeBlock();
         },
         [&] {
             return nested("> enter rgoResultMetaData " + rows(uRows),
                           "< leave rgoResultMetaData " + rows(uRows),
                           goLines("goResultMetaData", rows(uRows)));
         }},
        {"goResultPOSIXlt",
         [&] {
             int n = 0;
             LIBFN(goResultPOSIXlt)(1, uRows, &pcError, &n);
             freeError();
         },
         [&] { return goLines("goResultPOSIXlt", rows(uRows)); }},
        {"rgoResultPOSIXlt",
         [&] {
             int n = 0;
             LIBFN(rgoResultPOSIXlt)(&uLog, &uRows, &nErr, &uErr, &n);
             freeError();
         },
         [&] {
             return nested("> enter rgoResultPOSIXlt " + rows(uRows),
                           "< leave rgoResultPOSIXlt " + rows(uRows),
                           goLines("goResultPOSIXlt", rows(uRows)));
         }},
        {"goFetchRow",
         [&] {
             int n = 0;
             LIBFN(goFetchRow)(1, uRows, &pcError, &n, &pBlock);
             freeError();
             freeBlock();
         },
         [&] { return goLines("goFetchRow", rows(uRows)); }},
        {"jsgoFetchRow",
         [&] {
             long long n = 0;
             LIBFN(jsgoFetchRow)(1, uRows2, &pcError, &n, &pBlock, -1);
             freeError();
             freeBlock();
         },
         [&] { return goLines("jsgoFetchRow", rows(uRows2)); }},
        {"rgoFetchRows",
         [&] {
             long long nCount = 0, nBytes = 0;
             const uint8_t abyFive[8] = {0, 0, 0, 0, 0, 0, 0, 5};
             LIBFN(rgoFetchRows)
             (&uLog, &uRows3, &nErr, &uErr, &nCount, const_cast<uint8_t*>(abyFive), &nBytes,
              &pBlock);
             freeError();
             freeBlock();
         },
         [&] {
             return std::vector<std::string>{
                 "> enter rgoFetchRows " + rows(uRows3),
                 "< leave rgoFetchRows " + rows(uRows3) + " nRowCount=5"};
         }},
        {"goNextResult",
         [&] {
             char c = 0;
             LIBFN(goNextResult)(1, uRows, &pcError, &c);
             freeError();
         },
         [&] { return goLines("goNextResult", rows(uRows)); }},
        {"jsgoNextResult",
         [&] {
             char c = 0;
             LIBFN(jsgoNextResult)(1, uRows2, &pcError, &c);
             freeError();
         },
         [&] {
             return nested("> enter jsgoNextResult", "< leave jsgoNextResult",
                           goLines("goNextResult", rows(uRows2)));
         }},
        {"rgoNextResult",
         [&] {
             char ac[2] = "?";
             char* pc = ac;
             LIBFN(rgoNextResult)(&uLog, &uRows3, &nErr, &uErr, &pc);
             freeError();
         },
         [&] {
             return nested("> enter rgoNextResult " + rows(uRows3),
                           "< leave rgoNextResult " + rows(uRows3),
                           goLines("goNextResult", rows(uRows3)));
         }},
        {"goCloseRows",
         [&] {
             LIBFN(goCloseRows)(1, uRows, &pcError);
             freeError();
         },
         [&] { return goLines("goCloseRows", rows(uRows)); }},
        {"jsgoCloseRows",
         [&] {
             LIBFN(jsgoCloseRows)(1, uRows2, &pcError);
             freeError();
         },
         [&] {
             return nested("> enter jsgoCloseRows", "< leave jsgoCloseRows",
                           goLines("goCloseRows", rows(uRows2)));
         }},
        {"rgoCloseRows",
         [&] {
             LIBFN(rgoCloseRows)(&uLog, &uRows3, &nErr, &uErr);
             freeError();
         },
         [&] {
             return nested("> enter rgoCloseRows " + rows(uRows3),
                           "< leave rgoCloseRows " + rows(uRows3),
                           goLines("goCloseRows", rows(uRows3)));
         }},
        {"goCancelRequest",
         [&] {
             LIBFN(goCancelRequest)(1, uConn, &pcError);
             freeError();
         },
         [&] { return goLines("goCancelRequest", conn(uConn)); }},
        {"jsgoCancelRequest",
         [&] {
             LIBFN(jsgoCancelRequest)(1, uConn, &pcError);
             freeError();
         },
         [&] {
             return nested("> enter jsgoCancelRequest", "< leave jsgoCancelRequest",
                           goLines("goCancelRequest", conn(uConn)));
         }},
        {"goGetRandomBytes",
         [&] {
             LIBFN(goGetRandomBytes)(1, 4, &pcError, &pBlock);
             freeError();
             freeBlock();
         },
         [&] {
             return std::vector<std::string>{"> enter goGetRandomBytes nRandomByteCount=4",
                                             "< leave goGetRandomBytes"};
         }},
        {"rgoGetRandomBytes",
         [&] {
             int nCount = 4;
             LIBFN(rgoGetRandomBytes)(&uLog, &nCount, &nErr, &uErr, &pBlock);
             freeError();
             pFreed = pBlock;
             nFreedBytes = 4;
         },
         [&] {
             return nested(
                 "> enter rgoGetRandomBytes nRandomByteCount=4", "< leave rgoGetRandomBytes",
                 {"> enter goGetRandomBytes nRandomByteCount=4", "< leave goGetRandomBytes"});
         }},
        {"rgoFreeRawPointer",
         [&] {
             unsigned char ac[4];
             unsigned long long uPtr = reinterpret_cast<uintptr_t>(pFreed);
             LIBFN(rgoFreeRawPointer)(&uLog, &nFreedBytes, &uPtr, ac);
             pBlock = nullptr;
         },
         [&] {
             const std::string sP = hexAddress(pFreed);
             return nested("> enter rgoFreeRawPointer pSource=" + sP + " nByteCount=4",
                           "< leave rgoFreeRawPointer", goLines("goFreePointer", "p=" + sP));
         }},
        {"goCombineJSON",
         [&] {
             char* pcCombined = nullptr;
             LIBFN(goCombineJSON)(pcParams, pcParams, &pcError, &pcCombined);
             freeError();
             LIBFN(goFreePointer)(0, pcCombined);
         },
         [&] { return std::vector<std::string>{}; }},
        {"rgoCombineJSON",
         [&] {
             unsigned long long uPtr = 0;
             LIBFN(rgoCombineJSON)(&pcParams, &pcParams, &nErr, &uErr, &nFreedBytes, &uPtr);
             freeError();
             pFreed = reinterpret_cast<void*>(uintptr_t(uPtr));
         },
         [&] { return std::vector<std::string>{}; }},
        {"rgoFreeCharPointer",
         [&] {
             std::string sDest(size_t(nFreedBytes), '\0');
             char* pcDest = sDest.data();
             unsigned long long uPtr = reinterpret_cast<uintptr_t>(pFreed);
             LIBFN(rgoFreeCharPointer)
             (&uLog, &nFreedBytes, &uPtr, reinterpret_cast<void**>(&pcDest));
         },
         [&] {
             const std::string sP = hexAddress(pFreed);
             return nested("> enter rgoFreeCharPointer pSource=" + sP +
                               " nByteCount=" + std::to_string(nFreedBytes),
                           "< leave rgoFreeCharPointer", goLines("goFreePointer", "p=" + sP));
         }},
        {"goParseParams",
         [&] {
             unsigned long long u = 0;
             LIBFN(goParseParams)(pcParams, &pcError, &u);
             freeError();
         },
         [&] { return std::vector<std::string>{}; }},
        {"jsgoParseParams",
         [&] {
             unsigned long long u = 0;
             LIBFN(jsgoParseParams)(pcParams, &pcError, &u);
             freeError();
         },
         [&] { return std::vector<std::string>{}; }},
        {"rgoParseParams",
         [&] {
             unsigned long long u = 0;
             int n = 0;
             LIBFN(rgoParseParams)(&pcParams, &nErr, &uErr, &u, &n);
             freeError();
         },
         [&] { return std::vector<std::string>{}; }},
        {"goFreePointer",
         [&] {
             LIBFN(goFreePointer)
             (1, nullptr);
         },
         [&] { return goLines("goFreePointer", "p=0x0"); }},
        {"jsgoFreePointer",
         [&] {
             LIBFN(jsgoFreePointer)
             (1, nullptr);
         },
         [&] {
             return nested("> enter jsgoFreePointer", "< leave jsgoFreePointer",
                           goLines("goFreePointer", "p=0x0"));
         }},
        {"goCloseConnection",
         [&] {
             LIBFN(goCloseConnection)(1, uConn, &pcError);
             freeError();
         },
         [&] { return goLines("goCloseConnection", conn(uConn)); }},
        {"jsgoCloseConnection",
         [&] {
             LIBFN(jsgoCloseConnection)(1, uConn2, &pcError);
             freeError();
         },
         [&] {
             return nested("> enter jsgoCloseConnection", "< leave jsgoCloseConnection",
                           goLines("goCloseConnection", conn(uConn2)));
         }},
        {"rgoCloseConnection",
         [&] {
             LIBFN(rgoCloseConnection)(&uLog, &uConn3, &nErr, &uErr);
             freeError();
         },
         [&] {
             return nested("> enter rgoCloseConnection " + conn(uConn3),
                           "< leave rgoCloseConnection " + conn(uConn3),
                           goLines("goCloseConnection", conn(uConn3)));
         }},
    };
    EXPECT_EQ(aCases.size(), 39u);  // every exported function once
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        const std::vector<std::string> asGot = traceLines(norvex::test::captureStdout(c.call));
        const std::vector<std::string> asWant = c.lines();
        ASSERT_EQ(asGot.size(), asWant.size()) << ::testing::PrintToString(asGot);
        for (size_t i = 0; i < asWant.size(); ++i) {
            const std::string& sWant = asWant[i];
            if (!sWant.empty() && sWant.back() == '*') {
                EXPECT_EQ(asGot[i].substr(0, sWant.size() - 1), sWant.substr(0, sWant.size() - 1));
            } else {
                EXPECT_EQ(asGot[i], sWant);
            }
        }
    }
}
