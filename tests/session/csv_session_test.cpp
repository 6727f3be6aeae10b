// The session side of CSV files: export file names per result set, the
// exporter a result set opens (548 for a file that cannot be created), and
// the segments of an input file made ready as batches (long fields as
// deferred CLOBs, whole columns deferred).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bulk/BulkTables.h"
#include "session/binds/BatchValues.h"
#include "session/binds/BindValues.h"
#include "session/binds/CsvBatch.h"
#include "session/connection/NorvexConnection.h"
#include "session/results/NorvexRows.h"
#include "session/values/NorvexValue.h"
#include "support/CaptureStdout.h"
#include "value_testutil.h"
#include "wire/Config.h"
#include "wire/CookedTypes.h"

using namespace norvex;
using norvex::testing::firstLine;

namespace {

TEST(CSVExportFiles, FileNamePerResultSet) {
    struct Case {
        std::string sPath;
        int64_t n;
        std::string sWant;
    };
    const Case cases[] = {
        {"out.csv", 0, "out.csv"},
        {"out.csv", 1, "out_1.csv"},
        {"out.csv", 3, "out_3.csv"},
        {"out", 1, "out_1"},
        {"out.csv", -1, "out.csv"},
        {"", 2, ""},
        {"/tmp/a.b/out", 1, "/tmp/a.b/out_1"},
        {"dir.x/out", 1, "dir.x/out_1"},
        {"/tmp/a.b/out.tar.csv", 2, "/tmp/a.b/out.tar_2.csv"},
        {".hidden", 1, "_1.hidden"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(getExportFilePathName(c.sPath, c.n), c.sWant) << c.sPath << " " << c.n;
    }
}

TEST(CSVExportFiles, ResultSetActivityTypes) {
    for (uint16_t u :
         {1, 40, 49, 50, 51, 105, 122, 123, 152, 153, 176, 196, 197, 209, 230, 246, 248, 250}) {
        EXPECT_TRUE(isResultSetActivity(u)) << u;
    }
    for (uint16_t u : {0, 2, 3, 4, 52, 247, 249, 251, 999})
        EXPECT_FALSE(isResultSetActivity(u)) << u;
}

struct Fixture {
    std::unique_ptr<norvexConnection> con;
    std::unique_ptr<NorvexRows> rows;

    Fixture() {
        initBulkTables();
        con = std::make_unique<norvexConnection>(ConParams{});
        con->m_config = std::make_shared<config>();
        rows = std::make_unique<NorvexRows>(norvexStatement{con.get(), ""});
    }
};

TEST(CSVExportFiles, CreateFileExporterWritesTheColumnNames) {
    Fixture f;
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("norvex_cfe_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string sPath = (dir / "out.csv").string();
    NorvexRows::fileExporterResult r = f.rows->createFileExporter(sPath, {"a", "b,c"}, ",", "\"");
    ASSERT_FALSE(r.err) << r.err.text();
    ASSERT_TRUE(r.exp);
    EXPECT_FALSE(r.exp->close());
    std::ifstream in(sPath, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
              "a,\"b,c\"\n");

    const std::string sMissing = (dir / "none" / "out.csv").string();
    NorvexRows::fileExporterResult bad = f.rows->createFileExporter(sMissing, {"a"}, ",", "\"");
    EXPECT_FALSE(bad.exp);
    const std::string s = bad.err.text();
    EXPECT_NE(firstLine(s).find("[Error 548] Escape function NORVEX_WRITE_CSV specifies an "
                                "inaccessible file " +
                                sMissing),
              std::string::npos)
        << s;
    EXPECT_NE(s.find("Caused by open " + sMissing + ": No such file or directory"),
              std::string::npos)
        << s;
    std::filesystem::remove_all(dir);
}

HostValue varchar(const std::string& s) { return HostValue(newNorvexTextValue(T_VARCHAR, s)); }
HostValue nullField() { return HostValue(newNorvexBoundNull(T_VARCHAR, 0, 0, 0, 0)); }

const NorvexValue& cell(const HostBatch& b, size_t r, size_t c) { return b[r][c].value(); }

TEST(ImportedFileValues, ShortFieldsStayVarchar) {
    Fixture f;
    HostBatch b = {{varchar("a"), varchar("xyz")}, {nullField(), varchar(std::string(32000, 'q'))}};
    Result<std::vector<bindMetadata>> r =
        validateImportedFileValues(*f.rows, statementInfo::Sent, b);
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].m_uCookedDataType, T_VARCHAR);
    EXPECT_EQ((*r)[1].m_uCookedDataType, T_VARCHAR);
    EXPECT_EQ((*r)[1].m_uByteCount, 32000u);
    EXPECT_EQ(cell(b, 1, 1).m_uCookedDataType, T_VARCHAR);
}

TEST(ImportedFileValues, LongFieldDefersItsWholeColumn) {
    Fixture f;
    // One column: one byte, 40000 bytes, one byte, NULL; the other column short.
    HostBatch b = {{varchar("a"), varchar("1")},
                   {varchar(std::string(40000, 'b')), varchar("2")},
                   {varchar("c"), varchar("3")},
                   {nullField(), varchar("4")}};
    Result<std::vector<bindMetadata>> r =
        validateImportedFileValues(*f.rows, statementInfo::Sent, b);
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].m_uCookedDataType, T_CLOB_AS_DEFERRED);
    EXPECT_EQ((*r)[1].m_uCookedDataType, T_VARCHAR);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(cell(b, i, 0).m_uCookedDataType, T_CLOB_AS_DEFERRED) << i;
        EXPECT_EQ(cell(b, i, 1).m_uCookedDataType, T_VARCHAR) << i;
    }
    EXPECT_TRUE(cell(b, 0, 0).m_bPresent);
    EXPECT_EQ(cell(b, 0, 0).m_abyValue.size(), 4u);  // the token
    EXPECT_FALSE(cell(b, 3, 0).m_bPresent);
    EXPECT_EQ(cell(b, 3, 0).m_uByteCount, 4u);
    // Three texts registered, each under its own token.
    EXPECT_NE(cell(b, 0, 0).m_abyValue, cell(b, 1, 0).m_abyValue);
    EXPECT_NE(cell(b, 1, 0).m_abyValue, cell(b, 2, 0).m_abyValue);
}

