// Chunks of shared bytes for many short values.
#include "session/values/ByteArena.h"

#include <algorithm>
#include <cstring>

namespace norvex {

keptChunks::chunk keptChunks::take(size_t nSize) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const chunk& c : m_aKept) {
        // Only this list holds it: no value shares it, and none can start to.
        if (c.nSize >= nSize && c.p.use_count() == 1) return c;
    }
    chunk c{std::make_shared_for_overwrite<uint8_t[]>(nSize), nSize};
    if (m_nKeptBytes + nSize <= MAX_KEPT_BYTES) {
        m_aKept.push_back(c);
        m_nKeptBytes += nSize;
    }
    return c;
}

void keptChunks::release() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_aKept.clear();
    m_nKeptBytes = 0;
}

size_t keptChunks::keptBytes() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nKeptBytes;
}

byteArena::slot byteArena::take(size_t nSize) {
    if (nSize == 0) return {};
    if (nSize > MAX_SHARED_VALUE) {
        std::shared_ptr<uint8_t[]> p = std::make_shared_for_overwrite<uint8_t[]>(nSize);
        uint8_t* pWrite = p.get();
        return {pWrite, SharedBytes::view(std::move(p), pWrite, nSize)};
    }
    if (!m_chunk.p || m_chunk.nSize - m_nUsed < nSize) {
        // The chunk in hand stays alive through the slices cut from it.
        const size_t nChunk = std::max(nSize, m_nNextChunk);
        m_chunk =
            m_pKept ? m_pKept->take(nChunk)
                    : keptChunks::chunk{std::make_shared_for_overwrite<uint8_t[]>(nChunk), nChunk};
        m_nUsed = 0;
        m_nNextChunk = std::min(MAX_CHUNK, std::max<size_t>(nChunk, 1) * 2);
    }
    uint8_t* pWrite = m_chunk.p.get() + m_nUsed;
    slot s{pWrite, SharedBytes::view(m_chunk.p, pWrite, nSize)};
    m_nUsed += nSize;
    return s;
}

SharedBytes byteArena::copyOf(std::span<const uint8_t> aby) {
    slot s = take(aby.size());
    if (!aby.empty()) std::memcpy(s.pWrite, aby.data(), aby.size());
    return std::move(s.aby);
}

}  // namespace norvex
