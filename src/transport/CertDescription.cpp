/*
 * Turns X.509 certificates into readable text, from single facts such as the date range or the
 * alternative names up to a full dump. formatPeerCertSummary puts the short facts first and ends
 * with formatCert, which builds its text line by line from the helpers in the unnamed namespace.
 * The exported functions that take a certificate open a ForkSafeSection before they touch it; the
 * helpers open none and rely on their caller's. Text is copied out of OpenSSL's structures, so the
 * strings returned do not depend on the certificate's lifetime.
 */
#include "transport/CertDescription.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <array>

#include "base/CalendarTime.h"
#include "base/ForkGate.h"
#include "base/Format.h"
#include "base/Log.h"
#include "base/Util.h"
#include "transport/CertVerify.h"

namespace norvex {

namespace {

// Stands for a field that is absent or has nothing to show. A missing certificate reads "not
// available" instead, so the two cases stay apart in the output.
constexpr std::string_view NOT_PRESENT = "not present";
constexpr std::string_view BAR = "  |  ";
constexpr std::string_view SEPARATOR = "  ----------------------------------------------";

// Key-usage names by bit number (RFC 5280 order) and OpenSSL's flag for each bit.
constexpr std::array<std::pair<std::string_view, uint32_t>, 9> KEY_USAGES = {{
    {"DigitalSignature(0)", KU_DIGITAL_SIGNATURE},
    {"ContentCommitment(1)", KU_NON_REPUDIATION},
    {"KeyEncipherment(2)", KU_KEY_ENCIPHERMENT},
    {"DataEncipherment(3)", KU_DATA_ENCIPHERMENT},
    {"KeyAgreement(4)", KU_KEY_AGREEMENT},
    {"CertSign(5)", KU_KEY_CERT_SIGN},
    {"CRLSign(6)", KU_CRL_SIGN},
    {"EncipherOnly(7)", KU_ENCIPHER_ONLY},
    {"DecipherOnly(8)", KU_DECIPHER_ONLY},
}};

// Borrows the string's storage: the span is good only while the certificate or decoded extension
// that owns p lives. p must not be null.
std::span<const uint8_t> bytesOf(const ASN1_STRING* p) {
    return {ASN1_STRING_get0_data(p), static_cast<size_t>(ASN1_STRING_length(p))};
}

// Built from pointer and length, so a zero byte inside the value does not cut the text short.
std::string asn1Text(const ASN1_STRING* p) {
    const auto aby = bytesOf(p);
    return std::string(reinterpret_cast<const char*>(aby.data()), aby.size());
}

std::string dottedOID(const ASN1_OBJECT* pObj) {
    char sBuf[256] = {};
    // The final 1 asks for the numeric form even where OpenSSL knows a name. The buffer starts
    // zeroed, so a failed conversion gives an empty string; text beyond 255 characters is cut.
    OBJ_obj2txt(sBuf, sizeof sBuf, pObj, 1);
    return sBuf;
}

std::string bigNumDecimal(const BIGNUM* pBN) {
    char* p = BN_bn2dec(pBN);
    if (!p) return {};
    std::string s(p);
    // BN_bn2dec allocates the digits with OpenSSL's allocator, so they must go back through
    // OPENSSL_free.
    OPENSSL_free(p);
    return s;
}

// UTC by calendar arithmetic (see base/CalendarTime.h), in the C locale's
// words whatever the host's locale.
std::string formatTime(WallTime t, bool bLong) {
    const UtcFields f = utcFields(wallSeconds(t));
    if (bLong) {
        return Sprintf("%v %v %02d %02d:%02d:%02d UTC %v", weekdayAbbreviation(f.uWeekday),
                       monthAbbreviation(f.uMonth), f.uDay, f.uHour, f.uMinute, f.uSecond, f.nYear);
    }
    // The cast truncates towards zero and % keeps the sign, so times before 1970 leave a negative
    // rest. 1.25 s before the epoch is -1250 ms, the rest is -250, and adding 1000 prints 750, the
    // milliseconds past the earlier whole second.
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
    return Sprintf("%v-%02d-%02d.%02d:%02d:%02d.%03d", f.nYear, f.uMonth, f.uDay, f.uHour,
                   f.uMinute, f.uSecond, ms < 0 ? ms + 1000 : ms);
}

// Names of one kind from a list of general names.
std::vector<std::string> generalNames(const GENERAL_NAMES* pNames, int nType) {
    std::vector<std::string> as;
    for (int i = 0; pNames && i < sk_GENERAL_NAME_num(pNames); ++i) {
        const GENERAL_NAME* p = sk_GENERAL_NAME_value(pNames, i);
        if (p->type != nType) continue;
        if (nType == GEN_IPADD) {
            as.push_back(ipAddressText(bytesOf(p->d.iPAddress)));
        } else {
            // DNS names, e-mail addresses and URIs share the ia5 member of the union; other kinds
            // store something else there, so nType must be one of these three or GEN_IPADD.
            as.push_back(asn1Text(p->d.ia5));
        }
    }
    return as;
}

std::vector<std::string> sanNames(X509* pCert, int nType) {
    // Decodes a fresh structure that this function must free. The result is null when the
    // extension is absent or cannot be decoded; generalNames then gives an empty list, and freeing
    // null does nothing.
    auto* pNames = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(pCert, NID_subject_alt_name, nullptr, nullptr));
    std::vector<std::string> as = generalNames(pNames, nType);
    GENERAL_NAMES_free(pNames);
    return as;
}

// Name-constraint subtrees of one kind; IP ranges as address/prefix length.
std::vector<std::string> subtreeNames(const STACK_OF(GENERAL_SUBTREE) * pTrees, int nType) {
    std::vector<std::string> as;
    for (int i = 0; pTrees && i < sk_GENERAL_SUBTREE_num(pTrees); ++i) {
        const GENERAL_NAME* p = sk_GENERAL_SUBTREE_value(pTrees, i)->base;
        if (p->type != nType) continue;
        if (nType != GEN_IPADD) {
            as.push_back(asn1Text(p->d.ia5));
            continue;
        }
        const auto aby = bytesOf(p->d.iPAddress);
        const size_t uHalf = aby.size() / 2;
        int nOnes = 0;
        for (size_t j = uHalf; j < aby.size(); ++j) nOnes += __builtin_popcount(aby[j]);
        as.push_back(ipAddressText(aby.first(uHalf)) + "/" + std::to_string(nOnes));
    }
    return as;
}

std::string publicKeyAlgorithm(EVP_PKEY* pKey) {
    if (!pKey) return "unknown";
    switch (EVP_PKEY_get_base_id(pKey)) {
        case EVP_PKEY_RSA:
            return "RSA";
        case EVP_PKEY_EC:
            return "ECDSA";
        case EVP_PKEY_ED25519:
            return "Ed25519";
        case EVP_PKEY_DSA:
            return "DSA";
        default: {
            // Key types without a case above show the name OpenSSL itself gives them. That name
            // belongs to the key, so it is copied into the result and not freed.
            const char* s = EVP_PKEY_get0_type_name(pKey);
            return s ? s : "unknown";
        }
    }
}

std::string publicKeyBlock(EVP_PKEY* pKey) {
    if (!pKey) return std::string(NOT_PRESENT);
    // Both start null so that EVP_PKEY_get_bn_param allocates them; from then on they are ours to
    // free on every path.
    BIGNUM* pN = nullptr;
    BIGNUM* pE = nullptr;
    if (EVP_PKEY_get_base_id(pKey) == EVP_PKEY_RSA &&
        EVP_PKEY_get_bn_param(pKey, OSSL_PKEY_PARAM_RSA_N, &pN) == 1 &&
        EVP_PKEY_get_bn_param(pKey, OSSL_PKEY_PARAM_RSA_E, &pE) == 1) {
        std::string s = "[\n";
        // Counted in whole bytes: a modulus of 256 bytes shows as 2048 bits, and so does one of
        // 2041 bits.
        s += Sprintf("%v  size: %v bits\n", BAR, BN_num_bytes(pN) * 8);
        s += Sprintf("%v  modulus: %v\n", BAR, bigNumDecimal(pN));
        s += Sprintf("%v  public exponent: %v\n", BAR, bigNumDecimal(pE));
        s += Sprintf("%v]", BAR);
        BN_free(pN);
        BN_free(pE);
        return s;
    }
    // Reached for other key types, and for an RSA key whose second number could not be read after
    // the first was allocated. BN_free accepts null, so neither needs a test.
    BN_free(pN);
    BN_free(pE);
    // The key's components: the encoded point of an EC key, the raw key of
    // Ed25519, Ed448, X25519 and X448, the public value of DSA and DH keys.
    std::string sComponents;
    // Three ways to read the key are tried in turn, and the first that applies to its type wins.
    // Raw keys take two calls, one for the length and one for the bytes. If none applies,
    // sComponents stays empty and only the algorithm name is shown.
    unsigned char* p = nullptr;
    const size_t n = EVP_PKEY_get1_encoded_public_key(pKey, &p);
    if (p && n > 0) {
        sComponents = encodeHexLower({p, n});
    } else if (size_t nRaw = 0;
               EVP_PKEY_get_raw_public_key(pKey, nullptr, &nRaw) == 1 && nRaw > 0) {
        std::vector<uint8_t> abyRaw(nRaw);
        if (EVP_PKEY_get_raw_public_key(pKey, abyRaw.data(), &nRaw) == 1) {
            abyRaw.resize(nRaw);
            sComponents = encodeHexLower(abyRaw);
        }
    } else if (BIGNUM* pPub = nullptr;
               EVP_PKEY_get_bn_param(pKey, OSSL_PKEY_PARAM_PUB_KEY, &pPub) == 1) {
        sComponents = bigNumDecimal(pPub);
        BN_free(pPub);
    }
    OPENSSL_free(p);
    // A getter that does not suit the key type may leave entries in the thread's OpenSSL error
    // queue, where a later TLS call could take them for its own failure.
    ERR_clear_error();
    return publicKeyAlgorithm(pKey) + " " + sComponents;
}

std::string basicConstraintsBlock(X509* pCert) {
    auto* pBC = static_cast<BASIC_CONSTRAINTS*>(
        X509_get_ext_d2i(pCert, NID_basic_constraints, nullptr, nullptr));
    if (!pBC) return std::string(NOT_PRESENT);
    // -1 means no limit was given, which differs from a limit of 0. With pathlen 0 the block shows
    // MaxPathLen 0 and MaxPathLenZero true; without pathlen it shows -1 and false.
    const long nMaxPathLen = pBC->pathlen ? ASN1_INTEGER_get(pBC->pathlen) : -1;
    std::string s = "[\n";
    s += Sprintf("%v  IsCA: %v\n", BAR, pBC->ca != 0);
    s += Sprintf("%v  MaxPathLen: %v\n", BAR, nMaxPathLen);
    s += Sprintf("%v  MaxPathLenZero: %v\n", BAR, pBC->pathlen != nullptr && nMaxPathLen == 0);
    s += Sprintf("%v]", BAR);
    BASIC_CONSTRAINTS_free(pBC);
    return s;
}

std::string keyIdText(const ASN1_OCTET_STRING* p) {
    if (!p || ASN1_STRING_length(p) == 0) return std::string(NOT_PRESENT);
    return encodeHexLower(bytesOf(p));
}

std::string serialText(X509* pCert) {
    BIGNUM* pBN = ASN1_INTEGER_to_BN(X509_get0_serialNumber(pCert), nullptr);
    std::string s;
    // Zero has no magnitude bytes, so a serial number of 0 reads as not present, just as a failed
    // conversion does. BN_bn2bin writes the magnitude without padding: the DER bytes 00 9a 01 come
    // out as 9a01.
    if (pBN && !BN_is_zero(pBN)) {
        std::vector<uint8_t> aby(static_cast<size_t>(BN_num_bytes(pBN)));
        BN_bn2bin(pBN, aby.data());
        s = encodeHexLower(aby);
    }
    BN_free(pBN);
    return s.empty() ? std::string(NOT_PRESENT) : s;
}

std::vector<std::string> policyIdentifiers(X509* pCert) {
    std::vector<std::string> as;
    auto* pPolicies = static_cast<CERTIFICATEPOLICIES*>(
        X509_get_ext_d2i(pCert, NID_certificate_policies, nullptr, nullptr));
    for (int i = 0; pPolicies && i < sk_POLICYINFO_num(pPolicies); ++i) {
        as.push_back(dottedOID(sk_POLICYINFO_value(pPolicies, i)->policyid));
    }
    CERTIFICATEPOLICIES_free(pPolicies);
    return as;
}

std::string signatureAlgorithm(X509* pCert) {
    const int nNid = X509_get_signature_nid(pCert);
    // Prefers OpenSSL's long name, such as sha256WithRSAEncryption. An algorithm the library has
    // no name for falls back to its dotted OID, read through pointers into the certificate that
    // must not be freed.
    if (nNid != NID_undef) {
        if (const char* s = OBJ_nid2ln(nNid)) return s;
    }
    const X509_ALGOR* pAlg = nullptr;
    X509_get0_signature(nullptr, &pAlg, pCert);
    const ASN1_OBJECT* pObj = nullptr;
    if (pAlg) X509_ALGOR_get0(&pObj, nullptr, nullptr, pAlg);
    return pObj ? dottedOID(pObj) : "unknown";
}

}  // namespace

