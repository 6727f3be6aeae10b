// The Config handshake over a socket to the test peer, which compares each
// request with the protocol's layout and answers with scripted parcels.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "PeerConfig.h"
#include "TestPeer.h"
#include "base/Context.h"
#include "exchange/ClientAttributes.h"
#include "exchange/ConfigHandshake.h"
#include "exchange/NetworkIO.h"
#include "exchange/Socket.h"
#include "exchange/WireSession.h"
#include "support/DialTcp.h"
#include "support/config_bytes.h"
#include "support/fake_security.h"
#include "transport/TlsSocket.h"
#include "transport/WebSocketUpgrade.h"
#include "wire/Config.h"
#include "wire/GtwConfig.h"
#include "wire_support.h"

using namespace norvex;
using namespace std::chrono_literals;
using norvex::testing::FakeSecurity;
using norvex::testpeer::configHandler;
using norvex::testpeer::ConfigRequestChecks;
using norvex::testpeer::ConfigScenario;
using norvex::testpeer::TestPeer;

namespace {

// Upper bound for the TLS handshake reads, the WebSocket upgrade and the first handshake's
// context, so that a peer that stops answering ends those steps with an error and not a hang.
constexpr auto WAIT = 10s;

// What connect() hands to a test. pSecurity points into the facade that con owns through
// m_pSecurity, so it is valid only while con lives and keeps that facade. A null socket means that
// the dial or the TLS handshake failed, which is why the tests assert on it before going on.
struct Client {
    std::unique_ptr<WireSession> con;
    FakeSecurity* pSecurity = nullptr;
    std::shared_ptr<Socket> socket;
};

// The bool parameter picks the port: false is the legacy port, true the TLS port. Each test gets a
// new peer and new request checks, so message counts, problems and nonces start from zero in each
// one.
class ConfigHandshakeE2E : public ::testing::TestWithParam<bool> {
  protected:
    // A fatal assertion here makes gtest skip the test body, so the tests can use m_peer without a
    // null check.
    void SetUp() override {
        auto peer = TestPeer::start(norvex::testing::recordingPeer());
        ASSERT_TRUE(peer.ok()) << peer.error().text();
        m_peer = std::move(peer).value();
        m_checks = std::make_shared<ConfigRequestChecks>();
    }

    // Can be called again within one test: the new handler replaces the old one but reports into
    // the same m_checks, so problems() and count() go on adding up across scripts.
    void script(ConfigScenario scenario) {
        m_peer->setHandler(testpeer::PEER_KIND_CONFIG,
                           configHandler(std::move(scenario), m_checks));
    }

    // A connection with a fake facade and a socket to the peer: the legacy
    // port, or the TLS port after the WebSocket upgrade.
    Client connect(bool bTLS) {
        // Each early return hands back con and pSecurity filled in but socket null. The socket is
        // not stored in con->m_socket; a test that needs it there sets it itself.
        Client c;
        ConParams params;
        params.M_sHostName = "127.0.0.1";
        c.con = std::make_unique<WireSession>(params);
        auto sec = std::make_unique<FakeSecurity>();
        // The raw pointer has to be taken before the move, since sec is null afterwards.
        c.pSecurity = sec.get();
        c.con->m_pSecurity = std::move(sec);
        auto tcp = dialTCP("127.0.0.1", bTLS ? m_peer->tlsPort() : m_peer->plainPort(), 5000ms);
        // EXPECT and not ASSERT, because gtest's fatal assertions work only in functions that
        // return void; the explicit return below does their job.
        EXPECT_TRUE(tcp.ok()) << tcp.error().text();
        if (!tcp.ok()) return c;
        if (!bTLS) {
            c.socket = tcp.value();
            return c;
        }
        (void)tcp.value()->setReadDeadline(Socket::Clock::now() + WAIT);
        // The handshake reads through the TCP socket and so runs under the read deadline just set
        // on it. That deadline is replaced on the TLS socket right afterwards, and the upgrade
        // gets a deadline of its own, counted from its own start.
        auto tls = TlsSocket::clientHandshake(tcp.value(), TlsClientOptions{});
        EXPECT_TRUE(tls.ok()) << tls.error().text();
        if (!tls.ok()) return c;
        (void)tls.value()->setReadDeadline({});
        // The host text names the peer's TLS port, the one dialled above. A failed upgrade is
        // recorded as a test failure, but the socket is still handed back.
        Error err = upgradeToWebSocket(*c.con, *tls.value(),
                                       "127.0.0.1:" + std::to_string(m_peer->tlsPort()),
                                       Socket::Clock::now() + WAIT, Context::background());
        EXPECT_TRUE(err.ok()) << err.text();
        c.socket = tls.value();
        return c;
    }

