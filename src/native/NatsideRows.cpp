#include "native/NatsideRows.h"

#include <chrono>
#include <cstring>
#include <optional>

#include "native/Natside.h"
#include "native/NatsideTables.h"
#include "native/RowPlan.h"
#include "native/TaggedValue.h"
#include "session/binds/NamedValue.h"

namespace norvex::natside {

namespace {

void dump(uint64_t uLog, std::span<const uint8_t> aby) {
    if ((uLog & LOG_DEBUG) && !aby.empty()) writeHexDump(aby);
}

// Closes the result when the request's context has ended since the last call:
// a cancel closes every result opened under the old context. The call that
// closes it reports the cancel (a wrapper cannot tell a result cut short
// from a complete one otherwise); later calls find the result closed.
Error closeIfCancelled(activeRow& row) {
    if (!row.m_ctx.done() || row.m_norvexRows->closed()) return {};
    (void)row.m_norvexRows->Close(row.m_ctx);
    return row.m_norvexRows->con().makeInterruptError(row.m_ctx.err(), false);
}

// An unknown rows handle's answer: the error stored for the caller and a
// DEBUG line naming sFunction.
void refuseUnknownRows(uint64_t uLog, uint64_t uRowsHandle, std::string_view sFunction,
                       char** ppcError) {
    debug(uLog, "%v %v is not a valid rows handle", sFunction, uRowsHandle);
    storeError(ppcError, notValidRows(uRowsHandle));
}

// The rows handle's entry; none (answered) for an unknown handle or one
// whose close has begun.
[[gnu::always_inline]] inline std::shared_ptr<activeRow> lookUpRows(uint64_t uLog,
                                                                    uint64_t uRowsHandle,
                                                                    std::string_view sFunction,
                                                                    char** ppcError) {
    std::shared_ptr<activeRow> row = findRows(uRowsHandle);
    if (!row || row->m_bClosing.load(std::memory_order_relaxed)) [[unlikely]] {
        refuseUnknownRows(uLog, uRowsHandle, sFunction, ppcError);
        return nullptr;
    }
    return row;
}

// A rows handle's entry with its connection's call lock held.
struct lockedRows {
    std::shared_ptr<activeRow> row;
    // Declared after row: let go before the entry may go.
    std::unique_lock<std::mutex> calls;
    explicit operator bool() const { return calls.owns_lock(); }
};

// The steps every call on a result but its close begins with: look the
// handle up, then hold the connection's call lock. None (answered) for an
// unknown handle, one whose close has begun (before the wait for the lock or
// during it), or a refusal at a fork (lockCallsOrRefuse). Inline, as the
// fetch of one row a call takes it for every row.
[[gnu::always_inline]] inline lockedRows lockRows(uint64_t uLog, uint64_t uRowsHandle,
                                                  std::string_view sFunction, char** ppcError) {
    lockedRows locked;
    locked.row = lookUpRows(uLog, uRowsHandle, sFunction, ppcError);
    if (!locked.row) return locked;
    activeRow& row = *locked.row;
    locked.calls = lockCallsOrRefuse(uLog, sFunction, *row.m_lc, row.m_uConnHandle, ppcError);
    if (locked && row.m_bClosing.load(std::memory_order_relaxed)) [[unlikely]] {
        locked.calls.unlock();
        refuseUnknownRows(uLog, uRowsHandle, sFunction, ppcError);
    }
    return locked;
}

// Claims the result's close for this call; false when another close has
// begun (this one's, or its connection's).
bool claimClose(activeRow& row) { return !row.m_bClosing.exchange(true); }

// lockRows for the result's close, which it claims: before the wait for the
// call lock, so that calls made meanwhile fail at once, except where the
// lock is only tried (a host's fork handler), so that a refused close
// changes nothing. None (answered) where another close has begun.
lockedRows lockRowsClaimingClose(uint64_t uLog, uint64_t uRowsHandle, std::string_view sFunction,
                                 char** ppcError) {
    lockedRows locked;
    locked.row = lookUpRows(uLog, uRowsHandle, sFunction, ppcError);
    if (!locked.row) return locked;
    activeRow& row = *locked.row;
    const bool bClaimFirst = !forkPreparedOnThisThread();
    if (bClaimFirst && !claimClose(row)) {
        refuseUnknownRows(uLog, uRowsHandle, sFunction, ppcError);
        return locked;
    }
    locked.calls = lockCallsOrRefuse(uLog, sFunction, *row.m_lc, row.m_uConnHandle, ppcError);
    if (locked.calls && !bClaimFirst && !claimClose(row)) {
        locked.calls.unlock();
        refuseUnknownRows(uLog, uRowsHandle, sFunction, ppcError);
    }
    return locked;
}

// A call that reads or moves through a result: lockRows, then the result
// closed if its request was cancelled since the last call, then fn(row,
// rows). A call that moves through the result (bMoves) and closed it here
// returns the cancel's error instead. fn decides what a closed result
// (rows.closed()) answers.
template <class F>
void withRows(uint64_t uLog, uint64_t uRowsHandle, std::string_view sFunction, char** ppcError,
              bool bMoves, F&& fn) {
    const lockedRows locked = lockRows(uLog, uRowsHandle, sFunction, ppcError);
    if (!locked) return;
    activeRow& row = *locked.row;
    if (Error errCancelled = closeIfCancelled(row); errCancelled && bMoves) {
        debug(uLog, "%v the result failed: %v", sFunction, errCancelled);
        storeError(ppcError, errCancelled);
        return;
    }
    fn(row, *row.m_norvexRows);
}

// Appends the next row of the current result set; false at its end. The
// result set is closed at the end of the last one and after a failure.
Result<bool> appendRow(activeRow& row, TaggedBuffer& out, bool bLittleEndian, uint64_t uLog) {
    NorvexRows& rows = *row.m_norvexRows;
    const bool bDebug = (uLog & LOG_DEBUG) != 0;
    Result<NorvexRows::rowKind> kind = rows.nextRecord(row.m_ctx);
    if (!kind) {
        (void)rows.Close(row.m_ctx);
        return kind.error();
    }
    if (*kind == NorvexRows::rowKind::End) {
        row.m_plan.reset();
        if (!rows.HasNextResultSet()) (void)rows.Close(row.m_ctx);
        return false;
    }
    if (*kind == NorvexRows::rowKind::Synthesised) {
        std::vector<HostValue> cells;
        rows.fillSynthesisedRow(cells);
        serializeRow(out, cells.size(), cells, bDebug, bLittleEndian);
        return true;
    }
    // Written from the record's bytes whatever is logged; DEBUG adds a line
    // for every value as it is written.
    const rowPlan& plan =
        row.m_plan.get(rows.metadata().m_aColumnMetadata, rows.typedCells(), bLittleEndian);
    if (Error err = plan.writeRow(out, rows.recordBytes(), bDebug)) {
        (void)rows.Close(row.m_ctx);
        return rows.con().makeDriverError(Error(), "%v", err.message());
    }
    return true;
}

}  // namespace

namespace {

double millisecondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// The moment a TIMING line measures from: the clock is read only when the
// line is written.
std::chrono::steady_clock::time_point timingStart(uint64_t uLog) {
    return (uLog & LOG_TIMING) ? std::chrono::steady_clock::now()
                               : std::chrono::steady_clock::time_point{};
}

// The connection handle's entry and the cancellation context it holds now;
// none for an unknown handle.
std::shared_ptr<leasedConnection> lookUpConnection(uint64_t uConnHandle, Context& ctx) {
    connTable& t = g_mapConnHandles();
    std::lock_guard lock(t.mutex);
    auto it = t.map.find(uConnHandle);
    if (it == t.map.end()) return nullptr;
    ctx = it->second->m_ctxCancel;
    return it->second;
}

// The TIMING and DEBUG lines of the bind values' check.
void logBindValuesChecked(uint64_t uLog, std::chrono::steady_clock::time_point tDecode,
                          size_t nRows) {
    if (uLog & LOG_TIMING) {
        logMsg("TIMING", Sprintf("createRows deserialize bind values took %.f ms",
                                 millisecondsSince(tDecode)));
    }
    debug(uLog, "createRows bound row count %v", nRows);
}

// The caller's tagged bind values as a batch value, with the TIMING line.
// The rows are checked (with DEBUG, each value gets its line as it is
// checked) and then read where the caller holds them, as they are needed.
// source: the rows' source, which the caller cuts off when its call ends. A
// cancel during the check ends it as a cancel before anything was sent.
Result<HostValue> decodeBindValues(uint64_t uLog, std::span<const uint8_t> abyBind,
                                   bool bLittleEndian, norvexConnection& con,
                                   std::shared_ptr<taggedRowSource>& source, const Context& ctx) {
    const auto tDecode = timingStart(uLog);
    Result<std::shared_ptr<taggedRowSource>> checked = checkBindValues(
        abyBind, bLittleEndian, &con.m_keptBatch.chunks(), &con.m_keptBatch.rows(), uLog, ctx);
    if (!checked && ctx.done()) return con.makeInterruptError(ctx.err(), false);
    if (!checked) return checked.error();
    source = std::move(checked).value();
    HostValue batch{std::shared_ptr<const batchRowSource>(source)};
    logBindValuesChecked(uLog, tDecode, batch.batchSize());
    return batch;
}

// A buffer that binds no row, its final 'Z' alone, as most requests send.
bool bindsNoRow(std::span<const uint8_t> abyBind) {
    return abyBind.size() == 1 && abyBind[0] == TAG_END;
}

// Such a buffer has nothing to check or read: the check's outcome without
// it, a cancel that came already included, and the same lines.
Error checkNoRowBound(uint64_t uLog, norvexConnection& con, const Context& ctx) {
    const auto tDecode = timingStart(uLog);
    if (ctx.done()) return con.makeInterruptError(ctx.err(), false);
    logBindValuesChecked(uLog, tDecode, 0);
    return {};
}

// One row binds its values one by one; more rows bind as one batch value.
std::vector<NamedValue> boundArguments(HostValue batch) {
    std::vector<NamedValue> aArgs;
    if (batch.batchSize() == 1) {
        int64_t n = 0;
        for (const HostValue& v : batch.batch()[0]) aArgs.push_back(NamedValue{"", ++n, v});
    } else if (batch.batchSize() > 1) {
        aArgs.push_back(NamedValue{"", 1, std::move(batch)});
    }
    return aArgs;
}

// Ends the reading of the caller's buffer when its call returns: a batch
// that something still holds is read whole first (its values then share a
// copy of the buffer), and the source is cut off, so that nothing reads
// the buffer later.
class callerRowsEnd {
  public:
    callerRowsEnd(std::shared_ptr<taggedRowSource> source, const HostValue& batch)
        : m_source(std::move(source)) {
        if (m_source) m_held = batch.batchRef();
    }
    ~callerRowsEnd() {
        if (!m_source) return;
        if (std::shared_ptr<const boundBatch> p = m_held.lock()) (void)p->rows();
        m_source->cut();
    }
    callerRowsEnd(const callerRowsEnd&) = delete;
    callerRowsEnd& operator=(const callerRowsEnd&) = delete;

