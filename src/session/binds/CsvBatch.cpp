// CSV batches (NORVEX_READ_CSV): the records of an input file, read one
// segment at a time, each segment prepared as a batch of VARCHAR fields and
// inserted with one request.
#include "session/binds/CsvBatch.h"

#include "base/Log.h"
#include "base/TraceScope.h"
#include "session/binds/BindValues.h"
#include "session/connection/NorvexConnection.h"
#include "session/results/NorvexRows.h"
#include "wire/CookedTypes.h"
#include "wire/DriverErrorCodes.h"
#include "wire/TransactionSemantics.h"

namespace norvex {

namespace {

// A width of exactly 65535 columns passes and 65536 fails. The header's MAX_BOUND_VALUES holds the
// same number separately, so changing one leaves the other as it was.
constexpr size_t MAX_BOUND_PARAMETERS = 65535;

// A field's value: the importer makes every field a NorvexValue.
NorvexValue fieldOf(const HostValue& v) {
    // Returns a copy, so a caller that changes the field must store it back into its record.
    // Another kind of host value gives a default NorvexValue.
    return v.kind() == HostKind::Value ? v.value() : NorvexValue();
}

}  // namespace

// Rewrites the records in place and returns one bind metadata per column. The width check is the
// one failure and comes before any field is touched.
Result<std::vector<bindMetadata>> validateImportedFileValues(NorvexRows& rows, statementInfo sip,
                                                             HostBatch& aaRecords) {
    norvexConnection& con = rows.con();
    const bool bTrace = con.HasTraceLog();
    const bool bDebug = con.HasDebugLog();
    TraceScope scope(
        bTrace, LogProduct{LOG_PRODUCT_DRIVER},
        [&] { return Sprintf("> enter validateImportedFileValues %v", rows.String()); },
        TraceScope::atExit,
        [&] { return Sprintf("< leave validateImportedFileValues %v", rows.String()); });
    // The first record sets the column count for the whole segment; an empty segment gives zero
    // columns and empty metadata.
    const size_t n = aaRecords.empty() ? 0 : aaRecords.front().size();
    if (n > MAX_BOUND_PARAMETERS) {
        return con.makeDriverError({}, "Too many bound parameter values: %v", n);
    }
    std::vector<bindMetadata> aBind(n);
    std::vector<escParamDataTypeMetadata> aDeclared(n);
    for (size_t c = 0; c < n; ++c) aDeclared[c] = declaredParameterType(rows, c + 1);

    for (size_t r = 0; r < aaRecords.size(); ++r) {
        HostRow& record = aaRecords[r];
        for (size_t c = 0; c < n && c < record.size(); ++c) {
            NorvexValue v = fieldOf(record[c]);
            // Kept because deferral replaces the type of v; the debug lines below compare the two.
            const uint16_t uOld = v.m_uCookedDataType;
            // The batch's rule: a long field is deferred, and a column that
            // is deferred stays deferred in every later record.
            const uint16_t uAbove = r > 0 ? fieldOf(aaRecords[r - 1][c]).m_uCookedDataType : 0;
            // Taken before the deferral, after which v holds a 4-byte token instead of the text.
            // It only chooses the debug line.
            const bool bLong = needsDeferral(v);
            // With VARCHAR fields of 10, 40000 and 5 bytes in one column, the first stays inline,
            // the second exceeds 32000 and is deferred, and the third is deferred because the
            // field above it was. The first is then converted by the backward loop below.
            if (goesDeferred(uOld, v.m_bPresent, boundValueLength(v), uAbove)) {
                v = deferValue(con, v);
            }
            if (bLong) {
                if (bDebug) {
                    debugLog(
                        Sprintf("validateImportedFileValues: Updating data type: row=%v "
                                "col=%v new uCookedDataType=%v old uCookedDataType=%v",
                                r + 1, c + 1, v.m_uCookedDataType, uOld));
                }
            } else if (v.m_uCookedDataType != uOld) {
                if (bDebug) {
                    debugLog(
                        Sprintf("validateImportedFileValues: Updating data type %v to %v: "
                                "row=%v col=%v new uCookedDataType=%v old uCookedDataType=%v "
                                "new uByteCount %v",
                                uOld, v.m_uCookedDataType, r + 1, c + 1, v.m_uCookedDataType, uOld,
                                boundValueLength(v)));
                }
            }
            // Must be stored before the next record is handled, since that record reads this
            // field's type as uAbove.
            record[c] = HostValue(v);
            if (r > 0 && v.m_uCookedDataType == T_CLOB_AS_DEFERRED &&
                aBind[c].m_uCookedDataType != T_CLOB_AS_DEFERRED) {
                // This field was deferred and the ones before it were not.
                for (size_t rBack = r; rBack-- > 0;) {
                    const NorvexValue vEarlier = fieldOf(aaRecords[rBack][c]);
                    // Such a field already carries a token; deferring it again would register the
                    // token as if it were the text.
                    if (vEarlier.m_uCookedDataType == v.m_uCookedDataType) continue;
                    const NorvexValue vNew = deferEarlierValue(con, vEarlier, v.m_uCookedDataType);
                    if (bDebug) {
                        debugLog(Sprintf(
                            "validateImportedFileValues: Updating %v: row=%v col=%v new "
                            "uCookedDataType=%v old uCookedDataType=%v new uByteCount %v new "
                            "uScale %v",
                            vEarlier.m_bPresent ? "data type" : "null value", rBack + 1, c + 1,
                            vNew.m_uCookedDataType, vEarlier.m_uCookedDataType,
                            boundValueLength(vNew), vNew.Scale()));
                    }
                    // All rows of a column share one bind metadata, so the earlier fields must
                    // take the deferred type too.
                    aaRecords[rBack][c] = HostValue(vNew);
                }
                // The first value folded in sets the type, so the metadata is cleared to let v set
                // the deferred one. Otherwise the column would keep the type taken from the
                // earlier records.
                aBind[c] = bindMetadata{};
            }
            setBindMetadata(rows, sip, v, aBind[c], r, c, aDeclared[c]);
            if (bDebug) {
                debugLog(
                    Sprintf("validateImportedFileValues: iBindRow=%v iParam=%v uCookedDataType=%v",
                            r, c, v.m_uCookedDataType));
            }
        }
    }
    return aBind;
}

// Each pass reads one segment, validates it and sends it, gathering failures in errAll. A failed
// segment does not by itself end the batch; the checks after the request decide whether the next
// one is read. An empty result means that no failure was recorded.
Error NorvexRows::executeCSVBatch(const Context& ctx) {
    norvexConnection& c = con();
    TraceScope trace(
        c.HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] { return Sprintf("> enter executeCSVBatch %v", String()); }, TraceScope::atExit,
        [&] { return Sprintf("< leave executeCSVBatch %v", String()); });
    const uint32_t uMaxSegmentSize = c.m_params.M_uMaxMessageBodySize;
    const bool bAnsi = norvex::ansiSemantics(c.m_params, c.configOrEmpty());
    const auto contextError = [&ctx] { return ctx.err(); };
    const auto batchFailure = [&](const Error& errCause, std::string_view sText, auto... args) {
        return c.makeDriverErrorCode(errCause, DRIVER_ERROR_BATCH_FAILURE, sText, args...);
    };

