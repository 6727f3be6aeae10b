#include "TestPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "PeerFlavors.h"
#include "PeerLogon.h"

namespace norvex::testpeer {

namespace {

// Plain blocking socket I/O under TLS records; send never raises SIGPIPE.
int bioWrite(BIO* pBio, const char* p, size_t n, size_t* pnDone) {
    // No retry flag is set again afterwards, so OpenSSL takes a failed call as final and not as
    // one to repeat later.
    BIO_clear_retry_flags(pBio);
    // The BIO's data pointer holds the descriptor number itself, put there by serve; it is not an
    // address to follow.
    const int fd = int(reinterpret_cast<intptr_t>(BIO_get_data(pBio)));
    ssize_t r;
    do {
        r = ::send(fd, p, n, MSG_NOSIGNAL);
    } while (r < 0 && errno == EINTR);
    if (r <= 0) return 0;
    *pnDone = size_t(r);
    return 1;
}

// End of stream and a socket error both return 0, so the TLS read above fails in either case.
int bioRead(BIO* pBio, char* p, size_t n, size_t* pnDone) {
    BIO_clear_retry_flags(pBio);
    const int fd = int(reinterpret_cast<intptr_t>(BIO_get_data(pBio)));
    ssize_t r;
    do {
        r = ::recv(fd, p, n, 0);
    } while (r < 0 && errno == EINTR);
    if (r <= 0) return 0;
    *pnDone = size_t(r);
    return 1;
}

// OpenSSL flushes the BIO during the handshake and needs success for it; there is nothing to
// flush, as bioWrite sends directly. Every other control answers 0.
long bioCtrl(BIO*, int nCmd, long, void*) { return nCmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* pBio) {
    // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
    BIO_set_init(pBio, 1);
    return 1;
}

// The method table is built once, on first use, and kept for the life of the process. The
// initialisation of a local static is thread-safe, which matters because connection threads may
// get here together.
BIO_METHOD* peerBioMethod() {
    static BIO_METHOD* s_p = [] {
        BIO_METHOD* p = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "testpeer socket");
        BIO_meth_set_write_ex(p, bioWrite);
        BIO_meth_set_read_ex(p, bioRead);
        BIO_meth_set_ctrl(p, bioCtrl);
        BIO_meth_set_create(p, bioCreate);
        return p;
    }();
    return s_p;
}

// The handshake answer of the WebSocket standard: the client's key with the fixed GUID appended,
// hashed with SHA-1 and written as base64. The 20 digest bytes become 28 characters and a
// terminator, well within the 64-byte buffer.
std::string webSocketAccept(const std::string& sKey) {
    const std::string s = sKey + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char abyDigest[EVP_MAX_MD_SIZE];
    unsigned int uLen = 0;
    EVP_Digest(s.data(), s.size(), abyDigest, &uLen, EVP_sha1(), nullptr);
    unsigned char sOut[64] = {};
    EVP_EncodeBlock(sOut, abyDigest, int(uLen));
    return reinterpret_cast<char*>(sOut);
}

// Looks only at text that follows a line break, so the request line itself is not considered. The
// name must match in case and be followed by a colon and one space. The first match wins; without
// one the result is empty.
std::string headerValue(const std::string& sRequest, const std::string& sName) {
    size_t u = 0;
    while ((u = sRequest.find("\r\n", u)) != std::string::npos) {
        u += 2;
        // The second comparison runs only after the name matched, which keeps its start position
        // within the string; compare throws for a position beyond the end.
        if (sRequest.compare(u, sName.size(), sName) == 0 &&
            sRequest.compare(u + sName.size(), 2, ": ") == 0) {
            const size_t uStart = u + sName.size() + 2;
            return sRequest.substr(uStart, sRequest.find("\r\n", uStart) - uStart);
        }
    }
    return {};
}

}  // namespace

// One accepted connection. The peer's list owns it while its thread works on it by reference, so
// it must be destroyed by another thread: the destructor joins.
struct TestPeer::Stream {
    int fd = -1;
    int fdStop = -1;
    SSL* pSSL = nullptr;
    std::thread thread;              // serves this connection
    std::atomic<bool> bDone{false};  // the thread is about to return: reap it

