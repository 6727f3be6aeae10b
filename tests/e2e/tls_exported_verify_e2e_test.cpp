// The server certificate checks as a wrapper meets them: goCreateConnection
// to the test peer's TLS port, which presents a certificate of the test PKI
// (made with the openssl CLI), then SELECT 1 on the connection.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "PeerConfig.h"
#include "PeerSql.h"
#include "TestPeer.h"
#include "native/exported_support.h"
#include "support/BulkCAFile.h"
#include "support/CaptureStdout.h"
#include "support/CertFixtures.h"
#include "support/ForkChild.h"
#include "support/LoopbackPorts.h"
#include "support/PeerHold.h"
#include "support/RevocationRows.h"
#include "support/RunCommand.h"
#include "support/TestPki.h"
#include "transport/CertVerify.h"

extern char** environ;

namespace norvex {
namespace {

using test::cnName;
using test::ConParamsJson;
using test::joined;
using test::linesOf;
using test::take;
using test::TestPki;

const char* const CHILD_PARAMS = "NORVEX_CA_FILES_CHILD_PARAMS";
const char* const CHILD_RESULT = "CA-FILES-CHILD-RESULT:";

// SELECT 1 and its row; the first error text, empty on success.
std::string selectOne(unsigned long long uConn) {
    const auto [sError, uRows] = test::createRows(uConn, "SELECT 1");
    if (!sError.empty()) return sError;
    char* pcError = nullptr;
    int nRow = 0;
    void* pRow = nullptr;
    LIBFN(goFetchRow)(0, uRows, &pcError, &nRow, &pRow);
    std::string s = take(pcError);
    if (s.empty() && (pRow == nullptr || nRow <= 0)) s = "no row";
    if (pRow) LIBFN(goFreePointer)(0, pRow);
    LIBFN(goCloseRows)(0, uRows, &pcError);
    const std::string sClose = take(pcError);
    return s.empty() ? sClose : s;
}

class TlsExportedVerify : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(test::lib(), nullptr) << ::dlerror();
        ASSERT_TRUE(pki().ok()) << pki().error();
    }
    static TestPki& pki() { return TestPki::get(); }

    // The peer presents the certificates of sCertFile (the server's first);
    // nSecurityLevel 0 lets it present weak ones.
    void startPeer(const std::string& sCertFile, const std::string& sKeyFile,
                   int nSecurityLevel = -1, bool bRequireClientCert = false) {
        testpeer::TestPeer::Options o;
        o.sCertFile = sCertFile;
        o.sKeyFile = sKeyFile;
        o.nSecurityLevel = nSecurityLevel;
        o.bRequireClientCert = bRequireClientCert;
        auto p = testpeer::TestPeer::start(o);
        ASSERT_TRUE(p.ok()) << p.error().text();
        m_peer = std::move(p).value();
        m_peer->setHandler(testpeer::PEER_KIND_CONFIG, testpeer::configHandler());
        auto sql = testpeer::PeerSql::open("");
        ASSERT_TRUE(sql.ok()) << sql.error().text();
        m_sql = *sql;
        m_sql->install(*m_peer);
    }
    void startPeer(const std::string& sCase) { startPeer(pki().cert(sCase), pki().leafKey()); }
    // Issues the case sName, whose CRL distribution point is the test PKI
    // server's "/" + sName + ".crl", and starts the peer presenting it; the
    // point's path.
    std::string startPeerWithListAtItsOwnURL(const std::string& sName) {
        const std::string sPath = "/" + sName + ".crl";
        EXPECT_TRUE(pki().issue({sName, "localhost", "DNS:localhost,IP:127.0.0.1",
                                 "URI:" + pki().server().url(sPath), ""}))
            << pki().error();
        startPeer(sName);
        return sPath;
    }
    // A list served with its download held open: start() is taken just
    // before the call, and the download ends (the server closes the
    // connection) durToClose after it; late() tells whether the list took
    // longer than that to send.
    class HeldList {
      public:
        using Clock = std::chrono::steady_clock;
        HeldList(const std::string& sPath, std::vector<uint8_t> abyList,
                 std::optional<Clock::duration> durToClose) {
            pki().server().setHandler(sPath, [abyList = std::move(abyList), durToClose, pt0 = m_pt0,
                                              pbLate = m_pbLate](const test::HttpRequestSeen&) {
                test::HttpReply reply{200, "application/pkix-crl", abyList};
                if (durToClose) {
                    const Clock::time_point tClose =
                        Clock::time_point{Clock::duration(pt0->load())} + *durToClose;
                    reply.fnBeforeClose = [tClose, pbLate] {
                        if (Clock::now() > tClose) *pbLate = true;
                        test::PeerHold hold(
                            std::chrono::ceil<std::chrono::milliseconds>(tClose - Clock::now()));
                        hold.hook()(0);
                    };
                }
                return reply;
            });
        }
        void start() const { m_pt0->store(Clock::now().time_since_epoch().count()); }
        bool late() const { return *m_pbLate; }

      private:
        std::shared_ptr<std::atomic<Clock::rep>> m_pt0 =
            std::make_shared<std::atomic<Clock::rep>>();
        std::shared_ptr<std::atomic<bool>> m_pbLate = std::make_shared<std::atomic<bool>>(false);
    };

    // Parameters of a TLS connection to the peer, trusting the test's root CA.
    ConParamsJson params(const std::string& sMode, const std::string& sHost = "localhost") const {
        return trusting(sMode, "sslca", pki().rootCA(), sHost);
    }
    // The same, trusting what sTrust ("sslca" or "sslcapath") names.
    ConParamsJson trusting(const std::string& sMode, const std::string& sTrust,
                           const std::string& sTrusted,
                           const std::string& sHost = "localhost") const {
        return ConParamsJson()
            .set("host", sHost)
            .set("dbs_port", m_peer->plainPort())
            .set("https_port", m_peer->tlsPort())
            .set("sslmode", sMode)
            .set(sTrust, sTrusted)
            .set("cop", "false")
            .logmech("NONE");
    }

    // Connects as a wrapper does and runs SELECT 1; the error text, empty on success.
    static std::string connectAndSelect(const ConParamsJson& json, uint64_t uLog = 0) {
        const std::string sParams = json.text();
        char* pcError = nullptr;
        unsigned long long uConn = 0;
        LIBFN(goCreateConnection)
        (uLog, const_cast<char*>("test-1.0"), const_cast<char*>(sParams.c_str()), &pcError, &uConn);
        if (pcError) return take(pcError);
        std::string s = selectOne(uConn);
        LIBFN(goCloseConnection)(0, uConn, &pcError);
        const std::string sClose = take(pcError);
        return s.empty() ? sClose : s;
    }

    void judgeEntryRows(const std::vector<test::ReasonCodeRow>& rows, const std::string& sPrefix);

    // The connect in a process of its own (this program run again for the
    // case below), whose platform roots are the file SSL_CERT_FILE names
    // and the folder SSL_CERT_DIR names (none given: an empty one): its
    // error text, empty on success.
    static std::string connectWithPlatformRoots(const std::string& sCAFile,
                                                const std::string& sParams,
                                                std::string sCertDir = {}) {
        if (sCertDir.empty()) {
            sCertDir = pki().path("ca-files-no-dir");
            ::mkdir(sCertDir.c_str(), 0700);
        }
        std::vector<std::string> asEnv;
        for (char** pp = environ; *pp; ++pp) {
            const std::string_view s(*pp);
            if (!s.starts_with("SSL_CERT_FILE=") && !s.starts_with("SSL_CERT_DIR=") &&
                !s.starts_with(CHILD_PARAMS))
                asEnv.emplace_back(s);
        }
        asEnv.push_back("SSL_CERT_FILE=" + sCAFile);
        asEnv.push_back("SSL_CERT_DIR=" + sCertDir);
        asEnv.push_back(std::string(CHILD_PARAMS) + "=" + sParams);
        std::vector<char*> envp;
        for (std::string& s : asEnv) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string sProgram = "/proc/self/exe";
        std::string sFilter =
            "--gtest_filter=TlsExportedVerifyChild.DISABLED_ConnectsWithThePlatformRoots";
        std::string sDisabled = "--gtest_also_run_disabled_tests";
        char* argv[] = {sProgram.data(), sFilter.data(), sDisabled.data(), nullptr};
        int fds[2];
        if (::pipe(fds) != 0) return "pipe failed";
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(fds[1], 1);
            ::close(fds[0]);
            ::close(fds[1]);
            ::execve(sProgram.c_str(), argv, envp.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string sOut;
        char buf[4096];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) sOut.append(buf, size_t(n));
        ::close(fds[0]);
        int nStatus = 0;
        ::waitpid(pid, &nStatus, 0);
        const size_t u = sOut.find(CHILD_RESULT);
        if (u == std::string::npos) return "the child gave no result: " + sOut;
        const size_t uStart = u + std::string_view(CHILD_RESULT).size();
        std::string s = sOut.substr(uStart, sOut.find('\n', uStart) - uStart);
        for (size_t i = 0; (i = s.find("\\n", i)) != std::string::npos;) s.replace(i, 2, "\n");
        return s;
    }

    std::unique_ptr<testpeer::TestPeer> m_peer;
    std::shared_ptr<testpeer::PeerSql> m_sql;
};

// The connect of connectWithPlatformRoots, in its own process: no test PKI.
class TlsExportedVerifyChild : public TlsExportedVerify {
  protected:
    void SetUp() override { ASSERT_NE(test::lib(), nullptr) << ::dlerror(); }
};

// Run by connectWithPlatformRoots only.
TEST_F(TlsExportedVerifyChild, DISABLED_ConnectsWithThePlatformRoots) {
    const char* pcParams = std::getenv(CHILD_PARAMS);
    if (!pcParams) GTEST_SKIP() << "run by TlsCAFiles only";
    // The parameters' members, each with a leading comma.
    const std::string sParams = pcParams;
    std::string s =
        connectAndSelect(ConParamsJson().raw("," + sParams.substr(1, sParams.size() - 2)));
    for (size_t i = 0; (i = s.find('\n', i)) != std::string::npos;) s.replace(i, 1, "\\n");
    std::printf("%s%s\n", CHILD_RESULT, s.c_str());
    std::fflush(stdout);
}

// The server sends its intermediate; sslca holds only the root.
TEST_F(TlsExportedVerify, ChainThroughTheIntermediateTheServerSent) {
    startPeer(pki().chainOf("viainter"), pki().leafKey());
    for (const char* sMode : {"VERIFY-CA", "VERIFY-FULL"}) {
        EXPECT_EQ(connectAndSelect(params(sMode)), "") << sMode;
    }
}

// Nobody sent the intermediate: there is no chain to the root.
TEST_F(TlsExportedVerify, ChainMissingAnIntermediateIsRefused) {
    startPeer("viainter");
    for (const char* sMode : {"VERIFY-CA", "VERIFY-FULL"}) {
        const std::string s = connectAndSelect(params(sMode));
        EXPECT_NE(s.find(std::string("TLS certificate verification failed for sslmode=") + sMode),
                  std::string::npos)
            << s;
        EXPECT_NE(s.find("unable to get local issuer certificate"), std::string::npos) << s;
    }
    // The weaker modes only log it.
    EXPECT_EQ(connectAndSelect(params("REQUIRE")), "");
}

// CA files as OpenSSL's loader reads them, through a wrapper's connect: a
// bundle of TRUSTED CERTIFICATE blocks (openssl x509 -trustout) trusts its
// roots, one whose settings reject server authentication does not; a root
// commented out before its BEGIN line is text; a sslca file that yields no
// certificate is refused with an error that names it, at every mode.
TEST_F(TlsExportedVerify, CAFilesAsOpenSSLReadsThem) {
    startPeer("good");
    const std::string sTrusted = pki().path("e2e-trusted.pem");
    const std::string sRejected = pki().path("e2e-rejected.pem");
    for (const auto& [sOut, sOptions] :
         {std::pair{sTrusted, std::string("-trustout -addtrust serverAuth")},
          std::pair{sRejected, std::string("-trustout -addreject serverAuth")}}) {
        const std::string sCommand =
            "openssl x509 -in " + pki().rootCA() + " " + sOptions + " -out " + sOut + " 2>&1";
        ASSERT_EQ(std::system(sCommand.c_str()), 0) << sCommand;
    }
    for (const char* sMode : {"VERIFY-CA", "VERIFY-FULL"}) {
        EXPECT_EQ(connectAndSelect(trusting(sMode, "sslca", sTrusted)), "") << sMode;
        const std::string s = connectAndSelect(trusting(sMode, "sslca", sRejected));
        EXPECT_NE(s.find("certificate rejected"), std::string::npos) << s;
    }
    std::string sRoot;
    {
        std::ifstream f(pki().rootCA());
        sRoot.assign(std::istreambuf_iterator<char>(f), {});
    }
    const std::string sCommented = pki().path("e2e-commented.pem");
    std::ofstream(sCommented) << "# disabled: " << sRoot;
    for (const char* sMode : {"REQUIRE", "VERIFY-CA"}) {
        const std::string s = connectAndSelect(trusting(sMode, "sslca", sCommented));
        EXPECT_NE(s.find("Unable to read PEM file " + sCommented), std::string::npos) << s;
        EXPECT_NE(s.find("the file holds no certificate"), std::string::npos) << s;
    }
}

