// The HTTP/1.0 client against a loopback server: the request's bytes, the
// response's parts, https with the certificate check, time-outs and 558.
#include <gtest/gtest.h>

#include "exchange/WireSession.h"
#include "support/CaptureStdout.h"
#include "support/LoopbackServer.h"
#include "transport/CertVerify.h"
#include "transport/HttpClient.h"
#include "transport/SocketAddress.h"
#include "transport/TlsSocket.h"

namespace norvex {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackServer;

LoopbackServer::Answer ok200(const std::string&) {
    return {"HTTP/1.1 200 OK\r\nServer: t\r\nContent-Length: 3\r\n\r\nbody"};
}

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(HttpRequestBytes, LayoutTable) {
    struct Case {
        std::string sName, sMethod, sURL;
        HttpHeaderList headers;
        std::optional<std::vector<uint8_t>> body;
        std::string sWant;
    };
    const Case cases[] = {
        {"http without port, path /crl",
         "GET",
         "http://crl.example/crl",
         {},
         std::nullopt,
         "GET /crl HTTP/1.0\r\nHost: crl.example:80\r\nAccept: */*\r\n\r\n"},
        {"https port, query, POST",
         "POST",
         "https://ocsp.example:8443/ocsp?x=1",
         {{"Content-Type", "application/ocsp-request"}},
         bytes("AB"),
         "POST /ocsp?x=1 HTTP/1.0\r\nHost: ocsp.example:8443\r\nContent-Type: "
         "application/ocsp-request\r\nAccept: */*\r\nContent-Length: 2\r\n\r\nAB"},
        {"no path",
         "GET",
         "http://h.example",
         {},
         std::nullopt,
         "GET / HTTP/1.0\r\nHost: h.example:80\r\nAccept: */*\r\n\r\n"},
        {"accept in any case",
         "GET",
         "http://h.example/",
         {{"aCCePT", "text/plain"}},
         std::nullopt,
         "GET / HTTP/1.0\r\nHost: h.example:80\r\naCCePT: text/plain\r\n\r\n"},
        {"empty body given",
         "POST",
         "http://h.example/t",
         {},
         std::vector<uint8_t>{},
         "POST /t HTTP/1.0\r\nHost: h.example:80\r\nAccept: */*\r\nContent-Length: 0\r\n\r\n"},
        {"escaped path kept, fragment dropped",
         "GET",
         "http://h.example/a%20b/c?q=%41#frag",
         {},
         std::nullopt,
         "GET /a%20b/c?q=%41 HTTP/1.0\r\nHost: h.example:80\r\nAccept: */*\r\n\r\n"},
        {"IPv6 host",
         "GET",
         "http://[::1]:8080/x",
         {},
         std::nullopt,
         "GET /x HTTP/1.0\r\nHost: [::1]:8080\r\nAccept: */*\r\n\r\n"},
    };
    for (const Case& c : cases) {
        auto url = parseURL(c.sURL);
        ASSERT_TRUE(url.ok()) << c.sName;
        const uint32_t uPort = url->port().empty() ? (url->sScheme == "https" ? 443 : 80)
                                                   : uint32_t(std::stoul(url->port()));
        const auto aby = makeHttpRequest(c.sMethod, *url, uPort, c.headers, c.body);
        EXPECT_EQ(std::string(aby.begin(), aby.end()), c.sWant) << c.sName;
    }
}

TEST(HttpClient, ResponsePartsAndRequestOnTheWire) {
    LoopbackServer server(ok200);
    const std::string sURL = Sprintf("http://127.0.0.1:%v/crl", server.port());
    HttpResponse r = DoHttpRequest(ConParams{}, "GET", sURL, {}, std::nullopt);
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_EQ(r.nRespCode, 200);
    EXPECT_EQ(r.sRespMessage, "OK");
    // The body runs until the server closes; Content-Length plays no part.
    EXPECT_EQ(std::string(r.abyRespBody.begin(), r.abyRespBody.end()), "body");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0], Sprintf("GET /crl HTTP/1.0\r\nHost: 127.0.0.1:%v\r\n"
                                            "Accept: */*\r\n\r\n",
                                            server.port()));
}

