/*
 * Runs OpenSSL's client side over any inner Socket through a custom BIO. An SSL call enters a
 * TlsBio callback, which moves the record bytes through the inner socket and keeps that socket's
 * error in m_errRead or m_errWrite; sslError then turns the failed call and the kept error into
 * one Error. Each operation resets the kept error and OpenSSL's error queue first, so that an old
 * failure is not blamed on it. SSL calls run inside a ForkSafeSection, which the callbacks leave
 * while they use the network.
 */
#include "transport/TlsSocket.h"

#include <openssl/err.h>

#include "base/ForkGate.h"

namespace norvex {

// The BIO that carries TLS records over the inner socket.
struct TlsBio {
    static int write(BIO* pBio, const char* p, size_t n, size_t* pnWritten) {
        auto* self = static_cast<TlsSocket*>(BIO_get_data(pBio));
        BIO_clear_retry_flags(pBio);
        {
            // A wait on the network never holds back a fork.
            OutsideForkSafeSection outside;
            self->m_errWrite = self->m_inner->write({reinterpret_cast<const uint8_t*>(p), n});
        }
        // Success stands for all n bytes, since the inner write reports no count. A failure sets
        // no retry flag, even on a timeout, so OpenSSL does not take it for a write to repeat.
        if (self->m_errWrite) {
            return 0;
        }
        *pnWritten = n;
        return 1;
    }

    static int read(BIO* pBio, char* p, size_t n, size_t* pnRead) {
        auto* self = static_cast<TlsSocket*>(BIO_get_data(pBio));
        BIO_clear_retry_flags(pBio);
        Result<size_t> r = [&] {
            OutsideForkSafeSection outside;
            return self->m_inner->read({reinterpret_cast<uint8_t*>(p), n});
        }();
        if (!r) {
            self->m_errRead = r.error();
            // A read ended by its deadline may be tried again.
            if (socketErrorTimeout(r.error())) {
                // With the flag, SSL_read_ex ends as "want read" and keeps its state, so a later
                // call goes on from there; without it the failure would count as fatal.
                BIO_set_retry_read(pBio);
            }
            return 0;
        }
        *pnRead = *r;
        return 1;
    }

    // Nothing is buffered here, but the handshake flushes its BIO and fails unless the flush
    // reports success. Other commands answer 0, unsupported.
    static long ctrl(BIO*, int nCmd, long, void*) { return nCmd == BIO_CTRL_FLUSH ? 1 : 0; }

    static int create(BIO* pBio) {
        // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
        BIO_set_init(pBio, 1);
        return 1;
    }

    static BIO_METHOD* method() {
        // Built once and kept for the life of the process, as each BIO_get_new_index call uses up
        // a type number.
        static BIO_METHOD* s_p = [] {
            BIO_METHOD* p =
                BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "norvex socket");
            BIO_meth_set_write_ex(p, write);
            BIO_meth_set_read_ex(p, read);
            BIO_meth_set_ctrl(p, ctrl);
            BIO_meth_set_create(p, create);
            return p;
        }();
        return s_p;
    }
};

namespace {

// Empties the calling thread's error queue, oldest entry first, joined by "; ". An empty queue
// gives an empty string.
std::string takeOpenSSLErrors() {
    std::string s;
    while (unsigned long u = ERR_get_error()) {
        char sBuf[256];
        ERR_error_string_n(u, sBuf, sizeof sBuf);
        if (!s.empty()) {
            s += "; ";
        }
        s += sBuf;
    }
    return s;
}

}  // namespace

TlsSocket::TlsSocket(std::shared_ptr<Socket> inner) : m_inner(std::move(inner)) {}

TlsSocket::~TlsSocket() {
    ForkSafeSection section;
    if (m_pSSL) {
        // Frees the attached BIO too. TlsBio has no destroy callback, so this neither closes nor
        // writes to the inner socket.
        SSL_free(m_pSSL);
    }
    if (m_pCtx) {
        SSL_CTX_free(m_pCtx);
    }
}

