// A server that stops reading or never answers, through the exported
// functions: a request whose bytes the server no longer reads ends at the
// request's time-out or its cancel, a write waits on its own deadline and
// on none that an earlier exchange left behind, and every exchange without
// a request (the Logoff, the rows' Cancel) ends at the connection's bound,
// freeing it. A stall is the test peer's: it reads nothing more, or never
// answers a message, or takes the next message only after a while.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "PeerBulkExport.h"
#include "PeerBulkLoad.h"
#include "PeerConfig.h"
#include "PeerFlavors.h"
#include "PeerLogon.h"
#include "PeerQv2Logon.h"
#include "bulk/load/ParaLoadManager.h"
#include "exported_support.h"
#include "native/NatsideConnection.h"
#include "native/NatsideRows.h"
#include "native/Startup.h"
#include "norvexsql.h"
#include "session/results/NorvexRows.h"
#include "support/Eventually.h"
#include "support/PeerHold.h"
#include "support/TaggedRows.h"
#include "wire/WireProtocol.h"

using namespace std::chrono_literals;

namespace {

namespace tp = norvex::testpeer;
using norvex::test::closeConnection;
using norvex::test::lib;
using norvex::test::take;

// Far above the time-outs the tests set (1 and 2 s).
constexpr auto STALL_WAIT_BOUND = 60s;
// A request of 16 MiB written and answered: tens of seconds under a
// sanitizer on a loaded machine.
constexpr auto LARGE_REQUEST_BOUND = 600s;

// Requests whose header alone arrived, the peer having stopped reading:
// the client's write of each had begun.
size_t cutStartMessages(const tp::TestPeer& peer) {
    size_t n = 0;
    for (const auto& m : peer.messagesOfKind(tp::PEER_KIND_START)) n += m.bCut;
    return n;
}

// A wait ended by the request's time-out or by its cancel, and the error
// each gives.
struct InterruptCase {
    const char* sName;
    bool bCancel;
    const char* sError;
};
const InterruptCase INTERRUPT_CASES[] = {{"request time-out", false, "[Error 531]"},
                                         {"cancel", true, "[Error 530]"}};

std::string stalledRequestText(const tp::PeerMessage& m) {
    const auto* p = m.findParcel(69);
    return p ? std::string(p->abyData.begin(), p->abyData.end()) : std::string();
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

    // The request whose text is sText is answered, and then its connection
    // is no longer read.
    void stallAfter(const std::string& sText) {
        m_peer.peer->setHandler(tp::PEER_KIND_START,
                                [inner = m_peer.sql->startHandler(), sText](
                                    tp::PeerConnection& pc, const tp::PeerMessage& m) {
                                    tp::Reply r = inner(pc, m);
                                    r.bStopReading = stalledRequestText(m) == sText;
                                    return r;
                                });
    }

    size_t cutMessages() const { return cutStartMessages(*m_peer.peer); }

    // The call's outcome once it returned; one that does not return within
    // the bound fails the test, and stopping the peer ends it.
    template <class T>
    T finish(std::future<T>& call, std::chrono::seconds bound = STALL_WAIT_BOUND) {
        if (call.wait_for(bound) != std::future_status::ready) {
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
    const std::string sLarge = "SELECT 1 /*" + std::string(size_t(16) << 20, 'x') + "*/";
    int nStall = 0;
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        const std::string sStall = "CREATE TABLE s" + std::to_string(++nStall) + " (i INTEGER)";
        stallAfter(sStall);
        const unsigned long long uConn = connect(c.bCancel ? "" : "4");
        ASSERT_NE(uConn, 0u);
        const auto [sStalled, uStalled] = norvex::test::createRows(uConn, sStall);
        ASSERT_EQ(sStalled, "");
        char* pcError = nullptr;
        LIBFN(goCloseRows)(0, uStalled, &pcError);
        ASSERT_EQ(pcError, nullptr) << take(pcError);
        const size_t nCutBefore = cutMessages();
        const auto writeBegan = [&] { return cutMessages() > nCutBefore; };
        auto request =
            std::async(std::launch::async, [&] { return norvex::test::createRows(uConn, sLarge); });
        if (c.bCancel) {
            EXPECT_TRUE(norvex::test::eventually(writeBegan));
            LIBFN(goCancelRequest)(0, uConn, &pcError);
            EXPECT_EQ(pcError, nullptr) << take(pcError);
        }
        const std::string sError = finish(request).first;
        EXPECT_NE(sError.find(c.sError), std::string::npos) << sError.substr(0, 800);
        // The time-out bounds the write only once the request is built.
        ASSERT_TRUE(writeBegan()) << "the request's write never began within its time-out";
        const auto [sNext, uNext] = norvex::test::createRows(uConn, "SELECT 1");
        EXPECT_NE(sNext.substr(0, sNext.find('\n')).find("Connection is closed"), std::string::npos)
            << sNext.substr(0, 800);
        auto closing = std::async(std::launch::async, [&] { return closeConnection(uConn); });
        (void)finish(closing);
    }
}

// No exchange leaves a write deadline behind for the next request on its
// connection: a receive or a request cut by a cancel (answered by its
// Abort), a reply whose body a cancel met, nor a logon bounded by its own
// time-out. The next request, far
// larger than the sockets buffer, is written whole while the server, slow
// to take it, lets any such deadline pass first; the connection has no
// request time-out, so only a deadline left behind could end the write.
TEST_F(ExportedStalledPeer, AWriteWaitsOnItsOwnDeadlineNotOneLeftBehind) {
    enum class Before { CancelledReceive, CancelledRequest, CancelledMidBody, BoundedLogon };
    struct Case {
        const char* sName;
        Before before;
    };
    const Case aCases[] = {
        {"a receive cut by a cancel", Before::CancelledReceive},
        {"a request cut by a cancel, and its Abort", Before::CancelledRequest},
        {"a reply whose body a cancel met", Before::CancelledMidBody},
        {"a logon bounded by its own time-out", Before::BoundedLogon},
    };
    // Longer than any bound that came before (the logon's 1 s, the Abort's
    // grace of 2 s), counted from after it began.
    constexpr auto SLOW_TO_READ = std::chrono::milliseconds(3000);
    m_peer.peer->setHandler(norvex::MESSAGE_KIND_ABORT, [SLOW_TO_READ](tp::PeerConnection& pc,
                                                                       const tp::PeerMessage& m) {
        tp::Reply r = tp::Reply::send(pc.response(m, {tp::peerSuccessParcel(1, 0, 0, 0)}));
        r.durPauseReading = SLOW_TO_READ;
        return r;
    });
    const std::string sLarge = "SELECT 3 AS n /*" + std::string(size_t(16) << 20, 'x') + "*/";
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        norvex::test::PeerHold hold(STALL_WAIT_BOUND);
        m_peer.peer->setHandler(
            tp::PEER_KIND_START, [inner = m_peer.sql->startHandler(), c, SLOW_TO_READ, &hold](
                                     tp::PeerConnection& pc, const tp::PeerMessage& m) {
                if (stalledRequestText(m) != "SELECT 2") return inner(pc, m);
                if (c.before == Before::CancelledRequest) {
                    tp::Reply r;  // dropped when the Abort arrives
                    r.durDelay = std::chrono::hours(1);
                    return r;
                }
                tp::Reply r = inner(pc, m);
                r.durPauseReading = SLOW_TO_READ;
                if (c.before == Before::CancelledMidBody) {
                    // Halfway through the body.
                    r.uHoldAfterBytes = 52 + (r.aabyMessages[0].size() - 52) / 2;
                    r.hold = hold.hook();
                }
                return r;
            });
        norvex::test::ConParamsJson p =
            norvex::test::ConParamsJson::plain(m_peer.peer->plainPort()).user("stall", "stall-pw");
        if (c.before == Before::BoundedLogon) p.set("logon_timeout", "1");
        const unsigned long long uConn = norvex::test::connectWith(p.text());
        ASSERT_NE(uConn, 0u);
        char* pcError = nullptr;
        const auto cancelUntilReturned =
            [&](std::future<std::pair<std::string, unsigned long long>>& call) {
                // A cancel made before the call took the connection's context
                // ends nothing: a later one does.
                while (call.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
                    LIBFN(goCancelRequest)(0, uConn, &pcError);
                    EXPECT_EQ(pcError, nullptr) << take(pcError);
                }
                return call.get().first;
            };
        switch (c.before) {
            case Before::CancelledReceive: {
                // Reads a response that never comes; a cancel that came before
                // the read began cut nothing, and the receive is tried again.
                std::string sCut;
                for (int n = 0; n < 100 && sCut.find("i/o timeout") == std::string::npos; ++n) {
                    auto receive = std::async(std::launch::async, [&] {
                        return norvex::test::createRows(
                            uConn, "{fn norvex_provide(request_scope_receive_only)}");
                    });
                    sCut = cancelUntilReturned(receive);
                    ASSERT_NE(sCut.find("[Error 530]"), std::string::npos) << sCut.substr(0, 800);
                }
                ASSERT_NE(sCut.find("i/o timeout"), std::string::npos) << "no cancel cut the read";
                break;
            }
            case Before::CancelledRequest: {
                const size_t nStarts = m_peer.peer->messagesOfKind(tp::PEER_KIND_START).size();
                auto request = std::async(std::launch::async, [&] {
                    return norvex::test::createRows(uConn, "SELECT 2");
                });
                EXPECT_TRUE(norvex::test::eventually([&] {
                    return m_peer.peer->messagesOfKind(tp::PEER_KIND_START).size() > nStarts;
                }));
                const std::string sCut = cancelUntilReturned(request);
                ASSERT_NE(sCut.find("[Error 530]"), std::string::npos) << sCut.substr(0, 800);
                break;
            }
            case Before::CancelledMidBody: {
                // The rest of the body comes at once, within the grace the
                // cancel left it: the reply is the request's answer.
                auto request = std::async(std::launch::async, [&] {
                    return norvex::test::createRows(uConn, "SELECT 2");
                });
                ASSERT_TRUE(hold.reached());
                ASSERT_GT(hold.bytesLeft(), 0u);
                LIBFN(goCancelRequest)(0, uConn, &pcError);
                EXPECT_EQ(pcError, nullptr) << take(pcError);
                hold.release();
                const auto [sError, uRows] = finish(request);
                ASSERT_EQ(sError.substr(0, 800), "");
                LIBFN(goCloseRows)(0, uRows, &pcError);
                ASSERT_EQ(pcError, nullptr) << take(pcError);
                break;
            }
            case Before::BoundedLogon: {
                const auto [sError, uRows] = norvex::test::createRows(uConn, "SELECT 2");
                ASSERT_EQ(sError, "");
                LIBFN(goCloseRows)(0, uRows, &pcError);
                ASSERT_EQ(pcError, nullptr) << take(pcError);
                break;
            }
        }
        auto next =
            std::async(std::launch::async, [&] { return norvex::test::createRows(uConn, sLarge); });
        // A deadline left behind shows as the write's error, not as a hang:
        // the bound only ends a call that hangs, and is far above what
        // writing and answering the large request takes even under a
        // sanitizer on a loaded machine.
        const auto [sError, uRows] = finish(next, LARGE_REQUEST_BOUND);
        EXPECT_EQ(sError.substr(0, 800), "");
        LIBFN(goCloseRows)(0, uRows, &pcError);
        EXPECT_EQ(pcError, nullptr) << take(pcError);
        EXPECT_EQ(closeConnection(uConn), "");
    }
}

// A server that never answers the Logoff: the close ends at the Logoff's
// bound (the connection's request time-out when set, else its logon
// time-out) with the missing reply as its error, the socket closed and the
// handle gone.
TEST_F(ExportedStalledPeer, CloseEndsWhenTheLogoffIsNeverAnswered) {
    m_peer.peer->setHandler(tp::PEER_KIND_LOGOFF, [](tp::PeerConnection&, const tp::PeerMessage&) {
        return tp::Reply::none();
    });
    struct Case {
        const char* sName;
        const char* sRequestTimeout;  // empty: none
        const char* sLogonTimeout;    // empty: none
    };
    const Case aCases[] = {
        {"request_timeout", "1", ""},
        {"logon_timeout", "", "1"},
        // A logon time-out of an hour bounds the logon only.
        {"request_timeout before logon_timeout", "1", "3600"},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        norvex::test::ConParamsJson p =
            norvex::test::ConParamsJson::plain(m_peer.peer->plainPort()).user("stall", "stall-pw");
        if (*c.sRequestTimeout) p.set("request_timeout", c.sRequestTimeout);
        if (*c.sLogonTimeout) p.set("logon_timeout", c.sLogonTimeout);
        const unsigned long long uConn = norvex::test::connectWith(p.text());
        ASSERT_NE(uConn, 0u);
        const size_t nLogoffs = m_peer.peer->messagesOfKind(tp::PEER_KIND_LOGOFF).size();
        const size_t nOpen = m_peer.peer->liveConnectionCount();
        auto closing = std::async(std::launch::async, [&] { return closeConnection(uConn); });
        const std::string sError = finish(closing);
        EXPECT_EQ(m_peer.peer->messagesOfKind(tp::PEER_KIND_LOGOFF).size(), nLogoffs + 1);
        EXPECT_NE(sError.find("i/o timeout"), std::string::npos) << sError.substr(0, 800);
        EXPECT_TRUE(
            norvex::test::eventually([&] { return m_peer.peer->liveConnectionCount() < nOpen; }));
        EXPECT_EQ(closeConnection(uConn),
                  std::to_string(uConn) + " is not a valid connection pool handle");
    }
}

// A server that stops answering: a ping in each family ends at the
// connection's Logoff bound (request_timeout when set, else logon_timeout)
// and reports 0, though goCancelRequest cannot reach it.
TEST_F(ExportedStalledPeer, APingOfAServerThatStopsAnsweringEndsAtTheLogoffBound) {
    using Ping = std::function<int(unsigned long long)>;
    // The go and jsgo families share one signature.
    const auto pingOf = [](void (*fn)(unsigned long long, unsigned long long, int*)) -> Ping {
        return [fn](unsigned long long uConn) {
            int nStatus = -1;
            fn(0, uConn, &nStatus);
            return nStatus;
        };
    };
    const Ping rgoPing = [](unsigned long long uConn) {
        unsigned long long uLog = 0, uHandle = uConn;
        int nStatus = -1;
        LIBFN(rgoPingConnection)(&uLog, &uHandle, &nStatus);
        return nStatus;
    };
    struct Case {
        const char* sName;
        const char* sBoundKey;  // the parameter that bounds the ping, set to 1 s
        Ping ping;
    };
    const Case aCases[] = {
        {"goPingConnection, logon_timeout", "logon_timeout", pingOf(&LIBFN(goPingConnection))},
        {"jsgoPingConnection, logon_timeout", "logon_timeout", pingOf(&LIBFN(jsgoPingConnection))},
        {"rgoPingConnection, logon_timeout", "logon_timeout", rgoPing},
        {"goPingConnection, request_timeout", "request_timeout", pingOf(&LIBFN(goPingConnection))},
    };
    // Every connection logs on before the server falls silent at the first ping.
    std::vector<unsigned long long> auConns;
    for (const Case& c : aCases) {
        norvex::test::ConParamsJson p =
            norvex::test::ConParamsJson::plain(m_peer.peer->plainPort()).user("stall", "stall-pw");
        p.set(c.sBoundKey, "1");
        if (std::string(c.sBoundKey) == "request_timeout") p.set("logon_timeout", "3600");
        auConns.push_back(norvex::test::connectWith(p.text()));
        ASSERT_NE(auConns.back(), 0u) << c.sName;
        EXPECT_EQ(c.ping(auConns.back()), 1) << c.sName;
    }
    m_peer.peer->stopAnsweringAt([](const tp::PeerConnection&, const tp::PeerMessage& m) {
        return m.uKind == tp::PEER_KIND_START;
    });
    std::vector<std::future<int>> pings;
    for (size_t i = 0; i < std::size(aCases); ++i)
        pings.push_back(std::async(std::launch::async, aCases[i].ping, auConns[i]));
    for (size_t i = 0; i < std::size(aCases); ++i) {
        SCOPED_TRACE(aCases[i].sName);
        // A cancel does not end a ping: it still ends at its bound.
        char* pcError = nullptr;
        LIBFN(goCancelRequest)(0, auConns[i], &pcError);
        EXPECT_EQ(pcError, nullptr) << take(pcError);
        EXPECT_EQ(finish(pings[i]), 0);
    }
    for (unsigned long long uConn : auConns) {
        auto closing = std::async(std::launch::async, [&] { return closeConnection(uConn); });
        (void)finish(closing);
    }
}

// Closing rows whose request the server has not finished sends a Cancel; a
// server that reads it and never answers is given up at the request's
// time-out or when the connection's request is cancelled. The connection is
// given up with it: the Cancel's late answer would otherwise be read as the
// next request's, so the next request fails without reaching the server,
// and the connection then closes at once.
TEST_F(ExportedStalledPeer, ClosingRowsEndsWhenTheirCancelIsNeverAnswered) {
    std::string sInsert = "INSERT INTO c VALUES ";
    for (int i = 0; i < 2000; ++i) sInsert += (i ? ",(" : "(") + std::to_string(i) + ")";
    ASSERT_TRUE(m_peer.sql->exec("CREATE TABLE c (k INTEGER)").ok());
    ASSERT_TRUE(m_peer.sql->exec(sInsert).ok());
    m_peer.peer->setHandler(
        tp::PEER_KIND_CONTINUE,
        [](tp::PeerConnection&, const tp::PeerMessage&) { return tp::Reply::none(); });
    struct Case {
        const char* sName;
        bool bCancel;
    };
    for (const Case& c : {Case{"request time-out", false}, Case{"cancel", true}}) {
        SCOPED_TRACE(c.sName);
        norvex::test::ConParamsJson p =
            norvex::test::ConParamsJson::plain(m_peer.peer->plainPort()).user("stall", "stall-pw");
        p.set("max_message_body", "4000");
        if (!c.bCancel) p.set("request_timeout", "2");
        const unsigned long long uConn = norvex::test::connectWith(p.text());
        ASSERT_NE(uConn, 0u);
        const auto [sError, uRows] = norvex::test::createRows(uConn, "SELECT k FROM c");
        ASSERT_EQ(sError, "");
        const size_t nContinues = m_peer.peer->messagesOfKind(tp::PEER_KIND_CONTINUE).size();
        // A copy: clang 14 cannot capture a structured binding.
        auto closingRows = std::async(std::launch::async, [&, uRows = uRows] {
            char* pcError = nullptr;
            LIBFN(goCloseRows)(0, uRows, &pcError);
            return take(pcError);
        });
        if (c.bCancel) {
            EXPECT_TRUE(norvex::test::eventually([&] {
                return m_peer.peer->messagesOfKind(tp::PEER_KIND_CONTINUE).size() > nContinues;
            }));
            char* pcError = nullptr;
            LIBFN(goCancelRequest)(0, uConn, &pcError);
            EXPECT_EQ(pcError, nullptr) << take(pcError);
        }
        EXPECT_NE(finish(closingRows), "");
        const size_t nStarts = m_peer.peer->messagesOfKind(tp::PEER_KIND_START).size();
        const auto [sNext, uNext] = norvex::test::createRows(uConn, "SELECT 1");
        EXPECT_NE(sNext, "");
        EXPECT_EQ(m_peer.peer->messagesOfKind(tp::PEER_KIND_START).size(), nStarts);
        if (uNext) {
            char* pcError = nullptr;
            LIBFN(goCloseRows)(0, uNext, &pcError);
            (void)take(pcError);
        }
        auto closing = std::async(std::launch::async, [&] { return closeConnection(uConn); });
        (void)finish(closing);
    }
}

// Each piece of a CREATE PROCEDURE is exchanged under the request's
// context: a server that never answers is given up at the request's
// time-out (531) or its cancel (530).
TEST_F(ExportedStalledPeer, CreateProcedureEndsAtTheTimeoutOrCancel) {
    m_peer.peer->setHandler(tp::PEER_KIND_START, [](tp::PeerConnection&, const tp::PeerMessage&) {
        tp::Reply r;  // dropped when the Abort arrives
        r.durDelay = std::chrono::hours(1);
        return r;
    });
    for (const InterruptCase& c : INTERRUPT_CASES) {
        SCOPED_TRACE(c.sName);
        const unsigned long long uConn = connect(c.bCancel ? "" : "2");
        ASSERT_NE(uConn, 0u);
        const size_t nStarts = m_peer.peer->messagesOfKind(tp::PEER_KIND_START).size();
        auto request = std::async(std::launch::async, [&] {
            return norvex::test::createRows(uConn,
                                            "REPLACE PROCEDURE p () BEGIN DELETE FROM t; END;");
        });
        if (c.bCancel) {
            EXPECT_TRUE(norvex::test::eventually(
                [&] { return m_peer.peer->messagesOfKind(tp::PEER_KIND_START).size() > nStarts; }));
            char* pcError = nullptr;
            LIBFN(goCancelRequest)(0, uConn, &pcError);
            EXPECT_EQ(pcError, nullptr) << take(pcError);
        }
        const std::string sError = finish(request).first;
        EXPECT_NE(sError.find(c.sError), std::string::npos) << sError.substr(0, 800);
        auto closing = std::async(std::launch::async, [&] { return closeConnection(uConn); });
        (void)finish(closing);
    }
}

namespace {

// The peer with its bulk support, as the bulk tests start it: a table t to
// export and a table l to load.
class ExportedStalledBulk : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(lib(), nullptr) << ::dlerror();
        ASSERT_NO_FATAL_FAILURE(startPeer());
    }

