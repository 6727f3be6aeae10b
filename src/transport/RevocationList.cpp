#include "transport/RevocationList.h"

#include <openssl/asn1t.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <climits>
#include <cstring>
#include <random>

#include "base/ForkGate.h"
#include "base/Format.h"
#include "security/alg/OpenSSLUtil.h"
#include "security/qvat/Asn1.h"

namespace norvex {

namespace {

constexpr uint8_t DER_INTEGER = 0x02, DER_SEQUENCE = 0x30, DER_UTC_TIME = 0x17,
                  DER_GENERALIZED_TIME = 0x18, DER_EXPLICIT_0 = 0xA0, DER_BIT_STRING = 0x03;
// Deeper than any list's fields go (a name's value, an algorithm's
// parameters); the walk's recursion stays short.
constexpr int DER_MAX_DEPTH = 32;

Error notDER(std::string_view sWhy) {
    return Error::fromText(Sprintf("x509: the revocation list is not DER: %v", sWhy));
}

// The universal types that DER encodes constructed (EXTERNAL, EMBEDDED PDV,
// SEQUENCE, SET, CHARACTER STRING); all others are primitive in DER.
bool constructedInDER(uint32_t uTag) {
    return uTag == 8 || uTag == 11 || uTag == 16 || uTag == 17 || uTag == 29;
}

// Every element of aby, and of each constructed element within, in DER
// form, and together exactly aby; with bShallow, the content of the
// elements of aby itself is left unread (the entries, walked one by one).
Error checkDER(std::span<const uint8_t> aby, int nDepth, bool bShallow = false) {
    while (!aby.empty()) {
        asn1RawValue v;
        if (Error err = readASN1Element(aby, v)) return notDER(err.text());
        if (v.nClass == ASN1_CLASS_UNIVERSAL) {
            if (v.uTag == 0) return notDER("an end-of-contents marker");
            if (v.bConstructed != constructedInDER(v.uTag))
                return notDER(v.bConstructed ? "a constructed string" : "a primitive SEQUENCE");
        }
        if (v.bConstructed && !bShallow) {
            if (nDepth >= DER_MAX_DEPTH) return notDER("elements nested too deeply");
            if (Error err = checkDER(v.abyContent, nDepth + 1)) return err;
        }
        aby = aby.subspan(v.abyFull.size());
    }
    return {};
}

// The element at the front of aby, which checkDER has passed.
asn1RawValue element(std::span<const uint8_t> aby) {
    asn1RawValue v;
    (void)readASN1Element(aby, v);
    return v;
}

uint8_t identifier(const asn1RawValue& v) { return v.abyFull[0]; }

bool isTime(uint8_t by) { return by == DER_UTC_TIME || by == DER_GENERALIZED_TIME; }

// An INTEGER's content in its shortest form.
bool shortestInteger(std::span<const uint8_t> c) {
    if (c.empty()) return false;
    return c.size() == 1 || !((c[0] == 0x00 && !(c[1] & 0x80)) || (c[0] == 0xFF && (c[1] & 0x80)));
}

// One revoked certificate: its serial number, its revocation time and
// optional extensions, nothing more.
Error checkEntry(const asn1RawValue& entry) {
    if (entry.abyFull.size() > REVOCATION_ENTRY_MAX_BYTES) {
        return Error::fromText(
            Sprintf("x509: a revocation list entry of %v bytes is longer than %v",
                    entry.abyFull.size(), REVOCATION_ENTRY_MAX_BYTES));
    }
    if (Error err = checkDER(entry.abyFull, 5)) return err;
    if (identifier(entry) != DER_SEQUENCE) return notDER("an entry is not a SEQUENCE");
    std::span<const uint8_t> rest = entry.abyContent;
    if (rest.empty()) return notDER("an entry without a serial number");
    const asn1RawValue serial = element(rest);
    if (identifier(serial) != DER_INTEGER || !shortestInteger(serial.abyContent))
        return notDER("an entry's serial number is not an INTEGER in its shortest form");
    rest = rest.subspan(serial.abyFull.size());
    if (rest.empty() || !isTime(identifier(element(rest))))
        return notDER("an entry without its revocation time");
    rest = rest.subspan(element(rest).abyFull.size());
    if (!rest.empty() && identifier(element(rest)) == DER_SEQUENCE)
        rest = rest.subspan(element(rest).abyFull.size());
    if (!rest.empty()) return notDER("an entry's field out of place");
    return {};
}

// The signed part's fields in their order (RFC 5280 5.1.2).
struct TbsField {
    const char* sName;
    uint8_t byTag, byOtherTag;
    bool bOptional;
};
constexpr TbsField TBS_FIELDS[] = {
    {"version", DER_INTEGER, DER_INTEGER, true},
    {"signature algorithm", DER_SEQUENCE, DER_SEQUENCE, false},
    {"issuer", DER_SEQUENCE, DER_SEQUENCE, false},
    {"thisUpdate", DER_UTC_TIME, DER_GENERALIZED_TIME, false},
    {"nextUpdate", DER_UTC_TIME, DER_GENERALIZED_TIME, true},
    {"revoked certificates", DER_SEQUENCE, DER_SEQUENCE, true},
    {"extensions", DER_EXPLICIT_0, DER_EXPLICIT_0, true},
};
constexpr size_t TBS_ALGORITHM = 1, TBS_ENTRIES = 5;

Error outOfTime() {
    return Error::fromText(
        "x509: the revocation list cannot be parsed in the time left for the check");
}

// The entries in pieces of REVOCATION_PIECE_ENTRIES entries or
// REVOCATION_PIECE_BYTES of them, whichever comes first, the clock read as
// each piece begins: the one rule of the walk and of the parse.
class EntryPieces {
  public:
    EntryPieces(std::optional<Deadline> tEnd, const DeadlineClock& fnNow)
        : m_tEnd(tEnd), m_fnNow(fnNow) {}
    // Whether the next entry begins a piece: the first one, or one after a full piece.
    bool due() const {
        return !m_bBegun || m_nEntries == REVOCATION_PIECE_ENTRIES ||
               m_nBytes >= REVOCATION_PIECE_BYTES;
    }
    // Begins a piece; an error once the clock has passed the end.
    Error begin() {
        m_bBegun = true;
        m_nEntries = m_nBytes = 0;
        if (m_tEnd && (m_fnNow ? m_fnNow() : std::chrono::steady_clock::now()) >= *m_tEnd)
            return outOfTime();
        return {};
    }
    // An entry of nBytes taken into the piece.
    void take(size_t nBytes) {
        ++m_nEntries;
        m_nBytes += nBytes;
    }

