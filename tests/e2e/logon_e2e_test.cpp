// Opening and closing connections against the test peer: logmech NONE, the
// token exchange through a scripted security facade, the logon request that
// the peer checks byte for byte, the server's refusals, the logon deadline,
// Logoff, and the log at the full mask.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "PeerConfig.h"
#include "PeerLogon.h"
#include "PeerQv2.h"
#include "TestPeer.h"
#include "base/Context.h"
#include "exchange/Socket.h"
#include "session/connection/NorvexConnection.h"
#include "session/logon/ConnectStep.h"
#include "session/logon/NorvexDriver.h"
#include "support/CaptureStdout.h"
#include "support/Eventually.h"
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

// The contents are arbitrary: the tests only compare tokens for equality. All four differ, so a
// token that is swapped, repeated or sent in the wrong round shows up in the comparisons.
const Bytes TOKEN_A{0xA1, 0xA2}, TOKEN_B{0xB1}, SERVER_1{0x5A, 0x01}, SERVER_2{0x5A, 0x02};

// The fixture ties three pieces together: the scenario tells the peer what to answer and expect,
// the script tells the fake facade what to return, and the record collects what the peer saw. A
// test changes the scenario and script first and then calls open(), which installs the scenario
// and builds the facade around the script. Peer, script and record live for the whole test, so a
// test that opens several connections has to reset or accumulate their counts itself.
class LogonE2E : public ::testing::Test {
  protected:
    // The defaults describe a successful QV2 logon for the user in QV2_USER. Each entry of aSteps
    // starts with the status the facade returns, where 1 asks for another round and 0 completes,
    // followed by the token to send.
    void SetUp() override {
        auto started = test::startTestPeer(test::PeerMode::withoutSql());
        ASSERT_TRUE(started.ok()) << started.error().text();
        m_peer = std::move(started->peer);
        m_record = std::make_shared<LogonRecord>();
        m_script = std::make_shared<LogonScript>();
        // Two round trips: continue, continue, then complete without a token.
        m_script->aSteps = {{1, TOKEN_A}, {1, TOKEN_B}, {0, {}}};
        m_scenario.aabyServerTokens = {SERVER_1, SERVER_2};
        // The peer expects the names already in double quotes, as the client has to write them
        // into the logon request.
        m_scenario.expect.sCredentials = "\"alice\",\"pw\"";
    }

    // Parameters for the peer's legacy port; extra is more JSON members.
    std::string json(const std::string& sExtra) const {
        return test::ConParamsJson::plain(m_peer->plainPort()).raw(sExtra).text();
    }

    // Runs the real connection code with only the seams a test needs replaced. The scenario is
    // installed anew on each call, so changes made to m_scenario between two openings take effect.
    ConnectionResult open(const std::string& sExtra) {
        installLogon();
        LogonSeams seams = defaultLogonSeams();
        auto script = m_script;
        // The lambda holds its own shared_ptr to the script, so the test can still read what the
        // facade recorded after the connection and its security object are gone. A new facade is
        // made per request, but they all write to the same script, and its counters add up over
        // several openings.
        seams.newSecurity = [script](QvgssLogger&) -> std::unique_ptr<Norvexsso> {
            return std::make_unique<FakeLogonSecurity>(script);
        };
        // The seam is replaced only when a test asks for a delay. After the sleep the real
        // discoverDatabase still runs, so the connection gets its usual addresses.
        if (m_discoverDelay.count() > 0) {
            const auto dur = m_discoverDelay;
            seams.discover = [dur](norvexConnection& con) {
                std::this_thread::sleep_for(dur);  // a slow name lookup
                return discoverDatabase(con);
            };
        }
        return test::openSession(test::ConParamsJson::plain(m_peer->plainPort()).raw(sExtra),
                                 seams);
    }

    void installLogon() { testpeer::installLogon(*m_peer, m_scenario, m_record); }

    // Counts over all connections the peer has served in this test, not just the latest. Loops
    // that open several connections therefore compare with a running total.
    size_t count(uint8_t uKind) const { return m_peer->messagesOfKind(uKind).size(); }

    // The peer saw the client close the connection.
    bool peerSawClose(size_t n = 1) const {
        // The peer notices the close on its own side some time after Close() returns, so the check
        // polls instead of looking once. The count is cumulative: a loop passes a rising n to wait
        // for its latest connection.
        return test::eventually([&] { return m_peer->closedByClientCount() >= n; });
    }

    std::unique_ptr<TestPeer> m_peer;
    std::shared_ptr<LogonRecord> m_record;
    std::shared_ptr<LogonScript> m_script;
    LogonScenario m_scenario;
    // Zero leaves the name lookup seam as it is.
    std::chrono::milliseconds m_discoverDelay{0};
};

// Starts with a comma because it is appended to the members that ConParamsJson::plain has already
// written. Further members can be added behind it in the same way.
const std::string QV2_USER = ",\"user\":\"alice\",\"password\":\"pw\"";

}  // namespace

