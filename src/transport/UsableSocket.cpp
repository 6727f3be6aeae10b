/*
 * Decides whether a freshly connected socket may carry the session. A TLS socket first passes the
 * certificate check and the WebSocket upgrade; under LEVEL_ALLOW and LEVEL_PREFER a config
 * handshake then tells whether the port kind that the level favours is on offer after all. A
 * refusal leaves its error in thread.m_err, and the failure time is stamped on the way out.
 */
#include "transport/UsableSocket.h"

#include "base/Log.h"
#include "base/TraceScope.h"
#include "exchange/ConfigHandshake.h"
#include "exchange/Socket.h"
#include "exchange/WireSession.h"
#include "transport/CertCheck.h"
#include "transport/ConnectThread.h"
#include "transport/TlsSocket.h"
#include "transport/WebSocketUpgrade.h"
#include "wire/GtwConfig.h"

namespace norvex {

namespace {

using Clock = std::chrono::steady_clock;

// The end of a step that waits on the peer: connect_timeout from now, or the
// context's deadline when that comes first.
Clock::time_point stepDeadline(const WireSession& con, const Context& ctx) {
    std::optional<Clock::time_point> t = ctx.deadline();
    if (con.m_params.M_uConnectTimeoutMs > 0) {
        const auto tStep =
            Clock::now() + std::chrono::milliseconds(con.m_params.M_uConnectTimeoutMs);
        // The earlier end wins: with a timeout of 10000 ms and a context deadline 4 s away, the
        // step ends after 4 s.
        if (!t || tStep < *t) t = tStep;
    }
    // The zero time point means no bound; callers must test for it before they use it as a
    // deadline.
    return t ? *t : Clock::time_point{};
}

bool checkTLSSocket(WireSession& con, const Context& ctx, ConnectThread& thread,
                    const std::shared_ptr<Socket>& socket) {
    // The cast relies on the caller having checked isTLS().
    auto& tls = static_cast<TlsSocket&>(*socket);
    // Revocation downloads end with the logon and at connect_timeout.
    const Clock::time_point tBound = stepDeadline(con, ctx);
    auto [ctxCheck, cancel] =
        tBound == Clock::time_point{} ? ctx.withCancel() : ctx.withDeadline(tBound);
    CertCheckResult check = serverCertCheck(con.m_params, tls, thread.m_sockAddr, ctxCheck);
    cancel();
    // Stored before the error is looked at, so a failed check leaves its status too.
    thread.m_sCertStatus = std::move(check.sCertStatus);
    if (check.err) {
        thread.m_err = check.err;
        return false;
    }
    // The bound is worked out anew, so the upgrade gets a full connect_timeout: at 5000 ms, a
    // check that took 3 s still leaves it 5 s, unless the context ends earlier.
    thread.m_err = upgradeToWebSocket(con, *socket, thread.m_sockAddr.m_sAddressAndPort,
                                      stepDeadline(con, ctx), ctx);
    return thread.m_err.ok();
}

}  // namespace

bool isUsableSocket(WireSession& con, const Context& ctx, ConnectThread& thread) {
    std::optional<bool> obUsable;  // unset when the attempt had already failed
    TraceScope trace(
        con.HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] { return Sprintf("> enter isUsableSocket %v", thread.m_sockAddr.String()); },
        TraceScope::atExit,
        [&] {
            return obUsable ? Sprintf("< leave isUsableSocket %v %v", thread.m_sockAddr.String(),
                                      *obUsable)
                            : std::string("< leave isUsableSocket false");
        });
    // Every exit after the first error test goes through here, so that the failure time and the
    // traced result match what is returned.
    auto leave = [&](bool bUsable) {
        if (!bUsable && thread.m_err) thread.m_timeFailure = transportNow();
        obUsable = bUsable;
        return bUsable;
    };
    if (thread.m_err) {
        // Its failure time stays as the attempt set it.
        return false;
    }
    const std::shared_ptr<Socket> socket = thread.m_socket;
    const bool bTLS = socket->isTLS();
    if (bTLS && !checkTLSSocket(con, ctx, thread, socket)) return leave(false);

    const int nLevel = con.m_params.m_nSSLModeLevel;
    if (con.HasDebugLog()) {
        debugLog(Sprintf("Connection to %v m_nSSLModeLevel=%v bTLSSocket=%v",
                         thread.m_sockAddr.String(), nLevel, bTLS));
    }
    // Other levels have no second choice of port to justify, so they need no config handshake.
    if (nLevel != LEVEL_ALLOW && nLevel != LEVEL_PREFER) return leave(true);

    // The same bound as the other steps: a silent peer cannot hold the attempt.
    const Clock::time_point tBound = stepDeadline(con, ctx);
    auto [ctxConfig, cancel] =
        tBound == Clock::time_point{} ? ctx.withCancel() : ctx.withDeadline(tBound);
    thread.m_err = configMessageHandshake(con, socket, ctxConfig);
    cancel();
    if (thread.m_err) return leave(false);

    // Without a config from the gateway the defaults of gtwConfig decide.
    const gtwConfig gtw = con.m_gtwConfig ? *con.m_gtwConfig : gtwConfig{};
    // A gateway without TLS support counts as offering the legacy port whatever its offer byte
    // says; one with TLS support must have a nonzero byte.
    const bool bLegacyAvailable = !gtw.M_bSupportsTLS || gtw.M_byOffersLegacyPort != 0;
    const bool bHTTPSAvailable = gtw.M_byOffersHTTPSPort != 0;
    if (con.HasDebugLog()) {
        debugLog(
            Sprintf("Connection to %v m_nSSLModeLevel=%v bTLSSocket=%v "
                    "isLegacyPortAvailable=%v isHTTPSPortAvailable=%v",
                    thread.m_sockAddr.String(), nLevel, bTLS, bLegacyAvailable, bHTTPSAvailable));
    }
    const ConParams& p = con.m_params;
    // ALLOW favours the legacy port, so a TLS socket is only its fallback. If the gateway does
    // offer the legacy port, the fallback is refused and the error names both ports; with
    // M_bSupportsTLS set and M_byOffersLegacyPort 0 it is accepted.
    if (nLevel == LEVEL_ALLOW && bTLS && bLegacyAvailable) {
        thread.m_err = con.makeDriverError(
            {},
            "sslmode=ALLOW cannot use HTTPS port %v connection because the database has Norvex "
            "port connections enabled, but a connection cannot be made on Norvex port %v",
            p.M_uHTTPSPort, p.M_uDbsPort);
        return leave(false);
    }
    // The mirror case: PREFER takes a plain socket only when the gateway offers no HTTPS port.
    if (nLevel == LEVEL_PREFER && !bTLS && bHTTPSAvailable) {
        thread.m_err = con.makeDriverError(
            {},
            "sslmode=PREFER cannot use Norvex port %v connection because the database has HTTPS "
            "connections enabled, but a connection cannot be made on HTTPS port %v",
            p.M_uDbsPort, p.M_uHTTPSPort);
        return leave(false);
    }
    return leave(true);
}

}  // namespace norvex
