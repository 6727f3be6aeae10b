// Feeds the same bytes to every reader of certificate material that outside
// input reaches: PEM files (CA files and directories), DER certificates and
// their descriptions, DER revocation lists (downloads, and what the check
// reads of them) and OCSP responses.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "transport/CertDescription.h"
#include "transport/CertIndex.h"
#include "transport/OcspCodec.h"
#include "transport/RevocationList.h"
#include "transport/X509Util.h"

namespace {

// A self-signed certificate made once, to read OCSP responses against.
X509* issuer() {
    static X509* s_p = [] {
        EVP_PKEY* pKey = EVP_EC_gen("P-256");
        X509* p = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(p), 1);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(p), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("fuzz"), -1, -1, 0);
        X509_set_issuer_name(p, X509_get_subject_name(p));
        X509_gmtime_adj(X509_getm_notBefore(p), 0);
        X509_gmtime_adj(X509_getm_notAfter(p), 86400);
        X509_set_pubkey(p, pKey);
        X509_sign(p, pKey, EVP_sha256());
        EVP_PKEY_free(pKey);
        return p;
    }();
    return s_p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> aby(data, size);
    const std::string_view sText(reinterpret_cast<const char*>(data), size);
    const norvex::WallTime tNow{};
    // As the library reads a CA file, then each certificate block's
    // certificate parsed as its verification parses it.
    norvex::CertIndex index;
    (void)index.addPEM(sText, {});
    for (std::string_view sBlock : norvex::findPEMBlocks(sText)) {
        auto pem = norvex::readPEMCertificate(sBlock);
        if (!pem) continue;
        const auto* p = reinterpret_cast<const unsigned char*>(pem->sDER.data());
        const long nLen = long(pem->sDER.size());
        X509* pCert = pem->bTrusted ? d2i_X509_AUX(nullptr, &p, nLen) : d2i_X509(nullptr, &p, nLen);
        if (!pCert) continue;
        (void)norvex::formatPeerCertSummary(pCert, 1, 1, tNow);
        X509_free(pCert);
    }
    // The walk that keys a subject name.
    (void)norvex::nameKeyOfDER(aby);
    if (auto cert = norvex::parseCertificateDER(aby)) {
        (void)norvex::formatPeerCertSummary(cert->get(), 1, 1, tNow);
        (void)norvex::readCRLDistributionPoints(cert->get());
        (void)norvex::certOCSPServers(cert->get());
    }
    if (auto list = norvex::parseRevocationListDER(aby)) {
        // What the check asks of a list it has: its signature, its scope, a serial.
        EVP_PKEY* pKey = X509_get0_pubkey(issuer());
        (void)(*list)->signedBy(pKey);
        (void)(*list)->lists(issuer());
        norvex::RevocationListUse use;
        use.aabyPointNames = (*list)->extensions().aabyPointNames;
        use.tThisUpdate = norvex::asn1TimeToWallTime((*list)->thisUpdate());
        (void)norvex::revocationListScopeProblem((*list)->extensions(), (*list)->entryExtensions(),
                                                 use);
    }
    (void)norvex::parseOCSPResponse(aby, issuer(), issuer(), tNow);
    return 0;
}
