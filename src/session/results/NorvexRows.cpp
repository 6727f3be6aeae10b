/*
 * Runs a statement's request from its text to an answered rows object. newNorvexRows hands over to
 * requestRoad::newRows, which takes the settings, translates the text and then sends the request
 * down one road: bulk load, bulk export or an ordinary request with bound values, a batch or a
 * file. A bulk road that answers the request ends the work; otherwise open bulk loads are settled
 * and the ordinary request runs between the transaction commands it needs. The connection holds
 * the state shared between requests: the bulk managers and errors kept by request text, and the
 * flag for an open transaction.
 */
#include "session/results/NorvexRows.h"

#include <algorithm>
#include <utility>

#include "base/Log.h"
#include "base/OSUtil.h"
#include "base/TraceScope.h"
#include "base/Utf8Text.h"
#include "base/Util.h"
#include "base/Version.h"
#include "exchange/Socket.h"
#include "session/ParaExportFactory.h"
#include "session/ParaLoadFactory.h"
#include "session/binds/BatchValues.h"
#include "session/binds/BindValues.h"
#include "session/connection/NorvexConnection.h"
#include "session/escape/EscapeText.h"
#include "session/escape/NativeSQL.h"
#include "wire/Config.h"
#include "wire/ConfigJson.h"
#include "wire/DriverErrorCodes.h"
#include "wire/GtwConfig.h"
#include "wire/TransactionSemantics.h"