    Error errAll;
    // File row number, from 1, of the current segment's first record. If a segment ends at row
    // 500, the next starts at 501.
    int64_t nStartRow = 1;
    for (int64_t nSegment = 1;; ++nSegment) {
        batchSegment seg = m_fileImporter->getBatchSegment(uMaxSegmentSize, false);
        if (c.HasDebugLog()) {
            debugLog(
                Sprintf("Reading bind values (%v): maxSegmentSize=%v, nLastRecordProcessed=%v, "
                        "startRow=%v, records returned=%v, readErr=%v",
                        m_options.m_sNativeSQL, uMaxSegmentSize, seg.nLastRecordProcessed,
                        nStartRow, seg.aaBatchRecords.size(), seg.err));
        }
        const int64_t nLast = seg.nLastRecordProcessed;
        // Tested after the read, so an abort is reported here only when there are records still to
        // insert.
        if (m_bAbortSent && !seg.aaBatchRecords.empty()) {
            errAll = batchFailure(c.makeInterruptError(contextError(), true),
                                  TEXT_DRIVER_ERROR_BATCH_FAILURE_ROW_REMAINING, nStartRow);
            break;
        }
        // A read failure ends the batch, and records returned with it are not sent. A parse error
        // goes on, so that the segment's good records are still inserted.
        if (seg.err && !seg.bParseError) {
            errAll = c.makeDriverErrorCode(errAll, DRIVER_ERROR_READ_CSV,
                                           TEXT_DRIVER_ERROR_READ_CSV, seg.err.text());
            break;
        }
        // Stays empty when nothing is sent, which lets the code below tell a failed request from a
        // parse error alone.
        Error errRequest;
        if (seg.aaBatchRecords.empty()) {
            // An empty first segment only means that the first record did not
            // fit beside the header.
            if (!seg.err && nSegment == 1) continue;
            // No records and no error mean the end of the input. With a parse error, control goes
            // on to the reporting below.
            if (!seg.err) break;
        } else {
            Result<std::vector<bindMetadata>> aBind =
                validateImportedFileValues(*this, statementInfoOf(*this), seg.aaBatchRecords);
            if (!aBind) {
                errAll = concatErrors(errAll, "Followed by ", aBind.error());
                break;
            }
            // The whole segment becomes one bound value. Its records are moved out, so nothing
            // below may read seg.aaBatchRecords.
            const std::vector<NamedValue> aBindValues{
                NamedValue{"", 1, HostValue(std::move(seg.aaBatchRecords))}};
            errRequest = executeCSVSegment(ctx, aBindValues, *aBind);
            if (!errRequest && !seg.err) {
                nStartRow = nLast + 1;
                continue;
            }
        }
        if (!errRequest && seg.nFailedRecords == 0) {
            // Only the header failed: every row of the segment was inserted,
            // so the error names none of them.
            errAll = concatErrors(errAll, "Followed by ", seg.err);
            nStartRow = nLast + 1;
            continue;
        }
        // At least one of the two errors is set here; the request's error comes first.
        const Error errCause = concatErrors(errRequest, "Followed by ", seg.err);
        const bool bInterrupted = ctx.done();
        // A lost connection runs nothing more, and its open transaction goes
        // with it.
        const bool bLost = errRequest && c.isClosed();
        // A parse error alone never takes this branch. Under ANSI semantics a failed request takes
        // it only after an interrupt with the abort sent, or on a lost connection; otherwise any
        // failed request does when m_bCommitRequest is false.
        if (errRequest && ((bAnsi && ((bInterrupted && m_bAbortSent) || bLost)) ||
                           (!bAnsi && !m_options.m_bCommitRequest))) {
            errAll =
                concatErrors(errAll, "Followed by ",
                             batchFailure(errCause, TEXT_DRIVER_ERROR_BATCH_FAILURE_ROWS_ENTIRE,
                                          nStartRow, nLast));
            break;
        }
        // Reached when the failure was not reported as covering the entire batch, but no further
        // segment can be sent.
        if (bInterrupted || m_bAbortSent || bLost) {
            errAll =
                concatErrors(errAll, "Followed by ",
                             batchFailure(errCause, TEXT_DRIVER_ERROR_BATCH_FAILURE_ROWS_REMAINING,
                                          nStartRow, nLast));
            break;
        }
        // The batch goes on after this failure, so the message covers only rows nStartRow to
        // nLast.
        errAll =
            concatErrors(errAll, "Followed by ",
                         batchFailure(errCause,
                                      errRequest ? TEXT_DRIVER_ERROR_BATCH_FAILURE_NONE_INSERTED
                                                 : TEXT_DRIVER_ERROR_BATCH_FAILURE_FILE_ROWS,
                                      nStartRow, nLast));
        nStartRow = nLast + 1;
    }
    return errAll;
}

