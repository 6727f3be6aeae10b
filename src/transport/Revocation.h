// Whether a verified server certificate has been revoked: CRLs from the
// certificate's distribution points (cached for 60 seconds) and OCSP
// responders named in it. Only VERIFY-FULL looks.
//
// sslcrc ALLOW makes a check that cannot be completed a soft failure
// (accepted, with its errors), REQUIRE a hard one; a revoked certificate is
// always rejected. Downloads and OCSP requests go through the HTTP client
// with the connection's parameters, so an https URL is itself verified;
// a check that would fetch a URL already being fetched on this thread (a
// revocation server whose own certificate points back at it) is a failure
// to check instead of an endless nesting.
#pragma once

#include <string>
#include <vector>

#include "base/ErrorUtil.h"
#include "wire/params/ConParams.h"
#include "transport/VerifyEnv.h"
#include "transport/X509Util.h"

namespace norvex {

struct RevocationStatus {
    bool bStatusGood = true;  // false: rejected
    std::vector<Error> errs;  // why, or which checks stayed incomplete
};

RevocationStatus checkRevocationStatus(const ConParams& params,
                                       const std::vector<VerifiedChain>& verifiedChains,
                                       const VerifyEnv& env = defaultVerifyEnv());

// The CRL check of the chain's first certificate; false: revoked, or a hard failure.
std::pair<bool, Error> verifyCRL(const ConParams& params, const VerifiedChain& chain,
                                 const VerifyEnv& env = defaultVerifyEnv());
// The OCSP check of the chain's first certificate, with the second as issuer.
RevocationStatus verifyOCSP(const ConParams& params, const VerifiedChain& chain,
                            const VerifyEnv& env = defaultVerifyEnv());

// From the cache, else by HTTP GET (then cached).
Result<RevocationList> downloadRevocationList(const ConParams& params, const std::string& sURL,
                                              const VerifyEnv& env = defaultVerifyEnv());
// None when a certificate that may sign revocation lists has signed it: one
// of the chain after its first, or one of the sslca file or the sslcapath
// "*.pem" files. The platform's roots are not consulted.
Error verifyRevocationListSignature(const ConParams& params, X509_CRL* pList,
                                    const VerifiedChain& chain);

}  // namespace norvex
