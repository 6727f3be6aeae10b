// The bulk-load manager: an INSERT with bound values, or the records of a
// CSV file (paraLoadManagerCSV), loaded over several parallel sessions.
//
// Creation (newParaLoadManager) decides whether the request can be loaded at
// all: it prepares the INSERT on the application session, checks it, names
// the target table and the two error tables and checks the potential row
// size; it opens no session. The first executeInsert opens the control
// session, the second SQL session and N load sessions, all in the control
// session's logon sequence, and begins the load; each call checks all its
// rows, deals them round robin over the load sessions, sends every session
// its piece before it reads any response, converts every session's next
// piece while the server works on those requests, resends what did not fit
// into one request, and turns the rows the server rejected into saved error
// texts. endParaLoad
// (commit), rollbackParaLoad (ABORT, ROLLBACK, close) and closeParaLoad end
// it. Every refusal is a driver error under NORVEX_REQUIRE_PARALOAD and a
// driver warning under NORVEX_TRY_PARALOAD.
//
// The manager starts no threads: the overlap lies in the server, which works
// on the other sessions' requests while a session's next piece is
// converted. It is used by one call at a time on its application
// connection's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Context.h"
#include "base/ErrorUtil.h"
#include "base/TraceScope.h"
#include "bulk/BulkSession.h"
#include "bulk/BulkText.h"
#include "session/BulkInterfaces.h"
#include "session/ParaLoadFactory.h"
#include "session/binds/BatchValues.h"
#include "session/results/ColumnMetadata.h"
#include "wire/BindMetadata.h"

namespace norvex {

class NorvexRows;
class norvexConnection;

inline constexpr uint32_t DEFAULT_PARALOAD_MAX_SESSION_COUNT = 8;
inline constexpr uint64_t MAX_UTF8_VARCHAR_BYTE_LENGTH = 32000;
inline constexpr int64_t MAX_PARALOAD_ERROR_TABLE_ROW_COUNT = 2147483647;
inline constexpr size_t MAX_PARALOAD_ERROR_TABLE_ARRAY_LENGTH = 64000;
// Database error codes the manager acts on.
inline constexpr int64_t DB_ERROR_RETRY_DROP = 2631;
inline constexpr int64_t DB_ERROR_TABLE_LOCKED_BY_LOAD = 2652;
inline constexpr int64_t DB_ERROR_NO_SUCH_OBJECT = 3807;
inline constexpr int DROP_ATTEMPTS = 5;
inline constexpr std::chrono::seconds DROP_RETRY_WAIT{5};
// The most rows of a session's converted piece, and its first piece: a
// piece shrinks to what one request took and grows again while requests
// take it whole, so that the rows converted at a time are about a
// request's, per session. A session holds one piece: the rows a request
// took are let go once it is sent, and those it did not take stay
// converted for the next. Pieces start at the most: pieces of 1,024 rows
// cost a round trip each (a fifth of the rate at 100,000 rows), and pieces
// of 8,192 were no faster than 4,096 while holding twice the memory.
inline constexpr size_t MAX_PIECE_ROWS = 4096;

// The length of a VARCHAR that holds any value of a numeric column as text;
// 0 for other types.
uint16_t preferredVarCharLength(uint16_t uDataType, uint8_t uPrecision, uint8_t uScale);

// The type a column's values are preferably bound with: CHAR and LONG
// VARCHAR as VARCHAR, DECIMAL as NUMBER, BYTE and LONG VARBYTE as VARBYTE.
uint16_t preferredBindType(uint16_t uColumnType);

// Texts of the rows' DEBUG and trace lines: a bind metadata entry as
// "{type nullable bytes precision scale digits server}", a text cut to 50
// bytes, and the rows dealt to each session as "[2 2 1]" with the number of
// sessions that got any.
std::string bindText(const bindMetadata& b);
std::string cut50(const std::string& s);
// The leave line of handing rows to the sessions (sFunction: the manager's
// function): the table, the values per row, the sessions used and the row
// count of each session.
std::string distributeLeaveText(std::string_view sFunction, const std::string& sTableName,
                                size_t nActual, const std::vector<size_t>& anRows);

// The length of the VARCHAR in which a CSV field travels to a column of the
// given metadata; 0 when such a column cannot be loaded from text.
uint64_t csvVarCharLength(const columnMetadata& c);

// One column's USING type, as the cast table gives it.
struct TypeCast {
    enum class Outcome { Cast, BoundTypeRefused, ColumnTypeRefused };
    Outcome outcome = Outcome::Cast;
    std::string sCast;   // "VARCHAR(20)", "INTEGER", ...
    uint64_t uSize = 0;  // what a value of the column can add to a row
};
TypeCast castFor(const columnMetadata& c, uint16_t uBindType, uint64_t uBindByteCount);

class paraLoadManagerBase : public paraLoadManager {
  public:
    paraLoadManagerBase(std::shared_ptr<NorvexRows> appRows, BulkSeams seams);
    ~paraLoadManagerBase() override;

