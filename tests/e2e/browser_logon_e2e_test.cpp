// The browser logon against the test peer and a small identity provider of
// the test's own: curl, following redirects, plays the browser. The database
// gateway names the provider; the logon ends in a JWT logon whose logon data
// carries the provider's token. Each error of the provider's side is scripted.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "PeerConfig.h"
#include "PeerLogon.h"
#include "PeerMechLogon.h"
#include "TestPeer.h"
#include "session/logon/BrowserCallbackServer.h"
#include "session/logon/BrowserLogon.h"
#include "session/logon/Logon.h"
#include "support/Base64Decode.h"
#include "support/CaptureStdout.h"
#include "support/OidcProvider.h"
#include "support/PeerSession.h"
#include "support/TestHttpServer.h"
#include "support/fake_logon_security.h"
#include "wire/params/ConParams.h"

using namespace norvex;
using namespace std::chrono_literals;
using norvex::test::HttpReply;
using norvex::test::HttpRequestSeen;
using norvex::test::TestHttpServer;
using norvex::testing::FakeLogonSecurity;
using norvex::testing::LogonScript;
using norvex::testpeer::Bytes;
using norvex::testpeer::TestPeer;

namespace {

// The blank makes the client id depend on escaping in both the authorize query and the token form.
constexpr std::string_view CLIENT_ID = "norvex client";
constexpr std::string_view CODE = "c0de/+=";  // escaped on the way out, decoded on the way back

// Splits a query string or form body into decoded names and values. The raw text is split first
// and decoded afterwards, so an escaped & or = stays inside its value. A part without = is
// dropped, and a repeated name keeps its last value.
std::map<std::string, std::string> formFields(std::string_view s) {
    std::map<std::string, std::string> out;
    while (!s.empty()) {
        const size_t uAmp = s.find('&');
        const std::string_view sPart = s.substr(0, uAmp);
        const size_t uEq = sPart.find('=');
        if (uEq != std::string_view::npos)
            out[formDecode(sPart.substr(0, uEq))] = formDecode(sPart.substr(uEq + 1));
        // Must come before remove_prefix: npos + 1 wraps to 0, nothing would be removed, and the
        // loop would never end.
        if (uAmp == std::string_view::npos) break;
        s.remove_prefix(uAmp + 1);
    }
    return out;
}

std::vector<uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

// The identity provider: metadata, an authorization endpoint that redirects
// the browser to the callback at once, and a token endpoint that checks the
// code, the client and the PKCE verifier.
struct FakeIdentityProvider {
    // The handlers capture this, so the provider has to stay where it was built; the fixture holds
    // it as a plain member.
    TestHttpServer http;
    // The authorize and token handlers hold it while they record a request. The tests read the
    // recorded fields after the logon has returned.
    std::mutex mutex;
    std::map<std::string, std::string> authorizeQuery;
    std::map<std::string, std::string> tokenForm;
    // Findings are appended, each ended by a semicolon, and are not cleared between logons. Empty
    // means that every token request so far passed.
    std::string sProblem;  // what the token endpoint found wrong

    // Scripted variants.
    HttpReply metadataReply;
    // When false, the redirect carries only the state, so the callback is reached but has no code
    // to hand over.
    bool bRedirectWithCode = true;
    // The second member, n, is one the logon has no use for and must pass over.
    HttpReply tokenReply{200, "application/json",
                         bytesOf("{\"access_token\":\"tok-e2e\",\"n\":42}")};

