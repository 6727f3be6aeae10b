#include "exchange/NetworkIO.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>

#include "base/Log.h"
#include "base/TraceScope.h"
#include "base/Util.h"
#include "exchange/ParcelProcessing.h"
#include "security/facade/QvgssStatus.h"
#include "wire/NameTables.h"
#include "wire/WebSocketFrame.h"

namespace norvex {

namespace {
// Milliseconds; zero: ABORT_GRACE.
std::atomic<int64_t> g_nAbortGraceMs{0};
}  // namespace

std::chrono::milliseconds abortGrace() {
    const int64_t n = g_nAbortGraceMs.load(std::memory_order_relaxed);
    return n > 0 ? std::chrono::milliseconds(n) : ABORT_GRACE;
}

std::chrono::milliseconds setAbortGraceForTesting(std::chrono::milliseconds durGrace) {
    const int64_t nOld = g_nAbortGraceMs.exchange(durGrace.count());
    return nOld > 0 ? std::chrono::milliseconds(nOld) : ABORT_GRACE;
}

namespace {

using Clock = std::chrono::steady_clock;

// A body is read in steps that start at this size and double, so that a
// length field alone cannot make the driver allocate (and clear) more than a
// few times what really arrived.
constexpr size_t BODY_FIRST_STEP = 4 * 1024;
// How many responses of the aborted request may come before the Abort's reply.
constexpr int ABORT_MAX_MESSAGES = 16;
// What a wrapped body may hold beyond the clear body it protects: the header
// bytes wrapped with it and the mechanism's token, far less than this.
constexpr uint64_t WRAP_ALLOWANCE = 64 * 1024;

struct WrapDecision {
    bool bWrap = false;
    bool bConfidentiality = false;
};

WrapDecision wrapRule(const WireSession& con, uint8_t uKind, bool bTLS) {
    if (bTLS) {
        return {};
    }
    switch (uKind) {
        case MESSAGE_KIND_ASSIGN:
        case MESSAGE_KIND_REASSIGN:
        case MESSAGE_KIND_CONFIG:
        case MESSAGE_KIND_AUTHMETHODS:
        case MESSAGE_KIND_SSO:
            return {};
        case MESSAGE_KIND_CONNECT:
        case MESSAGE_KIND_RECONNECT:
            return {true, true};
        default: {
            const bool bEncrypt = con.m_params.M_bEncryptData;
            return {con.m_uSecurityRequired != 0 || bEncrypt,
                    con.m_uConfidentialityRequired != 0 || bEncrypt};
        }
    }
}

// A facade status that failed: its own error, or, when it carries none (a
// replayed, old or out-of-sequence message), an error made from the status.
Error statusError(const WireSession& con, std::string_view sOperation, const QvgssStatus& status) {
    if (status.Err) {
        return status.Err;
    }
    return con.makeDriverError({}, "%v failed: %v", sOperation, formatQvgssStatusErrOnly(status));
}

Error lostConnection(WireSession& con, const std::shared_ptr<Socket>& socket, const Error& err) {
    // Only the connection's own socket is closed here; an attempt's socket
    // belongs to the connection attempt that opened it.
    if (socket == con.m_socket) {
        alwaysCloseSocket(con, nullptr);
    }
    return con.makeDriverErrorCode(err, DRIVER_ERROR_LOST_CONNECTION,
                                   "Lost connection to the Norvex Database");
}

// Wrapped forms too: a wrap without confidentiality leaves the clear bytes.
bool messageCarriesSecrets(ByteView aby) {
    if (aby.size() <= MESSAGE_HEADER_LENGTH) {
        return false;
    }
    switch (aby[MESSAGE_OFFSET_KIND]) {
        case MESSAGE_KIND_ASSIGN:
        case MESSAGE_KIND_REASSIGN:
        case MESSAGE_KIND_CONNECT:
        case MESSAGE_KIND_RECONNECT:
        case MESSAGE_KIND_SSO:
            return true;
        default:
            return false;
    }
}

// What a cancel does to one exchange's wait: moves the socket's read and write
// deadlines to now (plus durGrace), on the cancelling thread, which wakes the
// wait at once (or bounds it). A passed deadline needs nothing: the socket's
// deadlines are the same moment. Once stop() has returned, nothing more runs
// on the socket for this context.
class CancelMovesDeadlines {
  public:
    CancelMovesDeadlines(const WireSession& con, const Context& ctx, Socket* pSocket,
                         Clock::duration durGrace = {})
        : m_bDebug(con.HasDebugLog()),
          m_ctx(ctx),
          m_onCancel(std::in_place, ctx, [pSocket, durGrace] {
              if (!pSocket) return;
              const SteadyTimePoint tEnd = Clock::now() + durGrace;
              (void)pSocket->setReadDeadline(tEnd);
              (void)pSocket->setWriteDeadline(tEnd);
          }) {}
    ~CancelMovesDeadlines() { stop(); }
    CancelMovesDeadlines(const CancelMovesDeadlines&) = delete;
    CancelMovesDeadlines& operator=(const CancelMovesDeadlines&) = delete;

    // Removes the registration, waiting for a cancel that is moving the
    // deadlines now.
    void stop() {
        if (!m_onCancel) return;
        m_onCancel.reset();
        if (m_bDebug && m_ctx.done()) {
            debugLog(Sprintf("ctx.Done occurred: ctx.Err=%v", m_ctx.err()));
        }
    }

