// The interfaces through which the request and result code drives bulk load,
// bulk export and CSV files, so that it can be built before them. A
// connection keeps its managers in m_mapRequestToManager (BulkManagerEntry)
// under the trimmed request text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/Context.h"
#include "base/ErrorUtil.h"
#include "session/values/HostValue.h"
#include "wire/BindMetadata.h"

namespace norvex {

class norvexConnection;
class NorvexRows;
// A bound argument of the generic SQL layer, defined with the session layer.
struct NamedValue;

class fileImporter;
class fileExporter;

class paraLoadManager {
  public:
    virtual ~paraLoadManager() = default;

    virtual paraLoadManager* Value() = 0;
    virtual bool alreadyAutoCommitted() = 0;
    // The close under ctx: its waits end with ctx, or once ctx has ended,
    // within a short grace.
    virtual Error closeParaLoad(const Context& ctx) = 0;
    // The close under no request: its waits end at the Logoff's bound.
    Error closeParaLoad() { return closeParaLoad(Context::background()); }
    virtual Error endParaLoad(const Context& ctx) = 0;
    virtual Error executeInsert(uint64_t& activityCount, const std::vector<NamedValue>& aBindValues,
                                const Context& ctx) = 0;
    virtual bool paraloading() = 0;
    virtual norvexConnection* getAppCon() = 0;
    virtual norvexConnection* getControlSession() = 0;
    virtual std::vector<std::string> getWarnings() = 0;
    virtual std::vector<std::string> getWarningsAtTypeCast() = 0;
    virtual bool hadWarningsAtNew() = 0;
    virtual bool isConnected() = 0;
    virtual Error rollbackParaLoad(const Context& ctx) = 0;
    virtual bool saveErrorsAndWarnings() = 0;
    virtual void setFileImporter(std::shared_ptr<fileImporter> importer) = 0;
    virtual void setWarnings(std::vector<std::string> asWarnings) = 0;
    virtual void setWarningsAtNew(bool b) = 0;
    // Whether the manager loads a file's records rather than bound rows: a
    // manager serves only requests of its own kind.
    virtual bool readsFile() = 0;
};

// The field separator and quote of the CSV files an export request writes:
// they travel with the request, as its bound values do.
struct csvDelimiters {
    std::string sFieldSeparator;
    std::string sFieldQuote;
};

class paraExportManager {
  public:
    virtual ~paraExportManager() = default;

    virtual paraExportManager* Value() = 0;
    virtual Error closeParaExport(const Context& ctx) = 0;
    virtual void copyColMDToControlRows() = 0;
    virtual Error executeSelect(const std::vector<NamedValue>& aBindValues,
                                const csvDelimiters& delimiters, const Context& ctx) = 0;
    virtual norvexConnection* getAppCon() = 0;
    virtual uint64_t getBlkCount() = 0;
    virtual uint64_t getBlkNumberReceive() = 0;
    virtual NorvexRows* getControlRows() = 0;
    virtual norvexConnection* getControlSession() = 0;
    virtual NorvexRows* getParaExportRows() = 0;
    virtual int64_t getParaExportRowsIndex() = 0;
    virtual std::shared_ptr<fileExporter> getFileExporter() = 0;
    virtual int64_t getFileExporterType() = 0;
    // None (nullptr) when there is no next export session.
    virtual NorvexRows* getNextParaExportRows() = 0;
    virtual uint32_t getStatementNumber() = 0;
    virtual std::vector<std::string> getWarnings() = 0;
    virtual bool hadWarningsAtNew() = 0;
    virtual void initBindMetadata() = 0;
    virtual void initStatementBlock() = 0;
    virtual bool isConnected() = 0;
    virtual Error nextExportResultSet(const Context& ctx) = 0;
    virtual Error receiveResults(const Context& ctx) = 0;
    virtual Error requestResults(const Context& ctx) = 0;
    virtual void setFileExportPath(std::string sPath) = 0;
    virtual void setWarnings(std::vector<std::string> asWarnings) = 0;
    virtual void setWarningsAtNew(bool b) = 0;
    virtual Error writeExportedData(const csvDelimiters& delimiters, const Context& ctx) = 0;
    // The error that ended the export midway (its sessions are closed
    // then); none while it runs.
    virtual Error failure() = 0;
};

inline constexpr int64_t CSV_FILE_TYPE = 1;

// One segment of an input file's records, small enough for one request.
struct batchSegment {
    // Each record one row of bound values, one per field: a VARCHAR
    // NorvexValue holding the field's bytes as in the file, or a VARCHAR NULL.
    // A field's bytes share the storage of the line it was read from.
    HostBatch aaBatchRecords;
    int64_t nLastRecordProcessed = 0;  // the number of the segment's last record
    bool bParseError = false;          // err holds parse errors (the records are still good)
    // Of those, the data records that failed (the header, record 0, is no row).
    int64_t nFailedRecords = 0;
    // None, the parse errors of the segment, or a read error that ended it.
    Error err;
};

class fileImporter {
  public:
    virtual ~fileImporter() = default;

