/*
 * Encodes the question about one certificate and judges the answer, without doing any network
 * traffic itself. Both directions identify the certificate by the same SHA-1 id made from it and
 * its issuer. An answer passes in a fixed order: decoding, the responder's own status, the signer,
 * the entry for the certificate, then the time window. Its certificate status is looked at last,
 * so an answer that fails an earlier step yields an error and no status.
 */
#include "transport/OcspCodec.h"

#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/x509v3.h>

#include <climits>
#include <memory>

#include "base/ForkGate.h"
#include "security/alg/OpenSSLUtil.h"

namespace norvex {

namespace {

template <class T, void (*F)(T*)>
struct Deleter {
    void operator()(T* p) const { F(p); }
};
using RequestPtr = std::unique_ptr<OCSP_REQUEST, Deleter<OCSP_REQUEST, OCSP_REQUEST_free>>;
using ResponsePtr = std::unique_ptr<OCSP_RESPONSE, Deleter<OCSP_RESPONSE, OCSP_RESPONSE_free>>;
using BasicPtr = std::unique_ptr<OCSP_BASICRESP, Deleter<OCSP_BASICRESP, OCSP_BASICRESP_free>>;
using CertIdPtr = std::unique_ptr<OCSP_CERTID, Deleter<OCSP_CERTID, OCSP_CERTID_free>>;
using TrustStorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;

// Frees the stack alone: the certificates in it are borrowed from the caller.
struct StackFree {
    void operator()(STACK_OF(X509) * p) const { sk_X509_free(p); }
};

// Whether the response's signature verifies with this certificate's key,
// the responder id naming it.
bool signedBy(OCSP_BASICRESP* pBasic, X509* pSigner) {
    // The stack holds just pSigner, and OCSP_NOINTERN keeps certificates inside the response from
    // being used instead. OCSP_NOVERIFY leaves out the chain check, so the empty store is enough;
    // whether pSigner may sign at all is for checkSigner to decide.
    std::unique_ptr<STACK_OF(X509), StackFree> certs(sk_X509_new_null());
    TrustStorePtr store(X509_STORE_new());
    if (!certs || !store || !sk_X509_push(certs.get(), pSigner)) return false;
    const bool bOK =
        OCSP_basic_verify(pBasic, certs.get(), store.get(), OCSP_NOINTERN | OCSP_NOVERIFY) == 1;
    // A failed verification leaves entries in OpenSSL's error queue, which a later call could
    // report as its own.
    ERR_clear_error();
    return bOK;
}

// Tries the issuer's key first, which needs no certificate in the response. Otherwise the signer's
// certificate is taken from the response and has to prove its right to sign before its key is
// used. An empty Error means accepted.
Error checkSigner(OCSP_BASICRESP* pBasic, X509* pIssuer, WallTime tNow) {
    if (signedBy(pBasic, pIssuer)) return {};
    X509* pSigner = nullptr;
    // pSigner still belongs to pBasic and must not be freed.
    if (OCSP_resp_get0_signer(pBasic, &pSigner, nullptr) != 1 || !pSigner) {
        ERR_clear_error();
        return Error::fromText("ocsp: the responder's certificate is not known");
    }
    // The response carries the issuer's own certificate, whose key has already failed above.
    if (X509_cmp(pSigner, pIssuer) == 0) {
        return Error::fromText("ocsp: the signature does not verify against the issuer");
    }
    // A delegated responder: issued by the issuer for OCSP signing (RFC 6960 4.2.2.2).
    if (X509_check_issued(pIssuer, pSigner) != X509_V_OK ||
        X509_verify(pSigner, X509_get0_pubkey(pIssuer)) != 1) {
        ERR_clear_error();
        return Error::fromText(
            "ocsp: the responder's certificate was not issued by the certificate's issuer");
    }
    // The flag has to be tested too: without the extension X509_get_extended_key_usage returns all
    // bits set, and the second test alone would pass.
    if (!(X509_get_extension_flags(pSigner) & EXFLAG_XKUSAGE) ||
        !(X509_get_extended_key_usage(pSigner) & XKU_OCSP_SIGN)) {
        return Error::fromText("ocsp: the responder's certificate is not meant for OCSP signing");
    }
    // No clock skew is granted here, unlike for the response's own times.
    if (tNow < certNotBefore(pSigner) || tNow > certNotAfter(pSigner)) {
        return Error::fromText("ocsp: the responder's certificate is outside its date range");
    }
    if (!signedBy(pBasic, pSigner)) {
        return Error::fromText(
            "ocsp: the signature does not verify against the responder's certificate");
    }
    return {};
}

}  // namespace

Result<std::vector<uint8_t>> buildOCSPRequest(X509* pCert, X509* pIssuer) {
    ForkSafeSection section;
    if (!pCert || !pIssuer) return Error::fromText("ocsp: the certificate's issuer is not known");
    ERR_clear_error();
    RequestPtr request(OCSP_REQUEST_new());
    if (!request) return opensslError("ocsp: cannot create request");
    OCSP_CERTID* pId = OCSP_cert_to_id(EVP_sha1(), pCert, pIssuer);
    if (!pId) return opensslError("ocsp: cannot identify the certificate");
    if (!OCSP_request_add0_id(request.get(), pId)) {
        // The request takes over pId only when the add succeeds; until then it is freed here.
        OCSP_CERTID_free(pId);
        return opensslError("ocsp: cannot add the certificate to the request");
    }
    // The first call only measures. The second writes and moves its pointer forward, hence the
    // separate p.
    const int n = i2d_OCSP_REQUEST(request.get(), nullptr);
    if (n <= 0) return opensslError("ocsp: cannot encode request");
    std::vector<uint8_t> aby(static_cast<size_t>(n));
    unsigned char* p = aby.data();
    i2d_OCSP_REQUEST(request.get(), &p);
    return aby;
}

Result<OcspStatus> parseOCSPResponse(std::span<const uint8_t> abyResponse, X509* pCert,
                                     X509* pIssuer, WallTime tNow) {
    ForkSafeSection section;
    if (!pCert || !pIssuer) return Error::fromText("ocsp: the certificate's issuer is not known");
    // d2i_OCSP_RESPONSE takes its length as a long.
    if (abyResponse.size() > static_cast<size_t>(LONG_MAX))
        return Error::fromText("ocsp: response too large");
    ERR_clear_error();
    const unsigned char* p = abyResponse.data();
    ResponsePtr response(d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(abyResponse.size())));
    if (!response) return opensslError("ocsp: malformed response");
    // An answer with an error status carries no basic response, so this comes before unpacking
    // one.
    const int nStatus = OCSP_response_status(response.get());
    if (nStatus != OCSP_RESPONSE_STATUS_SUCCESSFUL) {
        return Error::fromText(Sprintf("ocsp: responder error status %v (%v)", nStatus,
                                       OCSP_response_status_str(nStatus)));
    }
    BasicPtr basic(OCSP_response_get1_basic(response.get()));
    if (!basic) return opensslError("ocsp: not a basic response");
    if (Error err = checkSigner(basic.get(), pIssuer, tNow)) return err;

