// The test PKI: made once per test process with the openssl command-line
// tool in a temporary directory, with one configuration per certificate case.
// A root CA issues server certificates whose CRL distribution points and OCSP
// responders point at a TestHttpServer on 127.0.0.1; a second, unrelated CA
// ("wrong CA") and a CRL signer CA that only a CA directory knows; a
// delegated OCSP responder with and without the OCSPSigning key usage;
// intermediate CAs under the root (one revoked, one for client
// authentication only, a weak one of each kind).
//
// The server answers /root.crl, /wrong.crl, /other.crl and /revinter.crl with
// the DER CRLs, and OCSP requests on /ocsp (signed by the root),
// /ocsp-revinter (signed by the revoked intermediate), /ocsp-delegated,
// /ocsp-noeku, /ocsp-wrongsigner, /ocsp-stale (next update passed) and
// /ocsp-unknown (always unknown).
#pragma once

#include <openssl/conf.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TestHttpServer.h"

namespace norvex::test {

inline std::vector<uint8_t> readBytes(const std::string& sPath) {
    std::ifstream f(sPath, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)),
                                std::istreambuf_iterator<char>());
}

inline void writeText(const std::string& sPath, const std::string& s) { std::ofstream(sPath) << s; }

// The serial number of a PEM certificate as upper-case hex (as OpenSSL's CA database writes it).
inline std::string serialOfPEM(const std::string& sPath) {
    std::string sSerial;
    if (FILE* f = std::fopen(sPath.c_str(), "r")) {
        if (X509* p = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
            BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(p), nullptr);
            char* s = BN_bn2hex(bn);
            sSerial = s;
            OPENSSL_free(s);
            BN_free(bn);
            X509_free(p);
        }
        std::fclose(f);
    }
    return sSerial;
}

class TestPki {
  public:
    // Built on first use; the HTTP server runs for the whole test process.
    static TestPki& get() {
        static TestPki s_pki;
        return s_pki;
    }

    bool ok() const { return m_sError.empty(); }
    const std::string& error() const { return m_sError; }
    const std::string& dir() const { return m_sDir; }
    TestHttpServer& server() { return m_server; }
    // An https server presenting the httpscrl case, whose CRL distribution
    // point is this very server: checking its certificate leads back to it.
    TestHttpServer& httpsServer() { return m_httpsServer; }

    std::string path(const std::string& sName) const { return m_sDir + "/" + sName; }
    // A server certificate case by name (see cases()), its PEM file; the key is leaf.key.
    std::string cert(const std::string& sName) const { return path(sName + ".pem"); }
    std::string leafKey() const { return path("leaf.key"); }
    std::string rootCA() const { return path("root.pem"); }
    std::string wrongCA() const { return path("wrongca.pem"); }
    // A directory holding only the CRL signer's certificate.
    std::string crlSignerDir() const { return path("crlsigner"); }
    // A directory holding the root CA (and a file that is no PEM file).
    std::string rootDir() const { return path("rootdir"); }
    // A directory holding only the twin root: a CA with the root's name and a
    // key of its own, whose CRL (twin.crl, DER) lists nothing.
    std::string twinDir() const { return path("twindir"); }
    std::string serial(const std::string& sName) const { return serialOfPEM(cert(sName)); }

    // The OCSP status the responders give a certificate: revoked for the
    // revoked cases, good for the others they know, unknown otherwise.
    void markGood(const std::string& sPEM) { mark(sPEM, false); }
    void markRevoked(const std::string& sPEM) { mark(sPEM, true); }

