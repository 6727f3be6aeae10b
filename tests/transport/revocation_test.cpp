#include "transport/Revocation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>

#include "support/BulkCAFile.h"
#include "support/CrlCacheTestAccess.h"
#include "support/LoopbackServer.h"
#include "support/RevocationRows.h"
#include "transport/CertVerify.h"
#include "transport/CrlCache.h"
#include "verify_support.h"

namespace norvex {
namespace {

using test::loadCert;
using test::makeParams;
using test::message;
using test::messages;
using test::serialOfPEM;
using test::TestEnv;
using test::TestPki;

class Revocation : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(pki().ok()) << pki().error(); }
    static TestPki& pki() { return TestPki::get(); }
    static VerifiedChain chain(const std::string& sCase) {
        return {loadCert(pki().cert(sCase)), loadCert(pki().rootCA())};
    }
    static ConParams params(std::map<std::string, std::string> kv = {}) {
        kv.emplace("sslmode", "VERIFY-FULL");
        return makeParams(kv);
    }
    static size_t count(const std::string& sPath) { return pki().server().requestCount(sPath); }
    static std::string url(const std::string& sPath) { return pki().server().url(sPath); }
};

// A clock that tests move by hand.
struct ManualClock {
    WallTime t = wallNow();
    std::function<WallTime()> fn() {
        return [this] { return t; };
    }
};

TEST_F(Revocation, OnlyVerifyFullLooks) {
    TestEnv t;
    const size_t n = count("/root.crl") + count("/ocsp");
    const RevocationStatus r =
        checkRevocationStatus(params({{"sslmode", "VERIFY-CA"}}), {chain("revoked")}, t.env);
    EXPECT_TRUE(r.bStatusGood);
    EXPECT_TRUE(r.errs.empty());
    EXPECT_EQ(count("/root.crl") + count("/ocsp"), n);
}

TEST_F(Revocation, BothSwitchesOffAskNobody) {
    TestEnv t;
    const size_t n = count("/root.crl") + count("/ocsp");
    const RevocationStatus r = checkRevocationStatus(
        params({{"sslcrl", "false"}, {"sslocsp", "false"}}), {chain("revoked")}, t.env);
    EXPECT_TRUE(r.bStatusGood);
    EXPECT_TRUE(r.errs.empty());
    EXPECT_EQ(count("/root.crl") + count("/ocsp"), n);
}

TEST_F(Revocation, GoodCertificateAccepted) {
    TestEnv t;
    const RevocationStatus r = checkRevocationStatus(params(), {chain("good")}, t.env);
    EXPECT_TRUE(r.bStatusGood);
    EXPECT_TRUE(r.errs.empty()) << test::errorTexts(r.errs);
}

TEST_F(Revocation, RevokedByCRLAlwaysRejects) {
    for (const char* sCRC : {"ALLOW", "REQUIRE"}) {
        TestEnv t;
        const RevocationStatus r =
            checkRevocationStatus(params({{"sslcrc", sCRC}}), {chain("revoked")}, t.env);
        EXPECT_FALSE(r.bStatusGood) << sCRC;
        EXPECT_EQ(messages(r.errs), std::vector<std::string>{"Certificate has been revoked by CRL"})
            << sCRC;
    }
}

TEST_F(Revocation, RevokedByOCSPAlwaysRejects) {
    TestEnv t;
    const RevocationStatus r =
        checkRevocationStatus(params({{"sslcrl", "false"}}), {chain("revoked")}, t.env);
    EXPECT_FALSE(r.bStatusGood);
    EXPECT_EQ(messages(r.errs), std::vector<std::string>{"Certificate has been revoked by OCSP"});
}

TEST_F(Revocation, OutdatedListIsAFailureToCheck) {
    ManualClock clock;
    clock.t += std::chrono::hours(24 * 31);  // past the list's next update
    TestEnv t(clock.fn());
    auto [bSoft, errSoft] = verifyCRL(params(), chain("good"), t.env);
    EXPECT_TRUE(bSoft);
    EXPECT_EQ(message(errSoft), "Revocation list is outdated");
    auto [bHard, errHard] = verifyCRL(params({{"sslcrc", "REQUIRE"}}), chain("good"), t.env);
    EXPECT_FALSE(bHard);
    EXPECT_EQ(message(errHard), "Revocation list is outdated");
}

TEST_F(Revocation, ListIsCachedForSixtySeconds) {
    ManualClock clock;
    TestEnv t(clock.fn());
    const size_t n = count("/root.crl");
    EXPECT_TRUE(verifyCRL(params(), chain("good"), t.env).first);
    EXPECT_EQ(count("/root.crl"), n + 1);
    clock.t += std::chrono::seconds(59);
    EXPECT_TRUE(verifyCRL(params(), chain("good"), t.env).first);
    EXPECT_EQ(count("/root.crl"), n + 1);
    clock.t += std::chrono::seconds(2);
    EXPECT_TRUE(verifyCRL(params(), chain("good"), t.env).first);
    EXPECT_EQ(count("/root.crl"), n + 2);
    EXPECT_EQ(CrlCacheTestAccess::size(t.cache), 1u);
}

TEST_F(Revocation, CacheExpiresEntriesByItsOwnClock) {
    ManualClock clock;
    crlCache cache(clock.fn());
    auto list = parseRevocationListDER(test::readBytes(pki().path("root.crl")));
    ASSERT_TRUE(list.ok());
    cache.addToCache("u1", *list, std::chrono::seconds(60));
    clock.t += std::chrono::seconds(30);
    cache.addToCache("u2", *list, std::chrono::seconds(60));
    EXPECT_EQ(cache.readCache("u1"), *list);
    clock.t += std::chrono::seconds(31);
    EXPECT_EQ(cache.readCache("u1"), nullptr);
    EXPECT_EQ(cache.readCache("u2"), *list);
    EXPECT_EQ(CrlCacheTestAccess::size(cache), 1u);
    // A new list replaces the old one for the same URL, with a new lifetime.
    cache.addToCache("u2", *list, std::chrono::seconds(60));
    clock.t += std::chrono::seconds(59);
    EXPECT_EQ(cache.readCache("u2"), *list);
}

// A certificate trusted directly has no issuer in its chain: the issuer that
// signed its list is found in the CA directory or the CA file.
TEST_F(Revocation, ListSignedByACertificateOfTheCADirectory) {
    const VerifiedChain alone = {loadCert(pki().cert("good"))};
    TestEnv t;
    auto [bWithout, errWithout] = verifyCRL(params({{"sslcrc", "REQUIRE"}}), alone, t.env);
    EXPECT_FALSE(bWithout);
    EXPECT_EQ(message(errWithout), "Unable to verify revocation list signature");
    EXPECT_NE(errWithout.text().find("\nCaused by Unable to verify revocation list signature"),
              std::string::npos);

    auto [bWith, errWith] = verifyCRL(params({{"sslcapath", pki().rootDir()}}), alone, t.env);
    EXPECT_TRUE(bWith);
    EXPECT_TRUE(errWith.ok()) << errWith.text();

    // The same list, through the CA file.
    TestEnv tFile;
    auto [bFile, errFile] = verifyCRL(params({{"sslca", pki().rootCA()}}), alone, tFile.env);
    EXPECT_TRUE(bFile);
    EXPECT_TRUE(errFile.ok()) << errFile.text();
}

