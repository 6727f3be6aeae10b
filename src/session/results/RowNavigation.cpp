// Describing the current result set, moving to the next statement's result
// set, and closing: the server's result spool is released with one Cancel
// unless it already was.
#include <chrono>
#include <optional>
#include <string_view>

#include "base/Log.h"
#include "base/TraceScope.h"
#include "exchange/NetworkIO.h"
#include "exchange/ParcelProcessing.h"
#include "session/connection/NorvexConnection.h"
#include "session/results/MetadataParcels.h"
#include "session/results/NorvexRows.h"
#include "session/results/SynthesisedColumns.h"

namespace norvex {

namespace {

// TRACE enter and leave lines of one operation. sName: the operation; a
// column operation's index follows it as "col=N". The leave line shows the
// rows object as the operation left it.
TraceScope rowsTrace(const NorvexRows& rows, std::string_view sName,
                     std::optional<size_t> column = std::nullopt,
                     SrcPos pos = {__builtin_FILE(), __builtin_LINE()}) {
    const auto what = [sName, column] {
        return column ? Sprintf("%v col=%v", sName, *column) : std::string(sName);
    };
    return TraceScope(
        rows.con().HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] { return Sprintf("> enter %v %v", what(), rows.String()); }, TraceScope::atExit,
        [&rows, what] { return Sprintf("< leave %v %v", what(), rows.String()); }, pos);
}

}  // namespace

bool NorvexRows::IsClosed() const {
    const TraceScope trace = rowsTrace(*this, "IsClosed");
    return m_bClosed;
}

Error NorvexRows::Close(const Context& ctxCaller) {
    const TraceScope trace = rowsTrace(*this, "Rows.Close");
    norvexConnection& c = con();
    if (m_bClosed) return {};
    if (m_paraexportManager) return closeExport(ctxCaller);
    m_bClosed = true;
    if (m_bProcessingBatchRequest) {
        // The batch is over: its response's storage serves the next batch.
        m_abyCurrentParcelHeader = {};
        m_abyRecord = {};
        c.m_keptBatch.keepResponse(std::exchange(m_abyResponse, {}));
        c.m_keptBatch.batchEnded();
    }
    if (!m_bCancelOnClose) return {};
    m_bCancelOnClose = false;
    const std::vector<uint8_t> abyParcel = makeParcel(PCLCANCEL);
    const std::vector<uint8_t> abyMessage =
        makeMessage(c, MESSAGE_CLASS_REQUEST, MESSAGE_KIND_CONTINUE, m_uRequestNumber, {abyParcel});
    if (!c.m_socket) return c.makeDriverError(Error(), "Connection is closed");
    // No request bounds a close: a server that reads the Cancel and never
    // answers is given up at the Logoff's bound, or at the caller's cancel.
    // A request that was cancelled or aborted has had its wait: its Cancel
    // gets the Abort's grace.
    const bool bInterrupted = m_bAbortSent || ctxCaller.done();
    const std::chrono::milliseconds bound =
        bInterrupted ? abortGrace() : std::chrono::milliseconds(c.logoffBound());
    // An ended context would cut the grace before it began.
    const auto [ctx, cancel] =
        (ctxCaller.done() ? Context::background() : ctxCaller).withTimeout(bound);
    // The reply read here may be the request's own, still owed to a
    // send-only request: it keeps to the limit that request announced.
    ExchangeResult r = socketSendAndReceiveContext(c, c.m_socket, ctx, abyMessage, false, false,
                                                   nullptr, announcedResponseLimit());
    const bool bCut = ctx.done();
    cancel();
    if (r.err) {
        if (bCut) alwaysCloseSocket(c, nullptr);
        // The caller's cancel or time-out that ended this wait is what the
        // close reports (530 or 531), the cut read its cause.
        if (bCut && !bInterrupted && ctxCaller.done())
            return c.makeInterruptErrorCausedBy(ctxCaller.err(), false, r.err);
        return r.err;
    }
    if (Error err = processMessageSuccessOrError(c, r.abyResponseMsg, false)) return err;
    if (c.HasDebugLog() && r.abyResponseMsg.size() > MESSAGE_HEADER_LENGTH) {
        Result<std::vector<ByteView>> aParcels =
            getParcelHeadersFromCurrent(ByteView(r.abyResponseMsg).subspan(MESSAGE_HEADER_LENGTH));
        if (aParcels) debugLogParcelHeaders("Rows.Close", *aParcels);
    }
    return {};
}

std::vector<std::string> NorvexRows::Columns() const {
    const TraceScope trace = rowsTrace(*this, "Rows.Columns");
    if (m_options.m_bNoExecute) return {std::string(s_asFakeColumnNames[0])};
    if (isSynthesised()) return {s_asFakeColumnNames.begin(), s_asFakeColumnNames.end()};
    return m_metadata.columnNames();
}

