// A CA file of many certificates, made in milliseconds: one self-signed CA
// certificate, signed once, copied with a number of five digits written into
// it, either into its subject and issuer (every certificate a CA of its own
// name) or into a comment extension (every one of the same name). The copies' signatures no
// longer match, which no check minds: a trusted certificate's own signature
// is not verified. All share one key, so a server certificate issued under
// any of them (by its name) verifies against that one.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/Base64.h"
#include "support/NewCertificate.h"

namespace norvex::test {

class BulkCAFile {
  public:
    enum class Names { Distinct, Same };

    // nCerts certificates: "CN=Norvex bulk CA #00000" and so on, or each
    // "CN=Norvex bulk CA" with its number in a comment.
    BulkCAFile(size_t nCerts, Names names) : m_names(names) { fill(nCerts, SIZE_MAX); }
    // As many as uMaxBytes holds.
    BulkCAFile(Names names, size_t uMaxBytes) : m_names(names) { fill(SIZE_MAX, uMaxBytes); }

    size_t count() const { return m_nCerts; }
    const std::string& pem() const { return m_sPEM; }
    // The subject of certificate i.
    std::string caName(size_t i) const { return subject(number(i)); }

    // Writes the file at sPath.
    bool write(const std::string& sPath) const {
        std::ofstream f(sPath, std::ios::binary);
        f << m_sPEM;
        return bool(f);
    }
    // A server certificate for localhost and 127.0.0.1 issued by certificate
    // i, written in PEM to sCertPath with the key to sKeyPath (for a peer).
    // bStranger: one that names certificate i as its issuer but is signed
    // with a key of its own, an RSA key, of a kind none of them has: a
    // verification looks at every certificate of the name and finds no
    // issuer among them.
    bool writeServer(size_t i, const std::string& sCertPath, const std::string& sKeyPath,
                     bool bStranger = false) const {
        std::unique_ptr<EVP_PKEY, KeyFree> pStranger(bStranger ? EVP_RSA_gen(2048) : nullptr);
        EVP_PKEY* pKey = bStranger ? pStranger.get() : m_pKey.get();
        X509* pCert =
            make("Norvex bulk server", caName(i), false, "DNS:localhost,IP:127.0.0.1", pKey);
        std::unique_ptr<FILE, int (*)(FILE*)> fCert(std::fopen(sCertPath.c_str(), "w"),
                                                    &std::fclose);
        std::unique_ptr<FILE, int (*)(FILE*)> fKey(std::fopen(sKeyPath.c_str(), "w"), &std::fclose);
        const bool bOk =
            pKey && fCert && fKey && PEM_write_X509(fCert.get(), pCert) == 1 &&
            PEM_write_PrivateKey(fKey.get(), pKey, nullptr, nullptr, 0, nullptr, nullptr) == 1;
        X509_free(pCert);
        return bOk;
    }
    // The same certificate, parsed.
    X509* server(size_t i, bool bStranger = false) const {
        std::unique_ptr<EVP_PKEY, KeyFree> pStranger(bStranger ? EVP_RSA_gen(2048) : nullptr);
        return make("Norvex bulk server", caName(i), false, "DNS:localhost,IP:127.0.0.1",
                    pStranger.get());
    }

    // A revocation list without entries of certificate i's name, current
    // for a day, signed with the key all share (DER).
    std::vector<uint8_t> emptyList(size_t i) const {
        X509_CRL* p = X509_CRL_new();
        X509_CRL_set_version(p, 1);
        X509_NAME* pIssuer = X509_NAME_new();
        const std::string sIssuer = caName(i);
        X509_NAME_add_entry_by_txt(pIssuer, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(sIssuer.c_str()), -1, -1,
                                   0);
        X509_CRL_set_issuer_name(p, pIssuer);
        X509_NAME_free(pIssuer);
        ASN1_TIME* pLast = X509_gmtime_adj(nullptr, -3600);
        ASN1_TIME* pNext = X509_gmtime_adj(nullptr, 86400);
        X509_CRL_set1_lastUpdate(p, pLast);
        X509_CRL_set1_nextUpdate(p, pNext);
        ASN1_TIME_free(pLast);
        ASN1_TIME_free(pNext);
        X509_CRL_sign(p, m_pKey.get(), EVP_sha256());
        unsigned char* pDER = nullptr;
        const int nLen = i2d_X509_CRL(p, &pDER);
        X509_CRL_free(p);
        std::vector<uint8_t> aby(pDER, pDER + (nLen > 0 ? nLen : 0));
        OPENSSL_free(pDER);
        return aby;
    }