// Expects the segment's batch as the first bound value. A failure to compute the budget or the
// boundaries returns before any request is sent.
Error NorvexRows::executeCSVSegment(const Context& ctx, const std::vector<NamedValue>& aBindValues,
                                    const std::vector<bindMetadata>& aBind) {
    // The importer counts only field bytes; with the request's other
    // parcels a segment may still not fit one message, and is then cut.
    const Result<uint64_t> uBudget = batchDataBudget(aBind);
    if (!uBudget) return uBudget.error();
    const Result<std::vector<uint32_t>> aBoundaries =
        batchSegmentBoundaries(aBindValues.front().Value.batch(), *uBudget);
    if (!aBoundaries) return aBoundaries.error();
    // Neighbouring boundaries delimit one request: 0, 300, 500 gives two, for 0 to 300 and 300 to
    // 500. Writing i + 1 on the left avoids unsigned wraparound if the list is empty.
    for (size_t i = 0; i + 1 < aBoundaries->size(); ++i) {
        // Every piece uses the same values and metadata, only the row range differs. The first
        // error stops the loop, after earlier pieces have already been executed.
        if (Error err = executeSQLRequest(ctx, aBindValues, aBind,
                                          {(*aBoundaries)[i], (*aBoundaries)[i + 1]})) {
            return err;
        }
    }
    return {};
}

}  // namespace norvex
