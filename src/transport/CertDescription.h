// Texts that describe a certificate in the log: a summary of what the
// verification looks at (date range, validity, purpose, names) and a full
// field-by-field description. Pure functions of the certificate (and the
// current time, for validity); an absent certificate gives a fixed text.
#pragma once

#include <openssl/x509.h>

#include <string>
#include <string_view>
#include <vector>

#include "transport/X509Util.h"

namespace norvex {

// "2024-01-01.00:00:00.000 to 2025-01-01.00:00:00.000" (UTC), or "not available".
std::string formatDateRange(X509* pCert);
// "is valid", "is invalid due to ...", or "validity is not available".
std::string formatValidity(X509* pCert, WallTime tNow);
// The DNS names, then the IP addresses, in certificate order.
std::vector<std::string> extractSANsFromCert(X509* pCert);
// The SANs of one kind (GEN_DNS, GEN_IPADD, ...) as texts, in certificate order.
std::vector<std::string> extractSANsOfType(X509* pCert, int nType);
// The SANs joined by ", "; "not present" or "not available".
std::string formatSANs(X509* pCert);
// "not present", or "[\n", one "<prefix>  element\n" per element, "<prefix>]".
std::string formatIndentedList(std::string_view sPrefix,
                               const std::vector<std::string>& asElements);
// Every extension: its OID, " Critical", " Unhandled" (critical ones the
// X.509 library does not process) and a hex dump of its value.
std::string formatExtensions(std::string_view sPrefix, X509* pCert);
// The key-usage names of the bits that are set, in bit order, joined by ", ".
std::string formatKeyUsage(X509* pCert);
// The full description, between separator lines, each field after "  |  ".
std::string formatCert(X509* pCert);
// The DEBUG summary of certificate i (from 1) of the n that the server sent.
std::string formatPeerCertSummary(X509* pCert, size_t i, size_t n, WallTime tNow);

// Time layouts: "2024-01-01.00:00:00.000" and "Mon Jan 01 00:00:00 UTC 2024".
std::string formatCertDateTime(WallTime t);
std::string formatCertLongTime(WallTime t);

}  // namespace norvex
