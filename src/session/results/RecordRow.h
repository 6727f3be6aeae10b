// One row of a result set decoded from a record's bytes into one cell per
// column: null indicators first, then each column in the space its type
// takes. This is the per-value road (typed values or host values); the
// exported layer writes tagged rows straight from the bytes instead.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/ErrorUtil.h"
#include "session/results/ColumnMetadata.h"
#include "session/values/HostValue.h"

namespace norvex {

// Bytes of null indicators before the values of nColumnCount columns.
inline size_t nullIndicatorBytes(size_t nColumnCount) {
    return nColumnCount == 0 ? 1 : (nColumnCount - 1) / 8 + 1;
}
// Whether column iColumn (from 0) is NULL by the indicators.
inline bool columnIsNull(std::span<const uint8_t> abyIndicators, size_t iColumn) {
    return (abyIndicators[iColumn / 8] & (0x80 >> (iColumn % 8))) != 0;
}

// The most bytes a record of these columns can hold: its null indicators,
// each fixed width, and each length prefix with the most it can count (for
// an inline LOB, the column's maximum length).
uint64_t recordByteBound(std::span<const columnMetadata> aColumns);

// The most bytes the protocol lets a column declare (an inline LOB's
// largest); a longer declaration is the server's error, never a size to
// allocate for.
inline constexpr uint64_t MAX_DECLARED_COLUMN_BYTES = 2097088000;
// The first column (from 1) that declares more than that; 0 when none does.
size_t columnDeclaredTooLong(std::span<const columnMetadata> aColumns);

// The DEBUG line of column iColumn (from 0) as a record is decoded, nLeft
// bytes of the record remaining from the column on.
void debugLogRecordColumn(const columnMetadata& c, size_t iColumn, bool bPresent, size_t nLeft);

// Fills aDest with one cell per column: the typed value itself when
// bTypedCells, else its host value. Fails when a column's type cannot be held
// in a record ("Column %v unsupported data type %v") or the record ends
// before its indicators or a column's bytes; cells before that stay filled.
// bDebugLog writes a line per column.
Error decodeRecordRow(std::span<const columnMetadata> aColumns, const SharedBytes& abyRecord,
                      bool bTypedCells, bool bDebugLog, std::vector<HostValue>& aDest);

}  // namespace norvex