    FakeIdentityProvider() {
        // Built in the constructor's body because both endpoint addresses contain the one http
        // listens on.
        metadataReply = HttpReply{200, "application/json",
                                  bytesOf("{\"issuer\":\"x\",\"authorization_endpoint\":\"" +
                                          http.url("/authorize?prompt=login") +
                                          "\",\"token_endpoint\":\"" + http.url("/token") + "\"}")};
        http.setHandler("/.well-known/openid-configuration",
                        [this](const HttpRequestSeen&) { return metadataReply; });
        // Stands in for a login page that needs no user: it records the query and answers 302 to
        // the driver's own callback, which the browser command then follows.
        http.setHandler("/authorize", [this](const HttpRequestSeen& r) {
            std::lock_guard lock(mutex);
            authorizeQuery = formFields(std::string_view(r.sPath).substr(r.sPath.find('?') + 1));
            HttpReply reply{302, "text/plain", {}};
            // The state comes before the code, so the callback has to find the code by name and
            // not by position. Escaping carries the slash, plus and equals sign of CODE through
            // the URL.
            reply.sLocation =
                authorizeQuery["redirect_uri"] +
                (bRedirectWithCode ? "?state=abc&code=" + queryEscape(CODE) : "?state=abc");
            return reply;
        });
        // Compares the token request with the authorize request recorded before it. A mismatch
        // goes into sProblem while the scripted reply is still sent, so a test must check sProblem
        // to notice a wrong exchange; the logon alone would succeed.
        http.setHandler("/token", [this](const HttpRequestSeen& r) {
            std::lock_guard lock(mutex);
            tokenForm = formFields(std::string(r.abyBody.begin(), r.abyBody.end()));
            if (r.sMethod != "POST") sProblem += "method " + r.sMethod + ";";
            if (r.sHead.find("Content-Type: application/x-www-form-urlencoded") ==
                std::string::npos)
                sProblem += "content type;";
            // Indexing the map adds an empty entry for a missing field, so a field left out is
            // reported as wrong instead of throwing in the handler.
            if (tokenForm["grant_type"] != "authorization_code") sProblem += "grant type;";
            if (tokenForm["code"] != CODE) sProblem += "code " + tokenForm["code"] + ";";
            if (tokenForm["client_id"] != CLIENT_ID) sProblem += "client;";
            if (tokenForm["redirect_uri"] != authorizeQuery["redirect_uri"])
                sProblem += "redirect;";
            // The PKCE check: the challenge computed from the verifier sent now must equal the one
            // the browser carried to /authorize.
            if (pkceCodeChallenge(tokenForm["code_verifier"]) != authorizeQuery["code_challenge"])
                sProblem += "verifier;";
            return tokenReply;
        });
    }
};

// Joins the three parties of a logon: the peer, whose configuration names the provider; the
// provider in m_idp; and a scripted security facade in m_script that records the mechanism and
// logon data it is given. A test sets up gateway and provider first and then calls open, which
// runs the whole exchange before it returns.
class BrowserLogonE2E : public ::testing::Test {
  public:  // the cases' set-up functions script the provider and the gateway
    void SetUp() override {
        auto started = test::startTestPeer(test::PeerMode::withoutSql());
        ASSERT_TRUE(started.ok()) << started.error().text();
        m_peer = std::move(started->peer);
        // The starting point for every test: a working provider, a client id and no scope. Tests
        // that need another gateway call setGateway again before they open.
        setGateway(m_idp.http.url(""), std::string(CLIENT_ID), "");
        m_scenario.aabyServerTokens = {};
        m_scenario.expect.sCredentials = "";
    }

    // Replaces the peer's configuration handler, so it takes effect with the next connection.
    // Empty strings are passed on as they are, which is how the error cases describe a gateway
    // without a provider or client id.
    void setGateway(const std::string& sURL, const std::string& sClientID,
                    const std::string& sScope) {
        testpeer::ConfigScenario config;
        config.aabyParcels = {testpeer::defaultConfigResponseParcel(),
                              testpeer::identityProviderGatewayParcel(sClientID, sURL, sScope)};
        for (Bytes& p : testpeer::defaultAuthMechParcels())
            config.aabyParcels.push_back(std::move(p));
        m_peer->setHandler(testpeer::PEER_KIND_CONFIG, testpeer::configHandler(config));
    }

    // The driver puts the authorize URL in the place of PLACEHOLDER. The -L option is essential,
    // since the redirect it follows is what delivers the code to the callback. The limit of 20
    // seconds lies well below the browser_timeout of 120 that json sets.
    static constexpr const char* CURL =
        "curl -s -L --noproxy * --max-time 20 -o /dev/null PLACEHOLDER";

    // sExtra: further JSON members, each beginning with a comma.
    test::ConParamsJson json(const std::string& sExtra, const std::string& sBrowser) const {
        // sExtra is added after the fixed members, so a case can give browser_timeout a second
        // time, as the one that waits a single second does.
        return test::ConParamsJson::plain(m_peer->plainPort())
            .logmech("BROWSER")
            .set("browser", sBrowser)
            .set("browser_timeout", "120")
            .raw(sExtra);
    }
    // For tests that call newNorvexConnection themselves and so keep the real security package,
    // which open replaces.
    Result<ConParams> params(const std::string& sExtra, const std::string& sBrowser) const {
        return ParseConParams(json(sExtra, sBrowser).text());
    }

