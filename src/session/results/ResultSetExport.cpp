// Result sets written into CSV files (NORVEX_WRITE_CSV): the file of each
// result set of a request, its exporter, and the rows written through it.
#include <algorithm>

#include "base/ErrorUtil.h"
#include "base/Version.h"
#include "session/connection/NorvexConnection.h"
#include "session/escape/EscapeText.h"
#include "session/results/NorvexRows.h"
#include "wire/DriverErrorCodes.h"
#include "wire/NameTables.h"

namespace norvex {

namespace {

// Activity types of statements that carry a result set.
constexpr uint16_t RESULT_SET_ACTIVITY_TYPES[] = {1,   40,  49,  50,  51,  105, 122, 123, 152,
                                                  153, 176, 196, 197, 209, 230, 246, 248, 250};

}  // namespace

bool isResultSetActivity(uint16_t uActivityType) {
    return std::ranges::find(RESULT_SET_ACTIVITY_TYPES, uActivityType) !=
           std::end(RESULT_SET_ACTIVITY_TYPES);
}

std::string getExportFilePathName(const std::string& sExportPathName,
                                  int64_t nFileExporterResultSet) {
    if (nFileExporterResultSet < 1 || sExportPathName.empty()) return sExportPathName;
    // Only a point in the file's own name starts its extension: one in a
    // directory name leaves the number at the end.
    const size_t nSlash = sExportPathName.rfind('/');
    const size_t nNameStart = nSlash == std::string::npos ? 0 : nSlash + 1;
    const size_t nPoint = sExportPathName.rfind('.');
    if (nPoint == std::string::npos || nPoint < nNameStart) {
        return Sprintf("%v_%v", sExportPathName, nFileExporterResultSet);
    }
    return Sprintf("%v_%v%v", sExportPathName.substr(0, nPoint), nFileExporterResultSet,
                   sExportPathName.substr(nPoint));
}

NorvexRows::fileExporterResult NorvexRows::createFileExporter(
    const std::string& sExportPathName, const std::vector<std::string>& asColumnNames,
    const std::string& sFieldSeparator, const std::string& sFieldQuote) {
    std::vector<HostValue> aRecord;
    aRecord.reserve(asColumnNames.size());
    for (const std::string& s : asColumnNames) aRecord.emplace_back(s);
    Result<std::shared_ptr<fileExporter>> exp =
        newFileExporter(sExportPathName, CSV_FILE_TYPE, sFieldSeparator, sFieldQuote);
    if (!exp) {
        return {nullptr, con().makeDriverErrorCode(exp.error(), DRIVER_ERROR_INACCESSIBLE_FILE,
                                                   TEXT_DRIVER_ERROR_INACCESSIBLE_FILE_WRITE_CSV,
                                                   sExportPathName)};
    }
    Error err = (*exp)->exportRecord(aRecord, 0, false);
    return {*exp, err};
}

Error NorvexRows::exportResultSet(const Context& ctx, bool bExportSession, int64_t nResultSet) {
    if (!bExportSession && !isResultSetActivity(m_uActivityType)) {
        if (!m_options.m_bFakeResultSets || m_state != resultSetState::SynthesisedRowDue) return {};
        m_uWarningCode = DRIVER_WARNING_NO_RESULT_SET;
        m_sWarningMsg = formatStackTrace(
            "",
            "[Version %v] [Session %v] [Norvex SQL Driver] [Warning %v] No result set was "
            "produced for statement %v (activity type '%v').\u00A0Cannot export results to file "
            "%v.",
            G_sVersionNumber.get(), con().m_uSessionNumber, DRIVER_WARNING_NO_RESULT_SET,
            m_uStatementNumber, activityName(m_uActivityType), m_options.m_sExportPathName);
    }
    const std::vector<std::string> asColumnNames = Columns();
    // An exporter taken over from a bulk export stays open; one opened here
    // is closed here, whatever happens.
    bool bOwned = false;
    if (!m_fileExporter) {
        fileExporterResult r =
            createFileExporter(getExportFilePathName(m_options.m_sExportPathName, nResultSet - 1),
                               asColumnNames, m_options.m_sFieldSeparator, m_options.m_sFieldQuote);
        m_fileExporter = r.exp;
        bOwned = m_fileExporter != nullptr;
        if (r.err) {
            if (bOwned) (void)m_fileExporter->close();
            m_fileExporter.reset();
            return r.err;
        }
    }
    Error err;
    std::vector<HostValue> aRow(asColumnNames.size());
    for (int64_t nRow = 1;; ++nRow) {
        Result<bool> bRow = Next(ctx, aRow);
        if (!bRow) {
            err = bRow.error();
            break;
        }
        if (!*bRow) break;
        if ((err = m_fileExporter->exportRecord(aRow, nRow, false))) break;
    }
    if (bOwned) {
        // A failed close loses rows: it is the export's error when nothing
        // failed before it.
        const Error errClose = m_fileExporter->close();
        if (!err) err = errClose;
        m_fileExporter.reset();
    }
    return err;
}

Error NorvexRows::exportResultSets(const Context& ctx) {
    if (con().m_params.isExportSession()) return exportResultSet(ctx, true, 0);
    for (int64_t n = 0;;) {
        if (isResultSetActivity(m_uActivityType) ||
            (m_options.m_bFakeResultSets && m_state == resultSetState::SynthesisedRowDue)) {
            ++n;
        }
        if (Error err = exportResultSet(ctx, false, n)) return err;
        Result<bool> bNext = NextResultSet(ctx);
        if (!bNext) return bNext.error();
        if (!*bNext) return {};
    }
}

}  // namespace norvex