std::string formatCertDateTime(WallTime t) { return formatTime(t, false); }

std::string formatCertLongTime(WallTime t) { return formatTime(t, true); }

std::string formatDateRange(X509* pCert) {
    ForkSafeSection section;
    if (!pCert) return "not available";
    return formatCertDateTime(certNotBefore(pCert)) + " to " +
           formatCertDateTime(certNotAfter(pCert));
}

std::string formatValidity(X509* pCert, WallTime tNow) {
    ForkSafeSection section;
    if (!pCert) return "validity is not available";
    // An Error that is set counts as true. Both results are sentence fragments, because
    // formatPeerCertSummary puts "Certificate " before them.
    const Error err = checkValidity(pCert, tNow);
    return err ? Sprintf("is invalid due to %v", err) : "is valid";
}

// DNS names come first, then IP addresses, each in certificate order. E-mail addresses and URIs
// are left out; extractSANsOfType fetches those.
std::vector<std::string> extractSANsFromCert(X509* pCert) {
    ForkSafeSection section;
    if (!pCert) return {};
    std::vector<std::string> as = sanNames(pCert, GEN_DNS);
    for (std::string& s : sanNames(pCert, GEN_IPADD)) as.push_back(std::move(s));
    return as;
}

std::vector<std::string> extractSANsOfType(X509* pCert, int nType) {
    ForkSafeSection section;
    return pCert ? sanNames(pCert, nType) : std::vector<std::string>();
}