  private:
    const bool m_bDebug;
    const Context& m_ctx;
    std::optional<Context::OnCancel> m_onCancel;
};

// Clears the socket's deadlines once a watch of ctx has ended. Without a
// deadline of the context's they were moved only by a cancel, which ends
// the context before it moves them: a context that has not ended left them
// clear, and they are not touched.
void clearDeadlinesAfterWatch(Socket& socket, const Context& ctx, bool bDeadlineSet) {
    if (!bDeadlineSet && !ctx.done()) return;
    (void)socket.setWriteDeadline(SteadyTimePoint{});
    (void)socket.setReadDeadline(SteadyTimePoint{});
}

// A request's write bounded by its context as the response's reads are:
// the context's deadline is the socket's write deadline, and a cancel moves
// it to now. A write ended so may have sent part of the message, after which
// the stream cannot be read in step: the connection is given up (closed,
// when it is the connection's own socket) and the error is the interrupt's
// (530 or 531), caused by the write's.
class BoundedWrite {
  public:
    BoundedWrite(const WireSession& con, const Context& ctx, const std::shared_ptr<Socket>& socket)
        : m_ctx(ctx), m_socket(socket) {
        if (!m_socket) return;
        if (std::optional<Context::Clock::time_point> tDeadline = ctx.deadline()) {
            (void)m_socket->setWriteDeadline(*tDeadline);
            m_bBounded = true;
            m_bDeadline = true;
        }
        if (ctx.canEnd()) {
            m_cancel.emplace(con, ctx, m_socket.get());
            m_bBounded = true;
        }
    }
    ~BoundedWrite() { stop(); }
    BoundedWrite(const BoundedWrite&) = delete;
    BoundedWrite& operator=(const BoundedWrite&) = delete;

    // Ends the watch and clears the deadlines it may have moved.
    void stop() {
        if (!m_bBounded) return;
        m_bBounded = false;
        m_cancel.reset();
        clearDeadlinesAfterWatch(*m_socket, m_ctx, m_bDeadline);
    }

  private:
    const Context& m_ctx;
    std::shared_ptr<Socket> m_socket;
    std::optional<CancelMovesDeadlines> m_cancel;
    bool m_bBounded = false;
    bool m_bDeadline = false;
};

Error writeInterrupted(WireSession& con, const std::shared_ptr<Socket>& socket, const Context& ctx,
                       const Error& err) {
    if (!ctx.done()) return err;
    return con.makeInterruptErrorCausedBy(ctx.err(), false, lostConnection(con, socket, err));
}

// A response longer than its request allowed: the server does not keep to
// what it was asked, and a body left unread puts the stream out of step, so
// the connection is given up.
Error longResponse(WireSession& con, const std::shared_ptr<Socket>& socket, std::string_view sTitle,
                   uint64_t uBodyLength, uint32_t uResponseLimit) {
    return lostConnection(con, socket,
                          con.makeDriverError({},
                                              "The Norvex Database sent a %v message body of %v "
                                              "bytes, more than the response limit of %v bytes "
                                              "that the request announced",
                                              sTitle, uBodyLength, uResponseLimit));
}

// A message's title for log lines and error texts, made when first asked
// for: with logging off, a message that goes well formats no text.
class lazyTitle {
  public:
    explicit lazyTitle(ByteView abyMessage) : m_abyMessage(abyMessage) {}
    const std::string& operator()() const {
        if (m_sTitle.empty()) m_sTitle = MessageTitle(m_abyMessage, false);
        return m_sTitle;
    }

  private:
    ByteView m_abyMessage;  // the header at least
    mutable std::string m_sTitle;
};

}  // namespace

void finishMessage(WireSession& con, uint8_t uMessageClass, uint8_t uMessageKind,
                   uint32_t uRequestNumber, std::span<uint8_t> abyMessage) {
    TraceScope trace(
        con.HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] {
            return Sprintf("> enter makeMessage %v %v %v", con.String(),
                           messageKindName(uMessageKind), messageClassName(uMessageClass));
        },
        TraceScope::atExit,
        [&] {
            return Sprintf("< leave makeMessage %v req=%v %v %v len=%v", con.String(),
                           uRequestNumber, messageKindName(uMessageKind),
                           messageClassName(uMessageClass), abyMessage.size());
        });
    if (uRequestNumber == MESSAGE_NEXT_REQUEST_NUMBER) {
        uRequestNumber = con.m_uCurrentRequestNumber++;
    }
    writeMessageHeader(abyMessage, uMessageClass, uMessageKind, con.m_uSessionNumber,
                       con.m_uCryptoNonce, uRequestNumber, MESSAGE_CHARSET_UTF8);
    con.m_uCryptoNonce++;
}

std::vector<uint8_t> makeMessage(WireSession& con, uint8_t uMessageClass, uint8_t uMessageKind,
                                 uint32_t uRequestNumber, std::span<const ByteView> aabyParcels) {
    // The parcels behind a zero header, which finishMessage fills in.
    std::vector<uint8_t> aby = makeMessage(uMessageClass, uMessageKind, 0, 0, 0, 0, aabyParcels);
    finishMessage(con, uMessageClass, uMessageKind, uRequestNumber, aby);
    return aby;
}

std::vector<uint8_t> makeMessage(WireSession& con, uint8_t uMessageClass, uint8_t uMessageKind,
                                 uint32_t uRequestNumber,
                                 std::initializer_list<ByteView> aabyParcels) {
    return makeMessage(con, uMessageClass, uMessageKind, uRequestNumber,
                       std::span<const ByteView>(aabyParcels.begin(), aabyParcels.size()));
}

