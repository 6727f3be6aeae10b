// The bulk export into CSV files: the separator and quote, the byte columns
// that a CSV file cannot hold, and the statement loop that writes each
// statement's blocks into its own file while the export sessions receive
// them.
#include "base/Log.h"
#include "base/TraceScope.h"
#include "base/Utf8Text.h"
#include "bulk/export/ParaExportManager.h"
#include "session/connection/NorvexConnection.h"
#include "session/results/NorvexRows.h"
#include "wire/CookedTypes.h"
#include "wire/DriverErrorCodes.h"

namespace norvex {

Error paraExportManagerCSV::create(const Context& ctx) {
    // The export sessions' rows objects take this kind with the exporter:
    // their check for values a CSV file cannot hold then applies.
    m_nFileExporterType = CSV_FILE_TYPE;
    return paraExportManagerBase::create(ctx);
}

Error paraExportManagerCSV::isNorvexTypeSupported(const std::vector<columnMetadata>& aColumns) {
    for (size_t i = 0; i < aColumns.size(); ++i) {
        const columnMetadata& c = aColumns[i];
        const uint16_t t = c.M_uCookedDataType;
        // Bytes have no text form in a CSV file, whatever the request said.
        if (t == T_VARBYTE || t == T_BYTE || t == T_LONG_VARBYTE) {
            return m_appCon->makeDriverErrorCode(
                {}, DRIVER_ERROR_PARAEXPORT_DATA_TYPE, TEXT_DRIVER_ERROR_PARAEXPORT_DATA_TYPE_CSV,
                c.M_sTypeName, t, i + 1, c.M_sDatabaseName, c.M_sObjectName);
        }
        if (!isParaExportTypeSupported(t)) return refuseColumnType(c, i);
    }
    return {};
}

Error paraExportManagerCSV::executeSelect(const std::vector<NamedValue>& aBindValues,
                                          const csvDelimiters& delimiters, const Context& ctx) {
    Error err;
    TraceScope scope(
        trace(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] { return Sprintf("> enter ParaExportManagerCSV.executeSelect %v", String()); },
        TraceScope::atExit,
        [&] { return Sprintf("< leave ParaExportManagerCSV.executeSelect %v", err); });
    if (delimiters.sFieldSeparator == delimiters.sFieldQuote) {
        err = m_appCon->makeDriverErrorCode({}, DRIVER_ERROR_SAME_DELIMITERS,
                                            TEXT_DRIVER_ERROR_SAME_DELIMITERS,
                                            delimiters.sFieldQuote);
        return scope.leave(std::move(err));
    }
    err = connectParaExport(ctx);
    if (!err) err = beginParaExport(aBindValues, ctx);
    if (!err) err = writeExportedData(delimiters, ctx);
    return scope.leave(std::move(err));
}

std::string paraExportManagerCSV::receiveText() const {
    return Sprintf(
        "{fn norvex_provide(request_scope_receive_only)}{fn norvex_rpo(E)}"
        "{fn norvex_write_csv(%v)}{fn norvex_set_file_exporter(%v)}",
        m_sExportPathName, trimSpace(m_sNativeSQL));
}

Error paraExportManagerCSV::receiveResults(const Context& ctx) {
    return receiveCycle(receiveText(), ctx);
}

Error paraExportManagerCSV::exchangeBlocks(const Context& ctx) {
    const std::string sText = receiveText();
    Error err = requestResults(ctx);
    while (!err && !statementComplete()) {
        bool bReceived = false;
        const size_t n = sessionsInUse();
        for (size_t i = 0; i < n && !err && m_uBlkNumberReceive <= m_uBlkCount; ++i) {
            if (m_paraexportRowsSkip[i] || !m_abInFlight[i]) continue;
            bReceived = true;
            err = receiveBlock(i, sText, ctx);
            if (!err && !m_paraexportRowsSkip[i] && m_uBlkNumberSend <= m_uBlkCount)
                err = requestBlock(i, ctx);
        }
        // Every session in use has a block on its way until the statement is
        // complete: a pass without one would never end.
        if (!err && !bReceived) {
            err = broken(m_appCon->makeDriverError(
                             {}, "The bulk export expects block %v of %v and has none requested",
                             m_uBlkNumberReceive, m_uBlkCount),
                         ctx);
        }
    }
    return err;
}

Error paraExportManagerCSV::writeStatement(const csvDelimiters& delimiters, const Context& ctx) {
    // A failed block exchange closed the export already.
    if (m_errFailed) return m_errFailed;
    initStatementBlock();
    initBindMetadata();
    const std::string sPath =
        getExportFilePathName(m_sExportPathName, int64_t(m_nColumnMetadataIndex));
    // The header names the columns of the prepare, as the application would
    // have seen them.
    const std::vector<std::string> asNames =
        m_nColumnMetadataIndex < m_aStatements.size()
            ? columnNames(m_aStatements[m_nColumnMetadataIndex].aColumnMetadata,
                          m_aStatements[m_nColumnMetadataIndex].aColumnNameFields)
            : m_controlRows->metadata().columnNames();
    NorvexRows::fileExporterResult f = m_controlRows->createFileExporter(
        sPath, asNames, delimiters.sFieldSeparator, delimiters.sFieldQuote);
    m_fileExporter = f.exp;
    if (f.err) {
        if (m_fileExporter) (void)m_fileExporter->close();
        m_fileExporter.reset();
        return concatErrors(f.err, "Followed by ", closeParaExport(ctx));
    }
    const Error err = exchangeBlocks(ctx);
    // A file whose close fails (its last buffer not written) has lost rows:
    // that is the statement's error when nothing failed before.
    const Error errClose = m_fileExporter->close();
    m_fileExporter.reset();
    return err ? err : errClose;
}

Error paraExportManagerCSV::writeExportedData(const csvDelimiters& delimiters, const Context& ctx) {
    for (;;) {
        if (Error err = writeStatement(delimiters, ctx)) return err;
        if (Error err = nextExportResultSet(ctx)) return err;
        Result<bool> next = m_controlRows->NextResultSet(ctx);
        if (!next) return next.error();
        if (!*next) return {};
    }
}

Error paraExportManagerCSV::nextExportResultSet(const Context& ctx) {
    copyColMDToControlRows();
    return paraExportManagerBase::nextExportResultSet(ctx);
}

}  // namespace norvex