    // A fresh peer (the one before is stopped), its tables filled.
    void startPeer() {
        if (m_peer) m_peer->stop();
        m_config.aabyParcels[0] = tp::exportConfigResponseParcel(8, false);
        norvex::test::PeerMode mode;
        mode.config = m_config;
        mode.sql = norvex::test::PeerMode::Sql::Opened;
        auto started = norvex::test::startTestPeer(mode);
        ASSERT_TRUE(started.ok()) << started.error().text();
        m_peer = std::move(started->peer);
        m_sql = std::move(started->sql);
        std::string s = "CREATE TABLE t (a INTEGER, b VARCHAR(20)); BEGIN; ";
        for (int i = 1; i <= 200; ++i)
            s += "INSERT INTO t VALUES (" + std::to_string(i) + ", 'v" + std::to_string(i) + "'); ";
        ASSERT_TRUE(m_sql->exec(s + "COMMIT; CREATE TABLE l (a VARCHAR(20), b INTEGER)").ok());
        auto bulk = tp::PeerBulkLoad::install(*m_peer, m_sql, "bulk", "bulk-pw");
        ASSERT_TRUE(bulk.ok()) << bulk.error().text();
        m_bulk = *bulk;
        tp::PeerExportOptions exp;
        exp.uRowsPerBlock = 50;
        m_export = tp::PeerBulkExport::install(*m_peer, m_bulk, exp);
    }

