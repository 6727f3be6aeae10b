#include "transport/CertCheck.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>

#include "transport/SocketAddress.h"
#include "transport/TlsSocket.h"

namespace norvex {

namespace {

// OpenSSL's chain verification of the peer's first certificate, with the rest
// of the chain as intermediates, against the CA file, the CA directory and
// the system's roots.
Error verifyChain(const ConParams& params, TlsSocket& tls) {
    STACK_OF(X509)* pChain = SSL_get_peer_cert_chain(tls.nativeHandle());
    if (!pChain || sk_X509_num(pChain) == 0) {
        return formatError({}, "the server sent no certificate");
    }
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(),
                                                                  X509_STORE_free);
    if (!store) return formatError({}, "cannot create certificate store");
    ERR_clear_error();
    if (!params.M_sSSLCAFile.empty() &&
        X509_STORE_load_file(store.get(), params.M_sSSLCAFile.c_str()) != 1) {
        ERR_clear_error();
        return formatError({}, "cannot load CA file %v", params.M_sSSLCAFile);
    }
    if (!params.M_sSSLCAPath.empty()) {
        (void)X509_STORE_load_path(store.get(), params.M_sSSLCAPath.c_str());
    }
    (void)X509_STORE_set_default_paths(store.get());
    ERR_clear_error();
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                        X509_STORE_CTX_free);
    if (!ctx ||
        X509_STORE_CTX_init(ctx.get(), store.get(), sk_X509_value(pChain, 0), pChain) != 1) {
        ERR_clear_error();
        return formatError({}, "cannot start certificate verification");
    }
    if (X509_verify_cert(ctx.get()) != 1) {
        const int nErr = X509_STORE_CTX_get_error(ctx.get());
        ERR_clear_error();
        return formatError({}, "certificate verification failed: %v",
                           X509_verify_cert_error_string(nErr));
    }
    return {};
}

Error verifyName(TlsSocket& tls, const socketAddress& addrDest) {
    STACK_OF(X509)* pChain = SSL_get_peer_cert_chain(tls.nativeHandle());
    X509* pCert = sk_X509_value(pChain, 0);
    for (const std::string* ps : {&addrDest.m_sOriginalHostName, &addrDest.m_sResolvedHostName}) {
        if (!ps->empty() && X509_check_host(pCert, ps->data(), ps->size(), 0, nullptr) == 1) {
            return {};
        }
    }
    if (X509_check_ip_asc(pCert, addrDest.m_sAddress.c_str(), 0) == 1) return {};
    return formatError({}, "the server certificate does not match %v", addrDest.String());
}

}  // namespace

ConParams withVerifyFull(const ConParams& params) {
    ConParams p = params;
    p.M_sSSLMode = "VERIFY-FULL";
    p.m_nSSLModeLevel = LEVEL_VERIFY_FULL;
    return p;
}

CertCheckResult serverCertCheck(const ConParams& params, TlsSocket& tls,
                                const socketAddress& addrDest) {
    CertCheckResult result;
    if (params.m_nSSLModeLevel < LEVEL_VERIFY_CA) return result;
    Error err = verifyChain(params, tls);
    if (!err && params.m_nSSLModeLevel >= LEVEL_VERIFY_FULL) err = verifyName(tls, addrDest);
    if (err) {
        result.err = formatError(err, "sslmode=%v rejected the server certificate of %v",
                                 params.M_sSSLMode, addrDest.String());
    }
    return result;
}

}  // namespace norvex