// Without a logon mechanism the connection is usable after the Config exchange alone. As no
// session was established, Close only has to drop the socket: the peer must see no Logoff, and the
// facade has no context to end.
TEST_F(LogonE2E, LogmechNoneConnectsWithoutLogonAndClosesSilently) {
    ConnectionResult res = open(",\"logmech\":\"NONE\"");
    ASSERT_TRUE(res.err.ok()) << res.err.text();
    ASSERT_TRUE(res.con);
    EXPECT_FALSE(res.con->isClosed());
    EXPECT_FALSE(res.con->m_bLoggedOn);
    EXPECT_TRUE(res.con->m_config);
    EXPECT_EQ(m_script->nMechParcels, 5);
    EXPECT_EQ(count(testpeer::PEER_KIND_CONFIG), 1u);
    EXPECT_EQ(count(testpeer::PEER_KIND_ASSIGN), 0u);

    EXPECT_TRUE(res.con->Close().ok());
    EXPECT_TRUE(res.con->isClosed());
    // Close may be called again on a closed connection and reports success.
    EXPECT_TRUE(res.con->Close().ok());
    EXPECT_TRUE(peerSawClose());
    EXPECT_EQ(count(testpeer::PEER_KIND_LOGOFF), 0u);
    EXPECT_EQ(m_script->nTerms, 0);
}

// Covers the path by driver name. Open takes nothing but the JSON text, so the fixture's scripted
// facade is not in play here, and logmech NONE lets the connection open without a token exchange.
TEST_F(LogonE2E, DriverOpensFromJsonThroughTheRegistry) {
    registerNorvexDriver();
    const norvexDriver* pDriver = lookupDriver("norvex");
    ASSERT_NE(pDriver, nullptr);
    EXPECT_EQ(lookupDriver("other"), nullptr);
    installLogon();
    ConnectionResult res = pDriver->Open(json(",\"logmech\":\"NONE\""));
    ASSERT_TRUE(res.err.ok()) << res.err.text();
    ASSERT_TRUE(res.con);
    EXPECT_TRUE(res.con->Close().ok());

    // A parameter error comes back unchanged, without a connection.
    ConnectionResult bad = pDriver->Open("{\"dbs_port\":1025}");
    EXPECT_FALSE(bad.con);
    EXPECT_NE(bad.err.text().find("Unable to parse JSON connection parameters"), std::string::npos)
        << bad.err.text();
}

// Follows one complete session. The facade's first call gets no input and gives TOKEN_A, which
// travels in the Assign; SERVER_1 comes back and yields TOKEN_B, sent in the SSO message; SERVER_2
// then completes the exchange with an empty token. After that come the logon request and, on
// Close, a single Logoff.
TEST_F(LogonE2E, TokenExchangeLogonAndLogoff) {
    ConnectionResult res = open(QV2_USER);
    ASSERT_TRUE(res.err.ok()) << res.err.text();
    ASSERT_TRUE(res.con);
    norvexConnection& con = *res.con;
    EXPECT_TRUE(con.m_bLoggedOn);
    EXPECT_EQ(con.m_uSessionNumber, 1001u);
    EXPECT_EQ(con.m_uHostID, 7u);
    // The sequence number arrives with the peer's default logon reply.
    // SessionAndCredentialParameters replaces that reply and shows the other source, the
    // connection parameter.
    EXPECT_EQ(con.m_uLogonSequenceNumber, 4242u);
    EXPECT_EQ(con.m_uSecurityLevel, 1u);

    // The facade saw the mechanism, character set, level and quoted names.
    EXPECT_EQ(m_script->sMech, "QV2");
    EXPECT_EQ(m_script->uCharSet, 191);
    EXPECT_EQ(m_script->uNegoLevel, 1u);
    EXPECT_EQ(m_script->sHost, "127.0.0.1");
    EXPECT_EQ(m_script->sUser, "\"alice\"");
    EXPECT_EQ(m_script->sPassword, "\"pw\"");
    // First call without input, then each server token in turn.
    EXPECT_EQ(m_script->aabyInputs, (std::vector<Bytes>{{}, SERVER_1, SERVER_2}));
    // Assign with token A (step 0), one SSO with token B (step 2); the empty
    // token of the completing call is not sent.
    EXPECT_EQ(m_record->clientTokens(), (std::vector<Bytes>{TOKEN_A, TOKEN_B}));
    EXPECT_EQ(m_record->steps(), (std::vector<uint8_t>{0, 2}));
    EXPECT_EQ(count(testpeer::PEER_KIND_SSO), 1u);
    // The peer found the logon request equal to the protocol's layout.
    EXPECT_EQ(m_record->logons(), 1u);
    // Comparing with an empty vector, rather than calling empty(), makes a failure print the
    // problems the peer noted.
    EXPECT_EQ(m_record->problems(), std::vector<std::string>{});

    EXPECT_TRUE(con.Close().ok());
    EXPECT_TRUE(con.isClosed());
    EXPECT_FALSE(con.m_bLoggedOn);
    // The security context ends exactly once, during the first Close; the same count is checked
    // again after the second.
    EXPECT_EQ(m_script->nTerms, 1);
    // A second Close sends nothing.
    EXPECT_TRUE(con.Close().ok());
    EXPECT_EQ(m_record->logoffs(), 1u);
    EXPECT_EQ(m_script->nTerms, 1);
    EXPECT_TRUE(peerSawClose());
    EXPECT_EQ(m_record->problems(), std::vector<std::string>{});
}