  private:
    static constexpr std::string_view MARKER = "#XXXXX";

    void fill(size_t nCerts, size_t uMaxBytes) {
        m_pKey.reset(EVP_EC_gen("P-256"));
        X509* pCA = make(subject(MARKER), subject(MARKER), true, "");
        unsigned char* pDER = nullptr;
        const int nLen = i2d_X509(pCA, &pDER);
        X509_free(pCA);
        const std::string sDER(reinterpret_cast<const char*>(pDER), size_t(nLen));
        OPENSSL_free(pDER);
        for (m_nCerts = 0; m_nCerts < nCerts; ++m_nCerts) {
            std::string s = sDER;
            for (size_t u = s.find(MARKER); u != std::string::npos; u = s.find(MARKER, u))
                s.replace(u, MARKER.size(), number(m_nCerts));
            const std::string sB64 = base64StdEncode(s);
            std::string sPEM = "-----BEGIN CERTIFICATE-----\n";
            for (size_t u = 0; u < sB64.size(); u += 64) sPEM += sB64.substr(u, 64) + "\n";
            sPEM += "-----END CERTIFICATE-----\n";
            if (m_sPEM.size() + sPEM.size() > uMaxBytes) break;
            if (m_nCerts == 0 && nCerts != SIZE_MAX) m_sPEM.reserve(nCerts * sPEM.size());
            m_sPEM += sPEM;
        }
    }
    static std::string number(size_t i) {
        char ac[8];
        std::snprintf(ac, sizeof ac, "#%05zu", i % 100000);
        return ac;
    }
    std::string subject(std::string_view sNumber) const {
        return m_names == Names::Distinct ? "Norvex bulk CA " + std::string(sNumber)
                                          : "Norvex bulk CA";
    }

    // A certificate of the key (pKey, else the one all share), valid from a
    // day ago for ten years; a CA carries MARKER in its name or its comment.
    X509* make(const std::string& sCN, const std::string& sIssuerCN, bool bCA,
               const std::string& sSAN, EVP_PKEY* pKey = nullptr) const {
        if (!pKey) pKey = m_pKey.get();
        X509* p = newCertificate(sCN, sIssuerCN, pKey, bCA ? 1 : 2, -86400, 86400L * 3650);
        X509V3_CTX ctx;
        X509V3_set_ctx(&ctx, nullptr, p, nullptr, nullptr, 0);
        auto add = [&](int nNid, const std::string& sValue) {
            X509_EXTENSION* pExt = X509V3_EXT_conf_nid(nullptr, &ctx, nNid, sValue.c_str());
            X509_add_ext(p, pExt, -1);
            X509_EXTENSION_free(pExt);
        };
        add(NID_basic_constraints, bCA ? "critical,CA:TRUE" : "CA:FALSE");
        if (bCA) {
            add(NID_key_usage, "critical,keyCertSign,cRLSign");
            if (m_names == Names::Same) add(NID_netscape_comment, std::string(MARKER));
        } else {
            add(NID_subject_alt_name, sSAN);
            add(NID_ext_key_usage, "serverAuth");
        }
        X509_sign(p, pKey, EVP_sha256());
        return p;
    }

    struct KeyFree {
        void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    };
    Names m_names;
    std::unique_ptr<EVP_PKEY, KeyFree> m_pKey;
    size_t m_nCerts = 0;
    std::string m_sPEM;
};

}  // namespace norvex::test
