// Reads on a plain socket around its deadline: a read waits before its
// first receive where nothing can be buffered yet, and that wait must never
// hide bytes that have arrived.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "exchange/Socket.h"
#include "transport/TcpSocket.h"

namespace norvex {
namespace {

using Clock = Socket::Clock;

// What one read returns: the bytes, or the error's kind.
struct ReadCase {
    const char* sWhat;
    bool bSendFirst;       // the socket sent something before the read
    bool bAnswered;        // the other end has written "answer"
    bool bDeadlinePassed;  // the read deadline is in the past
    const char* sWant;     // the bytes read, or "" for a time-out
};

const ReadCase READ_CASES[] = {
    {"answered, deadline passed, after a send", true, true, true, "answer"},
    {"answered, deadline passed", false, true, true, "answer"},
    {"answered, no deadline, after a send", true, true, false, "answer"},
    {"nothing, deadline passed, after a send", true, false, true, ""},
    {"nothing, deadline passed", false, false, true, ""},
};

TEST(TcpSocket, ReadsWhatArrivedWhateverTheDeadline) {
    for (const ReadCase& c : READ_CASES) {
        SCOPED_TRACE(c.sWhat);
        int afd[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, afd), 0);
        auto socket = newTcpSocket(afd[0]);
        if (c.bSendFirst) {
            const std::string s = "request";
            ASSERT_FALSE(socket->write({reinterpret_cast<const uint8_t*>(s.data()), s.size()}));
        }
        if (c.bAnswered) {
            ASSERT_EQ(::write(afd[1], "answer", 6), 6);
        }
        if (c.bDeadlinePassed)
            (void)socket->setReadDeadline(Clock::now() - std::chrono::seconds(1));
        uint8_t aby[64] = {};
        Result<size_t> n = socket->read(aby);
        if (*c.sWant) {
            ASSERT_TRUE(n) << n.error().text();
            EXPECT_EQ(std::string(reinterpret_cast<char*>(aby), *n), c.sWant);
        } else {
            ASSERT_FALSE(n);
            EXPECT_TRUE(n.error().is(ErrorKind::Timeout)) << n.error().text();
        }
        ::close(afd[1]);
    }
}

// Bytes that came in one piece are handed out over several reads, in order,
// whatever the deadline, and the end of the stream comes after all of them.
TEST(TcpSocket, ReadsInStepsHandOutEveryByteInOrder) {
    int afd[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, afd), 0);
    auto socket = newTcpSocket(afd[0]);
    std::string sSent;
    for (int i = 0; i < 5000; ++i) sSent += char('a' + i % 26);
    ASSERT_EQ(::write(afd[1], sSent.data(), sSent.size()), ssize_t(sSent.size()));
    ::close(afd[1]);
    std::string sRead;
    const size_t auStep[] = {2, 52, 1, 3000, 10000};
    for (size_t i = 0; sRead.size() < sSent.size() && i < 100; ++i) {
        if (i == 2) (void)socket->setReadDeadline(Clock::now() - std::chrono::seconds(1));
        std::string s(auStep[i % std::size(auStep)], '\0');
        Result<size_t> n = socket->read({reinterpret_cast<uint8_t*>(s.data()), s.size()});
        ASSERT_TRUE(n) << n.error().text();
        sRead.append(s.data(), *n);
    }
    EXPECT_EQ(sRead, sSent);
    uint8_t by = 0;
    Result<size_t> n = socket->read({&by, 1});
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().is(ErrorKind::EndOfStream)) << n.error().text();
}

}  // namespace
}  // namespace norvex
