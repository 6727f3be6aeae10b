// The server's side of a bulk export, on top of the bulk-load peer (its
// logons and logon sequences) and the SQL engine.
//
// BEGIN PARAEXPORT (or BEGIN PARAEXPORT WITH NO SPOOL) on a control session
// opens an export for its logon sequence; the SELECT that follows on that
// session runs in the SQL engine, and its rows are kept, each statement's
// cut into numbered blocks, while the control session gets per statement
// the head (activity type 1 with the number of blocks as activity count, or
// 196 without spool), the column metadata and no rows. An export session of
// the same logon sequence asks for one block at a time: with spool by an
// 8-byte selector (statement number, block number), without spool by a
// 4-byte one (statement number), which takes the next block not yet handed
// out, or, when none is left, the failure 9112. END PARAEXPORT drops the
// kept rows.
//
// Server time: each block is answered after perBlock plus perRow for each of
// its rows, kept with the peer's reply timer, so that several sessions work
// at once even on a machine with few cores. Switches: a block whose request
// drops the session (a lost block), and, through the bulk-load peer's
// options, export sessions refused past a count.
//
// Use: auto exp = PeerBulkExport::install(*peer, bulkLoad, options);
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "PeerBulkLoad.h"
#include "TestPeer.h"

namespace norvex::testpeer {

inline constexpr uint16_t PEER_ERROR_NO_MORE_EXPORT_DATA = 9112;
inline constexpr uint16_t PEER_ERROR_NO_SUCH_BLOCK = 9113;

struct PeerExportOptions {
    uint64_t uRowsPerBlock = 1000;
    // Server time of each block.
    std::chrono::microseconds perBlock{0};
    std::chrono::microseconds perRow{0};
    // The request for this block (counted from 1 in the order of the
    // requests) closes its session instead of being answered.
    std::optional<uint64_t> loseBlockRequest;
    // A SELECT text exported before is answered from the rows kept then, as
    // a server answers from a spool it already holds (benchmarks: the time
    // of one large SELECT in SQLite would hide the sessions' overlap).
    bool bReuseResults = false;
};

struct PeerExportStats {
    size_t nBegins = 0;
    size_t nEnds = 0;
    size_t nSelects = 0;
    size_t nBlockRequests = 0;
    size_t nNoMoreData = 0;  // 9112 answers
    // The blocks answered, in the order of the answers: statement, block.
    std::vector<std::pair<uint32_t, uint64_t>> aBlocks;
    // The selectors as they arrived.
    std::vector<std::string> asSelectors;
};

class PeerBulkExport : public std::enable_shared_from_this<PeerBulkExport> {
  public:
    // Takes over the peer's Start handler: bulk-export requests first, every
    // other request to the bulk-load peer's handler. The handler holds the
    // export weakly: keep what this returns for as long as the peer serves.
    [[nodiscard]] static std::shared_ptr<PeerBulkExport> install(TestPeer& peer,
                                                                 std::shared_ptr<PeerBulkLoad> load,
                                                                 PeerExportOptions options = {});

    void setOptions(PeerExportOptions options);
    PeerExportStats stats() const;

    struct Export;
    struct Result;

  private:
    PeerBulkExport() = default;
    Reply start(PeerConnection& conn, const PeerMessage& m);
    Reply select(PeerConnection& conn, const PeerMessage& m, uint32_t uLSN);
    Reply block(PeerConnection& conn, const PeerMessage& m, uint32_t uLSN);

    std::shared_ptr<PeerBulkLoad> m_load;
    Handler m_next;
    mutable std::mutex m_mutex;
    PeerExportOptions m_options;
    PeerExportStats m_stats;
    std::map<uint32_t, std::shared_ptr<Export>> m_exports;           // by logon sequence number
    std::map<std::string, std::shared_ptr<const Result>> m_results;  // by SELECT text
};

// The peer's Config Response parcel with the no-spool export offered or not.
Bytes exportConfigResponseParcel(uint16_t uAMPCount, bool bNoSpool);

}  // namespace norvex::testpeer