    // A logon whose facade is scripted: what the browser logon hands on is recorded.
    ConnectionResult open(const std::string& sExtra, const std::string& sBrowser = CURL) {
        testpeer::installLogon(*m_peer, m_scenario, std::make_shared<testpeer::LogonRecord>());
        // A fresh facade script for every logon: one step, complete at once.
        m_script = std::make_shared<LogonScript>();
        m_script->aSteps = {{0, {0x01}}};
        m_script->bGenerateCredentials = true;
        LogonSeams seams = defaultLogonSeams();
        // The lambda holds its own shared pointer to the script instead of reaching through the
        // fixture.
        auto script = m_script;
        // Only the security factory is exchanged. The browser, callback and HTTP steps run with
        // the default seams.
        seams.newSecurity = [script](QvgssLogger&) -> std::unique_ptr<Norvexsso> {
            return std::make_unique<FakeLogonSecurity>(script);
        };
        return test::openSession(json(sExtra, sBrowser), seams);
    }

    static bool hasText(const Error& err, const std::string& s) {
        return err.text().find(s) != std::string::npos;
    }

    FakeIdentityProvider m_idp;
    std::unique_ptr<TestPeer> m_peer;
    std::shared_ptr<LogonScript> m_script;
    testpeer::LogonScenario m_scenario;
};

// Follows one successful logon from end to end and checks what each party saw: the facade, the
// peer, the authorize endpoint and the token endpoint.
TEST_F(BrowserLogonE2E, CodeFlowEndsInAJwtLogonWithTheProvidersToken) {
    ConnectionResult res = open("");
    ASSERT_TRUE(res.err.ok()) << res.err.text();
    ASSERT_TRUE(res.con);
    EXPECT_TRUE(res.con->m_bBrowserAuth);
    EXPECT_EQ(m_script->sMech, "JWT");
    EXPECT_EQ(m_script->sLogData, "token=tok-e2e");
    EXPECT_EQ(m_idp.sProblem, "");
    // The temporary connection read the gateway configuration, then the logon's own.
    EXPECT_EQ(m_peer->messagesOfKind(testpeer::PEER_KIND_CONFIG).size(), 2u);
    const auto& q = m_idp.authorizeQuery;
    EXPECT_EQ(q.at("prompt"), "login");  // the endpoint's own query kept, ours joined with "&"
    EXPECT_EQ(q.at("response_type"), "code");
    EXPECT_EQ(q.at("client_id"), CLIENT_ID);
    EXPECT_EQ(q.at("code_challenge_method"), "S256");
    // Neither the parameters nor the gateway give a scope here, so this is the last fallback.
    EXPECT_EQ(q.at("scope"), "openid");
    // The S256 challenge is a SHA-256 hash of 32 bytes in base64url without padding, which makes
    // 43 characters.
    EXPECT_EQ(q.at("code_challenge").size(), 43u);
    EXPECT_TRUE(q.at("redirect_uri").starts_with("http://127.0.0.1:")) << q.at("redirect_uri");
    EXPECT_TRUE(q.at("redirect_uri").ends_with("/openid-callback"));
    // 43 characters is also the shortest verifier that PKCE allows.
    EXPECT_EQ(m_idp.tokenForm.at("code_verifier").size(), 43u);
    EXPECT_TRUE(res.con->Close().ok());
}

// With the real security package: the peer's JWT side unwraps the token and
// takes only the one the provider issued.
TEST_F(BrowserLogonE2E, TheTokenLogsOnThroughTheJwtMechanism) {
    testpeer::PeerLogonAccounts accounts;
    // The same token that the fake provider issues by default, so the first logon is accepted.
    accounts.jwt.sExpectedToken = "tok-e2e";
    testpeer::installPeerLogons(*m_peer, accounts);
    Result<ConParams> p = params("", CURL);
    ASSERT_TRUE(p.ok());
    ConnectionResult res = newNorvexConnection(std::move(p).value());
    ASSERT_TRUE(res.err.ok()) << res.err.text();
    EXPECT_TRUE(res.con->m_bLoggedOn);
    EXPECT_TRUE(res.con->m_bBrowserAuth);
    EXPECT_TRUE(res.con->Close().ok());

    // Only the provider's token changes. The browser exchange still succeeds, and the refusal
    // comes from the peer's JWT side, which must leave an error and no connection.
    m_idp.tokenReply = HttpReply{200, "application/json", bytesOf("{\"access_token\":\"forged\"}")};
    // The first logon moved the parameters out of p, so they are parsed again.
    p = params("", CURL);
    ASSERT_TRUE(p.ok());
    res = newNorvexConnection(std::move(p).value());
    EXPECT_FALSE(res.err.ok());
    EXPECT_FALSE(res.con);
}

// The real thing: oidc-provider with a public native client that requires
// PKCE, login and consent finished by its interaction handler, curl with a
// cookie jar following every redirect.
TEST_F(BrowserLogonE2E, OidcProviderCodeFlowWithPkce) {
    std::string sError;
    auto idp = norvex::testing::OidcProvider::start("norvex-native", sError);
    ASSERT_TRUE(idp) << sError;
    setGateway(idp->issuer(), "norvex-native", "");
    // An array and not a pointer to a literal, because mkdtemp writes the final name over the X
    // characters.
    char szDir[] = "/tmp/norvex-browser-XXXXXX";
    ASSERT_TRUE(::mkdtemp(szDir));
    const std::string sJar = std::string(szDir) + "/cookies";
    // oidc_token selects the ID token, whose payload can be read below. The same jar is given to
    // -b and -c, so cookies set on one redirect are sent on the following ones and the provider
    // recognises its login session.
    ConnectionResult res = open(",\"oidc_token\":\"id_token\"",
                                "curl -s -L -b " + sJar + " -c " + sJar +
                                    " --noproxy * --max-time 30 -o /dev/null PLACEHOLDER");
    // Removed before the assertions, because a failed ASSERT returns at once and would leave the
    // directory behind.
    std::filesystem::remove_all(szDir);
    ASSERT_TRUE(res.err.ok()) << res.err.text();
    EXPECT_TRUE(res.con->m_bBrowserAuth);
    EXPECT_EQ(m_script->sMech, "JWT");
    // The ID token: a JWS of three parts whose payload names the provider and the account.
    const std::string sToken = m_script->sLogData.substr(std::string("token=").size());
    ASSERT_TRUE(m_script->sLogData.starts_with("token="));
    // Without any dot the second search starts at npos + 1, which is 0, and finds nothing either,
    // so the one check of uDot2 covers both. In aa.bbb.c the dots are at 2 and 6, and the payload
    // is the 3 characters from position 3.
    const size_t uDot1 = sToken.find('.'), uDot2 = sToken.find('.', uDot1 + 1);
    ASSERT_NE(uDot2, std::string::npos) << sToken;
    auto payload = base64URLDecode(sToken.substr(uDot1 + 1, uDot2 - uDot1 - 1));
    ASSERT_TRUE(payload.ok());
    const std::string sPayload(payload->begin(), payload->end());
    EXPECT_NE(sPayload.find("\"sub\":\"alice\""), std::string::npos) << sPayload;
    EXPECT_NE(sPayload.find("\"iss\":\"" + idp->issuer() + "\""), std::string::npos) << sPayload;
    EXPECT_NE(sPayload.find("\"aud\":\"norvex-native\""), std::string::npos) << sPayload;
}

// The oidc_scope parameter wins over the gateway's scope, and without it the gateway's scope is
// used. The openid fallback is checked by the first test. The provider's URL ends in a slash here,
// unlike in SetUp, and the logon must still reach its metadata.
TEST_F(BrowserLogonE2E, ScopeComesFromTheParameterThenTheGatewayThenOpenid) {
    setGateway(m_idp.http.url("/"), std::string(CLIENT_ID), "gw scope");
    ConnectionResult res = open(",\"oidc_scope\":\"openid profile\"");
    ASSERT_TRUE(res.err.ok()) << res.err.text();
    EXPECT_EQ(m_idp.authorizeQuery.at("scope"), "openid profile");
    res = open("");
    ASSERT_TRUE(res.err.ok()) << res.err.text();
    EXPECT_EQ(m_idp.authorizeQuery.at("scope"), "gw scope");
}

// oidc_token names the member of the token reply that becomes the logon data. Each case scripts
// one reply body and says which member to ask for.
TEST_F(BrowserLogonE2E, TokenMemberForms) {
    struct Case {
        std::string sBody, sMember, sWant;  // sWant: the logdata, or the error text
    };
    // With both tokens present the named one is taken. A number is accepted and passed on as its
    // text, while null counts as missing. Valid JSON that is an array, not an object, fails like
    // text that is no JSON.
    const Case cases[] = {
        {"{\"id_token\":\"idt\",\"access_token\":\"at\"}", "id_token", "token=idt"},
        {"{\"access_token\":12345}", "access_token", "token=12345"},
        {"{\"access_token\":null}", "access_token",
         "[Error 568] Missing access_token in response from Identity Provider"},
        {"{\"other\":\"x\"}", "access_token",
         "[Error 568] Missing access_token in response from Identity Provider"},
        {"[\"access_token\"]", "access_token", "Failed to parse token JSON from Identity Provider"},
        {"not json", "access_token", "Failed to parse token JSON from Identity Provider"},
    };
    for (const Case& c : cases) {
        m_idp.tokenReply = HttpReply{200, "application/json", bytesOf(c.sBody)};
        ConnectionResult res = open(",\"oidc_token\":\"" + c.sMember + "\"");
        // The prefix tells the two kinds of case apart: with it sWant is the exact logon data,
        // without it a part of the error text.
        if (c.sWant.starts_with("token=")) {
            ASSERT_TRUE(res.err.ok()) << c.sBody << "\n" << res.err.text();
            EXPECT_EQ(m_script->sLogData, c.sWant) << c.sBody;
        } else {
            EXPECT_TRUE(hasText(res.err, c.sWant)) << c.sBody << "\n" << res.err.text();
            EXPECT_FALSE(res.con);
        }
    }
}

// Each case breaks one thing, in the provider, the gateway, the parameters or the browser command,
// and expects the error of that step. No case may get as far as the security facade.
TEST_F(BrowserLogonE2E, ErrorsOfTheProviderAndTheBrowser) {
    struct Case {
        std::string sName;
        std::function<void(BrowserLogonE2E&)> setUp;
        std::string sExtra, sBrowser, sWant;
    };
    // The cases with codes 500 and 400 keep a usable body, so the status alone must cause the
    // failure. The command true ends without calling back, so the logon waits out its one second.
    // An empty provider URL or client id gives error 556, but a URL of nothing but slashes gives
    // 557.
    const Case cases[] = {
        {"metadata 500", [](BrowserLogonE2E& t) { t.m_idp.metadataReply.nCode = 500; }, "", CURL,
         "[Error 566] Failed to obtain metadata from Identity Provider for Browser Authentication"},
        {"metadata not JSON",
         [](BrowserLogonE2E& t) { t.m_idp.metadataReply.abyBody = bytesOf("<html>"); }, "", CURL,
         "Failed to parse metadata JSON from Identity Provider"},
        {"endpoint with blanks and quotes",
         [](BrowserLogonE2E& t) {
             t.m_idp.metadataReply.abyBody = bytesOf(
                 "{\"authorization_endpoint\":\"http://127.0.0.1:1/a "
                 "\\\"b\",\"token_endpoint\":\"x\"}");
         },
         "", CURL,
         "[Error 566] Failed to obtain metadata from Identity Provider for Browser Authentication"},
        {"token endpoint refuses", [](BrowserLogonE2E& t) { t.m_idp.tokenReply.nCode = 400; }, "",
         CURL,
         "[Error 567] Failed to obtain token from Identity Provider for Browser Authentication"},
        {"no code in the callback", [](BrowserLogonE2E& t) { t.m_idp.bRedirectWithCode = false; },
         "", CURL,
         "[Error 565] Did not receive authorization code for Browser Authentication Mechanism"},
        {"browser never calls back", [](BrowserLogonE2E&) {}, ",\"browser_timeout\":\"1\"",
         "true PLACEHOLDER", "[Error 559] Failed to accept HTTP request from browser"},
        {"browser cannot start", [](BrowserLogonE2E&) {}, "", "/nonexistent/browser PLACEHOLDER",
         "[Error 564] Cannot start browser command /nonexistent/browser http://127.0.0.1:"},
        {"user given", [](BrowserLogonE2E&) {}, ",\"user\":\"u\"", CURL,
         "[Error 552] Do not specify user with the Browser Authentication Mechanism"},
        {"password given", [](BrowserLogonE2E&) {}, ",\"password\":\"p\"", CURL,
         "[Error 553] Do not specify password with the Browser Authentication Mechanism"},
        {"logdata given", [](BrowserLogonE2E&) {}, ",\"logdata\":\"x\"", CURL,
         "[Error 554] Do not specify logdata with the Browser Authentication Mechanism"},
        {"no browser", [](BrowserLogonE2E&) {}, "", "",
         "[Error 555] Browser Authentication Mechanism requires browser to be specified for linux"},
        {"no identity provider",
         [](BrowserLogonE2E& t) { t.setGateway("", std::string(CLIENT_ID), ""); }, "", CURL,
         "[Error 556] Browser Authentication Mechanism not supported by this database"},
        {"no client id", [](BrowserLogonE2E& t) { t.setGateway(t.m_idp.http.url(""), "", ""); }, "",
         CURL, "[Error 556] Browser Authentication Mechanism not supported by this database"},
        {"identity provider only slashes",
         [](BrowserLogonE2E& t) { t.setGateway("///", std::string(CLIENT_ID), ""); }, "", CURL,
         "[Error 557] This database has not been configured with Identity Provider information"},
    };
    // Copied before the loop because the cases overwrite the code or the body in place.
    const HttpReply metadataOriginal = m_idp.metadataReply;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sName);
        // Has to run before open, which reads the gateway and asks the provider during the call.
        c.setUp(*this);
        ConnectionResult res = open(c.sExtra, c.sBrowser);
        EXPECT_TRUE(hasText(res.err, c.sWant)) << res.err.text();
        EXPECT_FALSE(res.con);
        // open made a new script for this case, so the count covers this logon only.
        EXPECT_EQ(m_script->nInits, 0) << "the logon must not go on to the facade";
        // Back to the working provider for the next case.
        setGateway(m_idp.http.url(""), std::string(CLIENT_ID), "");
        m_idp.metadataReply = metadataOriginal;
        m_idp.bRedirectWithCode = true;
        m_idp.tokenReply.nCode = 200;
    }
}

