// Statements and results: the statement operations of the generic SQL layer
// and the execution that expects no result set.
#include "base/Log.h"
#include "base/TraceScope.h"
#include "session/binds/NamedValue.h"
#include "session/connection/NorvexConnection.h"
#include "session/results/NorvexRows.h"
#include "session/results/NorvexStatement.h"

namespace norvex {

namespace {

// "[v1 v2 ...]": the bound values as the trace lines show them.
std::string bindText(const std::vector<NamedValue>& aBindValues) {
    std::string s = "[";
    for (size_t i = 0; i < aBindValues.size(); ++i) {
        if (i != 0) s += ' ';
        s += aBindValues[i].Value.toString();
    }
    return s + "]";
}

// Without a connection there is no log mask to ask, so nothing is traced.
bool traceOn(const norvexStatement& stmt) { return stmt.m_con && stmt.m_con->HasTraceLog(); }

}  // namespace

// stmt is declared ahead of trace because the leave line reads it: locals are destroyed in reverse
// order, so stmt is still there when the scope ends.
norvexStatement newNorvexStatement(norvexConnection* con, const Context&,
                                   std::string sRequestText) {
    norvexStatement stmt;
    TraceScope trace(
        con && con->HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] { return Sprintf("> enter newNorvexStatement %v", con->String()); }, TraceScope::atExit,
        [&] { return Sprintf("< leave newNorvexStatement %v", stmt.String()); });
    stmt = norvexStatement{con, std::move(sRequestText)};
    return trace.leave(std::move(stmt));
}

// The pointer is the address of this very object, so a copy of the statement prints another stmt=
// value in the trace.
std::string norvexStatement::String() const {
    return Sprintf("%v stmt=%p sql=%v", m_con ? m_con->String() : std::string("<nil>"),
                   FmtArg::pointer(this), m_sRequestText);
}

// Writes its trace lines and returns no error. The statement is left unchanged and can still be
// run.
Error norvexStatement::Close() const {
    TraceScope trace(
        traceOn(*this), LogProduct{LOG_PRODUCT_DRIVER},
        [&] { return "> enter Stmt.Close " + String(); },
        [&] { return "< leave Stmt.Close " + String(); });
    return {};
}

// Returns -1 for every statement: the request text is not searched for markers here. Bound values
// are looked at when the request runs.
int norvexStatement::NumInput() const {
    TraceScope trace(
        traceOn(*this), LogProduct{LOG_PRODUCT_DRIVER},
        [&] { return "> enter Stmt.NumInput " + String(); },
        [&] { return "< leave Stmt.NumInput " + String(); });
    return -1;
}

// Fails for every call and ignores the values; QueryContext is the way to run a query.
Error norvexStatement::Query(const std::vector<NamedValue>&) const {
    TraceScope trace(
        traceOn(*this), LogProduct{LOG_PRODUCT_DRIVER},
        [&] { return "> enter Stmt.Query " + String(); },
        [&] { return "< leave Stmt.Query " + String(); });
    return m_con->makeDriverError({}, "Deprecated method driver.Stmt.Query");
}

// The bound values appear in the enter line only, as they have been moved into the request by the
// time the leave line is written.
ExecResult norvexStatement::ExecContext(const Context& ctx,
                                        std::vector<NamedValue> aBindValues) const {
    TraceScope trace(
        traceOn(*this), LogProduct{LOG_PRODUCT_DRIVER},
        [&] {
            return Sprintf("> enter Stmt.ExecContext %v bind=%v", String(), bindText(aBindValues));
        },
        [&] { return "< leave Stmt.ExecContext " + String(); });
    return newNorvexResult(*this, ctx, std::move(aBindValues));
}

// Passing true announces a result set, one of the conditions under which initialSettings turns on
// m_bUseLOB; ExecContext goes through newNorvexResult, which passes false.
RowsResult norvexStatement::QueryContext(const Context& ctx,
                                         std::vector<NamedValue> aBindValues) const {
    TraceScope trace(
        traceOn(*this), LogProduct{LOG_PRODUCT_DRIVER},
        [&] {
            return Sprintf("> enter Stmt.QueryContext %v bind=%v", String(), bindText(aBindValues));
        },
        [&] { return "< leave Stmt.QueryContext " + String(); });
    return newNorvexRows(*this, ctx, std::move(aBindValues), true);
}

// Every parameter gets the same default converter; iParam only shows in the trace.
defaultValueConverter norvexStatement::ColumnConverter(int iParam) const {
    const auto text = [&] {
        return Sprintf("ColumnConverter.ColumnConverter param=%v %v", iParam, String());
    };
    TraceScope trace(
        traceOn(*this), LogProduct{LOG_PRODUCT_DRIVER}, [&] { return "> enter " + text(); },
        [&] { return "< leave " + text(); });
    return {};
}

ExecResult newNorvexResult(const norvexStatement& stmt, const Context& ctx,
                           std::vector<NamedValue> aBindValues, const loadRowsPiece* pPiece) {
    ExecResult res;
    RowsResult rows = newNorvexRows(stmt, ctx, std::move(aBindValues), false, pPiece);
    // The rows object is handed over before the error is looked at, so RowsAffected can report a
    // count for a failed request too.
    res.result.m_rows = rows.rows;
    if (rows.err) {
        res.err = rows.err;
        return res;
    }
    // Nothing is drained: closing releases the server's response. A send-only
    // request stays open for the rows that follow it.
    if (rows.rows && !rows.rows->m_options.m_bSendOnly) res.err = rows.rows->Close();
    return res;
}

// Without a rows object the count is 0.
int64_t norvexResult::RowsAffected() const { return m_rows ? int64_t(m_rows->activityCount()) : 0; }

}  // namespace norvex
