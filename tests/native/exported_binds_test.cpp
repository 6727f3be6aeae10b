// Bound values in the tagged format through goCreateRows: one row of host
// values of every tag a wrapper sends, stored in typed columns of the test
// peer's SQLite and fetched back in the tagged format.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "exported_support.h"
#include "norvexsql.h"
#include "wire/ParcelFlavors.h"

namespace {

using norvex::test::lib;
using norvex::test::take;

using Bytes = std::vector<uint8_t>;

// A tag followed by n bytes of u, most significant first.
Bytes tagged(char cTag, uint64_t u, int n) {
    Bytes b{uint8_t(cTag)};
    for (int i = n - 1; i >= 0; --i) b.push_back(uint8_t(u >> (8 * i)));
    return b;
}

// A tag followed by the 8-byte length and the bytes.
Bytes counted(char cTag, const std::string& s) {
    Bytes b = tagged(cTag, s.size(), 8);
    b.insert(b.end(), s.begin(), s.end());
    return b;
}

Bytes concat(std::initializer_list<Bytes> a) {
    Bytes out;
    for (const Bytes& b : a) out.insert(out.end(), b.begin(), b.end());
    return out;
}

class ExportedBinds : public norvex::test::ExportedPeerTest {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ExportedPeerTest::SetUp());
        char* pcError = nullptr;
        const std::string s = params().text();
        LIBFN(goCreateConnection)
        (0, const_cast<char*>("test-1.0"), const_cast<char*>(s.c_str()), &pcError, &m_uConn);
        ASSERT_EQ(pcError, nullptr) << take(pcError);
    }

    void TearDown() override {
        char* pcError = nullptr;
        if (m_uConn != 0) LIBFN(goCloseConnection)(0, m_uConn, &pcError);
        EXPECT_EQ(pcError, nullptr) << take(pcError);
    }

    // Runs the request and closes its rows; the error text, empty on success.
    std::string exec(const std::string& sText, const Bytes& bind = {'Z'}) {
        const unsigned long long uRows = open(sText, bind);
        if (uRows == 0) return m_sLastError;
        char* pcError = nullptr;
        LIBFN(goCloseRows)(0, uRows, &pcError);
        return take(pcError);
    }

    unsigned long long open(const std::string& sText, const Bytes& bind = {'Z'}) {
        char* pcError = nullptr;
        unsigned long long uRows = 0;
        LIBFN(goCreateRows)
        (0, m_uConn, const_cast<char*>(sText.c_str()), bind.size(),
         const_cast<uint8_t*>(bind.data()), &pcError, &uRows);
        m_sLastError = take(pcError);
        return m_sLastError.empty() ? uRows : 0;
    }

    // The first row of a query, in the tagged format.
    Bytes firstRow(const std::string& sText) { return fetched(sText, false); }
    // Every row of a query, then the final 'Z'.
    Bytes allRows(const std::string& sText) { return fetched(sText, true); }

    Bytes fetched(const std::string& sText, bool bAll) {
        const unsigned long long uRows = open(sText);
        EXPECT_NE(uRows, 0u) << m_sLastError;
        char* pcError = nullptr;
        long long nBytes = 0;
        void* pBlock = nullptr;
        if (bAll) {
            LIBFN(jsgoFetchRow)(0, uRows, &pcError, &nBytes, &pBlock, -1);
        } else {
            int nRow = 0;
            LIBFN(goFetchRow)(0, uRows, &pcError, &nRow, &pBlock);
            nBytes = nRow;
        }
        EXPECT_EQ(pcError, nullptr) << take(pcError);
        Bytes rows;
        if (pBlock) {
            rows.assign(static_cast<uint8_t*>(pBlock), static_cast<uint8_t*>(pBlock) + nBytes);
            LIBFN(goFreePointer)(0, pBlock);
        }
        LIBFN(goCloseRows)(0, uRows, &pcError);
        EXPECT_EQ(pcError, nullptr) << take(pcError);
        return rows;
    }

    unsigned long long m_uConn = 0;
    std::string m_sLastError;
};

// Hexadecimal pairs with a blank between them.
std::string hexOf(const Bytes& b) {
    std::string s;
    for (const uint8_t u : b) {
        if (!s.empty()) s += ' ';
        s += "0123456789abcdef"[u >> 4];
        s += "0123456789abcdef"[u & 15];
    }
    return s;
}

}  // namespace

