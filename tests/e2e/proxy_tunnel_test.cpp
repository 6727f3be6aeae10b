// Connections through tinyproxy's CONNECT tunnel (with and without Basic
// credentials) to the test peer's TLS port, and through a proxy that never
// answers; the proxy bypass list and the credentials' masking in log lines.
#include <gtest/gtest.h>

#include "PeerConfig.h"
#include "TestPeer.h"
#include "base/Base64.h"
#include "base/Log.h"
#include "exchange/ConfigHandshake.h"
#include "exchange/Socket.h"
#include "exchange/WireSession.h"
#include "support/CaptureStdout.h"
#include "support/Eventually.h"
#include "support/LoopbackServer.h"
#include "support/PeerSession.h"
#include "support/TinyProxy.h"
#include "transport/ConnectToHost.h"
#include "transport/HttpClient.h"

namespace norvex {
namespace {

using testing::LoopbackServer;
using testing::TinyProxy;
using testpeer::TestPeer;

// Checks how a session reaches its destination when a proxy is configured. The fixture starts a
// fresh peer for each test, and session() turns JSON parameters into a WireSession aimed at that
// peer's ports. All tests but the last pass that session to connectToHost, then judge the returned
// Error and, depending on the case, the session's m_socket, the captured log or what the proxy
// received. TinyProxy serves where a real tunnel has to carry traffic. LoopbackServer plays the
// proxy where the answer must be fixed byte for byte, or must not come at all. The last test sends
// a plain HTTP request through DoHttpRequest instead.
const std::vector<nameAddress> LOCALHOST = {{"127.0.0.1", "127.0.0.1"}};

class ProxyTunnel : public ::testing::Test {
  protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp and gtest then leaves out the test body, so m_peer may
        // stay null here. The check sits in the fixture and therefore also skips the tests that
        // use only a LoopbackServer.
        if (!TinyProxy::installed()) {
            GTEST_SKIP() << "tinyproxy is not installed (scripts/setup.sh installs it): the "
                            "CONNECT tunnel tests need it";
        }
        // Without mechanism parcels: these sessions have no security facade.
        test::PeerMode mode = test::PeerMode::withoutSql(true);
        mode.config.aabyParcels = {testpeer::defaultConfigResponseParcel(),
                                   testpeer::defaultGatewayConfigParcel()};
        auto started = test::startTestPeer(mode);
        ASSERT_TRUE(started.ok()) << started.error().text();
        m_peer = std::move(started->peer);
    }

    // sExtra: further JSON members, each with a leading comma.
    std::unique_ptr<WireSession> session(const std::string& sMode, const std::string& sExtra) {
        // Both ports are always given, and sslmode decides which one is dialled: REQUIRE leads to
        // the TLS port, as the CONNECT lines expected below show. The raw members are spliced in
        // after the others, which is why they bring their own comma.
        auto params = ParseConParams(test::ConParamsJson()
                                         .set("host", "127.0.0.1")
                                         .set("sslmode", sMode)
                                         .set("dbs_port", m_peer->plainPort())
                                         .set("https_port", m_peer->tlsPort())
                                         .raw(sExtra)
                                         .text());
        // ASSERT_TRUE would not compile here, because it returns without a value. A parse error is
        // therefore recorded as a failure and the session gets default parameters, so the failed
        // result is never dereferenced.
        EXPECT_TRUE(params.ok()) << params.error().text();
        return std::make_unique<WireSession>(params.ok() ? *params : ConParams{});
    }

    // Loopback is bypassed by default; this list keeps it on the proxy's road.
    static constexpr const char* NO_BYPASS = R"(,"proxy_bypass_hosts":"nothing.example")";