    std::unique_ptr<TestPeer> m_peer;
    // Shared with the handler installed by script(), which records the result of each comparison
    // here for the test to read.
    std::shared_ptr<ConfigRequestChecks> m_checks;
};

}  // namespace

TEST_P(ConfigHandshakeE2E, DefaultReplyIsStoredAndHandedOver) {
    // An empty scenario keeps the peer's default reply, which brings a Config Response and a
    // gateway parcel as well as the mechanism parcels, as the expectations below show.
    script({});
    Client c = connect(GetParam());
    ASSERT_TRUE(c.socket);
    // Here the handshake runs on the connection's own socket. The next test leaves m_socket null
    // to cover the other case.
    c.con->m_socket = c.socket;
    auto [ctx, cancel] = Context::background().withTimeout(WAIT);
    Error err = configMessageHandshake(*c.con, c.socket, ctx);
    cancel();
    ASSERT_TRUE(err.ok()) << err.text();

    // The peer found the request equal to the protocol's layout.
    EXPECT_EQ(m_checks->problems(), std::vector<std::string>{""});
    // The peer's own record of what arrived: exactly one message, with nonce 0 as the first of the
    // connection, and unmasked on both ports.
    const auto msgs = m_peer->messagesOfKind(testpeer::PEER_KIND_CONFIG);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].uNonce, 0u);
    EXPECT_EQ(msgs[0].bFrameMasked, false);

    // The handshake stores its results behind pointers, so each one is asserted before it is
    // dereferenced.
    ASSERT_TRUE(c.con->m_config);
    const config& cfg = *c.con->m_config;
    EXPECT_EQ(cfg.M_uAMPCount, 2u);
    EXPECT_EQ(cfg.M_auAMPNumbers, (std::vector<uint16_t>{0, 1}));
    EXPECT_EQ(cfg.M_aCharsets.size(), 2u);
    EXPECT_EQ(cfg.M_sDefaultTransactionSemantics, "T");
    EXPECT_EQ(cfg.M_uMaxRecordCountInIteratedRequest, 16383u);
    EXPECT_EQ(cfg.M_uClientAttributesParcelSupport, 1u);
    EXPECT_EQ(cfg.M_uDatabaseVersionNumber, 172003u);
    EXPECT_EQ(cfg.M_uExtendedObjectNamesInParcels, 1u);
    ASSERT_TRUE(c.con->m_gtwConfig);
    const gtwConfig& gtw = *c.con->m_gtwConfig;
    EXPECT_EQ(gtw.M_sQVGSSVersion, "20.00.00.00");
    EXPECT_TRUE(gtw.M_bSupportsTLS);
    EXPECT_EQ(gtw.M_byOffersLegacyPort, 1u);
    EXPECT_EQ(gtw.M_byOffersHTTPSPort, 1u);
    EXPECT_EQ(gtw.M_uNegoMech, 1u);
    // The whole list is compared, so a missing, extra or reordered mechanism parcel fails the
    // test.
    EXPECT_EQ(c.pSecurity->aabyMechParcels, testpeer::defaultAuthMechParcels());
    EXPECT_TRUE(c.pSecurity->bLockHeldEveryTime);

    // A second run on the same connection replaces the records; the nonce advances.
    c.con->m_config->M_uAMPCount = 99;
    ASSERT_TRUE(configMessageHandshake(*c.con, c.socket, Context::background()).ok());
    // The count was set to 99 before this run, so a 2 can come only from the new reply; without
    // that step a record left untouched would pass as well.
    EXPECT_EQ(c.con->m_config->M_uAMPCount, 2u);
    // One entry per request, empty when the request matched, so two runs leave two empty strings.
    EXPECT_EQ(m_checks->problems(), (std::vector<std::string>{"", ""}));
    EXPECT_EQ(m_peer->messagesOfKind(testpeer::PEER_KIND_CONFIG).at(1).uNonce, 1u);
}

