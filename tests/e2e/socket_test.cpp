#include <gtest/gtest.h>

#include <thread>

#include "TestPeer.h"
#include "exchange/NetworkIO.h"
#include "support/PlainExchange.h"
#include "transport/CertVerify.h"
#include "wire/params/TlsTables.h"
#include "wire_support.h"

namespace norvex {
namespace {

using Clock = std::chrono::steady_clock;
using testing::sendAndReceive;
using testpeer::Bytes;
using testpeer::PeerConnection;
using testpeer::PeerMessage;
using testpeer::Reply;
using testpeer::TestPeer;

std::unique_ptr<TestPeer> startPeer() {
    auto peer = TestPeer::start(testing::recordingPeer());
    EXPECT_TRUE(peer.ok()) << peer.error().text();
    return peer.ok() ? std::move(peer).value() : nullptr;
}

// A peer that answers every message on the plain port with nothing, so that
// the client's reads wait.
class Sockets : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        peer = startPeer();
        ASSERT_TRUE(peer);
        peer->setDefaultHandler([](PeerConnection&, const PeerMessage&) { return Reply::none(); });
        auto s = GetParam() ? testing::dialWebSocket(*peer) : testing::dialPlain(*peer);
        ASSERT_TRUE(s.ok()) << s.error().text();
        socket = *s;
    }
    std::unique_ptr<TestPeer> peer;
    std::shared_ptr<Socket> socket;
};

TEST_P(Sockets, DeadlinePassesWhileReading) {
    EXPECT_EQ(socket->isTLS(), GetParam());
    ASSERT_TRUE(socket->setReadDeadline(Clock::now() + std::chrono::milliseconds(50)).ok());
    uint8_t aby[4];
    auto r = socket->read(aby);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(socketErrorTimeout(r.error())) << r.error().text();
    EXPECT_EQ(r.error().kind(), ErrorKind::Timeout);
    EXPECT_FALSE(socketErrorEOF(r.error()));
    // A deadline already passed fails at once, again and again.
    r = socket->read(aby);
    EXPECT_TRUE(socketErrorTimeout(r.error())) << r.error().text();
}

TEST_P(Sockets, DeadlineMovedByAnotherThread) {
    ASSERT_TRUE(socket->setReadDeadline(Clock::now() + std::chrono::hours(1)).ok());
    std::thread mover([&] {
        // Whether this comes before or during the read, the read ends now.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        (void)socket->setReadDeadline(Clock::now());
    });
    uint8_t aby[4];
    const auto tStart = Clock::now();
    auto r = socket->read(aby);
    mover.join();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(socketErrorTimeout(r.error())) << r.error().text();
    EXPECT_LT(Clock::now() - tStart, std::chrono::minutes(1));
}

TEST_P(Sockets, ClearedDeadlineThenData) {
    ASSERT_TRUE(socket->setReadDeadline(Clock::now() - std::chrono::seconds(1)).ok());
    uint8_t aby[52];
    EXPECT_TRUE(socketErrorTimeout(socket->read(aby).error()));
    ASSERT_TRUE(socket->setReadDeadline({}).ok());
    // The peer answers a Start with a Success message.
    peer->setDefaultHandler(nullptr);
    peer->setHandler(5, [](PeerConnection& c, const PeerMessage& m) {
        return Reply::send(c.response(m, {testpeer::peerSuccessParcel(1, 0, 0, 1)}));
    });
    const Bytes abyRequest = makeMessage(1, 5, 0, 0, 1, 191, {makeParcel(PCLSUCCESS)});
    Bytes abyFramed = socket->isTLS() ? testpeer::peerFrame(abyRequest) : abyRequest;
    ASSERT_TRUE(socket->write(abyFramed).ok());
    auto r = socket->read(aby);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_GT(*r, 0u);
}

TEST_P(Sockets, UnreadBytesComeFirst) {
    const uint8_t abyBack[] = {1, 2, 3};
    socket->unread(abyBack);
    const uint8_t abyFront[] = {9};
    socket->unread(abyFront);
    uint8_t aby[8] = {};
    auto r = socket->read(aby);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(*r, 4u);
    EXPECT_EQ(Bytes(aby, aby + 4), (Bytes{9, 1, 2, 3}));
}

