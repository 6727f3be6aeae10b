// Handing out the rows of the current result set: the synthesised row, then
// records decoded column by column, multipart records joined, bundles
// continued from the server when used up, and the end of each result set at
// its end-of-statement or end-of-request parcel.
#include "base/Log.h"
#include "base/TraceScope.h"
#include "session/connection/NorvexConnection.h"
#include "session/results/NorvexRows.h"
#include "session/results/RecordRow.h"
#include "wire/CookedTypes.h"
#include "wire/NameTables.h"

namespace norvex {

namespace {

constexpr uint16_t WARNING_NO_ROWS_3514 = 3514;
constexpr uint16_t WARNING_NO_ROWS_3747 = 3747;
// A record of up to this many bytes is not held against its columns' bound
// when it arrives whole: it takes no memory beyond its response bundle, and
// decoding it checks each column's bytes.
constexpr size_t RECORD_BOUND_CHECKED_FROM = 0xFFFF;

}  // namespace

void NorvexRows::fillSynthesisedRow(std::vector<HostValue>& dest) {
    dest.assign(m_options.m_bNoExecute ? 1 : 9, HostValue());
    dest[0] = HostValue(m_options.m_sNativeSQL);
    if (!m_options.m_bNoExecute) {
        dest[1] = HostValue(int32_t(m_uRequestNumber));
        dest[2] = HostValue(int32_t(m_uStatementNumber));
        dest[3] = HostValue(int16_t(m_uActivityType));
        dest[4] = HostValue(int64_t(m_uActivityCount));
        dest[5] = HostValue(int32_t(m_uWarningCode));
        dest[6] = HostValue(m_sWarningMsg);
        dest[7] = HostValue(marshalColumnMetadata(m_metadata.m_aColumnMetadata));
        dest[8] = HostValue(marshalColumnMetadata(m_metadata.m_aParamMetadata));
    }
    m_state = resultSetState::SynthesisedRowGiven;
}

bool NorvexRows::atEnd() const {
    return m_abyCurrentParcelHeader.empty() || m_uWarningCode == WARNING_NO_ROWS_3514 ||
           m_uWarningCode == WARNING_NO_ROWS_3747;
}

Result<NorvexRows::rowKind> NorvexRows::nextRecord(const Context& ctx) {
    // A closed result set (by its caller, a cancel or a driver error) has no
    // further rows: what is left of its response is not read.
    if (m_bClosed) return rowKind::End;
    if (m_paraexportManager) return nextExportRecord(ctx);
    switch (m_state) {
        case resultSetState::SynthesisedRowDue:
            return rowKind::Synthesised;
        case resultSetState::SynthesisedRowGiven:
            return rowKind::End;
        case resultSetState::Records:
            break;
    }
    return nextResponseRecord(ctx);
}

Result<NorvexRows::rowKind> NorvexRows::nextResponseRecord(const Context& ctx) {
    norvexConnection& c = con();
    m_abyRecord = {};
    if (m_bClosed || atEnd()) return rowKind::End;
    int nEndMultipart = 0;
    for (;;) {
        const uint16_t uFlavor = parcelFlavor(m_abyCurrentParcelHeader);
        switch (uFlavor) {
            case PCLENDMULTIPARTRECORD:
                // Replies of nothing but these would continue the request forever.
                if (++nEndMultipart > MAX_END_MULTIPART_IN_A_ROW) return endMultipartError();
                if (Error err = fetchNextParcel(ctx)) return err;
                continue;
            case PCLENDREQUEST:
                if (c.HasDebugLog()) {
                    debugLog("Rows.Next: got PCLENDREQUEST after consumed messagesResultSet");
                }
                return rowKind::End;
            case PCLSTMTSTATUS:
                if (c.HasDebugLog()) {
                    debugLog(
                        Sprintf("Rows.Next: remain positioned at PCLSTMTSTATUS and report end of "
                                "data %v",
                                String()));
                }
                return rowKind::End;
            case PCLENDSTATEMENT:
                if (c.HasDebugLog()) {
                    debugLog(
                        Sprintf("Rows.Next: positioned at PCLENDSTATEMENT, report end of data %v",
                                String()));
                }
                if (peekNextCookedParcelFlavor(m_abyCurrentParcelHeader) == PCLENDREQUEST) {
                    if (c.HasDebugLog()) {
                        debugLog(
                            "Rows.Next: consuming final PCLENDSTATEMENT and advancing to "
                            "PCLENDREQUEST");
                    }
                    if (Error err = fetchNextParcel(ctx)) return err;
                } else if (c.HasDebugLog()) {
                    debugLog(
                        "Rows.Next: remain positioned at PCLENDSTATEMENT because another "
                        "statement bundle follows");
                }
                return rowKind::End;
            case PCLRECORD:
            case PCLMULTIPARTRECORD: {
                // The body is copied first: continuing the request replaces the
                // response that the current position points into.
                const uint32_t uLength = soundParcelLength(m_abyCurrentParcelHeader);
                if (uLength == 0) return malformedRecord();
                const ByteView body = soundParcelBody(m_abyCurrentParcelHeader, uLength);
                if (body.size() > RECORD_BOUND_CHECKED_FROM) {
                    const uint64_t uBound = recordByteBound(m_metadata.m_aColumnMetadata);
                    if (body.size() > uBound) return recordTooLong(uBound);
                }
                // A record followed in its bundle by a parcel that continues
                // nothing is read where it lies: moving on sends no Continue,
                // so the bundle stays until the next call.
                if (uLength < m_abyCurrentParcelHeader.size() &&
                    parcelFlavor(m_abyCurrentParcelHeader.subspan(uLength)) != PCLMULTIPARTRECORD) {
                    m_abyRecord = body;
                    if (Error err = fetchNextParcel(ctx)) return err;
                    return rowKind::Record;
                }
                // Joined from pieces, the record grows as they arrive, up to
                // what its columns allow.
                if (const size_t iColumn = columnDeclaredTooLong(m_metadata.m_aColumnMetadata)) {
                    return c.makeDriverError(
                        Error(),
                        "The Norvex Database declared column %v of %v bytes, more than the %v "
                        "bytes a column can hold",
                        iColumn, m_metadata.m_aColumnMetadata[iColumn - 1].M_uByteCount,
                        MAX_DECLARED_COLUMN_BYTES);
                }
                m_abyRow.assign(body.begin(), body.end());
                if (Error err = fetchNextParcel(ctx)) return err;
                const uint64_t uBound = recordByteBound(m_metadata.m_aColumnMetadata);
                while (parcelFlavor(m_abyCurrentParcelHeader) == PCLMULTIPARTRECORD) {
                    const uint32_t uMore = soundParcelLength(m_abyCurrentParcelHeader);
                    if (uMore == 0) return malformedRecord();
                    const ByteView more = soundParcelBody(m_abyCurrentParcelHeader, uMore);
                    if (m_abyRow.size() + more.size() > uBound) {
                        m_abyRow.clear();
                        m_abyRow.shrink_to_fit();
                        return recordTooLong(uBound);
                    }
                    m_abyRow.insert(m_abyRow.end(), more.begin(), more.end());
                    if (Error err = fetchNextParcel(ctx)) return err;
                }
                m_abyRecord = m_abyRow;
                return rowKind::Record;
            }
            default:
                return c.makeDriverError(
                    Error(), "The Norvex Database provided unexpected data parcel %v %v",
                    flavorName(uFlavor), uFlavor);
        }
    }
}

Error NorvexRows::malformedRecord() const {
    return con().makeDriverError(readParcelHeader(m_abyCurrentParcelHeader).error(),
                                 "The Norvex Database sent a malformed record");
}

Error NorvexRows::recordTooLong(uint64_t uBound) const {
    return con().makeDriverError(
        Error(), "The Norvex Database sent a record of more than %v bytes, which its columns allow",
        uBound);
}

Error NorvexRows::endMultipartError() const {
    return con().makeDriverError(Error(),
                                 "The Norvex Database sent more than %v end-of-multipart-record "
                                 "parcels in a row without a record",
                                 MAX_END_MULTIPART_IN_A_ROW);
}

Result<bool> NorvexRows::Next(const Context& ctx, std::vector<HostValue>& dest) {
    return nextRow(ctx, dest, false);
}

Result<bool> NorvexRows::nextRow(const Context& ctx, std::vector<HostValue>& dest,
                                 bool bResponseOnly) {
    norvexConnection& c = con();
    TraceScope trace(c.HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER},
                     [&] { return Sprintf("> enter Rows.Next %v", String()); });
    const auto leave = [&](Result<bool> r) {
        return trace.leave(std::move(r), [&](const Result<bool>& res) {
            return Sprintf("< leave Rows.Next %v err=%v", String(), res ? Error() : res.error());
        });
    };
    if (m_paraexportManager) return leave(nextExportRow(ctx, dest));
    Result<rowKind> kind = bResponseOnly ? nextResponseRecord(ctx) : nextRecord(ctx);
    if (!kind) return leave(kind.error());
    if (*kind == rowKind::End) return leave(false);
    if (*kind == rowKind::Synthesised) {
        fillSynthesisedRow(dest);
        return leave(true);
    }
    if (Error err = decodeRecordRow(m_metadata.m_aColumnMetadata, SharedBytes::copyOf(m_abyRecord),
                                    typedCells(), c.HasDebugLog(), dest)) {
        return leave(c.makeDriverError(Error(), "%v", err.message()));
    }
    // Binary values cannot go into a CSV file.
    if (m_options.m_nFileExporterType == CSV_FILE_TYPE) {
        for (size_t i = 0; i < m_metadata.m_aColumnMetadata.size() && i < dest.size(); ++i) {
            const columnMetadata& m = m_metadata.m_aColumnMetadata[i];
            const uint16_t t = m.M_uCookedDataType;
            const bool bBinary = t == T_BYTE || t == T_BLOB_AS_INLINE ||
                                 (m_fileExporter && (t == T_BLOB_AS_LOCATOR || t == T_VARBYTE ||
                                                     t == T_LONG_VARBYTE));
            if (!bBinary || dest[i].kind() == HostKind::Null) continue;
            return leave(c.makeDriverErrorCode(
                Error(), 546,
                "Cannot export result set to file %v because a data type of %v (%v) in column %v "
                "of "
                "the selected table %v.%v is not supported for CSV exports.",
                m_options.m_sExportPathName, m.M_sTypeName, t, i + 1, m.M_sDatabaseName,
                m.M_sObjectName));
        }
    }
    return leave(true);
}

}  // namespace norvex
