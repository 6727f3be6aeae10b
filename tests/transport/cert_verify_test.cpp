#include <gtest/gtest.h>
#include <malloc.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <fstream>
#include <map>
#include <thread>

#include "base/ForkGate.h"
#include "support/BulkCAFile.h"
#include "support/CaptureStdout.h"
#include "support/Eventually.h"
#include "support/NewCertificate.h"
#include "support/RunCommand.h"
#include "transport/CertVerify.h"
#include "transport/PlatformRoots.h"
#include "verify_support.h"

namespace norvex {
namespace {

using test::loadCert;
using test::makeParams;
using test::messages;
using test::TestEnv;
using test::TestPki;

class CertVerify : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(pki().ok()) << pki().error(); }
    static TestPki& pki() { return TestPki::get(); }

    static TlsPeerInfo peerWith(std::vector<std::string> asCases) {
        TlsPeerInfo peer;
        peer.uVersion = 0x0304;
        peer.uCipherSuite = 0x1301;
        peer.sCipherName = "TLS_AES_128_GCM_SHA256";
        for (const std::string& s : asCases) peer.certs.push_back(loadCert(pki().cert(s)));
        return peer;
    }
    // A database address found by looking up sHost, and one given as an IP address.
    static socketAddress named(const std::string& sHost) {
        return newSocketAddress("https", "127.0.0.1", 443, false, sHost, sHost);
    }
    static socketAddress literal() {
        return newSocketAddress("https", "127.0.0.1", 443, true, "", "");
    }
};

std::string noIssuer(const char* sSubject) {
    return std::string("x509: unable to get local issuer certificate (subject ") + sSubject + ")";
}

// One outcome per sslmode level and certificate case.
TEST_F(CertVerify, ModesAndFixtures) {
    struct Case {
        const char* sWhat;
        const char* sMode;
        std::vector<std::string> asCerts;
        std::map<std::string, std::string> params;  // beside sslmode
        socketAddress dest;
        const char* sStatus;
        bool bRejected;
        std::vector<std::string> asProblems;
    };
    const std::string sRoot = pki().rootCA(), sWrong = pki().wrongCA(), sRootDir = pki().rootDir();
    const std::string sNoIssuer = noIssuer("CN=localhost");
    const Case cases[] = {
        {"good, VERIFY-FULL",
         "VERIFY-FULL",
         {"good"},
         {{"sslca", sRoot}},
         named("localhost"),
         "V,PA,DU,SR,CY,HY,RY,IY,FY,SA",
         false,
         {}},
        {"good, through the directory",
         "VERIFY-FULL",
         {"good"},
         {{"sslcapath", sRootDir}},
         named("localhost"),
         "V,PU,DA,SR,CY,HY,RY,IY,FY,SA",
         false,
         {}},
        {"good, one good source of trust is enough",
         "VERIFY-CA",
         {"good"},
         {{"sslca", sWrong}, {"sslcapath", sRootDir}},
         named("localhost"),
         "V,PR,DA,SR,CY,HY,RY,IY,FY,SA",
         false,
         {}},
        {"no CA given, VERIFY-CA",
         "VERIFY-CA",
         {"good"},
         {},
         named("localhost"),
         "V,PU,DU,SR,CN,HY,RY,IY,FN,SA",
         true,
         {sNoIssuer}},
        {"no CA given, REQUIRE",
         "REQUIRE",
         {"good"},
         {},
         named("localhost"),
         "V,PU,DU,SR,CN,HY,RY,IY,FN,SA",
         false,
         {}},
        {"no CA given, PREFER",
         "PREFER",
         {"good"},
         {},
         named("localhost"),
         "V,PU,DU,SR,CN,HY,RY,IY,FN,SA",
         false,
         {}},
        {"no CA given, ALLOW",
         "ALLOW",
         {"good"},
         {},
         named("localhost"),
         "V,PU,DU,SR,CN,HY,RY,IY,FN,SA",
         false,
         {}},
        {"no CA given, DISABLE",
         "DISABLE",
         {"good"},
         {},
         named("localhost"),
         "V,PU,DU,SR,CN,HY,RY,IY,FN,SA",
         false,
         {}},
        {"revoked, VERIFY-FULL",
         "VERIFY-FULL",
         {"revoked"},
         {{"sslca", sRoot}},
         named("localhost"),
         "V,PA,DU,SR,CY,HY,RY,IY,FN,SR",
         true,
         {"Certificate has been revoked by CRL"}},
        {"revoked, VERIFY-CA looks at no revocation",
         "VERIFY-CA",
         {"revoked"},
         {{"sslca", sRoot}},
         named("localhost"),
         "V,PA,DU,SR,CY,HY,RY,IY,FY,SA",
         false,
         {}},
        {"expired, VERIFY-CA",
         "VERIFY-CA",
         {"expired"},
         {{"sslca", sRoot}},
         named("localhost"),
         "I,PR,DU,SR,CN,HY,RY,IY,FN,SA",
         true,
         // The date problem first (the rest of its text says when), then the chains'.
         {"x509: certificate has expired or is not yet valid: Certificate is expired because the "
          "current time ",
          "x509: certificate has expired (subject CN=localhost)", sNoIssuer}},
        {"expired, REQUIRE",
         "REQUIRE",
         {"expired"},
         {{"sslca", sRoot}},
         named("localhost"),
         "I,PR,DU,SR,CN,HY,RY,IY,FN,SA",
         false,
         {}},
        {"wrong name, VERIFY-FULL",
         "VERIFY-FULL",
         {"wrongname"},
         {{"sslca", sRoot}},
         named("localhost"),
         "V,PA,DU,SR,CY,HN,RN,IN,FN,SA",
         true,
         {"Hostname localhost does not match any SANs from certificate: [wrong.example]"}},
        {"wrong name, VERIFY-CA",
         "VERIFY-CA",
         {"wrongname"},
         {{"sslca", sRoot}},
         named("localhost"),
         "V,PA,DU,SR,CY,HN,RN,IN,FN,SA",
         false,
         {}},
        {"IP address certificate, host given as IP",
         "VERIFY-FULL",
         {"iponly"},
         {{"sslca", sRoot}},
         literal(),
         "V,PA,DU,SR,CY,HU,RU,IY,FY,SA",
         false,
         {}},
        {"IP address certificate, host given as name",
         "VERIFY-FULL",
         {"iponly"},
         {{"sslca", sRoot}},
         named("localhost"),
         "V,PA,DU,SR,CY,HN,RN,IY,FN,SA",
         true,
         {"Hostname localhost does not match Subject CN Norvex IP Server",
          "Hostname localhost does not match any SANs from certificate: [127.0.0.1]"}},
        {"name in CN only",
         "VERIFY-FULL",
         {"cnonly"},
         {{"sslca", sRoot}},
         named("LOCALHOST"),
         "V,PA,DU,SR,CY,HY,RY,IN,FY,SA",
         false,
         {}},
        {"wrong CA, VERIFY-CA",
         "VERIFY-CA",
         {"otherca"},
         {{"sslca", sRoot}},
         named("localhost"),
         "V,PR,DU,SR,CN,HY,RY,IY,FN,SA",
         true,
         {sNoIssuer, sNoIssuer}},
        {"wrong CA trusted through its own CA",
         "VERIFY-CA",
         {"otherca"},
         {{"sslca", sWrong}},
         named("localhost"),
         "V,PA,DU,SR,CY,HY,RY,IY,FY,SA",
         false,
         {}},
        {"the other certificates the server sends only serve as intermediates",
         "VERIFY-CA",
         {"good", "otherca"},
         {{"sslca", sRoot}},
         named("localhost"),
         "V,PA,DU,SR,CY,HY,RY,IY,FY,SA",
         false,
         {}},
        {"a chain through the intermediate the server sent",
         "VERIFY-FULL",
         {"viainter", "inter"},
         {{"sslca", sRoot}},
         named("localhost"),
         "V,PA,DU,SR,CY,HY,RY,IY,FY,SU",
         false,
         {}},
        {"an intermediate nobody sent",
         "VERIFY-CA",
         {"viainter"},
         {{"sslca", sRoot}},
         named("localhost"),
         "V,PR,DU,SR,CN,HY,RY,IY,FN,SA",
         true,
         {sNoIssuer, sNoIssuer}},
        {"no certificate at all, VERIFY-CA",
         "VERIFY-CA",
         {},
         {{"sslca", sRoot}},
         named("localhost"),
         "V,PR,DU,SR,CN,HN,RN,IN,FN,SA",
         true,
         {"x509: the server sent no certificate", "x509: the server sent no certificate"}},
        {"no certificate at all, VERIFY-FULL",
         "VERIFY-FULL",
         {},
         {{"sslca", sRoot}},
         named("localhost"),
         "V,PR,DU,SR,CN,HN,RN,IN,FN,SU",
         true,
         {"x509: the server sent no certificate", "x509: the server sent no certificate",
          "Peer certificate is not available to match Subject CN or SANs"}},
        {"no certificate at all, REQUIRE",
         "REQUIRE",
         {},
         {},
         named("localhost"),
         "V,PU,DU,SR,CN,HN,RN,IN,FN,SA",
         false,
         {}},
    };
    for (const Case& c : cases) {
        TestEnv t;
        auto kv = c.params;
        kv["sslmode"] = c.sMode;
        const ConParams params = makeParams(kv);
        const CertCheckResult r = checkPeerCertificates(params, peerWith(c.asCerts), c.dest, t.env);
        EXPECT_EQ(r.sCertStatus, c.sStatus) << c.sWhat;
        EXPECT_EQ(r.err.isError(), c.bRejected) << c.sWhat << "\n" << r.err.text();
        if (!c.bRejected) continue;
        EXPECT_EQ(test::message(r.err),
                  std::string("TLS certificate verification failed for sslmode=") + c.sMode)
            << c.sWhat;
        std::string sCause;
        for (size_t i = 0; i < c.asProblems.size(); ++i) {
            sCause += "\nCaused by Error " + std::to_string(i + 1) + " of " +
                      std::to_string(c.asProblems.size()) + ": " + c.asProblems[i];
        }
        // The numbered problems, in order, in the cause.
        size_t uAt = 0;
        for (size_t i = 0; i < c.asProblems.size(); ++i) {
            const std::string sLine = "Error " + std::to_string(i + 1) + " of " +
                                      std::to_string(c.asProblems.size()) + ": " + c.asProblems[i];
            const size_t u = r.err.text().find(sLine, uAt);
            EXPECT_NE(u, std::string::npos) << c.sWhat << ": " << sLine << "\n" << r.err.text();
            if (u != std::string::npos) uAt = u + sLine.size();
        }
        const std::string sExtra = "Error " + std::to_string(c.asProblems.size() + 1) + " of ";
        EXPECT_EQ(r.err.text().find(sExtra), std::string::npos) << c.sWhat << "\n" << r.err.text();
    }
}

