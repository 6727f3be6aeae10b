#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "TestPeer.h"
#include "exchange/NetworkIO.h"
#include "exchange/ParcelProcessing.h"
#include "support/ContextWait.h"
#include "support/NullSecurity.h"
#include "support/PeerHold.h"
#include "support/PlainExchange.h"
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
using namespace std::chrono_literals;

bool contains(const Error& err, std::string_view s) {
    return err.text().find(s) != std::string::npos;
}

Bytes successResponse(const PeerConnection& c, const PeerMessage& m) {
    return c.response(m,
                      {testpeer::peerSuccessParcel(1, 0, 0, 1), testpeer::peerEndRequestParcel()});
}

// The Abort's grace set for one test.
class GraceForTest {
  public:
    explicit GraceForTest(std::chrono::milliseconds dur) : m_durOld(setAbortGraceForTesting(dur)) {}
    ~GraceForTest() { (void)setAbortGraceForTesting(m_durOld); }
    GraceForTest(const GraceForTest&) = delete;
    GraceForTest& operator=(const GraceForTest&) = delete;

  private:
    const std::chrono::milliseconds m_durOld;
};

// A socket that counts the bytes read through it, so that a test knows the
// exchange has read a reply's header and waits in its body.
class CountingSocket : public Socket {
  public:
    explicit CountingSocket(std::shared_ptr<Socket> inner) : m_inner(std::move(inner)) {}
    Error write(std::span<const uint8_t> aby) override { return m_inner->write(aby); }
    Error setReadDeadline(Clock::time_point t) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_tRead = t;
        }
        return m_inner->setReadDeadline(t);
    }
    Error setWriteDeadline(Clock::time_point t) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_tWrite = t;
        }
        return m_inner->setWriteDeadline(t);
    }
    Error close() override { return m_inner->close(); }
    bool isTLS() const override { return m_inner->isTLS(); }
    std::string localAddr() const override { return m_inner->localAddr(); }
    std::string remoteAddr() const override { return m_inner->remoteAddr(); }

    size_t bytesRead() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_nRead;
    }
    // Whether the last deadlines set through it are none: what an exchange
    // leaves to the next one.
    bool deadlinesClear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_tRead == Clock::time_point{} && m_tWrite == Clock::time_point{};
    }
    // Whether n bytes were read within the bound.
    bool readAtLeast(size_t n, std::chrono::milliseconds durBound) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, durBound, [&] { return m_nRead >= n; });
    }

  protected:
    Result<size_t> readSome(std::span<uint8_t> aby) override {
        Result<size_t> r = m_inner->read(aby);
        if (r) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_nRead += *r;
            m_cv.notify_all();
        }
        return r;
    }

  private:
    const std::shared_ptr<Socket> m_inner;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    size_t m_nRead = 0;
    Clock::time_point m_tRead{}, m_tWrite{};
};

// One connection record on a socket to the peer, plain or TLS.
class Exchange : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        auto p = TestPeer::start(testing::recordingPeer());
        ASSERT_TRUE(p.ok()) << p.error().text();
        peer = std::move(p).value();
        connect();
    }
    void connect() {
        auto s = GetParam() ? testing::dialWebSocket(*peer) : testing::dialPlain(*peer);
        ASSERT_TRUE(s.ok()) << s.error().text();
        con.m_socket = *s;
    }
    Bytes startRequest(size_t uDataBytes = 0) {
        const Bytes abyData(uDataBytes, 0x5A);
        const Bytes abyParcel = makeParcel(1, {abyData});
        return makeMessage(con, MESSAGE_CLASS_REQUEST, MESSAGE_KIND_START,
                           MESSAGE_NEXT_REQUEST_NUMBER, {abyParcel});
    }

    // The exchange on another thread, so that a hang fails the test instead
    // of stalling the suite.
    ExchangeResult exchangeBounded(const Context& ctx, bool bAbortable) {
        const Bytes abyRequest = startRequest();
        auto f = std::async(std::launch::async, [&] {
            return socketSendAndReceiveContext(con, con.m_socket, ctx, abyRequest, bAbortable,
                                               false);
        });
        if (f.wait_for(30s) != std::future_status::ready) {
            ADD_FAILURE() << "the exchange did not end";
            peer->stop();  // ends the wait
        }
        return f.get();
    }

    std::unique_ptr<TestPeer> peer;
    WireSession con{ConParams{}};
};

TEST_P(Exchange, RequestAndResponseNumbers) {
    peer->setHandler(5, [](PeerConnection& c, const PeerMessage& m) {
        return Reply::send(successResponse(c, m));
    });
    for (int i = 0; i < 3; ++i) {
        ExchangeResult r = sendAndReceive(con, startRequest());
        ASSERT_TRUE(r.err.ok()) << r.err.text();
        EXPECT_FALSE(r.bAbortSent);
        EXPECT_EQ(MessageTitle(r.abyResponseMsg, false), "Start Response");
        EXPECT_EQ(getUint32BE(r.abyResponseMsg.data() + MESSAGE_OFFSET_REQUEST), uint32_t(i));
        EXPECT_TRUE(processMessageSuccessOrError(con, r.abyResponseMsg, true).ok());
    }
    auto msgs = peer->messages();
    ASSERT_EQ(msgs.size(), 3u);
    for (size_t i = 0; i < msgs.size(); ++i) {
        EXPECT_EQ(msgs[i].uNonce, i);
        EXPECT_EQ(msgs[i].uRequestNumber, i);
        EXPECT_EQ(msgs[i].uCharset, 191);
        EXPECT_EQ(msgs[i].uFlags, 7);
        EXPECT_TRUE(msgs[i].sParseError.empty()) << msgs[i].sParseError;
        EXPECT_FALSE(msgs[i].bWrapped);
    }
}

// The transaction bit of a response counts only once logged on.
TEST_P(Exchange, TransactionState) {
    peer->setHandler(5, [](PeerConnection& c, const PeerMessage& m) {
        c.bInTransaction = true;
        return Reply::send(successResponse(c, m));
    });
    ASSERT_TRUE(sendAndReceive(con, startRequest()).err.ok());
    EXPECT_FALSE(con.m_bInTransaction);
    con.m_bLoggedOn = true;
    ASSERT_TRUE(sendAndReceive(con, startRequest()).err.ok());
    EXPECT_TRUE(con.m_bInTransaction);
}

TEST_P(Exchange, SplitWritesAreReassembled) {
    peer->setHandler(5, [](PeerConnection& c, const PeerMessage& m) {
        Reply r = Reply::send(c.response(m, {testpeer::peerParcel(10, Bytes(300, 7))}));
        r.uChunkSize = 7;
        r.durChunkPause = 0ms;
        return r;
    });
    ExchangeResult r = sendAndReceive(con, startRequest());
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_EQ(r.abyResponseMsg.size(), 52u + 304u);
}

// A response of several megabytes, read in growing steps.
TEST_P(Exchange, LargeResponse) {
    peer->setHandler(5, [](PeerConnection& c, const PeerMessage& m) {
        std::vector<Bytes> parcels;
        for (int i = 0; i < 80; ++i)
            parcels.push_back(testpeer::peerParcel(10, Bytes(65000, uint8_t(i))));
        parcels.push_back(testpeer::peerParcel(10, Bytes(100000, 0xEE)));
        return Reply::send(c.response(m, parcels));
    });
    ExchangeResult r = sendAndReceive(con, startRequest());
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    ASSERT_EQ(r.abyResponseMsg.size(), 52u + 80u * 65004u + 100008u);
    EXPECT_EQ(r.abyResponseMsg.back(), 0xEE);
    auto views = getParcelHeadersFromCurrent(ByteView(r.abyResponseMsg).subspan(52));
    ASSERT_TRUE(views.ok()) << views.error().text();
    EXPECT_EQ(views->size(), 81u);
}