bool contains(const std::string& s, const std::string& sPart) {
    return s.find(sPart) != std::string::npos;
}

// The platform's trusted roots as a user names them (SSL_CERT_FILE and
// SSL_CERT_DIR), through a wrapper's connect at VERIFY-CA without sslca:
// roots that hold no certificate refuse the server with a text that says so
// and names their files; roots that hold its CA, in the file or in the
// folder beside a file that holds none, accept it, and roots of another CA
// refuse it without that text. `openssl verify` with the same variables
// gives each verdict. Each case is a process of its own: a process reads
// its roots once.
TEST_F(TlsExportedVerify, RootsHoldingNoCertificateRefuseWithThatTextAndOnlyThen) {
    startPeer("good");
    const std::string sNone = pki().path("platform-none.pem");
    test::writeText(sNone, "no certificates here\n");
    const std::string sEmptyDir = pki().path("platform-empty");
    const std::string sHashedDir = pki().path("platform-hashed");
    ::mkdir(sEmptyDir.c_str(), 0700);
    ::mkdir(sHashedDir.c_str(), 0700);
    const auto [sHash, nHash] =
        testing::runCommand("openssl x509 -subject_hash -noout -in " + pki().rootCA(), false);
    ASSERT_EQ(nHash, 0) << sHash;
    const std::string sHashed = sHashedDir + "/" + sHash.substr(0, sHash.find('\n')) + ".0";
    ASSERT_EQ(testing::runCommand("cp " + pki().rootCA() + " " + sHashed).second, 0);
    const std::string sHoldsNone =
        "x509: the platform's trusted roots hold no certificate (files [" + sNone + "])";
    struct Case {
        const char* sName;
        std::string sFile, sDir;
        bool bAccepted;
        bool bHoldsNone;
    };
    const Case cases[] = {
        {"none", sNone, sEmptyDir, false, true},
        {"root", pki().rootCA(), sEmptyDir, true, false},
        {"none-beside-hashed-root", sNone, sHashedDir, true, false},
        {"other-ca", pki().wrongCA(), sEmptyDir, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sName);
        const auto [sVerify, nVerify] =
            testing::runCommand("SSL_CERT_FILE=" + c.sFile + " SSL_CERT_DIR=" + c.sDir +
                                " openssl verify -purpose sslserver " + pki().cert("good"));
        EXPECT_EQ(nVerify == 0, c.bAccepted) << sVerify;
        const std::string s = connectWithPlatformRoots(
            c.sFile, trusting("VERIFY-CA", "sslocsp", "false").text(), c.sDir);
        EXPECT_EQ(s.empty(), c.bAccepted) << s;
        EXPECT_EQ(s.find(sHoldsNone) != std::string::npos, c.bHoldsNone) << s;
        if (c.bHoldsNone) {
            EXPECT_NE(s.find("Unable to read PEM file " + sNone), std::string::npos) << s;
            EXPECT_NE(s.find("the file holds no certificate"), std::string::npos) << s;
        }
        if (!c.bAccepted) {
            EXPECT_NE(s.find("TLS certificate verification failed for sslmode=VERIFY-CA"),
                      std::string::npos)
                << s;
        }
    }
}

// At VERIFY-FULL the host as given is what the certificate must name: a name
// its DNS names (its CN only without any), an address its IP addresses; a
// wildcard only as a whole left-most label. A refusal names only the check
// that failed.
TEST_F(TlsExportedVerify, NamesAtVerifyFull) {
    struct Case {
        const char* sCert;
        const char* sHost;
        std::string sProblem;  // empty: accepted
    };
    const Case cases[] = {
        {"good", "localhost", ""},
        {"good", "127.0.0.1", ""},
        {"iponly", "127.0.0.1", ""},
        {"cnonly", "localhost", ""},
        // Whoever steers the name's resolution must not get by with a
        // certificate for the address.
        {"iponly", "localhost",
         "Error 2 of 2: Hostname localhost does not match any SANs from certificate: [127.0.0.1]"},
        {"wildaddress", "localhost",
         "Error 1 of 1: Hostname localhost does not match any SANs from certificate: [*.0.0.1]"},
        {"barestar", "localhost",
         "Error 1 of 1: Hostname localhost does not match any SANs from certificate: [*]"},
        {"cn-other-san", "localhost",
         "Error 1 of 1: Hostname localhost does not match any SANs from certificate: "
         "[other.example]"},
    };
    for (const Case& c : cases) {
        startPeer(c.sCert);
        const std::string s = connectAndSelect(params("VERIFY-FULL", c.sHost));
        if (c.sProblem.empty()) {
            EXPECT_EQ(s, "") << c.sCert << " " << c.sHost;
        } else {
            EXPECT_TRUE(contains(s, "TLS certificate verification failed for sslmode=VERIFY-FULL"))
                << s;
            EXPECT_TRUE(contains(s, c.sProblem)) << c.sCert << " " << c.sHost << "\n" << s;
            EXPECT_FALSE(contains(s, "IP Address")) << s;
        }
        // The weaker modes only log a wrong name.
        EXPECT_EQ(connectAndSelect(params("VERIFY-CA", c.sHost)), "") << c.sCert << " " << c.sHost;
        m_peer.reset();
    }
}

// The status text and the DEBUG lines say what was checked and what decided.
TEST_F(TlsExportedVerify, LogTellsWhatWasChecked) {
    startPeer("iponly");
    std::string sError;
    const std::string sLog = test::captureStdout(
        [&] { sError = connectAndSelect(params("VERIFY-FULL").set("log", "2"), 2); });
    EXPECT_FALSE(sError.empty());
    for (const std::string& sLine : std::vector<std::string>{
             "Hostname localhost does not match Subject CN Norvex IP Server",
             "Hostname localhost does not match any SANs",
             "IP Address 127.0.0.1 matches SANs [127.0.0.1]",
             "checkCert: bVerifyFull=false = bVerifyCA=true && ( bMatchesHostName=false || "
             "bMatchesIPAddress=false ) && bStatusGood=true",
             "sCertStatus=V,PA,DU,SR,CY,HN,RN,IY,FN,SA",
         }) {
        EXPECT_TRUE(contains(sLog, sLine)) << sLine << "\n" << sLog;
    }
    // An address is never matched against the CN.
    EXPECT_FALSE(contains(sLog, "IP Address 127.0.0.1 does not match Subject CN")) << sLog;
}

// A revoked certificate whose name matches is refused for that alone.
TEST_F(TlsExportedVerify, ARefusalListsOnlyWhatFailed) {
    startPeer("revoked-dnsonly");
    const std::string s = connectAndSelect(params("VERIFY-FULL"));
    EXPECT_TRUE(contains(s, "Error 1 of 1: Certificate has been revoked by CRL")) << s;
    EXPECT_FALSE(contains(s, "does not match")) << s;
}

// What a standard client on this machine refuses (a short key, a SHA-1
// signature) VERIFY-CA and VERIFY-FULL refuse, naming the reason; the weaker
// modes only log it.
TEST_F(TlsExportedVerify, WeakCertificatesAtTheSecurityLevel) {
    struct Case {
        const char* sCert;
        const char* sKey;
        const char* sReason;
    };
    const Case cases[] = {
        {"weakkey", "weak.key", "EE certificate key too weak"},
        {"sha1", "leaf.key", "CA signature digest algorithm too weak"},
    };
    for (const Case& c : cases) {
        startPeer(pki().cert(c.sCert), pki().path(c.sKey), 0);
        for (const char* sMode : {"VERIFY-CA", "VERIFY-FULL"}) {
            const std::string s = connectAndSelect(params(sMode));
            EXPECT_TRUE(contains(
                s, std::string("TLS certificate verification failed for sslmode=") + sMode))
                << c.sCert << " " << s;
            EXPECT_TRUE(contains(s, c.sReason)) << c.sCert << " " << s;
        }
        for (const char* sMode : {"PREFER", "REQUIRE"}) {
            EXPECT_EQ(connectAndSelect(params(sMode)), "") << c.sCert << " " << sMode;
        }
        m_peer.reset();
    }
}

// What a standard client refuses on these certificates (openssl s_client
// -verify_return_error, openssl verify -crl_check_all) the verifying modes
// refuse too, naming the reason; what it accepts they accept.
TEST_F(TlsExportedVerify, AsAStandardClientJudges) {
    using Params = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* sWhat;
        std::string sSent;  // the certificates the peer sends, the server's first
        Params extra;       // parameters beside sslmode
        std::vector<const char*> asRefusing, asAccepting;
        std::string sReason;  // in every refusal
        int nPeerLevel = -1;  // the peer's security level
        std::string sLogged =
            "";  // shown by the DEBUG log of every connection; empty: not looked at
    };
    const std::string sCRLOnly = "Certificate has been revoked by CRL";
    const std::string sOCSPOnly = "Certificate has been revoked by OCSP";
    const std::string sPurpose = "x509: unsuitable certificate purpose (subject ";
    const Case cases[] = {
        // Every certificate of the chain below its anchor is asked about.
        {"revoked intermediate, CRL, ALLOW",
         pki().chainOf("viarevinter"),
         {{"sslocsp", "false"}, {"sslcrc", "ALLOW"}},
         {"VERIFY-FULL"},
         {"VERIFY-CA"},
         sCRLOnly},
        {"revoked intermediate, CRL, REQUIRE",
         pki().chainOf("viarevinter"),
         {{"sslocsp", "false"}, {"sslcrc", "REQUIRE"}},
         {"VERIFY-FULL"},
         {"VERIFY-CA"},
         sCRLOnly},
        {"revoked intermediate, OCSP, ALLOW",
         pki().chainOf("viarevinter"),
         {{"sslcrl", "false"}, {"sslcrc", "ALLOW"}},
         {"VERIFY-FULL"},
         {"VERIFY-CA"},
         sOCSPOnly},
        {"revoked intermediate, OCSP, REQUIRE",
         pki().chainOf("viarevinter"),
         {{"sslcrl", "false"}, {"sslcrc", "REQUIRE"}},
         {"VERIFY-FULL"},
         {"VERIFY-CA"},
         sOCSPOnly},
        // A TLS server's certificates: whoever holds a client certificate of
        // the same CA must not pose as the server.
        {"leaf for client authentication only",
         pki().cert("eku-client"),
         {},
         {"VERIFY-CA", "VERIFY-FULL"},
         {"PREFER", "REQUIRE"},
         sPurpose + "CN=localhost)"},
        {"intermediate for client authentication only",
         pki().chainOf("viaclientinter"),
         {},
         {"VERIFY-CA", "VERIFY-FULL"},
         {"PREFER", "REQUIRE"},
         sPurpose + "CN=Norvex Client Intermediate CA)"},
        {"leaf for certificate signing only",
         pki().cert("ku-certsign"),
         {},
         {"VERIFY-CA", "VERIFY-FULL"},
         {"PREFER", "REQUIRE"},
         sPurpose + "CN=localhost)"},
        // A certificate that the verified chain does not use plays no part.
        {"an unrelated expired certificate sent too",
         pki().sent("good+expired"),
         {},
         {},
         {"VERIFY-CA", "VERIFY-FULL"},
         ""},
        {"an expired self-signed certificate sent too",
         pki().sent("good+oldself"),
         {},
         {},
         {"VERIFY-CA", "VERIFY-FULL"},
         ""},
        {"an expired cross-sign of the root sent too",
         pki().sent("viainter+oldroot"),
         {},
         {},
         {"VERIFY-CA", "VERIFY-FULL"},
         ""},
        // The date problem is among the reasons given.
        {"expired leaf",
         pki().cert("expired"),
         {},
         {"VERIFY-CA", "VERIFY-FULL"},
         {"REQUIRE"},
         "x509: certificate has expired or is not yet valid: Certificate is expired because the "
         "current time "},
        // A lower protocol minimum does not lower what a certificate must be.
        {"short intermediate key, TLSv1.0 allowed",
         pki().chainOf("viaweakinter"),
         {{"sslprotocol", "TLSv1.0"}},
         {"VERIFY-CA", "VERIFY-FULL"},
         {"PREFER", "REQUIRE"},
         "x509: CA certificate key too weak (subject CN=Norvex Weak Intermediate CA)",
         0,
         "ConnectionState.Version=0x0304 TLSv1.3"},
        {"SHA-1 intermediate, TLSv1.0 allowed",
         pki().chainOf("viasha1inter"),
         {{"sslprotocol", "TLSv1.0"}},
         {"VERIFY-CA", "VERIFY-FULL"},
         {"PREFER", "REQUIRE"},
         "x509: CA signature digest algorithm too weak (subject CN=Norvex SHA-1 Intermediate CA)",
         0,
         "ConnectionState.Version=0x0304 TLSv1.3"},
    };
    for (const Case& c : cases) {
        startPeer(c.sSent, pki().leafKey(), c.nPeerLevel);
        auto connect = [&](const char* sMode) {
            ConParamsJson json = params(sMode);
            for (const auto& [sKey, sValue] : c.extra) json.set(sKey, sValue);
            if (c.sLogged.empty()) return connectAndSelect(json);
            std::string sError;
            const std::string sLog =
                test::captureStdout([&] { sError = connectAndSelect(json.set("log", "2"), 2); });
            EXPECT_TRUE(contains(sLog, c.sLogged)) << c.sWhat << " " << sMode;
            return sError;
        };
        for (const char* sMode : c.asRefusing) {
            const std::string s = connect(sMode);
            EXPECT_TRUE(contains(
                s, std::string("TLS certificate verification failed for sslmode=") + sMode))
                << c.sWhat << " " << sMode << "\n"
                << s;
            EXPECT_TRUE(contains(s, c.sReason)) << c.sWhat << " " << sMode << "\n" << s;
        }
        for (const char* sMode : c.asAccepting) {
            EXPECT_EQ(connect(sMode), "") << c.sWhat << " " << sMode;
        }
        m_peer.reset();
    }
}

