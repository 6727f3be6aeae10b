// The CSV file importer: records and NULLs of every field form, line ends,
// quoted fields across lines, each parse error's exact text, segments by
// byte budget and record number, and read failures. Every parse case runs
// with the ordinary block size and with blocks of one and three bytes, so
// that lines, separators and quote characters fall across block ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bulk/csv/FileImporterCSV.h"
#include "csv_files.h"
#include "support/IgnoreSigpipe.h"
#include "support/SharedBytesTestAccess.h"
#include "wire/CookedTypes.h"

using namespace norvex;
using norvex::bulk::csvReadLimits;
using norvex::testing::TempDir;

namespace {

using Field = std::optional<std::string>;  // nullopt: NULL
using Record = std::vector<Field>;
// NULL and empty text must stay apart: nullopt never compares equal to a Field that holds "".
const Field NUL = std::nullopt;

// Copies a batch into plain strings so that whole records can be compared with ==. On the way it
// checks that each value is a T_VARCHAR and that a NULL carries a byte count of zero.
std::vector<Record> recordsOf(const HostBatch& batch) {
    std::vector<Record> a;
    for (const HostRow& row : batch) {
        Record r;
        for (const HostValue& v : row) {
            EXPECT_EQ(v.kind(), HostKind::Value);
            const NorvexValue& nv = v.value();
            EXPECT_EQ(nv.m_uCookedDataType, T_VARCHAR);
            if (nv.m_bPresent) {
                r.push_back(nv.m_abyValue.str());
            } else {
                EXPECT_EQ(nv.m_uByteCount, 0u);
                r.push_back(NUL);
            }
        }
        a.push_back(std::move(r));
    }
    return a;
}

struct readResult {
    std::vector<Record> records;
    std::string sErrors;  // every segment's error text, joined by "|"
    // One entry for each segment readAll kept. An empty first segment is recorded as 0, while the
    // empty one that ends the reading is not.
    std::vector<size_t> segmentSizes;
};

// Opens a CSV importer, or fails the test and returns nullptr. The failure does not stop the
// caller, so tests that loop over cases check the pointer before use.
std::shared_ptr<fileImporter> open(const std::string& sPath, const std::string& sSep = ",",
                                   const std::string& sQuote = "\"", csvReadLimits limits = {}) {
    Result<std::shared_ptr<fileImporter>> imp =
        bulk::newFileImporter(sPath, CSV_FILE_TYPE, sSep, sQuote, limits);
    EXPECT_TRUE(imp.ok()) << imp.error().text();
    return imp.ok() ? *imp : nullptr;
}

// Every segment until an empty one without error (at most 100).
readResult readAll(fileImporter& imp, uint32_t nMaxSize = 2097000, bool bParaloading = false) {
    readResult r;
    for (int i = 0; i < 100; ++i) {
        batchSegment seg = imp.getBatchSegment(nMaxSize, bParaloading);
        if (seg.err) r.sErrors += (r.sErrors.empty() ? "" : "|") + seg.err.text();
        // An empty segment means the end only after the first call. The first one can be empty
        // with records still to come, when the header has used up the byte budget.
        if (seg.aaBatchRecords.empty() && !seg.err && i > 0) break;
        r.segmentSizes.push_back(seg.aaBatchRecords.size());
        for (Record& rec : recordsOf(seg.aaBatchRecords)) r.records.push_back(std::move(rec));
        // A parse error covers single records, and reading goes on after it. Any other error, such
        // as a failed read or a file without records, ends the loop.
        if (seg.err && !seg.bParseError) break;
    }
    return r;
}

struct parseCase {
    const char* sName;
    std::string sFile;
    std::vector<Record> want;
    std::string sSep = ",";
    std::string sQuote = "\"";
};

// Each case gives the file's bytes and the records wanted without the header line, then a
// separator and quote where they differ from the defaults. For example, six quote characters in a
// row are an enclosing pair around two doubled quotes, so the field holds two quote characters.
const std::vector<parseCase>& parseCases() {
    static const std::vector<parseCase> a = {
        {"plain", "h1,h2\n1,2\n3,4\n", {{"1", "2"}, {"3", "4"}}},
        {"NULL between texts", "h1,h2,h3\na,,c\n", {{"a", NUL, "c"}}},
        {"empty text between texts", "h1,h2,h3\na,\"\",c\n", {{"a", "", "c"}}},
        {"NULL first and last", "h1,h2,h3\n,b,\n", {{NUL, "b", NUL}}},
        {"only separators", "h1,h2,h3\n,,\n", {{NUL, NUL, NUL}}},
        {"separator at the end with LF", "h1,h2\na,\n", {{"a", NUL}}},
        {"separator at the end of the file", "h1,h2\na,", {{"a", NUL}}},
        {"quoted field then separator at the end of the file", "h1,h2\n\"a\",", {{"a", NUL}}},
        {"last line without LF", "h1,h2\na,b", {{"a", "b"}}},
        {"quoted last field at the end of the file", "h1,h2\na,\"b\"", {{"a", "b"}}},
        {"CR LF", "h1,h2\r\na,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}},
        {"runs of CRs before LF", "h1,h2\r\r\na,b\r\r\r\n", {{"a", "b"}}},
        {"quoted field before CR LF", "h1,h2\r\na,\"b\"\r\n", {{"a", "b"}}},
        {"CR inside an unquoted field", "h1,h2\na\rb,c\n", {{"a\rb", "c"}}},
        {"empty lines skipped", "\n\r\nh1\n\n\r\r\na\n\nb\n\n", {{"a"}, {"b"}}},
        {"blanks are data", "h1,h2\n a , b\n", {{" a ", " b"}}},
        {"quoted separator, doubled quote and LF",
         "h1,h2\n\"x,\"\"y\nz\",w\n",
         {{"x,\"y\nz", "w"}}},
        {"quoted CR LF inside", "h1,h2\n\"a\r\nb\",c\n", {{"a\r\nb", "c"}}},
        {"quoted field of two lines then another record",
         "h\n\"a\n\nb\"\nc\n",
         {{"a\n\nb"}, {"c"}}},
        {"doubled quotes only", "h\n\"\"\"\"\"\"\n", {{"\"\""}}},
        {"empty quoted field at the end of a line", "h1,h2\na,\"\"\n", {{"a", ""}}},
        {"multi-byte quote",
         "h1,h2\n\xC2\xA7"
         "a\xC2\xA7\xC2\xA7"
         "b\xC2\xA7,c\n",
         {{"a\xC2\xA7"
           "b",
           "c"}},
         ",",
         "\xC2\xA7"},
        {"multi-byte separator",
         "h1\xC2\xA7h2\na\xC2\xA7\"b\xC2\xA7\"\n",
         {{"a", "b\xC2\xA7"}},
         "\xC2\xA7",
         "\""},
        {"other bytes pass through", "h\n\xFF\xFE\x80\n", {{"\xFF\xFE\x80"}}},
        {"byte-order mark before a quoted header", "\xEF\xBB\xBF\"a\",b\nx,\"y\"\n", {{"x", "y"}}},
        {"byte-order mark before a one-field header", "\xEF\xBB\xBF\"h\"\n\"a\"\n", {{"a"}}},
        {"byte-order mark past the first line is data",
         "h\n\xEF\xBB\xBF"
         "a\n",
         {{"\xEF\xBB\xBF"
           "a"}}},
        {"one record", "h1,h2\na,b\n", {{"a", "b"}}},
        {"a line longer than any block",
         "h1,h2\n" + std::string(5000, 'x') + "," + std::string(7000, 'y') + "\n",
         {{std::string(5000, 'x'), std::string(7000, 'y')}}},
        {"a quoted field over many blocks",
         "h\n\"" + std::string(3000, 'a') + "\n" + std::string(3000, 'b') + "\"\n",
         {{std::string(3000, 'a') + "\n" + std::string(3000, 'b')}}},
    };
    return a;
}

class ParseCases : public ::testing::TestWithParam<size_t> {};

TEST_P(ParseCases, Records) {
    TempDir dir;
    for (const parseCase& c : parseCases()) {
        SCOPED_TRACE(c.sName);
        const std::string sPath = dir.write("in.csv", c.sFile);
        // The first limit is the block size under test, the second the longest record allowed. One
        // MiB is far above the longest case, a line of 5000 + 1 + 7000 bytes, so the bound never
        // decides a result here.
        auto imp = open(sPath, c.sSep, c.sQuote, csvReadLimits{GetParam(), size_t(1) << 20});
        ASSERT_TRUE(imp);
        const readResult r = readAll(*imp);
        EXPECT_EQ(r.sErrors, "");
        EXPECT_EQ(r.records, c.want);
    }
}

// Blocks of one byte split every CR LF, doubled quote and two-byte separator. Blocks of three
// bytes move the split about within longer lines, and are just as long as the byte-order mark.
INSTANTIATE_TEST_SUITE_P(BlockSizes, ParseCases,
                         ::testing::Values(size_t(65536), size_t(1), size_t(3)));

struct errorCase {
    const char* sName;
    std::string sFile;
    std::vector<Record> want;    // the good records
    std::string sError;          // the segment's error text
    int64_t nFailedRecords = 1;  // data records that failed (the header is none)
};

TEST(CSVImporter, ParseErrorTexts) {
    const std::vector<errorCase> cases = {
        {"bare quote",
         "h1,h2\na\"b,c\n",
         {},
         "\n1 parser errors:\nparse error in record 1; line 2: bare quote (\") in "
         "non-quoted-field"},
        {"blank before a quote",
         "h1,h2\n \"a\",b\n",
         {},
         "\n1 parser errors:\nparse error in record 1; line 2: bare quote (\") in "
         "non-quoted-field"},
        {"blank after a closing quote",
         "h1,h2\n\"a\" ,b\n",
         {},
         "\n1 parser errors:\nparse error in record 1; line 2: extraneous quote (\") in field"},
        {"quoted field open at the end of the file",
         "h1,h2\nx,y\n\"abc\n",
         {{"x", "y"}},
         "\n1 parser errors:\nparse error in record 2; line 3: extraneous quote (\") in field"},
        {"CRs and the end of the file after a closing quote",
         "h1,h2\na,\"b\"\r",
         {},
         "\n1 parser errors:\nparse error in record 1; line 2: extraneous quote (\") in field"},
        {"wrong number of fields",
         "h1,h2,h3\na,b\n",
         {},
         "\n1 parser errors:\nparse error in record 1; line 2: wrong number of fields in record, "
         "expected value is 3 actual value is 2"},
        {"two bad records among good ones",
         "h1,h2\na,b\nbad\"x,y\nc,d\n\"q\nr\"\n",
         {{"a", "b"}, {"c", "d"}},
         "\n2 parser errors:\nparse error in record 2; line 3: bare quote (\") in "
         "non-quoted-field\nFollowed by parse error in record 4; line 6: wrong number of fields "
         "in record, expected value is 2 actual value is 1",
         2},
        {"lines of a quoted field count",
         "h\n\"a\nb\nc\"\nx\"\n",
         {{"a\nb\nc"}},
         "\n1 parser errors:\nparse error in record 2; line 5: bare quote (\") in "
         "non-quoted-field"},
        {"a header that fails is no data",
         "\"h\n",
         {},
         "\n1 parser errors:\nparse error in record 0; line 1: extraneous quote (\") in field",
         0},
        {"a header that fails before good records",
         "a\"h,b\nx,y\n",
         {{"x", "y"}},
         "\n1 parser errors:\nparse error in record 0; line 1: bare quote (\") in "
         "non-quoted-field",
         0},
    };
    TempDir dir;
    for (const errorCase& c : cases) {
        SCOPED_TRACE(c.sName);
        auto imp = open(dir.write("in.csv", c.sFile));
        ASSERT_TRUE(imp);
        batchSegment seg = imp->getBatchSegment(2097000, false);
        EXPECT_TRUE(seg.bParseError);
        EXPECT_EQ(seg.err.text(), c.sError);
        EXPECT_EQ(seg.nFailedRecords, c.nFailedRecords);
        // Good records come back in the same segment as the error, including those that stand
        // after a bad one.
        EXPECT_EQ(recordsOf(seg.aaBatchRecords), c.want);
        // The errors were handed over with the first segment, so the next call must look like a
        // normal end: no records and no error.
        batchSegment next = imp->getBatchSegment(2097000, false);
        EXPECT_TRUE(next.aaBatchRecords.empty());
        EXPECT_FALSE(next.err) << next.err.text();
    }
}

// The message must print the quote string whole, here both of its bytes, not just the first.
TEST(CSVImporter, MultiByteQuoteInTheErrorText) {
    TempDir dir;
    auto imp = open(dir.write("in.csv", "h\na\xC2\xA7\n"), ",", "\xC2\xA7");
    batchSegment seg = imp->getBatchSegment(0, false);
    EXPECT_EQ(seg.err.text(),
              "\n1 parser errors:\nparse error in record 1; line 2: bare quote (\xC2\xA7) in "
              "non-quoted-field");
}

// With the para-loading flag the first bad record ends the segment. The text is the bare error
// without the count line, the record before it is still returned, and the good record after it is
// not.
TEST(CSVImporter, ParaLoadStopsAtTheFirstParseError) {
    TempDir dir;
    auto imp = open(dir.write("in.csv", "h1,h2\na,b\nbad\"x,y\nc,d\ne\n"));
    batchSegment seg = imp->getBatchSegment(2097000, true);
    EXPECT_TRUE(seg.bParseError);
    EXPECT_EQ(seg.err.text(),
              "parse error in record 2; line 3: bare quote (\") in non-quoted-field");
    EXPECT_EQ(recordsOf(seg.aaBatchRecords), (std::vector<Record>{{"a", "b"}}));
    // Stays 0 although one record was returned, since the segment ended in a parse error.
    EXPECT_EQ(seg.nLastRecordProcessed, 0);
}

// A file with nothing in it, with blank lines only or with just a header is reported as an error
// on the first call. That error is not a parse error, and it sets these files apart from a first
// segment that is merely empty.
TEST(CSVImporter, FilesWithoutRecords) {
    TempDir dir;
    for (const std::string s : {"", "h1,h2\n", "h1,h2", "\n\n\r\n", "h\n\n\n"}) {
        SCOPED_TRACE(s);
        const std::string sPath = dir.write("empty.csv", s);
        auto imp = open(sPath);
        batchSegment seg = imp->getBatchSegment(2097000, false);
        EXPECT_FALSE(seg.bParseError);
        EXPECT_TRUE(seg.aaBatchRecords.empty());
        EXPECT_EQ(seg.err.text(), "the file " + sPath + " contains no records");
    }
}

TEST(CSVImporter, HeaderAndThreeRecordsThenNothing) {
    TempDir dir;
    auto imp = open(dir.write("in.csv", "a,b\n1,2\n3,4\n5,6\n"));
    batchSegment seg = imp->getBatchSegment(2097000, false);
    EXPECT_FALSE(seg.err) << seg.err.text();
    EXPECT_EQ(recordsOf(seg.aaBatchRecords),
              (std::vector<Record>{{"1", "2"}, {"3", "4"}, {"5", "6"}}));
    // The header is not counted: three data records give 3.
    EXPECT_EQ(seg.nLastRecordProcessed, 3);
    batchSegment next = imp->getBatchSegment(2097000, false);
    EXPECT_TRUE(next.aaBatchRecords.empty());
    EXPECT_FALSE(next.err);
    EXPECT_EQ(imp->getFileName(), dir.path("in.csv"));
}

// The numbers hold 188894 digits in all, far below the budget of 2097000 bytes, so here the
// segments are cut by their record count and not by size.
TEST(CSVImporter, FortyThousandRecordsInThreeSegments) {
    TempDir dir;
    std::string s = "n\n";
    for (int i = 1; i <= 40000; ++i) s += std::to_string(i) + "\n";
    auto imp = open(dir.write("big.csv", s));
    std::vector<size_t> sizes;
    std::vector<int64_t> lasts;
    std::vector<std::string> firsts;
    for (int i = 0; i < 10; ++i) {
        batchSegment seg = imp->getBatchSegment(2097000, false);
        ASSERT_FALSE(seg.err) << seg.err.text();
        // The size is stored before the check for the end, so the closing empty segment appears as
        // the final 0 in the expected sizes.
        sizes.push_back(seg.aaBatchRecords.size());
        if (seg.aaBatchRecords.empty()) break;
        lasts.push_back(seg.nLastRecordProcessed);
        firsts.push_back(seg.aaBatchRecords.front().front().value().m_abyValue.str());
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{16381, 16383, 7236, 0}));
    // The last record number runs on across segments: 16381 + 16383 = 32764, and 7236 more make
    // 40000. Each later segment starts one past the previous number, so no record is lost or
    // repeated at a cut.
    EXPECT_EQ(lasts, (std::vector<int64_t>{16381, 32764, 40000}));
    EXPECT_EQ(firsts, (std::vector<std::string>{"1", "16382", "32765"}));
}

TEST(CSVImporter, ByteBudgetHoldsARecordBackAndGivesALargeOneAlone) {
    TempDir dir;
    // Header 1 byte; records of 4, 4, 12 and 1 bytes.
    auto imp = open(dir.write("in.csv", "h\naaaa\nbbbb\ncccccccccccc\nd\n"));
    const readResult r = readAll(*imp, 10);
    EXPECT_EQ(r.sErrors, "");
    // With a budget of 10, the header and two records take 1 + 4 + 4 = 9. The 12-byte record would
    // make 21, so it is held back for the next call, where it is given alone although it is over
    // the budget by itself. The last record then follows in a third segment.
    EXPECT_EQ(r.segmentSizes, (std::vector<size_t>{2, 1, 1}));
    EXPECT_EQ(r.records, (std::vector<Record>{{"aaaa"}, {"bbbb"}, {"cccccccccccc"}, {"d"}}));
}

TEST(CSVImporter, FirstSegmentEmptyWhenTheFirstRecordDoesNotFitBesideTheHeader) {
    TempDir dir;
    auto imp = open(dir.write("in.csv", "hhhhhh\naaaaaa\nb\n"));
    // Header and first record need 6 + 6 = 12 bytes, over the budget of 10. The record is kept for
    // the next call, where 6 + 1 = 7 lets both records fit, so callers must not take this empty
    // segment for the end.
    batchSegment seg = imp->getBatchSegment(10, false);
    EXPECT_FALSE(seg.err) << seg.err.text();
    EXPECT_TRUE(seg.aaBatchRecords.empty());
    const readResult r = readAll(*imp, 10);
    EXPECT_EQ(r.records, (std::vector<Record>{{"aaaaaa"}, {"b"}}));
}

// A header of 50 bytes against a budget of 10 must neither fail nor come back as a record once the
// budget starts afresh for the next segment.
TEST(CSVImporter, HeaderLongerThanTheBudgetIsNeverData) {
    TempDir dir;
    auto imp = open(dir.write("in.csv", std::string(50, 'h') + "\na\nb\n"));
    const readResult r = readAll(*imp, 10);
    EXPECT_EQ(r.sErrors, "");
    EXPECT_EQ(r.records, (std::vector<Record>{{"a"}, {"b"}}));
}

TEST(CSVImporter, LongFieldCountsFourBytesUnlessParaLoading) {
    TempDir dir;
    const std::string sFile = "h\n" + std::string(40000, 'x') + "\ny\n";
    {
        auto imp = open(dir.write("in.csv", sFile));
        const readResult r = readAll(*imp, 10, false);
        // The 40000-byte field counts as 4, so the total is 1 + 4 + 1 = 6 and both records fit the
        // budget of 10.
        EXPECT_EQ(r.segmentSizes, (std::vector<size_t>{2}));
    }
    {
        auto imp = open(dir.write("in.csv", sFile));
        const readResult r = readAll(*imp, 10, true);
        // Para-loading counts the field in full. It does not fit beside the header, which leaves
        // the first segment empty; it is then given alone, and the short record follows.
        EXPECT_EQ(r.segmentSizes, (std::vector<size_t>{0, 1, 1}));
        ASSERT_EQ(r.records.size(), 2u);
        ASSERT_FALSE(r.records[0].empty());
        EXPECT_EQ(r.records[0][0]->size(), 40000u);
    }
    {
        // 32000 bytes are not long: they count in full.
        auto imp = open(dir.write("in.csv", "h\n" + std::string(32000, 'x') + "\ny\n"));
        const readResult r = readAll(*imp, 32000, false);
        // The header makes 32001, one byte too many, so the first segment is empty. The field then
        // fills the budget of 32000 exactly, and the last record needs a segment of its own. Had
        // the field counted as 4, one segment would have held everything.
        EXPECT_EQ(r.segmentSizes, (std::vector<size_t>{0, 1, 1}));
    }
}

TEST(CSVImporter, FieldsShareTheBlockTheyWereReadFrom) {
    TempDir dir;
    auto imp = open(dir.write("in.csv", "h1,h2\nabc,def\n"));
    // A maximum of 0 does not mean a budget of no bytes: the record must come back in this first
    // segment, beside the header.
    batchSegment seg = imp->getBatchSegment(0, false);
    ASSERT_EQ(seg.aaBatchRecords.size(), 1u);
    ASSERT_EQ(seg.aaBatchRecords[0].size(), 2u);
    // These refer into seg, which therefore has to stay alive and unchanged until the last check
    // below.
    const SharedBytes& a = seg.aaBatchRecords[0][0].value().m_abyValue;
    const SharedBytes& b = seg.aaBatchRecords[0][1].value().m_abyValue;
    EXPECT_TRUE(sharesStorage(a, b));
    // The values stay valid after later reads.
    (void)imp->getBatchSegment(0, false);
    EXPECT_EQ(a.str(), "abc");
    EXPECT_EQ(b.str(), "def");
}

// The quoted field never closes, but its 100 bytes pass the bound of 64 before the end of the file
// is reached. The result is therefore a read error rather than the parse error an open quote gives
// in a short record.
TEST(CSVImporter, RecordLongerThanItsBoundIsAReadError) {
    TempDir dir;
    auto imp = open(dir.write("in.csv", "h\n\"" + std::string(100, 'a') + "\n"), ",", "\"",
                    csvReadLimits{8, 64});
    batchSegment seg = imp->getBatchSegment(0, false);
    EXPECT_FALSE(seg.bParseError);
    EXPECT_EQ(seg.err.text(),
              "record at line 2 of file " + dir.path("in.csv") + " is longer than 64 bytes");
}

TEST(CSVImporter, OpeningAndReadingFailures) {
    TempDir dir;
    // Calls newFileImporter directly because the open helper would fail the test on the error
    // expected here.
    Result<std::shared_ptr<fileImporter>> missing =
        bulk::newFileImporter(dir.path("missing.csv"), CSV_FILE_TYPE, ",", "\"");
    EXPECT_EQ(missing.error().text(),
              "open " + dir.path("missing.csv") + ": No such file or directory");

    Result<std::shared_ptr<fileImporter>> kind =
        bulk::newFileImporter(dir.write("in.csv", "h\n"), 2, ",", "\"");
    EXPECT_EQ(kind.error().text(),
              "file " + dir.path("in.csv") + " cannot be read: unknown file type 2");

    // A directory opens but cannot be read.
    std::filesystem::create_directory(dir.path("sub"));
    // Opening succeeds and the failure shows only at the first getBatchSegment, as an error that
    // is not a parse error.
    auto imp = open(dir.path("sub"));
    ASSERT_TRUE(imp);
    batchSegment seg = imp->getBatchSegment(0, false);
    EXPECT_FALSE(seg.bParseError);
    EXPECT_EQ(seg.err.text(), "read " + dir.path("sub") + ": Is a directory");

    EXPECT_FALSE(imp->close());
    // Only the first close succeeds; a second one reports an error instead of passing silently.
    EXPECT_EQ(imp->close().text(), "close " + dir.path("sub") + ": Invalid argument");
}

}  // namespace

