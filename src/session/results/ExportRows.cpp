// The rows of a bulk export as its request's rows object hands them out
// (decoded, or as records for the exported layer's row plans): the rows of
// the current block, read from the export session's rows object, then at
// the end of each block the next session's block of the same cycle, or the
// next cycle of blocks exchanged through the manager.
// The column descriptions are those of the prepared statements.
#include "base/Log.h"
#include "base/Utf8Text.h"
#include "session/connection/NorvexConnection.h"
#include "session/results/NorvexRows.h"

namespace norvex {

namespace {

// The context of one step that exchanges blocks: the request's time-out,
// when it has one, on top of the context given (the caller's, which a
// cancel of the request ends, or the background for the close); the
// time-out ends when the step returns.
class stepContext {
  public:
    stepContext(const Context& parent, uint32_t uSeconds) {
        auto p =
            uSeconds > 0 ? parent.withTimeout(std::chrono::seconds(uSeconds)) : parent.withCancel();
        m_ctx = std::move(p.first);
        m_cancel = std::move(p.second);
    }
    ~stepContext() {
        if (m_cancel) m_cancel();
    }
    stepContext(const stepContext&) = delete;
    stepContext& operator=(const stepContext&) = delete;
    const Context& ctx() const { return m_ctx; }

  private:
    Context m_ctx = Context::background();
    std::function<void()> m_cancel;
};

}  // namespace

void NorvexRows::adoptColumns(const std::vector<columnMetadata>& aColumnMetadata,
                              const std::vector<ColumnNameField>& aColumnNameFields,
                              const std::vector<HostKind>& atColumnScanTypes) {
    m_metadata.m_aColumnMetadata = aColumnMetadata;
    m_metadata.m_aColumnNameFields = aColumnNameFields;
    m_metadata.m_atColumnScanTypes = atColumnScanTypes;
}

void NorvexRows::takeExportStatement() {
    paraExportManager& m = *m_paraexportManager->Value();
    m.copyColMDToControlRows();
    const NorvexRows* pControl = m.getControlRows();
    if (!pControl) return;
    const resultMetadata& md = pControl->metadata();
    adoptColumns(md.m_aColumnMetadata, md.m_aColumnNameFields, md.m_atColumnScanTypes);
    m_uStatementNumber = pControl->m_uStatementNumber;
    m_uActivityType = pControl->m_uActivityType;
}

Result<bool> NorvexRows::nextExportRow(const Context& ctx, std::vector<HostValue>& dest) {
    return nextExportWith(ctx, [&](NorvexRows& r) { return r.Next(ctx, dest); });
}

Result<NorvexRows::rowKind> NorvexRows::nextExportRecord(const Context& ctx) {
    m_abyRecord = {};
    Result<bool> got = nextExportWith(ctx, [&](NorvexRows& r) -> Result<bool> {
        for (;;) {
            Result<rowKind> kind = r.nextRecord(ctx);
            if (!kind) return kind.error();
            if (*kind == rowKind::End) return false;
            if (*kind == rowKind::Record) {
                // A view into the export session's block, valid until the next call.
                m_abyRecord = r.recordBytes();
                return true;
            }
            // Export sessions synthesise no result sets (the setting is not
            // passed on to them); a synthesised row would only be skipped.
            std::vector<HostValue> ignored;
            r.fillSynthesisedRow(ignored);
        }
    });
    if (!got) return got.error();
    return *got ? rowKind::Record : rowKind::End;
}

Result<bool> NorvexRows::nextExportWith(const Context& ctx,
                                        const std::function<Result<bool>(NorvexRows&)>& read) {
    paraExportManager& m = *m_paraexportManager->Value();
    if (Error err = m.failure()) return err;
    NorvexRows* pControl = m.getControlRows();
    if (!pControl) return false;
    // At the end of a statement's rows the control rows move past its end,
    // so that they tell whether another statement follows.
    const auto end = [&]() -> Result<bool> {
        if (Error err = pControl->consumeCurrentResultSet(ctx)) return err;
        return false;
    };
    NorvexRows* r = m.getParaExportRows();
    if (!r) r = m.getNextParaExportRows();
    // Each pass reads a row, moves to the next session's block of the same
    // cycle, or exchanges a cycle of blocks with the server.
    for (;;) {
        if (r) {
            Result<bool> row = read(*r);
            if (!row || *row) return row;
        }
        if (m.getStatementNumber() == pControl->m_uStatementNumber) {
            const int64_t nBefore = m.getParaExportRowsIndex();
            NorvexRows* pNext = m.getNextParaExportRows();
            if (!pNext) return end();
            if (m.getParaExportRowsIndex() > nBefore) {
                r = pNext;
                continue;
            }
        }
        const stepContext step(ctx, m_options.m_uRequestTimeout);
        if (m.getStatementNumber() != pControl->m_uStatementNumber) {
            m.initStatementBlock();
            m.initBindMetadata();
            if (Error err = m.requestResults(step.ctx())) return err;
        }
        if (m.getBlkCount() < m.getBlkNumberReceive()) {
            if (con().HasDebugLog())
                debugLog("Rows.Next: got PCLENDREQUEST after consumed messagesResultSet");
            return end();
        }
        if (Error err = m.receiveResults(step.ctx())) return err;
        if (Error err = m.requestResults(step.ctx())) return err;
        r = m.getParaExportRows();
        if (!r) r = m.getNextParaExportRows();
        if (!r) return end();
    }
}

Result<bool> NorvexRows::nextExportResultSet(const Context& ctx) {
    paraExportManager& m = *m_paraexportManager->Value();
    if (Error err = m.failure()) return err;
    NorvexRows* pControl = m.getControlRows();
    if (!pControl) return false;
    {
        const stepContext step(ctx, m_options.m_uRequestTimeout);
        if (Error err = m.nextExportResultSet(step.ctx())) return err;
    }
    Result<bool> next = pControl->NextResultSet(ctx);
    if (next && *next) takeExportStatement();
    return next;
}

Error NorvexRows::closeExport(const Context& ctxCaller) {
    const std::shared_ptr<paraExportManager> m = std::move(m_paraexportManager);
    norvexConnection& c = con();
    if (c.HasDebugLog())
        debugLog(Sprintf("found rows.m_paraexportManager=%p", FmtArg::pointer(m.get())));
    Error err;
    {
        // No request bounds a close: it ends at the Logoff's bound (the
        // request time-out when one is set), or with the caller's context.
        // A request that was cancelled or passed its deadline has had its
        // wait: its export ends as one cut by the cancel does, the sessions
        // given only a short grace to log off.
        const auto [ctx, cancel] = ctxCaller.withTimeout(c.logoffBound());
        err = m->Value()->closeParaExport(ctx);
        cancel();
    }
    const std::string sKey(trimSpace(m_options.m_sNativeSQL));
    if (c.HasDebugLog())
        debugLog(Sprintf("delete from rows.m_stmt.m_con.m_mapRequestToManager key=%v", sKey));
    auto it = c.m_mapRequestToManager.find(sKey);
    if (it != c.m_mapRequestToManager.end() && it->second.pParaExport == m)
        c.m_mapRequestToManager.erase(it);
    // The export's sessions held the result: nothing is left to release.
    spoolReleased();
    return concatErrors(err, "Followed by ", Close(ctxCaller));
}

}  // namespace norvex