TEST_P(Sockets, EndOfStream) {
    peer->setDefaultHandler([](PeerConnection&, const PeerMessage&) { return Reply::close(); });
    const Bytes abyRequest = makeMessage(1, 5, 0, 0, 1, 191, std::initializer_list<ByteView>{});
    ASSERT_TRUE(socket->write(socket->isTLS() ? testpeer::peerFrame(abyRequest) : abyRequest).ok());
    ASSERT_TRUE(socket->setReadDeadline(Clock::now() + testing::WAIT_BOUND).ok());
    uint8_t aby[8];
    auto r = socket->read(aby);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(socketErrorEOF(r.error())) << r.error().text();
    EXPECT_EQ(r.error().kind(), ErrorKind::EndOfStream);
    EXPECT_TRUE(socket->close().ok());
    EXPECT_EQ(socket->close().kind(), ErrorKind::Closed);
    EXPECT_EQ(socket->write(aby).kind(), ErrorKind::Closed);
    EXPECT_EQ(socket->read(aby).error().kind(), ErrorKind::Closed);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, Sockets, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

// A logon mechanism is one handler: the peer sends a connection's Assign and
// SSO messages to the mechanism its recognizer names.
TEST(TestPeerHandlers, LogonMechanismDispatch) {
    auto peer = startPeer();
    ASSERT_TRUE(peer);
    peer->setMechanismRecognizer([](const PeerMessage& m) {
        return !m.parcels.empty() && m.parcels[0].abyData == Bytes{'Q', 'V'} ? "QV2" : "";
    });
    peer->setLogonMechanism("QV2", [](PeerConnection& c, const PeerMessage& m) {
        return Reply::send(c.response(m, {testpeer::peerParcel(134, Bytes{'o', 'k'})}));
    });
    auto s = testing::dialPlain(*peer);
    ASSERT_TRUE(s.ok());
    WireSession con{ConParams{}};
    con.m_socket = *s;
    const Bytes abyToken{'Q', 'V'};
    const Bytes abyParcel = makeParcel(133, {abyToken});
    for (uint8_t uKind : {MESSAGE_KIND_ASSIGN, MESSAGE_KIND_SSO}) {
        ExchangeResult r = sendAndReceive(con, makeMessage(con, 1, uKind, 0, {abyParcel}));
        ASSERT_TRUE(r.err.ok()) << r.err.text();
        auto views = getParcelHeadersFromCurrent(ByteView(r.abyResponseMsg).subspan(52));
        ASSERT_TRUE(views.ok());
        ASSERT_EQ(views->size(), 1u);
        EXPECT_EQ(getUint16BE((*views)[0].data()), 134);
    }
}

TEST(SocketDial, RefusedAndUpgradeRecorded) {
    auto peer = startPeer();
    ASSERT_TRUE(peer);
    auto s = testing::dialWebSocket(*peer);
    ASSERT_TRUE(s.ok()) << s.error().text();
    auto tls = std::dynamic_pointer_cast<TlsSocket>(*s);
    ASSERT_TRUE(tls);
    const TlsPeerInfo info = tlsPeerInfo(*tls);
    EXPECT_TRUE(g_mapTLSVersionIDToName().contains(info.uVersion)) << info.uVersion;
    EXPECT_FALSE(tls->cipherStandardName().empty());
    EXPECT_EQ(info.certs.size(), 1u);
    ASSERT_EQ(peer->upgradeRequests().size(), 1u);
    EXPECT_EQ(peer->upgradeRequests()[0].rfind("GET /gateway HTTP/1.1\r\n", 0), 0u);
    EXPECT_EQ(hostFromAddr((*s)->remoteAddr()), "127.0.0.1");
    EXPECT_EQ(portFromAddr((*s)->remoteAddr()), std::to_string(peer->tlsPort()));

    const uint16_t uPort = peer->plainPort();
    peer.reset();  // nothing listens there now
    auto refused = dialTCP("127.0.0.1", uPort, std::chrono::milliseconds(2000));
    EXPECT_FALSE(refused.ok());
}

}  // namespace
}  // namespace norvex
