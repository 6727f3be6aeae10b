// The bulk load of a CSV file against scripted sessions: the VARCHAR casts
// and USING text composed at creation, its refusals, records dealt round
// robin without row numbers, segment after segment, and the file's errors.
#include <gtest/gtest.h>

#include "scripted_load.h"
#include "support/RowsTestAccess.h"
#include "wire/DriverErrorCodes.h"

namespace norvex::testing {
namespace {

const std::string kInsert = "INSERT INTO d.t (a, b) VALUES (?, ?)";

// An importer that hands out the segments it was given, then an empty one.
class ScriptedImporter : public fileImporter {
  public:
    explicit ScriptedImporter(std::vector<batchSegment> segments)
        : m_segments(std::move(segments)) {}
    Error close() override { return {}; }
    batchSegment getBatchSegment(uint32_t nMaxSize, bool bParaloading) override {
        auMaxSizes.push_back(nMaxSize);
        EXPECT_TRUE(bParaloading);
        if (m_uNext >= m_segments.size()) return {};
        return std::move(m_segments[m_uNext++]);
    }
    std::string getFileName() override { return "in.csv"; }

    std::vector<uint32_t> auMaxSizes;

  private:
    std::vector<batchSegment> m_segments;
    size_t m_uNext = 0;
};

HostValue field(const std::string& s) {
    return HostValue(NorvexValue(T_VARCHAR, SharedBytes(std::vector<uint8_t>(s.begin(), s.end()))));
}

// Records "a<i>,<i>" for i from nFrom on.
batchSegment records(int nFrom, int nCount, size_t nFields = 2) {
    batchSegment seg;
    for (int i = nFrom; i < nFrom + nCount; ++i) {
        HostRow r = {field("a" + std::to_string(i)), field(std::to_string(i))};
        r.resize(nFields, field("x"));
        seg.aaBatchRecords.push_back(std::move(r));
    }
    seg.nLastRecordProcessed = nFrom + nCount - 1;
    return seg;
}

batchSegment failed(const std::string& sText) {
    batchSegment seg;
    seg.err = Error::fromText(sText);
    return seg;
}

struct CsvLoad {
    std::unique_ptr<ScriptedLoad> load;
    std::shared_ptr<paraLoadManager> manager;
    Error errCreate;
    std::shared_ptr<ScriptedImporter> importer;

    paraLoadManagerBase& base() { return *static_cast<paraLoadManagerBase*>(manager.get()); }