    unsigned long long connect(const std::string& sExtra) {
        return norvex::test::connectWith(norvex::test::ConParamsJson::plain(m_peer->plainPort())
                                             .user("bulk", "bulk-pw")
                                             .raw(sExtra)
                                             .text());
    }

    // Every connection opened from now on gets no answer to its Config
    // request: its logon stalls.
    void stallNewLogons() {
        m_peer->setHandler(
            tp::PEER_KIND_CONFIG,
            [inner = tp::configHandler(m_config), uFirst = m_peer->connectionCount()](
                tp::PeerConnection& pc, const tp::PeerMessage& m) {
                if (pc.uId > uFirst) return tp::Reply::none();
                return inner(pc, m);
            });
    }

    template <class T>
    T finish(std::future<T>& call, std::chrono::seconds bound = STALL_WAIT_BOUND) {
        if (call.wait_for(bound) != std::future_status::ready) {
            ADD_FAILURE() << "the call did not end";
            m_peer->stop();
        }
        return call.get();
    }

    tp::ConfigScenario m_config;
    std::unique_ptr<tp::TestPeer> m_peer;
    std::shared_ptr<tp::PeerSql> m_sql;
    std::shared_ptr<tp::PeerBulkLoad> m_bulk;
    std::shared_ptr<tp::PeerBulkExport> m_export;
};

