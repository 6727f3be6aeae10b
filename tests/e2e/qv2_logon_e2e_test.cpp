// The QV2 logon over TCP: the driver's logon sequence with the real security
// facade against the test peer's QV2 server side, for each server capability
// mask and key-verification setting; the logon request travels wrapped, and
// a request afterwards is wrapped both ways.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "PeerConfig.h"
#include "PeerLogon.h"
#include "PeerQv2.h"
#include "TestPeer.h"
#include "exchange/NetworkIO.h"
#include "exchange/ParcelProcessing.h"
#include "session/logon/Logon.h"
#include "support/CaptureStdout.h"
#include "support/PeerSession.h"
#include "support/PlainExchange.h"
#include "wire/params/ConParams.h"

namespace norvex {
namespace {

using testing::sendAndReceive;
using testpeer::Bytes;
using testpeer::PeerConnection;
using testpeer::PeerMessage;
using testpeer::PeerQv2;
using testpeer::PeerQv2Options;

// The QV2 server side of every connection the peer serves.
struct Qv2Servers {
    std::mutex mutex;
    PeerQv2Options options;
    std::map<uint64_t, std::shared_ptr<PeerQv2>> map;
    std::vector<std::string> asProblems;

    std::shared_ptr<PeerQv2> of(const PeerConnection& c) {
        std::lock_guard<std::mutex> lock(mutex);
        auto& p = map[c.uId];
        if (!p) p = std::make_shared<PeerQv2>(options);
        return p;
    }
    void problem(const std::string& s) {
        std::lock_guard<std::mutex> lock(mutex);
        asProblems.push_back(s);
    }
};

class Qv2LogonE2E : public ::testing::TestWithParam<std::pair<uint32_t, bool>> {
  protected:
    void SetUp() override {
        auto started = test::startTestPeer(test::PeerMode::withoutSql());
        ASSERT_TRUE(started.ok()) << started.error().text();
        m_peer = std::move(started->peer);
        m_servers = std::make_shared<Qv2Servers>();
        m_servers->options.uCapabilities = GetParam().first;
        m_servers->options.bVerifyDHKey = GetParam().second;
        m_servers->options.uReplyVersion = (GetParam().first & 1) ? 3 : 1;
        // Two QOPs, so that the security level 1 of the policy names one. Without
        // capability bit 0 the client's wrap header cannot name a QOP: level 0 then.
        const bool bQopNumbers = (GetParam().first & 1) != 0;
        testpeer::PeerQop low;
        low.uMode = 1;
        low.uKeyBits = 128;
        low.uDigest = 4;
        low.uLevel = 1;
        // The old form (no capability 16) carries no GCM tag, and without a
        // unique IV per message (no capability 1) only CBC is safe: the server
        // pairs both with CBC.
        testpeer::PeerQop high;
        if ((GetParam().first & 17) != 17) high.uMode = 1;
        m_servers->options.aQops = {high, low};
        m_record = std::make_shared<testpeer::LogonRecord>();
        testpeer::LogonScenario sc;
        sc.expect.sCredentials = "\"alice\",\"" + PASSWORD + "\"";
        sc.aabyLogonReply = {testpeer::peerSuccessParcel(1, 0, 0, 0), testpeer::peerLSNParcel(4242),
                             testpeer::peerSecurityPolicyParcel(0, 0, bQopNumbers ? 1 : 0)};
        auto servers = m_servers;
        sc.answerToken = [servers](PeerConnection& c, const Bytes& abyToken,
                                   std::string& sProblem) {
            Bytes reply;
            sProblem = servers->of(c)->accept(abyToken, reply);
            return reply;
        };
        sc.unwrap = [servers](PeerConnection& c,
                              const Bytes& abyProtected) -> std::optional<Bytes> {
            Bytes clear;
            const std::string s = servers->of(c)->unwrap(abyProtected, clear);
            if (!s.empty()) {
                servers->problem(s);
                return std::nullopt;
            }
            return clear;
        };
        testpeer::installLogon(*m_peer, std::move(sc), m_record);
    }

    ConnectionResult open(const std::string& sExtra = "") {
        return test::openSession(
            test::ConParamsJson::plain(m_peer->plainPort()).user("alice", PASSWORD).raw(sExtra));
    }

