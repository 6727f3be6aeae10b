// NorvexRows: one SQL request and the result sets of its response.
//
// newNorvexRows copies the request's settings from the connection
// parameters, lets the escape translator rewrite the text and apply the
// driver escape functions to those settings, and runs the request to its
// first result: nothing at all (NORVEX_NATIVESQL), a stored-procedure
// definition in pieces, a request without or with one row of bound values,
// or the requests of bulk sessions;
// transactions are opened and ended around it as the session's semantics
// require. Bulk load, bulk export and CSV input go through the bulk
// interfaces. The result-set side (metadata, rows, navigation) reads what
// the response processing leaves in the private fields.
//
// The fields are private so that these hold: the metadata, the current
// parcel and the current record always come from the response being read
// (m_abyCurrentParcelHeader points into m_abyResponse); the statement fields
// are those of the current statement's head parcel, or what a bulk road set
// for the request it answered; whether cells are typed values is decided by
// typedCells() alone. Callers read through the accessors and change the
// state only through the operations below.
//
// A rows object belongs to its connection and is used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/Context.h"
#include "base/ErrorUtil.h"
#include "session/BulkInterfaces.h"
#include "session/binds/NamedValue.h"
#include "session/connection/RequestErrors.h"
#include "session/escape/EscapeTarget.h"
#include "session/results/ColumnMetadata.h"
#include "session/results/MetadataParcels.h"
#include "session/results/NorvexStatement.h"
#include "wire/BindMetadata.h"
#include "wire/WireProtocol.h"

namespace norvex {

class norvexConnection;
class batchSegmentRows;
struct ErrorParcelDetails;
struct SuccessParcelInfo;
struct StatementStatusInfo;

// Response rows longer than this need the big-rows option.
inline constexpr uint32_t MAX_SMALL_RESPONSE_ROW = 0xFD00;

// The Resp parcel body of bulk-load sessions.
inline constexpr uint16_t PARALOAD_RESPONSE_LIMIT = 0xFE50;

struct batchStatementError {
    uint16_t m_uErrorCode = 0;  // a database code, or 529 for a row not executed
    std::string m_sErrorMsg;
};

// The rows of a batch that one request message carries: [uFirst, uEnd) (by
// default every row), or on a load session the piece pPiece names, as many
// of its rows as the request limit allows. uDataBytes: the rows' data
// parcels' bytes as dataParcelLength counts them, when the caller counted
// them already; 0 when not.
struct batchRows {
    size_t uFirst = 0;
    size_t uEnd = SIZE_MAX;
    const loadRowsPiece* pPiece = nullptr;
    uint64_t uDataBytes = 0;
};

// A request message and how many rows of its bound batch it carries.
struct composedRequest {
    std::vector<uint8_t> aby;
    size_t nRows = 0;
};

// A batch segment never holds more rows than this.
inline constexpr uint32_t MAX_BATCH_SEGMENT_ROWS = 16383;

// The rule that cuts a batch into segments, given its rows' data parcel
// lengths one at a time: a segment ends before the row that would take it
// past the budget (a row above the budget alone still forms one) and after
// MAX_BATCH_SEGMENT_ROWS rows.
class batchSegmentCut {
  public:
    explicit batchSegmentCut(uint64_t uDataBudget) : m_uBudget(uDataBudget) {}
    // Takes the next row, of uRowBytes; true when a segment ends before it.
    bool cutsBefore(uint64_t uRowBytes) {
        const bool bCut =
            m_nRows == MAX_BATCH_SEGMENT_ROWS || (m_nRows > 0 && m_uBytes + uRowBytes > m_uBudget);
        if (bCut) {
            m_uBytes = 0;
            m_nRows = 0;
        }
        m_uBytes += uRowBytes;
        ++m_nRows;
        return bCut;
    }

  private:
    uint64_t m_uBudget;
    uint64_t m_uBytes = 0;
    uint32_t m_nRows = 0;
};

// Bounds on what a server sends, whatever it announces. A record holds at
// most what its statement's columns allow (recordByteBound); a messages
// result set's text at most MAX_MESSAGES_BYTES; an EndMultipartRecord parcel
// closes a record, so more than MAX_END_MULTIPART_IN_A_ROW of them without a
// record between are a broken response.
inline constexpr size_t MAX_MESSAGES_BYTES = size_t(1) << 20;
inline constexpr int MAX_END_MULTIPART_IN_A_ROW = 4;

class NorvexRows : public EscapeTarget {
  public:
    // A rows object with the starting values that do not need the
    // connection's configuration (newNorvexRows sets the others).
    explicit NorvexRows(norvexStatement stmt);
    ~NorvexRows() override;

