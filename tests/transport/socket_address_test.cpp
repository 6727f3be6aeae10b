// Socket addresses: text forms, literal addresses and database addresses.
#include <gtest/gtest.h>

#include "exchange/WireSession.h"
#include "transport/ConnectSocket.h"
#include "transport/SocketAddress.h"

namespace norvex {
namespace {

// Pins the exact text that address building and proxy requests produce. The first two tests check
// the fields and String() of a socketAddress, built either from a scheme, address and port or from
// a session and a pair of name and address. The last compares whole CONNECT requests byte for
// byte. In the address tests a literal IP leaves both host name fields empty, while a name puts
// the resolved name and a slash before the address in String().
TEST(SocketAddress, ParseTable) {
    struct Case {
        std::string sScheme, sAddress;
        uint32_t uPort;
        bool bLiteral;
        std::string sAddrPort, sText;
    };
    const Case cases[] = {
        {"socket", "10.1.2.3", 1025, true, "10.1.2.3:1025", "socket:10.1.2.3:1025"},
        {"https", "::1", 443, true, "[::1]:443", "https:[::1]:443"},
        {"http", "crl.example", 80, false, "crl.example:80", "http:crl.example/crl.example:80"},
        {"https", "fd00::5", 8443, true, "[fd00::5]:8443", "https:[fd00::5]:8443"},
        {"http", "010.1.2.3", 80, false, "010.1.2.3:80", "http:010.1.2.3/010.1.2.3:80"},
    };
    for (const Case& c : cases) {
        const socketAddress a = parseSocketAddress(c.sScheme, c.sAddress, c.uPort);
        EXPECT_EQ(a.m_bUseHTTPS, c.sScheme == "https") << c.sAddress;
        EXPECT_EQ(a.m_bLiteralIP, c.bLiteral) << c.sAddress;
        EXPECT_EQ(a.m_sAddressAndPort, c.sAddrPort) << c.sAddress;
        EXPECT_EQ(a.String(), c.sText) << c.sAddress;
        EXPECT_EQ(a.m_sOriginalHostName, c.bLiteral ? "" : c.sAddress);
        EXPECT_EQ(a.m_sResolvedHostName, c.bLiteral ? "" : c.sAddress);
    }
}

TEST(SocketAddress, DatabaseAddresses) {
    ConParams params;
    params.M_sHostName = "H";
    params.M_uHTTPSPort = 443;
    params.M_uDbsPort = 1025;
    WireSession con(params);
    // Equal halves of the pair mean the host was given as an IP, so the result is a literal and
    // "H" is dropped. Port 443 matches M_uHTTPSPort and yields https.
    socketAddress a = makeDatabaseSocketAddress(con, 443, {"10.1.2.3", "10.1.2.3"});
    EXPECT_EQ(a.m_sScheme, "https");
    EXPECT_TRUE(a.m_bUseHTTPS);
    EXPECT_TRUE(a.m_bLiteralIP);
    EXPECT_EQ(a.m_sOriginalHostName, "");
    EXPECT_EQ(a.m_sResolvedHostName, "");
    EXPECT_EQ(a.String(), "https:10.1.2.3:443");

    // Here the halves differ, so both names are kept: "H" from the session as the original, "P"
    // from the pair as the resolved one.
    a = makeDatabaseSocketAddress(con, 1025, {"P", "10.1.2.3"});
    EXPECT_EQ(a.m_sScheme, "socket");
    EXPECT_FALSE(a.m_bLiteralIP);
    EXPECT_EQ(a.m_sOriginalHostName, "H");
    EXPECT_EQ(a.m_sResolvedHostName, "P");
    EXPECT_EQ(a.m_sAddress, "10.1.2.3");
    EXPECT_EQ(a.String(), "socket:P/10.1.2.3:1025");
}

TEST(ProxyConnectRequest, BytesAndMaskedForm) {
    // Empty credentials leave out the Proxy-Authorization header altogether.
    EXPECT_EQ(makeProxyConnectRequest("[::1]", 443, "", false),
              "CONNECT [::1]:443 HTTP/1.0\r\n\r\n");
    // RFC 7617's own example: Aladdin:open sesame.
    EXPECT_EQ(makeProxyConnectRequest("db.example", 443, "Aladdin:open sesame", false),
              "CONNECT db.example:443 HTTP/1.0\r\nProxy-Authorization: Basic "
              "QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");
    // Masking replaces only the encoded credentials; the rest stays byte for byte the same.
    EXPECT_EQ(makeProxyConnectRequest("db.example", 443, "Aladdin:open sesame", true),
              "CONNECT db.example:443 HTTP/1.0\r\nProxy-Authorization: Basic ***\r\n\r\n");
}

}  // namespace
}  // namespace norvex
