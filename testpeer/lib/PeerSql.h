// The peer's SQL engine: Start requests run in an embedded SQLite database.
//
// One database per peer, shared by all its connections (each connection has
// its own SQLite handle on it), so a second session sees the rows that the
// first one committed. A session's handle opens as the session begins, with
// every descriptor it holds (SESSION_DESCRIPTORS, PeerSql.cpp); a session
// the open-files limit leaves no room for is refused then, with a text that
// names the limit (PEER_ERROR_SESSION_REFUSED), and no later statement
// fails for want of a descriptor. A database file the peer may not write is
// served read-only: reads answer, writes fail with SQLite's read-only error. A Start request's
// text is split into statements; each runs in SQLite with the values of the
// request's data parcels bound to its parameters, and the answer is what a
// server sends: per statement a Success (or statement-status) parcel with
// activity type and count, metadata from the declared column types, records
// in the record layout and EndStatement; EndRequest at the end. The answer
// is cut into bundles by the request's response limit (a record longer than
// the limit goes as a record parcel, multipart-record parcels and their end,
// spread over bundles); Continue requests fetch the rest.
//
// Transactions: each session has the semantics its logon asked for (its
// Session Options, PeerConnection::chTransactionMode), or, when it asked
// for the server's default or did not log on (logmech NONE, which sends no
// Session Options), the engine's default: NORVA unless the engine's option
// says ANSI. NORVA: BT ... ET, each request its own transaction otherwise;
// a failure rolls back and answers Failure. ANSI: a transaction is open
// after any statement until COMMIT or ROLLBACK; a failure rolls back the
// request and answers Error. A session's database handle closes when its
// connection ends, and what it left open is undone with it.
//
// Iterated requests (one data parcel per row) run their statements once per
// row. With the statement-independence option a failing row is answered
// with a StatementError parcel naming its statement number and the other
// rows stand; without it the first failure fails the whole request.
//
// DECIMAL and NUMBER columns are declared with TEXT affinity so that SQLite
// keeps their values as exact decimal text. SQLite errors become Failure
// (or Error) parcels with a database code and SQLite's message.
//
// A message from the client while a request runs (its Abort) interrupts the
// running statement (sqlite3_interrupt), or ends its wait for a lock (the
// write turn, a table of the shared cache): the request is undone, its
// answer dropped, and the Abort answered.
//
// Stored procedures arrive in pieces (MultiQSR parcels); the engine puts the
// pieces together and keeps the text.
//
// Elicited data: bound values of the deferred LOB types carry only a token;
// before it runs the request the engine asks for each such value with an
// Elicit Data parcel, takes the client's chunks (one Elicit message each,
// answered with Elicit Data Received until the last) and stores the value
// it put together. In the same way it asks for the client files that an
// EXTERNAL NAME clause names ('CS!name!file', 'CI!name!file', 'CO!name!file';
// CREATE and REPLACE FUNCTION and PROCEDURE texts, the latter also in pieces)
// and for the files the options name, and keeps what arrived.
//
// Use: auto sql = PeerSql::open(""); (*sql)->install(*peer);
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "PeerProtocol.h"
#include "PeerSqlValues.h"
#include "TestPeer.h"
#include "base/ErrorUtil.h"

struct sqlite3;
struct sqlite3_stmt;