// A server that requires a client certificate refuses the client's last
// flight (in TLS 1.3, after the client has finished) with an alert, then
// resets the connection: the error names the alert, not the reset that the
// upgrade request meets.
TEST_F(TlsExportedVerify, ServerRequiringAClientCertificate) {
    startPeer(pki().cert("good"), pki().leafKey(), -1, true);
    for (const char* sMode : {"REQUIRE", "VERIFY-FULL"}) {
        const std::string s = connectAndSelect(params(sMode));
        EXPECT_TRUE(contains(s, "alert certificate required")) << sMode << "\n" << s;
        EXPECT_FALSE(contains(s, "reset by peer")) << sMode << "\n" << s;
    }
}

// A CA file or directory that holds the root and the intermediates (a
// "chain file") verifies the chain up to the root, as a standard client
// does: a revoked intermediate is refused at VERIFY-FULL, by CRL and by
// OCSP, whatever sslcrc says and whether or not the server sends it.
TEST_F(TlsExportedVerify, ChainFileChecksItsIntermediates) {
    struct Case {
        const char* sTrust;
        std::string sTrusted;
        std::string sSent;
    };
    const Case cases[] = {
        {"sslca", pki().caFile("revinter"), pki().cert("viarevinter")},
        {"sslca", pki().caFile("revinter"), pki().chainOf("viarevinter")},
        {"sslcapath", pki().caDir("revinter"), pki().cert("viarevinter")},
    };
    struct Check {
        const char* sOff;  // the check turned off
        const char* sReason;
    };
    const Check checks[] = {{"sslocsp", "Certificate has been revoked by CRL"},
                            {"sslcrl", "Certificate has been revoked by OCSP"}};
    for (const Case& c : cases) {
        startPeer(c.sSent, pki().leafKey());
        for (const Check& check : checks) {
            for (const char* sCRC : {"ALLOW", "REQUIRE"}) {
                SCOPED_TRACE(std::string(c.sTrust) + " " + c.sSent + " " + check.sOff + " off " +
                             sCRC);
                const std::string s = connectAndSelect(trusting("VERIFY-FULL", c.sTrust, c.sTrusted)
                                                           .set(check.sOff, "false")
                                                           .set("sslcrc", sCRC));
                EXPECT_TRUE(
                    contains(s, "TLS certificate verification failed for sslmode=VERIFY-FULL"))
                    << s;
                EXPECT_TRUE(contains(
                    s, "Revocation check of CA certificate CN=Norvex Revoked Intermediate CA"))
                    << s;
                EXPECT_TRUE(contains(s, check.sReason)) << s;
            }
        }
        // Revocation is for VERIFY-FULL only.
        EXPECT_EQ(connectAndSelect(trusting("VERIFY-CA", c.sTrust, c.sTrusted)), "") << c.sTrust;
        m_peer.reset();
    }
}

// The same chain file with nothing revoked: every certificate below the root
// is asked about, and under REQUIRE each answer must come.
TEST_F(TlsExportedVerify, ChainFileWithNothingRevokedConnects) {
    ASSERT_TRUE(pki().issueChain("goodchain", 2, pki().server().url(""))) << pki().error();
    startPeer("goodchain");
    for (const auto& [sTrust, sTrusted] :
         {std::pair<std::string, std::string>{"sslca", pki().caFile("goodchain")},
          {"sslcapath", pki().caDir("goodchain")}}) {
        // The first intermediate's responder is the root's.
        const size_t nRootResponder = pki().server().requestCount("/ocsp");
        const size_t nSecond = pki().server().requestCount("/ocsp-goodchain1");
        EXPECT_EQ(
            connectAndSelect(trusting("VERIFY-FULL", sTrust, sTrusted).set("sslcrc", "REQUIRE")),
            "")
            << sTrust;
        EXPECT_EQ(pki().server().requestCount("/ocsp"), nRootResponder + 1) << sTrust;
        EXPECT_EQ(pki().server().requestCount("/ocsp-goodchain1"), nSecond + 1) << sTrust;
    }
}

// A pool that holds an intermediate without its root still ends the chain
// there: the intermediate is trusted as it is, revoked or not, so even
// REQUIRE accepts what it issued.
TEST_F(TlsExportedVerify, PoolOfAnIntermediateEndsTheChainThere) {
    startPeer("viarevinter");
    for (const char* sCRC : {"ALLOW", "REQUIRE"}) {
        EXPECT_EQ(
            connectAndSelect(
                trusting("VERIFY-FULL", "sslca", pki().path("revinter.pem")).set("sslcrc", sCRC)),
            "")
            << sCRC;
    }
}

// A chain ends at a certificate of the pool trusted as it is only when the
// pool holds no root the chain reaches, and that attempt's own problem is
// the one given: an expired root is refused for its date, not passed over
// for the intermediate beside it; the server's own certificate in the pool
// (not self-signed) is trusted as it is; an intermediate alone in the pool
// refuses an expired server certificate for its date, not for the missing root.
TEST_F(TlsExportedVerify, APartialChainOnlyWhereThePoolHoldsNoRoot) {
    ASSERT_TRUE(pki().issue({"expiredviainter", "localhost", "DNS:localhost,IP:127.0.0.1", "", "",
                             "inter", "-startdate 20200101000000Z -enddate 20200201000000Z"}))
        << pki().error();
    struct Case {
        const char* sWhat;
        std::string sSent, sCAFile;
        std::string sReason;  // in each refusal; empty: accepted
        std::string sNot;     // in no refusal
    };
    const Case cases[] = {
        {"an expired root and its intermediate", pki().chainOf("viainter"),
         pki().caFile("expiredroot"),
         "x509: certificate has expired (subject CN=Norvex Test Root CA)", ""},
        {"the server's own certificate", pki().chainOf("viainter"), pki().cert("viainter"), "", ""},
        {"an intermediate alone, the server's certificate expired", pki().cert("expiredviainter"),
         pki().intermediateCA(), "x509: certificate has expired (subject CN=localhost)",
         "unable to get issuer certificate"},
    };
    for (const Case& c : cases) {
        startPeer(c.sSent, pki().leafKey());
        for (const char* sMode : {"VERIFY-CA", "VERIFY-FULL"}) {
            SCOPED_TRACE(std::string(c.sWhat) + " " + sMode);
            const std::string s = connectAndSelect(trusting(sMode, "sslca", c.sCAFile));
            if (c.sReason.empty()) {
                EXPECT_EQ(s, "");
                continue;
            }
            EXPECT_TRUE(contains(
                s, std::string("TLS certificate verification failed for sslmode=") + sMode))
                << s;
            EXPECT_TRUE(contains(s, c.sReason)) << s;
            if (!c.sNot.empty()) {
                EXPECT_FALSE(contains(s, c.sNot)) << s;
            }
        }
        m_peer.reset();
    }
}

// sslca and sslcapath both reach the root: one chain, each certificate asked
// about once, its downloads sharing the check's time as with one pool. The
// intermediate's responder answers "revoked" after a hold that is shorter
// than that share and longer than half of it, the share a second copy of the
// chain would leave; under ALLOW, with the check bounded by connect_timeout.
TEST_F(TlsExportedVerify, TwoPoolsOfOneRootAskEachResponderOnce) {
    const std::string sHeld = "/ocsp-heldinter";
    ASSERT_TRUE(pki().issueIntermediate("heldinter", "root", "",
                                        "OCSP;URI:" + pki().server().url(sHeld), false))
        << pki().error();
    pki().markRevoked(pki().path("heldinter.pem"));
    ASSERT_TRUE(pki().issue(
        {"viaheldinter", "localhost", "DNS:localhost,IP:127.0.0.1", "", "", "heldinter"}))
        << pki().error();
    const std::string sSent = pki().path("viaheldinter.sent.pem");
    std::vector<uint8_t> aby = test::readBytes(pki().cert("viaheldinter"));
    const std::vector<uint8_t> abyInter = test::readBytes(pki().path("heldinter.pem"));
    aby.insert(aby.end(), abyInter.begin(), abyInter.end());
    test::writeText(sSent, std::string(aby.begin(), aby.end()));
    test::PeerHold hold(std::chrono::milliseconds(3500));
    pki().server().setHandler(sHeld, [hook = hold.hook(), answer = pki().rootResponder()](
                                         const test::HttpRequestSeen& req) {
        hook(0);
        return answer(req);
    });
    startPeer(sSent, pki().leafKey());
    const size_t nBefore = pki().server().requestCount(sHeld);
    const std::string s = connectAndSelect(params("VERIFY-FULL")
                                               .set("sslcapath", pki().rootDir())
                                               .set("sslcrl", "false")
                                               .set("sslcrc", "ALLOW")
                                               .set("connect_timeout", "10000"));
    EXPECT_TRUE(contains(s, "TLS certificate verification failed for sslmode=VERIFY-FULL")) << s;
    EXPECT_TRUE(contains(s, "Revocation check of CA certificate CN=Norvex heldinter CA")) << s;
    EXPECT_TRUE(contains(s, "Certificate has been revoked by OCSP")) << s;
    EXPECT_EQ(pki().server().requestCount(sHeld), nBefore + 1);
}

