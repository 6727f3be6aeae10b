// Reading header blocks and status lines, over a connected socket pair.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "exchange/Socket.h"
#include "transport/HttpHeaders.h"
#include "transport/TcpSocket.h"

namespace norvex {
namespace {

// Drives readHttpHeaders over a real connected socket pair and parseHttpHeader over a table of
// status lines. Each socket test writes raw bytes into the peer descriptor, lets the reader
// consume them from the client Socket, then checks the split lines, the raw bytes and the error.
// The pair's read deadline turns a reader that waits for too much into a failure instead of a
// hang. Tests that write while the reader runs do so from a second thread, which must be joined
// before the pair goes away.
struct Pair {
    std::shared_ptr<Socket> client;
    int fdPeer = -1;
    Pair() {
        int afd[2];
        // EXPECT rather than ASSERT, because ASSERT returns from the function and cannot be used
        // in a constructor.
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, afd), 0);
        client = newTcpSocket(afd[0]);
        fdPeer = afd[1];
        (void)client->setReadDeadline(Socket::Clock::now() + std::chrono::seconds(10));
    }
    ~Pair() {
        if (fdPeer >= 0) ::close(fdPeer);
    }
    void send(std::string_view s) const {
        // MSG_NOSIGNAL makes a write to a closed end return an error instead of killing the
        // process with SIGPIPE. A failed ASSERT here leaves only this method, not the calling
        // test.
        ASSERT_EQ(::send(fdPeer, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size()));
    }
    void closePeer() {
        ::close(fdPeer);
        // Keeps the destructor from closing the same number again, which could by then belong to
        // another descriptor.
        fdPeer = -1;
    }
};

TEST(ReadHttpHeaders, LinesRawBytesAndWhatFollows) {
    Pair p;
    // Only the final CRLF on a line of its own ends the block; the lone LF before "X: a" does not.
    p.send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\nX: a\r\r\n\r\nFRAME");
    HttpHeaderBlock block = readHttpHeaders(*p.client);
    ASSERT_TRUE(block.err.ok()) << block.err.text();
    // A bare LF is an empty entry; trailing CRs and LFs are removed.
    EXPECT_EQ(block.asLines, (std::vector<std::string>{"HTTP/1.1 101 Switching Protocols",
                                                       "Upgrade: websocket", "", "X: a"}));
    const std::string sRaw(block.abyRaw.begin(), block.abyRaw.end());
    EXPECT_EQ(sRaw, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\nX: a\r\r\n\r\n");
    // The bytes after the empty line are the next reader's.
    uint8_t aby[16];
    // FRAME went out in the same send as the headers, so a reader that took more than the block
    // would leave these five bytes missing here.
    auto n = p.client->read(aby);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(std::string(aby, aby + *n), "FRAME");
}

TEST(ReadHttpHeaders, ArrivingByteByByte) {
    Pair p;
    std::thread writer([&] {
        for (char c : std::string("A: 1\r\nB: 2\r\n\r\n")) p.send(std::string(1, c));
    });
    HttpHeaderBlock block = readHttpHeaders(*p.client);
    // Joined before the first ASSERT: returning with a joinable thread would terminate the
    // process.
    writer.join();
    ASSERT_TRUE(block.err.ok()) << block.err.text();
    EXPECT_EQ(block.asLines, (std::vector<std::string>{"A: 1", "B: 2"}));
}

TEST(ReadHttpHeaders, EndOfStreamBeforeTheEmptyLine) {
    Pair p;
    p.send("HTTP/1.1 200 OK\r\npartial");
    // Bytes already sent stay readable after the close, so the reader gets "partial" first and
    // then the end of stream. The unfinished line appears in abyRaw but not in asLines.
    p.closePeer();
    HttpHeaderBlock block = readHttpHeaders(*p.client);
    EXPECT_EQ(block.err.text(), "EOF");
    EXPECT_EQ(block.asLines, std::vector<std::string>{"HTTP/1.1 200 OK"});
    EXPECT_EQ(std::string(block.abyRaw.begin(), block.abyRaw.end()), "HTTP/1.1 200 OK\r\npartial");
}

TEST(ReadHttpHeaders, SilentPeerEndsAtTheDeadline) {
    Pair p;
    p.send("HTTP/1.1 200 OK\r\n");
    (void)p.client->setReadDeadline(Socket::Clock::now() + std::chrono::milliseconds(50));
    HttpHeaderBlock block = readHttpHeaders(*p.client);
    EXPECT_TRUE(socketErrorTimeout(block.err)) << block.err.text();
}

TEST(ReadHttpHeaders, EndlessHeaderIsRefused) {
    Pair p;
    std::thread writer([&] {
        const std::string s(64 * 1024, 'x');
        // The division rounds down, so the two extra chunks put the total more than one whole
        // chunk past the limit.
        for (size_t n = 0; n < HTTP_MAX_HEADER_BYTES / s.size() + 2; ++n) {
            if (::send(p.fdPeer, s.data(), s.size(), MSG_NOSIGNAL) < 0) break;
        }
    });
    // The client is closed before the join because the writer may be blocked on a full socket
    // buffer; the close makes its send fail and the loop end.
    HttpHeaderBlock block = readHttpHeaders(*p.client);
    (void)p.client->close();
    writer.join();
    EXPECT_NE(block.err.text().find("HTTP header block exceeds"), std::string::npos)
        << block.err.text();
}

TEST(ParseHttpHeader, Table) {
    struct Case {
        std::string s;
        int64_t nCode;
        std::string sMessage;
        bool bValid;
    };
    // The space after the code is required even when the message is empty: "HTTP/1.1 200 " is
    // valid, "HTTP/1.1 200" is not. The long run of nines does not fit in int64_t and is rejected.
    const Case cases[] = {
        {"HTTP/1.1 200 OK", 200, "OK", true},
        {"HTTP/1.0 407 Proxy Authentication Required", 407, "Proxy Authentication Required", true},
        {"HTTP/1.1 101 Switching Protocols", 101, "Switching Protocols", true},
        {"HTTP/1.1 200 ", 200, "", true},
        {"HTTP/1.1 200", 0, "", false},
        {"http/1.1 200 OK", 0, "", false},  // case-sensitive
        {"HTTP/x 200 OK", 0, "", false},
        {" HTTP/1.1 200 OK", 0, "", false},
        {"HTTP/1.1 99999999999999999999999 Big", 0, "", false},
        {"", 0, "", false},
    };
    for (const Case& c : cases) {
        const HttpStatusLine s = parseHttpHeader(c.s);
        // A rejected line must yield code 0 and an empty message, with nothing left from a partial
        // match.
        EXPECT_EQ(s.nRespCode, c.nCode) << c.s;
        EXPECT_EQ(s.sRespMessage, c.sMessage) << c.s;
        EXPECT_EQ(s.bValid, c.bValid) << c.s;
    }
}

}  // namespace
}  // namespace norvex
