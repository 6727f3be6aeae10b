// The connection's request operations. Every request runs through a rows
// object; these are the connection's doors to it.
#include "session/NorvexConnection.h"
#include "session/NorvexRows.h"

namespace norvex {

// Checks only that the connection is open; the text is not examined. The statement copies the text
// but points to this connection, so it must not be used once the connection object is gone.
Result<norvexStatement> norvexConnection::Prepare(std::string_view sRequestText) {
    if (HasTraceLog()) traceLog(Sprintf("> enter Conn.Prepare %v", String()));
    // The error is wrapped in a Result by hand because both branches of the conditional need one
    // common type.
    Result<norvexStatement> res = isClosed() ? Result<norvexStatement>(closedError())
                                             : norvexStatement{this, std::string(sRequestText)};
    if (HasTraceLog()) traceLog(Sprintf("< leave Conn.Prepare %v %v", String(), res.error()));
    return res;
}

// Works as Prepare does: the context is not looked at, so a cancelled one does not make this fail.
Result<norvexStatement> norvexConnection::PrepareContext(const Context&,
                                                         std::string_view sRequestText) {
    if (HasTraceLog()) traceLog(Sprintf("> enter ConnPrepareContext.PrepareContext %v", String()));
    Result<norvexStatement> res = isClosed() ? Result<norvexStatement>(closedError())
                                             : norvexStatement{this, std::string(sRequestText)};
    if (HasTraceLog())
        traceLog(Sprintf("< leave ConnPrepareContext.PrepareContext %v %v", String(), res.error()));
    return res;
}

// Hands the rows object to the caller still open, unlike ExecContext, which closes it unless the
// request is send-only. A closed connection is reported in res.err and no rows object is made.
RowsResult norvexConnection::QueryContext(const Context& ctx, std::string_view sRequestText,
                                          std::vector<NamedValue> aBindValues) {
    if (HasTraceLog())
        traceLog(Sprintf("> enter Conn.QueryContext %v sql=%v", String(), sRequestText));
    RowsResult res;
    if (isClosed()) {
        res.err = closedError();
    } else {
        res = newNorvexRows({this, std::string(sRequestText)}, &ctx, std::move(aBindValues), true);
    }
    if (HasTraceLog()) traceLog(Sprintf("< leave Conn.QueryContext %v %v", String(), res.err));
    return res;
}

// Runs the request through a rows object as QueryContext does, but passes false as the last
// argument and keeps the object only for its counts. The error is either that of making the rows
// object or that of closing it.
ExecResult norvexConnection::ExecContext(const Context& ctx, std::string_view sRequestText,
                                         std::vector<NamedValue> aBindValues) {
    if (HasTraceLog())
        traceLog(Sprintf("> enter ExecerContext.ExecContext %v sql=%v", String(), sRequestText));
    ExecResult res;
    if (isClosed()) {
        res.err = closedError();
    } else {
        RowsResult rows =
            newNorvexRows({this, std::string(sRequestText)}, &ctx, std::move(aBindValues), false);
        // A failed rows object is no longer registered and is not used.
        res.err = rows.err;
        if (!rows.err && rows.rows) {
            // Set before Close, so the result keeps its rows object even when closing fails, and
            // RowsAffected can read the count from it afterwards.
            res.result.m_rows = rows.rows;
            // Nothing is drained: closing releases the server's response. A
            // send-only request stays open for the rows that follow it.
            if (!rows.rows->m_bSendOnly) res.err = rows.rows->Close();
        }
    }
    if (HasTraceLog())
        traceLog(Sprintf("< leave ExecerContext.ExecContext %v %v", String(), res.err));
    return res;
}

// Refuses every call without looking at its arguments or at whether the connection is open.
Error norvexConnection::Query(std::string_view, std::vector<NamedValue>) {
    if (HasTraceLog()) traceLog(Sprintf("> enter Queryer.Query %v", String()));
    Error err = makeDriverError({}, "Deprecated method driver.Queryer.Query");
    if (HasTraceLog()) traceLog(Sprintf("< leave Queryer.Query %v", String()));
    return err;
}

// The only error is that of a closed connection. The value itself is not judged, merely named by
// ordinal and kind in a debug line.
Error norvexConnection::CheckNamedValue(const NamedValue& value) {
    if (HasTraceLog()) traceLog(Sprintf("> enter NamedValueChecker.CheckNamedValue %v", String()));
    Error err;
    if (isClosed()) {
        err = closedError();
    } else if (HasDebugLog()) {
        debugLog(Sprintf("CheckNamedValue: Ordinal=%v TypeOf=%v", value.Ordinal,
                         value.Value.kindName()));
    }
    if (HasTraceLog())
        traceLog(Sprintf("< leave NamedValueChecker.CheckNamedValue %v %v", String(), err));
    return err;
}

// The closed check comes first, so executeRowsSessionCommand is reached only with a connection
// that was open at that moment.
Error norvexConnection::executeSessionCommand(const Context& ctx, std::string_view sRequestText) {
    if (HasTraceLog()) {
        traceLog(Sprintf("> enter executeSessionCommand %v sql=%v", String(), sRequestText));
    }
    const Error err =
        isClosed() ? closedError() : executeRowsSessionCommand(*this, &ctx, sRequestText);
    if (HasTraceLog()) traceLog(Sprintf("< leave executeSessionCommand %v %v", String(), err));
    return err;
}

// Reads the count from the rows object at the time of the call. Without a rows object, as after a
// closed connection or a failed request, it is 0.
int64_t norvexResult::RowsAffected() const {
    return m_rows ? int64_t(m_rows->m_uActivityCount) : 0;
}

}  // namespace norvex
