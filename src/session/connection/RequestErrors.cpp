#include "session/connection/RequestErrors.h"

#include <algorithm>

#include "base/Format.h"
#include "wire/DriverErrorCodes.h"

namespace norvex {

std::string RequestErrors::notExecutedMessage(uint32_t uRow) {
    return Sprintf(
        "An failure occurred while executing a batch request. The statement %v was not executed.",
        uRow);
}

std::string RequestErrors::rowCause(const Batch& batch, const Row& row) {
    return row.bNotExecuted ? notExecutedMessage(row.uRow) : batch.asMessages[row.uMessage];
}

std::string RequestErrors::rowMessage(const Batch& batch, const Row& row) {
    const size_t nFailed = batch.nFailed;
    const std::string sMessage = rowCause(batch, row);
    if (row.bDriver) {
        return Sprintf("[Version %v] [Session %v] [Norvex SQL Driver] [Error %v] %v",
                       batch.sVersion, batch.uSessionNumber, DRIVER_ERROR_BATCH_STATEMENT_FAILED,
                       Sprintf(TEXT_DRIVER_ERROR_BATCH_STATEMENT_FAILED, nFailed, batch.uRowCount,
                               row.uRow, row.uErrorCode, sMessage));
    }
    return Sprintf("[Version %v] [Session %v] [Norvex Database] [Error %v] %v", batch.sVersion,
                   batch.uSessionNumber, row.uErrorCode,
                   Sprintf("Batch request failed to execute %v of %v batched statements. Batched "
                           "statement %v failed to execute because of Norvex Database error %v, %v",
                           nFailed, batch.uRowCount, row.uRow, row.uErrorCode, sMessage));
}

std::string RequestErrors::operator[](size_t i) const {
    if (!m_batch) return m_asTexts[i];
    const std::vector<Run>& aRuns = m_batch->aRuns;
    const auto it = std::ranges::upper_bound(aRuns, i, {}, &Run::uIndex) - 1;
    const Row row = it->row(i - it->uIndex);
    return rowMessage(*m_batch, row) +
           (row.bDriver ? m_batch->sDriverStack : m_batch->sDatabaseStack);
}

std::vector<std::string> RequestErrors::texts() const {
    if (!m_batch) return m_asTexts;
    std::vector<std::string> as;
    as.reserve(size());
    for (size_t i = 0; i < size(); ++i) as.push_back((*this)[i]);
    return as;
}

}  // namespace norvex
