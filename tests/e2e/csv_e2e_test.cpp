// CSV files through the rows object against the test peer: a NORVEX_READ_CSV
// batch in and NORVEX_WRITE_CSV out with one file per result set, the bytes
// compared with the input; warning 547 with its synthesised row; 548 for a
// file that cannot be created; the errors of bad input files; and a large
// file inserted in segments of the record limit.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../bulk/csv_files.h"
#include "PeerSql.h"
#include "TestPeer.h"
#include "bulk/BulkTables.h"
#include "session/connection/NorvexConnection.h"
#include "session/results/NorvexRows.h"
#include "session/results/SynthesisedColumns.h"
#include "support/PeerSession.h"
#include "support/RowsTestAccess.h"
#include "wire/NameTables.h"
#include "wire/ParcelFlavors.h"

using namespace norvex;
using norvex::testing::readFile;
using norvex::testing::TempDir;
using norvex::testpeer::PeerDataRequest;

namespace {

bool contains(const std::string& s, const std::string& sPart) {
    return s.find(sPart) != std::string::npos;
}

// GoogleTest builds a new fixture object for each test, so each test has its own peer, table and
// directory, and file names such as in.csv can recur without clashing.
class CsvE2E : public test::PeerSessionTest {
  protected:
    void SetUp() override {
        initBulkTables();
        test::PeerMode mode;
        // Keeping every message would only cost memory here, as the tests read the rows sent from
        // m_sql->dataRequests() instead.
        mode.bRecordMessages = false;
        // An ASSERT inside startPeer returns only from startPeer; the wrapper also ends SetUp, so
        // the table is not created on a peer that failed to start.
        ASSERT_NO_FATAL_FAILURE(startPeer(mode));
        ASSERT_TRUE(m_sql->exec("CREATE TABLE t (k INTEGER, a VARCHAR(100), b VARCHAR(100))").ok());
    }

    // Inserts leave bResultSet false and exports pass true. The request gets only con's address,
    // so con must outlive the result; the tests declare con first, which destroys it last.
    static RowsResult run(norvexConnection& con, const std::string& sSql,
                          std::vector<NamedValue> aValues = {}, bool bResultSet = false) {
        return newNorvexRows({&con, sSql}, Context::background(), std::move(aValues), bResultSet);
    }

    // Asks the peer's database directly, not through the driver, so an error in the driver's
    // reading cannot hide one in its writing. SQL NULL comes back as the text "NULL". A failed
    // query records a failure and returns no rows, so the caller's comparison goes on without
    // touching a missing result.
    std::vector<std::vector<std::string>> query(const std::string& sSql) {
        auto r = m_sql->query(sSql);
        EXPECT_TRUE(r.ok()) << r.error().text();
        return r.ok() ? *r : std::vector<std::vector<std::string>>{};
    }

    TempDir m_dir;
};

}  // namespace

TEST_F(CsvE2E, RoundTripThroughTheDatabase) {
    // Each record holds one case: nothing between commas is NULL while "" is an empty string, a
    // quoted field may hold a comma, a doubled quote or a line break, and blanks at either end of
    // a field belong to the value.
    const std::string sInput =
        "k,a,b\n"
        "1,plain,\n"
        "2,\"\",\"x,y\"\n"
        "3,\"q\"\"uote\",\"line\nbreak\"\n"
        "4,,\" lead and trail \"\n";
    const std::string sIn = m_dir.write("in.csv", sInput);
    auto con = connect();
    // The header line is not inserted; the three fields of each record after it fill the three
    // markers in order.
    RowsResult r = run(*con, "{fn norvex_read_csv(" + sIn + ")}INSERT INTO t VALUES (?, ?, ?)");
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_EQ(query("SELECT k, a, b FROM t ORDER BY k"),
              (std::vector<std::vector<std::string>>{{"1", "plain", "NULL"},
                                                     {"2", "", "x,y"},
                                                     {"3", "q\"uote", "line\nbreak"},
                                                     {"4", "NULL", " lead and trail "}}));

    const std::string sOut = m_dir.path("out.csv");
    // The first result set goes to the named file and the next to the same name with _1 before the
    // extension, so out.csv is followed by out_1.csv.
    RowsResult w = run(*con,
                       "{fn norvex_write_csv(" + sOut +
                           ")}SELECT k, a, b FROM t ORDER BY k; SELECT k FROM t WHERE k = 2",
                       {}, true);
    ASSERT_TRUE(w.err.ok()) << w.err.text();
    // Close returns an error value that converts to true when it holds an error, so false here
    // means it closed cleanly.
    EXPECT_FALSE(w.rows->Close());
    // Quoting that was not needed (the blanks of row 4) is not written again.
    EXPECT_EQ(readFile(sOut),
              "k,a,b\n"
              "1,plain,\n"
              "2,\"\",\"x,y\"\n"
              "3,\"q\"\"uote\",\"line\nbreak\"\n"
              "4,, lead and trail \n");
    EXPECT_EQ(readFile(m_dir.path("out_1.csv")), "k\n2\n");
    // Two result sets make two files; a third would mean that the export went on past the last
    // statement.
    EXPECT_FALSE(std::filesystem::exists(m_dir.path("out_2.csv")));
}

