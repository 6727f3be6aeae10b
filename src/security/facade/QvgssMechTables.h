// The security package's static records: the five mechanisms with their
// properties, the named QOPs and default QOP lists, the legacy QOPs, the
// logon-data name types, and the registries by name and by object identifier.
// Built once (by the package's start-up, or on first use) and only read
// afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "security/alg/AlgQop.h"

namespace norvex {

struct mechanismProperties {
    bool AuthenticationSupported = false;
    bool AuthorizationSupported = false;
    bool SingleSignOnSupported = false;
    bool NegotiationSupported = false;
    bool DefaultNegotiatingMechanism = false;
    bool DefaultMechanism = false;
    bool MechanismEnabled = false;
    int64_t MechanismRank = 0;
    bool MechanismIgnoresQop = false;
    bool GenerateCredentialFromLogon = false;
    bool DelegateCredentials = false;
    bool MutualAuthentication = false;
    bool ReplayDetection = false;
    bool OutOfSequenceDetection = false;
    bool ConfidentialityDesired = false;
    bool IntegrityDesired = false;
    bool AnonymousAuthentication = false;
    uint32_t DesiredContextTime = 0;
    uint32_t DesiredCredentialTime = 0;
    int64_t CredentialUsage = 0;
    bool CredentialIsUPN = false;
    bool VerifyDHKey = false;
    bool LdapNeedcanon = false;
    std::string JWTDecryptionKeyFile;
    std::string JWTVerificationKeyFile;
    uint32_t JWTSkewTime = 0;
    std::string JWTKeyDirectory;
    bool JWTDynamicKey = false;
    bool JWTTokenExchange = false;
    std::string JWTClientTlsCACertDir;
    uint32_t JWTKeyCacheRefreshTime = 0;
    bool JWTClientUseTls = false;
    uint32_t JWTRestAPITimeLimit = 0;
    uint32_t JWTRestAPIMaxTimeAllowed = 0;
    std::string LdapServerName;
    uint32_t LdapServerPort = 0;
    std::string LdapServerRealm;
    std::string LdapSystemFQDN;
    std::string LdapBaseFQDN;
    std::string LdapGroupBaseFQDN;
    std::string LdapUserBaseFQDN;
    std::string LdapClientReferrals;
    std::string LdapClientDeref;
    uint32_t LdapClientDebug = 0;
    bool LdapClientRebindAuth = false;
    std::string LdapClientRandomDevice;
    std::string LdapClientMechanism;
    bool LdapClientUseTls = false;
    std::string LdapServiceFQDN;
    bool LdapServicePasswordProtected = false;
    std::string LdapServicePassword;
    std::string LdapClientSaslSecProps;
    bool UseLdapConfig = false;
    std::string NorvexKeyTab;
};

struct qopInfo {
    int64_t mechQop = 0;
    const algQOP* algQop = nullptr;  // one of the legacy QOP records
};

struct mechanismInfo {
    std::string mechName;
    std::string libraryName;
    std::string mechPrefix;
    std::string interfaceType;
    std::string mechOidString;
    std::vector<uint64_t> mechOid;
    mechanismProperties mechProperties;
    std::vector<std::string> negotiatedMechs;
    std::vector<algQOPEx> defaultQOPs;
    std::vector<algQOPEx> lowQOPs;
    std::vector<algQOPEx> mediumQOPs;
    std::vector<algQOPEx> highQOPs;
    uint8_t legacyQopCount = 0;
    int64_t legacyQopValue = 0;
    std::optional<qopInfo> legacyQopInfo;
    std::vector<uint8_t> libHandle;
    std::vector<uint8_t> mechPropBuffer;
    bool enabled = false;
    int64_t useMech = 0;
    bool defaultMech = false;
    int64_t repackageBuffer = 0;
    int64_t repackageOidSet = 0;
    uint32_t desiredServices = 0;
};

// RFC 2744 service flags.
inline constexpr uint32_t GSS_C_DELEG_FLAG = 1;
inline constexpr uint32_t GSS_C_MUTUAL_FLAG = 2;
inline constexpr uint32_t GSS_C_REPLAY_FLAG = 4;
inline constexpr uint32_t GSS_C_SEQUENCE_FLAG = 8;
inline constexpr uint32_t GSS_C_CONF_FLAG = 16;
inline constexpr uint32_t GSS_C_INTEG_FLAG = 32;
inline constexpr uint32_t GSS_C_ANON_FLAG = 64;
inline constexpr uint32_t GSS_C_PROT_READY_FLAG = 128;
inline constexpr uint32_t GSS_C_TRANS_FLAG = 256;

// Name types of logon data.
inline constexpr const char* GSS_C_NT_QVAT_MECHDATA = "1.3.6.1.4.1.191.1.1012.1.2.2";
inline constexpr const char* GSS_C_NT_QVAT_MECHDATA_UTF8 = "1.3.6.1.4.1.191.1.1012.1.2.3";
inline constexpr const char* GSS_C_NT_QVAT_MECHDATA_UTF16 = "1.3.6.1.4.1.191.1.1012.1.2.4";

// The mechanism records, complete after start-up.
const mechanismInfo& gQv2MechInfoData();
const mechanismInfo& gLdapMechInfoData();
const mechanismInfo& gJwtMechInfoData();
const mechanismInfo& gKrb5MechInfoData();
const mechanismInfo& gQvnegoMechInfoData();

// The separate copies of the records' properties.
const mechanismProperties& gQv2MechProperties();
const mechanismProperties& gLdapMechProperties();
const mechanismProperties& gJwtMechProperties();
const mechanismProperties& gKrb5MechProperties();
const mechanismProperties& gQvnegoMechProperties();

// Legacy QOP 0 (LDAP) and legacy QOP 1 (QV2).
const algQOP& gLegacyQop0();
const algQOP& gLegacyQop1();

// Mechanism name (exact, upper case) to record.
const std::map<std::string, const mechanismInfo*>& gMechanisms();

// Object identifier in dotted decimal to mechanism name.
const std::map<std::string, std::string>& gMechOidsToNames();

// QOP name ("AES-K128_GCM_PKCS5Padding_SHA2_DH-K2048", ...) to its record.
const std::map<std::string, algQOPEx>& gExQops();

// The static name lists of the default QOPs.
const std::vector<std::string>& gQv2DefaultQopsList();
const std::vector<std::string>& gLdapDefaultQopsList();
const std::vector<std::string>& gJwtDefaultQopsList();

// Builds every record and registry above.
void buildQvgssMechTables();

}  // namespace norvex
