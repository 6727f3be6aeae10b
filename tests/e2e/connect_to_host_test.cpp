// Connection attempts against the protocol test peer on its legacy and TLS
// ports: the port order of each sslmode, the WebSocket upgrade, the
// gateway's port rules at ALLOW and PREFER, fail-fast memory, discarded
// attempts and the threads they leave (none).
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "PeerConfig.h"
#include "TestPeer.h"
#include "exchange/ConfigHandshake.h"
#include "exchange/Socket.h"
#include "exchange/WireSession.h"
#include "support/CaptureStdout.h"
#include "support/LoopbackPorts.h"
#include "support/PeerSession.h"
#include "transport/ConnectToHost.h"
#include "transport/TransportClock.h"
#include "wire/params/ConParams.h"

namespace norvex {
namespace {

using namespace std::chrono_literals;
using testpeer::ConfigScenario;
using testpeer::GatewayPorts;
using testpeer::TestPeer;

constexpr uint8_t KIND_CONFIG = testpeer::PEER_KIND_CONFIG;

// sExtra: further JSON members, each with a leading comma; they come after
// the defaults here, and a later member wins.
std::unique_ptr<WireSession> session(const std::string& sMode, uint16_t uDbsPort,
                                     uint16_t uHTTPSPort, const std::string& sExtra = "") {
    // The interval of 10000 keeps a second attempt from starting while the first is still under
    // way, so tests that count attempts get exact numbers. Tests that need overlapping attempts
    // lower it through sExtra.
    auto params = ParseConParams(test::ConParamsJson()
                                     .set("host", "127.0.0.1")
                                     .set("sslmode", sMode)
                                     .set("dbs_port", uDbsPort)
                                     .set("https_port", uHTTPSPort)
                                     .set("concurrent_interval", "10000")
                                     .raw(sExtra)
                                     .text());
    // A parse error is reported here but cannot end the function with ASSERT, as it returns a
    // value. Default parameters stand in for the failed result, which must not be dereferenced.
    EXPECT_TRUE(params.ok()) << params.error().text();
    return std::make_unique<WireSession>(params.ok() ? *params : ConParams{});
}

// Name and address are the same literal, so there is no host name for the connection to remember.
const std::vector<nameAddress> LOCALHOST = {{"127.0.0.1", "127.0.0.1"}};

class ConnectToHostE2E : public ::testing::Test {
  protected:
    // The peer starts out offering both ports; a test that needs another offer calls script()
    // again.
    void SetUp() override {
        auto started = test::startTestPeer(test::PeerMode::withoutSql(true));
        ASSERT_TRUE(started.ok()) << started.error().text();
        m_peer = std::move(started->peer);
        script(GatewayPorts{1, 1});
    }
    // The two numbers are the offers for the legacy port and the HTTPS port, in that order;
    // nullopt stands for a gateway without TLS support. The handler is replaced, so the new offer
    // applies to Config requests that arrive from then on.
    void script(std::optional<GatewayPorts> ports) {
        ConfigScenario scenario;
        scenario.aabyParcels = {testpeer::defaultConfigResponseParcel(),
                                testpeer::gatewayConfigParcel(ports)};
        m_peer->setHandler(KIND_CONFIG, testpeer::configHandler(scenario));
    }
    std::unique_ptr<TestPeer> m_peer;
};

// With both ports open, the first port of each mode's list must succeed, so the second one in the
// ALLOW and PREFER lists is never tried.
TEST_F(ConnectToHostE2E, EachModeTakesItsPort) {
    struct Case {
        std::string sMode;
        bool bTLS;
        size_t nConfigs;  // Config requests of the usability test
        std::vector<uint32_t> auPorts;
    };
    const uint32_t uDbs = m_peer->plainPort(), uHTTPS = m_peer->tlsPort();
    const Case cases[] = {
        {"DISABLE", false, 0, {uDbs}},
        {"ALLOW", false, 1, {uDbs, uHTTPS}},
        {"PREFER", true, 1, {uHTTPS, uDbs}},
        {"REQUIRE", true, 0, {uHTTPS}},
    };
    for (const Case& c : cases) {
        // The peer's records grow over the whole test, so each case compares against the counts
        // taken before it connected.
        const size_t nBefore = m_peer->messagesOfKind(KIND_CONFIG).size();
        const size_t nUpgrades = m_peer->upgradeRequests().size();
        auto con = session(c.sMode, uint16_t(uDbs), uint16_t(uHTTPS));
        Error err = connectToHost(*con, Context::background(), LOCALHOST);
        ASSERT_TRUE(err.ok()) << c.sMode << ": " << err.text();
        ASSERT_TRUE(con->m_socket) << c.sMode;
        EXPECT_EQ(con->m_socket->isTLS(), c.bTLS) << c.sMode;
        // The full list in order of preference. One attempt and no failure, checked next, show
        // that its first entry was the one used.
        EXPECT_EQ(con->m_auPorts, c.auPorts) << c.sMode;
        EXPECT_EQ(con->m_nConnectAttempts, 1) << c.sMode;
        EXPECT_EQ(con->m_nConnectFailures, 0) << c.sMode;
        EXPECT_EQ(con->m_sConnectedHostName, "") << c.sMode;  // a literal address
        // Counted before the handshake below adds a request of its own, so this sees only what
        // connectToHost() sent: one request for ALLOW and PREFER, none for DISABLE and REQUIRE.
        EXPECT_EQ(m_peer->messagesOfKind(KIND_CONFIG).size() - nBefore, c.nConfigs) << c.sMode;
        EXPECT_EQ(m_peer->upgradeRequests().size() - nUpgrades, c.bTLS ? 1u : 0u) << c.sMode;
        // The socket carries the exchange: the caller's own Config handshake.
        Error errConfig = configMessageHandshake(*con, con->m_socket, Context::background());
        EXPECT_TRUE(errConfig.ok()) << c.sMode << ": " << errConfig.text();
        (void)con->m_socket->close();
    }
    // The client's upgrade request: the numeric address and a fresh 16-byte key.
    const auto asUpgrades = m_peer->upgradeRequests();
    // From PREFER and REQUIRE, the two modes that ended up on the TLS port.
    ASSERT_EQ(asUpgrades.size(), 2u);
    const std::string sWantStart = Sprintf(
        "GET /gateway HTTP/1.1\r\nHost: 127.0.0.1:%v\r\nUpgrade: websocket\r\nConnection: "
        "Upgrade\r\nSec-WebSocket-Key: ",
        uHTTPS);
    for (const std::string& s : asUpgrades) {
        ASSERT_TRUE(s.starts_with(sWantStart)) << s;
        // Base64 turns 16 bytes into 24 characters: 15 bytes give 20, and the remaining byte gives
        // two more and the padding "==" at position 22.
        const std::string sKey = s.substr(sWantStart.size(), 24);
        EXPECT_EQ(sKey.substr(22), "==");
        // Comparing everything after the key pins the whole request: no further header may follow
        // the version.
        EXPECT_EQ(s.substr(sWantStart.size() + 24), "\r\nSec-WebSocket-Version: 13\r\n\r\n");
    }
    // Start and end of both requests were just found equal, so a difference here can only lie in
    // the key.
    EXPECT_NE(asUpgrades[0], asUpgrades[1]);
}

// Each case closes the port that the mode tries first. The second port then accepts the
// connection, and the gateway's answer to the Config request decides whether the mode may keep it.
TEST_F(ConnectToHostE2E, PortRulesOfAllowAndPrefer) {
    // Held until the end of the test, so that the number stays reserved while the cases use it as
    // the port nobody listens on.
    const test::ReservedPort closed;
    const uint16_t uClosed = closed.port();
    struct Case {
        std::string sName, sMode;
        std::optional<GatewayPorts> ports;
        // Select, for each port, the peer's real one or the closed one.
        bool bLegacyOpen, bHTTPSOpen;
        std::string sWantError;  // empty: connects
    };
    // ALLOW may fall back to HTTPS only if the gateway reports TLS and does not offer the legacy
    // port, so {0, 1} connects while {1, 1} and a gateway without TLS support are refused. PREFER
    // mirrors this: {1, 0} may use the legacy port and {1, 1} may not.
    const Case cases[] = {
        {"ALLOW, legacy offered but closed", "ALLOW", GatewayPorts{1, 1}, false, true,
         Sprintf("sslmode=ALLOW cannot use HTTPS port %v connection because the database has "
                 "Norvex port connections enabled, but a connection cannot be made on Norvex "
                 "port %v",
                 m_peer->tlsPort(), uClosed)},
        {"ALLOW, no TLS support", "ALLOW", std::nullopt, false, true, "sslmode=ALLOW cannot use"},
        {"ALLOW, TLS without legacy port", "ALLOW", GatewayPorts{0, 1}, false, true, ""},
        {"PREFER, HTTPS offered but closed", "PREFER", GatewayPorts{1, 1}, true, false,
         Sprintf("sslmode=PREFER cannot use Norvex port %v connection because the database has "
                 "HTTPS connections enabled, but a connection cannot be made on HTTPS port %v",
                 m_peer->plainPort(), uClosed)},
        {"PREFER, HTTPS not offered", "PREFER", GatewayPorts{1, 0}, true, false, ""},
    };
    for (const Case& c : cases) {
        // Has to come before the connection attempt, whose usability test reads this answer.
        script(c.ports);
        const uint16_t uDbs = c.bLegacyOpen ? m_peer->plainPort() : uClosed;
        const uint16_t uHTTPS = c.bHTTPSOpen ? m_peer->tlsPort() : uClosed;
        auto con = session(c.sMode, uDbs, uHTTPS);
        Error err = connectToHost(*con, Context::background(), LOCALHOST);
        // Two attempts in every case, since the closed first port always leads on to the second.
        EXPECT_EQ(con->m_nConnectAttempts, 2) << c.sName;
        if (c.sWantError.empty()) {
            ASSERT_TRUE(err.ok()) << c.sName << ": " << err.text();
            // Only the closed port counts; the fallback itself succeeded.
            EXPECT_EQ(con->m_nConnectFailures, 1) << c.sName;
            (void)con->m_socket->close();
            continue;
        }
        ASSERT_TRUE(err.isError()) << c.sName;
        EXPECT_FALSE(con->m_socket) << c.sName;
        // The closed port is one failure and the connection turned down by the port rule is the
        // other.
        EXPECT_EQ(con->m_nConnectFailures, 2) << c.sName;
        EXPECT_TRUE(err.text().starts_with(
            "[Version 20.0.8] [Session 0] [Norvex SQL Driver] Failed to connect to 127.0.0.1"))
            << err.text();
        // The cause is the last failure: the port rule.
        EXPECT_NE(err.text().find("Caused by [Version 20.0.8] [Session 0] [Norvex SQL Driver] " +
                                  c.sWantError),
                  std::string::npos)
            << c.sName << ": " << err.text();
    }
}

TEST(ConnectToHostUpgrade, RepliesTable) {
    struct Case {
        std::string sName, sReply;
        bool bAccepted;
        std::string sWantLines;
    };
    // To be accepted, a reply must have "Upgrade: websocket" in exactly this spelling directly
    // after the 101 status line. The accept key plays no part: a wrong one and a missing one both
    // connect.
    const Case cases[] = {
        {"headers in another order",
         "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
         false, "HTTP/1.1 101 Switching Protocols\nConnection: Upgrade\nUpgrade: websocket"},
        {"other letter case", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\n\r\n",
         false, "HTTP/1.1 101 Switching Protocols\nUpgrade: WebSocket"},
        {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nServer: x\r\n\r\n", false,
         "HTTP/1.1 404 Not Found\nContent-Length: 0\nServer: x"},
        {"wrong accept key",
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: "
         "bogus\r\n\r\n",
         true, ""},
        {"no accept key", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", true,
         ""},
    };
    for (const Case& c : cases) {
        // The upgrade reply is a start option of the peer, so each case needs a peer of its own.
        TestPeer::Options options;
        options.sUpgradeReply = c.sReply;
        options.bRecordMessages = true;
        auto peer = TestPeer::start(options);
        ASSERT_TRUE(peer.ok()) << peer.error().text();
        // REQUIRE tries the TLS port alone, so a refused upgrade cannot be hidden by a fallback to
        // the legacy port. It also sends no Config request, for which this peer has no handler
        // installed.
        auto con = session("REQUIRE", (*peer)->plainPort(), (*peer)->tlsPort());
        Error err = connectToHost(*con, Context::background(), LOCALHOST);
        if (c.bAccepted) {
            EXPECT_TRUE(err.ok()) << c.sName << ": " << err.text();
            continue;
        }
        // The length counts the reply as sent, with its CRLFs and the closing blank line, while
        // the text shows the lines joined by plain newlines. For the 404 case that is 24 + 19 + 11
        // + 2 = 56 bytes.
        const std::string sWant =
            Sprintf("The database returned an unexpected %v-byte length HTTP response %v",
                    c.sReply.size(), c.sWantLines);
        EXPECT_NE(err.text().find(sWant), std::string::npos) << c.sName << ": " << err.text();
        EXPECT_FALSE(con->m_socket);
    }
}

TEST(ConnectToHostFailFast, SkipsWithinTheTimeToLive) {
    auto tNow = WallClock::now();
    // The lambda refers to the local tNow, so moving tNow moves the clock for all later calls. The
    // clock must be reset before the test returns, or it would read a variable that is gone.
    setTransportClockForTesting([&] { return tNow; });
    const test::ReservedPort closed, closed2;
    const uint16_t uClosed = closed.port(), uClosed2 = closed2.port();
    // DISABLE uses only the first port, so each run has a single candidate and the attempt count
    // is either 0 or 1. The log setting produces the output that is searched below.
    auto con = session("DISABLE", uClosed, uClosed2, R"(,"connect_failure_ttl":"60","log":"8")");
    Error err;
    std::string sOut =
        test::captureStdout([&] { err = connectToHost(*con, Context::background(), LOCALHOST); });
    // The newline straight after the address tells an ordinary failure from the fail-fast text,
    // which goes on with "because all IP addresses".
    EXPECT_NE(err.text().find("Failed to connect to 127.0.0.1\n"), std::string::npos) << err.text();
    EXPECT_NE(sOut.find("Attempting Norvex connection 1 to 127.0.0.1:"), std::string::npos) << sOut;

    // Within the TTL: no attempt at all.
    tNow += 59s;
    // A new session, so the failure that blocks it must be remembered outside the session that met
    // it.
    con = session("DISABLE", uClosed, uClosed2, R"(,"connect_failure_ttl":"60","log":"8")");
    sOut =
        test::captureStdout([&] { err = connectToHost(*con, Context::background(), LOCALHOST); });
    EXPECT_EQ(con->m_nConnectAttempts, 0);
    EXPECT_NE(err.text().find("Failed to connect to 127.0.0.1 because all IP addresses for this "
                              "database have had recent connection failures within the Connect "
                              "Failure Time-to-Live of 60 seconds"),
              std::string::npos)
        << err.text();
    // The failure happened 59 s before the present test time, hence tNow - 59s for the time in the
    // log line.
    EXPECT_NE(sOut.find(Sprintf("Fail-fast connection attempt skipped due to failure at "
                                "%v, 127.0.0.1:%v will become usable at ",
                                formatLogTime(tNow - 59s), uClosed)),
              std::string::npos)
        << sOut;

    // A TTL of 0 never skips; past the TTL the address is tried again.
    con = session("DISABLE", uClosed, uClosed2);
    (void)connectToHost(*con, Context::background(), LOCALHOST);
    // This run, still at 59 s after the first failure, sets no TTL and so tries the address again
    // and fails again.
    EXPECT_EQ(con->m_nConnectAttempts, 1);
    tNow += 61s;
    con = session("DISABLE", uClosed, uClosed2, R"(,"connect_failure_ttl":"60")");
    err = connectToHost(*con, Context::background(), LOCALHOST);
    // The clock now stands 61 s after the latest failure and 120 s after the first, beyond the TTL
    // of 60 whichever of them is remembered.
    EXPECT_EQ(con->m_nConnectAttempts, 1);
    EXPECT_EQ(err.text().find("Time-to-Live"), std::string::npos);
    // A failure time in the future (clock set back) never skips.
    tNow -= 1h;
    con = session("DISABLE", uClosed, uClosed2, R"(,"connect_failure_ttl":"60")");
    (void)connectToHost(*con, Context::background(), LOCALHOST);
    // One hour back puts the remembered failure ahead of the clock; its age is negative, which
    // must not pass for a recent failure.
    EXPECT_EQ(con->m_nConnectAttempts, 1);
    // Restores the real clock for the tests that follow.
    setTransportClockForTesting(nullptr);
}

// ThreadSanitizer starts a helper thread of its own the first time it needs it.
#if defined(__SANITIZE_THREAD__)
constexpr size_t SANITIZER_THREADS = 1;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
// The feature check sits in a nested #if because a preprocessor without __has_feature could not
// parse it in the same condition as the defined() test.
constexpr size_t SANITIZER_THREADS = 1;
#else
constexpr size_t SANITIZER_THREADS = 0;
#endif
#else
constexpr size_t SANITIZER_THREADS = 0;
#endif

// Linux lists one directory per thread of the process under /proc/self/task. Names that start with
// a dot are the entries for the directory itself and its parent and are not counted. The result is
// 0 if the directory cannot be opened.
size_t threadCount() {
    size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}

// A listener on 127.0.0.2 that never accepts: the kernel completes the TCP
// connect, and the TLS handshake then waits for ever.
struct SilentListener {
    int fd = -1;
    // Tests pass the peer's TLS port, because connectToHost() uses the same port for every address
    // in its list: the silent and the answering server may differ only in their address.
    explicit SilentListener(uint16_t uPort) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(0x7F000002);
        sa.sin_port = htons(uPort);
        const int nOne = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &nOne, sizeof nOne);
        // Keeps the result for the test to assert on, since a constructor cannot return an error
        // and gtest's fatal assertions cannot be used in one.
        bOk = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd, 4) == 0;
    }
    ~SilentListener() { ::close(fd); }
    bool bOk = false;
};