// A revocation list is parsed within the check's time. The check's
// downloads end halfway from its start to connect_timeout after the
// connection's start, both after t0, taken before the call: no sooner than
// t0 plus half connect_timeout. The server sends a list of 29 MB (entries
// with 40 small extensions each, a second's walk and parse and more), then
// ends the download (closes the connection) MARGIN before that: too little
// is left to parse the list, which counts as a list not had, ALLOW accepting
// and REQUIRE refusing. A short list (1000 entries with a reason code each),
// not held, is read in full. Both name the server's certificate last.
TEST_F(TlsExportedVerify, ARevocationListIsParsedWithinTheCheck) {
    constexpr auto CONNECT_TIMEOUT = std::chrono::milliseconds(20000);
    constexpr auto MARGIN = std::chrono::milliseconds(500);
    struct Case {
        const char* sName;  // the server certificate's, its CRL point /<name>.crl (no list
                            // of another case's in the cache)
        bool bHeld;         // the long list, held; else the short one
        const char* sCRC;
        std::string sReason;  // in the refusal; empty: accepted
    };
    const Case cases[] = {
        {"shortcrl", false, "REQUIRE", "Certificate has been revoked by CRL"},
        {"longcrl-require", true, "REQUIRE",
         "x509: the revocation list cannot be parsed in the time left for the check"},
        {"longcrl-allow", true, "ALLOW", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.sName) + " " + c.sCRC);
        const std::string sPath = std::string("/") + c.sName + ".crl";
        ASSERT_TRUE(pki().issue({c.sName, "localhost", "DNS:localhost,IP:127.0.0.1",
                                 "URI:" + pki().server().url(sPath), ""}))
            << pki().error();
        startPeer(c.sName);
        std::vector<uint8_t> abyList =
            c.bHeld
                ? pki().rootListShaped({{1, 4, 40}}, pki().serial(c.sName), false, size_t(29) << 20)
                : pki().rootListOf(1000, pki().serial(c.sName), true);
        ASSERT_LT(abyList.size(), size_t(32) << 20);  // under the download cap
        // Held until MARGIN before the downloads' end.
        const HeldList held(sPath, std::move(abyList),
                            c.bHeld ? std::optional(CONNECT_TIMEOUT / 2 - MARGIN) : std::nullopt);
        held.start();
        const std::string s =
            connectAndSelect(params("VERIFY-FULL")
                                 .set("sslocsp", "false")
                                 .set("sslcrc", c.sCRC)
                                 .set("connect_timeout", std::to_string(CONNECT_TIMEOUT.count())));
        ASSERT_FALSE(held.late()) << "the list took longer to send than the case allows";
        if (c.sReason.empty()) {
            EXPECT_EQ(s, "");
        } else {
            EXPECT_TRUE(contains(s, "TLS certificate verification failed for sslmode=VERIFY-FULL"))
                << s;
            EXPECT_TRUE(contains(s, c.sReason)) << s;
        }
        m_peer.reset();
    }
}

// A list in BER's indefinite-length form, which OpenSSL's parser would take
// whole, is refused before any parse, as a list not had: under ALLOW a soft
// failure (the list names the server's certificate, so a parse would have
// revoked it), under REQUIRE a refusal that says the list is not DER.
TEST_F(TlsExportedVerify, ARevocationListNotInDERIsAListNotHad) {
    for (const char* sCRC : {"ALLOW", "REQUIRE"}) {
        SCOPED_TRACE(sCRC);
        const std::string sName = std::string("berlist-") + sCRC;
        const std::string sPath = startPeerWithListAtItsOwnURL(sName);
        pki().server().setBody(sPath, pki().rootListShaped({{3, 4, 1}}, pki().serial(sName), true));
        const std::string s =
            connectAndSelect(params("VERIFY-FULL").set("sslocsp", "false").set("sslcrc", sCRC));
        if (std::string(sCRC) == "ALLOW") {
            EXPECT_EQ(s, "");
        } else {
            EXPECT_TRUE(contains(s, "TLS certificate verification failed for sslmode=VERIFY-FULL"))
                << s;
            EXPECT_TRUE(contains(s, "x509: the revocation list is not DER")) << s;
            EXPECT_TRUE(contains(s, "indefinite length")) << s;
        }
        m_peer.reset();
    }
}

// A genuine list of the server certificate's issuer that does not speak for
// the certificate is a list not had, through the exported functions as in
// the check: under REQUIRE the connect is refused and says why. (Each list
// lists another serial only: a check that used it would pass the server.)
// And a list that names the certificate revokes it however old, under ALLOW
// too: without a next update, or past it.
TEST_F(TlsExportedVerify, ARevocationListServesOnlyWhereItSpeaksForTheCertificate) {
    const std::string sIDP = "issuingDistributionPoint = critical,@idp\n";
    const std::string sCritical = " = critical,DER:05:00\n";
    struct Case {
        const char* sName;  // the server certificate's, its CRL point /<name>.crl
        std::string sExtensions, sIDPSection, sEntryExtensions, sReason;
        long nThisOffset = -3600;
    };
    const Case cases[] = {
        {"scope-url", sIDP, "fullname = URI:" + pki().server().url("/part2.crl"), "",
         "does not name the distribution point it was read from"},
        {"scope-ca", sIDP, "onlyCA = TRUE", "", "covers only CA certificates"},
        {"scope-reasons", sIDP, "onlysomereasons = keyCompromise", "", "only some revocation"},
        {"scope-aa", sIDP, "onlyAA = TRUE", "", "covers only attribute certificates"},
        {"critical-list", "1.2.3.4" + sCritical, "", "", "critical extension 1.2.3.4"},
        {"critical-entry", "", "", "1.2.3.5" + sCritical, "critical extension 1.2.3.5"},
        {"thisupdate-ahead", "", "", "", "is not valid yet", 86400},
        {"delta", "deltaCRL = critical,DER:02:01:01\n", "", "", "is a delta list"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sName);
        const std::string sPath = startPeerWithListAtItsOwnURL(c.sName);
        TestPki::ListSpec spec;
        spec.sExtensions = c.sExtensions;
        spec.sSections = "[ idp ]\n" + c.sIDPSection + "\n";
        spec.entries = {{"7777", c.sEntryExtensions}};
        spec.nThisOffset = c.nThisOffset;
        spec.nNextOffset = c.nThisOffset + 86400;
        pki().server().setBody(sPath, pki().signedList(spec));
        const std::string s = connectAndSelect(
            params("VERIFY-FULL").set("sslocsp", "false").set("sslcrc", "REQUIRE"));
        EXPECT_TRUE(contains(s, "TLS certificate verification failed for sslmode=VERIFY-FULL"))
            << s;
        EXPECT_TRUE(
            contains(s, "Unable to use revocation list from URL " + pki().server().url(sPath)))
            << s;
        EXPECT_TRUE(contains(s, c.sReason)) << s;
        m_peer.reset();
    }
    for (const std::optional<long> nNext : {std::optional<long>(-60), std::optional<long>()}) {
        const std::string sName = nNext ? "outdated-listed" : "nonext-listed";
        SCOPED_TRACE(sName);
        const std::string sPath = startPeerWithListAtItsOwnURL(sName);
        TestPki::ListSpec spec;
        spec.entries = {{pki().serial(sName)}};
        spec.nThisOffset = -7200;
        spec.nNextOffset = nNext;
        pki().server().setBody(sPath, pki().signedList(spec));
        const std::string s =
            connectAndSelect(params("VERIFY-FULL").set("sslocsp", "false").set("sslcrc", "ALLOW"));
        EXPECT_TRUE(contains(s, "TLS certificate verification failed for sslmode=VERIFY-FULL"))
            << s;
        EXPECT_TRUE(contains(s, "Certificate has been revoked by CRL")) << s;
        m_peer.reset();
    }
}

// A certificate is refused as revoked when any list of its issuer names it,
// whatever the list says of itself, and passes under REQUIRE when the lists
// of its points add up to every reason (RFC 5280 6.3.3, as openssl verify
// -extended_crl judges): a point's list for keyCompromise only beside a
// complete list at the other point, in either order; lists that a delta
// indicator, an indirect list's flag, some reasons or an issuing
// distribution point naming the point by directory name mark; a first URL
// of a point that answers 404 before the one that names the certificate;
// an entry whose reason is removeFromCRL.
TEST_F(TlsExportedVerify, ACertificateAnyListOfItsIssuerNamesIsRefused) {
    const std::string sIDP = "issuingDistributionPoint = critical,@idp\n";
    struct List {
        std::string sURL;  // "A" or "B": the point's URL it is served at
        std::string sExtensions, sIDPLines;
        bool bNamed;
        std::string sEntryExtensions = "";
    };
    struct Case {
        const char* sName;  // the certificate's; its URLs are /<name>-a.crl and /<name>-b.crl
        std::string sCDP, sSections;  // "{A}" and "{B}" stand for the URLs
        std::vector<List> lists;
        const char* sCRC;
        bool bRefused;
    };
    const std::string sTwoPoints = "[ dpa ]\nfullname = URI:{A}\n[ dpb ]\nfullname = URI:{B}\n";
    const std::string sOnePoint = "[ dp ]\nfullname = URI:{A}\n";
    const std::string sKeyOnly = "onlysomereasons = keyCompromise";
    const Case cases[] = {
        {"split-named",
         "dpa, dpb",
         sTwoPoints,
         {{"A", sIDP, "fullname = URI:{A}\n" + sKeyOnly, false}, {"B", "", "", true}},
         "ALLOW",
         true},
        {"split-good",
         "dpa, dpb",
         sTwoPoints,
         {{"A", sIDP, "fullname = URI:{A}\n" + sKeyOnly, false}, {"B", "", "", false}},
         "REQUIRE",
         false},
        {"split-reversed",
         "dpa, dpb",
         sTwoPoints,
         {{"A", "", "", false}, {"B", sIDP, "fullname = URI:{B}\n" + sKeyOnly, false}},
         "REQUIRE",
         false},
        {"delta-named",
         "dp",
         sOnePoint,
         {{"A", "deltaCRL = critical,DER:02:01:01\n", "", true}},
         "ALLOW",
         true},
        {"indirect-named",
         "dp",
         sOnePoint,
         {{"A", sIDP, "indirectCRL = TRUE", true}},
         "ALLOW",
         true},
        {"reasons-named", "dp", sOnePoint, {{"A", sIDP, sKeyOnly, true}}, "ALLOW", true},
        {"dirname-named",
         "dp",
         "[ dp ]\nfullname = URI:{A}, dirName:dp_dir\n[ dp_dir ]\nCN = Norvex Part 1\n",
         {{"A", sIDP, "fullname = dirName:idp_dir\n[ idp_dir ]\nCN = Norvex Part 1", true}},
         "ALLOW",
         true},
        {"dirname-good",
         "dp",
         "[ dp ]\nfullname = URI:{A}, dirName:dp_dir\n[ dp_dir ]\nCN = Norvex Part 1\n",
         {{"A", sIDP, "fullname = dirName:idp_dir\n[ idp_dir ]\nCN = Norvex Part 1", false}},
         "REQUIRE",
         false},
        {"url404-named",
         "dp",
         "[ dp ]\nfullname = URI:{A}, URI:{B}\n",
         {{"B", "", "", true}},
         "ALLOW",
         true},
        {"removed",
         "dp",
         sOnePoint,
         {{"A", "", "", true, "CRLReason = DER:0A:01:08\n"}},
         "REQUIRE",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sName);
        const std::string sA = pki().server().url("/" + std::string(c.sName) + "-a.crl");
        const std::string sB = pki().server().url("/" + std::string(c.sName) + "-b.crl");
        auto urls = [&](std::string s) {
            for (const auto& [sKey, sURL] : {std::pair{"{A}", sA}, std::pair{"{B}", sB}}) {
                for (size_t n; (n = s.find(sKey)) != std::string::npos;) s.replace(n, 3, sURL);
            }
            return s;
        };
        TestPki::Case leaf{c.sName, "localhost", "DNS:localhost,IP:127.0.0.1", c.sCDP, ""};
        leaf.sSections = urls(c.sSections);
        ASSERT_TRUE(pki().issue(leaf)) << pki().error();
        for (const List& l : c.lists) {
            TestPki::ListSpec spec;
            spec.sExtensions = l.sExtensions;
            spec.sSections = "[ idp ]\n" + urls(l.sIDPLines) + "\n";
            spec.entries = {{"7777"}};
            if (l.bNamed) spec.entries.push_back({pki().serial(c.sName), l.sEntryExtensions});
            const std::vector<uint8_t> aby = pki().signedList(spec);
            ASSERT_FALSE(aby.empty());
            pki().server().setBody((l.sURL == "A" ? sA : sB).substr(pki().server().url("").size()),
                                   aby);
        }
        startPeer(c.sName);
        const std::string s =
            connectAndSelect(params("VERIFY-FULL").set("sslocsp", "false").set("sslcrc", c.sCRC));
        if (c.bRefused) {
            EXPECT_TRUE(contains(s, "TLS certificate verification failed for sslmode=VERIFY-FULL"))
                << s;
            EXPECT_TRUE(contains(s, "Certificate has been revoked by CRL")) << s;
        } else {
            EXPECT_EQ(s, "");
        }
        m_peer.reset();
    }
}