// Status 0 on the very first call means the facade needs no answer from the server, yet it still
// produced a token. That token must go out in the Assign, and the exchange must stop there even
// though the peer has server tokens ready.
TEST_F(LogonE2E, FirstTokenAlreadyCompleteSendsNoSSO) {
    m_script->aSteps = {{0, TOKEN_A}};
    ConnectionResult res = open(QV2_USER);
    ASSERT_TRUE(res.err.ok()) << res.err.text();
    EXPECT_EQ(count(testpeer::PEER_KIND_ASSIGN), 1u);
    EXPECT_EQ(count(testpeer::PEER_KIND_SSO), 0u);
    EXPECT_TRUE(res.con->Close().ok());
}

TEST_F(LogonE2E, SessionAndCredentialParameters) {
    // A quote inside a name is doubled within its own kind of quotes: the user a"b becomes "a""b",
    // and the account acc't, which is enclosed in single quotes, becomes 'acc''t'. An undoubled
    // quote would end the name early and change the meaning of the credential string.
    m_scenario.expect.sCredentials = "\"a\"\"b\",\"p\"\"w\",'acc''t'";
    // The request carries the transaction mode as one letter, so ANSI is expected as A.
    m_scenario.expect.chTMode = 'A';
    m_scenario.expect.sPartition = "MONITOR";
    m_scenario.expect.uLogonSequenceNumber = 99;
    m_scenario.expect.uConnectFunction = 3;
    // A lone Success parcel replaces the default logon reply, so no sequence number comes from the
    // server and the value 99 from the parameters has to survive.
    m_scenario.aabyLogonReply = {testpeer::peerSuccessParcel(1, 0, 0, 0)};
    ConnectionResult res = open(
        ",\"user\":\"a\\\"b\",\"password\":\"p\\\"w\",\"account\":\"acc't\",\"tmode\":"
        "\"ANSI\",\"partition\":\"MONITOR\",\"logon_sequence_number\":\"99\","
        "\"connect_function\":\"3\"");
    ASSERT_TRUE(res.err.ok()) << res.err.text();
    EXPECT_EQ(m_record->problems(), std::vector<std::string>{});
    EXPECT_EQ(m_script->sUser, "\"a\"\"b\"");
    EXPECT_EQ(m_script->sPassword, "\"p\"\"w\"");
    // Without an LSN parcel the parameter stands.
    EXPECT_EQ(res.con->m_uLogonSequenceNumber, 99u);
    EXPECT_TRUE(res.con->Close().ok());
}

// When the facade supplies the credentials itself, the logon request must carry an empty
// credential string, even though user and password were given as parameters.
TEST_F(LogonE2E, GeneratedCredentialsLeaveNamesOut) {
    m_script->bGenerateCredentials = true;
    m_scenario.expect.sCredentials = "";
    ConnectionResult res = open(QV2_USER);
    ASSERT_TRUE(res.err.ok()) << res.err.text();
    EXPECT_EQ(m_record->problems(), std::vector<std::string>{});
    EXPECT_TRUE(res.con->Close().ok());
}

// The check for missing credentials depends on the mechanism and has to come before the facade is
// initialised and before an Assign goes out. The table mixes refused and accepted parameter sets
// to show where the line runs.
TEST_F(LogonE2E, MissingCredentialsFailAfterConfigBeforeAssign) {
    struct Case {
        std::string sExtra;
        int64_t nCode;  // 0: the logon goes on
        std::string sCredentials;
    };
    // With no logmech given, QV2 applies and needs both user and password, otherwise error 544.
    // LDAP accepts either the pair or logdata, otherwise error 545; a user alone is not enough.
    // With logdata the names stay out of the logon request, so the expected credential string is
    // empty.
    const Case aCases[] = {
        {",\"user\":\"alice\"", 544, ""},
        {",\"password\":\"pw\"", 544, ""},
        {",\"logmech\":\"LDAP\",\"user\":\"alice\"", 545, ""},
        {",\"logmech\":\"LDAP\"", 545, ""},
        {",\"logmech\":\"LDAP\",\"logdata\":\"authcid=alice password=pw\"", 0, ""},
        {",\"logmech\":\"LDAP\",\"user\":\"alice\",\"password\":\"pw\"", 0, "\"alice\",\"pw\""},
    };
    // Grows by one for each case that logs on, since the peer counts the Assign messages of all
    // cases together. A refused case must leave the total unchanged.
    size_t nAssigns = 0;
    for (const Case& c : aCases) {
        m_scenario.expect.sCredentials = c.sCredentials;
        ConnectionResult res = open(c.sExtra);
        if (c.nCode) {
            EXPECT_FALSE(res.con) << c.sExtra;
            EXPECT_EQ(getErrorCode(res.err), c.nCode) << res.err.text();
            EXPECT_EQ(m_script->nInits, 0) << c.sExtra;
        } else {
            ASSERT_TRUE(res.err.ok()) << c.sExtra << res.err.text();
            EXPECT_EQ(m_record->problems(), std::vector<std::string>{}) << c.sExtra;
            nAssigns++;
            EXPECT_TRUE(res.con->Close().ok());
        }
        // The script is shared by all openings, so its records are cleared here; otherwise the
        // nInits check of a later refused case would see the calls of an earlier success.
        m_script->aabyInputs.clear();
        m_script->nInits = 0;
        EXPECT_EQ(count(testpeer::PEER_KIND_ASSIGN), nAssigns) << c.sExtra;
    }
    const std::string sQV2 = "[Error 544] QV2 logon mechanism requires username and password";
    ConnectionResult res = open(",\"user\":\"alice\"");
    EXPECT_NE(res.err.text().find(sQV2), std::string::npos) << res.err.text();
    // Six cases and the extra opening above give seven connections. All of them must end with the
    // client closing its socket, whether the logon was refused or closed normally.
    EXPECT_TRUE(peerSawClose(std::size(aCases) + 1));
}

