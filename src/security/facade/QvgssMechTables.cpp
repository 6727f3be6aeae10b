/*
 * Builds the constant tables that describe the five mechanisms QV2, LDAP, JWT, KRB5 and QVNEGO,
 * together with the named QOPs they refer to. Property builders and a compact QOP array feed
 * tables(), which assembles the full records and the lookup maps on first use. The public
 * accessors return references into that single object, while the property sets, legacy QOPs and
 * default name lists live in statics of their own that tables() reads while it builds. The data is
 * constant after construction, so readers need no lock.
 */
#include "security/facade/QvgssMechTables.h"

#include <array>

// The tables are never destroyed: a process may exit while the start-up
// thread or a connection still reads them.

namespace norvex {

namespace {

// Sets neither AuthenticationSupported nor GenerateCredentialFromLogon, which the other four
// builders do set; fields not named here keep the defaults of mechanismProperties.
mechanismProperties qv2Properties() {
    mechanismProperties p;
    p.MechanismEnabled = true;
    p.MechanismRank = 20;
    p.MutualAuthentication = true;
    p.ReplayDetection = true;
    p.OutOfSequenceDetection = true;
    p.ConfidentialityDesired = true;
    p.IntegrityDesired = true;
    return p;
}

mechanismProperties ldapProperties() {
    mechanismProperties p;
    p.AuthenticationSupported = true;
    p.MechanismEnabled = true;
    p.MechanismRank = 70;
    p.GenerateCredentialFromLogon = true;
    p.MutualAuthentication = true;
    p.ReplayDetection = true;
    p.OutOfSequenceDetection = true;
    p.ConfidentialityDesired = true;
    p.IntegrityDesired = true;
    p.CredentialIsUPN = true;
    return p;
}

// MutualAuthentication is not set, alone among the five builders, so desiredServicesOf adds no
// mutual flag on account of this function. The JWT-prefixed settings appear only here.
mechanismProperties jwtProperties() {
    mechanismProperties p;
    p.AuthenticationSupported = true;
    p.SingleSignOnSupported = true;
    p.MechanismEnabled = true;
    p.MechanismRank = 30;
    p.GenerateCredentialFromLogon = true;
    p.ReplayDetection = true;
    p.OutOfSequenceDetection = true;
    p.ConfidentialityDesired = true;
    p.IntegrityDesired = true;
    p.JWTSkewTime = 300;
    p.JWTKeyCacheRefreshTime = 1440;
    p.JWTClientUseTls = true;
    p.JWTRestAPITimeLimit = 10;
    p.JWTRestAPIMaxTimeAllowed = 20;
    return p;
}

// The one builder that sets DelegateCredentials and MechanismIgnoresQop, and the one that fills
// the LdapClient fields and the key tab path.
mechanismProperties krb5Properties() {
    mechanismProperties p;
    p.AuthenticationSupported = true;
    p.SingleSignOnSupported = true;
    p.MechanismEnabled = true;
    p.MechanismRank = 40;
    p.MechanismIgnoresQop = true;
    p.GenerateCredentialFromLogon = true;
    p.DelegateCredentials = true;
    p.MutualAuthentication = true;
    p.ReplayDetection = true;
    p.OutOfSequenceDetection = true;
    p.ConfidentialityDesired = true;
    p.IntegrityDesired = true;
    p.LdapServerPort = 389;
    p.LdapClientReferrals = "off";
    p.LdapClientDeref = "never";
    p.LdapClientRebindAuth = true;
    p.LdapClientRandomDevice = "/dev/urandom";
    p.LdapClientMechanism = "simple";
    p.NorvexKeyTab = "/etc/norvex.keytab";
    return p;
}

// The one builder that sets NegotiationSupported and AuthorizationSupported. Its rank of 10 is the
// lowest number of the five; the others are 20, 30, 40 and 70.
mechanismProperties qvnegoProperties() {
    mechanismProperties p;
    p.AuthenticationSupported = true;
    p.AuthorizationSupported = true;
    p.SingleSignOnSupported = true;
    p.NegotiationSupported = true;
    p.MechanismEnabled = true;
    p.MechanismRank = 10;
    p.GenerateCredentialFromLogon = true;
    p.MutualAuthentication = true;
    p.ReplayDetection = true;
    p.OutOfSequenceDetection = true;
    p.ConfidentialityDesired = true;
    p.IntegrityDesired = true;
    return p;
}

// Turns a dotted OID into its numbers. For "1.2.840" the dots push 1 and 2, then u grows 8, 84,
// 840. Nothing is validated, so the input must consist of digits and single dots, as the literals
// in tables() do.
std::vector<uint64_t> parseOid(const std::string& s) {
    std::vector<uint64_t> a;
    uint64_t u = 0;
    for (char c : s) {
        if (c == '.') {
            a.push_back(u);
            u = 0;
        } else {
            u = u * 10 + static_cast<uint64_t>(c - '0');
        }
    }
    // The last number has no dot after it, so it is pushed here; without this line every OID would
    // lose its final arc.
    a.push_back(u);
    return a;
}

// Fills the part of a record that comes from literals and properties. The QOP lists, legacy QOP,
// desired services and negotiated mechanisms are left for tables() to add.
mechanismInfo makeRecord(const char* pszName, const char* pszLibrary, const char* pszPrefix,
                         const char* pszInterface, const char* pszOid,
                         const mechanismProperties& props, uint8_t uLegacyQopCount) {
    mechanismInfo m;
    m.mechName = pszName;
    m.libraryName = pszLibrary;
    m.mechPrefix = pszPrefix;
    m.interfaceType = pszInterface;
    m.mechOidString = pszOid;
    // Derived from the string set just above, so the numeric and text forms of the OID cannot
    // drift apart.
    m.mechOid = parseOid(m.mechOidString);
    m.mechProperties = props;
    m.legacyQopCount = uLegacyQopCount;
    return m;
}

// Translates the boolean properties into a GSS-API service mask. Adding works like a bitwise OR
// because each flag is a separate bit added at most once. With the standard flag values, the four
// properties set for JWT give 4 + 8 + 16 + 32 = 60.
uint32_t desiredServicesOf(const mechanismProperties& p) {
    uint32_t u = 0;
    if (p.DelegateCredentials) u += GSS_C_DELEG_FLAG;
    if (p.MutualAuthentication) u += GSS_C_MUTUAL_FLAG;
    if (p.ReplayDetection) u += GSS_C_REPLAY_FLAG;
    if (p.OutOfSequenceDetection) u += GSS_C_SEQUENCE_FLAG;
    if (p.ConfidentialityDesired) u += GSS_C_CONF_FLAG;
    if (p.IntegrityDesired) u += GSS_C_INTEG_FLAG;
    if (p.AnonymousAuthentication) u += GSS_C_ANON_FLAG;
    return u;
}

// Holds only what differs between the named QOPs. The cipher, padding and key exchange they share
// are filled in by tables().
struct NamedQop {
    const char* pszName;
    uint64_t keySize;
    uint64_t mode;
    uint64_t digest;
};

// defaultQopEx1 to defaultQopEx12.
constexpr std::array<NamedQop, 12> A_NAMED_QOPS = {{
    {"AES-K128_GCM_PKCS5Padding_SHA2_DH-K2048", 128, QVGSS_MODE_GCM, QVGSS_ALG_NAME_SHA256},
    {"AES-K128_CBC_PKCS5Padding_SHA1_DH-K2048", 128, QVGSS_MODE_CBC, QVGSS_ALG_NAME_SHA1},
    {"AES-K192_GCM_PKCS5Padding_SHA2_DH-K2048", 192, QVGSS_MODE_GCM, QVGSS_ALG_NAME_SHA256},
    {"AES-K192_CBC_PKCS5Padding_SHA1_DH-K2048", 192, QVGSS_MODE_CBC, QVGSS_ALG_NAME_SHA1},
    {"AES-K256_GCM_PKCS5Padding_SHA2_DH-K2048", 256, QVGSS_MODE_GCM, QVGSS_ALG_NAME_SHA256},
    {"AES-K256_CBC_PKCS5Padding_SHA1_DH-K2048", 256, QVGSS_MODE_CBC, QVGSS_ALG_NAME_SHA1},
    {"AES-K128_AEADGCM_PKCS5Padding_SHA2_DH-K2048", 128, QVGSS_MODE_AEADGCM, QVGSS_ALG_NAME_SHA256},
    {"AES-K192_AEADGCM_PKCS5Padding_SHA2_DH-K2048", 192, QVGSS_MODE_AEADGCM, QVGSS_ALG_NAME_SHA256},
    {"AES-K256_AEADGCM_PKCS5Padding_SHA2_DH-K2048", 256, QVGSS_MODE_AEADGCM, QVGSS_ALG_NAME_SHA256},
    {"AES-K128_GCM96_PKCS5Padding_SHA2_DH-K2048", 128, QVGSS_MODE_GCM96, QVGSS_ALG_NAME_SHA256},
    {"AES-K192_GCM96_PKCS5Padding_SHA2_DH-K2048", 192, QVGSS_MODE_GCM96, QVGSS_ALG_NAME_SHA256},
    {"AES-K256_GCM96_PKCS5Padding_SHA2_DH-K2048", 256, QVGSS_MODE_GCM96, QVGSS_ALG_NAME_SHA256},
}};

// Maps the 1-based numbers of the default lists to names: 10 reads index 9,
// AES-K128_GCM96_PKCS5Padding_SHA2_DH-K2048. The index is not checked, so numbers must stay within
// 1 to 12.
std::vector<std::string> namesOf(std::initializer_list<int> aNumbers) {
    std::vector<std::string> a;
    for (int n : aNumbers) a.emplace_back(A_NAMED_QOPS[static_cast<size_t>(n - 1)].pszName);
    return a;
}

struct Tables {
    std::map<std::string, algQOPEx> exQops;
    mechanismInfo qv2, ldap, jwt, krb5, qvnego;
    std::map<std::string, const mechanismInfo*> mechanisms;
    std::map<std::string, std::string> mechOidsToNames;
};

// Keeps the order of aNames, and copies each entry. A name absent from exQops is dropped silently,
// so a mistyped name would shorten a default list without any error.
std::vector<algQOPEx> lookUpDefaults(const std::map<std::string, algQOPEx>& exQops,
                                     const std::vector<std::string>& aNames) {
    std::vector<algQOPEx> a;
    for (const std::string& s : aNames) {
        auto it = exQops.find(s);
        if (it != exQops.end()) a.push_back(it->second);
    }
    return a;
}

// The function-local static makes the build run once: threads arriving during it wait until it is
// complete. Functions called from the initializer must not call tables() or an accessor based on
// it, since re-entering the initialization is undefined behavior.
const Tables& tables() {
    static const Tables& t = *new const Tables([] {
        Tables r;
        // Named QOPs.
        for (const NamedQop& q : A_NAMED_QOPS) {
            algQOPEx x;
            x.legacyQOP.version = 1;
            x.legacyQOP.cipher = QVGSS_ALG_NAME_AES;
            x.legacyQOP.digest = q.digest;
            x.legacyQOP.keySize = q.keySize;
            x.legacyQOP.mode = q.mode;
            x.legacyQOP.padding = QVGSS_PADDING_PKCS5Padding;
            // Every named QOP gets the values from here down to the key length alike, matching the
            // DH-K2048 ending of each name.
            x.mechQOP = 0;
            x.keyExchAlg = QVGSS_ALG_NAME_DH;
            x.pKeySize = QVGSS_KEY_LEN_P_K2048;
            r.exQops.emplace(q.pszName, x);
        }
        // The last argument is the legacy QOP count: 1 for QV2 and LDAP, which are given a
        // legacyQopInfo below, and 0 for the other three. The two places must be changed together.
        r.qv2 = makeRecord("QV2", "gssp2qv2", "QV2", "norvex", "1.3.6.1.4.1.191.1.1012.1.1.9",
                           gQv2MechProperties(), 1);
        r.ldap = makeRecord("LDAP", "gssp2ldap", "ldapv3", "custom", "1.3.6.1.4.1.191.1.1012.1.20",
                            gLdapMechProperties(), 1);
        r.jwt = makeRecord("JWT", "gssp2jwt", "JWT", "custom", "1.3.6.1.4.1.28698.4.302.1.4",
                           gJwtMechProperties(), 0);
        r.krb5 = makeRecord("KRB5", "gssp2gss", "gssp2gss", "gss", "1.2.840.113554.1.2.2",
                            gKrb5MechProperties(), 0);
        r.qvnego = makeRecord("QVNEGO", "gssp2qvnego", "QVNEGO", "negotiate",
                              "1.3.6.1.4.1.28698.4.302.1.3", gQvnegoMechProperties(), 0);
        // Legacy QOPs and default lists.
        r.qv2.defaultQOPs = lookUpDefaults(r.exQops, gQv2DefaultQopsList());
        // The stored pointer stays valid for the life of the process, since gLegacyQop1 returns an
        // object that is never destroyed.
        r.qv2.legacyQopInfo = qopInfo{0, &gLegacyQop1()};
        r.ldap.defaultQOPs = lookUpDefaults(r.exQops, gLdapDefaultQopsList());
        r.ldap.legacyQopInfo = qopInfo{0, &gLegacyQop0()};
        r.jwt.defaultQOPs = lookUpDefaults(r.exQops, gJwtDefaultQopsList());
        // Computed from the properties, so a change in one of the builders carries over to the
        // service mask without a second edit.
        for (mechanismInfo* p : {&r.qv2, &r.ldap, &r.jwt, &r.krb5, &r.qvnego}) {
            p->desiredServices = desiredServicesOf(p->mechProperties);
        }
        // Copies the names from the records, so they match the keys of the mechanisms map. JWT is
        // not in this list.
        r.qvnego.negotiatedMechs = {r.krb5.mechName, r.ldap.mechName, r.qv2.mechName};
        for (const mechanismInfo* p : {&r.qv2, &r.ldap, &r.jwt, &r.krb5, &r.qvnego}) {
            r.mechanisms.emplace(p->mechName, p);
            // GssAppendCommonMechsList searches this map with the OID from the server's parcel, so
            // a mechanism left out of this loop would be ignored when the server offers it.
            r.mechOidsToNames.emplace(p->mechOidString, p->mechName);
        }
        return r;
    }());
    return t;
}

}  // namespace

// This accessor and the four after it each keep a static of their own and stay clear of tables(),
// which calls them while it is being built.
const mechanismProperties& gQv2MechProperties() {
    static const mechanismProperties& p = *new const mechanismProperties(qv2Properties());
    return p;
}
const mechanismProperties& gLdapMechProperties() {
    static const mechanismProperties& p = *new const mechanismProperties(ldapProperties());
    return p;
}
const mechanismProperties& gJwtMechProperties() {
    static const mechanismProperties& p = *new const mechanismProperties(jwtProperties());
    return p;
}
const mechanismProperties& gKrb5MechProperties() {
    static const mechanismProperties& p = *new const mechanismProperties(krb5Properties());
    return p;
}
const mechanismProperties& gQvnegoMechProperties() {
    static const mechanismProperties& p = *new const mechanismProperties(qvnegoProperties());
    return p;
}

// The legacy QOP of the LDAP record: Blowfish with a 128 key size in ECB mode, without digest or
// padding. The values are positional and must follow the order in which algQOP declares its
// members.
const algQOP& gLegacyQop0() {
    static const algQOP& q = *new const algQOP{1,
                                               QVGSS_ALG_NAME_Blowfish,
                                               QVGSS_ALG_NAME_NONE,
                                               128,
                                               QVGSS_MODE_ECB,
                                               QVGSS_PADDING_NoPadding,
                                               0,
                                               0,
                                               nullptr,
                                               nullptr};
    return q;
}

// The legacy QOP of the QV2 record: AES with a 128 key size in OFB mode, with SHA1 and PKCS5
// padding. It is positional like gLegacyQop0.
const algQOP& gLegacyQop1() {
    static const algQOP& q = *new const algQOP{1,
                                               QVGSS_ALG_NAME_AES,
                                               QVGSS_ALG_NAME_SHA1,
                                               128,
                                               QVGSS_MODE_OFB,
                                               QVGSS_PADDING_PKCS5Padding,
                                               0,
                                               0,
                                               nullptr,
                                               nullptr};
    return q;
}

// Numbers 7 to 9, the AEADGCM entries, are absent from this list; the LDAP and JWT lists hold all
// twelve. The order given here carries through to the record's defaultQOPs.
const std::vector<std::string>& gQv2DefaultQopsList() {
    static const std::vector<std::string>& a =
        *new const std::vector<std::string>(namesOf({1, 2, 3, 4, 5, 6, 10, 11, 12}));
    return a;
}
// Puts the AEADGCM entries first, then the GCM and CBC pairs by key size, and GCM96 last.
const std::vector<std::string>& gLdapDefaultQopsList() {
    static const std::vector<std::string>& a =
        *new const std::vector<std::string>(namesOf({7, 8, 9, 1, 2, 3, 4, 5, 6, 10, 11, 12}));
    return a;
}
// Starts with GCM96 and AEADGCM, then takes the odd numbers 1, 3, 5 (GCM with SHA256) ahead of the
// even 2, 4, 6 (CBC with SHA1).
const std::vector<std::string>& gJwtDefaultQopsList() {
    static const std::vector<std::string>& a =
        *new const std::vector<std::string>(namesOf({10, 11, 12, 7, 8, 9, 1, 3, 5, 2, 4, 6}));
    return a;
}

// Whichever of these accessors runs first pays for building all the tables; later calls only
// return a reference, which stays valid until the process ends.
const mechanismInfo& gQv2MechInfoData() { return tables().qv2; }
const mechanismInfo& gLdapMechInfoData() { return tables().ldap; }
const mechanismInfo& gJwtMechInfoData() { return tables().jwt; }
const mechanismInfo& gKrb5MechInfoData() { return tables().krb5; }
const mechanismInfo& gQvnegoMechInfoData() { return tables().qvnego; }
const std::map<std::string, const mechanismInfo*>& gMechanisms() { return tables().mechanisms; }
const std::map<std::string, std::string>& gMechOidsToNames() { return tables().mechOidsToNames; }
const std::map<std::string, algQOPEx>& gExQops() { return tables().exQops; }

// Forces the build ahead of the first real lookup. Repeated or concurrent calls do no harm, as the
// static in tables() is initialized once.
void buildQvgssMechTables() { (void)tables(); }

}  // namespace norvex
