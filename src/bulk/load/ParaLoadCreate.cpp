// Creation of the bulk-load manager: the checks that decide whether the
// INSERT can be loaded, the names of the target and error tables and the
// BEGIN LOADING statement.
#include <re2/re2.h>

#include "base/Patterns.h"
#include "base/TraceScope.h"
#include "bulk/load/ParaLoadManager.h"
#include "session/connection/NorvexConnection.h"
#include "session/results/NorvexRows.h"
#include "wire/Config.h"
#include "wire/DriverErrorCodes.h"

namespace norvex {

// Gives the number of characters a numeric value can need as text. Types that have no case here
// give 0, which csvVarCharLength hands on as a column that cannot be loaded.
uint16_t preferredVarCharLength(uint16_t uDataType, uint8_t uPrecision, uint8_t uScale) {
    switch (uDataType) {
        case T_FLOAT:
            // The 23 characters of the largest double in shortest exponent
            // form, and a sign.
            return 24;
        case T_DECIMAL:
        case T_NUMBER: {
            // One character is added for the sign and one for the decimal point if there is a
            // scale: precision 10 and scale 2 give 10 + 1 + 1 = 12. Precision 40 is counted as 130
            // digits, so with scale 0 it gives 131.
            const uint16_t uDigits = uPrecision == 40 ? 130 : uPrecision;
            return uint16_t(uDigits + 1 + (uScale > 0 ? 1 : 0));
        }
        case T_INTEGER:
        case T_SMALLINT:
        case T_BIGINT:
        case T_BYTEINT:
            // The digits and a sign: with precision 5, -32768 needs 5 + 1 = 6 characters.
            return uint16_t(uPrecision + 1);
        default:
            return 0;
    }
}

// Folds fixed and long variants into the varying type they are sent as, so T_CHAR becomes
// T_VARCHAR and T_BYTE becomes T_VARBYTE. Types without a case are bound as they are.
uint16_t preferredBindType(uint16_t uColumnType) {
    switch (uColumnType) {
        case T_CHAR:
        case T_LONG_VARCHAR:
            return T_VARCHAR;
        case T_DECIMAL:
            return T_NUMBER;
        case T_BYTE:
        case T_LONG_VARBYTE:
            return T_VARBYTE;
        default:
            return uColumnType;
    }
}

paraLoadManagerBase::paraLoadManagerBase(std::shared_ptr<NorvexRows> appRows, BulkSeams seams)
    : m_appRows(std::move(appRows)), m_seams(std::move(seams)) {
    // Taken from m_appRows, since the parameter was moved from in the initializer list. It is a
    // plain pointer, and the manager's share in the rows object is what it relies on.
    m_appCon = &m_appRows->con();
}

paraLoadManagerBase::~paraLoadManagerBase() = default;

// Null until the control session has been opened, so callers must test it.
norvexConnection* paraLoadManagerBase::getControlSession() {
    return m_controlSession ? &m_controlSession->con() : nullptr;
}

std::string paraLoadManagerBase::String() const {
    return Sprintf("ParaLoadManager=%p key=%v %v", FmtArg::pointer(this),
                   m_appRows->m_options.m_sNativeSQL, m_appRows->String());
}

// The application's SQL text is the key under which a load's errors are stored and counted, so
// storeErrors and getErrorCount must both use this text.
const std::string& paraLoadManagerBase::requestText() const {
    return m_appRows->m_options.m_sNativeSQL;
}

// Replaces the list kept for this request text; it does not append to it.
void paraLoadManagerBase::storeErrors(std::vector<std::string> asErrors) {
    m_appCon->m_mapRequestToErrors[requestText()] = std::move(asErrors);
}

size_t paraLoadManagerBase::getErrorCount() const {
    // Looked up with find, not with the index operator, so that asking for the count does not
    // create an empty entry.
    auto it = m_appCon->m_mapRequestToErrors.find(requestText());
    return it == m_appCon->m_mapRequestToErrors.end() ? 0 : it->second.size();
}

bool paraLoadManagerBase::trace() const { return m_appCon->HasTraceLog(); }
bool paraLoadManagerBase::debug() const { return m_appCon->HasDebugLog(); }

Error paraLoadManagerBase::refuse(int nErrorCode, int nWarningCode, const std::string& sMessage) {
    return refuse(nErrorCode, nWarningCode, sMessage, m_asWarnings);
}

// The TRY option of the request decides the outcome: either an error comes back, or a warning is
// added to asWarnings and no error is returned. A caller must therefore stop after a refusal even
// when it gets no error.
Error paraLoadManagerBase::refuse(int nErrorCode, int nWarningCode, const std::string& sMessage,
                                  std::vector<std::string>& asWarnings) {
    return refuseBulkRequest(*m_appCon, m_appRows->m_options.m_bTryParaLoad, nErrorCode,
                             nWarningCode, sMessage, asWarnings);
}

// Prepares the INSERT on the application's session; the parameter metadata of the answer later
// supplies the table name, the column names and the types.
BulkPrepared paraLoadManagerBase::prepareInsert(const Context& ctx) {
    const std::string sQuery =
        "{fn norvex_rpo(S)}{fn norvex_fake_result_sets_off}" + m_appRows->m_options.m_sNativeSQL;
    TraceScope scope(trace(), LogProduct{LOG_PRODUCT_DRIVER}, [&] {
        return Sprintf("> enter ParaLoadManager.prepareInsert sQuery=%v", sQuery);
    });
    BulkPrepared r = m_seams.app->prepare(ctx, sQuery);
    return scope.leave(std::move(r), [&] {
        return Sprintf("< leave ParaLoadManager.prepareInsert sQuery=%v %v", sQuery, r.err);
    });
}

// Runs the checks from the cheapest to the most detailed and stops at the first refusal. Under TRY
// a refusal looks like success here, so the warnings, and not the error alone, tell whether the
// INSERT can be loaded.
Error paraLoadManagerBase::create(const Context& ctx) {
    NorvexRows& app = *m_appRows;
    // Tested before anything is sent: the checks further down depend on the parameter metadata
    // that comes with statement information.
    if (!app.m_options.m_bWantSIP || !app.m_options.m_bSendSIP) {
        return refuse(DRIVER_ERROR_PARALOAD_NO_STATEMENT_INFO,
                      DRIVER_WARNING_PARALOAD_NO_STATEMENT_INFO,
                      std::string(TEXT_DRIVER_ERROR_PARALOAD_NO_STATEMENT_INFO));
    }
    BulkPrepared prepared = prepareInsert(ctx);
    // Kept in the member before the error is tested, because composeLoad and nameErrorTables read
    // the metadata from there.
    m_preparedRows = prepared.rows;
    if (prepared.err) return prepared.err;
    if (!m_preparedRows) {
        return m_appCon->makeDriverError({}, "The prepared INSERT returned no rows object");
    }
    if (m_preparedRows->activityType() != 2) {
        return refuse(DRIVER_ERROR_PARALOAD_NOT_INSERT, DRIVER_WARNING_PARALOAD_NOT_INSERT,
                      std::string(TEXT_DRIVER_ERROR_PARALOAD_NOT_INSERT));
    }
    if (prepared.bMoreStatements) {
        return refuse(DRIVER_ERROR_PARALOAD_MULTI_STATEMENT,
                      DRIVER_WARNING_PARALOAD_MULTI_STATEMENT,
                      std::string(TEXT_DRIVER_ERROR_PARALOAD_MULTI_STATEMENT));
    }
    const std::vector<columnMetadata>& aParams = m_preparedRows->metadata().m_aParamMetadata;
    // This check is what lets nameErrorTables read the first parameter without testing for one.
    if (aParams.empty()) {
        return refuse(DRIVER_ERROR_PARALOAD_NO_METADATA, DRIVER_WARNING_PARALOAD_NO_METADATA,
                      std::string(TEXT_DRIVER_ERROR_PARALOAD_NO_METADATA));
    }
    // The pattern is matched against the application's own text, not against the prefixed text
    // that was prepared.
    if (!re2::RE2::PartialMatch(app.m_options.m_sNativeSQL, regexParaLoadInsertValuesStatement())) {
        return refuse(DRIVER_ERROR_PARALOAD_SYNTAX, DRIVER_WARNING_PARALOAD_SYNTAX,
                      std::string(TEXT_DRIVER_ERROR_PARALOAD_SYNTAX));
    }
    return composeLoad();
}

Error paraLoadManagerBase::composeLoad() {
    const std::vector<columnMetadata>& aParams = m_preparedRows->metadata().m_aParamMetadata;
    // Indicator bytes of the columns and the row number, and the row number.
    const size_t n = aParams.size();
    // The row number counts as one more field, so n + 1 bits are rounded up to bytes: 7 columns
    // need (7 + 8) / 8 = 1 byte and 8 columns need 2. With the 4-byte row number the start is 5 or
    // 6.
    uint64_t uRowSize = (n + 8) / 8 + 4;
    for (size_t p = 0; p < n; ++p) {
        const columnMetadata& c = aParams[p];
        if (p == 0) m_sTableName = quoteName(c.M_sDatabaseName) + "." + quoteName(c.M_sObjectName);
        // Column numbers are passed from 1. uRowSize goes through each call and is compared with
        // the limit only after the last column.
        Result<std::string> cast = getNorvexTypeCast(
            p + 1, c, preferredBindType(c.M_uCookedDataType), c.M_uByteCount, uRowSize);
        if (!cast) return cast.error();
        // The column was refused with a warning only. Returning here leaves m_sBeginLoading and
        // the error table names empty.
        if (cast->empty()) return {};
    }
    if (m_appCon->m_config && m_appCon->m_config->M_uMaxUsingDataSizeInBytes <= 64230 &&
        uRowSize > 64000) {
        // Unlike the manager for files, this one lets TRY turn an oversized row into a warning.
        return refuse(DRIVER_ERROR_PARALOAD_ROW_SIZE, DRIVER_WARNING_PARALOAD_ROW_SIZE,
                      Sprintf(TEXT_DRIVER_ERROR_PARALOAD_ROW_SIZE, uRowSize));
    }
    nameErrorTables();
    return {};
}

// Needs m_sTableName and at least one parameter. Both error tables go into the database from the
// options or, if none is given there, into that of the target table.
void paraLoadManagerBase::nameErrorTables() {
    const NorvexRows& app = *m_appRows;
    const std::vector<columnMetadata>& aParams = m_preparedRows->metadata().m_aParamMetadata;
    const std::string sErrDatabase = app.m_options.m_sErrorTableDatabase.empty()
                                         ? aParams[0].M_sDatabaseName
                                         : app.m_options.m_sErrorTableDatabase;
    const std::string& sBase = aParams[0].M_sObjectName;
    // The suffix is joined before quoting, so the quotes enclose the whole name: table Sales with
    // the suffixes _E1 and _E2 gives Sales_E1 and Sales_E2.
    m_sTableNameErr1 =
        quoteName(sErrDatabase) + "." + quoteName(sBase + app.m_options.m_sErrorTable1Suffix);
    m_sTableNameErr2 =
        quoteName(sErrDatabase) + "." + quoteName(sBase + app.m_options.m_sErrorTable2Suffix);
    m_sBeginLoading = "BEGIN LOADING " + m_sTableName + " ERRORFILES " + m_sTableNameErr1 + ", " +
                      m_sTableNameErr2 + " WITH INTERVAL";
}

ParaLoadManagerResult newParaLoadManager(std::shared_ptr<NorvexRows> appRows, const Context& ctx,
                                         BulkSeams seams) {
    // A request that reads its rows from a CSV file gets the file's manager.
    const bool bFile = appRows->inputFile() != nullptr;
    // appRows is given away here, so inputFile had to be asked before; from now on the rows are
    // reached through m->m_appRows.
    std::shared_ptr<paraLoadManagerBase> m =
        bFile ? std::make_shared<paraLoadManagerCSV>(std::move(appRows), std::move(seams))
              : std::make_shared<paraLoadManagerBase>(std::move(appRows), std::move(seams));
    TraceScope scope(m->trace(), LogProduct{LOG_PRODUCT_DRIVER}, [&] {
        return Sprintf("> enter ParaLoadManager.newParaLoadManager %v", m->m_appRows->String());
    });
    Error err = m->create(ctx);
    // The manager is returned together with the error, even after a refusal, so that the caller
    // can still read its warnings.
    return scope.leave(ParaLoadManagerResult{m, err}, [&] {
        return Sprintf("< leave ParaLoadManager.newParaLoadManager m_sTableName=%v %v sWarning=%v",
                       m->m_sTableName, m->String(),
                       m->m_asWarnings.empty() ? std::string() : m->m_asWarnings.back());
    });
}

ParaLoadManagerResult newParaLoadManager(std::shared_ptr<NorvexRows> appRows, const Context& ctx) {
    // The connection is taken before the call because appRows is moved in the same argument list
    // that needs it, and the order in which arguments are evaluated is not fixed.
    norvexConnection& con = appRows->con();
    return newParaLoadManager(std::move(appRows), ctx, defaultBulkSeams(con));
}

void registerParaLoadManager() {
    // The cast picks one of the two overloads of newParaLoadManager; the bare name would be
    // ambiguous.
    ParaLoadFactory::set(static_cast<ParaLoadFactory::Make>(&newParaLoadManager));
}

}  // namespace norvex
