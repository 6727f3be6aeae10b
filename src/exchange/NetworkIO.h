// Message exchange on a connection: send one request message and return the
// server's response, on plain TCP (legacy port) or on TLS with one WebSocket
// frame per message (HTTPS port).
//
// On a plain socket message bodies are protected through the security facade
// when the wrap rule says so. A request context bounds the wait for the
// response's header: its deadline becomes the socket's read deadline, and a
// cancel moves the socket's deadlines to now from the cancelling thread,
// through an action the exchange registers with the context for the length
// of its wait (no thread of the exchange's own). An interrupted abortable
// request sends an Abort message on the same socket and reads up to the
// Abort's reply, within a bound. A body whose header has arrived is read, not
// cut: a cancel or the deadline leaves it ABORT_GRACE to come whole, after
// which the connection is given up with the interrupt's error (530 or 531),
// caused by the lost connection. A response to another request, or a body
// cut short, loses the connection: a lost connection closes the connection's
// socket and gives driver error 503.
//
// These are operations of the connection record; they run on the one thread
// that uses the connection; a cancel touches only the socket's deadlines.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/Context.h"
#include "base/ErrorUtil.h"
#include "exchange/Socket.h"
#include "exchange/WireSession.h"
#include "wire/WireProtocol.h"

namespace norvex {

using SteadyTimePoint = std::chrono::steady_clock::time_point;

// How long after the interrupted request's deadline (or after the interrupt,
// for a cancel) the Abort's reply, or a body already arriving, may take
// before the connection is given up.
inline constexpr std::chrono::milliseconds ABORT_GRACE{2000};

// The grace in force: ABORT_GRACE, unless a test set another.
std::chrono::milliseconds abortGrace();
// Sets the grace (zero restores ABORT_GRACE) and returns the one it replaced.
// For tests only: cases about a grace that runs out need not spend it whole.
std::chrono::milliseconds setAbortGraceForTesting(std::chrono::milliseconds durGrace);

// The outcome of an exchange: the clear response (when one was read), whether
// an Abort message was sent before it was read, and the error. With
// bAbortSent, bAnswered says that the interrupted request's own response
// came before the Abort's reply: abyResponseMsg is that response, the
// request's answer, and the Abort's reply was read and dropped.
struct ExchangeResult {
    std::vector<uint8_t> abyResponseMsg;
    bool bAbortSent = false;
    bool bAnswered = false;
    Error err;
};

// ---- Building messages on the connection ----

// The message with this connection's session number, its next nonce
// (advanced by every message built) and character set 191. A request number
// of MESSAGE_NEXT_REQUEST_NUMBER takes m_uCurrentRequestNumber and advances it.
std::vector<uint8_t> makeMessage(WireSession& con, uint8_t uMessageClass, uint8_t uMessageKind,
                                 uint32_t uRequestNumber, std::span<const ByteView> aabyParcels);
// The same for a message whose parcels were written in place after
// MESSAGE_HEADER_LENGTH zero bytes: only its header is filled in.
void finishMessage(WireSession& con, uint8_t uMessageClass, uint8_t uMessageKind,
                   uint32_t uRequestNumber, std::span<uint8_t> abyMessage);
std::vector<uint8_t> makeMessage(WireSession& con, uint8_t uMessageClass, uint8_t uMessageKind,
                                 uint32_t uRequestNumber,
                                 std::initializer_list<ByteView> aabyParcels);

// ---- The exchange ----

// Sends abyRequestMsg on socket and returns the response. ctx bounds the
// whole exchange, the request's write too (Context::background(): no
// deadline, no interruption); a write that ctx ends gives the connection up
// (its socket closed) with driver error 530 or 531.
// bProcessingElicit chooses the Abort form.
// pabyReuse (may be null): a used-up message whose storage the response is
// read into; once the response's body is being read it is empty, whatever
// the outcome.
// uResponseLimit: the largest response body the request announced (0: the
// request announced none); a longer response is refused as its header
// arrives, and the connection given up (503).
ExchangeResult socketSendAndReceiveContext(WireSession& con, const std::shared_ptr<Socket>& socket,
                                           const Context& ctx, ByteView abyRequestMsg,
                                           bool bAbortable, bool bProcessingElicit,
                                           std::vector<uint8_t>* pabyReuse = nullptr,
                                           uint32_t uResponseLimit = 0);

// Wraps when the wrap rule says so, frames on TLS, writes in one piece.
// Returns the moment just before the write.
Result<SteadyTimePoint> socketSendMessage(WireSession& con, const std::shared_ptr<Socket>& socket,
                                          ByteView abyRequestMsg);
// The same without the moment, bounded by ctx as an exchange's write is.
Error socketSendMessageContext(WireSession& con, const std::shared_ptr<Socket>& socket,
                               const Context& ctx, ByteView abyRequestMsg);

// A reply of a logged-on session says whether a transaction is open (bit 0
// of its flags): m_bInTransaction follows the reply a request was answered
// with, never a message merely read past.
void noteTransactionState(WireSession& con, ByteView abyReplyMsg);

// The header, then the body. ptimeStartSend (may be null) adds the send-to-
// receive time to the TIMING line. uResponseLimit as for the exchange.
Result<std::vector<uint8_t>> socketReceiveMessage(WireSession& con,
                                                  const std::shared_ptr<Socket>& socket,
                                                  const SteadyTimePoint* ptimeStartSend,
                                                  uint32_t uResponseLimit = 0);
// The same, bounded by ctx as an exchange is (its deadline, its cancel);
// nothing is sent, so an ended context gives driver error 530 or 531 and
// leaves the message unread.
Result<std::vector<uint8_t>> socketReceiveMessageContext(WireSession& con,
                                                         const std::shared_ptr<Socket>& socket,
                                                         const Context& ctx,
                                                         uint32_t uResponseLimit = 0);
// The 52 header bytes (after the WebSocket frame header on TLS).
Result<std::vector<uint8_t>> socketReceiveMessageHeader(WireSession& con,
                                                        const std::shared_ptr<Socket>& socket);
// The whole clear message: the header and the body it announces, unwrapped.
// pabyReuse (may be null): storage to read into, taken and left empty.
// A body longer than uResponseLimit (0: none) is refused before it is read
// (a wrapped one when its clear form cannot fit), with the connection lost.
Result<std::vector<uint8_t>> socketReceiveMessageBody(WireSession& con,
                                                      const std::shared_ptr<Socket>& socket,
                                                      ByteView abyHeader,
                                                      const SteadyTimePoint* ptimeStartSend,
                                                      std::vector<uint8_t>* pabyReuse = nullptr,
                                                      uint32_t uResponseLimit = 0);

// SteadyTimePoint{} clears the deadline.
Error socketSetReadDeadline(WireSession& con, const std::shared_ptr<Socket>& socket,
                            SteadyTimePoint tDeadline);

// Writes all bytes / fills aby completely. A lost connection closes the
// connection's socket and gives driver error 503; a read ended by its
// deadline gives the bytes it read back to the socket.
Error writeToSocket(WireSession& con, const std::shared_ptr<Socket>& socket, ByteView aby);
Error readFromSocket(WireSession& con, const std::shared_ptr<Socket>& socket,
                     std::span<uint8_t> aby);

// The DUMP line "%v message dump = %v bytes" and the hex dump. The body of an
// Assign, Reassign, Connect, Reconnect or SSO message (credentials, security
// tokens), clear or wrapped, is left out: ", body of %v bytes masked" and the
// header only.
void dumpMessage(const WireSession& con, std::string_view sTitle, ByteView aby);

// Reads until aby is full or a read fails; the count of bytes read and the error.
struct SocketReadResult {
    size_t nTotalBytesRead = 0;
    Error err;
};
SocketReadResult socketRead(Socket& socket, std::span<uint8_t> aby);

// ---- Closing and the asynchronous abort ----

// Closes the connection's socket once and clears m_socket. A close error goes
// into *perrPreserve when that is given and still empty.
void alwaysCloseSocket(WireSession& con, Error* perrPreserve);
// alwaysCloseSocket when err holds an error.
void closeSocketOnError(WireSession& con, const Error& err);

// Sends an Abort message (flavor 40 when bUseUCAbort, else 6) for the request
// most recently numbered and returns the Abort's reply, checked for a Failure
// or Error parcel. When the aborted request's own response comes first, it is
// returned instead (bAnswered) and the Abort's reply is read and dropped.
// Without the reply by tBound (default: the grace from now), or with a
// message of another request, the connection is lost (closed, 503): a
// response that came first is still returned, with that error.
// uRequestNumber, when given, names the interrupted request (a Continue of an
// earlier request than the one most recently numbered); uResponseLimit bounds
// its responses as the exchange's.
ExchangeResult executeAsynchronousAbort(WireSession& con, bool bUseUCAbort,
                                        SteadyTimePoint tBound = {},
                                        std::optional<uint32_t> uRequestNumber = std::nullopt,
                                        uint32_t uResponseLimit = 0);

}  // namespace norvex
