// TLS client sockets on top of any connected Socket (TCP, or a tunnel).
//
// The record layer reads and writes through the inner socket, so the inner
// socket's read deadline bounds TLS reads and the handshake, writes never
// raise SIGPIPE, and TLS inside a TLS tunnel works the same way. A read cut
// short by the deadline leaves the TLS state intact for the next read.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "exchange/Socket.h"

namespace norvex {

struct TlsClientOptions {
    // OpenSSL cipher list for TLS 1.2 and below, and TLS 1.3 cipher suites;
    // empty: the library's defaults.
    std::string sCipherList;
    std::string sCipherSuites;
    // Lowest protocol version (TLS1_VERSION ... TLS1_3_VERSION). Versions
    // below TLS 1.2 also lower OpenSSL's security level of the handshake to
    // 0 (not certSecurityLevel()).
    int nMinVersion = TLS1_2_VERSION;
    // Highest protocol version; 0: the library's highest.
    int nMaxVersion = 0;
};

class TlsSocket final : public Socket {
  public:
    ~TlsSocket() override;

    Error write(std::span<const uint8_t> aby) override;
    Error setReadDeadline(Clock::time_point tDeadline) override;
    Error setWriteDeadline(Clock::time_point tDeadline) override;
    Error close() override;
    bool isTLS() const override { return true; }
    std::string localAddr() const override { return m_inner->localAddr(); }
    std::string remoteAddr() const override { return m_inner->remoteAddr(); }

    // The negotiated cipher suite's standard (RFC) name.
    std::string cipherStandardName() const;
    SSL* nativeHandle() const { return m_pSSL; }
    // The security level that the server's certificates are judged at: the
    // TLS library's default, whatever the protocol minimum lowered.
    int certSecurityLevel() const { return m_nCertSecurityLevel; }

    // Runs the client handshake on inner without certificate verification and
    // without server name indication; inner's read deadline bounds it.
    static Result<std::shared_ptr<TlsSocket>> clientHandshake(std::shared_ptr<Socket> inner,
                                                              const TlsClientOptions& options);

  protected:
    Result<size_t> readSome(std::span<uint8_t> aby) override;

  private:
    explicit TlsSocket(std::shared_ptr<Socket> inner);
    Error sslError(const char* sOp, int nRC, const Error& errIO);
    // The error of an alert among the records already received; none without one.
    Error alertReceived();

    friend struct TlsBio;
    std::shared_ptr<Socket> m_inner;
    SSL_CTX* m_pCtx = nullptr;
    SSL* m_pSSL = nullptr;
    Error m_errRead;   // the inner socket's error of the last BIO read
    Error m_errWrite;  // the same for writes
    bool m_bClosed = false;
    int m_nCertSecurityLevel = -1;
};

}  // namespace norvex