  private:
    std::optional<Deadline> m_tEnd;
    const DeadlineClock& m_fnNow;
    bool m_bBegun = false;
    size_t m_nEntries = 0, m_nBytes = 0;
};

// The entries' elements, one after another.
std::span<const uint8_t> entriesOf(const RevocationListLayout& layout) {
    return layout.entries.empty() ? layout.entries : element(layout.entries).abyContent;
}

void freeFields(X509_CRL* p) {
    ForkSafeSection section;
    X509_CRL_free(p);
}

// The object identifier in its dotted form.
std::string oidText(const ASN1_OBJECT* pObject) {
    char ac[128] = {};
    OBJ_obj2txt(ac, sizeof ac, pObject, 1);
    return ac;
}

// The extensions the check tells apart, by their object identifiers' bytes
// (each 2.5.29.n): most entries carry extensions, and bytes need no look-up
// in OpenSSL's tables.
enum class KnownExtension {
    Other,
    ReasonCode,
    DeltaIndicator,
    IssuingDistributionPoint,
    CertificateIssuer,
    AuthorityKeyIdentifier
};

KnownExtension knownExtension(X509_EXTENSION* pExtension) {
    static constexpr std::pair<uint8_t, KnownExtension> KNOWN[] = {
        {0x15, KnownExtension::ReasonCode},
        {0x1B, KnownExtension::DeltaIndicator},
        {0x1C, KnownExtension::IssuingDistributionPoint},
        {0x1D, KnownExtension::CertificateIssuer},
        {0x23, KnownExtension::AuthorityKeyIdentifier},
    };
    const ASN1_OBJECT* pObject = X509_EXTENSION_get_object(pExtension);
    const unsigned char* p = OBJ_get0_data(pObject);
    if (OBJ_length(pObject) != 3 || p[0] != 0x55 || p[1] != 0x1D) return KnownExtension::Other;
    for (const auto& [byLast, kind] : KNOWN) {
        if (p[2] == byLast) return kind;
    }
    return KnownExtension::Other;
}

// The list's extensions: what it says of its scope, and the first critical
// one the check does not understand. Understood are those OpenSSL's own list
// check understands: the issuing distribution point, the authority key
// identifier and the delta indicator.
void readListExtensions(X509_CRL* pFields, RevocationListExtensions& extensions) {
    const STACK_OF(X509_EXTENSION)* pExtensions = X509_CRL_get0_extensions(pFields);
    X509_EXTENSION* pPointExtension = nullptr;
    int nPoints = 0;
    for (int i = 0; i < sk_X509_EXTENSION_num(pExtensions); ++i) {
        X509_EXTENSION* pExtension = sk_X509_EXTENSION_value(pExtensions, i);
        const KnownExtension kind = knownExtension(pExtension);
        if (kind == KnownExtension::DeltaIndicator) extensions.bDelta = true;
        if (kind == KnownExtension::IssuingDistributionPoint && nPoints++ == 0)
            pPointExtension = pExtension;
        if (X509_EXTENSION_get_critical(pExtension) && extensions.sUnknownCritical.empty() &&
            kind != KnownExtension::IssuingDistributionPoint &&
            kind != KnownExtension::AuthorityKeyIdentifier &&
            kind != KnownExtension::DeltaIndicator)
            extensions.sUnknownCritical = oidText(X509_EXTENSION_get_object(pExtension));
    }
    if (nPoints == 0) return;
    extensions.bIssuingDistributionPoint = true;
    auto* pPoint = static_cast<ISSUING_DIST_POINT*>(X509V3_EXT_d2i(pPointExtension));
    extensions.bMalformed = pPoint == nullptr || nPoints > 1;
    if (pPoint) {
        extensions.bOnlyUser = pPoint->onlyuser > 0;
        extensions.bOnlyCA = pPoint->onlyCA > 0;
        extensions.bOnlyAttribute = pPoint->onlyattr > 0;
        extensions.bIndirect = pPoint->indirectCRL > 0;
        extensions.uOnlySomeReasons = revocationReasonsOf(pPoint->onlysomereasons);
        extensions.bNamesPoint = pPoint->distpoint != nullptr;
        extensions.aabyPointNames =
            distributionPointNames(pPoint->distpoint, X509_CRL_get_issuer(pFields));
    }
    ISSUING_DIST_POINT_free(pPoint);
}

// What an entry's extensions say of it.
struct EntryTerms {
    bool bOwnIssuer = true;  // the list's issuer's; carried from entry to entry
    bool bRemoved = false;   // its reason is removeFromCRL: it revokes nothing; this entry's only
    // An entry's certificate issuer or reason code could not be read:
    // OpenSSL's list check reads no more of that entry's extensions, nor any
    // of a later entry's, each of which then revokes as the list's issuer's.
    bool bUnread = false;
};

// An entry's reason code, as OpenSSL reads it (X509_REVOKED_get_ext_d2i).
struct EntryReason {
    bool bReadable = true;         // none, or one extension whose value decodes as an ENUMERATED
    std::optional<int64_t> nCode;  // the code, when one is readable and fits
};

EntryReason readReason(const STACK_OF(X509_EXTENSION) * pExtensions) {
    EntryReason reason;
    int nReasons = 0;
    for (int i = 0; i < sk_X509_EXTENSION_num(pExtensions); ++i) {
        X509_EXTENSION* pExtension = sk_X509_EXTENSION_value(pExtensions, i);
        if (knownExtension(pExtension) != KnownExtension::ReasonCode) continue;
        if (++nReasons > 1) return {false, std::nullopt};
        auto* pReason = static_cast<ASN1_ENUMERATED*>(X509V3_EXT_d2i(pExtension));
        int64_t nCode = 0;
        reason.bReadable = pReason != nullptr;
        if (pReason && ASN1_ENUMERATED_get_int64(&nCode, pReason) == 1) reason.nCode = nCode;
        ASN1_ENUMERATED_free(pReason);
    }
    return reason;
}

// An entry's extensions, in the order OpenSSL's list check reads them: a
// certificate issuer decides whose this entry and the next ones are (RFC
// 5280 5.3.3); a reason code that reads removeFromCRL takes this entry off
// the list; any other critical extension, a reason code's among them
// (OpenSSL's check understands only the certificate issuer of an entry's),
// is recorded as not understood. A certificate issuer or a reason code
// that cannot be read, or comes twice, leaves the entry revoking and ends
// the reading of extensions, as it ends OpenSSL's (EntryTerms::bUnread;
// crl_set_issuers in its x_crl.c): an unreadable certificate issuer leaves
// its entry the list's issuer's, an unreadable reason code leaves it the
// issuer's that it or an earlier entry named.
Error readEntryExtensions(const X509_REVOKED* pEntry, const X509_NAME* pListIssuer,
                          EntryTerms& terms, RevocationEntryExtensions& entries) {
    // removeFromCRL (RFC 5280 5.3.1).
    constexpr int64_t REASON_REMOVE_FROM_CRL = 8;
    terms.bRemoved = false;
    if (terms.bUnread) {
        terms.bOwnIssuer = true;
        return {};
    }
    const STACK_OF(X509_EXTENSION)* pExtensions = X509_REVOKED_get0_extensions(pEntry);
    bool bIssuerSeen = false;
    for (int i = 0; i < sk_X509_EXTENSION_num(pExtensions); ++i) {
        X509_EXTENSION* pExtension = sk_X509_EXTENSION_value(pExtensions, i);
        if (knownExtension(pExtension) != KnownExtension::CertificateIssuer) continue;
        auto* pNames = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(pExtension));
        if (pNames == nullptr || bIssuerSeen) {
            GENERAL_NAMES_free(pNames);
            terms.bOwnIssuer = true;
            terms.bUnread = true;
            return {};
        }
        bIssuerSeen = true;
        terms.bOwnIssuer = false;
        for (int j = 0; j < sk_GENERAL_NAME_num(pNames) && !terms.bOwnIssuer; ++j) {
            const GENERAL_NAME* pName = sk_GENERAL_NAME_value(pNames, j);
            terms.bOwnIssuer = pName->type == GEN_DIRNAME &&
                               X509_NAME_cmp(pName->d.directoryName, pListIssuer) == 0;
        }
        GENERAL_NAMES_free(pNames);
    }
    const EntryReason reason = readReason(pExtensions);
    if (!reason.bReadable) {
        terms.bUnread = true;
        return {};
    }
    terms.bRemoved = reason.nCode == REASON_REMOVE_FROM_CRL;
    for (int i = 0; i < sk_X509_EXTENSION_num(pExtensions); ++i) {
        X509_EXTENSION* pExtension = sk_X509_EXTENSION_value(pExtensions, i);
        if (X509_EXTENSION_get_critical(pExtension) && entries.sUnknownCritical.empty() &&
            knownExtension(pExtension) != KnownExtension::CertificateIssuer)
            entries.sUnknownCritical = oidText(X509_EXTENSION_get_object(pExtension));
    }
    return {};
}

// How a signature's check begins (ParsedRevocationList::signedBy).
enum class SignatureStart { Failed, InPieces, Whole };

// The digest an AlgorithmIdentifier names; absent: SHA-1, RSA-PSS's default.
const EVP_MD* digestOf(const X509_ALGOR* pAlgorithm) {
    return pAlgorithm ? EVP_get_digestbyobj(pAlgorithm->algorithm) : EVP_sha1();
}

// RSA-PSS names its hash, its mask's and its salt's length in its parameters
// (RFC 4055 3.1: SHA-1, MGF1 with SHA-1 and 20 bytes when absent).
bool startPSS(EVP_MD_CTX* pCtx, const X509_ALGOR* pAlgorithm, EVP_PKEY* pKey) {
    if (!pAlgorithm->parameter || pAlgorithm->parameter->type != V_ASN1_SEQUENCE) return false;
    auto* pParams = static_cast<RSA_PSS_PARAMS*>(
        ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(RSA_PSS_PARAMS), pAlgorithm->parameter));
    if (!pParams) return false;
    X509_ALGOR* pMaskHash = nullptr;
    bool bOK = !pParams->maskGenAlgorithm ||
               (OBJ_obj2nid(pParams->maskGenAlgorithm->algorithm) == NID_mgf1 &&
                pParams->maskGenAlgorithm->parameter &&
                pParams->maskGenAlgorithm->parameter->type == V_ASN1_SEQUENCE &&
                (pMaskHash = static_cast<X509_ALGOR*>(ASN1_TYPE_unpack_sequence(
                     ASN1_ITEM_rptr(X509_ALGOR), pParams->maskGenAlgorithm->parameter))));
    const EVP_MD* pDigest = digestOf(pParams->hashAlgorithm);
    const EVP_MD* pMaskDigest = digestOf(pMaskHash);
    const long nSalt = pParams->saltLength ? ASN1_INTEGER_get(pParams->saltLength) : 20;
    bOK = bOK && pDigest && pMaskDigest && nSalt >= 0 && nSalt <= INT_MAX &&
          (!pParams->trailerField || ASN1_INTEGER_get(pParams->trailerField) == 1) &&
          (EVP_PKEY_is_a(pKey, "RSA") || EVP_PKEY_is_a(pKey, "RSA-PSS"));
    EVP_PKEY_CTX* pKeyCtx = nullptr;
    bOK = bOK && EVP_DigestVerifyInit(pCtx, &pKeyCtx, pDigest, nullptr, pKey) == 1 &&
          EVP_PKEY_CTX_set_rsa_padding(pKeyCtx, RSA_PKCS1_PSS_PADDING) > 0 &&
          EVP_PKEY_CTX_set_rsa_mgf1_md(pKeyCtx, pMaskDigest) > 0 &&
          EVP_PKEY_CTX_set_rsa_pss_saltlen(pKeyCtx, static_cast<int>(nSalt)) > 0;
    X509_ALGOR_free(pMaskHash);
    RSA_PSS_PARAMS_free(pParams);
    return bOK;
}

