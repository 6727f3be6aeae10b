// A small HTTP/1.0 server on 127.0.0.1 (port 0) for revocation tests: it
// serves fixed bodies by path (CRLs) and hands POST bodies to handlers (OCSP).
// Connections are served one at a time on one thread; every read is bounded.
#pragma once

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/IgnoreSigpipe.h"

namespace norvex::test {

struct HttpReply {
    int nCode = 200;
    std::string sContentType = "application/octet-stream";
    std::vector<uint8_t> abyBody;
    std::string sLocation;  // a Location header when not empty (redirects)
    // When set, the server calls it once the whole reply is sent, then
    // closes the connection, which ends the body: a hold on the body's end.
    std::function<void()> fnBeforeClose;

    HttpReply() = default;
    HttpReply(int n, std::string sType, std::vector<uint8_t> aby, std::string sLoc = {})
        : nCode(n),
          sContentType(std::move(sType)),
          abyBody(std::move(aby)),
          sLocation(std::move(sLoc)) {}
};

struct HttpRequestSeen {
    std::string sMethod, sPath, sHead;  // sHead: request line and headers as received
    std::vector<uint8_t> abyBody;
};

class TestHttpServer {
  public:
    using Handler = std::function<HttpReply(const HttpRequestSeen&)>;

    TestHttpServer() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof sa;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
            ::listen(m_fd, 16) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&sa), &n) != 0)
            return;
        m_uPort = ntohs(sa.sin_port);
        m_thread = std::thread([this] { run(); });
    }
    ~TestHttpServer() {
        m_bStop = true;
        ::shutdown(m_fd, SHUT_RDWR);
        if (m_thread.joinable()) m_thread.join();
        ::close(m_fd);
        if (m_pCtx) SSL_CTX_free(m_pCtx);
    }
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    uint16_t port() const { return m_uPort; }

    // From now on every connection is https with this certificate chain and key.
    bool useTls(const std::string& sCertFile, const std::string& sKeyFile) {
        SSL_CTX* p = SSL_CTX_new(TLS_server_method());
        if (!p || SSL_CTX_use_certificate_chain_file(p, sCertFile.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(p, sKeyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
            SSL_CTX_free(p);
            return false;
        }
        std::lock_guard lock(m_mutex);
        m_pCtx = p;
        return true;
    }
    std::string url(const std::string& sPath) const {
        return "http://127.0.0.1:" + std::to_string(m_uPort) + sPath;
    }

    // The reply to every request for the path (any method).
    void setHandler(const std::string& sPath, Handler handler) {
        std::lock_guard lock(m_mutex);
        m_handlers[sPath] = std::move(handler);
    }
    void setBody(const std::string& sPath, std::vector<uint8_t> aby) {
        setHandler(sPath, [aby](const HttpRequestSeen&) {
            return HttpReply{200, "application/pkix-crl", aby};
        });
    }

    size_t requestCount(const std::string& sPath) const {
        std::lock_guard lock(m_mutex);
        size_t n = 0;
        for (const auto& r : m_requests) n += r.sPath == sPath;
        return n;
    }
    std::vector<HttpRequestSeen> requests() const {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

  private:
    void run() {
        while (!m_bStop) {
            const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (m_bStop) return;
                continue;
            }
            timeval tv{5, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            SSL_CTX* pCtx = nullptr;
            {
                std::lock_guard lock(m_mutex);
                pCtx = m_pCtx;
            }
            SSL* pSSL = pCtx ? SSL_new(pCtx) : nullptr;
            if (pSSL) {
                norvex::testing::ignoreSigpipe();
                SSL_set_fd(pSSL, fd);
                if (SSL_accept(pSSL) == 1) serve(fd, pSSL);
                SSL_shutdown(pSSL);
                SSL_free(pSSL);
            } else if (!pCtx) {
                serve(fd, nullptr);
            }
            ::close(fd);
        }
    }

    static ssize_t recvSome(int fd, SSL* pSSL, char* p, size_t n) {
        if (!pSSL) return ::recv(fd, p, n, 0);
        size_t uGot = 0;
        return SSL_read_ex(pSSL, p, n, &uGot) == 1 ? static_cast<ssize_t>(uGot) : -1;
    }
    static ssize_t sendSome(int fd, SSL* pSSL, const char* p, size_t n) {
        if (!pSSL) return ::send(fd, p, n, MSG_NOSIGNAL);
        size_t uDone = 0;
        return SSL_write_ex(pSSL, p, n, &uDone) == 1 ? static_cast<ssize_t>(uDone) : -1;
    }

    void serve(int fd, SSL* pSSL) {
        std::string s;
        size_t uHeadEnd = std::string::npos;
        char buf[4096];
        while ((uHeadEnd = s.find("\r\n\r\n")) == std::string::npos && s.size() < (1u << 20)) {
            const ssize_t n = recvSome(fd, pSSL, buf, sizeof buf);
            if (n <= 0) return;
            s.append(buf, static_cast<size_t>(n));
        }
        if (uHeadEnd == std::string::npos) return;
        HttpRequestSeen req;
        req.sHead = s.substr(0, uHeadEnd);
        const size_t uSp1 = req.sHead.find(' '), uSp2 = req.sHead.find(' ', uSp1 + 1);
        req.sMethod = req.sHead.substr(0, uSp1);
        req.sPath = req.sHead.substr(uSp1 + 1, uSp2 - uSp1 - 1);
        size_t uLen = 0;
        if (const size_t u = req.sHead.find("Content-Length: "); u != std::string::npos) {
            uLen = std::stoul(req.sHead.substr(u + 16));
        }
        std::string sBody = s.substr(uHeadEnd + 4);
        while (sBody.size() < uLen) {
            const ssize_t n = recvSome(fd, pSSL, buf, sizeof buf);
            if (n <= 0) return;
            sBody.append(buf, static_cast<size_t>(n));
        }
        req.abyBody.assign(sBody.begin(), sBody.end());
        Handler handler;
        {
            std::lock_guard lock(m_mutex);
            m_requests.push_back(req);
            // The exact target first, then the path without its query.
            auto it = m_handlers.find(req.sPath);
            if (it == m_handlers.end())
                it = m_handlers.find(req.sPath.substr(0, req.sPath.find('?')));
            if (it != m_handlers.end()) handler = it->second;
        }
        HttpReply reply = handler ? handler(req) : HttpReply{404, "text/plain", {}};
        const std::string sHead =
            "HTTP/1.0 " + std::to_string(reply.nCode) + (reply.nCode == 200 ? " OK" : " Error") +
            (reply.sLocation.empty() ? "" : "\r\nLocation: " + reply.sLocation) +
            "\r\nContent-Type: " + reply.sContentType +
            "\r\nContent-Length: " + std::to_string(reply.abyBody.size()) + "\r\n\r\n";
        // The body from where it lies: a copy of tens of megabytes byte by
        // byte costs seconds in a sanitizer build.
        auto sendAll = [&](const char* p, size_t n) {
            for (size_t uDone = 0; uDone < n;) {
                const ssize_t nSent = sendSome(fd, pSSL, p + uDone, n - uDone);
                if (nSent <= 0) return false;
                uDone += static_cast<size_t>(nSent);
            }
            return true;
        };
        if (!sendAll(sHead.data(), sHead.size()) ||
            !sendAll(reinterpret_cast<const char*>(reply.abyBody.data()), reply.abyBody.size()))
            return;
        if (reply.fnBeforeClose) reply.fnBeforeClose();
    }

    int m_fd = -1;
    uint16_t m_uPort = 0;
    std::atomic<bool> m_bStop{false};
    mutable std::mutex m_mutex;
    std::map<std::string, Handler> m_handlers;
    std::vector<HttpRequestSeen> m_requests;
    SSL_CTX* m_pCtx = nullptr;
    std::thread m_thread;
};

}  // namespace norvex::test