namespace norvex {

namespace {

// The transaction commands after a request are repeated while the server
// reports an open transaction; a server that never closes it must not hold
// the request forever.
constexpr int MAX_TRANSACTION_END_COMMANDS = 16;

}  // namespace

NorvexRows::NorvexRows(norvexStatement stmt) : m_stmt(std::move(stmt)) {}

// A second release after the one in runRequest does no harm, as the token list is empty by then.
NorvexRows::~NorvexRows() { releaseDeferredLobs(); }

void NorvexRows::releaseDeferredLobs() {
    // The connection is tested before con() is used, since a rows object may have been made from a
    // statement without one.
    if (m_anDeferredLobTokens.empty() || !m_stmt.m_con) return;
    for (int32_t n : m_anDeferredLobTokens) (void)con().unRegisterDeferredLob(n);
    // Clearing the list makes repeated calls do nothing, so that no token is given back twice.
    m_anDeferredLobTokens.clear();
}

std::string NorvexRows::String() const {
    // freed is the opposite of m_bCancelOnClose, and fake shows m_state as a number.
    return Sprintf(
        "%v rows=0x%x noex=%v fake=%v freed=%v closed=%v req=%v stmt=%v acttype=%v actcnt=%v "
        "params=%v cols=%v",
        m_stmt.m_con ? con().String() : std::string("<nil>"), reinterpret_cast<uintptr_t>(this),
        m_options.m_bNoExecute, int(m_state), !m_bCancelOnClose, m_bClosed, m_uRequestNumber,
        m_uStatementNumber, m_uActivityType, m_uActivityCount, m_metadata.m_aParamMetadata.size(),
        m_metadata.m_aColumnMetadata.size());
}

Error NorvexRows::warningIsReallyError() const {
    // Three warning codes are turned into errors; for all others the result is an empty Error. The
    // database's text goes into the message in its raw form, while m_sWarningMsg, if there is one,
    // becomes the cause.
    if (m_uWarningCode != 5526 && m_uWarningCode != 5603 && m_uWarningCode != 7980) return {};
    const Error errCause = m_sWarningMsg.empty() ? Error() : Error::fromText(m_sWarningMsg);
    Error err = formatError(errCause, "[Version %v] [Session %v] [Norvex Database] [Error %v] %v",
                            G_sVersionNumber.get(), con().m_uSessionNumber, m_uWarningCode,
                            m_sRawWarningMsg);
    if (con().HasDebugLog()) debugLog(Sprintf("warningIsReallyError: %v %v", String(), err));
    return err;
}

// ---- EscapeTarget ----

SessionRole NorvexRows::paramSessionRole() const { return con().m_params.m_sessionRole; }
uint64_t NorvexRows::paramLogMask() const { return con().m_params.M_uLog; }
bool NorvexRows::paramGovern() const { return con().m_params.M_bGovern; }
std::string NorvexRows::paramHost() const { return con().m_params.M_sHostName; }
// The configuration getters go through configOrEmpty, so they can also be called on a connection
// that has no configuration yet.
uint16_t NorvexRows::configAMPCount() const { return con().configOrEmpty().M_uAMPCount; }
std::string NorvexRows::configDatabaseVersion() const {
    return con().configOrEmpty().M_sDatabaseVersion;
}
uint32_t NorvexRows::configDatabaseVersionNumber() const {
    return con().configOrEmpty().M_uDatabaseVersionNumber;
}
uint8_t NorvexRows::configAGKRSupport() const { return con().configOrEmpty().M_uAGKRSupport; }
uint8_t NorvexRows::configCheckWorkloadSupport() const {
    return con().configOrEmpty().M_uCheckWorkloadSupport;
}
uint8_t NorvexRows::configQVWMFailFastSupport() const {
    return con().configOrEmpty().M_uQVWMFailFastSupport;
}
bool NorvexRows::ansiSemantics() const {
    return norvex::ansiSemantics(con().m_params, con().configOrEmpty());
}
std::string NorvexRows::configResponseJSON() const { return marshalConfig(con().configOrEmpty()); }
std::string NorvexRows::gatewayConfigJSON() const {
    // A connection without a gateway configuration yields the JSON of an empty one rather than no
    // text.
    return marshalGtwConfig(con().m_gtwConfig ? *con().m_gtwConfig : emptyGtwConfig());
}
bool NorvexRows::connAutoCommit() const { return con().m_bAutoCommit; }
void NorvexRows::setConnAutoCommit(bool bAutoCommit) { con().m_bAutoCommit = bAutoCommit; }
uint32_t NorvexRows::connSessionNumber() const { return con().m_uSessionNumber; }
uint32_t NorvexRows::connLogonSequenceNumber() const { return con().m_uLogonSequenceNumber; }
uint16_t NorvexRows::connHostID() const { return con().m_uHostID; }
std::string NorvexRows::connConnectionID() const { return con().m_sConnectionID; }
int64_t NorvexRows::connConnectAttempts() const { return con().m_nConnectAttempts; }
bool NorvexRows::connRNPActive() const { return con().m_bRNPActive; }
bool NorvexRows::connRedriveActive() const { return con().m_bRedriveActive; }
std::string NorvexRows::connConnectedHostName() const { return con().m_sConnectedHostName; }
int64_t NorvexRows::connParaExportReqMsgLen() const { return con().m_nParaExportReqMsgLen; }
// No value means that there is no socket at the moment, which callers can tell from an empty
// address.
std::optional<std::string> NorvexRows::socketLocalAddress() const {
    if (!con().m_socket) return std::nullopt;
    return con().m_socket->localAddr();
}
std::optional<std::string> NorvexRows::socketRemoteAddress() const {
    if (!con().m_socket) return std::nullopt;
    return con().m_socket->remoteAddr();
}
std::string NorvexRows::programName() const { return getOSProgramName(con().m_params.M_uLog); }

std::vector<std::string> NorvexRows::requestErrors(const std::string& sRequest) const {
    // The text has to match the key exactly, blanks included. Errors are dropped under the
    // untrimmed m_sNativeSQL, while bulk managers are filed under the trimmed text.
    auto it = con().m_mapRequestToErrors.find(sRequest);
    return it == con().m_mapRequestToErrors.end() ? std::vector<std::string>{} : it->second.texts();
}

std::optional<uint32_t> NorvexRows::managerLogonSequenceNumber(const std::string& sRequest) const {
    auto it = con().m_mapRequestToManager.find(sRequest);
    if (it == con().m_mapRequestToManager.end()) return std::nullopt;
    const BulkManagerEntry& e = it->second;
    // Only a connected manager has a control session to ask. If the entry held both kinds, the
    // export's session would win, being looked at last. No entry, no connected manager and no
    // session all give no value.
    norvexConnection* pControl = nullptr;
    if (e.pParaLoad && e.pParaLoad->isConnected()) pControl = e.pParaLoad->getControlSession();
    if (e.pParaExport && e.pParaExport->isConnected())
        pControl = e.pParaExport->getControlSession();
    if (!pControl) return std::nullopt;
    return pControl->m_uLogonSequenceNumber;
}

std::vector<std::string> NorvexRows::managerWarnings(const std::string& sRequest) const {
    auto it = con().m_mapRequestToManager.find(sRequest);
    if (it == con().m_mapRequestToManager.end()) return {};
    // A load manager answers before an export manager. An empty list can therefore mean no
    // warnings or no manager at all.
    if (it->second.pParaLoad) return it->second.pParaLoad->getWarnings();
    if (it->second.pParaExport) return it->second.pParaExport->getWarnings();
    return {};
}

bool NorvexRows::hasFileExporter() const { return m_fileExporter != nullptr; }

bool NorvexRows::takeOverFileExporter(const std::string& sRequest,
                                      paraExportManager* pServedExport) {
    // An export session's request comes with the export it serves (the
    // session's own map stays empty); any other request finds the export in
    // its own connection's map.
    paraExportManager* pExport = pServedExport;
    if (!pExport) {
        auto it = con().m_mapRequestToManager.find(sRequest);
        if (it == con().m_mapRequestToManager.end()) return false;
        pExport = it->second.pParaExport.get();
    }
    if (pExport) {
        // The exporter and its type are taken together, as the rows object needs both to agree.
        m_fileExporter = pExport->getFileExporter();
        m_options.m_nFileExporterType = int(pExport->getFileExporterType());
    }
    // True means that an entry was found, not that an exporter was taken: an entry that holds only
    // a load leaves the rows object as it was.
    return true;
}

Error NorvexRows::driverError(const Error& errCause, const std::string& sMessage) const {
    return con().makeDriverErrorMsg(errCause, sMessage);
}

Error NorvexRows::driverErrorCode(const Error& errCause, int nCode,
                                  const std::string& sMessage) const {
    return con().makeDriverErrorCodeMsg(errCause, nCode, sMessage);
}

// ---- The request ----

// The steps of newNorvexRows. They set up the rows object's request, so the
// class lets them at its fields.
struct requestRoad {
    static void initialSettings(NorvexRows& rows, bool bResultSetExpected);
    static Error bulkRoadMissing(const NorvexRows& rows);
    static Error runParaLoad(const std::shared_ptr<NorvexRows>& rows, const Context& ctx,
                             const std::vector<NamedValue>& aBindValues, bool& bDone);
    static Error runParaExport(const std::shared_ptr<NorvexRows>& rows, const Context& ctx,
                               const std::vector<NamedValue>& aBindValues, bool& bDone);
    static Error settleOpenBulkLoads(NorvexRows& rows, const Context& ctx);
    static Error takeExportMetadata(NorvexRows& rows, const std::vector<NamedValue>& aBindValues);
    static Error runRequestRoad(NorvexRows& rows, const Context& ctx,
                                std::vector<NamedValue>& aBindValues, const loadRowsPiece* pPiece);
    static Error prepareRows(NorvexRows& rows, const std::string& sRequestText, bool bBound,
                             bool bResultSetExpected, paraExportManager* pExport);
    static Error runTransactionCommand(norvexConnection& con, const Context& ctx,
                                       std::string sCommand);
    static Error openTransaction(NorvexRows& rows, const Context& ctx, bool bAnsi);
    static Error endTransaction(NorvexRows& rows, const Context& ctx, bool bAnsi);
    static Error runRequest(NorvexRows& rows, const Context& ctx,
                            std::vector<NamedValue>& aBindValues, const loadRowsPiece* pPiece);
    static RowsResult newRows(norvexStatement stmt, const Context& ctxCaller,
                              std::vector<NamedValue> aBindValues, bool bResultSetExpected,
                              const loadRowsPiece* pPiece, paraExportManager* pExport);
};

// Settings of a new rows object from the connection's parameters and the
// server's configuration.
void requestRoad::initialSettings(NorvexRows& rows, bool bResultSetExpected) {
    // Runs before toNativeSQL, so the translation finds the connection's settings already in the
    // rows object. Each request takes its own copy; later changes to the parameters do not reach
    // it.
    const norvexConnection& con = rows.con();
    const ConParams& p = con.m_params;
    const config& cfg = con.configOrEmpty();
    rows.m_options.m_bFakeResultSets = p.M_bFakeResultSets;
    rows.m_options.m_bColumnName = p.M_bColumnName;
    rows.m_options.m_bPOSIXlt = p.M_bPOSIXlt;
    rows.m_options.m_uRequestTimeout = p.M_uRequestTimeout;
    rows.m_options.m_uErrorQueryCount = p.M_uErrorQueryCount;
    rows.m_options.m_uErrorQueryInterval = p.M_uErrorQueryInterval;
    rows.m_options.m_sErrorTable1Suffix = p.M_sErrorTable1Suffix;
    rows.m_options.m_sErrorTable2Suffix = p.M_sErrorTable2Suffix;
    rows.m_options.m_sErrorTableDatabase = p.M_sErrorTableDatabase;
    rows.m_options.m_bManageErrorTables = p.M_bManageErrorTables;
    rows.m_options.m_uSessions = p.M_uSessions;
    rows.m_options.m_sFieldSeparator = p.M_sFieldSeparator;
    rows.m_options.m_sFieldQuote = p.M_sFieldQuote;
    rows.m_options.m_bIsGoverned = p.M_bGovern;
    rows.m_options.m_bNorvexValues = p.M_bNorvexValues;
    // The commit mode is fixed here for the whole request. m_bBypassTxCommands comes from the
    // statement and keeps a BT, ET or COMMIT from being wrapped in further commands.
    rows.m_options.m_bCommitRequest = con.m_bAutoCommit;
    rows.m_options.m_bBypassTxCommands = rows.m_stmt.m_bTransactionCommand;
    // LOBs need all three: a result set is expected, the parameter allows them and the server
    // supports them.
    rows.m_options.m_bUseLOB =
        bResultSetExpected && p.M_bLOBSupport && cfg.M_uMultipartParcelAndLOBSupport != 0;
    // Receiving and sending SIP depend on separate server capabilities, so one can be on without
    // the other.
    rows.m_options.m_bWantSIP = p.M_bSIPSupport && cfg.M_uSIPResponseSupport != 0;
    rows.m_options.m_bSendSIP = p.M_bSIPSupport && cfg.M_uSIPRequestSupport != 0;
    // The smaller of the server's limit and the connection parameter counts. With a server limit
    // of 7000000 bytes and a parameter of 2000000, the request limit below is 2000000.
    rows.m_bWantBigRows = std::min(cfg.M_uMaxAvailableBytesInResponseRow, p.M_uMaxMessageBodySize) >
                          MAX_SMALL_RESPONSE_ROW;
    rows.m_uRequestLimit = std::min(cfg.M_uMaxRequestSizeInBytes, p.M_uMaxMessageBodySize);
    rows.m_uResponseLimit = std::min(cfg.M_uMaxResponseSizeInBytes, p.M_uMaxMessageBodySize);
}

// The bulk roads cannot run before the bulk work is built in: a REQUIRE
// fails with an error naming what is missing, a TRY runs as an ordinary
// request.
Error requestRoad::bulkRoadMissing(const NorvexRows& rows) {
    // Tested before the roads are tried, because runParaLoad and runParaExport return without an
    // error when no manager can be made, which would turn a REQUIRE into an ordinary request.
    if (rows.m_options.m_bRequireParaLoad && !ParaLoadFactory::get()) {
        return rows.con().makeDriverErrorMsg(
            {},
            "Escape function NORVEX_REQUIRE_PARALOAD cannot be used: bulk load (the "
            "ParaLoad manager) is not built into this driver");
    }
    if (rows.m_options.m_bRequireParaExport && !ParaExportFactory::get()) {
        return rows.con().makeDriverErrorMsg(
            {},
            "Escape function NORVEX_REQUIRE_PARAEXPORT cannot be used: bulk export (the "
            "ParaExport manager) is not built into this driver");
    }
    return {};
}

// The bulk-load road: the manager kept under the trimmed request text, or a
// new one, loads the request's rows. bDone: the request is answered (the
// loaded rows are the activity count); otherwise it runs as an ordinary
// request (the load was refused under TRY, or the bound types fit no column).
Error requestRoad::runParaLoad(const std::shared_ptr<NorvexRows>& rows, const Context& ctx,
                               const std::vector<NamedValue>& aBindValues, bool& bDone) {
    bDone = false;
    const ParaLoadFactory::Make newManager = ParaLoadFactory::get();
    if (!newManager) return {};
    norvexConnection& con = rows->con();
    // Trimming makes texts that differ only in blanks at their ends share one manager.
    const std::string sKey(trimSpace(rows->m_options.m_sNativeSQL));
    std::shared_ptr<paraLoadManager> m;
    if (auto it = con.m_mapRequestToManager.find(sKey);
        it != con.m_mapRequestToManager.end() && it->second.pParaLoad) {
        m = it->second.pParaLoad;
    }
    // A manager serves only requests of its own kind: bound rows or a file.
    const bool bFile = rows->m_fileImporter != nullptr;
    // Only a load in progress is protected. An idle manager of the other kind is replaced further
    // down.
    if (m && m->Value()->isConnected() && m->Value()->paraloading() &&
        m->Value()->readsFile() != bFile) {
        // Its load holds rows the application has not committed yet.
        return con.makeDriverErrorMsg(
            {},
            Sprintf("A bulk load of %v from %v is under way: it is committed or rolled back "
                    "before the request loads %v",
                    sKey, bFile ? "bound values" : "a file", bFile ? "a file" : "bound values"));
    }
    // A kept manager is reused only if it was made without warnings, is still connected and reads
    // the same kind of input. This is how repeated inserts of one text feed a single load.
    if (!m || m->Value()->hadWarningsAtNew() || !m->Value()->isConnected() ||
        m->Value()->readsFile() != bFile) {
        ParaLoadManagerResult r = newManager(rows, ctx);
        if (r.err) return r.err;
        m = r.manager;
        // The flag is set once, right after creation. Later calls clear the warnings, so it alone
        // still tells that the manager was refused.
        m->setWarningsAtNew(!m->getWarnings().empty());
        BulkManagerEntry& entry = con.m_mapRequestToManager[sKey];
        // A manager replaced here may still hold sessions: they go with it.
        if (entry.pParaLoad && entry.pParaLoad != m) (void)entry.pParaLoad->closeParaLoad();
        // Stored before the refusal is looked at, so that managerWarnings finds the reason under
        // the request text.
        entry = BulkManagerEntry{m, nullptr};
    }
    paraLoadManager& load = *m->Value();
    // bDone is still false here, so the caller goes on with an ordinary request.
    if (load.hadWarningsAtNew()) return {};
    // Errors and warnings left by an earlier run of this text are dropped, or they would be
    // reported as those of this run.
    if (norvexConnection* pApp = load.getAppCon())
        pApp->m_mapRequestToErrors.erase(rows->m_options.m_sNativeSQL);
    load.setWarnings({});
    uint64_t uCount = 0;
    // A file's records come from its importer, which lives while the request
    // runs; bound values are refused beside a file.
    if (rows->m_fileImporter) load.setFileImporter(rows->m_fileImporter);
    Error err = load.executeInsert(uCount, aBindValues, ctx);
    // The activity is set before the error is tested, so the rows object holds the count that
    // executeInsert left even when the load failed.
    rows->setActivity(2, uCount);
    if (err) return err;
    // Values that could not be cast to the column types leave bDone false, and the rows go to the
    // server in an ordinary request.
    if (!load.getWarningsAtTypeCast().empty()) return {};
    rows->spoolReleased();
    bDone = true;
    return {};
}

// The bulk-export road: the manager kept under the trimmed request text, or
// a new one, runs the SELECT over its sessions, and the rows object reads
// its blocks (with NORVEX_WRITE_CSV the manager has written them into the
// files before executeSelect returns). bDone: the request is answered; otherwise it runs as an
// ordinary request (the export was refused under TRY).
Error requestRoad::runParaExport(const std::shared_ptr<NorvexRows>& rows, const Context& ctx,
                                 const std::vector<NamedValue>& aBindValues, bool& bDone) {
    bDone = false;
    const ParaExportFactory::Make newManager = ParaExportFactory::get();
    if (!newManager) return {};
    norvexConnection& con = rows->con();
    const std::string sKey(trimSpace(rows->m_options.m_sNativeSQL));
    std::shared_ptr<paraExportManager> m;
    if (auto it = con.m_mapRequestToManager.find(sKey);
        it != con.m_mapRequestToManager.end() && it->second.pParaExport) {
        m = it->second.pParaExport;
    }
    // The connected state plays no part here, unlike in runParaLoad: an unconnected manager is
    // kept and started again by executeSelect below.
    if (!m || m->Value()->hadWarningsAtNew()) {
        ParaExportManagerResult r = newManager(rows, ctx);
        if (r.err) return r.err;
        m = r.manager;
        m->setWarningsAtNew(!m->getWarnings().empty());
        BulkManagerEntry& entry = con.m_mapRequestToManager[sKey];
        // A manager replaced here may still hold sessions: they go with it.
        if (entry.pParaExport && entry.pParaExport != m)
            (void)entry.pParaExport->closeParaExport(ctx);
        entry = BulkManagerEntry{nullptr, m};
        // Set for a new manager only; a reused one keeps the path of the request that created it.
        m->setFileExportPath(rows->m_options.m_sExportPathName);
    }
    paraExportManager& exp = *m->Value();
    if (exp.hadWarningsAtNew()) return {};
    // A connected manager already has its SELECT running, so this rows object joins it and the
    // SELECT is not run a second time.
    if (!exp.isConnected()) {
        con.m_mapRequestToErrors.erase(rows->m_options.m_sNativeSQL);
        exp.setWarnings({});
        const csvDelimiters delimiters{rows->m_options.m_sFieldSeparator,
                                       rows->m_options.m_sFieldQuote};
        if (Error err = exp.executeSelect(aBindValues, delimiters, ctx)) {
            // A failed export leaves no session behind.
            err = concatErrors(err, "Followed by ", exp.closeParaExport(ctx));
            // The entry goes, so the next request with this text starts with a new manager. m
            // still holds a share, which keeps exp valid until the function returns.
            con.m_mapRequestToManager.erase(sKey);
            return err;
        }
    }
    // The rows object takes a share of the manager, because it reads the blocks after this
    // function has returned and the map entry may be replaced by then.
    rows->m_paraexportManager = m;
    rows->spoolReleased();
    rows->takeExportStatement();
    bDone = true;
    return {};
}

// Ends or rolls back the bulk loads still open on the connection.
Error requestRoad::settleOpenBulkLoads(NorvexRows& rows, const Context& ctx) {
    Error errAll;
    // Every load on the connection is visited, whichever text it was started with. A failure is
    // added to errAll and the loop goes on, so one bad load does not keep the others open.
    for (auto& [sKey, entry] : rows.con().m_mapRequestToManager) {
        if (!entry.pParaLoad) continue;
        paraLoadManager& m = *entry.pParaLoad->Value();
        // A manager refused at creation never loaded: clearing its warnings
        // here would lose the refusal that the application is to see.
        if (m.hadWarningsAtNew()) continue;
        // A load is ended by an auto-commit request that is not itself a transaction command. One
        // that has committed already, or that keeps its errors and warnings, is left alone.
        const bool bEnd = rows.m_options.m_bCommitRequest && !rows.m_options.m_bBypassTxCommands &&
                          !m.alreadyAutoCommitted() && !m.saveErrorsAndWarnings();
        // The whole text must equal ABORT or ROLLBACK, in upper or lower case. The end of a load
        // goes first: when bEnd holds, no rollback is considered.
        const bool bRollback = !bEnd && (equalFoldASCII(rows.m_options.m_sNativeSQL, "ABORT") ||
                                         equalFoldASCII(rows.m_options.m_sNativeSQL, "ROLLBACK"));
        if (!bEnd && !bRollback) continue;
        if (norvexConnection* pApp = m.getAppCon())
            pApp->m_mapRequestToErrors.erase(rows.m_options.m_sNativeSQL);
        m.setWarnings({});
        errAll = concatErrors(errAll, "Followed by ",
                              bEnd ? m.endParaLoad(ctx) : m.rollbackParaLoad(ctx));
    }
    return errAll;
}

// The three column descriptions of a block request on an export session:
// raw data types, byte counts and scales, one entry per column.
Error requestRoad::takeExportMetadata(NorvexRows& rows,
                                      const std::vector<NamedValue>& aBindValues) {
    norvexConnection& con = rows.con();
    // The batch is ruled out first, because the descriptions are three single values and not rows
    // of values.
    if (aBindValues.front().Value.kind() == HostKind::Batch) {
        return con.makeDriverErrorCode({}, DRIVER_ERROR_PARAEXPORT_BATCHED_METADATA,
                                       TEXT_DRIVER_ERROR_PARAEXPORT_BATCHED_METADATA);
    }
    if (aBindValues.size() != 3) {
        return con.makeDriverErrorCode({}, DRIVER_ERROR_PARAEXPORT_METADATA_COUNT,
                                       TEXT_DRIVER_ERROR_PARAEXPORT_METADATA_COUNT,
                                       aBindValues.size());
    }
    // Kind and place are both fixed: value 1 is the list of raw types, value 2 the byte counts,
    // value 3 the scales, one byte each.
    constexpr HostKind aKinds[3] = {HostKind::Uint16List, HostKind::Uint64List, HostKind::Bytes};
    for (size_t i = 0; i < 3; ++i) {
        const HostValue& v = aBindValues[i].Value;
        if (aBindValues[i].Ordinal != int64_t(i + 1) || v.kind() != aKinds[i]) {
            return con.makeDriverErrorCode({}, DRIVER_ERROR_PARAEXPORT_METADATA_PARAM,
                                           TEXT_DRIVER_ERROR_PARAEXPORT_METADATA_PARAM,
                                           aBindValues[i].Ordinal,
                                           FmtArg::typed(FmtArg::text(""), v.kindName()),
                                           getNorvexValueTypeName(v), v.toString());
        }
    }
    const std::vector<uint16_t>& auRawDataType = aBindValues[0].Value.uint16List();
    const std::vector<uint64_t>& auByteCount = aBindValues[1].Value.uint64List();
    const SharedBytes& auScale = aBindValues[2].Value.bytes();
    // The loop below walks the three lists with one index, so lists of unequal length have to be
    // refused before it.
    if (auScale.size() != auRawDataType.size() || auByteCount.size() != auRawDataType.size()) {
        return con.makeDriverErrorCode({}, DRIVER_ERROR_PARAEXPORT_METADATA_LENGTHS,
                                       TEXT_DRIVER_ERROR_PARAEXPORT_METADATA_LENGTHS,
                                       auScale.size(), auRawDataType.size(), auByteCount.size());
    }
    // assign replaces what was there, so the descriptions of an earlier block do not pile up.
    rows.m_metadata.m_aColumnMetadata.assign(auRawDataType.size(), columnMetadata{});
    for (size_t i = 0; i < auRawDataType.size(); ++i) {
        columnMetadata& c = rows.m_metadata.m_aColumnMetadata[i];
        c.M_uRawDataType = auRawDataType[i];
        c.M_uCookedDataType = cookedDataType(auRawDataType[i]);
        // The low bit of the raw type code tells whether the column is nullable: 496 gives false,
        // 497 gives true. The cooked code is derived from the same number.
        c.M_bNullable = (auRawDataType[i] & 1) != 0;
        c.M_uByteCount = auByteCount[i];
        c.M_uScale = auScale.data()[i];
    }
    return {};
}

// The request itself (the roads after the transaction opening).
Error requestRoad::runRequestRoad(NorvexRows& rows, const Context& ctx,
                                  std::vector<NamedValue>& aBindValues,
                                  const loadRowsPiece* pPiece) {
    norvexConnection& con = rows.con();
    const bool bPartitionParaLoad = con.m_params.isLoadSession();
    const bool bPartitionParaExport = con.m_params.isExportSession();
    // An empty text in auto-commit mode has nothing to run and is answered without a request to
    // the server. The exceptions are requests that act without a text: a startup parcel, send-only
    // or receive-only, and those of load and export sessions.
    if (rows.m_options.m_bCommitRequest && rows.m_options.m_sNativeSQL.empty() &&
        !rows.m_options.m_bSendRunStartupParcel && !rows.m_options.m_bSendOnly &&
        !rows.m_options.m_bReceiveOnly && !bPartitionParaLoad && !bPartitionParaExport) {
        rows.spoolReleased();
        return {};
    }
    // The order of the tests matters from here on: the later branches use aBindValues.front(), and
    // requests with neither values nor a file have left by the next line.
    if (rows.isCreateProcedure()) return rows.executeCreateProcedure(ctx);
    if (aBindValues.empty() && !rows.m_fileImporter) return rows.executeSQLRequest(ctx, {}, {});
    // The piece brings its own bind descriptions, so the values are not validated again for each
    // piece.
    if (bPartitionParaLoad && pPiece && pPiece->pBind) {
        batchRows piece;
        piece.pPiece = pPiece;
        return rows.executeSQLRequest(ctx, aBindValues, *pPiece->pBind, piece);
    }
    if (bPartitionParaExport) {
        // The block's column descriptions, with which its records are read.
        if (Error err = takeExportMetadata(rows, aBindValues)) return err;
        // The bound values have served as column descriptions and are not sent: the request goes
        // out with empty lists.
        return rows.executeSQLRequest(ctx, {}, {});
    }
    if (rows.m_fileImporter) return rows.executeCSVBatch(ctx);
    // The kind of the first value decides for the whole list.
    if (aBindValues.front().Value.kind() == HostKind::Batch) {
        rows.m_bProcessingBatchRequest = true;
        // The list is the request's own and dropped after it; its rows are
        // converted a segment at a time as they are sent.
        Result<std::unique_ptr<batchSegmentRows>> segments =
            batchSegmentRows::plan(rows, statementInfoOf(rows), aBindValues, ctx);
        // A batch that cannot be planned fails here, before executeArrayBatch is called.
        if (!segments) return segments.error();
        return rows.executeArrayBatch(ctx, **segments);
    }
    Result<std::vector<bindMetadata>> aBind =
        validateBindValues(rows, statementInfoOf(rows), aBindValues);
    // A value that fails the validation ends the request before it is executed.
    if (!aBind) return aBind.error();
    return rows.executeSQLRequest(ctx, aBindValues, *aBind);
}

// The request's settings and its translated text.
Error requestRoad::prepareRows(NorvexRows& rows, const std::string& sRequestText, bool bBound,
                               bool bResultSetExpected, paraExportManager* pExport) {
    norvexConnection& con = rows.con();
    // The settings come first, as toNativeSQL works on the same rows object.
    initialSettings(rows, bResultSetExpected);
    if (con.HasDebugLog()) {
        debugLog(
            Sprintf("newNorvexRows: m_bUseLOB=%v m_bWantSIP=%v m_bSendSIP=%v m_uResponseLimit=%v",
                    rows.m_options.m_bUseLOB, rows.m_options.m_bWantSIP, rows.m_options.m_bSendSIP,
                    rows.m_uResponseLimit));
    }
    if (Error err = toNativeSQL(rows, sRequestText, pExport)) return err;
    // Has to wait for toNativeSQL: initialSettings does not fill in the file path, and the
    // untranslated text is not searched for it.
    if (bBound && !rows.m_options.m_sCSVPathName.empty()) {
        return con.makeDriverErrorCode({}, DRIVER_ERROR_READ_CSV_BOUND_VALUES,
                                       "Bound parameter values cannot be specified when "
                                       "using escape function NORVEX_READ_CSV");
    }
    if (con.HasDebugLog()) {
        debugLog(Sprintf(
            "newNorvexRows: m_uRequestTimeout=%v m_bUseLOB=%v "
            "m_bWantSIP=%v m_byRPO=%c m_byLOBSelect=%c m_sNativeSQL=%v",
            rows.m_options.m_uRequestTimeout, rows.m_options.m_bUseLOB, rows.m_options.m_bWantSIP,
            rows.m_options.m_byRPO, rows.m_options.m_byLOBSelect, rows.m_options.m_sNativeSQL));
    }
    return {};
}

// A transaction command around a request: a request of its own, which no
// transaction command wraps; its result is dropped.
Error requestRoad::runTransactionCommand(norvexConnection& con, const Context& ctx,
                                         std::string sCommand) {
    // The request before may have left the connection closed, and then its closed error is
    // returned instead of a failed command.
    if (con.isClosed()) return con.closedError();
    norvexStatement stmt{&con, std::move(sCommand)};
    // Without this mark the command would ask for transaction commands of its own, and those for
    // more, without end. initialSettings copies it to m_bBypassTxCommands, at which
    // openTransaction and endTransaction return at once.
    stmt.m_bTransactionCommand = true;
    // newNorvexResult also closes the rows object when the command succeeds, so no response is
    // left open.
    return newNorvexResult(stmt, ctx, {}).err;
}

// Without auto-commit and outside ANSI semantics, a request runs inside a
// transaction that BT opens unless one is open already.
Error requestRoad::openTransaction(NorvexRows& rows, const Context& ctx, bool bAnsi) {
    norvexConnection& con = rows.con();
    // A BT is sent only if all four are false. Under ANSI semantics no command is needed, and in
    // an open transaction a second BT is left out.
    if (rows.m_options.m_bCommitRequest || rows.m_options.m_bBypassTxCommands || bAnsi ||
        con.m_bInTransaction) {
        return {};
    }
    return runTransactionCommand(con, ctx, "BT");
}

// In auto-commit mode, ET (COMMIT under ANSI) until the server reports no
// open transaction, at most MAX_TRANSACTION_END_COMMANDS times. The flag is
// the one the last reply carried.
Error requestRoad::endTransaction(NorvexRows& rows, const Context& ctx, bool bAnsi) {
    norvexConnection& con = rows.con();
    if (!rows.m_options.m_bCommitRequest || rows.m_options.m_bBypassTxCommands) return {};
    const char* const sCommand = bAnsi ? "COMMIT" : "ET";
    // With no open transaction the loop sends nothing. Otherwise commands go out for n = 0 to 15,
    // which makes 16; if the flag is still set at n = 16 the request fails with that count in its
    // message.
    for (int n = 0; con.m_bInTransaction; ++n) {
        if (n == MAX_TRANSACTION_END_COMMANDS) {
            return con.makeDriverErrorMsg({}, Sprintf("The Norvex Database still reports an open "
                                                      "transaction after %v %v commands",
                                                      n, bAnsi ? "COMMIT" : "ET"));
        }
        // A failed command ends the loop, as repeating it would only hide the first error.
        if (Error errEnd = runTransactionCommand(con, ctx, sCommand)) return errEnd;
    }
    return {};
}

// The request's response is complete when its road returns, whatever the
// outcome: the server no longer asks for its deferred LOBs.
Error requestRoad::runRequest(NorvexRows& rows, const Context& ctx,
                              std::vector<NamedValue>& aBindValues, const loadRowsPiece* pPiece) {
    Error err = runRequestRoad(rows, ctx, aBindValues, pPiece);
    // Done before the error is returned, so the tokens are given back on failure too.
    rows.releaseDeferredLobs();
    // A batch's rows that nothing else holds serve the connection's next batch.
    if (!aBindValues.empty() && aBindValues.front().Value.kind() == HostKind::Batch) {
        // soleBatch yields a batch only if no one else shares it. exchange leaves an empty batch
        // behind, so that the rows have one owner after the move.
        if (HostBatch* p = aBindValues.front().Value.soleBatch())
            rows.con().m_keptBatch.keepRows(std::exchange(*p, HostBatch()));
    }
    return err;
}

RowsResult requestRoad::newRows(norvexStatement stmt, const Context& ctxCaller,
                                std::vector<NamedValue> aBindValues, bool bResultSetExpected,
                                const loadRowsPiece* pPiece, paraExportManager* pExport) {
    norvexConnection& con = *stmt.m_con;
    TraceScope scope(con.HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER}, [&] {
        // A load session's piece is listed as the rows the request carries.
        const bool bPiece = pPiece && con.m_params.isLoadSession();
        std::string sBind;
        for (const NamedValue& v : aBindValues) {
            sBind += (sBind.empty() ? "" : " ") +
                     (bPiece && v.Value.kind() == HostKind::Batch
                          ? HostValue(loadPieceRows(v.Value.batch(), *pPiece)).toString()
                          : v.Value.toString());
        }
        return Sprintf("> enter newNorvexRows %v bind=[%v]", stmt.m_sRequestText, sBind);
    });
    // Held by a shared_ptr because the bulk managers are made from it and the result hands it to
    // the caller.
    auto rows = std::make_shared<NorvexRows>(stmt);
    // The rows object is in the result from the start, so the caller gets it with every error as
    // well.
    RowsResult result{rows, {}};
    // leave moves result away and must be the last step on each path. The leave line uses rows, a
    // share of its own, and so can still print the object.
    const auto leave = [&]() -> RowsResult {
        return scope.leave(std::move(result),
                           [&] { return Sprintf("< leave newNorvexRows %v", rows->String()); });
    };

