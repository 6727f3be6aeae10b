// The rows of a batch value: held as host values, or read on demand from
// where the caller holds them.
//
// A long batch bound by a caller in its own format need not be held as host
// values all at once: the rows are read one at a time by cursors, and only
// a use of the batch as a whole (batch()) decodes every row, once. The
// source is immutable and each cursor keeps its own position, so that
// cursors of one source may be read from different threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "base/Context.h"
#include "base/ErrorUtil.h"
#include "session/values/HostValue.h"
#include "session/values/RowValue.h"

namespace norvex {

// Rows uFirst, uFirst + uStride, ... of a source, one at a time.
class batchRowCursor {
  public:
    virtual ~batchRowCursor() = default;
    // The next row into row (its storage reused). Its values may borrow the
    // caller's storage (RowValue.h). Fails when the rows can no longer be
    // read.
    virtual Error next(rowValues& row) = 0;
    // Row uRow, past the last row read, into row; the rows between are
    // moved over, not read. next() then goes on from uRow by the cursor's
    // stride.
    virtual Error readAt(size_t uRow, rowValues& row) = 0;
};

class batchRowSource {
  public:
    virtual ~batchRowSource() = default;
    virtual size_t rowCount() const = 0;
    // uStride >= 1; rows beyond the last are not to be asked for.
    virtual std::unique_ptr<batchRowCursor> cursor(size_t uFirst, size_t uStride) const = 0;
    // Every row as host values that own (or share) their bytes.
    virtual Result<HostBatch> decodeAll() const = 0;
    // The same, given up with the context's error once ctx ended.
    virtual Result<HostBatch> decodeAllUntil(const Context& ctx) const {
        if (ctx.done()) return ctx.err();
        return decodeAll();
    }
    // About the bytes decodeAll's rows hold; SIZE_MAX when not known.
    virtual size_t decodedBytes() const { return SIZE_MAX; }
};

class boundBatch {
  public:
    explicit boundBatch(HostBatch rows);
    explicit boundBatch(std::shared_ptr<const batchRowSource> source);

    size_t size() const { return m_nRows; }
    // Every row; a source's are decoded at the first call. A source that
    // can no longer be read gives no rows, and decodeError() says why.
    const HostBatch& rows() const;
    // Why rows() gave no rows of a source; none before rows() was called.
    const Error& decodeError() const;
    // Decodes a source's rows as rows() does, unless ctx ends first: then
    // the context's error, and the rows stay undecoded.
    Error decode(const Context& ctx) const;
    // Whether the rows are held as host values (then read where they lie).
    bool decoded() const { return m_bDecoded.load(std::memory_order_acquire); }
    // The rows to take, when they are held; nullptr otherwise.
    HostBatch* heldRows() const { return decoded() ? &m_rows : nullptr; }
    const batchRowSource* source() const { return m_source.get(); }

  private:
    std::shared_ptr<const batchRowSource> m_source;
    size_t m_nRows;
    mutable std::mutex m_mutexDecode;
    mutable std::atomic<bool> m_bDecoded{false};
    mutable HostBatch m_rows;
    mutable Error m_errDecode;
};

// Rows uFirst, uFirst + uStride, ... of a batch value, as row values: held
// rows' values where they lie, a source's read by a cursor, into one reused
// row.
class batchRowReader {
  public:
    batchRowReader(const HostValue& batch, size_t uFirst, size_t uStride);
    // The next row; valid until the next call.
    Error next(const rowValues*& pRow);
    // Row uRow (past the last row read), as next() reads it; the rows
    // between are moved over. next() goes on from it.
    Error readAt(size_t uRow, const rowValues*& pRow);

  private:
    const HostBatch* m_pRows = nullptr;
    size_t m_uNext;
    size_t m_uStride;
    std::unique_ptr<batchRowCursor> m_cursor;
    rowValues m_row;
};

}  // namespace norvex