    // The lookup compares the hash algorithm as well, so an entry whose id was made with another
    // hash is not found.
    CertIdPtr id(OCSP_cert_to_id(EVP_sha1(), pCert, pIssuer));
    if (!id) return opensslError("ocsp: cannot identify the certificate");
    int nCertStatus = -1, nReason = -1;
    // These will point into basic and are not freed.
    ASN1_GENERALIZEDTIME *pRevoked = nullptr, *pThisUpdate = nullptr, *pNextUpdate = nullptr;
    if (OCSP_resp_find_status(basic.get(), id.get(), &nCertStatus, &nReason, &pRevoked,
                              &pThisUpdate, &pNextUpdate) != 1) {
        ERR_clear_error();
        return Error::fromText("ocsp: the response is for another certificate");
    }
    const auto tThis = asn1TimeToWallTime(pThisUpdate);
    // With the clock at 12:00, a thisUpdate of 12:04 passes and 12:06 is refused. A time that
    // cannot be converted is refused too.
    if (!tThis || *tThis > tNow + OCSP_CLOCK_SKEW)
        return Error::fromText("ocsp: the response is not valid yet");
    // nextUpdate is optional; without it the answer's age is not limited here.
    if (pNextUpdate) {
        const auto tNext = asn1TimeToWallTime(pNextUpdate);
        // At 12:00 a nextUpdate of 11:56 still passes, 11:54 does not.
        if (!tNext || *tNext < tNow - OCSP_CLOCK_SKEW)
            return Error::fromText("ocsp: the response is outdated");
    }
    switch (nCertStatus) {
        case V_OCSP_CERTSTATUS_GOOD:
            return OcspStatus::Good;
        case V_OCSP_CERTSTATUS_REVOKED:
            return OcspStatus::Revoked;
        // Unknown is returned as a status, not as an error, so the caller has to handle it apart
        // from Good.
        default:
            return OcspStatus::Unknown;
    }
}

}  // namespace norvex
