// A SQL response comes from the server: reading its head (statement fields,
// metadata, the first record's position, batch statement errors) must end
// with a result or an error, never a read past the response. The session has
// no socket, so a bundle that is used up ends with "Connection is closed"
// instead of a Continue request.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "../tests/support/RowsTestAccess.h"
#include "session/connection/NorvexConnection.h"
#include "session/results/NorvexRows.h"
#include "wire/Config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace norvex;
    // The first byte picks the request's settings; the rest is the response body.
    if (size < 1) return 0;
    const uint8_t uFlags = data[0];
    static norvexConnection& con = *[] {
        auto* p = new norvexConnection(ConParams{});
        p->m_config = std::make_shared<config>();
        return p;
    }();
    NorvexRows rows(norvexStatement{&con, ""});
    NorvexRowsTestAccess::processingBatchRequest(rows) = (uFlags & 1) != 0;
    rows.m_options.m_bFakeResultSets = (uFlags & 2) != 0;
    rows.m_options.m_bUseLOB = (uFlags & 4) != 0;
    rows.m_options.m_byLOBSelect = (uFlags & 8) ? 'S' : 'I';
    rows.m_options.m_bNorvexValues = (uFlags & 16) != 0;
    std::vector<uint8_t> abyMessage(MESSAGE_HEADER_LENGTH, 0);
    abyMessage.insert(abyMessage.end(), data + 1, data + size);
    Result<std::vector<ByteView>> parcels = rows.takeResponse(std::move(abyMessage));
    if (!parcels) return 0;
    rows.processEndRequest(*parcels);
    (void)rows.processResponseBundle(norvex::Context::background(), {}, *parcels);
    (void)rows.fetchMessagesFromResultSet(norvex::Context::background());
    (void)rows.warningIsReallyError();
    return 0;
}
