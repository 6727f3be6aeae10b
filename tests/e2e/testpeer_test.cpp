// The test peer itself: it must serve for hours and fail tests, not stall
// them. Finished connections are reaped, a length field alone allocates
// nothing, stop() ends whatever the connections are doing, and messages are
// recorded only when a test asks for it.
#include "TestPeer.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "support/Eventually.h"
#include "wire_support.h"

namespace norvex {
namespace {

using testpeer::Bytes;
using testpeer::PeerConnection;
using testpeer::PeerMessage;
using testpeer::Reply;
using testpeer::TestPeer;
using namespace std::chrono_literals;

size_t openDescriptors() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

// The process's peak resident size in KiB.
size_t peakResidentKiB() {
    std::ifstream f("/proc/self/status");
    std::string sLine;
    while (std::getline(f, sLine)) {
        if (sLine.rfind("VmHWM:", 0) == 0) return std::stoul(sLine.substr(6));
    }
    return 0;
}

using test::eventually;

Bytes startMessage() {
    testpeer::PeerHeader h;
    h.uClass = 1;
    h.uKind = 5;
    h.uRequestNumber = 1;
    return testpeer::peerMessage(h, {testpeer::peerEndRequestParcel()});
}

std::unique_ptr<TestPeer> startPeer(bool bRecord = false) {
    TestPeer::Options o;
    o.bRecordMessages = bRecord;
    auto p = TestPeer::start(o);
    EXPECT_TRUE(p.ok()) << p.error().text();
    return p.ok() ? std::move(p).value() : nullptr;
}

}  // namespace

TEST(TestPeerItself, FinishedConnectionsAreReaped) {
    auto peer = startPeer();
    ASSERT_TRUE(peer);
    const size_t nBaseline = openDescriptors();
    for (int i = 0; i < 40; ++i) {
        auto s = i % 2 ? testing::dialWebSocket(*peer) : testing::dialPlain(*peer);
        ASSERT_TRUE(s.ok()) << s.error().text();
        ASSERT_TRUE((*s)->close().ok());
    }
    // Client and peer share this process: a connection the peer still holds
    // shows as a descriptor here. Every connection served (a plain one may
    // still wait to be accepted), then none held; the reaper closes the
    // descriptors of those it took just after it lets them go.
    EXPECT_TRUE(eventually([&] {
        return peer->connectionCount() == 40 && peer->liveConnectionCount() == 0;
    })) << peer->connectionCount()
        << " connections served, " << peer->liveConnectionCount() << " still held";
    size_t nOpen = 0;
    EXPECT_TRUE(eventually([&] { return (nOpen = openDescriptors()) <= nBaseline + 2; }))
        << nOpen << " descriptors, " << nBaseline << " before the connections";
}

TEST(TestPeerItself, AHeaderAloneAllocatesNothing) {
    auto peer = startPeer();
    ASSERT_TRUE(peer);
    const size_t uPeakBefore = peakResidentKiB();
    for (bool bTLS : {false, true}) {
        auto s = bTLS ? testing::dialWebSocket(*peer) : testing::dialPlain(*peer);
        ASSERT_TRUE(s.ok()) << s.error().text();
        Bytes aby = startMessage();
        aby.resize(52);
        // Body length 0xFFFFFFFF: high half at 3-4, low half at 8-9.
        aby[3] = aby[4] = aby[8] = aby[9] = 0xFF;
        if (bTLS) {
            // A frame that announces 2 GiB, the most the peer accepts.
            Bytes abyFrame = {0x82, 127, 0, 0, 0, 0, 0x80, 0, 0, 0};
            aby.insert(aby.begin(), abyFrame.begin(), abyFrame.end());
        }
        const size_t nStepsBefore = peer->bodyStepCount();
        ASSERT_TRUE((*s)->write(aby).ok());
        // Once the peer has made room for the body's first step, it waits
        // for the rest; nothing big may have been allocated.
        EXPECT_TRUE(eventually([&] { return peer->bodyStepCount() > nStepsBefore; }));
        ASSERT_TRUE((*s)->close().ok());
    }
    EXPECT_TRUE(eventually([&] { return peer->liveConnectionCount() == 0; }));
    EXPECT_LT(peakResidentKiB(), uPeakBefore + 256 * 1024) << "KiB at peak";
}

TEST(TestPeerItself, StopEndsEveryConnectionState) {
    auto peer = startPeer();
    ASSERT_TRUE(peer);
    std::atomic<int> nAnswered{0};
    peer->setHandler(5, [&](PeerConnection& c, const PeerMessage& m) {
        // A reply far bigger than socket buffers, to a client that never reads.
        Reply r = Reply::send(c.response(m, {testpeer::peerParcel(71, Bytes(16 << 20, 1), true)}));
        if (nAnswered++ == 1) r.durDelay = 1h;  // the second one waits instead
        r.bDropOnNewMessage = false;
        return r;
    });
    std::vector<std::shared_ptr<Socket>> sockets;
    for (bool bTLS : {false, true}) {
        for (int nState = 0; nState < 4; ++nState) {
            auto s = bTLS ? testing::dialWebSocket(*peer) : testing::dialPlain(*peer);
            ASSERT_TRUE(s.ok()) << s.error().text();
            Bytes aby = startMessage();
            if (bTLS) aby = testpeer::peerFrame(aby);
            if (nState == 1) aby.resize(10);  // part of a header
            if (nState == 2) aby.clear();     // nothing at all
            if (!aby.empty()) {
                ASSERT_TRUE((*s)->write(aby).ok());
            }
            sockets.push_back(*s);
        }
    }
    // A TLS client that never sends its hello.
    auto raw = dialTCP("127.0.0.1", peer->tlsPort(), 5000ms);
    ASSERT_TRUE(raw.ok());
    sockets.push_back(*raw);
    // Every connection reached its state: accepted, and the first reply under way.
    EXPECT_TRUE(eventually([&] { return peer->liveConnectionCount() == sockets.size(); }));
    EXPECT_TRUE(eventually([&] { return nAnswered >= 2; }));
    auto stopped = std::async(std::launch::async, [&] { peer->stop(); });
    const bool bStopped = stopped.wait_for(test::EVENT_BOUND) == std::future_status::ready;
    EXPECT_TRUE(bStopped) << "stop() did not return";
    for (auto& s : sockets) (void)s->close();
    if (!bStopped) std::abort();  // a peer that cannot stop would hang the suite
}

TEST(TestPeerItself, RecordsOnlyWhenAsked) {
    for (bool bRecord : {false, true}) {
        auto peer = startPeer(bRecord);
        ASSERT_TRUE(peer);
        for (bool bTLS : {false, true}) {
            auto s = bTLS ? testing::dialWebSocket(*peer) : testing::dialPlain(*peer);
            ASSERT_TRUE(s.ok()) << s.error().text();
            const Bytes aby = startMessage();
            ASSERT_TRUE((*s)->write(bTLS ? testpeer::peerFrame(aby) : aby).ok());
            uint8_t abyReply[52];
            ASSERT_TRUE((*s)->setReadDeadline(std::chrono::steady_clock::now() + 10s).ok());
            ASSERT_TRUE((*s)->read(abyReply).ok());
        }
        EXPECT_EQ(peer->messages().size(), bRecord ? 2u : 0u);
        EXPECT_EQ(peer->upgradeRequests().size(), bRecord ? 1u : 0u);
    }
}

}  // namespace norvex
