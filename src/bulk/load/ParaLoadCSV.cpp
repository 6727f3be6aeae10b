// The bulk load of a CSV file named by NORVEX_READ_CSV: every field travels
// as text in a VARCHAR sized from its target column and the server converts
// it; the rows come from the file's importer segment by segment and carry no
// row number. Sessions, frame and error tables are the base manager's.
#include "base/TraceScope.h"
#include "bulk/load/ParaLoadManager.h"
#include "session/connection/NorvexConnection.h"
#include "session/results/NorvexRows.h"
#include "wire/Config.h"
#include "wire/CookedTypes.h"
#include "wire/DriverErrorCodes.h"

namespace norvex {

// Gives the width of the VARCHAR a field travels in, chosen by the cooked type of the target
// column. The result 0 means the type cannot be loaded from a file, and getVarCharCast refuses it.
uint64_t csvVarCharLength(const columnMetadata& c) {
    const uint16_t t = c.M_uCookedDataType;
    // Room for fractional seconds, counted twice because a period has two ends, each with a point
    // and its digits. Scale 6 gives 2 * (6 + 1) = 14, so T_PERIOD_TIMESTAMP returns 46 + 14 = 60;
    // scale 0 adds nothing, not even the point.
    const uint64_t f = c.M_uScale > 0 ? 2 * (uint64_t(c.M_uScale) + 1) : 0;
    switch (t) {
        case T_VARCHAR:
        case T_CHAR:
        case T_LONG_VARCHAR:
            // Character columns keep their own byte count, capped at the largest VARCHAR the load
            // may declare.
            return std::min(c.M_uByteCount, MAX_UTF8_VARCHAR_BYTE_LENGTH);
        case T_DATE_ANSI:
        case T_DATE_INTEGER:
            return 10;
        case T_FLOAT:
        case T_DECIMAL:
        case T_INTEGER:
        case T_SMALLINT:
        case T_BIGINT:
        case T_NUMBER:
        case T_BYTEINT:
            // Numbers are sized by their digits: T_DECIMAL with precision 18 and scale 2 gives 18
            // + 1 + 1 = 20.
            return preferredVarCharLength(t, c.M_uPrecision, c.M_uScale);
        case T_PERIOD_DATE:
            return 28;
        case T_PERIOD_TIME:
            return 24 + f;
        case T_PERIOD_TIME_WITH_TIME_ZONE:
            return 36 + f;
        case T_PERIOD_TIMESTAMP:
            return 46 + f;
        case T_PERIOD_TIMESTAMP_WITH_TIME_ZONE:
            return 58 + f;
        // This test relies on the numeric order of the type constants: a code from T_TIME to
        // T_INTERVAL_SECOND without a case above takes the column's byte count, and a code outside
        // that range gives 0.
        default:
            // Times, timestamps and every interval type.
            if (t >= T_TIME && t <= T_INTERVAL_SECOND) return c.M_uByteCount;
            return 0;
    }
}

// Has three outcomes: the VARCHAR text, an error, or an empty text when the column was refused
// with a warning only. The column number starts at 1. The bind type and bind byte count reach only
// the trace, since a file's field is bound as VARCHAR whatever the column is.
Result<std::string> paraLoadManagerCSV::getVarCharCast(size_t col, const columnMetadata& c,
                                                       uint16_t uBindType, uint64_t uBindByteCount,
                                                       uint64_t& uRowSize) {
    TraceScope scope(trace(), LogProduct{LOG_PRODUCT_DRIVER}, [&] {
        return Sprintf(
            "> enter paraLoadManagerCSV.getVarCharCast m_sTableName=%v col=%v type=%v "
            "(cookedType=%v, byteCount=%v, scale=%v) bind type=%v (cookedType=%v, "
            "byteCount=%v) anMaxDataParcelSize[0]=%v",
            m_sTableName, col, c.M_sTypeName, c.M_uCookedDataType, c.M_uByteCount, c.M_uScale,
            dataTypeInfo(uBindType).sTypeName, uBindType, uBindByteCount, uRowSize);
    });
    Result<std::string> result = std::string();
    std::string sWarning;
    const uint64_t uLength = csvVarCharLength(c);
    if (uLength == 0) {
        // When refuse returns no error it has added a warning, which back() reads. The result then
        // stays empty, and composeLoad takes that as the sign to stop.
        if (Error err = refuse(DRIVER_ERROR_PARALOAD_DATA_TYPE, DRIVER_WARNING_PARALOAD_DATA_TYPE,
                               Sprintf(TEXT_DRIVER_ERROR_PARALOAD_DATA_TYPE, c.M_sTypeName, col))) {
            result = err;
        } else {
            sWarning = m_asWarnings.back();
        }
    } else {
        // The size of the row grows with each column by the field's width and 2 bytes more, so
        // VARCHAR(20) adds 22. The caller compares the sum with the row limit.
        uRowSize += uLength + 2;
        // Written by index, not appended: composeLoad must have sized m_aBindMetadata to the
        // number of columns before the first call.
        m_aBindMetadata[col - 1] = bindMetadata{T_VARCHAR, T_VARCHAR + 1, uLength, 0, 0, 0, 0};
        result = Sprintf("VARCHAR(%v)", uLength);
    }
    return scope.leave(std::move(result), [&] {
        return Sprintf(
            "< leave paraLoadManagerCSV.getVarCharCast m_sTableName=%v col=%v "
            "colTypeCast=%v anMaxDataParcelSize[0]=%v sWarning=%v",
            m_sTableName, col, result.ok() ? *result : std::string(), uRowSize, sWarning);
    });
}

// Builds the USING, INSERT and VALUES parts side by side, one column per round, and joins them at
// the end. Apart from quoting, a column A of width 10 in table D.T gives USING F_A (VARCHAR(10))
// INSERT INTO D.T ( A ) VALUES ( :F_A ).
Error paraLoadManagerCSV::composeLoad() {
    const std::vector<columnMetadata>& aParams = m_preparedRows->metadata().m_aParamMetadata;
    const size_t n = aParams.size();
    m_aBindMetadata.assign(n, bindMetadata{});
    // Starts from the same size as the base manager's composeLoad: 7 columns give 15 / 8 = 1 and 4
    // more, so 5 bytes; 8 columns give 16 / 8 = 2 and 4 more, so 6.
    uint64_t uRowSize = (n + 8) / 8 + 4;
    std::string sU = "USING ", sI, sV = " VALUES ( ";
    for (size_t i = 0; i < n; ++i) {
        const columnMetadata& c = aParams[i];
        // The target table is named from the first parameter's metadata. create has already
        // refused an INSERT without parameters, so this branch runs before nameErrorTables needs
        // the name.
        if (i == 0) {
            m_sTableName = quoteName(c.M_sDatabaseName) + "." + quoteName(c.M_sObjectName);
            sI = " INSERT INTO " + m_sTableName + " ( ";
        } else {
            sU += ", ", sI += ", ", sV += ", ";
        }
        Result<std::string> cast = getVarCharCast(i + 1, c, preferredBindType(c.M_uCookedDataType),
                                                  c.M_uByteCount, uRowSize);
        // An empty cast without an error means the column was refused with a warning. The method
        // then ends successfully but leaves the request text, the error table names and
        // m_sBeginLoading unset.
        if (!cast || cast->empty()) {
            m_aLoadBind.clear();
            return cast ? Error() : cast.error();
        }
        // The F_ name declared here must be built exactly as the one in the VALUES part below, or
        // the placeholder would refer to no USING field.
        sU += quoteName("F_" + c.M_sName) + " (" + *cast + ")";
        sI += quoteName(c.M_sName);
        sV += ":" + quoteName("F_" + c.M_sName);
    }
    sI += " )";
    sV += " )";
    Error err;
    // The limit counts only when the connection has a configuration whose USING size is at most
    // 64230 bytes. A row of 64000 bytes still passes and one of 64001 does not.
    if (m_appCon->m_config && m_appCon->m_config->M_uMaxUsingDataSizeInBytes <= 64230 &&
        uRowSize > 64000) {
        // An error under TRY too: a file's fields cannot travel any other way.
        err = m_appCon->makeDriverErrorCode({}, DRIVER_ERROR_PARALOAD_ROW_SIZE,
                                            TEXT_DRIVER_ERROR_PARALOAD_ROW_SIZE, uRowSize);
    }
    m_sUsingInsertValues = sU + sI + sV;
    nameErrorTables();
    return err;
}

// Checks the field count of each record, hands over or checks the bind metadata once per segment,
// then deals the records round the sessions from the cursor where the last segment stopped. A
// segment without records skips the loop, so metadataStep is not called for it.
Result<paraLoadManagerBase::LoadDeal> paraLoadManagerCSV::distributeRecords(
    HostBatch records, uint64_t numRowsToSend, uint64_t uFirstRowNumber) {
    const size_t nSessions = m_paraloadCon.size();
    const size_t nExpected = m_preparedRows->metadata().m_aParamMetadata.size();
    std::vector<size_t> anRows(nSessions, 0);
    size_t nActual = 0;
    const TraceScope scope =
        openDeal(trace() ? Sprintf("numExpectedBoundParameterValues=%v len(m_paraloadCon)=%v "
                                   "numRowsToSend=%v uFirstRowNumber=%v",
                                   nExpected, nSessions, numRowsToSend, uFirstRowNumber)
                         : std::string(),
                 nActual, anRows);
    debugBindMetadata();
    // The records before the first with a wrong count of fields are dealt
    // (and traced) before that record's error.
    size_t nDealt = records.size();
    Error errCount;
    for (size_t i = 0; i < records.size(); ++i) {
        nActual = records[i].size();
        // With a wrong third record of five, i is 2: the error names record 3, counted from 1, and
        // nDealt becomes 2, so only the two records before it are dealt.
        if (nActual != nExpected) {
            errCount = m_controlSession->con().makeDriverErrorCode(
                {}, DRIVER_ERROR_BATCHED_ROW_PARAM_COUNT, TEXT_DRIVER_ERROR_BATCHED_ROW_PARAM_COUNT,
                i + 1, nActual, nExpected);
            nDealt = i;
            break;
        }
        if (i == 0) {
            // The USING text was composed at creation: only the bind
            // metadata is handed to the sessions or checked.
            bool bGiveUp = false;
            // Runs after the first record's field count has proved right. Giving up is not an
            // error: the caller gets one empty share per session and finds the reason in
            // m_asWarningsAtTypeCast.
            if (Error err = metadataStep(bGiveUp, false); err || bGiveUp) {
                if (err) return err;
                LoadDeal none;
                none.aShares.resize(nSessions);
                return none;
            }
        }
    }
    // The records stay where they are: each session's requests read its
    // share of them.
    const size_t uCursor = size_t(m_nParaLoadConIndex);
    // The values must be logged before dealRows, which takes the records by move. Record i belongs
    // to session (uCursor + i) % nSessions, and anSoFar gives its row index within that session's
    // share.
    if (debug()) {
        std::vector<size_t> anSoFar(nSessions, 0);
        for (size_t i = 0; i < nDealt; ++i) {
            const size_t uSession = (uCursor + i) % nSessions;
            for (size_t k = 0; k < records[i].size(); ++k) {
                const HostValue& v = records[i][k];
                const std::string sMeta =
                    k < m_aBindMetadata.size()
                        ? Sprintf("m_aBindMetadata[%v]=%v", k, bindText(m_aBindMetadata[k]))
                        : std::string();
                const std::string sText = v.toString();
                debugLog(
                    Sprintf("paraLoadManagerCSV.distributeRows m_sTableName=%v "
                            "m_nParaLoadConIndex=%v %v %v%v "
                            "aaBatchValuesInternal[%v][%v]=%v%v (len=%v)",
                            m_sTableName, uSession, sMeta, v.kindName(), getNorvexValueTypeName(v),
                            anSoFar[uSession], k, "NamedValue", cut50(sText), sText.size()));
            }
            ++anSoFar[uSession];
        }
    }
    // The next segment goes on with the session after the last one used. With 3 sessions, cursor 2
    // and 5 records, the sessions are 2, 0, 1, 2, 0 and the new cursor is (2 + 5) % 3 = 1. The
    // dealing below still needs the old value in uCursor.
    m_nParaLoadConIndex = int64_t((uCursor + nDealt) % nSessions);
    LoadDeal deal =
        dealRows(HostValue(std::move(records)), nDealt, nSessions, uCursor, false, 0, anRows);
    // The deal is dropped here, so executeInsert sends no row of a segment that holds a bad
    // record.
    if (errCount) return errCount;
    return deal;
}

// Reads the file segment by segment and, for each, deals the records and sends them, until a
// segment adds nothing. The bound values of the call are not used, as the rows come from
// m_fileImporter. BEGIN LOADING goes out once, in the first round.
Error paraLoadManagerCSV::executeInsert(uint64_t& activityCount, const std::vector<NamedValue>&,
                                        const Context& ctx) {
    uint64_t numRowsToSend = 0, numRowsSent = 0;
    const uint64_t uFirstRowNumber = uint64_t(m_nCurrentRowNumber) + 1;
    const TraceScope scope = insertTrace(numRowsToSend, uFirstRowNumber, numRowsSent);
    if (m_appCon->m_bAutoCommit) m_bSaveErrorsWarnings = true;
    if (!m_fileImporter) {
        return m_appCon->makeDriverErrorMsg({}, "The bulk load of a file has no file");
    }
    const uint32_t uMax = m_appCon->m_params.M_uMaxMessageBodySize;
    // The next segment's records; a read or parse error is 543.
    const auto nextSegment = [&](HostBatch& aSegment) -> Error {
        batchSegment seg = m_fileImporter->getBatchSegment(uMax, true);
        if (seg.err) {
            return m_appCon->makeDriverErrorCode(seg.err, DRIVER_ERROR_PARALOAD_FILE_READ,
                                                 TEXT_DRIVER_ERROR_PARALOAD_FILE_READ,
                                                 m_fileImporter->getFileName());
        }
        // This running total is also how the loop below notices the end of the file, so it must
        // grow by exactly the records handed on.
        numRowsToSend += seg.aaBatchRecords.size();
        aSegment = std::move(seg.aaBatchRecords);
        return {};
    };
    HostBatch aSegment;
    // The first segment is read before any session is opened, so an unreadable file fails without
    // a load to undo.
    if (Error err = nextSegment(aSegment)) return err;
    m_bBatchInsert = true;
    if (Error err = connectParaLoad(ctx)) return err;
    // An empty first segment (its record did not fit beside the header)
    // still begins the load; the next segment follows.
    for (bool bFirst = true;; bFirst = false) {
        Result<LoadDeal> deal =
            distributeRecords(std::move(aSegment), numRowsToSend, uFirstRowNumber);
        if (!deal) return failLoad(deal.error(), ctx);
        // A column that could not be cast ends the call without an error. In the first round this
        // comes before BEGIN LOADING, so no load has been started.
        if (!m_asWarningsAtTypeCast.empty()) return {};
        // The load begins after the first deal, because distributeRecords is where the bind
        // metadata is handed over and where a refusal shows.
        if (bFirst) {
            if (Error err = beginParaLoad(ctx)) return err;
        }
        if (Error err = exchangeCycles(std::move(*deal), numRowsSent, ctx))
            return failLoad(err, ctx);
        const uint64_t uBefore = numRowsToSend;
        if (Error err = nextSegment(aSegment)) {
            // The rows sent stay in the load (counted, so that ending it
            // compares END LOADING's count with what was really sent) until
            // a commit or a rollback; an auto-commit load is rolled back.
            m_uNumTotalRowsSent += numRowsSent;
            return failLoad(err, ctx);
        }
        // Only a segment after the first can end the loop: if the total was 1000 before the read
        // and is 1000 after it, the file has no more records.
        if (numRowsToSend == uBefore) break;
    }
    // The last look at cancellation: finishInsert gets a context without cancel, so that a load
    // whose rows are all sent is not stopped halfway through its finish.
    if (ctx.done()) return failLoad(m_appCon->makeInterruptError(ctx.err(), false), ctx);
    return finishInsert(numRowsToSend, numRowsSent, uFirstRowNumber, activityCount,
                        withoutCancel(ctx));
}

}  // namespace norvex