// A used-up message's storage takes the next response: whether the new one
// is shorter or longer than what the storage holds, the result is exactly the
// response, as read without storage, and the storage is taken.
TEST_P(Exchange, ResponseReadIntoUsedStorage) {
    struct Case {
        const char* sName;
        size_t uHeld;       // the body bytes of the used-up message
        size_t uBody;       // the parcel data of the response
        size_t uChunkSize;  // 0: the response in one write
    };
    const Case cases[] = {
        {"shorter than the storage", 20000, 300, 0},
        {"as long as the storage", 20000, 20000 - 4, 0},
        {"longer than the storage", 300, 50000, 0},
        {"longer, in small writes", 6000, 30000, 999},
        {"no storage held", 0, 9000, 0},
    };
    for (const auto& c : cases) {
        peer->setHandler(5, [&c](PeerConnection& pc, const PeerMessage& m) {
            Bytes abyData(c.uBody);
            for (size_t i = 0; i < abyData.size(); ++i) abyData[i] = uint8_t(i * 7 + 1);
            Reply r = Reply::send(pc.response(m, {testpeer::peerParcel(10, abyData)}));
            if (c.uChunkSize) {
                r.uChunkSize = c.uChunkSize;
                r.durChunkPause = 0ms;
            }
            return r;
        });
        ExchangeResult plain = sendAndReceive(con, startRequest());
        ASSERT_TRUE(plain.err.ok()) << c.sName << ": " << plain.err.text();
        std::vector<uint8_t> abyStorage(c.uHeld ? 52 + c.uHeld : 0, 0xCC);
        ExchangeResult reused = socketSendAndReceiveContext(
            con, con.m_socket, Context::background(), startRequest(), false, false, &abyStorage);
        ASSERT_TRUE(reused.err.ok()) << c.sName << ": " << reused.err.text();
        EXPECT_TRUE(abyStorage.empty()) << c.sName;
        ASSERT_EQ(reused.abyResponseMsg.size(), 52 + 4 + c.uBody) << c.sName;
        // The two responses differ in their nonce and request number only.
        EXPECT_EQ(getUint32BE(reused.abyResponseMsg.data() + MESSAGE_OFFSET_REQUEST),
                  getUint32BE(plain.abyResponseMsg.data() + MESSAGE_OFFSET_REQUEST) + 1)
            << c.sName;
        EXPECT_TRUE(std::equal(reused.abyResponseMsg.begin(),
                               reused.abyResponseMsg.begin() + MESSAGE_OFFSET_NONCE,
                               plain.abyResponseMsg.begin()))
            << c.sName;
        EXPECT_TRUE(std::equal(reused.abyResponseMsg.begin() + 52, reused.abyResponseMsg.end(),
                               plain.abyResponseMsg.begin() + 52))
            << c.sName;
    }
}

// A length field that promises more than arrives: read into used storage,
// the body is refused as without it, and the storage is taken all the same.
TEST_P(Exchange, ShortBodyIntoUsedStorage) {
    peer->setHandler(5, [](PeerConnection& pc, const PeerMessage& m) {
        Reply r = Reply::send(pc.response(m, {testpeer::peerParcel(10, Bytes(5000, 1))}));
        r.uCloseAfterBytes = 900;
        return r;
    });
    std::vector<uint8_t> abyStorage(52 + 20000, 0xCC);
    ExchangeResult r = socketSendAndReceiveContext(con, con.m_socket, Context::background(),
                                                   startRequest(), false, false, &abyStorage);
    EXPECT_TRUE(contains(r.err, "Failure receiving Start Response message body")) << r.err.text();
    EXPECT_TRUE(contains(r.err, "[Error 503] Lost connection to the Norvex Database"))
        << r.err.text();
    EXPECT_TRUE(abyStorage.empty());
    EXPECT_TRUE(r.abyResponseMsg.empty());
}

TEST_P(Exchange, CancelDuringWaitSendsAbort) {
    peer->setHandler(5, [](PeerConnection&, const PeerMessage&) {
        Reply r;  // the server works on it for a long time
        r.durDelay = 60s;
        return r;
    });
    peer->setHandler(7, [](PeerConnection& c, const PeerMessage& m) {
        return Reply::send(c.response(m, {testpeer::peerSuccessParcel(1, 0, 0, 28)}));
    });
    auto [ctx, cancel] = Context::background().withCancel();
    std::thread canceller([&, cancel = cancel] {
        peer->waitForKind(MESSAGE_KIND_START, testing::WAIT_BOUND);
        cancel();
    });
    const Bytes abyRequest = startRequest();
    ExchangeResult r = socketSendAndReceiveContext(con, con.m_socket, ctx, abyRequest, true, false);
    canceller.join();
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_TRUE(r.bAbortSent);
    EXPECT_EQ(MessageTitle(r.abyResponseMsg, false), "Abort Response");
    Error errInterrupt = con.makeInterruptError(ctx.err(), r.bAbortSent);
    EXPECT_TRUE(contains(
        errInterrupt, "[Error 530] The context associated with this SQL request has been canceled"))
        << errInterrupt.text();

    ASSERT_TRUE(peer->waitForKind(MESSAGE_KIND_ABORT, testing::WAIT_BOUND));
    auto aborts = peer->messagesOfKind(MESSAGE_KIND_ABORT);
    ASSERT_EQ(aborts.size(), 1u);
    EXPECT_EQ(aborts[0].uRequestNumber, 0u);  // the number of the interrupted request
    EXPECT_EQ(aborts[0].uNonce, 1u);
    ASSERT_EQ(aborts[0].parcels.size(), 1u);
    EXPECT_EQ(aborts[0].parcels[0].uFlavor, PCLABORT);
    EXPECT_TRUE(aborts[0].parcels[0].abyData.empty());
    EXPECT_EQ(con.m_uCurrentRequestNumber, 1u);
    // The connection stays usable.
    peer->setHandler(5, [](PeerConnection& c, const PeerMessage& m) {
        return Reply::send(successResponse(c, m));
    });
    EXPECT_TRUE(sendAndReceive(con, startRequest()).err.ok());
}

