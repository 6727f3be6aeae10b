#include "session/results/SynthesisedColumns.h"

namespace norvex {

// Constant tables: built by the compiler, never destroyed.
const std::array<std::string_view, FAKE_COLUMN_COUNT> s_asFakeColumnNames = {
    "NativeSQL",   "RequestNumber",  "StatementNumber", "ActivityType",     "ActivityCount",
    "WarningCode", "WarningMessage", "ColumnMetadata",  "ParameterMetadata"};
const std::array<std::string_view, FAKE_COLUMN_COUNT> s_asFakeColumnTypeNames = {
    "VARCHAR", "INTEGER", "INTEGER", "SMALLINT", "BIGINT",
    "INTEGER", "VARCHAR", "VARCHAR", "VARCHAR"};
const std::array<int64_t, FAKE_COLUMN_COUNT> s_anFakeColumnLengths = {
    2147483647, 0, 0, 0, 0, 0, 2147483647, 2147483647, 2147483647};
const std::array<bool, FAKE_COLUMN_COUNT> s_anFakeColumnHasVarLen = {
    true, false, false, false, false, false, true, true, true};
const std::array<HostKind, FAKE_COLUMN_COUNT> s_atFakeColumnScanTypes = {
    HostKind::String, HostKind::Int32,  HostKind::Int32,  HostKind::Int16, HostKind::Int64,
    HostKind::Int32,  HostKind::String, HostKind::String, HostKind::String};

}  // namespace norvex
