// A result made up rather than queried, for measuring a client's fetch: the
// request text "SELECT * FROM PEER_MIXED_ROWS(n)" answers n rows of INTEGER,
// BIGINT, DECIMAL(12,2), VARCHAR(40), TIMESTAMP(6) and FLOAT with some NULLs.
// The records are written straight into their layout, a bundle at a time,
// so a million rows cost the peer little time and no memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "PeerProtocol.h"
#include "PeerSqlValues.h"

namespace norvex::testpeer {

// The row count of a mixed-rows request text; none for any other text.
std::optional<uint64_t> mixedRowsRequest(std::string_view sText);

// The result's column names and types.
const std::vector<std::pair<std::string, PeerType>>& mixedRowsColumns();

// The record parcel of row i (from 0). Row i has a NULL BIGINT when i % 7 is
// 0 and a NULL VARCHAR and FLOAT when i % 11 is 0.
Bytes mixedRowRecord(uint64_t i);

}  // namespace norvex::testpeer