    NorvexRows(const NorvexRows&) = delete;
    NorvexRows& operator=(const NorvexRows&) = delete;

    norvexConnection& con() const { return *m_stmt.m_con; }

    // ---- What callers read of the request and its current statement ----
    // The current statement's head parcel: its number, activity and warning.
    uint32_t statementNumber() const { return m_uStatementNumber; }
    uint16_t activityType() const { return m_uActivityType; }
    uint64_t activityCount() const { return m_uActivityCount; }
    const resultMetadata& metadata() const { return m_metadata; }
    // The current record's body, as nextRecord left it.
    ByteView recordBytes() const { return m_abyRecord; }
    // The rows of a bound batch that the last request message carried.
    size_t rowsSent() const { return m_nRowsSent; }
    // The CSV file whose records the request inserts; set only while
    // newNorvexRows runs.
    const std::shared_ptr<fileImporter>& inputFile() const { return m_fileImporter; }

    // ---- What the bulk roads set on the application's rows object ----
    // The activity of a request that a bulk load answered.
    void setActivity(uint16_t uActivityType, uint64_t uActivityCount) {
        m_uActivityType = uActivityType;
        m_uActivityCount = uActivityCount;
    }
    // The rows of one more export block.
    void addActivityCount(uint64_t uCount) { m_uActivityCount += uCount; }
    // The result columns of an exported statement as its prepare described
    // them; the parameter metadata stays.
    void adoptColumns(const std::vector<columnMetadata>& aColumnMetadata,
                      const std::vector<ColumnNameField>& aColumnNameFields,
                      const std::vector<HostKind>& atColumnScanTypes);
    // Deferred LOBs of the bound values, released with the request's response.
    void adoptDeferredLobs(const std::vector<int32_t>& anTokens) {
        m_anDeferredLobTokens.insert(m_anDeferredLobTokens.end(), anTokens.begin(), anTokens.end());
    }

    // Where the caller stands in the result set. With synthesised result
    // sets on, each statement's real result set is preceded by a synthesised
    // one of a single row (a request that is not executed has only that).
    // The numbers are the ones String() shows.
    enum class resultSetState : uint8_t {
        Records = 0,              // the response's records of the current statement
        SynthesisedRowDue = 1,    // the synthesised row comes next
        SynthesisedRowGiven = 2,  // the synthesised row was handed out
    };
    resultSetState state() const { return m_state; }
    bool isSynthesised() const { return m_state != resultSetState::Records; }
    // Closed by its caller, a cancel or a driver error: nothing more is read.
    bool closed() const { return m_bClosed; }
    // The server released the spool (its end of request or an error), or
    // nothing was sent: Close sends no Cancel.
    void spoolReleased() { m_bCancelOnClose = false; }
    // What an exchange that may have sent an Abort says of the request: an
    // Abort whose reply came before the request's answer ended the request
    // on the server, its spool with it, whatever that reply said.
    void noteAbort(bool bAbortSent, bool bAnswered) {
        if (!bAbortSent) return;
        m_bAbortSent = true;
        if (!bAnswered) spoolReleased();
    }

    // "%v rows=%p noex=%v fake=%v freed=%v closed=%v req=%v stmt=%v acttype=%v
    // actcnt=%v params=%v cols=%v"
    std::string String() const;