TEST(HttpClient, StatusLines) {
    struct Case {
        std::string sAnswer;
        int64_t nCode;
        std::string sMessage;
        std::string sBody;
    };
    const Case cases[] = {
        {"HTTP/1.1 200\r\n\r\nx", 0, "", "x"},  // no reason phrase: no match
        {"HTTP/1.1 302 Found\r\nLocation: http://elsewhere/\r\n\r\n", 302, "Found", ""},
        {"\r\nrest", 0, "", "rest"},  // no status line at all
        {"HTTP/1.0 404 Not Found\r\n\r\nmissing", 404, "Not Found", "missing"},
        {"garbage\r\n\r\n", 0, "", ""},
    };
    for (const Case& c : cases) {
        LoopbackServer server(
            [&](const std::string&) { return LoopbackServer::Answer{c.sAnswer}; });
        HttpResponse r = DoHttpRequest(
            ConParams{}, "GET", Sprintf("http://127.0.0.1:%v/", server.port()), {}, std::nullopt);
        ASSERT_TRUE(r.err.ok()) << c.sAnswer << r.err.text();
        EXPECT_EQ(r.nRespCode, c.nCode) << c.sAnswer;
        EXPECT_EQ(r.sRespMessage, c.sMessage) << c.sAnswer;
        EXPECT_EQ(std::string(r.abyRespBody.begin(), r.abyRespBody.end()), c.sBody) << c.sAnswer;
    }
}

TEST(HttpClient, Failures) {
    HttpResponse r = DoHttpRequest(ConParams{}, "GET", "ftp://h.example/x", {}, std::nullopt);
    EXPECT_TRUE(r.err.text().starts_with("Invalid scheme ftp specified in URL ftp://h.example/x"))
        << r.err.text();
    r = DoHttpRequest(ConParams{}, "GET", "http://h.example:99999/", {}, std::nullopt);
    EXPECT_TRUE(r.err.isError());
    r = DoHttpRequest(ConParams{}, "GET", "http://h\x01x/", {}, std::nullopt);
    EXPECT_TRUE(r.err.isError());

    // Nothing listens on the port of a server that is gone.
    uint16_t uPort = 0;
    {
        LoopbackServer gone(ok200);
        uPort = gone.port();
    }
    r = DoHttpRequest(ConParams{}, "GET", Sprintf("http://127.0.0.1:%v/", uPort), {}, std::nullopt);
    EXPECT_NE(r.err.text().find("connect"), std::string::npos) << r.err.text();
}

TEST(HttpClient, SilentServerEndsAtTheTimeout) {
    LoopbackServer server([](const std::string&) { return LoopbackServer::Answer{"", true}; });
    HttpRequestOptions options;
    options.durTimeout = 300ms;
    HttpResponse r =
        DoHttpRequest(ConParams{}, "GET", Sprintf("http://127.0.0.1:%v/", server.port()), {},
                      std::nullopt, options);
    EXPECT_NE(r.err.text().find("i/o timeout"), std::string::npos) << r.err.text();
}

// The body bound: a body of exactly the bound is taken whole, one byte more
// fails the request, and a large body arriving in many reads too.
TEST(HttpClient, BodyBoundAtItsLimitAndOneBytePast) {
    struct Case {
        size_t nBound;
        size_t nBody;
        bool bOK;
    };
    const Case cases[] = {
        {1000, 1000, true}, {1000, 1001, false},    {1000, 0, true},         {1, 1, true},
        {1, 2, false},      {200000, 200000, true}, {200000, 200001, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Sprintf("bound %v body %v", c.nBound, c.nBody));
        const std::string sBody(c.nBody, 'b');
        LoopbackServer server([&](const std::string&) {
            return LoopbackServer::Answer{"HTTP/1.0 200 OK\r\n\r\n" + sBody};
        });
        HttpRequestOptions options;
        options.nMaxBodyBytes = c.nBound;
        HttpResponse r =
            DoHttpRequest(ConParams{}, "GET", Sprintf("http://127.0.0.1:%v/", server.port()), {},
                          std::nullopt, options);
        if (c.bOK) {
            ASSERT_TRUE(r.err.ok()) << r.err.text();
            EXPECT_EQ(r.abyRespBody.size(), c.nBody);
            EXPECT_LE(r.abyRespBody.capacity(), c.nBound);
        } else {
            EXPECT_TRUE(
                r.err.text().starts_with(Sprintf("HTTP response body exceeds %v bytes", c.nBound)))
                << r.err.text();
        }
    }
}

// A request made under a context ends with it, before its own time-out.
TEST(HttpClient, CallersContextEndsTheRequest) {
    LoopbackServer server([](const std::string&) { return LoopbackServer::Answer{"", true}; });
    auto [ctx, cancel] = Context::background().withTimeout(300ms);
    HttpRequestOptions options;
    options.durTimeout = 60s;
    options.pCtx = &ctx;
    const auto tStart = std::chrono::steady_clock::now();
    HttpResponse r =
        DoHttpRequest(ConParams{}, "GET", Sprintf("http://127.0.0.1:%v/", server.port()), {},
                      std::nullopt, options);
    cancel();
    EXPECT_TRUE(r.err.is(ErrorKind::Timeout)) << r.err.text();
    // Far below the request's own minute: the context ended it.
    EXPECT_LT(std::chrono::steady_clock::now() - tStart, 30s);
}

