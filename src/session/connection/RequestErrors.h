// The error texts {fn norvex_get_errors} lists for one request.
//
// A batch can fail on every one of its rows. Its rows' errors differ only in
// the row number, the error code and the server's message; the rest (the
// counts, the session, the stack lines) is the same for all. So a batch's
// failed rows keep only what differs, and their texts are made when the
// list is read, as the errors themselves would have written them. Rows not
// executed keep no message (it is made from the row's number) and are kept
// as runs of rows, as the batch road notes them, however many there are.
// Other lists (a load's) are kept as texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace norvex {

class RequestErrors {
  public:
    // One failed row of a batch.
    struct Row {
        uint32_t uRow;
        uint32_t uErrorCode;
        uint32_t uMessage;  // index into Batch::asMessages
        bool bDriver;       // the driver's error, not the database's
        bool bNotExecuted;  // its message is notExecutedMessage(uRow)
    };
    // Failed rows uRow to uRow + nRows - 1 of one error (nRows > 1 only for
    // rows not executed), the list's entries from uIndex on. As small as a
    // row: a batch whose every row the server refused keeps one a row.
    struct Run {
        uint32_t uRow;
        uint32_t nRows;
        uint32_t uIndex;
        uint32_t uMessage;
        uint16_t uErrorCode;
        bool bDriver;
        bool bNotExecuted;
        // Its k-th row.
        Row row(size_t k) const {
            return {uint32_t(uRow + k), uErrorCode, uMessage, bDriver, bNotExecuted};
        }
    };
    // What a batch's failed rows share.
    struct Batch {
        std::string sVersion;
        uint32_t uSessionNumber = 0;
        uint32_t uRowCount = 0;
        // The stack part of a driver row's and of a database row's text.
        std::string sDriverStack, sDatabaseStack;
        // The rows' messages, each different one once.
        std::vector<std::string> asMessages;
        // In row order; the failed rows are nFailed.
        std::vector<Run> aRuns;
        size_t nFailed = 0;
    };

    RequestErrors() = default;
    // NOLINTNEXTLINE(google-explicit-constructor): a list of texts is one
    RequestErrors(std::vector<std::string> asTexts) : m_asTexts(std::move(asTexts)) {}
    explicit RequestErrors(Batch batch)
        : m_batch(std::make_shared<const Batch>(std::move(batch))) {}

    size_t size() const { return m_batch ? m_batch->nFailed : m_asTexts.size(); }
    bool empty() const { return size() == 0; }
    // The text of the error at i (i < size()).
    std::string operator[](size_t i) const;
    std::vector<std::string> texts() const;
    // NOLINTNEXTLINE(google-explicit-constructor): read as the list of texts
    operator std::vector<std::string>() const { return texts(); }

    // A batch row's first line: the message of its error, without stack lines.
    static std::string rowMessage(const Batch& batch, const Row& row);
    // The cause that a row's first line ends with.
    static std::string rowCause(const Batch& batch, const Row& row);
    // The cause of a row that the batch did not get to run.
    static std::string notExecutedMessage(uint32_t uRow);

  private:
    friend struct RequestErrorsTestAccess;
    std::vector<std::string> m_asTexts;
    std::shared_ptr<const Batch> m_batch;
};

}  // namespace norvex