    // ---- paraLoadManager ----
    paraLoadManager* Value() override { return this; }
    bool alreadyAutoCommitted() override { return m_bAlreadyAutoCommitted; }
    using paraLoadManager::closeParaLoad;
    Error closeParaLoad(const Context& ctx) override;
    Error endParaLoad(const Context& ctx) override;
    Error executeInsert(uint64_t& activityCount, const std::vector<NamedValue>& aBindValues,
                        const Context& ctx) override;
    bool paraloading() override { return m_bParaloading; }
    norvexConnection* getAppCon() override { return m_appCon; }
    norvexConnection* getControlSession() override;
    std::vector<std::string> getWarnings() override { return m_asWarnings; }
    std::vector<std::string> getWarningsAtTypeCast() override { return m_asWarningsAtTypeCast; }
    bool hadWarningsAtNew() override { return m_bWarningsAtNew; }
    bool isConnected() override { return m_bConnected; }
    Error rollbackParaLoad(const Context& ctx) override;
    bool saveErrorsAndWarnings() override { return m_bSaveErrorsWarnings; }
    void setFileImporter(std::shared_ptr<fileImporter>) override {}
    void setWarnings(std::vector<std::string> asWarnings) override {
        m_asWarnings = std::move(asWarnings);
    }
    void setWarningsAtNew(bool b) override { m_bWarningsAtNew = b; }
    bool readsFile() override { return false; }

    // "ParaLoadManager=%p key=%v %v"
    std::string String() const;

    // ---- Creation (ParaLoadCreate.cpp) ----
    // Steps 2 to 13 of creation; a refusal is an error (REQUIRE) or a
    // warning with no error (TRY).
    Error create(const Context& ctx);
    BulkPrepared prepareInsert(const Context& ctx);
    // A refusal: an error, or under TRY a warning (kept in asWarnings,
    // else in m_asWarnings) and none.
    Error refuse(int nErrorCode, int nWarningCode, const std::string& sMessage);
    Error refuse(int nErrorCode, int nWarningCode, const std::string& sMessage,
                 std::vector<std::string>& asWarnings);
    // What creation does once the INSERT passed its checks: the casts, the
    // row-size check and the names (steps 9 to 13 of creation).
    virtual Error composeLoad();
    // The two error tables' names and BEGIN LOADING, from the first parameter.
    void nameErrorTables();

    // ---- Type casts (ParaLoadTypeCast.cpp) ----
    // The USING type of column col (from 1); adds its size to uRowSize. An
    // empty cast without error: refused under TRY with a warning recorded.
    Result<std::string> getNorvexTypeCast(size_t col, const columnMetadata& c, uint16_t uBindType,
                                          uint64_t uBindByteCount, uint64_t& uRowSize);
    // "USING ... INSERT INTO ... VALUES ..." from the load's bind metadata
    // (m_aLoadBind).
    Result<std::string> getUsingInsertValues();

