/*
 * Builds the rows and row numbers of a bulk load, and opens import and export files through two
 * function pointers that another layer registers. The pointers are process-wide and start as null,
 * so registration has to come before the first request that opens a file; until then opening one
 * returns an error.
 */
#include "session/BulkInterfaces.h"

#include <atomic>

#include "base/ByteOrder.h"
#include "session/values/NorvexValue.h"
#include "wire/CookedTypes.h"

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

// The number is stored big-endian: 258 becomes the bytes 00 00 01 02.
HostValue loadRowNumberValue(uint32_t uRowNumber) {
    std::vector<uint8_t> aby(LOAD_ROW_NUMBER_BYTES);
    putUint32BE(aby.data(), uRowNumber);
    return HostValue(NorvexValue(T_INTEGER, SharedBytes(std::move(aby))));
}

// With six rows, uFirst 1, uStride 3 and uCount 3, rows 1 and 4 are copied and index 7 ends the
// loop, so the result can be shorter than uCount. If uFirstRowNumber is 2 and uNumberStride is 0,
// they are numbered 2 and 5.
HostBatch loadPieceRows(const HostBatch& rows, const loadRowsPiece& piece) {
    HostBatch copy;
    copy.reserve(piece.uCount);
    for (size_t k = 0; k < piece.uCount; ++k) {
        const size_t i = piece.uFirst + k * piece.uStride;
        if (i >= rows.size()) break;
        HostRow& row = copy.emplace_back();
        row.reserve(rows[i].size() + 1);
        row = rows[i];
        if (piece.bNumbered) row.push_back(loadRowNumberValue(piece.rowNumber(k)));
    }
    return copy;
}

// Each pointer is swapped atomically, but not the two as a pair. Passing the returned value back
// in restores the earlier state.
fileFactories registerFileFactories(const fileFactories& factories) {
    fileFactories before;
    before.newFileImporter = g_pNewFileImporter.exchange(factories.newFileImporter);
    before.newFileExporter = g_pNewFileExporter.exchange(factories.newFileExporter);
    return before;
}

Result<std::shared_ptr<fileImporter>> newFileImporter(const std::string& sFileName,
                                                      int64_t nFileType,
                                                      const std::string& sFieldSeparator,
                                                      const std::string& sFieldQuote) {
    // The pointer is loaded once, so the null check and the call see the same factory even if
    // another is registered meanwhile.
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
