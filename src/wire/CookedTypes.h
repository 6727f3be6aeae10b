// Cooked data types: what the driver needs to know about a column's or a
// parameter's type code, and which statements answer with message rows.
//
// A cooked code is the server's raw type code without its nullable bit (the
// nullable variant of a code is the code plus one). Codes not in the table,
// nullable raw codes included, read as "unknown" with no length prefix.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace norvex {

// Cooked data type codes.
inline constexpr uint16_t T_BLOB_AS_INLINE = 400;
inline constexpr uint16_t T_BLOB_AS_DEFERRED = 404;
inline constexpr uint16_t T_BLOB_AS_LOCATOR = 408;
inline constexpr uint16_t T_BLOB_AS_DEFERRED_BY_NAME = 412;
inline constexpr uint16_t T_CLOB_AS_INLINE = 416;
inline constexpr uint16_t T_CLOB_AS_DEFERRED = 420;
inline constexpr uint16_t T_CLOB_AS_LOCATOR = 424;
inline constexpr uint16_t T_CLOB_AS_DEFERRED_BY_NAME = 428;
inline constexpr uint16_t T_STRUCT = 440;
inline constexpr uint16_t T_VARCHAR = 448;
inline constexpr uint16_t T_CHAR = 452;
inline constexpr uint16_t T_LONG_VARCHAR = 456;
inline constexpr uint16_t T_VARGRAPHIC = 464;
inline constexpr uint16_t T_GRAPHIC = 468;
inline constexpr uint16_t T_LONG_VARGRAPHIC = 472;
inline constexpr uint16_t T_FLOAT = 480;
inline constexpr uint16_t T_DECIMAL = 484;
inline constexpr uint16_t T_INTEGER = 496;
inline constexpr uint16_t T_SMALLINT = 500;
inline constexpr uint16_t T_ARRAY_1D = 504;
inline constexpr uint16_t T_ARRAY_ND = 508;
inline constexpr uint16_t T_DATASET_AVRO = 512;
inline constexpr uint16_t T_DATASET_CSV = 516;
inline constexpr uint16_t T_BIGINT = 600;
inline constexpr uint16_t T_NUMBER = 604;
inline constexpr uint16_t T_VARBYTE = 688;
inline constexpr uint16_t T_BYTE = 692;
inline constexpr uint16_t T_LONG_VARBYTE = 696;
inline constexpr uint16_t T_DATE_ANSI = 748;
inline constexpr uint16_t T_DATE_INTEGER = 752;
inline constexpr uint16_t T_BYTEINT = 756;
inline constexpr uint16_t T_TIME = 760;
inline constexpr uint16_t T_TIMESTAMP = 764;
inline constexpr uint16_t T_TIME_WITH_TIME_ZONE = 768;
inline constexpr uint16_t T_TIMESTAMP_WITH_TIME_ZONE = 772;
inline constexpr uint16_t T_INTERVAL_YEAR = 776;
inline constexpr uint16_t T_INTERVAL_YEAR_TO_MONTH = 780;
inline constexpr uint16_t T_INTERVAL_MONTH = 784;
inline constexpr uint16_t T_INTERVAL_DAY = 788;
inline constexpr uint16_t T_INTERVAL_DAY_TO_HOUR = 792;
inline constexpr uint16_t T_INTERVAL_DAY_TO_MINUTE = 796;
inline constexpr uint16_t T_INTERVAL_DAY_TO_SECOND = 800;
inline constexpr uint16_t T_INTERVAL_HOUR = 804;
inline constexpr uint16_t T_INTERVAL_HOUR_TO_MINUTE = 808;
inline constexpr uint16_t T_INTERVAL_HOUR_TO_SECOND = 812;
inline constexpr uint16_t T_INTERVAL_MINUTE = 816;
inline constexpr uint16_t T_INTERVAL_MINUTE_TO_SECOND = 820;
inline constexpr uint16_t T_INTERVAL_SECOND = 824;
inline constexpr uint16_t T_PERIOD_DATE = 832;
inline constexpr uint16_t T_PERIOD_TIME = 836;
inline constexpr uint16_t T_PERIOD_TIME_WITH_TIME_ZONE = 840;
inline constexpr uint16_t T_PERIOD_TIMESTAMP = 844;
inline constexpr uint16_t T_PERIOD_TIMESTAMP_WITH_TIME_ZONE = 848;
inline constexpr uint16_t T_XML = 852;
inline constexpr uint16_t T_XML_AS_DEFERRED = 856;
inline constexpr uint16_t T_XML_AS_LOCATOR = 860;
inline constexpr uint16_t T_JSON = 880;
inline constexpr uint16_t T_JSON_AS_LOCATOR = 884;
inline constexpr uint16_t T_JSON_AS_DEFERRED = 888;

// The facts of one cooked code. sTypeName points to a constant text.
struct DataTypeInfo {
    int nLengthPrefixSize;  // bytes of the unsigned length before a value: 0, 1, 2 or 8
    bool bVariableLength;
    bool bPrecisionAndScale;
    bool bCanBeBound;
    std::string_view sTypeName;

    bool operator==(const DataTypeInfo&) const = default;
};

// The type tables' slots: the codes 400, 404, ... 888 in turn, then one for
// every other code.
inline constexpr size_t TYPE_SLOTS = (888 - 400) / 4 + 1;
constexpr size_t cookedTypeSlot(uint16_t uCookedDataType) {
    const unsigned uOffset = unsigned(uCookedDataType) - 400u;  // wraps below 400
    return uOffset > 888 - 400 || uOffset % 4 != 0 ? TYPE_SLOTS : uOffset / 4;
}
extern const std::array<DataTypeInfo, TYPE_SLOTS + 1> TYPE_SLOTS_TABLE;

// The table row of uCookedDataType; (0, no, no, no, "unknown") for any other value.
inline const DataTypeInfo& dataTypeInfo(uint16_t uCookedDataType) {
    return TYPE_SLOTS_TABLE[cookedTypeSlot(uCookedDataType)];
}

// How a value of a cooked type reaches a host: Text, its bytes are its text
// (the character types, ANSI DATE, the character-form times, the intervals);
// Bytes, its bytes as they are (BYTE, VARBYTE, inline BLOB, the locators);
// Converted, anything else (numbers, integer DATE, periods, deferred forms,
// unknown codes).
enum class ValueClass : uint8_t { Converted, Text, Bytes };
ValueClass valueClass(uint16_t uCookedDataType);
inline std::string dataTypeName(uint16_t uCookedDataType) {
    return std::string(dataTypeInfo(uCookedDataType).sTypeName);
}

// Whether a statement of this activity type answers with message rows
// (data-definition statements) rather than data rows.
bool messagesResultSet(uint16_t uActivityType);

}  // namespace norvex