std::vector<uint8_t> loadRows(int nCount) {
    std::vector<uint8_t> b;
    for (int i = 0; i < nCount; ++i) {
        norvex::test::putTaggedText(b, "v" + std::to_string(i));
        norvex::test::putTaggedInteger(b, uint32_t(i));
        b.push_back('Z');
    }
    b.push_back('Z');
    return b;
}

// A bulk load and a bulk export, as a host sends them.
struct BulkRequest {
    const char* sName;
    std::string sText;
    std::vector<uint8_t> abyBind;
};
std::vector<BulkRequest> loadAndExport() {
    return {
        {"load", "{fn norvex_require_paraload}INSERT INTO l (a, b) VALUES (?, ?)", loadRows(100)},
        {"export", "{fn norvex_require_paraexport}SELECT a, b FROM t ORDER BY a", {'Z'}},
    };
}

}  // namespace

// A bulk load or export whose sessions' logons the server never answers
// ends at the request's time-out (531) or its cancel (530): the sessions
// log on under the request's context.
TEST_F(ExportedStalledBulk, SessionLogonsEndAtTheTimeoutOrCancel) {
    struct Case {
        const char* sName;
        std::string sText;
        std::vector<uint8_t> abyBind;
        bool bCancel;
        const char* sError;
    };
    const std::string sLoad = "{fn norvex_require_paraload}INSERT INTO l (a, b) VALUES (?, ?)";
    const std::string sExport = "{fn norvex_require_paraexport}SELECT a, b FROM t ORDER BY a";
    const Case aCases[] = {
        {"load, request time-out", sLoad, loadRows(100), false, "[Error 531]"},
        {"load, cancel", sLoad, loadRows(100), true, "[Error 530]"},
        {"export, request time-out", sExport, {'Z'}, false, "[Error 531]"},
        {"export, cancel", sExport, {'Z'}, true, "[Error 530]"},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        const unsigned long long uConn = connect(
            c.bCancel ? ",\"sessions\":\"2\"" : ",\"sessions\":\"2\",\"request_timeout\":\"2\"");
        ASSERT_NE(uConn, 0u);
        const size_t nConfigs = m_peer->messagesOfKind(tp::PEER_KIND_CONFIG).size();
        stallNewLogons();
        auto request = std::async(std::launch::async, [&] {
            return norvex::test::createRows(uConn, c.sText, c.abyBind);
        });
        if (c.bCancel) {
            EXPECT_TRUE(norvex::test::eventually(
                [&] { return m_peer->messagesOfKind(tp::PEER_KIND_CONFIG).size() > nConfigs; }));
            char* pcError = nullptr;
            LIBFN(goCancelRequest)(0, uConn, &pcError);
            EXPECT_EQ(pcError, nullptr) << take(pcError);
        }
        const std::string sError = finish(request).first;
        EXPECT_NE(sError.find(c.sError), std::string::npos) << sError.substr(0, 800);
        m_peer->setHandler(tp::PEER_KIND_CONFIG, tp::configHandler(m_config));
        auto closing = std::async(std::launch::async, [&] { return closeConnection(uConn); });
        EXPECT_EQ(finish(closing), "");
    }
}

