#include "transport/HostNameMatch.h"

#include <arpa/inet.h>

#include "base/Format.h"
#include "base/Log.h"

namespace norvex {

std::vector<std::string> CertNames::sans() const {
    std::vector<std::string> as = asDNSNames;
    as.insert(as.end(), asIPAddresses.begin(), asIPAddresses.end());
    return as;
}

bool isIPAddressText(std::string_view s) {
    const std::string sText(s);
    unsigned char aby[16];
    return inet_pton(AF_INET, sText.c_str(), aby) == 1 ||
           inet_pton(AF_INET6, sText.c_str(), aby) == 1;
}

std::vector<Error> getCertHostNameProblems(const ConParams& params,
                                           const std::optional<CertNames>& names,
                                           std::string_view sTitle, std::string_view sHostName,
                                           const NameMatch& match) {
    std::vector<Error> errs;
    if (!names) {
        errs.push_back(
            formatError({}, "Peer certificate is not available to match Subject CN or SANs"));
    }
    if (sHostName.empty()) {
        errs.push_back(formatError({}, "%v is not available to match Subject CN or SANs", sTitle));
    }
    if (!errs.empty()) return errs;

    // The common name stands in for DNS names only where there are none, and
    // never for an address.
    const std::string& sCN = names->sCommonName;
    const bool bConsultCN = !isIPAddressText(sHostName) && names->asDNSNames.empty();
    const bool bMatchesCN = bConsultCN && match.bMatched;
    const bool bMatchesSAN = match.bMatched && !bMatchesCN;
    if (params.hasDebugLog()) {
        if (bConsultCN) {
            debugLog(Sprintf("%v %v %v Subject CN%v", sTitle, sHostName,
                             bMatchesCN ? "matches" : "does not match",
                             sCN.empty() ? "" : " " + sCN));
        }
        if (bMatchesSAN) {
            const std::string sName =
                match.sMatchedName.empty() ? std::string(sHostName) : match.sMatchedName;
            debugLog(Sprintf("%v %v matches SANs %v", sTitle, sHostName,
                             std::vector<std::string>{sName}));
        } else {
            debugLog(Sprintf("%v %v does not match any SANs", sTitle, sHostName));
        }
    }
    if (match.bMatched) return errs;

    if (bConsultCN && sCN.empty()) {
        errs.push_back(
            formatError({}, "%v %v cannnot match missing Subject CN", sTitle, sHostName));
    } else if (bConsultCN) {
        errs.push_back(
            formatError({}, "%v %v does not match Subject CN %v", sTitle, sHostName, sCN));
    }
    errs.push_back(formatError({}, "%v %v does not match any SANs from certificate: %v", sTitle,
                               sHostName, names->sans()));
    return errs;
}

}  // namespace norvex