    Error insert(std::vector<batchSegment> segments, uint64_t* pCount = nullptr) {
        importer = std::make_shared<ScriptedImporter>(std::move(segments));
        manager->setFileImporter(importer);
        uint64_t u = 0;
        Error err = manager->executeInsert(u, {}, Context::background());
        if (pCount) *pCount = u;
        return err;
    }
};

CsvLoad makeCsvLoad(std::vector<columnMetadata> aParams, bool bTry = false,
                    const std::string& sInsert = kInsert) {
    CsvLoad l;
    l.load = std::make_unique<ScriptedLoad>(sInsert, bTry);
    l.load->server.aParams = std::move(aParams);
    // Opened by the request code before the manager is made.
    NorvexRowsTestAccess::inputFile(*l.load->appRows) =
        std::make_shared<ScriptedImporter>(std::vector<batchSegment>{});
    ParaLoadManagerResult r = l.load->create();
    l.manager = r.manager;
    l.errCreate = r.err;
    return l;
}

CsvLoad twoColumns() {
    CsvLoad l = makeCsvLoad({column("a", T_VARCHAR, 20), column("b", T_INTEGER, 4, 10)});
    EXPECT_TRUE(l.errCreate.ok()) << l.errCreate.text();
    return l;
}

// ---- Creation ----

TEST(ParaLoadCsv, UsingTextOfVarCharIntegerAndDate) {
    CsvLoad l = makeCsvLoad(
        {column("a", T_VARCHAR, 20), column("b", T_INTEGER, 4, 10), column("c", T_DATE_ANSI, 4)},
        false, "INSERT INTO d.t (a, b, c) VALUES (?, ?, ?)");
    ASSERT_TRUE(l.errCreate.ok()) << l.errCreate.text();
    EXPECT_EQ(l.base().m_sUsingInsertValues,
              "USING \"F_a\" (VARCHAR(20)), \"F_b\" (VARCHAR(11)), \"F_c\" (VARCHAR(10)) INSERT "
              "INTO \"d\".\"t\" ( \"a\", \"b\", \"c\" ) VALUES ( :\"F_a\", :\"F_b\", :\"F_c\" )");
    EXPECT_EQ(l.base().m_sBeginLoading,
              "BEGIN LOADING \"d\".\"t\" ERRORFILES \"d\".\"t_ERR_1\", \"d\".\"t_ERR_2\" WITH "
              "INTERVAL");
    ASSERT_EQ(l.base().m_aBindMetadata.size(), 3u);
    for (const bindMetadata& b : l.base().m_aBindMetadata) {
        EXPECT_EQ(b.m_uCookedDataType, T_VARCHAR);
        EXPECT_EQ(b.m_uNullableDataType, T_VARCHAR + 1);
    }
    EXPECT_EQ(l.base().m_aBindMetadata[0].m_uByteCount, 20u);
    EXPECT_EQ(l.base().m_aBindMetadata[1].m_uByteCount, 11u);
    EXPECT_EQ(l.base().m_aBindMetadata[2].m_uByteCount, 10u);
    // Creation opens no session.
    EXPECT_EQ(l.load->server.nOpened, 0u);
}

struct CsvCastCase {
    const char* sName;
    columnMetadata c;
    uint64_t uLength;  // 0: not supported
};

TEST(ParaLoadCsv, VarCharLengthOfEachColumnType) {
    const CsvCastCase cases[] = {
        {"varchar", column("x", T_VARCHAR, 40), 40},
        {"char", column("x", T_CHAR, 7), 7},
        {"long varchar capped", column("x", T_LONG_VARCHAR, 64000), 32000},
        {"date", column("x", T_DATE_ANSI, 4), 10},
        {"integer date", column("x", T_DATE_INTEGER, 4), 10},
        {"float", column("x", T_FLOAT, 8), 24},
        {"decimal 10,2", column("x", T_DECIMAL, 8, 10, 2), 12},
        {"number 40", column("x", T_NUMBER, 8, 40, 0), 131},
        {"smallint", column("x", T_SMALLINT, 2, 5), 6},
        {"bigint", column("x", T_BIGINT, 8, 19), 20},
        {"byteint", column("x", T_BYTEINT, 1, 3), 4},
        {"time", column("x", T_TIME, 15, 0, 6), 15},
        {"timestamp with zone", column("x", T_TIMESTAMP_WITH_TIME_ZONE, 32, 0, 6), 32},
        {"interval second", column("x", T_INTERVAL_SECOND, 12), 12},
        {"period date", column("x", T_PERIOD_DATE, 8), 28},
        {"period time 0", column("x", T_PERIOD_TIME, 12), 24},
        {"period time 2", column("x", T_PERIOD_TIME, 12, 0, 2), 30},
        {"period time zone 6", column("x", T_PERIOD_TIME_WITH_TIME_ZONE, 12, 0, 6), 50},
        {"period timestamp 6", column("x", T_PERIOD_TIMESTAMP, 24, 0, 6), 60},
        {"period timestamp zone 3", column("x", T_PERIOD_TIMESTAMP_WITH_TIME_ZONE, 24, 0, 3), 66},
        {"blob", column("x", T_BLOB_AS_INLINE, 1000), 0},
        {"byte", column("x", T_BYTE, 4), 0},
    };
    for (const CsvCastCase& k : cases) {
        SCOPED_TRACE(k.sName);
        EXPECT_EQ(csvVarCharLength(k.c), k.uLength);
    }
}

TEST(ParaLoadCsv, PeriodTimestampAddsItsLengthPlusTwoToTheRowSize) {
    CsvLoad l = makeCsvLoad({column("p", T_PERIOD_TIMESTAMP, 24, 0, 6)}, false,
                            "INSERT INTO d.t (p) VALUES (?)");
    ASSERT_TRUE(l.errCreate.ok()) << l.errCreate.text();
    auto& csv = *static_cast<paraLoadManagerCSV*>(l.manager.get());
    uint64_t uRowSize = 5;
    Result<std::string> cast = csv.getVarCharCast(1, column("p", T_PERIOD_TIMESTAMP, 24, 0, 6),
                                                  T_PERIOD_TIMESTAMP, 24, uRowSize);
    ASSERT_TRUE(cast.ok());
    EXPECT_EQ(*cast, "VARCHAR(60)");
    EXPECT_EQ(uRowSize, 5u + 62u);
    const bindMetadata& b = l.base().m_aBindMetadata[0];
    EXPECT_EQ(b.m_uCookedDataType, 448);
    EXPECT_EQ(b.m_uNullableDataType, 449);
    EXPECT_EQ(b.m_uByteCount, 60u);
}

TEST(ParaLoadCsv, UnsupportedColumnIsWarning526UnderTryAndError510UnderRequire) {
    const std::vector<columnMetadata> aParams = {column("a", T_VARCHAR, 20),
                                                 column("b", T_BLOB_AS_INLINE, 1000)};
    CsvLoad t = makeCsvLoad(aParams, true);
    EXPECT_TRUE(t.errCreate.ok()) << t.errCreate.text();
    const auto w = t.manager->getWarnings();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_NE(w[0].find("[Warning 526] Cannot ParaLoad because a data type of BLOB in column 2 "
                        "of the destination database table is not supported"),
              std::string::npos)
        << w[0];
    CsvLoad r = makeCsvLoad(aParams, false);
    EXPECT_NE(r.errCreate.text().find("[Error 510] Cannot ParaLoad because a data type of BLOB "
                                      "in column 2 of the destination database table is not "
                                      "supported"),
              std::string::npos)
        << r.errCreate.text();
    EXPECT_TRUE(r.manager->getWarnings().empty());
}

TEST(ParaLoadCsv, RowSizeOver64000Is509AlsoUnderTry) {
    const std::vector<columnMetadata> aParams = {column("a", T_VARCHAR, 32000),
                                                 column("b", T_VARCHAR, 32000),
                                                 column("c", T_LONG_VARCHAR, 40000)};
    for (bool bTry : {false, true}) {
        SCOPED_TRACE(bTry ? "try" : "require");
        CsvLoad l = makeCsvLoad(aParams, bTry, "INSERT INTO d.t (a, b, c) VALUES (?, ?, ?)");
        EXPECT_NE(l.errCreate.text().find("[Error 509] Cannot ParaLoad because the potential row "
                                          "data size of 96011 bytes exceeds 64000 bytes"),
                  std::string::npos)
            << l.errCreate.text();
        // The texts are still complete.
        EXPECT_NE(l.base().m_sBeginLoading.find("BEGIN LOADING"), std::string::npos);
        EXPECT_NE(l.base().m_sUsingInsertValues.find("VALUES ( "), std::string::npos);
    }
}

TEST(ParaLoadCsv, ServerWithALargerUsingLimitSkipsTheRowSizeCheck) {
    auto load = std::make_unique<ScriptedLoad>("INSERT INTO d.t (a, b, c) VALUES (?, ?, ?)");
    load->server.aParams = {column("a", T_VARCHAR, 32000), column("b", T_VARCHAR, 32000),
                            column("c", T_VARCHAR, 32000)};
    NorvexRowsTestAccess::inputFile(*load->appRows) =
        std::make_shared<ScriptedImporter>(std::vector<batchSegment>{});
    load->appCon->m_config->M_uMaxUsingDataSizeInBytes = 64231;
    ParaLoadManagerResult r = load->create();
    EXPECT_TRUE(r.err.ok()) << r.err.text();
}

// ---- Loading ----

TEST(ParaLoadCsv, RecordsAreDealtRoundRobinWithoutRowNumbers) {
    CsvLoad l = twoColumns();
    l.load->server.uAMPCount = 4;
    uint64_t uCount = 0;
    ASSERT_TRUE(l.insert({records(1, 6), records(7, 3)}, &uCount).ok());
    EXPECT_EQ(uCount, 9u);
    EXPECT_EQ(l.base().m_uNumTotalRowsSent, 9u);
    // Sessions 0 and 1 got two of the first six, 2 and 3 one; the second
    // segment starts at session 2.
    const auto& by = l.load->server.rowsBySession;
    ASSERT_EQ(by.size(), 4u);
    EXPECT_EQ(by.at("load0").size(), 2u + 1u);
    EXPECT_EQ(by.at("load1").size(), 2u);
    EXPECT_EQ(by.at("load2").size(), 1u + 1u);
    EXPECT_EQ(by.at("load3").size(), 1u + 1u);
    EXPECT_EQ(l.base().m_nParaLoadConIndex, 1);
    // Every session was sent its batch before any response was read.
    const auto loadLog = [&](size_t uFrom) {
        std::vector<std::string> a;
        for (size_t i = uFrom; i < l.load->server.log.size(); ++i)
            if (l.load->server.log[i].rfind("load", 0) == 0) a.push_back(l.load->server.log[i]);
        return a;
    };
    const std::vector<std::string> expected = {
        "load0 send 2",  "load1 send 2",  "load2 send 1",  "load3 send 1", "load0 receive",
        "load1 receive", "load2 receive", "load3 receive", "load0 send 1", "load2 send 1",
        "load3 send 1",  "load0 receive", "load2 receive", "load3 receive"};
    EXPECT_EQ(loadLog(0), expected);
    // No row number: the USING text ends with the INSERT's values, and the
    // load sessions describe the fields as VARCHARs.
    EXPECT_EQ(l.base().m_sUsingInsertValues.find("RowNumber"), std::string::npos);
    EXPECT_TRUE(
        l.load->server.logged("control exec {fn norvex_rpo(E)}USING \"F_a\" (VARCHAR(20))"));
    ASSERT_EQ(l.base().m_aLoadBind.size(), 2u);
    EXPECT_EQ(l.base().m_aLoadBind[1].m_uCookedDataType, T_VARCHAR);
    // The segments were asked for within the connection's message limit.
    ASSERT_FALSE(l.importer->auMaxSizes.empty());
    EXPECT_EQ(l.importer->auMaxSizes[0], l.load->appCon->m_params.M_uMaxMessageBodySize);
}

TEST(ParaLoadCsv, AHeaderWithAnotherFieldCountIs513OnTheFirstRecord) {
    CsvLoad l = twoColumns();
    Error err = l.insert({records(1, 3, 3)});
    EXPECT_NE(err.text().find("[Error 513] Batched row 1 actual bound parameter count 3 differs "
                              "from expected bound parameter count 2"),
              std::string::npos)
        << err.text();
    EXPECT_FALSE(l.load->server.logged("send"));
}

TEST(ParaLoadCsv, AFileWithoutRecordsIs543BeforeAnySessionOpens) {
    CsvLoad l = twoColumns();
    Error err = l.insert({failed("the file in.csv contains no records")});
    EXPECT_NE(err.text().find("[Error 543] Cannot ParaLoad because an error occured while reading "
                              "data from the file in.csv"),
              std::string::npos)
        << err.text();
    EXPECT_NE(err.text().find("Caused by the file in.csv contains no records"), std::string::npos)
        << err.text();
    EXPECT_EQ(l.load->server.nOpened, 0u);
}

TEST(ParaLoadCsv, AParseErrorInALaterSegmentKeepsTheLoadBegunAndItsRowsCounted) {
    CsvLoad l = twoColumns();
    Error err = l.insert({records(1, 5), failed("\n1 parser errors:\nbad quote")});
    EXPECT_NE(err.text().find("[Error 543]"), std::string::npos) << err.text();
    EXPECT_NE(err.text().find("bad quote"), std::string::npos) << err.text();
    EXPECT_TRUE(l.manager->paraloading());
    EXPECT_EQ(l.load->server.acceptedRows.size(), 5u);
    // Ending the load compares END LOADING's count with the five rows sent:
    // no warning 518.
    ASSERT_TRUE(l.manager->endParaLoad(Context::background()).ok());
    EXPECT_TRUE(l.manager->getWarnings().empty());
}

TEST(ParaLoadCsv, AnEmptyFirstSegmentStillBeginsTheLoad) {
    CsvLoad l = twoColumns();
    uint64_t uCount = 0;
    ASSERT_TRUE(l.insert({batchSegment{}, records(1, 2)}, &uCount).ok());
    EXPECT_EQ(uCount, 2u);
    EXPECT_TRUE(l.load->server.logged("control exec BEGIN LOADING"));
}

TEST(ParaLoadCsv, AutoCommitEndsTheLoadAfterTheCall) {
    CsvLoad l = twoColumns();
    l.load->appCon->m_bAutoCommit = true;
    uint64_t uCount = 0;
    ASSERT_TRUE(l.insert({records(1, 4)}, &uCount).ok());
    EXPECT_EQ(uCount, 4u);
    EXPECT_FALSE(l.manager->paraloading());
    EXPECT_TRUE(l.manager->alreadyAutoCommitted());
    EXPECT_TRUE(l.load->server.logged("control exec {fn norvex_rpo(E)}END LOADING"));
}

TEST(ParaLoadCsv, RemainderCyclesResendWhatDidNotFit) {
    CsvLoad l = twoColumns();
    l.load->server.nMaxRowsPerRequest = 2;
    uint64_t uCount = 0;
    ASSERT_TRUE(l.insert({records(1, 20)}, &uCount).ok());
    EXPECT_EQ(uCount, 20u);
    EXPECT_EQ(l.load->server.acceptedRows.size(), 20u);
}

TEST(ParaLoadCsv, RejectedRecordsAreCountedOverTheWholeLoad) {
    CsvLoad l = twoColumns();
    l.load->server.uAMPCount = 2;
    l.load->server.rejectRecord = [](const HostRow& r) {
        const std::string s = r[0].toString();
        return s == "a2" || s == "a5";
    };
    const std::string sRejected =
        "[Norvex Database] [Error 2679] ParaLoad failed to insert row because of Norvex "
        "Database error 2679 in \"d\".\"t\".\"b\"";
    uint64_t uCount = 0;
    ASSERT_TRUE(l.insert({records(1, 3)}, &uCount).ok());
    EXPECT_EQ(uCount, 2u);
    // No row number to select by: the whole table is counted and read.
    EXPECT_TRUE(l.load->server.logged(
        "second query {fn norvex_values_off}LOCKING \"d\".\"t_ERR_1\" FOR ACCESS SELECT "
        "CAST(COUNT(*) AS BIGINT) FROM \"d\".\"t_ERR_1\""));
    EXPECT_FALSE(l.load->server.logged("RowNumber"));
    auto& saved = l.load->appCon->m_mapRequestToErrors[kInsert];
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_NE(saved[0].find(sRejected), std::string::npos) << saved[0];
    // The second file of the same load: its rejected record joins the one
    // already in the table, which the count expects.
    ASSERT_TRUE(l.insert({records(4, 3)}, &uCount).ok());
    EXPECT_EQ(uCount, 2u);
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_NE(saved[1].find(sRejected), std::string::npos) << saved[1];
}

}  // namespace
}  // namespace norvex::testing
