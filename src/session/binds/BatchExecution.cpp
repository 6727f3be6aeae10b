// Array batches: the converted rows cut into segments that each fit one
// request message, executed one after the other, with the failed rows kept
// for NORVEX_GET_ERRORS.
#include <algorithm>
#include <map>
#include <string_view>
#include <utility>

#include "base/Log.h"
#include "base/TraceScope.h"
#include "base/Version.h"
#include "session/binds/BatchValues.h"
#include "session/connection/NorvexConnection.h"
#include "session/results/NorvexRows.h"
#include "wire/DriverErrorCodes.h"
#include "wire/TransactionSemantics.h"

namespace norvex {

Result<uint64_t> NorvexRows::batchDataBudget(const std::vector<bindMetadata>& aBind) const {
    const uint64_t uOverhead =
        composeRequestHead(aBind, true).size() + composeResponseParcel().size();
    if (uOverhead >= m_uRequestLimit) {
        return con().makeDriverError(
            {},
            "A batch request needs %v bytes before its first row, which leaves no room for rows "
            "within the request limit of %v bytes",
            uOverhead, m_uRequestLimit);
    }
    return m_uRequestLimit - uOverhead;
}

Error NorvexRows::batchRowCountError(size_t nRows) const {
    if (nRows <= UINT32_MAX) return {};
    return con().makeDriverError({}, "A batch of %v rows has more rows than a batch can hold",
                                 nRows);
}

Result<std::vector<uint32_t>> NorvexRows::batchSegmentBoundaries(const HostBatch& batch,
                                                                 uint64_t uDataBudget) const {
    if (Error err = batchRowCountError(batch.size())) return err;
    const uint32_t uRowCount = uint32_t(batch.size());
    std::vector<uint32_t> aBoundaries{0};
    batchSegmentCut cut(uDataBudget);
    for (uint32_t i = 0; i < uRowCount; ++i) {
        if (cut.cutsBefore(dataParcelLength(batch[i]))) aBoundaries.push_back(i);
    }
    if (aBoundaries.back() != uRowCount) aBoundaries.push_back(uRowCount);
    return aBoundaries;
}

Error NorvexRows::segmentCutShort(uint32_t uFirstUnknown, uint32_t uSegmentEnd, uint32_t uRowCount,
                                  const Error& err) {
    Error errUnknown = err;
    if (uFirstUnknown <= uSegmentEnd) {
        errUnknown = con().makeDriverError(
            err,
            "The Norvex Database ran rows %v through %v of a batch request, but their statuses "
            "could not be read: whether they were inserted is unknown",
            uFirstUnknown, uSegmentEnd);
    }
    if (uSegmentEnd == uRowCount) return errUnknown;
    // The later rows are listed as not executed; an unknown outcome is in
    // no list, so it is returned also where a failed row's would not be.
    Error errLater = generateBatchErrors(uSegmentEnd + 1, uRowCount, errUnknown);
    return errLater ? errLater : errUnknown;
}

RequestErrors NorvexRows::batchRowErrors(uint32_t uRowCount, Error& errFirst) const {
    RequestErrors::Batch batch;
    batch.sVersion = std::string(G_sVersionNumber.get());
    batch.uSessionNumber = con().m_uSessionNumber;
    batch.uRowCount = uRowCount;
    // Rows refused for one cause share its message.
    std::map<std::string_view, uint32_t> mapMessages;
    // Appends rows uRow to uRow + nRows - 1: the row the server refused
    // (pEntry), or rows not executed.
    const auto add = [&](uint64_t uRow, uint64_t nRows, const batchStatementError* pEntry) {
        RequestErrors::Run run{uint32_t(uRow),
                               uint32_t(nRows),
                               uint32_t(batch.nFailed),
                               0,
                               uint16_t(DRIVER_ERROR_BATCH_STATEMENT_FAILED),
                               true,
                               true};
        if (pEntry) {
            const auto [itMessage, bNew] =
                mapMessages.try_emplace(pEntry->m_sErrorMsg, uint32_t(batch.asMessages.size()));
            if (bNew) batch.asMessages.push_back(pEntry->m_sErrorMsg);
            run.uMessage = itMessage->second;
            run.uErrorCode = pEntry->m_uErrorCode;
            run.bDriver = pEntry->m_uErrorCode == DRIVER_ERROR_BATCH_STATEMENT_FAILED;
            run.bNotExecuted = false;
        }
        batch.aRuns.push_back(run);
        batch.nFailed += size_t(nRows);
    };
    // Each failed row once, in order; a row the server refused is listed
    // with its entry also where a run of rows not executed names it. The
    // runs can overlap.
    std::vector<std::pair<uint32_t, uint32_t>> aNotExecuted = m_aNotExecutedRows;
    std::ranges::sort(aNotExecuted);
    auto it = m_batchStatementErrorMap.lower_bound(1);
    const auto itEnd = m_batchStatementErrorMap.upper_bound(uRowCount);
    const auto refusedBefore = [&](uint64_t uEnd) {
        for (; it != itEnd && it->first < uEnd; ++it) add(it->first, 1, &it->second);
    };
    uint64_t uNext = 1;  // the first row not passed yet
    for (const auto& [uFirst, uLast] : aNotExecuted) {
        const uint64_t uTo = std::min(uLast, uRowCount);
        uint64_t uFrom = std::max<uint64_t>(uFirst, uNext);
        while (uFrom <= uTo) {
            refusedBefore(uFrom);
            if (it != itEnd && it->first == uFrom) {
                add(uFrom++, 1, &it->second);
                ++it;
                continue;
            }
            // Up to the next refused row within the run.
            const uint64_t uStop = it != itEnd && it->first <= uTo ? it->first : uTo + 1;
            add(uFrom, uStop - uFrom, nullptr);
            uFrom = uStop;
        }
        uNext = std::max(uNext, uTo + 1);
    }
    refusedBefore(UINT64_MAX);
    // One error of each kind is made, by the call that makes any such error:
    // its stack lines are every row's of that kind.
    bool bDriverMade = false, bDatabaseMade = false;
    for (const RequestErrors::Run& run : batch.aRuns) {
        const RequestErrors::Row row = run.row(0);
        bool& bMade = row.bDriver ? bDriverMade : bDatabaseMade;
        if (bMade) continue;
        bMade = true;
        const std::string sMessage = RequestErrors::rowCause(batch, row);
        const std::string sRowMessage = RequestErrors::rowMessage(batch, row);
        const Error err = row.bDriver ? con().makeDriverErrorCode(
                                            {}, DRIVER_ERROR_BATCH_STATEMENT_FAILED,
                                            TEXT_DRIVER_ERROR_BATCH_STATEMENT_FAILED, batch.nFailed,
                                            uRowCount, row.uRow, row.uErrorCode, sMessage)
                                      : formatError(ErrorKind::Database, {}, "%v", sRowMessage);
        if (!errFirst) errFirst = err;
        (row.bDriver ? batch.sDriverStack : batch.sDatabaseStack) =
            err.text().substr(sRowMessage.size());
    }
    return RequestErrors(std::move(batch));
}

Error NorvexRows::executeArrayBatch(const Context& ctx, batchSegmentRows& segments) {
    norvexConnection& c = con();
    TraceScope trace(
        c.HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] { return Sprintf("> enter executeArrayBatch %v", String()); }, TraceScope::atExit,
        [&] { return Sprintf("< leave executeArrayBatch %v", String()); });
    const Result<uint64_t> uBudget = batchDataBudget(segments.bind());
    if (Error err = uBudget ? segments.start(*uBudget) : uBudget.error()) {
        // Nothing of this batch ran: no earlier batch's errors stay behind.
        c.m_mapRequestToErrors[m_options.m_sNativeSQL] = {};
        return err;
    }
    const uint32_t uRowCount = uint32_t(segments.rowCount());
    const bool bAnsi = norvex::ansiSemantics(c.m_params, c.configOrEmpty());
    const auto contextError = [&ctx] { return ctx.err(); };

