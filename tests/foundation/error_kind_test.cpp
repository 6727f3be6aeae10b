// Error kinds: set by the makers, tested by code instead of the texts.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>

#include "base/Context.h"
#include "base/ErrorUtil.h"
#include "exchange/NetworkIO.h"
#include "exchange/WireSession.h"

using namespace norvex;

namespace {

// A Failure parcel (4-byte header) carrying this message.
std::vector<uint8_t> failureParcel(uint16_t uCode, std::string_view sMsg) {
    // The length counts the 4-byte header, 8 bytes of fixed fields and the message: 13 for "x". It
    // is written in two bytes, so the message must stay below 64 KB.
    const size_t uLen = 4 + 8 + sMsg.size();
    // Numbers go out high byte first: code 3807 becomes 0x0E 0xDF.
    std::vector<uint8_t> aby = {0,
                                9,
                                uint8_t(uLen >> 8),
                                uint8_t(uLen),
                                0,
                                1,
                                0,
                                0,
                                uint8_t(uCode >> 8),
                                uint8_t(uCode),
                                uint8_t(sMsg.size() >> 8),
                                uint8_t(sMsg.size())};
    aby.insert(aby.end(), sMsg.begin(), sMsg.end());
    return aby;
}

// A socket that hands out scripted steps: some bytes, or an error.
class ScriptedSocket final : public Socket {
  public:
    // Either field may be left empty. If err is set, it is returned and the bytes of the step are
    // ignored.
    struct Step {
        std::vector<uint8_t> aby;
        Error err;
    };
    // Used up from the front; a step stays there until its bytes have all been handed out.
    std::deque<Step> steps;
    bool bClosed = false;

    // Writes and deadlines succeed without effect, so a test's outcome depends on the scripted
    // reads alone.
    Error write(std::span<const uint8_t>) override { return {}; }
    Error setReadDeadline(Clock::time_point) override { return {}; }
    Error setWriteDeadline(Clock::time_point) override { return {}; }
    Error close() override {
        bClosed = true;
        return {};
    }
    bool isTLS() const override { return false; }
    std::string localAddr() const override { return "127.0.0.1:1"; }
    std::string remoteAddr() const override { return "127.0.0.1:2"; }

  protected:
    // Serves at most one step per call, so a caller that wants more sees a short read and has to
    // call again. With no steps left it reports the end of the stream.
    Result<size_t> readSome(std::span<uint8_t> aby) override {
        if (steps.empty()) return Error::fromText("EOF", ErrorKind::EndOfStream);
        Step& s = steps.front();
        if (s.err) {
            // Copied before pop_front, which destroys the step that s refers to.
            Error e = s.err;
            steps.pop_front();
            return e;
        }
        const size_t n = std::min(aby.size(), s.aby.size());
        std::memcpy(aby.data(), s.aby.data(), n);
        // Bytes that did not fit remain at the front for the next call: a step of 4 read with room
        // for 1 keeps 3.
        s.aby.erase(s.aby.begin(), s.aby.begin() + ptrdiff_t(n));
        if (s.aby.empty()) steps.pop_front();
        return n;
    }
};

}  // namespace

// Goes through the functions that make errors and checks the kind each one sets.
TEST(ErrorKinds, SetByTheMakers) {
    WireSession con{ConParams{}};
    EXPECT_EQ(Error().kind(), ErrorKind::None);
    EXPECT_EQ(Error::fromText("x").kind(), ErrorKind::Other);
    EXPECT_EQ(formatError(Error(), "x").kind(), ErrorKind::Other);
    EXPECT_EQ(con.makeDriverError(Error(), "x").kind(), ErrorKind::Driver);
    EXPECT_EQ(con.makeDriverErrorCode(Error(), 544, "x").kind(), ErrorKind::Driver);
    // The same maker as above; the code alone turns Driver into LostConnection.
    EXPECT_EQ(con.makeDriverErrorCode(Error(), DRIVER_ERROR_LOST_CONNECTION, "x").kind(),
              ErrorKind::LostConnection);
    EXPECT_EQ(con.makeChainedDatabaseError(Error(), failureParcel(3807, "x")).kind(),
              ErrorKind::Database);

    auto [ctx, cancel] = Context::background().withCancel();
    cancel();
    EXPECT_EQ(ctx.err().kind(), ErrorKind::Cancelled);
    // The deadline is already one second past, so the context has expired without any waiting.
    // cancel2 is called after the check, which leaves the deadline as the reason.
    auto [ctxPast, cancel2] =
        Context::background().withDeadline(Context::Clock::now() - std::chrono::seconds(1));
    EXPECT_EQ(ctxPast.err().kind(), ErrorKind::Deadline);
    cancel2();
}