namespace norvex::testpeer {

inline constexpr uint8_t PEER_KIND_START = 5;
inline constexpr uint8_t PEER_KIND_CONTINUE = 6;
inline constexpr uint8_t PEER_KIND_ELICIT = 13;

// Database error codes the engine answers with.
inline constexpr uint16_t PEER_ERROR_SYNTAX = 3706;       // SQLite could not prepare
inline constexpr uint16_t PEER_ERROR_NO_OBJECT = 3807;    // no such table
inline constexpr uint16_t PEER_ERROR_CONSTRAINT = 2801;   // duplicate key
inline constexpr uint16_t PEER_ERROR_NUMERIC = 2616;      // overflow in a result value
inline constexpr uint16_t PEER_ERROR_TOO_MANY_ET = 3510;  // ET without BT
inline constexpr uint16_t PEER_ERROR_BAD_REQUEST = 3130;  // a request that breaks the layout
inline constexpr uint16_t PEER_ERROR_OTHER = 3000;        // any other SQLite error

struct PeerSqlOptions {
    // Head parcel of each statement: statement status (205) instead of Success (8).
    bool bStatementStatus = false;
    // ANSI transaction semantics as the server's default: for sessions whose
    // logon asked for the default and sessions without a logon. A session
    // whose logon asked for ANSI or NORVA has those.
    bool bAnsi = false;
    // Honour the statement-independence option of iterated requests: a row
    // that fails gets a StatementError parcel (with its statement number) and
    // the other rows stand. Off, the first failing row fails the request.
    bool bStatementIndependence = true;
    // Keep a PeerDataRequest for every request that carries bound rows.
    bool bRecordDataRequests = true;
    // Records go as multipart-record parcels of at most this many bytes, each
    // record's pieces closed by an end-multipart-record parcel (0: as records).
    size_t uMultipartPiece = 0;
    // Answer "SELECT * FROM PEER_MIXED_ROWS(n)" with made-up rows (PeerMixedRows.h).
    bool bMixedRows = false;
    // The limits the peer holds chunks to, as its Config Response announces
    // them (PeerConfig.h): LOB chunks of at most uMaxUsingDataSize - 100 data
    // bytes, file chunks of at most uMaxRequestSize - 100.
    uint32_t uMaxUsingDataSize = 1048500;
    uint32_t uMaxRequestSize = 7340032;
    // Client files the peer asks for before every request, by names it chooses.
    std::vector<std::string> asElicitFiles = {};
    // Ends every elicitation after this many chunks with a Failure (0: never).
    size_t nAbortElicitAfterChunks = 0;
};

// Error code of an elicitation the peer ended midway.
inline constexpr uint16_t PEER_ERROR_ELICIT_ABORTED = 7583;

// One value the peer asked the client for, as it arrived.
struct PeerElicited {
    bool bFile = false;
    int32_t nToken = 0;            // a deferred LOB's token
    std::string sFileName;         // a client file's name
    Bytes abyFile;                 // a file's bytes (a LOB's go to the database)
    uint64_t uSize = 0;            // bytes received
    std::vector<size_t> anChunks;  // data bytes of each chunk
    bool bComplete = false;        // the last chunk arrived
};

// What the engine answered, over all connections.
struct PeerSqlStats {
    uint64_t nStarts = 0;     // Start requests of admitted sessions
    uint64_t nBundles = 0;    // response messages of Start and Continue requests
    uint64_t nContinues = 0;  // Continue requests that fetched a bundle
    uint64_t nCancels = 0;    // Continue requests with a Cancel parcel
    // Continue requests with nothing left to continue: a client that asks
    // for more than one bundle per used-up bundle.
    uint64_t nRefusedContinues = 0;
    // Start requests that the client's Abort interrupted while they ran.
    uint64_t nAborted = 0;
};

// One request that carried data parcels: its row count (one data parcel per
// row), its message body length and whether it asked for statement
// independence. Tests check how a batch was cut into requests.
struct PeerDataRequest {
    size_t nRows = 0;
    uint32_t uBodyLength = 0;
    bool bStatementIndependence = false;
};

// A bound value that carried only a deferred LOB's token: the client sends
// its bytes when the engine asks for them.
struct DeferredValue {
    size_t iRow = 0, iColumn = 0;
    uint16_t uType = 0;
    int32_t nToken = 0;
};

// One row of bound values from a data parcel of the given types; what is
// wrong with it, or "". With paDeferred, a deferred LOB's token is noted
// there (iRow left 0) and its column holds NULL until the bytes come;
// without, deferred types are not supported.
std::string peerReadRow(const std::vector<PeerType>& aTypes, const Bytes& abyData,
                        std::vector<SqlValue>& row,
                        std::vector<DeferredValue>* paDeferred = nullptr);
// Binds a value to parameter i (from 1) of a statement; SQLite's result code.
int peerBindSqlValue(sqlite3_stmt* p, int i, const SqlValue& v);

// How long a session waits for another's lock (SQLite's busy timeout, a
// wait for a table of the shared cache, a wait for the write turn) before
// its statement fails, as a server's lock wait ends.
inline constexpr std::chrono::milliseconds PEER_LOCK_WAIT_BOUND{5000};

// A database handle that closes as it goes.
struct PeerDbClose {
    void operator()(sqlite3* db) const;
};
using PeerDb = std::unique_ptr<sqlite3, PeerDbClose>;

// Opens a handle on the database at sUri (read-write, created if missing,
// with nFlags added) that waits PEER_LOCK_WAIT_BOUND for a lock; SQLite's
// result code. On failure db holds what SQLite made for its message, if
// anything.
int peerOpenDatabase(const std::string& sUri, int nFlags, PeerDb& db);

// SQLite's prepare, step and exec, but waiting, as a database's session
// waits for another's lock, while another connection of the shared cache
// holds a table lock they need (its DDL's on sqlite_master, say); SQLite's
// result codes. They fail as SQLite does (database table is locked) when
// the wait would deadlock or lasts beyond the busy timeout. A step waits
// only before its statement's first row.
int peerPrepare(sqlite3* db, const std::string& sSql, sqlite3_stmt** ppStmt,
                const char** ppTail = nullptr);
int peerStep(sqlite3_stmt* p);
// Every statement of the text; the error message, or "".
std::string peerExec(sqlite3* db, const std::string& sSql);

class PeerSql : public std::enable_shared_from_this<PeerSql> {
  public:
    // sFile empty: a private in-memory database.
    static Result<std::shared_ptr<PeerSql>> open(const std::string& sFile,
                                                 PeerSqlOptions options = {});
    ~PeerSql();

