// The mechanism records, named QOPs and registries, and the mechanism factory.
#include <gtest/gtest.h>

#include "security/SecurityTestUtil.h"
#include "security/facade/QvgssMechTables.h"
#include "security/facade/SecurityPackage.h"
#include "security/mech/Gssp.h"

namespace norvex {
namespace {

using testing::CapturingLogger;

// Checks the tables as they stand after setup: the two registries against each other, then single
// fields of the five mechanism records and their properties.
TEST(MechTables, RecordsAndRegistries) {
    initSecurityTables();
    initSecurityTables();  // a second call changes nothing
    const std::map<std::string, std::string> aOids = {
        {"1.3.6.1.4.1.191.1.1012.1.1.9", "QV2"},   {"1.3.6.1.4.1.191.1.1012.1.20", "LDAP"},
        {"1.3.6.1.4.1.28698.4.302.1.4", "JWT"},    {"1.2.840.113554.1.2.2", "KRB5"},
        {"1.3.6.1.4.1.28698.4.302.1.3", "QVNEGO"},
    };
    // The whole map is compared, so an extra OID fails here just as a missing or renamed one does.
    EXPECT_EQ(gMechOidsToNames(), aOids);
    EXPECT_EQ(gMechOidsToNames().count(GSS_C_NT_QVAT_MECHDATA), 0u);
    EXPECT_EQ(gMechanisms().size(), 5u);
    // Keys match by exact case. newSecContext() takes "Qv2" and "krb5", so that tolerance cannot
    // come from a plain lookup in this map.
    EXPECT_EQ(gMechanisms().count("qvnego"), 0u);
    // Ties the registries together: a record carries the name it is filed under, and its OID
    // string leads back to that name.
    for (const auto& [sName, p] : gMechanisms()) {
        EXPECT_EQ(p->mechName, sName);
        EXPECT_EQ(gMechOidsToNames().at(p->mechOidString), sName);
        // MechanismEnabled is a configured property and enabled a flag of the record itself; after
        // setup alone the first is set and the second is not.
        EXPECT_TRUE(p->mechProperties.MechanismEnabled);
        EXPECT_FALSE(p->enabled);
    }
    // The same OID as the KRB5 key above, "1.2.840.113554.1.2.2", held as one number per arc.
    const std::vector<uint64_t> aKrb5 = {1, 2, 840, 113554, 1, 2, 2};
    EXPECT_EQ(gKrb5MechInfoData().mechOid, aKrb5);
    // The services are a bit mask. 0x3E sets bits 1 to 5, 0x3C for JWT drops bit 1, and 0x3F for
    // KRB5 adds bit 0.
    EXPECT_EQ(gQv2MechInfoData().desiredServices, 0x3Eu);
    EXPECT_EQ(gLdapMechInfoData().desiredServices, 0x3Eu);
    EXPECT_EQ(gJwtMechInfoData().desiredServices, 0x3Cu);
    EXPECT_EQ(gKrb5MechInfoData().desiredServices, 0x3Fu);
    EXPECT_EQ(gQvnegoMechInfoData().desiredServices, 0x3Eu);
    // A vector comparison, so the order of the negotiated mechanisms counts too.
    EXPECT_EQ(gQvnegoMechInfoData().negotiatedMechs,
              (std::vector<std::string>{"KRB5", "LDAP", "QV2"}));
    EXPECT_EQ(gQvnegoMechInfoData().libraryName, "gssp2qvnego");
    EXPECT_EQ(gLdapMechInfoData().mechPrefix, "ldapv3");
    EXPECT_EQ(gKrb5MechInfoData().interfaceType, "gss");
    EXPECT_EQ(gKrb5MechProperties().NorvexKeyTab, "/etc/norvex.keytab");
    EXPECT_EQ(gKrb5MechProperties().LdapServerPort, 389u);
    EXPECT_EQ(gJwtMechProperties().JWTSkewTime, 300u);
    EXPECT_EQ(gJwtMechProperties().JWTRestAPIMaxTimeAllowed, 20u);
    EXPECT_TRUE(gLdapMechProperties().CredentialIsUPN);
    EXPECT_EQ(gQvnegoMechProperties().MechanismRank, 10);
    EXPECT_EQ(gLdapMechProperties().MechanismRank, 70);
}

TEST(MechTables, LegacyQops) {
    EXPECT_EQ(gQv2MechInfoData().legacyQopCount, 1u);
    EXPECT_EQ(gLdapMechInfoData().legacyQopCount, 1u);
    for (const mechanismInfo* p :
         {&gJwtMechInfoData(), &gKrb5MechInfoData(), &gQvnegoMechInfoData()}) {
        EXPECT_EQ(p->legacyQopCount, 0u);
        EXPECT_FALSE(p->legacyQopInfo);
        // KRB5 and QVNEGO have no QOPs of either kind, while JWT may have default ones without a
        // legacy one.
        EXPECT_TRUE(p->defaultQOPs.empty() || p->mechName == "JWT");
    }
    // Stops the test when the pointer is null, since the next line dereferences it.
    ASSERT_TRUE(gQv2MechInfoData().legacyQopInfo);
    const algQOP& q1 = *gQv2MechInfoData().legacyQopInfo->algQop;
    // Compares addresses: the record must point at the shared gLegacyQop1() object, and an equal
    // copy would fail.
    EXPECT_EQ(&q1, &gLegacyQop1());
    EXPECT_EQ(gQv2MechInfoData().legacyQopInfo->mechQop, 0);
    EXPECT_EQ(
        (std::vector<uint64_t>{q1.version, q1.cipher, q1.digest, q1.keySize, q1.mode, q1.padding}),
        (std::vector<uint64_t>{1, 2, 4, 128, 4, 4}));
    const algQOP& q0 = *gLdapMechInfoData().legacyQopInfo->algQop;
    EXPECT_EQ(
        (std::vector<uint64_t>{q0.version, q0.cipher, q0.digest, q0.keySize, q0.mode, q0.padding}),
        (std::vector<uint64_t>{1, 1, 0, 128, 3, 0}));
}

// Rebuilds a QOP's registry name from its fields, so that a table entry can be checked against its
// key. Key size 128, mode GCM, a digest other than SHA1 and pKeySize 2048 give
// "AES-K128_GCM_PKCS5Padding_SHA2_DH-K2048".
std::string qopName(const algQOPEx& q) {
    // Any mode outside the three tested reads as GCM96, just as any digest but SHA1 reads as SHA2
    // below.
    const char* pszMode = q.legacyQOP.mode == QVGSS_MODE_GCM       ? "GCM"
                          : q.legacyQOP.mode == QVGSS_MODE_CBC     ? "CBC"
                          : q.legacyQOP.mode == QVGSS_MODE_AEADGCM ? "AEADGCM"
                                                                   : "GCM96";
    return Sprintf("AES-K%d_%s_PKCS5Padding_%s_DH-K%d", q.legacyQOP.keySize, pszMode,
                   q.legacyQOP.digest == QVGSS_ALG_NAME_SHA1 ? "SHA1" : "SHA2", q.pKeySize);
}

TEST(MechTables, NamedQopsAndDefaultLists) {
    ASSERT_EQ(gExQops().size(), 12u);
    for (const auto& [sName, q] : gExQops()) {
        EXPECT_EQ(qopName(q), sName);
        EXPECT_EQ(q.legacyQOP.version, 1u);
        // qopName() writes AES, PKCS5Padding and DH as fixed text, so a matching name proves
        // nothing about these fields and they are checked one by one.
        EXPECT_EQ(q.legacyQOP.cipher, QVGSS_ALG_NAME_AES);
        EXPECT_EQ(q.legacyQOP.padding, QVGSS_PADDING_PKCS5Padding);
        EXPECT_EQ(q.keyExchAlg, QVGSS_ALG_NAME_DH);
        EXPECT_TRUE(q.hashKey.empty());
    }
    // Keeps the order of defaultQOPs, which lets the checks below name the entry at a given
    // position.
    auto names = [](const mechanismInfo& m) {
        std::vector<std::string> a;
        for (const algQOPEx& q : m.defaultQOPs) a.push_back(qopName(q));
        return a;
    };
    const std::vector<std::string> qv2 = names(gQv2MechInfoData());
    ASSERT_EQ(qv2.size(), 9u);
    EXPECT_EQ(qv2.front(), "AES-K128_GCM_PKCS5Padding_SHA2_DH-K2048");
    for (const std::string& s : qv2) EXPECT_EQ(s.find("AEADGCM"), std::string::npos);
    EXPECT_EQ(names(gLdapMechInfoData()).size(), 12u);
    EXPECT_EQ(names(gLdapMechInfoData()).front(), "AES-K128_AEADGCM_PKCS5Padding_SHA2_DH-K2048");
    const std::vector<std::string> jwt = names(gJwtMechInfoData());
    // Guards the indexing below, which reaches up to jwt[11].
    ASSERT_EQ(jwt.size(), 12u);
    EXPECT_EQ(jwt[0], "AES-K128_GCM96_PKCS5Padding_SHA2_DH-K2048");
    EXPECT_EQ(jwt[2], "AES-K256_GCM96_PKCS5Padding_SHA2_DH-K2048");
    EXPECT_EQ(jwt[9], "AES-K128_CBC_PKCS5Padding_SHA1_DH-K2048");
    EXPECT_EQ(jwt[11], "AES-K256_CBC_PKCS5Padding_SHA1_DH-K2048");
    EXPECT_EQ(jwt, gJwtDefaultQopsList());
}

TEST(NewSecContext, Names) {
    CapturingLogger log;
    std::unique_ptr<gssp> ctx;
    // "QV2X" and "QV 2" show that neither a known prefix nor a blank inside a name is accepted.
    for (const char* psz : {"", "KERBEROS", "QV2X", "QV 2", "NONE"}) {
        const QvgssStatus st = newSecContext(log, psz, ctx);
        EXPECT_EQ(st.Major, GSS_S_BAD_MECH) << psz;
        EXPECT_EQ(st.Minor, QVGSS_ERR_BAD_MECH) << psz;
        EXPECT_TRUE(st.Err.text().starts_with(formatQvgssStatusErrOnly(st)));
        EXPECT_FALSE(ctx);
    }
    // 65536 is 1 << 16, the GSS-API value of GSS_S_BAD_MECH.
    EXPECT_NE(log.all().find("DEBUG newSecContext() unsupported mechanism KERBEROS\nDEBUG "
                             "majorStatus=65536 (0x10000) "
                             "[Bad mechanism]\n"),
              std::string::npos);
    // Known names, in any case and with blanks around them, are never a bad mechanism.
    for (const char* psz : {" qv2 ", "Qv2", "ldap", "JWT", "krb5", "QVNEGO"}) {
        const QvgssStatus st = newSecContext(log, psz, ctx);
        // Success is not required, only that any failure has another cause than the name.
        EXPECT_NE(st.Major, GSS_S_BAD_MECH) << psz;
        // The log repeats the caller's spelling, so " qv2 " is searched for with its blanks and
        // lower case.
        EXPECT_NE(log.all().find(Sprintf("DEBUG newSecContext() supported mechanism %s\n", psz)),
                  std::string::npos);
    }
}

TEST(NewSecContext, ProtectionFlagsFromTheRecord) {
    confInteg qv2, ldap, krb5;
    initConfIntegFromMech(gQv2MechInfoData(), qv2);
    EXPECT_TRUE(qv2.replay && qv2.sequence);
    // QV2 and LDAP share the services mask 0x3E, yet only LDAP gets conf and integ, so that mask
    // alone does not decide these flags.
    EXPECT_FALSE(qv2.conf || qv2.integ || qv2.verifyDHKey || qv2.protReady);
    initConfIntegFromMech(gLdapMechInfoData(), ldap);
    EXPECT_TRUE(ldap.conf && ldap.integ && ldap.replay && ldap.sequence);
    initConfIntegFromMech(gKrb5MechInfoData(), krb5);
    EXPECT_TRUE(krb5.conf && krb5.integ && krb5.replay && krb5.sequence);
    EXPECT_FALSE(krb5.deleg || krb5.mutual);
}

}  // namespace
}  // namespace norvex