    // ---- Request message (RequestMessage.cpp) ----
    std::vector<uint8_t> composeOptionsParcel() const;  // the body
    // The Options body written into aby (all 21 bytes); the length the
    // server takes.
    static constexpr size_t OPTIONS_BODY_MAX = 21;
    size_t optionsBody(std::array<uint8_t, OPTIONS_BODY_MAX>& aby) const;
    std::vector<uint8_t> composeStatementInfoParcel(const std::vector<bindMetadata>& aBind) const;
    std::vector<uint8_t> composeDataInfoParcel(const std::vector<bindMetadata>& aBind) const;
    // One row of NorvexValues (host values of other kinds are refused).
    Result<std::vector<uint8_t>> composeDataParcel(const std::vector<HostValue>& aRow) const;
    // The same parcel appended to aby (nothing appended on failure); with
    // pRowNumber, the row's values are followed by that INTEGER's 4 bytes
    // (a load row number, most significant byte first).
    Error appendDataParcel(std::vector<uint8_t>& aby, const std::vector<HostValue>& aRow,
                           const uint8_t* pRowNumber = nullptr) const;
    // The bytes that row's data parcel takes in a request message, with the
    // EndMultipartIndicData parcel that follows it in a LOB request.
    uint64_t dataParcelLength(const std::vector<HostValue>& aRow, bool bRowNumber = false) const;
    // The parcels before the data parcels (Options, request text, statement
    // or data info), back to back, and the response parcel after them.
    std::vector<uint8_t> composeRequestHead(const std::vector<bindMetadata>& aBind,
                                            bool bBound) const;
    std::vector<uint8_t> composeResponseParcel() const;
    // The same parcels appended to aby, written in place.
    void appendRequestHead(std::vector<uint8_t>& aby, const std::vector<bindMetadata>& aBind,
                           bool bBound) const;
    void appendResponseParcel(std::vector<uint8_t>& aby) const;
    // The largest response body that parcel announces: the exchanges of the
    // request refuse a longer one.
    uint32_t announcedResponseLimit() const;
    // The Start message of the request (parcels in the protocol's order);
    // of a batch the rows that segment names, on a load session as many
    // batch rows as the request limit allows.
    Result<composedRequest> composeRequestMessage(const std::vector<NamedValue>& aBindValues,
                                                  const std::vector<bindMetadata>& aBind,
                                                  batchRows segment = {});
    Error executeSQLRequest(const Context& ctx, const std::vector<NamedValue>& aBindValues,
                            const std::vector<bindMetadata>& aBind, batchRows segment = {});

    // ---- Array batches (BatchExecution.cpp) ----
    // The bytes a request message has for data parcels once its other
    // parcels are in: the request limit less those parcels.
    Result<uint64_t> batchDataBudget(const std::vector<bindMetadata>& aBind) const;
    // Segment boundaries of a batch of typed rows: first 0, last the row
    // count. A segment ends before the row whose data parcel would take it
    // past uDataBudget bytes and after MAX_BATCH_SEGMENT_ROWS rows; a row
    // that alone exceeds the budget is a segment of its own.
    Result<std::vector<uint32_t>> batchSegmentBoundaries(const HostBatch& batch,
                                                         uint64_t uDataBudget) const;
    // The error of a batch of nRows rows, more than a batch can hold; none
    // for fewer.
    Error batchRowCountError(size_t nRows) const;
    // Runs the planned batch segment by segment, keeps an entry per failed
    // row and stores their texts on the connection under the request text
    // (NORVEX_GET_ERRORS).
    Error executeArrayBatch(const Context& ctx, batchSegmentRows& segments);
    // The errors of the failed rows 1 to uRowCount, in row order.
    RequestErrors batchRowErrors(uint32_t uRowCount, Error& errFirst) const;
    // The error of a batch whose segment ending at row uSegmentEnd (from 1)
    // was run but whose statuses from row uFirstUnknown on could not be read
    // (err says why): those rows' outcome is unknown, the later rows were
    // not executed.
    Error segmentCutShort(uint32_t uFirstUnknown, uint32_t uSegmentEnd, uint32_t uRowCount,
                          const Error& err);

    // ---- CSV input files (CsvBatch.cpp) ----
    // Inserts the records of m_fileImporter segment by segment, each as one
    // batch request; parse errors, read errors and failed segments are
    // gathered into the request's error.
    Error executeCSVBatch(const Context& ctx);
    // One segment's records as requests, cut further when the request's
    // other parcels leave too little room for all of them in one message.
    Error executeCSVSegment(const Context& ctx, const std::vector<NamedValue>& aBindValues,
                            const std::vector<bindMetadata>& aBind);

