// The seam between the connections that the transport opens and the check of
// the server's certificate.
//
// Every TLS connection (each attempt on the database's HTTPS port, each https
// request of the HTTP client) is checked by serverCertCheck after the
// handshake, which runs with the TLS library's own verification turned off.
// serverCertCheck applies the driver's own rules (checkCert, CertVerify.h):
// it always yields the certificate status text, and only VERIFY-CA and
// VERIFY-FULL turn a failed check into a rejection.
#pragma once

#include <functional>
#include <string>

#include "base/Context.h"
#include "base/ErrorUtil.h"
#include "wire/params/ConParams.h"

namespace norvex {

class TlsSocket;
struct socketAddress;

struct CertCheckResult {
    std::string sCertStatus;  // the certificate status text; empty when unknown
    Error err;                // set when the certificate is rejected
};

using CertChecker =
    std::function<CertCheckResult(const ConParams&, TlsSocket&, const socketAddress&)>;

// ctx bounds the revocation downloads and OCSP requests of the check (a
// logon's deadline); each is bounded by the HTTP client's own time-out too.
CertCheckResult serverCertCheck(const ConParams& params, TlsSocket& tls,
                                const socketAddress& addrDest, const Context& ctx);

// The parameters with sslmode raised to VERIFY-FULL: a check run with them
// accepts only what VERIFY-FULL accepts, whatever the connection's own mode.
ConParams withVerifyFull(const ConParams& params);

}  // namespace norvex