    // The join comes first because the thread uses pSSL and fd until it returns. SSL_free also
    // releases the BIO, but that BIO has no destroy callback, so the descriptor is closed here.
    ~Stream() {
        if (thread.joinable()) thread.join();
        if (pSSL) SSL_free(pSSL);
        if (fd >= 0) ::close(fd);
    }

    // Reads uLength bytes onto the end of aby, which grows as the bytes
    // arrive: a length field alone never makes the peer allocate. Each step
    // is counted in nSteps once its room is made, before its bytes are read.
    bool readGrowing(Bytes& aby, uint64_t uLength, std::atomic<size_t>& nSteps) {
        constexpr uint64_t FIRST_STEP = 64 * 1024;
        uint64_t uRead = 0;
        while (uRead < uLength) {
            // After the first step each one at most doubles what has been read. For 200000 bytes
            // the steps are 65536, 65536 and the remaining 68928, so nSteps grows by three; a
            // length of 0 takes no step.
            const uint64_t uStep = std::min(uLength - uRead, std::max(uRead, FIRST_STEP));
            const size_t uAt = aby.size();
            aby.resize(uAt + size_t(uStep));
            nSteps++;
            if (!readExact(aby.data() + uAt, size_t(uStep))) return false;
            uRead += uStep;
        }
        return true;
    }

    // Loops because a read may return fewer bytes than asked for. False means the stream ended or
    // failed, and the buffer may then be partly filled.
    bool readExact(uint8_t* p, size_t n) {
        while (n > 0) {
            size_t uGot = 0;
            if (pSSL) {
                if (SSL_read_ex(pSSL, p, n, &uGot) != 1) return false;
            } else {
                const ssize_t r = ::recv(fd, p, n, 0);
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0) return false;
                uGot = size_t(r);
            }
            p += uGot;
            n -= uGot;
        }
        return true;
    }

    // Loops over partial writes. After false, an unknown part of the data may already have reached
    // the client.
    bool writeAll(const uint8_t* p, size_t n) {
        while (n > 0) {
            size_t uDone = 0;
            if (pSSL) {
                if (SSL_write_ex(pSSL, p, n, &uDone) != 1) return false;
            } else {
                const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0) return false;
                uDone = size_t(r);
            }
            p += uDone;
            n -= uDone;
        }
        return true;
    }

    // 1: data arrived; 0: the time passed; -1: the peer stops.
    int waitReadable(std::chrono::milliseconds dur) {
        // Bytes that TLS has already decrypted no longer show on the socket, so poll alone could
        // wait for data that is here.
        if (pSSL && SSL_pending(pSSL) > 0) return 1;
        pollfd afds[2] = {{fd, POLLIN, 0}, {fdStop, POLLIN, 0}};
        const auto tEnd = std::chrono::steady_clock::now() + dur;
        for (;;) {
            // Rounded up so that a remainder such as 0.4 ms waits 1 ms; rounding down would poll
            // with 0 and report the time as passed too early. It is computed anew each turn, so an
            // interrupted poll does not extend the wait.
            const auto durLeft = std::chrono::ceil<std::chrono::milliseconds>(
                tEnd - std::chrono::steady_clock::now());
            const int n = ::poll(afds, 2, int(std::max<int64_t>(0, durLeft.count())));
            if (n < 0 && errno == EINTR) continue;
            // The stop is checked before the data, so it wins when both are ready.
            if (afds[1].revents) return -1;
            // A hangup or socket error also sets revents and counts as readable; the following
            // read then finds the end.
            if (n > 0 && afds[0].revents) return 1;
            if (n == 0) return 0;
        }
    }

    // Waits for the time to pass; false when the peer stops meanwhile.
    bool pause(std::chrono::milliseconds dur) {
        pollfd pfd{fdStop, POLLIN, 0};
        return ::poll(&pfd, 1, int(dur.count())) == 0;
    }

    // Wakes a thread blocked in recv or send on this socket. The descriptor stays open until the
    // destructor, so its number cannot be reused while the thread still holds it.
    void shutdownBoth() { ::shutdown(fd, SHUT_RDWR); }
};

