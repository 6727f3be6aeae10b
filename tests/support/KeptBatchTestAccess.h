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
    static keptSizes sizes(const keptBatchStorage& k) {
        return {k.m_rows.keptBytes(),
                k.m_chunks.keptBytes(),
                k.m_abyMessage.capacity(),
                k.m_abyResponse.capacity(),
                k.m_aParcels.capacity() * sizeof(ByteView),
                k.m_abyMessage.data(),
                k.m_abyResponse.data(),
                k.m_aParcels.data()};
    }
};

}  // namespace norvex
