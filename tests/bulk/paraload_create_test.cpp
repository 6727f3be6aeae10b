// The bulk-load manager's creation checks, its cast table and the request
// text that carries the rows, against scripted sessions.
#include <gtest/gtest.h>

#include "scripted_load.h"
#include "wire/DriverErrorCodes.h"

namespace norvex::testing {
namespace {

const std::string kInsert = "INSERT INTO d.t (a, b) VALUES (?, ?)";

struct RefusalCase {
    const char* sName;
    std::function<void(ScriptedLoad&)> arrange;
    int nError;
    int nWarning;
    std::string sText;
};

std::vector<RefusalCase> refusals() {
    return {
        {"no StatementInfo", [](ScriptedLoad& l) { l.appRows->m_options.m_bSendSIP = false; }, 504,
         520, "Cannot ParaLoad because StatementInfo parcel support is not available"},
        {"not an INSERT", [](ScriptedLoad& l) { l.server.uPreparedActivity = 3; }, 505, 521,
         "Cannot ParaLoad because statement is not an INSERT"},
        {"two statements", [](ScriptedLoad& l) { l.server.bMoreStatements = true; }, 506, 522,
         "Cannot ParaLoad a multi-statement request"},
        {"no metadata", [](ScriptedLoad& l) { l.server.aParams.clear(); }, 507, 523,
         "Cannot ParaLoad because no metadata is available"},
        {"constant in VALUES",
         [](ScriptedLoad& l) {
             l.appRows->m_options.m_sNativeSQL = "INSERT INTO d.t (a, b) VALUES (?, 1)";
         },
         508, 524,
         "Cannot ParaLoad because the INSERT statement does not match the required syntax"},
        {"row too large",
         [](ScriptedLoad& l) {
             l.appCon->m_config->M_uMaxUsingDataSizeInBytes = 64230;
             l.server.aParams = {column("a", T_VARCHAR, 32000), column("b", T_VARCHAR, 32000),
                                 column("c", T_VARCHAR, 32000)};
         },
         509, 525,
         "Cannot ParaLoad because the potential row data size of 96011 bytes exceeds 64000 bytes"},
    };
}

TEST(ParaLoadCreate, RefusalsAreErrorsUnderRequireAndWarningsUnderTry) {
    for (const RefusalCase& c : refusals()) {
        for (bool bTry : {false, true}) {
            SCOPED_TRACE(std::string(c.sName) + (bTry ? " TRY" : " REQUIRE"));
            ScriptedLoad load(kInsert, bTry);
            load.server.aParams = {column("a", T_VARCHAR, 20), column("b", T_INTEGER, 4, 10)};
            c.arrange(load);
            ParaLoadManagerResult r = load.create();
            ASSERT_NE(r.manager, nullptr);
            const std::vector<std::string> asWarnings = r.manager->getWarnings();
            if (bTry) {
                EXPECT_TRUE(r.err.ok()) << r.err.text();
                ASSERT_EQ(asWarnings.size(), 1u);
                EXPECT_EQ(asWarnings[0].rfind("[Version ", 0), 0u);
                EXPECT_NE(
                    asWarnings[0].find("[Session 1] [Norvex SQL Driver] [Warning " +
                                       std::to_string(c.nWarning) + "] " + c.sText + "\n at "),
                    std::string::npos)
                    << asWarnings[0];
            } else {
                ASSERT_FALSE(r.err.ok());
                EXPECT_NE(r.err.text().find("[Session 1] [Norvex SQL Driver] [Error " +
                                            std::to_string(c.nError) + "] " + c.sText),
                          std::string::npos)
                    << r.err.text();
                EXPECT_TRUE(asWarnings.empty());
            }
            // Creation opens no session.
            EXPECT_EQ(load.server.nOpened, 0u);
        }
    }
}

TEST(ParaLoadCreate, StatementInfoIsCheckedBeforeAnythingIsSent) {
    ScriptedLoad load(kInsert);
    load.appRows->m_options.m_bWantSIP = false;
    EXPECT_FALSE(load.create().err.ok());
    EXPECT_TRUE(load.server.log.empty());
}

TEST(ParaLoadCreate, RowSizeOf64000IsAcceptedAnd64001Refused) {
    // One column: 5 to start with (1 indicator byte + 4 row-number bytes).
    for (uint64_t uSize : {63993u, 63994u}) {
        ScriptedLoad load("INSERT INTO d.t (a) VALUES (?)");
        load.appCon->m_config->M_uMaxUsingDataSizeInBytes = 64230;
        load.server.aParams = {column("a", T_VARBYTE, uSize)};  // VARBYTE adds n + 2
        EXPECT_EQ(load.create().err.ok(), uSize == 63993u) << uSize;
    }
    ScriptedLoad big("INSERT INTO d.t (a) VALUES (?)");
    big.appCon->m_config->M_uMaxUsingDataSizeInBytes = 64231;
    big.server.aParams = {column("a", T_VARBYTE, 63994)};
    EXPECT_TRUE(big.create().err.ok());
}

TEST(ParaLoadCreate, NamesTablesAndBeginLoadingWithQuotesDoubled) {
    ScriptedLoad load("INSERT INTO \"d\".\"t\"\"x\" VALUES (?)");
    load.server.aParams = {column("a", T_INTEGER, 4, 10, 0, "t\"x", "d")};
    ParaLoadManagerResult r = load.create();
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    auto* m = static_cast<paraLoadManagerBase*>(r.manager.get());
    EXPECT_EQ(m->m_sTableName, "\"d\".\"t\"\"x\"");
    EXPECT_EQ(m->m_sBeginLoading,
              "BEGIN LOADING \"d\".\"t\"\"x\" ERRORFILES \"d\".\"t\"\"x_ERR_1\", "
              "\"d\".\"t\"\"x_ERR_2\" WITH INTERVAL");

    ScriptedLoad moved("INSERT INTO d.t VALUES (?)");
    moved.appRows->m_options.m_sErrorTableDatabase = "errs";
    moved.server.aParams = {column("a", T_INTEGER, 4, 10)};
    r = moved.create();
    m = static_cast<paraLoadManagerBase*>(r.manager.get());
    EXPECT_EQ(m->m_sTableName, "\"d\".\"t\"");
    EXPECT_EQ(m->m_sTableNameErr1, "\"errs\".\"t_ERR_1\"");
    EXPECT_EQ(m->m_sTableNameErr2, "\"errs\".\"t_ERR_2\"");
}

TEST(ParaLoadCreate, PatternOfTheInsert) {
    struct Case {
        const char* s;
        bool bMatch;
    } cases[] = {
        {"INSERT INTO t VALUES (?)", true},
        {"insert into d.t (a,b) values (?, ?);", true},
        {"INSERT INTO \"d\".\"t\"\"q\" (a) VALUES (\n?\n)", true},
        {"INSERT INTO t (?, ?)", true},
        {"  INSERT   INTO d . t(a) VALUES(?)", true},
        {"INSERT INTO t VALUES (?, 'x')", false},
        {"INSERT INTO t SELECT * FROM u", false},
        {"-- load\nINSERT INTO t VALUES (?)", true},
    };
    for (const Case& c : cases) {
        ScriptedLoad load(c.s, true);
        load.server.aParams = {column("a", T_INTEGER, 4, 10)};
        ParaLoadManagerResult r = load.create();
        EXPECT_EQ(r.manager->getWarnings().empty(), c.bMatch) << c.s;
    }
}

TEST(ParaLoadTypeCast, PreferredVarCharLengths) {
    EXPECT_EQ(preferredVarCharLength(T_DECIMAL, 10, 2), 12);
    EXPECT_EQ(preferredVarCharLength(T_DECIMAL, 10, 0), 11);
    EXPECT_EQ(preferredVarCharLength(T_NUMBER, 40, 0), 131);
    EXPECT_EQ(preferredVarCharLength(T_INTEGER, 10, 0), 11);
    EXPECT_EQ(preferredVarCharLength(T_FLOAT, 15, 0), 24);
    EXPECT_EQ(preferredVarCharLength(T_VARCHAR, 10, 0), 0);
}

TEST(ParaLoadTypeCast, CastTable) {
    using O = TypeCast::Outcome;
    struct Case {
        columnMetadata col;
        uint16_t uBind;
        uint64_t uBindBytes;
        O outcome;
        std::string sCast;
        uint64_t uSize;
    } cases[] = {
        {column("a", T_VARCHAR, 50000), T_VARCHAR, 5, O::Cast, "VARCHAR(32000)", 32002},
        {column("a", T_CHAR, 10), T_VARCHAR, 5, O::Cast, "VARCHAR(10)", 12},
        {column("a", T_CHAR, 10), T_CHAR, 10, O::BoundTypeRefused, "", 0},
        {column("a", T_VARBYTE, 50000), T_VARBYTE, 5, O::Cast, "VARBYTE(50000)", 50002},
        {column("a", T_BYTE, 8), T_VARCHAR, 5, O::Cast, "VARBYTE(8)", 10},
        {column("a", T_DECIMAL, 8, 10, 2), T_DECIMAL, 8, O::BoundTypeRefused, "", 0},
        {column("a", T_DECIMAL, 8, 10, 2), T_NUMBER, 18, O::Cast, "NUMBER", 18},
        {column("a", T_INTEGER, 4, 10), T_VARCHAR, 3, O::Cast, "VARCHAR(11)", 13},
        {column("a", T_INTEGER, 4, 10), T_INTEGER, 4, O::Cast, "INTEGER", 4},
        {column("a", T_BIGINT, 8, 19), T_BYTEINT, 1, O::Cast, "BYTEINT", 1},
        {column("a", T_DATE_INTEGER, 4), T_DATE_ANSI, 10, O::Cast, "CHAR(10)", 10},
        {column("a", T_DATE_INTEGER, 4), T_DATE_INTEGER, 4, O::Cast, "DATE", 4},
        {column("a", T_DATE_ANSI, 4), T_VARCHAR, 10, O::Cast, "VARCHAR(10)", 12},
        {column("a", T_TIMESTAMP, 26, 0, 6), T_TIMESTAMP, 26, O::Cast, "CHAR(26)", 26},
        {column("a", T_TIMESTAMP, 26, 0, 6), T_VARCHAR, 26, O::Cast, "VARCHAR(26)", 28},
        {column("a", T_TIMESTAMP, 26, 0, 6), T_DATE_INTEGER, 4, O::BoundTypeRefused, "", 0},
        {column("a", T_INTERVAL_DAY, 4), T_INTERVAL_DAY, 4, O::Cast, "CHAR(4)", 4},
        {column("a", T_PERIOD_TIMESTAMP, 24, 0, 6), T_VARCHAR, 60, O::Cast, "VARCHAR(60)", 62},
        {column("a", T_PERIOD_DATE, 8), T_VARCHAR, 28, O::Cast, "VARCHAR(28)", 30},
        {column("a", T_PERIOD_TIME, 12, 0, 0), T_VARCHAR, 24, O::Cast, "VARCHAR(24)", 26},
        {column("a", T_PERIOD_DATE, 8), T_PERIOD_DATE, 8, O::Cast, "PERIOD(DATE)", 8},
        {column("a", T_CLOB_AS_DEFERRED, 1000), T_VARCHAR, 5, O::ColumnTypeRefused, "", 0},
        {column("a", T_JSON, 1000), T_VARCHAR, 5, O::ColumnTypeRefused, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Sprintf("%v bound as %v", c.col.M_sTypeName, dataTypeInfo(c.uBind).sTypeName));
        const TypeCast t = castFor(c.col, c.uBind, c.uBindBytes);
        EXPECT_EQ(t.outcome, c.outcome);
        EXPECT_EQ(t.sCast, c.sCast);
        EXPECT_EQ(t.uSize, c.uSize);
    }
}

TEST(ParaLoadTypeCast, UnsupportedColumnRefusesAtCreation) {
    for (bool bTry : {false, true}) {
        ScriptedLoad load("INSERT INTO d.t (a, b) VALUES (?, ?)", bTry);
        load.server.aParams = {column("a", T_INTEGER, 4, 10), column("b", T_CLOB_AS_DEFERRED, 99)};
        ParaLoadManagerResult r = load.create();
        const std::string sText = std::string("Cannot ParaLoad because a data type of ") +
                                  std::string(dataTypeInfo(T_CLOB_AS_DEFERRED).sTypeName) +
                                  " in column 2 of the destination database table is not supported";
        if (bTry) {
            EXPECT_TRUE(r.err.ok());
            ASSERT_EQ(r.manager->getWarnings().size(), 1u);
            EXPECT_NE(r.manager->getWarnings()[0].find("[Warning 526] " + sText),
                      std::string::npos);
        } else {
            EXPECT_NE(r.err.text().find("[Error 510] " + sText), std::string::npos) << r.err.text();
        }
    }
}

// The worked example: a and b of table t in database d, bound as VARCHAR and
// INTEGER to a VARCHAR(20) and an INTEGER column.
TEST(ParaLoadTypeCast, UsingTextOfTheWorkedExample) {
    ScriptedLoad load(kInsert);
    load.server.aParams = {column("a", T_VARCHAR, 20), column("b", T_INTEGER, 4, 10)};
    ParaLoadManagerResult r = load.create();
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    uint64_t uCount = 0;
    HostBatch rows = {{HostValue("x"), HostValue(int32_t(5))}};
    Error err = r.manager->executeInsert(uCount, {NamedValue{"", 1, HostValue(rows)}},
                                         Context::background());
    ASSERT_TRUE(err.ok()) << err.text();
    const std::string sUsing =
        "USING \"F_a\" (VARCHAR(20)), \"F_b\" (INTEGER), \"RowNumber\" (INTEGER) INSERT INTO "
        "\"d\".\"t\" ( \"a\", \"b\" ) VALUES ( :\"F_a\", :\"F_b\" )";
    EXPECT_TRUE(load.server.logged("control exec {fn norvex_rpo(E)}" + sUsing));
    EXPECT_EQ(uCount, 1u);
}

TEST(ParaLoadTypeCast, BoundTypeThatNoColumnTakesGivesUpTheLoad) {
    ScriptedLoad load(kInsert, true);
    load.server.aParams = {column("a", T_VARCHAR, 20), column("b", T_INTEGER, 4, 10)};
    ParaLoadManagerResult r = load.create();
    ASSERT_TRUE(r.err.ok());
    uint64_t uCount = 0;
    // Bytes into a VARCHAR column: warning 527, nothing begun, sessions closed.
    HostBatch rows = {{HostValue::bytes({1, 2}), HostValue(int32_t(5))}};
    Error err = r.manager->executeInsert(uCount, {NamedValue{"", 1, HostValue(rows)}},
                                         Context::background());
    EXPECT_TRUE(err.ok()) << err.text();
    ASSERT_EQ(r.manager->getWarningsAtTypeCast().size(), 1u);
    EXPECT_NE(r.manager->getWarningsAtTypeCast()[0].find(
                  "[Warning 527] Bound parameter 1 type VARBYTE (688) is not supported with "
                  "target column type VARCHAR (448)"),
              std::string::npos);
    EXPECT_FALSE(load.server.logged("BEGIN LOADING"));
    EXPECT_FALSE(r.manager->isConnected());
    EXPECT_FALSE(r.manager->paraloading());
}

}  // namespace
}  // namespace norvex::testing