SignatureStart startVerify(EVP_MD_CTX* pCtx, const X509_ALGOR* pAlgorithm, EVP_PKEY* pKey) {
    int nDigest = NID_undef, nKey = NID_undef;
    if (!OBJ_find_sigid_algs(OBJ_obj2nid(pAlgorithm->algorithm), &nDigest, &nKey))
        return SignatureStart::Failed;
    if (nDigest == NID_undef && nKey == NID_rsassaPss)
        return startPSS(pCtx, pAlgorithm, pKey) ? SignatureStart::InPieces : SignatureStart::Failed;
    if (nDigest == NID_undef) return SignatureStart::Whole;
    // As OpenSSL's own check: the key of the algorithm's type.
    const EVP_MD* pDigest = EVP_get_digestbynid(nDigest);
    if (!pDigest || !EVP_PKEY_is_a(pKey, OBJ_nid2sn(nKey))) return SignatureStart::Failed;
    return EVP_DigestVerifyInit(pCtx, nullptr, pDigest, nullptr, pKey) == 1
               ? SignatureStart::InPieces
               : SignatureStart::Failed;
}

// OpenSSL's whole check over the signed bytes as they came.
bool verifyWhole(std::span<const uint8_t> tbs, const X509_ALGOR* pAlgorithm,
                 const ASN1_BIT_STRING* pSignature, EVP_PKEY* pKey) {
    // The signed bytes as an ANY of type SEQUENCE, which OpenSSL encodes as
    // they are; held here, so nothing of the list is copied or freed.
    ASN1_STRING bytes{};
    bytes.type = V_ASN1_SEQUENCE;
    bytes.data = const_cast<uint8_t*>(tbs.data());
    bytes.length = static_cast<int>(tbs.size());
    ASN1_TYPE signedPart{};
    signedPart.type = V_ASN1_SEQUENCE;
    signedPart.value.sequence = &bytes;
    return ASN1_item_verify(ASN1_ITEM_rptr(ASN1_ANY), pAlgorithm, pSignature, &signedPart, pKey) ==
           1;
}

