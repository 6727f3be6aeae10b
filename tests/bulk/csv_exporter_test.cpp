// The CSV file exporter: the bytes of each kind of value and of the quoting
// rule, multi-byte separators and quotes, the file's creation, and write
// failures that are reported, never lost. Files it writes read back through
// the importer with NULL and empty texts kept apart.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "bulk/csv/FileExporterCSV.h"
#include "bulk/csv/FileImporterCSV.h"
#include "csv_files.h"
#include "session/values/NorvexValue.h"
#include "wire/CookedTypes.h"

using namespace norvex;
using norvex::testing::readFile;
using norvex::testing::TempDir;

namespace {

std::shared_ptr<fileExporter> create(const std::string& sPath, const std::string& sSep = ",",
                                     const std::string& sQuote = "\"") {
    Result<std::shared_ptr<fileExporter>> exp =
        bulk::newFileExporter(sPath, CSV_FILE_TYPE, sSep, sQuote);
    EXPECT_TRUE(exp.ok()) << exp.error().text();
    return exp.ok() ? *exp : nullptr;
}

struct exportCase {
    const char* sName;
    std::vector<HostRow> records;
    std::string sWant;
    std::string sSep = ",";
    std::string sQuote = "\"";
};

TEST(CSVExporter, RecordBytes) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<exportCase> cases = {
        {"NULL between texts", {{"a", HostValue(), "b"}}, "a,,b\n"},
        {"empty text between texts", {{"a", "", "b"}}, "a,\"\",b\n"},
        {"one NULL", {{HostValue()}}, "\n"},
        {"no values", {{}}, "\n"},
        {"separator", {{"x,y"}}, "\"x,y\"\n"},
        {"CR", {{"a\rb"}}, "\"a\rb\"\n"},
        {"LF", {{"a\nb"}}, "\"a\nb\"\n"},
        {"quote doubled", {{"a\"b"}}, "\"a\"\"b\"\n"},
        {"quotes only", {{"\"\""}}, "\"\"\"\"\"\"\n"},
        {"blanks unquoted", {{"   ", " a "}}, "   , a \n"},
        {"doubles",
         {{1.0, 0.5, 1e100, 1234.5, -0.00025, 0.1, 123456789.0}},
         "1e+00,5e-01,1e+100,1.2345e+03,-2.5e-04,1e-01,1.23456789e+08\n"},
        {"special doubles", {{inf, -inf, std::nan("")}}, "+Inf,-Inf,NaN\n"},
        {"integers",
         {{int8_t(-5), int16_t(-300), int32_t(70000), std::numeric_limits<int64_t>::min()}},
         "-5,-300,70000,-9223372036854775808\n"},
        {"bytes as hexadecimal",
         {{HostValue::bytes({0x01, 0xAB, 0xFF}), HostValue::bytes({})}},
         "01abff,\"\"\n"},
        {"nullable forms",
         {{NullString{"s", true}, NullString{"", false}, NullInt64{7, true}, NullInt64{0, false},
           NullFloat64{2.0, true}, NullFloat64{0, false}}},
         "s,,7,,2e+00,\n"},
        {"typed values",
         {{newNorvexTextValue(T_VARCHAR, "a,b"), newNorvexBoundNull(T_VARCHAR, 0, 0, 0, 0)}},
         "\"a,b\",\n"},
        {"two records", {{"a", "b"}, {"c", "d"}}, "a,b\nc,d\n"},
        {"multi-byte separator",
         {{"a\xC2\xA7"
           "b",
           "c"}},
         "\"a\xC2\xA7"
         "b\"\xC2\xA7"
         "c\n",
         "\xC2\xA7",
         "\""},
        {"multi-byte quote doubled whole",
         {{"a\xC2\xA7"
           "b",
           ""}},
         "\xC2\xA7"
         "a\xC2\xA7\xC2\xA7"
         "b\xC2\xA7,\xC2\xA7\xC2\xA7\n",
         ",",
         "\xC2\xA7"},
        {"a number holding the separator", {{int32_t(-1), 2.5}}, "\"-1\"-2.5e+00\n", "-", "\""},
        {"bytes whose digits hold the separator",
         {{HostValue::bytes({0xA1})}},
         "\"a1\"\n",
         "a",
         "\""},
        {"longer than the write buffer",
         {{std::string(30000, 'x'), "y"}},
         std::string(30000, 'x') + ",y\n"},
    };
    TempDir dir;
    for (const exportCase& c : cases) {
        SCOPED_TRACE(c.sName);
        const std::string sPath = dir.path("out.csv");
        auto exp = create(sPath, c.sSep, c.sQuote);
        ASSERT_TRUE(exp);
        int64_t nRow = 0;
        for (const HostRow& r : c.records) EXPECT_FALSE(exp->exportRecord(r, nRow++, false));
        EXPECT_FALSE(exp->close());
        EXPECT_EQ(readFile(sPath), c.sWant);
    }
}