// A complete logon with the log mask 15 must succeed and still keep its secrets out of the output.
// The token has a distinctive text, so finding it in the log can only mean that it was written
// there.
TEST_F(BrowserLogonE2E, FullMaskLogHoldsNoCodeVerifierOrToken) {
    m_idp.tokenReply =
        HttpReply{200, "application/json", bytesOf("{\"access_token\":\"TOKENSECRET77\"}")};
    // Declared outside the lambda, since captureStdout hands back the printed text and the
    // connection result is needed as well.
    ConnectionResult res;
    const std::string sLog = norvex::test::captureStdout([&] { res = open(",\"log\":\"15\""); });
    ASSERT_TRUE(res.err.ok()) << res.err.text();
    EXPECT_EQ(m_script->sLogData, "token=TOKENSECRET77");
    // The driver makes the verifier itself, so the test learns it from the form the provider
    // received.
    const std::string sVerifier = m_idp.tokenForm.at("code_verifier");
    // Code and verifier are searched for as they are and in escaped form. CODE contains characters
    // that escaping changes, so a logged URL or form body would not match the plain text.
    for (const std::string& sSecret : {std::string("TOKENSECRET77"), sVerifier, std::string(CODE),
                                       queryEscape(CODE), queryEscape(sVerifier)}) {
        EXPECT_EQ(sLog.find(sSecret), std::string::npos)
            << sSecret << " in: " << sLog.substr(sLog.rfind('\n', sLog.find(sSecret)) + 1, 300);
    }
    // These lines must be present: an empty or uncaptured log would pass the search above without
    // proving anything. The masked sCode shows that the callback's value was logged, but hidden.
    EXPECT_NE(sLog.find("> enter browserAuth"), std::string::npos);
    EXPECT_NE(sLog.find("Launching browser curl"), std::string::npos);
    EXPECT_NE(sLog.find("sCode=***"), std::string::npos);
}

}  // namespace