Error TlsSocket::sslError(const char* sOp, int nRC, const Error& errIO) {
    // Must run before the queue is emptied below, because SSL_get_error looks at the queue to tell
    // the cases apart.
    const int nErr = SSL_get_error(m_pSSL, nRC);
    if (errIO) {
        ERR_clear_error();
        // The inner socket's error wins and is returned unchanged, so callers can still test its
        // kind, such as a timeout or a lost connection.
        return errIO;
    }
    // The peer ended the TLS stream with close_notify.
    if (nErr == SSL_ERROR_ZERO_RETURN) {
        return Error::fromText("EOF", ErrorKind::EndOfStream);
    }
    std::string sDetail = takeOpenSSLErrors();
    if (sDetail.empty()) {
        // With nothing queued the code itself is the detail: 5 gives "SSL error 5".
        sDetail = Sprintf("SSL error %v", nErr);
    }
    return Error::fromText(Sprintf("%v tls %v->%v: %v", sOp, localAddr(), remoteAddr(), sDetail));
}

Result<std::shared_ptr<TlsSocket>> TlsSocket::clientHandshake(std::shared_ptr<Socket> inner,
                                                              const TlsClientOptions& options) {
    // OpenSSL's process-wide locks (its method stores, the handshake's
    // fetches) are never held at a fork; the BIO steps out for the network.
    ForkSafeSection section;
    // Owns the context and the SSL object from here on, so each early return below frees what has
    // been created so far.
    std::shared_ptr<TlsSocket> p(new TlsSocket(std::move(inner)));
    ERR_clear_error();
    p->m_pCtx = SSL_CTX_new(TLS_client_method());
    if (!p->m_pCtx) {
        return Error::fromText("tls: cannot create context: " + takeOpenSSLErrors());
    }
    // The handshake accepts any certificate; checkTLSSocket has it judged afterwards.
    SSL_CTX_set_verify(p->m_pCtx, SSL_VERIFY_NONE, nullptr);
    // Read before the level may be lowered: with TLS1_VERSION as the minimum the handshake runs at
    // level 0, while certSecurityLevel() still gives the library's default.
    p->m_nCertSecurityLevel = SSL_CTX_get_security_level(p->m_pCtx);
    if (options.nMinVersion < TLS1_2_VERSION) {
        SSL_CTX_set_security_level(p->m_pCtx, 0);
    }
    if (!SSL_CTX_set_min_proto_version(p->m_pCtx, options.nMinVersion)) {
        return Error::fromText("tls: unsupported minimum version: " + takeOpenSSLErrors());
    }
    if (options.nMaxVersion != 0 &&
        !SSL_CTX_set_max_proto_version(p->m_pCtx, options.nMaxVersion)) {
        return Error::fromText("tls: unsupported maximum version: " + takeOpenSSLErrors());
    }
    if (!options.sCipherList.empty() &&
        !SSL_CTX_set_cipher_list(p->m_pCtx, options.sCipherList.c_str())) {
        return Error::fromText("tls: no usable cipher in the list: " + takeOpenSSLErrors());
    }
    if (!options.sCipherSuites.empty() &&
        !SSL_CTX_set_ciphersuites(p->m_pCtx, options.sCipherSuites.c_str())) {
        return Error::fromText("tls: no usable cipher suite: " + takeOpenSSLErrors());
    }
    p->m_pSSL = SSL_new(p->m_pCtx);
    if (!p->m_pSSL) {
        return Error::fromText("tls: cannot create connection: " + takeOpenSSLErrors());
    }
    BIO* pBio = BIO_new(TlsBio::method());
    // A plain pointer is enough, since the socket owns the SSL object and that owns the BIO. A
    // shared_ptr here would form a cycle.
    BIO_set_data(pBio, p.get());
    // One BIO serves both directions; SSL_set_bio then takes over just the single reference.
    SSL_set_bio(p->m_pSSL, pBio, pBio);
    SSL_set_connect_state(p->m_pSSL);
    p->m_errRead = {};
    p->m_errWrite = {};
    const int nRC = SSL_connect(p->m_pSSL);
    if (nRC != 1) {
        Error errIO = p->m_errRead ? p->m_errRead : p->m_errWrite;
        Error err = p->sslError("handshake", nRC, errIO);
        return err;
    }
    return p;
}