// A hash of a serial number's bytes, keyed with a random value of the
// process: a list cannot be laid out so that its serial numbers share slots
// of the index (its parse, before its signature is checked, would then take
// the square of its length). Each 8 bytes are mixed in with MurmurHash3's
// finaliser, whose every output bit depends on every input bit.
uint64_t serialHash(std::span<const uint8_t> aby) {
    static std::atomic<uint64_t> s_uKey{0};
    uint64_t uKey = s_uKey.load(std::memory_order_relaxed);
    if (uKey == 0) {
        std::random_device random;
        const uint64_t uNew = (uint64_t(random()) << 32 | random()) | 1;
        s_uKey.compare_exchange_strong(uKey, uNew, std::memory_order_relaxed);
        uKey = s_uKey.load(std::memory_order_relaxed);
    }
    auto mix = [](uint64_t k) {
        k ^= k >> 33;
        k *= 0xFF51AFD7ED558CCDull;
        k ^= k >> 33;
        k *= 0xC4CEB9FE1A85EC53ull;
        return k ^ (k >> 33);
    };
    uint64_t h = mix(uKey ^ aby.size());
    for (size_t i = 0; i < aby.size(); i += 8) {
        uint64_t uWord = 0;
        std::memcpy(&uWord, aby.data() + i, std::min<size_t>(8, aby.size() - i));
        h = mix(h ^ uWord ^ uKey);
    }
    return h;
}
}  // namespace