// Each row of entries (RevocationRows.h) through the exported functions,
// judged as openssl verify -crl_check judges the same certificate and list:
// a list that revokes the certificate refuses it under ALLOW, one that
// passes it connects under REQUIRE, one set aside is refused under REQUIRE.
void TlsExportedVerify::judgeEntryRows(const std::vector<test::ReasonCodeRow>& rows,
                                       const std::string& sPrefix) {
    size_t nRow = 0;
    for (const test::ReasonCodeRow& row : rows) {
        SCOPED_TRACE(row.sWhat);
        const std::string sName = sPrefix + std::to_string(nRow++);
        const std::string sPath = startPeerWithListAtItsOwnURL(sName);
        const std::vector<uint8_t> abyList = test::reasonCodeList(pki(), row, pki().serial(sName));
        ASSERT_FALSE(abyList.empty());
        EXPECT_EQ(test::opensslVerdict(pki(), pki().cert(sName), abyList, sName), row.verdict);
        pki().server().setBody(sPath, abyList);
        const bool bRevoked = row.verdict == test::ListVerdict::Revoked;
        const std::string s = connectAndSelect(params("VERIFY-FULL")
                                                   .set("sslocsp", "false")
                                                   .set("sslcrc", bRevoked ? "ALLOW" : "REQUIRE"));
        if (row.verdict == test::ListVerdict::Passes) {
            EXPECT_EQ(s, "");
        } else {
            EXPECT_TRUE(contains(s, "TLS certificate verification failed for sslmode=VERIFY-FULL"))
                << s;
            EXPECT_TRUE(contains(
                s, bRevoked ? "Certificate has been revoked by CRL" : "that is not understood"))
                << s;
        }
        m_peer.reset();
    }
}

// Each entry's reason code read as OpenSSL's list check reads it (the rows
// that the check's tests also judge).
TEST_F(TlsExportedVerify, AnEntrysReasonCodeIsReadAsOpenSSLReadsIt) {
    judgeEntryRows(test::reasonCodeRows(), "reasoncode-e2e-");
}

// An entry's certificate issuer that cannot be read (not DER, a directory
// name that is no name, given twice): the entry and the later ones revoke
// as the list's issuer's and the list stays in use, as openssl verify
// judges it. A list that failed whole for it let a certificate it names
// connect under ALLOW, and refused under REQUIRE one it does not name.
TEST_F(TlsExportedVerify, AnEntrysCertificateIssuerIsReadAsOpenSSLReadsIt) {
    judgeEntryRows(test::certificateIssuerRows(), "certissuer-e2e-");
}

// Where a connection's trust comes from: its sslca file's content and its
// sslcapath directory, or none. "{leaf}" stands for the server's own
// certificate (pinned).
struct TrustSpec {
    std::string sCA, sCAPath;
};

// openssl verify -crl_check's verdict on the certificate with the list (DER)
// under the trust: true when it passes.
bool opensslPasses(const std::string& sCAFile, const std::string& sCAPath, const std::string& sCert,
                   const std::vector<uint8_t>& abyList) {
    const std::string sList = sCert + ".list.pem";
    if (FILE* f = std::fopen(sList.c_str(), "w")) {
        PEM_write(f, "X509 CRL", "", abyList.data(), long(abyList.size()));
        std::fclose(f);
    }
    const auto [sOut, nStatus] = testing::runCommand(
        "openssl verify -crl_check -CAfile " + sCAFile +
        (sCAPath.empty() ? "" : " -CApath " + sCAPath) + " -CRLfile " + sList + " " + sCert);
    return nStatus == 0 && sOut.find(": OK") != std::string::npos;
}

// A list from the cache, and the signer that verified it, never change a
// connection's verdict from the one a fresh process gives it: a connect
// under the first trust puts the root's list and its signer in the cache,
// and a connect under the second, from the cache, is judged as a connect
// under the second alone (another certificate at a URL never read) and as
// openssl verify judges it. The cached signer serves only where the second
// trust holds it: not a certificate of the root's name and key whose key
// usage leaves out list signing, not the server's certificate pinned alone
// (in another file, or in the same file rewritten), and it does serve where
// the root is in the sslcapath directory beside the pinned certificate.
TEST_F(TlsExportedVerify, ACachedListAndSignerServeOnlyWhereTheConnectionsTrustHoldsThem) {
    // The root's name and key, its key usage without cRLSign.
    const std::string sNoCRLSign = pki().path("nocrlsign-root.pem");
    {
        std::ofstream(pki().path("nocrlsign.cnf"))
            << "[ req ]\ndistinguished_name = dn\n[ dn ]\n[ v3 ]\nbasicConstraints = "
               "critical,CA:true\nkeyUsage = critical,keyCertSign\nsubjectKeyIdentifier = hash\n";
        const auto [sOut, nStatus] = testing::runCommand(
            "openssl req -config " + pki().path("nocrlsign.cnf") + " -new -x509 -key " +
            pki().path("root.key") + " -subj '/CN=Norvex Test Root CA' -days 3650 -extensions v3 " +
            "-set_serial 0x11FF -out " + sNoCRLSign);
        ASSERT_EQ(nStatus, 0) << sOut;
    }
    // The root alone, hashed as openssl's -CApath reads it.
    const std::string sRootDir = pki().path("cachedsigner-rootdir");
    {
        const auto [sOut, nStatus] =
            testing::runCommand("mkdir -p " + sRootDir + " && cp " + pki().rootCA() + " " +
                                sRootDir + " && openssl rehash " + sRootDir);
        ASSERT_EQ(nStatus, 0) << sOut;
    }
    struct Case {
        const char* sWhat;
        TrustSpec first, second;
        bool bOneFile;  // the second's sslca is the first's file, rewritten
        bool bPasses;   // the second's verdict
    };
    const std::string sRoot = pki().rootCA();
    const Case cases[] = {
        {"the root, then the root", {sRoot, ""}, {sRoot, ""}, false, true},
        {"the root, then its name and key without cRLSign",
         {sRoot, ""},
         {sNoCRLSign, ""},
         false,
         false},
        {"the root, then the certificate pinned alone", {sRoot, ""}, {"{leaf}", ""}, false, false},
        {"the root, then the CA file rewritten to the certificate alone",
         {sRoot, ""},
         {"{leaf}", ""},
         true,
         false},
        {"the root, then the certificate pinned, the root in sslcapath",
         {sRoot, ""},
         {"{leaf}", sRootDir},
         false,
         true},
        {"the certificate pinned, the root in sslcapath, then the certificate alone",
         {"{leaf}", sRootDir},
         {"{leaf}", ""},
         false,
         false},
    };
    size_t nCase = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sWhat);
        const std::string sName = "cachedsigner-" + std::to_string(nCase++);
        TestPki::ListSpec spec;
        spec.entries = {{"7777"}};
        const std::vector<uint8_t> abyList = pki().signedList(spec);
        ASSERT_FALSE(abyList.empty());
        // The trust's sslca content written to sFile: the parameters.
        auto connect = [&](const std::string& sLeaf, const TrustSpec& trust,
                           const std::string& sFile) {
            const std::string sContent = trust.sCA == "{leaf}" ? pki().cert(sLeaf) : trust.sCA;
            const auto [sOut, nStatus] = testing::runCommand("cp " + sContent + " " + sFile);
            EXPECT_EQ(nStatus, 0) << sOut;
            ConParamsJson json = trusting("VERIFY-FULL", "sslca", sFile)
                                     .set("sslocsp", "false")
                                     .set("sslcrc", "REQUIRE");
            if (!trust.sCAPath.empty()) json.set("sslcapath", trust.sCAPath);
            return connectAndSelect(json);
        };
        // Under the first trust, then the second, the list from the cache.
        const std::string sPath = startPeerWithListAtItsOwnURL(sName);
        pki().server().setBody(sPath, abyList);
        const std::string sFirst = pki().path(sName + ".first.pem");
        EXPECT_EQ(connect(sName, c.first, sFirst), "");
        const size_t nReads = pki().server().requestCount(sPath);
        const std::string sSecond = c.bOneFile ? sFirst : pki().path(sName + ".second.pem");
        const std::string sCached = connect(sName, c.second, sSecond);
        EXPECT_EQ(pki().server().requestCount(sPath), nReads + (c.bPasses ? 0 : 1))
            << "a list the trust verifies is taken from the cache, another read once more";
        m_peer.reset();
        // Under the second alone: another certificate, whose URL no connect has read.
        const std::string sFresh = sName + "-fresh";
        const std::string sFreshPath = startPeerWithListAtItsOwnURL(sFresh);
        pki().server().setBody(sFreshPath, abyList);
        const std::string sFreshFile = pki().path(sFresh + ".second.pem");
        const std::string sAlone = connect(sFresh, c.second, sFreshFile);
        m_peer.reset();
        EXPECT_EQ(sCached.empty(), sAlone.empty()) << sCached << "\n" << sAlone;
        EXPECT_EQ(sAlone.empty(), c.bPasses) << sAlone;
        if (!c.bPasses) {
            EXPECT_TRUE(contains(sCached, "Unable to verify revocation list signature")) << sCached;
        }
        EXPECT_EQ(opensslPasses(sFreshFile, c.second.sCAPath, pki().cert(sFresh), abyList),
                  c.bPasses);
    }
}

// A list in the cache that the connection's trust no longer verifies (the
// CA re-keyed: a certificate of its name with a key of its own, which
// issued the server's certificate anew and a new list at the same URL) is
// read again, once, and the new list's verdict holds, as openssl verify
// gives it: under REQUIRE a certificate the new list does not name
// connects, under ALLOW one it names is refused.
TEST_F(TlsExportedVerify, ACachedListTheTrustNoLongerVerifiesIsReadAgain) {
    struct Case {
        const char* sName;
        const char* sCRC;
        bool bNamed;  // the new list names the new certificate
    };
    const Case cases[] = {{"rekeyed-good", "REQUIRE", false}, {"rekeyed-named", "ALLOW", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sName);
        const std::string sPath = "/" + std::string(c.sName) + ".crl";
        const std::string sCDP = "URI:" + pki().server().url(sPath);
        const std::string sOld = std::string(c.sName) + "-old",
                          sNew = std::string(c.sName) + "-new";
        ASSERT_TRUE(pki().issue({sOld, "localhost", "DNS:localhost,IP:127.0.0.1", sCDP, ""}))
            << pki().error();
        ASSERT_TRUE(
            pki().issue({sNew, "localhost", "DNS:localhost,IP:127.0.0.1", sCDP, "", "twinroot"}))
            << pki().error();
        TestPki::ListSpec oldList;
        oldList.entries = {{"7777"}};
        pki().server().setBody(sPath, pki().signedList(oldList));
        startPeer(sOld);
        EXPECT_EQ(connectAndSelect(
                      params("VERIFY-FULL").set("sslocsp", "false").set("sslcrc", "REQUIRE")),
                  "");
        m_peer.reset();
        // The CA re-keyed: its new certificate trusted, its new list at the URL.
        TestPki::ListSpec newList;
        newList.sCA = "twinroot";
        newList.entries = {{c.bNamed ? pki().serial(sNew) : "7777"}};
        const std::vector<uint8_t> abyNew = pki().signedList(newList);
        ASSERT_FALSE(abyNew.empty());
        pki().server().setBody(sPath, abyNew);
        const size_t nReads = pki().server().requestCount(sPath);
        startPeer(sNew);
        const std::string s =
            connectAndSelect(trusting("VERIFY-FULL", "sslca", pki().path("twinroot.pem"))
                                 .set("sslocsp", "false")
                                 .set("sslcrc", c.sCRC));
        m_peer.reset();
        EXPECT_EQ(pki().server().requestCount(sPath), nReads + 1);
        EXPECT_EQ(opensslPasses(pki().path("twinroot.pem"), "", pki().cert(sNew), abyNew),
                  !c.bNamed);
        if (c.bNamed) {
            EXPECT_TRUE(contains(s, "Certificate has been revoked by CRL")) << s;
        } else {
            EXPECT_EQ(s, "");
        }
    }
}

