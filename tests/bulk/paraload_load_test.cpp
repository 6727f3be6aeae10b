// Sessions, row distribution, error tables and the load's frame of the
// bulk-load manager, against scripted sessions.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/Version.h"
#include "bulk/WorkloadCheck.h"
#include "scripted_load.h"
#include "support/CaptureStdout.h"
#include "wire/DriverErrorCodes.h"

namespace norvex::testing {
namespace {

// The two markers pair with the two columns that makeLoad gives the scripted server. The same text
// is also the key under which saved errors are looked up in m_mapRequestToErrors, so a test that
// loads with another statement must look under that statement instead.
const std::string kInsert = "INSERT INTO d.t (a, b) VALUES (?, ?)";

// Keeps the scripted server and the manager under test alive together. Members are destroyed in
// reverse order, so this reference to the manager is dropped before the load that it was created
// from. base() hands out a reference to the same object, through which tests reach the session
// list, row counters and statement texts; it is valid only while manager is set.
struct Loaded {
    std::unique_ptr<ScriptedLoad> load;
    std::shared_ptr<paraLoadManager> manager;
    paraLoadManagerBase& base() { return *static_cast<paraLoadManagerBase*>(manager.get()); }
};

// Creates the manager without opening a session, so a test can still change the AMP count, the
// options, the scripted answers and the hooks before its first insert or connect. The creation is
// checked with EXPECT because GoogleTest's ASSERT macros return without a value and so cannot be
// used in a function that returns one.
Loaded makeLoad(bool bTry = false) {
    Loaded l;
    l.load = std::make_unique<ScriptedLoad>(kInsert, bTry);
    l.load->server.aParams = {column("a", T_VARCHAR, 20), column("b", T_INTEGER, 4, 10)};
    ParaLoadManagerResult r = l.load->create();
    EXPECT_TRUE(r.err.ok()) << r.err.text();
    l.manager = r.manager;
    return l;
}

// Builds nCount consecutive rows as one HostBatch, bound as the single value of ordinal 1.
// batch(4, 3) gives ("v4", 4), ("v5", 5) and ("v6", 6). Tests that call it with consecutive ranges
// make the integer equal to the row number that the load gives the row, which keeps the expected
// session lists easy to read.
std::vector<NamedValue> batch(int nFrom, int nCount) {
    HostBatch rows;
    for (int i = 0; i < nCount; ++i)
        rows.push_back({HostValue("v" + std::to_string(nFrom + i)), HostValue(int32_t(nFrom + i))});
    return {NamedValue{"", 1, HostValue(std::move(rows))}};
}

// The count is handed back on failure too, since a call can report an error and still have
// inserted rows. It starts at 0 here, so what the caller's variable held before is overwritten in
// either case.
Error insert(Loaded& l, std::vector<NamedValue> a, uint64_t* pCount = nullptr) {
    uint64_t u = 0;
    Error err = l.manager->executeInsert(u, a, Context::background());
    if (pCount) *pCount = u;
    return err;
}

// ---- Session counts ----

struct CountCase {
    const char* sName;
    uint16_t uAMPs;
    uint32_t uRequested;
    // An answer also makes the test switch on the two config values that let the workload be asked
    // for; without one the count rests on the request and the AMPs alone.
    std::optional<QueryAnswer> workload;  // none: no workload support
    size_t nExpected;
    int nWarning;  // 0: none
};

// One row of flag and count. The count is taken as a HostValue, not as a number, so that a case
// can also give it a type that the manager does not accept.
QueryAnswer workload(std::string sFlag, HostValue count) {
    return QueryAnswer{{"Flag", "Sessions"}, {{HostValue(std::move(sFlag)), std::move(count)}}, {}};
}

TEST(ParaLoadSessions, CountFromRequestAMPsAndWorkload) {
    // With no request the count is the AMPs, at most 8 and at least 1: 24 gives 8, 4 gives 4, 0
    // gives 1. A request is cut to the AMPs with warning 511. A workload answer goes before both,
    // so 50 sessions stand on 12 AMPs, and it warns with 569 only where it changes a request. It
    // counts only if the flag is Y, in either case and with blanks around it, and the number is a
    // positive 32-bit one; otherwise the AMP rule applies again.
    const CountCase cases[] = {
        {"24 AMPs", 24, 0, std::nullopt, 8, 0},
        {"4 AMPs", 4, 0, std::nullopt, 4, 0},
        {"20 of 12 AMPs", 12, 20, std::nullopt, 12, 511},
        {"5 of 12 AMPs", 12, 5, std::nullopt, 5, 0},
        {"no AMPs", 0, 0, std::nullopt, 1, 0},
        {"workload 6 of 10", 12, 10, workload("Y", int32_t(6)), 6, 569},
        {"workload 6", 12, 0, workload(" y ", int32_t(6)), 6, 0},
        {"workload 50 of 50", 12, 50, workload("Y", int32_t(50)), 50, 0},
        {"workload N", 12, 0, workload("N", int32_t(6)), 8, 0},
        {"workload 0", 3, 0, workload("Y", int32_t(0)), 3, 0},
        {"workload negative", 3, 0, workload("Y", int32_t(-4)), 3, 0},
        {"workload 64-bit", 3, 0, workload("Y", int64_t(6)), 3, 0},
    };
    for (const CountCase& c : cases) {
        SCOPED_TRACE(c.sName);
        // Each case needs a load of its own, because the count is settled when the sessions are
        // opened and warnings stay with the manager.
        Loaded l = makeLoad();
        l.load->server.uAMPCount = c.uAMPs;
        l.load->appRows->m_options.m_uSessions = c.uRequested;
        if (c.workload) {
            l.load->appCon->m_config->M_uCheckWorkloadSupport = 1;
            l.load->appCon->m_config->M_uQVWMFailFastSupport = 1;
            l.load->server.workloadAnswer = c.workload;
        }
        ASSERT_TRUE(l.base().connectParaLoad(Context::background()).ok());
        EXPECT_EQ(l.base().m_paraloadCon.size(), c.nExpected);
        const auto w = l.manager->getWarnings();
        if (c.nWarning == 0) {
            EXPECT_TRUE(w.empty()) << (w.empty() ? "" : w[0]);
        } else {
            ASSERT_EQ(w.size(), 1u);
            // The texts are searched for in pieces, so the parts of the message between them are
            // left open. For 20 requested on 12 AMPs they are "[Warning 511] Requested SESSIONS=20
            // was overridden" and " session count of 12".
            EXPECT_NE(w[0].find("[Warning " + std::to_string(c.nWarning) + "] Requested SESSIONS=" +
                                std::to_string(c.uRequested) + " was overridden"),
                      std::string::npos)
                << w[0];
            EXPECT_NE(w[0].find(" session count of " + std::to_string(c.nExpected) +
                                " for statement BEGIN LOADING \"d\".\"t\""),
                      std::string::npos)
                << w[0];
            // Made by the control session.
            EXPECT_NE(w[0].find("[Session 100]"), std::string::npos) << w[0];
        }
    }
}

// The check has to run under the same session settings as the application's own session. They are
// read there with HELP SESSION and repeated on the control session before CHECK WORKLOAD, so the
// order of the five control statements matters as much as their text.
TEST(ParaLoadSessions, WorkloadCheckRepeatsQueryBandAndPassThrough) {
    Loaded l = makeLoad();
    l.load->appCon->m_config->M_uCheckWorkloadSupport = 1;
    l.load->appRows->m_options.m_bIsGoverned = true;
    // The manager reads this row by position: index 43 holds the query bands and index 124 the
    // pass-through flag. 125 values are the fewest that reach the second one.
    std::vector<HostValue> help(125, HostValue("x"));
    // The band has a session part after =S> and a transaction part after =T>. Only a=1;b='q'; is
    // repeated on the control session; t=2; appears in none of its statements.
    help[43] = HostValue("=S> a=1;b='q'; =T> t=2;");
    help[124] = HostValue(" s ");
    l.load->server.helpSessionRow = help;
    l.load->server.workloadAnswer = workload("Y", int32_t(2));
    ASSERT_TRUE(l.base().connectParaLoad(Context::background()).ok());
    const auto control = l.load->server.logOf("control ");
    // Connecting alone begins no load, so these five are all that the control session has been
    // sent. The ASSERT also guards the indexing below.
    ASSERT_EQ(control.size(), 5u);
    EXPECT_EQ(control[0],
              "control exec {fn norvex_rpo(E)}SET QUERY_BAND='UtilityName=NVXLD;' FOR SESSION");
    // The session part, its quotes doubled as an SQL literal needs.
    EXPECT_EQ(control[1],
              "control exec {fn norvex_rpo(E)}SET QUERY_BAND='a=1;b=''q'';' UPDATE FOR SESSION");
    EXPECT_EQ(control[2],
              "control exec {fn norvex_rpo(E)}SET SESSION CHARACTER SET UNICODE PASS THROUGH ON");
    EXPECT_EQ(control[3],
              "control exec {fn norvex_rpo(E)}CHECK WORKLOAD FOR " + l.base().m_sBeginLoading);
    // Governed: without the fail-fast escape.
    EXPECT_EQ(control[4], "control query {fn norvex_values_off}CHECK WORKLOAD END");
    EXPECT_TRUE(l.load->server.logged(
        "app query {fn norvex_rpo(E)}{fn norvex_fake_result_sets_off}{fn norvex_values_off}HELP "
        "SESSION"));
    EXPECT_EQ(l.base().m_paraloadCon.size(), 2u);
}

// The result has three places whatever the input: the =T> band, the =S> band and an empty text.
// The place does not depend on which band comes first in the row, and a band that is not there
// leaves its place empty.
TEST(ParaLoadSessions, QueryBandsOfHelpSession) {
    const auto row = [](std::string s) {
        std::vector<HostValue> r(44, HostValue(""));
        r[43] = HostValue(std::move(s));
        return r;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(getQueryBandFromHelpSessionResult(row("=S> a=1; =T> b=2;")), (V{"b=2;", "a=1;", ""}));
    EXPECT_EQ(getQueryBandFromHelpSessionResult(row("=T> b=2; =S> a=1;")), (V{"b=2;", "a=1;", ""}));
    EXPECT_EQ(getQueryBandFromHelpSessionResult(row("=T> b=2;")), (V{"b=2;", "", ""}));
    EXPECT_EQ(getQueryBandFromHelpSessionResult(row("nothing")), (V{"", "", ""}));
    // With 43 values the last index is 42, so there is no index 43 to read. Each value holds a
    // band text, which shows that no other column is taken in its place.
    std::vector<HostValue> shortRow(43, HostValue("=S> a=1;"));
    EXPECT_EQ(getQueryBandFromHelpSessionResult(shortRow), (V{"", "", ""}));
    std::vector<HostValue> pass(125, HostValue(""));
    pass[124] = HostValue("S");
    EXPECT_TRUE(getUnicodePassThroughFromHelpSessionResult(pass));
    // Only a text is accepted as the flag. A number gives false, even a nonzero one.
    pass[124] = HostValue(int32_t(1));
    EXPECT_FALSE(getUnicodePassThroughFromHelpSessionResult(pass));
}

TEST(ParaLoadSessions, DelegatedParametersAndLogonSequence) {
    Loaded l = makeLoad();
    l.load->appCon->m_params.M_uLog = 3;  // TRACE and DEBUG
    // A failed ASSERT inside the lambda leaves the lambda, not the test. The count of opened
    // sessions below is what stops the test before p is indexed.
    std::string sOut = norvex::test::captureStdout(
        [&] { ASSERT_TRUE(l.base().connectParaLoad(Context::background()).ok()); });
    const auto& p = l.load->server.openedParams;
    // The order of opening is control, second, then the load sessions, of which the scripted
    // defaults give four. So p[0] is the control session, p[1] the second and p[2] the first load
    // session.
    ASSERT_EQ(p.size(), 2u + 4u);
    // Every session inherits the password; no log line shows it.
    for (const std::string& s : p)
        EXPECT_NE(s.find("\"password\":\"secret-pw\""), std::string::npos);
    EXPECT_EQ(sOut.find("secret-pw"), std::string::npos);
    EXPECT_NE(sOut.find("> enter ParaLoadManager.connectParaLoad"), std::string::npos);
    EXPECT_NE(p[0].find("\"connect_function\":\"1\""), std::string::npos);
    EXPECT_NE(p[0].find("\"tmode\":\"NORVA\""), std::string::npos);
    EXPECT_NE(p[1].find("\"connect_function\":\"2\""), std::string::npos);
    // The sequence number 777 ties the sessions together: the second session and the load sessions
    // both pass it on. The mode NORVA is given to the control session but not to the load
    // sessions.
    EXPECT_NE(p[1].find("\"logon_sequence_number\":\"777\""), std::string::npos);
    EXPECT_NE(p[2].find("\"partition\":\"paraload\""), std::string::npos);
    EXPECT_NE(p[2].find("\"logon_sequence_number\":\"777\""), std::string::npos);
    EXPECT_EQ(p[2].find("\"tmode\":\"NORVA\""), std::string::npos);
}

// The sessions are closed side by side, the control session last.
TEST(ParaLoadSessions, FailedOpeningClosesWhatWasOpenedControlLast) {
    Loaded l = makeLoad();
    l.load->server.uAMPCount = 8;
    // Sessions: control 1, second 2, load sessions from 3: the third load session is 5.
    l.load->server.onOpen = [](size_t n, const ConParams&) {
        return n == 5 ? databaseError(8017, "refused") : Error();
    };
    Error err = l.base().connectParaLoad(Context::background());
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(getErrorCode(err), 8017);
    std::vector<std::string> asClosed = l.load->server.closed;
    // Control, second, load0 and load1 had been opened. The refused load2 is not among the closed
    // ones, as it never became a session.
    ASSERT_EQ(asClosed.size(), 4u);
    EXPECT_EQ(asClosed.back(), "control");
    // The other sessions close side by side, so their order is not fixed. Sorting all but the last
    // entry makes the comparison independent of it and leaves the control session's place
    // untouched.
    std::sort(asClosed.begin(), asClosed.end() - 1);
    EXPECT_EQ(asClosed, (std::vector<std::string>{"load0", "load1", "second", "control"}));
    EXPECT_FALSE(l.manager->isConnected());
    // Closing again sends nothing.
    EXPECT_TRUE(l.manager->closeParaLoad().ok());
    EXPECT_EQ(l.load->server.closed.size(), 4u);
}

// A manager's sessions end together: every Logoff goes out before any
// reply is awaited, and the control session's, which ends the logon
// sequence, only once the others are answered.
TEST(ParaLoadSessions, TheControlSessionsLogoffFollowsTheOthersAnswers) {
    Loaded l = makeLoad();
    l.load->server.uAMPCount = 3;
    ASSERT_TRUE(l.base().connectParaLoad(Context::background()).ok());
    ASSERT_TRUE(l.manager->closeParaLoad().ok());
    const std::vector<std::string>& log = l.load->server.log;
    // Gives the position of an entry, or the size of the log when it is not there. That value is
    // not less than any real position, so a Logoff or answer that never happened fails the
    // comparisons below.
    const auto at = [&](const std::string& s) {
        return size_t(std::find(log.begin(), log.end(), s) - log.begin());
    };
    const size_t uControl = at("logoff control");
    ASSERT_LT(uControl, log.size());
    for (const std::string s : {"second", "load0", "load1", "load2"}) {
        EXPECT_LT(at("logoff " + s), at("answered logoff " + s)) << s;
        EXPECT_LT(at("answered logoff " + s), uControl) << s;
        // Every Logoff went out before the first reply was awaited.
        EXPECT_LT(at("logoff " + s), at("answered logoff second")) << s;
    }
}

// ---- Rows ----

TEST(ParaLoadRows, DealtRoundRobinAndAllSentBeforeAnyRead) {
    Loaded l = makeLoad();
    l.load->server.uAMPCount = 3;
    ASSERT_TRUE(insert(l, batch(1, 5)).ok());
    // A reference into the server, so the rows of the second insert show up in it without another
    // lookup.
    auto& by = l.load->server.rowsBySession;
    EXPECT_EQ(by["load0"], (std::vector<uint32_t>{1, 4}));
    EXPECT_EQ(by["load1"], (std::vector<uint32_t>{2, 5}));
    EXPECT_EQ(by["load2"], (std::vector<uint32_t>{3}));
    std::vector<std::string> ops;
    for (const auto& s : l.load->server.log)
        if (s.rfind("load", 0) == 0) ops.push_back(s);
    EXPECT_EQ(ops, (std::vector<std::string>{"load0 send 2", "load1 send 2", "load2 send 1",
                                             "load0 receive", "load1 receive", "load2 receive"}));
    // The next call starts at session 2; row numbers go on.
    ASSERT_TRUE(insert(l, batch(6, 2)).ok());
    // Five rows over three sessions leave the cursor after load1. Row 6 therefore goes to load2
    // and row 7 to load0, which keeps the sessions evenly filled over many small calls.
    EXPECT_EQ(by["load2"], (std::vector<uint32_t>{3, 6}));
    EXPECT_EQ(by["load0"], (std::vector<uint32_t>{1, 4, 7}));
}

// One bound row (not a batch) goes to the cursor's session as a piece of
// its own, described as the load describes its rows.
TEST(ParaLoadRows, OneRowGoesWithTheLoadsDescription) {
    Loaded l = makeLoad();
    l.load->server.uAMPCount = 2;
    // The cursor moves on between single rows as it does within a batch: the first call's row goes
    // to load0, the second's to load1.
    for (int i = 1; i <= 2; ++i) {
        ASSERT_TRUE(insert(l, {NamedValue{"", 1, HostValue("v" + std::to_string(i))},
                               NamedValue{"", 2, HostValue(int32_t(i))}})
                        .ok());
    }
    EXPECT_EQ(l.load->server.rowsBySession["load0"], (std::vector<uint32_t>{1}));
    EXPECT_EQ(l.load->server.rowsBySession["load1"], (std::vector<uint32_t>{2}));
    // Each entry lists the types of one piece: 448 is VARCHAR and 496 is INTEGER, the types of the
    // two bound values.
    EXPECT_EQ(l.load->server.asPieceTypes, (std::vector<std::string>{"448 496", "448 496"}));
}

TEST(ParaLoadRows, BeginSequenceOnTheControlSession) {
    Loaded l = makeLoad();
    ASSERT_TRUE(insert(l, batch(1, 1)).ok());
    const auto c = l.load->server.logOf("control ");
    const std::string& t = l.base().m_sTableName;
    ASSERT_GE(c.size(), 6u);
    // The condition is false for every row, so the probe reads nothing; it is there to find out
    // whether the table can be used. An error 2652 from it leads to the recovery shown in
    // ALockedTableIsRecoveredBeforeTheLoadBegins.
    EXPECT_EQ(c[0], "control query SELECT 1 FROM " + t + " WHERE 1=2");
    // Both error tables go before BEGIN LOADING, so that leftovers of an earlier load are not
    // taken for rows rejected by this one.
    EXPECT_EQ(c[1], "control exec DROP TABLE \"d\".\"t_ERR_1\"");
    EXPECT_EQ(c[2], "control exec DROP TABLE \"d\".\"t_ERR_2\"");
    EXPECT_EQ(c[3], "control exec {fn norvex_rpo(E)}SET SESSION DateForm = IntegerDate");
    EXPECT_EQ(c[4], "control exec " + l.base().m_sBeginLoading);
    EXPECT_EQ(c[5], "control exec {fn norvex_nativesql}{fn norvex_autocommit_off}");
    EXPECT_TRUE(l.manager->paraloading());
}

TEST(ParaLoadRows, RemainderCyclesWithASmallRequestLimit) {
    Loaded l = makeLoad();
    l.load->server.uAMPCount = 2;
    // Four rows for load0 and three for load1 need two rounds of at most two rows each. Every
    // round sends to both sessions before it reads from either, and the returned count adds up
    // both rounds: 2 + 2 + 2 + 1 = 7.
    l.load->server.nMaxRowsPerRequest = 2;
    uint64_t uCount = 0;
    ASSERT_TRUE(insert(l, batch(1, 7), &uCount).ok());
    EXPECT_EQ(uCount, 7u);
    std::vector<std::string> ops;
    for (const auto& s : l.load->server.log)
        if (s.rfind("load", 0) == 0) ops.push_back(s);
    // Session 0 holds rows 1,3,5,7 and session 1 rows 2,4,6.
    EXPECT_EQ(ops, (std::vector<std::string>{"load0 send 2", "load1 send 2", "load0 receive",
                                             "load1 receive", "load0 send 2", "load1 send 1",
                                             "load0 receive", "load1 receive"}));
    EXPECT_EQ(l.load->server.rowsBySession["load0"], (std::vector<uint32_t>{1, 3, 5, 7}));
}

TEST(ParaLoadRows, ChecksOfTheBoundValues) {
    Loaded l = makeLoad();
    uint64_t u = 0;
    Error err = l.manager->executeInsert(u, {}, Context::background());
    EXPECT_NE(err.text().find("[Session 1] [Norvex SQL Driver] [Error 512] No bound parameter "
                              "values specified"),
              std::string::npos);
    err = insert(l, {NamedValue{"", 1, HostValue(HostBatch{})}});
    EXPECT_NE(err.text().find("[Error 500] Empty batch contains no rows"), std::string::npos);
    // Missing values and an empty batch are refused before a session is opened, so such a call
    // costs no logon.
    EXPECT_EQ(l.load->server.nOpened, 0u);
    err = insert(l, {NamedValue{"", 1, HostValue("x")}});
    EXPECT_NE(err.text().find("[Error 514] Actual bound parameter count 1 differs from expected "
                              "bound parameter count 2"),
              std::string::npos)
        << err.text();
    // The first good call fixes the types of the running load. Later calls are held against them,
    // so the text "7" is refused here although a new load would accept it.
    ASSERT_TRUE(insert(l, batch(1, 2)).ok());
    // A later call binding parameter 2 as text.
    HostBatch rows = {{HostValue("x"), HostValue("7")}};
    err = insert(l, {NamedValue{"", 1, HostValue(rows)}});
    EXPECT_NE(err.text().find("[Error 515] Bound parameter 2 type VARCHAR (448) differs from "
                              "expected type INTEGER (496)"),
              std::string::npos)
        << err.text();
}

// ---- Error tables ----

TEST(ParaLoadErrorTables, RejectedRowsBecomeSavedErrors) {
    Loaded l = makeLoad();
    l.load->server.uAMPCount = 2;
    // These are row numbers of the whole load, not places in a batch: row 2 falls in the first
    // call and row 5 in the second.
    l.load->server.rejectRows = {2, 5};
    uint64_t uCount = 0;
    // A rejected row does not fail the call. The count leaves it out, 3 - 1 = 2, and the reason is
    // kept under the statement's text for the application to fetch.
    ASSERT_TRUE(insert(l, batch(1, 3), &uCount).ok());
    EXPECT_EQ(uCount, 2u);
    EXPECT_TRUE(l.load->server.logged(
        "second query {fn norvex_values_off}LOCKING \"d\".\"t_ERR_1\" FOR ACCESS SELECT "
        "CAST(COUNT(*) AS BIGINT) FROM \"d\".\"t_ERR_1\" WHERE CAST(SUBSTRING(DataParcel FROM "
        "BYTES(DataParcel) - 3 FOR 4) AS BYTE(4)) >= '00000001'xb"));
    auto& saved = l.load->appCon->m_mapRequestToErrors[kInsert];
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(
        saved[0].substr(0, saved[0].find('\n')),
        "[Version " + G_sVersionNumber.get() +
            "] [Session 101] [Norvex Database] [Error 2679] ParaLoad failed to insert 1 "
            "of 3 batched rows. Batched row 2 failed to insert because of Norvex Database error "
            "2679 in \"d\".\"t\".\"b\"");
    // The second call: rows 4 to 6, row 5 is its batched row 2.
    ASSERT_TRUE(insert(l, batch(4, 3), &uCount).ok());
    // The error table is read from the call's first row number on, in hexadecimal, which leaves
    // out what earlier calls left there. The place in the batch is the row number less that first
    // number plus one: 5 - 4 + 1 = 2.
    EXPECT_TRUE(l.load->server.logged(">= '00000004'xb ORDER BY RowNumber"));
    // Still one text after two calls: the second call's error is not added to the first one's.
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_NE(saved[0].find("Batched row 2 failed"), std::string::npos) << saved[0];
}

TEST(ParaLoadErrorTables, CountThatNeverArrivesIs517) {
    Loaded l = makeLoad();
    l.load->server.rejectRows = {1};
    // The hook replaces the answer of one statement, the count of error table 1. Returning nullopt
    // leaves the others to the scripted server.
    l.load->server.onQuery = [](ScriptedSession&,
                                const std::string& s) -> std::optional<QueryAnswer> {
        if (s.find("COUNT(*)") != std::string::npos && s.find("_ERR_1") != std::string::npos)
            return QueryAnswer{{"Count"}, {{HostValue(int64_t(0))}}, {}};
        return std::nullopt;
    };
    // Starts at 9 to show that the count is written although the call fails: two rows sent less
    // one rejected gives 1.
    uint64_t uCount = 9;
    Error err = insert(l, batch(1, 2), &uCount);
    EXPECT_NE(err.text().find("[Session 101] [Norvex SQL Driver] [Error 517] Expected row count 1 "
                              "but obtained row count 0 from ParaLoad error table "
                              "\"d\".\"t_ERR_1\""),
              std::string::npos)
        << err.text();
    // Three counts, the later two after the interval.
    EXPECT_EQ(l.load->server.logOf("sleep").size(), 2u);
    EXPECT_EQ(l.load->server.logOf("sleep")[0], "sleep 10");
    EXPECT_EQ(uCount, 1u);
}

TEST(ParaLoadErrorTables, ErrorTable2RowsAtTheEnd) {
    Loaded l = makeLoad();
    ASSERT_TRUE(insert(l, batch(1, 1)).ok());
    // Ten characters beyond the 64000 that are shown of a text, so the message has to cut it and
    // name both lengths.
    std::string sLong(64010, 'z');
    // Twenty bytes fill one dump line of 16 and start a second with 4, so the padding of a short
    // line is covered too. Starting at 0x41 makes them the letters A to T in the text column.
    std::vector<uint8_t> aby(20);
    for (size_t i = 0; i < aby.size(); ++i) aby[i] = uint8_t(0x41 + i);
    // Set after the insert, so the load begins with the scripted answers and only its end finds a
    // row in error table 2. The count is answered first and then the rows, each column in a form
    // that the message prints differently: a number, bytes and a long text.
    l.load->server.onQuery = [&](ScriptedSession&,
                                 const std::string& s) -> std::optional<QueryAnswer> {
        if (s.find("_ERR_2") == std::string::npos) return std::nullopt;
        if (s.find("COUNT(*)") != std::string::npos)
            return QueryAnswer{{"Count"}, {{HostValue(int64_t(1))}}, {}};
        return QueryAnswer{{"k", "data", "note"},
                           {{HostValue(int32_t(7)), HostValue::bytes(aby), HostValue(sLong)}},
                           {}};
    };
    // Duplicate rows do not make the end fail. They are saved as error 519, and the table is
    // dropped afterwards.
    ASSERT_TRUE(l.manager->endParaLoad(Context::background()).ok());
    auto& saved = l.load->appCon->m_mapRequestToErrors[kInsert];
    ASSERT_EQ(saved.size(), 1u);
    const std::string sExpected =
        "[Error 519] A row count of 1 was found in ParaLoad table \"d\".\"t_ERR_2\". A row count "
        "of 0 was expected. Row 1 has Unique Primary Index violation for data: \n"
        "k=7\n"
        "data: byte array length=20 bytes, dump length=20 bytes\n"
        "00000000  41 42 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50  |ABCDEFGHIJKLMNOP|\n"
        "00000010  51 52 53 54                                       |QRST|\n"
        "note=" +
        std::string(64000, 'z') + " (only showing string length 64000 of 64010)\n at ";
    EXPECT_NE(saved[0].find(sExpected), std::string::npos) << saved[0].substr(0, 400);
    EXPECT_TRUE(l.load->server.logged("control exec DROP TABLE \"d\".\"t_ERR_2\""));
}

TEST(ParaLoadErrorTables, DropRetriesWhileBusyAndIgnoresAMissingTable) {
    Loaded l = makeLoad();
    int nBusy = 0;
    l.load->server.onExec = [&](ScriptedSession&,
                                const std::string& s) -> std::optional<BulkExecResult> {
        // Refuses five times and then gives way, so a sixth try would succeed. That error 2631
        // still comes back shows that five tries are the limit; each is followed by a sleep, the
        // last one included.
        if (s.find("DROP TABLE \"d\".\"t_ERR_1\"") != std::string::npos && nBusy < 5) {
            ++nBusy;
            return BulkExecResult(databaseError(2631, "busy"));
        }
        if (s.find("DROP TABLE \"d\".\"t_ERR_2\"") != std::string::npos)
            return BulkExecResult(databaseError(3807, "no such table"));
        return std::nullopt;
    };
    ASSERT_TRUE(l.base().connectParaLoad(Context::background()).ok());
    Error err = l.base().dropParaLoadErrorTables(Context::background());
    EXPECT_EQ(getErrorCode(err), 2631);
    EXPECT_EQ(nBusy, 5);
    EXPECT_EQ(l.load->server.logOf("sleep").size(), 5u);
    EXPECT_EQ(l.load->server.logOf("sleep")[0], "sleep 5000");
    // Leaves two refusals, so the third try drops the table. The other table's error 3807, no such
    // table, counts as dropped, and the whole call succeeds.
    nBusy = 3;
    EXPECT_TRUE(l.base().dropParaLoadErrorTables(Context::background()).ok());
}

// ---- End, rollback, abort ----

TEST(ParaLoadFrame, CommitEndsTheLoadWith518OnADifference) {
    for (uint64_t uEnd : {uint64_t(2), uint64_t(5)}) {
        Loaded l = makeLoad();
        ASSERT_TRUE(insert(l, batch(1, 3)).ok());
        // The count that END LOADING reports, held against the three rows sent: 3 - 2 = 1 and 3 -
        // 5 = -2. Either way the end succeeds and the difference is only a warning.
        l.load->server.endLoadingCount = uEnd;
        ASSERT_TRUE(l.manager->endParaLoad(Context::background()).ok());
        const auto w = l.manager->getWarnings();
        ASSERT_EQ(w.size(), 1u);
        // The difference is signed: more rows than were sent reads negative.
        const std::string sDiff = uEnd == 2 ? "1" : "-2";
        EXPECT_NE(w[0].find("[Session 100] [Norvex SQL Driver] [Warning 518] Found " + sDiff +
                            " duplicate or faulty row(s) while ending ParaLoad of database table "
                            "\"d\".\"t\": expected a row count of 3, got a row count of " +
                            std::to_string(uEnd)),
                  std::string::npos)
            << w[0];
        EXPECT_FALSE(l.manager->isConnected());
        EXPECT_FALSE(l.manager->paraloading());
        const auto c = l.load->server.logOf("control exec");
        const auto at = [&](const std::string& s) {
            return std::find(c.begin(), c.end(), "control exec " + s) - c.begin();
        };
        EXPECT_LT(at("{fn norvex_rpo(E)}CHECKPOINT LOADING END"),
                  at("{fn norvex_rpo(E)}END LOADING"));
        EXPECT_FALSE(l.load->server.logged("DELETE"));
    }
}

TEST(ParaLoadFrame, AFailedDropAfterTheEndKeepsTheRows) {
    Loaded l = makeLoad();
    ASSERT_TRUE(insert(l, batch(1, 2)).ok());
    // Set only after the insert, because beginning a load drops the error tables as well and would
    // meet this hook.
    l.load->server.onExec = [](ScriptedSession&,
                               const std::string& s) -> std::optional<BulkExecResult> {
        if (s.find("DROP TABLE") != std::string::npos) return BulkExecResult(databaseError(3524));
        return std::nullopt;
    };
    Error err = l.manager->endParaLoad(Context::background());
    EXPECT_EQ(getErrorCode(err), 3524);
    // No abort: the committed rows are not deleted, and the sessions are closed.
    EXPECT_FALSE(l.load->server.logged("DELETE"));
    // Undoing a load would begin it a second time in order to finish it, so a single BEGIN LOADING
    // shows that no such attempt was made.
    EXPECT_EQ(l.load->server.logOf("control exec BEGIN LOADING").size(), 1u);
    EXPECT_FALSE(l.manager->isConnected());
    EXPECT_FALSE(l.manager->paraloading());
}

TEST(ParaLoadFrame, RollbackReplacesTheSessionsAndEmptiesTheTable) {
    Loaded l = makeLoad();
    ASSERT_TRUE(insert(l, batch(1, 2)).ok());
    // The running load cannot simply be left: its sessions are closed, a fresh control session
    // ends the load, and DELETE ALL then removes the rows. This also removes rows that were in the
    // table before the load.
    ASSERT_TRUE(l.manager->rollbackParaLoad(Context::background()).ok());
    EXPECT_TRUE(l.load->server.logged("control exec {fn norvex_rpo(E)}DELETE \"d\".\"t\" ALL"));
    // Two control sessions: the load's, and the fresh one that finished it.
    EXPECT_EQ(std::count(l.load->server.closed.begin(), l.load->server.closed.end(), "control"), 2);
    EXPECT_FALSE(l.manager->isConnected());
    EXPECT_FALSE(l.manager->paraloading());
    // Both counters go back to zero, so the next load numbers its rows from 1 and its end compares
    // only its own rows.
    EXPECT_EQ(l.base().m_nCurrentRowNumber, 0);
    EXPECT_EQ(l.base().m_uNumTotalRowsSent, 0u);
    // Nothing to roll back now.
    const size_t n = l.load->server.log.size();
    EXPECT_TRUE(l.manager->rollbackParaLoad(Context::background()).ok());
    EXPECT_EQ(l.load->server.log.size(), n);
}

TEST(ParaLoadFrame, ALockedTableIsRecoveredBeforeTheLoadBegins) {
    Loaded l = makeLoad();
    l.load->server.onQuery = [](ScriptedSession&,
                                const std::string& s) -> std::optional<QueryAnswer> {
        // Only the probe is told that the table is locked; the statements of the recovery get the
        // scripted server's usual answers.
        if (s.rfind("SELECT 1 FROM", 0) == 0)
            return QueryAnswer{{}, {}, databaseError(2652, "locked")};
        return std::nullopt;
    };
    ASSERT_TRUE(insert(l, batch(1, 1)).ok());
    const auto c = l.load->server.logOf("control ");
    // The interrupted load is begun again and ended at once without CHECKPOINT, committed, and the
    // table emptied under autocommit. From the first DROP TABLE on, the sequence is that of an
    // ordinary beginning.
    std::vector<std::string> expected = {
        "control query SELECT 1 FROM \"d\".\"t\" WHERE 1=2",
        "control exec {fn norvex_nativesql}{fn norvex_autocommit_on}",
        "control exec " + l.base().m_sBeginLoading,
        "control exec {fn norvex_nativesql}{fn norvex_autocommit_off}",
        "control exec {fn norvex_rpo(E)}END LOADING",
        "control exec {fn norvex_commit}",
        "control exec {fn norvex_nativesql}{fn norvex_autocommit_on}",
        "control exec {fn norvex_rpo(E)}DELETE \"d\".\"t\" ALL",
        "control exec DROP TABLE \"d\".\"t_ERR_1\"",
        "control exec DROP TABLE \"d\".\"t_ERR_2\"",
        "control exec {fn norvex_rpo(E)}SET SESSION DateForm = IntegerDate",
    };
    // The range below takes this many entries from c, so a shorter log has to stop the test here.
    ASSERT_GE(c.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(c.begin(), c.begin() + long(expected.size())), expected);
    // Error table 2 is not reported for a table found locked.
    EXPECT_FALSE(l.load->server.logged("t_ERR_2\" FOR ACCESS"));
}

TEST(ParaLoadFrame, AutoCommitEndsEachCallsLoad) {
    Loaded l = makeLoad();
    // With autocommit the insert itself ends the load and closes the sessions, with no call of
    // endParaLoad. The two flags checked below let the caller know that the commit has been done
    // and that errors and warnings are due to be saved.
    l.load->appCon->m_bAutoCommit = true;
    uint64_t u = 0;
    ASSERT_TRUE(insert(l, batch(1, 3), &u).ok());
    EXPECT_EQ(u, 3u);
    EXPECT_TRUE(l.manager->alreadyAutoCommitted());
    EXPECT_TRUE(l.manager->saveErrorsAndWarnings());
    EXPECT_FALSE(l.manager->isConnected());
    EXPECT_TRUE(l.load->server.logged("control exec {fn norvex_rpo(E)}END LOADING"));
}

// A load that ended (its sessions closed) leaves nothing of its bound types
// to the manager's next load: that one is described by its own values, in
// its own USING text.
TEST(ParaLoadFrame, TheNextLoadIsDescribedByItsOwnValues) {
    Loaded l = makeLoad();
    l.load->appCon->m_bAutoCommit = true;
    ASSERT_TRUE(insert(l, batch(1, 2)).ok());
    ASSERT_FALSE(l.manager->isConnected());
    // Text for the INTEGER column. Within one running load this gives error 515; here it must
    // pass, because the first load has ended and its types no longer bind.
    HostBatch rows = {{HostValue("x"), HostValue("7")}};
    const Error err = insert(l, {NamedValue{"", 1, HostValue(rows)}});
    ASSERT_TRUE(err.ok()) << err.text();
    const auto usings = l.load->server.logOf("control exec {fn norvex_rpo(E)}USING");
    ASSERT_EQ(usings.size(), 2u);
    EXPECT_NE(usings[0].find("\"F_b\" (INTEGER)"), std::string::npos) << usings[0];
    EXPECT_NE(usings[1].find("\"F_b\" (VARCHAR("), std::string::npos) << usings[1];
}

// ---- A failing session ----

TEST(ParaLoadRows, AFailedSendReadsTheResponsesAlreadyOwed) {
    Loaded l = makeLoad();
    l.load->server.uAMPCount = 3;
    // The sends go in session order, so load0 and load1 already have their requests when load2
    // fails.
    l.load->server.onSend = [](ScriptedSession& s) {
        return s.m_sName == "load2" ? databaseError(8018, "gone") : Error();
    };
    Error err = insert(l, batch(1, 3));
    EXPECT_EQ(getErrorCode(err), 8018);
    // Sessions 0 and 1 were sent to: their responses are read and dropped.
    EXPECT_TRUE(l.load->server.logged("load0 receive"));
    EXPECT_TRUE(l.load->server.logged("load1 receive"));
    // An answer left unread would be taken for the answer to that session's next request, and the
    // counts of a later call would be wrong.
    for (auto& s : l.base().m_paraloadCon)
        EXPECT_TRUE(static_cast<ScriptedSession&>(*s).m_owed.empty())
            << static_cast<ScriptedSession&>(*s).m_sName;
    EXPECT_TRUE(l.manager->isConnected());
    // The next request reads its own answers.
    l.load->server.onSend = nullptr;
    uint64_t u = 0;
    ASSERT_TRUE(insert(l, batch(4, 3), &u).ok());
    EXPECT_EQ(u, 3u);
}

TEST(ParaLoadRows, AFailedReceiveReadsTheLaterSessionsAndDropsThemWhenThatFails) {
    Loaded l = makeLoad();
    l.load->server.uAMPCount = 3;
    l.load->server.onReceive = [](ScriptedSession& s) {
        return s.m_sName == "load0" ? databaseError(8019, "lost") : Error();
    };
    Error err = insert(l, batch(1, 3));
    EXPECT_EQ(getErrorCode(err), 8019);
    for (auto& s : l.base().m_paraloadCon)
        EXPECT_TRUE(static_cast<ScriptedSession&>(*s).m_owed.empty());
    EXPECT_TRUE(l.manager->isConnected());

    Loaded m = makeLoad();
    m.load->server.uAMPCount = 3;
    // Here load0 and load1 both fail: the first failure is the one the call reports, the second
    // happens while the remaining answers are being read.
    m.load->server.onReceive = [](ScriptedSession& s) {
        return s.m_sName != "load2" ? databaseError(8019, "lost") : Error();
    };
    err = insert(m, batch(1, 3));
    EXPECT_EQ(getErrorCode(err), 8019);
    // The drain failed too: the load sessions are not trusted any more, but
    // the load stays on the control session, so that a rollback finishes it.
    EXPECT_TRUE(m.manager->isConnected());
    EXPECT_TRUE(m.manager->paraloading());
    // The hook is removed before the rollback, so its success depends only on the control
    // session's state.
    m.load->server.onReceive = nullptr;
    ASSERT_TRUE(m.manager->rollbackParaLoad(Context::background()).ok());
    EXPECT_TRUE(m.load->server.logged("control exec {fn norvex_rpo(E)}DELETE \"d\".\"t\" ALL"));
    EXPECT_FALSE(m.manager->isConnected());
}

TEST(ParaLoadFrame, ServerAndUserTextsAreArgumentsNeverFormats) {
    // Built by hand because makeLoad fixes the column, table and database names. The names here
    // hold %v, %d, %s and %q, which would be replaced or garbled if a message were used as a
    // format string with the names already in it.
    Loaded l;
    l.load = std::make_unique<ScriptedLoad>("INSERT INTO d.t (a, b) VALUES (?, ?)");
    l.load->server.aParams = {column("a%v", T_VARCHAR, 20, 0, 0, "t%d%s", "d%q"),
                              column("b", T_INTEGER, 4, 10, 0, "t%d%s", "d%q")};
    ParaLoadManagerResult r = l.load->create();
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    l.manager = r.manager;
    l.load->server.rejectRows = {1};
    ASSERT_TRUE(insert(l, batch(1, 2)).ok());
    const auto& saved =
        l.load->appCon->m_mapRequestToErrors["INSERT INTO d.t (a, b) VALUES (?, ?)"];
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_NE(saved[0].find("in \"d%q\".\"t%d%s\".\"b\""), std::string::npos) << saved[0];
    // A count of 0 differs from what was sent, which brings out warning 518, the second message
    // that carries the table's name.
    l.load->server.endLoadingCount = 0;
    ASSERT_TRUE(l.manager->endParaLoad(Context::background()).ok());
    const auto w = l.manager->getWarnings();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_NE(w[0].find("of database table \"d%q\".\"t%d%s\": expected"), std::string::npos)
        << w[0];
}

// The leave line of handing rows out: the sessions used are those with rows.
TEST(ParaLoadDistribute, LeaveLine) {
    // Two sessions are counted as used for 3, 0 and 1 rows, because the one in the middle got
    // none. The list still shows its zero, so a place in the list remains the session's index.
    EXPECT_EQ(distributeLeaveText("ParaLoadManager.distributeRows", "d.t", 2, {3, 0, 1}),
              "< leave ParaLoadManager.distributeRows m_sTableName=d.t "
              "numActualBoundParameterValues=2 numParaloadConsToBeUsed=2 "
              "numRowsInParaLoadCon=[3 0 1]");
    // With no sessions the list is printed as an empty pair of brackets and the count is 0. The
    // method's name is an argument, so both managers share one text.
    EXPECT_EQ(distributeLeaveText("paraLoadManagerCSV.distributeRows", "t", 0, {}),
              "< leave paraLoadManagerCSV.distributeRows m_sTableName=t "
              "numActualBoundParameterValues=0 numParaloadConsToBeUsed=0 numRowsInParaLoadCon=[]");
}

}  // namespace
}  // namespace norvex::testing
