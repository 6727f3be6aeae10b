// The sessions of a bulk load or export.
//
// Each request a manager makes on one database session goes through a thin
// seam: the managers' algorithms run the same against real sessions
// (ConnectionSession) and against scripted ones in tests. A session is the
// application connection, the control session, the second SQL session of a
// load, or a load or export session. con() is the session's record: its
// session number and error makers, and the server's configuration.
//
// A manager opens its sessions with a BulkSessionOpener: the control session
// first, then the others in the control session's logon sequence (how many,
// the workload check may decide: WorkloadCheck.h). Each request on a session
// takes the request's context, so a cancel or the deadline ends it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/Context.h"
#include "base/ErrorUtil.h"
#include "session/BulkInterfaces.h"
#include "session/binds/NamedValue.h"
#include "session/values/HostValue.h"
#include "wire/params/ConParams.h"

namespace norvex {

class norvexConnection;
class NorvexRows;

// The bound of a load's end when the request sets none.
inline constexpr std::chrono::seconds BULK_FALLBACK_BOUND{60};
// What the whole clean-up of a cancelled load may take: its sessions'
// Logoffs and its rollback from fresh sessions (their logons and a dozen
// requests, which a server that answers finishes well within it). A load
// left under way when it runs out is finished by the next load of its table.
inline constexpr std::chrono::seconds BULK_CANCEL_GRACE{5};

// A request's activity count, or its error.
using BulkExecResult = Result<uint64_t>;

// Called once per result row with the result's column names; false stops
// the reading.
using BulkRowSink = std::function<bool(const std::vector<HostValue>& aRow,
                                       const std::vector<std::string>& asColumns)>;

struct BulkQueryResult {
    std::vector<std::string> asColumns;
    Error err;  // the request's, a read's followed by the close's, or the close's
};

// The closed rows object of a prepared request and whether the request held
// a further statement.
struct BulkPrepared {
    std::shared_ptr<NorvexRows> rows;
    bool bMoreStatements = false;
    Error err;
};

class BulkSession {
  public:
    virtual ~BulkSession() = default;

    virtual norvexConnection& con() = 0;
    // A request without a result set; its activity count.
    virtual BulkExecResult exec(const Context& ctx, const std::string& sText,
                                std::vector<NamedValue> aBindValues) = 0;
    // A request whose first result set is read row by row, then closed.
    virtual BulkQueryResult query(const Context& ctx, const std::string& sText,
                                  const BulkRowSink& onRow) = 0;
    // Prepares a request (its text carries the escape functions that say so).
    virtual BulkPrepared prepare(const Context& ctx, const std::string& sText) = 0;
    // Sends a load request and returns without reading its response.
    virtual Error sendOnly(const Context& ctx, std::vector<NamedValue> aBindValues) = 0;
    // Sends a load request of the rows that piece names in batch (a Batch
    // value) and returns without reading its response: how many of the
    // piece's rows, from its first, the request took (as many as its limit
    // allows). By default the piece's rows are copied (loadPieceRows) into
    // a batch of their own for sendOnly; a connection's session reads them
    // where they lie.
    virtual Result<size_t> sendPiece(const Context& ctx, const HostValue& batch,
                                     const loadRowsPiece& piece);
    // Reads the response to the request sent before on this session.
    virtual BulkExecResult receiveOnly(const Context& ctx) = 0;
    // Ends the session (nothing for the application connection, which the
    // manager does not own).
    virtual Error close() = 0;
    // The close in two steps, so that several sessions end together
    // (closeBulkSessions): sendLogoff sends what ends the session,
    // closeAfterLogoff awaits its answer and ends it; both end with ctx. By
    // default nothing goes first and the second step is close().
    virtual void sendLogoff(const Context&) {}
    virtual Error closeAfterLogoff(const Context&) { return close(); }
};

// A newly opened session, also when opening failed after the session record
// existed (it is closed then, and may still be closed again).
struct OpenedBulkSession {
    std::unique_ptr<BulkSession> session;
    Error err;
};

// What a manager works with: its application connection as a session, the
// opener of new sessions from the JSON text of their connection parameters
// (secrets inside: never logged), whose logon ends also with the request's
// context, and the waits that a load makes between attempts, which tests
// replace.
struct BulkSeams {
    std::unique_ptr<BulkSession> app;
    std::function<OpenedBulkSession(const std::string& sParamsJson, const Context& ctx)> open;
    std::function<void(std::chrono::milliseconds)> sleep;
    // How long the end of a load, which a cancel does not stop, may take
    // when its request has no time-out of its own.
    std::chrono::milliseconds fallbackBound = BULK_FALLBACK_BOUND;
};

// The real sessions: a connection's own requests (not owned), and the opener
// that parses the parameters and logs a new session on.
std::unique_ptr<BulkSession> connectionSession(norvexConnection& con);
BulkSeams defaultBulkSeams(norvexConnection& appCon);

// Opens the sessions of one bulk load or export from the application
// connection's delegated parameters: the control session (NORVA, connect
// function 1) first, then sessions in its logon sequence (connect function
// 2). A session whose opening failed is closed and not returned; err() is
// the last opening's error. Each logon ends also with ctx, the request's.
// The sessions take the application connection's request time-out, which
// bounds their requests and their close as it bounds the connection's.
class BulkSessionOpener {
  public:
    BulkSessionOpener(const BulkSeams& seams, const ConParams& appParams, const Context& ctx);

    // The control session; its logon sequence number is kept for the rest.
    std::unique_ptr<BulkSession> openControl();
    // A second SQL session (NORVA) in the control session's logon sequence.
    std::unique_ptr<BulkSession> openSqlSession();
    // n sessions of the partition ("paraload", "export") into aSessions,
    // which is emptied first; the opening stops at the first failure.
    void openPartition(const std::string& sPartition, uint32_t n,
                       std::vector<std::unique_ptr<BulkSession>>& aSessions);
    const Error& err() const { return m_err; }

  private:
    std::unique_ptr<BulkSession> open(const ConParamsMap& map);
    // The delegated parameters of a session in the control session's sequence.
    ConParamsMap inSequence() const;

    const BulkSeams& m_seams;
    ConParamsMap m_delegated;
    Context m_ctx;
    std::string m_sLogonSequenceNumber;
    Error m_err;
};

// What a manager's close that begins now ends with, ctx being the context
// it runs under (a request's, or a clean-up's of its own): ctx while it
// runs, and once it has ended (cancelled, or past its deadline) the Abort's
// short grace from now, so that the sessions may still log off.
Context closingContext(const Context& ctx);

// Closes a manager's sessions together under one bound: every Logoff is
// sent before any answer is awaited, and the control session's (pControl)
// goes last, once the others are answered; so a server that never answers
// holds the teardown one bound, not one per session. The bound is the
// sessions' Logoff bound or ctxEnd's end, whichever comes first (an ended
// ctxEnd: nothing is awaited, the sockets are closed). The errors in the
// sessions' order, the control session's last. Null entries are skipped.
Error closeBulkSessions(const std::vector<BulkSession*>& apSessions, BulkSession* pControl,
                        const Context& ctxEnd);

}  // namespace norvex