    // ---- Sessions (ParaLoadSessions.cpp) ----
    Error connectParaLoad(const Context& ctx);
    // closeParaLoad: the sessions' Logoffs end also with ctxEnd
    // (closeBulkSessions).
    Error closeSessions(const Context& ctxEnd);
    Result<uint32_t> getSessionsCount(uint32_t uRequestedSessions, const Context& ctx);

    // ---- Error tables (ParaLoadErrorTables.cpp) ----
    Error retryExecuteCreateOrDrop(BulkSession& session, const std::string& sDDL,
                                   const Context& ctx);
    Error executeCreateOrDrop(BulkSession& session, const std::string& sDDL, const Context& ctx);
    Error dropParaLoadErrorTables(const Context& ctx);
    Error verifyParaLoadErrorTable1RowCount(uint64_t uExpectedRowCount, uint64_t uFirstRowNumber,
                                            const Context& ctx);
    Error selectParaLoadErrorTable1Rows(uint64_t numRowsToSend, uint64_t numRowsSent,
                                        uint64_t uFirstRowNumber, const Context& ctx);
    Error selectParaLoadErrorTable2(const Context& ctx);
    Result<int64_t> getParaLoadErrorTable2RowCount(const Context& ctx);
    Error selectParaLoadErrorTable2Rows(int64_t rowCount, const Context& ctx);

    // ---- Begin, end, abort (ParaLoadFrame.cpp) ----
    Error beginParaLoad(const Context& ctx);
    Error abortParaLoad(const Context& ctx);
    // No load under way: what endParaLoad and rollbackParaLoad leave,
    // whatever their outcome.
    void resetLoadState();
    // The abort, or, once the context has ended (the server may not answer
    // any more), the sessions closed without their logoff; the next load of
    // the table finishes what is left.
    Error abortOrAbandon(const Context& ctx);
    // Closes the sockets of the load sessions (and of the control and
    // second sessions unless bLoadSessionsOnly): a session may owe a
    // response that nobody reads.
    void abandonSessions(bool bLoadSessionsOnly);
    // A request that failed after its load began: an ended context stops
    // the load (a cancel rolls it back from fresh sessions under a bounded
    // context of its own; after the deadline the sessions are dropped), and
    // on an auto-commit connection, whose load no later request ends, any
    // failure rolls it back; otherwise the load stays until a commit or a
    // rollback. err (530 or 531 for an ended context) followed by the
    // clean-up's errors.
    Error failLoad(Error err, const Context& ctx);
    // ctx's deadline without its cancel, or the fallback bound when ctx has
    // none: the end of a load whose rows were all sent runs to its end, but
    // not for ever.
    Context withoutCancel(const Context& ctx) const;