TEST(ImportedFileValues, NullBeforeALongFieldBecomesADeferredNull) {
    Fixture f;
    HostBatch b = {{nullField()}, {varchar(std::string(32001, 'x'))}};
    Result<std::vector<bindMetadata>> r =
        validateImportedFileValues(*f.rows, statementInfo::Sent, b);
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].m_uCookedDataType, T_CLOB_AS_DEFERRED);
    EXPECT_EQ(cell(b, 0, 0).m_uCookedDataType, T_CLOB_AS_DEFERRED);
    EXPECT_FALSE(cell(b, 0, 0).m_bPresent);
    EXPECT_EQ(cell(b, 0, 0).m_uByteCount, 4u);
}

// A CSV file's segment defers its fields by the rule a batch of bound
// values follows, walking back over a column as it does: the same records
// bound as a batch become the same values, NULLs and tokens, with the same
// bytes registered under each token and the same column descriptions.
TEST(ImportedFileValues, FieldsAreDeferredAsABatchsValuesAre) {
    const auto field = [](size_t r, size_t iLong, size_t nNullEvery, char ch) {
        if (r == iLong) return varchar(std::string(40000, ch));
        if (r % nNullEvery == 0 || r == iLong + 1) return nullField();
        return varchar(std::string(1 + r % 4, ch));
    };
    const auto records = [&](size_t nRows, size_t iLongA, size_t iLongB) {
        HostBatch b;
        for (size_t r = 0; r < nRows; ++r)
            b.push_back({field(r, iLongA, 3, 'a'), field(r, iLongB, 4, 'b'), varchar("k")});
        return b;
    };
    const struct {
        const char* sName;
        HostBatch records;
    } aCases[] = {
        {"no long field", records(12, SIZE_MAX, SIZE_MAX)},
        {"a long first field", records(12, 0, SIZE_MAX)},
        {"one column deferred from its seventh record, NULLs above and below",
         records(12, 6, SIZE_MAX)},
        {"two columns deferred from different records", records(20, 5, 13)},
    };
    // The registry's tokens and bytes.
    const auto registered = [](norvexConnection& con) {
        std::lock_guard<std::mutex> lock(con.m_mutexDeferredLobs);
        std::map<int32_t, std::string> m;
        for (const auto& [nToken, aby] : con.m_mapDeferredLobs)
            m[nToken] = std::string(aby.begin(), aby.end());
        return m;
    };
    for (const auto& c : aCases) {
        SCOPED_TRACE(c.sName);
        Fixture fCsv, fBatch;
        HostBatch csv = c.records;
        Result<std::vector<bindMetadata>> rCsv =
            validateImportedFileValues(*fCsv.rows, statementInfo::Sent, csv);
        ASSERT_TRUE(rCsv.ok()) << rCsv.error().text();
        std::vector<NamedValue> aBatch{NamedValue{"", 1, HostValue(c.records)}};
        Result<std::vector<bindMetadata>> rBatch =
            validateBatchValues(*fBatch.rows, statementInfo::Sent, aBatch);
        ASSERT_TRUE(rBatch.ok()) << rBatch.error().text();
        ASSERT_EQ(rCsv->size(), rBatch->size());
        for (size_t k = 0; k < rCsv->size(); ++k)
            EXPECT_EQ(bindMetadataText((*rCsv)[k]), bindMetadataText((*rBatch)[k])) << k;
        const HostBatch& batch = aBatch.front().Value.batch();
        ASSERT_EQ(batch.size(), csv.size());
        for (size_t r = 0; r < csv.size(); ++r) {
            for (size_t k = 0; k < csv[r].size(); ++k) {
                const NorvexValue& want = cell(batch, r, k);
                const NorvexValue& got = cell(csv, r, k);
                EXPECT_EQ(got.m_uCookedDataType, want.m_uCookedDataType) << r << "," << k;
                EXPECT_EQ(got.m_bPresent, want.m_bPresent) << r << "," << k;
                EXPECT_EQ(boundValueLength(got), boundValueLength(want)) << r << "," << k;
                EXPECT_EQ(got.m_abyValue, want.m_abyValue) << r << "," << k;
            }
        }
        EXPECT_EQ(registered(*fCsv.con), registered(*fBatch.con));
    }
}

