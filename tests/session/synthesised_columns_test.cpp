// The synthetic result set's nine columns, as the package tables give them.
#include <gtest/gtest.h>

#include "session/results/SynthesisedColumns.h"
using namespace norvex;

// Checks the library's parallel column arrays against one hand-written table, index by index, so a
// changed value or a different column order fails.
TEST(SynthesisedColumns, NineColumnsInOrder) {
    struct Column {
        std::string_view sName, sTypeName;
        int64_t nLength;
        bool bVarLen;
        HostKind kind;
    };
    // The length expected of the VARCHAR columns, the largest signed 32-bit value; the fixed-size
    // columns expect 0.
    constexpr int64_t TEXT = 2147483647;
    const Column want[] = {
        {"NativeSQL", "VARCHAR", TEXT, true, HostKind::String},
        {"RequestNumber", "INTEGER", 0, false, HostKind::Int32},
        {"StatementNumber", "INTEGER", 0, false, HostKind::Int32},
        {"ActivityType", "SMALLINT", 0, false, HostKind::Int16},
        {"ActivityCount", "BIGINT", 0, false, HostKind::Int64},
        {"WarningCode", "INTEGER", 0, false, HostKind::Int32},
        {"WarningMessage", "VARCHAR", TEXT, true, HostKind::String},
        {"ColumnMetadata", "VARCHAR", TEXT, true, HostKind::String},
        {"ParameterMetadata", "VARCHAR", TEXT, true, HostKind::String},
    };
    // Fatal on purpose: the loop below indexes want up to FAKE_COLUMN_COUNT, so a larger count
    // would read past its end.
    ASSERT_EQ(std::size(want), FAKE_COLUMN_COUNT);
    for (size_t i = 0; i < FAKE_COLUMN_COUNT; ++i) {
        // Adds the column's name to any failure below, since the expressions alone show only i.
        SCOPED_TRACE(want[i].sName);
        EXPECT_EQ(s_asFakeColumnNames[i], want[i].sName);
        EXPECT_EQ(s_asFakeColumnTypeNames[i], want[i].sTypeName);
        EXPECT_EQ(s_anFakeColumnLengths[i], want[i].nLength);
        EXPECT_EQ(s_anFakeColumnHasVarLen[i], want[i].bVarLen);
        EXPECT_EQ(s_atFakeColumnScanTypes[i], want[i].kind);
    }
}
