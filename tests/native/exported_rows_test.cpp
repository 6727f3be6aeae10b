// Connections, requests and rows through the exported functions, against the
// test peer's SQLite: every family's shells, handle errors, fetch counts,
// result sets, metadata bytes and ownership of the returned blocks.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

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
        char* pcError = nullptr;
        unsigned long long uConn = 0;
        // A password, so that a log line that printed it would show.
        std::string s = params().set("password", "s3cr3t-pw").text();
        LIBFN(goCreateConnection)(uLog, const_cast<char*>("test-1.0"), s.data(), &pcError, &uConn);
        EXPECT_EQ(pcError, nullptr) << take(pcError);
        return uConn;
    }

    unsigned long long rows(unsigned long long uConn, const std::string& sText,
                            const Bytes& bind = {'Z'}) {
        char* pcError = nullptr;
        unsigned long long uRows = 0;
        LIBFN(goCreateRows)
        (0, uConn, const_cast<char*>(sText.c_str()), bind.size(), const_cast<uint8_t*>(bind.data()),
         &pcError, &uRows);
        EXPECT_EQ(pcError, nullptr) << sText << ": " << take(pcError);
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

// A traced call logs one enter line of the exported layer, naming the
// function the wrapper called, whatever family it belongs to.
TEST_F(ExportedRows, EveryFamilyTracesTheFunctionCalledOnce) {
    unsigned long long uConn = connect();
    ASSERT_NE(uConn, 0u);
    run(uConn, "CREATE TABLE f (i INTEGER)");
    run(uConn, "INSERT INTO f VALUES (7)");
    unsigned long long uLog = 1;
    unsigned long long uRows = 0;
    int nErr = 0;
    unsigned long long uErr = 0;
    char* pcError = nullptr;
    const std::string sSelect = "SELECT i FROM f";
    char* pcSelect = const_cast<char*>(sSelect.c_str());
    Bytes bind = {'Z'};
    unsigned long long uBindCount = bind.size();
    void* pBlock = nullptr;
    long long nBlock = 0;
    const auto freeBlock = [&] {
        LIBFN(goFreePointer)(0, pBlock);
        pBlock = nullptr;
    };
    struct Case {
        const char* sName;
        std::function<void()> call;
    };
    const std::vector<Case> aCases = {
        {"jsgoCreateRows",
         [&] {
             LIBFN(jsgoCreateRows)
             (1, uConn, pcSelect, 1, bind.data(), &pcError, &uRows);
         }},
        {"jsgoFetchRow",
         [&] {
             LIBFN(jsgoFetchRow)(1, uRows, &pcError, &nBlock, &pBlock, -1);
             freeBlock();
         }},
        {"jsgoCloseRows",
         [&] {
             LIBFN(jsgoCloseRows)
             (1, uRows, &pcError);
         }},
        {"rgoCreateRows",
         [&] {
             LIBFN(rgoCreateRows)
             (&uLog, &uConn, &pcSelect, &uBindCount, bind.data(), &nErr, &uErr, &uRows);
         }},
        {"rgoFetchRows",
         [&] {
             long long nCount = 0;
             const uint8_t abyAll[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
             LIBFN(rgoFetchRows)
             (&uLog, &uRows, &nErr, &uErr, &nCount, const_cast<uint8_t*>(abyAll), &nBlock, &pBlock);
             freeBlock();
         }},
        {"rgoCloseRows",
         [&] {
             LIBFN(rgoCloseRows)
             (&uLog, &uRows, &nErr, &uErr);
         }},
        {"jsgoPingConnection",
         [&] {
             int nStatus = 0;
             LIBFN(jsgoPingConnection)(1, uConn, &nStatus);
         }},
        {"rgoGetRandomBytes",
         [&] {
             int nCount = 4;
             LIBFN(rgoGetRandomBytes)(&uLog, &nCount, &nErr, &uErr, &pBlock);
             freeBlock();
         }},
    };
    const std::regex reEnter(R"(> enter ((go|jsgo|rgo)[A-Z]\w*))");
    for (const Case& c : aCases) {
        const std::string sLog = norvex::test::captureStdout(c.call);
        std::vector<std::string> asEntered;
        for (std::sregex_iterator it(sLog.begin(), sLog.end(), reEnter), end; it != end; ++it)
            asEntered.push_back((*it)[1]);
        EXPECT_EQ(asEntered, std::vector<std::string>{c.sName}) << sLog;
        EXPECT_EQ(pcError, nullptr) << c.sName << ": " << take(pcError);
        EXPECT_EQ(nErr, 0) << c.sName;
    }
    LIBFN(goCloseConnection)(0, uConn, &pcError);
}