    // ---- Result sets into CSV files (ResultSetExport.cpp) ----
    struct fileExporterResult {
        std::shared_ptr<fileExporter> exp;  // also set when writing the names failed
        Error err;
    };
    // Opens a CSV exporter and writes the column names as its first record;
    // a file that cannot be created gives driver error 548.
    fileExporterResult createFileExporter(const std::string& sExportPathName,
                                          const std::vector<std::string>& asColumnNames,
                                          const std::string& sFieldSeparator,
                                          const std::string& sFieldQuote);
    // Writes the current result set (the nResultSet-th of the request, from
    // 1) into its file; a statement without a result set sets warning 547
    // and writes its synthesised row when synthesised result sets are on.
    Error exportResultSet(const Context& ctx, bool bExportSession, int64_t nResultSet);
    // Every result set of the response into its file (NORVEX_WRITE_CSV).
    Error exportResultSets(const Context& ctx);

    // ---- Response bundle (ResponseBundle.cpp) ----
    // The calls below that may read on with a Continue take the context its
    // wait ends with: while newNorvexRows runs, the request's own (its
    // time-out included); afterwards the caller's. Each Continue adds the
    // request time-out, when one is set, to the context given.
    void processEndRequest(const std::vector<ByteView>& aParcels);
    // The same when whether an EndRequest parcel came is already known.
    void processEndRequest(bool bEndRequest);
    Error processResponseBundle(const Context& ctx, const Error& errCause,
                                const std::vector<ByteView>& aParcels);
    // The metadata parcels behind a statement's head (a ResultSet marker
    // passed over), leaving the position at the statement's first record.
    Error readStatementMetadata(const Context& ctx, const std::vector<ByteView>& aParcels,
                                bool bExport);
    Error gatherBatchStatementErrors(const std::vector<ByteView>& aParcels);
    // Every status of a batch segment's response, from its first bundle
    // (aParcels) on through Continue requests to its EndRequest: each
    // StatementError under its row, and the rows that the statements
    // touched summed into the activity count. The position ends at the
    // EndRequest.
    Error readBatchSegmentStatuses(const Context& ctx, const std::vector<ByteView>& aParcels);
    Error generateBatchErrors(uint32_t uFirst, uint32_t uLast, const Error& errBase);
    // The failed statement of a batch segment's response under its row
    // number in the whole batch.
    void noteBatchStatementError(const ErrorParcelDetails& d);
    Error fetchMessagesFromResultSet(const Context& ctx);
    // Moves to the next parcel, continuing the request when the bundle is used up.
    Error fetchNextParcel(const Context& ctx);
    bool keepResponse() const { return m_options.m_bUseLOB && m_options.m_byLOBSelect != 'I'; }
    // Takes a response message into m_abyResponse; the parcels' views
    // point into it, listed in aParcels' storage (a batch's kept one).
    Result<std::vector<ByteView>> takeResponse(std::vector<uint8_t> abyMessage,
                                               std::vector<ByteView> aParcels = {});
    // The same for a bundle whose parcels are then walked in place: they are
    // checked and counted, not listed.
    struct bundleOutline {
        size_t nParcels = 0;
        bool bEndRequest = false;  // an EndRequest parcel is among them
    };
    Result<bundleOutline> takeBundle(std::vector<uint8_t> abyMessage);
    // Storage to read a batch's response into: its previous response's, or
    // what the connection kept; none for other requests.
    std::vector<uint8_t> responseStorage();

    // ---- Metadata parcels (ResultMetadata.cpp) ----
    Error parseDataInfoParcel(uint16_t uFlavor, ByteView abyParcelHeader);
    Error parsePrepInfoParcel(uint16_t uFlavor, ByteView abyParcelHeader);
    Error parseStatementInfoParcel(ByteView abyParcelHeader);

    // ---- Row fetching (RowFetch.cpp) ----
    // What the next step of the current result set holds.
    enum class rowKind { Record, Synthesised, End };
    // Moves to the next row of the current result set without decoding it:
    // the synthesised row, a record (its body, multipart pieces joined, in
    // recordBytes(), valid until the next call), or the end of the result set.
    // ctx: the caller's; a Continue's wait ends with it.
    Result<rowKind> nextRecord(const Context& ctx);
    // The next row as one cell per column: true, or false at the end of the
    // result set (not an error).
    Result<bool> Next(const Context& ctx, std::vector<HostValue>& dest);
    // The synthesised row's cells (with NORVEX_NATIVESQL only the first).
    void fillSynthesisedRow(std::vector<HostValue>& dest);
    // Whether cells are typed values: the caller asked for them and the
    // result set is not being exported to a file.
    bool typedCells() const {
        return m_options.m_bNorvexValues && m_options.m_sExportPathName.empty();
    }

