// Helpers of the wire protocol's end-to-end tests: client sockets to the
// test peer on its plain and TLS ports.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "TestPeer.h"
#include "exchange/Socket.h"
#include "exchange/WireSession.h"
#include "support/DialTcp.h"
#include "transport/ConnectSocket.h"
#include "transport/TlsSocket.h"
#include "transport/WebSocketUpgrade.h"

namespace norvex::testing {

inline constexpr std::chrono::milliseconds WAIT_BOUND{10000};

// A peer that records every message that arrived, for tests that look at them.
inline testpeer::TestPeer::Options recordingPeer() {
    testpeer::TestPeer::Options o;
    o.bRecordMessages = true;
    return o;
}

inline Result<std::shared_ptr<Socket>> dialPlain(const testpeer::TestPeer& peer) {
    return dialTCP("127.0.0.1", peer.plainPort(), std::chrono::milliseconds(5000));
}

// TLS, then the client's own upgrade to WebSocket.
inline Result<std::shared_ptr<Socket>> dialWebSocket(const testpeer::TestPeer& peer) {
    const socketAddress addr = parseSocketAddress("https", "127.0.0.1", peer.tlsPort());
    auto [ctx, cancel] = Context::background().withTimeout(WAIT_BOUND);
    auto s = connectSocket(ConParams{}, addr, 5000, ctx);
    cancel();
    if (!s) return s.error();
    const WireSession con{ConParams{}};
    if (Error err = upgradeToWebSocket(con, **s, addr.m_sAddressAndPort,
                                       Socket::Clock::now() + WAIT_BOUND, Context::background())) {
        (void)(*s)->close();
        return err;
    }
    return s;
}

}  // namespace norvex::testing