Result<RevocationListLayout> walkRevocationList(std::span<const uint8_t> aby,
                                                std::optional<Deadline> tEnd,
                                                const DeadlineClock& fnNow) {
    // Offsets are kept in 32 bits.
    if (aby.size() > UINT32_MAX) return Error::fromText("x509: revocation list too large");
    asn1RawValue list;
    if (Error err = readASN1Element(aby, list)) return notDER(err.text());
    if (list.abyFull.size() != aby.size()) return notDER("bytes after its end");
    if (identifier(list) != DER_SEQUENCE) return notDER("the list is not a SEQUENCE");
    // The signed part, the signature algorithm, the signature: found first,
    // their content walked once the bound on the fields has been applied.
    std::span<const uint8_t> rest = list.abyContent;
    std::array<asn1RawValue, 3> outer;
    constexpr uint8_t OUTER_TAGS[] = {DER_SEQUENCE, DER_SEQUENCE, DER_BIT_STRING};
    for (size_t i = 0; i < outer.size(); ++i) {
        if (rest.empty())
            return notDER("the signed part, signature algorithm and signature are not in place");
        if (Error err = readASN1Element(rest, outer[i])) return notDER(err.text());
        if (identifier(outer[i]) != OUTER_TAGS[i])
            return notDER("the signed part, signature algorithm and signature are not in place");
        rest = rest.subspan(outer[i].abyFull.size());
    }
    if (!rest.empty()) return notDER("a field after the signature");

    RevocationListLayout layout;
    layout.tbs = outer[0].abyFull;
    layout.afterTbs = std::span(outer[1].abyFull.data(), aby.data() + aby.size());
    rest = outer[0].abyContent;
    std::array<std::span<const uint8_t>, std::size(TBS_FIELDS)> aFields{};
    for (size_t i = 0; i < std::size(TBS_FIELDS); ++i) {
        const TbsField& f = TBS_FIELDS[i];
        asn1RawValue v;
        if (!rest.empty()) {
            if (Error err = readASN1Element(rest, v)) return notDER(err.text());
        }
        if (rest.empty() || (identifier(v) != f.byTag && identifier(v) != f.byOtherTag)) {
            if (f.bOptional) continue;
            return notDER(Sprintf("its %v is missing or out of place", f.sName));
        }
        aFields[i] = v.abyFull;
        rest = rest.subspan(aFields[i].size());
    }
    if (!rest.empty()) return notDER("a field of the signed part out of place");
    layout.tbsAlgorithm = aFields[TBS_ALGORITHM];
    const std::span<const uint8_t> content = outer[0].abyContent;
    layout.entries = aFields[TBS_ENTRIES];
    const uint8_t* pEntries =
        layout.entries.empty() ? content.data() + content.size() : layout.entries.data();
    layout.beforeEntries = std::span(content.data(), pEntries);
    layout.afterEntries =
        std::span(pEntries + layout.entries.size(), content.data() + content.size());
    // Before any field is walked: the walk of the fields reads no clock.
    if (aby.size() - layout.entries.size() > REVOCATION_FIELDS_MAX_BYTES) {
        return Error::fromText(
            Sprintf("x509: the revocation list's fields of %v bytes (without "
                    "its entries) are longer than %v",
                    aby.size() - layout.entries.size(), REVOCATION_FIELDS_MAX_BYTES));
    }
    for (size_t i = 1; i < outer.size(); ++i) {
        if (Error err = checkDER(outer[i].abyFull, 2)) return err;
    }
    for (size_t i = 0; i < std::size(TBS_FIELDS); ++i) {
        // The entries are walked one at a time below.
        if (Error err = checkDER(aFields[i], 3, i == TBS_ENTRIES)) return err;
    }
    // In the parse's pieces.
    EntryPieces pieces(tEnd, fnNow);
    for (std::span<const uint8_t> entries = entriesOf(layout); !entries.empty();
         ++layout.nEntries) {
        if (pieces.due()) {
            if (Error err = pieces.begin()) return err;
        }
        asn1RawValue entry;
        if (Error err = readASN1Element(entries, entry)) return notDER(err.text());
        if (Error err = checkEntry(entry)) return err;
        entries = entries.subspan(entry.abyFull.size());
        pieces.take(entry.abyFull.size());
    }
    return layout;
}

