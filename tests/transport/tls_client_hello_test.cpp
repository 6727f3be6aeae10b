// What the TLS client offers: no server name, and with sslcipher that one
// suite alone. A local OpenSSL server reads the ClientHello.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/tls1.h>
#include <poll.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "TestPeer.h"
#include "exchange/Socket.h"
#include "support/IgnoreSigpipe.h"
#include "support/LoopbackPorts.h"
#include "transport/ConnectSocket.h"
#include "transport/TlsSocket.h"
#include "wire/params/ConParams.h"

namespace norvex {
namespace {

// Accepts one TLS connection and records its ClientHello.
class HelloServer {
  public:
    // The socket is bound and listening before the thread starts, so port() is valid once the
    // constructor returns and a client may connect before serve() reaches accept.
    HelloServer() {
        auto files = testpeer::testCertificate();
        m_pCtx = SSL_CTX_new(TLS_server_method());
        if (files.ok()) {
            SSL_CTX_use_certificate_chain_file(m_pCtx, files->first.c_str());
            SSL_CTX_use_PrivateKey_file(m_pCtx, files->second.c_str(), SSL_FILETYPE_PEM);
        }
        // OpenSSL hands this pointer back to onHello, so the object must stay at its address while
        // the context is in use.
        SSL_CTX_set_client_hello_cb(m_pCtx, &HelloServer::onHello, this);
        m_fd = test::boundLoopbackSocket(m_uPort);
        ::listen(m_fd, 4);
        m_thread = std::thread([this] { serve(); });
    }
    // The thread uses both m_fd and m_pCtx, so it is joined before either is released. An idle
    // serve() sees the stop flag after at most one 20 ms poll.
    ~HelloServer() {
        m_bStop = true;
        m_thread.join();
        ::close(m_fd);
        SSL_CTX_free(m_pCtx);
    }
    uint16_t port() const { return m_uPort; }

    // Guards the three results below, which onHello writes on the server thread and the test reads
    // on its own.
    std::mutex mutex;
    bool bHello = false;
    // Starts as true so that a hello that was never examined cannot look like one without a server
    // name.
    bool bServerName = true;
    std::vector<uint16_t> auCiphers;

  private:
    static int onHello(SSL* pSSL, int*, void* pArg) {
        auto* self = static_cast<HelloServer*>(pArg);
        std::lock_guard lock(self->mutex);
        self->bHello = true;
        const unsigned char* p = nullptr;
        size_t n = 0;
        self->bServerName = SSL_client_hello_get0_ext(pSSL, TLSEXT_TYPE_server_name, &p, &n) == 1;
        // The list is raw bytes, two per suite with the high byte first: 0x13 0x02 becomes 0x1302.
        // The pointer belongs to pSSL, so the values are copied out here.
        n = SSL_client_hello_get0_ciphers(pSSL, &p);
        for (size_t i = 0; i + 1 < n; i += 2) {
            const uint16_t u = uint16_t(p[i] << 8 | p[i + 1]);
            if (u != 0x00FF) self->auCiphers.push_back(u);  // the renegotiation signal is no suite
        }
        // Any other result would stop the handshake, and the client's connect has to succeed for
        // the later checks.
        return SSL_CLIENT_HELLO_SUCCESS;
    }
    void serve() {
        // Up to 1000 polls of 20 ms bound the wait to about 20 seconds if no client comes. After
        // one accepted connection the loop ends, whether or not the handshake worked.
        for (int i = 0; i < 1000 && !m_bStop; ++i) {
            pollfd pfd{m_fd, POLLIN, 0};
            if (::poll(&pfd, 1, 20) <= 0) continue;
            const int fd = ::accept(m_fd, nullptr, nullptr);
            if (fd < 0) continue;
            SSL* pSSL = SSL_new(m_pCtx);
            norvex::testing::ignoreSigpipe();
            SSL_set_fd(pSSL, fd);
            if (SSL_accept(pSSL) == 1) SSL_shutdown(pSSL);
            // SSL_set_fd does not pass on ownership of the descriptor, so it is closed separately
            // after this.
            SSL_free(pSSL);
            ::close(fd);
            return;
        }
    }
    SSL_CTX* m_pCtx = nullptr;
    int m_fd = -1;
    uint16_t m_uPort = 0;
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
};

// A parse error is recorded as a test failure and default parameters are returned, so the caller
// still runs.
ConParams paramsWith(const std::string& sCipher) {
    auto p = ParseConParams(
        Sprintf(R"({"host":"localhost","sslcipher":"%v","sslmode":"REQUIRE"})", sCipher));
    EXPECT_TRUE(p.ok()) << p.error().text();
    return p.ok() ? *p : ConParams{};
}

TEST(TlsClientHello, NoServerNameAndOneSuiteWhenAsked) {
    struct Case {
        std::string sCipher;
        std::vector<uint16_t> auWant;  // empty: the library's defaults (more than one)
    };
    const Case cases[] = {
        {"", {}},
        {"TLS_AES_256_GCM_SHA384", {0x1302}},
        {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", {0xC02B}},
    };
    for (const Case& c : cases) {
        // One server per case, since each serves a single connection and auCiphers only grows.
        HelloServer server;
        // A host name as destination: still no server name is sent.
        const socketAddress addr = parseSocketAddress("https", "localhost", server.port());
        auto s = connectSocket(paramsWith(c.sCipher), addr, 5000, Context::background());
        ASSERT_TRUE(s.ok()) << c.sCipher << ": " << s.error().text();
        auto tls = std::dynamic_pointer_cast<TlsSocket>(*s);
        ASSERT_TRUE(tls);
        // Declared after the server, so the lock is released before the server's destructor
        // destroys the mutex.
        std::lock_guard lock(server.mutex);
        ASSERT_TRUE(server.bHello);
        EXPECT_FALSE(server.bServerName) << c.sCipher;
        if (c.auWant.empty()) {
            EXPECT_GT(server.auCiphers.size(), 1u);
        } else {
            // Compares the whole list, so a further suite of another TLS version offered beside
            // 0xC02B would fail too.
            EXPECT_EQ(server.auCiphers, c.auWant) << c.sCipher;
            EXPECT_EQ(tls->cipherStandardName(), c.sCipher);
        }
        (void)tls->close();
    }
}

}  // namespace
}  // namespace norvex
