/*
 * Carries the requests of a bulk load over driver connections, and opens and closes those
 * connections. A ConnectionSession turns its calls into ExecContext or QueryContext on one
 * connection, either borrowed from the application or owned. BulkSessionOpener takes the logon
 * sequence number from the control session and passes it to the SQL and partition sessions, so
 * openControl has to succeed before them. closeBulkSessions sends the logoffs of the listed
 * sessions before it closes the first of them, and handles the control session last.
 */
#include "bulk/BulkSession.h"

#include <thread>

#include "exchange/NetworkIO.h"
#include "session/logon/Logon.h"
#include "session/results/NorvexRows.h"
#include "wire/params/ConParams.h"

namespace norvex {

// Serves sessions without a sendPiece of their own: it makes a batch of just the piece's rows and
// sends it through sendOnly.
Result<size_t> BulkSession::sendPiece(const Context& ctx, const HostValue& batch,
                                      const loadRowsPiece& piece) {
    HostBatch rows = loadPieceRows(batch.batch(), piece);
    // Counted now, because the next statement moves the rows away.
    const size_t nRows = rows.size();
    if (Error err = sendOnly(ctx, {NamedValue{"", 1, HostValue(std::move(rows))}})) return err;
    return nRows;
}

namespace {

constexpr std::string_view SEND_ONLY = "{fn norvex_provide(request_scope_send_only)}";

// Requests go through m_pCon. m_owned is set only for a connection the session has to end itself,
// and then both point to the same one. While m_owned is null, close, sendLogoff and
// closeAfterLogoff do nothing, so a borrowed connection outlives its bulk session.
class ConnectionSession : public BulkSession {
  public:
    ConnectionSession(norvexConnection* pCon, std::unique_ptr<norvexConnection> owned)
        : m_pCon(pCon), m_owned(std::move(owned)) {}

    norvexConnection& con() override { return *m_pCon; }

    BulkExecResult exec(const Context& ctx, const std::string& sText,
                        std::vector<NamedValue> aBindValues) override {
        ExecResult r = m_pCon->ExecContext(ctx, sText, std::move(aBindValues));
        if (r.err) return r.err;
        return uint64_t(r.result.RowsAffected());
    }

    BulkQueryResult query(const Context& ctx, const std::string& sText,
                          const BulkRowSink& onRow) override {
        BulkQueryResult out;
        RowsResult r = m_pCon->QueryContext(ctx, sText, {});
        if (r.err) {
            out.err = r.err;
            return out;
        }
        out.asColumns = r.rows->Columns();
        // One row object is used for the whole result, so a sink that keeps values beyond its call
        // needs its own copy.
        std::vector<HostValue> aRow;
        Error errRead;
        for (;;) {
            Result<bool> next = r.rows->Next(ctx, aRow);
            if (!next) {
                errRead = next.error();
                break;
            }
            // The loop ends after the last row or when onRow returns false; neither counts as an
            // error.
            if (!*next || !onRow(aRow, out.asColumns)) break;
        }
        // The rows are closed whichever way the loop ended, and a failure to close is reported
        // along with a read error.
        out.err = concatErrors(errRead, "Followed by ", r.rows->Close(ctx));
        return out;
    }

    BulkPrepared prepare(const Context& ctx, const std::string& sText) override {
        BulkPrepared out;
        RowsResult r = m_pCon->QueryContext(ctx, sText, {});
        // Set before the error check, so the caller also gets what came with a failed query. After
        // a success the rows are already closed when this returns, so they are not for fetching.
        out.rows = r.rows;
        if (r.err) {
            out.err = r.err;
            return out;
        }
        // The further statement is looked for before the close: a closed
        // rows object has no next result set.
        Result<bool> next = r.rows->NextResultSet(ctx);
        // The error of the search is the one reported; that of the close after it is dropped.
        if (!next) {
            out.err = next.error();
            (void)r.rows->Close();
            return out;
        }
        out.bMoreStatements = *next;
        out.err = r.rows->Close();
        return out;
    }

    Error sendOnly(const Context& ctx, std::vector<NamedValue> aBindValues) override {
        return m_pCon->ExecContext(ctx, SEND_ONLY, std::move(aBindValues)).err;
    }

    // The request is composed from the rows where they lie, whatever is
    // logged: the trace lists the piece's rows as sent (newNorvexRows).
    Result<size_t> sendPiece(const Context& ctx, const HostValue& batch,
                             const loadRowsPiece& piece) override {
        ExecResult r = m_pCon->ExecContext(ctx, SEND_ONLY, {NamedValue{"", 1, batch}}, &piece);
        if (r.err) return r.err;
        return r.result.m_rows->rowsSent();
    }

    BulkExecResult receiveOnly(const Context& ctx) override {
        return exec(ctx, "{fn norvex_provide(request_scope_receive_only)}", {});
    }

    Error close() override { return m_owned ? m_owned->Close() : Error(); }

    void sendLogoff(const Context& ctx) override {
        if (m_owned) m_owned->sendLogoff(ctx);
    }

    Error closeAfterLogoff(const Context& ctx) override {
        return m_owned ? m_owned->closeAfterLogoff(ctx) : Error();
    }

