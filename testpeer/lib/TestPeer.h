// The protocol test peer: the server side of the protocol on loopback.
//
// It listens on 127.0.0.1 with ephemeral ports: a legacy port where messages
// follow each other on plain TCP, and a TLS port that takes the HTTP upgrade
// "GET /gateway HTTP/1.1" and then carries one message per WebSocket frame.
// Each connection is served on its own thread, and a finished connection's
// thread and descriptor are reaped while the peer runs, so it can serve for
// hours. Tests script the reply to each message kind with a handler, inject
// delays, split writes, early closes and malformed messages through the Reply
// a handler returns, and, when they ask for it, read back every message that
// arrived.
//
// Extending the peer: a new message kind is one handler passed to
// setHandler; a logon mechanism is one handler passed to setLogonMechanism
// (with the recognizer that names a connection's mechanism from its first
// token). SQL execution (an embedded SQLite database, PeerSql) plugs in as
// the handlers of the request kinds, with its session admission.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "PeerProtocol.h"
#include "base/ErrorUtil.h"

namespace norvex::testpeer {

// What the peer does in answer to one message.
struct Reply {
    // Messages to send, in order; on the TLS port each in a frame of its own.
    // Raw bytes: a handler may send anything, malformed messages included.
    std::vector<Bytes> aabyMessages;
    // Server time before the reply is sent, kept with a timer. A message that
    // arrives meanwhile abandons the reply when bDropOnNewMessage is true.
    std::chrono::milliseconds durDelay{0};
    bool bDropOnNewMessage = true;
    // Write in pieces of this many bytes with a pause between them (0: one
    // write); uFirstChunkSize, when set, is the size of the first piece only.
    size_t uChunkSize = 0;
    size_t uFirstChunkSize = 0;
    std::chrono::milliseconds durChunkPause{2};
    // When set, called once the first uHoldAfterBytes bytes of the reply
    // (frames included) are written, with the count of bytes still to come,
    // before the rest: a test places its event (a cancel, a deadline
    // passing) at a known byte of a body. It runs on the connection's thread
    // and must return within a bound.
    std::function<void(size_t uBytesLeft)> hold;
    size_t uHoldAfterBytes = 0;
    // Write only this many bytes of the reply (frames included), then close.
    std::optional<size_t> uCloseAfterBytes;
    // Close the connection after the reply (or instead of one).
    bool bClose = false;
    // After the reply, read nothing more from the connection, as a stalled
    // server: only the next message's header is read (on the plain port),
    // and recorded with bCut set, so that a test knows the client's write
    // of it has begun; then the connection waits for the peer's stop.
    bool bStopReading = false;
    // After the reply, read nothing for this long, then read on: a server
    // slow to take the client's next message (one larger than the sockets
    // buffer waits in the client's write meanwhile).
    std::chrono::milliseconds durPauseReading{0};

    static Reply none() { return {}; }
    static Reply send(Bytes abyMessage) {
        Reply r;
        r.aabyMessages.push_back(std::move(abyMessage));
        return r;
    }
    static Reply close() {
        Reply r;
        r.bClose = true;
        return r;
    }
};

// The per-connection state that handlers see and may change.
struct PeerConnection {
    uint64_t uId = 0;
    bool bTLS = false;
    uint32_t uSessionNumber = 0;
    bool bInTransaction = false;
    // The session's transaction semantics as its logon's Session Options
    // asked: 'A' ANSI, 'T' NORVA, 'D' the server's default, which the peer's
    // Config Response says is NORVA; 0 without a logon (logmech NONE).
    char chTransactionMode = 0;
    std::string sLogonMechanism;                  // empty until recognised
    std::map<std::string, std::string> mapState;  // free-form state of handlers
    // Whether another message (or the peer's stop) waits while a handler
    // works; never blocks. A handler doing long work polls it to give the
    // work up, as a server does when the client's Abort arrives.
    std::function<bool()> messageWaiting;
    // Run on the connection's thread as the connection ends, in order: what
    // handlers keep for it (a database handle) goes with it.
    std::vector<std::function<void()>> atEnd;
    // Admits the connection's session and opens its database (the admission
    // set with TestPeer::setSessionAdmission: the SQL engine's opens the
    // session's handle): "" when the peer can serve it, else why not; ""
    // when there is none. Asked only through admitSessionOrRefuse.
    std::function<std::string()> admitSessionAndOpenItsDatabase;