    // ---- Navigation and closing (RowNavigation.cpp) ----
    bool IsClosed() const;
    // Unless the server has released the request's spool, sends one Cancel;
    // a second Close does nothing. ctx: the caller's, that of the request
    // the rows answer. The Cancel's exchange ends at the connection's
    // logoffBound() or when ctx ends; once the request was aborted, or ctx
    // has ended (a cancelled request has had its wait), at the Abort's grace
    // from now. One cut short gives the connection up, its stream out of step.
    Error Close(const Context& ctx = Context::background());
    // Takes this request's deferred LOBs out of the connection's registry.
    void releaseDeferredLobs();
    std::vector<std::string> Columns() const;
    std::string ColumnTypeDatabaseTypeName(size_t iColumn) const;
    std::pair<int64_t, bool> ColumnTypeLength(size_t iColumn) const;
    std::pair<bool, bool> ColumnTypeNullable(size_t iColumn) const;
    struct precisionScale {
        int64_t nPrecision = 0;
        int64_t nScale = 0;
        bool bOk = false;
    };
    precisionScale ColumnTypePrecisionScale(size_t iColumn) const;
    HostKind ColumnTypeScanType(size_t iColumn) const;
    bool HasNextResultSet() const;
    // Moves to the next statement's result set: true, or false when there is
    // none (not an error).
    Result<bool> NextResultSet(const Context& ctx);
    Error consumeCurrentResultSet(const Context& ctx);
    // The errors of a record parcel whose header is broken, of a record past
    // what its columns allow (uBound bytes) and of too many
    // EndMultipartRecord parcels in a row.
    Error malformedRecord() const;
    Error recordTooLong(uint64_t uBound) const;
    Error endMultipartError() const;

    // ---- Elicited data and client files (ElicitedData.cpp) ----
    // What one elicit operation leaves: the parcels of the server's answer
    // to its last chunk (views into m_abyResponse), a failure of the client
    // file (the server was sent an empty last chunk and the exchange is
    // intact) and a failure of the exchange or the cancellation.
    struct elicitResult {
        std::vector<ByteView> aParcels;
        Error errFile;
        Error errCon;
    };
    // Streams the deferred LOB that the elicit-data parcel names.
    elicitResult processElicitDataParcel(const Context& ctx, ByteView abyParcelHeader);
    // Streams the client file that the elicit-file parcel names, when this
    // request's own text names it; any other name is refused.
    elicitResult processElicitFileParcel(const Context& ctx, ByteView abyParcelHeader);
    // One chunk in an Elicit message; the parcels of the server's answer.
    // pabyMessage (may be null): storage for the message that the chunks of
    // one value share, so that a long value does not fault in fresh pages
    // for every chunk.
    Result<std::vector<ByteView>> sendElicitedChunk(const Context& ctx, ByteView abyBuffer,
                                                    ByteView abyElicitDataLength, bool bEOF,
                                                    std::vector<uint8_t>* pabyMessage = nullptr);
    Result<std::vector<ByteView>> sendElicitedFileChunk(const Context& ctx, ByteView abyBuffer,
                                                        bool bEOF);
    // Answers the server's elicitations while its response starts with one;
    // aParcels becomes the response that follows. File failures are joined
    // into errFile; the error returned ends the request.
    Error answerElicitations(const Context& ctx, std::vector<ByteView>& aParcels, Error& errFile);

    // ---- A bulk export read through its manager (ExportRows.cpp) ----
    // The next row of the current block, moving on to the next block at
    // its end.
    Result<bool> nextExportRow(const Context& ctx, std::vector<HostValue>& dest);
    // The same for the record road: the next record of the current block,
    // left in recordBytes().
    Result<rowKind> nextExportRecord(const Context& ctx);
    // The hand-over of both: read takes a row from a block's rows object
    // (false at the block's end).
    Result<bool> nextExportWith(const Context& ctx,
                                const std::function<Result<bool>(NorvexRows&)>& read);
    // The current statement's metadata from its prepare.
    void takeExportStatement();
    Result<bool> nextExportResultSet(const Context& ctx);
    // Closes the export (its sessions) and this rows object; every wait ends
    // also with ctx, and one that has ended cuts the close as its cancel does.
    Error closeExport(const Context& ctx);

