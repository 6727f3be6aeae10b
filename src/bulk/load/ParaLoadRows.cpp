// The data path of a load: one request's rows checked, numbered and dealt
// round robin over the load sessions, each session's converted piece by
// piece while the server works on the pieces sent before, what did
// not fit resent, the accepted rows counted and the rejected ones looked up
// in error table 1.
#include <algorithm>

#include "base/TraceScope.h"
#include "bulk/load/ParaLoadManager.h"
#include "session/binds/BatchValues.h"
#include "session/binds/BindValues.h"
#include "session/connection/NorvexConnection.h"
#include "session/results/NorvexRows.h"
#include "session/values/BoundBatch.h"
#include "wire/CookedTypes.h"
#include "wire/DriverErrorCodes.h"
#include "wire/RowsDescription.h"

namespace norvex {

namespace {

// A load's rows go on its sessions, described as rowsDescriptionOf says for
// a load session (the application's request sends StatementInfo, or the
// load is refused).
constexpr statementInfo LOAD_ROWS_SIP =
    statementInfoFor(rowsDescriptionOf(SessionRole::Load, true));

}  // namespace

std::string bindText(const bindMetadata& b) {
    return Sprintf("{%v %v %v %v %v %v %v}", b.m_uCookedDataType, b.m_uNullableDataType,
                   b.m_uByteCount, b.m_uPrecision, b.m_uScale, b.m_uIntervalDigits,
                   b.m_uServerDataType);
}

std::string cut50(const std::string& s) { return s.size() > 50 ? s.substr(0, 50) : s; }

std::string distributeLeaveText(std::string_view sFunction, const std::string& sTableName,
                                size_t nActual, const std::vector<size_t>& anRows) {
    size_t nUsed = 0;
    std::string sCounts = "[";
    for (size_t i = 0; i < anRows.size(); ++i) {
        nUsed += anRows[i] > 0;
        sCounts += (i ? " " : "") + std::to_string(anRows[i]);
    }
    sCounts += "]";
    return Sprintf(
        "< leave %v m_sTableName=%v numActualBoundParameterValues=%v numParaloadConsToBeUsed=%v "
        "numRowsInParaLoadCon=%v",
        sFunction, sTableName, nActual, nUsed, sCounts);
}

paraLoadManagerBase::LoadDeal paraLoadManagerBase::dealRows(HostValue batch, size_t count,
                                                            size_t nSessions, size_t uCursor,
                                                            bool bNumbered,
                                                            uint32_t uFirstRowNumber,
                                                            std::vector<size_t>& anRows) {
    LoadDeal deal;
    deal.batch = std::move(batch);
    deal.aShares.resize(nSessions);
    anRows.assign(nSessions, 0);
    for (size_t s = 0; s < nSessions; ++s) {
        // The session's first row: the cursor's session takes row 0.
        const size_t uFirst = (s + nSessions - uCursor % nSessions) % nSessions;
        if (uFirst >= count) continue;
        loadRowsPiece& p = deal.aShares[s].rows;
        p.uFirst = uFirst;
        p.uStride = nSessions;
        p.uCount = (count - uFirst - 1) / nSessions + 1;
        p.bNumbered = bNumbered;
        p.uFirstRowNumber = uint32_t(uFirstRowNumber + uFirst);
        anRows[s] = p.uCount;
    }
    return deal;
}

Error paraLoadManagerBase::metadataStep(bool& bGiveUp, bool bUsingStep) {
    bGiveUp = false;
    if (m_aLoadBind.empty()) {
        m_aLoadBind = m_aBindMetadata;
        if (!bUsingStep) return {};
        Result<std::string> sUsing = getUsingInsertValues();
        if (!sUsing) {
            bGiveUp = true;
            return concatErrors(sUsing.error(), "Followed by ", closeParaLoad());
        }
        m_sUsingInsertValues = *sUsing;
        if (!m_asWarningsAtTypeCast.empty()) {
            m_asWarnings.insert(m_asWarnings.end(), m_asWarningsAtTypeCast.begin(),
                                m_asWarningsAtTypeCast.end());
            bGiveUp = true;
            return closeParaLoad();
        }
        return {};
    }
    const std::vector<bindMetadata>& aFixed = m_aLoadBind;
    for (size_t i = 0; i < aFixed.size() && i < m_aBindMetadata.size(); ++i) {
        const uint16_t uNow = m_aBindMetadata[i].m_uCookedDataType;
        const uint16_t uFixed = aFixed[i].m_uCookedDataType;
        if (uNow != uFixed) {
            return m_controlSession->con().makeDriverErrorCode(
                {}, DRIVER_ERROR_PARAM_TYPE, TEXT_DRIVER_ERROR_PARAM_TYPE, i + 1,
                dataTypeName(uNow), uNow, dataTypeName(uFixed), uFixed);
        }
    }
    return {};
}

void paraLoadManagerBase::debugValue(int64_t nCursor, const char* sList, size_t iEntry,
                                     size_t iValue, const HostValue& v) const {
    const std::string sMeta =
        iValue < m_aBindMetadata.size()
            ? Sprintf("m_aBindMetadata[%v]=%v", iValue, bindText(m_aBindMetadata[iValue]))
            : std::string("appended RowNumber");
    const std::string sText = v.toString();
    debugLog(
        Sprintf("ParaLoadManager.distributeRows m_sTableName=%v m_nParaLoadConIndex=%v %v "
                "%v%v %v[%v][%v]=%v%v (len=%v)",
                m_sTableName, nCursor, sMeta, v.kindName(), getNorvexValueTypeName(v), sList,
                iEntry, iValue, "NamedValue", cut50(sText), sText.size()));
}

void paraLoadManagerBase::debugRow(size_t uSession, size_t uEntry, const HostRow& row,
                                   uint32_t uRowNumber) const {
    for (size_t k = 0; k < row.size(); ++k)
        debugValue(int64_t(uSession), "aaBatchValuesInternal", uEntry, k, row[k]);
    debugValue(int64_t(uSession), "aaBatchValuesInternal", uEntry, row.size(),
               loadRowNumberValue(uRowNumber));
}

void paraLoadManagerBase::debugConverted(const SessionShare& share, size_t uSession,
                                         size_t nMore) const {
    if (!debug()) return;
    const loadRowsPiece& rest = share.rows;
    for (size_t k = 0; k < nMore; ++k) {
        // A session's rows are every uStride-th of the call's: the row's
        // entry among its session's is its row over the stride.
        const size_t uRow = rest.uFirst + k * rest.uStride;
        debugRow(uSession, uRow / rest.uStride, share.converted[share.nConverted + k],
                 uint32_t(rest.uFirstRowNumber + k * rest.uStride));
    }
}

TraceScope paraLoadManagerBase::openDeal(std::string sEnterValues, const size_t& nActual,
                                         const std::vector<size_t>& anRows, SrcPos pos) {
    // A cursor left beyond fewer sessions (after an abort replaced them)
    // starts again at the first.
    if (m_nParaLoadConIndex < 0 || size_t(m_nParaLoadConIndex) >= m_paraloadCon.size())
        m_nParaLoadConIndex = 0;
    return TraceScope(
        trace(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] {
            return Sprintf("> enter %v m_sTableName=%v %v", dealerName(), m_sTableName,
                           sEnterValues);
        },
        TraceScope::atExit,
        [this, &nActual, &anRows] {
            return distributeLeaveText(dealerName(), m_sTableName, nActual, anRows);
        },
        pos);
}

void paraLoadManagerBase::debugBindMetadata() const {
    if (!debug()) return;
    for (size_t i = 0; i < m_aBindMetadata.size(); ++i) {
        debugLog(Sprintf("%v m_sTableName=%v m_aBindMetadata[%v]=%v", dealerName(), m_sTableName, i,
                         bindText(m_aBindMetadata[i])));
    }
}

std::string paraLoadManagerBase::dealerName() const {
    return std::string(traceName()) + ".distributeRows";
}

Result<paraLoadManagerBase::LoadDeal> paraLoadManagerBase::distributeRows(
    std::vector<NamedValue> aBindValues, uint64_t numRowsToSend, uint64_t uFirstRowNumber,
    const Context& ctx) {
    const size_t nSessions = m_paraloadCon.size();
    const size_t nExpected = m_preparedRows->metadata().m_aParamMetadata.size();
    std::vector<size_t> anRows(nSessions, 0);
    size_t nActual = 0;
    const TraceScope scope = openDeal(
        trace() ? Sprintf("m_bBatchInsert=%v numExpectedBoundParameterValues=%v "
                          "len(m_paraloadCon)=%v numRowsToSend=%v uFirstRowNumber=%v",
                          m_bBatchInsert, nExpected, nSessions, numRowsToSend, uFirstRowNumber)
                : std::string(),
        nActual, anRows);
    const auto none = [&] {
        LoadDeal deal;
        deal.aShares.resize(nSessions);
        return deal;
    };
    // A batch's rows are all checked here, before any is sent: a bad value
    // fails the call with nothing of it loaded. They are converted piece by
    // piece as they are sent, whatever they hold.
    std::shared_ptr<const batchPlan> plan;
    if (m_bBatchInsert) {
        Result<batchPlan> p = planBatchValues(*m_preparedRows, LOAD_ROWS_SIP, aBindValues, ctx);
        if (!p) return p.error();
        m_aBindMetadata = p->aBind;
        plan = std::make_shared<const batchPlan>(std::move(*p));
    } else {
        Result<std::vector<bindMetadata>> aBind =
            validateBindValues(*m_preparedRows, LOAD_ROWS_SIP, aBindValues);
        if (!aBind) return aBind.error();
        m_aBindMetadata = std::move(*aBind);
    }
    debugBindMetadata();
    if (!m_bBatchInsert) {
        nActual = aBindValues.size();
        if (nActual != nExpected) {
            return m_controlSession->con().makeDriverErrorCode(
                {}, DRIVER_ERROR_PARAM_COUNT, TEXT_DRIVER_ERROR_PARAM_COUNT, nActual, nExpected);
        }
        bool bGiveUp = false;
        if (Error err = metadataStep(bGiveUp); err || bGiveUp) {
            if (err) return err;
            return none();
        }
        std::vector<NamedValue> aRow = aBindValues;
        ++m_nCurrentRowNumber;
        aRow.push_back(NamedValue{"", int64_t(aRow.size() + 1),
                                  loadRowNumberValue(uint32_t(m_nCurrentRowNumber))});
        if (debug()) {
            for (size_t k = 0; k < aRow.size(); ++k) {
                debugValue(m_nParaLoadConIndex, "aBindValuesInternal", size_t(m_nParaLoadConIndex),
                           k, aRow[k].Value);
            }
        }
        LoadDeal deal = none();
        deal.aShares[size_t(m_nParaLoadConIndex)].oneRow = std::move(aRow);
        ++anRows[size_t(m_nParaLoadConIndex)];
        m_nParaLoadConIndex = (m_nParaLoadConIndex + 1) % int64_t(nSessions);
        return deal;
    }

    // Every row has the first row's count of values (the check saw to
    // that); the rows are dealt where they lie, and each session's request
    // appends their row numbers as it is composed.
    const HostValue& converted = aBindValues.front().Value;
    // Only the count and the first row: rows read on demand stay unread.
    const size_t nRows = converted.batchSize();
    {
        batchRowReader first(converted, 0, 1);
        const rowValues* pFirst = nullptr;
        if (Error err = first.next(pFirst)) return err;
        nActual = pFirst->size();
    }
    if (nActual != nExpected) {
        return m_controlSession->con().makeDriverErrorCode(
            {}, DRIVER_ERROR_BATCHED_ROW_PARAM_COUNT, TEXT_DRIVER_ERROR_BATCHED_ROW_PARAM_COUNT, 1,
            nActual, nExpected);
    }
    bool bGiveUp = false;
    if (Error err = metadataStep(bGiveUp); err || bGiveUp) {
        if (err) return err;
        return none();
    }
    const size_t uCursor = size_t(m_nParaLoadConIndex);
    const uint32_t uFirstNumber = uint32_t(m_nCurrentRowNumber) + 1;
    m_nCurrentRowNumber = int32_t(uint32_t(m_nCurrentRowNumber) + uint32_t(nRows));
    m_nParaLoadConIndex = int64_t((uCursor + nRows) % nSessions);
    LoadDeal deal = dealRows(converted, nRows, nSessions, uCursor, true, uFirstNumber, anRows);
    deal.plan = std::move(plan);
    return deal;
}

size_t paraLoadManagerBase::rowsToConvert(const LoadDeal& deal, const SessionShare& share) {
    if (!deal.plan || share.oneRow) return 0;
    return std::min(share.rows.uCount,
                    share.nPieceRows - std::min(share.nPieceRows, share.nConverted));
}

void paraLoadManagerBase::rowsSent(loadRowsPiece& rest, size_t n) {
    rest.uFirst += n * rest.uStride;
    rest.uFirstRowNumber = uint32_t(rest.uFirstRowNumber + n * rest.uStride);
    rest.uCount -= n;
}

void paraLoadManagerBase::rowsConverted(SessionShare& share, size_t nMore) {
    share.nConverted += nMore;
    rowsSent(share.rows, nMore);
}

Error paraLoadManagerBase::convertAhead(LoadDeal& deal, size_t i) {
    SessionShare& share = deal.aShares[i];
    const size_t nMore = rowsToConvert(deal, share);
    if (nMore == 0) return {};
    if (share.nConverted == 0) share.uConvertedNumber = share.rows.uFirstRowNumber;
    if (Error err = convertBatchPiece(*m_preparedRows, LOAD_ROWS_SIP, deal.batch, *deal.plan,
                                      share.rows.uFirst, share.rows.uStride, nMore, share.converted,
                                      share.nConverted)) {
        return err;
    }
    debugConverted(share, i, nMore);
    rowsConverted(share, nMore);
    return {};
}

Error paraLoadManagerBase::convertAllAhead(LoadDeal& deal, const std::vector<bool>& abSent) {
    std::vector<batchPieceWant> wants;
    std::vector<size_t> anMore(deal.aShares.size(), 0);
    size_t uStride = 1;
    for (size_t i = 0; i < abSent.size(); ++i) {
        SessionShare& share = deal.aShares[i];
        if (!abSent[i] || (anMore[i] = rowsToConvert(deal, share)) == 0) continue;
        if (share.nConverted == 0) share.uConvertedNumber = share.rows.uFirstRowNumber;
        wants.push_back({share.rows.uFirst, anMore[i], &share.converted, share.nConverted});
        uStride = share.rows.uStride;
    }
    if (wants.empty()) return {};
    if (Error err = convertBatchPieces(*m_preparedRows, LOAD_ROWS_SIP, deal.batch, *deal.plan,
                                       uStride, wants))
        return err;
    for (size_t i = 0; i < anMore.size(); ++i) {
        if (anMore[i] == 0) continue;
        debugConverted(deal.aShares[i], i, anMore[i]);
        rowsConverted(deal.aShares[i], anMore[i]);
    }
    return {};
}

Error paraLoadManagerBase::sendNext(LoadDeal& deal, size_t i, const Context& ctx) {
    SessionShare& share = deal.aShares[i];
    BulkSession& session = *m_paraloadCon[i];
    // A one-row entry is sent whole, once: a piece of one row that holds
    // its number.
    if (share.oneRow) {
        HostRow row;
        for (NamedValue& v : *share.oneRow) row.push_back(std::move(v.Value));
        share.oneRow.reset();
        loadRowsPiece one{0, 1, 1, false, 0, 0, &m_aLoadBind};
        return session.sendPiece(ctx, HostValue(HostBatch{std::move(row)}), one).error();
    }
    if (!deal.plan) {
        loadRowsPiece rows = share.rows;
        rows.pBind = &m_aLoadBind;
        Result<size_t> nTaken = session.sendPiece(ctx, deal.batch, rows);
        if (!nTaken) return nTaken.error();
        // What did not fit goes first in the next request.
        rowsSent(share.rows, std::min(*nTaken, share.rows.uCount));
        return {};
    }
    if (Error err = convertAhead(deal, i)) return err;
    const size_t uStride = share.rows.uStride;
    const size_t nPiece = std::min(share.nConverted, share.nPieceRows);
    const loadRowsPiece piece{
        0, 1, nPiece, share.rows.bNumbered, share.uConvertedNumber, uStride, &m_aLoadBind};
    // The rows travel as a batch value for the request and come back, their
    // storage reused for the next piece: once sent, nothing reads them.
    HostValue rows(std::move(share.converted));
    Result<size_t> nTaken = session.sendPiece(ctx, rows, piece);
    if (HostBatch* p = rows.soleBatch())
        share.converted = std::exchange(*p, HostBatch());
    else
        share.converted = rows.batch();
    if (!nTaken) return nTaken.error();
    // The rows sent go behind those still to send, whose storage the next
    // piece's rows take; the rows that did not fit stay first, converted.
    const size_t nSent = std::min(*nTaken, nPiece);
    HostBatch& c = share.converted;
    std::rotate(c.begin(), c.begin() + ptrdiff_t(nSent), c.begin() + ptrdiff_t(share.nConverted));
    share.nConverted -= nSent;
    share.uConvertedNumber = uint32_t(share.uConvertedNumber + nSent * uStride);
    // The next piece is what one request took, and grows while requests take
    // it whole.
    share.nPieceRows = nSent < nPiece ? nSent : std::min(MAX_PIECE_ROWS, share.nPieceRows * 2);
    return {};
}

bool paraLoadManagerBase::hasRows(const SessionShare& share) {
    return share.oneRow.has_value() || share.rows.uCount > 0 || share.nConverted > 0;
}

Error paraLoadManagerBase::exchangeCycles(LoadDeal deal, uint64_t& numRowsSent,
                                          const Context& ctx) {
    const size_t n = std::min(m_paraloadCon.size(), deal.aShares.size());
    // Reads and drops the responses still owed by sessions [uFrom, uTo) that
    // were sent to, so that no later request reads one as its answer. When
    // that fails the load sessions cannot be trusted: they are dropped, and
    // the control session stays, so that the load can still be rolled back
    // (from fresh sessions) or committed.
    std::vector<bool> abSent(n, false);
    const auto drain = [&](Error err, size_t uFrom, size_t uTo) {
        // After an ended context the caller drops the sessions.
        if (ctx.done()) return err;
        Error errDrain;
        for (size_t i = uFrom; i < uTo; ++i) {
            if (!abSent[i]) continue;
            errDrain =
                concatErrors(errDrain, "Followed by ", m_paraloadCon[i]->receiveOnly(ctx).error());
        }
        err = concatErrors(err, "Followed by ", errDrain);
        if (errDrain && !ctx.done()) abandonSessions(true);
        return err;
    };
    for (size_t i = 0; i < n; ++i) abSent[i] = hasRows(deal.aShares[i]);
    // The converted rows live in the row storage that the connection keeps
    // for its batches, and go back to it: a steady stream of loads writes
    // into memory touched before rather than into fresh pages.
    keptRows& kept = m_preparedRows->con().m_keptBatch.rows();
    if (deal.plan) {
        for (size_t i = 0; i < n; ++i)
            if (abSent[i]) deal.aShares[i].converted = kept.take(deal.aShares[i].nPieceRows);
    }
    struct giveBack {
        keptRows& kept;
        LoadDeal& deal;
        ~giveBack() {
            for (SessionShare& share : deal.aShares) kept.give(std::move(share.converted));
        }
    } const storage{kept, deal};
    for (;;) {
        // A cancel or the deadline is honoured between cycles: no further
        // rows are sent.
        if (ctx.done()) return m_appCon->makeInterruptError(ctx.err(), false);
        for (size_t i = 0; i < n; ++i) {
            if (!abSent[i]) continue;
            if (Error err = sendNext(deal, i, ctx)) return drain(err, 0, i);
        }
        // While the server works on those requests, every session's
        // following piece is converted.
        if (Error err = convertAllAhead(deal, abSent)) return drain(err, 0, n);
        bool bAny = false;
        for (size_t i = 0; i < n; ++i) {
            if (!abSent[i]) continue;
            BulkExecResult r = m_paraloadCon[i]->receiveOnly(ctx);
            if (!r) return drain(r.error(), i + 1, n);
            numRowsSent += *r;
            abSent[i] = hasRows(deal.aShares[i]);
            bAny = bAny || abSent[i];
        }
        if (!bAny) return {};
    }
}

// The end of one insert call: rows the sessions did not accept are looked up
// in error table 1, the counts move on, and an auto-commit connection ends
// the load.
Error paraLoadManagerBase::finishInsert(uint64_t numRowsToSend, uint64_t numRowsSent,
                                        uint64_t uFirstRowNumber, uint64_t& activityCount,
                                        const Context& ctx) {
    Error err;
    if (numRowsSent != numRowsToSend && m_appRows->m_options.m_bManageErrorTables) {
        err = verifyParaLoadErrorTable1RowCount(numRowsToSend - numRowsSent, uFirstRowNumber, ctx);
        if (!err)
            err = selectParaLoadErrorTable1Rows(numRowsToSend, numRowsSent, uFirstRowNumber, ctx);
    }
    m_uNumTotalRowsSent += numRowsSent;
    activityCount = numRowsSent;
    if (m_appCon->m_bAutoCommit) {
        m_bAlreadyAutoCommitted = true;
        m_uRowsLoaded.reset();
        if (Error errEnd = endParaLoad(ctx)) err = concatErrors(err, "Followed by ", errEnd);
        // The load ended with this call: what it stored is the count, not
        // what the sessions accepted (duplicates go when the load ends).
        if (m_uRowsLoaded) activityCount = *m_uRowsLoaded;
    }
    return err;
}

Error paraLoadManagerBase::executeInsert(uint64_t& activityCount,
                                         const std::vector<NamedValue>& aBindValues,
                                         const Context& ctx) {
    uint64_t numRowsToSend = 0, uFirstRowNumber = 0, numRowsSent = 0;
    const TraceScope scope = insertTrace(numRowsToSend, uFirstRowNumber, numRowsSent);
    if (m_appCon->m_bAutoCommit) m_bSaveErrorsWarnings = true;
    if (aBindValues.empty()) {
        return m_appCon->makeDriverErrorCode({}, DRIVER_ERROR_NO_BOUND_VALUES,
                                             TEXT_DRIVER_ERROR_NO_BOUND_VALUES);
    }
    m_bBatchInsert = aBindValues.front().Value.kind() == HostKind::Batch;
    numRowsToSend = m_bBatchInsert ? aBindValues.front().Value.batchSize() : 1;
    uFirstRowNumber = uint64_t(m_nCurrentRowNumber) + 1;
    if (m_bBatchInsert && numRowsToSend == 0) {
        return m_appCon->makeDriverErrorCode({}, DRIVER_ERROR_EMPTY_BATCH,
                                             TEXT_DRIVER_ERROR_EMPTY_BATCH);
    }
    if (Error err = connectParaLoad(ctx)) return err;
    Result<LoadDeal> deal = distributeRows(aBindValues, numRowsToSend, uFirstRowNumber, ctx);
    if (!deal) return failLoad(deal.error(), ctx);
    if (!m_asWarningsAtTypeCast.empty()) return {};
    if (Error err = beginParaLoad(ctx)) return err;
    if (Error err = exchangeCycles(std::move(*deal), numRowsSent, ctx)) return failLoad(err, ctx);
    if (ctx.done()) return failLoad(m_appCon->makeInterruptError(ctx.err(), false), ctx);
    return finishInsert(numRowsToSend, numRowsSent, uFirstRowNumber, activityCount,
                        withoutCancel(ctx));
}

}  // namespace norvex