// A server that stops answering anything while a bulk load's or export's
// sessions log on, with no request time-out: after a cancel, the sessions
// already logged on are ended together within a short grace, not a Logoff
// bound each one after another.
TEST_F(ExportedStalledBulk, ACancelWhileSessionsLogOnEndsWithinAGrace) {
    // Far below two Logoff bounds (30 s each), far above the grace.
    constexpr auto CANCEL_BOUND = 15s;
    for (const BulkRequest& c : loadAndExport()) {
        SCOPED_TRACE(c.sName);
        const unsigned long long uConn = connect(",\"sessions\":\"3\"");
        ASSERT_NE(uConn, 0u);
        const size_t nConfigs = m_peer->messagesOfKind(tp::PEER_KIND_CONFIG).size();
        // Two sessions log on (the control session and one more); from the
        // third on the server answers nothing, Logoffs included.
        const size_t uFirst = m_peer->connectionCount();
        m_peer->setHandler(tp::PEER_KIND_CONFIG,
                           [inner = tp::configHandler(m_config), uFirst](tp::PeerConnection& pc,
                                                                         const tp::PeerMessage& m) {
                               if (pc.uId > uFirst + 2) return tp::Reply::none();
                               return inner(pc, m);
                           });
        m_peer->setHandler(
            tp::PEER_KIND_LOGOFF, [uFirst](tp::PeerConnection& pc, const tp::PeerMessage& m) {
                if (pc.uId > uFirst) return tp::Reply::none();
                return tp::Reply::send(pc.response(m, {tp::peerSuccessParcel(1, 0, 0, 0)}));
            });
        auto request = std::async(std::launch::async, [&] {
            return norvex::test::createRows(uConn, c.sText, c.abyBind);
        });
        EXPECT_TRUE(norvex::test::eventually(
            [&] { return m_peer->messagesOfKind(tp::PEER_KIND_CONFIG).size() > nConfigs + 2; }));
        char* pcError = nullptr;
        LIBFN(goCancelRequest)(0, uConn, &pcError);
        EXPECT_EQ(pcError, nullptr) << take(pcError);
        EXPECT_EQ(request.wait_for(CANCEL_BOUND), std::future_status::ready)
            << "the cancelled request waited for the Logoffs one after another";
        const std::string sError = finish(request).first;
        EXPECT_NE(sError.find("[Error 530]"), std::string::npos) << sError.substr(0, 800);
        m_peer->setHandler(tp::PEER_KIND_CONFIG, tp::configHandler(m_config));
        auto closing = std::async(std::launch::async, [&] { return closeConnection(uConn); });
        EXPECT_EQ(finish(closing), "");
    }
}