// Whatever ended an exchange's wait for the header, and whether or not its
// context set a deadline, the socket's deadlines are none again for the
// next request, which would otherwise inherit them.
TEST_P(Exchange, DeadlinesAreClearAfterTheExchange) {
    peer->setHandler(MESSAGE_KIND_ABORT, [](PeerConnection& c, const PeerMessage& m) {
        return Reply::send(c.response(m, {testpeer::peerSuccessParcel(1, 0, 0, 28)}));
    });
    for (const bool bDeadline : {false, true}) {
        for (const bool bAbortable : {true, false}) {
            for (const bool bCancel : {false, true}) {
                SCOPED_TRACE(std::string(bDeadline ? "a deadline, " : "no deadline, ") +
                             (bAbortable ? "abortable" : "not abortable") +
                             (bCancel ? ", cancelled" : ", answered"));
                if (!con.m_socket) connect();
                auto counting = std::make_shared<CountingSocket>(con.m_socket);
                con.m_socket = counting;
                // bCancel by value: a handler of an earlier case may still be
                // running on the peer's thread when the loop moves on.
                peer->setHandler(MESSAGE_KIND_START,
                                 [bCancel](PeerConnection& c, const PeerMessage& m) {
                                     if (!bCancel) return Reply::send(successResponse(c, m));
                                     Reply r;  // the server works on it for a long time
                                     r.durDelay = 60s;
                                     return r;
                                 });
                // A deadline far beyond the exchange: only a cancel ends it.
                auto [ctx, cancel] = bDeadline ? Context::background().withTimeout(1h)
                                               : Context::background().withCancel();
                const size_t nStarts = peer->messagesOfKind(MESSAGE_KIND_START).size();
                std::thread canceller([&, cancel = cancel] {
                    if (!bCancel) return;
                    const auto tEnd = Clock::now() + testing::WAIT_BOUND;
                    while (peer->messagesOfKind(MESSAGE_KIND_START).size() == nStarts &&
                           Clock::now() < tEnd) {
                        peer->waitForKind(MESSAGE_KIND_START, 10ms);
                    }
                    cancel();
                });
                const ExchangeResult r = exchangeBounded(ctx, bAbortable);
                canceller.join();
                EXPECT_EQ(bool(r.err), bCancel && !bAbortable) << r.err.text();
                EXPECT_TRUE(counting->deadlinesClear());
                // A connection given up or left out of step is set up afresh.
                con.m_socket.reset();
            }
        }
    }
}

// A request sent alone, its reply read later, leaves no deadline of its
// context's on the socket: once that deadline has passed, the next request,
// which has none, is sent and answered. That request is longer than the
// socket's buffers hold, so its write waits for room, which is where a
// deadline left behind would end it.
TEST_P(Exchange, ADeadlineOfARequestSentAloneIsNotLeftToTheNext) {
    peer->setHandler(MESSAGE_KIND_START, [](PeerConnection& c, const PeerMessage& m) {
        return Reply::send(successResponse(c, m));
    });
    auto counting = std::make_shared<CountingSocket>(con.m_socket);
    con.m_socket = counting;
    {
        // Long enough for one small write, short enough to wait for.
        auto [ctx, cancel] = Context::background().withTimeout(2s);
        const Error err = socketSendMessageContext(con, con.m_socket, ctx, startRequest());
        ASSERT_TRUE(err.ok()) << err.text();
        EXPECT_TRUE(counting->deadlinesClear());
        Result<Bytes> reply = socketReceiveMessageContext(con, con.m_socket, Context::background());
        ASSERT_TRUE(reply.ok()) << reply.error().text();
        ASSERT_TRUE(testing::waitForEnd(ctx, testing::WAIT_BOUND));
    }
    const ExchangeResult r = sendAndReceive(con, startRequest(16 << 20));
    EXPECT_TRUE(r.err.ok()) << r.err.text();
}

TEST_P(Exchange, DeadlineOfAbortableRequestSendsAbort) {
    peer->setHandler(5, [](PeerConnection&, const PeerMessage&) {
        Reply r;
        r.durDelay = 60s;
        return r;
    });
    // The server answers the Abort with a Failure: the exchange reports the
    // interrupt error, caused by that Failure.
    peer->setHandler(7, [](PeerConnection& c, const PeerMessage& m) {
        return Reply::send(
            c.response(m, {testpeer::peerFailureParcel(9, 1, 2646, "aborted by user")}));
    });
    auto [ctx, cancel] = Context::background().withTimeout(100ms);
    ExchangeResult r =
        socketSendAndReceiveContext(con, con.m_socket, ctx, startRequest(), true, false);
    EXPECT_TRUE(r.bAbortSent);
    EXPECT_TRUE(contains(r.err, "[Norvex Database] [Error 2646] aborted by user")) << r.err.text();
    EXPECT_TRUE(contains(r.err, "Caused by [Version ")) << r.err.text();
    EXPECT_TRUE(contains(
        r.err,
        "[Error 531] The context timeout expired while the SQL request was being executed, "
        "so an Abort Request was sent to the Norvex Database."))
        << r.err.text();
    const std::string sFirst = r.err.text().substr(0, r.err.text().find('\n'));
    EXPECT_NE(sFirst.find("[Error 531]"), std::string::npos) << r.err.text();
    EXPECT_EQ(r.err.kind(), ErrorKind::Deadline);
    EXPECT_EQ(peer->messagesOfKind(MESSAGE_KIND_ABORT).size(), 1u);
}

TEST_P(Exchange, DeadlineOfRequestThatIsNotAbortable) {
    peer->setHandler(5, [](PeerConnection&, const PeerMessage&) {
        Reply r;
        r.durDelay = 60s;
        return r;
    });
    auto [ctx, cancel] = Context::background().withTimeout(100ms);
    ExchangeResult r =
        socketSendAndReceiveContext(con, con.m_socket, ctx, startRequest(), false, false);
    EXPECT_FALSE(r.bAbortSent);
    // On TLS the frame header is what the wait was for.
    EXPECT_TRUE(contains(r.err, GetParam()
                                    ? "[Norvex SQL Driver] Failure receiving WebSocket frame\n"
                                    : "[Norvex SQL Driver] Failure receiving message header\n"))
        << r.err.text();
    EXPECT_TRUE(contains(r.err, "i/o timeout")) << r.err.text();
    EXPECT_TRUE(con.m_socket);
    EXPECT_EQ(peer->messagesOfKind(MESSAGE_KIND_ABORT).size(), 0u);
}

TEST_P(Exchange, EndedContextSendsNothing) {
    peer->setHandler(5, [](PeerConnection& c, const PeerMessage& m) {
        return Reply::send(successResponse(c, m));
    });
    auto [ctxCancelled, cancel] = Context::background().withCancel();
    cancel();
    ExchangeResult r =
        socketSendAndReceiveContext(con, con.m_socket, ctxCancelled, startRequest(), true, false);
    EXPECT_TRUE(contains(r.err, "[Error 530]")) << r.err.text();
    auto [ctxPast, cancel2] = Context::background().withDeadline(Clock::now() - 1s);
    r = socketSendAndReceiveContext(con, con.m_socket, ctxPast, startRequest(), true, false);
    EXPECT_TRUE(contains(
        r.err,
        "[Error 531] The context timeout expired while the SQL request was being executed.\n"))
        << r.err.text();
    EXPECT_FALSE(r.bAbortSent);
    // Only the next request reaches the peer.
    ASSERT_TRUE(sendAndReceive(con, startRequest()).err.ok());
    EXPECT_EQ(peer->messages().size(), 1u);
}