std::vector<uint8_t> makeMessage(WireSession& con, uint8_t uMessageClass, uint8_t uMessageKind,
                                 uint32_t uRequestNumber,
                                 const std::vector<std::vector<uint8_t>>& aabyParcels) {
    std::vector<ByteView> aby(aabyParcels.begin(), aabyParcels.end());
    return makeMessage(con, uMessageClass, uMessageKind, uRequestNumber,
                       std::span<const ByteView>(aby));
}

void dumpMessage(const WireSession& con, std::string_view sTitle, ByteView aby) {
    if (!con.hasDumpLog()) {
        return;
    }
    // The bodies of the logon messages carry credentials and security
    // tokens, clear or wrapped: their dump shows the header alone.
    if (messageCarriesSecrets(aby)) {
        dumpLogHexDump(Sprintf("%v message dump = %v bytes, body of %v bytes masked", sTitle,
                               aby.size(), aby.size() - MESSAGE_HEADER_LENGTH),
                       aby.first(MESSAGE_HEADER_LENGTH));
        return;
    }
    dumpLogHexDump(Sprintf("%v message dump = %v bytes", sTitle, aby.size()), aby);
}

SocketReadResult socketRead(Socket& socket, std::span<uint8_t> aby) {
    SocketReadResult r;
    while (r.nTotalBytesRead < aby.size()) {
        Result<size_t> n = socket.read(aby.subspan(r.nTotalBytesRead));
        if (!n) {
            r.err = n.error();
            break;
        }
        r.nTotalBytesRead += *n;
    }
    return r;
}

Error writeToSocket(WireSession& con, const std::shared_ptr<Socket>& socket, ByteView aby) {
    Error err;
    TraceScope trace(
        con.HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] { return Sprintf("> enter writeToSocket %v len=%v", con.String(), aby.size()); },
        TraceScope::atExit, [&] { return Sprintf("< leave writeToSocket %v", err); });
    if (!socket) {
        err = con.makeDriverError({}, "Connection is closed");
    } else {
        err = socket->write(aby);
        if (err && socketErrorEOF(err)) {
            err = lostConnection(con, socket, err);
        }
    }
    return trace.leave(std::move(err));
}

Error readFromSocket(WireSession& con, const std::shared_ptr<Socket>& socket,
                     std::span<uint8_t> aby) {
    Error err;
    TraceScope trace(
        con.HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] { return Sprintf("> enter readFromSocket %v len=%v", con.String(), aby.size()); },
        TraceScope::atExit, [&] { return Sprintf("< leave readFromSocket %v", err); });
    if (!socket) {
        err = con.makeDriverError({}, "Connection is closed");
    } else {
        SocketReadResult r = socketRead(*socket, aby);
        err = r.err;
        if (err && socketErrorTimeout(err) && r.nTotalBytesRead > 0) {
            // Keep what arrived: the next read of this unit starts with it.
            socket->unread(aby.first(r.nTotalBytesRead));
        } else if (err && socketErrorEOF(err)) {
            err = lostConnection(con, socket, err);
        }
    }
    return trace.leave(std::move(err));
}

Error socketSetReadDeadline(WireSession& con, const std::shared_ptr<Socket>& socket,
                            SteadyTimePoint tDeadline) {
    Error err;
    TraceScope trace(
        con.HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] {
            return Sprintf("> enter socketSetReadDeadline %v %v", con.String(),
                           formatTimeout(tDeadline));
        },
        TraceScope::atExit, [&] { return Sprintf("< leave socketSetReadDeadline %v", err); });
    err = socket ? socket->setReadDeadline(tDeadline)
                 : con.makeDriverError({}, "Connection is closed");
    return trace.leave(std::move(err));
}