// A server that stops answering anything in the middle of a bulk load
// (its sessions sending rows) or of a bulk export (its sessions fetching
// blocks), its connections left open, with no request time-out: a cancel
// ends the request within a short grace, every wait of its clean-up (the
// sessions' Logoffs, the load's rollback from fresh sessions, their logons)
// sharing it, not a Logoff bound and a rollback bound one after another.
TEST_F(ExportedStalledBulk, ACancelMidCycleEndsWithinAGrace) {
    // Far below the Logoff bound (30 s) and the rollback's (60 s), twice the
    // clean-up's grace.
    constexpr auto CANCEL_BOUND = 10s;
    const auto isPartition = [](const tp::PeerConnection& pc, const char* sPartition) {
        const auto it = pc.mapState.find("partition");
        return it != pc.mapState.end() && it->second == sPartition;
    };
    const struct {
        const char* sName;
        std::string sText;
        std::vector<uint8_t> abyBind;
        // The server stops at the n-th request of this partition's sessions.
        const char* sPartition;
        size_t nStopAt;
    } aCases[] = {
        {"load", "{fn norvex_require_paraload}INSERT INTO l (a, b) VALUES (?, ?)", loadRows(3000),
         "PARALOAD", 4},
        {"export",
         "{fn norvex_require_paraexport}SELECT a, b FROM t ORDER BY a",
         {'Z'},
         "EXPORT",
         12},
    };
    bool bFirst = true;
    for (const auto& c : aCases) {
        SCOPED_TRACE(c.sName);
        if (!std::exchange(bFirst, false)) {
            ASSERT_NO_FATAL_FAILURE(startPeer());
        }
        tp::PeerExportOptions exp;
        exp.uRowsPerBlock = 5;
        m_export->setOptions(exp);
        const unsigned long long uConn =
            connect(",\"sessions\":\"3\",\"max_message_body\":\"4000\"");
        ASSERT_NE(uConn, 0u);
        auto nRequests = std::make_shared<std::atomic<size_t>>(0);
        m_peer->stopAnsweringAt(
            [&, nRequests](const tp::PeerConnection& pc, const tp::PeerMessage& m) {
                return m.uKind == tp::PEER_KIND_START && isPartition(pc, c.sPartition) &&
                       ++*nRequests >= c.nStopAt;
            });
        // The load is one call; the export's rows are fetched one call after
        // the other, until the fetch that the cancel ends.
        auto request = std::async(std::launch::async, [&] {
            auto [sError, uRows] = norvex::test::createRows(uConn, c.sText, c.abyBind);
            for (int n = 0; sError.empty() && uRows != 0 && n < 100000; ++n) {
                char* pcError = nullptr;
                int nRow = 0;
                void* pRow = nullptr;
                LIBFN(goFetchRow)(0, uRows, &pcError, &nRow, &pRow);
                sError = take(pcError);
                if (pRow) LIBFN(goFreePointer)(0, pRow);
                if (!pRow) break;
            }
            return sError;
        });
        ASSERT_TRUE(norvex::test::eventually([&] { return !m_peer->answering(); }));
        // A cancel that came between two fetches ends none: one comes until
        // the request returned, within the bound.
        const auto tCancel = std::chrono::steady_clock::now();
        do {
            char* pcError = nullptr;
            LIBFN(goCancelRequest)(0, uConn, &pcError);
            EXPECT_EQ(pcError, nullptr) << take(pcError);
        } while (request.wait_for(20ms) != std::future_status::ready &&
                 std::chrono::steady_clock::now() - tCancel < CANCEL_BOUND);
        const bool bEnded = request.wait_for(0s) == std::future_status::ready;
        // The stopped peer ends the request if the cancel did not.
        m_peer->stop();
        const std::string sError = request.get();
        EXPECT_TRUE(bEnded)
            << "the cancelled request waited for its clean-up's bounds one after another: "
            << sError.substr(0, 4000);
        EXPECT_NE(sError.find("[Error 530]"), std::string::npos) << sError.substr(0, 800);
        (void)closeConnection(uConn);
    }
}

// The same export, cancelled between two fetches while the server has
// stopped answering anything: the next fetch reports the cancel, and the
// export it ends gets only a short grace, not a Logoff bound (nor, without
// a request time-out, no bound at all).
TEST_F(ExportedStalledBulk, AnExportCancelledBetweenFetchesEndsWithinAGrace) {
    // Far below the Logoff bound (30 s), five times the Abort's grace.
    constexpr auto FETCH_BOUND = 10s;
    const unsigned long long uConn = connect(",\"sessions\":\"3\"");
    ASSERT_NE(uConn, 0u);
    const auto [sError, uRows] = norvex::test::createRows(
        uConn, "{fn norvex_require_paraexport}SELECT a, b FROM t ORDER BY a");
    ASSERT_EQ(sError, "");
    m_peer->stopAnsweringAt([](const tp::PeerConnection&, const tp::PeerMessage&) { return true; });
    char* pcError = nullptr;
    LIBFN(goCancelRequest)(0, uConn, &pcError);
    EXPECT_EQ(pcError, nullptr) << take(pcError);
    auto fetch = std::async(std::launch::async, [&, uRows = uRows] {
        char* pcError = nullptr;
        int nRow = 0;
        void* pRow = nullptr;
        LIBFN(goFetchRow)(0, uRows, &pcError, &nRow, &pRow);
        if (pRow) LIBFN(goFreePointer)(0, pRow);
        return take(pcError);
    });
    const bool bEnded = fetch.wait_for(FETCH_BOUND) == std::future_status::ready;
    // The stopped peer ends the fetch if the grace did not.
    m_peer->stop();
    const std::string sFetch = fetch.get();
    EXPECT_TRUE(bEnded) << "the cancelled export waited for its sessions' Logoff bound";
    EXPECT_NE(sFetch.find("[Error 530]"), std::string::npos) << sFetch.substr(0, 800);
    (void)closeConnection(uConn);
}

