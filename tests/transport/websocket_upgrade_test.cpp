// The WebSocket upgrade request's bytes and its key.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "exchange/Socket.h"
#include "exchange/WireSession.h"
#include "security/alg/AlgRandom.h"
#include "transport/TcpSocket.h"
#include "transport/WebSocketUpgrade.h"

namespace norvex {
namespace {

// Checks the upgrade request's bytes for a fixed key, then two ways upgradeToWebSocket can fail.
// The failure tests run it on one end of a socket pair and act as the server on the other, so no
// network is involved. One makes the random source fail before anything is sent; the other cancels
// the context once the request has arrived.
TEST(WebSocketUpgrade, RequestBytes) {
    // RFC 6455's own sample key: the 16 bytes "the sample nonce".
    const std::string sNonce = "the sample nonce";
    uint8_t abyKey[16];
    std::copy(sNonce.begin(), sNonce.end(), abyKey);
    EXPECT_EQ(makeWebSocketUpgradeRequest("[fd00::5]:443", abyKey),
              "GET /gateway HTTP/1.1\r\nHost: [fd00::5]:443\r\nUpgrade: websocket\r\n"
              "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
              "Sec-WebSocket-Version: 13\r\n\r\n");
}

TEST(WebSocketUpgrade, RandomSourceFailureSendsNothing) {
    int afd[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, afd), 0);
    auto socket = newTcpSocket(afd[0]);
    // The previous source is put back right after the call, before any check, so other tests in
    // the process do not inherit the failing one.
    RandomSource previous =
        setRandomSourceForTesting([](std::span<uint8_t>) { return Error::fromText("no entropy"); });
    const WireSession con{ConParams{}};
    Error err = upgradeToWebSocket(con, *socket, "127.0.0.1:443", {}, Context::background());
    setRandomSourceForTesting(previous);
    EXPECT_TRUE(
        err.text().starts_with("[Version 20.0.8] [Session 0] [Norvex SQL Driver] Failed "
                               "to obtain random bytes for WebSocket key"))
        << err.text();
    EXPECT_EQ(err.text().find("Caused by"), std::string::npos);
    char c;
    // With MSG_DONTWAIT an empty but open stream gives -1, whereas a written byte would give 1 and
    // a closed peer 0.
    EXPECT_EQ(::recv(afd[1], &c, 1, MSG_DONTWAIT), -1);  // nothing was written
    ::close(afd[1]);
}

TEST(WebSocketUpgrade, CancelledContextEndsTheWait) {
    int afd[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, afd), 0);
    auto socket = newTcpSocket(afd[0]);
    auto [ctx, cancel] = Context::background().withCancel();
    // Blocking in recv until the request arrives places the cancellation in the wait for the
    // response, not before the write.
    std::thread canceller([&, cancel = cancel] {
        char buf[512];
        (void)::recv(afd[1], buf, sizeof buf, 0);  // the request has arrived
        cancel();
    });
    const WireSession con{ConParams{}};
    // No deadline of its own: only the context can end the wait.
    Error err = upgradeToWebSocket(con, *socket, "127.0.0.1:443", {}, ctx);
    // A std::thread destroyed while still joinable ends the process, so the join comes before the
    // checks.
    canceller.join();
    EXPECT_NE(err.text().find("Failed to read HTTP response from 127.0.0.1:443"), std::string::npos)
        << err.text();
    // Cancellation is reported with the same kind as an expired deadline.
    EXPECT_TRUE(err.is(ErrorKind::Timeout)) << err.text();
    ::close(afd[1]);
}

}  // namespace
}  // namespace norvex