// Places a refusal at each point where the server answers during the logon. Each case checks the
// error text, how far the client got, measured in SSO messages sent, and that the failed attempt
// closes its connection.
TEST_F(LogonE2E, ServerRefusalsInTokenResponses) {
    const Bytes abyFailure = testpeer::peerFailureParcel(9, 1, 8017, "The UserId is invalid.");
    // Both parcels are built alike and differ in their first argument, 9 for a Failure and 49 for
    // an Error. The client reports either one in the Assign response, but only the Failure in an
    // SSO response.
    const Bytes abyError = testpeer::peerFailureParcel(49, 1, 3032, "Logons are disabled.");
    struct Case {
        const char* pszName;
        std::function<void(LogonScenario&)> setUp;
        std::string sExpected;
        // SSO messages the client sends before it gives up: 0 if the answer to the Assign already
        // ends the logon, 1 if the refusal comes with the SSO response or later.
        size_t nSSOs;
    };
    const std::string sNoSSO =
        "The Norvex Database did not provide the expected SSO Response parcel";
    const Case aCases[] = {
        {"Failure in Assign response", [&](LogonScenario& s) { s.aabyAssignExtra = {abyFailure}; },
         "[Norvex Database] [Error 8017] The UserId is invalid.", 0},
        {"Error in Assign response", [&](LogonScenario& s) { s.aabyAssignExtra = {abyError}; },
         "[Norvex Database] [Error 3032] Logons are disabled.", 0},
        {"Failure in SSO response", [&](LogonScenario& s) { s.aabySSOExtra = {abyFailure}; },
         "[Norvex Database] [Error 8017] The UserId is invalid.", 1},
        // An Error parcel in an SSO response is passed over; the missing SSO
        // Response then fails the logon.
        {"Error without SSO Response in SSO response",
         [&](LogonScenario& s) {
             s.aabySSOExtra = {abyError};
             s.bSSOWithoutSSOResponse = true;
         },
         sNoSSO, 1},
        {"Assign response without SSO Response",
         [&](LogonScenario& s) { s.bAssignWithoutSSOResponse = true; }, sNoSSO, 0},
        {"SSO response without SSO Response",
         [&](LogonScenario& s) { s.bSSOWithoutSSOResponse = true; }, sNoSSO, 1},
        {"Failure answering the logon request",
         [&](LogonScenario& s) { s.aabyLogonReply = {abyFailure}; },
         "[Norvex Database] [Error 8017] The UserId is invalid.", 1},
    };
    size_t nClosed = 0, nSSOs = 0;
    for (const Case& c : aCases) {
        // Starts from a new scenario each time, so that a refusal scripted for one case, such as a
        // left-out SSO Response, does not carry over into the next. This also drops the fixture's
        // defaults, which is why tokens and credentials are set again.
        m_scenario = LogonScenario{};
        m_scenario.aabyServerTokens = {SERVER_1, SERVER_2};
        m_scenario.expect.sCredentials = "\"alice\",\"pw\"";
        c.setUp(m_scenario);
        m_script->aabyInputs.clear();
        ConnectionResult res = open(QV2_USER);
        EXPECT_FALSE(res.con) << c.pszName;
        EXPECT_NE(res.err.text().find(c.sExpected), std::string::npos) << c.pszName << "\n"
                                                                       << res.err.text();
        // The peer's count covers all cases so far. In table order the running total is 0, 0, 1,
        // 2, 2, 3, 4.
        nSSOs += c.nSSOs;
        EXPECT_EQ(count(testpeer::PEER_KIND_SSO), nSSOs) << c.pszName;
        // The failed logon closed its socket.
        EXPECT_TRUE(peerSawClose(++nClosed)) << c.pszName;
    }
}

