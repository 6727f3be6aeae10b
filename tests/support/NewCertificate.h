// A certificate's own fields, for tests that make certificates: what comes
// before its extensions and signature.
#pragma once

#include <openssl/x509.h>

#include <string>

namespace norvex::test {

// Version 3, the serial number, valid from nFromSeconds to nToSeconds from
// now, the subject's and the issuer's common names, the key. Unsigned: the
// caller adds extensions, then signs.
inline X509* newCertificate(const std::string& sCN, const std::string& sIssuerCN, EVP_PKEY* pKey,
                            long nSerial, long nFromSeconds, long nToSeconds) {
    X509* p = X509_new();
    X509_set_version(p, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(p), nSerial);
    X509_gmtime_adj(X509_getm_notBefore(p), nFromSeconds);
    X509_gmtime_adj(X509_getm_notAfter(p), nToSeconds);
    for (const auto& [sName, fnSet] :
         {std::pair{&sCN, &X509_set_subject_name}, std::pair{&sIssuerCN, &X509_set_issuer_name}}) {
        X509_NAME* pName = X509_NAME_new();
        X509_NAME_add_entry_by_txt(pName, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(sName->c_str()), -1, -1,
                                   0);
        fnSet(p, pName);
        X509_NAME_free(pName);
    }
    X509_set_pubkey(p, pKey);
    return p;
}

}  // namespace norvex::test