    // A server certificate case: its names, its CRL distribution points and
    // OCSP responders (openssl extension texts, empty for none), its issuing
    // CA, further arguments of "openssl ca" (dates, digest), its key file, its
    // key usage and extended key usage, and further configuration sections
    // (for "@section" values of sCDP).
    struct Case {
        std::string sName, sCN, sSAN, sCDP, sOCSP,
            sIssuer = "root", sCaArgs = "", sKey = "leaf.key",
            sKU = "critical,digitalSignature,keyEncipherment", sEKU = "serverAuth", sSections = "";
    };
    // Issues a case at test time (for URLs known only then); false on failure.
    // Not for two threads at once.
    bool issue(const Case& c) {
        makeLeaf(c);
        return ok();
    }
    // The intermediate CA that root issued, and its key.
    std::string intermediateCA() const { return path("inter.pem"); }
    // Issues nDepth intermediate CAs at test time, sName + "1" under the root
    // and each further one under the one before, then a server certificate
    // sName under the last (for localhost and 127.0.0.1). Each certificate's
    // CRL distribution point is sBase + "/" + its issuer + ".crl", its OCSP
    // responder sBase + "/ocsp-" + its issuer (the root's: "/root.crl",
    // "/ocsp"); when sBase is the server's own URL, it serves them, each
    // certificate good. Besides cert(sName): caFile(sName), a file of the
    // root and the intermediates, and caDir(sName). False on failure; not for
    // two threads at once. caFile("revinter") and caDir("revinter") hold the
    // root and the revoked intermediate; caFile("expiredroot") an expired
    // self-signed certificate of the root's name and key, and the intermediate.
    bool issueChain(const std::string& sName, int nDepth, const std::string& sBase) {
        std::string sIssuer = "root";
        std::string sCAFile = "cat root.pem";
        const bool bServe = sBase == m_server.url("");
        auto urls = [&](const std::string& sCA) {
            return std::pair{"URI:" + sBase + "/" + sCA + ".crl",
                             "OCSP;URI:" + sBase + (sCA == "root" ? "/ocsp" : "/ocsp-" + sCA)};
        };
        for (int i = 1; i <= nDepth; ++i) {
            const std::string sCA = sName + std::to_string(i);
            const auto [sCDP, sOCSP] = urls(sIssuer);
            char acSerial[8];
            std::snprintf(acSerial, sizeof acSerial, "%04X", 0x100 * ++m_nChainCAs);
            makeIntermediate(
                sCA, "Norvex " + sCA + " CA", acSerial,
                "crlDistributionPoints = " + sCDP + "\nauthorityInfoAccess = " + sOCSP + "\n", "",
                "-algorithm EC -pkeyopt ec_paramgen_curve:P-256", sIssuer);
            sCAFile += " " + sCA + ".pem";
            if (bServe) markGood(path(sCA + ".pem"));
            sIssuer = sCA;
        }
        const auto [sCDP, sOCSP] = urls(sIssuer);
        makeLeaf({sName, "localhost", "DNS:localhost,IP:127.0.0.1", sCDP, sOCSP, sIssuer});
        run(sCAFile + " >" + sName + ".cafile.pem");
        run("mkdir -p " + sName + ".cadir && cp " + sCAFile.substr(4) + " " + sName + ".cadir/");
        if (bServe) {
            markGood(cert(sName));
            for (int i = 1; i <= nDepth; ++i) serveCA(sName + std::to_string(i));
        }
        return ok();
    }
    // Issues an intermediate CA sName under sIssuer at test time, its CRL
    // distribution points and OCSP responders as in Case. When bRevoked, its
    // issuer revokes it in the CRL the server serves at "/" + sIssuer +
    // ".crl" (a fresh list: a URL with a query reaches it past any cache).
    // sKeyArgs: its key's "openssl genpkey" arguments. False on failure; not
    // for two threads at once.
    bool issueIntermediate(
        const std::string& sName, const std::string& sIssuer, const std::string& sCDP,
        const std::string& sOCSP, bool bRevoked,
        const std::string& sKeyArgs = "-algorithm EC -pkeyopt ec_paramgen_curve:P-256") {
        std::string sExt;
        if (!sCDP.empty()) sExt += "crlDistributionPoints = " + sCDP + "\n";
        if (!sOCSP.empty()) sExt += "authorityInfoAccess = " + sOCSP + "\n";
        char acSerial[8];
        std::snprintf(acSerial, sizeof acSerial, "%04X", 0x100 * ++m_nChainCAs);
        makeIntermediate(sName, "Norvex " + sName + " CA", acSerial, sExt, "", sKeyArgs, sIssuer);
        if (bRevoked) {
            run("openssl ca -batch -config " + sIssuer + ".cnf -revoke " + sName + ".pem");
            run("openssl ca -batch -config " + sIssuer + ".cnf -gencrl -crldays 30 -out " +
                sIssuer + ".crl.pem && openssl crl -in " + sIssuer + ".crl.pem -outform DER -out " +
                sIssuer + ".crl");
            if (ok()) m_server.setBody("/" + sIssuer + ".crl", readBytes(path(sIssuer + ".crl")));
        }
        return ok();
    }
    // The root's OCSP responder, as /ocsp answers, for a path of a test's own.
    TestHttpServer::Handler rootResponder() {
        return responder("root.pem", "root.key", false, 0, 86400);
    }
    // A DER revocation list of the root with nEntries entries of 22 bytes
    // (serials from 0x100000 up), 36 with bReasons (each with a reason code
    // extension, which costs a parse more than twice as much a byte), then
    // the serial sSerialHex when given, valid from an hour ago for 30 days,
    // signed with the root's key: laid out here, as the openssl command line
    // takes minutes over a million.
    std::vector<uint8_t> rootListOf(size_t nEntries, const std::string& sSerialHex = "",
                                    bool bReasons = false) {
        std::vector<uint8_t> abyEntries;
        abyEntries.reserve(nEntries * (bReasons ? 36 : 22) + 32);
        const std::string sRevoked = "200101000000Z";
        // crlEntryExtensions: the reason code (2.5.29.21), keyCompromise.
        const std::vector<uint8_t> abyReason = {0x30, 0x0C, 0x30, 0x0A, 0x06, 0x03, 0x55,
                                                0x1D, 0x15, 0x04, 0x03, 0x0A, 0x01, 0x01};
        auto addEntry = [&](std::vector<uint8_t> abySerial) {
            std::vector<uint8_t> abyEntry;
            derAppend(abyEntry, 0x02, abySerial);
            derAppend(abyEntry, 0x17, {sRevoked.begin(), sRevoked.end()});
            if (bReasons) abyEntry.insert(abyEntry.end(), abyReason.begin(), abyReason.end());
            derAppend(abyEntries, 0x30, abyEntry);
        };
        for (size_t i = 0; i < nEntries; ++i) {
            const size_t n = 0x100000 + i;
            addEntry({uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
        }
        if (!sSerialHex.empty()) {
            addEntry(serialBytes(sSerialHex));
        }
        return rootListOfEntries(abyEntries);
    }
    // Runs of entries of one shape: nEntries entries, each with a serial
    // number of nSerialBytes bytes (distinct, from 01 00.. up) and
    // nExtensions extensions of 9 bytes (an object identifier and an empty
    // value) each.
    struct EntryRun {
        size_t nEntries, nSerialBytes, nExtensions;
    };
    // A list of the root with the runs' entries in order, then the serial
    // sSerialHex when given; signed as rootListOf's. bIndefinite writes the
    // outermost SEQUENCE in BER's indefinite-length form (the signed part
    // stays DER, so its signature still verifies); nBytes, when given, adds
    // entries of the last run until the list is about that long.
    std::vector<uint8_t> rootListShaped(std::vector<EntryRun> runs,
                                        const std::string& sSerialHex = "",
                                        bool bIndefinite = false, size_t nBytes = 0) {
        std::vector<uint8_t> abyEntries;
        const std::string sRevoked = "200101000000Z";
        size_t nCounter = 0;
        auto entry = [&](const EntryRun& run) {
            std::vector<uint8_t> abySerial(std::max<size_t>(run.nSerialBytes, 4), 0);
            abySerial[0] = 0x01;
            for (size_t n = ++nCounter, i = abySerial.size(); n && i > 1; n >>= 8)
                abySerial[--i] = uint8_t(n);
            std::vector<uint8_t> abyEntry, abyExts;
            derAppend(abyEntry, 0x02, abySerial);
            derAppend(abyEntry, 0x17, {sRevoked.begin(), sRevoked.end()});
            const std::vector<uint8_t> abyOne = {0x30, 0x07, 0x06, 0x03, 0x2A,
                                                 0x03, 0x04, 0x04, 0x00};
            for (size_t i = 0; i < run.nExtensions; ++i)
                abyExts.insert(abyExts.end(), abyOne.begin(), abyOne.end());
            if (run.nExtensions) derAppend(abyEntry, 0x30, abyExts);
            derAppend(abyEntries, 0x30, abyEntry);
        };
        for (const EntryRun& run : runs)
            for (size_t i = 0; i < run.nEntries; ++i) entry(run);
        while (!runs.empty() && abyEntries.size() < nBytes) entry(runs.back());
        if (!sSerialHex.empty()) {
            std::vector<uint8_t> abyEntry;
            derAppend(abyEntry, 0x02, serialBytes(sSerialHex));
            derAppend(abyEntry, 0x17, {sRevoked.begin(), sRevoked.end()});
            derAppend(abyEntries, 0x30, abyEntry);
        }
        return rootListOfEntries(abyEntries, bIndefinite);
    }
    // The root's list of these entries (the content of its
    // revokedCertificates), valid from an hour ago for 30 days; signed with
    // ecdsa-with-SHA256, which the signed part names too unless
    // bTbsSaysSHA384 (then it names ecdsa-with-SHA384).
    std::vector<uint8_t> rootListOfEntries(const std::vector<uint8_t>& abyEntries,
                                           bool bIndefinite = false, bool bTbsSaysSHA384 = false) {
        const std::vector<uint8_t> abyAlgorithm = {0x30, 0x0A, 0x06, 0x08, 0x2A, 0x86,
                                                   0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02};
        std::vector<uint8_t> abyTbs = {0x02, 0x01, 0x01};
        abyTbs.insert(abyTbs.end(), abyAlgorithm.begin(), abyAlgorithm.end());
        if (bTbsSaysSHA384) abyTbs.back() = 0x03;
        FILE* f = std::fopen(rootCA().c_str(), "r");
        X509* pRoot = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
        if (f) std::fclose(f);
        unsigned char* pName = nullptr;
        const int nName = pRoot ? i2d_X509_NAME(X509_get_subject_name(pRoot), &pName) : 0;
        if (nName > 0) abyTbs.insert(abyTbs.end(), pName, pName + nName);
        OPENSSL_free(pName);
        X509_free(pRoot);
        for (const long nOffset : {-3600L, 30L * 86400}) {
            const std::time_t t = std::time(nullptr) + nOffset;
            std::tm tm{};
            gmtime_r(&t, &tm);
            char ac[16];
            const size_t n = std::strftime(ac, sizeof ac, "%y%m%d%H%M%SZ", &tm);
            derAppend(abyTbs, 0x17, {ac, ac + n});
        }
        derAppend(abyTbs, 0x30, abyEntries);
        std::vector<uint8_t> abyList;
        derAppend(abyList, 0x30, abyTbs);
        abyList.insert(abyList.end(), abyAlgorithm.begin(), abyAlgorithm.end());
        FILE* fk = std::fopen(path("root.key").c_str(), "r");
        EVP_PKEY* pKey = fk ? PEM_read_PrivateKey(fk, nullptr, nullptr, nullptr) : nullptr;
        if (fk) std::fclose(fk);
        EVP_MD_CTX* pCtx = EVP_MD_CTX_new();
        size_t nSig = 0;
        std::vector<uint8_t> abySig = {0};
        if (pKey && pCtx && EVP_DigestSignInit(pCtx, nullptr, EVP_sha256(), nullptr, pKey) == 1 &&
            EVP_DigestSign(pCtx, nullptr, &nSig, abyList.data(), abyList.size() - 12) == 1) {
            abySig.resize(1 + nSig);
            if (EVP_DigestSign(pCtx, abySig.data() + 1, &nSig, abyList.data(),
                               abyList.size() - 12) == 1)
                abySig.resize(1 + nSig);
        }
        EVP_MD_CTX_free(pCtx);
        EVP_PKEY_free(pKey);
        derAppend(abyList, 0x03, abySig);
        std::vector<uint8_t> abyOut;
        if (!bIndefinite) {
            derAppend(abyOut, 0x30, abyList);
            return abyOut;
        }
        abyOut = {0x30, 0x80};
        abyOut.insert(abyOut.end(), abyList.begin(), abyList.end());
        abyOut.insert(abyOut.end(), {0x00, 0x00});
        return abyOut;
    }
    // A list made through OpenSSL's API, issued and signed (SHA-256) by a CA
    // of this PKI: each entry a serial number (hex), the extensions of an
    // openssl configuration section's lines ("name = value") and, when
    // sIssuerCN is given, a critical certificate issuer extension naming
    // CN=sIssuerCN; the list's own extensions likewise, further sections
    // (for "@section" values) in sSections; thisUpdate and nextUpdate (none
    // without) as now plus offsets in seconds. Empty on failure.
    struct ListEntry {
        std::string sSerialHex;
        std::string sExtensions = "";
        std::string sIssuerCN = "";
    };
    struct ListSpec {
        std::vector<ListEntry> entries;
        std::string sExtensions, sSections;
        long nThisOffset = -3600;
        std::optional<long> nNextOffset = 30L * 86400;
        std::string sCA = "root";
        // RSA-PSS: its hash, its mask's hash and its salt's length (SHA-1,
        // SHA-1 and 20 are RFC 4055's defaults, which its parameters leave
        // out); none: the CA key's own scheme with SHA-256 (no hash for
        // Ed25519 and Ed448).
        struct PSS {
            const EVP_MD* pHash;
            const EVP_MD* pMaskHash;
            int nSalt;
        };
        std::optional<PSS> pss;
    };
    std::vector<uint8_t> signedList(const ListSpec& spec) {
        std::string sConf = "[ list ]\n" + spec.sExtensions + "\n";
        for (size_t i = 0; i < spec.entries.size(); ++i)
            sConf += "[ entry" + std::to_string(i) + " ]\n" + spec.entries[i].sExtensions + "\n";
        sConf += spec.sSections + "\n";
        std::vector<uint8_t> aby;
        X509* pIssuer = nullptr;
        if (FILE* f = std::fopen(path(spec.sCA + ".pem").c_str(), "r")) {
            pIssuer = PEM_read_X509(f, nullptr, nullptr, nullptr);
            std::fclose(f);
        }
        EVP_PKEY* pKey = nullptr;
        if (FILE* f = std::fopen(path(spec.sCA + ".key").c_str(), "r")) {
            pKey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
            std::fclose(f);
        }
        CONF* pConf = NCONF_new(nullptr);
        BIO* pBio = BIO_new_mem_buf(sConf.data(), int(sConf.size()));
        X509_CRL* pCRL = X509_CRL_new();
        bool bOK = pIssuer && pKey && pConf && pBio && pCRL &&
                   NCONF_load_bio(pConf, pBio, nullptr) > 0 && X509_CRL_set_version(pCRL, 1) &&
                   X509_CRL_set_issuer_name(pCRL, X509_get_subject_name(pIssuer));
        X509V3_CTX ctx{};
        X509V3_set_ctx(&ctx, pIssuer, nullptr, nullptr, pCRL, 0);
        X509V3_set_nconf(&ctx, pConf);
        ASN1_TIME* pThis = X509_gmtime_adj(nullptr, spec.nThisOffset);
        ASN1_TIME* pNext = spec.nNextOffset ? X509_gmtime_adj(nullptr, *spec.nNextOffset) : nullptr;
        bOK = bOK && X509_CRL_set1_lastUpdate(pCRL, pThis) &&
              (!pNext || X509_CRL_set1_nextUpdate(pCRL, pNext));
        ASN1_TIME* pRevoked = X509_gmtime_adj(nullptr, -86400);
        for (size_t i = 0; bOK && i < spec.entries.size(); ++i) {
            X509_REVOKED* pEntry = X509_REVOKED_new();
            BIGNUM* bn = nullptr;
            BN_hex2bn(&bn, spec.entries[i].sSerialHex.c_str());
            ASN1_INTEGER* pSerial = BN_to_ASN1_INTEGER(bn, nullptr);
            STACK_OF(X509_EXTENSION)* pExts = nullptr;
            const std::string sSection = "entry" + std::to_string(i);
            bOK = pEntry && pSerial && X509_REVOKED_set_serialNumber(pEntry, pSerial) &&
                  X509_REVOKED_set_revocationDate(pEntry, pRevoked) &&
                  X509V3_EXT_add_nconf_sk(pConf, &ctx, sSection.c_str(), &pExts);
            for (int j = 0; bOK && j < sk_X509_EXTENSION_num(pExts); ++j)
                bOK = X509_REVOKED_add_ext(pEntry, sk_X509_EXTENSION_value(pExts, j), -1);
            sk_X509_EXTENSION_pop_free(pExts, X509_EXTENSION_free);
            if (bOK && !spec.entries[i].sIssuerCN.empty()) {
                // The openssl configuration cannot make this one.
                GENERAL_NAMES* pNames = GENERAL_NAMES_new();
                GENERAL_NAME* pName = GENERAL_NAME_new();
                X509_NAME* pDir = X509_NAME_new();
                const std::string& sCN = spec.entries[i].sIssuerCN;
                bOK = pNames && pName && pDir &&
                      X509_NAME_add_entry_by_txt(
                          pDir, "CN", MBSTRING_UTF8,
                          reinterpret_cast<const unsigned char*>(sCN.c_str()), -1, -1, 0);
                if (bOK) {
                    GENERAL_NAME_set0_value(pName, GEN_DIRNAME, pDir);
                    pDir = nullptr;
                    bOK = sk_GENERAL_NAME_push(pNames, pName) > 0;
                    if (bOK) pName = nullptr;
                }
                bOK = bOK && X509_REVOKED_add1_ext_i2d(pEntry, NID_certificate_issuer, pNames, 1,
                                                       X509V3_ADD_DEFAULT) == 1;
                X509_NAME_free(pDir);
                GENERAL_NAME_free(pName);
                GENERAL_NAMES_free(pNames);
            }
            bOK = bOK && X509_CRL_add0_revoked(pCRL, pEntry);
            if (!bOK) X509_REVOKED_free(pEntry);
            ASN1_INTEGER_free(pSerial);
            BN_free(bn);
        }
        // The entries in the order given (sorting would put them by serial).
        bOK = bOK && X509V3_EXT_CRL_add_nconf(pConf, &ctx, "list", pCRL);
        if (spec.pss) {
            EVP_MD_CTX* pSignCtx = EVP_MD_CTX_new();
            EVP_PKEY_CTX* pKeyCtx = nullptr;
            bOK = bOK && pSignCtx &&
                  EVP_DigestSignInit(pSignCtx, &pKeyCtx, spec.pss->pHash, nullptr, pKey) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(pKeyCtx, RSA_PKCS1_PSS_PADDING) > 0 &&
                  EVP_PKEY_CTX_set_rsa_mgf1_md(pKeyCtx, spec.pss->pMaskHash) > 0 &&
                  EVP_PKEY_CTX_set_rsa_pss_saltlen(pKeyCtx, spec.pss->nSalt) > 0 &&
                  X509_CRL_sign_ctx(pCRL, pSignCtx) > 0;
            EVP_MD_CTX_free(pSignCtx);
        } else {
            const bool bEdDSA =
                pKey && (EVP_PKEY_is_a(pKey, "ED25519") || EVP_PKEY_is_a(pKey, "ED448"));
            bOK = bOK && X509_CRL_sign(pCRL, pKey, bEdDSA ? nullptr : EVP_sha256()) > 0;
        }
        const int n = bOK ? i2d_X509_CRL(pCRL, nullptr) : 0;
        if (n > 0) {
            aby.resize(size_t(n));
            unsigned char* p = aby.data();
            i2d_X509_CRL(pCRL, &p);
        }
        ASN1_TIME_free(pThis);
        ASN1_TIME_free(pNext);
        ASN1_TIME_free(pRevoked);
        X509_CRL_free(pCRL);
        BIO_free(pBio);
        NCONF_free(pConf);
        EVP_PKEY_free(pKey);
        X509_free(pIssuer);
        return aby;
    }

    std::string caFile(const std::string& sName) const { return path(sName + ".cafile.pem"); }
    // A directory of the same certificates, one file each.
    std::string caDir(const std::string& sName) const { return path(sName + ".cadir"); }
    // An RSA key of 1024 bits, shorter than the default security level allows.
    std::string weakKey() const { return path("weak.key"); }
    // A file of the case's certificate followed by the intermediate CA's, as
    // a server sends its chain.
    std::string chainOf(const std::string& sName) const { return path(sName + ".chain.pem"); }
    // Files of certificates as servers send them, beside the chains above:
    // "good+expired" (a good certificate, then an unrelated expired one),
    // "good+oldself" (then an expired self-signed one), "viainter+oldroot"
    // (the chain through the intermediate, then an expired certificate of the
    // root's name and key issued by the wrong CA, as an old cross-sign).
    std::string sent(const std::string& sName) const { return path(sName + ".sent.pem"); }

  private:
    // A serial number's INTEGER content from its hex digits.
    static std::vector<uint8_t> serialBytes(const std::string& sSerialHex) {
        const std::string sHex = (sSerialHex.size() % 2 ? "0" : "") + sSerialHex;
        std::vector<uint8_t> abySerial;
        for (size_t i = 0; i < sHex.size(); i += 2)
            abySerial.push_back(uint8_t(std::stoul(sHex.substr(i, 2), nullptr, 16)));
        if (abySerial.front() & 0x80) abySerial.insert(abySerial.begin(), 0);
        return abySerial;
    }
    // A DER element: its tag, its length and its content, behind out.
    static void derAppend(std::vector<uint8_t>& out, uint8_t byTag,
                          const std::vector<uint8_t>& content) {
        out.push_back(byTag);
        const size_t n = content.size();
        if (n < 0x80) {
            out.push_back(uint8_t(n));
        } else {
            int nBytes = 0;
            for (size_t m = n; m; m >>= 8) ++nBytes;
            out.push_back(uint8_t(0x80 | nBytes));
            for (int i = nBytes - 1; i >= 0; --i) out.push_back(uint8_t(n >> (8 * i)));
        }
        out.insert(out.end(), content.begin(), content.end());
    }

    TestPki() {
        char sTemplate[] = "/tmp/norvex-pki-XXXXXX";
        if (!::mkdtemp(sTemplate)) {
            m_sError = "mkdtemp failed";
            return;
        }
        m_sDir = sTemplate;
        if (m_server.port() == 0 || m_httpsServer.port() == 0) {
            m_sError = "HTTP server did not start";
            return;
        }
        build();
    }
    ~TestPki() {
        if (!m_sDir.empty() && !std::getenv("NORVEX_KEEP_PKI"))
            (void)std::system(("rm -rf '" + m_sDir + "'").c_str());
    }

    bool run(const std::string& sCommand) {
        if (!m_sError.empty()) return false;
        const std::string sFull = "cd '" + m_sDir + "' && (" + sCommand + ") >>openssl.log 2>&1";
        if (std::system(sFull.c_str()) != 0) {
            m_sError = "failed: " + sCommand;
            return false;
        }
        return true;
    }

    std::string caConfig(const std::string& sCA) {
        return "[ req ]\ndistinguished_name = dn\nprompt = no\n[ dn ]\nCN = unused\n"
               "[ v3_ca ]\nbasicConstraints = critical,CA:true\nkeyUsage = "
               "critical,keyCertSign,cRLSign\n"
               "subjectKeyIdentifier = hash\n"
               "[ ca ]\ndefault_ca = CA_default\n[ CA_default ]\ndir = " +
               m_sDir + "/" + sCA +
               ".db\n"
               "database = $dir/index.txt\nnew_certs_dir = $dir\nserial = $dir/serial\ncrlnumber = "
               "$dir/crlnumber\n"
               "certificate = " +
               m_sDir + "/" + sCA + ".pem\nprivate_key = " + m_sDir + "/" + sCA +
               ".key\n"
               "default_md = sha256\ndefault_days = 3650\ndefault_crl_days = 30\npolicy = "
               "policy_any\n"
               "unique_subject = no\nemail_in_dn = no\n[ policy_any ]\ncommonName = supplied\n";
    }

    void makeCA(const std::string& sCA, const std::string& sCN, const std::string& sSerial,
                const std::string& sKeyArgs = "-algorithm EC -pkeyopt ec_paramgen_curve:P-256") {
        writeText(path(sCA + ".cnf"), caConfig(sCA));
        run("mkdir -p " + sCA + ".db && touch " + sCA + ".db/index.txt && echo " + sSerial + " >" +
            sCA + ".db/serial && echo 01 >" + sCA + ".db/crlnumber");
        run("openssl genpkey " + sKeyArgs + " -out " + sCA + ".key");
        run("openssl req -config " + sCA + ".cnf -new -x509 -key " + sCA +
            ".key -subj '/CN=" + sCN + "' -days 3650 -extensions v3_ca -set_serial 0x" + sSerial +
            "FF -out " + sCA + ".pem");
    }

    // A CA that root issues, with a database of its own for what it issues:
    // sExt further extension lines, sCaArgs further arguments of "openssl ca".
    void makeIntermediate(const std::string& sCA, const std::string& sCN,
                          const std::string& sSerial, const std::string& sExt = "",
                          const std::string& sCaArgs = "",
                          const std::string& sKeyArgs =
                              "-algorithm EC -pkeyopt "
                              "ec_paramgen_curve:P-256",
                          const std::string& sIssuer = "root") {
        makeCA(sCA, sCN, sSerial, sKeyArgs);
        writeText(path(sCA + ".ext"),
                  "[ ext ]\nbasicConstraints = critical,CA:true\nkeyUsage = "
                  "critical,keyCertSign,cRLSign\nsubjectKeyIdentifier = hash\n" +
                      sExt);
        run("openssl req -config " + sCA + ".cnf -new -key " + sCA + ".key -subj '/CN=" + sCN +
            "' -out " + sCA + ".csr");
        run("openssl ca -batch -config " + sIssuer + ".cnf -notext -in " + sCA + ".csr -out " +
            sCA + ".pem -extfile " + sCA + ".ext -extensions ext " + sCaArgs);
    }

    // The server answers for the CA: its CRL at /sCA.crl, its OCSP responder at /ocsp-sCA.
    void serveCA(const std::string& sCA) {
        run("openssl ca -batch -config " + sCA + ".cnf -gencrl -crldays 30 -out " + sCA +
            ".crl.pem && openssl crl -in " + sCA + ".crl.pem -outform DER -out " + sCA + ".crl");
        if (!ok()) return;
        m_server.setBody("/" + sCA + ".crl", readBytes(path(sCA + ".crl")));
        m_server.setHandler("/ocsp-" + sCA, responder(sCA + ".pem", sCA + ".key", false, 0, 86400));
    }

    void mark(const std::string& sPEM, bool bRevoked) {
        const std::string sSerial = serialOfPEM(sPEM);
        std::lock_guard lock(m_mutexSerials);
        (bRevoked ? m_revokedSerials : m_goodSerials).insert(sSerial);
    }

    void makeLeaf(const Case& c) {
        std::string sExt = "[ ext ]\nbasicConstraints = CA:false\n";
        if (!c.sKU.empty()) sExt += "keyUsage = " + c.sKU + "\n";
        if (!c.sEKU.empty()) sExt += "extendedKeyUsage = " + c.sEKU + "\n";
        if (!c.sSAN.empty()) sExt += "subjectAltName = " + c.sSAN + "\n";
        if (!c.sCDP.empty()) sExt += "crlDistributionPoints = " + c.sCDP + "\n";
        if (!c.sOCSP.empty()) sExt += "authorityInfoAccess = " + c.sOCSP + "\n";
        sExt += c.sSections;
        writeText(path(c.sName + ".ext"), sExt);
        run("openssl req -config " + c.sIssuer + ".cnf -new -key " + c.sKey +
            " -subj '/CN=" + c.sCN + "' -out " + c.sName + ".csr");
        run("openssl ca -batch -config " + c.sIssuer + ".cnf -notext -in " + c.sName +
            ".csr -out " + c.sName + ".pem -extfile " + c.sName + ".ext -extensions ext " +
            c.sCaArgs);
    }

    void makeResponder(const std::string& sName, const std::string& sEKU) {
        writeText(path(sName + ".ext"),
                  "[ ext ]\nbasicConstraints = CA:false\nkeyUsage = critical,digitalSignature\n"
                  "extendedKeyUsage = " +
                      sEKU + "\n");
        run("openssl req -config root.cnf -new -key leaf.key -subj '/CN=Norvex Test " + sName +
            "' -out " + sName + ".csr");
        run("openssl ca -batch -config root.cnf -notext -in " + sName + ".csr -out " + sName +
            ".pem -extfile " + sName + ".ext -extensions ext");
    }

    void build() {
        const std::string sBase = "http://127.0.0.1:" + std::to_string(m_server.port());
        makeCA("root", "Norvex Test Root CA", "10");
        makeCA("wrongca", "Norvex Wrong CA", "20");
        makeCA("crlsigner", "Norvex Test CRL Signer", "30");
        makeCA("twinroot", "Norvex Test Root CA", "40");
        // An intermediate CA under the root: its own database, its certificate issued by root.
        makeCA("inter", "Norvex Test Intermediate CA", "50");
        run("openssl req -config inter.cnf -new -key inter.key -subj '/CN=Norvex Test "
            "Intermediate CA' -out inter.csr");
        run("openssl ca -batch -config root.cnf -notext -in inter.csr -out inter.pem "
            "-extfile inter.cnf -extensions v3_ca");
        // Intermediates that a standard client refuses: one revoked (by the
        // root's CRL and OCSP responder, which its certificate names), one
        // for client authentication only, one with a short key, one signed
        // with SHA-1.
        makeIntermediate("revinter", "Norvex Revoked Intermediate CA", "70",
                         "crlDistributionPoints = URI:" + sBase +
                             "/root.crl\nauthorityInfoAccess = OCSP;URI:" + sBase + "/ocsp\n");
        makeIntermediate("clientinter", "Norvex Client Intermediate CA", "80",
                         "extendedKeyUsage = clientAuth\n");
        makeIntermediate("weakinter", "Norvex Weak Intermediate CA", "90", "", "",
                         "-algorithm RSA -pkeyopt rsa_keygen_bits:1024");
        makeIntermediate("sha1inter", "Norvex SHA-1 Intermediate CA", "A0", "", "-md sha1");
        run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out leaf.key");
        run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out weak.key");
        const std::string sNames = "DNS:localhost,IP:127.0.0.1";
        const std::string sCDP = "URI:" + sBase + "/root.crl";
        const std::string sOCSP = "OCSP;URI:" + sBase + "/ocsp";
        const std::vector<Case> cases = {
            {"good", "localhost", sNames, sCDP, sOCSP},
            {"revoked", "localhost", sNames, sCDP, sOCSP},
            {"expired", "localhost", sNames, sCDP, sOCSP, "root",
             "-startdate 20200101000000Z -enddate 20200201000000Z"},
            {"noexpiry", "localhost", sNames, sCDP, sOCSP, "root", "-enddate 99991231235959Z"},
            {"wrongname", "wrong.example", "DNS:wrong.example", sCDP, sOCSP},
            {"iponly", "Norvex IP Server", "IP:127.0.0.1", sCDP, sOCSP},
            {"cnonly", "localhost", "", sCDP, sOCSP},
            {"otherca", "localhost", sNames, "URI:" + sBase + "/wrong.crl", sOCSP, "wrongca"},
            {"nourls", "localhost", sNames, "", ""},
            {"otherdp", "localhost", sNames, "URI:" + sBase + "/other.crl", ""},
            {"twodp", "localhost", sNames, "URI:" + sBase + "/root.crl,URI:" + sBase + "/other.crl",
             ""},
            {"ocsp-unknown", "localhost", sNames, "", "OCSP;URI:" + sBase + "/ocsp-unknown"},
            {"ocsp-unknown-good", "localhost", sNames, "",
             "OCSP;URI:" + sBase + "/ocsp-unknown," + sOCSP},
            {"ocsp-down", "localhost", sNames, "", "OCSP;URI:http://127.0.0.1:1/ocsp," + sOCSP},
            {"ocsp-delegated", "localhost", sNames, "", "OCSP;URI:" + sBase + "/ocsp-delegated"},
            {"ocsp-noeku", "localhost", sNames, "", "OCSP;URI:" + sBase + "/ocsp-noeku"},
            {"ocsp-wrongsigner", "localhost", sNames, "",
             "OCSP;URI:" + sBase + "/ocsp-wrongsigner"},
            {"ocsp-stale", "localhost", sNames, "", "OCSP;URI:" + sBase + "/ocsp-stale"},
            {"httpscrl", "localhost", sNames,
             "URI:https://127.0.0.1:" + std::to_string(m_httpsServer.port()) + "/root.crl", sOCSP},
            {"ocsp-404", "localhost", sNames, "", "OCSP;URI:" + sBase + "/ocsp-missing," + sOCSP},
            // Issued through the intermediate; sent as a chain (chainOf) or alone.
            {"viainter", "localhost", sNames, "", "", "inter"},
            // Names of their own, without revocation URLs.
            {"revoked-dnsonly", "localhost", "DNS:localhost", sCDP, sOCSP},
            {"wildaddress", "Norvex Wildcard", "DNS:*.0.0.1", "", ""},
            {"barestar", "Norvex Star", "DNS:*", "", ""},
            {"cn-other-san", "localhost", "DNS:other.example", "", ""},
            {"wildcard", "Norvex Wildcard", "DNS:*.b.example,DNS:f*.c.example", "", ""},
            // Weaker than the default security level: a short key, a SHA-1 signature.
            {"weakkey", "localhost", sNames, "", "", "root", "", "weak.key"},
            {"sha1", "localhost", sNames, "", "", "root", "-md sha1"},
            // Made for another purpose than a TLS server's.
            {"eku-client", "localhost", sNames, "", "", "root", "", "leaf.key",
             "critical,digitalSignature,keyEncipherment", "clientAuth"},
            {"ku-certsign", "localhost", sNames, "", "", "root", "", "leaf.key",
             "critical,keyCertSign"},
            // Good certificates under the intermediates above; the one under
            // the revoked intermediate can be checked in full.
            {"viarevinter", "localhost", sNames, "URI:" + sBase + "/revinter.crl",
             "OCSP;URI:" + sBase + "/ocsp-revinter", "revinter"},
            {"viaclientinter", "localhost", sNames, "", "", "clientinter"},
            {"viaweakinter", "localhost", sNames, "", "", "weakinter"},
            {"viasha1inter", "localhost", sNames, "", "", "sha1inter"},
        };
        for (const Case& c : cases) makeLeaf(c);
        makeResponder("responder", "OCSPSigning");
        makeResponder("responder-noeku", "serverAuth");
        run("cat viainter.pem inter.pem >viainter.chain.pem");
        for (const char* s : {"revinter", "clientinter", "weakinter", "sha1inter"}) {
            run(std::string("cat via") + s + ".pem " + s + ".pem >via" + s + ".chain.pem");
        }
        // Expired certificates that no chain of a good certificate uses.
        run("openssl req -config wrongca.cnf -new -key leaf.key -subj '/CN=Norvex Old Self' -out "
            "oldself.csr");
        run("openssl ca -batch -config wrongca.cnf -notext -selfsign -keyfile leaf.key -in "
            "oldself.csr -out oldself.pem -extensions v3_ca -startdate 20200101000000Z -enddate "
            "20200201000000Z");
        run("openssl req -config wrongca.cnf -new -key root.key -subj '/CN=Norvex Test Root CA' "
            "-out oldroot.csr");
        run("openssl ca -batch -config wrongca.cnf -notext -in oldroot.csr -out oldroot.pem "
            "-extensions v3_ca -startdate 20200101000000Z -enddate 20200201000000Z");
        run("cat good.pem expired.pem >good+expired.sent.pem");
        // An expired self-signed certificate of the root's name and key, in a
        // CA file with the intermediate it signed.
        run("openssl req -config root.cnf -new -key root.key -subj '/CN=Norvex Test Root CA' "
            "-out expiredroot.csr");
        run("openssl ca -batch -config root.cnf -notext -selfsign -keyfile root.key -in "
            "expiredroot.csr -out expiredroot.pem -extensions v3_ca -startdate 20200101000000Z "
            "-enddate 20200201000000Z");
        run("cat expiredroot.pem inter.pem >expiredroot.cafile.pem");
        // The revoked intermediate, as a CA file and a CA directory hold it.
        run("cat root.pem revinter.pem >revinter.cafile.pem && mkdir -p revinter.cadir && cp "
            "root.pem revinter.pem revinter.cadir/");
        run("cat good.pem oldself.pem >good+oldself.sent.pem");
        run("cat viainter.pem inter.pem oldroot.pem >viainter+oldroot.sent.pem");
        run("openssl ca -batch -config root.cnf -revoke revinter.pem");
        run("openssl ca -batch -config revinter.cnf -gencrl -crldays 30 -out revinter.crl.pem");
        run("openssl crl -in revinter.crl.pem -outform DER -out revinter.crl");
        run("openssl ca -batch -config root.cnf -revoke revoked.pem");
        run("openssl ca -batch -config root.cnf -revoke revoked-dnsonly.pem");
        run("openssl ca -batch -config root.cnf -gencrl -crldays 30 -out root.crl.pem");
        run("openssl crl -in root.crl.pem -outform DER -out root.crl");
        run("openssl ca -batch -config wrongca.cnf -gencrl -crldays 30 -out wrong.crl.pem");
        run("openssl crl -in wrong.crl.pem -outform DER -out wrong.crl");
        // The other CRL lists the revoked case too, signed by a CA outside every chain.
        run("cp root.db/index.txt crlsigner.db/index.txt");
        run("openssl ca -batch -config crlsigner.cnf -gencrl -crldays 30 -out other.crl.pem");
        run("openssl crl -in other.crl.pem -outform DER -out other.crl");
        run("openssl ca -batch -config twinroot.cnf -gencrl -crldays 30 -out twin.crl.pem");
        run("openssl crl -in twin.crl.pem -outform DER -out twin.crl");
        run("mkdir -p twindir && cp twinroot.pem twindir/twin.pem");
        run("mkdir -p crlsigner rootdir && cp crlsigner.pem crlsigner/signer.pem && cp root.pem "
            "rootdir/root.pem && "
            "echo 'not a certificate' >rootdir/notes.pem && cp wrongca.pem rootdir/wrongca.PEM");
        if (!ok()) return;

        for (const char* s :
             {"good", "expired", "noexpiry", "wrongname", "iponly", "cnonly", "otherca", "nourls",
              "otherdp", "twodp", "httpscrl", "ocsp-unknown-good", "ocsp-down", "ocsp-delegated",
              "ocsp-noeku", "ocsp-wrongsigner", "ocsp-stale", "ocsp-404", "viarevinter"})
            markGood(cert(s));
        markRevoked(cert("revoked"));
        markRevoked(path("revinter.pem"));
        markRevoked(cert("revoked-dnsonly"));

        m_server.setBody("/root.crl", readBytes(path("root.crl")));
        m_httpsServer.setBody("/root.crl", readBytes(path("root.crl")));
        if (!m_httpsServer.useTls(cert("httpscrl"), leafKey()))
            m_sError = "https server cannot use its certificate";
        m_server.setBody("/wrong.crl", readBytes(path("wrong.crl")));
        m_server.setBody("/other.crl", readBytes(path("other.crl")));
        m_server.setBody("/revinter.crl", readBytes(path("revinter.crl")));
        m_server.setHandler("/ocsp", responder("root.pem", "root.key", false, 0, 86400));
        m_server.setHandler("/ocsp-revinter",
                            responder("revinter.pem", "revinter.key", false, 0, 86400));
        m_server.setHandler("/ocsp-unknown", responder("root.pem", "root.key", true, 0, 86400));
        m_server.setHandler("/ocsp-delegated",
                            responder("responder.pem", "leaf.key", false, 0, 86400));
        m_server.setHandler("/ocsp-noeku",
                            responder("responder-noeku.pem", "leaf.key", false, 0, 86400));
        m_server.setHandler("/ocsp-wrongsigner",
                            responder("wrongca.pem", "wrongca.key", false, 0, 86400));
        m_server.setHandler("/ocsp-stale", responder("root.pem", "root.key", false, -7200, -3600));
    }

    // An OCSP responder through OpenSSL: signs with the given certificate and
    // key; thisUpdate and nextUpdate are now plus the offsets in seconds.
    TestHttpServer::Handler responder(const std::string& sCert, const std::string& sKey,
                                      bool bAlwaysUnknown, long nThisOffset, long nNextOffset) {
        const std::string sCertPath = path(sCert), sKeyPath = path(sKey);
        return [this, sCertPath, sKeyPath, bAlwaysUnknown, nThisOffset,
                nNextOffset](const HttpRequestSeen& req) {
            HttpReply reply{200, "application/ocsp-response", {}};
            const unsigned char* p = req.abyBody.data();
            OCSP_REQUEST* pReq =
                d2i_OCSP_REQUEST(nullptr, &p, static_cast<long>(req.abyBody.size()));
            if (!pReq || OCSP_request_onereq_count(pReq) < 1) {
                OCSP_REQUEST_free(pReq);
                return HttpReply{400, "text/plain", {}};
            }
            OCSP_CERTID* pId = OCSP_onereq_get0_id(OCSP_request_onereq_get0(pReq, 0));
            ASN1_INTEGER* pSerial = nullptr;
            OCSP_id_get0_info(nullptr, nullptr, nullptr, &pSerial, pId);
            BIGNUM* bn = ASN1_INTEGER_to_BN(pSerial, nullptr);
            char* sHex = BN_bn2hex(bn);
            const std::string sSerial = sHex;
            OPENSSL_free(sHex);
            BN_free(bn);
            int nStatus = V_OCSP_CERTSTATUS_UNKNOWN;
            {
                std::lock_guard lock(m_mutexSerials);
                if (!bAlwaysUnknown && m_revokedSerials.count(sSerial))
                    nStatus = V_OCSP_CERTSTATUS_REVOKED;
                if (!bAlwaysUnknown && m_goodSerials.count(sSerial))
                    nStatus = V_OCSP_CERTSTATUS_GOOD;
            }

            FILE* fc = std::fopen(sCertPath.c_str(), "r");
            X509* pSigner = fc ? PEM_read_X509(fc, nullptr, nullptr, nullptr) : nullptr;
            if (fc) std::fclose(fc);
            FILE* fk = std::fopen(sKeyPath.c_str(), "r");
            EVP_PKEY* pKey = fk ? PEM_read_PrivateKey(fk, nullptr, nullptr, nullptr) : nullptr;
            if (fk) std::fclose(fk);

            OCSP_BASICRESP* pBasic = OCSP_BASICRESP_new();
            ASN1_TIME* pThis = X509_gmtime_adj(nullptr, nThisOffset);
            ASN1_TIME* pNext = X509_gmtime_adj(nullptr, nNextOffset);
            ASN1_TIME* pRevoked = X509_gmtime_adj(nullptr, -86400);
            OCSP_basic_add1_status(
                pBasic, pId, nStatus,
                nStatus == V_OCSP_CERTSTATUS_REVOKED ? OCSP_REVOKED_STATUS_KEYCOMPROMISE : 0,
                nStatus == V_OCSP_CERTSTATUS_REVOKED ? pRevoked : nullptr, pThis, pNext);
            if (pSigner && pKey) OCSP_basic_sign(pBasic, pSigner, pKey, EVP_sha256(), nullptr, 0);
            OCSP_RESPONSE* pResp = OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, pBasic);
            const int n = i2d_OCSP_RESPONSE(pResp, nullptr);
            if (n > 0) {
                reply.abyBody.resize(static_cast<size_t>(n));
                unsigned char* q = reply.abyBody.data();
                i2d_OCSP_RESPONSE(pResp, &q);
            }
            OCSP_RESPONSE_free(pResp);
            OCSP_BASICRESP_free(pBasic);
            ASN1_TIME_free(pThis);
            ASN1_TIME_free(pNext);
            ASN1_TIME_free(pRevoked);
            X509_free(pSigner);
            EVP_PKEY_free(pKey);
            OCSP_REQUEST_free(pReq);
            return reply;
        };
    }

    std::mutex m_mutexSerials;
    std::set<std::string> m_revokedSerials, m_goodSerials;
    int m_nChainCAs = 0;
    TestHttpServer m_server;
    TestHttpServer m_httpsServer;
    std::string m_sDir;
    std::string m_sError;
};

}  // namespace norvex::test