namespace {

// A field that never ends, from a stream rather than a file: the importer
// refuses it once the record passes its bound, having read no more than one
// byte past it, and never more than a read ahead of it. The writer counts
// what the pipe took; whatever it holds unread is at most its capacity.
TEST(CSVImporter, FieldPastTheRecordBoundIsRefusedWhenTheBoundIsPassed) {
    // Once the importer closes its end, a write to the pipe raises SIGPIPE, which by default ends
    // the process. With the signal ignored, write returns -1 and the writer's loop stops.
    norvex::testing::ignoreSigpipe();
    for (const bool bQuoted : {false, true}) {
        SCOPED_TRACE(bQuoted ? "quoted" : "unquoted");
        int afd[2];
        ASSERT_EQ(::pipe(afd), 0);
        const long nPipe = ::fcntl(afd[1], F_GETPIPE_SZ);
        ASSERT_GT(nPipe, 0);
        std::atomic<size_t> nWritten{0};
        // The thread uses bQuoted and nWritten by reference, so it must be joined before they go
        // out of scope. No ASSERT may stand between here and the join: its early return would
        // destroy a joinable thread, which terminates the program.
        std::thread writer([&, fd = afd[1]] {
            const std::string sHead = bQuoted ? "h\n\"" : "h\n";
            std::string sChunk(4096, 'x');
            if (::write(fd, sHead.data(), sHead.size()) != ssize_t(sHead.size())) return;
            nWritten += sHead.size();
            for (;;) {
                const ssize_t n = ::write(fd, sChunk.data(), sChunk.size());
                if (n <= 0) break;  // the importer closed its end
                nWritten += size_t(n);
            }
            ::close(fd);
        });
        constexpr size_t LIMIT = size_t(4) << 20, BLOCK = 64 * 1024;
        // Built directly on the pipe's read end, since newFileImporter takes a path. The name
        // "stream" serves only for the error text checked below.
        auto imp = std::make_shared<bulk::fileImporterCSV>("stream", afd[0], 0, ",", "\"",
                                                           csvReadLimits{BLOCK, LIMIT});
        const batchSegment seg = imp->getBatchSegment(0, false);
        // Must come before the join: the writer can be blocked on a full pipe, and only closing
        // the read end wakes it.
        EXPECT_FALSE(imp->close());
        writer.join();
        EXPECT_TRUE(seg.aaBatchRecords.empty());
        EXPECT_FALSE(seg.bParseError);
        EXPECT_EQ(seg.err.text(), "record at line 2 of file stream is longer than " +
                                      std::to_string(LIMIT) + " bytes");
        // The terms are the "h" line, the opening quote if there is one, the bound and the one
        // byte past it, what the pipe can hold unread, and one chunk of slack. With a pipe of
        // 65536 bytes the unquoted sum is 2 + 4194304 + 1 + 65536 + 4096 = 4263939. The block size
        // is not a term, so the sum makes no allowance for reading a whole block past the bound.
        EXPECT_LE(nWritten.load(), 2 + (bQuoted ? 1 : 0) + LIMIT + 1 + size_t(nPipe) + 4096);
    }
}

}  // namespace