    result.err =
        prepareRows(*rows, stmt.m_sRequestText, !aBindValues.empty(), bResultSetExpected, pExport);
    if (result.err) return leave();
    // With no execution asked for, the answer is made up here: no file is opened, no manager made
    // and no transaction command sent.
    if (rows->m_options.m_bNoExecute) {
        rows->answerWithSynthesisedRowOnly();
        return leave();
    }

    // The request's own deadline; cancelled when this function returns.
    std::optional<std::pair<Context, std::function<void()>>> timeout;
    // The timeout is in seconds and 0 means none. The deadline covers all that follows, bulk work
    // and transaction commands included, but not the translation of the text above.
    if (rows->m_options.m_uRequestTimeout > 0) {
        timeout.emplace(
            ctxCaller.withTimeout(std::chrono::seconds(rows->m_options.m_uRequestTimeout)));
    }
    // A destructor does the cancelling, so that each of the many returns below is covered. Being
    // declared before closeImporter, it runs after the file has been closed.
    struct CancelOnReturn {
        std::function<void()> f;
        ~CancelOnReturn() {
            if (f) f();
        }
    } cancelOnReturn{timeout ? timeout->second : nullptr};
    const Context& ctx = timeout ? timeout->first : ctxCaller;

    // The input file is read only while the request runs.
    struct CloseImporter {
        NorvexRows& rows;
        ~CloseImporter() {
            if (rows.m_fileImporter) (void)rows.m_fileImporter->close();
            // The reset drops the rows object's share, so a rows object that the caller keeps does
            // not hold on to the importer.
            rows.m_fileImporter.reset();
        }
    } closeImporter{*rows};
    // The file is opened ahead of the bulk roads, because runParaLoad tells a file load from bound
    // values by m_fileImporter.
    if (!rows->m_options.m_sCSVPathName.empty()) {
        Result<std::shared_ptr<fileImporter>> imp =
            newFileImporter(rows->m_options.m_sCSVPathName, CSV_FILE_TYPE,
                            rows->m_options.m_sFieldSeparator, rows->m_options.m_sFieldQuote);
        if (!imp) {
            result.err = con.makeDriverErrorCode(imp.error(), DRIVER_ERROR_READ_CSV_FILE,
                                                 TEXT_DRIVER_ERROR_READ_CSV_FILE,
                                                 rows->m_options.m_sCSVPathName);
            return leave();
        }
        rows->m_fileImporter = std::move(*imp);
    }
    // Comes before both roads, so a REQUIRE that cannot be met fails before anything reaches the
    // server.
    if ((result.err = bulkRoadMissing(*rows))) return leave();
    // The load is tried before the export. A request that either of them answers, or fails, leaves
    // here and gets neither the settling of other loads nor a transaction around it.
    if (rows->m_options.m_bTryParaLoad || rows->m_options.m_bRequireParaLoad) {
        bool bDone = false;
        if ((result.err = runParaLoad(rows, ctx, aBindValues, bDone)) || bDone) return leave();
    }
    if (rows->m_options.m_bTryParaExport || rows->m_options.m_bRequireParaExport) {
        bool bDone = false;
        if ((result.err = runParaExport(rows, ctx, aBindValues, bDone)) || bDone) return leave();
    }