Result<size_t> TlsSocket::readSome(std::span<uint8_t> aby) {
    if (m_bClosed) {
        return Error::fromText(
            Sprintf("read tls %v->%v: use of closed network connection", localAddr(), remoteAddr()),
            ErrorKind::Closed);
    }
    // Answered without OpenSSL, so an empty buffer neither waits nor reports the end of the
    // stream.
    if (aby.empty()) {
        return size_t(0);
    }
    ForkSafeSection section;
    m_errRead = {};
    size_t n = 0;
    ERR_clear_error();
    const int nRC = SSL_read_ex(m_pSSL, aby.data(), aby.size(), &n);
    if (nRC == 1) {
        return n;
    }
    return sslError("read", nRC, m_errRead);
}

// Sends the whole span or returns an error, which does not tell how much was sent. An empty span
// succeeds without a call.
Error TlsSocket::write(std::span<const uint8_t> aby) {
    if (m_bClosed) {
        return Error::fromText(Sprintf("write tls %v->%v: use of closed network connection",
                                       localAddr(), remoteAddr()),
                               ErrorKind::Closed);
    }
    ForkSafeSection section;
    size_t uDone = 0;
    while (uDone < aby.size()) {
        m_errWrite = {};
        size_t n = 0;
        ERR_clear_error();
        // Partial writes are not enabled on this connection, so a success normally covers all that
        // is left and the loop ends after one pass.
        const int nRC = SSL_write_ex(m_pSSL, aby.data() + uDone, aby.size() - uDone, &n);
        if (nRC != 1) {
            Error err = sslError("write", nRC, m_errWrite);
            // A TLS 1.3 server refuses the client's last handshake flight (a
            // client certificate it requires) after the client has finished:
            // its alert may come just before the reset that the first write
            // meets. The alert tells why.
            if (err.kind() == ErrorKind::LostConnection) {
                if (Error errAlert = alertReceived()) return errAlert;
            }
            return err;
        }
        uDone += n;
    }
    return {};
}

Error TlsSocket::alertReceived() {
    // Only what has arrived: the connection is lost, nothing more will come.
    (void)m_inner->setReadDeadline(Clock::now());
    ForkSafeSection section;
    m_errRead = {};
    ERR_clear_error();
    uint8_t by = 0;
    size_t n = 0;
    // One byte is enough, as the aim is to make OpenSSL process the records that are waiting.
    // Application data found instead is dropped.
    const int nRC = SSL_read_ex(m_pSSL, &by, 1, &n);
    // Only a protocol failure, which a fatal alert is, counts here. On data, a timeout or an end
    // of stream the caller keeps its own write error.
    if (nRC == 1 || SSL_get_error(m_pSSL, nRC) != SSL_ERROR_SSL) {
        ERR_clear_error();
        return {};
    }
    // Keeps the LostConnection kind, so callers see the same kind of failure with a better text.
    return Error::fromText(
        Sprintf("write tls %v->%v: %v", localAddr(), remoteAddr(), takeOpenSSLErrors()),
        ErrorKind::LostConnection);
}

Error TlsSocket::setReadDeadline(Clock::time_point tDeadline) {
    return m_inner->setReadDeadline(tDeadline);
}

Error TlsSocket::setWriteDeadline(Clock::time_point tDeadline) {
    return m_inner->setWriteDeadline(tDeadline);
}

Error TlsSocket::close() {
    if (m_bClosed) {
        return Error::fromText(Sprintf("close tls %v->%v: use of closed network connection",
                                       localAddr(), remoteAddr()),
                               ErrorKind::Closed);
    }
    // Set before the shutdown, so later reads, writes and closes get the Closed error. The SSL
    // object itself lives on until the destructor.
    m_bClosed = true;
    {
        // Best effort close_notify; the peer may already be gone.
        ForkSafeSection section;
        ERR_clear_error();
        // Called once: it sends our close_notify and does not wait for the peer's.
        SSL_shutdown(m_pSSL);
        ERR_clear_error();
    }
    return m_inner->close();
}

std::string TlsSocket::cipherStandardName() const {
    ForkSafeSection section;
    const SSL_CIPHER* pCipher = SSL_get_current_cipher(m_pSSL);
    // A missing cipher, or one without a standard name, ends up as an empty string.
    const char* s = pCipher ? SSL_CIPHER_standard_name(pCipher) : nullptr;
    return s ? s : "";
}

}  // namespace norvex