// The column operations answer only for indexes their lists hold: an index
// past them gets empty answers, never a read outside the lists.
std::string NorvexRows::ColumnTypeDatabaseTypeName(size_t iColumn) const {
    const TraceScope trace =
        rowsTrace(*this, "RowsColumnTypeDatabaseTypeName.ColumnTypeDatabaseTypeName", iColumn);
    if (isSynthesised()) {
        return iColumn < FAKE_COLUMN_COUNT ? std::string(s_asFakeColumnTypeNames[iColumn])
                                           : std::string();
    }
    return iColumn < m_metadata.m_aColumnMetadata.size()
               ? m_metadata.m_aColumnMetadata[iColumn].M_sTypeName
               : std::string();
}

std::pair<int64_t, bool> NorvexRows::ColumnTypeLength(size_t iColumn) const {
    const TraceScope trace = rowsTrace(*this, "RowsColumnTypeLength.ColumnTypeLength", iColumn);
    if (isSynthesised()) {
        if (iColumn >= FAKE_COLUMN_COUNT) return {0, false};
        return {s_anFakeColumnLengths[iColumn], s_anFakeColumnHasVarLen[iColumn]};
    }
    if (iColumn >= m_metadata.m_aColumnMetadata.size()) return {0, false};
    const columnMetadata& m = m_metadata.m_aColumnMetadata[iColumn];
    return {int64_t(m.M_uByteCount), m.m_bHasVarLength};
}

std::pair<bool, bool> NorvexRows::ColumnTypeNullable(size_t iColumn) const {
    const TraceScope trace = rowsTrace(*this, "RowsColumnTypeNullable.ColumnTypeNullable", iColumn);
    if (isSynthesised()) return {false, true};
    if (iColumn >= m_metadata.m_aColumnMetadata.size()) return {false, false};
    return {m_metadata.m_aColumnMetadata[iColumn].M_bNullable, true};
}

NorvexRows::precisionScale NorvexRows::ColumnTypePrecisionScale(size_t iColumn) const {
    const TraceScope trace =
        rowsTrace(*this, "RowsColumnTypePrecisionScale.ColumnTypePrecisionScale", iColumn);
    if (isSynthesised() || iColumn >= m_metadata.m_aColumnMetadata.size()) return {};
    const columnMetadata& m = m_metadata.m_aColumnMetadata[iColumn];
    return {m.M_uPrecision, m.M_uScale, m.m_bHasPrecScale};
}

HostKind NorvexRows::ColumnTypeScanType(size_t iColumn) const {
    const TraceScope trace = rowsTrace(*this, "RowsColumnTypeScanType.ColumnTypeScanType", iColumn);
    if (isSynthesised())
        return iColumn < FAKE_COLUMN_COUNT ? s_atFakeColumnScanTypes[iColumn] : T_string;
    return iColumn < m_metadata.m_atColumnScanTypes.size() ? m_metadata.m_atColumnScanTypes[iColumn]
                                                           : T_string;
}

bool NorvexRows::HasNextResultSet() const {
    const TraceScope trace = rowsTrace(*this, "RowsNextResultSet.HasNextResultSet");
    if (m_options.m_bNoExecute || m_bClosed) return false;
    if (m_paraexportManager) {
        const NorvexRows* pControl = m_paraexportManager->Value()->getControlRows();
        return pControl && pControl->HasNextResultSet();
    }
    if (isSynthesised()) return true;
    if (atEnd()) return false;
    return parcelFlavor(m_abyCurrentParcelHeader) != PCLENDREQUEST;
}

Error NorvexRows::consumeCurrentResultSet(const Context& ctx) {
    const TraceScope trace = rowsTrace(*this, "consumeCurrentResultSet");
    int nEndMultipart = 0;
    while (!m_abyCurrentParcelHeader.empty()) {
        const uint16_t uFlavor = parcelFlavor(m_abyCurrentParcelHeader);
        if (uFlavor == PCLRECORD || uFlavor == PCLMULTIPARTRECORD ||
            uFlavor == PCLENDMULTIPARTRECORD) {
            nEndMultipart = uFlavor == PCLENDMULTIPARTRECORD ? nEndMultipart + 1 : 0;
            if (nEndMultipart > MAX_END_MULTIPART_IN_A_ROW) return endMultipartError();
            if (Error err = fetchNextParcel(ctx)) return err;
            continue;
        }
        if (uFlavor == PCLENDSTATEMENT) return fetchNextParcel(ctx);
        return {};
    }
    return {};
}

Result<bool> NorvexRows::NextResultSet(const Context& ctx) {
    const TraceScope trace = rowsTrace(*this, "RowsNextResultSet.NextResultSet");
    // Nothing is continued after a close: the server's spool is gone.
    if (m_bClosed) return false;
    if (isSynthesised()) {
        m_state = resultSetState::Records;
        return true;
    }
    if (m_paraexportManager) return nextExportResultSet(ctx);
    if (Error err = consumeCurrentResultSet(ctx)) return err;
    if (!HasNextResultSet()) return false;
    Result<std::vector<ByteView>> aParcels = getParcelHeadersFromCurrent(m_abyCurrentParcelHeader);
    if (!aParcels)
        return con().makeDriverError(aParcels.error(),
                                     "The Norvex Database sent a malformed response");
    if (Error err = processResponseBundle(ctx, Error(), *aParcels)) return err;
    return true;
}

}  // namespace norvex