TEST_F(CertVerify, SystemRootsAloneSuffice) {
    TestEnv t;
    t.env.pSystemRoots = std::make_shared<const std::vector<Certificate>>(
        std::vector<Certificate>{loadCert(pki().rootCA())});
    const ConParams params = makeParams({{"sslmode", "VERIFY-CA"}, {"sslca", pki().wrongCA()}});
    const CertCheckResult r =
        checkPeerCertificates(params, peerWith({"good"}), named("localhost"), t.env);
    EXPECT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_EQ(r.sCertStatus, "V,PR,DU,SA,CY,HY,RY,IY,FY,SA");
}

TEST_F(CertVerify, UnusableCALocations) {
    const std::string sDir = pki().dir();
    std::ofstream(sDir + "/empty.txt") << "";
    ::mkdir((sDir + "/nopem").c_str(), 0700);
    std::ofstream(sDir + "/nopem/a.PEM") << "";
    // The path is part of the file-name pattern: an unclosed "[" makes it malformed.
    ::mkdir((sDir + "/ca[dir").c_str(), 0700);
    std::ofstream(sDir + "/ca[dir/root.pem") << "";
    struct Case {
        std::map<std::string, std::string> params;
        std::string sMessage;
        std::string sCause;  // the first line of the cause; empty: none
    };
    const Case cases[] = {
        {{{"sslca", sDir + "/missing.pem"}},
         "Unable to read PEM file " + sDir + "/missing.pem",
         "open " + sDir + "/missing.pem: No such file or directory"},
        {{{"sslca", sDir}}, "Unable to read PEM file " + sDir, "read " + sDir + ": Is a directory"},
        {{{"sslcapath", sDir + "/missing"}},
         "Unable to access directory " + sDir + "/missing",
         "stat " + sDir + "/missing: No such file or directory"},
        {{{"sslcapath", sDir + "/empty.txt"}}, sDir + "/empty.txt is not a directory", ""},
        {{{"sslcapath", sDir + "/nopem"}},
         "No .pem files found in directory " + sDir + "/nopem",
         ""},
        {{{"sslcapath", sDir + "/ca[dir"}},
         "Unable to read directory " + sDir + "/ca[dir",
         "syntax error in pattern"},
        // A device that never ends is refused, not read until memory runs out.
        {{{"sslca", "/dev/zero"}},
         "Unable to read PEM file /dev/zero",
         "read /dev/zero: file is larger than 8388608 bytes"},
    };
    for (const std::string sMode : {"REQUIRE", "VERIFY-FULL"}) {
        for (const Case& c : cases) {
            TestEnv t;
            auto kv = c.params;
            kv["sslmode"] = sMode;
            const CertCheckResult r = checkPeerCertificates(makeParams(kv), peerWith({"good"}),
                                                            named("localhost"), t.env);
            EXPECT_EQ(r.sCertStatus, "");
            EXPECT_EQ(test::message(r.err), c.sMessage);
            const size_t u = r.err.text().find("\nCaused by ");
            if (c.sCause.empty()) {
                EXPECT_EQ(u, std::string::npos) << r.err.text();
            } else {
                EXPECT_NE(r.err.text().find("\nCaused by " + c.sCause), std::string::npos)
                    << r.err.text();
            }
        }
    }
}