  private:
    std::shared_ptr<taggedRowSource> m_source;
    std::weak_ptr<const boundBatch> m_held;
};

// The rows handle's entry: the driver's rows object under the context its
// request ran with. False (nothing registered) when the connection handle
// was closed meanwhile.
bool registerActiveRow(uint64_t uRowsHandle, uint64_t uConnHandle,
                       const std::shared_ptr<leasedConnection>& lc,
                       const std::shared_ptr<NorvexRows>& rows, const Context& ctx) {
    auto row = std::make_shared<activeRow>();
    row->m_uConnHandle = uConnHandle;
    row->m_lc = lc;
    row->m_norvexRows = rows;
    row->m_ctx = ctx;
    // goCloseConnection takes the connection out of its table before it
    // sweeps the rows table: with the connection table held, the rows
    // handle is either swept with the others or not registered at all.
    connTable& tc = g_mapConnHandles();
    std::lock_guard lockConn(tc.mutex);
    auto it = tc.map.find(uConnHandle);
    if (it == tc.map.end() || it->second != lc) return false;
    rowsTable& t = g_mapRowsHandles();
    std::unique_lock lock(t.mutex);
    t.map[uRowsHandle] = row;
    return true;
}

}  // namespace

void createRows(std::string_view sFunction, uint64_t uLog, uint64_t uConnHandle,
                const char* pcRequestText, uint64_t uBindValuesByteCount, const void* pcBindValues,
                char** ppcError, unsigned long long* puRowsHandle, bool bLittleEndian) {
    const std::string sRequestText = pcRequestText ? pcRequestText : "";
    const TraceScope trace = nativeTrace(
        uLog,
        [&] {
            return Sprintf("> enter createRows uConnHandle=%v sRequestText=%v", uConnHandle,
                           sRequestText);
        },
        [&] { return Sprintf("< leave createRows uConnHandle=%v", uConnHandle); });
    if (uBindValuesByteCount > 0x7FFFFFFF) {
        storeError(ppcError, callError("The bind value byte count %v is 2 GiB or more",
                                       uBindValuesByteCount));
        return;
    }
    // Read where the caller holds it: the reader makes the one copy that the
    // values share.
    const std::span<const uint8_t> abyBind(static_cast<const uint8_t*>(pcBindValues),
                                           pcBindValues ? size_t(uBindValuesByteCount) : 0);
    if (uLog & LOG_DEBUG) {
        logMsg("DEBUG", Sprintf("%v uBindValuesByteCount=%v abyBindValues=", sFunction,
                                uBindValuesByteCount));
        dump(uLog, abyBind);
    }
    Context ctx = Context::background();
    const std::shared_ptr<leasedConnection> lc = lookUpConnection(uConnHandle, ctx);
    if (!lc) {
        debug(uLog, "%v %v is not a valid connection pool handle", sFunction, uConnHandle);
        storeError(ppcError, notValidConnection(uConnHandle));
        return;
    }
    // Decoded under the call lock: the values take the storage the
    // connection keeps for batches, which one call at a time uses.
    const std::unique_lock<std::mutex> calls =
        lockCallsOrRefuse(uLog, sFunction, *lc, uConnHandle, ppcError);
    if (!calls) return;
    // Declared after the call lock: it ends while the lock is held.
    std::optional<callerRowsEnd> end;
    std::vector<NamedValue> aArgs;
    if (bindsNoRow(abyBind)) {
        if (Error err = checkNoRowBound(uLog, *lc->m_con, ctx)) {
            storeError(ppcError, err);
            return;
        }
    } else {
        std::shared_ptr<taggedRowSource> source;
        Result<HostValue> batch =
            decodeBindValues(uLog, abyBind, bLittleEndian, *lc->m_con, source, ctx);
        if (!batch) {
            storeError(ppcError, batch.error());
            return;
        }
        end.emplace(std::move(source), *batch);
        aArgs = boundArguments(std::move(*batch));
    }
    const uint64_t uRowsHandle = newRowsHandle();
    if (puRowsHandle) *puRowsHandle = uRowsHandle;
    debug(uLog, "%v uRowsHandle=%v sRequestText=%v", sFunction, uRowsHandle, sRequestText);
    const auto tQuery = timingStart(uLog);
    RowsResult r;
    // The caller's batches have stopped: what the connection kept for them goes.
    if (aArgs.empty() || aArgs.front().Value.kind() != HostKind::Batch)
        lc->m_con->m_keptBatch.release();
    if (lc->m_con->isClosed()) {
        // A lost connection has no socket: the connection's own error.
        r.err = lc->m_con->closedError();
    } else {
        // The caller's text goes as it came: the rows object that runs it is
        // the one the handle then names.
        r = newNorvexRows(norvexStatement{lc->m_con.get(), sRequestText}, ctx, std::move(aArgs),
                          true);
    }
    if (uLog & LOG_TIMING) {
        logMsg("TIMING", Sprintf("%v call to newNorvexRows took %.f ms", sFunction,
                                 millisecondsSince(tQuery)));
    }
    if (r.err) {
        debug(uLog, "%v newNorvexRows returned error %v", sFunction, r.err);
        storeError(ppcError, r.err);
        return;
    }
    const std::shared_ptr<NorvexRows>& rows = r.rows;
    if (!registerActiveRow(uRowsHandle, uConnHandle, lc, rows, ctx)) {
        debug(uLog, "%v connection handle %v was closed during the request", sFunction,
              uConnHandle);
        rows->sendNoCancelOnClose();
        (void)rows->Close();
        storeError(ppcError, notValidConnection(uConnHandle));
        return;
    }
    if (ppcError) *ppcError = nullptr;
}

void resultMetaData(std::string_view sFunction, uint64_t uLog, uint64_t uRowsHandle,
                    char** ppcError, unsigned long long* puActivityCount,
                    unsigned short* puActivityType, char** ppcActivityName,
                    int* pnColumnMetaDataByteCount, void** ppcColumnMetaData) {
    const TraceScope trace = exportTrace(uLog, "goResultMetaData", "uRowsHandle", uRowsHandle);
    withRows(uLog, uRowsHandle, sFunction, ppcError, false, [&](activeRow& row, NorvexRows& rows) {
        const NorvexRows::activityInfo activity = rows.ActivityCount();
        if (puActivityCount) *puActivityCount = activity.uActivityCount;
        if (puActivityType) *puActivityType = activity.uActivityType;
        if (ppcActivityName) *ppcActivityName = newCText(activity.sActivityName);
        debug(uLog, "%v uRowsHandle=%v uActivityCount=%v uActivityType=%v", sFunction, uRowsHandle,
              activity.uActivityCount, activity.uActivityType);
        if (rows.closed()) {
            const Error err = row.m_ctx.done()
                                  ? rows.con().makeInterruptError(row.m_ctx.err(), false)
                                  : callError("sql: Rows are closed");
            debug(uLog, "%v the column descriptions failed: %v", sFunction, err);
            storeError(ppcError, err);
            return;
        }
        const std::vector<std::string> asNames = rows.Columns();
        std::vector<TaggedColumn> aColumns(asNames.size());
        for (size_t i = 0; i < asNames.size(); ++i) {
            TaggedColumn& c = aColumns[i];
            c.sName = asNames[i];
            c.sDatabaseTypeName = rows.ColumnTypeDatabaseTypeName(i);
            c.scanType = rows.ColumnTypeScanType(i);
            c.nLength = rows.ColumnTypeLength(i).first;
            const NorvexRows::precisionScale ps = rows.ColumnTypePrecisionScale(i);
            c.bPrecisionScale = ps.bOk;
            c.nPrecision = ps.nPrecision;
            c.nScale = ps.nScale;
            c.bNullable = rows.ColumnTypeNullable(i).first;
        }
        TaggedBuffer out;
        serializeColumnMetadata(out, aColumns);
        if (ppcError) *ppcError = nullptr;
        if (ppcColumnMetaData) *ppcColumnMetaData = newCBlock(out.span());
        if (pnColumnMetaDataByteCount) *pnColumnMetaDataByteCount = int(out.size());
    });
}

void resultPOSIXlt(std::string_view sFunction, uint64_t uLog, uint64_t uRowsHandle, char** ppcError,
                   int* pnPOSIXlt) {
    const TraceScope trace = exportTrace(uLog, "goResultPOSIXlt", "uRowsHandle", uRowsHandle);
    // Reading the choice sends nothing: a cancelled result is not closed here.
    const lockedRows locked = lockRows(uLog, uRowsHandle, sFunction, ppcError);
    if (!locked) return;
    const int n = locked.row->m_norvexRows->ResultPOSIXlt() ? 1 : 0;
    if (pnPOSIXlt) *pnPOSIXlt = n;
    debug(uLog, "%v uRowsHandle=%v nPOSIXlt=%v", sFunction, uRowsHandle, n);
}

void fetchRow(std::string_view sFunction, uint64_t uLog, uint64_t uRowsHandle, char** ppcError,
              int* pnColumnValuesByteCount, void** ppcColumnValues) {
    const TraceScope trace = exportTrace(uLog, "goFetchRow", "uRowsHandle", uRowsHandle);
    withRows(uLog, uRowsHandle, sFunction, ppcError, true, [&](activeRow& row, NorvexRows& rows) {
        if (rows.closed()) {
            debug(uLog, "%v no more rows: the result is closed", sFunction);
            if (ppcColumnValues) *ppcColumnValues = nullptr;
            return;
        }
        // The row is written straight into the block handed out: one allocation.
        TaggedBuffer out;
        Result<bool> r = appendRow(row, out, false, uLog);
        if (!r) {
            debug(uLog, "%v the result failed: %v", sFunction, r.error());
            storeError(ppcError, r.error());
            return;
        }
        if (!*r) {
            debug(uLog, "%v no more rows: the result set has ended", sFunction);
            if (ppcColumnValues) *ppcColumnValues = nullptr;
            return;
        }
        if (ppcError) *ppcError = nullptr;
        const size_t nBytes = out.size();
        debug(uLog, "%v returning pcColumnValues=0x%x", sFunction, uintptr_t(out.data()));
        dump(uLog, out.span());
        void* pBlock = out.release();
        if (ppcColumnValues) *ppcColumnValues = pBlock;
        if (pnColumnValuesByteCount) *pnColumnValuesByteCount = int(nBytes);
    });
}

void fetchRows(std::string_view sFunction, uint64_t uLog, uint64_t uRowsHandle, int64_t nDesired,
               bool bLittleEndian, const fetchRowsOutputs& out) {
    // Asking for no rows sends nothing: a cancelled result is not closed here.
    if (nDesired == 0) {
        (void)lookUpRows(uLog, uRowsHandle, sFunction, out.ppcError);
        return;
    }
    char** const ppcError = out.ppcError;
    withRows(uLog, uRowsHandle, sFunction, ppcError, true, [&](activeRow& row, NorvexRows& rows) {
        if (rows.closed()) {
            debug(uLog, "%v no more rows: the result is closed", sFunction);
            if (out.ppcColumnValues) *out.ppcColumnValues = nullptr;
            return;
        }
        // The rows are written straight into the block handed out, which
        // starts with the room the last block took.
        TaggedBuffer block;
        block.reserve(row.m_nBlockBytes);
        int64_t nFetched = 0;
        bool bLimit = false;
        for (;;) {
            if (nDesired != -1 && nFetched >= nDesired) {
                bLimit = true;
                break;
            }
            // A cancel ends a fetch that is still gathering rows.
            if (row.m_ctx.done()) {
                (void)rows.Close(row.m_ctx);
                storeError(out.ppcError, rows.con().makeInterruptError(row.m_ctx.err(), false));
                return;
            }
            Result<bool> r = appendRow(row, block, bLittleEndian, uLog);
            if (!r) {
                if (out.pnRowCount) *out.pnRowCount = nFetched;
                debug(uLog, "%v the result failed: %v", sFunction, r.error());
                storeError(out.ppcError, r.error());
                return;
            }
            if (!*r) break;
            ++nFetched;
        }
        if (out.pnRowCount) *out.pnRowCount = nFetched;
        size_t nBytes = 0;
        if (bLimit || nFetched > 0) {
            block.push_back('Z');
            nBytes = block.size();
            if (out.ppcError) *out.ppcError = nullptr;
            debug(uLog, "%v returning nFetchedRowCount=%v pcColumnValues=0x%x", sFunction, nFetched,
                  uintptr_t(block.data()));
            dump(uLog, block.span());
            // The next block starts with this one's room and a little more.
            row.m_nBlockBytes = nBytes + nBytes / 16;
            void* pBlock = block.release();
            if (out.ppcColumnValues) *out.ppcColumnValues = pBlock;
        } else {
            debug(uLog, "%v no more rows: the result set has ended", sFunction);
        }
        if (out.pnColumnValuesByteCount) *out.pnColumnValuesByteCount = int64_t(nBytes);
    });
}

void nextResult(std::string_view sFunction, uint64_t uLog, uint64_t uRowsHandle, char** ppcError,
                char* pcAvail) {
    const TraceScope trace = exportTrace(uLog, "goNextResult", "uRowsHandle", uRowsHandle);
    withRows(uLog, uRowsHandle, sFunction, ppcError, true, [&](activeRow& row, NorvexRows& rows) {
        if (rows.closed()) {
            if (ppcError) *ppcError = nullptr;
            if (pcAvail) *pcAvail = 'N';
            return;
        }
        row.m_plan.reset();
        Result<bool> r = rows.NextResultSet(row.m_ctx);
        if (!r) {
            (void)rows.Close(row.m_ctx);
            debug(uLog, "%v the result failed: %v", sFunction, r.error());
            storeError(ppcError, r.error());
            return;
        }
        if (!*r) (void)rows.Close(row.m_ctx);
        if (ppcError) *ppcError = nullptr;
        if (pcAvail) *pcAvail = *r ? 'Y' : 'N';
    });
}

void closeRows(std::string_view sFunction, uint64_t uLog, uint64_t uRowsHandle, char** ppcError) {
    const TraceScope trace = exportTrace(uLog, "goCloseRows", "uRowsHandle", uRowsHandle);
    // Under the request's context: a cancel of the connection's request
    // ends the close's exchange, and a request cancelled before gets only
    // the Abort's grace.
    const lockedRows locked = lockRowsClaimingClose(uLog, uRowsHandle, sFunction, ppcError);
    if (!locked) return;
    // Swept by its connection's close while this close waited: closed there.
    if (takeRows(uRowsHandle)) {
        if (const Error err = locked.row->m_norvexRows->Close(locked.row->m_ctx)) {
            debug(uLog, "%v Close returned error %v", sFunction, err);
            storeError(ppcError, err);
            return;
        }
    }
    if (ppcError) *ppcError = nullptr;
}

}  // namespace norvex::natside
