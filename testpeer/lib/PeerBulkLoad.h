// The server's side of a bulk load, on top of the SQL engine (PeerSql).
//
// Logons: a control session (connect function 1) gets a new logon sequence
// number; second and load sessions (connect function 2) must name a known
// one, and load sessions (partition PARALOAD) of one load can be refused past
// a count. The application session's prepare of an INSERT (request option S)
// is answered with the target columns as parameter metadata (database
// "PEERDB"). HELP SESSION, SET QUERY_BAND, SET SESSION, CHECK WORKLOAD and
// CHECKPOINT LOADING are answered; BEGIN LOADING refuses a table that holds
// rows (2636) unless a load left it locked, creates the two error tables and
// locks the table for the load of that logon sequence; the USING request
// fixes the fields that the load sessions' data parcels carry; each load
// request's rows go into the SQLite table (or are only counted), a row whose
// number is to be rejected, or whose text field does not convert to its
// integer column (a CSV file's rows), goes into error table 1 (ErrorCode,
// ErrorFieldName, DataParcel) and a row that breaks a unique key into error
// table 2 at once, counted at END LOADING as not loaded. The error-table
// queries of the client are rewritten for SQLite; DELETE ... ALL empties the
// table; a table locked by a load that was never ended answers the probe
// "SELECT 1 FROM t WHERE 1=2" with 2652.
//
// Server time: each load request is answered after perRequest plus perRow
// for each of its rows, kept with the peer's reply timer, so that several
// sessions work at once even on a machine with few cores.
//
// Use: auto bulk = PeerBulkLoad::install(*peer, sql, "user", "password", options);
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "PeerLogon.h"
#include "PeerSql.h"
#include "TestPeer.h"

struct sqlite3;

namespace norvex::testpeer {

inline constexpr uint16_t PEER_ERROR_REJECTED_ROW = 2679;
inline constexpr uint16_t PEER_ERROR_TABLE_LOCKED = 2652;
inline constexpr uint16_t PEER_ERROR_LOAD_REFUSED = 2801;
inline constexpr uint16_t PEER_ERROR_BAD_VALUE = 2673;
inline constexpr uint16_t PEER_ERROR_TABLE_NOT_EMPTY = 2636;

// The logon sequence number a bulk session logged on with; 0 for none.
uint32_t peerSessionLsn(PeerConnection& conn);

struct PeerBulkOptions {
    // Load row numbers (the last 4 bytes of a row) written to error table 1.
    std::set<uint32_t> rejectRows;
    // Load row numbers whose request fails (PEER_ERROR_BAD_VALUE) at that
    // row, as for a value the server cannot take: the request's rows before
    // it are stored.
    std::set<uint32_t> failRows;
    // DROP TABLE answers this database error (none: it runs).
    std::optional<uint16_t> failDrop;
    // Tables (plain names) that a load left locked.
    std::set<std::string> lockedTables;
    // Load sessions of one logon sequence beyond this many are refused.
    size_t nMaxLoadSessions = 1000;
    // Export sessions likewise.
    size_t nMaxExportSessions = 1000;
    // CHECK WORKLOAD END answers "Y" and this count; none: "N".
    std::optional<int32_t> workloadSessions;
    // The HELP SESSION row's query band and Unicode pass-through setting.
    std::string sQueryBand;
    bool bUnicodePassThrough = false;
    // Server time of each load request.
    std::chrono::microseconds perRequest{0};
    std::chrono::microseconds perRow{0};
    // Off: rows are counted, not stored (benchmarks).
    bool bStoreRows = true;
    // Load requests counted from 1 over the peer's life: this one is
    // answered with a failure, this one closes its session, and from this
    // one on none is answered (a server that stopped).
    std::optional<size_t> failLoadRequest;
    std::optional<size_t> closeLoadRequest;
    std::optional<size_t> stallFromLoadRequest;
};

struct PeerBulkStats {
    size_t nControlLogons = 0;
    size_t nSecondLogons = 0;
    size_t nLoadLogons = 0;
    size_t nExportLogons = 0;
    size_t nRefusedLogons = 0;
    size_t nLoadRequests = 0;
    uint64_t nLoadRows = 0;
    // The SQL texts of every session but the load sessions, in order.
    std::vector<std::string> asStatements;
};

class PeerBulkLoad : public std::enable_shared_from_this<PeerBulkLoad> {
  public:
    // Installs the QV2 logon of the one user, the Start handler (bulk-load
    // requests first, every other request to the SQL engine) and keeps the
    // engine's Continue handler.
    static Result<std::shared_ptr<PeerBulkLoad>> install(TestPeer& peer,
                                                         std::shared_ptr<PeerSql> sql,
                                                         const std::string& sUser,
                                                         const std::string& sPassword,
                                                         PeerBulkOptions options = {});
    ~PeerBulkLoad();

    void setOptions(PeerBulkOptions options);
    PeerBulkStats stats() const;
    // The Start handler, for a peer that serves more before it.
    Handler startHandler();

    struct Load;

  private:
    PeerBulkLoad() = default;
    std::string connect(PeerConnection& conn, const std::string& sPartition, uint32_t uLSN,
                        uint16_t uConnectFunction, uint32_t& uLSNReply);
    Reply start(PeerConnection& conn, const PeerMessage& m);
    Reply loadRequest(PeerConnection& conn, const PeerMessage& m);
    Reply prepareInsert(PeerConnection& conn, const PeerMessage& m, const std::string& sText);
    Reply sqlText(PeerConnection& conn, const PeerMessage& m, const std::string& sText);
    Reply succeed(PeerConnection& conn, const PeerMessage& m, uint64_t uCount = 0,
                  uint16_t uActivity = 29);
    Reply fail(PeerConnection& conn, const PeerMessage& m, uint16_t uCode,
               const std::string& sMessage);
    // A handle on the database for one step (taken under m_mutex), closed
    // after it; null when it cannot be opened. A handle kept open on a file
    // in WAL mode would hold the file's lock, and while one does SQLite keeps
    // the descriptor of every session's handle that closes.
    PeerDb stepDatabase() const;

    std::shared_ptr<PeerSql> m_sql;
    Handler m_sqlStart;
    mutable std::mutex m_mutex;
    PeerBulkOptions m_options;
    PeerBulkStats m_stats;
    uint32_t m_uNextLSN = 5000;
    std::map<uint32_t, std::unique_ptr<Load>> m_loads;  // by logon sequence number
    std::map<uint32_t, size_t> m_loadSessions;          // load sessions per sequence
    std::map<uint32_t, size_t> m_exportSessions;        // export sessions per sequence
    std::map<std::string, uint32_t> m_locked;           // table -> the load's sequence
};

}  // namespace norvex::testpeer