TEST(CSVExporter, FileIsCreatedWithMode0666AndTruncated) {
    TempDir dir;
    const std::string sPath = dir.write("out.csv", std::string(100, 'z'));
    const mode_t old = ::umask(0022);
    auto exp = create(sPath);
    ::umask(old);
    ASSERT_TRUE(exp);
    EXPECT_FALSE(exp->exportRecord({"a"}, 0, false));
    EXPECT_FALSE(exp->close());
    EXPECT_EQ(readFile(sPath), "a\n");

    const std::string sNew = dir.path("new.csv");
    ::umask(0);
    auto exp2 = create(sNew);
    ::umask(old);
    ASSERT_TRUE(exp2);
    struct stat st {};
    ASSERT_EQ(::stat(sNew.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    EXPECT_FALSE(exp2->close());
    EXPECT_EQ(exp2->close().text(), "close " + sNew + ": Invalid argument");
}

TEST(CSVExporter, MissingDirectoryAndUnknownKind) {
    TempDir dir;
    const std::string sPath = dir.path("none/out.csv");
    Result<std::shared_ptr<fileExporter>> exp =
        bulk::newFileExporter(sPath, CSV_FILE_TYPE, ",", "\"");
    EXPECT_EQ(exp.error().text(), "open " + sPath + ": No such file or directory");
    EXPECT_FALSE(std::filesystem::exists(dir.path("none")));

    Result<std::shared_ptr<fileExporter>> kind =
        bulk::newFileExporter(dir.path("k.csv"), 7, ",", "\"");
    EXPECT_EQ(kind.error().text(),
              "file " + dir.path("k.csv") + " cannot be written: unknown file type 7");
}

TEST(CSVExporter, WritesToAFullDeviceAreReported) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    {
        // A small export fails when close flushes it.
        auto exp = create("/dev/full");
        ASSERT_TRUE(exp);
        EXPECT_FALSE(exp->exportRecord({"a", "b"}, 0, false));
        EXPECT_EQ(exp->close().text(), "write /dev/full: No space left on device");
    }
    {
        // A larger one fails at the record that fills the buffer, and every
        // later record reports the same error.
        auto exp = create("/dev/full");
        ASSERT_TRUE(exp);
        Error err;
        int n = 0;
        for (; n < 100 && !err; ++n) err = exp->exportRecord({std::string(1000, 'x')}, n, false);
        EXPECT_EQ(err.text(), "write /dev/full: No space left on device");
        EXPECT_LT(n, 100);
        EXPECT_EQ(exp->exportRecord({"y"}, n, false).text(), err.text());
        EXPECT_EQ(exp->close().text(), err.text());
    }
}

TEST(CSVExporter, WhatItWritesReadsBack) {
    const std::vector<HostRow> records = {
        {"h1", "h2", "h3"},
        {"plain", HostValue(), ""},
        {"a,b", "\"q\"", "line\nbreak\r\n"},
        {" blank ", "\xC2\xA7", std::string(20000, 'w')},
        {HostValue(), HostValue(), HostValue()},
    };
    for (const auto& [sSep, sQuote] : std::vector<std::pair<std::string, std::string>>{
             {",", "\""}, {"\xC2\xA7", "'"}, {"\t", "\xC2\xA7"}}) {
        SCOPED_TRACE(sSep + " " + sQuote);
        TempDir dir;
        const std::string sPath = dir.path("rt.csv");
        auto exp = create(sPath, sSep, sQuote);
        for (const HostRow& r : records) ASSERT_FALSE(exp->exportRecord(r, 0, false));
        ASSERT_FALSE(exp->close());
        Result<std::shared_ptr<fileImporter>> imp =
            bulk::newFileImporter(sPath, CSV_FILE_TYPE, sSep, sQuote);
        ASSERT_TRUE(imp.ok());
        batchSegment seg = (*imp)->getBatchSegment(0, false);
        ASSERT_FALSE(seg.err) << seg.err.text();
        ASSERT_EQ(seg.aaBatchRecords.size(), records.size() - 1);
        for (size_t r = 1; r < records.size(); ++r) {
            for (size_t c = 0; c < 3; ++c) {
                const NorvexValue& v = seg.aaBatchRecords[r - 1][c].value();
                if (records[r][c].isNull()) {
                    EXPECT_FALSE(v.m_bPresent) << r << " " << c;
                } else {
                    EXPECT_TRUE(v.m_bPresent) << r << " " << c;
                    EXPECT_EQ(v.m_abyValue.str(), records[r][c].text()) << r << " " << c;
                }
            }
        }
    }
}

}  // namespace