TEST(ConnectToHostAttempts, SilentFirstAddressIsDiscardedAndNoThreadRemains) {
    // Taken before the peer starts. The inner block destroys the peer, the listener and the
    // sessions before the second count, so their threads do not distort the comparison.
    const size_t nThreadsBefore = threadCount();
    {
        auto peer = TestPeer::start();
        ASSERT_TRUE(peer.ok());
        SilentListener silent((*peer)->tlsPort());
        ASSERT_TRUE(silent.bOk);
        // connect_timeout 0: only the cancellation of the discarded attempt
        // can end its handshake, so this returns only if that works.
        auto con = session("REQUIRE", (*peer)->plainPort(), (*peer)->tlsPort(),
                           R"(,"connect_timeout":"0","concurrent_interval":"100","log":"8")");
        // The silent address comes first, so the interval of 100 has to pass before the second
        // attempt starts beside the one that hangs.
        const std::vector<nameAddress> addrs = {{"127.0.0.2", "127.0.0.2"},
                                                {"127.0.0.1", "127.0.0.1"}};
        Error err;
        const std::string sOut =
            test::captureStdout([&] { err = connectToHost(*con, Context::background(), addrs); });
        ASSERT_TRUE(err.ok()) << err.text();
        EXPECT_EQ(con->m_nConnectAttempts, 2);
        // The attempt on the silent address was called off when the other one won, so it counts as
        // an attempt and not as a failure.
        EXPECT_EQ(con->m_nConnectFailures, 0);
        EXPECT_EQ(hostFromAddr(con->m_socket->remoteAddr()), "127.0.0.1");
        // This log line appears once the discarded attempt's thread has been waited for, so the
        // call does not return with that thread still running.
        EXPECT_NE(sOut.find(Sprintf("Discarded connection attempt to https:127.0.0.2:%v, waiting "
                                    "for thread took ",
                                    (*peer)->tlsPort())),
                  std::string::npos)
            << sOut;
        EXPECT_NE(sOut.find("Attempting HTTPS connection 2 to 127.0.0.1:"), std::string::npos);
        EXPECT_NE(sOut.find("127.0.0.1 connection total time "), std::string::npos);
        // A discarded attempt is no failure.
        auto con2 = session("REQUIRE", (*peer)->plainPort(), (*peer)->tlsPort(),
                            R"(,"connect_failure_ttl":"60","concurrent_interval":"100")");
        EXPECT_TRUE(connectToHost(*con2, Context::background(),
                                  {{"127.0.0.2", "127.0.0.2"}, {"127.0.0.1", "127.0.0.1"}})
                        .ok());
        // With a TTL of 60 in force, a remembered failure would have the silent address skipped
        // and leave one attempt; two show that discarding it left no such entry.
        EXPECT_EQ(con2->m_nConnectAttempts, 2);
        (void)con2->m_socket->close();
        (void)con->m_socket->close();
    }
    const size_t nThreadsAfter = threadCount();
    // The lower bound guards the measurement, as the count should not fall below its start. The
    // upper bound allows only for the sanitizer's own helper thread.
    EXPECT_GE(nThreadsAfter, nThreadsBefore);
    EXPECT_LE(nThreadsAfter, nThreadsBefore + SANITIZER_THREADS);
}

