// Certificates made with the OpenSSL API for the CA file tests: names laid
// out in DER by hand (empty RDNs, constructed strings, any string type),
// version 1 or 3, any dates, with or without key identifiers; and PEM texts
// as OpenSSL's loader reads them (PEM_X509_INFO_read_bio on a file), to
// compare the library's reading with.
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvex::test {

struct KeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
inline KeyPtr newKey() { return KeyPtr(EVP_EC_gen("P-256")); }

struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// One DER element.
inline std::string derOf(uint8_t uTag, std::string_view sContent) {
    std::string s(1, char(uTag));
    const size_t n = sContent.size();
    if (n < 0x80) {
        s += char(n);
    } else if (n < 0x100) {
        s += "\x81";
        s += char(n);
    } else {
        s += "\x82";
        s += char(n >> 8);
        s += char(n & 0xff);
    }
    return s.append(sContent);
}

// Names by hand: an attribute of a type (its OID's DER) and a value (a whole
// element: its tag chosen), an RDN of attributes, a name of RDNs.
inline const std::string OID_CN = std::string("\x06\x03\x55\x04\x03", 5);
inline const std::string OID_O = std::string("\x06\x03\x55\x04\x0a", 5);
inline std::string attribute(const std::string& sOID, const std::string& sValue) {
    return derOf(0x30, sOID + sValue);
}
inline std::string rdnOf(const std::vector<std::string>& asAttributes) {
    std::string s;
    for (const std::string& a : asAttributes) s += a;
    return derOf(0x31, s);
}
inline std::string nameOf(const std::vector<std::string>& asRDNs) {
    std::string s;
    for (const std::string& r : asRDNs) s += r;
    return derOf(0x30, s);
}
// String values: UTF8String, PrintableString, IA5String, BMPString (of
// ASCII text), and a UTF8String in BER's constructed form of two parts.
inline std::string utf8(std::string_view s) { return derOf(0x0c, s); }
inline std::string printable(std::string_view s) { return derOf(0x13, s); }
inline std::string ia5(std::string_view s) { return derOf(0x16, s); }
inline std::string bmp(std::string_view s) {
    std::string sWide;
    for (char c : s) (sWide += '\0') += c;
    return derOf(0x1e, sWide);
}
inline std::string constructedUTF8(std::string_view sFirst, std::string_view sSecond) {
    return derOf(0x2c, utf8(sFirst) + utf8(sSecond));
}
// The common name alone, as one RDN.
inline std::string cnName(const std::string& sValue) {
    return nameOf({rdnOf({attribute(OID_CN, sValue)})});
}

inline X509_NAME* parseName(const std::string& sDER) {
    const auto* p = reinterpret_cast<const unsigned char*>(sDER.data());
    return d2i_X509_NAME(nullptr, &p, long(sDER.size()));
}

// A certificate: its subject and issuer names' DER (kept as they are), its
// key, signed with pSigner, valid from nFromDays to nToDays from now.
struct CertSpec {
    std::string sSubject, sIssuer;
    EVP_PKEY* pKey = nullptr;
    EVP_PKEY* pSigner = nullptr;
    long nSerial = 1;
    long nFromDays = -1, nToDays = 30;
    bool bCA = false;
    bool bV1 = false;  // version 1: no extensions
    // Key identifiers: its own (SKID), and its issuer's (AKID) when given.
    bool bKeyIds = false;
    X509* pIssuerCert = nullptr;
    std::string sSAN;  // e.g. "DNS:localhost,IP:127.0.0.1"
};
// A CA of its own name and key, and a certificate one issued.
inline CertSpec caSpec(const std::string& sName, EVP_PKEY* pKey, long nSerial = 1) {
    CertSpec spec;
    spec.sSubject = spec.sIssuer = sName;
    spec.pKey = spec.pSigner = pKey;
    spec.nSerial = nSerial;
    spec.bCA = true;
    return spec;
}
inline CertSpec issuedSpec(const std::string& sSubject, const std::string& sIssuer, EVP_PKEY* pKey,
                           EVP_PKEY* pSigner, long nSerial) {
    CertSpec spec;
    spec.sSubject = sSubject;
    spec.sIssuer = sIssuer;
    spec.pKey = pKey;
    spec.pSigner = pSigner;
    spec.nSerial = nSerial;
    return spec;
}
inline X509Ptr makeCert(const CertSpec& spec) {
    X509Ptr cert(X509_new());
    X509* p = cert.get();
    X509_set_version(p, spec.bV1 ? 0 : 2);
    ASN1_INTEGER_set(X509_get_serialNumber(p), spec.nSerial);
    X509_gmtime_adj(X509_getm_notBefore(p), spec.nFromDays * 86400);
    X509_gmtime_adj(X509_getm_notAfter(p), spec.nToDays * 86400);
    for (const auto& [pDER, fnSet] : {std::pair{&spec.sSubject, &X509_set_subject_name},
                                      std::pair{&spec.sIssuer, &X509_set_issuer_name}}) {
        X509_NAME* pName = parseName(*pDER);
        if (!pName) return nullptr;
        fnSet(p, pName);
        X509_NAME_free(pName);
    }
    X509_set_pubkey(p, spec.pKey);
    if (!spec.bV1) {
        X509V3_CTX ctx;
        X509V3_set_ctx(&ctx, spec.pIssuerCert ? spec.pIssuerCert : p, p, nullptr, nullptr, 0);
        auto add = [&](int nNID, const std::string& sValue) {
            X509_EXTENSION* pExt = X509V3_EXT_conf_nid(nullptr, &ctx, nNID, sValue.c_str());
            if (pExt) X509_add_ext(p, pExt, -1);
            X509_EXTENSION_free(pExt);
        };
        if (spec.bCA) add(NID_basic_constraints, "critical,CA:TRUE");
        if (spec.bKeyIds) add(NID_subject_key_identifier, "hash");
        if (spec.bKeyIds && spec.pIssuerCert) add(NID_authority_key_identifier, "keyid:always");
        if (!spec.sSAN.empty()) add(NID_subject_alt_name, spec.sSAN);
    }
    if (X509_sign(p, spec.pSigner, EVP_sha256()) <= 0) return nullptr;
    ERR_clear_error();
    return cert;
}

inline std::string pemOf(X509* p) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_X509(bio.get(), p);
    char* pc = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &pc);
    return std::string(pc, size_t(n));
}
inline std::string derOfCert(const X509* p) {
    unsigned char* pDER = nullptr;
    const int n = i2d_X509(p, &pDER);
    std::string s = n > 0 ? std::string(reinterpret_cast<const char*>(pDER), size_t(n)) : "";
    OPENSSL_free(pDER);
    return s;
}
inline std::string pemOfKey(EVP_PKEY* p) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_PrivateKey(bio.get(), p, nullptr, nullptr, 0, nullptr, nullptr);
    char* pc = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &pc);
    return std::string(pc, size_t(n));
}
inline bool writeFile(const std::string& sPath, std::string_view sText) {
    std::ofstream f(sPath, std::ios::binary | std::ios::trunc);
    f.write(sText.data(), std::streamsize(sText.size()));
    return bool(f);
}