// An export whose sessions never answer their Logoff is torn down within
// the request's time-out, its sessions closed side by side, whether its rows
// or its connection are closed.
TEST_F(ExportedStalledBulk, ExportTeardownEndsWhenTheSessionsNeverAnswer) {
    for (const bool bCloseRows : {true, false}) {
        SCOPED_TRACE(bCloseRows ? "close rows" : "close connection");
        m_peer->setHandler(
            tp::PEER_KIND_LOGOFF, [](tp::PeerConnection& pc, const tp::PeerMessage& m) {
                if (!pc.mapState["partition"].empty()) return tp::Reply::none();
                return tp::Reply::send(pc.response(m, {tp::peerSuccessParcel(1, 0, 0, 0)}));
            });
        const unsigned long long uConn = connect(",\"sessions\":\"4\",\"request_timeout\":\"2\"");
        ASSERT_NE(uConn, 0u);
        const auto [sError, uRows] = norvex::test::createRows(
            uConn, "{fn norvex_require_paraexport}SELECT a, b FROM t ORDER BY a");
        ASSERT_EQ(sError, "");
        auto closing = std::async(std::launch::async, [&, uRows = uRows] {
            char* pcError = nullptr;
            if (bCloseRows)
                LIBFN(goCloseRows)(0, uRows, &pcError);
            else
                LIBFN(goCloseConnection)(0, uConn, &pcError);
            return take(pcError);
        });
        (void)finish(closing);
        if (bCloseRows) {
            auto closingConn =
                std::async(std::launch::async, [&] { return closeConnection(uConn); });
            (void)finish(closingConn);
        }
    }
}

// Closing a connection whose export is still open (three sessions), with a
// server that has stopped answering anything: the export's end, its
// sessions' Logoffs and the connection's own Logoff share one Logoff bound
// (here the logon time-out, no request time-out being set), not one each
// after the other, nor an end that waits for ever.
TEST_F(ExportedStalledBulk, ClosingAConnectionWithAnOpenExportTakesOneLogoffBound) {
    // The Logoff bound; the close may take one, not two.
    constexpr auto LOGOFF_BOUND = 8s;
    constexpr auto CLOSE_BOUND = 12s;
    const unsigned long long uConn = connect(",\"sessions\":\"3\",\"logon_timeout\":\"" +
                                             std::to_string(LOGOFF_BOUND.count()) + "\"");
    ASSERT_NE(uConn, 0u);
    const auto [sError, uRows] = norvex::test::createRows(
        uConn, "{fn norvex_require_paraexport}SELECT a, b FROM t ORDER BY a");
    ASSERT_EQ(sError, "");
    m_peer->stopAnsweringAt([](const tp::PeerConnection&, const tp::PeerMessage&) { return true; });
    auto closing = std::async(std::launch::async, [&] { return closeConnection(uConn); });
    EXPECT_EQ(closing.wait_for(CLOSE_BOUND), std::future_status::ready)
        << "the close waited for more than one Logoff bound";
    // The stopped peer ends the close if its bound did not.
    m_peer->stop();
    EXPECT_NE(closing.get(), "");
    EXPECT_EQ(closeConnection(uConn),
              std::to_string(uConn) + " is not a valid connection pool handle");
}

// A load session's server that stops reading after the first load request:
// the next request, larger than the sockets buffer, is written on a road
// that reads no answer first, and its write ends at the request's time-out
// (531) or its cancel (530).
TEST_F(ExportedStalledBulk, ALoadSessionThatStopsReadingEndsTheWrite) {
    ASSERT_TRUE(m_sql->exec("CREATE TABLE w (a VARCHAR(64000))").ok());
    m_peer->setHandler(tp::PEER_KIND_START, [inner = m_bulk->startHandler()](
                                                tp::PeerConnection& pc, const tp::PeerMessage& m) {
        tp::Reply r = inner(pc, m);
        r.bStopReading =
            pc.mapState["partition"] == "PARALOAD" && m.findParcel(tp::F_INDICDATA) != nullptr;
        return r;
    });
    // Rows of 16000 bytes: a request of 7000000 bytes holds about 430.
    std::vector<uint8_t> abyRows;
    for (int i = 0; i < 1000; ++i) {
        norvex::test::putTaggedText(abyRows, std::string(16000, char('a' + i % 26)));
        abyRows.push_back('Z');
    }
    abyRows.push_back('Z');
    // The time-out must pass only once the second request's write began:
    // the cancel goes first and shows how long the load takes to get there
    // on this machine, and the time-out is a few times that, 4 s at least.
    std::chrono::seconds timeout = 4s;
    for (const InterruptCase& c : {INTERRUPT_CASES[1], INTERRUPT_CASES[0]}) {
        SCOPED_TRACE(c.sName);
        const unsigned long long uConn = connect(
            std::string(",\"sessions\":\"1\",\"max_message_body\":\"7000000\"") +
            (c.bCancel ? "" : ",\"request_timeout\":\"" + std::to_string(timeout.count()) + "\""));
        ASSERT_NE(uConn, 0u);
        const auto cutMessages = [&] { return cutStartMessages(*m_peer); };
        const size_t nCutBefore = cutMessages();
        const auto tStart = std::chrono::steady_clock::now();
        auto request = std::async(std::launch::async, [&] {
            return norvex::test::createRows(
                uConn, "{fn norvex_require_paraload}INSERT INTO w (a) VALUES (?)", abyRows);
        });
        if (c.bCancel) {
            EXPECT_TRUE(norvex::test::eventually([&] { return cutMessages() > nCutBefore; }));
            timeout = std::max(timeout, std::chrono::ceil<std::chrono::seconds>(
                                            3 * (std::chrono::steady_clock::now() - tStart)));
            char* pcError = nullptr;
            LIBFN(goCancelRequest)(0, uConn, &pcError);
            EXPECT_EQ(pcError, nullptr) << take(pcError);
        }
        const std::string sError = finish(request, timeout + STALL_WAIT_BOUND).first;
        EXPECT_NE(sError.find(c.sError), std::string::npos) << sError.substr(0, 800);
        EXPECT_GT(cutMessages(), nCutBefore) << "the second load request was never written";
        auto closing = std::async(std::launch::async, [&] { return closeConnection(uConn); });
        (void)finish(closing);
    }
}