// An issuing distribution point that names the certificate's point by a
// directory name written otherwise, or by a name relative to the list's
// issuer, through the exported functions (the rows of RevocationRows.h,
// which the check's tests also compare with openssl verify): under REQUIRE a
// list that speaks for the certificate connects, one set aside refuses.
TEST_F(TlsExportedVerify, AnIssuingDistributionPointIsComparedByName) {
    size_t nRow = 0;
    for (const test::PointNameRow& row : test::pointNameRows()) {
        SCOPED_TRACE(row.sWhat);
        const std::string sName = "pointname-e2e-" + std::to_string(nRow++);
        const std::string sPath = "/" + sName + ".crl";
        TestPki::Case leaf{sName, "localhost", "DNS:localhost,IP:127.0.0.1", "dp", ""};
        leaf.sSections = test::namedPointSections(pki().server().url(sPath));
        ASSERT_TRUE(pki().issue(leaf)) << pki().error();
        const std::vector<uint8_t> abyList = test::pointNameList(pki(), row);
        ASSERT_FALSE(abyList.empty());
        pki().server().setBody(sPath, abyList);
        startPeer(sName);
        const std::string s = connectAndSelect(
            params("VERIFY-FULL").set("sslocsp", "false").set("sslcrc", "REQUIRE"));
        if (row.verdict == test::ListVerdict::Passes) {
            EXPECT_EQ(s, "");
        } else {
            EXPECT_TRUE(contains(s, "does not name the distribution point it was read from")) << s;
        }
        m_peer.reset();
    }
}

// Whether this is a ThreadSanitizer build, whose allocator a child forked
// while another thread allocates may find locked for ever.
#if defined(__SANITIZE_THREAD__)
constexpr bool THREAD_SANITIZER = true;
#else
constexpr bool THREAD_SANITIZER = false;
#endif

// Whether this is a sanitizer's build, where the library and the test's
// servers run several times slower.
bool sanitized() { return THREAD_SANITIZER || test::sanitizerAllocatorBlocksForks(); }

// Whatever its entries hold, a list's parse ends by the end of the check's
// downloads (half of connect_timeout): a signed list of 20 MB whose first
// 2048 entries are cheap to parse (1 KB serials) and whose others are
// costly (40 small extensions each), its download held open until HELD
// before that end. Parsed whole, it takes 2 to 4 s in the release build
// (10 s and more under a sanitizer), far more than HELD on any machine: a
// parse judged on its first entries ended those connects well past
// connect_timeout plus MARGIN. (A sanitizer's build gets a longer
// connect_timeout, for its test server to send the list in time.) Under
// ALLOW the connect goes on; under REQUIRE it is refused as a list not had;
// both within connect_timeout and MARGIN.
TEST_F(TlsExportedVerify, ACostlyListEndsItsConnectWithinItsBound) {
    // Under ThreadSanitizer the test server's send of the list, beside that
    // suite's other programs, ran past the hold in a CI run: the case then
    // judges nothing. It runs in the other builds.
    if (THREAD_SANITIZER) GTEST_SKIP() << "the test server cannot send the list in time";
    const auto CONNECT_TIMEOUT = std::chrono::milliseconds(sanitized() ? 6000 : 2000);
    constexpr auto MARGIN = std::chrono::milliseconds(500);
    constexpr auto HELD = std::chrono::milliseconds(250);
    const std::vector<uint8_t> abyList =
        pki().rootListShaped({{2048, 1024, 0}, {1, 4, 40}}, "", false, size_t(20) << 20);
    for (const char* sCRC : {"ALLOW", "REQUIRE"}) {
        SCOPED_TRACE(sCRC);
        const std::string sPath = startPeerWithListAtItsOwnURL(std::string("costlylist-") + sCRC);
        const HeldList held(sPath, abyList, CONNECT_TIMEOUT / 2 - HELD);
        const std::string sParams =
            params("VERIFY-FULL")
                .set("sslocsp", "false")
                .set("sslcrc", sCRC)
                .set("connect_timeout", std::to_string(CONNECT_TIMEOUT.count()))
                .text();
        char* pcError = nullptr;
        unsigned long long uConn = 0;
        held.start();
        const auto t0 = std::chrono::steady_clock::now();
        LIBFN(goCreateConnection)
        (0, const_cast<char*>("test-1.0"), const_cast<char*>(sParams.c_str()), &pcError, &uConn);
        const auto dur = std::chrono::steady_clock::now() - t0;
        const std::string s = take(pcError);
        ASSERT_FALSE(held.late()) << "the list took longer to send than the case allows";
        EXPECT_LE(dur, CONNECT_TIMEOUT + MARGIN)
            << std::chrono::duration_cast<std::chrono::milliseconds>(dur).count() << " ms";
        if (std::string(sCRC) == "ALLOW") {
            EXPECT_EQ(s, "");
            LIBFN(goCloseConnection)(0, uConn, &pcError);
            EXPECT_EQ(take(pcError), "");
        } else {
            EXPECT_TRUE(contains(s, "TLS certificate verification failed for sslmode=VERIFY-FULL"))
                << s;
            EXPECT_TRUE(contains(
                s, "x509: the revocation list cannot be parsed in the time left for the check"))
                << s;
        }
        m_peer.reset();
    }
}

