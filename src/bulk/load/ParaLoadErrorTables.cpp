// The two error tables of a load: rows the server rejected while loading
// (table 1, read by row number on the second SQL session) and rows that
// broke the unique primary index at the end (table 2, on the control
// session) become saved error texts under the load's request; both tables
// are dropped, retrying while the server reports them busy.
#include <cinttypes>
#include <cstdio>

#include "base/Log.h"
#include "base/TraceScope.h"
#include "base/Version.h"
#include "bulk/load/ParaLoadManager.h"
#include "session/connection/NorvexConnection.h"
#include "session/results/NorvexRows.h"
#include "wire/DriverErrorCodes.h"

namespace norvex {

namespace {

// The 4-byte row-number constant of a query: '0000002a'xb for 42.
std::string rowNumberConstant(uint64_t u) {
    char s[16];
    // Always eight digits: the leading zeros make the constant exactly 4 bytes, so that comparing
    // bytes gives the same order as comparing the numbers.
    std::snprintf(s, sizeof s, "%08" PRIx32, uint32_t(u));
    return std::string("'") + s + "'xb";
}

// Used for the trace only: it joins at most ten texts, each after a line break, while the stored
// list keeps them all.
std::string firstErrorsText(const std::vector<std::string>& a) {
    std::string s;
    for (size_t i = 0; i < std::min<size_t>(10, a.size()); ++i) s += "\n" + a[i];
    return s;
}

// A count as a query returns it (BIGINT with values off).
std::optional<int64_t> countOf(const std::vector<HostValue>& aRow) {
    // An empty row or a value of another kind gives none, so the callers keep the value they
    // started with instead of taking it for a count of 0.
    if (aRow.empty()) return std::nullopt;
    const HostValue& v = aRow[0];
    switch (v.kind()) {
        case HostKind::Int64:
            return v.int64();
        case HostKind::Int32:
            return v.int32();
        default:
            return std::nullopt;
    }
}

}  // namespace

// Repeats the statement only while the server answers DB_ERROR_RETRY_DROP. Success and other
// errors return at once, and after DROP_ATTEMPTS busy answers the last error is returned.
Error paraLoadManagerBase::retryExecuteCreateOrDrop(BulkSession& session, const std::string& sDDL,
                                                    const Context& ctx) {
    Error err;
    for (int nAttempt = 1; nAttempt <= DROP_ATTEMPTS; ++nAttempt) {
        err = session.exec(ctx, sDDL, {}).error();
        if (!err || getErrorCode(err) != DB_ERROR_RETRY_DROP) return err;
        if (debug()) {
            debugLog(
                Sprintf("ParaLoadManager.retryExecuteCreateOrDrop ddl=%v is ignoring "
                        "retryable error %v. Now sleeping for 5 seconds to allow error "
                        "condition to clear...",
                        sDDL, DB_ERROR_RETRY_DROP));
        }
        // The wait goes through the seams, so it can be replaced without changing this loop.
        m_seams.sleep(std::chrono::duration_cast<std::chrono::milliseconds>(DROP_RETRY_WAIT));
    }
    return err;
}

// Runs the statement with its retries and counts a missing object as success, so dropping an error
// table that does not exist passes. The trace still notes the ignored error.
Error paraLoadManagerBase::executeCreateOrDrop(BulkSession& session, const std::string& sDDL,
                                               const Context& ctx) {
    TraceScope scope(trace(), LogProduct{LOG_PRODUCT_DRIVER}, [&] {
        return Sprintf("> enter ParaLoadManager.executeCreateOrDrop ddl=%v", sDDL);
    });
    Error err = retryExecuteCreateOrDrop(session, sDDL, ctx);
    std::string sIgnored;
    if (err && getErrorCode(err) == DB_ERROR_NO_SUCH_OBJECT) {
        err = Error();
        sIgnored = Sprintf(" ignoring error %v", DB_ERROR_NO_SUCH_OBJECT);
    }
    return scope.leave(std::move(err), [&] {
        return Sprintf("< leave ParaLoadManager.executeCreateOrDrop ddl=%v%v", sDDL, sIgnored);
    });
}

Error paraLoadManagerBase::dropParaLoadErrorTables(const Context& ctx) {
    // The second table is dropped only if the first drop succeeded or found no table; otherwise
    // its error is returned and table 2 stays.
    if (Error err = executeCreateOrDrop(*m_controlSession, "DROP TABLE " + m_sTableNameErr1, ctx))
        return err;
    return executeCreateOrDrop(*m_controlSession, "DROP TABLE " + m_sTableNameErr2, ctx);
}

// Polls the first error table until it holds as many rows as the load expects, since the rows may
// not all be visible at the first query. When nothing is expected, the loop ends before its first
// round and no query is sent.
Error paraLoadManagerBase::verifyParaLoadErrorTable1RowCount(uint64_t uExpectedRowCount,
                                                             uint64_t uFirstRowNumber,
                                                             const Context& ctx) {
    const NorvexRows& app = *m_appRows;
    // Rows without a row number cannot be told apart by call: the whole
    // table is counted, against this load's rows reported before and these.
    const bool bNumbered = rowsNumbered();
    // If 3 rows were reported by earlier calls and 2 more failed now, the whole table must hold 5.
    if (!bNumbered) uExpectedRowCount += m_uErrorTable1Rows;
    // The row number is the last 4 bytes of DataParcel: for a parcel of 100 bytes the substring
    // starts at 97 and covers 97 to 100. Comparing it with the first row number leaves out rows of
    // earlier calls.
    const std::string sQuery =
        "{fn norvex_values_off}LOCKING " + m_sTableNameErr1 +
        " FOR ACCESS SELECT CAST(COUNT(*) AS BIGINT) FROM " + m_sTableNameErr1 +
        (bNumbered ? " WHERE CAST(SUBSTRING(DataParcel FROM BYTES(DataParcel) - 3 FOR 4) AS "
                     "BYTE(4)) >= " +
                         rowNumberConstant(uFirstRowNumber)
                   : std::string());
    TraceScope scope(trace(), LogProduct{LOG_PRODUCT_DRIVER}, [&] {
        return Sprintf(
            "> enter ParaLoadManager.verifyParaLoadErrorTable1RowCount m_uErrorQueryCount=%v "
            "m_uErrorQueryInterval=%v uExpectedRowCount=%v uFirstRowNumber=%v sQuery=%v",
            app.m_options.m_uErrorQueryCount, app.m_options.m_uErrorQueryInterval,
            uExpectedRowCount, uFirstRowNumber, sQuery);
    });
    uint64_t uActual = 0;
    Error err;
    // Stops at the expected count or when the attempts are used up. The wait comes before each
    // query but the first, so 5 attempts wait at most 4 times.
    for (uint32_t uAttempt = 1;
         uActual != uExpectedRowCount && uAttempt <= app.m_options.m_uErrorQueryCount; ++uAttempt) {
        if (uAttempt > 1)
            m_seams.sleep(std::chrono::milliseconds(app.m_options.m_uErrorQueryInterval));
        if (debug()) {
            debugLog(
                Sprintf("ParaLoadManager.verifyParaLoadErrorTable1RowCount "
                        "m_sTableNameErr1=%v uAttempt=%v",
                        m_sTableNameErr1, uAttempt));
        }
        BulkQueryResult r = m_norvaCon->query(
            ctx, sQuery, [&](const std::vector<HostValue>& aRow, const std::vector<std::string>&) {
                // A count that cannot be read leaves uActual as it was, and the loop goes on to
                // the next attempt.
                if (std::optional<int64_t> n = countOf(aRow)) uActual = uint64_t(*n);
                return true;
            });
        if (r.err) {
            err = r.err;
            break;
        }
    }
    // Reached with a wrong count only when all attempts are spent. A failed query keeps its own
    // error instead.
    if (!err && uActual != uExpectedRowCount) {
        err = m_norvaCon->con().makeDriverErrorCode({}, DRIVER_ERROR_ERROR_TABLE_ROW_COUNT,
                                                    TEXT_DRIVER_ERROR_ERROR_TABLE_ROW_COUNT,
                                                    uExpectedRowCount, uActual, m_sTableNameErr1);
    }
    // Remembered for the next call of the same load, which adds its own failures to it. Numbered
    // rows do not need this, as their query already starts at the first row of the call.
    if (!err && !bNumbered) m_uErrorTable1Rows = uActual;
    return scope.leave(std::move(err), [&] {
        return Sprintf(
            "< leave ParaLoadManager.verifyParaLoadErrorTable1RowCount "
            "m_sTableNameErr1=%v uExpectedRowCount=%v uActualRowCount=%v",
            m_sTableNameErr1, uExpectedRowCount, uActual);
    });
}

// Turns each row of the first error table into an error text and stores the texts under the load's
// request. The caller supplies the sent and failed counts for the message; they do not affect
// which rows are read.
Error paraLoadManagerBase::selectParaLoadErrorTable1Rows(uint64_t numRowsToSend,
                                                         uint64_t numRowsSent,
                                                         uint64_t uFirstRowNumber,
                                                         const Context& ctx) {
    // Rows without a row number have no place in a batch to name: each is
    // reported as a row that failed, all of this load's together.
    const bool bNumbered = rowsNumbered();
    // The numbered form orders by row number, so the errors come out in the order of the batch.
    const std::string sQuery =
        bNumbered
            ? "{fn norvex_values_off}LOCKING " + m_sTableNameErr1 +
                  " FOR ACCESS SELECT ErrorCode, ErrorFieldName, CAST(SUBSTRING("
                  "DataParcel FROM BYTES(DataParcel) - 3 FOR 4) AS BYTE(4)) AS "
                  "RowNumber FROM " +
                  m_sTableNameErr1 + " WHERE RowNumber >= " + rowNumberConstant(uFirstRowNumber) +
                  " ORDER BY RowNumber"
            : "{fn norvex_values_off}LOCKING " + m_sTableNameErr1 +
                  " FOR ACCESS SELECT ErrorCode, ErrorFieldName FROM " + m_sTableNameErr1;
    TraceScope scope(trace(), LogProduct{LOG_PRODUCT_DRIVER}, [&] {
        return Sprintf(
            "> enter ParaLoadManager.selectParaLoadErrorTable1Rows "
            "m_sTableNameErr1=%v m_bBatchInsert=%v numRowsToSend=%v numRowsSent=%v "
            "uFirstRowNumber=%v sQuery=%v",
            m_sTableNameErr1, m_bBatchInsert, numRowsToSend, numRowsSent, uFirstRowNumber, sQuery);
    });
    std::vector<std::string> asErrors;
    const uint32_t uSession = m_norvaCon->con().m_uSessionNumber;
    BulkQueryResult r = m_norvaCon->query(
        ctx, sQuery, [&](const std::vector<HostValue>& aRow, const std::vector<std::string>&) {
            // Defaults for a column that is missing or of another kind: such a row still gives a
            // message, with code 0, an empty field name or row number 0.
            int64_t nCode = 0;
            std::string sField;
            uint32_t uRowNumber = 0;
            if (!aRow.empty() && aRow[0].kind() == HostKind::Int32) nCode = aRow[0].int32();
            if (!aRow.empty() && aRow[0].kind() == HostKind::Int64) nCode = aRow[0].int64();
            // Drops the first two characters of the field name, as F_Amount stands for the column
            // Amount. A name of two characters or fewer leaves the column name empty.
            if (aRow.size() > 1 && aRow[1].kind() == HostKind::String && aRow[1].text().size() > 2)
                sField = aRow[1].text().substr(2);
            // A row number shorter than 4 bytes cannot come from a row this load
            // sent: it reads as row number 0.
            if (aRow.size() > 2 && aRow[2].kind() == HostKind::Bytes &&
                aRow[2].bytes().size() >= 4) {
                // The most significant byte comes first: 00 00 00 2a gives 42, the reverse of
                // rowNumberConstant.
                const uint8_t* p = aRow[2].bytes().data();
                uRowNumber =
                    uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
            }
            const std::string sPlace = m_sTableName + "." + quoteName(sField);
            // The place within the batch, counted from 1: row number 1205 in a call that began at
            // 1201 is row 5. The subtraction is signed, so a smaller row number gives a value
            // below 1 and does not wrap round.
            const int64_t nPosition = int64_t(uRowNumber) - int64_t(uFirstRowNumber) + 1;
            // The position is named only for a batch with numbered rows; a single row or a row
            // from a file gets the shorter text.
            const std::string sMessage =
                m_bBatchInsert && bNumbered
                    ? Sprintf(
                          "ParaLoad failed to insert %v of %v batched rows. Batched row %v failed "
                          "to insert because of Norvex Database error %v in %v",
                          numRowsToSend - numRowsSent, numRowsToSend, nPosition, nCode, sPlace)
                    : Sprintf(
                          "ParaLoad failed to insert row because of Norvex Database error %v in %v",
                          nCode, sPlace);
            asErrors.push_back(
                formatError(ErrorKind::Database, {},
                            "[Version %v] [Session %v] [Norvex Database] [Error %v] %v",
                            G_sVersionNumber.get(), uSession, uint16_t(nCode), sMessage)
                    .text());
            return true;
        });
    // Stored only when the query ran to its end, so a broken read does not replace the stored
    // texts with a partial list.
    if (!r.err) storeErrors(asErrors);
    return scope.leave(std::move(r.err), [&] {
        return Sprintf(
            "< leave ParaLoadManager.selectParaLoadErrorTable1Rows "
            "m_sTableNameErr1=%v asErrors[:%v]=%v",
            m_sTableNameErr1, std::min<size_t>(10, asErrors.size()), firstErrorsText(asErrors));
    });
}

// Counts first and reads the rows only if the count is not 0. An empty table therefore stores
// nothing and leaves the texts already kept for the request.
Error paraLoadManagerBase::selectParaLoadErrorTable2(const Context& ctx) {
    TraceScope scope(trace(), LogProduct{LOG_PRODUCT_DRIVER}, [&] {
        return Sprintf("> enter ParaLoadManager.selectParaLoadErrorTable2 m_sTableNameErr2=%v",
                       m_sTableNameErr2);
    });
    Result<int64_t> n = getParaLoadErrorTable2RowCount(ctx);
    Error err = n.ok() ? Error() : n.error();
    if (n.ok() && *n != 0) err = selectParaLoadErrorTable2Rows(*n, ctx);
    return scope.leave(std::move(err), [&] {
        return Sprintf("< leave ParaLoadManager.selectParaLoadErrorTable2 m_sTableNameErr2=%v",
                       m_sTableNameErr2);
    });
}

Result<int64_t> paraLoadManagerBase::getParaLoadErrorTable2RowCount(const Context& ctx) {
    const std::string sQuery = "{fn norvex_values_off}LOCKING " + m_sTableNameErr2 +
                               " FOR ACCESS SELECT CAST(COUNT(*) AS BIGINT) FROM " +
                               m_sTableNameErr2;
    TraceScope scope(trace(), LogProduct{LOG_PRODUCT_DRIVER}, [&] {
        return Sprintf("> enter ParaLoadManager.getParaLoadErrorTable2RowCount sQuery=%v", sQuery);
    });
    // Stays -1 if the query returns no readable count. As that is not 0, selectParaLoadErrorTable2
    // still goes on to read the rows.
    int64_t nCount = -1;
    BulkQueryResult r = m_controlSession->query(
        ctx, sQuery, [&](const std::vector<HostValue>& a, const std::vector<std::string>&) {
            if (std::optional<int64_t> n = countOf(a)) nCount = *n;
            return true;
        });
    return scope.leave(r.err ? Result<int64_t>(r.err) : Result<int64_t>(nCount), [&] {
        return Sprintf(
            "< leave ParaLoadManager.getParaLoadErrorTable2RowCount "
            "m_sTableNameErr2=%v rowCount=%v",
            m_sTableNameErr2, nCount);
    });
}

// Writes out each row of the second error table, column by column, as the data of one error text.
// rowCount appears only in the messages and the trace; the reading is limited by the row callback.
Error paraLoadManagerBase::selectParaLoadErrorTable2Rows(int64_t rowCount, const Context& ctx) {
    const std::string sQuery = "{fn norvex_values_off}LOCKING " + m_sTableNameErr2 +
                               " FOR ACCESS SELECT * FROM " + m_sTableNameErr2;
    TraceScope scope(trace(), LogProduct{LOG_PRODUCT_DRIVER}, [&] {
        return Sprintf(
            "> enter ParaLoadManager.selectParaLoadErrorTable2Rows "
            "m_sTableNameErr2=%v rowCount=%v sQuery=%v",
            m_sTableNameErr2, rowCount, sQuery);
    });
    std::vector<std::string> asErrors;
    int64_t nRow = 0;
    norvexConnection& control = m_controlSession->con();
    BulkQueryResult r = m_controlSession->query(
        ctx, sQuery,
        [&](const std::vector<HostValue>& a, const std::vector<std::string>& asColumns) {
            ++nRow;
            std::string sData;
            // Tells that the previous column ended in a hex dump, after which no further line
            // break is put before the next column.
            bool bAfterBytes = false;
            for (size_t c = 0; c < a.size(); ++c) {
                // With fewer names than values, the extra values are shown without a name and the
                // index stays within range.
                const std::string sName = c < asColumns.size() ? asColumns[c] : std::string();
                if (!bAfterBytes) sData += "\n";
                bAfterBytes = false;
                const HostValue& v = a[c];
                if (v.kind() == HostKind::Bytes) {
                    const std::span<const uint8_t> aby = v.bytes().span();
                    // Only the start of a long value is dumped, and the text gives both lengths so
                    // that the cut can be seen.
                    const size_t uShown =
                        std::min(aby.size(), MAX_PARALOAD_ERROR_TABLE_ARRAY_LENGTH);
                    sData += sName + Sprintf(": byte array length=%v bytes, dump length=%v bytes\n",
                                             aby.size(), uShown);
                    sData += hexDump(aby.subspan(0, uShown));
                    bAfterBytes = true;
                } else {
                    const std::string s = v.toString();
                    sData += sName + "=";
                    // The same limit applies to text. It counts bytes, not characters, and a value
                    // of exactly the limit is shown whole, without the note.
                    if (s.size() > MAX_PARALOAD_ERROR_TABLE_ARRAY_LENGTH) {
                        sData += s.substr(0, MAX_PARALOAD_ERROR_TABLE_ARRAY_LENGTH);
                        sData += Sprintf(" (only showing string length %v of %v)",
                                         MAX_PARALOAD_ERROR_TABLE_ARRAY_LENGTH, s.size());
                    } else {
                        sData += s;
                    }
                }
            }
            asErrors.push_back(control
                                   .makeDriverErrorCode({}, DRIVER_ERROR_PARALOAD_UPI_VIOLATION,
                                                        TEXT_DRIVER_ERROR_PARALOAD_UPI_VIOLATION,
                                                        rowCount, m_sTableNameErr2, nRow, sData)
                                   .text());
            // Returning false asks for no more rows. nRow already includes this row, so at most
            // MAX_PARALOAD_ERROR_TABLE_ROW_COUNT texts are made, while rowCount in each text still
            // gives the full number.
            return nRow < MAX_PARALOAD_ERROR_TABLE_ROW_COUNT;
        });
    // As for the first table, the list is stored only after a query without error, and it replaces
    // what was stored for the request before.
    if (!r.err) storeErrors(asErrors);
    return scope.leave(std::move(r.err), [&] {
        return Sprintf(
            "< leave ParaLoadManager.selectParaLoadErrorTable2Rows "
            "m_sTableNameErr2=%v asErrors[:%v]=%v",
            m_sTableNameErr2, std::min<size_t>(10, asErrors.size()), firstErrorsText(asErrors));
    });
}

}  // namespace norvex