// A read cut short by its deadline keeps its bytes: the next read completes
// the same unit instead of misaligning the stream.
TEST_P(Exchange, TimeoutPartwayKeepsBytes) {
    for (size_t uChunk : {3, 10, 30}) {
        peer->setHandler(5, [uChunk](PeerConnection& c, const PeerMessage& m) {
            // A 200-byte response: its frame header takes the 4-byte form.
            Reply r = Reply::send(c.response(m, {testpeer::peerParcel(10, Bytes(144, 1))}));
            r.uFirstChunkSize = uChunk;
            r.durChunkPause = 400ms;
            return r;
        });
        auto [ctx, cancel] = Context::background().withTimeout(150ms);
        ExchangeResult r =
            socketSendAndReceiveContext(con, con.m_socket, ctx, startRequest(), false, false);
        ASSERT_TRUE(r.err.isError()) << uChunk;
        EXPECT_TRUE(contains(r.err, "timeout")) << r.err.text();
        // The rest arrives; the resumed read starts where the cut-off one stopped.
        Result<std::vector<uint8_t>> msg = socketReceiveMessage(con, con.m_socket, nullptr);
        ASSERT_TRUE(msg.ok()) << uChunk << ": " << msg.error().text();
        ASSERT_EQ(msg->size(), 200u) << uChunk;
        EXPECT_EQ(MessageTitle(*msg, false), "Start Response");
        EXPECT_EQ((*msg)[199], 1);
        EXPECT_EQ(con.m_socket->m_nFrameBytesToRead, -1);
    }
}

TEST_P(Exchange, PeerClosesMidMessage) {
    struct Case {
        const char* sName;
        size_t uCloseAfter;
        bool bTlsOnly;
        const char* sWant;
    };
    const Case cases[] = {
        {"before anything", 0, false, ""},
        {"inside the frame header", 1, true, "Failure receiving WebSocket frame"},
        {"inside the message header", 30, false, "Failure receiving message header"},
        {"inside the body", 100, false, "Failure receiving Start Response message body"},
    };
    for (const auto& c : cases) {
        if (c.bTlsOnly && !GetParam()) continue;
        if (!con.m_socket) connect();
        peer->setHandler(5, [&c](PeerConnection& pc, const PeerMessage& m) {
            Reply r = Reply::send(pc.response(m, {testpeer::peerParcel(10, Bytes(200, 1))}));
            r.uCloseAfterBytes = c.uCloseAfter;
            return r;
        });
        ExchangeResult r = sendAndReceive(con, startRequest());
        const char* sWant = c.sWant[0] ? c.sWant
                                       : (GetParam() ? "Failure receiving WebSocket frame"
                                                     : "Failure receiving message header");
        EXPECT_TRUE(contains(r.err, sWant)) << c.sName << ": " << r.err.text();
        EXPECT_TRUE(contains(r.err, "[Error 503] Lost connection to the Norvex Database"))
            << c.sName;
        EXPECT_FALSE(con.m_socket) << c.sName;
        // Every later exchange knows the connection is closed.
        ExchangeResult r2 = sendAndReceive(con, startRequest());
        EXPECT_TRUE(contains(r2.err, "Failure sending Start Request message")) << r2.err.text();
        EXPECT_TRUE(contains(r2.err, "Connection is closed")) << r2.err.text();
    }
}

// Responses that the peer sends broken: the exchange or the parcel check
// reports them, nothing hangs or crashes.
TEST_P(Exchange, MalformedResponses) {
    struct Case {
        const char* sName;
        std::vector<Bytes> parcels;
        const char* sWant;
    };
    const Case cases[] = {
        {"zero parcel length", {Bytes{0, 8, 0, 0}}, "has length 0, below its header size 4"},
        {"short parcel header", {Bytes{0, 8}}, "Parcel header needs 4 bytes but only 2 remain"},
        {"length past end", {Bytes{0, 9, 0, 50, 0, 1}}, "has length 50 but only 6 bytes remain"},
        {"truncated failure",
         {testpeer::peerParcel(9, Bytes{0, 1, 0, 0, 0x0E})},
         "Truncated PCLFAILURE parcel"},
        {"failure message past its parcel",
         {testpeer::peerParcel(9, Bytes{0, 1, 0, 0, 0x0E, 0xDF, 0, 40, 'a'})},
         "its message of 40 bytes runs past the end of the parcel"},
    };
    for (const auto& c : cases) {
        peer->setHandler(5, [&c](PeerConnection& pc, const PeerMessage& m) {
            return Reply::send(pc.response(m, c.parcels));
        });
        ExchangeResult r = sendAndReceive(con, startRequest());
        ASSERT_TRUE(r.err.ok()) << c.sName << ": " << r.err.text();
        Error err = processMessageSuccessOrError(con, r.abyResponseMsg, true);
        EXPECT_TRUE(contains(err, c.sWant)) << c.sName << ": " << err.text();
    }
}

// Interrupted exchanges: the Abort exchange is bounded, and a response is
// only ever handed to its own request.
TEST_P(Exchange, AbortWithoutReplyLosesTheConnection) {
    // Neither the request nor its Abort is ever answered.
    peer->setDefaultHandler([](PeerConnection&, const PeerMessage&) { return Reply::none(); });
    auto [ctx, cancel] = Context::background().withTimeout(100ms);
    ExchangeResult r = exchangeBounded(ctx, true);
    EXPECT_TRUE(r.bAbortSent);
    EXPECT_TRUE(r.err.is(ErrorKind::LostConnection)) << r.err.text();
    EXPECT_TRUE(contains(r.err, "[Error 503] Lost connection to the Norvex Database"))
        << r.err.text();
    EXPECT_TRUE(contains(r.err, "[Error 531]")) << r.err.text();
    EXPECT_FALSE(con.m_socket);
}

TEST_P(Exchange, LateResponseIsNotTheNextRequestsAnswer) {
    // The response to the Start comes after the deadline, just as the Abort
    // arrives; then the Abort's reply. The response is the request's answer,
    // the Abort's reply is read and dropped, and neither is the next
    // request's answer.
    peer->setHandler(MESSAGE_KIND_START, [](PeerConnection& c, const PeerMessage& m) {
        Reply r = Reply::send(successResponse(c, m));
        if (m.uRequestNumber == 0) {
            r.durDelay = 10s;  // cut short by the Abort's arrival, and sent all the same
            r.bDropOnNewMessage = false;
        }
        return r;
    });
    peer->setHandler(MESSAGE_KIND_ABORT, [](PeerConnection& c, const PeerMessage& m) {
        return Reply::send(c.response(m, {testpeer::peerSuccessParcel(1, 0, 0, 28)}));
    });
    auto [ctx, cancel] = Context::background().withTimeout(100ms);
    ExchangeResult r = exchangeBounded(ctx, true);
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_TRUE(r.bAbortSent);
    EXPECT_TRUE(r.bAnswered);
    EXPECT_EQ(MessageTitle(r.abyResponseMsg, false), "Start Response");
    EXPECT_EQ(getUint32BE(r.abyResponseMsg.data() + MESSAGE_OFFSET_REQUEST), 0u);
    ASSERT_TRUE(con.m_socket);
    // The next request gets its own answer.
    ExchangeResult next = sendAndReceive(con, startRequest());
    ASSERT_TRUE(next.err.ok()) << next.err.text();
    EXPECT_EQ(MessageTitle(next.abyResponseMsg, false), "Start Response");
    EXPECT_EQ(getUint32BE(next.abyResponseMsg.data() + MESSAGE_OFFSET_REQUEST), 1u);
}

