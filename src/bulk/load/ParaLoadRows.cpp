// The data path of a load: one request's rows checked, numbered and dealt
// round robin over the load sessions, every session sent its batch before
// any response is read, what did not fit resent, the accepted rows counted
// and the rejected ones looked up in error table 1.
#include "bulk/load/ParaLoadManager.h"
#include "session/binds/BatchValues.h"
#include "session/binds/BindValues.h"
#include "session/connection/NorvexConnection.h"
#include "session/results/NorvexRows.h"
#include "wire/CookedTypes.h"
#include "wire/DriverErrorCodes.h"

namespace norvex {

namespace {

// The row number that travels after a row's values: an INTEGER, most
// significant byte first.
HostValue rowNumberValue(int32_t n) {
    const uint32_t u = uint32_t(n);
    std::vector<uint8_t> aby{uint8_t(u >> 24), uint8_t(u >> 16), uint8_t(u >> 8), uint8_t(u)};
    return HostValue(NorvexValue(T_INTEGER, SharedBytes(std::move(aby))));
}

std::string typeName(uint16_t u) { return std::string(dataTypeInfo(u).sTypeName); }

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

paraLoadManagerBase::SessionBinds paraLoadManagerBase::sessionBatches(
    std::vector<HostBatch> aBatches) {
    SessionBinds aOut(aBatches.size());
    for (size_t s = 0; s < aBatches.size(); ++s) {
        if (aBatches[s].empty()) continue;
        aOut[s] = std::vector<NamedValue>{NamedValue{"", 1, HostValue(std::move(aBatches[s]))}};
    }
    return aOut;
}

Error paraLoadManagerBase::metadataStep(bool& bGiveUp, bool bUsingStep) {
    bGiveUp = false;
    norvexConnection& first = m_paraloadCon.front()->con();
    if (first.m_paraloadBindMetadata.empty()) {
        for (auto& s : m_paraloadCon) s->con().m_paraloadBindMetadata = m_aBindMetadata;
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
    const std::vector<bindMetadata>& aFixed = first.m_paraloadBindMetadata;
    for (size_t i = 0; i < aFixed.size() && i < m_aBindMetadata.size(); ++i) {
        const uint16_t uNow = m_aBindMetadata[i].m_uCookedDataType;
        const uint16_t uFixed = aFixed[i].m_uCookedDataType;
        if (uNow != uFixed) {
            return m_controlSession->con().makeDriverErrorCode(
                {}, DRIVER_ERROR_PARAM_TYPE, TEXT_DRIVER_ERROR_PARAM_TYPE, i + 1, typeName(uNow),
                uNow, typeName(uFixed), uFixed);
        }
    }
    return {};
}

Result<paraLoadManagerBase::SessionBinds> paraLoadManagerBase::distributeRows(
    std::vector<NamedValue> aBindValues, uint64_t numRowsToSend, uint64_t uFirstRowNumber) {
    const size_t nSessions = m_paraloadCon.size();
    const size_t nExpected = m_preparedRows->metadata().m_aParamMetadata.size();
    if (trace()) {
        traceLog(Sprintf(
            "> enter ParaLoadManager.distributeRows m_sTableName=%v m_bBatchInsert=%v "
            "numExpectedBoundParameterValues=%v len(m_paraloadCon)=%v "
            "numRowsToSend=%v uFirstRowNumber=%v",
            m_sTableName, m_bBatchInsert, nExpected, nSessions, numRowsToSend, uFirstRowNumber));
    }
    SessionBinds aOut(nSessions);
    std::vector<size_t> anRows(nSessions, 0);
    size_t nActual = 0;
    const auto leave = [&](Result<SessionBinds> r) {
        if (trace()) {
            traceLog(distributeLeaveText("ParaLoadManager.distributeRows", m_sTableName, nActual,
                                         anRows));
        }
        return r;
    };
    // A cursor left beyond fewer sessions (after an abort replaced them)
    // starts again at the first.
    if (m_nParaLoadConIndex < 0 || size_t(m_nParaLoadConIndex) >= nSessions)
        m_nParaLoadConIndex = 0;
    const auto advance = [&] {
        ++anRows[size_t(m_nParaLoadConIndex)];
        m_nParaLoadConIndex = (m_nParaLoadConIndex + 1) % int64_t(nSessions);
    };

    m_preparedRows->m_options.m_bSendSIP = false;
    Result<std::vector<bindMetadata>> aBind =
        m_bBatchInsert ? validateBatchValues(*m_preparedRows, aBindValues)
                       : validateBindValues(*m_preparedRows, aBindValues);
    if (!aBind) return leave(aBind.error());
    m_aBindMetadata = std::move(*aBind);
    if (debug()) {
        for (size_t i = 0; i < m_aBindMetadata.size(); ++i) {
            debugLog(
                Sprintf("ParaLoadManager.distributeRows m_sTableName=%v m_aBindMetadata[%v]=%v",
                        m_sTableName, i, bindText(m_aBindMetadata[i])));
        }
    }
    const auto debugValue = [&](const char* sList, size_t iEntry, size_t iValue,
                                const HostValue& v) {
        const std::string sMeta =
            iValue < m_aBindMetadata.size()
                ? Sprintf("m_aBindMetadata[%v]=%v", iValue, bindText(m_aBindMetadata[iValue]))
                : std::string("appended RowNumber");
        const std::string sText = v.toString();
        debugLog(Sprintf(
            "ParaLoadManager.distributeRows m_sTableName=%v m_nParaLoadConIndex=%v %v "
            "%v%v %v[%v][%v]=%v%v (len=%v)",
            m_sTableName, m_nParaLoadConIndex, sMeta, v.kindName(), getNorvexValueTypeName(v),
            sList, iEntry, iValue, "NamedValue", cut50(sText), sText.size()));
    };

    if (!m_bBatchInsert) {
        nActual = aBindValues.size();
        if (nActual != nExpected) {
            return leave(m_controlSession->con().makeDriverErrorCode(
                {}, DRIVER_ERROR_PARAM_COUNT, TEXT_DRIVER_ERROR_PARAM_COUNT, nActual, nExpected));
        }
        bool bGiveUp = false;
        if (Error err = metadataStep(bGiveUp); err || bGiveUp) {
            if (err) return leave(err);
            return leave(SessionBinds(m_paraloadCon.size()));
        }
        std::vector<NamedValue> aRow = aBindValues;
        ++m_nCurrentRowNumber;
        aRow.push_back(
            NamedValue{"", int64_t(aRow.size() + 1), rowNumberValue(m_nCurrentRowNumber)});
        if (debug()) {
            for (size_t k = 0; k < aRow.size(); ++k)
                debugValue("aBindValuesInternal", size_t(m_nParaLoadConIndex), k, aRow[k].Value);
        }
        aOut[size_t(m_nParaLoadConIndex)] = std::move(aRow);
        advance();
        return leave(std::move(aOut));
    }

    const HostBatch& rows = aBindValues.front().Value.batch();
    std::vector<HostBatch> aBatches(nSessions);
    for (size_t i = 0; i < rows.size(); ++i) {
        nActual = rows[i].size();
        if (nActual != nExpected) {
            return leave(m_controlSession->con().makeDriverErrorCode(
                {}, DRIVER_ERROR_BATCHED_ROW_PARAM_COUNT, TEXT_DRIVER_ERROR_BATCHED_ROW_PARAM_COUNT,
                i + 1, nActual, nExpected));
        }
        if (i == 0) {
            bool bGiveUp = false;
            if (Error err = metadataStep(bGiveUp); err || bGiveUp) {
                if (err) return leave(err);
                return leave(SessionBinds(m_paraloadCon.size()));
            }
        }
        HostBatch& mine = aBatches[size_t(m_nParaLoadConIndex)];
        HostRow row = rows[i];
        ++m_nCurrentRowNumber;
        row.push_back(rowNumberValue(m_nCurrentRowNumber));
        if (debug()) {
            for (size_t k = 0; k < row.size(); ++k)
                debugValue("aaBatchValuesInternal", mine.size(), k, row[k]);
        }
        mine.push_back(std::move(row));
        advance();
    }
    return leave(sessionBatches(std::move(aBatches)));
}

Error paraLoadManagerBase::exchangeCycles(SessionBinds aBinds, uint64_t& numRowsSent,
                                          const Context& ctx) {
    const size_t n = m_paraloadCon.size();
    // Reads and drops the responses still owed by sessions [uFrom, uTo) that
    // were sent to, so that no later request reads one as its answer. When
    // that fails the sessions cannot be trusted: they are closed.
    const auto drain = [&](Error err, size_t uFrom, size_t uTo) {
        // After an ended context the caller drops the sessions.
        if (ctx.done()) return err;
        Error errDrain;
        for (size_t i = uFrom; i < uTo; ++i) {
            if (!aBinds[i]) continue;
            errDrain =
                concatErrors(errDrain, "Followed by ", m_paraloadCon[i]->receiveOnly(ctx).error());
        }
        err = concatErrors(err, "Followed by ", errDrain);
        if (errDrain && !ctx.done()) err = concatErrors(err, "Followed by ", closeParaLoad());
        return err;
    };
    for (;;) {
        // A cancel or the deadline is honoured between cycles: no further
        // rows are sent.
        if (ctx.done()) return m_appCon->makeInterruptError(ctx.err(), false);
        for (size_t i = 0; i < n; ++i) {
            if (!aBinds[i]) continue;
            if (Error err = m_paraloadCon[i]->sendOnly(ctx, *aBinds[i])) return drain(err, 0, i);
        }
        std::vector<int64_t> anLeft(n, 0);
        for (size_t i = 0; i < n; ++i) {
            if (!aBinds[i]) continue;
            LoadExecResult r = m_paraloadCon[i]->receiveOnly(ctx);
            if (!r) return drain(r.error(), i + 1, n);
            numRowsSent += *r;
            anLeft[i] = m_paraloadCon[i]->con().m_nParaLoadCurrentRow;
        }
        bool bAny = false;
        for (size_t i = 0; i < n; ++i) {
            if (!aBinds[i]) continue;
            std::vector<NamedValue>& entry = *aBinds[i];
            const bool bBatch = entry.size() == 1 && entry.front().Value.kind() == HostKind::Batch;
            if (!bBatch || anLeft[i] <= 0) {
                aBinds[i].reset();
                continue;
            }
            const HostBatch& rows = entry.front().Value.batch();
            if (size_t(anLeft[i]) < rows.size()) {
                HostBatch rest(rows.begin() + anLeft[i], rows.end());
                entry.front().Value = HostValue(std::move(rest));
            }
            bAny = true;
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
        if (Error errEnd = endParaLoad(ctx)) err = concatErrors(err, "Followed by ", errEnd);
    }
    return err;
}

Error paraLoadManagerBase::executeInsert(uint64_t& activityCount,
                                         const std::vector<NamedValue>& aBindValues,
                                         const Context& ctx) {
    if (trace()) {
        traceLog(Sprintf(
            "> enter ParaLoadManager.executeInsert m_sTableName=%v "
            "m_uNumTotalRowsSent=%v getErrorCount=%v len(m_asWarnings)=%v %v",
            m_sTableName, m_uNumTotalRowsSent, getErrorCount(), m_asWarnings.size(), String()));
    }
    uint64_t numRowsToSend = 0, uFirstRowNumber = 0, numRowsSent = 0;
    const auto leave = [&](Error err) {
        if (trace()) {
            traceLog(Sprintf(
                "< leave ParaLoadManager.executeInsert m_sTableName=%v m_bAlreadyAutoCommitted=%v "
                "m_bBatchInsert=%v numRowsToSend=%v uFirstRowNumber=%v numRowsSent=%v "
                "m_uNumTotalRowsSent=%v getErrorCount=%v len(m_asWarnings)=%v %v",
                m_sTableName, m_bAlreadyAutoCommitted, m_bBatchInsert, numRowsToSend,
                uFirstRowNumber, numRowsSent, m_uNumTotalRowsSent, getErrorCount(),
                m_asWarnings.size(), String()));
        }
        return err;
    };
    if (m_appCon->m_bAutoCommit) m_bSaveErrorsWarnings = true;
    if (aBindValues.empty()) {
        return leave(m_appCon->makeDriverErrorCode({}, DRIVER_ERROR_NO_BOUND_VALUES,
                                                   TEXT_DRIVER_ERROR_NO_BOUND_VALUES));
    }
    m_bBatchInsert = aBindValues.front().Value.kind() == HostKind::Batch;
    numRowsToSend = m_bBatchInsert ? aBindValues.front().Value.batch().size() : 1;
    uFirstRowNumber = uint64_t(m_nCurrentRowNumber) + 1;
    if (m_bBatchInsert && numRowsToSend == 0) {
        return leave(m_appCon->makeDriverErrorCode({}, DRIVER_ERROR_EMPTY_BATCH,
                                                   TEXT_DRIVER_ERROR_EMPTY_BATCH));
    }
    if (Error err = connectParaLoad(ctx)) return leave(err);
    Result<SessionBinds> aBinds = distributeRows(aBindValues, numRowsToSend, uFirstRowNumber);
    if (!aBinds) return leave(failLoad(aBinds.error(), ctx));
    if (!m_asWarningsAtTypeCast.empty()) return leave({});
    if (Error err = beginParaLoad(ctx)) return leave(err);
    if (Error err = exchangeCycles(std::move(*aBinds), numRowsSent, ctx))
        return leave(failLoad(err, ctx));
    if (ctx.done()) return leave(failLoad(m_appCon->makeInterruptError(ctx.err(), false), ctx));
    return leave(finishInsert(numRowsToSend, numRowsSent, uFirstRowNumber, activityCount,
                              withoutCancel(ctx)));
}

}  // namespace norvex