// Kind and request number are echoed from the request, while the session number and the
// transaction flag come from the connection's state at this moment. A handler must therefore
// update the connection before it builds its response.
PeerHeader PeerConnection::responseHeader(const PeerMessage& req) const {
    PeerHeader h;
    h.uClass = 2;
    h.uKind = req.uKind;
    h.uSessionNumber = uSessionNumber;
    h.uRequestNumber = req.uRequestNumber;
    h.uFlags = bInTransaction ? 1 : 0;
    return h;
}

Bytes PeerConnection::response(const PeerMessage& req,
                               const std::vector<Bytes>& aabyParcels) const {
    return peerMessage(responseHeader(req), aabyParcels);
}

// The certificate is made once per process and its paths are shared by later calls. The lock is
// held while openssl runs, so callers arriving meanwhile wait and reuse the result.
Result<std::pair<std::string, std::string>> testCertificate() {
    static std::mutex s_mutex;
    static std::string s_sCert, s_sKey;
    std::lock_guard<std::mutex> lock(s_mutex);
    if (!s_sCert.empty()) {
        return std::make_pair(s_sCert, s_sKey);
    }
    char sDir[] = "/tmp/norvex-testpeer-XXXXXX";
    if (!mkdtemp(sDir)) {
        return formatError({}, "Cannot make a directory for the test certificate: %v",
                           std::strerror(errno));
    }
    const std::string sCert = std::string(sDir) + "/cert.pem",
                      sKey = std::string(sDir) + "/key.pem";
    const std::string sCommand =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
        sKey + "' -out '" + sCert + "' >/dev/null 2>&1";
    if (std::system(sCommand.c_str()) != 0) {
        return formatError({}, "openssl could not make the test certificate: %v", sCommand);
    }
    // The paths are stored only after success, so a failed attempt is tried again by the next
    // call.
    s_sCert = sCert;
    s_sKey = sKey;
    return std::make_pair(s_sCert, s_sKey);
}

namespace {
// Used by listenOn, and by holdConnects to restore the queue after a hold.
constexpr int LISTEN_BACKLOG = 64;
}  // namespace

// The descriptor goes straight into the caller's variable, before bind and listen can fail. On an
// error start drops the peer, whose stop closes it.
Error TestPeer::listenOn(int& fd, uint16_t& uPort) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return formatError({}, "socket: %v", std::strerror(errno));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port; getsockname below tells which one it was.
    sa.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(fd, LISTEN_BACKLOG) != 0) {
        return formatError({}, "bind/listen on 127.0.0.1: %v", std::strerror(errno));
    }
    socklen_t n = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &n);
    uPort = ntohs(sa.sin_port);
    return {};
}

