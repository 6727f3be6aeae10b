// The verdict on a server certificate from the outcomes of the single checks:
// the VERIFY-CA and VERIFY-FULL decisions, the 28-character certificate
// status text, whether the SSL mode rejects the connection and the ordered
// list of problems that says why. No TLS library here.
#pragma once

#include <string>
#include <vector>

#include "base/ErrorUtil.h"

namespace norvex {

// What the single checks found. Absent pools count as "not given".
struct CertCheckFacts {
    // Date problems of the certificates in use: the verified chains', the
    // server's own when none verified.
    std::vector<Error> errsValidity;
    bool bHaveFilePool = false;  // sslca given
    bool bHaveDirPool = false;   // sslcapath given
    std::vector<Error> errsFilePool, errsDirPool, errsSystem;
    bool bLiteralIP = false;  // host given as an IP address: no host names to match
    std::vector<Error> errsHostName, errsResolved, errsIPAddress;
    bool bStatusGood = true;  // revocation
    std::vector<Error> errsRevocation;
};

struct CertVerdict {
    bool bTrusted = false;  // some source of trust verified the server's chain
    bool bVerifyCA = false;
    bool bMatchesHostName = false;   // the host, given as a name, matches
    bool bMatchesIPAddress = false;  // the host, given as an address, matches
    bool bVerifyFull = false;
    std::string sCertStatus;          // always 28 characters
    bool bRejected = false;           // by the SSL mode level
    std::vector<Error> errsProblems;  // why, when rejected; in reporting order
};

CertVerdict decideCert(int nSSLModeLevel, const CertCheckFacts& facts);

}  // namespace norvex
