// Rows fetched with DEBUG logging on, through the exported functions: the
// same bytes as with logging off, each value's lines written beside them.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exported_support.h"
#include "norvexsql.h"
#include "support/CaptureStdout.h"

namespace {

using norvex::test::createRows;
using norvex::test::lib;
using norvex::test::take;

constexpr uint64_t LOG_DEBUG_MASK = 2;

class ExportedLoggedFetch : public norvex::test::ExportedPeerTest {
  protected:
    // Every row of sText through goFetchRow with the log mask uLog, joined.
    std::vector<uint8_t> fetchAll(unsigned long long uConn, const std::string& sText,
                                  uint64_t uLog) {
        // The mask uLog goes only to goFetchRow below, while the close passes 0, so the two runs
        // differ only in how the rows are fetched.
        auto [sError, uRows] = createRows(uConn, sText);
        // EXPECT, not ASSERT, because gtest's fatal assertions need a function that returns void.
        EXPECT_EQ(sError, "");
        std::vector<uint8_t> all;
        for (int i = 0; i < 100; ++i) {  // more rows than the table holds
            char* pcError = nullptr;
            int nRow = 0;
            void* pRow = nullptr;
            LIBFN(goFetchRow)(uLog, uRows, &pcError, &nRow, &pRow);
            // The streamed message is evaluated only when the check fails, so take sees only a
            // non-null error.
            EXPECT_EQ(pcError, nullptr) << take(pcError);
            if (!pRow) break;
            // The nRow bytes are copied before goFreePointer releases the block.
            all.insert(all.end(), static_cast<uint8_t*>(pRow), static_cast<uint8_t*>(pRow) + nRow);
            LIBFN(goFreePointer)(0, pRow);
        }
        LIBFN(goCloseRows)(0, uRows, nullptr);
        return all;
    }
};

}  // namespace

TEST_F(ExportedLoggedFetch, DebugWritesTheSameRowsAndALineForEachValue) {
    ASSERT_FALSE(m_peer.sql->exec(
        "CREATE TABLE m (i INTEGER, b BIGINT, d DECIMAL(12,2), n NUMBER, v VARCHAR(40), "
        "f FLOAT, t TIMESTAMP(6), y VARBYTE(8))"));
    // The value -9000000000 lies below the 32-bit minimum of -2147483648, and the é in v takes two
    // bytes in UTF-8, so that string is 6 bytes long for 5 characters.
    ASSERT_FALSE(m_peer.sql->exec(
        "INSERT INTO m VALUES (1, -9000000000, '-12.05', '3.25', 'h\xC3\xA9llo', 1.5, "
        "'2024-01-31 23:59:58.250000', X'0102'), (NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
        "NULL), (-2, 7, '0.10', '-1', '', -0.25, '1999-12-31 00:00:00.000000', X'')"));
    const unsigned long long uConn = norvex::test::connectWith(params().text());
    ASSERT_NE(uConn, 0u);
    // The sort fixes the row order, without which two fetches could not be compared byte by byte.
    const std::string sText = "SELECT i, b, d, n, v, f, t, y FROM m ORDER BY i";
    const std::vector<uint8_t> quiet = fetchAll(uConn, sText, 0);
    std::vector<uint8_t> logged;
    const std::string sLog =
        norvex::test::captureStdout([&] { logged = fetchAll(uConn, sText, LOG_DEBUG_MASK); });
    EXPECT_EQ(logged, quiet);
    // The size is tested first because back() on an empty vector is undefined.
    EXPECT_EQ(quiet.size() > 0 && quiet.back() == 'Z', true);
    // Rows.Next counts columns from 0 and serializeRow from 1: iColumn=0 and column 1 are both i,
    // and iColumn=7 is y, the eighth.
    for (const char* sLine :
         {"Rows.Next: iColumn=0 uCookedDataType=496 uColumnByteCount=4 uColumnScale=0 "
          "bPresent=false len(abyColumnValues)=59",
          "serializeRow column 1 of 8 changed to type <nil> value <nil>",
          "Rows.Next: iColumn=7 uCookedDataType=688 uColumnByteCount=8 uColumnScale=0 "
          "bPresent=true",
          "serializeRow column 2 of 8 type NorvexValue value -9000000000",
          "serializeRow column 3 of 8 changed to type string value -12.05",
          "serializeRow column 5 of 8 changed to type string value h\xC3\xA9llo"}) {
        EXPECT_NE(sLog.find(sLine), std::string::npos) << sLine << "\n" << sLog.substr(0, 4000);
    }
    LIBFN(goCloseConnection)(0, uConn, nullptr);
}
