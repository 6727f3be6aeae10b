// Chunks of shared bytes for many short values.
#include "session/values/ByteArena.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace norvex {

namespace {

// A kept chunk of at least nSize bytes. Its size is rounded up, so that the
// next request, often a little larger, finds it big enough instead of
// faulting in a fresh one; the pages of the rounding that are never written
// are never touched. From half a huge page on, the chunk is a mapping of
// its own in huge pages where the system offers them: one fault then brings
// in what would otherwise take hundreds, each costly on a virtual machine.
keptChunks::chunk newKeptChunk(size_t nSize) {
    if (nSize >= HUGE_PAGE_BYTES / 2) {
        if (keptChunks::chunk c = hugePageChunk(nSize); c.p) return c;
    }
    const size_t nChunk = std::bit_ceil(std::max<size_t>(nSize, 1));
    return {std::make_shared_for_overwrite<uint8_t[]>(nChunk), nChunk};
}

}  // namespace

keptChunks::chunk hugePageChunk(size_t nSize) {
    const size_t nChunk = (nSize + HUGE_PAGE_BYTES - 1) / HUGE_PAGE_BYTES * HUGE_PAGE_BYTES;
    // Mapped with a huge page to spare, then cut to a huge-page boundary.
    const size_t nMap = nChunk + HUGE_PAGE_BYTES;
    void* pMap = ::mmap(nullptr, nMap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pMap == MAP_FAILED) return {};
    const uintptr_t uMap = reinterpret_cast<uintptr_t>(pMap);
    const uintptr_t uStart = (uMap + HUGE_PAGE_BYTES - 1) & ~uintptr_t(HUGE_PAGE_BYTES - 1);
    if (uStart > uMap) ::munmap(pMap, uStart - uMap);
    if (uMap + nMap > uStart + nChunk)
        ::munmap(reinterpret_cast<void*>(uStart + nChunk), uMap + nMap - uStart - nChunk);
    auto* p = reinterpret_cast<uint8_t*>(uStart);
    // A hint only: without huge pages the chunk serves all the same.
    (void)::madvise(p, nChunk, MADV_HUGEPAGE);
    return {std::shared_ptr<uint8_t[]>(p, [nChunk](uint8_t* q) { ::munmap(q, nChunk); }), nChunk,
            true};
}

keptChunks::chunk keptChunks::share(size_t nSize) {
    for (const chunk& c : m_aKept) {
        // Only this list holds it: no value shares it, and none can start to.
        if (c.nSize >= nSize && c.p.use_count() == 1) return c;
    }
    chunk c = newKeptChunk(nSize);
    if (m_nKeptBytes + c.nSize <= MAX_KEPT_BYTES) {
        m_aKept.push_back(c);
        m_nKeptBytes += c.nSize;
    }
    return c;
}

void keptChunks::lendToKernel() {
    for (const chunk& c : m_aKept) {
        // A hint: a kernel without MADV_FREE keeps the pages as they are.
        if (c.bMapped && c.p.use_count() == 1) (void)::madvise(c.p.get(), c.nSize, MADV_FREE);
    }
}

void keptChunks::release() {
    m_aKept.clear();
    m_nKeptBytes = 0;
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
            m_pKept ? m_pKept->share(nChunk)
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
