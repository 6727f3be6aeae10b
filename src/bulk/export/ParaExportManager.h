// The bulk-export manager: the result of a SELECT fetched over several
// parallel sessions.
//
// Creation (newParaExportManager) prepares the request on the application
// session and checks that every statement is a SELECT whose column types
// can be exported; it opens no session. executeSelect opens a control
// session and N export sessions in the control session's logon sequence,
// begins the export and runs the SELECT on the control session; the server
// answers with the number of blocks of each statement, and the export
// sessions fetch those blocks, one per session per cycle. One cycle of
// requests is always in flight while the application reads the previous
// one, and blocks reach the application in block-number order. The CSV
// variant writes every block straight into one file per statement.
//
// The application reads the rows object of its request, which holds the
// manager: its Next takes the rows of the current block's rows object and
// moves on through the manager at the end of each block; its metadata are
// those of the prepared statements.
//
// The manager starts no threads: the overlap lies in the server, which
// prepares the blocks requested from all export sessions at once. It is
// used by one call at a time on its application connection's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/Context.h"
#include "base/ErrorUtil.h"
#include "bulk/BulkSession.h"
#include "session/BulkInterfaces.h"
#include "session/ParaExportFactory.h"
#include "session/binds/NamedValue.h"
#include "session/results/ColumnMetadata.h"
#include "session/results/MetadataParcels.h"

namespace norvex {

class NorvexRows;
struct RowsResult;
class norvexConnection;

inline constexpr uint32_t DEFAULT_PARAEXPORT_MAX_SESSION_COUNT = 8;
inline constexpr uint16_t ACTIVITY_SELECT = 1;
inline constexpr uint16_t ACTIVITY_PARAEXPORT_NO_SPOOL = 196;
// The answer of a block request without spool when the session has no more data.
inline constexpr int64_t DB_ERROR_PARAEXPORT_NO_MORE_DATA = 9112;
// The block count of a statement exported without spool: its end is the
// server's, not a count.
inline constexpr uint64_t PARAEXPORT_NO_SPOOL_BLOCK_COUNT = 9223372036854775806ULL;

// The binary selector of a block request: the statement number and the
// block number, 8 bytes big-endian with spool; the statement number alone,
// 4 bytes, without.
std::string paraExportBlockSelector(bool bNoSpool, uint32_t uStmtNumber, uint64_t uBlkNumber);

// Whether a column of this cooked type can be exported at all.
bool isParaExportTypeSupported(uint16_t uCookedDataType);

// The metadata of one prepared statement.
struct exportStatement {
    std::vector<columnMetadata> aColumnMetadata;
    std::vector<ColumnNameField> aColumnNameFields;
    std::vector<HostKind> atColumnScanTypes;
};

class paraExportManagerBase : public paraExportManager {
  public:
    paraExportManagerBase(std::shared_ptr<NorvexRows> appRows, BulkSeams seams);
    ~paraExportManagerBase() override;

    // ---- paraExportManager ----
    paraExportManager* Value() override { return this; }
    Error closeParaExport(const Context& ctx) override;
    void copyColMDToControlRows() override;
    Error executeSelect(const std::vector<NamedValue>& aBindValues, const csvDelimiters& delimiters,
                        const Context& ctx) override;
    norvexConnection* getAppCon() override { return m_appCon; }
    uint64_t getBlkCount() override { return m_uBlkCount; }
    uint64_t getBlkNumberReceive() override { return m_uBlkNumberReceive; }
    NorvexRows* getControlRows() override { return m_controlRows.get(); }
    norvexConnection* getControlSession() override;
    NorvexRows* getParaExportRows() override;
    int64_t getParaExportRowsIndex() override { return m_nParaExportRowsIndex; }
    std::shared_ptr<fileExporter> getFileExporter() override { return m_fileExporter; }
    int64_t getFileExporterType() override { return m_nFileExporterType; }
    NorvexRows* getNextParaExportRows() override;
    uint32_t getStatementNumber() override { return m_uStmtNumber; }
    std::vector<std::string> getWarnings() override { return m_asWarnings; }
    bool hadWarningsAtNew() override { return m_bWarningsAtNew; }
    void initBindMetadata() override;
    void initStatementBlock() override;
    bool isConnected() override { return m_bConnected; }
    Error nextExportResultSet(const Context& ctx) override;
    Error receiveResults(const Context& ctx) override;
    Error requestResults(const Context& ctx) override;
    void setFileExportPath(std::string sPath) override { m_sExportPathName = std::move(sPath); }
    void setWarnings(std::vector<std::string> asWarnings) override {
        m_asWarnings = std::move(asWarnings);
    }
    void setWarningsAtNew(bool b) override { m_bWarningsAtNew = b; }
    Error writeExportedData(const csvDelimiters&, const Context&) override { return {}; }
    Error failure() override { return m_errFailed; }

    // "ParaExportManager=%p key=%v %v"
    std::string String() const;

    // ---- Creation (ParaExportCreate.cpp) ----
    // The prepare and the statement checks; a refusal is an error (REQUIRE)
    // or a warning with no error (TRY).
    virtual Error create(const Context& ctx);
    BulkPrepared prepareSelect(const Context& ctx);
    // The column type check of one prepared statement.
    virtual Error isNorvexTypeSupported(const std::vector<columnMetadata>& aColumns);
    // A refusal: an error, or under TRY a warning and none.
    Error refuse(int nErrorCode, int nWarningCode, const std::string& sMessage);
    // The refusal of column i (from 0).
    Error refuseColumnType(const columnMetadata& c, size_t i);

