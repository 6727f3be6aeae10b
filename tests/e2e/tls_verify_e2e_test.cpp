/*
 * Checks server certificates end to end over loopback: each test starts a peer with one
 * certificate case, handshakes with it for real, then lets checkCert decide under the given
 * sslmode and sslca. startPeer must come first, because localhost() and connectAndCheck both read
 * the port from peer. The tests compare both halves of the result, the error and the status
 * string, since a check may report a mismatch and still accept.
 */
#include <gtest/gtest.h>

#include "TestPeer.h"
#include "support/DialTcp.h"
#include "transport/CertVerify.h"
#include "transport/TlsSocket.h"
#include "transport/verify_support.h"

namespace norvex {
namespace {

using test::makeParams;
using test::TestEnv;
using test::TestPki;

// The test peer's TLS port presents a certificate of the test PKI; the
// driver's check runs on the real handshake's results.
class TlsVerifyE2E : public ::testing::Test {
  protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test runs without its
    // certificates.
    void SetUp() override { ASSERT_TRUE(TestPki::get().ok()) << TestPki::get().error(); }

    void startPeer(const std::string& sCase) {
        testpeer::TestPeer::Options options;
        options.bPlainPort = false;
        options.sCertFile = TestPki::get().cert(sCase);
        // Every case uses this one key, so each case's certificate must be issued for it.
        options.sKeyFile = TestPki::get().leafKey();
        auto p = testpeer::TestPeer::start(options);
        ASSERT_TRUE(p.ok()) << p.error().text();
        peer = std::move(p).value();
    }

    // TLS to the peer, then the driver's certificate check.
    CertCheckResult connectAndCheck(const ConParams& params, const socketAddress& dest) {
        auto tcp = dialTCP("127.0.0.1", peer->tlsPort(), std::chrono::milliseconds(5000));
        EXPECT_TRUE(tcp.ok()) << tcp.error().text();
        if (!tcp) return {"", tcp.error()};
        (void)(*tcp)->setReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
        // The handshake is expected to succeed even for a wrong CA or a revoked certificate;
        // rejecting those is left to checkCert below.
        auto tls = TlsSocket::clientHandshake(*tcp, TlsClientOptions{});
        EXPECT_TRUE(tls.ok()) << tls.error().text();
        if (!tls) return {"", tls.error()};
        CertCheckResult r = checkCert(params, **tls, dest, env.env);
        if (r.err.ok()) {
            // The checked connection carries the upgrade.
            const std::string sRequest =
                "GET /gateway HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: "
                "Upgrade\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
            EXPECT_TRUE(
                (*tls)
                    ->write({reinterpret_cast<const uint8_t*>(sRequest.data()), sRequest.size()})
                    .ok());
            uint8_t aby[12] = {};
            size_t uGot = 0;
            // A read may return only part of the answer, so loop until the 12 bytes of "HTTP/1.1
            // 101" are in. A failed read ends the loop early, and the shorter text then fails the
            // comparison.
            while (uGot < sizeof aby) {
                auto n = (*tls)->read({aby + uGot, sizeof aby - uGot});
                if (!n) break;
                uGot += *n;
            }
            EXPECT_EQ(std::string(reinterpret_cast<char*>(aby), uGot), "HTTP/1.1 101");
        }
        (void)(*tls)->close();
        return r;
    }

    socketAddress localhost() const {
        return newSocketAddress("https", "127.0.0.1", peer->tlsPort(), false, "localhost",
                                "localhost");
    }

    TestEnv env;
    std::unique_ptr<testpeer::TestPeer> peer;
};

TEST_F(TlsVerifyE2E, VerifyFullAcceptsTheRightCA) {
    startPeer("good");
    const CertCheckResult r = connectAndCheck(
        makeParams({{"sslmode", "VERIFY-FULL"}, {"sslca", TestPki::get().rootCA()}}), localhost());
    EXPECT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_EQ(r.sCertStatus, "V,PA,DU,SR,CY,HY,RY,IY,FY,SA");
}

TEST_F(TlsVerifyE2E, VerifyFullRejectsAWrongCA) {
    startPeer("good");
    const CertCheckResult r = connectAndCheck(
        makeParams({{"sslmode", "VERIFY-FULL"}, {"sslca", TestPki::get().wrongCA()}}), localhost());
    EXPECT_EQ(test::message(r.err), "TLS certificate verification failed for sslmode=VERIFY-FULL");
    // Nothing verified, so no chain to check for revocation: a soft failure.
    EXPECT_EQ(r.sCertStatus, "V,PR,DU,SR,CN,HY,RY,IY,FN,SU");
}

TEST_F(TlsVerifyE2E, VerifyFullRejectsARevokedServer) {
    startPeer("revoked");
    const CertCheckResult r = connectAndCheck(
        makeParams({{"sslmode", "VERIFY-FULL"}, {"sslca", TestPki::get().rootCA()}}), localhost());
    EXPECT_NE(r.err.text().find("Error 1 of 1: Certificate has been revoked by CRL"),
              std::string::npos)
        << r.err.text();
    // Differs from the accepted case only in the last two fields, FN for FY and SR for SA: the
    // chain itself still passes.
    EXPECT_EQ(r.sCertStatus, "V,PA,DU,SR,CY,HY,RY,IY,FN,SR");
}

TEST_F(TlsVerifyE2E, RequireOnlyReportsAWrongName) {
    startPeer("wrongname");
    const CertCheckResult r = connectAndCheck(
        makeParams({{"sslmode", "REQUIRE"}, {"sslca", TestPki::get().rootCA()}}), localhost());
    // The name mismatch shows only in the status (HN, RN, IN, FN), so the connection is kept and
    // the upgrade runs here too.
    EXPECT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_EQ(r.sCertStatus, "V,PA,DU,SR,CY,HN,RN,IN,FN,SA");
}

}  // namespace
}  // namespace norvex