TEST_P(ConfigHandshakeE2E, AnyConnectedSocketWithoutGatewayParcel) {
    // The usability test runs the handshake on a candidate socket that is not
    // yet the connection's own.
    script({.aabyParcels = {testpeer::defaultConfigResponseParcel(7)}});
    // The scripted reply holds a Config Response alone, with 7 as its AMP count to tell it from
    // the default of 2.
    Client c = connect(GetParam());
    ASSERT_TRUE(c.socket);
    // A marker object: the comparison further down is between pointers, so it fails if the
    // handshake resets or replaces the gateway record when the reply has no gateway parcel.
    auto gtwBefore = std::make_shared<gtwConfig>();
    c.con->m_gtwConfig = gtwBefore;
    Error err = configMessageHandshake(*c.con, c.socket, Context::background());
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(c.con->m_config->M_uAMPCount, 7u);
    EXPECT_EQ(c.con->m_gtwConfig, gtwBefore);
    EXPECT_TRUE(c.pSecurity->aabyMechParcels.empty());
    // connect() left m_socket null, and the handshake must not adopt the socket it was passed.
    EXPECT_FALSE(c.con->m_socket);
}

TEST_P(ConfigHandshakeE2E, MalformedRepliesAreErrors) {
    using norvex::testing::Bytes;
    using norvex::testing::configFixedPart;
    // Only the start of the error text is compared, so the cases stay independent of whatever
    // detail follows the message.
    const std::string sPrefix = "[Version 20.0.8] [Session 0] [Norvex SQL Driver] ";
    struct Case {
        std::string sName;
        std::vector<testpeer::Bytes> aabyParcels;
        std::string sWant;
    };
    std::vector<uint8_t> abyShortItem = configFixedPart().bytes();
    // Item 13 announces 10 bytes of data, but only the single byte 'x' follows, so reading it
    // would run past the end of the parcel.
    abyShortItem.insert(abyShortItem.end(), {0, 13, 0, 10, 'x'});
    // Parcel 43 is the Config Response and 165 the gateway configuration. In the second case a
    // good Config Response is present but comes after a failure parcel, and it is still not
    // accepted. The gateway case gives item 16 a length of 2. The last case has item 13 complete
    // by its own length, 4 bytes, yet too short for what the item must hold.
    const Case cases[] = {
        {"no parcels",
         {},
         sPrefix + "The Norvex Database did not provide the expected Config "
                   "Response parcel"},
        {"failure first",
         {testpeer::peerFailureParcel(9, 1, 3807, "no"), testpeer::defaultConfigResponseParcel()},
         sPrefix + "The Norvex Database did not provide the expected Config Response parcel"},
        {"item past the end",
         {testpeer::peerParcel(43, abyShortItem)},
         sPrefix + "The Norvex Database sent a malformed Config Response parcel"},
        {"gateway length below 4",
         {testpeer::defaultConfigResponseParcel(),
          testpeer::peerParcel(165, Bytes().u32(1).u16(16).u16(2).u16(1).bytes())},
         sPrefix + "The Norvex Database sent a malformed gateway configuration parcel"},
        {"short mandatory item",
         {testpeer::peerParcel(
             43, Bytes().raw(configFixedPart().bytes()).u16(13).u16(4).u32(0).bytes())},
         sPrefix + "The Norvex Database sent a malformed Config Response parcel"},
    };
    // Each case scripts the peer before it connects, and uses a new connection so that a half-read
    // reply cannot disturb the next case.
    for (const Case& tc : cases) {
        script({.aabyParcels = tc.aabyParcels});
        Client c = connect(GetParam());
        ASSERT_TRUE(c.socket);
        Error err = configMessageHandshake(*c.con, c.socket, Context::background());
        ASSERT_TRUE(err.isError()) << tc.sName;
        EXPECT_TRUE(err.text().starts_with(tc.sWant)) << tc.sName << ": " << err.text();
        // Holds for the gateway case too, where the Config Response itself was good: a reply that
        // ends in an error hands nothing to the facade.
        EXPECT_TRUE(c.pSecurity->aabyMechParcels.empty()) << tc.sName;
    }
}

