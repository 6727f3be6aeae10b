// The KRB5 logon through the driver with real tickets: a throw-away MIT KDC
// on 127.0.0.1 with its own realm, a user with a ticket in a private
// credential cache, and the test peer accepting the service ticket through
// the system GSS-API library with the keytab of NORVEX/<host>. The driver
// loads the library itself, at run time.
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PeerConfig.h"
#include "PeerKrb5.h"
#include "TestPeer.h"
#include "security/facade/QvgssStatus.h"
#include "session/logon/Logon.h"
#include "support/CaptureStdout.h"
#include "support/PeerSession.h"
#include "support/TestKdc.h"
#include "wire/params/ConParams.h"

namespace norvex {
namespace {

using testing::TestKdc;

constexpr const char* PASSWORD = "Kerb-Secret!pw7";
// The KDC's "Server not found in Kerberos database".
constexpr uint32_t KRB5KDC_ERR_S_PRINCIPAL_UNKNOWN = 0x96C73A07;

// The name the driver builds the service principal from: the first name
// of 127.0.0.1 (the address the peer listens on), as the driver looks it up.
std::string serviceHost() {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    char szHost[NI_MAXHOST] = {};
    if (getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof sa, szHost, sizeof szHost, nullptr, 0,
                    NI_NAMEREQD) != 0) {
        return "127.0.0.1";
    }
    std::string s = szHost;
    while (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}

std::string firstLine(const Error& err) { return err.text().substr(0, err.text().find('\n')); }

std::string statusText(uint32_t uMajor, uint32_t uMinor) {
    return formatQvgssStatusErrOnly(QvgssStatus{uMajor, uMinor, Error()});
}

class Krb5LogonE2E : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        s_sError.clear();
        if (!TestKdc::installed()) {
            s_sError = "the MIT KDC packages are not installed (scripts/setup.sh installs them)";
            return;
        }
        std::unique_ptr<TestKdc> kdc = TestKdc::start(s_sError);
        if (!kdc) return;
        s_sPrincipal = "NORVEX/" + serviceHost();
        if (!kdc->addUser("alice", PASSWORD) || !kdc->addService(s_sPrincipal) ||
            !kdc->kinit("alice", PASSWORD, kdc->dir() + "/alice.ccache")) {
            s_sError = "KDC set-up failed: " + kdc->log();
            return;
        }
        kdc->exportEnvironment(kdc->dir() + "/alice.ccache");
        // The driver loads the system library by its name.
        ::setenv("QVGSS_KRB5_KRB5LIB", "libgssapi_krb5.so.2", 1);
        s_kdc = kdc.release();
    }
    static void TearDownTestSuite() {
        delete s_kdc;
        s_kdc = nullptr;
    }

    void SetUp() override {
        ASSERT_NE(s_kdc, nullptr) << s_sError;
        // Each test starts from alice's own cache.
        s_kdc->exportEnvironment(s_kdc->dir() + "/alice.ccache");
    }

    void startPeer(uint32_t uCapabilities) {
        auto started = test::startTestPeer(test::PeerMode::withoutSql());
        ASSERT_TRUE(started.ok()) << started.error().text();
        m_peer = std::move(started->peer);
        testpeer::PeerKrb5Options options;
        options.uCapabilities = uCapabilities;
        m_logon = testpeer::installKrb5Logon(*m_peer, options);
    }

    ConnectionResult open(const std::string& sExtra = "") {
        return test::openSession(
            test::ConParamsJson::plain(m_peer->plainPort()).logmech("KRB5").raw(sExtra));
    }

    void expectNoProblems() {
        EXPECT_EQ(m_logon.logon->problems(), std::vector<std::string>{});
        EXPECT_EQ(m_logon.krb5->problems(), std::vector<std::string>{});
    }

    inline static TestKdc* s_kdc = nullptr;
    inline static std::string s_sError;
    inline static std::string s_sPrincipal;
    std::unique_ptr<testpeer::TestPeer> m_peer;
    testpeer::PeerKrb5Logon m_logon;
};

// The server takes logon data: the user= and profile= properties arrive
// wrapped in the logon-data token, after the context was set up.
TEST_F(Krb5LogonE2E, LogsOnWithLogonData) {
    startPeer(2);
    ConnectionResult res = open(",\"logdata\":\"user=bob profile=\\\"p 1\\\"\"");
    ASSERT_TRUE(res.err.ok()) << res.err.text();
    ASSERT_TRUE(res.con);
    EXPECT_TRUE(res.con->m_bLoggedOn);
    expectNoProblems();
    EXPECT_EQ(m_logon.krb5->principals(),
              std::vector<std::string>{std::string("alice@") + TestKdc::REALM});
    EXPECT_EQ(m_logon.krb5->logdata(), std::vector<std::string>{"profile=p 1 user=bob "});
    // Two tokens: the context token with the trailer, then the logon data.
    const auto tokens = m_logon.logon->clientTokens();
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_EQ(std::vector<uint8_t>(tokens[0].begin(), tokens[0].begin() + 4),
              (std::vector<uint8_t>{2, 1, 1, 0}));
    EXPECT_EQ(tokens[0][12], 2);  // capabilities: logon data
    EXPECT_EQ(std::vector<uint8_t>(tokens[1].begin(), tokens[1].begin() + 4),
              (std::vector<uint8_t>{2, 1, 5, 0}));
    EXPECT_EQ(std::vector<uint8_t>(tokens[1].begin() + 16, tokens[1].begin() + 20),
              (std::vector<uint8_t>{2, 3, 0xFF, 0}));
    // Generated credentials: the Logon parcel is empty.
    EXPECT_EQ(m_logon.logon->credentials(), "");
    EXPECT_EQ(m_logon.logon->logons(), 1u);
}