    // ---- Sessions (ParaExportSessions.cpp) ----
    Result<uint32_t> getSessionsCount(uint32_t uRequestedSessions, const Context& ctx);
    virtual Error connectParaExport(const Context& ctx);
    Error endParaExport(const Context& ctx);
    // Closes the sessions and forgets them (END PARAEXPORT first when begun),
    // every wait ending with ctx; a ctx that ended before the close gives
    // the Logoffs a short grace (closingContext).
    Error closeSessions(const Context& ctx);

    // ---- Blocks (ParaExportBlocks.cpp) ----
    Error beginParaExport(const std::vector<NamedValue>& aBindValues, const Context& ctx);
    // The number of export sessions that take part in the current statement.
    size_t sessionsInUse() const;
    // Receives one cycle with the given request text (the CSV variant's names
    // its file); the blocks' activity counts go to the application rows.
    Error receiveCycle(const std::string& sText, const Context& ctx);
    // One block exchange of export session i: the request for the next block
    // (send-only), and the receipt of the block requested before (9112
    // without spool marks the session as out of data). A failure ends the
    // export (broken).
    Error requestBlock(size_t i, const Context& ctx);
    Error receiveBlock(size_t i, const std::string& sText, const Context& ctx);
    // The request of export session i that both make: a block request
    // (send-only) or a receipt; its rows hold the block received.
    virtual RowsResult exchangeBlock(size_t i, const std::string& sText,
                                     const std::vector<NamedValue>& aBindValues,
                                     const Context& ctx);
    // The statement's result is complete (every block received, or every
    // session in use out of data).
    bool statementComplete() const;
    // Reads what is left of each export session's current block.
    Error consumeExportRows(const Context& ctx);
    // A failed block exchange ends the export at once: the sessions close
    // and the error is kept for every later read.
    Error broken(const Error& err, const Context& ctx);

    // ---- State ----
    std::weak_ptr<NorvexRows> m_appRows;
    norvexConnection* m_appCon = nullptr;
    // What creation took from the application rows object.
    std::string m_sNativeSQL;
    uint32_t m_uSessions = 0;
    bool m_bTryParaExport = false;
    bool m_bIsGoverned = false;
    bool m_bFakeResultSets = false;
    BulkSeams m_seams;
    size_t m_nColumnMetadataIndex = 0;
    std::vector<exportStatement> m_aStatements;
    std::unique_ptr<BulkSession> m_controlSession;
    std::shared_ptr<NorvexRows> m_controlRows;
    std::vector<std::unique_ptr<BulkSession>> m_paraexportCon;
    std::vector<std::shared_ptr<NorvexRows>> m_paraexportRows;
    std::vector<bool> m_paraexportRowsSkip;
    // Per export session: a block request whose answer is not read yet.
    std::vector<bool> m_abInFlight;
    std::vector<NamedValue> m_aBindMetadata;
    int64_t m_nParaExportRowsIndex = 0;
    std::vector<std::string> m_asWarnings;
    bool m_bWarningsAtNew = false;
    std::string m_sBeginParaExport;
    std::string m_sSelectStmt;
    bool m_bConnected = false;
    bool m_bParaexporting = false;
    bool m_noSpoolEnabled = false;
    uint32_t m_uStmtNumber = 0;
    uint64_t m_uBlkNumberSend = 0;
    uint64_t m_uBlkNumberReceive = 0;
    uint64_t m_uBlkCount = 0;
    std::shared_ptr<fileExporter> m_fileExporter;
    std::string m_sExportPathName;
    int64_t m_nFileExporterType = 0;
    // A block exchange that failed ended the export: every later read gets it.
    Error m_errFailed;

    bool trace() const;
    bool debug() const;
};

// The bulk export into CSV files: every block is written straight into the
// file of its statement (out.csv, out_1.csv, ...) while it is received, one
// cycle of requests and receipts after the other; executeSelect returns
// when every file is written. Byte columns cannot go into a CSV file.
class paraExportManagerCSV : public paraExportManagerBase {
  public:
    using paraExportManagerBase::paraExportManagerBase;

    Error executeSelect(const std::vector<NamedValue>& aBindValues, const csvDelimiters& delimiters,
                        const Context& ctx) override;
    Error nextExportResultSet(const Context& ctx) override;
    Error receiveResults(const Context& ctx) override;
    Error writeExportedData(const csvDelimiters& delimiters, const Context& ctx) override;
    Error create(const Context& ctx) override;
    Error isNorvexTypeSupported(const std::vector<columnMetadata>& aColumns) override;

    // Writes the current statement's file; its close error counts.
    Error writeStatement(const csvDelimiters& delimiters, const Context& ctx);
    // Fetches the current statement's blocks; the export sessions write each
    // into the file while they receive it. A session asks for its next block
    // as soon as it has received its current one, so that the server
    // prepares it while the other sessions' blocks are written: one block
    // request per session at most is in flight, and the blocks reach the
    // file in block order, session 0 first in every cycle.
    Error exchangeBlocks(const Context& ctx);
    // The receive request that names the file and this manager's request.
    std::string receiveText() const;
};

// Makes the manager of the application rows object's SELECT: returned in
// every case, also together with an error.
ParaExportManagerResult newParaExportManager(std::shared_ptr<NorvexRows> appRows,
                                             const Context& ctx, BulkSeams seams);
ParaExportManagerResult newParaExportManager(std::shared_ptr<NorvexRows> appRows,
                                             const Context& ctx);
// Registers the constructor with the request code.
void registerParaExportManager();

}  // namespace norvex
