/*
 * Connects the CSV file constructors and the two bulk managers to the session layer by registering
 * them. No file or session is opened here; the registered functions do that work when they are
 * called later.
 */
#include "bulk/BulkTables.h"

#include "bulk/csv/FileExporterCSV.h"
#include "bulk/csv/FileImporterCSV.h"
#include "bulk/export/ParaExportManager.h"
#include "bulk/load/ParaLoadManager.h"
#include "session/BulkInterfaces.h"

namespace norvex {

namespace {

Result<std::shared_ptr<fileImporter>> openImporter(const std::string& sFileName, int64_t nFileType,
                                                   const std::string& sFieldSeparator,
                                                   const std::string& sFieldQuote) {
    return bulk::newFileImporter(sFileName, nFileType, sFieldSeparator, sFieldQuote);
}

}  // namespace

void initBulkTables() {
    // Both file constructors are set before the one call that hands them over together.
    fileFactories f;
    f.newFileImporter = openImporter;
    f.newFileExporter = bulk::newFileExporter;
    registerFileFactories(f);
    // The request code reaches the bulk managers through their constructors.
    registerParaLoadManager();
    registerParaExportManager();
}

}  // namespace norvex
