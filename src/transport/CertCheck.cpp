/*
 * Runs checkCert in the default environment under the caller's context, and derives VERIFY-FULL
 * parameters on a copy, leaving the caller's as they are.
 */
#include "transport/CertCheck.h"

#include "transport/CertVerify.h"
#include "transport/SocketAddress.h"
#include "transport/TlsSocket.h"

namespace norvex {

ConParams withVerifyFull(const ConParams& params) {
    ConParams p = params;
    // Text and level name one mode, so both change together.
    p.M_sSSLMode = "VERIFY-FULL";
    p.m_nSSLModeLevel = LEVEL_VERIFY_FULL;
    return p;
}

CertCheckResult serverCertCheck(const ConParams& params, TlsSocket& tls,
                                const socketAddress& addrDest, const Context& ctx) {
    VerifyEnv env = defaultVerifyEnv();
    env.pCtx = &ctx;
    return checkCert(params, tls, addrDest, env);
}

}  // namespace norvex