// Both ports listen before any thread starts, so clients can connect as soon as this returns. An
// early return destroys the half-built peer, and its destructor releases what was opened so far.
Result<std::unique_ptr<TestPeer>> TestPeer::start(Options options) {
    std::unique_ptr<TestPeer> p(new TestPeer());
    p->m_options = std::move(options);
    p->m_fdStop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (p->m_options.bTlsPort) {
        if (p->m_options.sCertFile.empty()) {
            auto files = testCertificate();
            if (!files) return files.error();
            p->m_options.sCertFile = files->first;
            p->m_options.sKeyFile = files->second;
        }
        SSL_CTX* pCtx = SSL_CTX_new(TLS_server_method());
        // Stored before the checks below so that the destructor frees it when one of them fails.
        p->m_pSslCtx = pCtx;
        if (pCtx && p->m_options.nSecurityLevel >= 0)
            SSL_CTX_set_security_level(pCtx, p->m_options.nSecurityLevel);
        if (pCtx && p->m_options.bRequireClientCert)
            SSL_CTX_set_verify(pCtx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        if (!pCtx ||
            SSL_CTX_use_certificate_chain_file(pCtx, p->m_options.sCertFile.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(pCtx, p->m_options.sKeyFile.c_str(), SSL_FILETYPE_PEM) !=
                1) {
            // OpenSSL's error queue belongs to the thread; entries left in it could be mistaken
            // for the result of a later TLS call.
            ERR_clear_error();
            return formatError({}, "Cannot load the test certificate %v", p->m_options.sCertFile);
        }
        if (Error err = p->listenOn(p->m_fdTls, p->m_uTlsPort)) return err;
    }
    if (p->m_options.bPlainPort) {
        if (Error err = p->listenOn(p->m_fdPlain, p->m_uPlainPort)) return err;
    }
    std::lock_guard<std::mutex> lock(p->m_mutexThreads);
    // The threads keep a plain pointer to the peer. It stays valid because stop, which the
    // destructor calls, joins them.
    if (p->m_fdPlain >= 0)
        p->m_threads.emplace_back([q = p.get()] { q->acceptLoop(q->m_fdPlain, false); });
    if (p->m_fdTls >= 0)
        p->m_threads.emplace_back([q = p.get()] { q->acceptLoop(q->m_fdTls, true); });
    return p;
}

TestPeer::~TestPeer() {
    // Must come first: the connection threads use the TLS context and poll the stop event until
    // they are joined.
    stop();
    if (m_pSslCtx) SSL_CTX_free(static_cast<SSL_CTX*>(m_pSslCtx));
    if (m_fdStop >= 0) ::close(m_fdStop);
}

void TestPeer::stop() {
    // Only the first call does the work; a later one returns at once, without waiting for the
    // first to finish.
    if (m_bStopping.exchange(true)) return;
    const uint64_t uOne = 1;
    // The event is never read back, so it stays readable and wakes every thread that polls it, now
    // or later.
    [[maybe_unused]] ssize_t n = ::write(m_fdStop, &uOne, sizeof uOne);
    // The accepting threads see the stop at once and add no connection after it.
    std::vector<std::thread> threads;
    {
        // The list is taken out under the lock but joined outside it: an accepting thread needs
        // this same mutex to reap or add a stream, and joining it while holding the lock would
        // deadlock.
        std::lock_guard<std::mutex> lock(m_mutexThreads);
        threads.swap(m_threads);
    }
    for (auto& t : threads) t.join();
    // Every wait of a connection thread ends on the stop event or on its
    // socket's shutdown; a stream's destructor joins its thread.
    std::list<std::unique_ptr<Stream>> streams;
    {
        std::lock_guard<std::mutex> lock(m_mutexThreads);
        for (auto& s : m_streams) s->shutdownBoth();
        streams.swap(m_streams);
    }
    streams.clear();
    // Closed only after the accepting threads have ended, as these poll and accept on them.
    if (m_fdPlain >= 0) ::close(m_fdPlain);
    if (m_fdTls >= 0) ::close(m_fdTls);
    m_fdPlain = m_fdTls = -1;
}

// Replaces an earlier handler for this kind. A message whose handler was already looked up keeps
// its own copy of the old one.
void TestPeer::setHandler(uint8_t uKind, Handler handler) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_mapHandlers[uKind] = std::move(handler);
}

void TestPeer::setDefaultHandler(Handler handler) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_defaultHandler = std::move(handler);
}

// An empty refusal text admits the session, as does a connection without an admission function;
// the caller then gets no reply and goes on with its own answer. Any other text is sent as a
// Failure parcel.
std::optional<Reply> admitSessionOrRefuse(PeerConnection& conn, const PeerMessage& m) {
    const std::string sRefusal =
        conn.admitSessionAndOpenItsDatabase ? conn.admitSessionAndOpenItsDatabase() : std::string();
    if (sRefusal.empty()) return std::nullopt;
    return Reply::send(
        conn.response(m, {peerFailureParcel(F_FAILURE, 1, PEER_ERROR_SESSION_REFUSED, sRefusal)}));
}

void TestPeer::setSessionAdmission(std::function<std::string(PeerConnection&)> admission) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_admission = std::move(admission);
}

void TestPeer::setLogonMechanism(const std::string& sName, Handler handler) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_mapMechanisms[sName] = std::move(handler);
}

// The recognizer runs inside handlerFor with m_mutex held, so it must not call methods of the peer
// that take that lock.
void TestPeer::setMechanismRecognizer(std::function<std::string(const PeerMessage&)> recognizer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_mechanismRecognizer = std::move(recognizer);
}