// A sslca file that yields no certificate, as OpenSSL's loader reads it, is
// an error that names it, at every mode; a certificate commented out before
// its BEGIN line is text, and the file's others alone are trusted.
TEST_F(CertVerify, CAFileWithoutCertificatesIsAnError) {
    auto root = readWholeFile(pki().rootCA(), 1 << 20);
    auto wrong = readWholeFile(pki().wrongCA(), 1 << 20);
    ASSERT_TRUE(root.ok() && wrong.ok());
    const Certificate rootCert = loadCert(pki().rootCA());
    unsigned char* pDER = nullptr;
    const int nDER = i2d_X509(rootCert.get(), &pDER);
    ASSERT_GT(nDER, 0);
    const std::string sDER(reinterpret_cast<const char*>(pDER), size_t(nDER));
    OPENSSL_free(pDER);
    std::string sCROnly = *root;
    std::ranges::replace(sCROnly, '\n', '\r');
    const std::pair<const char*, std::string> files[] = {
        {"empty", ""},
        {"der", sDER},
        {"text", "no certificates here\n"},
        {"cr-only", sCROnly},
        {"junk-block",
         "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\ntext\n"},
        {"commented", "#" + *root},
        {"disabled", "# disabled: " + *root},
    };
    for (const auto& [sName, sText] : files) {
        const std::string sPath = pki().dir() + "/none-" + sName + ".pem";
        std::ofstream(sPath, std::ios::binary) << sText;
        for (const char* sMode : {"REQUIRE", "VERIFY-FULL"}) {
            SCOPED_TRACE(std::string(sName) + " " + sMode);
            TestEnv t;
            const CertCheckResult r =
                checkPeerCertificates(makeParams({{"sslmode", sMode}, {"sslca", sPath}}),
                                      peerWith({"good"}), named("localhost"), t.env);
            EXPECT_EQ(r.sCertStatus, "");
            EXPECT_EQ(test::message(r.err), "Unable to read PEM file " + sPath);
            EXPECT_NE(r.err.text().find("\nCaused by the file holds no certificate"),
                      std::string::npos)
                << r.err.text();
        }
    }
    // Beside another CA's certificate, the one commented out is not trusted.
    for (const std::string& sOut : {"#" + *root, "# disabled: " + *root}) {
        const std::string sPath = pki().dir() + "/commented-beside.pem";
        std::ofstream(sPath) << sOut << *wrong;
        TestEnv t;
        const CertCheckResult r =
            checkPeerCertificates(makeParams({{"sslmode", "VERIFY-CA"}, {"sslca", sPath}}),
                                  peerWith({"good"}), named("localhost"), t.env);
        EXPECT_EQ(r.sCertStatus.substr(0, 6), "V,PR,D");
        EXPECT_TRUE(r.err.isError());
    }
}

// A TRUSTED CERTIFICATE block (openssl x509 -trustout) is a certificate with
// the trust openssl gives it for server authentication: each sslca file's
// verdict is `openssl verify -purpose sslserver`'s on the same files, and a
// bundle of such blocks trusted as the platform's roots too.
TEST_F(CertVerify, TrustedCertificateBlocksCarryTheirTrust) {
    struct Case {
        const char* sName;
        const char* sOptions;
        bool bTrusted;
    };
    const Case cases[] = {
        {"none", "-trustout", true},
        {"server", "-trustout -addtrust serverAuth", true},
        {"any", "-trustout -addtrust anyExtendedKeyUsage", true},
        {"client", "-trustout -addtrust clientAuth", false},
        {"reject", "-trustout -addreject serverAuth", false},
        {"both", "-trustout -addtrust serverAuth -addreject serverAuth", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sName);
        const std::string sPath = pki().dir() + "/trusted-" + c.sName + ".pem";
        const auto [sOut, nRC] = testing::runCommand("openssl x509 -in " + pki().rootCA() + " " +
                                                     c.sOptions + " -out " + sPath);
        ASSERT_EQ(nRC, 0) << sOut;
        const auto [sVerify, nVerify] = testing::runCommand(
            "openssl verify -purpose sslserver -CAfile " + sPath + " " + pki().cert("good"));
        EXPECT_EQ(nVerify == 0, c.bTrusted) << sVerify;
        TestEnv t;
        const CertCheckResult r =
            checkPeerCertificates(makeParams({{"sslmode", "VERIFY-CA"}, {"sslca", sPath}}),
                                  peerWith({"good"}), named("localhost"), t.env);
        EXPECT_EQ(r.err.ok(), c.bTrusted) << r.err.text();
        EXPECT_EQ(r.sCertStatus.substr(0, 4), c.bTrusted ? "V,PA" : "V,PR");
        if (!c.bTrusted) {
            EXPECT_NE(
                r.err.text().find("x509: certificate rejected (subject CN=Norvex Test Root CA)"),
                std::string::npos)
                << r.err.text();
        }
        // The same block among the platform's roots.
        TestEnv tRoots;
        PlatformRootsReading roots([&] { return std::vector<std::string>{sPath}; });
        tRoots.env.pRootsReading = &roots;
        const CertCheckResult rRoots =
            checkPeerCertificates(makeParams({{"sslmode", "VERIFY-CA"}}), peerWith({"good"}),
                                  named("localhost"), tRoots.env);
        EXPECT_EQ(rRoots.err.ok(), c.bTrusted) << rRoots.err.text();
    }
}

// The platform's roots are the process's work: a reading that a bound cuts
// short is kept as far as it went, never as if whole, and the next reading
// goes on from there (each piece read once); once whole, they are had at
// once. A file that cannot be read is skipped, as OpenSSL skips it.
TEST_F(CertVerify, APlatformRootsReadingCutShortIsContinued) {
    const test::BulkCAFile bulk(1000, test::BulkCAFile::Names::Distinct);
    const std::string sBulk = pki().dir() + "/roots-bulk.pem";
    ASSERT_TRUE(bulk.write(sBulk));
    const std::string sMissing = pki().dir() + "/roots-missing.pem";
    PlatformRootsReading roots([&] {
        return std::vector<std::string>{sBulk, sMissing, pki().rootCA()};
    });
    // 1000 certificates in pieces of 16, then the root's file in one.
    constexpr int PIECES = 1000 / 16 + 1 + 1;
    int nPieces = 0;
    for (int nCut : {5, 40}) {
        auto [ctx, cancel] = Context::background().withCancel();
        int n = 0;
        const PieceBound bound{&ctx, [&, &cancel = cancel] {
                                   ++nPieces;
                                   if (++n == nCut) cancel();
                               }};
        auto cut = roots.roots(bound);
        ASSERT_FALSE(cut.ok());
        EXPECT_TRUE(cut.error().is(ErrorKind::Cancelled)) << cut.error().text();
    }
    auto whole = roots.roots({nullptr, [&] { ++nPieces; }});
    ASSERT_TRUE(whole.ok()) << whole.error().text();
    EXPECT_EQ(nPieces, PIECES);
    EXPECT_EQ((*whole)->index.size(), 1001u);
    EXPECT_EQ((*whole)->asFiles, (std::vector<std::string>{sBulk, sMissing, pki().rootCA()}));
    EXPECT_EQ(test::messages((*whole)->errs),
              std::vector<std::string>{"Unable to read PEM file " + sMissing});
    EXPECT_TRUE((*whole)->emptiness().ok());
    auto again = roots.roots({nullptr, [&] { ++nPieces; }});
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *whole);
    EXPECT_EQ(nPieces, PIECES);
}

