// The blocks of a bulk export: BEGIN PARAEXPORT and the SELECT on the
// control session, the per-statement block counters, one cycle of block
// requests (one per export session, sent before any answer is read) and its
// receipt, the round-robin choice of the export session whose block the
// application reads next, and the move to the next statement.
#include <algorithm>

#include "base/ByteOrder.h"
#include "base/Log.h"
#include "base/TraceScope.h"
#include "bulk/export/ParaExportManager.h"
#include "session/connection/NorvexConnection.h"
#include "session/results/NorvexRows.h"

namespace norvex {

namespace {

// The selector as one \u escape of four hexadecimal digits per byte.
std::string selectorText(const std::string& s) {
    std::string r;
    for (unsigned char c : s) r += Sprintf("\\u%04x", unsigned(c));
    return r;
}

}  // namespace

std::string paraExportBlockSelector(bool bNoSpool, uint32_t uStmtNumber, uint64_t uBlkNumber) {
    uint8_t aby[8] = {};
    if (bNoSpool) {
        putUint32BE(aby, uStmtNumber);
        return std::string(reinterpret_cast<const char*>(aby), 4);
    }
    putUint64BE(aby, (uint64_t(uStmtNumber) << 32) + uBlkNumber);
    return std::string(reinterpret_cast<const char*>(aby), 8);
}

Error paraExportManagerBase::executeSelect(const std::vector<NamedValue>& aBindValues,
                                           const csvDelimiters&, const Context& ctx) {
    Error err;
    TraceScope scope(
        trace(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] { return Sprintf("> enter ParaExportManager.executeSelect %v", String()); },
        TraceScope::atExit,
        [&] { return Sprintf("< leave ParaExportManager.executeSelect %v", err); });
    err = connectParaExport(ctx);
    if (!err) err = beginParaExport(aBindValues, ctx);
    if (!err) {
        initStatementBlock();
        initBindMetadata();
        err = requestResults(ctx);
    }
    if (!err) err = receiveResults(ctx);
    if (!err) err = requestResults(ctx);
    return scope.leave(std::move(err));
}

Error paraExportManagerBase::beginParaExport(const std::vector<NamedValue>& aBindValues,
                                             const Context& ctx) {
    if (!m_bConnected || m_bParaexporting) return {};
    // Held before the scope: rows that failed are released after the leave line.
    RowsResult r;
    TraceScope scope(trace(), LogProduct{LOG_PRODUCT_DRIVER}, [&] {
        return Sprintf("> enter ParaExportManager.beginParaExport %v", String());
    });
    const auto leave = [&](Error err) {
        return scope.leave(std::move(err), [](const Error& e) {
            return Sprintf("< leave ParaExportManager.beginParaExport %v", e);
        });
    };
    if (Error err =
            m_controlSession->exec(ctx, "{fn norvex_rpo(E)}" + m_sBeginParaExport, {}).error())
        return leave(err);
    r = m_controlSession->con().QueryContext(
        ctx, "{fn norvex_rpo(E)}{fn norvex_lobselect(S)}" + m_sSelectStmt, aBindValues);
    if (r.err) return leave(r.err);
    m_controlRows = r.rows;
    m_bParaexporting = true;
    return leave({});
}

void paraExportManagerBase::initStatementBlock() {
    m_nParaExportRowsIndex = 0;
    m_noSpoolEnabled =
        m_controlRows && m_controlRows->activityType() == ACTIVITY_PARAEXPORT_NO_SPOOL;
    for (auto& s : m_paraexportCon) s->con().m_nParaExportReqMsgLen = m_noSpoolEnabled ? 4 : 8;
    // Every session has data again for a new statement.
    m_paraexportRowsSkip.assign(m_paraexportCon.size(), false);
    m_uStmtNumber = m_controlRows ? m_controlRows->statementNumber() : 0;
    m_uBlkNumberSend = 1;
    m_uBlkNumberReceive = 1;
    m_uBlkCount = m_noSpoolEnabled ? PARAEXPORT_NO_SPOOL_BLOCK_COUNT
                  : m_controlRows  ? m_controlRows->activityCount()
                                   : 0;
    if (debug()) {
        debugLog(
            Sprintf("ParaExportManager.initStatementBlock m_uStmtNumber=%v m_uBlkCount=%v "
                    "m_noSpoolEnabled=%v",
                    m_uStmtNumber, m_uBlkCount, m_noSpoolEnabled));
    }
}

void paraExportManagerBase::initBindMetadata() {
    std::vector<uint16_t> auRawDataType;
    std::vector<uint64_t> auByteCount;
    std::vector<uint8_t> auScale;
    if (m_controlRows) {
        for (const columnMetadata& c : m_controlRows->metadata().m_aColumnMetadata) {
            auRawDataType.push_back(c.M_uRawDataType);
            auByteCount.push_back(c.M_uByteCount);
            auScale.push_back(c.M_uScale);
        }
    }
    m_aBindMetadata.clear();
    m_aBindMetadata.push_back(NamedValue{"", 1, HostValue(std::move(auRawDataType))});
    m_aBindMetadata.push_back(NamedValue{"", 2, HostValue(std::move(auByteCount))});
    m_aBindMetadata.push_back(NamedValue{"", 3, HostValue::bytes(std::move(auScale))});
}

size_t paraExportManagerBase::sessionsInUse() const {
    return size_t(std::min<uint64_t>(m_uBlkCount, m_paraexportCon.size()));
}

Error paraExportManagerBase::requestResults(const Context& ctx) {
    if (m_errFailed) return m_errFailed;
    // Blocks without a session to fetch them would end the result early as
    // if it were empty.
    if (m_uBlkCount > 0 && m_paraexportCon.empty()) {
        return broken(
            m_appCon->makeDriverError(
                {}, "The bulk export has %v blocks to fetch and no export session", m_uBlkCount),
            ctx);
    }
    const size_t n = sessionsInUse();
    bool bFirst = true;
    for (size_t i = 0; i < n && m_uBlkNumberSend <= m_uBlkCount; ++i) {
        if (m_paraexportRowsSkip[i]) continue;
        if (Error err = requestBlock(i, ctx)) return err;
        if (bFirst) {
            m_nParaExportRowsIndex = int64_t(i);
            bFirst = false;
        }
    }
    return {};
}

Error paraExportManagerBase::requestBlock(size_t i, const Context& ctx) {
    const std::string sSelector =
        paraExportBlockSelector(m_noSpoolEnabled, m_uStmtNumber, m_uBlkNumberSend);
    if (debug()) {
        debugLog(
            Sprintf("ParaExportManager.requestResults i=%v m_uStmtNumber=%v "
                    "m_uBlkNumberSend=%v m_uBlkCount=%v stmtBlk=%v",
                    i, m_uStmtNumber, m_uBlkNumberSend, m_uBlkCount, selectorText(sSelector)));
    }
    RowsResult r = exchangeBlock(
        i, "{fn norvex_provide(request_scope_send_only)}{fn norvex_rpo(E)}" + sSelector, {}, ctx);
    if (r.err) return broken(r.err, ctx);
    m_abInFlight[i] = true;
    ++m_uBlkNumberSend;
    return {};
}

RowsResult paraExportManagerBase::exchangeBlock(size_t i, const std::string& sText,
                                                const std::vector<NamedValue>& aBindValues,
                                                const Context& ctx) {
    return m_paraexportCon[i]->con().QueryContext(ctx, sText, aBindValues, this);
}

Error paraExportManagerBase::receiveCycle(const std::string& sText, const Context& ctx) {
    if (m_errFailed) return m_errFailed;
    const size_t n = sessionsInUse();
    for (size_t i = 0; i < n && m_uBlkNumberReceive <= m_uBlkCount; ++i) {
        if (m_paraexportRowsSkip[i]) continue;
        if (Error err = receiveBlock(i, sText, ctx)) return err;
    }
    return {};
}

Error paraExportManagerBase::receiveBlock(size_t i, const std::string& sText, const Context& ctx) {
    RowsResult r = exchangeBlock(i, sText, m_aBindMetadata, ctx);
    m_abInFlight[i] = false;
    if (r.err) {
        if (m_noSpoolEnabled && getErrorCode(r.err) == DB_ERROR_PARAEXPORT_NO_MORE_DATA) {
            m_paraexportRowsSkip[i] = true;
            ++m_uBlkNumberReceive;
            return {};
        }
        return broken(r.err, ctx);
    }
    if (std::shared_ptr<NorvexRows> app = m_appRows.lock())
        app->addActivityCount(r.rows->activityCount());
    m_paraexportRows[i] = r.rows;
    ++m_uBlkNumberReceive;
    return {};
}

Error paraExportManagerBase::receiveResults(const Context& ctx) {
    return receiveCycle("{fn norvex_provide(request_scope_receive_only)}{fn norvex_rpo(E)}", ctx);
}

bool paraExportManagerBase::statementComplete() const {
    if (!m_noSpoolEnabled) return m_uBlkNumberReceive > m_uBlkCount;
    const size_t n = sessionsInUse();
    for (size_t i = 0; i < n; ++i) {
        if (!m_paraexportRowsSkip[i]) return false;
    }
    return true;
}

NorvexRows* paraExportManagerBase::getParaExportRows() {
    if (m_nParaExportRowsIndex < 0 || size_t(m_nParaExportRowsIndex) >= m_paraexportRows.size())
        return nullptr;
    return m_paraexportRows[size_t(m_nParaExportRowsIndex)].get();
}

NorvexRows* paraExportManagerBase::getNextParaExportRows() {
    const size_t n = std::min(sessionsInUse(), m_paraexportRows.size());
    for (size_t k = 0; k < n; ++k) {
        ++m_nParaExportRowsIndex;
        if (m_nParaExportRowsIndex >= int64_t(n)) m_nParaExportRowsIndex = 0;
        const size_t i = size_t(m_nParaExportRowsIndex);
        if (!m_paraexportRowsSkip[i] && m_paraexportRows[i]) return m_paraexportRows[i].get();
    }
    return nullptr;
}

void paraExportManagerBase::copyColMDToControlRows() {
    if (!m_controlRows || m_nColumnMetadataIndex >= m_aStatements.size()) return;
    const exportStatement& s = m_aStatements[m_nColumnMetadataIndex];
    m_controlRows->adoptColumns(s.aColumnMetadata, s.aColumnNameFields, s.atColumnScanTypes);
}

Error paraExportManagerBase::consumeExportRows(const Context& ctx) {
    const size_t n = std::min(sessionsInUse(), m_paraexportRows.size());
    for (size_t i = 0; i < n; ++i) {
        if (!m_paraexportRows[i]) continue;
        if (Error err = m_paraexportRows[i]->consumeCurrentResultSet(ctx)) return err;
    }
    return {};
}

Error paraExportManagerBase::nextExportResultSet(const Context& ctx) {
    if (m_errFailed) return m_errFailed;
    Error err;
    TraceScope scope(
        trace(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] { return Sprintf("> enter ParaExportManager.nextExportResultSet %v", String()); },
        TraceScope::atExit,
        [&] { return Sprintf("< leave ParaExportManager.nextExportResultSet %v", err); });
    ++m_nColumnMetadataIndex;
    err = consumeExportRows(ctx);
    if (!err) err = receiveResults(ctx);
    if (!err) err = consumeExportRows(ctx);
    return scope.leave(std::move(err));
}

}  // namespace norvex
