// The browser logon's pieces that need no identity provider: URL escaping,
// the PKCE challenge, the metadata address, the endpoint check, the callback
// request line, the completion page, and the one-shot callback server over a
// real loopback socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "session/connection/NorvexConnection.h"
#include "session/logon/BrowserCallbackServer.h"
#include "session/logon/BrowserLogon.h"
#include "support/CaptureStdout.h"
#include "wire/params/ConParams.h"

using namespace norvex;
using namespace std::chrono_literals;

namespace {

// Form encoding as used in a query string: a blank becomes "+", letters, digits and "-_.~" stay,
// and other bytes become "%" with two uppercase hex digits. It works byte by byte, so a two-byte
// UTF-8 character gives two escapes. The NUL case passes its length of 2, because a string built
// from the bare literal would end at the NUL.
TEST(BrowserLogon, QueryEscape) {
    const std::pair<std::string, std::string> cases[] = {
        {"openid profile", "openid+profile"},
        {"AZaz09-_.~", "AZaz09-_.~"},
        {"http://127.0.0.1:8/openid-callback", "http%3A%2F%2F127.0.0.1%3A8%2Fopenid-callback"},
        {"a+b&c=d", "a%2Bb%26c%3Dd"},
        {"\xC3\xA9", "%C3%A9"},
        {std::string("\0\x7F", 2), "%00%7F"},
        {"", ""},
    };
    for (const auto& [sIn, sWant] : cases) EXPECT_EQ(queryEscape(sIn), sWant) << sIn;
}

// The challenge is the SHA-256 digest of the verifier in base64url without padding: 32 bytes make
// 43 characters. Ordinary base64 would differ in its alphabet and end in "=".
TEST(BrowserLogon, CodeChallengeOfTheRfcExample) {
    // RFC 7636, appendix B.
    EXPECT_EQ(pkceCodeChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(BrowserLogon, MetadataURL) {
    // Trailing slashes are dropped first, then the well-known path is added unless the address
    // already ends with it. That comparison ignores case, but the address keeps its own spelling.
    // Input made of slashes alone leaves nothing and gives an empty string instead of a bare path.
    const std::pair<std::string, std::string> cases[] = {
        {"https://idp.example", "https://idp.example/.well-known/openid-configuration"},
        {"https://idp.example///", "https://idp.example/.well-known/openid-configuration"},
        {"https://idp.example/realms/x/.WELL-KNOWN/OpenID-Configuration//",
         "https://idp.example/realms/x/.WELL-KNOWN/OpenID-Configuration"},
        {"https://idp.example/.well-known/openid-configuration",
         "https://idp.example/.well-known/openid-configuration"},
        {"///", ""},
        {"/", ""},
    };
    for (const auto& [sIn, sWant] : cases)
        EXPECT_EQ(identityProviderMetadataURL(sIn), sWant) << sIn;
}

TEST(BrowserLogon, AuthorizationEndpointCheck) {
    const std::pair<std::string, bool> cases[] = {
        {"https://idp.example/authorize", true},
        {"HTTP://127.0.0.1:9/auth?prompt=login", true},
        {"https://idp.example/a b", false},
        {"https://idp.example/a\"b", false},
        {"https://idp.example/a'b", false},
        {"https://idp.example/a\tb", false},
        {"https://idp.example/a\x01", false},
        {"file:///etc/passwd", false},
        {"/authorize", false},
        {"https:///path", false},
        {"javascript:alert(1)", false},
        {"", false},
    };
    for (const auto& [sIn, bWant] : cases)
        EXPECT_EQ(isUsableAuthorizationEndpoint(sIn), bWant) << sIn;
}

TEST(BrowserLogon, CallbackRequestLine) {
    // The question mark belongs to the prefix, so a longer path such as "/openid-callbackX?" does
    // not match.
    const std::string PREFIX = "/openid-callback?";
    struct Case {
        std::string sLine;
        // True with an empty map is possible and means a callback without parameters. When it is
        // false the map is empty as well, even if the line had a query.
        bool bCallback;
        std::map<std::string, std::string> want;
    };
    // A parameter splits at its first "=", so "code=a=b=c" has the value "a=b=c". A name without
    // "=", such as "lonely", is dropped, and for a repeated name the last value wins. The line
    // must be a GET and end in an HTTP version; cut short before the version, it is no callback.
    const Case cases[] = {
        {"GET /openid-callback?code=abc&state=xyz&lonely HTTP/1.1",
         true,
         {{"code", "abc"}, {"state", "xyz"}}},
        {"GET /openid-callback?code=a=b=c HTTP/1.1", true, {{"code", "a=b=c"}}},
        {"GET /openid-callback?code=one&code=two HTTP/1.0", true, {{"code", "two"}}},
        // Values are form-decoded once: %2F is "/", "+" a blank, a lone "%" stays.
        {"GET /openid-callback?code=a%2Fb+c%&x=%41%4 HTTP/1.1",
         true,
         {{"code", "a/b c%"}, {"x", "A%4"}}},
        // Names stay as sent: an escaped "code" is another name.
        {"GET /openid-callback?c%6Fde=SECRET HTTP/1.1", true, {{"c%6Fde", "SECRET"}}},
        {"GET /openid-callback?%63ode=x&code=y+z HTTP/1.1",
         true,
         {{"%63ode", "x"}, {"code", "y z"}}},
        {"GET /openid-callback? HTTP/1.1", true, {}},
        {"POST /openid-callback?code=abc HTTP/1.1", false, {}},
        {"GET /favicon.ico HTTP/1.1", false, {}},
        {"GET /openid-callback?code=abc", false, {}},
        {"GET /openid-callback?code=abc FTP/1.1", false, {}},
        {"", false, {}},
    };
    for (const Case& c : cases) {
        const CallbackRequestLine r = parseCallbackRequestLine(c.sLine, PREFIX);
        EXPECT_EQ(r.bCallback, c.bCallback) << c.sLine;
        EXPECT_EQ(r.mapParams, c.want) << c.sLine;
    }
}

// The page as the fragments of the protocol give it, Q a double quote.
std::string expectedPage(const std::string& sOnload) {
    // The onload attribute is the one variable part; an empty sOnload gives a body tag that leaves
    // the tab open.
    return "<!DOCTYPE HTML>\r\n<html>\r\n<head>\r\n<title>Norvex Browser Authentication</title>\r\n"
           "</head>\r\n<body style=\"background-color: DimGray;\"" +
           sOnload +
           ">\r\n<p style=\"border-radius: 10pt;padding: 22pt;background: DarkOrange;color: "
           "white;text-align: center;font-family: sans-serif;font-weight: bolder;font-size: "
           "24pt;\">NORVEX BROWSER AUTHENTICATION COMPLETED</p>\r\n</body>\r\n</html>\r\n";
}

TEST(BrowserLogon, CompletionPageAndHeads) {
    EXPECT_EQ(browserCompletionPage(0), expectedPage(" onload=\"setTimeout(window.close,0);\""));
    EXPECT_EQ(browserCompletionPage(5000),
              expectedPage(" onload=\"setTimeout(window.close,5000);\""));
    // A negative time means that the tab stays open, so the attribute is left out entirely. Zero
    // is different: it closes the window without delay.
    EXPECT_EQ(browserCompletionPage(-1), expectedPage(""));
    EXPECT_EQ(browserCompletionPage(-5000), expectedPage(""));
    // The head has no Content-Length, so the end of the page is marked by closing the connection,
    // as "Connection: close" announces. roundTrip reads until that happens.
    EXPECT_EQ(browserResponseHead("404 Not Found"),
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: "
              "no-cache\r\nPragma: no-cache\r\nConnection: close\r\n\r\n");
}

// A connection record for the server's errors and log mask.
class CallbackServerTest : public ::testing::Test {
  protected:
    // The log mask goes into the connection parameters as text, so a derived fixture can switch on
    // logging before the connection record exists.
    explicit CallbackServerTest(const std::string& sLog = "0") {
        Result<ConParams> params =
            ParseConParams("{\"host\":\"127.0.0.1\",\"log\":\"" + sLog + "\"}");
        m_con = std::make_unique<norvexConnection>(std::move(params).value());
    }

    // A socket connected to the server's port (reads bounded by 10 s), or -1.
    static int connectTo(const std::string& sPort) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The server gives its port as text; it is turned into a number and then into network byte
        // order for the address.
        sa.sin_port = htons(uint16_t(std::stoi(sPort)));
        timeval tv{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            ::close(fd);
            // The failed socket is closed here. A valid descriptor belongs to the caller, who has
            // to close it.
            return -1;
        }
        return fd;
    }

    // Sends sRequest to the server's port and reads the whole answer.
    static std::string roundTrip(const std::string& sPort, const std::string& sRequest) {
        const int fd = connectTo(sPort);
        // Returned as text so that a refused connection shows up as a readable mismatch in the
        // caller's comparison.
        if (fd < 0) return "connect failed";
        (void)!::send(fd, sRequest.data(), sRequest.size(), MSG_NOSIGNAL);
        std::string s;
        char buf[4096];
        // Ends at 0, when the server closes the connection, and also on an error such as the 10 s
        // receive timeout. A server that keeps the connection open therefore causes a wrong answer
        // after a delay and not a hanging test.
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) s.append(buf, size_t(n));
        ::close(fd);
        return s;
    }

    // The servers get this record by reference. As a member of the fixture it outlives the server
    // objects local to the test bodies.
    std::unique_ptr<norvexConnection> m_con;
};

TEST_F(CallbackServerTest, CallbackGetsThePageAndItsParameters) {
    for (const int64_t nTab : {int64_t(0), int64_t(5000), int64_t(-1)}) {
        // The two numbers are milliseconds: how long to wait for the browser and when its tab
        // closes. The port is not passed in; the tests ask the server for it.
        auto server = newHttpServer(*m_con, "/openid-callback?", 10000, nTab);
        ASSERT_TRUE(server.ok()) << server.error().text();
        // The complete answer is read before waitForRequestParams is called, so the server must
        // accept and answer in the background. If it did the work inside the wait, this call would
        // sit until its receive timeout.
        const std::string sAnswer =
            roundTrip((*server)->getLocalPort(),
                      "GET /openid-callback?code=c0de&state=s HTTP/1.1\r\nHost: x\r\n\r\n");
        auto params = (*server)->waitForRequestParams();
        ASSERT_TRUE(params.ok()) << params.error().text();
        EXPECT_EQ(*params, (std::map<std::string, std::string>{{"code", "c0de"}, {"state", "s"}}));
        EXPECT_EQ(sAnswer, browserResponseHead("200 OK") + browserCompletionPage(nTab));
    }
}

// The first connection uses up the server, callback or not. A request for something else gets the
// 404 head without a page, and the wait then succeeds with an empty map, so callers have to check
// for the code and not just for success.
TEST_F(CallbackServerTest, OtherRequestsGet404AndEndTheServer) {
    // The loop variable is a std::string built from each literal, which is what makes appending
    // the blank line with "+" possible.
    for (const std::string sLine :
         {"GET /favicon.ico HTTP/1.1", "POST /openid-callback?code=abc HTTP/1.1",
          "GET /openid-callbackX?code=abc HTTP/1.1"}) {
        auto server = newHttpServer(*m_con, "/openid-callback?", 10000, 5000);
        ASSERT_TRUE(server.ok());
        EXPECT_EQ(roundTrip((*server)->getLocalPort(), sLine + "\r\n\r\n"),
                  browserResponseHead("404 Not Found"))
            << sLine;
        auto params = (*server)->waitForRequestParams();
        ASSERT_TRUE(params.ok()) << params.error().text();
        EXPECT_TRUE(params->empty());
    }
}

TEST_F(CallbackServerTest, NoBrowserWithinTheTimeoutIs559) {
    // 200 ms keeps the test short. Nothing connects, so the failure comes from accepting and is
    // told apart by its number from a failed read.
    auto server = newHttpServer(*m_con, "/openid-callback?", 200, 5000);
    ASSERT_TRUE(server.ok());
    auto params = (*server)->waitForRequestParams();
    ASSERT_FALSE(params.ok());
    EXPECT_NE(params.error().text().find("[Error 559] Failed to accept HTTP request from browser"),
              std::string::npos)
        << params.error().text();
}

TEST_F(CallbackServerTest, AConnectionThatSendsNothingEndsAtTheBrowserTimeout) {
    auto server = newHttpServer(*m_con, "/openid-callback?", 300, 5000);
    ASSERT_TRUE(server.ok());
    const int fd = connectTo((*server)->getLocalPort());
    ASSERT_GE(fd, 0);
    // The socket stays open during the wait. Closing it earlier would give the server an end of
    // stream at once, and the read would end for another reason than the 300 ms timeout.
    auto params = (*server)->waitForRequestParams();
    ::close(fd);
    ASSERT_FALSE(params.ok());
    EXPECT_NE(params.error().text().find("[Error 560] Failed to read HTTP headers from browser"),
              std::string::npos)
        << params.error().text();
}

TEST_F(CallbackServerTest, ListensOnLoopbackOnly) {
    auto server = newHttpServer(*m_con, "/openid-callback?", 10000, 5000);
    ASSERT_TRUE(server.ok());
    // The port is bound to 127.0.0.1: the same port on the wildcard address is free.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    sa.sin_port = htons(uint16_t(std::stoi((*server)->getLocalPort())));
    const int nBind = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::close(fd);
    EXPECT_NE(nBind, 0) << "a wildcard bind of the same port must conflict with the listener";
    // Nobody waits: the destructor ends the server without waiting for its deadline.
    const auto t0 = std::chrono::steady_clock::now();
    server->reset();
    // 5 s is half of the 10000 ms timeout given above, so a destructor that sat out the timeout
    // would fail here, with ample room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

class CallbackServerLogTest : public CallbackServerTest {
  protected:
    // 15 sets the four low bits of the log mask, so the tests of this class see the detailed
    // output in which a code could appear.
    CallbackServerLogTest() : CallbackServerTest("15") {}
};

TEST_F(CallbackServerLogTest, TheCodeNeverReachesTheLog) {
    // A long code: unmasked, whole runs of it would show in the hex dump's
    // character column as well as in the text lines.
    const std::string sCode(100, 'Q');
    // Declared outside the lambda because the capture returns the log text and the parameters are
    // checked after it.
    Result<std::map<std::string, std::string>> params = Error();
    const std::string sLog = norvex::test::captureStdout([&] {
        auto server = newHttpServer(*m_con, "/openid-callback?", 10000, 5000);
        // A failed assertion inside a lambda leaves the lambda and not the test, so the checks
        // after the capture still run.
        ASSERT_TRUE(server.ok());
        roundTrip((*server)->getLocalPort(),
                  "GET /openid-callback?state=s&code=" + sCode + " HTTP/1.1\r\n\r\n");
        params = (*server)->waitForRequestParams();
    });
    ASSERT_TRUE(params.ok());
    EXPECT_EQ(params->at("code"), sCode);
    // A run of eight is enough to catch a piece of the code, even where a dump breaks the 100
    // characters over several lines.
    EXPECT_EQ(sLog.find("QQQQQQQQ"), std::string::npos) << sLog;
    // These positive checks show that logging was on; with an empty log the search for the code
    // would pass without proving anything.
    EXPECT_NE(sLog.find("Received HTTP response"), std::string::npos) << sLog;
    EXPECT_NE(sLog.find("httpServer listening on port"), std::string::npos) << sLog;
}

// The mask goes by the parameters as the server takes them: the code, under
// its exact name wherever it stands, never reaches the log at the full mask;
// an escaped name is not the code, neither for the logon nor for the mask.
TEST_F(CallbackServerLogTest, TheMaskGoesByTheParsedCode) {
    const std::string sCode(64, 'Q');
    struct Case {
        std::string sTarget;
        std::map<std::string, std::string> want;
    };
    // The repeated name checks that the last value, the one the server takes, is masked. In the
    // last case the code arrives as 32 Q, "%51" and 32 Q and decodes to 65 Q. The mask has to
    // cover the escaped form as sent, since a search for the decoded code would not find it in the
    // raw request.
    const Case aCases[] = {
        {"/openid-callback?c%6Fde=SECRET", {{"c%6Fde", "SECRET"}}},
        {"/openid-callback?c%6Fde=SECRET&code=" + sCode + "&state=s",
         {{"c%6Fde", "SECRET"}, {"code", sCode}, {"state", "s"}}},
        {"/openid-callback?code=x&code=" + sCode, {{"code", sCode}}},
        {"/openid-callback?code=" + sCode.substr(0, 32) + "%51" + sCode.substr(32),
         {{"code", sCode.substr(0, 32) + "Q" + sCode.substr(32)}}},
    };
    for (const Case& c : aCases) {
        // Adds the request target to failure messages, including those from assertions inside the
        // lambda.
        SCOPED_TRACE(c.sTarget);
        Result<std::map<std::string, std::string>> params = Error();
        const std::string sLog = norvex::test::captureStdout([&] {
            auto server = newHttpServer(*m_con, "/openid-callback?", 10000, 5000);
            ASSERT_TRUE(server.ok());
            roundTrip((*server)->getLocalPort(), "GET " + c.sTarget + " HTTP/1.1\r\n\r\n");
            params = (*server)->waitForRequestParams();
        });
        ASSERT_TRUE(params.ok());
        EXPECT_EQ(*params, c.want);
        EXPECT_EQ(sLog.find("QQQQQQQQ"), std::string::npos) << sLog;
        EXPECT_NE(sLog.find("Received HTTP response"), std::string::npos) << sLog;
    }
}

}  // namespace