// Lets each facade call fail in turn and checks that the message names the operation or passes on
// the facade's own error.
TEST_F(LogonE2E, FacadeRefusals) {
    struct Case {
        std::string sOperation;
        // If null, the script fails the operation named in sOperation. Otherwise this function
        // scripts the failure and sOperation serves only as a label in the test output.
        std::function<void(LogonScript&)> setUp;
        std::string sExpected;
    };
    const Case aCases[] = {
        {"GssSetUserMechInfo", nullptr, "GssSetUserMechInfo failed: majorStatus=851968"},
        {"GssInit", nullptr, "GssInit failed: majorStatus="},
        {"GssGetActualMechName", nullptr, "GssGetActualMechName failed: majorStatus="},
        {"GssCall error",
         [](LogonScript& s) {
             // The third member decides how the step fails: true makes the facade return an error
             // with its own text, false returns just the status and leaves it to the client to
             // build a message.
             s.aSteps = {{0xD0000, {}, true}};
         },
         "token refused"},
        // A refusal without an error still fails, with the status text.
        {"GssCall status",
         [](LogonScript& s) {
             // The failure comes on the second call, after a normal first round. The status
             // appears in the message twice, as decimal 851968 and as the same number in
             // hexadecimal, 0xD0000.
             s.aSteps = {{1, TOKEN_A}, {0xD0000, {}, false}};
         },
         "GssCall failed: majorStatus=851968 (0xD0000)"},
    };
    for (const Case& c : aCases) {
        *m_script = LogonScript{};
        // The script was reset in place, through the pointer, so the facade and the fixture keep
        // sharing one object. The usual steps are restored for the cases that fail outside
        // GssCall.
        m_script->aSteps = {{1, TOKEN_A}, {1, TOKEN_B}, {0, {}}};
        if (c.setUp) {
            c.setUp(*m_script);
        } else {
            m_script->sFailOperation = c.sOperation;
        }
        ConnectionResult res = open(QV2_USER);
        EXPECT_FALSE(res.con) << c.sOperation;
        EXPECT_NE(res.err.text().find(c.sExpected), std::string::npos) << c.sOperation << "\n"
                                                                       << res.err.text();
    }
}

TEST_F(LogonE2E, LogonTimeoutStallGives531) {
    m_scenario.uStallKind = testpeer::PEER_KIND_ASSIGN;
    // Five seconds against a logon_timeout of one: the client is certain to be waiting for the
    // Assign response when its deadline passes. The resulting 531 wraps the failed read as its
    // cause.
    m_scenario.durStall = 5s;
    ConnectionResult res = open(QV2_USER + ",\"logon_timeout\":\"1\"");
    EXPECT_FALSE(res.con);
    EXPECT_EQ(getErrorCode(res.err), 531) << res.err.text();
    EXPECT_NE(res.err.text().find("Caused by "), std::string::npos) << res.err.text();
    EXPECT_TRUE(peerSawClose());
}

TEST_F(LogonE2E, SlowFacadePastTheDeadlineGives531BeforeSending) {
    m_script->aSteps = {{1, TOKEN_A}};
    m_script->durCallDelay = 1100ms;
    ConnectionResult res = open(QV2_USER + ",\"logon_timeout\":\"1\"");
    EXPECT_FALSE(res.con);
    EXPECT_EQ(getErrorCode(res.err), 531) << res.err.text();
    EXPECT_EQ(count(testpeer::PEER_KIND_ASSIGN), 0u);
}

// The logon deadline starts after the name lookups: a slow lookup does not
// use up logon_timeout.
TEST_F(LogonE2E, LogonDeadlineStartsAfterNodeDiscovery) {
    // Longer than the whole logon_timeout, which leaves room for a loaded machine.
    m_discoverDelay = 6s;
    // With a lookup of 6 seconds and a limit of 5, a deadline that also covered the lookup would
    // have expired before the first connect.
    ConnectionResult res = open(QV2_USER + ",\"logon_timeout\":\"5\"");
    ASSERT_TRUE(res.err.ok()) << res.err.text();
    ASSERT_TRUE(res.con);
    EXPECT_EQ(count(testpeer::PEER_KIND_CONNECT), 1u);
    EXPECT_TRUE(res.con->Close().ok());
}

// A step that fails for its own reason keeps its error, also when the
// deadline passed meanwhile: only a step that the deadline ended gives 531.
TEST_F(LogonE2E, FacadeFailureAfterTheDeadlineKeepsItsOwnError) {
    // Same delay as in the slow facade test, but the call itself fails. The late error is the
    // facade's own and must not be replaced by 531.
    m_script->aSteps = {{0xD0000, {}, true}};
    m_script->durCallDelay = 1100ms;
    ConnectionResult res = open(QV2_USER + ",\"logon_timeout\":\"1\"");
    EXPECT_FALSE(res.con);
    EXPECT_NE(getErrorCode(res.err), 531) << res.err.text();
    EXPECT_NE(res.err.text().find("token refused"), std::string::npos) << res.err.text();
    EXPECT_EQ(count(testpeer::PEER_KIND_ASSIGN), 0u);
}

