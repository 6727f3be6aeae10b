// Reads on a plain socket around its deadline: a read waits before its
// first receive where nothing can be buffered yet, and that wait must never
// hide bytes that have arrived.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "exchange/Socket.h"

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

}  // namespace
}  // namespace norvex
