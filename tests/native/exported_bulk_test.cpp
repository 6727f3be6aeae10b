// Bulk exports and loads through the exported functions, as a wrapper calls
// them, against the in-process peer with its bulk support: the exported rows
// reach every fetch family once and in block order.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PeerBulkExport.h"
#include "PeerBulkLoad.h"
#include "PeerConfig.h"
#include "exported_support.h"
#include "norvexsql.h"

namespace {

using norvex::test::lib;
using norvex::test::take;
using Bytes = std::vector<uint8_t>;

constexpr int ROW_COUNT = 2500;
const std::string kExport = "{fn norvex_require_paraexport}SELECT a, b FROM t ORDER BY a";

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
        mode.bRecordMessages = false;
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
        auto bulk = norvex::testpeer::PeerBulkLoad::install(*m_peer, m_sql, "bulk", "bulk-pw");
        ASSERT_TRUE(bulk.ok()) << bulk.error().text();
        m_bulk = *bulk;
        norvex::testpeer::PeerExportOptions exp;
        exp.uRowsPerBlock = 999;
        m_export = norvex::testpeer::PeerBulkExport::install(*m_peer, m_bulk, exp);
    }

    unsigned long long connect(const std::string& sExtra = "") {
        const std::string s = norvex::test::ConParamsJson::plain(m_peer->plainPort())
                                  .user("bulk", "bulk-pw")
                                  .raw(sExtra)
                                  .text();
        char* pcError = nullptr;
        unsigned long long uConn = 0;
        LIBFN(goCreateConnection)
        (0, const_cast<char*>("test-1.0"), const_cast<char*>(s.c_str()), &pcError, &uConn);
        EXPECT_EQ(pcError, nullptr) << take(pcError);
        return uConn;
    }

    // The request's error text (empty on success) and its rows handle.
    static std::pair<std::string, unsigned long long> createRows(unsigned long long uConn,
                                                                 const std::string& sText,
                                                                 const Bytes& bind = {'Z'}) {
        char* pcError = nullptr;
        unsigned long long uRows = 0;
        LIBFN(goCreateRows)
        (0, uConn, const_cast<char*>(sText.c_str()), bind.size(), const_cast<uint8_t*>(bind.data()),
         &pcError, &uRows);
        return {pcError ? take(pcError) : std::string(), uRows};
    }

    static void closeConnection(unsigned long long uConn) {
        char* pcError = nullptr;
        LIBFN(goCloseConnection)(0, uConn, &pcError);
        EXPECT_EQ(pcError, nullptr) << take(pcError);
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
