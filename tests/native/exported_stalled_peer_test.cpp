// A server that stops reading or never answers, through the exported
// functions: a request whose bytes the server no longer reads ends at the
// request's time-out or its cancel, and closing a connection whose server
// never answers the Logoff ends at the connection's bound, freeing it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "PeerLogon.h"
#include "PeerQv2Logon.h"
#include "exported_support.h"
#include "norvexsql.h"
#include "support/Eventually.h"

using namespace std::chrono_literals;

namespace {

namespace tp = norvex::testpeer;
using norvex::test::lib;
using norvex::test::take;

// Far above the time-outs the tests set (1 and 2 s).
constexpr auto STALL_WAIT_BOUND = 60s;

std::string stalledRequestText(const tp::PeerMessage& m) {
    const auto* p = m.findParcel(69);
    return p ? std::string(p->abyData.begin(), p->abyData.end()) : std::string();
}

// The bytes that sockets connected to uPort have queued and not yet seen
// acknowledged, from the kernel's table of TCP sockets (the peer listens on
// 127.0.0.1).
size_t queuedTowards(uint16_t uPort) {
    size_t n = 0;
    FILE* f = std::fopen("/proc/net/tcp", "r");
    if (!f) return 0;
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
        char szLocal[64], szRemote[64];
        unsigned uState = 0;
        unsigned long uTx = 0, uRx = 0;
        if (std::sscanf(line, " %*u: %63s %63s %x %lx:%lx", szLocal, szRemote, &uState, &uTx,
                        &uRx) != 5)
            continue;
        const char* pColon = std::strrchr(szRemote, ':');
        if (pColon && std::strtoul(pColon + 1, nullptr, 16) == uPort) n += uTx;
    }
    std::fclose(f);
    return n;
}

class ExportedStalledPeer : public norvex::test::ExportedPeerTest {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ExportedPeerTest::SetUp());
        tp::installQv2Logon(*m_peer.peer, "stall", "stall-pw");
    }

    // A logged-on connection; sRequestTimeout empty: none.
    unsigned long long connect(const std::string& sRequestTimeout) {
        norvex::test::ConParamsJson p =
            norvex::test::ConParamsJson::plain(m_peer.peer->plainPort()).user("stall", "stall-pw");
        if (!sRequestTimeout.empty()) p.set("request_timeout", sRequestTimeout);
        return norvex::test::connectWith(p.text());
    }

    static std::string closeConnection(unsigned long long uConn) {
        char* pcError = nullptr;
        LIBFN(goCloseConnection)(0, uConn, &pcError);
        return take(pcError);
    }

    // The request whose text is sText is answered, and then its connection
    // is no longer read: the last byte of the reply (one past the answer) is
    // held back until the peer stops.
    void stallAfter(const std::string& sText) {
        m_peer.peer->setHandler(tp::PEER_KIND_START,
                                [inner = m_peer.sql->startHandler(), sText](
                                    tp::PeerConnection& pc, const tp::PeerMessage& m) {
                                    tp::Reply r = inner(pc, m);
                                    if (stalledRequestText(m) != sText) return r;
                                    size_t uAnswer = 0;
                                    for (const auto& aby : r.aabyMessages) uAnswer += aby.size();
                                    r.aabyMessages.push_back({0});
                                    r.uFirstChunkSize = uAnswer;
                                    r.durChunkPause = std::chrono::hours(1);
                                    return r;
                                });
    }

    // The call's outcome once it returned; one that does not return within
    // the bound fails the test, and stopping the peer ends it.
    template <class T>
    T finish(std::future<T>& call) {
        if (call.wait_for(STALL_WAIT_BOUND) != std::future_status::ready) {
            ADD_FAILURE() << "the call did not end";
            m_peer.peer->stop();
        }
        return call.get();
    }
};

}  // namespace