    // Rows of open loads are settled before this request starts. A failure does not stop the
    // request; it is kept and put in front of the request's own errors.
    const Error errBulk = settleOpenBulkLoads(*rows, ctx);
    const bool bAnsi = ansiSemantics(con.m_params, con.configOrEmpty());
    // When the transaction cannot be opened the request is not sent, since it would run outside of
    // the transaction the application expects.
    if (Error err = openTransaction(*rows, ctx, bAnsi)) {
        result.err = concatErrors(errBulk, "Followed by ", err);
        return leave();
    }
    Error err = runRequest(*rows, ctx, aBindValues, pPiece);
    // Runs after a failed request too, because the failure may have left a transaction open. Its
    // error is added behind that of the request.
    err = concatErrors(err, "Followed by ", endTransaction(*rows, ctx, bAnsi));
    result.err = concatErrors(errBulk, "Followed by ", err);
    return leave();
}

RowsResult newNorvexRows(norvexStatement stmt, const Context& ctxCaller,
                         std::vector<NamedValue> aBindValues, bool bResultSetExpected,
                         const loadRowsPiece* pPiece, paraExportManager* pExport) {
    // Transaction commands come back through here by way of newNorvexResult while the outer call
    // is still at work. The mark on their statement keeps this nesting one level deep.
    return requestRoad::newRows(std::move(stmt), ctxCaller, std::move(aBindValues),
                                bResultSetExpected, pPiece, pExport);
}

}  // namespace norvex
