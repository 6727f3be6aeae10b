// The record of one database session as the session layer sees it: the
// exchange's part (WireSession) plus what requests, results and bulk work
// keep on the connection, and the connection's operations: its request
// doors, session commands, ping, the deferred-LOB registry and close. The
// logon that opens a connection is session/logon/Logon.h.
//
// One thread at a time uses a connection; a bulk manager drives its sessions
// on the calling thread too. The deferred-LOB registry (its token counter
// and map) is the one part kept under a lock, m_mutexDeferredLobs:
// uncontended, it costs a lock per long value.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Context.h"
#include "exchange/WireSession.h"
#include "security/facade/Norvexsso.h"
#include "session/BulkInterfaces.h"
#include "session/connection/KeptBatchStorage.h"
#include "session/connection/RequestErrors.h"
#include "session/values/HostValue.h"
#include "session/values/SharedBytes.h"
#include "wire/BindMetadata.h"

namespace norvex {

// How long a close waits for the Logoff's exchange when no timeout is set: a
// live server answers at once, a silent one is given up.
inline constexpr std::chrono::seconds LOGOFF_DEFAULT_BOUND{30};

class NorvexRows;
struct NamedValue;
struct RowsResult;
struct ExecResult;
struct norvexStatement;

class norvexConnection : public WireSession {
  public:
    // Auto-commit on, no deferred LOBs, no requests or bulk managers.
    explicit norvexConnection(ConParams params) : WireSession(std::move(params)) {}
    norvexConnection(const norvexConnection&) = delete;
    norvexConnection& operator=(const norvexConnection&) = delete;

    bool m_bAutoCommit = true;
    std::mutex m_mutexDeferredLobs;
    int32_t m_nDeferredLobToken = 0;
    // The values themselves, shared with the bound values they came from.
    std::map<int32_t, SharedBytes> m_mapDeferredLobs;
    std::map<std::string, RequestErrors> m_mapRequestToErrors;
    std::map<std::string, BulkManagerEntry> m_mapRequestToManager;
    int64_t m_nParaExportReqMsgLen = 0;
    // What one batch leaves for the next (the rule: KeptBatchStorage.h).
    keptBatchStorage m_keptBatch;

    // ---- Generic SQL layer operations ----
    // Every one but Query and Close fails with closedError() once the socket
    // is gone.

    // A statement for the text; nothing is sent.
    Result<norvexStatement> Prepare(std::string_view sRequestText);
    Result<norvexStatement> PrepareContext(const Context& ctx, std::string_view sRequestText);
    // Runs the request with a result set expected.
    // pExport: on an export session, the export the request serves (its
    // NORVEX_SET_FILE_EXPORTER takes the export's file from it).
    RowsResult QueryContext(const Context& ctx, std::string_view sRequestText,
                            std::vector<NamedValue> aBindValues,
                            paraExportManager* pExport = nullptr);
    // Runs the request and ends its rows at once, unless they are send-only.
    // pPiece: on a load session, the piece of the bound batch the request
    // carries; the result's rows say how many of its rows went (rowsSent).
    ExecResult ExecContext(const Context& ctx, std::string_view sRequestText,
                           std::vector<NamedValue> aBindValues,
                           const loadRowsPiece* pPiece = nullptr);
    // Always "Deprecated method driver.Queryer.Query".
    Error Query(std::string_view sRequestText, std::vector<NamedValue> aBindValues);
    // Accepts every value: the request code checks them.
    Error CheckNamedValue(const NamedValue& value);

    // Ends the session: bulk managers closed, Logoff sent when logged on,
    // security context ended, socket closed. A second Close does nothing.
    // The managers' ends and the Logoff's exchange end at logoffBound(),
    // counted once from the start, or sooner with ctxEnd (a close that
    // shares one bound with the closes of the connection's rows).
    Error Close(const Context& ctxEnd = Context::background());
    // Close in two steps, so that several sessions' Logoffs travel together
    // and their replies are awaited under one bound: sendLogoff closes the
    // bulk managers and sends the Logoff (when logged on), closeAfterLogoff
    // reads its reply and ends the session as Close does. Both end with ctx.
    void sendLogoff(const Context& ctx);
    Error closeAfterLogoff(const Context& ctx);
    // How long a close waits to send the Logoff and for its reply: the
    // request timeout when one is set, else the logon timeout, else
    // LOGOFF_DEFAULT_BOUND.
    std::chrono::seconds logoffBound() const;
    // Runs "--ping" as a session command, bypassing transaction commands.
    Error Ping(const Context& ctx);
    // Runs the request text without bound values and drops its result.
    Error executeSessionCommand(const Context& ctx, std::string_view sRequestText);
    // Ends the security context; its failure goes into err when that is empty.
    void freeGssMemory(Error& err);
    // Whether the socket is gone: then every request operation fails with
    // closedError().
    bool isClosed() const { return m_socket == nullptr; }
    // "Connection is closed"
    Error closedError() const;

    // ---- Deferred LOBs ----

    // Keeps the bytes until the server asks for them; the token (1 first).
    // The bytes are shared, not copied: a long value stays one buffer.
    int32_t registerDeferredLob(SharedBytes abyValue);
    int32_t registerDeferredLob(std::vector<uint8_t> abyValue) {
        return registerDeferredLob(SharedBytes(std::move(abyValue)));
    }
    // The next nTokens tokens, for registerDeferredLobAt in any order: the
    // first of them (the tokens registerDeferredLob would give one by one).
    int32_t reserveDeferredLobTokens(uint32_t nTokens);
    // As registerDeferredLob, under a reserved token.
    void registerDeferredLobAt(int32_t nToken, SharedBytes abyValue);
    // Takes the bytes out; none for a token that is not registered.
    std::optional<SharedBytes> unRegisterDeferredLob(int32_t nToken);

  private:
    // Rolls back the loads under way and closes every bulk manager, each
    // wait ending with ctx.
    Error closeBulkManagers(const Context& ctx);
    // Between sendLogoff and closeAfterLogoff: whether the Logoff went, and
    // what failed so far.
    struct LogoffSent {
        bool bSent = false;
        Error err;
    };
    LogoffSent m_logoff;
};

// The Logoff parcel (37): no body. A close sends it.
std::vector<uint8_t> makeLogoffParcel();

// The error of a facade status that failed: its own error, or one made from
// the status text when it carries none.
Error facadeStatusError(const WireSession& con, std::string_view sOperation,
                        const QvgssStatus& status);

}  // namespace norvex