// A cancel that cuts the connect short, as when a bulk load's or export's
// sessions connect, reads as the cancel (530), with the connect's failure
// ("Failed to connect ...", itself caused by the cancelled dial) as its
// cause.
TEST_F(LogonE2E, ACancelDuringTheConnectIsTheCancel) {
    installLogon();
    // The connection gets the parent context, while the connect seam below holds the function that
    // cancels it.
    auto [parent, cancel] = Context::background().withCancel();
    LogonSeams seams = defaultLogonSeams();
    // The capture copies the real connect before the assignment replaces the seam; without that
    // copy there would be nothing left to forward to. Cancelling right before the real call makes
    // the timing certain, with no need to race a second thread against the dial.
    seams.connect = [real = seams.connect, cancel = cancel](
                        norvexConnection& con, const Context& ctx,
                        const std::vector<nameAddress>& aAddrs) {
        cancel();
        return real(con, ctx, aAddrs);
    };
    Result<ConParams> p =
        ParseConParams(test::ConParamsJson::plain(m_peer->plainPort()).raw(QV2_USER).text());
    ASSERT_TRUE(p.ok()) << p.error().text();
    ConnectionResult res = newNorvexConnection(std::move(p).value(), seams, parent);
    EXPECT_FALSE(res.con);
    EXPECT_EQ(getErrorCode(res.err), 530) << res.err.text();
    // Code and kind are checked separately, since callers may test for either. The checks that
    // follow walk down the chain of causes to the cancelled dial.
    EXPECT_TRUE(res.err.is(ErrorKind::Cancelled));
    EXPECT_NE(res.err.text().find("Caused by "), std::string::npos) << res.err.text();
    EXPECT_NE(res.err.text().find("Failed to connect to 127.0.0.1"), std::string::npos)
        << res.err.text();
    EXPECT_NE(res.err.text().find("operation was canceled"), std::string::npos) << res.err.text();
}

// A refusal of the Logoff is reported to the caller, but it must not leave the connection half
// open: the security context is ended and the connection counts as closed. The second Close
// therefore succeeds and does not send the Logoff again.
TEST_F(LogonE2E, LogoffRefusedStillEndsTheSession) {
    m_scenario.aabyLogoffReply = {testpeer::peerFailureParcel(9, 1, 2631, "Logoff refused.")};
    ConnectionResult res = open(QV2_USER);
    ASSERT_TRUE(res.err.ok()) << res.err.text();
    Error err = res.con->Close();
    EXPECT_EQ(getErrorCode(err), 2631) << err.text();
    EXPECT_TRUE(res.con->isClosed());
    EXPECT_EQ(m_script->nTerms, 1);
    EXPECT_TRUE(res.con->Close().ok());
    EXPECT_EQ(m_record->logoffs(), 1u);
}

// An error while ending the security context surfaces from Close, yet it neither prevents the
// Logoff nor keeps the connection open.
TEST_F(LogonE2E, FailingTermIsReportedAfterLogoff) {
    m_script->sFailOperation = "GssTerm";
    ConnectionResult res = open(QV2_USER);
    ASSERT_TRUE(res.err.ok()) << res.err.text();
    Error err = res.con->Close();
    EXPECT_NE(err.text().find("GssTerm failed"), std::string::npos) << err.text();
    EXPECT_TRUE(res.con->isClosed());
    EXPECT_EQ(m_record->logoffs(), 1u);
}

TEST_F(LogonE2E, LogAtFullMaskNeverShowsThePassword) {
    // An unusual string, so that a match in the log can only come from the password itself.
    const std::string sPassword = "Pa55-w0rd!zq";
    m_scenario.expect.sCredentials = "\"alice\",\"" + sPassword + "\"";
    // A failed ASSERT inside the lambda leaves only the lambda; the checks on the captured log
    // still run.
    std::string sLog = norvex::test::captureStdout([&] {
        ConnectionResult res =
            open(",\"user\":\"alice\",\"password\":\"" + sPassword + "\",\"log\":\"15\"");
        ASSERT_TRUE(res.err.ok()) << res.err.text();
        EXPECT_TRUE(res.con->Close().ok());
    });
    EXPECT_EQ(m_record->problems(), std::vector<std::string>{});
    // The log is there, and shows the credential line with the password masked.
    EXPECT_NE(sLog.find("> enter newNorvexConnection"), std::string::npos);
    EXPECT_NE(sLog.find("sCredentials=\"alice\",\"***\""), std::string::npos);
    EXPECT_NE(sLog.find("Conn.Close"), std::string::npos);
    // On a failure the message shows up to 3000 characters of log before the match, enough to find
    // the line that wrote it. The comparison keeps the start from going below zero when the match
    // lies near the beginning.
    EXPECT_EQ(sLog.find(sPassword), std::string::npos)
        << sLog.substr(sLog.find(sPassword) > 3000 ? sLog.find(sPassword) - 3000 : 0, 3200);
    // Looks for the beginning alone as well, which catches a password that was cut or split across
    // lines.
    EXPECT_EQ(sLog.find("Pa55"), std::string::npos);
    // Nor as hexadecimal bytes in a dump.
    EXPECT_EQ(sLog.find("50 61 35 35"), std::string::npos);
}

