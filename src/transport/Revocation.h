// Whether a verified server certificate, or a CA certificate of its verified
// chain below the trust anchor, has been revoked: CRLs from each
// certificate's distribution points (cached for 60 seconds) and OCSP
// responders named in it, each certificate asked about with the next of the
// chain as its issuer. Only VERIFY-FULL looks.
//
// sslcrc ALLOW makes a check that cannot be completed a soft failure
// (accepted, with its errors), REQUIRE a hard one; a revoked certificate is
// always rejected. Every list of the certificate's issuer that names it
// revokes it, whatever the list's scope, reasons, dates or extensions; it
// passes the CRL check only when the lists that speak for it
// (RevocationScope.h) cover every revocation reason between them.
// Downloads and OCSP requests go through the HTTP client with the
// connection's parameters, so an https URL is itself verified; a check that
// would fetch a URL already being fetched on this thread (a revocation
// server whose own certificate points back at it) is a failure to check
// instead of an endless nesting.
#pragma once

#include <string>
#include <vector>

#include "base/Context.h"
#include "base/ErrorUtil.h"
#include "transport/RevocationList.h"
#include "transport/VerifyEnv.h"
#include "transport/X509Util.h"
#include "wire/params/ConParams.h"

namespace norvex {

// The largest revocation list downloaded (the largest public lists are a
// few megabytes) and the largest OCSP answer (a few kilobytes in practice);
// a longer body fails the download, a failure to check.
inline constexpr size_t CRL_MAX_BYTES = size_t(32) << 20;
inline constexpr size_t OCSP_RESPONSE_MAX_BYTES = size_t(1) << 20;

// The end of a check's downloads and OCSP requests, which begin at tNow and
// must be over by tEnd: half the time left, so that a download that does
// not answer, a soft failure under sslcrc ALLOW, leaves the logon the other
// half to go on.
inline Context::Clock::time_point revocationFetchDeadline(Context::Clock::time_point tNow,
                                                          Context::Clock::time_point tEnd) {
    return tEnd <= tNow ? tEnd : tNow + (tEnd - tNow) / 2;
}

// The end of the next download of a check whose downloads must be over by
// tEnd, nLeft of them still to come (the next one included): its even share
// of the time left. A server that never answers thus takes its own share
// only, and what an answered download leaves goes to the later ones.
inline Context::Clock::time_point revocationFetchShare(Context::Clock::time_point tNow,
                                                       Context::Clock::time_point tEnd,
                                                       size_t nLeft) {
    if (tEnd <= tNow || nLeft <= 1) return tEnd;
    return tNow + (tEnd - tNow) / static_cast<long>(nLeft);
}

// The downloads of one check and the time they share, on the check's thread.
class FetchShares {
  public:
    FetchShares(Context::Clock::time_point tEnd, size_t nLeft) : m_tEnd(tEnd), m_nLeft(nLeft) {}
    // The end of a download that begins now.
    Context::Clock::time_point next() {
        const auto t = revocationFetchShare(Context::Clock::now(), m_tEnd, m_nLeft);
        if (m_nLeft > 1) --m_nLeft;
        return t;
    }
    // The downloads still to come from here on: a check that ended early
    // leaves its shares to the later ones.
    void plan(size_t nLeft) { m_nLeft = nLeft; }
    // A download not made (its list was in the cache) leaves its share to the later ones.
    void skip() {
        if (m_nLeft > 0) --m_nLeft;
    }
    // The download skipped is made after all (its cached list did not serve).
    void unskip() { ++m_nLeft; }
    // The end of the check's downloads.
    Context::Clock::time_point end() const { return m_tEnd; }

  private:
    Context::Clock::time_point m_tEnd;
    size_t m_nLeft;
};

struct RevocationStatus {
    bool bStatusGood = true;  // false: rejected
    std::vector<Error> errs;  // why, or which checks stayed incomplete
};

// Every chain's certificates but its anchor (the first alone in a chain of
// one), a certificate that several chains share with one issuer once, its
// downloads counted once; a CA certificate's errors name it. When env's
// context has a deadline, the downloads end by revocationFetchDeadline, each
// within its share of the time left (revocationFetchShare).
RevocationStatus checkRevocationStatus(const ConParams& params,
                                       const std::vector<VerifiedChain>& verifiedChains,
                                       const VerifyEnv& env = defaultVerifyEnv());

// The CRL check of the chain's first certificate: every URL of every CRL
// distribution point in the certificate's order, a URL that fails giving
// way to the next, until a list revokes it (false, "Certificate has been
// revoked by CRL" caused by the list's URL) or the lists that speak for it
// cover every reason (true, no error). Otherwise a failure to check, soft or
// hard by sslcrc (a download cut short by the check's own end: hard), whose
// error names each list set aside and why, in the order read, joined by
// "Followed by ".
std::pair<bool, Error> verifyCRL(const ConParams& params, const VerifiedChain& chain,
                                 const VerifyEnv& env = defaultVerifyEnv());
// The OCSP check of the chain's first certificate, with the second as issuer.
RevocationStatus verifyOCSP(const ConParams& params, const VerifiedChain& chain,
                            const VerifyEnv& env = defaultVerifyEnv());

// From the cache (unless !bFromCache), else by HTTP GET. A downloaded list
// enters the cache only once verifyCRL has verified its signature
// (pbDownloaded tells it so), so a forged list is never served to a later
// check; pSigner learns, for a list from the cache, whose key verified it (a
// download leaves it as it was), and env's shares, that its download's share
// is free. A list that is not DER, and with env's shares one whose parse has
// not ended by the check's end, fails as a download that failed. verifyCRL
// downloads a cached list again, once, when the connection's trust does not
// verify it (its CA re-keyed, the list reissued at the URL).
Result<RevocationList> downloadRevocationList(const ConParams& params, const std::string& sURL,
                                              const VerifyEnv& env = defaultVerifyEnv(),
                                              bool* pbDownloaded = nullptr,
                                              Certificate* pSigner = nullptr,
                                              bool bFromCache = true);
// None when the certificate's own issuer has signed the list: the list's
// issuer must be the certificate's issuer, and the signer a certificate of
// that name that may sign revocation lists and whose key verifies both the
// certificate and the list; the list of another CA, even a trusted one, never
// serves. The signer is sought in the chain after its first, then among the
// certificates of the sslca file and the sslcapath "*.pem" files named as
// the certificate's issuer (the check's reading of them, env.caFiles, else
// read outside any fork-safe section; parsed in pieces that env's context's
// end stops, with its error). The platform's roots are not
// consulted. pSigner, when given, holds on entry the certificate whose key
// verified this list before (the cache's) or none: that certificate is
// asked first, only where the connection's own trust holds it (a
// certificate of the chain after its first, or of the CA files, by its
// DER), and a signer of that key is taken without the list's signature
// being checked again (all else of the signer is: that it may sign lists,
// bears the issuer's name and its key verifies the certificate), so that a
// list from the cache with its signer makes no search of the CA files; on
// success it holds the signer found.
Error verifyRevocationListSignature(const ConParams& params, const ParsedRevocationList& list,
                                    const VerifiedChain& chain, Certificate* pSigner = nullptr,
                                    const VerifyEnv& env = defaultVerifyEnv());

}  // namespace norvex