    // ---- Stored procedures (StoredProcedure.cpp) ----
    bool isCreateProcedure() const;
    Error executeCreateProcedure(const Context& ctx);
    std::vector<uint8_t> composeQSRStartRequestMessage(std::string_view sQSRBuffer,
                                                       uint16_t uQSRSequenceNumber, bool bLastPass,
                                                       bool bForceAPH);

    // ---- Services for the exported layer (RowsServices.cpp) ----
    struct activityInfo {
        uint64_t uActivityCount = 0;
        uint16_t uActivityType = 0;
        std::string sActivityName;  // "unknown" for a type without a name
    };
    activityInfo ActivityCount() const;
    // Closing then sends no Cancel: the caller releases the server's result
    // spool otherwise (a logoff).
    void sendNoCancelOnClose();
    // Whether the caller asked for date-time values in POSIXlt form.
    bool ResultPOSIXlt() const;

    // The driver error of a warning code that the system treats as an
    // error (5526, 5603, 7980); none for other codes.
    Error warningIsReallyError() const;

    // ---- EscapeTarget: the connection as the escape translator sees it ----
    SessionRole paramSessionRole() const override;
    uint64_t paramLogMask() const override;
    bool paramGovern() const override;
    std::string paramHost() const override;
    uint16_t configAMPCount() const override;
    std::string configDatabaseVersion() const override;
    uint32_t configDatabaseVersionNumber() const override;
    uint8_t configAGKRSupport() const override;
    uint8_t configCheckWorkloadSupport() const override;
    uint8_t configQVWMFailFastSupport() const override;
    std::string configResponseJSON() const override;
    std::string gatewayConfigJSON() const override;
    bool ansiSemantics() const override;
    bool connAutoCommit() const override;
    void setConnAutoCommit(bool bAutoCommit) override;
    uint32_t connSessionNumber() const override;
    uint32_t connLogonSequenceNumber() const override;
    uint16_t connHostID() const override;
    std::string connConnectionID() const override;
    int64_t connConnectAttempts() const override;
    bool connRNPActive() const override;
    bool connRedriveActive() const override;
    std::string connConnectedHostName() const override;
    int64_t connParaExportReqMsgLen() const override;
    std::optional<std::string> socketLocalAddress() const override;
    std::optional<std::string> socketRemoteAddress() const override;
    std::string programName() const override;
    std::vector<std::string> requestErrors(const std::string& sRequest) const override;
    std::optional<uint32_t> managerLogonSequenceNumber(const std::string& sRequest) const override;
    std::vector<std::string> managerWarnings(const std::string& sRequest) const override;
    bool hasFileExporter() const override;
    bool takeOverFileExporter(const std::string& sRequest,
                              paraExportManager* pServedExport) override;
    Error driverError(const Error& errCause, const std::string& sMessage) const override;
    Error driverErrorCode(const Error& errCause, int nCode,
                          const std::string& sMessage) const override;

    // A request that is not executed: its synthesised row is the answer.
    void answerWithSynthesisedRowOnly();

  private:
    // The request road of newNorvexRows (NorvexRows.cpp) sets up the request
    // that the members below then carry on; tests, benchmarks and fuzz
    // targets reach the same state through a narrow accessor of their own.
    friend struct requestRoad;
    friend struct NorvexRowsTestAccess;

    // The statement fields of a head parcel.
    void storeHead(uint32_t uStatement, uint16_t uActivityType, uint64_t uActivityCount,
                   uint16_t uWarningCode, std::string sRawWarningMsg, std::string sWarningMsg);
    void storeHead(SuccessParcelInfo& s);
    void storeHead(StatementStatusInfo& s);
    // Ends an elicitation that cannot go on: the Abort in its UC form (its
    // reply or failure is not the request's outcome) and the error to return.
    Error abortElicit(Error err);
    // The interrupt error of an ended context, after the Abort; none while
    // it runs.
    Error interruptedBetweenChunks(const Context& ctx);

