// Chunks of shared bytes for many short values.
#include "session/values/ByteArena.h"

#include <algorithm>
#include <cstring>

namespace norvex {

byteArena::slot byteArena::take(size_t nSize) {
    if (nSize == 0) return {};
    if (nSize > MAX_SHARED_VALUE) {
        auto p = std::make_shared<SharedBytes::Buffer>(nSize);
        uint8_t* pWrite = p->data();
        return {pWrite, SharedBytes::slice(std::move(p), 0, nSize)};
    }
    if (!m_pChunk || m_pChunk->size() - m_nUsed < nSize) {
        // The chunk in hand stays alive through the slices cut from it.
        const size_t nChunk = std::max(nSize, m_nNextChunk);
        m_pChunk = std::make_shared<SharedBytes::Buffer>(nChunk);
        m_nUsed = 0;
        m_nNextChunk = std::min(MAX_CHUNK, std::max<size_t>(nChunk, 1) * 2);
    }
    slot s{m_pChunk->data() + m_nUsed, SharedBytes::slice(m_pChunk, m_nUsed, nSize)};
    m_nUsed += nSize;
    return s;
}

SharedBytes byteArena::copyOf(std::span<const uint8_t> aby) {
    slot s = take(aby.size());
    if (!aby.empty()) std::memcpy(s.pWrite, aby.data(), aby.size());
    return std::move(s.aby);
}

}  // namespace norvex