// Status 1 asks for another round, but there is no token to send. The client treats this as the
// end of the exchange and goes on to the logon request instead of sending an empty SSO message.
TEST_F(LogonE2E, EmptyTokenWhileNotCompleteEndsTheExchange) {
    m_script->aSteps = {{1, TOKEN_A}, {1, {}}};
    ConnectionResult res = open(QV2_USER);
    ASSERT_TRUE(res.err.ok()) << res.err.text();
    EXPECT_EQ(count(testpeer::PEER_KIND_SSO), 0u);
    EXPECT_EQ(m_record->logons(), 1u);
    EXPECT_TRUE(res.con->Close().ok());
}

TEST_F(LogonE2E, KerberosNamesTheServiceByTheReverseLookup) {
    m_scenario.expect.sCredentials = "";
    std::string sLog = norvex::test::captureStdout([&] {
        // No user or password is given: KRB5 accepts that, and the logon request carries an empty
        // credential string.
        ConnectionResult res = open(",\"logmech\":\"KRB5\",\"log\":\"8\"");
        ASSERT_TRUE(res.err.ok()) << res.err.text();
        EXPECT_TRUE(res.con->Close().ok());
    });
    EXPECT_NE(sLog.find("Reverse lookup for 127.0.0.1 took "), std::string::npos) << sLog;
    EXPECT_FALSE(m_script->sHost.empty());
    EXPECT_NE(m_script->sHost.back(), '.');
    EXPECT_EQ(m_script->sMech, "KRB5");
}

namespace {

// The server's side of QV2 for every connection of the peer: one PeerQv2 per
// connection answers the tokens and opens the wrapped logon request.
struct PeerQv2Sessions {
    // Guards the map only. The PeerQv2 that of() returns is used after the lock is released.
    std::mutex mutex;
    std::map<uint64_t, std::shared_ptr<testpeer::PeerQv2>> map;

    std::shared_ptr<testpeer::PeerQv2> of(testpeer::PeerConnection& conn) {
        std::lock_guard<std::mutex> lock(mutex);
        // The lookup inserts an empty pointer for a connection seen for the first time, and the
        // next line fills it. Later calls must get the same object, because the keys agreed during
        // the token exchange are needed to open the logon request.
        auto& p = map[conn.uId];
        if (!p) p = std::make_shared<testpeer::PeerQv2>();
        return p;
    }

    // Both callbacks capture this object by pointer, so it has to stay alive as long as the peer
    // may still call them.
    void install(LogonScenario& sc) {
        sc.answerToken = [this](testpeer::PeerConnection& conn, const Bytes& abyToken,
                                std::string& sProblem) {
            Bytes abyReply;
            sProblem = of(conn)->accept(abyToken, abyReply);
            return abyReply;
        };
        sc.unwrap = [this](testpeer::PeerConnection& conn,
                           const Bytes& abyProtected) -> std::optional<Bytes> {
            Bytes abyClear;
            // A non-empty return value describes a problem. It is passed on as a missing result,
            // so that failed unwrapping cannot be mistaken for an empty message.
            if (!of(conn)->unwrap(abyProtected, abyClear).empty()) return std::nullopt;
            return abyClear;
        };
    }
};

}  // namespace

// Uses the real security implementation on the client side, with PeerQv2 as its counterpart, so
// tokens and keys are computed and not scripted.
TEST_F(LogonE2E, Qv2LogonSucceedsAndReachesLogoff) {
    PeerQv2Sessions qv2;
    qv2.install(m_scenario);
    // The fixture's fixed tokens mean nothing to the real mechanism; the answerToken callback
    // produces the replies.
    m_scenario.aabyServerTokens.clear();
    m_scenario.expect.sCredentials = "\"alice\",\"s3cret\"";
    installLogon();
    Result<ConParams> params =
        ParseConParams(json(",\"user\":\"alice\",\"password\":\"s3cret\",\"log\":\"15\""));
    ASSERT_TRUE(params.ok()) << params.error().text();
    // Declared outside the lambda so that the connection outlives the log capture and can be
    // closed later.
    ConnectionResult res;
    const std::string sLog =
        norvex::test::captureStdout([&] { res = newNorvexConnection(std::move(params).value()); });
    ASSERT_TRUE(res.err.ok()) << res.err.text();
    ASSERT_TRUE(res.con);
    EXPECT_TRUE(res.con->m_bLoggedOn);
    EXPECT_EQ(m_record->problems(), std::vector<std::string>{});
    // The number of rounds is the mechanism's business, so the test asks only for at least one SSO
    // message.
    EXPECT_GE(count(testpeer::PEER_KIND_SSO), 1u);
    // The logon request travelled wrapped and opened with the agreed keys.
    const auto logons = m_peer->messagesOfKind(testpeer::PEER_KIND_CONNECT);
    ASSERT_EQ(logons.size(), 1u);
    EXPECT_TRUE(logons[0].bWrapped);
    EXPECT_EQ(m_record->credentials(), "\"alice\",\"s3cret\"");
    // At the full mask the password shows nowhere.
    EXPECT_NE(sLog.find("GssInit SUCCESS"), std::string::npos);
    EXPECT_EQ(sLog.find("s3cret"), std::string::npos);

    EXPECT_TRUE(res.con->Close().ok());
    EXPECT_EQ(m_record->logoffs(), 1u);
    EXPECT_TRUE(res.con->Close().ok());
    EXPECT_EQ(m_record->logoffs(), 1u);
    EXPECT_TRUE(peerSawClose());
}

