// The connection's request operations. Every request runs through a rows
// object; these are the connection's doors to it.
#include "session/connection/NorvexConnection.h"
#include "session/results/NorvexRows.h"

namespace norvex {

Result<norvexStatement> norvexConnection::Prepare(std::string_view sRequestText) {
    if (HasTraceLog()) traceLog(Sprintf("> enter Conn.Prepare %v", String()));
    Result<norvexStatement> res =
        isClosed() ? Result<norvexStatement>(closedError())
                   : newNorvexStatement(this, Context::background(), std::string(sRequestText));
    if (HasTraceLog()) traceLog(Sprintf("< leave Conn.Prepare %v %v", String(), res.error()));
    return res;
}

Result<norvexStatement> norvexConnection::PrepareContext(const Context& ctx,
                                                         std::string_view sRequestText) {
    if (HasTraceLog()) traceLog(Sprintf("> enter ConnPrepareContext.PrepareContext %v", String()));
    Result<norvexStatement> res = isClosed()
                                      ? Result<norvexStatement>(closedError())
                                      : newNorvexStatement(this, ctx, std::string(sRequestText));
    if (HasTraceLog())
        traceLog(Sprintf("< leave ConnPrepareContext.PrepareContext %v %v", String(), res.error()));
    return res;
}

RowsResult norvexConnection::QueryContext(const Context& ctx, std::string_view sRequestText,
                                          std::vector<NamedValue> aBindValues) {
    if (HasTraceLog())
        traceLog(Sprintf("> enter Conn.QueryContext %v sql=%v", String(), sRequestText));
    RowsResult res;
    if (isClosed()) {
        res.err = closedError();
    } else {
        res = newNorvexRows(newNorvexStatement(this, ctx, std::string(sRequestText)), ctx,
                            std::move(aBindValues), true);
    }
    if (HasTraceLog()) traceLog(Sprintf("< leave Conn.QueryContext %v %v", String(), res.err));
    return res;
}

ExecResult norvexConnection::ExecContext(const Context& ctx, std::string_view sRequestText,
                                         std::vector<NamedValue> aBindValues) {
    if (HasTraceLog())
        traceLog(Sprintf("> enter ExecerContext.ExecContext %v sql=%v", String(), sRequestText));
    ExecResult res;
    if (isClosed()) {
        res.err = closedError();
    } else {
        res = newNorvexResult(newNorvexStatement(this, ctx, std::string(sRequestText)), ctx,
                              std::move(aBindValues));
    }
    if (HasTraceLog())
        traceLog(Sprintf("< leave ExecerContext.ExecContext %v %v", String(), res.err));
    return res;
}

Error norvexConnection::Query(std::string_view, std::vector<NamedValue>) {
    if (HasTraceLog()) traceLog(Sprintf("> enter Queryer.Query %v", String()));
    Error err = makeDriverError({}, "Deprecated method driver.Queryer.Query");
    if (HasTraceLog()) traceLog(Sprintf("< leave Queryer.Query %v", String()));
    return err;
}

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

Error norvexConnection::executeSessionCommand(const Context& ctx, std::string_view sRequestText) {
    if (HasTraceLog()) {
        traceLog(Sprintf("> enter executeSessionCommand %v sql=%v", String(), sRequestText));
    }
    // Through ExecContext, so that a session command logs and behaves as any
    // request without bound values: the result is dropped.
    const Error err = isClosed() ? closedError() : ExecContext(ctx, sRequestText, {}).err;
    if (HasTraceLog()) traceLog(Sprintf("< leave executeSessionCommand %v %v", String(), err));
    return err;
}

}  // namespace norvex