    // A response header for req: class 2, req's kind and request number, this
    // connection's session number and transaction bit.
    PeerHeader responseHeader(const PeerMessage& req) const;
    Bytes response(const PeerMessage& req, const std::vector<Bytes>& aabyParcels) const;
};

using Handler = std::function<Reply(PeerConnection&, const PeerMessage&)>;

// The database code of a logon or request that the peer refuses because it
// cannot serve another session
// (PeerConnection::admitSessionAndOpenItsDatabase).
inline constexpr uint16_t PEER_ERROR_SESSION_REFUSED = 8024;

// The one road of a session's admission, for the messages that begin it:
// its logon once accepted (after the logon's last check, so that a refused
// logon holds nothing), and each request of the SQL engine (a session
// without a logon begins at its first; one refused asks again with its
// next). None when conn.admitSessionAndOpenItsDatabase admits the session
// (its database opened), else the Failure reply to m that refuses it with
// PEER_ERROR_SESSION_REFUSED and the admission's text.
std::optional<Reply> admitSessionOrRefuse(PeerConnection& conn, const PeerMessage& m);

class TestPeer {
  public:
    struct Options {
        bool bPlainPort = true;
        bool bTlsPort = true;
        // PEM files; empty: a self-signed certificate for 127.0.0.1 made with the openssl CLI.
        std::string sCertFile;
        std::string sKeyFile;
        // Replaces the upgrade reply (raw text, line ends included) when set.
        std::optional<std::string> sUpgradeReply;
        // Keep every message and upgrade request that arrived, for messages()
        // and the waits below. Off, the peer's memory does not grow with the
        // traffic: the program, and tests of long fetches and loads, turn it off.
        bool bRecordMessages = true;
        // OpenSSL's security level of the TLS port; -1: the library's default.
        // 0 lets the port present a certificate weaker than the default allows.
        int nSecurityLevel = -1;
        // The TLS port asks for a client certificate; without one it sends
        // its alert and resets the connection.
        bool bRequireClientCert = false;
    };

    static Result<std::unique_ptr<TestPeer>> start(Options options);
    static Result<std::unique_ptr<TestPeer>> start() { return start(Options{}); }
    ~TestPeer();  // stops and joins every thread

    uint16_t plainPort() const { return m_uPlainPort; }
    uint16_t tlsPort() const { return m_uTlsPort; }

    // The reply to every message of this kind (replacing the built-in one).
    void setHandler(uint8_t uKind, Handler handler);
    // The reply to kinds without a handler of their own.
    void setDefaultHandler(Handler handler);
    // Whether a session can begin on the connection (its resources had, its
    // database opened): "" or the refusal's text. Its logon once accepted,
    // and each request of the SQL engine, ask it through
    // admitSessionOrRefuse; the SQL engine installs its own
    // (PeerSql::admitSessionAndOpenItsDatabase).
    void setSessionAdmission(std::function<std::string(PeerConnection&)> admission);
    // Logon mechanisms: Assign and SSO messages without a kind handler of
    // their own go to the handler of the connection's mechanism, which the
    // recognizer names from the first such message.
    void setLogonMechanism(const std::string& sName, Handler handler);
    void setMechanismRecognizer(std::function<std::string(const PeerMessage&)> recognizer);

