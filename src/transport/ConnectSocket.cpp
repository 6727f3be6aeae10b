/*
 * Turns a destination into a connected socket in a fixed order: choose the proxy, dial, open the
 * tunnel, run the handshake, lift the bounds. The route decides whom to dial; the tunnel and the
 * TLS layer then work on that same TCP socket. A read deadline and a context watch cover the steps
 * between the dial and the hand-over, while a plain direct connection is returned right after the
 * dial. Whichever step fails closes the socket before its error is passed up.
 */
#include "transport/ConnectSocket.h"

#include <openssl/ssl.h>

#include <optional>

#include "base/Base64.h"
#include "base/ForkGate.h"
#include "base/Log.h"
#include "base/TraceScope.h"
#include "base/Util.h"
#include "exchange/Socket.h"
#include "transport/ContextWatch.h"
#include "transport/HttpHeaders.h"
#include "transport/TcpSocket.h"
#include "wire/params/TlsTables.h"

namespace norvex {

namespace {

using Clock = std::chrono::steady_clock;

// A view of the same bytes, valid only as long as the text behind s.
std::span<const uint8_t> asBytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// pURL points into the ConParams given to chooseProxy, so a route must not outlive them.
// sCredentials holds "user:password"; the user is kept apart as well, so that a log line can show
// it without the password.
struct ProxyRoute {
    const ParsedURL* pURL = nullptr;  // none: dial the destination itself
    std::string sCredentials;
    std::string sUser;
};

// The bypass list is tested first and beats both proxy settings. After it the destination's scheme
// picks the URL: "http" takes the HTTP proxy, "https" the HTTPS one. Without a URL for its scheme
// the destination is dialled directly.
ProxyRoute chooseProxy(const ConParams& params, const socketAddress& addrDest, uint32_t nTimeoutMs,
                       const std::string& sDestHost) {
    const std::string sBypassHosts = params.M_sProxyBypassHosts.empty()
                                         ? std::string(PROXY_BYPASS_DEFAULT)
                                         : params.M_sProxyBypassHosts;
    const std::string sPattern = convertProxyBypassHostsToRegex(sBypassHosts);
    const bool bBypass = matchesPatternIgnoreCase(sDestHost, sPattern);
    if (params.hasDebugLog()) {
        debugLog(Sprintf(
            "connectSocket: addrDest=%v nTimeoutMs=%v M_sProxyBypassHosts=%v sProxyBypassHosts=%v "
            "sProxyBypassPattern=%v sDestHostWithBrackets=%v bBypassProxy=%v m_urlHTTPProxy=%v "
            "m_urlHTTPSProxy=%v",
            addrDest.String(), nTimeoutMs, params.M_sProxyBypassHosts, sBypassHosts, sPattern,
            sDestHost, bBypass, params.m_urlHTTPProxy ? params.m_urlHTTPProxy->redacted() : "<nil>",
            params.m_urlHTTPSProxy ? params.m_urlHTTPSProxy->redacted() : "<nil>"));
    }
    ProxyRoute route;
    if (bBypass) return route;
    const std::string *psUser = nullptr, *psPassword = nullptr;
    if (addrDest.m_sScheme == "http" && params.m_urlHTTPProxy) {
        route.pURL = &*params.m_urlHTTPProxy;
        psUser = &params.M_sHTTPProxyUser;
        psPassword = &params.M_sHTTPProxyPassword;
    } else if (addrDest.m_sScheme == "https" && params.m_urlHTTPSProxy) {
        route.pURL = &*params.m_urlHTTPSProxy;
        psUser = &params.M_sHTTPSProxyUser;
        psPassword = &params.M_sHTTPSProxyPassword;
    }
    // Credentials count only as a pair. If the user or the password is empty, sCredentials stays
    // empty and the CONNECT request carries no Proxy-Authorization header.
    if (route.pURL && !psUser->empty() && !psPassword->empty()) {
        route.sUser = *psUser;
        route.sCredentials = *psUser + ":" + *psPassword;
    }
    return route;
}

// The proxy's answer to CONNECT; every failure closes the connection.
Error openTunnel(const ConParams& params, const std::shared_ptr<Socket>& socket,
                 const socketAddress& addrConnect, std::string_view sDestHost,
                 const socketAddress& addrDest, const std::string& sCredentials) {
    const std::string sRequest =
        makeProxyConnectRequest(sDestHost, addrDest.m_uPort, sCredentials, false);
    // The request is built a second time for the dump, masked, because Base64 can be decoded by
    // whoever reads the log.
    if (params.hasDumpLog()) {
        const std::string sMasked =
            makeProxyConnectRequest(sDestHost, addrDest.m_uPort, sCredentials, true);
        dumpLogHexDump(Sprintf("Transmit HTTP request to proxy %v", addrConnect.String()),
                       asBytes(sMasked));
    }
    auto tStart = Clock::now();
    Error err = socket->write(asBytes(sRequest));
    if (params.hasTimingLog()) {
        timingLog("HTTPS CONNECT send took " + formatElapsed(tStart) + " and " +
                  (err ? "failed" : "succeeded"));
    }
    if (err) {
        (void)socket->close();
        return err;
    }
    tStart = Clock::now();
    HttpHeaderBlock block = readHttpHeaders(*socket);
    if (params.hasTimingLog()) {
        timingLog("HTTPS CONNECT receive took " + formatElapsed(tStart) + " and " +
                  (block.err ? "failed" : "succeeded"));
    }
    if (block.err) {
        (void)socket->close();
        return block.err;
    }
    if (params.hasDumpLog()) {
        dumpLogHexDump(Sprintf("Received HTTP response from proxy %v", addrConnect.String()),
                       block.abyRaw);
    }
    // An answer without a status line is no tunnel either.
    const HttpStatusLine status =
        block.asLines.empty() ? HttpStatusLine{} : parseHttpHeader(block.asLines[0]);
    // Only 200 opens the tunnel. Another code, such as 407 when the proxy wants credentials, ends
    // the attempt, and the error text carries the proxy's raw answer as a hex dump.
    if (status.nRespCode != 200) {
        (void)socket->close();
        return formatError({}, "Unexpected response from proxy %v\n%v", addrConnect.String(),
                           hexDump(block.abyRaw));
    }
    return {};
}

}  // namespace

// Host "db1" and port 443 give "CONNECT db1:443 HTTP/1.0", then the credentials header if there is
// one, then the empty line that ends the request. The host is written as it comes, so an IPv6
// address must already have its brackets.
std::string makeProxyConnectRequest(std::string_view sDestHost, uint32_t uPort,
                                    std::string_view sCredentials, bool bMasked) {
    std::string s = Sprintf("CONNECT %v:%v HTTP/1.0\r\n", sDestHost, uPort);
    if (!sCredentials.empty()) {
        s += "Proxy-Authorization: Basic ";
        s += bMasked ? std::string("***") : base64StdEncode(sCredentials);
        s += "\r\n";
    }
    return s + "\r\n";
}

// The sslprotocol minimum is set first and a named suite may then override it: with a minimum of
// TLS 1.2 and a TLS 1.3 suite, the result is a minimum of 1.3.
TlsClientOptions tlsClientOptions(const ConParams& params) {
    ForkSafeSection section;
    TlsClientOptions options;
    if (params.m_uTLSVersion != 0) options.nMinVersion = params.m_uTLSVersion;
    if (params.m_auTLSCiphers.empty()) return options;
    for (const TLSCipherSuite& suite : g_aTLSCipherSuites()) {
        // Only the first configured suite counts. If the table has no entry for it, the loop ends
        // without setting a suite or a version limit.
        if (suite.uID != params.m_auTLSCiphers.front()) continue;
        if (suite.auVersions.front() == TLS_VERSION_TLS13) {
            // A TLS 1.3 suite is negotiated only by TLS 1.3: offering 1.3
            // alone leaves the older suites out of the hello.
            options.sCipherSuites = suite.sName;
            options.nMinVersion = TLS1_3_VERSION;
        } else {
            // OpenSSL's cipher list uses OpenSSL's own names: the standard
            // TLS_RSA_WITH_AES_128_CBC_SHA is AES128-SHA there.
            const char* sOpenSSLName = OPENSSL_cipher_name(suite.sName.c_str());
            options.sCipherList = sOpenSSLName ? sOpenSSLName : suite.sName;
            // The cipher list does not govern TLS 1.3 suites. Without this cap a server could
            // negotiate 1.3 and with it a suite other than the one configured.
            options.nMaxVersion = TLS1_2_VERSION;
        }
        break;
    }
    return options;
}

Result<std::shared_ptr<Socket>> connectSocket(const ConParams& params,
                                              const socketAddress& addrDest, uint32_t nTimeoutMs,
                                              const Context& ctx) {
    TraceScope trace(params.hasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER}, [&] {
        return Sprintf("> enter connectSocket %v nTimeoutMs=%v", addrDest.String(), nTimeoutMs);
    });
    const auto tStart = Clock::now();
    // The resolved host name is preferred, so that the bypass patterns and the proxy see a name
    // where there is one; a direct dial uses m_sAddress all the same.
    std::string sDestHost =
        addrDest.m_sResolvedHostName.empty() ? addrDest.m_sAddress : addrDest.m_sResolvedHostName;
    // A colon marks an IPv6 address: ::1 becomes [::1], the form in the default bypass list and
    // the one that keeps address and port apart in the CONNECT line.
    if (sDestHost.find(':') != std::string::npos) sDestHost = "[" + sDestHost + "]";