Result<SteadyTimePoint> socketSendMessage(WireSession& con, const std::shared_ptr<Socket>& socket,
                                          ByteView abyRequestMsg) {
    if (abyRequestMsg.size() < MESSAGE_HEADER_LENGTH) {
        return con.makeDriverError({}, "Request message of %v bytes is shorter than its header",
                                   abyRequestMsg.size());
    }
    const uint32_t uRequestNumber = getUint32BE(abyRequestMsg.data() + MESSAGE_OFFSET_REQUEST);
    const lazyTitle title(abyRequestMsg);
    TraceScope trace(con.HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER}, [&] {
        return Sprintf("> enter socketSendMessage %v %v req=%v len=%v", con.String(), title(),
                       uRequestNumber, abyRequestMsg.size());
    });
    auto fail = [&](Error err) {
        return trace.leave(std::move(err), [](const Error& e) {
            return Sprintf("< leave socketSendMessage %v", e);
        });
    };
    const bool bTLS = socket && socket->isTLS();
    const WrapDecision wrap = wrapRule(con, abyRequestMsg[MESSAGE_OFFSET_KIND], bTLS);

    ByteView abyOut = abyRequestMsg;
    std::vector<uint8_t> abyWrapped;
    if (wrap.bWrap) {
        if (con.hasDumpLog()) dumpMessage(con, title(), abyRequestMsg);
        if (!con.m_pSecurity) {
            return fail(
                con.makeDriverError({}, "No security context to protect the %v message", title()));
        }
        const int64_t nConfDesired = wrap.bConfidentiality ? 1 : 0;
        int64_t nConfApplied = 0;
        std::vector<uint8_t> abyProtected;
        QvgssStatus status = con.m_pSecurity->GssWrap(nConfDesired, con.m_uSecurityLevel,
                                                      abyRequestMsg.subspan(MESSAGE_OFFSET_NONCE),
                                                      nConfApplied, abyProtected);
        if (status.Major != 0) {
            return fail(statusError(con, "GssWrap", status));
        }
        if (con.HasDebugLog()) {
            debugLog(
                Sprintf("GssWrap SUCCESS nConfidentialityDesired=%v nConfidentialityApplied=%v "
                        "nQOPDesired=%v",
                        nConfDesired, nConfApplied, con.m_uSecurityLevel));
        }
        if (MESSAGE_OFFSET_NONCE + abyProtected.size() < MESSAGE_HEADER_LENGTH) {
            return fail(con.makeDriverError({},
                                            "GssWrap returned %v bytes, too few for the %v message",
                                            abyProtected.size(), title()));
        }
        abyWrapped.reserve(MESSAGE_OFFSET_NONCE + abyProtected.size());
        abyWrapped.assign(abyRequestMsg.begin(), abyRequestMsg.begin() + MESSAGE_OFFSET_NONCE);
        abyWrapped.insert(abyWrapped.end(), abyProtected.begin(), abyProtected.end());
        abyWrapped[MESSAGE_OFFSET_CLASS] |= MESSAGE_CLASS_WRAPPED_BIT;
        setMessageBodyLength(abyWrapped, uint32_t(abyWrapped.size() - MESSAGE_HEADER_LENGTH));
        abyOut = abyWrapped;
    }

    std::vector<uint8_t> abyFrame;
    ByteView abyWrite = abyOut;
    if (bTLS) {
        abyFrame = makeWebSocketFrame(abyOut);
        if (con.hasDumpLog()) {
            const size_t uHeader = abyFrame.size() - abyOut.size();
            dumpLogHexDump("Transmit WebSocket frame", ByteView(abyFrame).first(uHeader));
        }
        abyWrite = abyFrame;
    }
    if (con.hasDumpLog()) dumpMessage(con, title(), abyOut);

    const SteadyTimePoint timeStart = Clock::now();
    if (Error err = writeToSocket(con, socket, abyWrite)) {
        if (con.hasTimingLog())
            timingLog(Sprintf("Send message took %v and failed", formatElapsed(timeStart)));
        return fail(con.makeDriverError(err, "Failure sending %v message", title()));
    }
    return trace.leave(timeStart, [&] {
        return Sprintf("< leave socketSendMessage %v req=%v", title(), uRequestNumber);
    });
}

namespace {

// A header read that failed: the socket's error and the step it failed in,
// so that the caller decides whether it becomes a driver error at all.
struct HeaderRead {
    std::array<uint8_t, MESSAGE_HEADER_LENGTH> abyHeader{};
    Error errRead;
    bool bFrame = false;  // failed in the WebSocket frame header
};

HeaderRead readMessageHeader(WireSession& con, const std::shared_ptr<Socket>& socket) {
    HeaderRead r;
    if (socket && socket->isTLS() && !socket->m_bSkipFrame && socket->m_nFrameBytesToRead != 0) {
        uint8_t abyFrame[WEBSOCKET_MAX_HEADER_LENGTH] = {};
        size_t uFirst = 0;  // the first frame byte read now
        size_t uHeader;
        if (socket->m_nFrameBytesToRead == -1) {
            if (Error err = readFromSocket(con, socket, std::span<uint8_t>(abyFrame, 2))) {
                r.errRead = err;
                r.bFrame = true;
                return r;
            }
            uHeader = webSocketFrameHeaderLength(abyFrame[1]);
        } else {
            uHeader = size_t(socket->m_nFrameBytesToRead) + 2;
            uFirst = 2;
        }
        if (uHeader > 2) {
            if (Error err =
                    readFromSocket(con, socket, std::span<uint8_t>(abyFrame + 2, uHeader - 2))) {
                if (socketErrorTimeout(err)) socket->m_nFrameBytesToRead = int64_t(uHeader - 2);
                r.errRead = err;
                r.bFrame = true;
                return r;
            }
        }
        if (con.hasDumpLog()) {
            dumpLogHexDump("Received WebSocket frame",
                           ByteView(abyFrame + uFirst, uHeader - uFirst));
        }
    }

    if (Error err = readFromSocket(con, socket, r.abyHeader)) {
        if (socket && socketErrorTimeout(err)) socket->m_nFrameBytesToRead = 0;
        r.errRead = err;
        return r;
    }
    if (socket) socket->m_nFrameBytesToRead = -1;
    return r;
}

// The driver error of a failed header read, with its TIMING and trace lines.
Error headerReadError(WireSession& con, const HeaderRead& r, SteadyTimePoint timeStart) {
    const std::string_view sTiming =
        r.bFrame ? "Receive WebSocket frame" : "Receive message header";
    if (con.hasTimingLog())
        timingLog(Sprintf("%v took %v and failed", sTiming, formatElapsed(timeStart)));
    Error err = con.makeDriverError(
        r.errRead, "%v",
        r.bFrame ? "Failure receiving WebSocket frame" : "Failure receiving message header");
    return err;
}

void headerReadDone(WireSession& con, const HeaderRead& r, SteadyTimePoint timeStart) {
    if (con.hasTimingLog()) {
        timingLog(Sprintf("Receive header %v message took %v", MessageTitle(r.abyHeader, false),
                          formatElapsed(timeStart)));
    }
}

// How a header read ended, for its leave line.
struct HeaderReadEnd {
    Error err;
    bool bInterrupted = false;  // the request's context cut the wait short
};

// The enter and leave lines of one header read.
TraceScope headerTrace(WireSession& con, const std::shared_ptr<Socket>& socket,
                       const HeaderReadEnd& end,
                       SrcPos pos = {__builtin_FILE(), __builtin_LINE()}) {
    return TraceScope(
        con.HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] {
            return Sprintf("> enter socketReceiveMessageHeader %v frame=%v", con.String(),
                           socket ? socket->m_nFrameBytesToRead : -1);
        },
        TraceScope::atExit,
        [&end] {
            if (end.bInterrupted)
                return std::string("< leave socketReceiveMessageHeader interrupted");
            if (end.err) return Sprintf("< leave socketReceiveMessageHeader %v", end.err);
            return std::string("< leave socketReceiveMessageHeader");
        },
        pos);
}