TEST_P(ConfigHandshakeE2E, DeadlineEndsTheWaitWithoutAbort) {
    ConfigScenario slow;
    // The reply comes after 3000 ms while the context ends after 150 ms, so the handshake has to
    // return on the deadline, well before there is anything to read.
    slow.durDelay = 3000ms;
    script(slow);
    Client c = connect(GetParam());
    ASSERT_TRUE(c.socket);
    auto [ctx, cancel] = Context::background().withTimeout(150ms);
    Error err = configMessageHandshake(*c.con, c.socket, ctx);
    cancel();
    ASSERT_TRUE(err.isError());
    // On the TLS port the wait ends in the WebSocket frame that comes first.
    const std::string sWant =
        GetParam() ? "Failure receiving WebSocket frame" : "Failure receiving message header";
    EXPECT_NE(err.text().find(sWant), std::string::npos) << err.text();
    EXPECT_NE(err.text().find("i/o timeout"), std::string::npos) << err.text();
    // No partial record may be left behind by a handshake that timed out.
    EXPECT_FALSE(c.con->m_config);
    // The Config request is not abortable: no Abort message follows it.
    EXPECT_TRUE(m_peer->messagesOfKind(7).empty());
}

TEST_P(ConfigHandshakeE2E, EndedContextSendsNothing) {
    script({});
    Client c = connect(GetParam());
    ASSERT_TRUE(c.socket);
    auto [ctx, cancel] = Context::background().withCancel();
    // Cancelled before the call, so the handshake has to notice the ended context before it
    // writes; the peer's request count of 0 shows that it did.
    cancel();
    Error err = configMessageHandshake(*c.con, c.socket, ctx);
    EXPECT_NE(err.text().find("[Error 530]"), std::string::npos) << err.text();
    EXPECT_EQ(m_checks->count(), 0u);
}

// Runs each TEST_P of the fixture once per port. The lambda turns the bool into a readable suffix,
// as in Ports/ConfigHandshakeE2E.EndedContextSendsNothing/TLS.
INSTANTIATE_TEST_SUITE_P(Ports, ConfigHandshakeE2E, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("TLS") : std::string("Legacy");
                         });

// Tests the peer's checker itself, without a socket: the tests above rely on an empty result
// meaning a correct request, so it must be shown to report wrong ones.
TEST(PeerConfigCheck, FindsEachDifference) {
    ConParams params;
    WireSession con(params);
    const std::vector<uint8_t> abyParcel = makeConfigRequestParcel();
    const std::vector<uint8_t> abyGood =
        makeMessage(con, MESSAGE_CLASS_REQUEST, MESSAGE_KIND_CONFIG, 0, {ByteView(abyParcel)});
    EXPECT_EQ(testpeer::checkConfigRequest(abyGood), "");
    // Ties the peer's expected parcel to the golden bytes of the test support code, so the two
    // descriptions of the layout cannot drift apart unnoticed.
    EXPECT_EQ(testpeer::expectedConfigRequestParcel(),
              norvex::testing::goldenConfigRequestParcel());
    // One byte of a good message is overwritten at nOffset, counted from the start of the message,
    // and sWant is the complete report.
    struct Case {
        size_t nOffset;
        uint8_t uValue;
        std::string sWant;
    };
    // The body starts at offset 52, so 52 + 12 is byte 12 of the parcel, and 52 + 53 is the last
    // of its 54 bytes. The texts give values in decimal: 0x81 is reported as 129.
    const Case cases[] = {
        {1, 0x81, "Config request message class is 129, expected 1"},
        {2, 12, "Config request message kind is 12, expected 10"},
        {35, 1, "Config request request number is 1, expected 0"},
        {37, 190, "Config request character set is 190, expected 191"},
        {52 + 12, 21, "Config request parcel differs at byte 12: 21, expected 20"},
        {52 + 53, 1, "Config request parcel differs at byte 53: 1, expected 0"},
    };
    for (const Case& c : cases) {
        // A new copy per case keeps each message to a single difference.
        std::vector<uint8_t> aby = abyGood;
        aby[c.nOffset] = c.uValue;
        EXPECT_EQ(testpeer::checkConfigRequest(aby), c.sWant);
    }
    std::vector<uint8_t> abyLong = abyGood;
    // One byte more than the parcel's 54, with the header left as it was; the 55 in the report
    // shows that the extra byte was counted.
    abyLong.push_back(0);
    EXPECT_EQ(testpeer::checkConfigRequest(abyLong),
              "Config request body has 55 bytes, expected 54");
}