std::string formatSANs(X509* pCert) {
    ForkSafeSection section;
    if (!pCert) return "not available";
    // The callee opens a ForkSafeSection while this one is still open, so the section has to allow
    // nesting on one thread.
    const std::vector<std::string> as = extractSANsFromCert(pCert);
    if (as.empty()) return std::string(NOT_PRESENT);
    std::string s;
    for (const std::string& sName : as) s += (s.empty() ? "" : ", ") + sName;
    return s;
}

std::string formatIndentedList(std::string_view sPrefix,
                               const std::vector<std::string>& asElements) {
    if (asElements.empty()) return std::string(NOT_PRESENT);
    std::string s = "[\n";
    // Elements come from the certificate and are passed as arguments, not as the format, so a
    // percent sign in a name stays plain text.
    for (const std::string& sElement : asElements) s += Sprintf("%v  %v\n", sPrefix, sElement);
    // The opening bracket has no prefix because it follows a label on its line; the closing one
    // has the prefix but no line break, which the caller adds.
    return s + std::string(sPrefix) + "]";
}

std::string formatExtensions(std::string_view sPrefix, X509* pCert) {
    ForkSafeSection section;
    const int nCount = X509_get_ext_count(pCert);
    if (nCount <= 0) return std::string(NOT_PRESENT);
    std::string s = "[\n";
    const std::string sDumpPrefix = std::string(sPrefix) + "    ";
    for (int i = 0; i < nCount; ++i) {
        X509_EXTENSION* pExt = X509_get_ext(pCert, i);
        const bool bCritical = X509_EXTENSION_get_critical(pExt) != 0;
        // Marks a critical extension that OpenSSL does not list as supported. This is only a label
        // here and decides nothing about acceptance.
        const bool bUnhandled = bCritical && X509_supported_extension(pExt) == 0;
        s += Sprintf("%v  %v%v%v [\n", sPrefix, formatOID(X509_EXTENSION_get_object(pExt)),
                     bCritical ? " Critical" : "", bUnhandled ? " Unhandled" : "");
        const ASN1_OCTET_STRING* pValue = X509_EXTENSION_get_data(pExt);
        // The optional keeps a missing value apart from one that is present but empty.
        std::optional<std::span<const uint8_t>> value;
        if (pValue) value = bytesOf(pValue);
        s += Sprintf("%v    %v\n", sPrefix,
                     formatByteSliceAsHexDump(value, sDumpPrefix, NOT_PRESENT));
        s += Sprintf("%v  ]\n", sPrefix);
    }
    return s + std::string(sPrefix) + "]";
}