Result<RevocationList> parseRevocationListDER(std::vector<uint8_t>&& aby,
                                              std::optional<Deadline> tEnd,
                                              const DeadlineClock& fnNow) {
    // Out of the caller's section: the walk needs none, and the parse takes
    // one a piece, so that a fork waits for one piece, not the list.
    OutsideForkSafeSection outside;
    auto pList = std::make_shared<ParsedRevocationList>();
    pList->m_abyList = std::move(aby);
    auto layout = walkRevocationList(pList->m_abyList, tEnd, fnNow);
    if (!layout) return layout.error();
    pList->m_layout = *layout;
    pList->m_nEntries = layout->nEntries;

    // The fields but the entries, a few hundred bytes: parsed at once.
    std::vector<uint8_t> abyTbs(layout->beforeEntries.begin(), layout->beforeEntries.end());
    abyTbs.insert(abyTbs.end(), layout->afterEntries.begin(), layout->afterEntries.end());
    std::vector<uint8_t> abyFields = makeASN1Value(DER_SEQUENCE, abyTbs);
    abyFields.insert(abyFields.end(), layout->afterTbs.begin(), layout->afterTbs.end());
    abyFields = makeASN1Value(DER_SEQUENCE, abyFields);
    {
        ForkSafeSection section;
        const unsigned char* p = abyFields.data();
        ERR_clear_error();
        X509_CRL* pFields = d2i_X509_CRL(nullptr, &p, static_cast<long>(abyFields.size()));
        if (!pFields) return opensslError("x509: malformed revocation list");
        pList->m_fields.reset(pFields, freeFields);
        readListExtensions(pFields, pList->m_extensions);
        ERR_clear_error();
    }

    // The entries, a piece at a time, each in a fork-safe section of its
    // own: between pieces the clock decides and a fork may pass. An entry
    // belongs to the list's issuer until a certificate issuer extension names
    // another.
    const X509_NAME* pIssuer = X509_CRL_get_issuer(pList->m_fields.get());
    EntryTerms terms;
    if (layout->nEntries > 0)
        pList->m_anSerialIndex.resize(std::bit_ceil(layout->nEntries + layout->nEntries / 2 + 1));
    EntryPieces pieces(tEnd, fnNow);
    for (std::span<const uint8_t> rest = entriesOf(*layout); !rest.empty();) {
        if (Error err = pieces.begin()) return err;
        ForkSafeSection section;
        ERR_clear_error();
        for (; !rest.empty() && !pieces.due();) {
            const asn1RawValue entry = element(rest);
            const unsigned char* p = entry.abyFull.data();
            X509_REVOKED* pEntry =
                d2i_X509_REVOKED(nullptr, &p, static_cast<long>(entry.abyFull.size()));
            const bool bWhole = pEntry && p == entry.abyFull.data() + entry.abyFull.size();
            const Error err =
                bWhole ? readEntryExtensions(pEntry, pIssuer, terms, pList->m_entryExtensions)
                       : opensslError("x509: malformed revocation list");
            X509_REVOKED_free(pEntry);
            if (err) return err;
            if (terms.bOwnIssuer && !terms.bRemoved) {
                pList->indexSerial(
                    static_cast<uint32_t>(entry.abyContent.data() - pList->m_abyList.data()));
            }
            pieces.take(entry.abyFull.size());
            rest = rest.subspan(entry.abyFull.size());
        }
    }
    return RevocationList(std::move(pList));
}