TEST_F(CsvE2E, ExportedFileReadsBackUnchanged) {
    // Only fields that need quotes have them, and the records are already in the order of k, so
    // the export must give back the same bytes. A field quoted without need, such as the padded
    // one of the test above, would break the equality.
    const std::string sInput = "k,a,b\n1,plain,\n2,\"\",\"x,y\"\n3,\"q\"\"uote\",\"line\nbreak\"\n";
    auto con = connect();
    // The result is a temporary that ends with this statement, so the insert's rows object is gone
    // before the export uses the same connection.
    ASSERT_TRUE(run(*con, "{fn norvex_read_csv(" + m_dir.write("in.csv", sInput) +
                              ")}INSERT INTO t VALUES (?, ?, ?)")
                    .err.ok());
    const std::string sOut = m_dir.path("copy.csv");
    RowsResult w =
        run(*con, "{fn norvex_write_csv(" + sOut + ")}SELECT k, a, b FROM t ORDER BY k", {}, true);
    ASSERT_TRUE(w.err.ok()) << w.err.text();
    EXPECT_FALSE(w.rows->Close());
    EXPECT_EQ(readFile(sOut), sInput);
}

TEST_F(CsvE2E, StatementWithoutResultSetGivesWarning547AndItsSynthesisedRow) {
    ASSERT_TRUE(m_sql->exec("INSERT INTO t VALUES (1, 'a', 'b')").ok());
    // The text is appended to the connection parameters, hence the leading comma.
    auto con = connect(",\"fake_result_sets\":\"true\"");
    const std::string sOut = m_dir.path("w.csv");
    RowsResult w =
        run(*con, "{fn norvex_write_csv(" + sOut + ")}UPDATE t SET a = 'z' WHERE k = 1", {}, true);
    // The missing result set is a warning, so err stays clear and the code has to be read from the
    // rows object.
    ASSERT_TRUE(w.err.ok()) << w.err.text();
    NorvexRows& rows = *w.rows;
    EXPECT_EQ(NorvexRowsTestAccess::warningCode(rows), 547);
    // The expected text starts after the version and stops before the position, which may vary.
    // The bytes C2 A0 are a no-break space in UTF-8. The literal must be split after them: a hex
    // escape takes every hex digit that follows, and the C of "Cannot" is one.
    const std::string sWant =
        "] [Norvex SQL Driver] [Warning 547] No result set was produced for "
        "statement 1 (activity type '" +
        std::string(activityName(rows.activityType())) +
        "').\xC2\xA0"
        "Cannot export results to file " +
        sOut + ".\n at ";
    EXPECT_TRUE(contains(NorvexRowsTestAccess::warningMessage(rows), sWant))
        << NorvexRowsTestAccess::warningMessage(rows);
    // With start position 0, rfind can match only at the very front, which makes this a test for a
    // prefix.
    EXPECT_EQ(NorvexRowsTestAccess::warningMessage(rows).rfind("[Version ", 0), 0u);
    EXPECT_FALSE(rows.Close());

    const std::string sFile = readFile(sOut);
    std::string sHeader;
    // Joins the names with plain commas, which matches the file as long as no column name needs
    // quoting.
    for (size_t i = 0; i < s_asFakeColumnNames.size(); ++i)
        sHeader += (i ? "," : "") + std::string(s_asFakeColumnNames[i]);
    // One character more than the header is compared, so a further column after the last name
    // fails the test. A shorter file fails too, as substr just returns what there is.
    EXPECT_EQ(sFile.substr(0, sHeader.size() + 1), sHeader + "\n");
    // The synthesised row carries the request text and the warning.
    EXPECT_TRUE(contains(sFile, "UPDATE t SET a = 'z' WHERE k = 1,")) << sFile;
    // The commas on both sides make this a whole field, not digits inside a longer number.
    EXPECT_TRUE(contains(sFile, ",547,")) << sFile;
    // The warning concerns the export only: the UPDATE itself has taken effect.
    EXPECT_EQ(query("SELECT a FROM t"), (std::vector<std::vector<std::string>>{{"z"}}));
}

