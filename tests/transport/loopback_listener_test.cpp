// The loopback listener of one-shot local callbacks: one connection
// accepted as a socket, and a wait that ends at its deadline or at a stop
// with the error that says which.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "transport/LoopbackListener.h"

namespace {

using namespace norvex;
using namespace std::chrono_literals;

// A client connected to 127.0.0.1:uPort, or -1.
int connectLoopbackClient(uint16_t uPort) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(uPort);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(LoopbackListener, AcceptsOneConnectionAsASocket) {
    auto listener = listenLoopback();
    ASSERT_TRUE(listener.ok()) << listener.error().text();
    ASSERT_NE((*listener)->port(), 0);
    const int fd = connectLoopbackClient((*listener)->port());
    ASSERT_GE(fd, 0);
    auto socket = (*listener)->acceptOne(Socket::Clock::now() + 60s);
    ASSERT_TRUE(socket.ok()) << socket.error().text();
    ASSERT_EQ(::write(fd, "x", 1), 1);
    uint8_t by = 0;
    (void)(*socket)->setReadDeadline(Socket::Clock::now() + 60s);
    Result<size_t> n = (*socket)->read({&by, 1});
    ASSERT_TRUE(n.ok()) << n.error().text();
    EXPECT_EQ(*n, 1u);
    EXPECT_EQ(by, 'x');
    (void)(*socket)->close();
    ::close(fd);
    // Closed, it refuses later connections.
    (*listener)->closeListener();
    EXPECT_LT(connectLoopbackClient((*listener)->port()), 0);
}

TEST(LoopbackListener, AWaitEndsAtItsDeadlineOrAtAStop) {
    auto listener = listenLoopback();
    ASSERT_TRUE(listener.ok()) << listener.error().text();
    const std::string sAddress = "accept tcp 127.0.0.1:" + std::to_string((*listener)->port());

    auto late = (*listener)->acceptOne(Socket::Clock::now());
    ASSERT_FALSE(late.ok());
    EXPECT_TRUE(late.error().is(ErrorKind::Timeout));
    EXPECT_NE(late.error().text().find(sAddress + ": i/o timeout"), std::string::npos)
        << late.error().text();

    // A stop given before the wait ends it at once, the deadline far off.
    (*listener)->stop();
    auto stopped = (*listener)->acceptOne(Socket::Clock::now() + 600s);
    ASSERT_FALSE(stopped.ok());
    EXPECT_TRUE(stopped.error().is(ErrorKind::Closed));
    EXPECT_NE(stopped.error().text().find(sAddress + ": use of closed network connection"),
              std::string::npos)
        << stopped.error().text();
}

}  // namespace