// The first match decides: a handler for the message's kind, then for kinds 1 and 12 the logon
// mechanism's, then the default, then the built-in answer. The result is a copy, so it runs
// without the lock.
Handler TestPeer::handlerFor(PeerConnection& conn, const PeerMessage& m) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (auto it = m_mapHandlers.find(m.uKind); it != m_mapHandlers.end()) return it->second;
    if (m.uKind == 1 || m.uKind == 12) {  // Assign, SSO: the logon mechanism's tokens
        // The mechanism is remembered on the connection, so later messages of the same logon reach
        // the same handler without being recognised again. While the name stays empty, each such
        // message asks once more.
        if (conn.sLogonMechanism.empty() && m_mechanismRecognizer)
            conn.sLogonMechanism = m_mechanismRecognizer(m);
        if (auto it = m_mapMechanisms.find(conn.sLogonMechanism); it != m_mapMechanisms.end())
            return it->second;
    }
    if (m_defaultHandler) return m_defaultHandler;
    // Built-in: a Success parcel, and for requests other than an Abort the end of the request.
    return [](PeerConnection& c, const PeerMessage& m) {
        std::vector<Bytes> parcels{peerSuccessParcel(1, 0, 0, 0)};
        if (m.uKind != 7) parcels.push_back(peerEndRequestParcel());
        return Reply::send(c.response(m, parcels));
    };
}

void TestPeer::stopAnsweringAt(
    std::function<bool(const PeerConnection&, const PeerMessage&)> stopsAt) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopsAt = std::move(stopsAt);
}

// Silence covers the whole peer: once the predicate matches on one connection, all connections
// stop being answered, and nothing here ends it.
bool TestPeer::fallsSilent(const PeerConnection& conn, const PeerMessage& m) {
    if (m_bSilent) return true;
    std::function<bool(const PeerConnection&, const PeerMessage&)> stopsAt;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Copied so that the predicate runs without the lock and may itself use the peer's
        // methods.
        stopsAt = m_stopsAt;
    }
    if (stopsAt && stopsAt(conn, m)) m_bSilent = true;
    return m_bSilent;
}

std::vector<PeerMessage> TestPeer::messages() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_messages;
}

std::vector<PeerMessage> TestPeer::messagesOfKind(uint8_t uKind) const {
    std::vector<PeerMessage> v;
    for (auto& m : messages()) {
        if (m.uKind == uKind) v.push_back(m);
    }
    return v;
}

std::vector<std::string> TestPeer::upgradeRequests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_asUpgradeRequests;
}

// Messages recorded before the call count too. The predicate runs with m_mutex held, so it must
// use the list it is given and not call messages(). At the timeout the result is its final
// verdict.
bool TestPeer::waitFor(const std::function<bool(const std::vector<PeerMessage>&)>& pred,
                       std::chrono::milliseconds durTimeout) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, durTimeout, [&] { return pred(m_messages); });
}

bool TestPeer::waitForKind(uint8_t uKind, std::chrono::milliseconds durTimeout) const {
    return waitFor(
        [uKind](const std::vector<PeerMessage>& v) {
            for (auto& m : v) {
                if (m.uKind == uKind) return true;
            }
            return false;
        },
        durTimeout);
}

// A connection that has ended still counts until an accepting thread reaps it.
size_t TestPeer::liveConnectionCount() const {
    std::lock_guard<std::mutex> lock(m_mutexThreads);
    return m_streams.size();
}

// Finished streams are moved to a local list under the lock and destroyed outside it, so the joins
// do not hold up others who need the mutex.
void TestPeer::reapFinished() {
    std::list<std::unique_ptr<Stream>> finished;
    {
        std::lock_guard<std::mutex> lock(m_mutexThreads);
        for (auto it = m_streams.begin(); it != m_streams.end();) {
            // Taken before the splice, after which the iterator belongs to the other list and
            // would no longer lead on through this one.
            auto next = std::next(it);
            if ((*it)->bDone) finished.splice(finished.end(), m_streams, it);
            it = next;
        }
    }
    finished.clear();  // joins the threads, closes the descriptors
}

// With recording switched off nothing is kept, so waitFor and messages see no messages.
void TestPeer::record(PeerMessage m) {
    if (!m_options.bRecordMessages) return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messages.push_back(std::move(m));
    }
    m_cv.notify_all();
}

void TestPeer::holdConnects(bool bHold) {
    // The backlog of a listening socket changes with another listen().
    m_bHoldConnects = bHold;
    (void)::listen(m_fdPlain, bHold ? 0 : LISTEN_BACKLOG);
}

