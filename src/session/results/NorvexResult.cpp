// Statements and results: the statement operations of the generic SQL layer
// and the execution that expects no result set.
#include "base/Log.h"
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

// The trace lines of a statement operation: the enter line when made, the
// leave line on every way out.
class stmtTrace {
  public:
    stmtTrace(const norvexStatement& stmt, std::string sEnter, std::string sLeave)
        : m_bTrace(stmt.m_con && stmt.m_con->HasTraceLog()), m_sLeave(std::move(sLeave)) {
        if (m_bTrace) traceLog(sEnter);
    }
    ~stmtTrace() {
        if (m_bTrace) traceLog(m_sLeave);
    }
    stmtTrace(const stmtTrace&) = delete;
    stmtTrace& operator=(const stmtTrace&) = delete;

  private:
    bool m_bTrace;
    std::string m_sLeave;
};

}  // namespace

norvexStatement newNorvexStatement(norvexConnection* con, const Context&,
                                   std::string sRequestText) {
    const bool bTrace = con && con->HasTraceLog();
    if (bTrace) traceLog(Sprintf("> enter newNorvexStatement %v", con->String()));
    norvexStatement stmt{con, std::move(sRequestText)};
    if (bTrace) traceLog(Sprintf("< leave newNorvexStatement %v", stmt.String()));
    return stmt;
}

std::string norvexStatement::String() const {
    return Sprintf("%v stmt=%p sql=%v", m_con ? m_con->String() : std::string("<nil>"),
                   FmtArg::pointer(this), m_sRequestText);
}

Error norvexStatement::Close() const {
    const std::string s = m_con && m_con->HasTraceLog() ? String() : std::string();
    stmtTrace trace(*this, "> enter Stmt.Close " + s, "< leave Stmt.Close " + s);
    return {};
}

int norvexStatement::NumInput() const {
    const std::string s = m_con && m_con->HasTraceLog() ? String() : std::string();
    stmtTrace trace(*this, "> enter Stmt.NumInput " + s, "< leave Stmt.NumInput " + s);
    return -1;
}

Error norvexStatement::Query(const std::vector<NamedValue>&) const {
    const std::string s = m_con && m_con->HasTraceLog() ? String() : std::string();
    stmtTrace trace(*this, "> enter Stmt.Query " + s, "< leave Stmt.Query " + s);
    return m_con->makeDriverError({}, "Deprecated method driver.Stmt.Query");
}

ExecResult norvexStatement::ExecContext(const Context& ctx,
                                        std::vector<NamedValue> aBindValues) const {
    const bool bTrace = m_con && m_con->HasTraceLog();
    const std::string s = bTrace ? String() : std::string();
    stmtTrace trace(*this,
                    bTrace
                        ? Sprintf("> enter Stmt.ExecContext %v bind=%v", s, bindText(aBindValues))
                        : std::string(),
                    "< leave Stmt.ExecContext " + s);
    return newNorvexResult(*this, ctx, std::move(aBindValues));
}

RowsResult norvexStatement::QueryContext(const Context& ctx,
                                         std::vector<NamedValue> aBindValues) const {
    const bool bTrace = m_con && m_con->HasTraceLog();
    const std::string s = bTrace ? String() : std::string();
    stmtTrace trace(*this,
                    bTrace
                        ? Sprintf("> enter Stmt.QueryContext %v bind=%v", s, bindText(aBindValues))
                        : std::string(),
                    "< leave Stmt.QueryContext " + s);
    return newNorvexRows(*this, ctx, std::move(aBindValues), true);
}

defaultValueConverter norvexStatement::ColumnConverter(int iParam) const {
    const bool bTrace = m_con && m_con->HasTraceLog();
    const std::string s =
        bTrace ? Sprintf("ColumnConverter.ColumnConverter param=%v %v", iParam, String())
               : std::string();
    stmtTrace trace(*this, "> enter " + s, "< leave " + s);
    return {};
}

ExecResult newNorvexResult(const norvexStatement& stmt, const Context& ctx,
                           std::vector<NamedValue> aBindValues) {
    ExecResult res;
    RowsResult rows = newNorvexRows(stmt, ctx, std::move(aBindValues), false);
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

int64_t norvexResult::RowsAffected() const { return m_rows ? int64_t(m_rows->activityCount()) : 0; }

}  // namespace norvex
