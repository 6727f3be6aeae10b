// The state of a rows object that a request would have set up, for tests,
// benchmarks and fuzz targets that drive one step of the road on a rows
// object no request made. Production code reads through the rows object's
// accessors and never includes this header.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "session/results/NorvexRows.h"

namespace norvex {

struct NorvexRowsTestAccess {
    // The message sizes newNorvexRows takes from the connection.
    static bool& wantBigRows(NorvexRows& r) { return r.m_bWantBigRows; }
    static uint32_t& requestLimit(NorvexRows& r) { return r.m_uRequestLimit; }
    static uint32_t& responseLimit(NorvexRows& r) { return r.m_uResponseLimit; }
    // What the batch road sets before each segment.
    static bool& processingBatchRequest(NorvexRows& r) { return r.m_bProcessingBatchRequest; }
    static uint32_t& batchSegmentStartRow(NorvexRows& r) { return r.m_uBatchSegmentStartRow; }
    static uint32_t& batchSegmentRowCount(NorvexRows& r) { return r.m_uBatchSegmentRowCount; }
    static std::map<uint32_t, batchStatementError>& batchStatementErrors(NorvexRows& r) {
        return r.m_batchStatementErrorMap;
    }
    // The CSV file newNorvexRows opens for the request.
    static std::shared_ptr<fileImporter>& inputFile(NorvexRows& r) { return r.m_fileImporter; }
    // The metadata a prepare's response leaves.
    static resultMetadata& metadata(NorvexRows& r) { return r.m_metadata; }
    // Where records that cannot be read in place are copied.
    static const std::vector<uint8_t>& recordStorage(NorvexRows& r) { return r.m_abyRow; }

    // What a request left, as the tests of its road read it.
    static uint32_t requestNumber(const NorvexRows& r) { return r.m_uRequestNumber; }
    static uint32_t responseLimit(const NorvexRows& r) { return r.m_uResponseLimit; }
    static uint16_t warningCode(const NorvexRows& r) { return r.m_uWarningCode; }
    static const std::string& warningMessage(const NorvexRows& r) { return r.m_sWarningMsg; }
    // The response bytes from the current parcel's header on, and the whole
    // response being read.
    static ByteView currentParcelHeader(const NorvexRows& r) { return r.m_abyCurrentParcelHeader; }
    static ByteView responseBytes(const NorvexRows& r) { return r.m_abyResponse; }
    // Whether an elicitation that could not go on sent the request's Abort.
    static bool abortSent(const NorvexRows& r) { return r.m_bAbortSent; }
    // Whether Close sends a Cancel to release the server's result spool.
    static bool cancelsOnClose(const NorvexRows& r) { return r.m_bCancelOnClose; }
};

// A composed request's bytes, for tests that look only at those.
inline Result<std::vector<uint8_t>> messageOf(Result<composedRequest> r) {
    if (!r) return r.error();
    return std::move(r->aby);
}

}  // namespace norvex