TEST_F(ExportedBinds, OneRowOfEveryTagIntoTypedColumns) {
    ASSERT_EQ(exec("CREATE TABLE t (i INTEGER, b BIGINT, f FLOAT, v VARCHAR(10), y VARBYTE(10), "
                   "n INTEGER)"),
              "");
    const Bytes bind = concat({tagged('I', 0xFFFFFFFE, 4), tagged('L', 0x8000000000000001, 8),
                               tagged('D', 0x3FF8000000000000, 8), counted('S', "h\xC3\xA9llo"),
                               counted('B', std::string("\x01\x02", 2)), Bytes{'N', 'Z', 'Z'}});
    ASSERT_EQ(exec("INSERT INTO t VALUES (?, ?, ?, ?, ?, ?)", bind), "");
    const Bytes want = concat({tagged('I', 0xFFFFFFFE, 4), tagged('L', 0x8000000000000001, 8),
                               tagged('D', 0x3FF8000000000000, 8), counted('S', "h\xC3\xA9llo"),
                               counted('B', std::string("\x01\x02", 2)), Bytes{'N', 'Z'}});
    EXPECT_EQ(firstRow("SELECT i, b, f, v, y, n FROM t"), want);
}

TEST_F(ExportedBinds, DeclaredTypeOfABoundText) {
    ASSERT_EQ(exec("CREATE TABLE d (k INTEGER, d DECIMAL(10,2))"), "");
    // The wrapper sends text; NORVEX_PARAMETER makes it a DECIMAL(10,2).
    const Bytes bind = concat({tagged('I', 1, 4), counted('S', "-3.5"), Bytes{'Z', 'Z'}});
    ASSERT_EQ(exec("{fn norvex_parameter(2, DECIMAL(10,2))}INSERT INTO d VALUES (?, ?)", bind), "");
    EXPECT_EQ(firstRow("SELECT d FROM d"), concat({counted('M', "-3.50"), Bytes{'Z'}}));
    // Out of range for a declared INTEGER: refused before anything is sent.
    const Bytes big = concat({tagged('L', 4294967297, 8), tagged('I', 0, 4), Bytes{'Z', 'Z'}});
    const std::string sError =
        exec("{fn norvex_parameter(1, INTEGER)}INSERT INTO d VALUES (?, ?)", big);
    EXPECT_NE(sError.find("[Norvex SQL Driver] Parameter 1 is an invalid value"), std::string::npos)
        << sError;
}

// A batch declares one width per column and the server reads every row by
// those widths. Date texts shorter than their column's longest travel with
// blanks to that width, and NULLs, leading or not, as that many zero bytes,
// so every later column of a row is read where it lies.
TEST_F(ExportedBinds, BatchDatesTravelAtTheirColumnsWidth) {
    ASSERT_EQ(exec("CREATE TABLE dt (d DATE, k INTEGER, v VARCHAR(4))"), "");
    const auto row = [](const Bytes& date, uint32_t k, const char* v) {
        return concat({date, tagged('I', k, 4), counted('S', v), Bytes{'Z'}});
    };
    const Bytes bind =
        concat({row({'N'}, 1, "a"), row(counted('U', "2024-01-02"), 2, "b"),
                row(counted('U', "2024-1-2"), 3, "c"), row(counted('U', "+2024-01-02"), 4, "d"),
                row({'N'}, 5, "e"), Bytes{'Z'}});
    const char* const sInsert = "INSERT INTO dt VALUES (?, ?, ?)";
    ASSERT_EQ(exec(sInsert, bind), "");
    // The request as sent: StatementInfo items (layout 2, ParamValue, 16
    // bytes: nullable type, byte count, precision, digits, scale) and one
    // data parcel per row (indicators, then each value).
    std::vector<std::string> asItems, asRows;
    for (const auto& m : m_peer.peer->messages()) {
        const auto* pText = m.findParcel(norvex::PCLINDICREQ);
        if (!pText || std::string(pText->abyData.begin(), pText->abyData.end()) != sInsert)
            continue;
        for (const auto& p : m.parcels) {
            if (p.uFlavor == norvex::PCLSTATEMENTINFO) asItems.push_back(hexOf(p.abyData));
            if (p.uFlavor == norvex::PCLINDICDATA || p.uFlavor == norvex::PCLMULTIPARTINDICDATA)
                asRows.push_back(hexOf(p.abyData));
        }
    }
    EXPECT_EQ(asItems, std::vector<std::string>{
                           "00 02 00 08 00 10 02 ed 00 00 00 00 00 00 00 0b 00 00 00 00 00 00 "
                           "00 02 00 08 00 10 01 f1 00 00 00 00 00 00 00 04 00 00 00 00 00 00 "
                           "00 02 00 08 00 10 01 c1 00 00 00 00 00 00 00 01 00 00 00 00 00 00 "
                           "00 04 00 08 00 00"});
    const std::vector<std::string> asWant = {
        "80 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 01 61",
        "00 32 30 32 34 2d 30 31 2d 30 32 20 00 00 00 02 00 01 62",
        "00 32 30 32 34 2d 31 2d 32 20 20 20 00 00 00 03 00 01 63",
        "00 2b 32 30 32 34 2d 30 31 2d 30 32 00 00 00 04 00 01 64",
        "80 00 00 00 00 00 00 00 00 00 00 00 00 00 00 05 00 01 65",
    };
    EXPECT_EQ(asRows, asWant);
    // Read back by those widths, every row's later columns are as bound and
    // the NULLs are NULLs.
    const auto kv = [](uint32_t k, const char* v) {
        return concat({tagged('I', k, 4), counted('S', v), Bytes{'Z'}});
    };
    EXPECT_EQ(allRows("SELECT k, v FROM dt ORDER BY k"),
              concat({kv(1, "a"), kv(2, "b"), kv(3, "c"), kv(4, "d"), kv(5, "e"), Bytes{'Z'}}));
    EXPECT_EQ(allRows("SELECT k, v FROM dt WHERE d IS NULL ORDER BY k"),
              concat({kv(1, "a"), kv(5, "e"), Bytes{'Z'}}));
}

