/*
 * Keeps the rows of a SELECT and hands them out in blocks to parallel sessions. start sorts each
 * request: one from an EXPORT session goes to block, the PARAEXPORT statements open and close an
 * entry in m_exports, the first SELECT of the opening connection goes to select, and the rest
 * passes to m_next. select lets m_next run the statement, cuts the rows into a Result and
 * publishes it in the export; block then serves from it. Sessions meet only through the logon
 * sequence number, and m_mutex guards the exports, results, options and counters.
 */
#include "PeerBulkExport.h"

#include <algorithm>

#include "PeerConfig.h"
#include "PeerFlavors.h"
#include "PeerSql.h"
#include "PeerText.h"

namespace norvex::testpeer {

namespace {

constexpr uint16_t ACTIVITY_SELECT = 1;
constexpr uint16_t ACTIVITY_BEGIN_PARAEXPORT = 74;
constexpr uint16_t ACTIVITY_END_PARAEXPORT = 75;
constexpr uint16_t ACTIVITY_NO_SPOOL = 196;

}  // namespace

// One statement's rows: its blocks, each the record parcels of its rows.
struct exportBlock {
    // Complete parcels, headers included, laid end to end, so that block can copy them into an
    // answer without parsing.
    Bytes abyParcels;
    // Rows, not parcels: a row split over several parcels counts once.
    uint32_t nRows = 0;
};

// What the control session was answered and the blocks of each statement.
struct PeerBulkExport::Result {
    std::vector<Bytes> aControlParcels;
    std::map<uint32_t, std::vector<exportBlock>> mapBlocks;  // by statement number
};

struct PeerBulkExport::Export {
    uint64_t uControlConnection = 0;
    bool bNoSpool = false;
    // Null until the SELECT has been cut up; shared and const, because m_results may give the same
    // rows to several exports.
    std::shared_ptr<const Result> result;
    // Blocks already handed out. The count sits here and not in Result, so an export that reuses
    // kept rows still starts at its first block.
    std::map<uint32_t, size_t> mapNextBlock;  // without spool, by statement
};

std::shared_ptr<PeerBulkExport> PeerBulkExport::install(TestPeer& peer,
                                                        std::shared_ptr<PeerBulkLoad> load,
                                                        PeerExportOptions options) {
    std::shared_ptr<PeerBulkExport> p(new PeerBulkExport());
    p->m_load = load;
    p->m_next = load->startHandler();
    p->m_options = options;
    std::weak_ptr<PeerBulkExport> w = p;
    peer.setHandler(PEER_KIND_START, [w](PeerConnection& conn, const PeerMessage& m) {
        auto self = w.lock();
        return self ? self->start(conn, m) : Reply::close();
    });
    return p;
}

void PeerBulkExport::setOptions(PeerExportOptions options) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_options = options;
}

PeerExportStats PeerBulkExport::stats() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stats;
}

Reply PeerBulkExport::start(PeerConnection& conn, const PeerMessage& m) {
    const uint32_t uLSN = peerSessionLsn(conn);
    // The bulk-load peer stores the partition in upper case at logon. A Start request of such a
    // session is taken as a block request, whatever it holds.
    if (conn.mapState["partition"] == "EXPORT") return block(conn, m, uLSN);
    const PeerParcel* pText = peerRequestTextParcel(m);
    if (!pText || uLSN == 0) return m_next(conn, m);
    const std::string sUpper =
        peerUpper(peerTrimmed(std::string(pText->abyData.begin(), pText->abyData.end())));
    if (sUpper == "BEGIN PARAEXPORT" || sUpper == "BEGIN PARAEXPORT WITH NO SPOOL") {
        auto e = std::make_shared<Export>();
        e->uControlConnection = conn.uId;
        e->bNoSpool = sUpper != "BEGIN PARAEXPORT";
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // A second BEGIN for the same number replaces the export, and its rows and counters go
            // with it.
            m_exports[uLSN] = e;
            ++m_stats.nBegins;
        }
        return Reply::send(conn.response(m, {peerSuccessParcel(1, 0, 0, ACTIVITY_BEGIN_PARAEXPORT),
                                             peerEndStatementParcel(1), peerEndRequestParcel()}));
    }
    if (sUpper == "END PARAEXPORT") {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_exports.erase(uLSN)) {
                return Reply::send(conn.response(
                    m, {peerFailureParcel(F_FAILURE, 1, 2574, "END PARAEXPORT without BEGIN")}));
            }
            ++m_stats.nEnds;
        }
        return Reply::send(conn.response(m, {peerSuccessParcel(1, 0, 0, ACTIVITY_END_PARAEXPORT),
                                             peerEndStatementParcel(1), peerEndRequestParcel()}));
    }
    if (sUpper.starts_with("SELECT")) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_exports.find(uLSN);
        // Only the first SELECT on the connection that sent BEGIN belongs to the export; once a
        // result is there, further ones run as ordinary statements.
        if (it != m_exports.end() && it->second->uControlConnection == conn.uId &&
            !it->second->result) {
            ++m_stats.nSelects;
        } else {
            return m_next(conn, m);
        }
    } else {
        return m_next(conn, m);
    }
    // Called after the lock above has ended, since select locks the same non-recursive mutex.
    return select(conn, m, uLSN);
}

