// The connection's request operations. Every request runs through a rows
// object; these are the connection's doors to it.
#include "base/TraceScope.h"
#include "session/connection/NorvexConnection.h"
#include "session/results/NorvexRows.h"

namespace norvex {

Result<norvexStatement> norvexConnection::Prepare(std::string_view sRequestText) {
    Error errLeave;  // what the call came to, for the leave line
    TraceScope trace(
        HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] { return Sprintf("> enter Conn.Prepare %v", String()); }, TraceScope::atExit,
        [&] { return Sprintf("< leave Conn.Prepare %v %v", String(), errLeave); });
    Result<norvexStatement> res =
        isClosed() ? Result<norvexStatement>(closedError())
                   : newNorvexStatement(this, Context::background(), std::string(sRequestText));
    errLeave = res.error();
    return res;
}

Result<norvexStatement> norvexConnection::PrepareContext(const Context& ctx,
                                                         std::string_view sRequestText) {
    Error errLeave;  // what the call came to, for the leave line
    TraceScope trace(
        HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] { return Sprintf("> enter ConnPrepareContext.PrepareContext %v", String()); },
        TraceScope::atExit,
        [&] {
            return Sprintf("< leave ConnPrepareContext.PrepareContext %v %v", String(), errLeave);
        });
    Result<norvexStatement> res = isClosed()
                                      ? Result<norvexStatement>(closedError())
                                      : newNorvexStatement(this, ctx, std::string(sRequestText));
    errLeave = res.error();
    return res;
}

RowsResult norvexConnection::QueryContext(const Context& ctx, std::string_view sRequestText,
                                          std::vector<NamedValue> aBindValues) {
    Error errLeave;  // what the call came to, for the leave line
    TraceScope trace(
        HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] { return Sprintf("> enter Conn.QueryContext %v sql=%v", String(), sRequestText); },
        TraceScope::atExit,
        [&] { return Sprintf("< leave Conn.QueryContext %v %v", String(), errLeave); });
    RowsResult res;
    if (isClosed()) {
        res.err = closedError();
    } else {
        res = newNorvexRows(newNorvexStatement(this, ctx, std::string(sRequestText)), ctx,
                            std::move(aBindValues), true);
    }
    errLeave = res.err;
    return res;
}

ExecResult norvexConnection::ExecContext(const Context& ctx, std::string_view sRequestText,
                                         std::vector<NamedValue> aBindValues,
                                         const loadRowsPiece* pPiece) {
    Error errLeave;  // what the call came to, for the leave line
    TraceScope trace(
        HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] {
            return Sprintf("> enter ExecerContext.ExecContext %v sql=%v", String(), sRequestText);
        },
        TraceScope::atExit,
        [&] { return Sprintf("< leave ExecerContext.ExecContext %v %v", String(), errLeave); });
    ExecResult res;
    if (isClosed()) {
        res.err = closedError();
    } else {
        res = newNorvexResult(newNorvexStatement(this, ctx, std::string(sRequestText)), ctx,
                              std::move(aBindValues), pPiece);
    }
    errLeave = res.err;
    return res;
}

Error norvexConnection::Query(std::string_view, std::vector<NamedValue>) {
    TraceScope trace(
        HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] { return Sprintf("> enter Queryer.Query %v", String()); }, TraceScope::atExit,
        [&] { return Sprintf("< leave Queryer.Query %v", String()); });
    return makeDriverError({}, "Deprecated method driver.Queryer.Query");
}

Error norvexConnection::CheckNamedValue(const NamedValue& value) {
    Error errLeave;  // what the call came to, for the leave line
    TraceScope trace(
        HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] { return Sprintf("> enter NamedValueChecker.CheckNamedValue %v", String()); },
        TraceScope::atExit,
        [&] {
            return Sprintf("< leave NamedValueChecker.CheckNamedValue %v %v", String(), errLeave);
        });
    Error err;
    if (isClosed()) {
        err = closedError();
    } else if (HasDebugLog()) {
        debugLog(Sprintf("CheckNamedValue: Ordinal=%v TypeOf=%v", value.Ordinal,
                         value.Value.kindName()));
    }
    errLeave = err;
    return err;
}

Error norvexConnection::executeSessionCommand(const Context& ctx, std::string_view sRequestText) {
    Error errLeave;  // what the call came to, for the leave line
    TraceScope trace(
        HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] { return Sprintf("> enter executeSessionCommand %v sql=%v", String(), sRequestText); },
        TraceScope::atExit,
        [&] { return Sprintf("< leave executeSessionCommand %v %v", String(), errLeave); });
    // Through ExecContext, so that a session command logs and behaves as any
    // request without bound values: the result is dropped.
    const Error err = isClosed() ? closedError() : ExecContext(ctx, sRequestText, {}).err;
    errLeave = err;
    return err;
}

}  // namespace norvex