TEST_P(Exchange, ResponseToAnotherRequestLosesTheConnection) {
    peer->setHandler(MESSAGE_KIND_START, [](PeerConnection& c, const PeerMessage& m) {
        testpeer::PeerHeader h = c.responseHeader(m);
        h.uRequestNumber = m.uRequestNumber + 1;
        return Reply::send(testpeer::peerMessage(h, {testpeer::peerSuccessParcel(1, 0, 0, 1)}));
    });
    ExchangeResult r = sendAndReceive(con, startRequest());
    EXPECT_TRUE(contains(r.err, "[Error 503] Lost connection to the Norvex Database"))
        << r.err.text();
    EXPECT_TRUE(contains(r.err,
                         "Received the response to request 1 while waiting for the "
                         "response to request 0"))
        << r.err.text();
    EXPECT_TRUE(r.abyResponseMsg.empty());
    EXPECT_FALSE(con.m_socket);
}

// The roads a reply is read by under a request's context: the exchange,
// abortable or not (a bulk session's), and a receive alone (a bulk session's
// receipt). Each returns the clear response, or the error.
struct ReadRoad {
    const char* sName;
    std::function<Result<Bytes>(WireSession&, const Context&, ByteView)> read;
};
ReadRoad exchangeRoad(const char* sName, bool bAbortable) {
    return {
        sName,
        [bAbortable](WireSession& con, const Context& ctx, ByteView abyRequest) -> Result<Bytes> {
            ExchangeResult r =
                socketSendAndReceiveContext(con, con.m_socket, ctx, abyRequest, bAbortable, false);
            if (r.err) return r.err;
            return std::move(r.abyResponseMsg);
        }};
}
const ReadRoad READ_ROADS[] = {
    exchangeRoad("abortable exchange", true),
    exchangeRoad("exchange that is not abortable", false),
    {"receive alone",
     [](WireSession& con, const Context& ctx, ByteView abyRequest) -> Result<Bytes> {
         if (Error err = socketSendMessageContext(con, con.m_socket, ctx, abyRequest)) return err;
         return socketReceiveMessageContext(con, con.m_socket, ctx);
     }},
};

// The header comes at once, the body never: the body's read ends within the
// Abort's grace after the deadline, and the connection is given up as the
// interrupt (531), caused by the lost connection.
TEST_P(Exchange, BodyIsBoundedByTheContext) {
    peer->setHandler(MESSAGE_KIND_START, [](PeerConnection& c, const PeerMessage& m) {
        Reply r = Reply::send(c.response(m, {testpeer::peerParcel(10, Bytes(400, 1))}));
        r.uFirstChunkSize = 70;
        r.durChunkPause = 1h;
        return r;
    });
    // Soon over: nothing comes within it.
    GraceForTest grace(10ms);
    for (const ReadRoad& road : READ_ROADS) {
        SCOPED_TRACE(road.sName);
        if (!con.m_socket) connect();
        auto [ctx, cancel] = Context::background().withTimeout(200ms);
        const Bytes abyRequest = startRequest();
        auto f = std::async(std::launch::async, [&] { return road.read(con, ctx, abyRequest); });
        ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
        Result<Bytes> r = f.get();
        ASSERT_FALSE(r.ok());
        const Error& err = r.error();
        EXPECT_TRUE(contains(err, "message body")) << err.text();
        EXPECT_TRUE(err.is(ErrorKind::Timeout)) << err.text();
        EXPECT_TRUE(err.is(ErrorKind::LostConnection)) << err.text();
        EXPECT_EQ(err.kind(), ErrorKind::Deadline) << err.text();
        EXPECT_TRUE(contains(err, "[Error 531]")) << err.text();
        EXPECT_FALSE(con.m_socket);
    }
}

// A reply whose header came before the request's deadline or cancel is read
// whole when its body comes within the Abort's grace: the server answered,
// and the connection stays in step. A body that has not come whole within
// the grace is given up as the interrupt, caused by the lost connection.
// The peer holds the reply halfway through its body until the request has
// ended (the cancel made, or the deadline behind the clock).
TEST_P(Exchange, ABodyArrivingAtTheEndIsReadWithinTheGrace) {
    peer->setHandler(MESSAGE_KIND_ABORT, [](PeerConnection& c, const PeerMessage& m) {
        return Reply::send(c.response(m, {testpeer::peerSuccessParcel(1, 0, 0, 28)}));
    });
    // The deadline passes after the header has been read.
    constexpr auto TIMEOUT = 300ms;
    const size_t nHeld = (GetParam() ? 2 : 0) + 52 + 32;
    for (const ReadRoad& road : READ_ROADS) {
        for (const bool bCancel : {false, true}) {
            for (const bool bOutlasts : {false, true}) {
                SCOPED_TRACE(std::string(road.sName) + (bCancel ? ", cancel" : ", deadline") +
                             (bOutlasts ? ", the body outlasts the grace" : ""));
                // A grace no loaded machine outlasts, or one soon over.
                GraceForTest grace(bOutlasts ? 10ms : testing::WAIT_BOUND);
                if (!con.m_socket) connect();
                auto counting = std::dynamic_pointer_cast<CountingSocket>(con.m_socket);
                if (!counting) {
                    counting = std::make_shared<CountingSocket>(con.m_socket);
                    con.m_socket = counting;
                }
                const size_t nBefore = counting->bytesRead();
                test::PeerHold hold(testing::WAIT_BOUND);
                peer->setHandler(MESSAGE_KIND_START, [&](PeerConnection& c, const PeerMessage& m) {
                    Reply r = Reply::send(c.response(m, {testpeer::peerParcel(10, Bytes(60, 1))}));
                    r.uHoldAfterBytes = nHeld;
                    r.hold = hold.hook();
                    return r;
                });
                auto [ctx, cancel] = bCancel ? Context::background().withCancel()
                                             : Context::background().withTimeout(TIMEOUT);
                const Bytes abyRequest = startRequest();
                auto f =
                    std::async(std::launch::async, [&] { return road.read(con, ctx, abyRequest); });
                ASSERT_TRUE(hold.reached());
                const auto tReached = Clock::now();
                // The exchange has read what came, the header with it.
                ASSERT_TRUE(counting->readAtLeast(nBefore + nHeld, testing::WAIT_BOUND));
                // The body is not whole yet: the read still waits for it.
                ASSERT_GT(hold.bytesLeft(), 0u);
                ASSERT_NE(f.wait_for(0s), std::future_status::ready);
                if (bCancel) {
                    cancel();
                } else if (!bOutlasts) {
                    // The deadline, set before the request went out, is behind
                    // the clock this long after its reply began.
                    std::this_thread::sleep_until(tReached + TIMEOUT);
                }
                if (bOutlasts) {
                    ASSERT_EQ(f.wait_for(testing::WAIT_BOUND), std::future_status::ready);
                } else {
                    EXPECT_NE(f.wait_for(0s), std::future_status::ready);
                }
                hold.release();
                ASSERT_EQ(f.wait_for(testing::WAIT_BOUND), std::future_status::ready);
                Result<Bytes> r = f.get();
                EXPECT_EQ(peer->messagesOfKind(MESSAGE_KIND_ABORT).size(), 0u);
                if (bOutlasts) {
                    ASSERT_FALSE(r.ok());
                    const Error& err = r.error();
                    EXPECT_TRUE(contains(err, bCancel ? "[Error 530]" : "[Error 531]"))
                        << err.text();
                    EXPECT_TRUE(err.is(ErrorKind::LostConnection)) << err.text();
                    EXPECT_FALSE(con.m_socket);
                    continue;
                }
                ASSERT_TRUE(r.ok()) << r.error().text();
                EXPECT_EQ(MessageTitle(*r, false), "Start Response");
                EXPECT_EQ(r->size(), 52u + 64u);
                // The cancel's or the deadline's moves are undone for the next request.
                EXPECT_TRUE(counting->deadlinesClear());
                // The connection is in step: the next request gets its own answer.
                ASSERT_TRUE(con.m_socket);
                peer->setHandler(MESSAGE_KIND_START, [](PeerConnection& c, const PeerMessage& m) {
                    return Reply::send(successResponse(c, m));
                });
                ExchangeResult next = socketSendAndReceiveContext(
                    con, con.m_socket, Context::background(), startRequest(), false, false);
                ASSERT_TRUE(next.err.ok()) << next.err.text();
                EXPECT_EQ(getUint32BE(next.abyResponseMsg.data() + MESSAGE_OFFSET_REQUEST),
                          con.m_uCurrentRequestNumber - 1);
            }
        }
    }
}