// A text's lines (without their "\n"), and lines joined again.
inline std::vector<std::string> linesOf(const std::string& s) {
    std::vector<std::string> as;
    for (size_t u = 0; u < s.size();) {
        const size_t uNL = std::min(s.find('\n', u), s.size());
        as.push_back(s.substr(u, uNL - u));
        u = uNL + 1;
    }
    return as;
}
inline std::string joined(const std::vector<std::string>& as, const std::string& sEnd = "\n") {
    std::string s;
    for (const std::string& l : as) s += l + sEnd;
    return s;
}

// What OpenSSL's loader makes of a CA file (the one `openssl verify
// -CAfile`, a TLS client's CA file and Python's cafile read): the DER of
// each certificate, in order; none where it gives up on the whole file.
inline std::optional<std::vector<std::string>> openSSLReadsCAFile(const std::string& sPath) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(sPath.c_str(), "r"), &BIO_free);
    if (!bio) return std::nullopt;
    // With an empty password, as X509_load_cert_crl_file reads it.
    STACK_OF(X509_INFO)* pInfos =
        PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, const_cast<char*>(""));
    ERR_clear_error();
    if (!pInfos) return std::nullopt;
    std::vector<std::string> asDER;
    for (int i = 0; i < sk_X509_INFO_num(pInfos); ++i) {
        const X509_INFO* pInfo = sk_X509_INFO_value(pInfos, i);
        if (pInfo->x509) asDER.push_back(derOfCert(pInfo->x509));
    }
    sk_X509_INFO_pop_free(pInfos, X509_INFO_free);
    return asDER;
}

}  // namespace norvex::test
