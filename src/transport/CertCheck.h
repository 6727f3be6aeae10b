// The seam between the connections that the transport opens and the check of
// the server's certificate.
//
// Every TLS connection (each attempt on the database's HTTPS port, each https
// request of the HTTP client) is checked by serverCertCheck after the
// handshake, which runs with the TLS library's own verification turned off.
// serverCertCheck is the one place where the driver's certificate rules
// plug in; until they do, it applies OpenSSL's default chain verification at
// sslmode VERIFY-CA and VERIFY-FULL (and the host or IP match at
// VERIFY-FULL), and accepts every certificate below those levels.
#pragma once

#include <functional>
#include <string>

#include "foundation/base/ErrorUtil.h"
#include "foundation/params/ConParams.h"

namespace norvex {

class TlsSocket;
struct socketAddress;

struct CertCheckResult {
    std::string sCertStatus;  // the certificate status text; empty when unknown
    Error err;                // set when the certificate is rejected
};

using CertChecker =
    std::function<CertCheckResult(const ConParams&, TlsSocket&, const socketAddress&)>;

CertCheckResult serverCertCheck(const ConParams& params, TlsSocket& tls,
                                const socketAddress& addrDest);

// The parameters with sslmode raised to VERIFY-FULL: a check run with them
// accepts only what VERIFY-FULL accepts, whatever the connection's own mode.
ConParams withVerifyFull(const ConParams& params);

}  // namespace norvex
