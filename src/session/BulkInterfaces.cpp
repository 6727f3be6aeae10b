#include "session/BulkInterfaces.h"

#include <atomic>

namespace norvex {

namespace {

// Set once at start-up (or by a test before its first request) and read by
// every request that opens a file.
std::atomic<decltype(fileFactories::newFileImporter)> g_pNewFileImporter{nullptr};
std::atomic<decltype(fileFactories::newFileExporter)> g_pNewFileExporter{nullptr};

Error notBuiltIn(std::string_view sWhat) {
    return formatError({}, "%v files are not built into this driver", sWhat);
}

}  // namespace

void registerFileFactories(const fileFactories& factories) {
    g_pNewFileImporter.store(factories.newFileImporter);
    g_pNewFileExporter.store(factories.newFileExporter);
}

Result<std::shared_ptr<fileImporter>> newFileImporter(const std::string& sFileName,
                                                      int64_t nFileType,
                                                      const std::string& sFieldSeparator,
                                                      const std::string& sFieldQuote) {
    auto pNew = g_pNewFileImporter.load();
    if (!pNew) return notBuiltIn("Input");
    return pNew(sFileName, nFileType, sFieldSeparator, sFieldQuote);
}

Result<std::shared_ptr<fileExporter>> newFileExporter(const std::string& sFilePath,
                                                      int64_t nFileType,
                                                      const std::string& sFieldSeparator,
                                                      const std::string& sFieldQuote) {
    auto pNew = g_pNewFileExporter.load();
    if (!pNew) return notBuiltIn("Export");
    return pNew(sFilePath, nFileType, sFieldSeparator, sFieldQuote);
}

}  // namespace norvex