const X509_NAME* ParsedRevocationList::issuer() const {
    return X509_CRL_get_issuer(m_fields.get());
}

const ASN1_TIME* ParsedRevocationList::thisUpdate() const {
    return X509_CRL_get0_lastUpdate(m_fields.get());
}

const ASN1_TIME* ParsedRevocationList::nextUpdate() const {
    return X509_CRL_get0_nextUpdate(m_fields.get());
}

bool ParsedRevocationList::signedBy(EVP_PKEY* pKey) const {
    // Out of the caller's section: each piece of the hash takes its own.
    OutsideForkSafeSection outside;
    struct ContextFree {
        void operator()(EVP_MD_CTX* p) const {
            ForkSafeSection section;
            EVP_MD_CTX_free(p);
        }
    };
    std::unique_ptr<EVP_MD_CTX, ContextFree> ctx;
    const ASN1_BIT_STRING* pSignature = nullptr;
    {
        ForkSafeSection section;
        const X509_ALGOR* pAlgorithm = nullptr;
        X509_CRL_get0_signature(m_fields.get(), &pSignature, &pAlgorithm);
        const unsigned char* p = m_layout.tbsAlgorithm.data();
        X509_ALGOR* pTbsAlgorithm =
            d2i_X509_ALGOR(nullptr, &p, static_cast<long>(m_layout.tbsAlgorithm.size()));
        const bool bSameAlgorithm = pTbsAlgorithm && X509_ALGOR_cmp(pTbsAlgorithm, pAlgorithm) == 0;
        X509_ALGOR_free(pTbsAlgorithm);
        // A signature with bits left over in its last byte is none.
        if (!bSameAlgorithm || (pSignature->flags & 0x07)) {
            ERR_clear_error();
            return false;
        }
        ctx.reset(EVP_MD_CTX_new());
        const SignatureStart start =
            ctx ? startVerify(ctx.get(), pAlgorithm, pKey) : SignatureStart::Failed;
        if (start != SignatureStart::InPieces) {
            const bool bVerified = start == SignatureStart::Whole &&
                                   verifyWhole(m_layout.tbs, pAlgorithm, pSignature, pKey);
            ERR_clear_error();
            return bVerified;
        }
    }
    for (size_t n = 0; n < m_layout.tbs.size(); n += REVOCATION_HASH_PIECE_BYTES) {
        ForkSafeSection section;
        const size_t nPiece = std::min(REVOCATION_HASH_PIECE_BYTES, m_layout.tbs.size() - n);
        if (EVP_DigestVerifyUpdate(ctx.get(), m_layout.tbs.data() + n, nPiece) != 1) {
            ERR_clear_error();
            return false;
        }
    }
    ForkSafeSection section;
    const bool bVerified = EVP_DigestVerifyFinal(ctx.get(), pSignature->data,
                                                 static_cast<size_t>(pSignature->length)) == 1;
    ERR_clear_error();
    return bVerified;
}

