/*
 * Checks three independent pieces of the socket layer: the headers of WebSocket frames, the split
 * of an address into host and port, and the sorting of errors into end of stream, timeout or
 * neither. For frames, one function writes the header and another works out its length from the
 * second byte, so both must agree on where each length form begins.
 */
#include <gtest/gtest.h>

#include <vector>

#include "exchange/Socket.h"
#include "wire/WebSocketFrame.h"

namespace norvex {
namespace {

TEST(WebSocketFrame, HeaderForms) {
    struct Case {
        uint64_t uLength;
        std::vector<uint8_t> want;
    };
    // The first byte marks a final binary frame. Lengths up to 125 sit in the second byte itself;
    // 126 there announces a 2-byte length and 127 an 8-byte one, both big-endian, giving headers
    // of 2, 4 and 10 bytes. The cases sit on both sides of each switch.
    const Case cases[] = {
        {0, {0x82, 0x00}},
        {125, {0x82, 0x7D}},
        {126, {0x82, 0x7E, 0x00, 0x7E}},
        {65535, {0x82, 0x7E, 0xFF, 0xFF}},
        {65536, {0x82, 0x7F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}},
        // Only the low 32 bits of the 64-bit form are written.
        {0x1'2345'6789ull, {0x82, 0x7F, 0x00, 0x00, 0x00, 0x00, 0x23, 0x45, 0x67, 0x89}},
    };
    for (const auto& c : cases) {
        uint8_t aby[WEBSOCKET_MAX_HEADER_LENGTH];
        const size_t n = makeWebSocketFrameHeader(c.uLength, aby);
        EXPECT_EQ(std::vector<uint8_t>(aby, aby + n), c.want) << c.uLength;
        // The second byte alone must tell the header's size, so a reader can fetch two bytes first
        // and then the rest.
        EXPECT_EQ(webSocketFrameHeaderLength(aby[1]), n) << c.uLength;
    }
    const std::vector<uint8_t> payload{1, 2, 3};
    EXPECT_EQ(makeWebSocketFrame(payload), (std::vector<uint8_t>{0x82, 3, 1, 2, 3}));
    // A masked frame's length byte is read without its mask bit.
    EXPECT_EQ(webSocketFrameHeaderLength(0x80 | 126), 4u);
}

TEST(SocketAddresses, HostAndPort) {
    struct Case {
        const char *sAddr, *sHost, *sPort;
    };
    // A malformed address gives an empty host and an empty port: no colon, an IPv6 address without
    // brackets, or an unclosed bracket. An empty host alone is no failure, as ":5" still yields
    // its port.
    const Case cases[] = {
        {"127.0.0.1:1025", "127.0.0.1", "1025"},
        {"[::1]:443", "::1", "443"},
        {"db.example.com:80", "db.example.com", "80"},
        {":5", "", "5"},
        {"no-port", "", ""},
        {"::1:443", "", ""},
        {"[::1:443", "", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hostFromAddr(c.sAddr), c.sHost) << c.sAddr;
        EXPECT_EQ(portFromAddr(c.sAddr), c.sPort) << c.sAddr;
    }
}

TEST(SocketErrors, ClassifiedByKindNotByText) {
    struct Case {
        Error err;
        bool bEOF, bTimeout;
    };
    // A lost connection counts as end of stream, but one of kind Closed does not. The kind alone
    // decides, so the bare text "EOF" is neither, and a timeout is found whatever its words are.
    const Case cases[] = {
        {Error::fromText("EOF", ErrorKind::EndOfStream), true, false},
        {Error::fromText("read tcp a->b: Connection reset by peer", ErrorKind::LostConnection),
         true, false},
        {Error::fromText("read tcp a->b: i/o timeout", ErrorKind::Timeout), false, true},
        {Error::fromText("no words of its own", ErrorKind::Timeout), false, true},
        // Texts that only look like them: outside texts may say anything.
        {Error::fromText("EOF"), false, false},
        {Error::fromText("Spool write failed: Broken pipe", ErrorKind::Database), false, false},
        {Error::fromText("open i/o timeout.csv: no such file or directory"), false, false},
        {Error::fromText("wsarecv: An established connection was aborted by x"), false, false},
        {Error::fromText("read tcp a->b: use of closed network connection", ErrorKind::Closed),
         false, false},
        {Error(), false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(socketErrorEOF(c.err), c.bEOF) << c.err.text();
        EXPECT_EQ(socketErrorTimeout(c.err), c.bTimeout) << c.err.text();
    }
}

}  // namespace
}  // namespace norvex