    const ProxyRoute route = chooseProxy(params, addrDest, nTimeoutMs, sDestHost);
    // With a proxy, this is the proxy's own address; addrDest then matters only for the CONNECT
    // request, the log lines and the decision to use TLS.
    const socketAddress addrConnect =
        route.pURL ? parseSocketAddress("socket", route.pURL->hostname(),
                                        parse10Uint32(route.pURL->port()).value)
                   : addrDest;
    if (params.hasDebugLog()) {
        // The password never appears: the user and a mask stand for the credentials.
        debugLog(Sprintf("connectSocket: addrConnect=%v bConnectMethod=%v sCredentials=%v",
                         addrConnect.String(), route.pURL != nullptr,
                         route.sCredentials.empty() ? "" : route.sUser + ":***"));
    }
    const std::string sRoute =
        route.pURL ? Sprintf("proxy %v to %v", addrConnect.String(), addrDest.String())
                   : Sprintf("direct to %v", addrConnect.String());

    // The returns below go through this, so that failures and successes alike get their leave
    // line.
    auto leave = [&](Result<std::shared_ptr<Socket>> r) {
        return trace.leave(std::move(r), [&](const Result<std::shared_ptr<Socket>>& res) {
            return Sprintf("< leave connectSocket %v %v", addrDest.String(), res.error());
        });
    };

