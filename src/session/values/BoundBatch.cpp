#include "session/values/BoundBatch.h"

namespace norvex {

boundBatch::boundBatch(HostBatch rows) : m_nRows(rows.size()), m_rows(std::move(rows)) {
    m_bDecoded.store(true, std::memory_order_release);
}

boundBatch::boundBatch(std::shared_ptr<const batchRowSource> source)
    : m_source(std::move(source)), m_nRows(m_source->rowCount()) {}

const HostBatch& boundBatch::rows() const {
    (void)decode(Context::background());
    return m_rows;
}

Error boundBatch::decode(const Context& ctx) const {
    if (decoded()) return {};
    // A lock rather than std::call_once, whose end always makes a futex
    // system call: a request of one row decodes its batch here.
    std::lock_guard<std::mutex> lock(m_mutexDecode);
    if (m_bDecoded.load(std::memory_order_relaxed)) return {};
    Result<HostBatch> r = m_source->decodeAllUntil(ctx);
    if (!r && ctx.done()) return ctx.err();
    // A source that can no longer be read leaves the rows empty, and its
    // error for whoever reads the batch whole to report.
    if (r)
        m_rows = std::move(r).value();
    else
        m_errDecode = r.error();
    m_bDecoded.store(true, std::memory_order_release);
    return {};
}

const Error& boundBatch::decodeError() const { return decoded() ? m_errDecode : noError(); }

batchRowReader::batchRowReader(const HostValue& batch, size_t uFirst, size_t uStride)
    : m_uNext(uFirst), m_uStride(uStride) {
    const boundBatch& b = batch.boundRows();
    if (b.decoded() || !b.source())
        m_pRows = &b.rows();
    else
        m_cursor = b.source()->cursor(uFirst, uStride);
}

Error batchRowReader::next(const rowValues*& pRow) {
    if (m_pRows) {
        // The row only ever holds held values: each is pointed at the next.
        const HostRow& held = (*m_pRows)[m_uNext];
        m_row.resize(held.size());
        for (size_t c = 0; c < held.size(); ++c) m_row[c].hold(held[c]);
        pRow = &m_row;
        m_uNext += m_uStride;
        return {};
    }
    m_row.clear();
    if (Error err = m_cursor->next(m_row)) return err;
    pRow = &m_row;
    return {};
}

Error batchRowReader::readAt(size_t uRow, const rowValues*& pRow) {
    if (m_pRows) {
        m_uNext = uRow;
        return next(pRow);
    }
    m_row.clear();
    if (Error err = m_cursor->readAt(uRow, m_row)) return err;
    pRow = &m_row;
    return {};
}

}  // namespace norvex