// A column that starts with NULLs and holds only dates shorter than a
// DATE's 10 characters is declared as wide as its longest date, and its
// head NULLs go at that width too: the rows are stored whole, every later
// value read where it lies.
TEST_F(ExportedBinds, LeadingNullsOfAColumnOfShortDatesTakeItsWidth) {
    ASSERT_EQ(exec("CREATE TABLE rd8 (a INTEGER, d DATE, b INTEGER)"), "");
    const Bytes bind =
        concat({tagged('I', 1, 4), Bytes{'N'}, tagged('I', 1, 4), Bytes{'Z'}, tagged('I', 2, 4),
                counted('U', "24-01-02"), tagged('I', 2, 4), Bytes{'Z', 'Z'}});
    ASSERT_EQ(exec("INSERT INTO rd8 (a, d, b) VALUES (?, ?, ?)", bind), "");
    const auto ab = [](uint32_t a, uint32_t b) {
        return concat({tagged('I', a, 4), tagged('I', b, 4), Bytes{'Z'}});
    };
    EXPECT_EQ(allRows("SELECT a, b FROM rd8 ORDER BY a"), concat({ab(1, 1), ab(2, 2), Bytes{'Z'}}));
    EXPECT_EQ(allRows("SELECT a FROM rd8 WHERE d IS NULL"),
              concat({tagged('I', 1, 4), Bytes{'Z', 'Z'}}));
}