// A hold at a reply's very end comes after its last byte: the client has the
// whole reply while the peer still holds, and the hold is told nothing is
// left to write.
TEST_P(Exchange, APeerHoldAtTheReplysEndComesAfterItsLastByte) {
    if (!con.m_socket) connect();
    test::PeerHold hold(testing::WAIT_BOUND);
    const size_t nReply = (GetParam() ? 2 : 0) + 52 + 64;
    peer->setHandler(MESSAGE_KIND_START, [&](PeerConnection& c, const PeerMessage& m) {
        Reply r = Reply::send(c.response(m, {testpeer::peerParcel(10, Bytes(60, 1))}));
        r.uHoldAfterBytes = nReply;
        r.hold = hold.hook();
        return r;
    });
    auto f = std::async(std::launch::async, [&] {
        return socketSendAndReceiveContext(con, con.m_socket, Context::background(), startRequest(),
                                           false, false);
    });
    ASSERT_TRUE(hold.reached());
    EXPECT_EQ(hold.bytesLeft(), 0u);
    // The reply is whole at the client before the peer goes on.
    ASSERT_EQ(f.wait_for(testing::WAIT_BOUND), std::future_status::ready);
    hold.release();
    ExchangeResult r = f.get();
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_EQ(r.abyResponseMsg.size(), 52u + 64u);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, Exchange, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

// A read cut short inside a frame on one socket says nothing about the next
// socket: its exchange starts with a frame header of its own.
TEST(FrameState, KeptWithItsSocket) {
    auto p = TestPeer::start();
    ASSERT_TRUE(p.ok()) << p.error().text();
    auto& peer = *p;
    peer->setHandler(MESSAGE_KIND_START, [](PeerConnection& c, const PeerMessage& m) {
        Reply r = Reply::send(successResponse(c, m));
        if (m.uRequestNumber == 0) {
            r.uFirstChunkSize = 2 + 10;  // the frame header and part of the message header
            r.durChunkPause = 1h;
        }
        return r;
    });
    WireSession con{ConParams{}};
    auto first = testing::dialWebSocket(*peer);
    ASSERT_TRUE(first.ok()) << first.error().text();
    con.m_socket = *first;
    auto [ctx, cancel] = Context::background().withTimeout(150ms);
    const Bytes abyFirst = makeMessage(con, MESSAGE_CLASS_REQUEST, MESSAGE_KIND_START,
                                       MESSAGE_NEXT_REQUEST_NUMBER, {makeParcel(1, {})});
    ExchangeResult r = socketSendAndReceiveContext(con, con.m_socket, ctx, abyFirst, false, false);
    ASSERT_TRUE(r.err.is(ErrorKind::Timeout)) << r.err.text();
    EXPECT_EQ((*first)->m_nFrameBytesToRead, 0);  // the message header is pending there

    auto second = testing::dialWebSocket(*peer);
    ASSERT_TRUE(second.ok()) << second.error().text();
    EXPECT_EQ((*second)->m_nFrameBytesToRead, -1);
    con.m_socket = *second;
    auto [ctx2, cancel2] = Context::background().withTimeout(10s);
    const Bytes abySecond = makeMessage(con, MESSAGE_CLASS_REQUEST, MESSAGE_KIND_START,
                                        MESSAGE_NEXT_REQUEST_NUMBER, {makeParcel(1, {})});
    r = socketSendAndReceiveContext(con, con.m_socket, ctx2, abySecond, false, false);
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_EQ(MessageTitle(r.abyResponseMsg, false), "Start Response");
    (void)(*first)->close();
}

// Frames of each length form, both ways.
TEST(WebSocketFrames, PayloadLengthForms) {
    auto p = TestPeer::start(testing::recordingPeer());
    ASSERT_TRUE(p.ok()) << p.error().text();
    auto& peer = *p;
    WireSession con{ConParams{}};
    auto s = testing::dialWebSocket(*peer);
    ASSERT_TRUE(s.ok()) << s.error().text();
    con.m_socket = *s;
    peer->setHandler(5, [](PeerConnection& c, const PeerMessage& m) {
        // Answer with a message as long as the request.
        const size_t uData = m.abyMessage.size() - 52 - 4;
        return Reply::send(c.response(m, {testpeer::peerParcel(10, Bytes(uData, 0xA5))}));
    });
    struct Case {
        size_t uLength;
        Bytes wantFrameHeader;
    };
    const Case cases[] = {
        {125, {0x82, 0x7D}},
        {126, {0x82, 0x7E, 0x00, 0x7E}},
        {65535, {0x82, 0x7E, 0xFF, 0xFF}},
        {65536, {0x82, 0x7F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}},
    };
    size_t uIndex = 0;
    for (const auto& c : cases) {
        const Bytes abyData(c.uLength - 52 - 4, 0x3C);
        const Bytes abyParcel = makeParcel(1, {abyData});
        const Bytes abyRequest = makeMessage(con, MESSAGE_CLASS_REQUEST, MESSAGE_KIND_START,
                                             MESSAGE_NEXT_REQUEST_NUMBER, {abyParcel});
        ASSERT_EQ(abyRequest.size(), c.uLength);
        ExchangeResult r = sendAndReceive(con, abyRequest);
        ASSERT_TRUE(r.err.ok()) << r.err.text();
        EXPECT_EQ(r.abyResponseMsg.size(), c.uLength);
        EXPECT_EQ(r.abyResponseMsg.back(), 0xA5);

        auto msgs = peer->messages();
        ASSERT_EQ(msgs.size(), ++uIndex);
        EXPECT_EQ(msgs.back().abyFrameHeader, c.wantFrameHeader) << c.uLength;
        EXPECT_FALSE(msgs.back().bFrameMasked);
        EXPECT_EQ(msgs.back().abyMessage, abyRequest);
    }
}

// A facade that protects by XOR with 0x5C and appends a 4-byte trailer, and
// can answer with a failed status that carries no error.
class XorSecurity : public norvex::testing::NullSecurity {
  public:
    uint32_t uUnwrapMajor = 0;
    int nWraps = 0;
    std::vector<int64_t> anConfRequested;

    static Bytes protect(std::span<const uint8_t> in) {
        Bytes out(in.begin(), in.end());
        for (auto& b : out) b ^= 0x5C;
        out.insert(out.end(), {'T', 'R', 'L', 'R'});
        return out;
    }
    QvgssStatus GssWrap(int64_t confReqFlag, uint32_t, std::span<const uint8_t> in,
                        int64_t& confState, Bytes& out) override {
        ++nWraps;
        anConfRequested.push_back(confReqFlag);
        out = protect(in);
        confState = confReqFlag;
        return {};
    }
    QvgssStatus GssUnwrap(std::span<const uint8_t> in, int64_t& confState, uint32_t& qopState,
                          Bytes& out) override {
        if (uUnwrapMajor) return {uUnwrapMajor, 0, Error()};
        if (in.size() < 4) return {0xD0000, 1, Error::fromText("short token")};
        out.assign(in.begin(), in.end() - 4);
        for (auto& b : out) b ^= 0x5C;
        confState = 1;
        qopState = 0;
        return {};
    }
};

// The peer's wrapped form of a clear message: the clear header's first 24
// bytes, bit 0x80, and the protected rest.
Bytes wrapped(const Bytes& clear) {
    Bytes aby(clear.begin(), clear.begin() + 24);
    const Bytes prot = XorSecurity::protect(std::span<const uint8_t>(clear).subspan(24));
    aby.insert(aby.end(), prot.begin(), prot.end());
    aby[1] |= 0x80;
    const uint32_t uBody = uint32_t(aby.size() - 52);
    aby[3] = uint8_t(uBody >> 24);
    aby[4] = uint8_t(uBody >> 16);
    aby[8] = uint8_t(uBody >> 8);
    aby[9] = uint8_t(uBody);
    return aby;
}

// The peer's wrapped reply to a wrapped request.
Bytes wrappedResponse(const PeerConnection& c, const PeerMessage& m) {
    // The request number of a wrapped request is in its protected part.
    PeerMessage req = m;
    req.uRequestNumber = testpeer::peerGet32(&m.abyMessage[32]) ^ 0x5C5C5C5Cu;
    return wrapped(successResponse(c, req));
}

TEST(WrapRule, PlainSocketWrapsByKindAndPolicy) {
    auto p = TestPeer::start(testing::recordingPeer());
    ASSERT_TRUE(p.ok()) << p.error().text();
    auto& peer = *p;
    WireSession con{ConParams{}};
    auto s = testing::dialPlain(*peer);
    ASSERT_TRUE(s.ok());
    con.m_socket = *s;
    auto sec = std::make_unique<XorSecurity>();
    XorSecurity* pSec = sec.get();
    con.m_pSecurity = std::move(sec);
    peer->setDefaultHandler([](PeerConnection& c, const PeerMessage& m) {
        return Reply::send(m.bWrapped ? wrappedResponse(c, m) : successResponse(c, m));
    });

    // Connect is wrapped with confidentiality although the policy is all zeros.
    ExchangeResult r = sendAndReceive(
        con, makeMessage(con, 1, MESSAGE_KIND_CONNECT, MESSAGE_NEXT_REQUEST_NUMBER, {}));
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_EQ(r.abyResponseMsg[1], 2);  // unwrapped, bit 0x80 cleared
    EXPECT_EQ(messageBodyLength(r.abyResponseMsg), r.abyResponseMsg.size() - 52);
    EXPECT_TRUE(processMessageSuccessOrError(con, r.abyResponseMsg, true).ok());
    // A Start travels clear; SSO and Config never wrap.
    for (uint8_t uKind : {MESSAGE_KIND_START, MESSAGE_KIND_SSO, MESSAGE_KIND_CONFIG}) {
        ASSERT_TRUE(sendAndReceive(con, makeMessage(con, 1, uKind, 0, {})).err.ok());
    }
    EXPECT_EQ(pSec->nWraps, 1);
    // With the server's policy a Start is wrapped, integrity only.
    con.m_uSecurityRequired = 1;
    ASSERT_TRUE(sendAndReceive(
                    con, makeMessage(con, 1, MESSAGE_KIND_START, MESSAGE_NEXT_REQUEST_NUMBER, {}))
                    .err.ok());
    EXPECT_EQ(pSec->anConfRequested, (std::vector<int64_t>{1, 0}));
    auto msgs = peer->messages();
    ASSERT_EQ(msgs.size(), 5u);
    EXPECT_TRUE(msgs[0].bWrapped);
    EXPECT_EQ(msgs[0].uClass, 1);
    EXPECT_EQ(msgs[0].uBodyLength, msgs[0].abyMessage.size() - 52);
    EXPECT_FALSE(msgs[1].bWrapped);
    EXPECT_TRUE(msgs[4].bWrapped);

    // A failed unwrap status without an error still fails the exchange.
    pSec->uUnwrapMajor = 0x2;  // duplicate token
    r = sendAndReceive(con,
                       makeMessage(con, 1, MESSAGE_KIND_START, MESSAGE_NEXT_REQUEST_NUMBER, {}));
    EXPECT_TRUE(r.err.isError());
    EXPECT_TRUE(contains(r.err, "[Norvex SQL Driver] GssUnwrap failed: majorStatus=2 (0x2)"))
        << r.err.text();
}

// The response limit holds for the clear body a wrapped reply carries: the
// wrapping's allowance is for the protection's bytes alone, and the body it
// unwraps to keeps to the limit itself.
TEST(WrapRule, AnUnwrappedBodyKeepsToTheResponseLimit) {
    constexpr uint32_t LIMIT = 4000;
    struct Case {
        const char* sName;
        size_t nClearBody;
        bool bRefused;
    };
    const Case aCases[] = {
        {"a clear body at the limit", LIMIT, false},
        {"a clear body one byte over", LIMIT + 1, true},
        {"a clear body a wrapping's allowance over", LIMIT + 60000, true},
    };
    auto p = TestPeer::start(testing::recordingPeer());
    ASSERT_TRUE(p.ok()) << p.error().text();
    std::atomic<const Case*> pCase{nullptr};  // read on the peer's thread
    (*p)->setDefaultHandler([&pCase](PeerConnection& c, const PeerMessage& m) {
        // A parcel's 4-byte header and its data make the clear body.
        return Reply::send(wrapped(
            c.response(m, {testpeer::peerParcel(10, Bytes(pCase.load()->nClearBody - 4, 0x33))})));
    });
    for (const Case& k : aCases) {
        SCOPED_TRACE(k.sName);
        pCase = &k;
        WireSession con{ConParams{}};
        auto s = testing::dialPlain(**p);
        ASSERT_TRUE(s.ok());
        con.m_socket = *s;
        con.m_pSecurity = std::make_unique<XorSecurity>();
        const Bytes abyRequest =
            makeMessage(con, 1, MESSAGE_KIND_START, MESSAGE_NEXT_REQUEST_NUMBER, {});
        ExchangeResult r = socketSendAndReceiveContext(con, con.m_socket, Context::background(),
                                                       abyRequest, false, false, nullptr, LIMIT);
        if (k.bRefused) {
            EXPECT_TRUE(contains(r.err, "[Error 503] Lost connection to the Norvex Database"))
                << r.err.text();
            EXPECT_TRUE(contains(r.err, "more than the response limit of 4000 bytes"))
                << r.err.text();
            EXPECT_FALSE(con.m_socket);
        } else {
            ASSERT_TRUE(r.err.ok()) << r.err.text();
            EXPECT_EQ(messageBodyLength(r.abyResponseMsg), LIMIT);
            EXPECT_EQ(r.abyResponseMsg[1], 2);  // unwrapped
        }
    }
}

// The encryptdata parameter wraps every request that a policy could wrap,
// with confidentiality, even when the server's policy asks for nothing.
TEST(WrapRule, EncryptDataWrapsWithoutAPolicy) {
    auto p = TestPeer::start(testing::recordingPeer());
    ASSERT_TRUE(p.ok()) << p.error().text();
    auto& peer = *p;
    ConParams params;
    params.M_bEncryptData = true;
    WireSession con{params};
    auto s = testing::dialPlain(*peer);
    ASSERT_TRUE(s.ok());
    con.m_socket = *s;
    auto sec = std::make_unique<XorSecurity>();
    XorSecurity* pSec = sec.get();
    con.m_pSecurity = std::move(sec);
    peer->setDefaultHandler([](PeerConnection& c, const PeerMessage& m) {
        return Reply::send(m.bWrapped ? wrappedResponse(c, m) : successResponse(c, m));
    });
    ASSERT_EQ(con.m_uSecurityRequired, 0);
    ASSERT_EQ(con.m_uConfidentialityRequired, 0);
    for (uint8_t uKind : {MESSAGE_KIND_START, MESSAGE_KIND_CONTINUE, MESSAGE_KIND_LOGOFF,
                          MESSAGE_KIND_CONFIG, MESSAGE_KIND_SSO}) {
        ExchangeResult r =
            sendAndReceive(con, makeMessage(con, 1, uKind, MESSAGE_NEXT_REQUEST_NUMBER, {}));
        ASSERT_TRUE(r.err.ok()) << r.err.text();
    }
    const auto msgs = peer->messages();
    ASSERT_EQ(msgs.size(), 5u);
    EXPECT_TRUE(msgs[0].bWrapped);
    EXPECT_TRUE(msgs[1].bWrapped);
    EXPECT_TRUE(msgs[2].bWrapped);
    EXPECT_FALSE(msgs[3].bWrapped);  // Config and SSO never wrap
    EXPECT_FALSE(msgs[4].bWrapped);
    EXPECT_EQ(pSec->anConfRequested, (std::vector<int64_t>{1, 1, 1}));
}

}  // namespace
}  // namespace norvex

