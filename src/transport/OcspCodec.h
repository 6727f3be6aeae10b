// OCSP (RFC 6960) requests and responses, through OpenSSL's OCSP functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "base/ErrorUtil.h"
#include "transport/X509Util.h"

namespace norvex {

enum class OcspStatus { Good, Revoked, Unknown };

// How far a responder's clock may be off from ours.
inline constexpr std::chrono::minutes OCSP_CLOCK_SKEW{5};

// The DER request for the certificate issued by pIssuer (SHA-1 certificate
// id, no nonce, unsigned).
Result<std::vector<uint8_t>> buildOCSPRequest(X509* pCert, X509* pIssuer);

// The status of the certificate from a DER response. Fails on malformed
// data, a responder error status, a signature that verifies neither against
// the issuer nor against a delegated responder certificate that the issuer
// issued for OCSP signing (extended key usage OCSPSigning) and that is within
// its date range, a response without the certificate, and a response outside
// its validity window (thisUpdate after now plus the skew, or nextUpdate
// before now minus the skew).
Result<OcspStatus> parseOCSPResponse(std::span<const uint8_t> abyResponse, X509* pCert,
                                     X509* pIssuer, WallTime tNow);

}  // namespace norvex