    Result<std::shared_ptr<Socket>> dialed =
        dialTCPContext(addrConnect.m_sAddress, uint16_t(addrConnect.m_uPort),
                       std::chrono::milliseconds(nTimeoutMs), ctx);
    if (params.hasTimingLog()) {
        timingLog("Socket connect " + sRoute + " with timeout " + std::to_string(nTimeoutMs) +
                  " ms took " + formatElapsed(tStart) + " and " +
                  (dialed ? "succeeded" : "failed"));
    }
    if (!dialed) return leave(dialed.error());
    std::shared_ptr<Socket> tcp = std::move(dialed).value();
    if (!route.pURL && !addrDest.m_bUseHTTPS) return leave(tcp);

    // The tunnel and the handshake read: bound them by the same time-out and
    // the context, and end them at once when the context is cancelled.
    std::optional<Clock::time_point> tBound = ctx.deadline();
    // The earlier end wins. The time-out counts from tStart, not from now: with 5000 ms and a dial
    // that took 1200, the tunnel and the handshake share the remaining 3800. With nTimeoutMs 0
    // only the context's deadline counts, and without that either, no deadline is set.
    if (nTimeoutMs > 0) {
        const auto t = tStart + std::chrono::milliseconds(nTimeoutMs);
        if (!tBound || t < *tBound) tBound = t;
    }
    (void)tcp->setReadDeadline(tBound ? *tBound : Clock::time_point{});
    // Held in an optional so that it can be ended at a chosen point before the function returns.
    auto watch = std::make_optional<ContextWatch>(ctx, tcp);

    // The tunnel comes before the handshake, because the proxy must read CONNECT in clear text
    // before it relays the TLS bytes. On failure openTunnel has already closed tcp.
    if (route.pURL) {
        if (Error err =
                openTunnel(params, tcp, addrConnect, sDestHost, addrDest, route.sCredentials)) {
            return leave(err);
        }
    }
    std::shared_ptr<Socket> socket = tcp;
    if (addrDest.m_bUseHTTPS) {
        Result<std::shared_ptr<TlsSocket>> tls =
            TlsSocket::clientHandshake(tcp, tlsClientOptions(params));
        if (!tls) {
            (void)tcp->close();
            return leave(tls.error());
        }
        // The TLS socket becomes the result, but tcp is still needed below: the deadline was set
        // on it and has to be cleared there.
        socket = std::move(tls).value();
    }
    // The watch ends before the deadline is cleared, so that it cannot set
    // one again on the socket handed out.
    watch.reset();
    (void)tcp->setReadDeadline({});
    // Asked only after the watch has ended, so that a cancellation during any earlier step is
    // noticed before the socket is handed out.
    if (Error errCtx = ctx.err()) {
        // Ended just as the last step completed: the caller no longer waits for it.
        (void)socket->close();
        return leave(errCtx);
    }
    return leave(socket);
}

}  // namespace norvex