    // ---- Rows (ParaLoadRows.cpp) ----
    // One load session's part of a call: rows of the call's batch not yet
    // handed on (none when uCount is 0), or the bound values of a call's
    // single row. With a plan, the first nConverted rows of converted are
    // the session's next rows, converted, numbered from uConvertedNumber on
    // (every rows.uStride-th number); nPieceRows is its next piece's size.
    struct SessionShare {
        loadRowsPiece rows;
        std::optional<std::vector<NamedValue>> oneRow;
        HostBatch converted;
        size_t nConverted = 0;
        uint32_t uConvertedNumber = 0;
        size_t nPieceRows = MAX_PIECE_ROWS;
    };
    // What a call hands its load sessions: its rows, held once, and one
    // share per session. Without a plan the rows are converted (or need no
    // conversion) and every session reads its own where they lie; with one,
    // they are the caller's, and each session's are converted piece by
    // piece as they are sent, so that the converted rows held at a time
    // are a few pieces, whatever the call's size.
    struct LoadDeal {
        HostValue batch;  // a Batch value; null for a single row
        std::shared_ptr<const batchPlan> plan;
        std::vector<SessionShare> aShares;
    };
    // The rows of batch (count of them) dealt round robin over nSessions
    // from session uCursor on: each session every nSessions-th row, numbered
    // from uFirstRowNumber on when bNumbered. anRows: each session's count.
    static LoadDeal dealRows(HostValue batch, size_t count, size_t nSessions, size_t uCursor,
                             bool bNumbered, uint32_t uFirstRowNumber, std::vector<size_t>& anRows);
    // ctx: the request's; its end stops the check of the rows.
    Result<LoadDeal> distributeRows(std::vector<NamedValue> aBindValues, uint64_t numRowsToSend,
                                    uint64_t uFirstRowNumber, const Context& ctx);
    // The opening of both dealers (distributeRows, and the CSV manager's
    // distributeRecords): the cursor brought within the sessions, and the
    // call's trace scope, whose enter line shows sEnterValues and whose
    // leave line the values and each session's rows as the call ends.
    TraceScope openDeal(std::string sEnterValues, const size_t& nActual,
                        const std::vector<size_t>& anRows,
                        SrcPos pos = {__builtin_FILE(), __builtin_LINE()});
    // "<manager>.distributeRows", the dealers' name in trace and DEBUG lines.
    std::string dealerName() const;
    // The DEBUG lines of the call's bind metadata.
    void debugBindMetadata() const;
    // Cycles of sending every session its next piece before any response
    // is read, converting every session's following piece while the server
    // works on those requests, then reading the responses (what did not fit
    // goes first in the next piece), until every row is sent; the accepted
    // rows are added to numRowsSent.
    Error exchangeCycles(LoadDeal deal, uint64_t& numRowsSent, const Context& ctx);
    // With a plan, converts session i's rows until it holds its next piece.
    Error convertAhead(LoadDeal& deal, size_t i);
    // convertAhead for every session sent to (abSent), in one walk over the
    // rows their pieces span.
    Error convertAllAhead(LoadDeal& deal, const std::vector<bool>& abSent);
    // How many rows convertAhead converts for share, and what it records
    // once they are converted.
    static size_t rowsToConvert(const LoadDeal& deal, const SessionShare& share);
    static void rowsConverted(SessionShare& share, size_t nMore);
    // The rest of a share once its first n rows are handed on.
    static void rowsSent(loadRowsPiece& rest, size_t n);
    // DEBUG lines of the rows handed to the sessions: one value, one row
    // (its values and row number; uEntry: its place among its session's
    // rows of the call), and share's nMore rows just converted.
    void debugValue(int64_t nCursor, const char* sList, size_t iEntry, size_t iValue,
                    const HostValue& v) const;
    void debugRow(size_t uSession, size_t uEntry, const HostRow& row, uint32_t uRowNumber) const;
    void debugConverted(const SessionShare& share, size_t uSession, size_t nMore) const;
    // Session i's next request, its response read later; the share moves
    // on by the rows the request took (what did not fit goes first in the
    // next one).
    Error sendNext(LoadDeal& deal, size_t i, const Context& ctx);
    static bool hasRows(const SessionShare& share);
    // Error-table look-ups for rows not accepted, the counts, and the end of
    // the load on an auto-commit connection.
    Error finishInsert(uint64_t numRowsToSend, uint64_t numRowsSent, uint64_t uFirstRowNumber,
                       uint64_t& activityCount, const Context& ctx);
    // The metadata step on the first row of a call; bUsingStep: the USING
    // text is composed from the first rows' types.
    Error metadataStep(bool& bGiveUp, bool bUsingStep = true);