// A connect whose bound ends the platform roots' reading is refused for it
// only where the roots could change its verdict: a mode that verifies, with
// no sslca or sslcapath verifying the server. Elsewhere the system verifier
// fails with that error, and the next connect goes on with the reading.
TEST_F(CertVerify, RootsNotReadWithinTheBoundRefuseOnlyWhereTheyCount) {
    const test::BulkCAFile bulk(200, test::BulkCAFile::Names::Distinct);
    const std::string sBulk = pki().dir() + "/roots-bound.pem";
    ASSERT_TRUE(bulk.write(sBulk));
    struct Case {
        std::map<std::string, std::string> params;
        bool bAccepted;
        const char* sStatus;
    };
    const std::map<std::string, std::string> noRevocation = {{"sslcrl", "false"},
                                                             {"sslocsp", "false"}};
    auto with = [&](std::map<std::string, std::string> kv) {
        kv.insert(noRevocation.begin(), noRevocation.end());
        return kv;
    };
    const Case cases[] = {
        {with({{"sslmode", "REQUIRE"}}), true, "V,PU,DU,SR,CN,HY,RY,IY,FN,SA"},
        {with({{"sslmode", "VERIFY-FULL"}, {"sslca", pki().rootCA()}}), true,
         "V,PA,DU,SR,CY,HY,RY,IY,FY,SA"},
        {with({{"sslmode", "VERIFY-FULL"}, {"sslcapath", pki().rootDir()}}), true,
         "V,PU,DA,SR,CY,HY,RY,IY,FY,SA"},
        {with({{"sslmode", "VERIFY-CA"}}), false, ""},
        {with({{"sslmode", "VERIFY-FULL"}, {"sslca", pki().wrongCA()}}), false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params.at("sslmode") + " " + std::to_string(c.params.size()));
        auto [ctx, cancel] = Context::background().withCancel();
        // The roots' files are listed once the pools are read: the bound
        // ends there.
        PlatformRootsReading roots([&, &cancel = cancel] {
            cancel();
            return std::vector<std::string>{sBulk};
        });
        TestEnv t;
        t.env.pRootsReading = &roots;
        t.env.pCtx = &ctx;
        const CertCheckResult r = checkPeerCertificates(makeParams(c.params), peerWith({"good"}),
                                                        named("localhost"), t.env);
        EXPECT_EQ(r.err.ok(), c.bAccepted) << r.err.text();
        EXPECT_EQ(r.sCertStatus, c.sStatus);
        if (!c.bAccepted) {
            EXPECT_EQ(test::message(r.err), "Unable to parse trusted certificates");
            EXPECT_TRUE(r.err.is(ErrorKind::Cancelled)) << r.err.text();
        }
        // The next connect reads them whole.
        TestEnv tNext;
        tNext.env.pRootsReading = &roots;
        const CertCheckResult rNext = checkPeerCertificates(
            makeParams(c.params), peerWith({"good"}), named("localhost"), tNext.env);
        EXPECT_EQ(rNext.err.text().find("Unable to parse trusted certificates"), std::string::npos)
            << rNext.err.text();
        EXPECT_NE(rNext.sCertStatus, "");
    }
}

TEST_F(CertVerify, PEMParsingSkipsWhatIsNoCertificate) {
    auto root = readWholeFile(pki().rootCA(), 1 << 20);
    auto good = readWholeFile(pki().cert("good"), 1 << 20);
    ASSERT_TRUE(root.ok() && good.ok());
    const std::string sKey = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
    std::string sWithHeader = *root;
    sWithHeader.insert(sWithHeader.find('\n') + 1, "Proc-Type: 4,ENCRYPTED\n\n");
    const std::string sBroken = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
    const auto certs = test::certificatesOfPEM("junk\n" + sKey + sBroken + *root + sWithHeader +
                                               "between\n" + *good);
    ASSERT_EQ(certs.size(), 2u);
    EXPECT_EQ(certCommonName(certs[0].get()), "Norvex Test Root CA");
    EXPECT_EQ(certCommonName(certs[1].get()), "localhost");
    EXPECT_TRUE(test::certificatesOfPEM("").empty());
    EXPECT_TRUE(test::certificatesOfPEM("-----BEGIN ").empty());
}

TEST_F(CertVerify, DirectoryListingTakesLowerCasePemFilesInNameOrder) {
    const std::string sDir = pki().dir() + "/listing";
    ::mkdir(sDir.c_str(), 0700);
    for (const char* s : {"b.pem", "a.pem", "c.PEM", "d.pem.txt", ".hidden.pem"})
        std::ofstream(sDir + "/" + s) << "";
    ::mkdir((sDir + "/sub.pem").c_str(), 0700);
    auto files = listPEMFiles(sDir + "/");
    ASSERT_TRUE(files.ok()) << files.error().text();
    EXPECT_EQ(*files, (std::vector<std::string>{sDir + "/.hidden.pem", sDir + "/a.pem",
                                                sDir + "/b.pem", sDir + "/sub.pem"}));
}

TEST_F(CertVerify, DebugLinesTellWhatEachModeWouldDo) {
    TestEnv t;
    const ConParams params =
        makeParams({{"sslmode", "REQUIRE"}, {"sslca", pki().rootCA()}, {"log", "3"}});
    const std::string sLog = test::captureStdout([&] {
        const CertCheckResult r =
            checkPeerCertificates(params, peerWith({"wrongname"}), named("localhost"), t.env);
        EXPECT_TRUE(r.err.ok());
    });
    for (const std::string& s : std::vector<std::string>{
             "> enter checkCert addrDest=https:localhost/127.0.0.1:443",
             "ConnectionState.Version=0x0304 TLSv1.3 CipherSuite=0x1301 TLS_AES_128_GCM_SHA256",
             "state.PeerCertificates 1 of 1 which is the peer certificate",
             "getValidityProblems accepted certificate",
             "createCertPoolFromPEMFiles([" + pki().rootCA() + "]) accepted certificate",
             "createCertPoolFromPEMDirectory() is not available",
             "System verifier found 1 certificate problem(s): [" + noIssuer("CN=wrong.example") +
                 "]",
             "sslmode=VERIFY-CA would accept this connection",
             "Hostname localhost does not match any SANs",
             "checkCert: bVerifyFull=false = bVerifyCA=true && ( bMatchesHostName=false || "
             "bMatchesIPAddress=false ) && bStatusGood=true",
             "sslmode=VERIFY_FULL would reject this connection",
             "checkRevocationStatus: skip check because m_nSSLModeLevel != LEVEL_VERIFY_FULL",
             "sCertStatus=V,PA,DU,SR,CY,HN,RN,IN,FN,SA",
             "< leave checkCert",
         }) {
        EXPECT_NE(sLog.find(s), std::string::npos) << s << "\n" << sLog;
    }
    // With a DNS name in the certificate its common name is not consulted.
    EXPECT_EQ(sLog.find("Subject CN"), std::string::npos) << sLog;
}

