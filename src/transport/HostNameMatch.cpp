#include "transport/HostNameMatch.h"

#include <re2/re2.h>

#include "base/Format.h"
#include "base/Log.h"
#include "base/Patterns.h"
#include "base/Util.h"

namespace norvex {

std::string convertHostNamePatternToRegexPattern(std::string_view sPattern) {
    std::string s(sPattern);
    re2::RE2::GlobalReplace(&s, regexNonAlphaNumeric(), "\\\\\\0");
    re2::RE2::GlobalReplace(&s, regexBackslashAsterisk(), "[^.]*");
    return s;
}

bool hostNameMatchesPattern(std::string_view sHostName, std::string_view sCertName) {
    return matchesPatternIgnoreCase(sHostName, convertHostNamePatternToRegexPattern(sCertName));
}

std::vector<Error> getCertHostNameProblems(const ConParams& params,
                                           const std::optional<CertNames>& names,
                                           std::string_view sTitle, std::string_view sHostName) {
    std::vector<Error> errs;
    if (!names) {
        errs.push_back(
            formatError({}, "Peer certificate is not available to match Subject CN or SANs"));
    }
    if (sHostName.empty()) {
        errs.push_back(formatError({}, "%v is not available to match Subject CN or SANs", sTitle));
    }
    if (!errs.empty()) return errs;

    const std::string& sCN = names->sCommonName;
    const bool bMatchesCN = !sCN.empty() && hostNameMatchesPattern(sHostName, sCN);
    if (params.hasDebugLog()) {
        debugLog(Sprintf("%v %v %v Subject CN%v", sTitle, sHostName,
                         bMatchesCN ? "matches" : "does not match", sCN.empty() ? "" : " " + sCN));
    }

    std::vector<std::string> asMatching;
    for (const std::string& sSAN : names->asSANs) {
        if (hostNameMatchesPattern(sHostName, sSAN)) {
            asMatching.push_back(convertHostNamePatternToRegexPattern(sSAN));
        }
    }
    if (params.hasDebugLog()) {
        if (asMatching.empty()) {
            debugLog(Sprintf("%v %v does not match any SANs", sTitle, sHostName));
        } else {
            debugLog(Sprintf("%v %v matches SANs %v", sTitle, sHostName, asMatching));
        }
    }
    if (bMatchesCN || !asMatching.empty()) return errs;

    if (sCN.empty()) {
        errs.push_back(
            formatError({}, "%v %v cannnot match missing Subject CN", sTitle, sHostName));
    } else {
        errs.push_back(
            formatError({}, "%v %v does not match Subject CN %v", sTitle, sHostName, sCN));
    }
    errs.push_back(formatError({}, "%v %v does not match any SANs from certificate: %v", sTitle,
                               sHostName, names->asSANs));
    return errs;
}

}  // namespace norvex