    // ---- State (the record's fields) ----
    std::shared_ptr<NorvexRows> m_appRows;
    norvexConnection* m_appCon = nullptr;
    std::shared_ptr<NorvexRows> m_preparedRows;
    BulkSeams m_seams;
    std::unique_ptr<BulkSession> m_controlSession;
    std::unique_ptr<BulkSession> m_norvaCon;
    std::vector<std::unique_ptr<BulkSession>> m_paraloadCon;
    std::vector<bindMetadata> m_aBindMetadata;
    // What the load's requests describe their rows with: the bind metadata
    // of the load's first rows (the USING fields' types), given with every
    // piece. Empty until then, and again once the sessions close.
    std::vector<bindMetadata> m_aLoadBind;
    int64_t m_nParaLoadConIndex = 0;
    std::vector<std::string> m_asWarnings;
    bool m_bWarningsAtNew = false;
    std::vector<std::string> m_asWarningsAtTypeCast;
    bool m_bSaveErrorsWarnings = false;
    std::string m_sTableName;
    std::string m_sTableNameErr1;
    std::string m_sTableNameErr2;
    std::string m_sBeginLoading;
    std::string m_sUsingInsertValues;
    bool m_bConnected = false;
    bool m_bParaloading = false;
    bool m_bCheckParaloadErrorTable2 = false;
    int32_t m_nCurrentRowNumber = 0;
    uint64_t m_uNumTotalRowsSent = 0;
    // The rows END LOADING reported stored when the last load ended; rows
    // the server accepted may still go to error table 2 there.
    std::optional<uint64_t> m_uRowsLoaded;
    bool m_bAlreadyAutoCommitted = false;
    bool m_bBatchInsert = false;
    // Rows of error table 1 reported so far in this load (rows without a
    // row number are counted, not told apart).
    uint64_t m_uErrorTable1Rows = 0;

    // Rows carry their row number as the last field: true for bound values,
    // false for a file's records.
    virtual bool rowsNumbered() const { return true; }
    // The manager's name in trace lines.
    virtual const char* traceName() const { return "ParaLoadManager"; }
    // The trace scope of executeInsert; its leave line shows the counts
    // (locals of the call, made before the scope) as the call ends.
    TraceScope insertTrace(const uint64_t& numRowsToSend, const uint64_t& uFirstRowNumber,
                           const uint64_t& numRowsSent,
                           SrcPos pos = {__builtin_FILE(), __builtin_LINE()}) const;

    // Helpers over the application request and connection.
    const std::string& requestText() const;
    void storeErrors(std::vector<std::string> asErrors);
    size_t getErrorCount() const;
    bool trace() const;
    bool debug() const;
};

// The bulk load of a CSV file named by NORVEX_READ_CSV. Every field travels
// as text in a VARCHAR sized from its target column, and the server converts
// it; the USING text is composed at creation. One executeInsert loads the
// whole file, segment after segment from the importer that the request code
// hands over with setFileImporter; the records carry no row number.
// Sessions, the frame of the load and the error tables are the base's.
class paraLoadManagerCSV : public paraLoadManagerBase {
  public:
    using paraLoadManagerBase::paraLoadManagerBase;

    Error executeInsert(uint64_t& activityCount, const std::vector<NamedValue>& aBindValues,
                        const Context& ctx) override;
    void setFileImporter(std::shared_ptr<fileImporter> importer) override {
        m_fileImporter = std::move(importer);
    }
    Error composeLoad() override;
    bool readsFile() override { return true; }
    bool rowsNumbered() const override { return false; }
    const char* traceName() const override { return "paraLoadManagerCSV"; }

    // The VARCHAR cast of column col (from 1), in place of the base's type
    // cast (uBindType and uBindByteCount only appear in the trace): sets its
    // bind metadata and adds its size to uRowSize. An empty cast without
    // error: refused under TRY with warning 526 recorded.
    Result<std::string> getVarCharCast(size_t col, const columnMetadata& c, uint16_t uBindType,
                                       uint64_t uBindByteCount, uint64_t& uRowSize);
    // One segment's records dealt round robin over the load sessions, from
    // the cursor on; the last two arguments serve the trace line only.
    Result<LoadDeal> distributeRecords(HostBatch records, uint64_t numRowsToSend,
                                       uint64_t uFirstRowNumber);

    std::shared_ptr<fileImporter> m_fileImporter;
};

// Makes the manager of the application rows object's INSERT (the CSV
// manager when the rows object reads a file): returned in every case, also
// together with an error.
ParaLoadManagerResult newParaLoadManager(std::shared_ptr<NorvexRows> appRows, const Context& ctx,
                                         BulkSeams seams);
ParaLoadManagerResult newParaLoadManager(std::shared_ptr<NorvexRows> appRows, const Context& ctx);
// Registers the constructor with the request code.
void registerParaLoadManager();

}  // namespace norvex