bool ParsedRevocationList::lists(X509* pCert) const {
    std::vector<uint8_t> abySerial;
    {
        ForkSafeSection section;
        unsigned char* pSerial = nullptr;
        const int nSerial = i2d_ASN1_INTEGER(X509_get0_serialNumber(pCert), &pSerial);
        if (nSerial > 0) abySerial.assign(pSerial, pSerial + nSerial);
        OPENSSL_free(pSerial);
    }
    return !abySerial.empty() && hasSerial(abySerial);
}

// A serial number's element (its tag and length too, so that equal bytes are
// an equal number) at an offset that indexSerial took.
std::span<const uint8_t> ParsedRevocationList::serialAt(uint32_t nAt) const {
    return element(std::span(m_abyList).subspan(nAt)).abyFull;
}

void ParsedRevocationList::indexSerial(uint32_t nAt) {
    const std::span<const uint8_t> abySerial = serialAt(nAt);
    const size_t nMask = m_anSerialIndex.size() - 1;
    for (size_t i = serialHash(abySerial) & nMask;; i = (i + 1) & nMask) {
        if (m_anSerialIndex[i] == 0) {
            m_anSerialIndex[i] = nAt;
            ++m_nOwnEntries;
            return;
        }
        if (std::ranges::equal(serialAt(m_anSerialIndex[i]), abySerial)) return;
    }
}

bool ParsedRevocationList::hasSerial(std::span<const uint8_t> abySerial) const {
    if (m_anSerialIndex.empty()) return false;
    const size_t nMask = m_anSerialIndex.size() - 1;
    for (size_t i = serialHash(abySerial) & nMask; m_anSerialIndex[i] != 0; i = (i + 1) & nMask) {
        if (std::ranges::equal(serialAt(m_anSerialIndex[i]), abySerial)) return true;
    }
    return false;
}

}  // namespace norvex