TEST(HttpClient, ConnectionRequestRequiredCodes) {
    LoopbackServer server([](const std::string&) {
        return LoopbackServer::Answer{"HTTP/1.1 404 Not Found\r\n\r\nnope"};
    });
    WireSession con{ConParams{}};
    const std::string sURL = Sprintf("http://127.0.0.1:%v/md", server.port());
    HttpResponse r = doHttpRequest(con, "GET", sURL, {}, std::nullopt, std::vector<int64_t>{200});
    EXPECT_TRUE(r.err.text().starts_with(
        "[Version 20.0.8] [Session 0] [Norvex SQL Driver] [Error 558] Received error response "
        "code 404 from URL " +
        sURL))
        << r.err.text();
    EXPECT_EQ(r.nRespCode, 404);
    EXPECT_EQ(std::string(r.abyRespBody.begin(), r.abyRespBody.end()), "nope");
    // No list accepts every code; an empty list accepts none.
    EXPECT_TRUE(doHttpRequest(con, "GET", sURL, {}, std::nullopt, std::nullopt).err.ok());
    EXPECT_TRUE(
        doHttpRequest(con, "GET", sURL, {}, std::nullopt, std::vector<int64_t>{}).err.isError());
    // A transport failure is wrapped.
    r = doHttpRequest(con, "GET", "ftp://x/", {}, std::nullopt, std::nullopt);
    EXPECT_TRUE(r.err.text().starts_with(
        "[Version 20.0.8] [Session 0] [Norvex SQL Driver] HTTP request failed for ftp://x/"))
        << r.err.text();
    EXPECT_NE(r.err.text().find("Caused by Invalid scheme ftp"), std::string::npos);
}

TEST(HttpClient, HttpsUsesTheCertificateCheck) {
    LoopbackServer server(ok200, true);
    const std::string sURL = Sprintf("https://127.0.0.1:%v/doc", server.port());
    ConParams params;
    params.m_nSSLModeLevel = LEVEL_PREFER;

    // Below VERIFY-CA the default check logs only.
    HttpResponse r = DoHttpRequest(params, "GET", sURL, {}, std::nullopt);
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_EQ(r.nRespCode, 200);

    // Forced VERIFY-FULL: the self-signed certificate is not trusted.
    HttpRequestOptions full;
    full.bVerifyFull = true;
    r = DoHttpRequest(params, "GET", sURL, {}, std::nullopt, full);
    EXPECT_NE(r.err.text().find("TLS certificate verification failed for sslmode=VERIFY-FULL"),
              std::string::npos)
        << r.err.text();

    // The request's own check sees the parameters it was given and the destination.
    int nCalls = 0;
    HttpRequestOptions custom;
    custom.bVerifyFull = true;
    custom.certCheck = [&](const ConParams& p, TlsSocket& tls, const socketAddress& addr) {
        ++nCalls;
        EXPECT_EQ(p.m_nSSLModeLevel, LEVEL_VERIFY_FULL);
        EXPECT_EQ(addr.m_sAddressAndPort, Sprintf("127.0.0.1:%v", server.port()));
        EXPECT_TRUE(addr.m_bLiteralIP);
        EXPECT_EQ(tlsPeerInfo(tls).certs.size(), 1u);
        return CertCheckResult{"", formatError({}, "refused by the test")};
    };
    r = DoHttpRequest(params, "GET", sURL, {}, std::nullopt, custom);
    EXPECT_EQ(nCalls, 1);
    EXPECT_TRUE(r.err.text().starts_with("refused by the test")) << r.err.text();
    // The request was never sent to a server that failed the check.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClient, LogLinesAtFullMask) {
    LoopbackServer server(ok200);
    ConParams params;
    params.M_uLog = 15;
    const std::string sURL = Sprintf("http://user:s3cr3t@127.0.0.1:%v/p", server.port());
    const std::string sOut = test::captureStdout([&] {
        HttpResponse r = DoHttpRequest(params, "GET", sURL, {}, std::nullopt);
        EXPECT_TRUE(r.err.ok()) << r.err.text();
    });
    EXPECT_EQ(sOut.find("s3cr3t"), std::string::npos) << sOut;
    for (const char* s :
         {"> enter DoHttpRequest", "< leave DoHttpRequest", "Transmit HTTP request ",
          "Read HTTP response headers ", "Received HTTP response body "}) {
        EXPECT_NE(sOut.find(s), std::string::npos) << s;
    }
}

}  // namespace
}  // namespace norvex