// The same refusal as in the table of missing credentials, this time through the default seams:
// the check does not depend on the fake facade.
TEST_F(LogonE2E, Qv2WithoutPasswordFailsWith544) {
    installLogon();
    Result<ConParams> params = ParseConParams(json(",\"user\":\"alice\""));
    ASSERT_TRUE(params.ok());
    ConnectionResult res = newNorvexConnection(std::move(params).value());
    EXPECT_FALSE(res.con);
    EXPECT_EQ(getErrorCode(res.err), 544) << res.err.text();
    EXPECT_EQ(count(testpeer::PEER_KIND_ASSIGN), 0u);
}

TEST(LogonTlsE2E, Qv2LogonOverTheHttpsPortWithWebSocketFrames) {
    auto p = test::startTestPeer(test::PeerMode::withoutSql(true));
    ASSERT_TRUE(p.ok()) << p.error().text();
    auto& peer = p->peer;
    PeerQv2Sessions qv2;
    LogonScenario scenario;
    qv2.install(scenario);
    scenario.aabyServerTokens.clear();
    scenario.expect.sCredentials = "\"alice\",\"s3cret\"";
    auto record = std::make_shared<LogonRecord>();
    testpeer::installLogon(*peer, scenario, record);
    // Both ports are offered, so a wrong choice would still connect. Only the isTLS check below
    // shows that sslmode REQUIRE led to the TLS port.
    Result<ConParams> params = ParseConParams(test::ConParamsJson()
                                                  .set("host", "127.0.0.1")
                                                  .set("https_port", peer->tlsPort())
                                                  .set("dbs_port", peer->plainPort())
                                                  .set("sslmode", "REQUIRE")
                                                  .set("cop", "false")
                                                  .user("alice", "s3cret")
                                                  .text());
    ASSERT_TRUE(params.ok()) << params.error().text();
    ConnectionResult res = newNorvexConnection(std::move(params).value());
    ASSERT_TRUE(res.err.ok()) << res.err.text();
    ASSERT_TRUE(res.con);
    EXPECT_TRUE(res.con->m_socket->isTLS());
    EXPECT_EQ(record->problems(), std::vector<std::string>{});
    // On TLS the logon request is not wrapped.
    const auto logons = peer->messagesOfKind(testpeer::PEER_KIND_CONNECT);
    ASSERT_EQ(logons.size(), 1u);
    EXPECT_FALSE(logons[0].bWrapped);
    EXPECT_FALSE(logons[0].bFrameMasked);
    EXPECT_EQ(record->credentials(), "\"alice\",\"s3cret\"");
    EXPECT_TRUE(res.con->Close().ok());
    EXPECT_EQ(record->logoffs(), 1u);
}

// A server that never answers the TLS handshake, with connect_timeout 0: the
// logon deadline ends the attempt (531), where nothing else would.
TEST(LogonDeadlineE2E, SilentTlsHandshakeEndsAtTheLogonDeadline) {
    // A listener that never accepts: the kernel completes the TCP connect and
    // the client's hello gets no answer.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nLen = sizeof addr;
    // The port in addr is still zero, so the kernel picks a free one; getsockname then writes it
    // back into addr, from where the parameters take it.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 8), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &nLen), 0);
    Result<ConParams> params = ParseConParams(test::ConParamsJson()
                                                  .set("host", "127.0.0.1")
                                                  .set("https_port", ntohs(addr.sin_port))
                                                  .set("sslmode", "REQUIRE")
                                                  .set("cop", "false")
                                                  .set("connect_timeout", "0")
                                                  .set("logon_timeout", "2")
                                                  .user("alice", "pw")
                                                  .text());
    ASSERT_TRUE(params.ok()) << params.error().text();
    // Run on a thread of its own so that a hang fails the test instead of
    // holding it; the thread owns everything it uses.
    struct Outcome {
        ConParams params;
        ConnectionResult res;
    };
    // Shared between the test and the thread, so that a thread left behind after a hang does not
    // write to memory the test has already released.
    auto outcome = std::make_shared<Outcome>();
    outcome->params = *params;
    std::promise<void> done;
    std::future<void> fDone = done.get_future();
    // The promise moves into the thread while the test keeps the future. The lambda is mutable
    // because set_value changes the captured promise.
    std::thread t([outcome, done = std::move(done)]() mutable {
        outcome->res = newNorvexConnection(outcome->params);
        done.set_value();
    });
    // Far above the two-second logon_timeout, so a slow machine does not fail the test, while a
    // real hang still ends.
    if (fDone.wait_for(60s) != std::future_status::ready) {
        // Destroying a thread that is still joinable would terminate the whole test program, so it
        // is detached before FAIL returns.
        t.detach();
        FAIL() << "the logon did not end at its deadline";
    }
    // The result is read only after the thread has ended.
    t.join();
    ::close(fd);
    EXPECT_FALSE(outcome->res.con);
    EXPECT_EQ(getErrorCode(outcome->res.err), 531) << outcome->res.err.text();
}