TEST(ErrorKinds, IsLooksThroughCausesAndJoins) {
    const Error timeout = Error::fromText("read: i/o timeout", ErrorKind::Timeout);
    // Three levels: Driver outside, a middle without a kind of its own, Timeout inside. kind()
    // reports the outermost, while is() finds one at any level.
    const Error outer = formatError(ErrorKind::Driver, formatError(timeout, "middle"), "outer");
    EXPECT_EQ(outer.kind(), ErrorKind::Driver);
    EXPECT_TRUE(outer.is(ErrorKind::Timeout));
    EXPECT_TRUE(outer.is(ErrorKind::Driver));
    EXPECT_FALSE(outer.is(ErrorKind::Cancelled));
    const Error joined = concatErrors(Error::fromText("a", ErrorKind::Database), "Caused by ",
                                      Error::fromText("b", ErrorKind::Cancelled));
    // A joined error takes the kind of its first part; the second is still found by is().
    EXPECT_EQ(joined.kind(), ErrorKind::Database);
    EXPECT_TRUE(joined.is(ErrorKind::Cancelled));
    EXPECT_TRUE(enumerateErrors({Error::fromText("a"), timeout}).is(ErrorKind::Timeout));
    // The text is not looked at.
    EXPECT_FALSE(Error::fromText("i/o timeout").is(ErrorKind::Timeout));
}

TEST(ErrorKinds, ServerTextSayingBrokenPipeIsNotALostConnection) {
    WireSession con{ConParams{}};
    const Error err = con.makeChainedDatabaseError(
        Error(), failureParcel(2652, "Spool write failed: Broken pipe"));
    // Makes sure the misleading words really are in the text, since the checks below would
    // otherwise pass for the wrong reason.
    ASSERT_NE(err.text().find("Broken pipe"), std::string::npos);
    EXPECT_FALSE(socketErrorEOF(err));
    EXPECT_FALSE(err.is(ErrorKind::LostConnection));
    EXPECT_FALSE(err.is(ErrorKind::EndOfStream));
}

// What readFromSocket makes of each socket error: only the kind counts.
TEST(ErrorKinds, ReadFromSocketBranchesOnTheKind) {
    struct Case {
        const char* sName;
        Error errSocket;
        bool bLost;        // 503, and the connection's socket closed
        bool bKeepsBytes;  // the bytes read before the error are read again
    };
    const Case cases[] = {
        {"a read error naming a file", Error::fromText("open i/o timeout.csv: Broken pipe EOF"),
         false, false},
        {"a reset", Error::fromText("read: Connection reset by peer", ErrorKind::LostConnection),
         true, false},
        {"the end", Error::fromText("EOF", ErrorKind::EndOfStream), true, false},
        {"a deadline", Error::fromText("read: deadline", ErrorKind::Timeout), false, true},
    };
    for (const Case& c : cases) {
        // Each case starts with a new session and socket, because a lost connection takes the
        // socket away from the session.
        WireSession con{ConParams{}};
        auto socket = std::make_shared<ScriptedSocket>();
        // Three bytes against a buffer of four force a second read, which meets the error. The
        // third step shows afterwards where the stream stands.
        socket->steps.push_back({{1, 2, 3}, Error()});
        socket->steps.push_back({{}, c.errSocket});
        socket->steps.push_back({{4, 5, 6, 7}, Error()});
        con.m_socket = socket;
        uint8_t aby[4] = {};
        const Error err = readFromSocket(con, con.m_socket, aby);
        ASSERT_TRUE(err) << c.sName;
        EXPECT_EQ(err.is(ErrorKind::LostConnection), c.bLost) << c.sName;
        EXPECT_EQ(getErrorCode(err), c.bLost ? DRIVER_ERROR_LOST_CONNECTION : 0) << c.sName;
        // The local pointer keeps the socket alive, so it can be examined even after the session
        // has let go of its own.
        EXPECT_EQ(socket->bClosed, c.bLost) << c.sName;
        EXPECT_EQ(con.m_socket == nullptr, c.bLost) << c.sName;
        if (c.bLost) continue;
        // One more byte tells whether the partial read was kept: 1 means that 1, 2, 3 are
        // delivered again, 4 means that they were dropped and the next step is read.
        uint8_t abyNext[1] = {};
        ASSERT_TRUE(socket->read(abyNext).ok());
        EXPECT_EQ(abyNext[0], c.bKeepsBytes ? 1 : 4) << c.sName;
    }
}
