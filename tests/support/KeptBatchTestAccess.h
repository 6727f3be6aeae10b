// What a connection keeps between batches, for the tests that check that
// every kind of storage is kept, reused and let go.
#pragma once

#include <cstddef>

#include "session/connection/KeptBatchStorage.h"

namespace norvex {

struct KeptBatchTestAccess {
    // What is kept now: the bytes of each kind, and where the messages and
    // the parcel list lie (the same blocks batch after batch while the
    // batches fit them).
    struct keptSizes {
        size_t nRows = 0, nChunks = 0, nMessage = 0, nResponse = 0, nParcels = 0;
        const void* pMessage = nullptr;
        const void* pResponse = nullptr;
        const void* pParcels = nullptr;
        size_t total() const { return nRows + nChunks + nMessage + nResponse + nParcels; }
    };
    // The bytes of the rows and of the chunks kept now.
    static size_t keptBytes(const keptRows& r) { return r.m_nKeptBytes; }
    static size_t keptBytes(const keptChunks& c) { return c.m_nKeptBytes; }
    static keptSizes sizes(const keptBatchStorage& k) {
        return {keptBytes(k.m_rows),
                keptBytes(k.m_chunks),
                k.m_abyMessage.capacity(),
                k.m_abyResponse.capacity(),
                k.m_aParcels.capacity() * sizeof(ByteView),
                k.m_abyMessage.data(),
                k.m_abyResponse.data(),
                k.m_aParcels.data()};
    }
};

}  // namespace norvex
