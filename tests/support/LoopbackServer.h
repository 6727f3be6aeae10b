// A one-shot-per-connection server on 127.0.0.1 for the transport tests: it
// accepts connections (plain or TLS with the test peer's certificate), reads
// what the client sends up to the end of its header block (and as many body
// bytes as Content-Length names), hands it to a script that returns the raw
// answer, writes it and closes. A script may also stay silent to let client
// time-outs happen. Every wait is bounded; the destructor ends everything.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TestPeer.h"
#include "support/IgnoreSigpipe.h"

namespace norvex::testing {

class LoopbackServer {
  public:
    struct Answer {
        std::string sBytes;    // written as they are
        bool bSilent = false;  // write nothing and keep the connection open until stopped
    };
    using Script = std::function<Answer(const std::string& sRequest)>;

    explicit LoopbackServer(Script script, bool bTLS = false) : m_script(std::move(script)) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = 0;
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ::listen(m_fd, 16);
        socklen_t n = sizeof sa;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&sa), &n);
        m_uPort = ntohs(sa.sin_port);
        if (bTLS) {
            auto files = testpeer::testCertificate();
            if (files.ok()) {
                m_pCtx = SSL_CTX_new(TLS_server_method());
                SSL_CTX_use_certificate_chain_file(m_pCtx, files->first.c_str());
                SSL_CTX_use_PrivateKey_file(m_pCtx, files->second.c_str(), SSL_FILETYPE_PEM);
            }
        }
        m_thread = std::thread([this] { run(); });
    }
    ~LoopbackServer() {
        m_bStop = true;
        m_thread.join();
        ::close(m_fd);
        if (m_pCtx) SSL_CTX_free(m_pCtx);
    }

    uint16_t port() const { return m_uPort; }
    std::vector<std::string> requests() {
        std::lock_guard lock(m_mutex);
        return m_asRequests;
    }
    size_t connections() const { return m_nConnections.load(); }
    // Raised when the client closed a silent connection.
    size_t clientCloses() const { return m_nClientCloses.load(); }

  private:
    static constexpr auto BOUND = std::chrono::seconds(20);

    // Reads one piece; false at the end, on error or when stopped.
    bool readSome(int fd, SSL* pSSL, std::string& s) {
        const auto tEnd = std::chrono::steady_clock::now() + BOUND;
        while (!m_bStop && std::chrono::steady_clock::now() < tEnd) {
            if (!pSSL || SSL_pending(pSSL) == 0) {
                pollfd pfd{fd, POLLIN, 0};
                if (::poll(&pfd, 1, 20) <= 0) continue;
            }
            char buf[4096];
            const int n =
                pSSL ? SSL_read(pSSL, buf, sizeof buf) : int(::recv(fd, buf, sizeof buf, 0));
            if (n <= 0) {
                if (pSSL && SSL_get_error(pSSL, n) == SSL_ERROR_WANT_READ) continue;
                return false;
            }
            s.append(buf, size_t(n));
            return true;
        }
        return false;
    }

    static size_t contentLength(const std::string& sHead) {
        const size_t i = sHead.find("Content-Length: ");
        return i == std::string::npos ? 0 : std::stoul(sHead.substr(i + 16));
    }

    void serve(int fd) {
        SSL* pSSL = nullptr;
        if (m_pCtx) {
            pSSL = SSL_new(m_pCtx);
            norvex::testing::ignoreSigpipe();
            SSL_set_fd(pSSL, fd);
            if (SSL_accept(pSSL) != 1) {
                SSL_free(pSSL);
                ::close(fd);
                return;
            }
        }
        std::string s;
        size_t iEnd;
        while ((iEnd = s.find("\r\n\r\n")) == std::string::npos) {
            if (!readSome(fd, pSSL, s)) break;
        }
        if (iEnd != std::string::npos) {
            const size_t nWant = iEnd + 4 + contentLength(s.substr(0, iEnd));
            while (s.size() < nWant && readSome(fd, pSSL, s)) {
            }
        }
        if (!s.empty()) {
            std::lock_guard lock(m_mutex);
            m_asRequests.push_back(s);
        }
        const Answer answer = m_script(s);
        if (answer.bSilent) {
            std::string sRest;
            while (!m_bStop && readSome(fd, pSSL, sRest)) {
            }
            if (!m_bStop) ++m_nClientCloses;
        } else if (pSSL) {
            SSL_write(pSSL, answer.sBytes.data(), int(answer.sBytes.size()));
            SSL_shutdown(pSSL);
        } else {
            ::send(fd, answer.sBytes.data(), answer.sBytes.size(), MSG_NOSIGNAL);
        }
        if (pSSL) SSL_free(pSSL);
        ::close(fd);
    }

    void run() {
        std::vector<std::thread> threads;
        while (!m_bStop) {
            pollfd pfd{m_fd, POLLIN, 0};
            if (::poll(&pfd, 1, 20) <= 0) continue;
            const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++m_nConnections;
            threads.emplace_back([this, fd] { serve(fd); });
        }
        for (auto& t : threads) t.join();
    }

    Script m_script;
    int m_fd = -1;
    uint16_t m_uPort = 0;
    SSL_CTX* m_pCtx = nullptr;
    std::atomic<bool> m_bStop{false};
    std::atomic<size_t> m_nConnections{0};
    std::atomic<size_t> m_nClientCloses{0};
    std::mutex m_mutex;
    std::vector<std::string> m_asRequests;
    std::thread m_thread;
};

}  // namespace norvex::testing