TEST(ConnectToHostAttempts, IntervalZeroWaitsForEachAttempt) {
    auto peer = TestPeer::start();
    ASSERT_TRUE(peer.ok());
    SilentListener silent((*peer)->tlsPort());
    ASSERT_TRUE(silent.bOk);
    // One attempt at a time: the silent address must fail (its handshake
    // ends at connect_timeout) before the next one starts.
    auto con = session("REQUIRE", (*peer)->plainPort(), (*peer)->tlsPort(),
                       R"(,"connect_timeout":"300","concurrent_interval":"0")");
    Error err = connectToHost(*con, Context::background(),
                              {{"127.0.0.2", "127.0.0.2"}, {"127.0.0.1", "127.0.0.1"}});
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(con->m_nConnectAttempts, 2);
    // In contrast to the test above, the silent address now fails by its own timeout before the
    // other one is tried, so it counts as a failure.
    EXPECT_EQ(con->m_nConnectFailures, 1);
    (void)con->m_socket->close();
}

TEST(ConnectToHostAttempts, SilentConfigHandshakeIsBounded) {
    auto peer = TestPeer::start();
    ASSERT_TRUE(peer.ok());
    ConfigScenario slow;
    // The reply itself would be acceptable, so only its delay of 60 s can make the usability test
    // fail.
    slow.aabyParcels = {testpeer::defaultConfigResponseParcel(),
                        testpeer::defaultGatewayConfigParcel()};
    slow.durDelay = 60s;
    (*peer)->setHandler(KIND_CONFIG, testpeer::configHandler(slow));
    // By the logon deadline, and without one by connect_timeout.
    struct Case {
        std::string sName, sExtra;
        // Empty means a context without a deadline, which leaves connect_timeout as the only
        // bound.
        std::optional<std::chrono::milliseconds> durLogon;
    };
    // In each case one limit is 300 ms and the other is 60000 or absent, so a prompt return shows
    // that the short one works by itself.
    const Case cases[] = {{"logon deadline", R"(,"connect_timeout":"60000")", 300ms},
                          {"connect_timeout", R"(,"connect_timeout":"300")", std::nullopt}};
    for (const Case& c : cases) {
        // PREFER is needed here because it runs the Config usability test, on the HTTPS port and
        // then on the legacy port.
        auto con = session("PREFER", (*peer)->plainPort(), (*peer)->tlsPort(), c.sExtra);
        auto [ctx, cancel] = c.durLogon ? Context::background().withTimeout(*c.durLogon)
                                        : Context::background().withCancel();
        Error err = connectToHost(*con, ctx, LOCALHOST);
        cancel();
        ASSERT_TRUE(err.isError()) << c.sName;
        // Both ports are tried and counted even in the first case, where one deadline covers the
        // whole call.
        EXPECT_EQ(con->m_nConnectAttempts, 2) << c.sName;
        EXPECT_EQ(con->m_nConnectFailures, 2) << c.sName;
        EXPECT_NE(err.text().find("Failed to connect to 127.0.0.1"), std::string::npos)
            << c.sName << ": " << err.text();
        EXPECT_FALSE(con->m_socket);
    }
}

TEST(ConnectToHostAttempts, EveryAddressFailsWithTheLastCause) {
    const test::ReservedPort closed, closed2;
    const uint16_t uClosed = closed.port(), uClosed2 = closed2.port();
    auto con = session("PREFER", uClosed, uClosed2);
    // Set after parsing, directly in the parameters, to get a value past the parser.
    con->m_params.M_uLCCLimit = 0;  // the parser refuses it; the loop must not hang on it
    Error err =
        connectToHost(*con, Context::background(), {{"a", "127.0.0.1"}, {"b", "127.0.0.1"}});
    // Two names for one address: one candidate per port; a limit of 0 acts as 1.
    EXPECT_EQ(con->m_nConnectAttempts, 2);
    EXPECT_EQ(con->m_nConnectFailures, 2);
    // Neither port ever accepted a connection, so the cause is the plain dial error and not one of
    // the PREFER port rules.
    EXPECT_NE(err.text().find("Caused by dial tcp 127.0.0.1:"), std::string::npos) << err.text();
    EXPECT_FALSE(con->m_socket);
}

}  // namespace
}  // namespace norvex