    // Null until SetUp has succeeded. A session made in a test body is a local, so it is destroyed
    // before the peer it talks to.
    std::unique_ptr<TestPeer> m_peer;
};

TEST_F(ProxyTunnel, OpenProxyCarriesTheExchange) {
    auto proxy = TinyProxy::start();
    ASSERT_TRUE(proxy);
    auto con =
        session("REQUIRE", Sprintf(R"(,"https_proxy":"%v","log":"2")", proxy->url()) + NO_BYPASS);
    Error err;
    const std::string sOut =
        test::captureStdout([&] { err = connectToHost(*con, Context::background(), LOCALHOST); });
    ASSERT_TRUE(err.ok()) << err.text();
    // The logged address must carry the proxy's port and not the peer's: this shows that the TCP
    // connection was made to the proxy, in CONNECT mode.
    EXPECT_NE(
        sOut.find(Sprintf("connectSocket: addrConnect=socket:127.0.0.1:%v bConnectMethod=true",
                          proxy->port())),
        std::string::npos)
        << sOut;
    EXPECT_TRUE(con->m_socket->isTLS());
    // The socket's far end is the proxy; the peer answers through it.
    EXPECT_EQ(portFromAddr(con->m_socket->remoteAddr()), std::to_string(proxy->port()));
    // An open tunnel alone does not prove that bytes pass in both directions, so a whole request
    // and response are sent through it.
    err = configMessageHandshake(*con, con->m_socket, Context::background());
    EXPECT_TRUE(err.ok()) << err.text();
    (void)con->m_socket->close();
}

TEST_F(ProxyTunnel, BasicCredentials) {
    auto proxy = TinyProxy::start("alice", "s3cr3t-pw");
    ASSERT_TRUE(proxy);
    struct Case {
        std::string sName, sCredentials;
        bool bAccepted;
    };
    // sCredentials is appended to the other JSON members as it stands, so it either starts with a
    // comma or is empty when no credentials are sent.
    const Case cases[] = {
        {"right credentials", R"(,"https_proxy_user":"alice","https_proxy_password":"s3cr3t-pw")",
         true},
        {"no credentials", "", false},
        {"wrong password", R"(,"https_proxy_user":"alice","https_proxy_password":"wrong-pw")",
         false},
    };
    for (const Case& c : cases) {
        // The log value is 15 here, against 2 in the test above, so that the search for secrets
        // covers more output than the connect line.
        auto con = session("REQUIRE", Sprintf(R"(,"https_proxy":"%v","log":"15")", proxy->url()) +
                                          NO_BYPASS + c.sCredentials);
        Error err;
        const std::string sOut = test::captureStdout(
            [&] { err = connectToHost(*con, Context::background(), LOCALHOST); });
        // The password, and the header value that encodes it, never appear.
        for (const std::string& sSecret : {std::string("s3cr3t-pw"), std::string("wrong-pw"),
                                           base64StdEncode(std::string_view("alice:s3cr3t-pw")),
                                           base64StdEncode(std::string_view("alice:wrong-pw"))}) {
            // All four strings are sought in every case, in the log and in the error text alike.
            // The base64 forms matter because a dump of the CONNECT request would show the
            // password in that form only.
            EXPECT_EQ(sOut.find(sSecret), std::string::npos) << c.sName << ": " << sSecret;
            EXPECT_EQ(err.text().find(sSecret), std::string::npos) << c.sName;
        }
        if (c.bAccepted) {
            ASSERT_TRUE(err.ok()) << c.sName << ": " << err.text();
            // The masked form must be present: without this check, a run that logged nothing about
            // the credentials would pass the search for secrets too.
            EXPECT_NE(sOut.find("sCredentials=alice:***"), std::string::npos) << sOut;
            EXPECT_TRUE(configMessageHandshake(*con, con->m_socket, Context::background()).ok());
            (void)con->m_socket->close();
            continue;
        }
        ASSERT_TRUE(err.isError()) << c.sName;
        // The expected text stops seven bytes into the dump, since the rest of the answer is
        // tinyproxy's own and is not fixed by this test.
        const std::string sWant = Sprintf(
            "Caused by Unexpected response from proxy "
            "socket:127.0.0.1:%v\n00000000  48 54 54 50 2f 31 2e",
            proxy->port());
        EXPECT_NE(err.text().find(sWant), std::string::npos) << c.sName << ": " << err.text();
        // tinyproxy refuses with 407 (or 401); the hex dump shows its answer.
        EXPECT_NE(err.text().find("|HTTP/1.0 40"), std::string::npos) << err.text();
        // A refused tunnel must leave no socket on the session, so that a caller cannot take the
        // connection to the proxy for one to the peer.
        EXPECT_FALSE(con->m_socket);
    }
}

TEST_F(ProxyTunnel, Status407FailsTheAttempt) {
    const std::string sAnswer =
        "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n";
    // The handler captures sAnswer by reference, so the string has to be declared before the
    // server and outlive it.
    LoopbackServer proxy([&](const std::string&) { return LoopbackServer::Answer{sAnswer}; });
    auto con =
        session("REQUIRE", Sprintf(R"(,"https_proxy":"http://127.0.0.1:%v","https_proxy_user":"u",)"
                                   R"("https_proxy_password":"p")",
                                   proxy.port()) +
                               NO_BYPASS);
    Error err = connectToHost(*con, Context::background(), LOCALHOST);
    // The answer is known exactly here, so the whole of it is expected in the error, dumped with
    // the same hexDump helper.
    const std::string sWant =
        Sprintf("Caused by Unexpected response from proxy socket:127.0.0.1:%v\n", proxy.port()) +
        hexDump(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(sAnswer.data()),
                                         sAnswer.size()));
    EXPECT_NE(err.text().find(sWant), std::string::npos) << err.text();
    // A single request means that the 407 did not lead to a second try. The assertion also guards
    // the index used next.
    ASSERT_EQ(proxy.requests().size(), 1u);
    // Exactly one authorization line: base64 of "u:p".
    EXPECT_EQ(proxy.requests()[0], Sprintf("CONNECT 127.0.0.1:%v HTTP/1.0\r\nProxy-Authorization: "
                                           "Basic dTpw\r\n\r\n",
                                           m_peer->tlsPort()));
}