    // Whether the response holds no further record of the current
    // statement: no parcel is left, or the statement's warning says it has
    // no rows. Both moving to the next row and asking for the next result
    // set stop here.
    bool atEnd() const;
    // The next record of the response, whatever the synthesis state.
    Result<rowKind> nextResponseRecord(const Context& ctx);
    // Next; with bResponseOnly the response's records also while
    // synthesised result sets are on.
    Result<bool> nextRow(const Context& ctx, std::vector<HostValue>& dest, bool bResponseOnly);

    // ---- Fields beyond the escape-function settings (EscapeTarget) ----
    norvexStatement m_stmt;
    bool m_bWantBigRows = false;
    uint32_t m_uRequestLimit = 0;
    uint32_t m_uResponseLimit = 0;
    uint32_t m_uRequestNumber = 0;
    std::shared_ptr<paraExportManager> m_paraexportManager;
    std::shared_ptr<fileImporter> m_fileImporter;
    std::shared_ptr<fileExporter> m_fileExporter;
    uint32_t m_uStatementNumber = 0;
    uint16_t m_uActivityType = 0;
    uint64_t m_uActivityCount = 0;
    size_t m_nRowsSent = 0;
    uint16_t m_uWarningCode = 0;
    std::string m_sRawWarningMsg;
    std::string m_sWarningMsg;
    // The current statement's metadata (an export session's block keeps
    // the columns its request named).
    resultMetadata m_metadata;
    bool m_bProcessingBatchRequest = false;
    // Zero-based index of the first row of the batch segment being executed;
    // the statement numbers of its response (from 1) count from there.
    uint32_t m_uBatchSegmentStartRow = 0;
    // Its rows: a statement error or status for a statement beyond them
    // names no row of the segment and is not kept.
    uint32_t m_uBatchSegmentRowCount = 0;
    // Failed rows of a batch by row number from 1. Kept in full, so that
    // batches above 65535 rows name the right rows.
    std::map<uint32_t, batchStatementError> m_batchStatementErrorMap;
    // Rows not executed, as ranges [first, last]: a failed segment can leave
    // most of a large batch so. A row the map holds is listed with its entry.
    std::vector<std::pair<uint32_t, uint32_t>> m_aNotExecutedRows;
    // When the reading of the batch segment's statuses stopped before the
    // end of its response (a cancel, a lost connection or a broken parcel
    // after the server answered, so ran, the segment): the number of its
    // statements whose statuses were read. Empty otherwise.
    std::optional<uint32_t> m_uSegmentStatusesRead;
    bool m_bAbortSent = false;
    // Deferred LOBs of the request's bound values, released from the
    // connection's registry when the request's response is complete.
    std::vector<int32_t> m_anDeferredLobTokens;
    // The response bytes from the current parcel's header to the end of the
    // response; a view into m_abyResponse.
    ByteView m_abyCurrentParcelHeader;
    std::vector<uint8_t> m_abyResponse;  // the response being read, its header included

    // The current record's body: where it lies in the response bundle, or
    // in m_abyRow when it had to be copied (joined from pieces, or the last
    // parcel of its bundle).
    ByteView m_abyRecord;
    std::vector<uint8_t> m_abyRow;

    resultSetState m_state = resultSetState::Records;
    bool m_bClosed = false;
    bool m_bCancelOnClose = true;
};

// The rows object and the error of its request. The object is returned with
// the error (callers discard it then).
struct RowsResult {
    std::shared_ptr<NorvexRows> rows;
    Error err;
};

// pPiece: on a load session, the piece of the bound batch the request
// carries (rowsSent() then says how many of its rows went). pExport: on an
// export session, the export the request serves.
RowsResult newNorvexRows(norvexStatement stmt, const Context& ctx,
                         std::vector<NamedValue> aBindValues, bool bResultSetExpected,
                         const loadRowsPiece* pPiece = nullptr,
                         paraExportManager* pExport = nullptr);

// Whether a statement of this activity type carries a result set.
bool isResultSetActivity(uint16_t uActivityType);

// The export file of result set nFileExporterResultSet (from 0) of a
// request: the path itself for 0, else the number inserted before the
// extension of the file's own name ("out.csv", 2: "out_2.csv") or appended
// ("out", 1: "out_1").
std::string getExportFilePathName(const std::string& sExportPathName,
                                  int64_t nFileExporterResultSet);

}  // namespace norvex
