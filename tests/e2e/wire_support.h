// Helpers of the wire protocol's end-to-end tests: client sockets to the
// test peer on its plain and TLS ports.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "TestPeer.h"
#include "foundation/exchange/WireSession.h"
#include "foundation/exchange/Socket.h"
#include "transport/TlsSocket.h"

namespace norvex::testing {

inline constexpr std::chrono::milliseconds WAIT_BOUND{10000};

inline Result<std::shared_ptr<Socket>> dialPlain(const testpeer::TestPeer& peer) {
    return dialTCP("127.0.0.1", peer.plainPort(), std::chrono::milliseconds(5000));
}

// TLS, then the HTTP upgrade to WebSocket; the reply must be 101.
inline Result<std::shared_ptr<Socket>> dialWebSocket(const testpeer::TestPeer& peer) {
    auto tcp = dialTCP("127.0.0.1", peer.tlsPort(), std::chrono::milliseconds(5000));
    if (!tcp) return tcp.error();
    (void)(*tcp)->setReadDeadline(std::chrono::steady_clock::now() + WAIT_BOUND);
    auto tls = TlsSocket::clientHandshake(*tcp, TlsClientOptions{});
    if (!tls) return tls.error();
    std::shared_ptr<Socket> s = *tls;
    const std::string sRequest =
        "GET /gateway HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (Error err = s->write({reinterpret_cast<const uint8_t*>(sRequest.data()), sRequest.size()}))
        return err;
    std::string sReply;
    while (sReply.find("\r\n\r\n") == std::string::npos) {
        uint8_t by = 0;
        auto n = s->read({&by, 1});
        if (!n) return n.error();
        sReply += char(by);
    }
    if (sReply.rfind("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n", 0) != 0) {
        return Error::fromText("unexpected upgrade reply: " + sReply);
    }
    (void)s->setReadDeadline({});
    return s;
}

}  // namespace norvex::testing