    inline static const std::string PASSWORD = "Qv2-Secret!pw9";
    std::unique_ptr<testpeer::TestPeer> m_peer;
    std::shared_ptr<Qv2Servers> m_servers;
    std::shared_ptr<testpeer::LogonRecord> m_record;
};

// The peer's answer to a wrapped request: the clear header's first 24 bytes
// with bit 0x80, then the protected rest, the body length fixed up.
Bytes wrappedResponse(PeerQv2& server, uint32_t uQop, const Bytes& abyClear) {
    Bytes out(abyClear.begin(), abyClear.begin() + 24);
    Bytes prot;
    EXPECT_EQ(
        server.wrap(true, uint8_t(uQop), std::span<const uint8_t>(abyClear).subspan(24), prot), "");
    out.insert(out.end(), prot.begin(), prot.end());
    out[1] |= 0x80;
    const uint32_t uBody = uint32_t(out.size() - 52);
    out[3] = uint8_t(uBody >> 24);
    out[4] = uint8_t(uBody >> 16);
    out[8] = uint8_t(uBody >> 8);
    out[9] = uint8_t(uBody);
    return out;
}

TEST_P(Qv2LogonE2E, LogsOnAndWrapsBothWays) {
    std::string sLog;
    ConnectionResult res;
    sLog = test::captureStdout([&] { res = open(",\"log\":\"15\""); });
    ASSERT_TRUE(res.err.ok()) << res.err.text() << ::testing::PrintToString(m_servers->asProblems);
    ASSERT_TRUE(res.con);
    norvexConnection& con = *res.con;
    EXPECT_TRUE(con.m_bLoggedOn);
    EXPECT_EQ(m_record->problems(), std::vector<std::string>{});
    EXPECT_EQ(m_servers->asProblems, std::vector<std::string>{});
    // Two client tokens: the first with the trailer, the key token.
    const auto tokens = m_record->clientTokens();
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_TRUE(std::equal(testpeer::peerQv2Trailer().rbegin(), testpeer::peerQv2Trailer().rend(),
                           tokens[0].rbegin()));
    EXPECT_EQ(m_record->credentials(), "\"alice\",\"" + PASSWORD + "\"");
    // The logon request arrived wrapped.
    auto connects = m_peer->messagesOfKind(testpeer::PEER_KIND_CONNECT);
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_TRUE(connects[0].bWrapped);
    // At the full mask the password never shows, in clear or as hex.
    EXPECT_NE(sLog.find("NORVAGSS"), std::string::npos);
    EXPECT_EQ(sLog.find(PASSWORD), std::string::npos);
    EXPECT_EQ(sLog.find("51 76 32 2d 53 65"), std::string::npos);

    // A request wrapped by the client, answered wrapped by the server.
    std::shared_ptr<PeerQv2> server;
    {
        std::lock_guard<std::mutex> lock(m_servers->mutex);
        ASSERT_EQ(m_servers->map.size(), 1u);
        server = m_servers->map.begin()->second;
    }
    auto servers = m_servers;
    m_peer->setHandler(
        MESSAGE_KIND_START, [server, servers](PeerConnection& c, const PeerMessage& m) {
            Bytes clear;
            if (!m.bWrapped) {
                servers->problem("Start arrived clear");
                return testpeer::Reply::close();
            }
            uint32_t uQop = 0;
            const std::string s = server->unwrap(std::span<const uint8_t>(m.abyMessage).subspan(24),
                                                 clear, nullptr, &uQop);
            if (!s.empty()) {
                servers->problem(s);
                return testpeer::Reply::close();
            }
            // The request number is read from the unwrapped header: the protected
            // form carries the token length where the clear form has the number.
            Bytes abyClearMsg(m.abyMessage.begin(), m.abyMessage.begin() + 24);
            abyClearMsg.insert(abyClearMsg.end(), clear.begin(), clear.end());
            abyClearMsg[1] &= 0x7F;
            const PeerMessage mClear = testpeer::parsePeerMessage(std::move(abyClearMsg));
            const Bytes reply = c.response(mClear, {testpeer::peerSuccessParcel(1, 3, 0, 1),
                                                    testpeer::peerEndRequestParcel()});
            return testpeer::Reply::send(wrappedResponse(*server, uQop, reply));
        });
    con.m_uSecurityRequired = 1;
    const Bytes sql = {'S', 'E', 'L', 'E', 'C', 'T', ' ', '1'};
    const Bytes parcel = makeParcel(1, {sql});
    for (int n = 0; n < 3; ++n) {
        ExchangeResult r =
            sendAndReceive(con, makeMessage(con, MESSAGE_CLASS_REQUEST, MESSAGE_KIND_START,
                                            MESSAGE_NEXT_REQUEST_NUMBER, {parcel}));
        ASSERT_TRUE(r.err.ok()) << r.err.text();
        EXPECT_EQ(r.abyResponseMsg[1], 2);
        Error err = processMessageSuccessOrError(con, r.abyResponseMsg, true);
        EXPECT_TRUE(err.ok()) << err.text();
    }
    EXPECT_EQ(m_servers->asProblems, std::vector<std::string>{});
    EXPECT_TRUE(con.Close().ok());
    EXPECT_EQ(m_record->logoffs(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Capabilities, Qv2LogonE2E,
    ::testing::Values(std::make_pair(0x15u, false), std::make_pair(0x15u, true),
                      std::make_pair(0x14u, false), std::make_pair(0x14u, true),
                      std::make_pair(0x05u, false), std::make_pair(0x05u, true)));

}  // namespace
}  // namespace norvex