// A fork from another thread while a long list is parsed waits for one
// piece of the parse, not the list: every fork made between the list's
// download and the connect's end returns in a small part of that time
// (where the list parsed in one piece held a fork for nearly all of it).
// The bound leaves room for a loaded machine. Forks while other threads
// allocate: left to the release build (see ForkChild.h).
TEST_F(TlsExportedVerify, AForkWaitsForOnePieceOfAListsParse) {
    if (sanitized()) GTEST_SKIP() << "the sanitizer's allocator blocks forks";
    const std::string sPath = startPeerWithListAtItsOwnURL("forklist");
    using Clock = std::chrono::steady_clock;
    auto pbSent = std::make_shared<std::atomic<bool>>(false);
    pki().server().setHandler(
        sPath, [abyList = pki().rootListShaped({{1, 4, 40}}, "", false, size_t(16) << 20),
                pbSent](const test::HttpRequestSeen&) {
            test::HttpReply reply{200, "application/pkix-crl", abyList};
            reply.fnBeforeClose = [pbSent] { *pbSent = true; };
            return reply;
        });
    std::atomic<bool> bDone{false};
    std::string sResult;
    Clock::time_point tDone;
    std::thread connect([&] {
        sResult = connectAndSelect(params("VERIFY-FULL")
                                       .set("sslocsp", "false")
                                       .set("sslcrc", "REQUIRE")
                                       .set("connect_timeout", "120000"));
        tDone = Clock::now();
        bDone = true;
    });
    const Clock::time_point tBound = Clock::now() + std::chrono::seconds(120);
    while (!*pbSent && !bDone && Clock::now() < tBound)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const Clock::time_point tSent = Clock::now();
    Clock::duration durLongest{};
    int nForks = 0;
    while (!bDone && Clock::now() < tBound) {
        const Clock::time_point t0 = Clock::now();
        const pid_t pid = ::fork();
        if (pid == 0) std::_Exit(0);
        durLongest = std::max(durLongest, Clock::now() - t0);
        ASSERT_GT(pid, 0);
        ++nForks;
        EXPECT_TRUE(test::waitForChild(pid, std::chrono::seconds(30)).clean());
    }
    connect.join();
    EXPECT_EQ(sResult, "");
    const auto ms = [](Clock::duration d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    EXPECT_GE(nForks, 2);
    EXPECT_LT(durLongest * 4, tDone - tSent)
        << "longest fork " << ms(durLongest) << " ms of " << ms(tDone - tSent) << " ms";
}

// A connect that takes a long list (31 MB) from the cache holds no fork for
// the list: forks made beside a series of such connects take no longer than
// forks beside connects that take a short list (64 KB) from the cache, give
// or take half of one of those connects; the long list is held in memory in
// both cases (a fork's own cost grows with the process's memory). Medians,
// over rounds of each in turn: a loaded machine slows single forks. (A connect that verified the
// cached list's signature again, in one section, held a fork for most of its 40 ms and more.) Left
// to the release build, as above.
TEST_F(TlsExportedVerify, AForkBesideAConnectFromTheCacheWaitsForNoList) {
    if (sanitized()) GTEST_SKIP() << "the sanitizer's allocator blocks forks";
    using Clock = std::chrono::steady_clock;
    // A peer for each list, the list at its own URL (entries of 22 bytes),
    // downloaded, verified and cached by a first connect: the cache keeps it
    // for a minute. The peer stays up while the parameters that name it do.
    struct CachedListPeer {
        std::unique_ptr<testpeer::TestPeer> peer;
        std::shared_ptr<testpeer::PeerSql> sql;
        ConParamsJson json;
    };
    auto cachedListPeer = [&](const std::string& sName, size_t nBytes) {
        const std::string sPath = startPeerWithListAtItsOwnURL(sName);
        pki().server().setBody(sPath, pki().rootListOf(nBytes / 22));
        ConParamsJson json = params("VERIFY-FULL")
                                 .set("sslocsp", "false")
                                 .set("sslcrc", "REQUIRE")
                                 .set("connect_timeout", "120000");
        EXPECT_EQ(connectAndSelect(json), "");
        return CachedListPeer{std::move(m_peer), m_sql, json};
    };
    // The long list under the download's cap.
    const CachedListPeer longList = cachedListPeer("forkcached-long", size_t(31) << 20);
    const CachedListPeer shortList = cachedListPeer("forkcached-short", size_t(64) << 10);
    // Forks beside five connects of the given parameters, into forks; the
    // connects' time, added to durConnects.
    auto forksBeside = [](const ConParamsJson& connect, std::vector<Clock::duration>& forks,
                          Clock::duration& durConnects) {
        std::atomic<bool> bDone{false};
        std::string sResult;
        std::thread connects([&] {
            const Clock::time_point t0 = Clock::now();
            for (int i = 0; i < 5 && sResult.empty(); ++i) sResult = connectAndSelect(connect);
            durConnects += Clock::now() - t0;
            bDone = true;
        });
        const Clock::time_point tBound = Clock::now() + std::chrono::seconds(120);
        while (!bDone && Clock::now() < tBound) {
            const Clock::time_point t0 = Clock::now();
            const pid_t pid = ::fork();
            if (pid == 0) std::_Exit(0);
            forks.push_back(Clock::now() - t0);
            EXPECT_GT(pid, 0);
            if (pid > 0) {
                EXPECT_TRUE(test::waitForChild(pid, std::chrono::seconds(30)).clean());
            }
        }
        connects.join();
        EXPECT_EQ(sResult, "");
    };
    // Rounds of each in turn, so that a machine that slows down or speeds up
    // meanwhile weighs on both alike.
    std::vector<Clock::duration> forksShort, forksLong;
    Clock::duration durConnectsShort{}, durConnectsLong{};
    constexpr int ROUNDS = 4;
    for (int i = 0; i < ROUNDS; ++i) {
        forksBeside(shortList.json, forksShort, durConnectsShort);
        forksBeside(longList.json, forksLong, durConnectsLong);
    }
    auto median = [](std::vector<Clock::duration>& forks) {
        EXPECT_GE(forks.size(), size_t(ROUNDS));
        std::ranges::sort(forks);
        return forks.empty() ? Clock::duration{} : forks[forks.size() / 2];
    };
    const Clock::duration durShort = median(forksShort), durLong = median(forksLong);
    const Clock::duration durConnectShort = durConnectsShort / (5 * ROUNDS);
    const Clock::duration durConnectLong = durConnectsLong / (5 * ROUNDS);
    const auto ms = [](Clock::duration d) {
        return std::chrono::duration_cast<std::chrono::microseconds>(d).count() / 1000.0;
    };
    EXPECT_LT(durLong, durShort + durConnectShort / 2)
        << "median fork beside connects with the long list " << ms(durLong)
        << " ms, with the short list " << ms(durShort) << " ms; a connect with the short list "
        << ms(durConnectShort) << " ms, with the long one " << ms(durConnectLong) << " ms";
}

// A revocation server that never answers, a logon deadline of 5 s and the
// default connect_timeout of 10 s.
class TlsSilentRevocation : public TlsExportedVerify {
  protected:
    void SetUp() override {
        TlsExportedVerify::SetUp();
        ASSERT_NE(m_silent.port(), 0);
        const std::string sBase = "http://127.0.0.1:" + std::to_string(m_silent.port());
        m_sCRL = sBase + "/silent.crl";
        ASSERT_TRUE(pki().issue({"silent", "localhost", "DNS:localhost,IP:127.0.0.1",
                                 "URI:" + m_sCRL, "OCSP;URI:" + sBase + "/ocsp"}))
            << pki().error();
        startPeer("silent");
    }
    ConParamsJson silentParams(const char* sCRC) const {
        return params("VERIFY-FULL").set("logon_timeout", "5").set("sslcrc", sCRC);
    }
    test::SilentListener m_silent;
    std::string m_sCRL;
};

// Under ALLOW the downloads end in time for the logon to go on: accepted.
TEST_F(TlsSilentRevocation, AllowAcceptsWithinTheLogonDeadline) {
    EXPECT_EQ(connectAndSelect(silentParams("ALLOW")), "");
}

// Under REQUIRE the refusal names the URL that did not answer.
TEST_F(TlsSilentRevocation, RequireNamesTheSilentURL) {
    const std::string s = connectAndSelect(silentParams("REQUIRE"));
    EXPECT_TRUE(contains(s, "Unable to download revocation list from URL " + m_sCRL)) << s;
    EXPECT_FALSE(contains(s, "Failed to read HTTP response")) << s;
}

// A responder that never answers takes its own share of the check's time,
// never another certificate's: the answers that do come still decide. Under
// ALLOW, with the check bounded by connect_timeout.
TEST_F(TlsExportedVerify, SilentResponderHidesNoOtherAnswer) {
    test::SilentListener silent;
    ASSERT_NE(silent.port(), 0);
    const std::string sSilent = "http://127.0.0.1:" + std::to_string(silent.port());
    const std::string sNames = "DNS:localhost,IP:127.0.0.1";
    // An intermediate issued before the leaf, which the server sends after it.
    struct Inter {
        std::string sName, sIssuer, sCDP, sOCSP;
        bool bRevoked;
    };
    struct Case {
        const char* sWhat;
        TestPki::Case cert;
        bool bSendRevinter;  // the server sends the revoked intermediate after its own
        bool bLeafRevoked;
        const char* sOff;  // the check turned off, or none
        std::string sReason;
        std::vector<Inter> inters = {};  // from the leaf's issuer up
    };
    const Case cases[] = {
        // The intermediate's list may come from the cache: OCSP alone asks.
        {"revoked intermediate beside a silent leaf OCSP responder",
         {"silentocsp-revinter", "localhost", sNames, "", "OCSP;URI:" + sSilent + "/ocsp",
          "revinter"},
         true,
         false,
         "sslcrl",
         "Revocation check of CA certificate CN=Norvex Revoked Intermediate CA"},
        {"revoked leaf whose CRL point is silent",
         {"silentcrl-revoked", "localhost", sNames, "URI:" + sSilent + "/silent.crl",
          "OCSP;URI:" + pki().server().url("/ocsp")},
         false,
         true,
         nullptr,
         "Certificate has been revoked by OCSP"},
        // A revoked second intermediate beside a first one whose responder
        // is silent: by OCSP, then by a CRL no cache holds.
        {"revoked second intermediate beside the first one's silent OCSP responder",
         {"silentocsp-int0", "localhost", sNames, "", "", "silentocsp-int1"},
         true,
         false,
         "sslcrl",
         "Revocation check of CA certificate CN=Norvex Revoked Intermediate CA",
         {{"silentocsp-int1", "revinter", "", "OCSP;URI:" + sSilent + "/ocsp", false}}},
        {"revoked second intermediate beside the first one's silent CRL point",
         {"silentcrl-int0", "localhost", sNames, "", "", "silentcrl-int1"},
         false,
         false,
         "sslocsp",
         "Revocation check of CA certificate CN=Norvex silentcrl-int2 CA",
         {{"silentcrl-int1", "silentcrl-int2", "URI:" + sSilent + "/silent.crl", "", false},
          {"silentcrl-int2", "root", "URI:" + pki().server().url("/root.crl?silentcrl-int2"), "",
           true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sWhat);
        for (auto it = c.inters.rbegin(); it != c.inters.rend(); ++it)
            ASSERT_TRUE(
                pki().issueIntermediate(it->sName, it->sIssuer, it->sCDP, it->sOCSP, it->bRevoked))
                << pki().error();
        ASSERT_TRUE(pki().issue(c.cert)) << pki().error();
        if (c.bLeafRevoked) pki().markRevoked(pki().cert(c.cert.sName));
        std::string sSent = pki().cert(c.cert.sName);
        std::vector<std::string> asInters;
        for (const Inter& inter : c.inters) asInters.push_back(pki().path(inter.sName + ".pem"));
        if (c.bSendRevinter) asInters.push_back(pki().path("revinter.pem"));
        if (!asInters.empty()) {
            sSent = pki().path(c.cert.sName + ".sent.pem");
            std::vector<uint8_t> aby = test::readBytes(pki().cert(c.cert.sName));
            for (const std::string& sInter : asInters) {
                const std::vector<uint8_t> abyInter = test::readBytes(sInter);
                aby.insert(aby.end(), abyInter.begin(), abyInter.end());
            }
            test::writeText(sSent, std::string(aby.begin(), aby.end()));
        }
        startPeer(sSent, pki().leafKey());
        ConParamsJson json =
            params("VERIFY-FULL").set("sslcrc", "ALLOW").set("connect_timeout", "4000");
        if (c.sOff) json.set(c.sOff, "false");
        const std::string s = connectAndSelect(json);
        EXPECT_TRUE(contains(s, "TLS certificate verification failed for sslmode=VERIFY-FULL"))
            << s;
        EXPECT_TRUE(contains(s, c.sReason)) << s;
        m_peer.reset();
    }
}

// A CA file at its cap (some 16,000 certificates, each a CA of its own
// name) trusted for a server whose certificate one in the middle, or the
// last, issued: each connect goes through within its bounds (connect_timeout
// 10 s and a logon deadline of 30 s). The file was built into a store at
// every connect, in time that grew with the square of its certificates (a
// minute and more).
TEST_F(TlsExportedVerify, ALargeCAFileConnectsWithinItsBounds) {
    const test::BulkCAFile bulk(test::BulkCAFile::Names::Distinct, CA_FILE_MAX_BYTES);
    const size_t nCerts = bulk.count();
    const std::string sCAFile = pki().path("bulk-cap.pem");
    ASSERT_TRUE(bulk.write(sCAFile));
    for (size_t i : {nCerts / 2, nCerts - 1}) {
        SCOPED_TRACE(i);
        const std::string sCert = pki().path("bulk-server.pem");
        const std::string sKey = pki().path("bulk-server.key");
        ASSERT_TRUE(bulk.writeServer(i, sCert, sKey));
        startPeer(sCert, sKey);
        EXPECT_EQ(connectAndSelect(trusting("VERIFY-CA", "sslca", sCAFile)
                                       .set("connect_timeout", "10000")
                                       .set("logon_timeout", "30")),
                  "");
        m_peer.reset();
    }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

// A CA file at its cap whose certificates all bear the name of the server
// certificate's issuer, a name's worth of some 16,000 candidate issuers. A
// verification parses those it meets, in text order, and no more: where the
// first issued the server's certificate, the connect goes through within a
// connect_timeout of 1 s (every one used to be parsed before the chain was
// built, seconds in all, and the connect was refused at the bound). Where
// none did (a server certificate signed with a key of another kind), it
// meets every one, and the connect ends at that bound, refused with the
// context's error. Where the bound meets it depends on the build's speed:
// in the parse (optimised builds), or while the file's blocks are indexed
// (a sanitizer's build on a busy core); either way the refusal says which
// step the bound ended.
TEST_F(TlsExportedVerify, ACAFileOfOneNameCostsTheCertificatesAChainMeets) {
    // The platform's roots read first, by a connect of their own: the bound
    // met is the file's.
    startPeer("good");
    ASSERT_EQ(connectAndSelect(params("VERIFY-CA")), "");
    const test::BulkCAFile bulk(test::BulkCAFile::Names::Same, CA_FILE_MAX_BYTES);
    const std::string sCAFile = pki().path("bulk-samename.pem");
    ASSERT_TRUE(bulk.write(sCAFile));
    const std::string sCert = pki().path("bulk-samename-server.pem");
    const std::string sKey = pki().path("bulk-samename-server.key");
    auto connect = [&](const std::string& sTimeoutMs) {
        return connectAndSelect(
            trusting("VERIFY-CA", "sslca", sCAFile).set("connect_timeout", sTimeoutMs));
    };
    {
        SCOPED_TRACE("issued by the first");
        ASSERT_TRUE(bulk.writeServer(0, sCert, sKey));
        startPeer(sCert, sKey);
        // Long enough for a sanitizer's build to index the file on a busy
        // core; the parse of the whole file takes seconds in an optimised one.
        EXPECT_EQ(connect(SANITIZED ? "30000" : "1000"), "");
    }
    {
        SCOPED_TRACE("issued by none");
        ASSERT_TRUE(bulk.writeServer(0, sCert, sKey, true));
        startPeer(sCert, sKey);
        const std::string s = connect("1000");
        EXPECT_TRUE(contains(s, "Unable to parse trusted certificates") ||
                    contains(s, "Unable to read PEM file " + sCAFile))
            << s;
        EXPECT_TRUE(contains(s, "context deadline exceeded")) << s;
    }
}

// An error text without its stack lines.
std::string brief(const std::string& s) {
    std::string sOut;
    for (size_t u = 0; u < s.size();) {
        const size_t uNL = std::min(s.find('\n', u), s.size());
        if (!std::string_view(s).substr(u, uNL - u).starts_with(" at "))
            sOut += s.substr(u, uNL - u) + "\n";
        u = uNL + 1;
    }
    return sOut;
}

// What `openssl verify` says of a server certificate against a CA file, as
// the check asks it: for a TLS server (-purpose sslserver), a chain to a
// root, else (where the file holds no root the chain reaches) one that ends
// at a certificate of the file (-partial_chain). Accepted, or the text of
// the error it printed ("certificate has expired", "unable to get local
// issuer certificate"; "error loading file" where it refused the file).
struct OpenSSLVerdict {
    bool bAccepted = false;
    std::string sError;
};
OpenSSLVerdict opensslVerify(const std::string& sCAFile, const std::string& sLeaf) {
    OpenSSLVerdict v;
    for (const char* sPartial : {"", "-partial_chain "}) {
        const auto [sOut, nRC] =
            testing::runCommand("openssl verify -purpose sslserver " + std::string(sPartial) +
                                "-CAfile " + sCAFile + " " + sLeaf);
        if (nRC == 0) return {true, ""};
        // "error 20 at 0 depth lookup: unable to get local issuer certificate"
        const size_t uAt = sOut.find(" depth lookup: ");
        if (uAt == std::string::npos) return {false, "error loading file"};
        const size_t uText = uAt + std::string_view(" depth lookup: ").size();
        v.sError = sOut.substr(uText, sOut.find('\n', uText) - uText);
        const int nError = std::atoi(sOut.c_str() + sOut.rfind("error ", uAt) + 6);
        const bool bNoRoot = nError == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
                             nError == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT ||
                             nError == X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE ||
                             nError == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN ||
                             nError == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT;
        if (!bNoRoot) break;
    }
    return v;
}

// The certificates of the rows: a root and the server certificate it
// issued, and what the rows change.
struct Fixtures {
    test::KeyPtr pRootKey = test::newKey(), pServerKey = test::newKey(), pOtherKey = test::newKey(),
                 pCrossKey = test::newKey();
    const std::string sRootName = cnName(test::utf8("Norvex CA Files Root"));
    const std::string sServerName = cnName(test::utf8("localhost"));
    test::X509Ptr root, server, other;

    Fixtures() {
        test::CertSpec r = test::caSpec(sRootName, pRootKey.get(), 1);
        r.bKeyIds = true;
        root = test::makeCert(r);
        server = serverIssuedBy(sRootName, pRootKey.get(), root.get(), 2);
        other = test::makeCert(
            test::caSpec(cnName(test::utf8("Norvex CA Files Other")), pOtherKey.get(), 3));
    }
    // A server certificate for localhost and 127.0.0.1 that the key issued
    // under the name (and, when given, the issuer's key identifier).
    test::X509Ptr serverIssuedBy(const std::string& sIssuer, EVP_PKEY* pSigner, X509* pIssuer,
                                 long nSerial, long nFromDays = -1, long nToDays = 30) const {
        test::CertSpec s =
            test::issuedSpec(sServerName, sIssuer, pServerKey.get(), pSigner, nSerial);
        s.sSAN = "DNS:localhost,IP:127.0.0.1";
        s.nFromDays = nFromDays;
        s.nToDays = nToDays;
        s.bKeyIds = pIssuer != nullptr;
        s.pIssuerCert = pIssuer;
        return test::makeCert(s);
    }
};

// A PEM text with a line put in before line uAt.
std::string withLine(const std::string& sPEM, size_t uAt, const std::string& sLine) {
    std::vector<std::string> as = linesOf(sPEM);
    as.insert(as.begin() + long(uAt), sLine);
    return joined(as);
}

// Each CA file's verdict is openssl verify's on the same files, through a
// wrapper's connect at VERIFY-CA and VERIFY-FULL, with the file as sslca
// and as the one file of a sslcapath directory (and, for some, as the
// platform's roots): the file as a joined bundle, its blocks as OpenSSL's
// loader reads them, names written in other ways, several certificates of
// one name, CAs that issued each other, and which date error is given.
TEST_F(TlsExportedVerify, EachCAFileIsJudgedAsOpenSSLJudgesIt) {
    const Fixtures f;
    ASSERT_TRUE(f.root && f.server && f.other);
    const std::string sRoot = test::pemOf(f.root.get());
    const std::string sOther = test::pemOf(f.other.get());
    const std::string BOM = "\xef\xbb\xbf";
    const std::string NUL(1, '\0');
    std::string sRootNoEnd = sRoot;
    sRootNoEnd.erase(sRootNoEnd.rfind("-----END"));
    auto pem = [](const test::X509Ptr& p) { return test::pemOf(p.get()); };
    const std::string sKeyPEM = test::pemOfKey(f.pServerKey.get());

    struct Row {
        std::string sWhat;
        std::string sCAFile;
        test::X509Ptr server;  // none: f.server
        bool bAccepted;        // openssl verify's verdict, pinned
        std::string sError;    // in the refusal (openssl's text); empty: not looked at
        bool bAsPlatformRoots = false;
        // The server certificate's own date problem, in the refusal too.
        std::string sDates = "";
    };
    std::vector<Row> rows;
    auto add = [&](std::string sWhat, std::string sCAFile, bool bAccepted, std::string sError = "",
                   test::X509Ptr server = nullptr, bool bAsPlatformRoots = false) {
        rows.push_back({std::move(sWhat), std::move(sCAFile), std::move(server), bAccepted,
                        std::move(sError), bAsPlatformRoots, ""});
    };
    const std::string sNoIssuer = "unable to get local issuer certificate";

    add("the root", sRoot, true);
    // Joined bundles (cat a.pem b.pem) whose second file begins with a
    // byte order mark: OpenSSL drops one at the start of each search for a
    // BEGIN line.
    add("joined, the root's file beginning with a byte order mark", sOther + BOM + sRoot, true, "",
        nullptr, true);
    add("joined, a mark after a blank line", sOther + "\n" + BOM + sRoot, false, sNoIssuer, nullptr,
        true);
    // A block whose body OpenSSL's loader refuses gives no trust.
    add("a blank line as the body's first", withLine(sRoot, 1, ""), true);
    add("a blank line inside the body", withLine(sRoot, 3, ""), false);
    add("a line of a vertical tab", withLine(sRoot, 3, "\v"), false, "", nullptr, true);
    add("a line of a form feed", withLine(sRoot, 3, "\f"), false);
    {
        std::vector<std::string> as = linesOf(sRoot);
        as[2].insert(10, NUL);
        add("a NUL inside a line", joined(as), false);
    }
    add("the root closed by an end line of another type",
        sRoot.substr(0, sRoot.rfind("-----END")) + "-----END X509 CRL-----\n", false);
    // A BEGIN line before the root's end line cuts its base64 short there.
    add("the root's end line left out, another CA after it", sRootNoEnd + sOther, true);
    {
        std::string s = sRoot;
        s.replace(s.find("BEGIN CERTIFICATE"), 17, "BEGIN X509 CERTIFICATE");
        s.replace(s.find("END CERTIFICATE"), 15, "END X509 CERTIFICATE");
        add("an X509 CERTIFICATE block", s, true);
    }
    {
        const std::string sV1Name = cnName(test::utf8("Norvex CA Files V1 Root"));
        test::CertSpec spec = test::caSpec(sV1Name, f.pOtherKey.get(), 4);
        spec.bV1 = true;
        add("a version 1 root", pem(test::makeCert(spec)), true, "",
            f.serverIssuedBy(sV1Name, f.pOtherKey.get(), nullptr, 5));
    }
    // The root's subject and the server certificate's issuer written in
    // ways OpenSSL's name comparison finds equal.
    {
        using test::attribute;
        using test::nameOf;
        using test::rdnOf;
        const std::string cn = attribute(test::OID_CN, test::utf8("Norvex CA Files Named Root"));
        const std::pair<const char*, std::string> issuers[] = {
            {"an empty RDN", nameOf({rdnOf({cn}), rdnOf({})})},
            {"a constructed UTF8String",
             cnName(test::constructedUTF8("Norvex CA Files ", "Named Root"))},
            {"ASCII case", cnName(test::utf8("NORVEX ca files NAMED root"))},
            {"a PrintableString", cnName(test::printable("Norvex CA Files Named Root"))},
            {"extra spaces", cnName(test::utf8("  Norvex  CA Files\tNamed Root "))},
        };
        long nSerial = 10;
        for (const auto& [sHow, sIssuer] : issuers) {
            const test::X509Ptr named =
                test::makeCert(test::caSpec(nameOf({rdnOf({cn})}), f.pOtherKey.get(), ++nSerial));
            add(std::string("the server's issuer written with ") + sHow, pem(named), true, "",
                f.serverIssuedBy(sIssuer, f.pOtherKey.get(), nullptr, ++nSerial));
        }
    }
    // Several certificates of the root's name, an old one first.
    {
        test::CertSpec expired = test::caSpec(f.sRootName, f.pRootKey.get(), 20);
        expired.nFromDays = -60;
        expired.nToDays = -30;
        add("an expired certificate of the root's name first", pem(test::makeCert(expired)) + sRoot,
            true);
        test::CertSpec otherKey = test::caSpec(f.sRootName, f.pOtherKey.get(), 21);
        add("one of another key first", pem(test::makeCert(otherKey)) + sRoot, false,
            "certificate signature failure");
        otherKey.bKeyIds = true;
        add("one of another key first, the key identifiers telling them apart",
            pem(test::makeCert(otherKey)) + sRoot, true);
    }
    // CAs that issued each other, the server's issuer among them: the
    // chain goes round through both (OpenSSL passes over a certificate the
    // chain holds only where it looks issuers up in a list) until it is too
    // long.
    {
        const std::string sA = cnName(test::utf8("Norvex CA Files Cross A"));
        const std::string sB = cnName(test::utf8("Norvex CA Files Cross B"));
        test::CertSpec aByB = test::issuedSpec(sA, sB, f.pOtherKey.get(), f.pCrossKey.get(), 30);
        test::CertSpec bByA = test::issuedSpec(sB, sA, f.pCrossKey.get(), f.pOtherKey.get(), 31);
        aByB.bCA = bByA.bCA = true;
        const std::string sAByB = pem(test::makeCert(aByB)), sBByA = pem(test::makeCert(bByA));
        add("two CAs that issued each other", sAByB + sBByA, false, "certificate chain too long",
            f.serverIssuedBy(sA, f.pOtherKey.get(), nullptr, 32));
        add("two CAs that issued each other, the other first", sBByA + sAByB, false,
            "certificate chain too long", f.serverIssuedBy(sA, f.pOtherKey.get(), nullptr, 33));
    }
    // The server's own certificate in the file (a partial chain's anchor),
    // an older one of its name before it.
    {
        add("the server's certificate after an expired one of its name",
            pem(f.serverIssuedBy(f.sRootName, f.pRootKey.get(), nullptr, 40, -60, -30)) +
                pem(f.server),
            true);
        test::X509Ptr otherKey = test::makeCert(
            test::issuedSpec(f.sServerName, f.sRootName, f.pOtherKey.get(), f.pRootKey.get(), 41));
        add("the server's certificate after one of its name and another key",
            pem(otherKey) + pem(f.server), true);
    }
    // Which date error is given: the root's own, and of two certificates
    // of the root's name out of their dates, the one that ends last.
    {
        test::CertSpec expired = test::caSpec(f.sRootName, f.pRootKey.get(), 50);
        expired.nFromDays = -60;
        expired.nToDays = -30;
        test::CertSpec early = test::caSpec(f.sRootName, f.pRootKey.get(), 51);
        early.nFromDays = 10;
        early.nToDays = 60;
        const std::string sExpired = pem(test::makeCert(expired)),
                          sEarly = pem(test::makeCert(early));
        add("an expired root", sExpired, false, "certificate has expired");
        add("an expired root, then one not yet valid", sExpired + sEarly, false,
            "certificate is not yet valid");
        add("a root not yet valid, then an expired one", sEarly + sExpired, false,
            "certificate is not yet valid");
        add("an expired server certificate", sRoot, false, "certificate has expired",
            f.serverIssuedBy(f.sRootName, f.pRootKey.get(), f.root.get(), 52, -60, -30));
        rows.back().sDates = "Certificate is expired because the current time ";
        add("a server certificate not yet valid", sRoot, false, "certificate is not yet valid",
            f.serverIssuedBy(f.sRootName, f.pRootKey.get(), f.root.get(), 53, 10, 60));
        rows.back().sDates = "Certificate is not valid yet because the current time ";
    }

    const std::string sDir = pki().path("ca-files-rows");
    ::mkdir(sDir.c_str(), 0700);
    const std::string sKey = sDir + "/server.key";
    ASSERT_TRUE(test::writeFile(sKey, sKeyPEM));
    int nRow = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.sWhat);
        const std::string sRow = sDir + "/" + std::to_string(++nRow);
        ::mkdir(sRow.c_str(), 0700);
        ::mkdir((sRow + "/capath").c_str(), 0700);
        const std::string sCAFile = sRow + "/ca.pem", sServer = sRow + "/server.pem";
        ASSERT_TRUE(test::writeFile(sCAFile, row.sCAFile));
        ASSERT_TRUE(test::writeFile(sRow + "/capath/ca.pem", row.sCAFile));
        ASSERT_TRUE(test::writeFile(sServer, pem(row.server ? row.server : f.server)));
        const OpenSSLVerdict openssl = opensslVerify(sCAFile, sServer);
        EXPECT_EQ(openssl.bAccepted, row.bAccepted) << openssl.sError;
        if (!row.sError.empty()) {
            EXPECT_EQ(openssl.sError, row.sError);
        }
        startPeer(sServer, sKey);
        for (const char* sMode : {"VERIFY-CA", "VERIFY-FULL"}) {
            for (const char* sTrust : {"sslca", "sslcapath"}) {
                SCOPED_TRACE(std::string(sMode) + " " + sTrust);
                const std::string s = connectAndSelect(trusting(
                    sMode, sTrust, sTrust == std::string("sslca") ? sCAFile : sRow + "/capath"));
                if (row.bAccepted) {
                    EXPECT_EQ(brief(s), "");
                    continue;
                }
                // A sslca file that yields no certificate is refused as such.
                EXPECT_TRUE(
                    contains(s, std::string("TLS certificate verification failed for sslmode=") +
                                    sMode) ||
                    (sTrust == std::string("sslca") &&
                     contains(s, "Unable to read PEM file " + sCAFile) &&
                     contains(s, "Caused by the file holds no certificate")))
                    << brief(s);
                if (!row.sError.empty()) {
                    EXPECT_TRUE(contains(s, "x509: " + row.sError + " (subject ")) << brief(s);
                }
                if (!row.sDates.empty()) {
                    EXPECT_TRUE(contains(s, row.sDates)) << brief(s);
                }
            }
        }
        if (row.bAsPlatformRoots) {
            const std::string s =
                connectWithPlatformRoots(sCAFile, ConParamsJson()
                                                      .set("host", "localhost")
                                                      .set("dbs_port", m_peer->plainPort())
                                                      .set("https_port", m_peer->tlsPort())
                                                      .set("sslmode", "VERIFY-CA")
                                                      .set("cop", "false")
                                                      .logmech("NONE")
                                                      .text());
            if (row.bAccepted) {
                EXPECT_EQ(brief(s), "") << "as SSL_CERT_FILE";
            } else {
                EXPECT_TRUE(
                    contains(s, "TLS certificate verification failed for sslmode=VERIFY-CA"))
                    << "as SSL_CERT_FILE: " << brief(s);
            }
        }
        m_peer.reset();
    }
}

}  // namespace
}  // namespace norvex