// A load whose server stops answering its control session from CHECKPOINT
// LOADING END on, with no request time-out: the end, which a cancel does not
// stop, ends at the load's fallback bound with an error that says the end
// was not confirmed. The request goes through the exported layer's own
// operations in this process, where the test can give the load manager a
// bound of 1 s at its creation; the library's is 60 s, so a result within
// the wait below comes from the bound given.
namespace {

norvex::ParaLoadManagerResult shortBoundLoad(std::shared_ptr<norvex::NorvexRows> appRows,
                                             const norvex::Context& ctx) {
    norvex::BulkSeams seams = norvex::defaultBulkSeams(appRows->con());
    seams.fallbackBound = 1s;
    return norvex::newParaLoadManager(std::move(appRows), ctx, std::move(seams));
}

// A text of the exported layer's operations, freed.
std::string own(char* pc) {
    std::string s = pc ? pc : "";
    std::free(pc);
    return s;
}

}  // namespace

TEST_F(ExportedStalledBulk, ALoadsEndTheServerNeverConfirmsEndsAtItsBound) {
    // Far above the bound given, below the library's own.
    constexpr auto END_WAIT_BOUND = 40s;
    norvex::waitForStartup();
    norvex::ParaLoadFactory::set(&shortBoundLoad);
    struct Restore {
        ~Restore() { norvex::registerParaLoadManager(); }
    } const restore;
    m_peer->setHandler(tp::PEER_KIND_START, [inner = m_bulk->startHandler()](
                                                tp::PeerConnection& pc, const tp::PeerMessage& m) {
        const tp::PeerParcel* p = tp::peerRequestTextParcel(m);
        if (p && std::string(p->abyData.begin(), p->abyData.end()).find("CHECKPOINT LOADING END") !=
                     std::string::npos)
            pc.mapState["stalled"] = "1";
        if (!pc.mapState["stalled"].empty()) return tp::Reply::none();
        return inner(pc, m);
    });
    const std::string sParams = norvex::test::ConParamsJson::plain(m_peer->plainPort())
                                    .user("bulk", "bulk-pw")
                                    .raw(",\"sessions\":\"2\"")
                                    .text();
    char* pcError = nullptr;
    unsigned long long uConn = 0;
    norvex::natside::createConnection("goCreateConnection", 0, "test-1.0", sParams.c_str(),
                                      &pcError, &uConn);
    ASSERT_EQ(pcError, nullptr) << own(pcError);
    const std::vector<uint8_t> abyRows = loadRows(100);
    auto request = std::async(std::launch::async, [&] {
        char* pcRequestError = nullptr;
        unsigned long long uRows = 0;
        norvex::natside::createRows(
            "goCreateRows", 0, uConn,
            "{fn norvex_require_paraload}INSERT INTO l (a, b) VALUES (?, ?)", abyRows.size(),
            abyRows.data(), &pcRequestError, &uRows, false);
        if (!pcRequestError) norvex::natside::closeRows("goCloseRows", 0, uRows, &pcRequestError);
        return own(pcRequestError);
    });
    if (request.wait_for(END_WAIT_BOUND) != std::future_status::ready) {
        m_peer->stop();  // ends the load, so that the test can end
        FAIL() << "the load's end did not end at its bound";
    }
    const std::string sError = request.get();
    EXPECT_NE(sError.find("[Error 531]"), std::string::npos) << sError.substr(0, 800);
    EXPECT_NE(sError.find("The end of the ParaLoad of database table \"PEERDB\".\"l\" was not "
                          "confirmed in time"),
              std::string::npos)
        << sError.substr(0, 800);
    m_peer->setHandler(tp::PEER_KIND_START, m_bulk->startHandler());
    auto closing = std::async(std::launch::async, [&] {
        norvex::natside::closeConnection("goCloseConnection", 0, uConn, &pcError);
        return own(pcError);
    });
    (void)finish(closing);
}

namespace {

// Whether a connect to 127.0.0.1:uPort waits for the server's answer: a
// socket in state SYN_SENT towards that port.
bool connectWaitsOn(uint16_t uPort) {
    std::ifstream f("/proc/net/tcp");
    std::string sLine;
    std::getline(f, sLine);  // the heading
    char acWant[8];
    std::snprintf(acWant, sizeof acWant, ":%04X", unsigned(uPort));
    while (std::getline(f, sLine)) {
        // "sl local_address rem_address st ...": the remote port, then the state.
        std::istringstream in(sLine);
        std::string sSl, sLocal, sRemote, sState;
        in >> sSl >> sLocal >> sRemote >> sState;
        if (sState == "02" && sRemote.size() > 5 && sRemote.substr(sRemote.size() - 5) == acWant)
            return true;
    }
    return false;
}

}  // namespace

// A cancel while a bulk load's or export's sessions connect: the server's
// listen queue is full, so the control session's connect waits for an
// answer to its SYN. The cancel cuts the connect short and reads as the
// cancel (530), with the connect's failure as its cause.
TEST_F(ExportedStalledBulk, ACancelWhileSessionsConnectIsTheCancel) {
    for (const BulkRequest& c : loadAndExport()) {
        SCOPED_TRACE(c.sName);
        const unsigned long long uConn = connect(",\"sessions\":\"2\"");
        ASSERT_NE(uConn, 0u);
        m_peer->holdConnects(true);
        // The one connection the held queue takes: the next connect waits.
        const int fdFill = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(m_peer->plainPort());
        ASSERT_EQ(::connect(fdFill, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        auto request = std::async(std::launch::async, [&] {
            return norvex::test::createRows(uConn, c.sText, c.abyBind);
        });
        EXPECT_TRUE(norvex::test::eventually([&] { return connectWaitsOn(m_peer->plainPort()); }));
        char* pcError = nullptr;
        LIBFN(goCancelRequest)(0, uConn, &pcError);
        EXPECT_EQ(pcError, nullptr) << take(pcError);
        const std::string sError = finish(request).first;
        m_peer->holdConnects(false);
        ::close(fdFill);
        EXPECT_NE(sError.find("[Error 530]"), std::string::npos) << sError.substr(0, 1500);
        EXPECT_NE(sError.find("Failed to connect to 127.0.0.1"), std::string::npos)
            << sError.substr(0, 1500);
        auto closing = std::async(std::launch::async, [&] { return closeConnection(uConn); });
        EXPECT_EQ(finish(closing), "");
    }
}
