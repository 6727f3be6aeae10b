// The synthetic result set with which a request's statements are described
// when fake result sets are asked for: nine columns, in this order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "session/values/HostValue.h"

namespace norvex {

inline constexpr size_t FAKE_COLUMN_COUNT = 9;

inline constexpr std::array<std::string_view, FAKE_COLUMN_COUNT> s_asFakeColumnNames = {
    "NativeSQL",   "RequestNumber",  "StatementNumber", "ActivityType",     "ActivityCount",
    "WarningCode", "WarningMessage", "ColumnMetadata",  "ParameterMetadata"};

inline constexpr std::array<std::string_view, FAKE_COLUMN_COUNT> s_asFakeColumnTypeNames = {
    "VARCHAR", "INTEGER", "INTEGER", "SMALLINT", "BIGINT",
    "INTEGER", "VARCHAR", "VARCHAR", "VARCHAR"};

// The texts' length is the largest a VARCHAR column can claim; numbers have none.
inline constexpr std::array<int64_t, FAKE_COLUMN_COUNT> s_anFakeColumnLengths = {
    2147483647, 0, 0, 0, 0, 0, 2147483647, 2147483647, 2147483647};

inline constexpr std::array<bool, FAKE_COLUMN_COUNT> s_anFakeColumnHasVarLen = {
    true, false, false, false, false, false, true, true, true};

// The host value kinds of the nine columns; built by start-up (never destroyed).
const std::array<HostKind, FAKE_COLUMN_COUNT>& s_atFakeColumnScanTypes();

}  // namespace norvex
