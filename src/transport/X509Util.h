// OpenSSL's X.509 objects held by RAII handles, and the few readers of
// certificate fields that verification, revocation checks and descriptions
// share.
#pragma once

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/ErrorUtil.h"

namespace norvex {

// A point in time of a certificate, a revocation list or an OCSP answer, in
// microseconds: RFC 5280's "no expiry" date 9999-12-31 lies beyond the range
// of the system clock's nanoseconds, which ends in 2262.
using WallTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;
inline WallTime wallTimeOf(std::chrono::system_clock::time_point t) {
    return std::chrono::time_point_cast<std::chrono::microseconds>(t);
}
inline WallTime wallNow() { return wallTimeOf(std::chrono::system_clock::now()); }
// Seconds since 1970 (negative before), for the C time functions.
inline int64_t wallSeconds(WallTime t) {
    return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// One reference to a certificate; copies share it.
using Certificate = std::shared_ptr<X509>;
// Takes over the caller's reference.
Certificate adoptCertificate(X509* p);
// Adds a reference of its own.
Certificate shareCertificate(X509* p);

// A peer certificate, then its issuer, and so on up to a trusted certificate.
using VerifiedChain = std::vector<Certificate>;

Result<Certificate> parseCertificateDER(std::span<const uint8_t> aby);

// An ASN.1 time as a point in time; none when it is absent or malformed.
std::optional<WallTime> asn1TimeToWallTime(const ASN1_TIME* pTime);

// The validity bounds of a certificate (the epoch when unreadable).
WallTime certNotBefore(X509* pCert);
WallTime certNotAfter(X509* pCert);

// The subject or issuer name in its RFC 2253 string form.
std::string x509NameText(const X509_NAME* pName);
// The subject's common name (the last one when there are several), UTF-8.
std::string certCommonName(X509* pCert);
// An IP address from its 4 or 16 raw bytes: dotted decimal, or the
// compressed IPv6 form; other lengths as lower-case hex.
std::string ipAddressText(std::span<const uint8_t> aby);

// Revocation reasons as RFC 5280's ReasonFlags name them, bit n for its flag
// n: keyCompromise (1) to aACompromise (8).
using RevocationReasons = uint32_t;
inline constexpr RevocationReasons ALL_REVOCATION_REASONS = 0x1FE;
// The reasons a ReasonFlags BIT STRING names; absent: all of them.
RevocationReasons revocationReasonsOf(const ASN1_BIT_STRING* pFlags);

// Every name of a distribution point's name, each the DER of its GeneralName,
// so that names of any form compare as bytes: a full name's names, or the
// directory name that a name relative to the list's issuer (pIssuer) makes
// (RFC 5280 4.2.1.13).
std::vector<std::vector<uint8_t>> distributionPointNames(DIST_POINT_NAME* pName,
                                                         const X509_NAME* pIssuer);

// A CRL distribution point of a certificate: the URIs of its full name, in
// order, where its list is fetched; all its names (distributionPointNames),
// which a list's issuing distribution point must name; the reasons it is for.
struct CRLDistributionPoint {
    std::vector<std::string> asURLs;
    std::vector<std::vector<uint8_t>> aabyNames;
    RevocationReasons uReasons = ALL_REVOCATION_REASONS;
};
// The certificate's CRL distribution points in its order, those without a
// name (a list issuer alone) left out.
std::vector<CRLDistributionPoint> readCRLDistributionPoints(X509* pCert);
// Their URIs, in order; and the URIs of the OCSP responders.
std::vector<std::string> certCRLDistributionPoints(X509* pCert);
std::vector<std::string> certOCSPServers(X509* pCert);

}  // namespace norvex
