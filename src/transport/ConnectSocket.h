// Opening one outgoing connection: directly, or through an HTTP proxy's
// CONNECT tunnel, and for https destinations with the TLS handshake on top.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/Context.h"
#include "base/ErrorUtil.h"
#include "transport/SocketAddress.h"
#include "transport/TlsSocket.h"
#include "wire/params/ConParams.h"

namespace norvex {

class Socket;

// The proxy bypass list in force when proxy_bypass_hosts is empty.
inline constexpr std::string_view PROXY_BYPASS_DEFAULT = "localhost|127.*|[::1]";

// Dials addrDest (or the proxy that applies to it, then tunnels to addrDest)
// and, when addrDest uses https, runs the TLS handshake without the TLS
// library's own certificate verification and without a server name.
//
// nTimeoutMs (0: none of its own) bounds the whole connect: the TCP connect,
// the tunnel's request and answer and the handshake. ctx bounds it too: its
// deadline, and its cancellation, which ends a step in progress. Every
// failure closes what was opened; the caller owns the returned socket.
Result<std::shared_ptr<Socket>> connectSocket(const ConParams& params,
                                              const socketAddress& addrDest, uint32_t nTimeoutMs,
                                              const Context& ctx);

// The TLS client settings from sslcipher and sslprotocol: one suite offered
// alone when sslcipher names one, the library's defaults otherwise.
TlsClientOptions tlsClientOptions(const ConParams& params);

// The CONNECT request for a destination host text and port, with a
// Proxy-Authorization header when sCredentials ("user:password") is not
// empty. bMasked writes "***" in place of the encoded credentials, the form
// that log lines show.
std::string makeProxyConnectRequest(std::string_view sDestHost, uint32_t uPort,
                                    std::string_view sCredentials, bool bMasked);

}  // namespace norvex