    // Every message that arrived so far, over all connections, in order
    // (recorded only with Options::bRecordMessages).
    std::vector<PeerMessage> messages() const;
    std::vector<PeerMessage> messagesOfKind(uint8_t uKind) const;
    // Waits (at most durTimeout) until pred holds for the recorded messages.
    bool waitFor(const std::function<bool(const std::vector<PeerMessage>&)>& pred,
                 std::chrono::milliseconds durTimeout) const;
    bool waitForKind(uint8_t uKind, std::chrono::milliseconds durTimeout) const;
    // The HTTP upgrade requests received on the TLS port, raw text.
    std::vector<std::string> upgradeRequests() const;
    size_t connectionCount() const { return m_nConnections.load(); }
    // Connections whose client closed (end of stream seen by the peer).
    size_t closedByClientCount() const { return m_nClosedByClient.load(); }
    // Steps of reading a message's body (or a frame's payload) begun, over
    // all connections: a step counts once the peer has made its room, so a
    // count seen to rise includes what that step took.
    size_t bodyStepCount() const { return m_nBodySteps.load(); }

    // A server that stops but keeps its connections open: from the first
    // message for which stopsAt holds on, every message is read (and
    // recorded) and none answered, on every connection, those opened later
    // included.
    void stopAnsweringAt(std::function<bool(const PeerConnection&, const PeerMessage&)> stopsAt);
    bool answering() const { return !m_bSilent; }

    // Holds new connections on the plain port (bHold) or takes them again:
    // held, the peer accepts none and its listen queue holds one, so that
    // once a connection waits there a client's connect waits too, as on a
    // server too busy to answer it. Connections already made are served.
    void holdConnects(bool bHold);

    // Stops listening, closes every connection and joins every thread;
    // returns within a second whatever the connections are doing.
    void stop();
    // Connections whose thread and descriptor are still held.
    size_t liveConnectionCount() const;

    struct Stream;

  private:
    TestPeer() = default;
    Error listenOn(int& fd, uint16_t& uPort);
    void acceptLoop(int fdListen, bool bTLS);
    void serve(Stream& stream, bool bTLS);
    void reapFinished();
    void record(PeerMessage m);
    Handler handlerFor(PeerConnection& conn, const PeerMessage& m) const;
    // Whether the peer has stopped answering, m being the message it stops at.
    bool fallsSilent(const PeerConnection& conn, const PeerMessage& m);
    bool sendReply(Stream& stream, bool bTLS, const Reply& reply);

    Options m_options;
    uint16_t m_uPlainPort = 0, m_uTlsPort = 0;
    int m_fdPlain = -1, m_fdTls = -1;
    int m_fdStop = -1;  // eventfd raised by stop()
    void* m_pSslCtx = nullptr;
    std::atomic<bool> m_bStopping{false};
    std::atomic<bool> m_bHoldConnects{false};
    std::atomic<bool> m_bSilent{false};
    std::atomic<uint64_t> m_uNextConnectionId{1};
    std::atomic<size_t> m_nConnections{0};
    std::atomic<size_t> m_nClosedByClient{0};
    std::atomic<size_t> m_nBodySteps{0};

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    std::vector<PeerMessage> m_messages;
    std::vector<std::string> m_asUpgradeRequests;
    std::map<uint8_t, Handler> m_mapHandlers;
    Handler m_defaultHandler;
    std::function<std::string(PeerConnection&)> m_admission;
    std::function<bool(const PeerConnection&, const PeerMessage&)> m_stopsAt;
    std::map<std::string, Handler> m_mapMechanisms;
    std::function<std::string(const PeerMessage&)> m_mechanismRecognizer;
    std::list<std::unique_ptr<Stream>> m_streams;  // each with its thread
    std::vector<std::thread> m_threads;            // the accepting threads
    mutable std::mutex m_mutexThreads;
};

// Makes (once per process) a self-signed certificate and key for 127.0.0.1
// with the openssl command-line tool; returns their file names.
Result<std::pair<std::string, std::string>> testCertificate();

}  // namespace norvex::testpeer
