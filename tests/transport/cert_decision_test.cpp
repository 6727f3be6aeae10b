/*
 * Checks how gathered certificate findings become a status text, a reject flag and a list of
 * problems. The tests fill a CertCheckFacts by hand, so no certificate or connection is involved,
 * and pass it with a level to decideCert. The status text depends on the facts alone, while the
 * level settles whether they reject: the same untrusted facts give one text at three levels but
 * different verdicts. Problem texts are short markers, which show exactly which error lists
 * reached the verdict.
 */
#include <gtest/gtest.h>

#include "transport/CertDecision.h"
#include "verify_support.h"
#include "wire/params/ConParams.h"

namespace norvex {
namespace {

using test::messages;

Error e(const char* s) { return Error::fromText(s); }

// Default facts stand for a clean check with neither a file nor a directory pool, hence PU and DU.
// The length is one letter, nine two-letter fields and nine commas: 1 + 18 + 9 = 28.
TEST(CertDecision, StatusTextLayout) {
    CertCheckFacts f;
    const CertVerdict v = decideCert(LEVEL_VERIFY_FULL, f);
    EXPECT_EQ(v.sCertStatus, "V,PU,DU,SA,CY,HY,RY,IY,FY,SA");
    EXPECT_EQ(v.sCertStatus.size(), 28u);
    EXPECT_FALSE(v.bRejected);
}

TEST(CertDecision, Table) {
    struct Case {
        const char* sWhat;
        int nLevel;
        CertCheckFacts facts;
        const char* sStatus;
        bool bRejected;
        // Expected problem texts in order, since the vectors are compared element by element. They
        // stay empty whenever the certificate is accepted, even if the facts hold errors.
        std::vector<std::string> asProblems;
    };
    // Everything fails except the validity dates. Each list has its own marker, so a row shows
    // which lists a level reports: VERIFY-FULL adds "host" and "revoked" to the trust errors, but
    // not "resolved" or "ip".
    CertCheckFacts untrusted;
    untrusted.bHaveFilePool = true;
    untrusted.errsFilePool = {e("file")};
    untrusted.bHaveDirPool = true;
    untrusted.errsDirPool = {e("dir")};
    untrusted.errsSystem = {e("system")};
    untrusted.errsHostName = {e("host")};
    untrusted.errsResolved = {e("resolved")};
    untrusted.errsIPAddress = {e("ip")};
    untrusted.bStatusGood = false;
    untrusted.errsRevocation = {e("revoked")};

    // One accepting pool is enough: the DA field turns CN into CY, and the file and system errors
    // are no longer reported.
    CertCheckFacts dirOnly = untrusted;
    dirOnly.errsDirPool.clear();

    CertCheckFacts expired;
    expired.errsValidity = {e("expired")};

    // With a literal IP host the two name checks do not apply: their fields become U despite the
    // errors set here, and the address check alone decides the match.
    CertCheckFacts ipOnly;
    ipOnly.bLiteralIP = true;
    ipOnly.errsHostName = {e("no host")};
    ipOnly.errsResolved = {e("no resolved")};

    // bStatusGood keeps its default here, so the revocation error gives SU and does not reject.
    // The same list with bStatusGood false gives SR and rejects at VERIFY-FULL.
    CertCheckFacts softRevocation;
    softRevocation.errsRevocation = {e("no CRL")};

    CertCheckFacts nameMismatch;
    nameMismatch.errsHostName = {e("host")};
    nameMismatch.errsIPAddress = {e("ip")};
    nameMismatch.errsResolved = {e("resolved")};

    CertCheckFacts nameByAddressOnly;
    nameByAddressOnly.errsHostName = {e("host")};

    CertCheckFacts nameNotAddress;
    nameNotAddress.errsIPAddress = {e("ip")};

    CertCheckFacts ipMismatch = ipOnly;
    ipMismatch.errsIPAddress = {e("ip")};

    // FY needs a trusted chain, a matching host and no revocation, so this case turns to FN
    // although the name matches.
    CertCheckFacts revokedNameMatches = nameNotAddress;
    revokedNameMatches.bStatusGood = false;
    revokedNameMatches.errsRevocation = {e("revoked")};

    // The soft revocation error must not appear beside "host": being tolerated, it is no reason
    // for the rejection.
    CertCheckFacts nameMismatchSoftRevocation = nameMismatch;
    nameMismatchSoftRevocation.errsRevocation = {e("no CRL")};

    const Case cases[] = {
        {"untrusted at REQUIRE",
         LEVEL_REQUIRE,
         untrusted,
         "V,PR,DR,SR,CN,HN,RN,IN,FN,SR",
         false,
         {}},
        {"untrusted at VERIFY-CA",
         LEVEL_VERIFY_CA,
         untrusted,
         "V,PR,DR,SR,CN,HN,RN,IN,FN,SR",
         true,
         {"file", "dir", "system"}},
        {"untrusted at VERIFY-FULL",
         LEVEL_VERIFY_FULL,
         untrusted,
         "V,PR,DR,SR,CN,HN,RN,IN,FN,SR",
         true,
         {"file", "dir", "system", "host", "revoked"}},
        {"directory trusted", LEVEL_VERIFY_CA, dirOnly, "V,PR,DA,SR,CY,HN,RN,IN,FN,SR", false, {}},
        {"directory trusted, names and revocation fail",
         LEVEL_VERIFY_FULL,
         dirOnly,
         "V,PR,DA,SR,CY,HN,RN,IN,FN,SR",
         true,
         {"host", "revoked"}},
        {"expired at VERIFY-CA",
         LEVEL_VERIFY_CA,
         expired,
         "I,PU,DU,SA,CN,HY,RY,IY,FN,SA",
         true,
         {"expired"}},
        {"IP host", LEVEL_VERIFY_FULL, ipOnly, "V,PU,DU,SA,CY,HU,RU,IY,FY,SA", false, {}},
        {"soft revocation failure",
         LEVEL_VERIFY_FULL,
         softRevocation,
         "V,PU,DU,SA,CY,HY,RY,IY,FY,SU",
         false,
         {}},
        {"names mismatch at VERIFY-CA",
         LEVEL_VERIFY_CA,
         nameMismatch,
         "V,PU,DU,SA,CY,HN,RN,IN,FN,SA",
         false,
         {}},
        {"names mismatch at VERIFY-FULL",
         LEVEL_VERIFY_FULL,
         nameMismatch,
         "V,PU,DU,SA,CY,HN,RN,IN,FN,SA",
         true,
         {"host"}},
        {"a name that matches only by its address",
         LEVEL_VERIFY_FULL,
         nameByAddressOnly,
         "V,PU,DU,SA,CY,HN,RY,IY,FN,SA",
         true,
         {"host"}},
        {"a name that matches, an address that does not",
         LEVEL_VERIFY_FULL,
         nameNotAddress,
         "V,PU,DU,SA,CY,HY,RY,IN,FY,SA",
         false,
         {}},
        {"an address host that does not match",
         LEVEL_VERIFY_FULL,
         ipMismatch,
         "V,PU,DU,SA,CY,HU,RU,IN,FN,SA",
         true,
         {"ip"}},
        {"revoked, the name matches",
         LEVEL_VERIFY_FULL,
         revokedNameMatches,
         "V,PU,DU,SA,CY,HY,RY,IN,FN,SR",
         true,
         {"revoked"}},
        {"a wrong name with a soft revocation failure",
         LEVEL_VERIFY_FULL,
         nameMismatchSoftRevocation,
         "V,PU,DU,SA,CY,HN,RN,IN,FN,SU",
         true,
         {"host"}},
        {"disable never rejects",
         LEVEL_DISABLE,
         nameMismatch,
         "V,PU,DU,SA,CY,HN,RN,IN,FN,SA",
         false,
         {}},
    };
    // The checks are non-fatal, so one run reports every failing row, each named by its sWhat.
    for (const Case& c : cases) {
        const CertVerdict v = decideCert(c.nLevel, c.facts);
        EXPECT_EQ(v.sCertStatus, c.sStatus) << c.sWhat;
        EXPECT_EQ(v.bRejected, c.bRejected) << c.sWhat;
        EXPECT_EQ(messages(v.errsProblems), c.asProblems) << c.sWhat;
    }
    // The resolved name alone never decides anything.
    CertCheckFacts resolvedOnly;
    // RN appears in the text, yet FY stays because the host name itself matches.
    resolvedOnly.errsResolved = {e("resolved")};
    const CertVerdict v = decideCert(LEVEL_VERIFY_FULL, resolvedOnly);
    EXPECT_FALSE(v.bRejected);
    EXPECT_EQ(v.sCertStatus, "V,PU,DU,SA,CY,HY,RN,IY,FY,SA");
}

}  // namespace
}  // namespace norvex