    Error errRequest;
    // The rows that the segments' statements touched: a failed segment
    // touched none, a segment's refused rows are not in its count.
    uint64_t uActivityCount = 0;
    uint32_t uSent = 0;  // the rows of the segments before this one
    for (size_t i = 0;; ++i) {
        // Converted as it is sent: the previous segment's rows go.
        Result<std::optional<batchSegmentRows::segment>> next = segments.next();
        if (!next) {
            // The plan foresees every error of the conversion: nothing
            // should come here. Before the first segment it is the batch's
            // error, as the plan's; after, the later rows did not run.
            if (i == 0) return next.error();
            errRequest = generateBatchErrors(uSent + 1, uRowCount, next.error());
            break;
        }
        if (!*next) break;
        const batchSegmentRows::segment& seg = **next;
        uSent = seg.uEnd;
        m_uBatchSegmentStartRow = seg.uFirst;
        m_uBatchSegmentRowCount = seg.uEnd - seg.uFirst;
        m_uSegmentStatusesRead.reset();
        const Error err =
            executeSQLRequest(ctx, *seg.pValues, segments.bind(),
                              {seg.uComposeFirst, seg.uComposeEnd, nullptr, seg.uDataBytes});
        if (!err) {
            uActivityCount += m_uActivityCount;
            if (m_bAbortSent && seg.uEnd < uRowCount) {
                errRequest =
                    generateBatchErrors(m_options.m_bCommitRequest ? seg.uEnd + 1 : 1, uRowCount,
                                        c.makeInterruptError(contextError(), true));
                break;
            }
            continue;
        }
        const bool bInterrupted = ctx.done();
        // A lost connection runs nothing more, and its open transaction goes
        // with it.
        const bool bLost = c.isClosed();
        // The line names the failing segment by its first row: counting the
        // segments after it would convert their rows.
        if (c.HasDebugLog()) {
            debugLog(Sprintf(
                "Batch request failed while executing segment %v before row %v "
                "(m_bTryParaLoad = %v, isAnsiMode = %v, m_bCommitRequest = %v, wasInterrupted = "
                "%v & m_bAbortSent = %v).",
                i + 1, seg.uFirst + 1, m_options.m_bTryParaLoad, bAnsi, m_options.m_bCommitRequest,
                bInterrupted, m_bAbortSent));
        }
        if ((bAnsi && ((bInterrupted && m_bAbortSent) || bLost)) ||
            (!bAnsi && !m_options.m_bCommitRequest)) {
            // The whole batch's work was undone.
            uActivityCount = 0;
            errRequest = generateBatchErrors(1, uRowCount, err);
            break;
        }
        if (m_uSegmentStatusesRead) {
            // The server ran the segment before its statuses stopped coming:
            // only the rows they named as failed failed, the outcome of the
            // rest of the segment is unknown, and nothing after it ran.
            uActivityCount += m_uActivityCount;
            errRequest =
                segmentCutShort(seg.uFirst + *m_uSegmentStatusesRead + 1, seg.uEnd, uRowCount, err);
            break;
        }
        if (bInterrupted || m_bAbortSent || bLost) {
            if (c.HasDebugLog()) {
                debugLog(Sprintf("Interrupted while processing batch segment starting at row %v",
                                 seg.uFirst + 1));
            }
            errRequest = generateBatchErrors(seg.uFirst + 1, uRowCount, err);
            break;
        }
        errRequest = generateBatchErrors(seg.uFirst + 1, seg.uEnd, err);
    }

    m_uActivityCount = uActivityCount;
    Error errFirstRow;
    RequestErrors errors = batchRowErrors(uRowCount, errFirstRow);
    // Rows that the server refused one by one leave every segment
    // successful; the batch still failed, and says so with its first row.
    if (!errRequest && errFirstRow && !m_options.m_bTryParaLoad) errRequest = errFirstRow;
    c.m_mapRequestToErrors[m_options.m_sNativeSQL] = std::move(errors);
    return errRequest;
}

}  // namespace norvex