  private:
    norvexConnection* m_pCon;
    std::unique_ptr<norvexConnection> m_owned;
};

}  // namespace

// The session only borrows con, which must therefore outlive it.
std::unique_ptr<BulkSession> connectionSession(norvexConnection& con) {
    return std::make_unique<ConnectionSession>(&con, nullptr);
}

BulkSeams defaultBulkSeams(norvexConnection& appCon) {
    BulkSeams seams;
    seams.app = connectionSession(appCon);
    seams.open = [](const std::string& sParamsJson, const Context& ctx) -> OpenedBulkSession {
        Result<ConParams> params = ParseConParams(sParamsJson);
        if (!params) return {nullptr, params.error()};
        ConnectionResult r =
            newNorvexConnection(std::move(params).value(), defaultLogonSeams(), ctx);
        // A connection can come back together with an error. Both are then passed on, and
        // BulkSessionOpener::open closes the session.
        if (!r.con) return {nullptr, r.err};
        norvexConnection* p = r.con.get();
        return {std::make_unique<ConnectionSession>(p, std::move(r.con)), r.err};
    };
    seams.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    return seams;
}

BulkSessionOpener::BulkSessionOpener(const BulkSeams& seams, const ConParams& appParams,
                                     const Context& ctx)
    : m_seams(seams), m_delegated(appParams.getDelegatedConParams()), m_ctx(ctx) {
    // With a timeout of zero no entry is written, and the delegated map stays as it came.
    if (appParams.M_uRequestTimeout > 0)
        m_delegated["request_timeout"] = std::to_string(appParams.M_uRequestTimeout);
}

// Returns null on an error, which stays in m_err until the next call overwrites it. A session that
// arrived with an error is closed first, and an error from that close is dropped.
std::unique_ptr<BulkSession> BulkSessionOpener::open(const ConParamsMap& map) {
    OpenedBulkSession o = m_seams.open(conParamsMapToJSON(map), m_ctx);
    m_err = o.err;
    if (m_err && o.session) (void)o.session->close();
    return m_err ? nullptr : std::move(o.session);
}

// Builds the parameters of a session that joins the control session's logon sequence. The number
// is filled in by openControl.
ConParamsMap BulkSessionOpener::inSequence() const {
    ConParamsMap map = m_delegated;
    map["connect_function"] = "2";
    map["logon_sequence_number"] = m_sLogonSequenceNumber;
    return map;
}

std::unique_ptr<BulkSession> BulkSessionOpener::openControl() {
    ConParamsMap map = m_delegated;
    map["tmode"] = "NORVA";
    map["connect_function"] = "1";
    std::unique_ptr<BulkSession> s = open(map);
    // The number is read from the opened connection. If the open failed, the earlier value stays.
    if (s) m_sLogonSequenceNumber = std::to_string(s->con().m_uLogonSequenceNumber);
    return s;
}

std::unique_ptr<BulkSession> BulkSessionOpener::openSqlSession() {
    ConParamsMap map = inSequence();
    map["tmode"] = "NORVA";
    return open(map);
}

// Replaces the contents of aSessions with up to n sessions and stops at the first failure, which
// is left in m_err. The sessions opened before it are kept: with n = 4 and a failure on the third,
// two remain.
void BulkSessionOpener::openPartition(const std::string& sPartition, uint32_t n,
                                      std::vector<std::unique_ptr<BulkSession>>& aSessions) {
    ConParamsMap map = inSequence();
    map["partition"] = sPartition;
    aSessions.clear();
    for (uint32_t i = 0; i < n; ++i) {
        std::unique_ptr<BulkSession> s = open(map);
        if (!s) break;
        aSessions.push_back(std::move(s));
    }
}

// A context that is already done would leave no time for an orderly end, so a fresh one limited by
// abortGrace() takes its place.
Context closingContext(const Context& ctx) {
    if (!ctx.done()) return ctx;
    return Context::background().withTimeout(abortGrace()).first;
}

Error closeBulkSessions(const std::vector<BulkSession*>& apSessions, BulkSession* pControl,
                        const Context& ctxEnd) {
    // The sessions share the application connection's parameters.
    BulkSession* pAny = pControl;
    // Any session will do for reading the time bound, so the first one that is not null is taken.
    // With none there is nothing to close.
    for (BulkSession* p : apSessions) pAny = pAny ? pAny : p;
    if (!pAny) return {};
    // One time limit covers the logoffs and closes of the sessions together, not each one
    // separately.
    const auto [ctx, cancel] = ctxEnd.withTimeout(pAny->con().logoffBound());
    // The logoffs go out in a loop of their own, so that closing one session does not hold up the
    // logoff of the next.
    for (BulkSession* p : apSessions)
        if (p) p->sendLogoff(ctx);
    Error err;
    for (BulkSession* p : apSessions)
        if (p) err = concatErrors(err, "Followed by ", p->closeAfterLogoff(ctx));
    // Errors from the other sessions are gathered and do not stop the work, so the control session
    // is ended even after a failure.
    if (pControl) {
        pControl->sendLogoff(ctx);
        err = concatErrors(err, "Followed by ", pControl->closeAfterLogoff(ctx));
    }
    cancel();
    return err;
}

}  // namespace norvex