void TestPeer::acceptLoop(int fdListen, bool bTLS) {
    // Finished connections are reaped at every wake-up, and at least once a
    // second while nobody connects.
    constexpr int REAP_INTERVAL_MS = 1000;
    // How often a held port looks whether it is still held.
    constexpr int HOLD_INTERVAL_MS = 20;
    // How long the loop pauses when no descriptor is left for a connection.
    constexpr int FULL_TABLE_PAUSE_MS = 20;
    pollfd afds[2] = {{fdListen, POLLIN, 0}, {m_fdStop, POLLIN, 0}};
    // A hold concerns the plain port only; the TLS port keeps accepting.
    const auto held = [&] { return !bTLS && m_bHoldConnects; };
    while (!m_bStopping) {
        if (held()) {
            // Only the stop event is polled here: a connection waiting in the queue would make the
            // listening socket readable and turn this wait into a busy loop.
            if (::poll(&afds[1], 1, HOLD_INTERVAL_MS) > 0) break;
            continue;
        }
        const int n = ::poll(afds, 2, REAP_INTERVAL_MS);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || afds[1].revents) break;
        reapFinished();
        // A connection that arrived as the port was held waits in the queue.
        if (n == 0 || held()) continue;
        const int fd = ::accept4(fdListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
            // Out of descriptors: the connection waits in the listen queue
            // until a session ends, rather than the loop spinning on it.
            if (::poll(&afds[1], 1, FULL_TABLE_PAUSE_MS) > 0) break;
            continue;
        }
        if (fd < 0) continue;
        int nOne = 1;
        // Without this the system could merge the small pieces that sendReply writes separately.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof nOne);
        auto stream = std::make_unique<Stream>();
        stream->fd = fd;
        stream->fdStop = m_fdStop;
        // Held until the thread is assigned below. Otherwise the other port's loop could reap the
        // stream as soon as bDone is set, while its thread member is still being written.
        std::lock_guard<std::mutex> lock(m_mutexThreads);
        if (m_bStopping) break;
        Stream& s = *stream;
        m_streams.push_back(std::move(stream));
        // The reference outlives moves between lists, since the list owns the stream through a
        // pointer and the object itself stays in place.
        s.thread = std::thread([this, &s, bTLS] {
            serve(s, bTLS);
            // Set last, so that whoever reaps the stream joins a thread that is about to end.
            s.bDone = true;
        });
    }
}

// Joins the messages into one run of bytes, then writes it in pieces with a pause between them.
// Ten bytes with a first piece of 3 and a chunk size of 4 go out as 3, 4, 3; with a hold after 5
// bytes they go as 3, 2, the hold, 4, 1. False means that the peer stopped or a write failed.
bool TestPeer::sendReply(Stream& stream, bool bTLS, const Reply& reply) {
    Bytes aby;
    for (const auto& m : reply.aabyMessages) {
        const Bytes abyUnit = bTLS ? peerFrame(m) : m;
        aby.insert(aby.end(), abyUnit.begin(), abyUnit.end());
    }
    // The cut counts bytes on the stream, so over TLS the frame headers are included. A limit at
    // or beyond the end leaves the reply whole.
    if (reply.uCloseAfterBytes && *reply.uCloseAfterBytes < aby.size()) {
        aby.resize(*reply.uCloseAfterBytes);
    }
    const size_t uChunk = reply.uChunkSize ? reply.uChunkSize : std::max<size_t>(aby.size(), 1);
    // Without a hold this is the end of the data, a position the loop body never sees, so the hold
    // function is not called while empty.
    const size_t uHold = reply.hold ? std::min(reply.uHoldAfterBytes, aby.size()) : aby.size();
    size_t u = 0;
    while (u < aby.size()) {
        // The hold takes the place of the pause at this position and is told how many bytes are
        // still to come. At position 0 it runs before the first byte.
        if (u == uHold) {
            reply.hold(aby.size() - u);
        } else if (u > 0 && !stream.pause(reply.durChunkPause)) {
            return false;
        }
        const size_t uPiece = (u == 0 && reply.uFirstChunkSize) ? reply.uFirstChunkSize : uChunk;
        // A piece never crosses the hold position, so exactly the bytes before it are written when
        // the hold begins.
        const size_t n = std::min(uPiece, (u < uHold ? uHold : aby.size()) - u);
        if (!stream.writeAll(aby.data() + u, n)) return false;
        u += n;
    }
    // A hold at the reply's end comes after its last byte.
    if (reply.hold && uHold == aby.size()) reply.hold(0);
    return true;
}