// The list at a distribution point serves only when the certificate's own
// issuer signed it: the list of another trusted CA, or of a CA that bears the
// issuer's name with a key of its own, never passes a revoked certificate,
// and is not cached.
TEST_F(Revocation, ListOfAnotherCANeverServes) {
    struct Case {
        const char* pszName;
        std::string sCase;        // the certificate
        std::string sServedList;  // the list the distribution point gives; empty: its own
        std::map<std::string, std::string> trust;  // where the list's signer is found
        std::string sCause;
    };
    const Case cases[] = {
        {"CRL signer's list, CA directory",
         "otherdp",
         "",
         {{"sslcapath", pki().crlSignerDir()}},
         "is not the certificate's issuer"},
        {"CRL signer's list, CA file",
         "otherdp",
         "",
         {{"sslca", pki().crlSignerDir() + "/signer.pem"}},
         "is not the certificate's issuer"},
        {"wrong CA's list for a revoked certificate",
         "revoked",
         "wrong.crl",
         {{"sslca", pki().wrongCA()}},
         "is not the certificate's issuer"},
        {"twin root's list for a revoked certificate",
         "revoked",
         "twin.crl",
         {{"sslcapath", pki().twinDir()}},
         "Unable to verify revocation list signature"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        for (const char* sCRC : {"ALLOW", "REQUIRE"}) {
            TestEnv t;
            int nFetches = 0;
            if (!c.sServedList.empty()) {
                t.env.fnFetch = [&](auto&&...) {
                    ++nFetches;
                    HttpResponse r;
                    r.nRespCode = 200;
                    r.abyRespBody = test::readBytes(pki().path(c.sServedList));
                    return r;
                };
            }
            auto kv = c.trust;
            kv.emplace("sslcrc", sCRC);
            for (int n = 0; n < 2; ++n) {
                auto [bOK, err] = verifyCRL(params(kv), chain(c.sCase), t.env);
                EXPECT_EQ(bOK, std::string(sCRC) == "ALLOW");
                EXPECT_EQ(message(err), "Unable to verify revocation list signature");
                EXPECT_NE(err.text().find(c.sCause), std::string::npos) << err.text();
            }
            EXPECT_EQ(CrlCacheTestAccess::size(t.cache), 0u);
            if (!c.sServedList.empty()) {
                EXPECT_EQ(nFetches, 2);
            }
        }
    }
}

// A list signed by the certificate's issuer but without a next-update time
// counts as outdated.
TEST_F(Revocation, ListWithoutNextUpdateIsOutdated) {
    TestPki::ListSpec spec;
    spec.nNextOffset = std::nullopt;
    const std::vector<uint8_t> abyList = pki().signedList(spec);
    ASSERT_FALSE(abyList.empty());
    auto parsed = parseRevocationListDER(abyList);
    ASSERT_TRUE(parsed.ok()) << parsed.error().text();
    ASSERT_EQ((*parsed)->nextUpdate(), nullptr);
    for (const char* sCRC : {"ALLOW", "REQUIRE"}) {
        TestEnv t;
        t.env.fnFetch = [&](auto&&...) {
            HttpResponse r;
            r.nRespCode = 200;
            r.abyRespBody = abyList;
            return r;
        };
        auto [bOK, err] = verifyCRL(params({{"sslcrc", sCRC}}), chain("good"), t.env);
        EXPECT_EQ(bOK, std::string(sCRC) == "ALLOW");
        EXPECT_EQ(message(err), "Revocation list is outdated");
    }
}

// Serves the bytes at every URL of the check.
void serve(TestEnv& t, std::vector<uint8_t> aby) {
    t.env.fnFetch = [aby = std::move(aby)](auto&&...) {
        HttpResponse r;
        r.nRespCode = 200;
        r.abyRespBody = aby;
        return r;
    };
}

// Serves each URL's bytes, a URL without bytes answering 404; counts the fetches.
struct ServedLists {
    std::map<std::string, std::vector<uint8_t>> lists;
    std::map<std::string, int> fetches;
    void serveIn(TestEnv& t) {
        t.env.fnFetch = [this](const ConParams&, const std::string&, const std::string& sURL,
                               auto&&...) {
            ++fetches[sURL];
            HttpResponse r;
            const auto it = lists.find(sURL);
            r.nRespCode = it == lists.end() ? 404 : 200;
            if (it != lists.end()) r.abyRespBody = it->second;
            return r;
        };
    }
};

// A server certificate of the root for localhost issued at first use, its CRL
// distribution points those of sCDP and the configuration sections behind it.
VerifiedChain issued(const std::string& sName, const std::string& sCDP,
                     const std::string& sSections = "") {
    static std::set<std::string> s_issued;
    TestPki& pki = TestPki::get();
    if (s_issued.insert(sName).second) {
        TestPki::Case c{sName, "localhost", "DNS:localhost", sCDP, ""};
        c.sSections = sSections;
        EXPECT_TRUE(pki.issue(c)) << pki.error();
    }
    return {loadCert(pki.cert(sName)), loadCert(pki.rootCA())};
}

// The list's issuing distribution point, critical, with these lines.
TestPki::ListSpec withPoint(const std::string& sLines, const std::string& sSections = "") {
    TestPki::ListSpec spec;
    spec.sExtensions = "issuingDistributionPoint = critical,@idp\n";
    spec.sSections = "[ idp ]\n" + sLines + "\n" + sSections;
    return spec;
}

// Whatever a list of the certificate's issuer says of itself (its scope, its
// reasons, a delta indicator, its dates, critical extensions), a certificate
// it names is revoked, under ALLOW and REQUIRE, and the error names its URL.
// Where it does not name the certificate, it speaks for it only when
// complete, current and of its scope (RFC 5280 6.3.3), its issuing
// distribution point naming the point it was read from by any name form;
// otherwise it is a list not had: a soft failure under ALLOW, a refusal
// under REQUIRE whose cause says why. Each case is met a second time from
// the cache, as another certificate of the same point left the list there.
// The certificates are server certificates, or CA certificates under the
// root (bCA) for the partitions by kind.
TEST_F(Revocation, AListNamingTheCertificateRevokesItAndSpeaksOnlyWhereItsScopeSays) {
    const std::string sURL = url("/dirpoint.crl");
    // One distribution point, named by a URI and a directory name.
    const std::string sCDP = "dp";
    const std::string sSections =
        "[ dp ]\nfullname = URI:" + sURL + ", dirName:dp_dir\n[ dp_dir ]\nCN = Norvex Part 1\n";
    const VerifiedChain named = issued("dirpoint", sCDP, sSections);
    const VerifiedChain other = issued("dirpoint-other", sCDP, sSections);
    const std::string sNamed = pki().serial("dirpoint");
    // CA certificates of the same point (by its URI).
    for (const char* sCA : {"dirpoint-ca", "dirpoint-ca-other"})
        ASSERT_TRUE(pki().issueIntermediate(sCA, "root", "URI:" + sURL, "", false))
            << pki().error();
    const VerifiedChain namedCA = {loadCert(pki().path("dirpoint-ca.pem")),
                                   loadCert(pki().rootCA())};
    const VerifiedChain otherCA = {loadCert(pki().path("dirpoint-ca-other.pem")),
                                   loadCert(pki().rootCA())};
    const std::string sNamedCA = serialOfPEM(pki().path("dirpoint-ca.pem"));
    auto dirName = [](const std::string& sCN) {
        return withPoint("fullname = dirName:idp_dir", "[ idp_dir ]\nCN = " + sCN + "\n");
    };
    auto extensions = [](const std::string& sLines) {
        TestPki::ListSpec spec;
        spec.sExtensions = sLines;
        return spec;
    };
    struct Case {
        const char* sWhat;
        TestPki::ListSpec spec;
        std::string sMessage;  // for a certificate it does not name; empty: it speaks
        std::string sCause;
        bool bCA = false;
        TestPki::ListEntry first = {"7777"};  // an entry before the certificate's
    };
    const std::string sUse = "Unable to use revocation list from URL " + sURL;
    TestPki::ListSpec thisAhead, noNext;
    thisAhead.nThisOffset = 86400;
    noNext.nNextOffset = std::nullopt;
    const Case cases[] = {
        {"a complete list", {}, "", ""},
        {"its point by URI", withPoint("fullname = URI:" + sURL), "", ""},
        {"its point by directory name", dirName("Norvex Part 1"), "", ""},
        {"an indirect list", withPoint("indirectCRL = TRUE"), "", ""},
        {"end-entity certificates only", withPoint("onlyuser = TRUE"), "", ""},
        {"another point by directory name", dirName("Norvex Part 2"), sUse,
         "does not name the distribution point it was read from"},
        {"another point by URI", withPoint("fullname = URI:" + url("/part2.crl")), sUse,
         "does not name the distribution point it was read from"},
        {"some reasons only", withPoint("onlysomereasons = keyCompromise"), sUse,
         "The revocation list covers only some revocation reasons"},
        {"CA certificates only", withPoint("onlyCA = TRUE"), sUse,
         "covers only CA certificates, and the certificate is no CA"},
        {"attribute certificates only", withPoint("onlyAA = TRUE"), sUse,
         "covers only attribute certificates"},
        {"a delta list", extensions("deltaCRL = critical,DER:02:01:01\n"), sUse,
         "is a delta list, not a complete one"},
        {"an unknown critical extension", extensions("1.2.3.4 = critical,DER:05:00\n"), sUse,
         "has a critical extension 1.2.3.4 that is not understood"},
        {"a thisUpdate a day ahead", thisAhead, sUse, "is not valid yet"},
        {"no nextUpdate", noNext, "Revocation list is outdated", "has NextUpdate=not present"},
        {"an unknown extension not critical", extensions("1.2.3.4 = DER:05:00\n"), "", ""},
        {"an entry's critical certificate issuer, the list's issuer",
         {},
         "",
         "",
         false,
         {"7777", "", "Norvex Test Root CA"}},
        {"an entry's unknown critical extension",
         {},
         sUse,
         "has an entry with a critical extension 1.2.3.5 that is not understood",
         false,
         {"7777", "1.2.3.5 = critical,DER:05:00\n"}},
        {"end-entity certificates only, for a CA", withPoint("onlyuser = TRUE"), sUse,
         "covers only end-entity certificates, and the certificate is a CA", true},
        {"CA certificates only, for a CA", withPoint("onlyCA = TRUE"), "", "", true},
        {"its point by URI, for a CA", withPoint("fullname = URI:" + sURL), "", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sWhat);
        TestPki::ListSpec spec = c.spec;
        spec.entries = {c.first, {c.bCA ? sNamedCA : sNamed}};
        ServedLists served;
        served.lists[sURL] = pki().signedList(spec);
        ASSERT_FALSE(served.lists[sURL].empty());
        for (const char* sCRC : {"ALLOW", "REQUIRE"}) {
            SCOPED_TRACE(sCRC);
            TestEnv t;
            served.serveIn(t);
            served.fetches.clear();
            const bool bSoft = std::string(sCRC) == "ALLOW";
            for (int nTime = 0; nTime < 2; ++nTime) {
                SCOPED_TRACE(nTime ? "from the cache" : "downloaded");
                auto [bOther, errOther] =
                    verifyCRL(params({{"sslcrc", sCRC}}), c.bCA ? otherCA : other, t.env);
                if (c.sMessage.empty()) {
                    EXPECT_TRUE(bOther);
                    EXPECT_TRUE(errOther.ok()) << errOther.text();
                } else {
                    EXPECT_EQ(bOther, bSoft);
                    EXPECT_EQ(message(errOther), c.sMessage) << errOther.text();
                    EXPECT_NE(errOther.text().find(c.sCause), std::string::npos) << errOther.text();
                }
                auto [bNamed, errNamed] =
                    verifyCRL(params({{"sslcrc", sCRC}}), c.bCA ? namedCA : named, t.env);
                EXPECT_FALSE(bNamed);
                EXPECT_EQ(message(errNamed), "Certificate has been revoked by CRL");
                EXPECT_NE(errNamed.text().find("\nCaused by The revocation list from URL " + sURL +
                                               " lists the certificate"),
                          std::string::npos)
                    << errNamed.text();
            }
            EXPECT_EQ(served.fetches[sURL], 1);
        }
    }
}

// A list speaks only at the point its issuing distribution point names: the
// same list served at both points of a certificate is set aside at the first
// and speaks at the second, which it names.
TEST_F(Revocation, AListSpeaksAtThePointItsIssuingDistributionPointNames) {
    TestPki::ListSpec spec = withPoint("fullname = URI:" + url("/other.crl"));
    spec.entries = {{"7777"}};
    TestEnv t;
    serve(t, pki().signedList(spec));
    auto [bOK, err] = verifyCRL(params({{"sslcrc", "REQUIRE"}}), chain("twodp"), t.env);
    EXPECT_TRUE(bOK);
    EXPECT_TRUE(err.ok()) << err.text();
    auto [bFirst, errFirst] = verifyCRL(params({{"sslcrc", "REQUIRE"}}), chain("good"), t.env);
    EXPECT_FALSE(bFirst);
    EXPECT_EQ(message(errFirst), "Unable to use revocation list from URL " + url("/root.crl"));
}

// An issuing distribution point names the certificate's point by a directory
// name written otherwise, or by a name relative to the list's issuer
// (RevocationRows.h): each row judged as openssl verify -crl_check judges the
// same list, a list that speaks passing the certificate under REQUIRE, one
// set aside refusing it, saying why.
TEST_F(Revocation, AnIssuingDistributionPointIsComparedByName) {
    const std::string sURL = url("/pointname.crl");
    const VerifiedChain named = issued("pointname", "dp", test::namedPointSections(sURL));
    size_t nRow = 0;
    for (const test::PointNameRow& row : test::pointNameRows()) {
        SCOPED_TRACE(row.sWhat);
        const std::vector<uint8_t> abyList = test::pointNameList(pki(), row);
        ASSERT_FALSE(abyList.empty());
        EXPECT_EQ(test::opensslVerdict(pki(), pki().cert("pointname"), abyList,
                                       "pointname-" + std::to_string(nRow++)),
                  row.verdict);
        TestEnv t;
        serve(t, abyList);
        auto [bOK, err] = verifyCRL(params({{"sslcrc", "REQUIRE"}}), named, t.env);
        EXPECT_EQ(bOK, row.verdict == test::ListVerdict::Passes);
        if (row.verdict == test::ListVerdict::Passes) {
            EXPECT_TRUE(err.ok()) << err.text();
        } else {
            EXPECT_NE(err.text().find("does not name the distribution point it was read from"),
                      std::string::npos)
                << err.text();
        }
    }
}

// The lists of a certificate's distribution points add up their reasons: a
// list for keyCompromise only at one point and a complete list at the other,
// in either order, pass a certificate neither names under REQUIRE and revoke
// one the complete list names under ALLOW. A point's own reasons field limits
// what its list covers. Reading stops once the lists cover every reason.
TEST_F(Revocation, TheListsOfEveryPointAddUpTheirReasons) {
    const std::string sA = url("/reasons-a.crl"), sB = url("/reasons-b.crl");
    const VerifiedChain twoPoints =
        issued("twopoints", "dpa, dpb",
               "[ dpa ]\nfullname = URI:" + sA + "\n[ dpb ]\nfullname = URI:" + sB + "\n");
    const VerifiedChain keyPoint =
        issued("keypoint", "dpa, dpb",
               "[ dpa ]\nfullname = URI:" + sA +
                   "\nreasons = keyCompromise\n[ dpb ]\nfullname = URI:" + sB + "\n");
    const std::string sTwo = pki().serial("twopoints"), sKey = pki().serial("keypoint");
    // A list of sURL's point for these reasons (empty: all), naming sSerial when given.
    auto list = [&](const std::string& sURL, const std::string& sReasons,
                    const std::string& sSerial) {
        TestPki::ListSpec spec = withPoint(
            "fullname = URI:" + sURL + (sReasons.empty() ? "" : "\nonlysomereasons = " + sReasons));
        spec.entries = {{"7777"}};
        if (!sSerial.empty()) spec.entries.push_back({sSerial});
        std::vector<uint8_t> aby = pki().signedList(spec);
        EXPECT_FALSE(aby.empty()) << sReasons;
        return aby;
    };
    const std::string sOthers =
        "CACompromise, affiliationChanged, superseded, cessationOfOperation, certificateHold, "
        "privilegeWithdrawn, AACompromise";
    struct Case {
        const char* sWhat;
        const VerifiedChain* pChain;
        std::string sReasonsA, sSerialA, sReasonsB, sSerialB;  // "-": no list (404)
        const char* sCRC;
        bool bGood;
        std::string sMessage;
        std::vector<std::string> asCauses;
        std::vector<int> anFetches;  // of A and B
    };
    const std::string sUseA = "Unable to use revocation list from URL " + sA;
    const Case cases[] = {
        {"keyCompromise, then complete naming it",
         &twoPoints,
         "keyCompromise",
         "",
         "",
         sTwo,
         "ALLOW",
         false,
         "Certificate has been revoked by CRL",
         {sB},
         {1, 1}},
        {"keyCompromise, then complete",
         &twoPoints,
         "keyCompromise",
         "",
         "",
         "",
         "REQUIRE",
         true,
         "",
         {},
         {1, 1}},
        {"complete, then keyCompromise",
         &twoPoints,
         "",
         "",
         "keyCompromise",
         "",
         "REQUIRE",
         true,
         "",
         {},
         {1, 0}},
        {"complete naming it, then keyCompromise",
         &twoPoints,
         "",
         sTwo,
         "keyCompromise",
         "",
         "ALLOW",
         false,
         "Certificate has been revoked by CRL",
         {sA},
         {1, 0}},
        {"keyCompromise, then the other reasons",
         &twoPoints,
         "keyCompromise",
         "",
         sOthers,
         "",
         "REQUIRE",
         true,
         "",
         {},
         {1, 1}},
        {"keyCompromise twice",
         &twoPoints,
         "keyCompromise",
         "",
         "keyCompromise",
         "",
         "REQUIRE",
         false,
         sUseA,
         {"covers only some revocation reasons",
          "Followed by Unable to use revocation list from URL " + sB},
         {1, 1}},
        {"keyCompromise, then none",
         &twoPoints,
         "keyCompromise",
         "",
         "-",
         "",
         "ALLOW",
         true,
         sUseA,
         {"covers only some revocation reasons",
          "Followed by Unable to download revocation list from URL " + sB},
         {1, 1}},
        {"a keyCompromise point's complete list, then none",
         &keyPoint,
         "",
         "",
         "-",
         "",
         "REQUIRE",
         false,
         sUseA,
         {"The distribution point covers only some revocation reasons"},
         {1, 1}},
        {"a keyCompromise point's complete list, then complete",
         &keyPoint,
         "",
         "",
         "",
         "",
         "REQUIRE",
         true,
         "",
         {},
         {1, 1}},
        {"a keyCompromise point's complete list naming it",
         &keyPoint,
         "",
         sKey,
         "",
         "",
         "ALLOW",
         false,
         "Certificate has been revoked by CRL",
         {sA},
         {1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sWhat);
        ServedLists served;
        if (c.sReasonsA != "-") served.lists[sA] = list(sA, c.sReasonsA, c.sSerialA);
        if (c.sReasonsB != "-") served.lists[sB] = list(sB, c.sReasonsB, c.sSerialB);
        TestEnv t;
        served.serveIn(t);
        auto [bOK, err] = verifyCRL(params({{"sslcrc", c.sCRC}}), *c.pChain, t.env);
        EXPECT_EQ(bOK, c.bGood);
        EXPECT_EQ(message(err), c.sMessage) << err.text();
        for (const std::string& sCause : c.asCauses)
            EXPECT_NE(err.text().find(sCause), std::string::npos) << sCause << "\n" << err.text();
        EXPECT_EQ(served.fetches[sA], c.anFetches[0]);
        EXPECT_EQ(served.fetches[sB], c.anFetches[1]);
    }
}

// A URL of a distribution point that fails gives way to the point's next
// URL, whose list is the certificate's as much: one that names it revokes
// it under ALLOW, one that does not passes it under REQUIRE.
TEST_F(Revocation, AURLThatFailsGivesWayToThePointsNext) {
    const std::string s1 = url("/twourls-1.crl"), s2 = url("/twourls-2.crl");
    const VerifiedChain twoURLs =
        issued("twourls", "dp", "[ dp ]\nfullname = URI:" + s1 + ", URI:" + s2 + "\n");
    for (const bool bNamed : {true, false}) {
        SCOPED_TRACE(bNamed ? "named" : "not named");
        TestPki::ListSpec spec;
        spec.entries = {{bNamed ? pki().serial("twourls") : "7777"}};
        ServedLists served;
        served.lists[s2] = pki().signedList(spec);
        TestEnv t;
        served.serveIn(t);
        auto [bOK, err] =
            verifyCRL(params({{"sslcrc", bNamed ? "ALLOW" : "REQUIRE"}}), twoURLs, t.env);
        EXPECT_EQ(bOK, !bNamed);
        EXPECT_EQ(message(err), bNamed ? "Certificate has been revoked by CRL" : "") << err.text();
        EXPECT_EQ(served.fetches[s1], 1);
        EXPECT_EQ(served.fetches[s2], 1);
    }
}

// An entry whose reason is removeFromCRL takes the certificate off the list;
// one of another reason revokes it.
TEST_F(Revocation, ARemoveFromCRLEntryRevokesNothing) {
    struct Case {
        const char* sReason;
        std::string sExtension;
        bool bRevoked;
    };
    const Case cases[] = {
        {"removeFromCRL", "CRLReason = DER:0A:01:08\n", false},
        {"keyCompromise", "CRLReason = DER:0A:01:01\n", true},
        {"certificateHold", "CRLReason = DER:0A:01:06\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sReason);
        TestPki::ListSpec spec;
        spec.entries = {{pki().serial("good"), c.sExtension}};
        TestEnv t;
        serve(t, pki().signedList(spec));
        auto [bOK, err] = verifyCRL(params({{"sslcrc", "REQUIRE"}}), chain("good"), t.env);
        EXPECT_EQ(bOK, !c.bRevoked);
        EXPECT_EQ(message(err), c.bRevoked ? "Certificate has been revoked by CRL" : "")
            << err.text();
    }
}

// Each row of entries (RevocationRows.h) judged as openssl verify -crl_check
// judges the same list: a revoked certificate refused under ALLOW and
// REQUIRE, one that passes passing under REQUIRE, a list set aside a soft
// failure under ALLOW and a refusal under REQUIRE.
void judgeEntryRows(TestPki& pki, const std::vector<test::ReasonCodeRow>& rows,
                    const std::string& sPrefix) {
    const std::string sSerial = pki.serial("good");
    size_t nRow = 0;
    for (const test::ReasonCodeRow& row : rows) {
        SCOPED_TRACE(row.sWhat);
        const std::vector<uint8_t> abyList = test::reasonCodeList(pki, row, sSerial);
        ASSERT_FALSE(abyList.empty());
        EXPECT_EQ(
            test::opensslVerdict(pki, pki.cert("good"), abyList, sPrefix + std::to_string(nRow++)),
            row.verdict);
        for (const char* sCRC : {"ALLOW", "REQUIRE"}) {
            SCOPED_TRACE(sCRC);
            TestEnv t;
            serve(t, abyList);
            auto [bOK, err] =
                verifyCRL(makeParams({{"sslmode", "VERIFY-FULL"}, {"sslcrc", sCRC}}),
                          {loadCert(pki.cert("good")), loadCert(pki.rootCA())}, t.env);
            switch (row.verdict) {
                case test::ListVerdict::Revoked:
                    EXPECT_FALSE(bOK);
                    EXPECT_EQ(message(err), "Certificate has been revoked by CRL") << err.text();
                    break;
                case test::ListVerdict::Passes:
                    EXPECT_TRUE(bOK);
                    EXPECT_TRUE(err.ok()) << err.text();
                    break;
                case test::ListVerdict::SetAside:
                    EXPECT_EQ(bOK, std::string(sCRC) == "ALLOW");
                    EXPECT_NE(err.text().find("has an entry with a critical extension 2.5.29.21 "
                                              "that is not understood"),
                              std::string::npos)
                        << err.text();
                    break;
            }
        }
    }
}

// Each entry's reason code read as OpenSSL's list check reads it.
TEST_F(Revocation, AnEntrysReasonCodeIsReadAsOpenSSLReadsIt) {
    judgeEntryRows(pki(), test::reasonCodeRows(), "reasoncode-");
}

// An entry's certificate issuer that cannot be read (not DER, a directory
// name that is no name, given twice) read as OpenSSL's list check reads it:
// the entry and the later ones revoke as the list's issuer's, and the list
// stays in use.
TEST_F(Revocation, AnEntrysCertificateIssuerIsReadAsOpenSSLReadsIt) {
    judgeEntryRows(pki(), test::certificateIssuerRows(), "certissuer-");
}

// A certificate that a list signed by its issuer names is revoked however old
// the list: without a next-update time, or past it, under ALLOW too. An old
// list that does not name it stays a failure to check.
TEST_F(Revocation, AnOutdatedListThatNamesTheCertificateRevokesIt) {
    for (const std::optional<long> nNext : {std::optional<long>(), std::optional<long>(-60)}) {
        SCOPED_TRACE(nNext ? "nextUpdate passed" : "no nextUpdate");
        for (const bool bListed : {true, false}) {
            TestPki::ListSpec spec;
            spec.nThisOffset = -7200;
            spec.nNextOffset = nNext;
            spec.entries = {{bListed ? pki().serial("good") : "7777"}};
            TestEnv t;
            serve(t, pki().signedList(spec));
            auto [bOK, err] = verifyCRL(params({{"sslcrc", "ALLOW"}}), chain("good"), t.env);
            EXPECT_EQ(bOK, !bListed);
            EXPECT_EQ(message(err), bListed ? "Certificate has been revoked by CRL"
                                            : "Revocation list is outdated");
        }
    }
}

// Entries after a certificate issuer extension that names another CA are
// that CA's: a certificate of the list's issuer with such a serial number is
// not revoked by them. A later one naming the list's issuer gives the entries
// back to it.
TEST_F(Revocation, EntriesOfAnotherIssuerAreNotTheCertificates) {
    TestPki::ListSpec spec;
    spec.entries = {{"7777", "", "Norvex Wrong CA"},
                    {pki().serial("good")},
                    {"7778", "", "Norvex Test Root CA"},
                    {pki().serial("revoked")}};
    const std::vector<uint8_t> abyList = pki().signedList(spec);
    auto parsed = parseRevocationListDER(abyList);
    ASSERT_TRUE(parsed.ok()) << parsed.error().text();
    EXPECT_EQ((*parsed)->entryCount(), 4u);
    EXPECT_EQ((*parsed)->ownEntryCount(), 2u);
    TestEnv t;
    serve(t, abyList);
    auto [bGood, errGood] = verifyCRL(params({{"sslcrc", "REQUIRE"}}), chain("good"), t.env);
    EXPECT_TRUE(bGood);
    EXPECT_TRUE(errGood.ok()) << errGood.text();
    auto [bRevoked, errRevoked] = verifyCRL(params(), chain("revoked"), t.env);
    EXPECT_FALSE(bRevoked);
    EXPECT_EQ(message(errRevoked), "Certificate has been revoked by CRL");
}

// A serial number is compared whole: the certificate's (0x10 and the like,
// as the test CA numbers them) beside a listed one that it begins (0x1000)
// is not listed.
TEST_F(Revocation, ASerialThatBeginsAListedOneIsNotListed) {
    const std::string sSerial = pki().serial("good");
    TestPki::ListSpec spec;
    spec.entries = {{sSerial + "00"}};
    TestEnv t;
    serve(t, pki().signedList(spec));
    auto [bOK, err] = verifyCRL(params({{"sslcrc", "REQUIRE"}}), chain("good"), t.env);
    EXPECT_TRUE(bOK);
    EXPECT_TRUE(err.ok()) << err.text();
}

// The signed part must name the algorithm that signed the list: a list whose
// signature verifies with the outer algorithm (ecdsa-with-SHA256) while its
// signed part names ecdsa-with-SHA384 is refused.
TEST_F(Revocation, TheTwoSignatureAlgorithmsMustAgree) {
    for (const bool bDisagree : {false, true}) {
        SCOPED_TRACE(bDisagree ? "disagreeing" : "agreeing");
        auto parsed = parseRevocationListDER(pki().rootListOfEntries({}, false, bDisagree));
        ASSERT_TRUE(parsed.ok()) << parsed.error().text();
        const Error err = verifyRevocationListSignature(params(), **parsed, chain("good"));
        EXPECT_EQ(err.ok(), !bDisagree) << err.text();
    }
}

// A list signed with RSA-PSS (its hash, its mask's hash and its salt in
// its parameters, RFC 4055's defaults when they leave them out), whose hash
// the check takes in pieces: verified as OpenSSL's own list check verifies
// it, and not once a byte of it changed.
TEST_F(Revocation, AnRSAPSSListIsVerifiedAsOpenSSLVerifiesIt) {
    struct Case {
        const char* sWhat;
        TestPki::ListSpec::PSS pss;
        size_t nParamsBytes;  // the parameters' encoding: 2, an empty SEQUENCE, for the defaults
    };
    const Case cases[] = {
        {"SHA-256, its mask SHA-256, a salt of 32", {EVP_sha256(), EVP_sha256(), 32}, 0},
        {"the defaults: SHA-1, its mask SHA-1, a salt of 20", {EVP_sha1(), EVP_sha1(), 20}, 2},
        {"SHA-256, its mask SHA-384, a salt of 20", {EVP_sha256(), EVP_sha384(), 20}, 0},
        {"SHA-1, its mask SHA-256, a salt of 32", {EVP_sha1(), EVP_sha256(), 32}, 0},
    };
    const Certificate signer = loadCert(pki().path("weakinter.pem"));
    const VerifiedChain pssChain = {loadCert(pki().cert("viaweakinter")), signer};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sWhat);
        TestPki::ListSpec spec;
        spec.sCA = "weakinter";
        spec.pss = c.pss;
        spec.entries = {{"7777"}};
        const std::vector<uint8_t> abyList = pki().signedList(spec);
        ASSERT_FALSE(abyList.empty());
        for (const size_t nChanged : {size_t(0), size_t(40), abyList.size() - 1}) {
            SCOPED_TRACE(nChanged);
            std::vector<uint8_t> aby = abyList;
            if (nChanged) aby[nChanged] ^= 0x01;
            auto parsed = parseRevocationListDER(aby);
            if (!parsed.ok()) continue;  // no longer a list
            const unsigned char* p = aby.data();
            X509_CRL* pCRL = d2i_X509_CRL(nullptr, &p, long(aby.size()));
            ASSERT_NE(pCRL, nullptr);
            const X509_ALGOR* pAlgorithm = nullptr;
            X509_CRL_get0_signature(pCRL, nullptr, &pAlgorithm);
            const ASN1_TYPE* pParams = pAlgorithm ? pAlgorithm->parameter : nullptr;
            ASSERT_TRUE(pParams && pParams->type == V_ASN1_SEQUENCE);
            if (c.nParamsBytes) {
                EXPECT_EQ(size_t(ASN1_STRING_length(pParams->value.sequence)), c.nParamsBytes);
            }
            const bool bOpenSSL = X509_CRL_verify(pCRL, X509_get0_pubkey(signer.get())) == 1;
            X509_CRL_free(pCRL);
            EXPECT_EQ(bOpenSSL, nChanged == 0);
            EXPECT_EQ((*parsed)->signedBy(X509_get0_pubkey(signer.get())), bOpenSSL);
            EXPECT_EQ(verifyRevocationListSignature(params(), **parsed, pssChain).ok(), bOpenSSL);
        }
    }
}

// Lists signed with Ed25519 and Ed448, which take their signed bytes whole:
// a list of such a CA that names its certificate revokes it, one that does
// not passes it under REQUIRE, and one whose signature lost a bit is not
// verified.
TEST_F(Revocation, Ed25519AndEd448ListsAreVerified) {
    for (const char* sAlgorithm : {"ED25519", "ED448"}) {
        SCOPED_TRACE(sAlgorithm);
        const std::string sCA = std::string("eddsa-") + sAlgorithm;
        const std::string sLeaf = "via" + sCA;
        const std::string sURL = url("/" + sCA + ".crl");
        ASSERT_TRUE(pki().issueIntermediate(sCA, "root", "", "", false,
                                            std::string("-algorithm ") + sAlgorithm))
            << pki().error();
        TestPki::Case leaf{sLeaf, "localhost", "DNS:localhost", "URI:" + sURL, "", sCA};
        ASSERT_TRUE(pki().issue(leaf)) << pki().error();
        const VerifiedChain edChain = {loadCert(pki().cert(sLeaf)),
                                       loadCert(pki().path(sCA + ".pem")),
                                       loadCert(pki().rootCA())};
        struct Case {
            bool bNamed, bBroken;
            bool bGood;
            std::string sMessage;
        };
        const Case cases[] = {
            {true, false, false, "Certificate has been revoked by CRL"},
            {false, false, true, ""},
            {false, true, false, "Unable to verify revocation list signature"},
        };
        for (const Case& c : cases) {
            TestPki::ListSpec spec;
            spec.sCA = sCA;
            spec.entries = {{c.bNamed ? pki().serial(sLeaf) : "7777"}};
            std::vector<uint8_t> aby = pki().signedList(spec);
            ASSERT_FALSE(aby.empty());
            if (c.bBroken) aby.back() ^= 0x01;
            TestEnv t;
            serve(t, aby);
            auto [bOK, err] = verifyCRL(params({{"sslcrc", "REQUIRE"}}), edChain, t.env);
            EXPECT_EQ(bOK, c.bGood);
            EXPECT_EQ(message(err), c.sMessage) << err.text();
        }
    }
}

// The check keeps in the cache the signer it found for a list it
// downloaded, which a later check from the cache then accepts unhashed.
TEST_F(Revocation, TheCacheKeepsTheSignerTheCheckFound) {
    const std::string sURL = url("/root.crl");
    for (const bool bInChain : {true, false}) {
        SCOPED_TRACE(bInChain ? "in the chain" : "in the CA file");
        TestEnv t;
        const VerifiedChain certChain =
            bInChain ? chain("good") : VerifiedChain{loadCert(pki().cert("good"))};
        auto [bOK, err] =
            verifyCRL(params({{"sslca", pki().rootCA()}, {"sslcrc", "REQUIRE"}}), certChain, t.env);
        EXPECT_TRUE(bOK) << err.text();
        Certificate signer;
        ASSERT_NE(t.cache.readCache(sURL, &signer), nullptr);
        ASSERT_NE(signer, nullptr);
        EXPECT_EQ(X509_cmp(signer.get(), loadCert(pki().rootCA()).get()), 0);
    }
}

// A list whose signer was found in the CA file, taken from the cache with
// that signer, makes no search of the CA file again (the check's reading of
// it holds the signer): a check whose context has ended by then still
// passes under REQUIRE (a search would have ended with it). A cached signer
// spares only its own identity's work: another certificate of the issuer's
// name (the twin root, with a key of its own) kept as the signer is not in
// the connection's CA file, so the CA file is searched, and that search,
// ended by the context, refuses it.
TEST_F(Revocation, AListFromTheCacheIsNotSearchedForItsSignerAgain) {
    const std::vector<uint8_t> abyList = test::readBytes(pki().path("root.crl"));
    const VerifiedChain alone{loadCert(pki().cert("good"))};
    const ConParams required = params({{"sslca", pki().rootCA()}, {"sslcrc", "REQUIRE"}});
    CertIndex check;
    ASSERT_TRUE(addCAFile(check, pki().rootCA(), {}, true).ok());
    auto [ended, cancel] = Context::background().withCancel();
    cancel();
    {
        TestEnv t;
        serve(t, abyList);
        t.env.caFiles = std::vector<const CertIndex*>{&check};
        auto [bFirst, errFirst] = verifyCRL(required, alone, t.env);
        ASSERT_TRUE(bFirst) << errFirst.text();
        t.env.pCtx = &ended;
        auto [bCached, errCached] = verifyCRL(required, alone, t.env);
        EXPECT_TRUE(bCached);
        EXPECT_TRUE(errCached.ok()) << errCached.text();
    }
    TestEnv t;
    auto parsed = parseRevocationListDER(abyList);
    ASSERT_TRUE(parsed.ok()) << parsed.error().text();
    t.cache.addToCache(url("/root.crl"), *parsed, CRL_CACHE_TTL,
                       loadCert(pki().path("twinroot.pem")));
    t.env.caFiles = std::vector<const CertIndex*>{&check};
    t.env.pCtx = &ended;
    auto [bTwin, errTwin] = verifyCRL(required, alone, t.env);
    EXPECT_FALSE(bTwin);
    EXPECT_EQ(message(errTwin), "Unable to verify revocation list signature") << errTwin.text();
}

// A signer search that the check's deadline ends is no soft failure: under
// ALLOW the check cannot vouch for the certificate, and refuses it.
TEST_F(Revocation, ASignerSearchEndedByTheDeadlineIsNoSoftFailure) {
    TestEnv t;
    serve(t, test::readBytes(pki().path("root.crl")));
    auto [ctx, cancel] =
        Context::background().withDeadline(Context::Clock::now() - std::chrono::seconds(1));
    t.env.pCtx = &ctx;
    auto [bOK, err] = verifyCRL(params({{"sslca", pki().rootCA()}, {"sslcrc", "ALLOW"}}),
                                VerifiedChain{loadCert(pki().cert("good"))}, t.env);
    EXPECT_FALSE(bOK);
    EXPECT_EQ(message(err), "Unable to verify revocation list signature");
    EXPECT_NE(err.text().find("context deadline exceeded"), std::string::npos) << err.text();
    cancel();
}

// The signer's search looks in the check's own reading of the CA files
// when it is given one, and reads no file again: here the sslca file named
// is gone, and the list's signer (the root) is found in the reading the
// check made before.
TEST_F(Revocation, TheSignerSearchLooksInTheChecksReadingOfTheCAFiles) {
    TestEnv t;
    serve(t, test::readBytes(pki().path("root.crl")));
    const ConParams gone = params({{"sslca", pki().dir() + "/gone-ca.pem"}, {"sslcrc", "REQUIRE"}});
    const VerifiedChain alone{loadCert(pki().cert("good"))};
    auto [bRead, errRead] = verifyCRL(gone, alone, t.env);
    EXPECT_FALSE(bRead);
    EXPECT_NE(errRead.text().find("Unable to read PEM file " + pki().dir() + "/gone-ca.pem"),
              std::string::npos)
        << errRead.text();
    CertIndex check;
    ASSERT_TRUE(addCAFile(check, pki().rootCA(), {}, true).ok());
    t.env.caFiles = std::vector<const CertIndex*>{&check};
    auto [bOK, err] = verifyCRL(gone, alone, t.env);
    EXPECT_TRUE(bOK);
    EXPECT_TRUE(err.ok()) << err.text();
}

// Called without the check's reading, the signer's search reads the CA
// files by the pools' readers, with their one rule: the sslca file must
// yield a certificate (a file of text alone fails the search, as it fails
// the connect), an sslcapath file need not (the root's directory holds a
// notes.pem of text beside the root, whose list then verifies).
TEST_F(Revocation, TheSignerSearchReadsTheCAFilesByThePoolsRule) {
    const std::string sText = pki().path("textonly-ca.pem");
    std::ofstream(sText) << "not a certificate\n";
    const VerifiedChain alone{loadCert(pki().cert("good"))};
    struct Case {
        std::string sCA;
        bool bGood;
    };
    for (const Case& c : {Case{sText, false}, Case{"", true}}) {
        SCOPED_TRACE(c.sCA);
        TestEnv t;
        serve(t, test::readBytes(pki().path("root.crl")));
        auto kv = std::map<std::string, std::string>{{"sslcapath", pki().rootDir()},
                                                     {"sslcrc", "REQUIRE"}};
        if (!c.sCA.empty()) kv.emplace("sslca", c.sCA);
        auto [bOK, err] = verifyCRL(params(kv), alone, t.env);
        EXPECT_EQ(bOK, c.bGood) << err.text();
        if (!c.bGood) {
            EXPECT_NE(err.text().find("Unable to read PEM file " + sText), std::string::npos)
                << err.text();
            EXPECT_NE(err.text().find("the file holds no certificate"), std::string::npos)
                << err.text();
        }
    }
}

// A list from the cache is taken as verified by the key that verified it
// before: no second check of its signature (here a list whose signature was
// broken after the fact). Another signer's key gets no such pass: the list
// is downloaded again, once (here the same broken list), and refused.
TEST_F(Revocation, ACachedListIsVerifiedOnce) {
    std::vector<uint8_t> aby = test::readBytes(pki().path("root.crl"));
    aby.back() ^= 0x01;  // the signature's last byte
    auto parsed = parseRevocationListDER(aby);
    ASSERT_TRUE(parsed.ok()) << parsed.error().text();
    const std::string sURL = url("/root.crl");
    for (const char* sSigner : {"root.pem", "twinroot.pem", ""}) {
        SCOPED_TRACE(sSigner);
        TestEnv t;
        ServedLists served;
        served.lists[sURL] = aby;
        served.serveIn(t);
        t.cache.addToCache(sURL, *parsed, CRL_CACHE_TTL,
                           *sSigner ? loadCert(pki().path(sSigner)) : nullptr);
        auto [bOK, err] = verifyCRL(params({{"sslcrc", "REQUIRE"}}), chain("good"), t.env);
        if (std::string(sSigner) == "root.pem") {
            EXPECT_TRUE(bOK);
            EXPECT_TRUE(err.ok()) << err.text();
            EXPECT_EQ(served.fetches[sURL], 0);
        } else {
            EXPECT_FALSE(bOK);
            EXPECT_EQ(message(err), "Unable to verify revocation list signature");
            EXPECT_EQ(served.fetches[sURL], 1);
        }
    }
}

// A distribution point that sends more than the stated bound fails the
// download: the body is not held whole.
TEST_F(Revocation, OversizedListFailsTheDownload) {
    pki().server().setBody("/huge.crl", std::vector<uint8_t>(CRL_MAX_BYTES + 1, 0x30));
    TestEnv t;
    auto list = downloadRevocationList(params(), url("/huge.crl"), t.env);
    ASSERT_FALSE(list.ok());
    EXPECT_NE(list.error().text().find(
                  Sprintf("Caused by HTTP response body exceeds %v bytes", CRL_MAX_BYTES)),
              std::string::npos)
        << list.error().text().substr(0, 2000);
    pki().server().setBody("/huge.crl", {});
}

// A distribution point that never answers holds the check no longer than
// the caller's context (a logon's deadline) allows.
TEST_F(Revocation, SilentDistributionPointEndsWithTheCallersContext) {
    testing::LoopbackServer silent([](const std::string&) {
        return testing::LoopbackServer::Answer{"", true};
    });
    auto [ctx, cancel] = Context::background().withTimeout(std::chrono::milliseconds(300));
    TestEnv t;
    t.env.pCtx = &ctx;
    const auto tStart = std::chrono::steady_clock::now();
    auto list = downloadRevocationList(
        params(), "http://127.0.0.1:" + std::to_string(silent.port()) + "/x.crl", t.env);
    cancel();
    ASSERT_FALSE(list.ok());
    EXPECT_TRUE(list.error().is(ErrorKind::Timeout)) << list.error().text();
    // Far below the HTTP client's own minute: the context ended it.
    EXPECT_LT(std::chrono::steady_clock::now() - tStart, std::chrono::seconds(30));
}

// A revocation server that never answers ends the downloads at their share
// of the check's time: under ALLOW a soft failure naming the URLs, and the
// check is over before its own end, leaving the logon time to go on.
TEST_F(Revocation, SilentServerEndsWithinItsShareOfTheCheck) {
    testing::LoopbackServer silent([](const std::string&) {
        return testing::LoopbackServer::Answer{"", true};
    });
    const std::string sBase = "http://127.0.0.1:" + std::to_string(silent.port());
    ASSERT_TRUE(pki().issue({"silent-share", "localhost", "DNS:localhost",
                             "URI:" + sBase + "/s.crl", "OCSP;URI:" + sBase + "/ocsp"}))
        << pki().error();
    auto [ctx, cancel] = Context::background().withTimeout(std::chrono::seconds(4));
    TestEnv t;
    t.env.pCtx = &ctx;
    const RevocationStatus r = checkRevocationStatus(params(), {chain("silent-share")}, t.env);
    const bool bCheckEnded = ctx.done();
    cancel();
    EXPECT_TRUE(r.bStatusGood);
    EXPECT_FALSE(bCheckEnded);
    EXPECT_EQ(
        messages(r.errs),
        (std::vector<std::string>{"Unable to download revocation list from URL " + sBase + "/s.crl",
                                  "OCSP request failed to URL " + sBase + "/ocsp"}));
}

// Each download may take the time left divided by the downloads still to
// come, its own included; the last one, all that is left.
TEST(RevocationFetchShare, TimeLeftDividedByDownloadsToCome) {
    const auto t0 = Context::Clock::now();
    const auto tEnd = t0 + std::chrono::seconds(8);
    EXPECT_EQ(revocationFetchShare(t0, tEnd, 4), t0 + std::chrono::seconds(2));
    EXPECT_EQ(revocationFetchShare(t0 + std::chrono::seconds(6), tEnd, 2),
              t0 + std::chrono::seconds(7));
    EXPECT_EQ(revocationFetchShare(t0, tEnd, 1), tEnd);
    EXPECT_EQ(revocationFetchShare(t0, tEnd, 0), tEnd);
    EXPECT_EQ(revocationFetchShare(tEnd + std::chrono::seconds(1), tEnd, 3), tEnd);
}

// A list taken from the cache makes no download: its share of the time goes
// to the downloads after it, as a download's that ended does.
TEST_F(Revocation, AListFromTheCacheLeavesItsShareToTheLaterDownloads) {
    auto list = parseRevocationListDER(test::readBytes(pki().path("root.crl")));
    ASSERT_TRUE(list.ok()) << list.error().text();
    for (const bool bCached : {true, false}) {
        SCOPED_TRACE(bCached ? "cached" : "downloaded");
        TestEnv t;
        if (bCached) t.cache.addToCache(url("/root.crl"), *list, CRL_CACHE_TTL);
        auto [ctx, cancel] = Context::background().withTimeout(std::chrono::hours(1));
        const auto tEnd = Context::Clock::now() + std::chrono::hours(1);
        FetchShares shares(tEnd, 2);  // this list's download and one after it
        t.env.pCtx = &ctx;
        t.env.pShares = &shares;
        EXPECT_TRUE(downloadRevocationList(params(), url("/root.crl"), t.env).ok());
        // Made or not, it is done with: the one after it takes all that is left.
        EXPECT_EQ(shares.next(), tEnd);
        cancel();
    }
}

// A silent distribution point takes its own share only: the OCSP check after
// that soft failure still gets its answer, and a revoked certificate is
// refused under ALLOW.
TEST_F(Revocation, SilentDistributionPointLeavesOCSPItsShare) {
    testing::LoopbackServer silent([](const std::string&) {
        return testing::LoopbackServer::Answer{"", true};
    });
    const std::string sCRL = "http://127.0.0.1:" + std::to_string(silent.port()) + "/s.crl";
    ASSERT_TRUE(pki().issue({"silent-crl-revoked", "localhost", "DNS:localhost", "URI:" + sCRL,
                             "OCSP;URI:" + url("/ocsp")}))
        << pki().error();
    pki().markRevoked(pki().cert("silent-crl-revoked"));
    auto [ctx, cancel] = Context::background().withTimeout(std::chrono::seconds(4));
    TestEnv t;
    t.env.pCtx = &ctx;
    const RevocationStatus r =
        checkRevocationStatus(params(), {chain("silent-crl-revoked")}, t.env);
    cancel();
    EXPECT_FALSE(r.bStatusGood);
    EXPECT_EQ(messages(r.errs),
              (std::vector<std::string>{"Unable to download revocation list from URL " + sCRL,
                                        "Certificate has been revoked by OCSP"}));
}

// A download that the check's own end cut short is no soft failure: the
// check cannot vouch for anything, and the error names the URL.
TEST_F(Revocation, DownloadEndedWithTheCheckIsNoSoftFailure) {
    auto [ctx, cancel] = Context::background().withCancel();
    cancel();
    TestEnv t;
    t.env.pCtx = &ctx;
    auto [bOK, err] = verifyCRL(params(), chain("good"), t.env);
    EXPECT_FALSE(bOK);
    EXPECT_EQ(message(err), "Unable to download revocation list from URL " + url("/root.crl"));
    const RevocationStatus ocsp = verifyOCSP(params(), chain("ocsp-delegated"), t.env);
    EXPECT_FALSE(ocsp.bStatusGood);
    EXPECT_EQ(messages(ocsp.errs),
              (std::vector<std::string>{"OCSP request failed to URL " + url("/ocsp-delegated")}));
}

// The points are read in the certificate's order until the lists cover every
// reason: a complete list at the first ends the check; one set aside there
// (the list of a CA other than the certificate's issuer) leaves it to the
// next point, and the error names it.
TEST_F(Revocation, EveryDistributionPointIsAskedUntilTheListsCoverEveryReason) {
    const VerifiedChain otherFirst =
        issued("otherfirst", "URI:" + url("/other.crl") + ",URI:" + url("/root.crl?otherfirst"));
    struct Case {
        const char* sWhat;
        VerifiedChain certChain;
        std::string sRootPath;  // where the issuer's list is fetched
        int nRoot, nOther;
    };
    const Case cases[] = {
        {"the issuer's list first", chain("twodp"), "/root.crl", 1, 0},
        {"another CA's list first", otherFirst, "/root.crl?otherfirst", 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sWhat);
        TestEnv t;
        const size_t nRoot = count(c.sRootPath), nOther = count("/other.crl");
        auto [bOK, err] =
            verifyCRL(params({{"sslcapath", pki().crlSignerDir()}, {"sslcrc", "REQUIRE"}}),
                      c.certChain, t.env);
        EXPECT_TRUE(bOK);
        EXPECT_TRUE(err.ok()) << err.text();
        EXPECT_EQ(count(c.sRootPath), nRoot + size_t(c.nRoot));
        EXPECT_EQ(count("/other.crl"), nOther + size_t(c.nOther));
    }
}

TEST_F(Revocation, DownloadFailures) {
    struct Case {
        HttpResponse reply;
        std::string sMessage;
        std::string sCause;
    };
    const std::string sURL = url("/root.crl");
    HttpResponse transport;
    transport.err = Error::fromText("dial tcp: connection refused");
    HttpResponse notFound;
    notFound.nRespCode = 404;
    HttpResponse garbage;
    garbage.nRespCode = 200;
    garbage.abyRespBody = {0x30, 0x03, 0x02, 0x01};
    const Case cases[] = {
        {transport, "Unable to download revocation list from URL " + sURL,
         "Unable to download revocation list from URL " + sURL},
        {notFound, "Unable to download revocation list from URL " + sURL,
         "Download revocation list error code 404 from URL " + sURL},
        {garbage, "Unable to download revocation list from URL " + sURL,
         "Unable to download revocation list from URL " + sURL},
    };
    for (const Case& c : cases) {
        TestEnv t;
        t.env.fnFetch = [&](auto&&...) { return c.reply; };
        for (const char* sCRC : {"ALLOW", "REQUIRE"}) {
            auto [bOK, err] =
                verifyCRL(params({{"sslcrc", sCRC}, {"sslocsp", "false"}}), chain("good"), t.env);
            EXPECT_EQ(bOK, std::string(sCRC) == "ALLOW");
            EXPECT_EQ(message(err), c.sMessage);
            EXPECT_NE(err.text().find("\nCaused by " + c.sCause), std::string::npos) << err.text();
        }
        EXPECT_EQ(CrlCacheTestAccess::size(t.cache), 0u);
    }
}

TEST_F(Revocation, OCSPOutcomes) {
    struct Case {
        const char* sCert;
        const char* sCRC;
        bool bGood;
        std::vector<std::string> asErrors;
    };
    const std::string sDown = "http://127.0.0.1:1/ocsp";
    const Case cases[] = {
        {"good", "REQUIRE", true, {}},
        {"ocsp-delegated", "REQUIRE", true, {}},
        {"ocsp-unknown-good", "REQUIRE", true, {}},
        {"ocsp-unknown", "ALLOW", true, {"Could not determine OCSP Status"}},
        {"ocsp-unknown", "REQUIRE", false, {"Could not determine OCSP Status"}},
        {"ocsp-down", "ALLOW", true, {"OCSP request failed to URL " + sDown}},
        {"ocsp-down", "REQUIRE", false, {"OCSP request failed to URL " + sDown}},
        {"ocsp-404",
         "REQUIRE",
         false,
         {"OCSP response error code 404 from URL " + url("/ocsp-missing")}},
        {"ocsp-noeku",
         "ALLOW",
         true,
         {"Could not parse OCSP response from URL " + url("/ocsp-noeku"),
          "Could not determine OCSP Status"}},
        {"ocsp-wrongsigner",
         "REQUIRE",
         false,
         {"Could not parse OCSP response from URL " + url("/ocsp-wrongsigner"),
          "Could not determine OCSP Status"}},
        {"ocsp-stale",
         "REQUIRE",
         false,
         {"Could not parse OCSP response from URL " + url("/ocsp-stale"),
          "Could not determine OCSP Status"}},
        {"nourls", "ALLOW", true, {"Certificate does not specify OCSP responder"}},
    };
    for (const Case& c : cases) {
        TestEnv t;
        const size_t nGoodResponder = count("/ocsp");
        const RevocationStatus r = verifyOCSP(params({{"sslcrc", c.sCRC}}), chain(c.sCert), t.env);
        EXPECT_EQ(r.bStatusGood, c.bGood) << c.sCert << " " << c.sCRC;
        EXPECT_EQ(messages(r.errs), c.asErrors) << c.sCert << " " << c.sCRC << "\n"
                                                << test::errorTexts(r.errs);
        if (std::string(c.sCert) == "ocsp-down" || std::string(c.sCert) == "ocsp-404") {
            // The responders after a failed one are not asked.
            EXPECT_EQ(count("/ocsp"), nGoodResponder) << c.sCert;
        }
    }
}

TEST_F(Revocation, OCSPFailureTexts) {
    TestEnv t;
    const RevocationStatus noEku = verifyOCSP(params(), chain("ocsp-noeku"), t.env);
    ASSERT_EQ(noEku.errs.size(), 2u);
    EXPECT_NE(noEku.errs[0].text().find(
                  "Caused by ocsp: the responder's certificate is not meant for OCSP signing"),
              std::string::npos)
        << noEku.errs[0].text();
    const RevocationStatus stale = verifyOCSP(params(), chain("ocsp-stale"), t.env);
    ASSERT_EQ(stale.errs.size(), 2u);
    EXPECT_NE(stale.errs[0].text().find("Caused by ocsp: the response is outdated"),
              std::string::npos);
    const RevocationStatus wrong = verifyOCSP(params(), chain("ocsp-wrongsigner"), t.env);
    ASSERT_EQ(wrong.errs.size(), 2u);
    EXPECT_NE(wrong.errs[0].text().find("Caused by ocsp: the responder's certificate was not "
                                        "issued by the certificate's issuer"),
              std::string::npos)
        << wrong.errs[0].text();
}

TEST_F(Revocation, OCSPResponseWithinItsWindowOnly) {
    // A response made now, seen by a clock two days ahead: its next update has passed.
    ManualClock clock;
    clock.t += std::chrono::hours(48);
    TestEnv t(clock.fn());
    const RevocationStatus r = verifyOCSP(params({{"sslcrc", "REQUIRE"}}), chain("good"), t.env);
    EXPECT_FALSE(r.bStatusGood);
    // And one seen by a clock an hour behind: not valid yet.
    ManualClock early;
    early.t -= std::chrono::hours(1);
    TestEnv t2(early.fn());
    const RevocationStatus r2 = verifyOCSP(params({{"sslcrc", "REQUIRE"}}), chain("good"), t2.env);
    EXPECT_FALSE(r2.bStatusGood);
    ASSERT_FALSE(r2.errs.empty());
    EXPECT_NE(r2.errs[0].text().find("Caused by ocsp: the response is not valid yet"),
              std::string::npos);
}

TEST_F(Revocation, ChainOfOneCannotBeAskedAbout) {
    TestEnv t;
    const RevocationStatus r = verifyOCSP(params(), {loadCert(pki().cert("good"))}, t.env);
    EXPECT_TRUE(r.bStatusGood);
    EXPECT_EQ(messages(r.errs), std::vector<std::string>{"Could not create OCSP request"});
}

TEST_F(Revocation, NoChainAtAll) {
    TestEnv t;
    const std::vector<std::string> asWant = {
        "Cannot check certificate revocation status because server certificate is missing"};
    RevocationStatus r = checkRevocationStatus(params(), {}, t.env);
    EXPECT_TRUE(r.bStatusGood);
    EXPECT_EQ(messages(r.errs), asWant);
    r = checkRevocationStatus(params({{"sslcrc", "REQUIRE"}}), {}, t.env);
    EXPECT_FALSE(r.bStatusGood);
    EXPECT_EQ(messages(r.errs), asWant);
}

TEST_F(Revocation, SoftCRLFailureStillAsksOCSP) {
    TestEnv t;
    const RevocationStatus r = checkRevocationStatus(params(), {chain("ocsp-unknown-good")}, t.env);
    EXPECT_TRUE(r.bStatusGood);
    EXPECT_EQ(messages(r.errs),
              std::vector<std::string>{"Certificate has no CRL distribution point"});
    const RevocationStatus hard =
        checkRevocationStatus(params({{"sslcrc", "REQUIRE"}}), {chain("revoked")}, t.env);
    EXPECT_FALSE(hard.bStatusGood);
}

TEST_F(Revocation, EachChainIsExamined) {
    TestEnv t;
    const size_t nCRL = count("/root.crl"), nOCSP = count("/ocsp");
    const RevocationStatus r =
        checkRevocationStatus(params(), {chain("good"), chain("good")}, t.env);
    EXPECT_TRUE(r.bStatusGood);
    EXPECT_TRUE(r.errs.empty());
    // A certificate that two chains hold is asked about once.
    EXPECT_EQ(count("/root.crl"), nCRL + 1);
    EXPECT_EQ(count("/ocsp"), nOCSP + 1);
    // A good first chain does not hide a revoked second one.
    EXPECT_FALSE(
        checkRevocationStatus(params(), {chain("good"), chain("revoked")}, t.env).bStatusGood);
    // One certificate through two issuers (a cross-sign; here the twin root,
    // of the root's name and a key of its own) is asked about once for each:
    // the OCSP question names the issuer's key, and the list must be signed
    // by it.
    const size_t nTwinOCSP = count("/ocsp");
    const VerifiedChain viaTwin = {loadCert(pki().cert("good")),
                                   loadCert(pki().path("twinroot.pem"))};
    const RevocationStatus twice =
        checkRevocationStatus(params({{"sslcrc", "ALLOW"}}), {chain("good"), viaTwin}, t.env);
    EXPECT_EQ(count("/ocsp"), nTwinOCSP + 2);
    EXPECT_TRUE(
        std::ranges::count(messages(twice.errs), "Unable to verify revocation list signature") == 1)
        << test::errorTexts(twice.errs);
}

// Each certificate of a chain but its anchor is asked about, with the next as
// its issuer; a CA certificate's errors name it.
TEST_F(Revocation, EveryCertificateBelowTheAnchorIsExamined) {
    const Certificate root = loadCert(pki().rootCA());
    const Certificate revinter = loadCert(pki().path("revinter.pem"));
    const Certificate viarevinter = loadCert(pki().cert("viarevinter"));
    const std::string sRevinter =
        "Revocation check of CA certificate CN=Norvex Revoked Intermediate CA";
    for (const char* sCRC : {"ALLOW", "REQUIRE"}) {
        TestEnv t;
        const RevocationStatus r = checkRevocationStatus(params({{"sslcrc", sCRC}}),
                                                         {{viarevinter, revinter, root}}, t.env);
        EXPECT_FALSE(r.bStatusGood) << sCRC;
        EXPECT_EQ(messages(r.errs), std::vector<std::string>{sRevinter}) << sCRC;
        ASSERT_EQ(r.errs.size(), 1u);
        EXPECT_NE(r.errs[0].text().find("Caused by Certificate has been revoked by CRL"),
                  std::string::npos)
            << r.errs[0].text();
    }
    {
        // The anchor is trusted as it is: a revoked intermediate that ends the chain is not asked
        // about.
        TestEnv t;
        const RevocationStatus r = checkRevocationStatus(params({{"sslcrc", "REQUIRE"}}),
                                                         {{viarevinter, revinter}}, t.env);
        EXPECT_TRUE(r.bStatusGood);
        EXPECT_TRUE(r.errs.empty()) << test::errorTexts(r.errs);
    }
    {
        // An intermediate that names no revocation source is a failure to check.
        const VerifiedChain chain = {loadCert(pki().cert("viainter")),
                                     loadCert(pki().intermediateCA()), root};
        const std::string sInter =
            "Revocation check of CA certificate CN=Norvex Test Intermediate CA";
        TestEnv t;
        const RevocationStatus r = checkRevocationStatus(params(), {chain}, t.env);
        EXPECT_TRUE(r.bStatusGood);
        EXPECT_EQ(messages(r.errs),
                  (std::vector<std::string>{"Certificate has no CRL distribution point",
                                            "Certificate does not specify OCSP responder", sInter,
                                            sInter}));
    }
}

// A revocation server over https whose own certificate names the same URL:
// verifying that server checks revocation again, which would fetch the URL
// again, and so on. The nested fetch is a failure to check.
TEST_F(Revocation, NestedFetchOfTheSameURLIsAFailureToCheck) {
    TestEnv t;
    int nDepth = 0;
    std::vector<RevocationStatus> nested;
    t.env.fnFetch = [&](const ConParams& p, const std::string& sMethod, const std::string& sURL,
                        const HttpHeaderList& h, const std::optional<std::vector<uint8_t>>& body) {
        if (++nDepth < 5) nested.push_back(checkRevocationStatus(p, {chain("good")}, t.env));
        --nDepth;
        return DoHttpRequest(p, sMethod, sURL, h, body);
    };
    const RevocationStatus r = checkRevocationStatus(params(), {chain("good")}, t.env);
    EXPECT_TRUE(r.bStatusGood);
    ASSERT_FALSE(nested.empty());
    const std::string sInProgress =
        "A revocation check of " + url("/root.crl") + " is already in progress on this thread";
    ASSERT_FALSE(nested.front().errs.empty());
    EXPECT_NE(nested.front().errs.front().text().find(sInProgress), std::string::npos)
        << nested.front().errs.front().text();
    EXPECT_LT(nested.size(), 5u);
    // Hard: the nested check rejects, and so does the server it was for.
    TestEnv hard;
    hard.env.fnFetch = [&](const ConParams& p, const std::string& sMethod, const std::string& sURL,
                           const HttpHeaderList& h,
                           const std::optional<std::vector<uint8_t>>& body) {
        if (!checkRevocationStatus(p, {chain("good")}, hard.env).bStatusGood) {
            HttpResponse rejected;
            rejected.err =
                Error::fromText("TLS certificate verification failed for sslmode=VERIFY-FULL");
            return rejected;
        }
        return DoHttpRequest(p, sMethod, sURL, h, body);
    };
    EXPECT_FALSE(checkRevocationStatus(params({{"sslcrc", "REQUIRE"}}), {chain("good")}, hard.env)
                     .bStatusGood);
}

// The same through the HTTP client: an https distribution point whose
// server's own certificate names that very URL.
TEST_F(Revocation, HttpsDistributionPointServedByTheCertificateItNames) {
    const std::string sURL =
        "https://127.0.0.1:" + std::to_string(pki().httpsServer().port()) + "/root.crl";
    {
        TestEnv t;
        const size_t n = pki().httpsServer().requestCount("/root.crl");
        const RevocationStatus r =
            checkRevocationStatus(params({{"sslca", pki().rootCA()}}), {chain("httpscrl")}, t.env);
        EXPECT_TRUE(r.bStatusGood) << test::errorTexts(r.errs);
        EXPECT_TRUE(r.errs.empty()) << test::errorTexts(r.errs);
        EXPECT_EQ(pki().httpsServer().requestCount("/root.crl"), n + 1);
    }
    {
        // Hard: the nested check fails, so the server's certificate is rejected
        // and the list cannot be downloaded.
        TestEnv t;
        const RevocationStatus r = checkRevocationStatus(
            params({{"sslca", pki().rootCA()}, {"sslcrc", "REQUIRE"}}), {chain("httpscrl")}, t.env);
        EXPECT_FALSE(r.bStatusGood);
        ASSERT_EQ(r.errs.size(), 1u);
        EXPECT_EQ(message(r.errs[0]), "Unable to download revocation list from URL " + sURL);
        EXPECT_NE(
            r.errs[0].text().find("TLS certificate verification failed for sslmode=VERIFY-FULL"),
            std::string::npos)
            << r.errs[0].text();
        EXPECT_NE(r.errs[0].text().find("is already in progress on this thread"), std::string::npos)
            << r.errs[0].text();
    }
    {
        // Its server is verified with the same parameters: without the CA it is not trusted.
        TestEnv t;
        const RevocationStatus r = checkRevocationStatus(params(), {chain("httpscrl")}, t.env);
        EXPECT_TRUE(r.bStatusGood);
        ASSERT_FALSE(r.errs.empty());
        EXPECT_EQ(message(r.errs[0]), "Unable to download revocation list from URL " + sURL);
    }
}

TEST_F(Revocation, OCSPRequestAsSent) {
    TestEnv t;
    const size_t n = pki().server().requests().size();
    EXPECT_TRUE(verifyOCSP(params(), chain("good"), t.env).bStatusGood);
    const auto requests = pki().server().requests();
    ASSERT_GT(requests.size(), n);
    const test::HttpRequestSeen& req = requests.back();
    EXPECT_EQ(req.sMethod, "POST");
    EXPECT_NE(req.sHead.find("Content-Type: application/ocsp-request\r\n"), std::string::npos)
        << req.sHead;
    EXPECT_NE(req.sHead.find("Accept: application/ocsp-response"), std::string::npos) << req.sHead;
    EXPECT_EQ(req.sHead.find("Accept: */*"), std::string::npos) << req.sHead;
}

// The signer of a list is sought in the sslca file among the certificates
// named as the certificate's issuer, parsed in pieces that the check's
// context ends: a file of many certificates finds the one of that name at
// its end, and a check whose context has ended stops at once with its error.
TEST(RevocationSigner, IsSoughtInTheCAFileByNameWithinTheChecksBound) {
    const test::BulkCAFile bulk(2000, test::BulkCAFile::Names::Distinct);
    const std::string sCAFile = ::testing::TempDir() + "revocation-signer-bulk.pem";
    ASSERT_TRUE(bulk.write(sCAFile));
    ConParams params;
    params.M_sSSLCAFile = sCAFile;
    const size_t iLast = bulk.count() - 1;
    const VerifiedChain chain{adoptCertificate(bulk.server(iLast))};
    auto parsed = parseRevocationListDER(bulk.emptyList(iLast));
    ASSERT_TRUE(parsed.ok()) << parsed.error().text();
    Certificate signer;
    EXPECT_EQ(message(verifyRevocationListSignature(params, **parsed, chain, &signer)), "");
    ASSERT_TRUE(signer);
    EXPECT_EQ(x509NameText(X509_get_subject_name(signer.get())), "CN=" + bulk.caName(iLast));

    auto [ctx, cancel] = Context::background().withCancel();
    cancel();
    VerifyEnv env;
    env.pCtx = &ctx;
    const Error err = verifyRevocationListSignature(params, **parsed, chain, nullptr, env);
    EXPECT_EQ(err.kind(), ErrorKind::Cancelled) << err.text();
}

}  // namespace
}  // namespace norvex
