// The rows object's roads that need no server: translation only, the
// rows-handle map, the bulk roads that are not built in, and bound values
// refused before anything is sent.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "session/connection/NorvexConnection.h"
#include "session/results/NorvexRows.h"
#include "support/RowsTestAccess.h"
#include "wire/Config.h"

using namespace norvex;

namespace {

bool contains(const std::string& s, const std::string& sPart) {
    return s.find(sPart) != std::string::npos;
}

// Gives a connection with default parameters and a fresh config, but no socket. Rows objects
// receive it as a raw pointer, so each test declares it before the rows and it is destroyed after
// them.
std::unique_ptr<norvexConnection> connection() {
    auto con = std::make_unique<norvexConnection>(ConParams{});
    con->m_config = std::make_shared<config>();
    return con;
}

}  // namespace

// The nativesql escape asks for translation only. The inner escape becomes UPPER('a'), the leading
// one vanishes from the text, and the object moves straight to the state where a synthesised row
// is due. No response is outstanding, so there is nothing to cancel on close.
TEST(RowsObject, NativeSqlSendsNothing) {
    auto con = connection();
    RowsResult r = newNorvexRows({con.get(), "{fn norvex_nativesql}SELECT {fn ucase('a')}"},
                                 Context::background(), {}, true);
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_TRUE(r.rows->m_options.m_bNoExecute);
    EXPECT_FALSE(NorvexRowsTestAccess::cancelsOnClose(*r.rows));
    EXPECT_EQ(r.rows->state(), NorvexRows::resultSetState::SynthesisedRowDue);
    EXPECT_EQ(r.rows->m_options.m_sNativeSQL, "SELECT UPPER('a')");
}

// Three blanks count as an empty request. The call succeeds even though the connection has no
// socket.
TEST(RowsObject, AutocommitEmptyRequestSendsNothing) {
    auto con = connection();
    RowsResult r = newNorvexRows({con.get(), "   "}, Context::background(), {}, false);
    EXPECT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_FALSE(NorvexRowsTestAccess::cancelsOnClose(*r.rows));
}

// The require escapes leave no fallback to an ordinary request, so each case must end in a driver
// error that names the absent manager. Each case gets its own connection, which keeps one refusal
// from affecting the next.
TEST(RowsObject, BulkRoadsNameWhatIsMissing) {
    struct Case {
        const char* sSql;
        const char* sExpected;
    };
    const Case aCases[] = {
        {"{fn norvex_require_paraload}INSERT INTO t VALUES (?)",
         "bulk load (the ParaLoad manager) is not built"},
        {"{fn norvex_require_paraexport}SELECT * FROM t",
         "bulk export (the ParaExport manager) is not built"},
    };
    for (const Case& c : aCases) {
        auto con = connection();
        RowsResult r = newNorvexRows({con.get(), c.sSql}, Context::background(), {}, true);
        EXPECT_TRUE(contains(r.err.text(), c.sExpected)) << c.sSql << ": " << r.err.text();
        EXPECT_TRUE(contains(r.err.text(), "[Norvex SQL Driver]")) << r.err.text();
    }
}

// The data would come from the file and from the bound value at once, so the combination is
// refused. The message spells the function in capitals although the request has it in lower case.
TEST(RowsObject, BoundValuesWithReadCsvAre540) {
    auto con = connection();
    std::vector<NamedValue> aValues{{"", 1, HostValue(int32_t(1))}};
    RowsResult r =
        newNorvexRows({con.get(), "{fn norvex_read_csv(/tmp/in.csv)}INSERT INTO t VALUES (?)"},
                      Context::background(), aValues, true);
    EXPECT_TRUE(contains(r.err.text(),
                         "[Error 540] Bound parameter values cannot be specified when using escape "
                         "function NORVEX_READ_CSV"))
        << r.err.text();
}

// The first value is acceptable, which proves that every value is checked and that the number in
// the message counts from 1.
TEST(RowsObject, HostValuesOfOtherKindsAreRefusedBeforeSending) {
    auto con = connection();  // no socket: only a refusal before sending can name the value
    std::vector<NamedValue> aValues{{"", 1, HostValue(int32_t(1))},
                                    {"", 2, HostValue(std::vector<uint16_t>{1, 2})}};
    RowsResult r = newNorvexRows({con.get(), "INSERT INTO t VALUES (?, ?)"}, Context::background(),
                                 aValues, true);
    EXPECT_TRUE(contains(r.err.text(),
                         "[Norvex SQL Driver] Parameter 2 is unexpected host data type []uint16"))
        << r.err.text();
}

// The address after rows=0x changes from run to run, so only its prefix is compared. The rest is
// matched as one string, which fixes the order of the fields as well as their values.
TEST(RowsObject, TextForm) {
    auto con = connection();
    NorvexRows rows(norvexStatement{con.get(), "SELECT 1"});
    rows.setActivity(1, 3);
    const std::string s = rows.String();
    EXPECT_TRUE(contains(s, " rows=0x")) << s;
    EXPECT_TRUE(contains(s,
                         " noex=false fake=0 freed=false closed=false req=0 stmt=0 acttype=1 "
                         "actcnt=3 params=0 cols=0"))
        << s;
}

// Types 0, 251 and 65535 have no name, and 65535 is the largest value the 16-bit type can hold.
// Only the name falls back to "unknown"; the type and count are still reported as they were set.
TEST(RowsObject, ActivityNameIsUnknownPastTheTableAndForEmptyEntries) {
    auto con = connection();
    NorvexRows rows(norvexStatement{con.get(), "SELECT 1"});
    const struct {
        uint16_t uType;
        const char* sName;
    } cases[] = {
        {1, "Select"}, {2, "Insert"}, {0, "unknown"}, {251, "unknown"}, {65535, "unknown"}};
    for (const auto& c : cases) {
        rows.setActivity(c.uType, 12);
        const NorvexRows::activityInfo a = rows.ActivityCount();
        EXPECT_EQ(a.sActivityName, c.sName) << c.uType;
        EXPECT_EQ(a.uActivityType, c.uType);
        EXPECT_EQ(a.uActivityCount, 12u);
    }
}
