// What a connection keeps from one batch for the next, so that a steady
// stream of batches allocates no large block and touches no fresh page after
// its first, whatever the host does with its own buffers.
//
// The rule, written here only:
// - Kept: the rows of the bound values (emptied), the chunks of the bind
//   buffer's copy and of the converted values, the request message, the
//   response message and the list of its parcels' views.
// - Caps: rows and chunks keptRows::MAX_KEPT_BYTES and
//   keptChunks::MAX_KEPT_BYTES (16 MiB each); each message and the parcel
//   list MAX_KEPT_MESSAGE (8 MiB). What is larger is used once and freed.
// - Only a request that binds a batch keeps anything, and no more rows than
//   it had. Everything goes when the caller's next request binds no batch
//   (release, from the exported createRows: requests the driver makes
//   itself, such as BT before each batch without auto-commit, keep it), when
//   the connection closes, and when a batch has under a quarter of the rows
//   of the one before (the stream of batches has become smaller: what is
//   kept then is the smaller batch's).
// - When a batch ends, the chunks that are mappings of their own are left
//   to the kernel to take back should it need the memory (MADV_FREE): a
//   connection that idles between batches holds no timer or thread, and its
//   megabytes are the first the system reclaims.
// - A bulk load's session keeps its request message after each send (its
//   next piece is composed in the same storage) until the session closes;
//   its requests bind no batch of their own, so nothing releases it before.
//
// One thread at a time uses it: the connection's (the exported functions
// run one call at a time on a connection, its bind values decoded inside).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "session/values/ByteArena.h"
#include "session/values/HostValue.h"
#include "wire/WireProtocol.h"

namespace norvex {

class keptBatchStorage {
  public:
    static constexpr size_t MAX_KEPT_MESSAGE = size_t(8) << 20;

    keptChunks& chunks() { return m_chunks; }
    keptRows& rows() { return m_rows; }

    // A finished batch's rows, for the next batch (see the quarter above).
    void keepRows(HostBatch rows);

    // The kept storage, empty, for the next request or response message (or
    // parcel list); none kept: an empty one.
    std::vector<uint8_t> takeMessage() { return takeEmpty(m_abyMessage); }
    std::vector<uint8_t> takeResponse() { return takeEmpty(m_abyResponse); }
    std::vector<ByteView> takeParcels() { return takeEmpty(m_aParcels); }
    // Keeps a used message or parcel list when it is larger than the one
    // kept and within the cap.
    void keepMessage(std::vector<uint8_t> aby) { keepLarger(m_abyMessage, std::move(aby)); }
    void keepResponse(std::vector<uint8_t> aby) { keepLarger(m_abyResponse, std::move(aby)); }
    void keepParcels(std::vector<ByteView> a) { keepLarger(m_aParcels, std::move(a)); }

    // The batch's request is done with its storage (see MADV_FREE above).
    void batchEnded() { m_chunks.lendToKernel(); }
    // Drops everything kept (values still holding a chunk keep it alive).
    void release();

  private:
    friend struct KeptBatchTestAccess;
    template <class T>
    static std::vector<T> takeEmpty(std::vector<T>& a) {
        std::vector<T> out;
        out.swap(a);
        out.clear();
        return out;
    }
    template <class T>
    static void keepLarger(std::vector<T>& kept, std::vector<T> a) {
        if (a.capacity() * sizeof(T) <= MAX_KEPT_MESSAGE && a.capacity() > kept.capacity())
            kept.swap(a);
    }

    keptChunks m_chunks;
    keptRows m_rows;
    std::vector<uint8_t> m_abyMessage;
    std::vector<uint8_t> m_abyResponse;
    std::vector<ByteView> m_aParcels;
    size_t m_nBatchRows = 0;  // the rows of the last batch that kept its rows
};

}  // namespace norvex