// The counterpart of the test above: the same kind of statement without fake_result_sets gives
// neither the warning nor a row in the file.
TEST_F(CsvE2E, WithoutSynthesisedResultSetsNothingIsWritten) {
    auto con = connect();
    const std::string sOut = m_dir.path("none.csv");
    RowsResult w = run(*con, "{fn norvex_write_csv(" + sOut + ")}UPDATE t SET a = 'z'", {}, true);
    ASSERT_TRUE(w.err.ok()) << w.err.text();
    EXPECT_NE(NorvexRowsTestAccess::warningCode(*w.rows), 547);
    EXPECT_FALSE(w.rows->Close());
    // The escape check made the file; no export wrote into it.
    EXPECT_EQ(readFile(sOut), "");
}

TEST_F(CsvE2E, InaccessibleExportFilesGive548) {
    ASSERT_TRUE(m_sql->exec("INSERT INTO t VALUES (1, 'a', 'b')").ok());
    auto con = connect();
    {
        // The parent directory does not exist, so the file cannot be created.
        const std::string sOut = m_dir.path("missing/out.csv");
        RowsResult w = run(*con, "{fn norvex_write_csv(" + sOut + ")}SELECT k FROM t", {}, true);
        ASSERT_FALSE(w.err.ok());
        EXPECT_TRUE(contains(w.err.text(),
                             "[Error 548] Escape function NORVEX_WRITE_CSV specifies "
                             "an inaccessible file " +
                                 sOut))
            << w.err.text();
        EXPECT_TRUE(contains(w.err.text(), "No such file or directory")) << w.err.text();
    }
    {
        // The second result set's file is a directory.
        const std::string sOut = m_dir.path("two.csv");
        // A directory under the second file's name makes its opening fail whatever rights the user
        // has; file permissions would not stop root.
        std::filesystem::create_directory(m_dir.path("two_1.csv"));
        RowsResult w = run(
            *con, "{fn norvex_write_csv(" + sOut + ")}SELECT k FROM t; SELECT a FROM t", {}, true);
        ASSERT_FALSE(w.err.ok());
        EXPECT_TRUE(contains(w.err.text(),
                             "[Error 548] Escape function NORVEX_WRITE_CSV specifies "
                             "an inaccessible file " +
                                 m_dir.path("two_1.csv")))
            << w.err.text();
        EXPECT_TRUE(contains(w.err.text(),
                             "Caused by open " + m_dir.path("two_1.csv") + ": Is a directory"))
            << w.err.text();
        // The first result set was exported in full before the second file was opened, and the
        // later error does not take it back.
        EXPECT_EQ(readFile(sOut), "k\n1\n");
    }
}

TEST_F(CsvE2E, ExportToAFullDeviceFails) {
    // This device accepts an open and fails each write with "no space left"; systems without it
    // skip the test.
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    ASSERT_TRUE(m_sql->exec("INSERT INTO t VALUES (1, 'a', 'b')").ok());
    auto con = connect();
    // The output is a few bytes that may reach the device only when a buffer is flushed, so an
    // error at that point must also arrive in err.
    RowsResult w = run(*con, "{fn norvex_write_csv(/dev/full)}SELECT k, a FROM t", {}, true);
    ASSERT_FALSE(w.err.ok());
    EXPECT_TRUE(contains(w.err.text(), "write /dev/full: No space left on device")) << w.err.text();
}

