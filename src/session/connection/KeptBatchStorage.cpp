#include "session/connection/KeptBatchStorage.h"

namespace norvex {

void keptBatchStorage::keepRows(HostBatch rows) {
    if (rows.size() < m_nBatchRows / 4) release();
    m_nBatchRows = rows.size();
    // No more rows than a batch of this size reads: more would never be used.
    if (m_rows.rowCount() < rows.size()) m_rows.give(std::move(rows));
}

void keptBatchStorage::release() {
    m_chunks.release();
    m_rows.release();
    // Swapped out, not assigned {}: that would empty them and keep their storage.
    std::vector<uint8_t>().swap(m_abyMessage);
    std::vector<uint8_t>().swap(m_abyResponse);
    std::vector<ByteView>().swap(m_aParcels);
    m_nBatchRows = 0;
}

}  // namespace norvex