    PeerSql(const PeerSql&) = delete;
    PeerSql& operator=(const PeerSql&) = delete;

    // The handlers of Start and Continue.
    Handler startHandler();
    Handler continueHandler();
    Handler elicitHandler();
    void install(TestPeer& peer);

    // Stored procedures put together from their pieces, by name (upper case).
    std::map<std::string, std::string> procedures() const;
    // The requests with bound rows so far, in arrival order.
    std::vector<PeerDataRequest> dataRequests() const;
    // The values asked of clients so far, in order; and the layout problems
    // of the Elicit messages that the peer refused.
    std::vector<PeerElicited> elicited() const;
    std::vector<std::string> elicitProblems() const;

    // Runs SQL on the database outside any connection (test set-up), on a
    // handle of its own.
    Error exec(const std::string& sSql);
    // The rows of a query as the database holds them (NULL as "NULL"), for
    // tests that look at the stored values.
    Result<std::vector<std::vector<std::string>>> query(const std::string& sSql);

    void setOptions(PeerSqlOptions options);
    // The database's URI, for handlers that open their own handle on it.
    const std::string& uri() const { return m_sUri; }
    // The engine's session admission (install sets it as the peer's): opens
    // the session's database handle as the session begins (its logon once
    // accepted, or its first request without one), with every descriptor it
    // holds; "" once the session has it, else the text it is refused with.
    // A session refused asks again with its next request.
    std::string admitSessionAndOpenItsDatabase(PeerConnection& conn);
    PeerSqlStats stats() const;

    struct ConnState;
    class WriteTurns;

  private:
    PeerSql() = default;
    Reply start(PeerConnection& conn, const PeerMessage& m);
    Reply next(PeerConnection& conn, const PeerMessage& m);
    Reply elicit(PeerConnection& conn, const PeerMessage& m);
    // The handler of a request of the engine: the connection's session
    // admitted or refused (admitSessionOrRefuse, as its logon is), then
    // pRequest.
    Handler requestHandler(Reply (PeerSql::*pRequest)(PeerConnection&, const PeerMessage&));
    // Asks for the next value of the connection's elicitation, or, when all
    // arrived, runs the request that waited for them.
    Reply elicitNext(PeerConnection& conn, const PeerMessage& m, ConnState& st);
    Reply runRequest(PeerConnection& conn, const PeerMessage& m, ConnState& st);
    void noteElicited(PeerElicited e);
    // The connection's session state, made at its first use (its handle
    // opens in admitSessionAndOpenItsDatabase).
    ConnState& state(PeerConnection& conn);
    // Opens st's handle; "" or the refusal's text.
    std::string openSessionHandle(ConnState& st);
    // Ends the connection's session: its state goes and its database handle
    // closes (outside the lock), rolling back what the session left open,
    // and its write turn goes back.
    void endSession(uint64_t uConnectionId);
    PeerSqlOptions options() const;
    // Sends the next bundle of the connection's pending answer.
    Reply sendPending(PeerConnection& conn, const PeerMessage& m, ConnState& st, uint32_t uLimit);
    void count(uint64_t PeerSqlStats::*pCounter);

    std::string m_sUri;
    bool m_bFile = false;
    // Keeps an in-memory database alive. A file has none: a handle kept open
    // in WAL mode holds the file's shared lock, and while any handle holds a
    // lock SQLite keeps the descriptor of every other handle that closes.
    PeerDb m_keeper;
    // Admissions one at a time, so that each counts the descriptors left
    // after the one before it.
    std::mutex m_mutexAdmission;
    mutable std::mutex m_mutex;
    PeerSqlOptions m_options;
    PeerSqlStats m_stats;
    std::unique_ptr<WriteTurns> m_pWriteTurns;
    std::map<uint64_t, std::unique_ptr<ConnState>> m_mapConns;
    std::map<std::string, std::string> m_mapProcedures;
    std::vector<PeerDataRequest> m_aDataRequests;
    std::vector<PeerElicited> m_aElicited;
    std::vector<std::string> m_asElicitProblems;
};

}  // namespace norvex::testpeer