// OpenSSL's host and address checks on the fixtures, as RFC 6125 has them.
TEST_F(CertVerify, NamesMatchAsRFC6125Says) {
    struct Case {
        const char* sCert;
        const char* sName;
        bool bMatch;
    };
    const Case cases[] = {
        {"good", "localhost", true},
        {"good", "LOCALHOST", true},
        {"good", "127.0.0.1", true},
        {"good", "localhostx", false},
        {"good", "127.0.0.10", false},
        {"iponly", "localhost", false},        // an address names no host
        {"iponly", "Norvex IP Server", true},  // without DNS names the CN serves
        {"iponly", "127.0.0.1", true},
        {"cnonly", "localhost", true},
        {"cnonly", "127.0.0.1", false},        // an address never meets the CN
        {"cn-other-san", "localhost", false},  // a DNS name present: the CN is ignored
        {"cn-other-san", "other.example", true},
        {"wildaddress", "localhost", false},
        {"wildaddress", "127.0.0.1", false},  // a wildcard never meets an address
        {"wildaddress", "x.0.0.1", true},
        {"barestar", "localhost", false},  // a bare "*" matches nothing
        {"barestar", "a", false},
        {"wildcard", "a.b.example", true},
        {"wildcard", "A.B.EXAMPLE", true},
        {"wildcard", "x.a.b.example", false},  // one label only
        {"wildcard", "b.example", false},
        {"wildcard", "foo.c.example", false},  // only a whole left-most label
        {"wildcard", "f.c.example", false},
    };
    for (const Case& c : cases) {
        const Certificate cert = loadCert(pki().cert(c.sCert));
        const NameMatch m = matchCertName(cert.get(), c.sName);
        EXPECT_EQ(m.bMatched, c.bMatch) << c.sCert << " " << c.sName;
    }
    const Certificate wildcard = loadCert(pki().cert("wildcard"));
    EXPECT_EQ(matchCertName(wildcard.get(), "a.b.example").sMatchedName, "*.b.example");
}