// A bound batch reports the rows it inserted, summed over its segments, as a
// Go wrapper's RowsAffected reads it; a small request limit cuts the larger
// batches into several segments.
TEST_F(ExportedBinds, BatchInsertReportsTheRowsItInserted) {
    struct Case {
        size_t nRows;
        const char* sLimit;  // max_message_body, or none
    };
    const Case aCases[] = {{2, nullptr}, {5, nullptr}, {1000, nullptr}, {1000, "3001"}};
    unsigned long long uTotal = 0;
    for (const Case& c : aCases) {
        SCOPED_TRACE(std::to_string(c.nRows) + " rows" + (c.sLimit ? " in segments" : ""));
        unsigned long long uConn = m_uConn;
        char* pcError = nullptr;
        if (c.sLimit) {
            const std::string s = params().set("max_message_body", c.sLimit).text();
            LIBFN(goCreateConnection)
            (0, const_cast<char*>("test-1.0"), const_cast<char*>(s.c_str()), &pcError, &uConn);
            ASSERT_EQ(pcError, nullptr) << take(pcError);
        }
        if (uTotal == 0) {
            ASSERT_EQ(exec("CREATE TABLE r (i INTEGER, v VARCHAR(10))"), "");
        }
        Bytes bind;
        for (size_t i = 0; i < c.nRows; ++i) {
            const Bytes row = concat({tagged('I', i, 4), counted('S', "row"), Bytes{'Z'}});
            bind.insert(bind.end(), row.begin(), row.end());
        }
        bind.push_back('Z');
        unsigned long long uRows = 0;
        LIBFN(goCreateRows)
        (0, uConn, const_cast<char*>("INSERT INTO r VALUES (?, ?)"), bind.size(), bind.data(),
         &pcError, &uRows);
        ASSERT_EQ(pcError, nullptr) << take(pcError);
        unsigned long long uCount = 0;
        unsigned short uType = 0;
        void* pMeta = nullptr;
        LIBFN(goResultMetaData)(0, uRows, &pcError, &uCount, &uType, nullptr, nullptr, &pMeta);
        ASSERT_EQ(pcError, nullptr) << take(pcError);
        LIBFN(goFreePointer)(0, pMeta);
        EXPECT_EQ(uCount, c.nRows);
        LIBFN(goCloseRows)(0, uRows, &pcError);
        EXPECT_EQ(pcError, nullptr) << take(pcError);
        uTotal += c.nRows;
        if (c.sLimit) {
            LIBFN(goCloseConnection)(0, uConn, &pcError);
            EXPECT_EQ(pcError, nullptr) << take(pcError);
        }
    }
    // An UPDATE of every row counts them all.
    const unsigned long long uUpdate = open("UPDATE r SET v = 'all'");
    ASSERT_NE(uUpdate, 0u) << m_sLastError;
    char* pcError = nullptr;
    unsigned long long uCount = 0;
    void* pMeta = nullptr;
    LIBFN(goResultMetaData)(0, uUpdate, &pcError, &uCount, nullptr, nullptr, nullptr, &pMeta);
    ASSERT_EQ(pcError, nullptr) << take(pcError);
    LIBFN(goFreePointer)(0, pMeta);
    EXPECT_EQ(uCount, uTotal);
    LIBFN(goCloseRows)(0, uUpdate, &pcError);
    EXPECT_EQ(pcError, nullptr) << take(pcError);
}

// Rows as long as their columns allow: a row past the 64 MiB that once
// bounded a record, its CLOB alone past it, beside bytes, reads back whole
// through the fetch; it arrives in many pieces, joined as they come. (That
// the bound adds up the columns is pinned with a scripted server.)
TEST_F(ExportedBinds, LongLobsReadBackWhole) {
    ASSERT_EQ(exec("CREATE TABLE l (k INTEGER, c CLOB, b BLOB)"), "");
    const auto patterned = [](size_t n, char cFirst) {
        std::string s(n, ' ');
        for (size_t i = 0; i < n; ++i) s[i] = char(cFirst + (i * 7 + i / 4096) % 26);
        return s;
    };
    // Just past the old bound: every byte is copied several times on its
    // way, which is what the test costs under the sanitizers.
    const std::string sText = patterned((size_t(64) << 20) + 4096, 'A');
    const std::string sBytes = patterned(size_t(1) << 20, 'a');
    ASSERT_EQ(
        exec("INSERT INTO l VALUES (?, ?, ?)", concat({tagged('I', 1, 4), counted('S', sText),
                                                       counted('B', sBytes), Bytes{'Z', 'Z'}})),
        "");
    // Compared without a copy of the expected row, and without printing it.
    const auto isRow = [](const Bytes& row,
                          std::initializer_list<std::pair<char, const std::string*>> aValues) {
        size_t u = 0;
        for (const auto& [cTag, ps] : aValues) {
            const Bytes head = tagged(cTag, ps->size(), 8);
            if (row.size() - u < head.size() + ps->size() ||
                !std::equal(head.begin(), head.end(), row.begin() + long(u)) ||
                !std::equal(ps->begin(), ps->end(), row.begin() + long(u + head.size()))) {
                return false;
            }
            u += head.size() + ps->size();
        }
        return row.size() == u + 1 && row[u] == 'Z';
    };
    const Bytes row = firstRow("SELECT c, b FROM l WHERE k = 1");
    EXPECT_TRUE(isRow(row, {{'S', &sText}, {'B', &sBytes}})) << row.size() << " bytes";
}
