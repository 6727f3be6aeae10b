/*
 * Answers questions about type codes and activity types from tables prepared in advance. TYPE_ROWS
 * is the single source for types: at compile time it is spread over two arrays indexed by
 * cookedTypeSlot, one with the type facts that dataTypeInfo reads and one with the value classes
 * that valueClass reads. Codes without a row read as unknown and Converted. Activity types work
 * the same way on a smaller scale: inclusive ranges are expanded into a bit set that
 * messagesResultSet tests.
 */
#include "wire/CookedTypes.h"

#include <algorithm>
#include <array>
#include <bitset>

namespace norvex {

namespace {

constexpr DataTypeInfo UNKNOWN_TYPE{0, false, false, false, "unknown"};

struct TypeRow {
    uint16_t uCode;
    DataTypeInfo info;
    // Rows that leave this out, such as T_INTEGER and T_VARGRAPHIC, are Converted.
    ValueClass valueClass = ValueClass::Converted;
};

// The prefix size and the variable-length flag are independent facts, so neither may be inferred
// from the other: T_STRUCT is variable with no prefix, and T_PERIOD_TIMESTAMP has a 2-byte prefix
// without being marked variable. Row order does not matter as long as each code appears once; for
// a repeated code the later row would win.
constexpr TypeRow TYPE_ROWS[] = {
    {T_BLOB_AS_INLINE, {8, true, false, false, "BLOB"}, ValueClass::Bytes},
    {T_BLOB_AS_DEFERRED, {0, false, false, true, "BLOB"}},
    {T_BLOB_AS_LOCATOR, {2, true, false, true, "LOCATOR(BLOB)"}, ValueClass::Bytes},
    {T_BLOB_AS_DEFERRED_BY_NAME, {0, true, false, false, "BLOB"}},
    {T_CLOB_AS_INLINE, {8, true, false, false, "CLOB"}, ValueClass::Text},
    {T_CLOB_AS_DEFERRED, {0, false, false, true, "CLOB"}},
    {T_CLOB_AS_LOCATOR, {2, true, false, true, "LOCATOR(CLOB)"}, ValueClass::Bytes},
    {T_CLOB_AS_DEFERRED_BY_NAME, {0, true, false, false, "CLOB"}},
    {T_STRUCT, {0, true, false, false, "STRUCT"}},
    {T_VARCHAR, {2, true, false, true, "VARCHAR"}, ValueClass::Text},
    {T_CHAR, {0, false, false, true, "CHAR"}, ValueClass::Text},
    {T_LONG_VARCHAR, {2, true, false, true, "LONG VARCHAR"}, ValueClass::Text},
    {T_VARGRAPHIC, {2, true, false, false, "VARGRAPHIC"}},
    {T_GRAPHIC, {0, false, false, false, "GRAPHIC"}},
    {T_LONG_VARGRAPHIC, {2, true, false, false, "LONG VARGRAPHIC"}},
    {T_FLOAT, {0, false, false, true, "FLOAT"}},
    {T_DECIMAL, {0, false, true, true, "DECIMAL"}},
    {T_INTEGER, {0, false, false, true, "INTEGER"}},
    {T_SMALLINT, {0, false, false, true, "SMALLINT"}},
    {T_ARRAY_1D, {2, true, false, false, "ARRAY"}},
    {T_ARRAY_ND, {2, true, false, false, "ARRAY"}},
    {T_DATASET_AVRO, {2, true, false, false, "DATASET STORAGE FORMAT AVRO"}},
    {T_DATASET_CSV, {2, true, false, false, "DATASET STORAGE FORMAT CSV"}},
    {T_BIGINT, {0, false, false, true, "BIGINT"}},
    {T_NUMBER, {1, true, true, true, "NUMBER"}},
    {T_VARBYTE, {2, true, false, true, "VARBYTE"}, ValueClass::Bytes},
    {T_BYTE, {0, false, false, true, "BYTE"}, ValueClass::Bytes},
    {T_LONG_VARBYTE, {2, true, false, true, "LONG VARBYTE"}, ValueClass::Bytes},
    {T_DATE_ANSI, {0, false, false, true, "DATE"}, ValueClass::Text},
    {T_DATE_INTEGER, {0, false, false, true, "DATE"}},
    {T_BYTEINT, {0, false, false, true, "BYTEINT"}},
    {T_TIME, {0, false, true, true, "TIME"}, ValueClass::Text},
    {T_TIMESTAMP, {0, false, true, true, "TIMESTAMP"}, ValueClass::Text},
    {T_TIME_WITH_TIME_ZONE, {0, false, true, true, "TIME WITH TIME ZONE"}, ValueClass::Text},
    {T_TIMESTAMP_WITH_TIME_ZONE,
     {0, false, true, true, "TIMESTAMP WITH TIME ZONE"},
     ValueClass::Text},
    {T_INTERVAL_YEAR, {0, false, false, true, "INTERVAL YEAR"}, ValueClass::Text},
    {T_INTERVAL_YEAR_TO_MONTH, {0, false, false, true, "INTERVAL YEAR TO MONTH"}, ValueClass::Text},
    {T_INTERVAL_MONTH, {0, false, false, true, "INTERVAL MONTH"}, ValueClass::Text},
    {T_INTERVAL_DAY, {0, false, false, true, "INTERVAL DAY"}, ValueClass::Text},
    {T_INTERVAL_DAY_TO_HOUR, {0, false, false, true, "INTERVAL DAY TO HOUR"}, ValueClass::Text},
    {T_INTERVAL_DAY_TO_MINUTE, {0, false, false, true, "INTERVAL DAY TO MINUTE"}, ValueClass::Text},
    {T_INTERVAL_DAY_TO_SECOND, {0, false, true, true, "INTERVAL DAY TO SECOND"}, ValueClass::Text},
    {T_INTERVAL_HOUR, {0, false, false, true, "INTERVAL HOUR"}, ValueClass::Text},
    {T_INTERVAL_HOUR_TO_MINUTE,
     {0, false, false, true, "INTERVAL HOUR TO MINUTE"},
     ValueClass::Text},
    {T_INTERVAL_HOUR_TO_SECOND,
     {0, false, true, true, "INTERVAL HOUR TO SECOND"},
     ValueClass::Text},
    {T_INTERVAL_MINUTE, {0, false, false, true, "INTERVAL MINUTE"}, ValueClass::Text},
    {T_INTERVAL_MINUTE_TO_SECOND,
     {0, false, true, true, "INTERVAL MINUTE TO SECOND"},
     ValueClass::Text},
    {T_INTERVAL_SECOND, {0, false, true, true, "INTERVAL SECOND"}, ValueClass::Text},
    {T_PERIOD_DATE, {0, false, false, true, "PERIOD(DATE)"}},
    {T_PERIOD_TIME, {0, false, true, true, "PERIOD(TIME)"}},
    {T_PERIOD_TIME_WITH_TIME_ZONE, {0, false, true, true, "PERIOD(TIME WITH TIME ZONE)"}},
    {T_PERIOD_TIMESTAMP, {2, false, true, true, "PERIOD(TIMESTAMP)"}},
    {T_PERIOD_TIMESTAMP_WITH_TIME_ZONE, {2, false, true, true, "PERIOD(TIMESTAMP WITH TIME ZONE)"}},
    {T_XML, {8, true, false, true, "XML"}, ValueClass::Text},
    {T_XML_AS_DEFERRED, {0, true, false, true, "XML"}},
    {T_XML_AS_LOCATOR, {2, true, false, true, "LOCATOR(XML)"}, ValueClass::Bytes},
    {T_JSON, {8, true, false, true, "JSON"}, ValueClass::Text},
    {T_JSON_AS_LOCATOR, {2, true, false, true, "LOCATOR(JSON)"}, ValueClass::Bytes},
    {T_JSON_AS_DEFERRED, {0, false, false, true, "JSON"}},
};
// Adding or removing a row means changing this number too.
static_assert(std::size(TYPE_ROWS) == 59);
// Stops the build if a code is outside 400 to 888 or not a multiple of 4. Such a row would land in
// the shared last slot and replace the answer for all unknown codes.
static_assert(std::ranges::all_of(TYPE_ROWS, [](const TypeRow& row) {
    return cookedTypeSlot(row.uCode) < TYPE_SLOTS;
}));

// With TYPE_SLOTS at 123 the array has 124 entries, and index 123 stands for every code without a
// slot of its own. T_VARCHAR, 448, goes to (448 - 400) / 4 = 12, while 449 goes to 123.
constexpr std::array<DataTypeInfo, TYPE_SLOTS + 1> makeTypeSlots() {
    std::array<DataTypeInfo, TYPE_SLOTS + 1> a{};
    for (auto& info : a) {
        // Filling comes first so that gaps in the code range, such as 432 in slot 8, still read as
        // unknown after the rows are copied in.
        info = UNKNOWN_TYPE;
    }
    for (const auto& row : TYPE_ROWS) {
        a[cookedTypeSlot(row.uCode)] = row.info;
    }
    return a;
}

constexpr std::array<ValueClass, TYPE_SLOTS + 1> makeValueClassSlots() {
    std::array<ValueClass, TYPE_SLOTS + 1> a{};
    for (auto& c : a) c = ValueClass::Converted;
    for (const auto& row : TYPE_ROWS) a[cookedTypeSlot(row.uCode)] = row.valueClass;
    return a;
}

constexpr std::array<ValueClass, TYPE_SLOTS + 1> VALUE_CLASS_SLOTS = makeValueClassSlots();

// Activity types whose result set holds message rows, as inclusive ranges.
constexpr std::pair<uint16_t, uint16_t> MESSAGE_ROW_ACTIVITIES[] = {
    {6, 19},    {23, 24},   {34, 35},   {46, 46},   {97, 101},  {103, 104}, {106, 107}, {114, 115},
    {118, 120}, {122, 126}, {130, 130}, {134, 151}, {154, 154}, {164, 164}, {169, 172}, {177, 183},
    {186, 194}, {216, 221}, {231, 231}, {233, 233}, {237, 238}, {242, 244},
};

// The pair {6, 19} sets 14 bits, both ends included. Range ends must stay below 256, because
// bitset::set throws std::out_of_range beyond that, here during start-up.
std::bitset<256> makeMessageRowSet() {
    std::bitset<256> set;
    for (const auto& [uFirst, uLast] : MESSAGE_ROW_ACTIVITIES) {
        for (unsigned u = uFirst; u <= uLast; ++u) {
            set.set(u);
        }
    }
    return set;
}

// Filled by a run-time function, unlike the type tables, so lookups belong after static
// initialisation. It is const from then on, and threads can read it without a lock.
const std::bitset<256> g_setMessageRowActivities = makeMessageRowSet();

}  // namespace

// The extern declaration in the header gives this table external linkage; a constexpr variable at
// namespace scope would otherwise be local to this file.
constexpr std::array<DataTypeInfo, TYPE_SLOTS + 1> TYPE_SLOTS_TABLE = makeTypeSlots();

// Expects the code without its nullable bit: 448 gives Text, but 449 gives Converted.
ValueClass valueClass(uint16_t uCookedDataType) {
    return VALUE_CLASS_SLOTS[cookedTypeSlot(uCookedDataType)];
}

bool messagesResultSet(uint16_t uActivityType) {
    // The range test has to come first, since bitset::test throws for an index of 256 or more; an
    // activity type of 300 simply gives false.
    return uActivityType < 256 && g_setMessageRowActivities.test(uActivityType);
}

}  // namespace norvex
