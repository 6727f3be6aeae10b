// Creation of the bulk-export manager: the prepare of the request and the
// checks that every statement is a SELECT whose columns can be exported.
#include <algorithm>

#include "base/Log.h"
#include "base/TraceScope.h"
#include "bulk/BulkText.h"
#include "bulk/export/ParaExportManager.h"
#include "session/connection/NorvexConnection.h"
#include "session/results/NorvexRows.h"
#include "wire/CookedTypes.h"
#include "wire/DriverErrorCodes.h"

namespace norvex {

namespace {

// Every cooked type that a block can carry.
constexpr uint16_t SUPPORTED_TYPES[] = {
    T_VARCHAR,
    T_CHAR,
    T_LONG_VARCHAR,
    T_FLOAT,
    T_DECIMAL,
    T_INTEGER,
    T_SMALLINT,
    T_BIGINT,
    T_NUMBER,
    T_VARBYTE,
    T_BYTE,
    T_LONG_VARBYTE,
    T_DATE_ANSI,
    T_DATE_INTEGER,
    T_BYTEINT,
    T_TIME,
    T_TIMESTAMP,
    T_TIME_WITH_TIME_ZONE,
    T_TIMESTAMP_WITH_TIME_ZONE,
    T_PERIOD_DATE,
    T_PERIOD_TIME,
    T_PERIOD_TIME_WITH_TIME_ZONE,
    T_PERIOD_TIMESTAMP,
    T_PERIOD_TIMESTAMP_WITH_TIME_ZONE,
};

}  // namespace

// Interval types are recognised by their codes, and the other types by a search of
// SUPPORTED_TYPES.
bool isParaExportTypeSupported(uint16_t uCookedDataType) {
    // Both ends of the interval range count, but within it only codes divisible by 4 pass here. A
    // code in the range that leaves a remainder of 1 goes on to the table and is refused unless
    // listed there.
    if (uCookedDataType >= T_INTERVAL_YEAR && uCookedDataType <= T_INTERVAL_SECOND &&
        uCookedDataType % 4 == 0) {
        return true;
    }
    return std::ranges::find(SUPPORTED_TYPES, uCookedDataType) != std::end(SUPPORTED_TYPES);
}

// The application rows object holds this manager, so m_appRows is weak: a shared pointer back
// would keep both alive for good.
paraExportManagerBase::paraExportManagerBase(std::shared_ptr<NorvexRows> appRows, BulkSeams seams)
    : m_appRows(appRows), m_seams(std::move(seams)) {
    // This pointer does not own the connection, which must outlive the manager: trace(), debug()
    // and the refusals use it unchecked.
    m_appCon = &appRows->con();
    m_sNativeSQL = appRows->m_options.m_sNativeSQL;
    m_uSessions = appRows->m_options.m_uSessions;
    m_bTryParaExport = appRows->m_options.m_bTryParaExport;
    m_bIsGoverned = appRows->m_options.m_bIsGoverned;
    m_bFakeResultSets = appRows->m_options.m_bFakeResultSets;
    m_sSelectStmt = m_sNativeSQL;
}

paraExportManagerBase::~paraExportManagerBase() {
    // The rows objects point into the sessions: they go first.
    m_controlRows.reset();
    // Members are destroyed in reverse order of declaration, which would drop the export sessions
    // before m_controlRows. Releasing both kinds of rows here comes before any session goes.
    m_paraexportRows.clear();
}

norvexConnection* paraExportManagerBase::getControlSession() {
    return m_controlSession ? &m_controlSession->con() : nullptr;
}

std::string paraExportManagerBase::String() const {
    // The rows object may already be gone when a trace line is written; the text then ends in
    // <nil>.
    const std::shared_ptr<NorvexRows> app = m_appRows.lock();
    return Sprintf("ParaExportManager=%p key=%v %v", FmtArg::pointer(this), m_sNativeSQL,
                   app ? app->String() : std::string("<nil>"));
}

bool paraExportManagerBase::trace() const { return m_appCon->HasTraceLog(); }
bool paraExportManagerBase::debug() const { return m_appCon->HasDebugLog(); }

BulkPrepared paraExportManagerBase::prepareSelect(const Context& ctx) {
    // The escape clauses precede the request text: SELECT 1 is sent as {fn norvex_rpo(S)}{fn
    // norvex_fake_result_sets_off}SELECT 1.
    const std::string sQuery = "{fn norvex_rpo(S)}{fn norvex_fake_result_sets_off}" + m_sNativeSQL;
    BulkPrepared out;
    TraceScope scope(
        trace(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] { return Sprintf("> enter ParaExportManager.prepareInsert sQuery=%v", sQuery); },
        TraceScope::atExit,
        [&] {
            return Sprintf("< leave ParaExportManager.prepareInsert sQuery=%v %v", sQuery, out.err);
        });
    RowsResult r = m_seams.app->con().QueryContext(ctx, sQuery, {});
    // Rows are handed over even beside an error, so the caller has to close them in both cases.
    out.rows = r.rows;
    out.err = r.err;
    return scope.leave(std::move(out));
}

Error paraExportManagerBase::refuse(int nErrorCode, int nWarningCode, const std::string& sMessage) {
    return refuseBulkRequest(*m_appCon, m_bTryParaExport, nErrorCode, nWarningCode, sMessage,
                             m_asWarnings);
}

Error paraExportManagerBase::refuseColumnType(const columnMetadata& c, size_t i) {
    // Messages count columns from 1: index 0 is reported as column 1.
    const std::string sMessage =
        Sprintf(TEXT_DRIVER_ERROR_PARAEXPORT_DATA_TYPE, c.M_sTypeName, c.M_uCookedDataType, i + 1,
                c.M_sDatabaseName, c.M_sObjectName);
    return refuse(DRIVER_ERROR_PARAEXPORT_DATA_TYPE, DRIVER_WARNING_PARAEXPORT_DATA_TYPE, sMessage);
}

Error paraExportManagerBase::isNorvexTypeSupported(const std::vector<columnMetadata>& aColumns) {
    for (size_t i = 0; i < aColumns.size(); ++i) {
        // The first unsupported column ends the check. Under TRY the returned error is empty, so
        // the caller can't tell a refusal from success by it alone.
        if (!isParaExportTypeSupported(aColumns[i].M_uCookedDataType))
            return refuseColumnType(aColumns[i], i);
    }
    return {};
}

Error paraExportManagerBase::create(const Context& ctx) {
    BulkPrepared prepared = prepareSelect(ctx);
    if (prepared.err) {
        // The close result is dropped so that the caller gets the error of the prepare.
        if (prepared.rows) (void)prepared.rows->Close();
        return prepared.err;
    }
    NorvexRows& rows = *prepared.rows;
    // The statements are walked before the close: a closed rows object has
    // no next result set.
    Error err;
    for (;;) {
        if (rows.activityType() != ACTIVITY_SELECT) {
            err = refuse(DRIVER_ERROR_PARAEXPORT_NOT_SELECT, DRIVER_WARNING_PARAEXPORT_NOT_SELECT,
                         std::string(TEXT_DRIVER_ERROR_PARAEXPORT_NOT_SELECT));
            break;
        }
        // A refusal under TRY shows only as a longer warning list. With 0 warnings before the
        // check and 1 after, the loop ends with err empty and this statement is not added.
        const size_t nWarnings = m_asWarnings.size();
        if ((err = isNorvexTypeSupported(rows.metadata().m_aColumnMetadata))) break;
        if (m_asWarnings.size() > nWarnings) break;
        // The metadata are copied in statement order before the rows close; the CSV export later
        // takes its header names from here by statement index.
        m_aStatements.push_back(exportStatement{rows.metadata().m_aColumnMetadata,
                                                rows.metadata().m_aColumnNameFields,
                                                rows.metadata().m_atColumnScanTypes});
        Result<bool> next = rows.NextResultSet(ctx);
        if (!next) {
            err = next.error();
            break;
        }
        if (!*next) break;
    }
    // Every way out of the loop comes through here, so the prepared rows are closed after a
    // refusal too, and a close error is joined to err.
    return concatErrors(err, "Followed by ", rows.Close(ctx));
}

ParaExportManagerResult newParaExportManager(std::shared_ptr<NorvexRows> appRows,
                                             const Context& ctx, BulkSeams seams) {
    std::shared_ptr<paraExportManagerBase> m;
    // The CSV manager needs both a path and the CSV type; a path with another type gets the base
    // manager.
    if (!appRows->m_options.m_sExportPathName.empty() &&
        appRows->m_options.m_nFileExporterType == CSV_FILE_TYPE) {
        m = std::make_shared<paraExportManagerCSV>(appRows, std::move(seams));
    } else {
        m = std::make_shared<paraExportManagerBase>(appRows, std::move(seams));
    }
    Error err;
    TraceScope scope(
        m->trace(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] {
            return Sprintf("> enter ParaExportManager.newParaExportManager %v", appRows->String());
        },
        TraceScope::atExit,
        [&] {
            return Sprintf("< leave ParaExportManager.newParaExportManager %v sWarning=%v err=%v",
                           m->String(),
                           m->m_asWarnings.empty() ? std::string() : m->m_asWarnings.back(), err);
        });
    // The call is virtual and so must wait until the object is fully built: the CSV variant sets
    // its file type first and refuses byte columns. Called from the base constructor, it would run
    // the base version.
    err = m->create(ctx);
    // The manager goes back even with an error, as it carries the warnings gathered during
    // creation.
    return scope.leave(ParaExportManagerResult{m, err});
}

ParaExportManagerResult newParaExportManager(std::shared_ptr<NorvexRows> appRows,
                                             const Context& ctx) {
    // The connection is taken before the call because appRows is moved from in the same argument
    // list, whose evaluation order is not fixed.
    norvexConnection& con = appRows->con();
    return newParaExportManager(std::move(appRows), ctx, defaultBulkSeams(con));
}

void registerParaExportManager() {
    // The function is overloaded, and the cast to Make selects the overload to register.
    ParaExportFactory::set(static_cast<ParaExportFactory::Make>(&newParaExportManager));
}

}  // namespace norvex