uint32_t requestNumberOf(ByteView abyMsg) {
    return getUint32BE(abyMsg.data() + MESSAGE_OFFSET_REQUEST);
}

}  // namespace

Result<std::vector<uint8_t>> socketReceiveMessageHeader(WireSession& con,
                                                        const std::shared_ptr<Socket>& socket) {
    const std::shared_ptr<Socket> sock = socket;  // a lost connection clears con.m_socket
    HeaderReadEnd end;
    TraceScope trace = headerTrace(con, sock, end);
    const SteadyTimePoint timeStart = Clock::now();
    HeaderRead r = readMessageHeader(con, sock);
    if (r.errRead) {
        end.err = headerReadError(con, r, timeStart);
        return end.err;
    }
    headerReadDone(con, r, timeStart);
    return std::vector<uint8_t>(r.abyHeader.begin(), r.abyHeader.end());
}

void noteTransactionState(WireSession& con, ByteView abyReplyMsg) {
    if (con.m_bLoggedOn && abyReplyMsg.size() > MESSAGE_OFFSET_FLAGS) {
        con.m_bInTransaction = (abyReplyMsg[MESSAGE_OFFSET_FLAGS] & 1) != 0;
    }
}

Result<std::vector<uint8_t>> socketReceiveMessageBody(WireSession& con,
                                                      const std::shared_ptr<Socket>& socket,
                                                      ByteView abyHeader,
                                                      const SteadyTimePoint* ptimeStartSend,
                                                      std::vector<uint8_t>* pabyReuse,
                                                      uint32_t uResponseLimit) {
    if (abyHeader.size() < MESSAGE_HEADER_LENGTH) {
        return con.makeDriverError({}, "Message header of %v bytes is shorter than 52 bytes",
                                   abyHeader.size());
    }
    const lazyTitle title(abyHeader);
    const size_t uBodyLength = messageBodyLength(abyHeader);
    TraceScope trace(con.HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER}, [&] {
        return Sprintf("> enter socketReceiveMessageBody %v %v len=%v", con.String(), title(),
                       uBodyLength);
    });
    auto fail = [&](Error err) {
        return trace.leave(std::move(err), [](const Error& e) {
            return Sprintf("< leave socketReceiveMessageBody %v", e);
        });
    };
    // Refused from its header alone: a length a server announces costs
    // nothing until it has been checked.
    const bool bWrapped = (abyHeader[MESSAGE_OFFSET_CLASS] & MESSAGE_CLASS_WRAPPED_BIT) != 0;
    if (uResponseLimit != 0 &&
        uBodyLength > uResponseLimit + (bWrapped ? WRAP_ALLOWANCE : uint64_t(0))) {
        return fail(longResponse(con, socket, title(), uBodyLength, uResponseLimit));
    }
    // A used-up message's bytes are overwritten by the new one: the bytes it
    // already holds are neither cleared nor grown again, and only what lies
    // beyond them grows in steps.
    std::vector<uint8_t> abyMsg;
    if (pabyReuse) abyMsg.swap(*pabyReuse);
    if (abyMsg.size() < MESSAGE_HEADER_LENGTH) {
        abyMsg.reserve(MESSAGE_HEADER_LENGTH + std::min(uBodyLength, BODY_FIRST_STEP));
        abyMsg.resize(MESSAGE_HEADER_LENGTH);
    }
    std::copy_n(abyHeader.begin(), MESSAGE_HEADER_LENGTH, abyMsg.begin());
    const SteadyTimePoint timeStart = Clock::now();
    size_t uRead = 0;
    while (uRead < uBodyLength) {
        const size_t uHeld = abyMsg.size() - MESSAGE_HEADER_LENGTH;
        size_t uStep;
        if (uHeld > uRead) {
            uStep = std::min(uBodyLength - uRead, uHeld - uRead);
        } else {
            uStep = std::min(uBodyLength - uRead, std::max(uRead, BODY_FIRST_STEP));
            abyMsg.resize(MESSAGE_HEADER_LENGTH + uRead + uStep);
        }
        if (Error err = readFromSocket(
                con, socket,
                std::span<uint8_t>(abyMsg).subspan(MESSAGE_HEADER_LENGTH + uRead, uStep))) {
            if (con.hasTimingLog()) {
                timingLog(Sprintf("Receive %v message took %v and failed", title(),
                                  formatElapsed(timeStart)));
            }
            return fail(con.makeDriverError(err, "Failure receiving %v message body", title()));
        }
        uRead += uStep;
    }
    abyMsg.resize(MESSAGE_HEADER_LENGTH + uBodyLength);  // drops what an older message left
    if (con.hasTimingLog()) {
        std::string s =
            Sprintf("Receive %v message body took %v", title(), formatElapsed(timeStart));
        if (ptimeStartSend)
            s += Sprintf(", send and receive took %v", formatElapsed(*ptimeStartSend));
        timingLog(s);
    }

    if (abyMsg[MESSAGE_OFFSET_CLASS] & MESSAGE_CLASS_WRAPPED_BIT) {
        if (con.hasDumpLog()) dumpMessage(con, title(), abyMsg);
        if (!con.m_pSecurity) {
            return fail(con.makeDriverError({}, "No security context to unprotect the %v message",
                                            title()));
        }
        int64_t nConfApplied = 0;
        uint32_t uQopApplied = 0;
        std::vector<uint8_t> abyClear;
        QvgssStatus status = con.m_pSecurity->GssUnwrap(
            ByteView(abyMsg).subspan(MESSAGE_OFFSET_NONCE), nConfApplied, uQopApplied, abyClear);
        if (status.Major != 0) {
            return fail(statusError(con, "GssUnwrap", status));
        }
        if (con.HasDebugLog()) {
            debugLog(Sprintf("GssUnwrap SUCCESS nConfidentialityApplied=%v nQOPApplied=%v",
                             nConfApplied, uQopApplied));
        }
        if (MESSAGE_OFFSET_NONCE + abyClear.size() < MESSAGE_HEADER_LENGTH) {
            return fail(
                con.makeDriverError({}, "GssUnwrap returned %v bytes, too few for the %v message",
                                    abyClear.size(), title()));
        }
        abyMsg.resize(MESSAGE_OFFSET_NONCE);
        abyMsg.insert(abyMsg.end(), abyClear.begin(), abyClear.end());
        abyMsg[MESSAGE_OFFSET_CLASS] &= uint8_t(~MESSAGE_CLASS_WRAPPED_BIT);
        setMessageBodyLength(abyMsg, uint32_t(abyMsg.size() - MESSAGE_HEADER_LENGTH));
        if (uResponseLimit != 0 && abyMsg.size() - MESSAGE_HEADER_LENGTH > uResponseLimit) {
            return fail(longResponse(con, socket, title(), abyMsg.size() - MESSAGE_HEADER_LENGTH,
                                     uResponseLimit));
        }
    }
    if (con.hasDumpLog()) dumpMessage(con, title(), abyMsg);
    return trace.leave(std::move(abyMsg), [&](const std::vector<uint8_t>& aby) {
        return Sprintf("< leave socketReceiveMessageBody %v len=%v", title(), aby.size());
    });
}