Reply PeerBulkExport::select(PeerConnection& conn, const PeerMessage& m, uint32_t uLSN) {
    std::shared_ptr<Export> e;
    uint64_t uRowsPerBlock = 1;
    std::string sKey;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        e = m_exports[uLSN];
        // With 0 the test for a full block would never match and all rows would land in one block.
        uRowsPerBlock = std::max<uint64_t>(1, m_options.uRowsPerBlock);
        if (m_options.bReuseResults) {
            const PeerParcel* pText = peerRequestTextParcel(m);
            if (pText) {
                // Mode and block size are part of the key, as in S:1000: before the text, because
                // the kept heads and blocks depend on both.
                sKey = std::string(e->bNoSpool ? "N:" : "S:") + std::to_string(uRowsPerBlock) +
                       ":" + std::string(pText->abyData.begin(), pText->abyData.end());
            }
            auto it = m_results.find(sKey);
            if (it != m_results.end()) {
                e->result = it->second;
                return Reply::send(conn.response(m, it->second->aControlParcels));
            }
        }
    }
    // The engine answers the whole result in one message; the peer keeps
    // its rows and answers the head and metadata only.
    PeerMessage copy = m;
    for (PeerParcel& p : copy.parcels) {
        // Raises the client's answer limit to 2147483647, so that the engine does not split the
        // result; other parcels stay as sent.
        if ((p.uFlavor == F_BIGRESP || p.uFlavor == F_BIGKEEPRESP) && p.abyData.size() == 4) {
            p.abyData.clear();
            peerPut32(p.abyData, 0x7FFFFFFF);
        }
    }
    // Runs without the lock, so other sessions can be served during a long SELECT.
    Reply inner = m_next(conn, copy);
    if (inner.aabyMessages.size() != 1) return inner;
    auto result = std::make_shared<Result>();
    {
        const PeerMessage answer = parsePeerMessage(std::move(inner.aabyMessages[0]));
        std::vector<Bytes>& aOut = result->aControlParcels;
        uint32_t uStatement = 0;
        std::vector<exportBlock>* pBlocks = nullptr;
        bool bMultipart = false;
        for (const PeerParcel& p : answer.parcels) {
            switch (p.uFlavor) {
                case F_FAILURE:
                case F_ERROR:
                    return Reply::send(conn.response(m, {peerParcel(p.uFlavor, p.abyData)}));
                case F_SUCCESS:
                case F_STMTSTATUS:
                    uStatement = p.abyData.size() >= 2 ? peerGet16(p.abyData.data()) : 0;
                    // Makes the entry even when no row follows, so block can tell an empty
                    // statement from one that does not exist.
                    pBlocks = &result->mapBlocks[uStatement];
                    aOut.push_back({});  // the head, once the blocks are counted
                    break;
                case F_RECORD:
                case F_MULTIPARTRECORD:
                case F_ENDMULTIPARTRECORD: {
                    if (!pBlocks) break;
                    // Parts of one row arrive as a run of multi-part parcels closed by the end
                    // parcel; only the first part finds bMultipart false and counts as a row.
                    const bool bNewRow = p.uFlavor == F_RECORD || !bMultipart;
                    // A block is opened only at a row's start, so no row is split between blocks.
                    // With 1000 rows per block, 2500 rows give blocks of 1000, 1000 and 500.
                    if (bNewRow && (pBlocks->empty() || pBlocks->back().nRows == uRowsPerBlock))
                        pBlocks->push_back({});
                    const Bytes abyParcel = peerParcel(p.uFlavor, p.abyData, p.bLongHeader);
                    exportBlock& b = pBlocks->back();
                    b.abyParcels.insert(b.abyParcels.end(), abyParcel.begin(), abyParcel.end());
                    if (bNewRow) ++b.nRows;
                    bMultipart = p.uFlavor == F_MULTIPARTRECORD;
                    break;
                }
                case F_ENDSTATEMENT: {
                    // The head of the statement: the number of its blocks.
                    const size_t nBlocks = pBlocks ? pBlocks->size() : 0;
                    // The empty entry nearest the end is this statement's placeholder; it could
                    // not be filled earlier, as the count was not known.
                    for (auto it = aOut.rbegin(); it != aOut.rend(); ++it) {
                        if (!it->empty()) continue;
                        *it = peerSuccessParcel(uint16_t(uStatement), uint32_t(nBlocks), 0,
                                                e->bNoSpool ? ACTIVITY_NO_SPOOL : ACTIVITY_SELECT);
                        break;
                    }
                    aOut.push_back(peerParcel(p.uFlavor, p.abyData, p.bLongHeader));
                    pBlocks = nullptr;
                    break;
                }
                default:
                    // Metadata and the end of the request go to the control session.
                    aOut.push_back(peerParcel(p.uFlavor, p.abyData, p.bLongHeader));
                    break;
            }
        }
    }
    Reply r = Reply::send(conn.response(m, result->aControlParcels));
    r.durDelay = inner.durDelay;
    std::lock_guard<std::mutex> lock(m_mutex);
    // From here on block can answer; until now it found no result.
    e->result = result;
    if (!sKey.empty()) m_results[sKey] = result;
    return r;
}

