#include "transport/X509Util.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <climits>
#include <ctime>

#include "base/ForkGate.h"
#include "base/Util.h"
#include "security/alg/OpenSSLUtil.h"

namespace norvex {

namespace {

struct BioFree {
    void operator()(BIO* p) const { BIO_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

std::string asn1StringUTF8(const ASN1_STRING* p) {
    unsigned char* pOut = nullptr;
    const int n = ASN1_STRING_to_UTF8(&pOut, p);
    if (n < 0) return {};
    std::string s(reinterpret_cast<const char*>(pOut), static_cast<size_t>(n));
    OPENSSL_free(pOut);
    return s;
}

std::string asn1StringRaw(const ASN1_STRING* p) {
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(p)),
                       static_cast<size_t>(ASN1_STRING_length(p)));
}

}  // namespace

namespace {

// The last reference may go anywhere (a connection's end): freeing takes
// OpenSSL's process-wide locks (its extra data's).
void freeCertificate(X509* p) {
    ForkSafeSection section;
    X509_free(p);
}

}  // namespace

Certificate adoptCertificate(X509* p) { return Certificate(p, freeCertificate); }

Certificate shareCertificate(X509* p) {
    if (!p) return nullptr;
    X509_up_ref(p);
    return adoptCertificate(p);
}

Result<Certificate> parseCertificateDER(std::span<const uint8_t> aby) {
    ForkSafeSection section;
    if (aby.size() > static_cast<size_t>(LONG_MAX))
        return Error::fromText("x509: certificate too large");
    const unsigned char* p = aby.data();
    ERR_clear_error();
    X509* pCert = d2i_X509(nullptr, &p, static_cast<long>(aby.size()));
    if (!pCert) return opensslError("x509: malformed certificate");
    return adoptCertificate(pCert);
}

std::optional<WallTime> asn1TimeToWallTime(const ASN1_TIME* pTime) {
    ForkSafeSection section;
    if (!pTime) return std::nullopt;
    std::tm tm{};
    if (ASN1_TIME_to_tm(pTime, &tm) != 1) return std::nullopt;
    // Calendar arithmetic, not timegm: the C library's time conversions take
    // its time-zone lock, which a forked child may find held for ever.
    namespace chr = std::chrono;
    const chr::sys_days tDay = chr::year{tm.tm_year + 1900} /
                               chr::month{static_cast<unsigned>(tm.tm_mon + 1)} /
                               chr::day{static_cast<unsigned>(tm.tm_mday)};
    return WallTime(tDay.time_since_epoch() + chr::hours{tm.tm_hour} + chr::minutes{tm.tm_min} +
                    chr::seconds{tm.tm_sec});
}

WallTime certNotBefore(X509* pCert) {
    return asn1TimeToWallTime(X509_get0_notBefore(pCert)).value_or(WallTime{});
}

WallTime certNotAfter(X509* pCert) {
    return asn1TimeToWallTime(X509_get0_notAfter(pCert)).value_or(WallTime{});
}

std::string x509NameText(const X509_NAME* pName) {
    ForkSafeSection section;
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || !pName) return {};
    // UTF-8 as it is, escaping only what RFC 2253 requires.
    X509_NAME_print_ex(bio.get(), pName, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char* p = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &p);
    return n > 0 ? std::string(p, static_cast<size_t>(n)) : std::string();
}

std::string certCommonName(X509* pCert) {
    ForkSafeSection section;
    const X509_NAME* pName = X509_get_subject_name(pCert);
    std::string sCN;
    for (int i = -1; (i = X509_NAME_get_index_by_NID(pName, NID_commonName, i)) >= 0;) {
        sCN = asn1StringUTF8(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(pName, i)));
    }
    return sCN;
}

std::string ipAddressText(std::span<const uint8_t> aby) {
    char sBuf[INET6_ADDRSTRLEN] = {};
    if (aby.size() == 4 && inet_ntop(AF_INET, aby.data(), sBuf, sizeof sBuf)) return sBuf;
    if (aby.size() == 16 && inet_ntop(AF_INET6, aby.data(), sBuf, sizeof sBuf)) return sBuf;
    return "?" + encodeHexLower(aby);
}