Result<std::vector<uint8_t>> socketReceiveMessage(WireSession& con,
                                                  const std::shared_ptr<Socket>& socket,
                                                  const SteadyTimePoint* ptimeStartSend,
                                                  uint32_t uResponseLimit) {
    Result<std::vector<uint8_t>> hdr = socketReceiveMessageHeader(con, socket);
    if (!hdr) {
        return hdr.error();
    }
    return socketReceiveMessageBody(con, socket, *hdr, ptimeStartSend, nullptr, uResponseLimit);
}

namespace {

// The body of a reply whose header has been read. The server has answered,
// so from here on a cancel or the deadline no longer cuts the read: it goes
// on within the Abort's grace, counted from the cancel or from the deadline.
// A body that has not come whole by then gives the connection up, and the
// error is the interrupt's (530 or 531), caused by the lost connection.
// The wait for the header must have stopped watching ctx.
Result<std::vector<uint8_t>> receiveBodyWithinGrace(WireSession& con,
                                                    const std::shared_ptr<Socket>& socket,
                                                    const Context& ctx, ByteView abyHeader,
                                                    const SteadyTimePoint* ptimeStartSend,
                                                    std::vector<uint8_t>* pabyReuse,
                                                    uint32_t uResponseLimit) {
    const bool bWatch = ctx.canEnd() && socket;
    std::optional<CancelMovesDeadlines> graced;
    // The deadlines are clear here (the wait for the header has stopped
    // watching ctx); only a deadline of the context's sets the read's.
    const std::optional<Context::Clock::time_point> tDeadline =
        bWatch ? ctx.deadline() : std::nullopt;
    if (bWatch) {
        if (tDeadline) (void)socket->setReadDeadline(*tDeadline + abortGrace());
        // A cancel that came already bounds the read at once.
        graced.emplace(con, ctx, socket.get(), abortGrace());
    }
    Result<std::vector<uint8_t>> msg =
        socketReceiveMessageBody(con, socket, abyHeader, ptimeStartSend, pabyReuse, uResponseLimit);
    if (bWatch) {
        graced.reset();
        clearDeadlinesAfterWatch(*socket, ctx, tDeadline.has_value());
    }
    if (msg) return msg;
    // The header is gone: the rest of this message cannot be found again.
    Error err = msg.error();
    if (err.is(ErrorKind::Timeout) && !err.is(ErrorKind::LostConnection))
        err = lostConnection(con, socket, err);
    if (!ctx.done() || !err.is(ErrorKind::LostConnection)) return err;
    return con.makeInterruptErrorCausedBy(ctx.err(), false, err);
}

}  // namespace

Error socketSendMessageContext(WireSession& con, const std::shared_ptr<Socket>& socket,
                               const Context& ctx, ByteView abyRequestMsg) {
    const std::shared_ptr<Socket> sock = socket;  // a lost connection clears con.m_socket
    if (ctx.done()) return con.makeInterruptError(ctx.err(), false);
    BoundedWrite bounded(con, ctx, sock);
    Result<SteadyTimePoint> sent = socketSendMessage(con, sock, abyRequestMsg);
    bounded.stop();
    return sent ? Error() : writeInterrupted(con, sock, ctx, sent.error());
}