namespace norvex {
namespace {

TEST(ExchangeLogs, FullMaskHidesLogonSecrets) {
    auto p = testpeer::TestPeer::start(testing::recordingPeer());
    ASSERT_TRUE(p.ok()) << p.error().text();
    auto& peer = *p;
    ConParams params;
    params.M_uLog = 15;
    WireSession con{params};
    auto s = testing::dialWebSocket(*peer);
    ASSERT_TRUE(s.ok()) << s.error().text();
    con.m_socket = *s;
    peer->setDefaultHandler([](testpeer::PeerConnection& c, const testpeer::PeerMessage& m) {
        return testpeer::Reply::send(successResponse(c, m));
    });
    const std::string sCred = composeCredString(false, "alice", "s3cretPW", "");
    const std::vector<uint8_t> abyCred(sCred.begin(), sCred.end());
    const std::vector<uint8_t> abyParcel = makeParcel(36, {abyCred});
    const std::vector<uint8_t> abySql{'S', 'E', 'L', 'E', 'C', 'T', '4', '2'};
    const std::vector<uint8_t> abySqlParcel = makeParcel(1, {abySql});

    ::testing::internal::CaptureStdout();
    ExchangeResult r1 =
        sendAndReceive(con, makeMessage(con, MESSAGE_CLASS_REQUEST, MESSAGE_KIND_CONNECT,
                                        MESSAGE_NEXT_REQUEST_NUMBER, {abyParcel}));
    ExchangeResult r2 =
        sendAndReceive(con, makeMessage(con, MESSAGE_CLASS_REQUEST, MESSAGE_KIND_START,
                                        MESSAGE_NEXT_REQUEST_NUMBER, {abySqlParcel}));
    const std::string sLog = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r1.err.ok()) << r1.err.text();
    ASSERT_TRUE(r2.err.ok()) << r2.err.text();
    // The peer got the credentials; the log shows neither their text nor their bytes.
    ASSERT_EQ(peer->messages().size(), 2u);
    ASSERT_EQ(peer->messages()[0].parcels.size(), 1u);
    EXPECT_EQ(peer->messages()[0].parcels[0].abyData, abyCred);
    EXPECT_EQ(sLog.find("s3cretPW"), std::string::npos);
    EXPECT_EQ(sLog.find("73 33 63 72 65 74"), std::string::npos);
    EXPECT_NE(sLog.find("Connect Request message dump = 74 bytes, body of 22 bytes masked"),
              std::string::npos)
        << sLog;
    // Other messages are dumped whole, with the frame header and TIMING and TRACE lines.
    EXPECT_NE(sLog.find("Start Request message dump = 64 bytes\n"), std::string::npos) << sLog;
    EXPECT_NE(sLog.find("SELECT42"), std::string::npos);
    EXPECT_NE(sLog.find("Transmit WebSocket frame"), std::string::npos);
    EXPECT_NE(sLog.find("Received WebSocket frame"), std::string::npos);
    EXPECT_NE(sLog.find("Receive Start Response message body took "), std::string::npos);
    EXPECT_NE(sLog.find("> enter socketSendAndReceiveContext"), std::string::npos);
    EXPECT_NE(sLog.find("< leave makeMessage "), std::string::npos);
}

TEST(ExchangeClose, AbortFormsAndClosing) {
    auto p = testpeer::TestPeer::start(testing::recordingPeer());
    ASSERT_TRUE(p.ok()) << p.error().text();
    auto& peer = *p;
    WireSession con{ConParams{}};
    auto s = testing::dialPlain(*peer);
    ASSERT_TRUE(s.ok());
    con.m_socket = *s;

    // The elicited-data form of the abort carries flavor 40.
    con.m_uCurrentRequestNumber = 5;
    ExchangeResult r = executeAsynchronousAbort(con, true);
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    auto aborts = peer->messagesOfKind(MESSAGE_KIND_ABORT);
    ASSERT_EQ(aborts.size(), 1u);
    EXPECT_EQ(aborts[0].uRequestNumber, 4u);
    ASSERT_EQ(aborts[0].parcels.size(), 1u);
    EXPECT_EQ(aborts[0].parcels[0].uFlavor, PCLUCABORT);
    EXPECT_EQ(con.m_uCurrentRequestNumber, 5u);

    // An empty error slot leaves the socket open.
    closeSocketOnError(con, Error());
    EXPECT_TRUE(con.m_socket);
    // A failing close: the caller's earlier error wins; an empty slot takes the close error.
    ASSERT_TRUE(con.m_socket->close().ok());
    Error errEarlier = Error::fromText("earlier");
    alwaysCloseSocket(con, &errEarlier);
    EXPECT_EQ(errEarlier.text(), "earlier");
    EXPECT_FALSE(con.m_socket);

    auto s2 = testing::dialPlain(*peer);
    ASSERT_TRUE(s2.ok());
    con.m_socket = *s2;
    ASSERT_TRUE(con.m_socket->close().ok());
    Error errSlot;
    alwaysCloseSocket(con, &errSlot);
    EXPECT_TRUE(contains(errSlot, "use of closed network connection")) << errSlot.text();
    EXPECT_FALSE(con.m_socket);
    closeSocketOnError(con, Error::fromText("x"));  // nothing left to close
    EXPECT_FALSE(con.m_socket);
}

}  // namespace
}  // namespace norvex