// A request far larger than the sockets between client and server buffer,
// sent after the server stopped reading: its write ends at the request's
// time-out (531) or its cancel (530), and the connection, whose stream was
// cut in the middle of a message, is given up.
TEST_F(ExportedStalledPeer, AWriteTheServerDoesNotReadEndsAtTheTimeoutOrCancel) {
    struct Case {
        const char* sName;
        bool bCancel;
        const char* sError;
    };
    const Case aCases[] = {
        {"request time-out", false, "[Error 531]"},
        {"cancel", true, "[Error 530]"},
    };
    const std::string sLarge = "SELECT 1 /*" + std::string(size_t(24) << 20, 'x') + "*/";
    int nStall = 0;
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        // A slow build can spend a short time-out on building the 24 MB request,
        // before its first byte is written; the connection is then rightly
        // kept. The time-out doubles until the write was under way when it
        // expired, which is what this case is about.
        bool bWriteBegan = false;
        for (int nTimeout = 2; !bWriteBegan && nTimeout <= 64; nTimeout *= 2) {
            SCOPED_TRACE("request_timeout " + std::to_string(nTimeout));
            const std::string sStall = "CREATE TABLE s" + std::to_string(++nStall) + " (i INTEGER)";
            stallAfter(sStall);
            const unsigned long long uConn = connect(c.bCancel ? "" : std::to_string(nTimeout));
            ASSERT_NE(uConn, 0u);
            const auto [sStalled, uStalled] = norvex::test::createRows(uConn, sStall);
            ASSERT_EQ(sStalled, "");
            char* pcError = nullptr;
            LIBFN(goCloseRows)(0, uStalled, &pcError);
            ASSERT_EQ(pcError, nullptr) << take(pcError);
            // Earlier cases' sockets may still hold what they queued.
            const size_t uQueuedBefore = queuedTowards(m_peer.peer->plainPort());
            // The request is being written: megabytes of it wait in the
            // client's socket for the server to read them.
            auto writing = [&] {
                return queuedTowards(m_peer.peer->plainPort()) > uQueuedBefore + (size_t(1) << 20);
            };
            auto request = std::async(std::launch::async,
                                      [&] { return norvex::test::createRows(uConn, sLarge); });
            if (c.bCancel) {
                EXPECT_TRUE(norvex::test::eventually(writing));
                bWriteBegan = true;
                LIBFN(goCancelRequest)(0, uConn, &pcError);
                EXPECT_EQ(pcError, nullptr) << take(pcError);
            } else {
                // Watched until the call returns (or the write shows).
                const auto deadline = std::chrono::steady_clock::now() + STALL_WAIT_BOUND;
                while (!bWriteBegan && std::chrono::steady_clock::now() < deadline &&
                       request.wait_for(10ms) != std::future_status::ready) {
                    bWriteBegan = writing();
                }
            }
            const std::string sError = finish(request).first;
            EXPECT_NE(sError.find(c.sError), std::string::npos) << sError.substr(0, 800);
            if (bWriteBegan) {
                const auto [sNext, uNext] = norvex::test::createRows(uConn, "SELECT 1");
                EXPECT_NE(sNext.substr(0, sNext.find('\n')).find("Connection is closed"),
                          std::string::npos)
                    << sNext.substr(0, 800);
            }
            auto closing = std::async(std::launch::async, [&] { return closeConnection(uConn); });
            (void)finish(closing);
        }
        EXPECT_TRUE(bWriteBegan) << "the request's write never began within its time-out";
    }
}

// A server that never answers the Logoff: the close ends at the connection's
// request time-out with the missing reply as its error, the socket closed
// and the handle gone.
TEST_F(ExportedStalledPeer, CloseEndsWhenTheLogoffIsNeverAnswered) {
    m_peer.peer->setHandler(tp::PEER_KIND_LOGOFF, [](tp::PeerConnection&, const tp::PeerMessage&) {
        return tp::Reply::none();
    });
    const unsigned long long uConn = connect("1");
    ASSERT_NE(uConn, 0u);
    const size_t nOpen = m_peer.peer->liveConnectionCount();
    auto closing = std::async(std::launch::async, [&] { return closeConnection(uConn); });
    const std::string sError = finish(closing);
    EXPECT_EQ(m_peer.peer->messagesOfKind(tp::PEER_KIND_LOGOFF).size(), 1u);
    EXPECT_NE(sError.find("i/o timeout"), std::string::npos) << sError.substr(0, 800);
    EXPECT_TRUE(
        norvex::test::eventually([&] { return m_peer.peer->liveConnectionCount() < nOpen; }));
    EXPECT_EQ(closeConnection(uConn),
              std::to_string(uConn) + " is not a valid connection pool handle");
}