Reply PeerBulkExport::block(PeerConnection& conn, const PeerMessage& m, uint32_t uLSN) {
    const PeerParcel* pSelector = m.findParcel(F_REQUEST);
    std::lock_guard<std::mutex> lock(m_mutex);
    const uint64_t nRequest = ++m_stats.nBlockRequests;
    if (m_options.loseBlockRequest && *m_options.loseBlockRequest == nRequest)
        return Reply::close();
    const auto fail = [&](uint16_t uCode, const std::string& sMessage) {
        return Reply::send(conn.response(m, {peerFailureParcel(F_FAILURE, 1, uCode, sMessage)}));
    };
    auto it = m_exports.find(uLSN);
    if (it == m_exports.end()) return fail(2574, "No bulk export was begun for this session");
    Export& e = *it->second;
    if (!pSelector || pSelector->abyData.size() != (e.bNoSpool ? 4u : 8u))
        return fail(PEER_ERROR_BAD_REQUEST, "A block request carries its selector only");
    m_stats.asSelectors.emplace_back(pSelector->abyData.begin(), pSelector->abyData.end());
    const uint32_t uStatement = peerGet32(pSelector->abyData.data());
    if (!e.result) return fail(PEER_ERROR_NO_SUCH_BLOCK, "No SELECT was run for this export");
    auto itBlocks = e.result->mapBlocks.find(uStatement);
    if (itBlocks == e.result->mapBlocks.end())
        return fail(PEER_ERROR_NO_SUCH_BLOCK, "No such statement");
    uint64_t uBlock = 0;
    if (e.bNoSpool) {
        size_t& uNext = e.mapNextBlock[uStatement];
        if (uNext >= itBlocks->second.size()) {
            ++m_stats.nNoMoreData;
            return fail(PEER_ERROR_NO_MORE_EXPORT_DATA, "No more data for this export session");
        }
        // The counter moves from 0 to 1 and block 1 is taken from index 0. The sessions of the
        // export share it under the lock, so no block goes out twice; after three blocks the
        // fourth request gets 9112.
        uBlock = ++uNext;
    } else {
        uBlock = peerGet32(pSelector->abyData.data() + 4);
        if (uBlock == 0 || uBlock > itBlocks->second.size())
            return fail(PEER_ERROR_NO_SUCH_BLOCK, "No such block");
    }
    const exportBlock& b = itBlocks->second[uBlock - 1];
    m_stats.aBlocks.emplace_back(uStatement, uBlock);
    // Head, records and ends in one message: the parcels are already laid out.
    Bytes abyBody = peerSuccessParcel(uint16_t(uStatement), b.nRows, 0, ACTIVITY_SELECT);
    abyBody.insert(abyBody.end(), b.abyParcels.begin(), b.abyParcels.end());
    const Bytes abyEnd = peerEndStatementParcel(uint16_t(uStatement));
    abyBody.insert(abyBody.end(), abyEnd.begin(), abyEnd.end());
    const Bytes abyEndRequest = peerEndRequestParcel();
    abyBody.insert(abyBody.end(), abyEndRequest.begin(), abyEndRequest.end());
    Reply r = Reply::send(conn.response(m, {abyBody}));
    // Whole milliseconds, rounded down: 500 us per block and 2 us for each of 1000 rows make 2500
    // us, so 2 ms.
    const auto dur = m_options.perBlock + m_options.perRow * int64_t(b.nRows);
    r.durDelay = std::chrono::duration_cast<std::chrono::milliseconds>(dur);
    r.bDropOnNewMessage = false;
    return r;
}

Bytes exportConfigResponseParcel(uint16_t uAMPCount, bool bNoSpool) {
    Bytes p = defaultConfigResponseParcel(uAMPCount);
    // Item 12's flags: identity-column load, no-spool export, workload check.
    const Bytes abyItem = {0, 12, 0, 6, 1, 1, 1, 0, 1, 0};
    // Finds the whole 10-byte item and overwrites one byte in place, so no length changes. Offset
    // 5 is the second of the six data bytes. If the item is not found, the parcel is returned
    // unchanged.
    auto it = std::search(p.begin(), p.end(), abyItem.begin(), abyItem.end());
    if (it != p.end()) *(it + 5) = bNoSpool ? 1 : 0;
    return p;
}

}  // namespace norvex::testpeer