Result<std::vector<uint8_t>> socketReceiveMessageContext(WireSession& con,
                                                         const std::shared_ptr<Socket>& socket,
                                                         const Context& ctx,
                                                         uint32_t uResponseLimit) {
    const std::shared_ptr<Socket> sock = socket;  // a lost connection clears con.m_socket
    if (ctx.done()) return con.makeInterruptError(ctx.err(), false);
    if (std::optional<Context::Clock::time_point> tDeadline = ctx.deadline()) {
        if (Error err = socketSetReadDeadline(con, sock, *tDeadline)) return err;
    }
    std::optional<CancelMovesDeadlines> cancel;
    if (ctx.canEnd()) cancel.emplace(con, ctx, sock.get());
    Result<std::vector<uint8_t>> hdr = socketReceiveMessageHeader(con, sock);
    if (cancel) {
        cancel.reset();
        // A cancel moved the write deadline too: none is left to the next write.
        (void)socketSetReadDeadline(con, sock, SteadyTimePoint{});
        if (sock) (void)sock->setWriteDeadline(SteadyTimePoint{});
    }
    if (!hdr) {
        if (ctx.done()) return con.makeInterruptErrorCausedBy(ctx.err(), false, hdr.error());
        return hdr.error();
    }
    return receiveBodyWithinGrace(con, sock, ctx, *hdr, nullptr, nullptr, uResponseLimit);
}

ExchangeResult socketSendAndReceiveContext(WireSession& con, const std::shared_ptr<Socket>& socket,
                                           const Context& ctx, ByteView abyRequestMsg,
                                           bool bAbortable, bool bProcessingElicit,
                                           std::vector<uint8_t>* pabyReuse,
                                           uint32_t uResponseLimit) {
    const std::shared_ptr<Socket> sock = socket;  // a lost connection clears con.m_socket
    ExchangeResult res;
    TraceScope trace(
        con.HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] {
            return Sprintf("> enter socketSendAndReceiveContext %v %v bAbortable=%v", con.String(),
                           MessageTitle(abyRequestMsg, false), bAbortable);
        },
        TraceScope::atExit,
        [&] {
            return Sprintf("< leave socketSendAndReceiveContext %v len=%v bAbortSent=%v %v",
                           con.String(), res.abyResponseMsg.size(), res.bAbortSent, res.err);
        });
    // Moves the result out: a response of megabytes is not copied.
    auto leave = [&]() -> ExchangeResult { return trace.leave(std::move(res)); };

    if (ctx.done()) {
        const Error errCtx = ctx.err();
        res.err = con.makeInterruptError(errCtx, false);
        if (con.HasDebugLog())
            debugLog(
                Sprintf("Message was interrupted before being sent, context err = %v", errCtx));
        return leave();
    }

    // The context bounds the whole exchange: the request's write, then the
    // response, header and body.
    if (std::optional<Context::Clock::time_point> tDeadline = ctx.deadline()) {
        if (Error err = socketSetReadDeadline(con, sock, *tDeadline)) {
            res.err = err;
            return leave();
        }
    }
    BoundedWrite bounded(con, ctx, sock);
    auto stopWatching = [&] { bounded.stop(); };
    Result<SteadyTimePoint> sent = socketSendMessage(con, sock, abyRequestMsg);
    if (!sent) {
        stopWatching();
        res.err = writeInterrupted(con, sock, ctx, sent.error());
        return leave();
    }

    HeaderRead hdr;
    HeaderReadEnd hdrEnd;
    {
        // The header's leave line comes before the abort's lines.
        TraceScope traceHeader = headerTrace(con, sock, hdrEnd);
        const SteadyTimePoint timeStart = Clock::now();
        hdr = readMessageHeader(con, sock);
        if (hdr.errRead) {
            stopWatching();
            // The read's own error says only that the wait was cut short.
            if (bAbortable && ctx.done()) {
                hdrEnd.bInterrupted = true;
            } else {
                hdrEnd.err = headerReadError(con, hdr, timeStart);
            }
        } else {
            headerReadDone(con, hdr, timeStart);
        }
    }
    if (hdr.errRead) {
        if (hdrEnd.bInterrupted) {
            const Error errCtx = ctx.err();
            const std::optional<Context::Clock::time_point> tDeadline = ctx.deadline();
            const SteadyTimePoint tBound =
                std::max(tDeadline.value_or(SteadyTimePoint{}), Clock::now()) + abortGrace();
            ExchangeResult abort = executeAsynchronousAbort(
                con, bProcessingElicit, tBound, requestNumberOf(abyRequestMsg), uResponseLimit);
            if (con.HasDebugLog())
                debugLog(Sprintf("Request was interrupted errAbort is %v", abort.err));
            res.abyResponseMsg = std::move(abort.abyResponseMsg);
            res.bAbortSent = true;
            res.bAnswered = abort.bAnswered;
            if (abort.bAnswered) {
                // The server finished the request before it saw the Abort: its
                // response is the request's answer, even when the Abort's
                // reply then never came and the connection was given up.
                return leave();
            }
            if (abort.err) {
                // The request was interrupted, whatever the server made of it:
                // its Failure answer, or the connection lost with it, is the
                // cause.
                res.err = con.makeInterruptErrorCausedBy(errCtx, true, abort.err);
            }
            return leave();
        }
        res.err = hdrEnd.err;
        return leave();
    }

    stopWatching();
    Result<std::vector<uint8_t>> msg =
        receiveBodyWithinGrace(con, sock, ctx, hdr.abyHeader, &*sent, pabyReuse, uResponseLimit);
    if (!msg) {
        res.err = msg.error();
        return leave();
    }
    // A response is only ever handed to the request it answers.
    const uint32_t uWant = requestNumberOf(abyRequestMsg);
    const uint32_t uGot = requestNumberOf(*msg);
    if (uGot != uWant) {
        res.err = lostConnection(
            con, sock,
            con.makeDriverError({},
                                "Received the response to request %v while waiting for the "
                                "response to request %v",
                                uGot, uWant));
        return leave();
    }
    noteTransactionState(con, *msg);
    res.abyResponseMsg = std::move(*msg);
    return leave();
}

