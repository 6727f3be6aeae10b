// The connection's request operations. Every request runs through a rows
// object; these are the connection's doors to it.
#include "base/TraceScope.h"
#include "session/connection/NorvexConnection.h"
#include "session/results/NorvexRows.h"

namespace norvex {

Result<norvexStatement> norvexConnection::Prepare(std::string_view sRequestText) {
    TraceScope trace(HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER},
                     [&] { return Sprintf("> enter Conn.Prepare %v", String()); });
    Result<norvexStatement> res =
        isClosed() ? Result<norvexStatement>(closedError())
                   : newNorvexStatement(this, Context::background(), std::string(sRequestText));
    return trace.leave(std::move(res), [&](const Result<norvexStatement>& r) {
        return Sprintf("< leave Conn.Prepare %v %v", String(), r.error());
    });
}

Result<norvexStatement> norvexConnection::PrepareContext(const Context& ctx,
                                                         std::string_view sRequestText) {
    TraceScope trace(HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER}, [&] {
        return Sprintf("> enter ConnPrepareContext.PrepareContext %v", String());
    });
    Result<norvexStatement> res = isClosed()
                                      ? Result<norvexStatement>(closedError())
                                      : newNorvexStatement(this, ctx, std::string(sRequestText));
    return trace.leave(std::move(res), [&](const Result<norvexStatement>& r) {
        return Sprintf("< leave ConnPrepareContext.PrepareContext %v %v", String(), r.error());
    });
}

RowsResult norvexConnection::QueryContext(const Context& ctx, std::string_view sRequestText,
                                          std::vector<NamedValue> aBindValues,
                                          paraExportManager* pExport) {
    RowsResult res;
    TraceScope trace(
        HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] { return Sprintf("> enter Conn.QueryContext %v sql=%v", String(), sRequestText); },
        TraceScope::atExit,
        [&] { return Sprintf("< leave Conn.QueryContext %v %v", String(), res.err); });
    if (isClosed()) {
        res.err = closedError();
    } else {
        res = newNorvexRows(newNorvexStatement(this, ctx, std::string(sRequestText)), ctx,
                            std::move(aBindValues), true, nullptr, pExport);
    }
    return trace.leave(std::move(res));
}

ExecResult norvexConnection::ExecContext(const Context& ctx, std::string_view sRequestText,
                                         std::vector<NamedValue> aBindValues,
                                         const loadRowsPiece* pPiece) {
    ExecResult res;
    TraceScope trace(
        HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] {
            return Sprintf("> enter ExecerContext.ExecContext %v sql=%v", String(), sRequestText);
        },
        TraceScope::atExit,
        [&] { return Sprintf("< leave ExecerContext.ExecContext %v %v", String(), res.err); });
    if (isClosed()) {
        res.err = closedError();
    } else {
        res = newNorvexResult(newNorvexStatement(this, ctx, std::string(sRequestText)), ctx,
                              std::move(aBindValues), pPiece);
    }
    return trace.leave(std::move(res));
}

Error norvexConnection::Query(std::string_view, std::vector<NamedValue>) {
    TraceScope trace(
        HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] { return Sprintf("> enter Queryer.Query %v", String()); }, TraceScope::atExit,
        [&] { return Sprintf("< leave Queryer.Query %v", String()); });
    return makeDriverError({}, "Deprecated method driver.Queryer.Query");
}

Error norvexConnection::CheckNamedValue(const NamedValue& value) {
    Error err;
    TraceScope trace(
        HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] { return Sprintf("> enter NamedValueChecker.CheckNamedValue %v", String()); },
        TraceScope::atExit,
        [&] { return Sprintf("< leave NamedValueChecker.CheckNamedValue %v %v", String(), err); });
    if (isClosed()) {
        err = closedError();
    } else if (HasDebugLog()) {
        debugLog(Sprintf("CheckNamedValue: Ordinal=%v TypeOf=%v", value.Ordinal,
                         value.Value.kindName()));
    }
    return trace.leave(std::move(err));
}

Error norvexConnection::executeSessionCommand(const Context& ctx, std::string_view sRequestText) {
    TraceScope trace(HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER}, [&] {
        return Sprintf("> enter executeSessionCommand %v sql=%v", String(), sRequestText);
    });
    // Through ExecContext, so that a session command logs and behaves as any
    // request without bound values: the result is dropped.
    Error err = isClosed() ? closedError() : ExecContext(ctx, sRequestText, {}).err;
    return trace.leave(std::move(err), [&](const Error& e) {
        return Sprintf("< leave executeSessionCommand %v %v", String(), e);
    });
}

}  // namespace norvex