// Where PEM blocks lie, as OpenSSL's PEM reader finds them: each from a
// BEGIN line (at the start of a line, ending with "-----" but for trailing
// spaces) to the end of the first line after it that begins with
// "-----END ", cut short at the next BEGIN line; none without an end line.
TEST_F(CertVerify, PEMBlocksEndAtTheirFirstEndLine) {
    const std::string B = "-----BEGIN CERTIFICATE-----\n", E = "-----END CERTIFICATE-----\n";
    std::string sManyBegins;
    for (int i = 0; i < 1000; ++i) sManyBegins += "-----BEGIN A-----\n";
    struct Case {
        std::string sText;
        std::vector<std::string> asBlocks;
    };
    const Case cases[] = {
        {"", {}},
        {"-----BEGIN ", {}},
        {B + "QUJD\n" + E, {B + "QUJD\n" + E}},
        {"junk\n" + B + "QUJD\n" + E + "tail\n" + B + "REVG\n" + E,
         {B + "QUJD\n" + E, B + "REVG\n" + E}},
        {B + "QUJD\n", {}},
        // A BEGIN line before the end line is the block's (its "-" ends the
        // block's base64): the block is cut short there.
        {B + "QUJD\n" + B + "REVG\n" + E, {B + "QUJD\n" + B + "REVG\n" + E}},
        {B + "QUJD\n-----END CERTIFICATE-----", {B + "QUJD\n-----END CERTIFICATE-----"}},
        {B + "QUJD\r\n-----END CERTIFICATE-----\r\nafter",
         {B + "QUJD\r\n-----END CERTIFICATE-----\r\n"}},
        {B + "x-----END CERTIFICATE-----\n", {}},
        {B + E + "-----END X-----\n", {B + E}},
        {B + "-----END CERTIFICATE-----BEGIN X-----\n",
         {B + "-----END CERTIFICATE-----BEGIN X-----\n"}},
        {sManyBegins + "-----END A-----\n", {sManyBegins + "-----END A-----\n"}},
        // A BEGIN that does not open its line is text: a certificate
        // commented out stays out.
        {"#" + B + "QUJD\n" + E, {}},
        {"# disabled: " + B + "QUJD\n" + E, {}},
        {"junk " + B + "QUJD\n" + E, {}},
        // The BEGIN line's tail, and spaces after it.
        {"-----BEGIN CERTIFICATE\nQUJD\n" + E, {}},
        {"-----BEGIN CERTIFICATE----- \t\r\nQUJD\n" + E,
         {"-----BEGIN CERTIFICATE----- \t\r\nQUJD\n" + E}},
        // Lines end at LF alone: with CR line ends the text is one line.
        {"-----BEGIN CERTIFICATE-----\rQUJD\r-----END CERTIFICATE-----\r", {}},
        // A byte order mark at the start of each search for a BEGIN line
        // (the block keeps it), and nowhere else.
        {"\xef\xbb\xbf" + B + "QUJD\n" + E, {"\xef\xbb\xbf" + B + "QUJD\n" + E}},
        {B + "QUJD\n" + E + "\xef\xbb\xbf" + B + "REVG\n" + E,
         {B + "QUJD\n" + E, "\xef\xbb\xbf" + B + "REVG\n" + E}},
        {B + "QUJD\n" + E + "\n\xef\xbb\xbf" + B + "REVG\n" + E, {B + "QUJD\n" + E}},
        {"\xef\xbb\xbf\xef\xbb\xbf" + B + "QUJD\n" + E, {}},
        // Lines of at most 254 bytes: a BEGIN line may start a long line's second.
        {std::string(254, 'x') + B + "QUJD\n" + E, {B + "QUJD\n" + E}},
        {std::string(200, 'x') + B + "QUJD\n" + E, {}},
        // A NUL ends what is seen of a line; one that begins a line ends the text.
        {B.substr(0, B.size() - 1) + std::string("\0junk\n", 6) + "QUJD\n" + E,
         {B.substr(0, B.size() - 1) + std::string("\0junk\n", 6) + "QUJD\n" + E}},
        {B + "QUJD\n" + E + std::string("\0\n", 2) + B + "REVG\n" + E, {B + "QUJD\n" + E}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> asBlocks;
        for (std::string_view s : findPEMBlocks(c.sText)) asBlocks.emplace_back(s);
        EXPECT_EQ(asBlocks, c.asBlocks) << c.sText.substr(0, 200);
    }
}

// A certificate met again adds nothing: the platform's bundle and the
// hashed directory beside it hold the same roots.
TEST_F(CertVerify, ACertificateMetAgainIsKeptOnce) {
    auto root = readWholeFile(pki().rootCA(), 1 << 20);
    auto good = readWholeFile(pki().cert("good"), 1 << 20);
    ASSERT_TRUE(root.ok() && good.ok());
    CertIndex index;
    ASSERT_TRUE(index.addPEM(*root + *good + *root, {}).ok());
    ASSERT_TRUE(index.addPEM(*good, {}).ok());
    EXPECT_EQ(index.size(), 2u);
    const auto certs = test::certificatesOfPEM(*root + *root);
    ASSERT_EQ(certs.size(), 1u);
    EXPECT_EQ(certCommonName(certs[0].get()), "Norvex Test Root CA");
}

// A CA file of thousands of certificates, each a CA of its own name: a
// server certificate issued by the first, one in the middle or the last
// verifies, its chain ending at that one; one whose issuer the file does
// not hold does not.
TEST_F(CertVerify, ALargeCAFileTrustsEachOfItsCertificates) {
    constexpr size_t CERTS = 3000;
    const test::BulkCAFile bulk(CERTS, test::BulkCAFile::Names::Distinct);
    const std::string sPath = pki().dir() + "/bulk-distinct.pem";
    ASSERT_TRUE(bulk.write(sPath));
    auto pool = createCertPoolFromPEMFiles({sPath});
    ASSERT_TRUE(pool.ok() && pool->has_value()) << pool.error().text();
    EXPECT_EQ((*pool)->index.size(), CERTS);
    for (size_t i : {size_t(0), CERTS / 2, CERTS - 1}) {
        SCOPED_TRACE(i);
        const ServerCertProblems p =
            getServerCertProblems(&**pool, {adoptCertificate(bulk.server(i))});
        ASSERT_EQ(p.chains.size(), 1u) << test::errorTexts(p.errs);
        ASSERT_EQ(p.chains[0].size(), 2u);
        EXPECT_EQ(certCommonName(p.chains[0][1].get()), bulk.caName(i));
    }
    const ServerCertProblems p =
        getServerCertProblems(&**pool, {adoptCertificate(bulk.server(CERTS))});
    EXPECT_TRUE(p.chains.empty());
    EXPECT_EQ(messages(p.errs), std::vector<std::string>{noIssuer("CN=Norvex bulk server")});
}

// The ways of reading certificates in pieces, on texts of 3000
// certificates: a text read (and each certificate parsed), all parsed, and
// a verification that meets every certificate, all of the name of the
// server's certificate's issuer, none its issuer (the revocation signer's
// search meets them as it does).
struct PieceReading {
    const char* sWhat;
    std::function<Error(const PieceBound&)> fnRead;
    bool bTakesOpenSSL = true;  // its pieces run in sections
    // 3000 certificates of some 480 bytes: pieces of 16 certificates.
    int nPieces = 3000 / 16 + 1;
};
std::vector<PieceReading> pieceReadings() {
    static const test::BulkCAFile s_distinct(3000, test::BulkCAFile::Names::Distinct);
    static const test::BulkCAFile s_same(3000, test::BulkCAFile::Names::Same);
    static const CertIndex& s_index = []() -> const CertIndex& {
        static CertIndex index;
        EXPECT_TRUE(index.addPEM(s_same.pem(), {}).ok());
        return index;
    }();
    return {
        {"reading a text",
         [](const PieceBound& bound) {
             CertIndex index;
             return index.addPEM(s_distinct.pem(), bound).error();
         },
         false},
        // What a verification's look-up of a name does, over every one.
        {"meeting every certificate of a name",
         [](const PieceBound& bound) {
             MetCertificates met(s_index);
             static const Certificate s_server = adoptCertificate(s_same.server(0));
             int nMet = 0;
             Error err = met.forEachOfName(X509_get_issuer_name(s_server.get()), bound, [&](X509*) {
                 ++nMet;
                 return false;
             });
             if (!err) {
                 EXPECT_EQ(nMet, 3000);
             }
             return err;
         }},
        // Every one looked at as its issuer: OpenSSL asks twice in each
        // verification, the chain to a root and the partial chain.
        {"verifying against certificates of the issuer's name, none its issuer",
         [](const PieceBound& bound) {
             static const CertPool s_pool{CertIndex(s_index), false};
             static const Certificate s_stranger = adoptCertificate(s_same.server(0, true));
             VerifyEnv env;
             env.pCtx = bound.pCtx;
             env.fnAfterPiece = bound.fnAfterPiece;
             const ServerCertProblems p = getServerCertProblems(&s_pool, {s_stranger}, env);
             EXPECT_TRUE(p.chains.empty());
             if (p.errEnded) {
                 EXPECT_EQ(test::message(p.errEnded), "Unable to parse trusted certificates");
                 EXPECT_TRUE(p.errs.empty());
             } else {
                 EXPECT_EQ(messages(p.errs),
                           std::vector<std::string>{noIssuer("CN=Norvex bulk server")});
             }
             return p.errEnded;
         },
         true, 4 * (3000 / 16 + 1)},
    };
}

// A fork beside a long reading waits for one piece of it: after a piece,
// the fork's prepare step closes the gate at once (the reader has stepped
// out of its caller's section), and the reader goes no further until the
// fork is made. (Read in one section, the prepare step would wait for the
// whole text.) A reading that takes no OpenSSL waits for no fork: it reads
// to its end with the gate closed.
TEST_F(CertVerify, AForkBesideAReadingWaitsForOnePiece) {
    for (const PieceReading& reading : pieceReadings()) {
        SCOPED_TRACE(reading.sWhat);
        std::atomic<int> nPieces{0};
        std::atomic<bool> bStarted{false}, bSawClosed{false};
        PieceBound bound;
        bound.fnAfterPiece = [&] {
            if (++nPieces > 1) return;
            bStarted = true;
            EXPECT_TRUE(test::eventually([] { return forkGateClosed(); }));
            bSawClosed = true;
        };
        Error err;
        // From inside a section, as the check reads.
        std::thread reader([&] {
            ForkSafeSection section;
            err = reading.fnRead(bound);
        });
        ASSERT_TRUE(test::eventually([&] { return bStarted.load(); }));
        closeGateAndLockForFork();
        // The reader goes on from its first piece, to the gate.
        EXPECT_TRUE(test::eventually([&] { return bSawClosed.load(); }));
        const int nWhole = reading.nPieces;
        if (!reading.bTakesOpenSSL) {
            EXPECT_TRUE(test::eventually([&] { return nPieces == nWhole; }));
        }
        const int nAtFork = nPieces;
        unlockAndOpenGateAfterFork();
        reader.join();
        EXPECT_TRUE(err.ok()) << err.text();
        EXPECT_EQ(nAtFork, reading.bTakesOpenSSL ? 1 : nWhole);
        EXPECT_EQ(nPieces, nWhole);
    }
}

// A verification parses the pool's certificates as it meets them, in text
// order: of 3000 bearing the issuer's name, all sharing its key, the first
// issued the server's certificate as well as any, and anchors the chain, in
// one piece. (Every one used to be parsed first, 188 pieces.)
TEST_F(CertVerify, AVerificationParsesOnlyTheCertificatesItMeets) {
    const test::BulkCAFile same(3000, test::BulkCAFile::Names::Same);
    CertPool pool;
    ASSERT_TRUE(pool.index.addPEM(same.pem(), {}).ok());
    int nPieces = 0;
    VerifyEnv env;
    env.fnAfterPiece = [&] { ++nPieces; };
    const ServerCertProblems p =
        getServerCertProblems(&pool, {adoptCertificate(same.server(1500))}, env);
    ASSERT_EQ(p.chains.size(), 1u) << test::errorTexts(p.errs);
    ASSERT_EQ(p.chains[0].size(), 2u);
    const std::vector<Certificate> first =
        test::certificatesOfPEM(findPEMBlocks(same.pem()).front());
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(X509_cmp(p.chains[0][1].get(), first[0].get()), 0);
    EXPECT_EQ(nPieces, 1);
}

// Certificates for the issuer tables: a CA (basic constraints CA:TRUE) or
// a leaf, of its own key, signed with another, valid from days to days
// from now.
Certificate chainCert(const char* sSubject, const char* sIssuer, EVP_PKEY* pKey, EVP_PKEY* pSigner,
                      bool bCA, long nFromDays, long nToDays, long nSerial) {
    X509* p =
        test::newCertificate(sSubject, sIssuer, pKey, nSerial, nFromDays * 86400, nToDays * 86400);
    if (bCA) {
        X509V3_CTX ctx;
        X509V3_set_ctx(&ctx, nullptr, p, nullptr, nullptr, 0);
        X509_EXTENSION* pExt =
            X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "critical,CA:TRUE");
        X509_add_ext(p, pExt, -1);
        X509_EXTENSION_free(pExt);
    }
    X509_sign(p, pSigner, EVP_sha256());
    return adoptCertificate(p);
}

