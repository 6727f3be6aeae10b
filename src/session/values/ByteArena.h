// Bytes of many short values carved out of a few large shared chunks.
//
// A conversion that makes many short values (the bound values of a request,
// the rows of a batch) takes their bytes from here instead of one allocation
// each. Every value is a SharedBytes slice of a chunk that it keeps alive, so
// values may outlive the arena; a chunk never moves once slices point into
// it. A slice's bytes are written once, by whoever asked for them, before the
// slice is handed on: after that they are never written through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "session/values/SharedBytes.h"

namespace norvex {

// Chunks that a connection keeps for the arenas of its next requests, so that
// a steady stream of batches writes into memory it has touched before rather
// than into fresh pages. A kept chunk stays in the list while values share
// it, and is shared out again once none does. At most MAX_KEPT_BYTES are
// kept; release() drops them all. Used by one thread at a time (the
// connection's); the values cut from a chunk may go on any thread.
class keptChunks {
  public:
    static constexpr size_t MAX_KEPT_BYTES = size_t(16) << 20;

    struct chunk {
        std::shared_ptr<uint8_t[]> p;
        size_t nSize = 0;
        bool bMapped = false;  // a mapping of its own (hugePageChunk)
    };
    // A kept chunk of at least nSize bytes that no value shares, shared with
    // the caller and left in the list; else a new one of at least nSize
    // bytes, kept too when the cap allows. From half a huge page on, a new
    // chunk is a mapping of its own.
    chunk share(size_t nSize);
    // The kept mappings that no value shares may be taken back by the kernel
    // until they are next written (MADV_FREE): their contents are no longer
    // needed.
    void lendToKernel();
    void release();

  private:
    friend struct KeptBatchTestAccess;
    std::vector<chunk> m_aKept;
    size_t m_nKeptBytes = 0;
};

// Huge pages, where the system offers them, are this large.
inline constexpr size_t HUGE_PAGE_BYTES = size_t(2) << 20;

// A mapping of its own of at least nSize bytes (a whole number of huge
// pages), starting at a huge-page boundary and asked to be backed by huge
// pages: faulting in many megabytes one small page at a time costs far more
// than filling them. None (p empty) when the system has no memory to map.
keptChunks::chunk hugePageChunk(size_t nSize);

class byteArena {
  public:
    // The first chunk takes at least nFirstChunk bytes (0: as many as its
    // first value needs); each next one doubles, up to MAX_CHUNK. With
    // pKept, chunks come from and go back to those kept chunks.
    explicit byteArena(size_t nFirstChunk = 256, keptChunks* pKept = nullptr)
        : m_nNextChunk(nFirstChunk), m_pKept(pKept) {}

    // Values above this length get a buffer of their own: a chunk that they
    // would mostly fill would waste its rest, and one long value keeps no
    // short ones' chunk alive.
    static constexpr size_t MAX_CHUNK = 256 * 1024;
    static constexpr size_t MAX_SHARED_VALUE = MAX_CHUNK / 16;

    // nSize bytes to fill through pWrite before aby is handed on.
    struct slot {
        uint8_t* pWrite = nullptr;
        SharedBytes aby;
    };
    slot take(size_t nSize);

    SharedBytes copyOf(std::span<const uint8_t> aby);
    SharedBytes copyOf(std::string_view s) {
        return copyOf(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
    }

  private:
    keptChunks::chunk m_chunk;
    size_t m_nUsed = 0;
    size_t m_nNextChunk;
    keptChunks* m_pKept;
};

}  // namespace norvex