TEST_F(CsvE2E, InputFileErrors) {
    auto con = connect();
    {
        const std::string sIn = m_dir.path("missing.csv");
        RowsResult r = run(*con, "{fn norvex_read_csv(" + sIn + ")}INSERT INTO t VALUES (?, ?, ?)");
        ASSERT_FALSE(r.err.ok());
        EXPECT_TRUE(contains(r.err.text(),
                             "[Error 542] Escape function NORVEX_READ_CSV specifies "
                             "an inaccessible file " +
                                 sIn))
            << r.err.text();
        EXPECT_TRUE(contains(r.err.text(), "Caused by open " + sIn + ": No such file or directory"))
            << r.err.text();
    }
    {
        // The file itself is good, so the bound value is the only cause of the error.
        const std::string sIn = m_dir.write("x.csv", "k,a,b\n1,2,3\n");
        RowsResult r = run(*con, "{fn norvex_read_csv(" + sIn + ")}INSERT INTO t VALUES (?, ?, ?)",
                           {NamedValue{"", 1, HostValue(int32_t(1))}});
        ASSERT_FALSE(r.err.ok());
        EXPECT_TRUE(contains(r.err.text(),
                             "[Error 540] Bound parameter values cannot be specified "
                             "when using escape function NORVEX_READ_CSV"))
            << r.err.text();
    }
    {
        // A header alone counts as no records and is an error, not an insert of zero rows.
        const std::string sIn = m_dir.write("header.csv", "k,a,b\n");
        RowsResult r = run(*con, "{fn norvex_read_csv(" + sIn + ")}INSERT INTO t VALUES (?, ?, ?)");
        ASSERT_FALSE(r.err.ok());
        EXPECT_TRUE(contains(r.err.text(),
                             "[Error 541] Read error: the file " + sIn + " contains no records"))
            << r.err.text();
    }
    // Checked once for all three cases: none of them may leave a row behind.
    EXPECT_EQ(query("SELECT COUNT(*) FROM t"), (std::vector<std::vector<std::string>>{{"0"}}));
}

TEST_F(CsvE2E, BadRecordsAreReportedAndTheGoodOnesInserted) {
    const std::string sIn =
        m_dir.write("bad.csv", "k,a,b\n1,x,y\n2,bad\"q,z\n3,x,y\n4,only two\n5,x,y\n");
    auto con = connect();
    RowsResult r = run(*con, "{fn norvex_read_csv(" + sIn + ")}INSERT INTO t VALUES (?, ?, ?)");
    ASSERT_FALSE(r.err.ok());
    const std::string s = r.err.text();
    // The range covers all records read, the good ones included; the parser errors that follow
    // tell which ones failed.
    EXPECT_TRUE(contains(s,
                         "[Error 528] A failure occurred while reading rows 1 through 5 from a "
                         "batch file and one or more of these rows were not inserted. Details "
                         "of the failures can be found in this error message."))
        << s;
    EXPECT_TRUE(contains(s,
                         "\n2 parser errors:\nparse error in record 2; line 3: bare quote (\") "
                         "in non-quoted-field\nFollowed by parse error in record 4; line 5: "
                         "wrong number of fields in record, expected value is 3 actual value "
                         "is 2"))
        << s;
    EXPECT_EQ(query("SELECT k FROM t ORDER BY k"),
              (std::vector<std::vector<std::string>>{{"1"}, {"3"}, {"5"}}));
}