// Runs on the connection's own thread: for TLS first the handshake and the HTTP upgrade, then for
// both ports one message after another until a read or write fails, the reply asks to close, or
// the peer stops.
void TestPeer::serve(Stream& s, bool bTLS) {
    Stream* stream = &s;
    m_nConnections++;
    PeerConnection conn;
    conn.uId = m_uNextConnectionId++;
    conn.bTLS = bTLS;
    conn.messageWaiting = [stream] {
        // A stop counts as a waiting message too, as does a closed socket, so a handler that polls
        // this does not go on for ever.
        return stream->waitReadable(std::chrono::milliseconds(0)) != 0;
    };
    // The admission function is copied under the lock and called outside it, so it may take its
    // time or use the peer.
    conn.admitSessionAndOpenItsDatabase = [this, &conn] {
        std::function<std::string(PeerConnection&)> admission;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            admission = m_admission;
        }
        return admission ? admission(conn) : std::string();
    };
    // Runs the atEnd functions on every way out of serve. Declared after conn, it is destroyed
    // before it, so the functions can still use the connection.
    struct endOfConnection {
        PeerConnection& conn;
        ~endOfConnection() {
            for (const std::function<void()>& f : conn.atEnd) f();
        }
    } const end{conn};
    if (bTLS) {
        stream->pSSL = SSL_new(static_cast<SSL_CTX*>(m_pSslCtx));
        BIO* pBio = BIO_new(peerBioMethod());
        BIO_set_data(pBio, reinterpret_cast<void*>(intptr_t(stream->fd)));
        // The SSL object takes over the BIO; given for both directions, it counts as one
        // reference.
        SSL_set_bio(stream->pSSL, pBio, pBio);
        if (SSL_accept(stream->pSSL) != 1) {
            ERR_clear_error();
            if (m_options.bRequireClientCert) {
                // As a server does that closes without reading the rest of
                // the client's flight: the alert sent, then a reset
                // (disconnecting a TCP socket resets it).
                sockaddr sa{};
                sa.sa_family = AF_UNSPEC;
                (void)::connect(stream->fd, &sa, sizeof sa);
            }
            return;
        }
        // The HTTP upgrade: header lines up to the empty line.
        std::string sRequest;
        // Read byte by byte so that nothing after the empty line is consumed; such bytes would
        // belong to the first frame. The size limit ends the loop for a header that never
        // finishes.
        while (sRequest.find("\r\n\r\n") == std::string::npos && sRequest.size() < 16384) {
            uint8_t by;
            if (!stream->readExact(&by, 1)) return;
            sRequest += char(by);
        }
        if (m_options.bRecordMessages) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_asUpgradeRequests.push_back(sRequest);
        }
        std::string sReply;
        if (m_options.sUpgradeReply) {
            sReply = *m_options.sUpgradeReply;
        } else if (sRequest.rfind("GET /gateway HTTP/1.1\r\n", 0) == 0) {
            sReply =
                "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: " +
                webSocketAccept(headerValue(sRequest, "Sec-WebSocket-Key")) + "\r\n\r\n";
        } else {
            sReply = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
        }
        if (!stream->writeAll(reinterpret_cast<const uint8_t*>(sReply.data()), sReply.size()))
            return;
    }
    // In this loop continue leaves the message unanswered and reads the next one, while break ends
    // the connection.
    for (;;) {
        Bytes abyMessage, abyFrameHeader;
        bool bMasked = false;
        uint64_t uPayload = 0;
        bool bOk;
        if (bTLS) {
            abyFrameHeader.resize(2);
            bOk = stream->readExact(abyFrameHeader.data(), 2);
            if (bOk) {
                bMasked = (abyFrameHeader[1] & 0x80) != 0;
                const uint8_t uLen7 = abyFrameHeader[1] & 0x7F;
                // A second byte of 0xFE has the mask bit and the length code 126, so 2 length
                // bytes and 4 key bytes follow and the header is 8 bytes long. Codes below 126 are
                // the length itself.
                const size_t uExt = uLen7 == 126 ? 2 : uLen7 == 127 ? 8 : 0;
                abyFrameHeader.resize(2 + uExt + (bMasked ? 4 : 0));
                bOk = stream->readExact(abyFrameHeader.data() + 2, abyFrameHeader.size() - 2);
                uPayload = uExt == 2   ? peerGet16(&abyFrameHeader[2])
                           : uExt == 8 ? peerGet64(&abyFrameHeader[2])
                                       : uLen7;
            }
            // Payloads above 2 GiB end the connection before any of their bytes are read.
            if (bOk && uPayload > (uint64_t(1) << 31)) bOk = false;
            if (bOk) {
                bOk = stream->readGrowing(abyMessage, uPayload, m_nBodySteps);
                if (bOk && bMasked) {
                    // The mask key is the last four bytes of the header, whatever the size of the
                    // length field before it.
                    const uint8_t* pKey = &abyFrameHeader[abyFrameHeader.size() - 4];
                    for (size_t i = 0; i < abyMessage.size(); ++i) abyMessage[i] ^= pKey[i % 4];
                }
            }
        } else {
            abyMessage.resize(PEER_HEADER_LENGTH);
            bOk = stream->readExact(abyMessage.data(), PEER_HEADER_LENGTH);
            if (bOk) {
                // The body length is split in the header: its high 16 bits are at offset 3, its
                // low 16 bits at offset 8. High 1 and low 2 give 65538.
                const uint32_t uBody =
                    (uint32_t(peerGet16(&abyMessage[3])) << 16) | peerGet16(&abyMessage[8]);
                bOk = stream->readGrowing(abyMessage, uBody, m_nBodySteps);
            }
        }
        if (!bOk) {
            if (!m_bStopping) m_nClosedByClient++;
            break;
        }
        PeerMessage m = parsePeerMessage(std::move(abyMessage));
        m.abyFrameHeader = std::move(abyFrameHeader);
        m.bFrameMasked = bMasked;
        m.uFramePayloadLength = uPayload;
        // Chosen before the message is recorded: a test that waits for this message and then
        // installs another handler changes only the answers to later ones.
        const Handler handler = handlerFor(conn, m);
        record(m);
        if (fallsSilent(conn, m)) continue;
        Reply reply = handler(conn, m);
        if (reply.durDelay.count() > 0) {
            // A new message ends the delay early. The pending reply is then either dropped or sent
            // at once, depending on bDropOnNewMessage.
            const int w = stream->waitReadable(reply.durDelay);
            if (w < 0) break;
            if (w > 0 && reply.bDropOnNewMessage) continue;
        }
        // Another connection may have silenced the peer while the handler ran or the delay passed.
        if (m_bSilent) continue;
        if (!sendReply(*stream, bTLS, reply)) break;
        if (reply.bClose || reply.uCloseAfterBytes) break;
        if (reply.durPauseReading.count() > 0 && !stream->pause(reply.durPauseReading)) break;
        if (reply.bStopReading) {
            // A small receive buffer: the client's writes fill it at once.
            const int nSmall = 4096;
            (void)::setsockopt(stream->fd, SOL_SOCKET, SO_RCVBUF, &nSmall, sizeof nSmall);
            // On the plain port the next message's header alone is read and recorded as cut; its
            // body stays in the socket, so a large enough request blocks the client's writes.
            Bytes abyHeader(PEER_HEADER_LENGTH);
            if (!bTLS && stream->readExact(abyHeader.data(), abyHeader.size())) {
                PeerMessage cut = parsePeerMessage(std::move(abyHeader));
                cut.bCut = true;
                record(std::move(cut));
            }
            // Keeps the socket open and unread until the stop event; each turn waits an hour.
            while (stream->pause(std::chrono::hours(1))) {
            }
            break;
        }
    }
    if (stream->pSSL) {
        SSL_shutdown(stream->pSSL);
        ERR_clear_error();
    }
    // The client sees the end now, though the descriptor is closed only when the stream is
    // destroyed.
    stream->shutdownBoth();
}

}  // namespace norvex::testpeer