TEST_P(ConfigHandshakeE2E, ClientAttributesOfAConnectedConnection) {
    script({});
    Client c = connect(GetParam());
    ASSERT_TRUE(c.socket);
    // The parameters are filled in by hand and not by the parser, so the mode's text and its level
    // have to be set together.
    c.con->m_params.M_sSSLMode = "PREFER";
    c.con->m_params.m_nSSLModeLevel = LEVEL_PREFER;
    // gatherClientAttributes() gets only the connection, so the socket must be stored there for
    // the addresses and ports checked below.
    c.con->m_socket = c.socket;
    ASSERT_TRUE(configMessageHandshake(*c.con, c.socket, Context::background()).ok());

    // Fixed process values make the result predictable. With the third member empty, the program
    // text is the bare path with nothing after it.
    const clientProcessInfo proc{"alice", "/usr/bin/app", ""};
    clientAttributes attrs = gatherClientAttributes(*c.con, proc);
    EXPECT_EQ(attrs.sHostName, "127.0.0.1");
    // Taken from the running process even though the other process values were passed in.
    EXPECT_EQ(attrs.sProcessID, std::to_string(::getpid()));
    EXPECT_EQ(attrs.sProgramText, "/usr/bin/app");
    EXPECT_EQ(attrs.sClientKind, "G");
    EXPECT_EQ(attrs.sLocalHost, "127.0.0.1");
    // The kernel picks the local port, so the expected value is read back from the socket.
    EXPECT_EQ(std::to_string(attrs.uLocalPort), portFromAddr(c.socket->localAddr()));
    EXPECT_EQ(attrs.sRemoteHost, "127.0.0.1");
    EXPECT_EQ(attrs.uRemotePort, GetParam() ? m_peer->tlsPort() : m_peer->plainPort());
    // Empty until m_sConnectedHostName is set, which happens further down before the parcel is
    // composed.
    EXPECT_FALSE(attrs.sCOPHostName);
    // PREFER on the legacy port without encryptdata is H, on the HTTPS port R.
    EXPECT_EQ(attrs.cConfidentiality, GetParam() ? 'R' : 'H');
    // The peer's server supports LOBs and SIP and defaults to its own semantics.
    EXPECT_NE(attrs.sDriverSettings.find(";SCS=UTF8;CCS=UTF8;LOB=Y;SIP=Y;TM=N;ENC=N;DP=1025;"
                                         "HP=443;SSL=3;SSLM=PREFER;CERT=U;BA=N;"),
              std::string::npos)
        << attrs.sDriverSettings;

    c.con->m_sConnectedHostName = "dbcop1";
    const std::vector<uint8_t> aby = composeClientAttributesParcel(*c.con, proc);
    EXPECT_EQ(aby[0] << 8 | aby[1], 189);
    // The parcel's length field counts its own 4-byte header, so it equals the size of the whole
    // buffer.
    EXPECT_EQ(size_t(aby[2] << 8 | aby[3]), aby.size());
    const std::string sBody(aby.begin(), aby.end());
    // Item 0x2D has length 7: one byte for the character set, 0xBF or 191, and six for "dbcop1".
    // The explicit 11 is needed because the literal contains zero bytes, at which the string
    // constructor would otherwise stop.
    EXPECT_NE(sBody.find(std::string("\x00\x2D\x00\x07\xBF"
                                     "dbcop1",
                                     11)),
              std::string::npos);
    // The last nine bytes are item 0x3A with length 1, its one letter, and then item 0x7FFF with
    // length 0, which closes the list: 4 + 1 + 4.
    EXPECT_EQ(sBody.substr(sBody.size() - 9), std::string("\x00\x3A\x00\x01", 4) +
                                                  (GetParam() ? "R" : "H") +
                                                  std::string("\x7F\xFF\x00\x00", 4));

    // This process: its user and program, and this driver's modules on the stack.
    const clientProcessInfo self = currentProcessInfo(0);
    EXPECT_EQ(self.sProgramName.front(), '/');
    attrs = gatherClientAttributes(*c.con, self);
    EXPECT_TRUE(attrs.sProgramText.starts_with(self.sProgramName + " ")) << attrs.sProgramText;
    // The overload without process values collects them itself, so its contents vary from run to
    // run; only the length field and the fixed tail are compared.
    const std::vector<uint8_t> abySelf = composeClientAttributesParcel(*c.con);
    EXPECT_EQ(size_t(abySelf[2] << 8 | abySelf[3]), abySelf.size());
    const std::string sSelf(abySelf.begin(), abySelf.end());
    EXPECT_EQ(sSelf.substr(sSelf.size() - 9), std::string("\x00\x3A\x00\x01", 4) +
                                                  (GetParam() ? "R" : "H") +
                                                  std::string("\x7F\xFF\x00\x00", 4));
}