void alwaysCloseSocket(WireSession& con, Error* perrPreserve) {
    TraceScope trace(
        con.HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] { return Sprintf("> enter alwaysCloseSocket %v", con.String()); },
        "< leave alwaysCloseSocket");
    if (!con.m_socket) {
        if (con.HasDebugLog())
            debugLog(Sprintf("alwaysCloseSocket: Socket is already closed %v", con.String()));
    } else {
        if (Error err = con.m_socket->close()) {
            if (perrPreserve && !*perrPreserve) {
                *perrPreserve = err;
            }
            if (con.HasDebugLog()) debugLog(Sprintf("Failure closing socket: %v", err));
        }
        con.m_socket.reset();
    }
}

void closeSocketOnError(WireSession& con, const Error& err) {
    TraceScope trace(
        con.HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] { return Sprintf("> enter closeSocketOnError %v %v", con.String(), err.isError()); },
        "< leave closeSocketOnError");
    if (err) {
        alwaysCloseSocket(con, nullptr);
    }
}

ExchangeResult executeAsynchronousAbort(WireSession& con, bool bUseUCAbort, SteadyTimePoint tBound,
                                        std::optional<uint32_t> uRequestNumberGiven,
                                        uint32_t uResponseLimit) {
    ExchangeResult res;
    TraceScope trace(
        con.HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] {
            return Sprintf("> enter executeAsynchronousAbort %v bUseUCAbort=%v", con.String(),
                           bUseUCAbort);
        },
        TraceScope::atExit,
        [&] {
            return Sprintf("< leave executeAsynchronousAbort %v len=%v %v", con.String(),
                           res.abyResponseMsg.size(), res.err);
        });
    // The caller gets a copy: the result stays whole for the leave line.
    auto leave = [&]() -> ExchangeResult& { return res; };
    const std::shared_ptr<Socket> sock = con.m_socket;
    if (tBound == SteadyTimePoint{}) tBound = Clock::now() + abortGrace();
    const uint32_t uRequestNumber = uRequestNumberGiven.value_or(con.m_uCurrentRequestNumber - 1);
    const std::vector<uint8_t> abyParcel = makeParcel(bUseUCAbort ? PCLUCABORT : PCLABORT);
    const std::vector<uint8_t> abyMsg =
        makeMessage(con, MESSAGE_CLASS_REQUEST, MESSAGE_KIND_ABORT, uRequestNumber, {abyParcel});
    // The Abort's write has the same bound as its reply: a server that reads
    // nothing more is given up at it.
    if (sock) (void)sock->setWriteDeadline(tBound);
    Result<SteadyTimePoint> sent = socketSendMessage(con, sock, abyMsg);
    if (sock) (void)sock->setWriteDeadline(SteadyTimePoint{});
    if (!sent) {
        res.err = sent.error().is(ErrorKind::Timeout) ? lostConnection(con, sock, sent.error())
                                                      : sent.error();
        return leave();
    }
    // The interrupted request's own response may still come first: read up
    // to and including the Abort's reply, within the bound, or give the
    // connection up.
    if (Error err = socketSetReadDeadline(con, sock, tBound)) {
        res.err = err;
        return leave();
    }
    for (int nRead = 0;; ++nRead) {
        Result<std::vector<uint8_t>> msg = socketReceiveMessage(con, sock, &*sent, uResponseLimit);
        if (!msg) {
            res.err = msg.error().is(ErrorKind::LostConnection)
                          ? msg.error()
                          : lostConnection(con, sock, msg.error());
            if (res.bAnswered && con.HasDebugLog()) {
                debugLog(
                    Sprintf("executeAsynchronousAbort: the request was answered, but the "
                            "reply to its Abort did not come: %v",
                            res.err));
            }
            return leave();
        }
        const uint32_t uGot = requestNumberOf(*msg);
        if (uGot != uRequestNumber || nRead >= ABORT_MAX_MESSAGES) {
            res.err = lostConnection(
                con, sock,
                con.makeDriverError({},
                                    "Received %v for request %v while waiting for the reply to "
                                    "the Abort of request %v",
                                    MessageTitle(*msg, false), uGot, uRequestNumber));
            return leave();
        }
        if ((*msg)[MESSAGE_OFFSET_KIND] == MESSAGE_KIND_ABORT) {
            (void)socketSetReadDeadline(con, sock, SteadyTimePoint{});
            // The Abort's reply is the session's latest word on the transaction.
            noteTransactionState(con, *msg);
            if (res.bAnswered) {
                // The request's own response came first and stays its answer.
                if (con.HasDebugLog()) {
                    debugLog(
                        Sprintf("executeAsynchronousAbort: dropped the Abort's reply after "
                                "the response of request %v",
                                uGot));
                }
                return leave();
            }
            res.abyResponseMsg = std::move(*msg);
            break;
        }
        if (!res.bAnswered) {
            // The server finished the request before it saw the Abort.
            noteTransactionState(con, *msg);
            res.abyResponseMsg = std::move(*msg);
            res.bAnswered = true;
            continue;
        }
        if (con.HasDebugLog()) {
            debugLog(Sprintf("executeAsynchronousAbort: dropped the %v of the aborted request %v",
                             MessageTitle(*msg, false), uGot));
        }
    }
    res.err = processMessageSuccessOrError(con, res.abyResponseMsg, false);
    return leave();
}

}  // namespace norvex
