// The session set-up after logon (the run-startup request and the DATABASE
// command) and Ping, against the test peer's SQL engine.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "PeerConfig.h"
#include "PeerLogon.h"
#include "PeerSql.h"
#include "TestPeer.h"
#include "base/Context.h"
#include "session/binds/NamedValue.h"
#include "session/logon/Logon.h"
#include "session/results/NorvexRows.h"
#include "support/CaptureStdout.h"
#include "support/PeerSession.h"
#include "support/fake_logon_security.h"
#include "wire/params/ConParams.h"

using namespace norvex;
using namespace std::chrono_literals;
using norvex::testing::FakeLogonSecurity;
using norvex::testing::LogonScript;
using norvex::testpeer::Bytes;
using norvex::testpeer::LogonRecord;
using norvex::testpeer::LogonScenario;
using norvex::testpeer::TestPeer;

namespace {

constexpr uint16_t PEER_PCL_RUNSTARTUP = 2;

class SessionCommandsE2E : public test::PeerSessionTest {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(PeerSessionTest::SetUp());
        m_record = std::make_shared<LogonRecord>();
        m_scenario.expect.sCredentials = "\"alice\",\"pw\"";
    }

    ConnectionResult open(const std::string& sExtra) {
        testpeer::installLogon(*m_peer, m_scenario, m_record);
        LogonSeams seams = defaultLogonSeams();
        auto script = std::make_shared<LogonScript>();
        script->aSteps = {{0, Bytes{0x01}}};
        seams.newSecurity = [script](QvgssLogger&) -> std::unique_ptr<Norvexsso> {
            return std::make_unique<FakeLogonSecurity>(script);
        };
        return test::openSession(
            test::ConParamsJson::plain(m_peer->plainPort()).user("alice", "pw").raw(sExtra), seams);
    }

    // The texts of the Start requests, in order; "<RunStartup>" for a
    // run-startup request.
    std::vector<std::string> startTexts() const {
        std::vector<std::string> as;
        for (const auto& m : m_peer->messagesOfKind(testpeer::PEER_KIND_START)) {
            std::string s;
            for (const auto& p : m.parcels) {
                if (p.uFlavor == PEER_PCL_RUNSTARTUP) s = "<RunStartup>";
                const std::string sData(p.abyData.begin(), p.abyData.end());
                if (sData.find("DATABASE") != std::string::npos ||
                    sData.find("--ping") != std::string::npos)
                    s = sData;
            }
            as.push_back(s);
        }
        return as;
    }

    std::shared_ptr<LogonRecord> m_record;
    LogonScenario m_scenario;
};

}  // namespace

TEST_F(SessionCommandsE2E, DatabaseCommandByTransactionMode) {
    struct Case {
        std::string sExtra;
        char chTMode;
        std::string sCommand;
    };
    const Case aCases[] = {
        {",\"database\":\"sales\",\"tmode\":\"ANSI\"", 'A', "DATABASE \"sales\" ; COMMIT"},
        {",\"database\":\"sales\",\"tmode\":\"NORVA\"", 'T', "DATABASE \"sales\""},
        // The peer's default semantics are NORVA ("T").
        {",\"database\":\"my\\\"db\"", 'D', "DATABASE \"my\"\"db\""},
    };
    std::vector<std::string> asExpected;
    for (const Case& c : aCases) {
        m_scenario.expect.chTMode = c.chTMode;
        ConnectionResult res = open(c.sExtra);
        ASSERT_TRUE(res.err.ok()) << c.sExtra << "\n" << res.err.text();
        asExpected.push_back(c.sCommand);
        EXPECT_EQ(startTexts(), asExpected);
        EXPECT_TRUE(res.con->Close().ok());
    }
    EXPECT_EQ(m_record->problems(), std::vector<std::string>{});
}

TEST_F(SessionCommandsE2E, RunStartupComesBeforeDatabase) {
    ConnectionResult res = open(",\"runstartup\":\"true\",\"database\":\"sales\"");
    ASSERT_TRUE(res.err.ok()) << res.err.text();
    EXPECT_EQ(startTexts(), (std::vector<std::string>{"<RunStartup>", "DATABASE \"sales\""}));
    EXPECT_TRUE(res.con->Close().ok());
}

