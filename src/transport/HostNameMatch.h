// Host names against the names a server certificate carries: the subject's
// common name and the subject alternative names. No TLS library here: the
// caller hands over the names as texts.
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
    std::string sCommonName;          // empty when the subject has none
    std::vector<std::string> asSANs;  // DNS names, then IP addresses as text
};

// A certificate name as a regular expression: every character other than an
// ASCII letter, digit or underscore is escaped, and each "*" stands for any
// run of characters without a dot. Non-ASCII characters end up escaped in a
// way the expression engine refuses, so such names never match.
std::string convertHostNamePatternToRegexPattern(std::string_view sPattern);

// Whether the whole host name matches the certificate name, ignoring case.
bool hostNameMatchesPattern(std::string_view sHostName, std::string_view sCertName);

// Why sHostName does not match the certificate (none: no certificate); an
// empty list when the common name or a SAN matches. sTitle names the host
// name in the texts ("Hostname", "Resolved", "IP Address"); the parameters
// give the log mask of the DEBUG lines.
std::vector<Error> getCertHostNameProblems(const ConParams& params,
                                           const std::optional<CertNames>& names,
                                           std::string_view sTitle, std::string_view sHostName);

}  // namespace norvex