TEST(ImportedFileValues, TooManyFields) {
    Fixture f;
    HostBatch b = {HostRow(65536, varchar("a"))};
    Result<std::vector<bindMetadata>> r =
        validateImportedFileValues(*f.rows, statementInfo::Sent, b);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(firstLine(r.error().text()).find("Too many bound parameter values: 65536"),
              std::string::npos)
        << r.error().text();
}

}  // namespace

// The DEBUG lines of a column deferred by its long field: the long field's
// own, each earlier field's as the walk defers it (a NULL as a NULL), and
// each later field's, deferred because the field above it was.
TEST(ImportedFileValues, DeferralsAreLoggedFieldByField) {
    Fixture f;
    f.con->m_params.M_uLog = LOG_DEBUG;
    HostBatch b = {{nullField()},
                   {varchar("a")},
                   {varchar(std::string(40000, 'b'))},
                   {varchar("c")},
                   {nullField()}};
    const std::string sLog = norvex::test::captureStdout([&] {
        Result<std::vector<bindMetadata>> r =
            validateImportedFileValues(*f.rows, statementInfo::Sent, b);
        EXPECT_TRUE(r.ok()) << r.error().text();
    });
    const std::string sPass = "validateImportedFileValues: ";
    const std::vector<std::string> asWant = {
        "Updating data type: row=3 col=1 new uCookedDataType=420 old uCookedDataType=448\n",
        "Updating data type: row=2 col=1 new uCookedDataType=420 old uCookedDataType=448 new "
        "uByteCount 4 new uScale 0",
        "Updating null value: row=1 col=1 new uCookedDataType=420 old uCookedDataType=448 new "
        "uByteCount 4 new uScale 0",
        "Updating data type 448 to 420: row=4 col=1 new uCookedDataType=420 old "
        "uCookedDataType=448 new uByteCount 4",
        "Updating data type 448 to 420: row=5 col=1 new uCookedDataType=420 old "
        "uCookedDataType=448 new uByteCount 4",
    };
    size_t uAt = 0;
    for (const std::string& s : asWant) {
        const size_t u = sLog.find(sPass + s, uAt);
        ASSERT_NE(u, std::string::npos) << s << "\n" << sLog;
        uAt = u;
    }
    for (size_t i = 0; i < b.size(); ++i)
        EXPECT_EQ(cell(b, i, 0).m_uCookedDataType, T_CLOB_AS_DEFERRED) << i;
}