TEST_F(SessionCommandsE2E, FailingDatabaseCommandReturnsTheClosedConnection) {
    // The peer refuses the command: the logged-on connection comes back with
    // the error, its socket closed and no Logoff sent.
    m_peer->setHandler(
        testpeer::PEER_KIND_START, [](testpeer::PeerConnection& c, const testpeer::PeerMessage& m) {
            return testpeer::Reply::send(c.response(
                m, {testpeer::peerFailureParcel(9, 1, 3802, "Database 'sales' does not exist.")}));
        });
    ConnectionResult res = open(",\"database\":\"sales\"");
    ASSERT_TRUE(res.con);
    EXPECT_EQ(getErrorCode(res.err), 3802) << res.err.text();
    EXPECT_TRUE(res.con->m_bLoggedOn);
    EXPECT_TRUE(res.con->isClosed());
    EXPECT_TRUE(res.con->Close().ok());
    EXPECT_EQ(m_record->logoffs(), 0u);
}

TEST_F(SessionCommandsE2E, PingSendsOneRequestAndFailsWhenClosed) {
    ConnectionResult res = open("");
    ASSERT_TRUE(res.err.ok()) << res.err.text();
    const Error err = res.con->Ping(Context::background());
    EXPECT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(startTexts(), std::vector<std::string>{"--ping"});
    EXPECT_TRUE(res.con->Close().ok());
    const Error errClosed = res.con->Ping(Context::background());
    EXPECT_NE(errClosed.text().find("Connection is closed"), std::string::npos) << errClosed.text();
    EXPECT_EQ(startTexts().size(), 1u);
}

TEST_F(SessionCommandsE2E, ExecContextCountsRowsAndOperationsFailWhenClosed) {
    ConnectionResult res = open("");
    ASSERT_TRUE(res.err.ok()) << res.err.text();
    norvexConnection& con = *res.con;
    const Context ctx = Context::background();
    ExecResult create = con.ExecContext(ctx, "CREATE TABLE t (c INTEGER)", {});
    ASSERT_TRUE(create.err.ok()) << create.err.text();
    ExecResult insert = con.ExecContext(ctx, "INSERT INTO t VALUES (1), (2)", {});
    ASSERT_TRUE(insert.err.ok()) << insert.err.text();
    EXPECT_EQ(insert.result.RowsAffected(), 2);
    EXPECT_TRUE(con.Query("SELECT 1", {}).text().find("Deprecated method driver.Queryer.Query") !=
                std::string::npos);
    EXPECT_TRUE(con.CheckNamedValue(NamedValue{"", 1, HostValue(int64_t(5))}).ok());
    EXPECT_TRUE(con.Prepare("SELECT 1").ok());

    EXPECT_TRUE(con.Close().ok());
    const std::string sClosed = "Connection is closed";
    EXPECT_NE(con.ExecContext(ctx, "SELECT 1", {}).err.text().find(sClosed), std::string::npos);
    EXPECT_NE(con.QueryContext(ctx, "SELECT 1", {}).err.text().find(sClosed), std::string::npos);
    EXPECT_NE(con.Prepare("SELECT 1").error().text().find(sClosed), std::string::npos);
    EXPECT_NE(con.CheckNamedValue(NamedValue{"", 1, HostValue(int64_t(5))}).text().find(sClosed),
              std::string::npos);
}

// At TRACE the connection's leave line names the connection alone, and a
// session command runs through ExecContext with its lines.
TEST_F(SessionCommandsE2E, TraceLinesOfLogonAndSessionCommands) {
    ConnectionResult res;
    Error errPing;
    const std::string sLog = norvex::test::captureStdout([&] {
        res = open(",\"log\":\"1\"");
        if (res.err.ok()) errPing = res.con->Ping(Context::background());
    });
    ASSERT_TRUE(res.err.ok()) << res.err.text();
    ASSERT_TRUE(errPing.ok()) << errPing.text();
    const std::string sCon = res.con->String();
    const std::string asLines[] = {
        "> enter newNorvexConnection ",
        "< leave newNorvexConnection " + sCon + "\n",
        "> enter Pinger.Ping " + sCon + "\n",
        "> enter executeSessionCommand " + sCon + " sql={fn norvex_bypass_tx_commands}--ping\n",
        "> enter ExecerContext.ExecContext " + sCon + " sql={fn norvex_bypass_tx_commands}--ping\n",
        "< leave ExecerContext.ExecContext " + sCon + " <nil>\n",
        "< leave executeSessionCommand " + sCon + " <nil>\n",
        "< leave Pinger.Ping " + sCon + " <nil>\n",
    };
    size_t nAt = 0;
    for (const std::string& sLine : asLines) {
        const size_t n = sLog.find(sLine, nAt);
        ASSERT_NE(n, std::string::npos) << sLine << "\nin\n" << sLog;
        nAt = n + sLine.size();
    }
    EXPECT_TRUE(res.con->Close().ok());
}