// The server takes no logon data, and the logon carries none: one token.
TEST_F(Krb5LogonE2E, LogsOnWithoutLogonData) {
    startPeer(0);
    ConnectionResult res = open();
    ASSERT_TRUE(res.err.ok()) << res.err.text();
    ASSERT_TRUE(res.con);
    expectNoProblems();
    EXPECT_EQ(m_logon.logon->clientTokens().size(), 1u);
    EXPECT_TRUE(m_logon.krb5->logdata().empty());
    EXPECT_EQ(m_logon.logon->logons(), 1u);
}

// Logon data for a server that takes none fails before the logon request.
TEST_F(Krb5LogonE2E, LogonDataTheServerCannotTake) {
    startPeer(0);
    ConnectionResult res = open(",\"logdata\":\"profile=p\"");
    ASSERT_FALSE(res.err.ok());
    EXPECT_EQ(firstLine(res.err), statusText(GSS_S_FAILURE, GSSP2GSS_ERR_NO_LOGDATA_CAPABILITIES));
    EXPECT_EQ(m_logon.logon->logons(), 0u);
}

TEST_F(Krb5LogonE2E, NoTicketInTheCache) {
    startPeer(2);
    ::setenv("KRB5CCNAME", ("FILE:" + s_kdc->dir() + "/empty.ccache").c_str(), 1);
    ConnectionResult res = open();
    ASSERT_FALSE(res.err.ok());
    EXPECT_EQ(firstLine(res.err), statusText(GSS_S_FAILURE, GSSP2GSS_ERR_CANT_INQUIRE_CRED));
    // Caused by the library's "no credentials".
    EXPECT_NE(res.err.text().find("Caused by majorStatus=458752 (0x70000) [No credential]"),
              std::string::npos)
        << res.err.text();
    EXPECT_TRUE(m_logon.logon->clientTokens().empty());
}

TEST_F(Krb5LogonE2E, WrongServicePrincipal) {
    startPeer(2);
    // A cache that holds no service ticket yet, so that the KDC is asked.
    const std::string sCache = s_kdc->dir() + "/fresh.ccache";
    ASSERT_TRUE(s_kdc->kinit("alice", PASSWORD, sCache)) << s_kdc->log();
    ::setenv("KRB5CCNAME", ("FILE:" + sCache).c_str(), 1);
    ASSERT_TRUE(s_kdc->deletePrincipal(s_sPrincipal)) << s_kdc->log();
    ConnectionResult res = open();
    const bool bAdded = s_kdc->addService(s_sPrincipal);
    ASSERT_FALSE(res.err.ok());
    EXPECT_EQ(firstLine(res.err), statusText(GSS_S_FAILURE, KRB5KDC_ERR_S_PRINCIPAL_UNKNOWN));
    EXPECT_NE(res.err.text().find("Caused by " +
                                  statusText(GSS_S_FAILURE, KRB5KDC_ERR_S_PRINCIPAL_UNKNOWN)),
              std::string::npos)
        << res.err.text();
    EXPECT_TRUE(m_logon.logon->clientTokens().empty());
    EXPECT_TRUE(bAdded) << s_kdc->log();
}

// Eight threads log on at once; the process loads the library once.
TEST_F(Krb5LogonE2E, EightThreadsLoadTheLibraryOnce) {
    startPeer(2);
    constexpr int THREADS = 8;
    std::vector<Error> errors(THREADS);
    std::vector<int> loggedOn(THREADS, 0);
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < THREADS; ++i) {
            threads.emplace_back([&, i] {
                ConnectionResult res = open(",\"logdata\":\"user=u" + std::to_string(i) + "\"");
                errors[i] = res.err;
                loggedOn[i] = res.con && res.con->m_bLoggedOn ? 1 : 0;
            });
        }
    }
    for (int i = 0; i < THREADS; ++i) {
        EXPECT_TRUE(errors[i].ok()) << i << ": " << errors[i].text();
        EXPECT_TRUE(loggedOn[i]) << i;
    }
    expectNoProblems();
    auto logdata = m_logon.krb5->logdata();
    std::sort(logdata.begin(), logdata.end());
    EXPECT_EQ(logdata, (std::vector<std::string>{"user=u0 ", "user=u1 ", "user=u2 ", "user=u3 ",
                                                 "user=u4 ", "user=u5 ", "user=u6 ", "user=u7 "}));
    EXPECT_EQ(m_logon.logon->logons(), size_t(THREADS));
}

// At the full log mask neither the password nor the logon data's values
// reach the output.
TEST_F(Krb5LogonE2E, FullMaskLogHasNoSecrets) {
    startPeer(2);
    ConnectionResult res;
    const std::string sLog = test::captureStdout([&] {
        res = open(std::string(",\"log\":\"15\",\"user\":\"alice\",\"password\":\"") + PASSWORD +
                   "\",\"logdata\":\"user=bob profile=Prof-Value-9\"");
    });
    ASSERT_TRUE(res.err.ok()) << res.err.text();
    expectNoProblems();
    EXPECT_EQ(m_logon.krb5->logdata(), std::vector<std::string>{"profile=Prof-Value-9 user=bob "});
    EXPECT_NE(sLog.find("> enter gsspInitSecContext gssSecContext: 0x"), std::string::npos);
    EXPECT_NE(sLog.find("gssIntAcquireCred: user: alice domain:  password: ***"), std::string::npos)
        << sLog.substr(0, 4000);
    EXPECT_EQ(sLog.find(PASSWORD), std::string::npos);
    EXPECT_EQ(sLog.find("Prof-Value-9"), std::string::npos);
    res.con.reset();
}

}  // namespace
}  // namespace norvex
