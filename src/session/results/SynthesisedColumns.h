// The nine columns of a synthesised result set: the one-row description of a
// statement (its SQL text, numbers, activity, warning and metadata as JSON)
// that precedes its real result when synthesised result sets are on.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "session/values/HostValue.h"

namespace norvex {

inline constexpr size_t FAKE_COLUMN_COUNT = 9;

extern const std::array<std::string_view, FAKE_COLUMN_COUNT> s_asFakeColumnNames;
extern const std::array<std::string_view, FAKE_COLUMN_COUNT> s_asFakeColumnTypeNames;
extern const std::array<int64_t, FAKE_COLUMN_COUNT> s_anFakeColumnLengths;
extern const std::array<bool, FAKE_COLUMN_COUNT> s_anFakeColumnHasVarLen;
extern const std::array<HostKind, FAKE_COLUMN_COUNT> s_atFakeColumnScanTypes;

}  // namespace norvex