// Names come in the table's order, whatever the certificate. With the bits for certificate and CRL
// signing set, the text is "CertSign(5), CRLSign(6)". pCert must not be null here.
std::string formatKeyUsage(X509* pCert) {
    ForkSafeSection section;
    // OpenSSL reports every bit as set when the extension is absent.
    const uint32_t uUsage =
        (X509_get_extension_flags(pCert) & EXFLAG_KUSAGE) ? X509_get_key_usage(pCert) : 0;
    std::string s;
    for (const auto& [sName, uFlag] : KEY_USAGES) {
        if (uUsage & uFlag) s += (s.empty() ? "" : ", ") + std::string(sName);
    }
    return s.empty() ? std::string(NOT_PRESENT) : s;
}

std::string formatCert(X509* pCert) {
    ForkSafeSection section;
    if (!pCert) return "not available";
    EVP_PKEY* pKey = X509_get0_pubkey(pCert);
    const std::string sBar(BAR);
    auto list = [&](std::vector<std::string> as) { return formatIndentedList(BAR, as); };

    std::vector<std::string> asPermittedDNS, asExcludedDNS, asPermittedIP, asExcludedIP,
        asPermittedEmail, asExcludedEmail, asPermittedURI, asExcludedURI;
    bool bNameConstraintsCritical = false;
    int nCrit = -1;
    if (auto* pNC = static_cast<NAME_CONSTRAINTS*>(
            X509_get_ext_d2i(pCert, NID_name_constraints, &nCrit, nullptr))) {
        // nCrit is 1 only for a critical extension; it is 0 for a non-critical one and negative
        // when none was found, so a plain truth test would not do.
        bNameConstraintsCritical = nCrit == 1;
        asPermittedDNS = subtreeNames(pNC->permittedSubtrees, GEN_DNS);
        asExcludedDNS = subtreeNames(pNC->excludedSubtrees, GEN_DNS);
        asPermittedIP = subtreeNames(pNC->permittedSubtrees, GEN_IPADD);
        asExcludedIP = subtreeNames(pNC->excludedSubtrees, GEN_IPADD);
        asPermittedEmail = subtreeNames(pNC->permittedSubtrees, GEN_EMAIL);
        asExcludedEmail = subtreeNames(pNC->excludedSubtrees, GEN_EMAIL);
        asPermittedURI = subtreeNames(pNC->permittedSubtrees, GEN_URI);
        asExcludedURI = subtreeNames(pNC->excludedSubtrees, GEN_URI);
        // The lists above own copies of their text, so the decoded structure can go before they
        // are printed.
        NAME_CONSTRAINTS_free(pNC);
    }
    const ASN1_BIT_STRING* pSignature = nullptr;
    X509_get0_signature(&pSignature, nullptr, pCert);
    std::optional<std::span<const uint8_t>> signature;
    // The span points into pCert, which therefore has to stay alive until the signature is dumped
    // near the end.
    if (pSignature) signature = bytesOf(pSignature);

    std::string s = std::string(SEPARATOR) + "\n";
    // Appends one entry behind the bar. The format brings its own line break, since block values
    // such as lists end at their closing bracket without one.
    auto line = [&](std::string_view sFormat, const FmtArg& value) {
        s += sBar + Sprintf(sFormat, value);
    };
    auto fixed = [&](std::string_view sText) { s += sBar + std::string(sText); };
    // The encoded version counts from 0, so a stored 2 is shown as V3.
    line("Version: V%v\n", X509_get_version(pCert) + 1);
    line("Subject: %v\n", x509NameText(X509_get_subject_name(pCert)));
    line("PublicKeyAlgorithm: %v\n", publicKeyAlgorithm(pKey));
    line("PublicKey: %v\n", publicKeyBlock(pKey));
    fixed("Validity: [\n");
    line("  From: %v\n", formatCertLongTime(certNotBefore(pCert)));
    line("  To:   %v\n", formatCertLongTime(certNotAfter(pCert)));
    fixed("]\n");
    line("Issuer: %v\n", x509NameText(X509_get_issuer_name(pCert)));
    line("SerialNumber: %v\n", serialText(pCert));
    line("SubjectKeyId:   %v\n", keyIdText(X509_get0_subject_key_id(pCert)));
    line("AuthorityKeyId: %v\n", keyIdText(X509_get0_authority_key_id(pCert)));
    line("BasicConstraints: %v\n", basicConstraintsBlock(pCert));
    line("DNSNames: %v\n", list(sanNames(pCert, GEN_DNS)));
    line("EmailAddresses: %v\n", list(sanNames(pCert, GEN_EMAIL)));
    line("IPAddresses: %v\n", list(sanNames(pCert, GEN_IPADD)));
    line("URIs: %v\n", list(sanNames(pCert, GEN_URI)));
    line("OCSPServer: %v\n", list(certOCSPServers(pCert)));
    line("CRLDistributionPoints: %v\n", list(certCRLDistributionPoints(pCert)));
    line("PolicyIdentifiers: %v\n", list(policyIdentifiers(pCert)));
    line("PermittedDNSDomainsCritical: %v\n", bNameConstraintsCritical);
    line("PermittedDNSDomains: %v\n", list(asPermittedDNS));
    line("ExcludedDNSDomains: %v\n", list(asExcludedDNS));
    line("PermittedIPRanges: %v\n", list(asPermittedIP));
    line("ExcludedIPRanges: %v\n", list(asExcludedIP));
    line("PermittedEmailAddresses: %v\n", list(asPermittedEmail));
    line("ExcludedEmailAddresses: %v\n", list(asExcludedEmail));
    line("PermittedURIDomains: %v\n", list(asPermittedURI));
    line("ExcludedURIDomains: %v\n", list(asExcludedURI));
    line("Extensions: %v\n", formatExtensions(BAR, pCert));
    line("SignatureAlgorithm: %v\n", signatureAlgorithm(pCert));
    fixed("Signature: [\n");
    line("  %v\n", formatByteSliceAsHexDump(signature, sBar + "  ", NOT_PRESENT));
    fixed("]\n");
    // No line break follows the last separator; a caller that appends more must add it.
    return s + std::string(SEPARATOR);
}

// i counts from 1, and 1 is taken to be the peer's own certificate. pCert may be null:
// formatDateRange, formatValidity, formatSANs and formatCert handle that themselves, while the
// other calls are guarded here.
std::string formatPeerCertSummary(X509* pCert, size_t i, size_t n, WallTime tNow) {
    ForkSafeSection section;
    std::string s = Sprintf("state.PeerCertificates %v of %v", i, n);
    if (i == 1) s += " which is the peer certificate";
    s += "\n  Certificate date range is " + formatDateRange(pCert);
    s += "\n  Certificate " + formatValidity(pCert, tNow);
    s += "\n  Certificate purpose is " + (pCert ? formatKeyUsage(pCert) : std::string(NOT_PRESENT));
    s += "\n  Subject Distinguished Name (DN) is " +
         (pCert ? x509NameText(X509_get_subject_name(pCert)) : "");
    s += "\n  Subject Common Name (CN) is " + (pCert ? certCommonName(pCert) : "");
    s += "\n  Subject Alternative Names (SANs) are " + formatSANs(pCert);
    return s + "\n" + formatCert(pCert);
}

}  // namespace norvex