    virtual Error close() = 0;
    // The next segment of records: at most nMaxSize bytes (0: no limit) and
    // at most 16383 records. After the first segment, a segment without
    // records and without error means the file is exhausted.
    virtual batchSegment getBatchSegment(uint32_t nMaxSize, bool bParaloading) = 0;
    virtual std::string getFileName() = 0;
};

class fileExporter {
  public:
    virtual ~fileExporter() = default;

    // Flushes and closes the file: the first of the flush and close errors.
    virtual Error close() = 0;
    // Writes one record; a write error is kept and returned from then on.
    virtual Error exportRecord(const std::vector<HostValue>& aRecord, int64_t nRow,
                               bool bParaExporting) = 0;
};

// The constructors of importers and exporters. The bulk layer, which holds
// them, registers them at start-up; the request code reaches them only
// through newFileImporter and newFileExporter below.
struct fileFactories {
    Result<std::shared_ptr<fileImporter>> (*newFileImporter)(
        const std::string& sFileName, int64_t nFileType, const std::string& sFieldSeparator,
        const std::string& sFieldQuote) = nullptr;
    Result<std::shared_ptr<fileExporter>> (*newFileExporter)(
        const std::string& sFilePath, int64_t nFileType, const std::string& sFieldSeparator,
        const std::string& sFieldQuote) = nullptr;
};
// Returns the factories registered before.
fileFactories registerFileFactories(const fileFactories& factories);

// Opens an input file of the given kind: the operating system's error when
// it cannot be opened, an error for an unknown kind or when no importer is
// built in.
Result<std::shared_ptr<fileImporter>> newFileImporter(const std::string& sFileName,
                                                      int64_t nFileType,
                                                      const std::string& sFieldSeparator,
                                                      const std::string& sFieldQuote);
// Creates (or truncates) an export file of the given kind, with the same
// failures.
Result<std::shared_ptr<fileExporter>> newFileExporter(const std::string& sFilePath,
                                                      int64_t nFileType,
                                                      const std::string& sFieldSeparator,
                                                      const std::string& sFieldQuote);

// The rows of one bulk-load request, read where they lie in the batch that
// the request is given: uCount rows, every uStride-th from uFirst, each
// followed by its load row number (an INTEGER) when bNumbered, the first
// uFirstRowNumber and each next one uNumberStride more (0: uStride more; a
// session's rows converted piece by piece lie side by side but keep the
// numbers of every n-th row). A load session's rows are so handed over
// without a copy of each row or of its number.
inline constexpr size_t LOAD_ROW_NUMBER_BYTES = 4;
struct loadRowsPiece {
    size_t uFirst = 0;
    size_t uStride = 1;
    size_t uCount = 0;
    bool bNumbered = false;
    uint32_t uFirstRowNumber = 0;
    size_t uNumberStride = 0;
    // How the load's request describes the rows' values: the bind metadata
    // the load fixed on its first rows (its USING fields' types).
    const std::vector<bindMetadata>* pBind = nullptr;

    // The load row number of the piece's k-th row.
    uint32_t rowNumber(size_t k) const {
        return uint32_t(uFirstRowNumber + k * (uNumberStride ? uNumberStride : uStride));
    }
};

// The row number that travels after a load row's values: an INTEGER.
HostValue loadRowNumberValue(uint32_t uRowNumber);
// The piece's rows copied out of rows, each with its number appended: what
// the request carries, as values (for scripted sessions and trace lines).
HostBatch loadPieceRows(const HostBatch& rows, const loadRowsPiece& piece);

// One entry of a connection's m_mapRequestToManager: a bulk-load or a
// bulk-export manager (exactly one of the two is set).
struct BulkManagerEntry {
    std::shared_ptr<paraLoadManager> pParaLoad;
    std::shared_ptr<paraExportManager> pParaExport;
};

}  // namespace norvex