// A spreadsheet's UTF-8 file opens with a byte-order mark before its quoted
// header; a header that fails to parse costs no row, and the error claims none.
TEST_F(CsvE2E, HeaderOfAFileIsNeverARowThatFailed) {
    auto con = connect();
    const std::string sInsert = "INSERT INTO t VALUES (?, ?, ?)";
    // If the mark were left in place, the field would begin with it instead of the quote, and the
    // quote would then be a bare one as in the second file.
    const std::string sMarked = m_dir.write("marked.csv", "\xEF\xBB\xBF\"k\",a,b\n1,x,y\n");
    RowsResult r = run(*con, "{fn norvex_read_csv(" + sMarked + ")}" + sInsert);
    EXPECT_TRUE(r.err.ok()) << r.err.text();

    const std::string sBadHeader = m_dir.write("bad_header.csv", "k\"x,a,b\n2,x,y\n3,x,y\n");
    r = run(*con, "{fn norvex_read_csv(" + sBadHeader + ")}" + sInsert);
    ASSERT_FALSE(r.err.ok());
    // The whole text is compared, which shows that no error 528 with a range of rows stands before
    // the parser error.
    EXPECT_EQ(r.err.text(),
              "\n1 parser errors:\nparse error in record 0; line 1: bare quote (\") in "
              "non-quoted-field");
    // Row 1 is from the marked file; rows 2 and 3 went in although their file's header was
    // reported.
    EXPECT_EQ(query("SELECT k FROM t ORDER BY k"),
              (std::vector<std::vector<std::string>>{{"1"}, {"2"}, {"3"}}));
}

TEST_F(CsvE2E, FortyThousandRecordsGoInThreeRequests) {
    std::string sFile = "k,a,b\n";
    for (int i = 1; i <= 40000; ++i) sFile += std::to_string(i) + ",a,\n";
    const std::string sIn = m_dir.write("big.csv", sFile);
    auto con = connect();
    RowsResult r = run(*con, "{fn norvex_read_csv(" + sIn + ")}INSERT INTO t VALUES (?, ?, ?)");
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    std::vector<size_t> counts;
    for (const PeerDataRequest& d : m_sql->dataRequests()) counts.push_back(d.nRows);
    // 16381 + 16383 = 32764, which leaves 7236 of the 40000 records for the last request; the
    // first takes two fewer than the second.
    EXPECT_EQ(counts, (std::vector<size_t>{16381, 16383, 7236}));
    // COUNT(b) skips NULLs, so 0 shows that the empty last field became NULL in all the records,
    // across the segment borders too.
    EXPECT_EQ(query("SELECT COUNT(*), MIN(k), MAX(k), COUNT(b) FROM t"),
              (std::vector<std::vector<std::string>>{{"40000", "1", "40000", "0"}}));
}

// The connection lost while the file's second segment waits for its answer:
// the batch ends there with one error that names that segment and the rest.
TEST_F(CsvE2E, ALostConnectionEndsTheFileBatch) {
    std::string sFile = "k,a,b\n";
    for (int i = 1; i <= 40000; ++i) sFile += std::to_string(i) + ",a,\n";
    const std::string sIn = m_dir.write("big.csv", sFile);
    // Shared, so that the handler's copy and the test see one count, and atomic because the peer
    // may run the handler on another thread.
    auto pnData = std::make_shared<std::atomic<int>>(0);
    m_peer->setHandler(testpeer::PEER_KIND_START,
                       [inner = m_sql->startHandler(), pnData](testpeer::PeerConnection& pc,
                                                               const testpeer::PeerMessage& m) {
                           // Only messages with a data parcel raise the count, so other requests
                           // cannot shift it. The second one is closed before inner sees it, so
                           // none of its rows are stored.
                           if (m.findParcel(PCLINDICDATA) && ++*pnData == 2)
                               return testpeer::Reply::close();
                           return inner(pc, m);
                       });
    auto con = connect();
    RowsResult r = run(*con, "{fn norvex_read_csv(" + sIn + ")}INSERT INTO t VALUES (?, ?, ?)");
    ASSERT_FALSE(r.err.ok());
    const std::string s = r.err.text();
    // The first segment took rows 1 to 16381, so the second runs from 16382 to 16381 + 16383 =
    // 32764.
    EXPECT_TRUE(contains(s,
                         "[Error 528] A failure occurred while executing rows 16382 through "
                         "32764 and the remaining rows in the batch request failed"))
        << s;
    // The first and the last occurrence coincide, so the error appears just once.
    EXPECT_EQ(s.find("[Error 528]"), s.rfind("[Error 528]")) << s;
    // The count stops at 2: the lost segment was not sent again and the third was never tried.
    EXPECT_EQ(*pnData, 2);
    // The first segment had been answered before the loss, and its rows stay.
    EXPECT_EQ(query("SELECT COUNT(*) FROM t"), (std::vector<std::vector<std::string>>{{"16381"}}));
}