// What OpenSSL's verification makes of the pool as a trusted list, as the
// check asks it (a chain to a root, else a partial chain): the chain's
// certificates, or the error's text.
struct Reference {
    std::vector<Certificate> chain;
    std::string sError;
};
Reference referenceVerdict(const std::vector<Certificate>& pool, const Certificate& leaf) {
    Reference r;
    for (bool bPartial : {false, true}) {
        X509_STORE_CTX* ctx = X509_STORE_CTX_new();
        STACK_OF(X509)* pTrusted = sk_X509_new_null();
        for (const Certificate& cert : pool) sk_X509_push(pTrusted, cert.get());
        X509_STORE_CTX_init(ctx, nullptr, leaf.get(), nullptr);
        X509_STORE_CTX_set0_trusted_stack(ctx, pTrusted);
        X509_VERIFY_PARAM* pParam = X509_STORE_CTX_get0_param(ctx);
        X509_VERIFY_PARAM_set_time(pParam, std::time(nullptr));
        if (bPartial) X509_VERIFY_PARAM_set_flags(pParam, X509_V_FLAG_PARTIAL_CHAIN);
        X509_VERIFY_PARAM_set_purpose(pParam, X509_PURPOSE_SSL_SERVER);
        X509_VERIFY_PARAM_set_trust(pParam, X509_TRUST_SSL_SERVER);
        const bool bOk = X509_verify_cert(ctx) == 1;
        const int nError = X509_STORE_CTX_get_error(ctx);
        if (bOk) {
            r.sError.clear();
            STACK_OF(X509)* pChain = X509_STORE_CTX_get0_chain(ctx);
            for (int i = 0; i < sk_X509_num(pChain); ++i)
                r.chain.push_back(shareCertificate(sk_X509_value(pChain, i)));
        } else if (!bPartial) {
            r.sError = X509_verify_cert_error_string(nError);
        }
        X509_STORE_CTX_free(ctx);
        sk_X509_free(pTrusted);
        const bool bNoRoot = nError == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
                             nError == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT ||
                             nError == X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE ||
                             nError == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN ||
                             nError == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT;
        if (bOk || !bNoRoot) break;
    }
    ERR_clear_error();
    return r;
}

// The issuer a chain takes from the pool is the one OpenSSL takes from the
// pool as a trusted list, on pools where the first candidate is not the
// one: a candidate out of its dates gives way to one within them, and of
// candidates all out of their dates the one that ends last is taken; a
// candidate of another key is taken as OpenSSL takes it (the signature
// then fails, and no partial chain is sought); one of another kind of key
// is no candidate; a pool that holds the server's own certificate gives a
// partial chain.
TEST_F(CertVerify, TheChainTakesTheIssuerOpenSSLTakes) {
    using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
    const KeyPtr pKeyA(EVP_EC_gen("P-256"), &EVP_PKEY_free),
        pKeyB(EVP_EC_gen("P-256"), &EVP_PKEY_free), pKeyRSA(EVP_RSA_gen(2048), &EVP_PKEY_free),
        pKeyLeaf(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    EVP_PKEY* a = pKeyA.get();
    auto ca = [&](EVP_PKEY* pKey, long nFrom, long nTo, long nSerial) {
        return chainCert("Norvex issuer CA", "Norvex issuer CA", pKey, pKey, true, nFrom, nTo,
                         nSerial);
    };
    const Certificate leaf =
        chainCert("Norvex issuer leaf", "Norvex issuer CA", pKeyLeaf.get(), a, false, -1, 30, 99);
    struct Row {
        const char* sWhat;
        std::vector<Certificate> pool;
        bool bVerified;
    };
    const std::vector<Row> rows = {
        {"expired, then within its dates", {ca(a, -10, -1, 1), ca(a, -10, 30, 2)}, true},
        {"not yet valid, then within its dates", {ca(a, 1, 30, 1), ca(a, -10, 30, 2)}, true},
        {"all expired, the later end taken",
         {ca(a, -10, -5, 1), ca(a, -10, -2, 2), ca(a, -10, -3, 3)},
         false},
        {"another key first", {ca(pKeyB.get(), -10, 30, 1), ca(a, -10, 30, 2)}, false},
        {"another kind of key first", {ca(pKeyRSA.get(), -10, 30, 1), ca(a, -10, 30, 2)}, true},
        {"the server's own certificate", {leaf}, true},
        {"the server's own certificate after a candidate of another key",
         {ca(pKeyB.get(), -10, 30, 1), leaf},
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.sWhat);
        CertPool pool;
        for (const Certificate& cert : row.pool) pool.index.addCertificate(cert);
        const ServerCertProblems p = getServerCertProblems(&pool, {leaf});
        const Reference ref = referenceVerdict(row.pool, leaf);
        EXPECT_EQ(ref.sError.empty(), row.bVerified) << ref.sError;
        ASSERT_EQ(p.chains.size(), ref.sError.empty() ? 1u : 0u) << test::errorTexts(p.errs);
        if (p.chains.empty()) {
            ASSERT_EQ(p.errs.size(), 1u);
            EXPECT_TRUE(p.errs[0].text().find(ref.sError) != std::string::npos)
                << p.errs[0].text() << " / " << ref.sError;
            continue;
        }
        ASSERT_EQ(p.chains[0].size(), ref.chain.size());
        for (size_t i = 0; i < ref.chain.size(); ++i)
            EXPECT_EQ(X509_cmp(p.chains[0][i].get(), ref.chain[i].get()), 0) << i;
    }
}

// The bytes the heap holds for the program; 0 where the allocator keeps
// no such figures (a sanitizer's).
size_t heapInUse() {
    const struct mallinfo2 m = ::mallinfo2();
    return m.uordblks + m.hblkhd;
}

// A fork waits for no part of an index's freeing but its parsed
// certificates: the whole of its memory goes before its thread enters its
// caller's sections again. Here the thread frees the index from inside a
// section while a fork is being prepared; held at the gate on its way back
// in, it has left the heap as it was before the index was read.
TEST_F(CertVerify, AnIndexIsFreedWholeBeforeItsThreadEntersItsSectionsAgain) {
    if (heapInUse() == 0) GTEST_SKIP() << "this allocator keeps no figures of the heap";
    static const test::BulkCAFile s_certs(3000, test::BulkCAFile::Names::Distinct);
    const size_t uBefore = heapInUse();
    auto pIndex = std::make_unique<CertIndex>();
    ASSERT_TRUE(pIndex->addPEM(s_certs.pem(), {}).ok());
    // Some 1.4 MB of certificates, 300 KB of entries and their look-ups.
    ASSERT_GT(heapInUse(), uBefore + (1u << 20));
    std::atomic<bool> bInside{false};
    std::thread freeing([&] {
        ForkSafeSection section;
        bInside = true;
        while (!forkGateClosed()) std::this_thread::yield();
        pIndex.reset();
    });
    ASSERT_TRUE(test::eventually([&] { return bInside.load(); }));
    // Returns once the freeing thread has stepped out of its section.
    closeGateAndLockForFork();
    const bool bFreed = test::eventually([&] { return heapInUse() <= uBefore + (64u << 10); });
    const size_t uHeld = heapInUse() - std::min(heapInUse(), uBefore);
    unlockAndOpenGateAfterFork();
    freeing.join();
    EXPECT_TRUE(bFreed) << uHeld << " bytes still held at the gate";
}

// A self-signed CA certificate of about uBytes of DER (a comment of that
// length), in PEM.
std::string largeCertificatePEM(size_t uBytes, int nSerial) {
    EVP_PKEY* pKey = EVP_EC_gen("P-256");
    X509* p = X509_new();
    X509_set_version(p, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(p), nSerial);
    X509_gmtime_adj(X509_getm_notBefore(p), -86400);
    X509_gmtime_adj(X509_getm_notAfter(p), 86400);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(p), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Norvex large CA"), -1, -1,
                               0);
    X509_set_issuer_name(p, X509_get_subject_name(p));
    X509_set_pubkey(p, pKey);
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, p, p, nullptr, nullptr, 0);
    X509_EXTENSION* pExt =
        X509V3_EXT_conf_nid(nullptr, &ctx, NID_netscape_comment, std::string(uBytes, 'x').c_str());
    X509_add_ext(p, pExt, -1);
    X509_EXTENSION_free(pExt);
    X509_sign(p, pKey, EVP_sha256());
    BIO* pBio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(pBio, p);
    char* pc = nullptr;
    const long n = BIO_get_mem_data(pBio, &pc);
    std::string sPEM(pc, size_t(n));
    BIO_free(pBio);
    X509_free(p);
    EVP_PKEY_free(pKey);
    return sPEM;
}

