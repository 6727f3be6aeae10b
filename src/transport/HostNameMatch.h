// Host names against the names a server certificate carries, as RFC 6125
// has it: a host name is matched against the DNS names of the subject
// alternative names, and against the subject's common name only when the
// certificate has no DNS name; an IP address only against the IP addresses.
// No TLS library here: the caller hands over the names as texts and the
// verdict of the match (OpenSSL's host and address checks, CertVerify.cpp);
// this file says which names were consulted and why a name did not match.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ErrorUtil.h"
#include "wire/params/ConParams.h"

namespace norvex {

// The names of a certificate that host names are matched against.
struct CertNames {
    std::string sCommonName;                 // empty when the subject has none
    std::vector<std::string> asDNSNames;     // in certificate order
    std::vector<std::string> asIPAddresses;  // as text, in certificate order

    // The SANs as the texts show them: DNS names, then IP addresses.
    std::vector<std::string> sans() const;
};

// Whether the text is an IP address (IPv4 dotted or IPv6), which is matched
// against IP addresses only.
bool isIPAddressText(std::string_view s);

// The verdict of the TLS library on one reference identity.
struct NameMatch {
    bool bMatched = false;
    std::string sMatchedName;  // the certificate's name that matched, when known
};

// Why sHostName does not match the certificate (none: no certificate); an
// empty list when it matches. sTitle names the host name in the texts
// ("Hostname", "Resolved", "IP Address"); the DEBUG lines (under the
// parameters' log mask) name only what was consulted: the common name only
// for a host name and a certificate without DNS names.
std::vector<Error> getCertHostNameProblems(const ConParams& params,
                                           const std::optional<CertNames>& names,
                                           std::string_view sTitle, std::string_view sHostName,
                                           const NameMatch& match);

}  // namespace norvex