RevocationReasons revocationReasonsOf(const ASN1_BIT_STRING* pFlags) {
    if (!pFlags) return ALL_REVOCATION_REASONS;
    RevocationReasons u = 0;
    for (int n = 1; n <= 8; ++n) {
        if (ASN1_BIT_STRING_get_bit(pFlags, n)) u |= RevocationReasons(1) << n;
    }
    return u;
}

std::vector<std::vector<uint8_t>> distributionPointNames(DIST_POINT_NAME* pName,
                                                         const X509_NAME* pIssuer) {
    ForkSafeSection section;
    std::vector<std::vector<uint8_t>> aaby;
    auto add = [&](const GENERAL_NAME* p) {
        unsigned char* pDER = nullptr;
        const int n = i2d_GENERAL_NAME(p, &pDER);
        if (n > 0) aaby.emplace_back(pDER, pDER + n);
        OPENSSL_free(pDER);
    };
    if (pName && pName->type == 0) {
        for (int i = 0; i < sk_GENERAL_NAME_num(pName->name.fullname); ++i)
            add(sk_GENERAL_NAME_value(pName->name.fullname, i));
    } else if (pName && pName->type == 1 && pIssuer && DIST_POINT_set_dpname(pName, pIssuer) == 1 &&
               pName->dpname) {
        GENERAL_NAME name{};
        name.type = GEN_DIRNAME;
        name.d.directoryName = pName->dpname;
        add(&name);
    }
    ERR_clear_error();
    return aaby;
}

std::vector<CRLDistributionPoint> readCRLDistributionPoints(X509* pCert) {
    ForkSafeSection section;
    std::vector<CRLDistributionPoint> points;
    auto* pPoints = static_cast<STACK_OF(DIST_POINT)*>(
        X509_get_ext_d2i(pCert, NID_crl_distribution_points, nullptr, nullptr));
    for (int i = 0; pPoints && i < sk_DIST_POINT_num(pPoints); ++i) {
        DIST_POINT* pPoint = sk_DIST_POINT_value(pPoints, i);
        if (!pPoint->distpoint) continue;
        CRLDistributionPoint point;
        point.aabyNames = distributionPointNames(pPoint->distpoint, X509_get_issuer_name(pCert));
        point.uReasons = revocationReasonsOf(pPoint->reasons);
        if (pPoint->distpoint->type == 0) {
            const GENERAL_NAMES* pNames = pPoint->distpoint->name.fullname;
            for (int j = 0; j < sk_GENERAL_NAME_num(pNames); ++j) {
                const GENERAL_NAME* pName = sk_GENERAL_NAME_value(pNames, j);
                if (pName->type == GEN_URI)
                    point.asURLs.push_back(asn1StringRaw(pName->d.uniformResourceIdentifier));
            }
        }
        points.push_back(std::move(point));
    }
    sk_DIST_POINT_pop_free(pPoints, DIST_POINT_free);
    ERR_clear_error();
    return points;
}

std::vector<std::string> certCRLDistributionPoints(X509* pCert) {
    std::vector<std::string> as;
    for (CRLDistributionPoint& point : readCRLDistributionPoints(pCert))
        as.insert(as.end(), point.asURLs.begin(), point.asURLs.end());
    return as;
}

std::vector<std::string> certOCSPServers(X509* pCert) {
    ForkSafeSection section;
    std::vector<std::string> as;
    auto* pInfo = static_cast<AUTHORITY_INFO_ACCESS*>(
        X509_get_ext_d2i(pCert, NID_info_access, nullptr, nullptr));
    for (int i = 0; pInfo && i < sk_ACCESS_DESCRIPTION_num(pInfo); ++i) {
        const ACCESS_DESCRIPTION* pDesc = sk_ACCESS_DESCRIPTION_value(pInfo, i);
        if (OBJ_obj2nid(pDesc->method) == NID_ad_OCSP && pDesc->location->type == GEN_URI) {
            as.push_back(asn1StringRaw(pDesc->location->d.uniformResourceIdentifier));
        }
    }
    AUTHORITY_INFO_ACCESS_free(pInfo);
    return as;
}

}  // namespace norvex
