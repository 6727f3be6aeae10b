#include "transport/CertDecision.h"

#include "wire/params/ConParams.h"

namespace norvex {

namespace {

char poolCode(bool bHavePool, const std::vector<Error>& errs) {
    if (!bHavePool) return 'U';
    return errs.empty() ? 'A' : 'R';
}

char yesNo(bool b) { return b ? 'Y' : 'N'; }

void append(std::vector<Error>& to, const std::vector<Error>& from) {
    to.insert(to.end(), from.begin(), from.end());
}

}  // namespace

CertVerdict decideCert(int nSSLModeLevel, const CertCheckFacts& f) {
    CertVerdict v;
    const bool bFileGood = f.bHaveFilePool && f.errsFilePool.empty();
    const bool bDirGood = f.bHaveDirPool && f.errsDirPool.empty();
    v.bTrusted = bFileGood || bDirGood || f.errsSystem.empty();
    const bool bAllWithinDateRange = f.errsValidity.empty();
    v.bVerifyCA = bAllWithinDateRange && v.bTrusted;
    // The reference identity is the host as given: a name, or an address.
    // The other checks only show in the status text.
    v.bMatchesHostName = !f.bLiteralIP && f.errsHostName.empty();
    v.bMatchesIPAddress = f.bLiteralIP && f.errsIPAddress.empty();
    v.bVerifyFull = v.bVerifyCA && (v.bMatchesHostName || v.bMatchesIPAddress) && f.bStatusGood;

    const char cRevocation = !f.bStatusGood ? 'R' : (f.errsRevocation.empty() ? 'A' : 'U');
    v.sCertStatus = {bAllWithinDateRange ? 'V' : 'I',
                     ',',
                     'P',
                     poolCode(f.bHaveFilePool, f.errsFilePool),
                     ',',
                     'D',
                     poolCode(f.bHaveDirPool, f.errsDirPool),
                     ',',
                     'S',
                     f.errsSystem.empty() ? 'A' : 'R',
                     ',',
                     'C',
                     yesNo(v.bVerifyCA),
                     ',',
                     'H',
                     f.bLiteralIP ? 'U' : yesNo(f.errsHostName.empty()),
                     ',',
                     'R',
                     f.bLiteralIP ? 'U' : yesNo(f.errsResolved.empty()),
                     ',',
                     'I',
                     yesNo(f.errsIPAddress.empty()),
                     ',',
                     'F',
                     yesNo(v.bVerifyFull),
                     ',',
                     'S',
                     cRevocation};

    v.bRejected = (nSSLModeLevel == LEVEL_VERIFY_CA && !v.bVerifyCA) ||
                  (nSSLModeLevel == LEVEL_VERIFY_FULL && !v.bVerifyFull);
    if (v.bRejected) {
        // A date problem is named even where the chains' own errors would
        // not tell it (no chain to the roots at all).
        append(v.errsProblems, f.errsValidity);
        if (!v.bTrusted) {
            append(v.errsProblems, f.errsFilePool);
            append(v.errsProblems, f.errsDirPool);
            append(v.errsProblems, f.errsSystem);
        }
        // Only the checks that failed: the host's own match, and revocation
        // when it rejects (a soft failure is accepted).
        if (nSSLModeLevel == LEVEL_VERIFY_FULL) {
            if (!v.bMatchesHostName && !v.bMatchesIPAddress)
                append(v.errsProblems, f.bLiteralIP ? f.errsIPAddress : f.errsHostName);
            if (!f.bStatusGood) append(v.errsProblems, f.errsRevocation);
        }
    }
    return v;
}

}  // namespace norvex
