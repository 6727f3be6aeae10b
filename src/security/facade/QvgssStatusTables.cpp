#include "security/facade/QvgssStatusTables.h"

#include <array>
#include <cctype>

#include "base/Format.h"
#include "security/facade/QvgssMinorCodes.h"
#include "security/facade/QvgssStatus.h"

// The tables are never destroyed: a process may exit while the start-up
// thread or a connection still reads them.

namespace norvex {

namespace {

struct NamedCode {
    std::string_view sFamily;
    const char* pszName;  // after the family prefix, or the full name
    bool bFullName;
    uint32_t uCode;
};

// The family lists, expanded once into one static array.
#define NORVEX_ROW_C(f, n, s) NamedCode{#f, #n, false, f##_##n},
#define NORVEX_ROW_J(f, n, s, v) NORVEX_ROW_C(f, n, s)
#define NORVEX_ROW_F(f, n, s) NamedCode{#f, #n, true, n},
#define NORVEX_ROWS(f) \
    NORVEX_MINOR_CODES_##f(NORVEX_ROW_C, NORVEX_ROW_J, NORVEX_ROW_C, NORVEX_ROW_F)
constexpr NamedCode A_NAMED_CODES[] = {NORVEX_MINOR_FAMILIES(NORVEX_ROWS)};
#undef NORVEX_ROWS
#undef NORVEX_ROW_C
#undef NORVEX_ROW_J
#undef NORVEX_ROW_F

struct CodeText {
    uint32_t uCode;
    const char* pszText;
};

constexpr const char* TEXT_CONTINUE_NEEDED =
    "Continue needed. Application needs to call this API again with a new input token.";
constexpr const char* TEXT_NO_QOPS = "Invalid number of QOPs (Quality of Protection) are returned.";
constexpr const char* TEXT_LEGACY_QOP_DISABLED = "Legacy QOP (Quality of Protection) is disabled.";
constexpr const char* TEXT_INVALID_TOKEN = "Token different from expected one.";
constexpr const char* TEXT_CONTEXT_NOT_READY = "The security context was used before it was ready.";
constexpr const char* TEXT_INVALID_INPUT = "The input is NULL or invalid";

// Texts written out in full; every other code gets a sentence made from its name.
constexpr CodeText A_CODE_TEXTS[] = {
    {QVGSS_S_COMPLETE, "Successful"},
    {QVGSS_ERR_FTN_NOT_AVAIL_FOR_MECH,
     "This function is not available for the requested security mechanism"},
    {QVGSS_ERR_BAD_MECH, "The mech index was invalid or out of range."},
    {QVGSS_ERR_INVALID_CONTEXT, "Invalid or null security context."},
    {QVGSS_WARN_RUN_QVGSSCONFIG,
     "execute run_qvgssconfig; customer-modified security settings are detected"},
    {QVGSS_ERR_FEDERATION_NOT_CONFIGURED, "Federated authentication is not configured/enabled."},
    {QVGSS_ERR_ASN_TAG_INVALID, "QVGSS ASN.1 tag is invalid."},
    {QVGSS_ERR_ASN_INVALID_CLASS_TAG, "The class tag is invalid."},
    {QVGSS_ERR_ASN_TAG_NOT_FOUND, "The ASN.1 tag not found."},
    {QVGSS_ERR_ASN_INVALID_DECODE_TYPE, "Invalid decode types requested."},
    {QVGSS_ERR_INVALID_ARGUMENT, "An invalid argument was passed to a security function."},
    {QVGSS_ERR_ERROR_DECODING_QOP_PARCEL, "An error occurred while decoding the QOP parcel."},
    {ALG_S_SUCCESS, "This algorithm function call was successful."},
    {ALG_ERR_FUNC_NOT_INTITALIZED, "The algorithm function has not been initialized."},
    {ALG_ERR_AES_CTX_NOT_VALID, "An invalid AES context was passed as an argument."},
    {ALG_ERR_AES_INVALID_QOP, "The AES QOP specified is not valid."},
    {ALG_ERR_AES_INVALID_PARAMETER,
     "An invalid (likely NULL) parameter was passed to an AES function call."},
    {ALG_ERR_AES_INVALID_KEY_LENGTH, "The AES key length specified is not valid."},
    {ALG_ERR_AES_INSUFFCIENT_KEY, "The AES key passed is smaller than the key length specified"},
    {ALG_ERR_AES_ERROR_ENCRYPT_KEY, "An error occurred while setting up the AES encrypt key"},
    {ALG_ERR_AES_ERROR_INVALID_MODE, "The MODE value specified in the QOP is not supported."},
    {ALG_ERR_AES_INVALID_DATA_LENGTH, "An error was detected with the length of the input buffer"},
    {ALG_ERR_AES_DECRYPT_INVALID_PAD_BYTE, "The pad byte of the decrypted AES data is not valid."},
    {ALG_ERR_SHA_CTX_NOT_VALID,
     "An invalid SHA1,SHA256 or SHA512 context was passed as a parameter"},
    {ALG_ERR_SHA_INVALID_PARAMETER,
     "An invalid (probably NULL) parameter was passed to a SHA1,SHA256 or SHA512 function"},
    {ALG_ERR_SHA_INVALID_DIGEST, "The SHA1, SHA256 or SHA512 digest verification failed"},
    {ALG_ERR_DIGEST_KEY_NOT_INTIALIZED, "Error occured when verifying key to generate HMAC."},
    {ALG_ERR_DIGEST_INSUFFCIENT_MIN_KEY, "The Digest key passed as an argument is too small"},
    {ALG_ERR_DIGEST_INVALID_KEY_LENGTH, "The Digest key length specified is not valid."},
    {ALG_ERR_DIGEST_INSUFFCIENT_KEY,
     "The Digest key passed is smaller than the key length specified"},
    {ALG_ERR_DH_P_KEY_NOT_SET, "The P key has not been set"},
    {ALG_ERR_DH_G_KEY_NOT_SET, "The G key has not been set"},
    {ALG_ERR_DH_PUB_KEY_NOT_GEN, "The PUBLIC key has not been generated"},
    {ALG_ERR_DH_CANNOT_COMPUTE_KEY, "Internal error: cannot compute key"},
    {ALG_ERR_DH_CANNOT_GET_MP_SEC, "Internal error: cannot retrieve secret key"},
    {ALG_ERR_DH_ERROR_INVALID_PARAMETER, "A NULL or invalid parameter was passed"},
    {QV2_S_COMPLETE, "Successful"},
    {QV2_S_CONTINUE_NEEDED, TEXT_CONTINUE_NEEDED},
    {QV2_ERR_TRAILERERROR, "QV2 Trailer Generation Failed."},
    {QV2_ERR_INT_FAILURE, "QV2 internal failure."},
    {QV2_ERR_ALG_NO_CONTEXT,
     "This error is returned if the algorithm context might have been corrupted or algorithm "
     "context could not "
     "be allocated."},
    {QV2_ERR_INVALID_NO_QOPS, TEXT_NO_QOPS},
    {QV2_ERR_LEGACY_QOP_DISABLED, TEXT_LEGACY_QOP_DISABLED},
    {QV2_ERR_INVALID_TOKEN, TEXT_INVALID_TOKEN},
    {QV2_ERR_CONTEXT_NOT_READY, TEXT_CONTEXT_NOT_READY},
    {QV2_ERR_INVALID_INPUT, TEXT_INVALID_INPUT},
    {LDAPV3_S_COMPLETE, "Successful"},
    {LDAPV3_ERR_LDAP, "An LDAP failure has occurred."},
    {LDAPV3_ERR_INVALID_NO_QOPS, TEXT_NO_QOPS},
    {LDAPV3_ERR_LEGACY_QOP_DISABLED, TEXT_LEGACY_QOP_DISABLED},
    {LDAPV3_ERR_INVALID_TOKEN, TEXT_INVALID_TOKEN},
    {LDAPV3_ERR_CONTEXT_NOT_READY, TEXT_CONTEXT_NOT_READY},
    {LDAPV3_ERR_INVALID_INPUT, TEXT_INVALID_INPUT},
    {JWT_S_COMPLETE, "Successful"},
    {JWT_S_CONTINUE_NEEDED, TEXT_CONTINUE_NEEDED},
    {JWT_ERR_INT_FAILURE, "JWT internal failure."},
    {JWT_ERR_NO_CONTEXT, "Invalid JWT context passed."},
    {JWT_ERR_INVALID_NO_QOPS, TEXT_NO_QOPS},
    {JWT_ERR_INVALID_TOKEN, TEXT_INVALID_TOKEN},
    {JWT_ERR_CONTEXT_NOT_READY, TEXT_CONTEXT_NOT_READY},
    {JWT_ERR_INVALID_INPUT, TEXT_INVALID_INPUT},
    {QVNEGO_S_COMPLETE, "Successful"},
    {QVNEGO_S_CONTINUE_NEEDED, TEXT_CONTINUE_NEEDED},
    {QVNEGO_ERR_INVALID_INPUT, TEXT_INVALID_INPUT},
    {QVNEGO_ERR_INVALID_STATE, "QVNEGO fails because the state to be changed to is invalid."},
    {QVNEGO_ERR_INVALID_REASON, "Invalid reason for the state change."},
    {QVNEGO_ERR_INVALID_NEG_STATE, "The NegState value is invalid."},
    {GSSP2GSS_S_COMPLETE, "Successful."},
};

constexpr std::string_view familyLabel(std::string_view sFamily) {
    if (sFamily == "QVGSS") return "Security framework";
    if (sFamily == "ALG") return "Algorithm";
    if (sFamily == "LDAPV3") return "LDAP";
    if (sFamily == "GSSP2GSS") return "Kerberos";
    return sFamily;
}

struct Word {
    std::string_view sIn;
    std::string_view sOut;
};

// Abbreviations of the code names spelled out for their texts.
constexpr Word A_WORDS[] = {
    {"CANT", "cannot"},
    {"CFG", "configuration"},
    {"INT", "internal"},
    {"CTX", "context"},
    {"MECH", "mechanism"},
    {"MECHS", "mechanisms"},
    {"PROP", "property"},
    {"PROPS", "properties"},
    {"CRED", "credential"},
    {"PARAM", "parameter"},
    {"MSGINFO", "message info"},
    {"LIB", "library"},
    {"ATTR", "attribute"},
    {"ELEM", "element"},
    {"ALGNAME", "algorithm name"},
    {"KEYLEN", "key length"},
    {"KEYLENP", "prime length"},
    {"KEYLENGTH", "key length"},
    {"KEYEX", "key exchange"},
    {"ALG", "algorithm"},
    {"AUTHCID", "authentication id"},
    {"AUTHZID", "authorization id"},
    {"PRNG", "random generator"},
    {"MP", "big number"},
    {"SEC", "secret"},
    {"PUB", "public"},
    {"GEN", "generated"},
    {"INSUFFCIENT", "insufficient"},
    {"INTITALIZED", "initialized"},
    {"INTIALIZED", "initialized"},
    {"IDP", "identity provider"},
    {"NEG", "negotiation"},
    {"NEGMECH", "negotiation mechanism"},
    {"NEGMECHLIST", "negotiation mechanism list"},
    {"OIDSET", "OID set"},
    {"OIDSTR", "OID text"},
    {"OIDDER", "OID encoding"},
    {"MECHOID", "mechanism OID"},
    {"MECHSTR", "mechanism text"},
    {"ALGQOP", "algorithm QOP"},
    {"MECHQOP", "mechanism QOP"},
    {"GDO", "configuration object"},
    {"FTN", "function"},
    {"AVAIL", "available"},
    {"SPN", "service name"},
    {"NAMETYPE", "name type"},
    {"MALLOC", "memory allocation"},
    {"CALLOC", "memory allocation"},
    {"ASN", "ASN.1"},
    {"DER2", "DER"},
    {"UTF", "UTF"},
    {"BF", "Blowfish"},
    {"DH", "Diffie-Hellman"},
    {"ENC", "encryption"},
    {"QOPS", "QOPs"},
    {"CREDTOKEN", "credential token"},
    {"CREDTOKENLIST", "credential token list"},
    {"CURL", "HTTP client"},
    {"JWKS", "JWKS"},
    {"URI", "URI"},
};

constexpr std::string_view A_KEEP_UPPER[] = {
    "AES",  "SHA",  "MD5",   "JWT", "JWK", "QOP",   "OID",    "LDAP", "TLS",    "FQDN",
    "GUID", "UPN",  "HMAC",  "IV",  "DER", "CEK",   "JSON",   "X509", "PKCS12", "PEM",
    "RSA",  "URL",  "HTTPS", "IP",  "QV2", "QVGSS", "QVNEGO", "GSS",  "SSPI",   "CA",
    "CN",   "DC",   "API",   "PG",  "P",   "G",     "CRL",    "SASL", "ID",     "KID",
    "TYP",  "CTYP", "SUB",   "ISS", "IAT", "NBF",   "EXP",
};

std::string wordOf(std::string_view w) {
    for (const Word& x : A_WORDS) {
        if (x.sIn == w) return std::string(x.sOut);
    }
    for (std::string_view k : A_KEEP_UPPER) {
        if (k == w) return std::string(w);
    }
    std::string s(w);
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// "ERR_CANT_RELEASE_NAME" of QVGSS gives "Security framework: cannot release name."
std::string textFromName(std::string_view sFamily, std::string_view sName) {
    for (std::string_view sLead : {"ERR_", "ERROR_", "WARN_", "S_"}) {
        if (sName.starts_with(sLead)) {
            sName.remove_prefix(sLead.size());
            break;
        }
    }
    std::string sWords;
    size_t p = 0;
    while (p <= sName.size()) {
        size_t q = sName.find('_', p);
        if (q == std::string_view::npos) q = sName.size();
        if (q > p) {
            if (!sWords.empty()) sWords += ' ';
            sWords += wordOf(sName.substr(p, q - p));
        }
        p = q + 1;
    }
    return Sprintf("%s: %s.", familyLabel(sFamily), sWords);
}

std::string fullName(const NamedCode& c) {
    if (c.bFullName) return c.pszName;
    return std::string(c.sFamily) + "_" + c.pszName;
}

}  // namespace

const StatusTextMap& gMajorStatusCodes() {
    static const StatusTextMap& map = *new const StatusTextMap([] {
        StatusTextMap m = {
            {0, "Successful"},
            {GSS_S_BAD_MECH, "Bad mechanism"},
            {GSS_S_BAD_NAME, "Bad name"},
            {GSS_S_BAD_NAMETYPE, "Bad name type"},
            {GSS_S_BAD_BINDINGS, "Bad bindings"},
            {GSS_S_BAD_STATUS, "Bad status"},
            {GSS_S_BAD_MIC, "Bad MIC"},
            {GSS_S_NO_CRED, "No credential"},
            {GSS_S_NO_CONTEXT, "No context"},
            {GSS_S_DEFECTIVE_TOKEN, "Defective token"},
            {GSS_S_DEFECTIVE_CREDENTIAL, "Defective credential"},
            {GSS_S_CREDENTIALS_EXPIRED, "Credentials expired"},
            {GSS_S_CONTEXT_EXPIRED, "Context expired"},
            {GSS_S_FAILURE, "Failure"},
            {GSS_S_BAD_QOP, "Bad QoP"},
            {GSS_S_UNAUTHORIZED, "Unauthorized"},
            {GSS_S_UNAVAILABLE, "Unavailable"},
            {GSS_S_DUPLICATE_ELEMENT, "Duplicate element"},
            {GSS_S_NAME_NOT_MN, "Name not mechanism name"},
            {GSS_S_CONTINUE, "Continue"},
            {GSS_S_CALL_INACCESSIBLE_READ, "Inaccessible read"},
            {GSS_S_CALL_INACCESSIBLE_WRITE, "Inaccessible write"},
            {GSS_S_CALL_BAD_STRUCTURE, "Bad structure"},
            {GSS_S_CONTINUE_NEEDED, "Continue needed"},
            {GSS_S_DUPLICATE_TOKEN, "Duplicate token"},
            {GSS_S_OLD_TOKEN, "Old token"},
            {GSS_S_UNSEQ_TOKEN, "Unsequenced token"},
            {GSS_S_GAP_TOKEN, "Gap token"},
        };
        for (int n = 5; n <= 15; ++n) m.emplace(1u << n, Sprintf("UNUSED SUPPLEMENTAL BIT %d", n));
        return m;
    }());
    return map;
}

const StatusTextMap& gSeverityCodes() {
    static const StatusTextMap& map = *new const StatusTextMap({
        {QVGSS_ERR_SEV_SUCCESS, "SUCCESS"},
        {QVGSS_ERR_SEV_INFORMATION, "INFO"},
        {QVGSS_ERR_SEV_WARNING, "WARNING"},
        {QVGSS_ERR_SEV_ERROR, "ERROR"},
    });
    return map;
}

const std::vector<MinorCodeInfo>& allMinorCodes() {
    static const std::vector<MinorCodeInfo>& a = *new const std::vector<MinorCodeInfo>([] {
        std::vector<MinorCodeInfo> v;
        v.reserve(std::size(A_NAMED_CODES));
        for (const NamedCode& c : A_NAMED_CODES) v.push_back({c.sFamily, fullName(c), c.uCode});
        return v;
    }());
    return a;
}

const StatusTextMap& gMinorStatusCodes() {
    static const StatusTextMap& map = *new const StatusTextMap([] {
        StatusTextMap m;
        m.reserve(std::size(A_NAMED_CODES));
        for (const NamedCode& c : A_NAMED_CODES) {
            std::string_view sName = c.pszName;
            if (c.bFullName) sName.remove_prefix(sName.find('_') + 1);
            m.emplace(c.uCode, textFromName(c.sFamily, sName));
        }
        for (const CodeText& t : A_CODE_TEXTS) m[t.uCode] = t.pszText;
        return m;
    }());
    return map;
}

std::string_view minorCodeName(uint32_t uCode) {
    static const std::unordered_map<uint32_t, std::string_view>& map =
        *new const std::unordered_map<uint32_t, std::string_view>([] {
            std::unordered_map<uint32_t, std::string_view> m;
            for (const MinorCodeInfo& c : allMinorCodes()) m.emplace(c.uCode, c.sName);
            return m;
        }());
    auto it = map.find(uCode);
    return it == map.end() ? std::string_view() : it->second;
}

const MinorStatusMap& qv2MinorStatusMap() {
    static const MinorStatusMap& map = *new const MinorStatusMap({
        {QVAT_S_COMPLETE, QV2_S_COMPLETE},
        {QVAT_S_CONTINUE_NEEDED, QV2_S_CONTINUE_NEEDED},
        {QVAT_ERR_INT_FAILURE, QV2_ERR_INT_FAILURE},
        {QVAT_ERR_ALG_NO_CONTEXT, QV2_ERR_ALG_NO_CONTEXT},
        {QVAT_ERR_INVALID_NO_QOPS, QV2_ERR_INVALID_NO_QOPS},
        {QVAT_ERR_LEGACY_QOP_DISABLED, QV2_ERR_LEGACY_QOP_DISABLED},
        {QVAT_ERR_INVALID_TOKEN, QV2_ERR_INVALID_TOKEN},
        {QVAT_ERR_CONTEXT_NOT_READY, QV2_ERR_CONTEXT_NOT_READY},
        {QVAT_ERR_INVALID_INPUT, QV2_ERR_INVALID_INPUT},
    });
    return map;
}

const MinorStatusMap& ldapMinorStatusMap() {
    static const MinorStatusMap& map = *new const MinorStatusMap({
        {QVAT_S_COMPLETE, LDAPV3_S_COMPLETE},
        {QVAT_S_CONTINUE_NEEDED, LDAPV3_S_COMPLETE},
        {QVAT_ERR_INT_FAILURE, LDAPV3_ERR_LDAP},
        {QVAT_ERR_ALG_NO_CONTEXT, LDAPV3_ERR_LDAP},
        {QVAT_ERR_INVALID_NO_QOPS, LDAPV3_ERR_INVALID_NO_QOPS},
        {QVAT_ERR_LEGACY_QOP_DISABLED, LDAPV3_ERR_LEGACY_QOP_DISABLED},
        {QVAT_ERR_INVALID_TOKEN, LDAPV3_ERR_INVALID_TOKEN},
        {QVAT_ERR_CONTEXT_NOT_READY, LDAPV3_ERR_CONTEXT_NOT_READY},
        {QVAT_ERR_INVALID_INPUT, LDAPV3_ERR_INVALID_INPUT},
    });
    return map;
}

const MinorStatusMap& jwtMinorStatusMap() {
    static const MinorStatusMap& map = *new const MinorStatusMap({
        {QVAT_S_COMPLETE, JWT_S_COMPLETE},
        {QVAT_S_CONTINUE_NEEDED, JWT_S_CONTINUE_NEEDED},
        {QVAT_ERR_INT_FAILURE, JWT_ERR_INT_FAILURE},
        {QVAT_ERR_ALG_NO_CONTEXT, JWT_ERR_NO_CONTEXT},
        {QVAT_ERR_INVALID_NO_QOPS, JWT_ERR_INVALID_NO_QOPS},
        {QVAT_ERR_INVALID_TOKEN, JWT_ERR_INVALID_TOKEN},
        {QVAT_ERR_CONTEXT_NOT_READY, JWT_ERR_CONTEXT_NOT_READY},
        {QVAT_ERR_INVALID_INPUT, JWT_ERR_INVALID_INPUT},
    });
    return map;
}

uint32_t lookupMinorStatusMap(const MinorStatusMap& map, uint32_t uKey) {
    auto it = map.find(uKey);
    return it == map.end() ? 0 : it->second;
}

void buildQvgssStatusTables() {
    (void)gMajorStatusCodes();
    (void)gSeverityCodes();
    (void)gMinorStatusCodes();
    (void)minorCodeName(0);
    (void)qv2MinorStatusMap();
    (void)ldapMinorStatusMap();
    (void)jwtMinorStatusMap();
}

}  // namespace norvex