// Only 200 opens a tunnel: a redirection, or an answer that is not HTTP,
// fails the attempt with the proxy's answer in the error.
TEST_F(ProxyTunnel, RedirectOrNonHttpAnswerFailsTheAttempt) {
    // Some of these are near misses. "200 Connection established" lacks the HTTP version, and
    // status 2000 begins with 200, so a comparison of the first three digits alone would accept
    // it. The last one is an empty status line.
    const std::string aAnswers[] = {
        "HTTP/1.1 301 Moved Permanently\r\nLocation: http://elsewhere.example/\r\n\r\n",
        "HTTP/1.0 302 Found\r\nLocation: http://elsewhere.example/\r\n\r\n",
        "HTTP/1.1 307 Temporary Redirect\r\n\r\n",
        "SSH-2.0-OpenSSH_9.2\r\n\r\n",
        "200 Connection established\r\n\r\n",
        "HTTP/1.1 2000 Connection established\r\n\r\n",
        "\r\n",
    };
    for (const std::string& sAnswer : aAnswers) {
        SCOPED_TRACE(sAnswer);
        LoopbackServer proxy([&](const std::string&) { return LoopbackServer::Answer{sAnswer}; });
        auto con =
            session("REQUIRE",
                    Sprintf(R"(,"https_proxy":"http://127.0.0.1:%v")", proxy.port()) + NO_BYPASS);
        Error err = connectToHost(*con, Context::background(), LOCALHOST);
        ASSERT_TRUE(err.isError());
        EXPECT_FALSE(con->m_socket);
        const std::string sWant =
            Sprintf("Caused by Unexpected response from proxy socket:127.0.0.1:%v\n",
                    proxy.port()) +
            hexDump(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(sAnswer.data()),
                                             sAnswer.size()));
        EXPECT_NE(err.text().find(sWant), std::string::npos) << err.text();
        // A followed redirection or a repeated attempt through this proxy would show up as a
        // second request.
        EXPECT_EQ(proxy.requests().size(), 1u);
    }
}

TEST_F(ProxyTunnel, SilentProxyTimesOut) {
    LoopbackServer silent([](const std::string&) { return LoopbackServer::Answer{"", true}; });
    // The TCP connection to the proxy succeeds, so connect_timeout has to cover the wait for the
    // answer to CONNECT as well; otherwise connectToHost would hang here.
    auto con = session(
        "REQUIRE",
        Sprintf(R"(,"https_proxy":"http://127.0.0.1:%v","connect_timeout":"1000")", silent.port()) +
            NO_BYPASS);
    Error err = connectToHost(*con, Context::background(), LOCALHOST);
    ASSERT_TRUE(err.isError());
    EXPECT_TRUE(err.is(ErrorKind::Timeout)) << err.text();
    EXPECT_NE(err.text().find("i/o timeout"), std::string::npos) << err.text();
    // The server records requests independently of the client, so the entry may appear only after
    // connectToHost has returned. Waiting for it first keeps the count below from racing.
    EXPECT_TRUE(test::eventually([&] { return !silent.requests().empty(); }));
    ASSERT_EQ(silent.requests().size(), 1u);
    // No credentials are configured, so the request line is followed directly by the blank line,
    // with no Proxy-Authorization header between them.
    EXPECT_EQ(silent.requests()[0],
              "CONNECT 127.0.0.1:" + std::to_string(m_peer->tlsPort()) + " HTTP/1.0\r\n\r\n");
}

TEST_F(ProxyTunnel, BypassedAndLegacyDestinationsGoDirect) {
    LoopbackServer silent([](const std::string&) { return LoopbackServer::Answer{"", true}; });
    // If a connection went to the silent proxy by mistake, the timeout would turn it into a failed
    // attempt instead of a hang.
    const std::string sProxy =
        Sprintf(R"(,"https_proxy":"http://127.0.0.1:%v","connect_timeout":"2000")", silent.port());
    // The default list bypasses loopback; the legacy port is never tunnelled.
    for (const auto& [sMode, sExtra] :
         {std::pair<std::string, std::string>{"REQUIRE", ""}, {"DISABLE", NO_BYPASS}}) {
        // Each pass isolates one reason for going direct. REQUIRE keeps the default bypass list,
        // while DISABLE replaces that list with NO_BYPASS, so only the mode can keep it off the
        // proxy.
        auto con = session(sMode, sProxy + sExtra);
        Error err = connectToHost(*con, Context::background(), LOCALHOST);
        ASSERT_TRUE(err.ok()) << sMode << ": " << err.text();
        (void)con->m_socket->close();
    }
    // Connections are counted rather than requests, so that even one opened without sending
    // anything would be noticed.
    EXPECT_EQ(silent.connections(), 0u);
}

TEST_F(ProxyTunnel, HttpRequestThroughTheProxy) {
    auto proxy = TinyProxy::start("bob", "pw-http");
    ASSERT_TRUE(proxy);
    // The answer has no Content-Length, so under HTTP/1.0 the body ends where the connection does.
    LoopbackServer server(
        [](const std::string&) { return LoopbackServer::Answer{"HTTP/1.0 200 OK\r\n\r\ncrl"}; });
    // A plain http URL is governed by the http_proxy members, not the https_proxy ones used above.
    // The destination comes from the URL passed to DoHttpRequest, so the host "h" is only a
    // placeholder for the parser.
    auto params = ParseConParams(test::ConParamsJson()
                                     .set("host", "h")
                                     .set("http_proxy", proxy->url())
                                     .set("http_proxy_user", "bob")
                                     .set("http_proxy_password", "pw-http")
                                     .set("proxy_bypass_hosts", "nothing.example")
                                     .text());
    ASSERT_TRUE(params.ok()) << params.error().text();
    HttpResponse r = DoHttpRequest(
        *params, "GET", Sprintf("http://127.0.0.1:%v/c.crl", server.port()), {}, std::nullopt);
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_EQ(r.nRespCode, 200);
    EXPECT_EQ(std::string(r.abyRespBody.begin(), r.abyRespBody.end()), "crl");
}

}  // namespace
}  // namespace norvex
