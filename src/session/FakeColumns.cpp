/*
 * Holds the scan kinds in a heap array that is never freed, so the reference stays valid during
 * shutdown.
 */
#include "session/FakeColumns.h"

#include "session/ColumnMetadata.h"

namespace norvex {

const std::array<HostKind, FAKE_COLUMN_COUNT>& s_atFakeColumnScanTypes() {
    static const auto& s_at = *new const std::array<HostKind, FAKE_COLUMN_COUNT>{
        T_string, T_int32, T_int32, T_int16, T_int64, T_int32, T_string, T_string, T_string};
    return s_at;
}

}  // namespace norvex