// A piece ends at 64 KB of certificates as well as at 16: 40 certificates
// of some 20,000 bytes of DER go four to a piece to be parsed (three take
// 60,000 bytes, under 65,536; the fourth passes it), ten pieces; their PEM
// blocks of some 27,000 bytes three to a piece to be read, fourteen.
TEST_F(CertVerify, APieceEndsAtSixtyFourKilobytesOfCertificates) {
    std::string sText;
    for (int i = 0; i < 40; ++i) sText += largeCertificatePEM(19900, i + 1);
    CertIndex index;
    int nPieces = 0;
    const PieceBound bound{nullptr, [&] { ++nPieces; }};
    auto nCerts = index.addPEM(sText, bound);
    ASSERT_TRUE(nCerts.ok());
    EXPECT_EQ(*nCerts, 40u);
    EXPECT_EQ(nPieces, 14);
    // Parsed as a verification meets them: all bear one name.
    nPieces = 0;
    const std::vector<Certificate> first = test::certificatesOfPEM(largeCertificatePEM(100, 41));
    ASSERT_EQ(first.size(), 1u);
    MetCertificates met(index);
    int nMet = 0;
    ASSERT_TRUE(met.forEachOfName(X509_get_subject_name(first[0].get()), bound,
                                  [&](X509*) {
                                      ++nMet;
                                      return false;
                                  })
                    .ok());
    EXPECT_EQ(nMet, 40);
    EXPECT_EQ(nPieces, 10);
}

// A PEM block over 256 KB is no certificate (real ones take a few KB): one
// of some 250 KB is read, one of some 270 KB skipped.
TEST_F(CertVerify, ABlockOverTwoHundredFiftySixKilobytesIsNoCertificate) {
    const std::string sUnder = largeCertificatePEM(182000, 1);
    const std::string sOver = largeCertificatePEM(198000, 2);
    ASSERT_LT(sUnder.size(), 256u * 1024);
    ASSERT_GT(sOver.size(), 256u * 1024);
    EXPECT_EQ(test::certificatesOfPEM(sUnder).size(), 1u);
    EXPECT_EQ(test::certificatesOfPEM(sOver).size(), 0u);
    EXPECT_EQ(test::certificatesOfPEM(sOver + sUnder).size(), 1u);
}

// A reading ends before its next piece once its context has: cancelled
// after the third piece, it read three; past its deadline, none. Through a
// pool, the context's error is the cause of the file's.
TEST_F(CertVerify, AReadingEndsWithItsContext) {
    for (const PieceReading& reading : pieceReadings()) {
        SCOPED_TRACE(reading.sWhat);
        auto [ctx, cancel] = Context::background().withCancel();
        int nPieces = 0;
        PieceBound bound{&ctx, [&, &cancel = cancel] {
                             if (++nPieces == 3) cancel();
                         }};
        const Error err = reading.fnRead(bound);
        EXPECT_TRUE(err.is(ErrorKind::Cancelled)) << err.text();
        EXPECT_EQ(nPieces, 3);
        auto [ctxPast, cancelPast] = Context::background().withTimeout({});
        nPieces = 0;
        bound.pCtx = &ctxPast;
        const Error errPast = reading.fnRead(bound);
        EXPECT_TRUE(errPast.is(ErrorKind::Deadline)) << errPast.text();
        EXPECT_EQ(nPieces, 0);
        cancelPast();
    }
    const std::string sPath = pki().dir() + "/bulk-deadline.pem";
    ASSERT_TRUE(test::BulkCAFile(100, test::BulkCAFile::Names::Distinct).write(sPath));
    auto [ctx, cancel] = Context::background().withTimeout({});
    auto pool = createCertPoolFromPEMFiles({sPath}, &ctx);
    ASSERT_FALSE(pool.ok());
    EXPECT_EQ(test::message(pool.error()), "Unable to read PEM file " + sPath);
    EXPECT_TRUE(pool.error().is(ErrorKind::Deadline)) << pool.error().text();
    cancel();
}

}  // namespace
}  // namespace norvex
