// What the server tells of one result column or parameter marker, the rules
// that turn raw type codes into cooked codes and host scan types, and the
// JSON form of a list of columns that synthesised result sets carry.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "session/values/HostValue.h"

namespace norvex {

// One result column or parameter. Parsers start from this all-zero record and
// set only what their parcel carries.
struct columnMetadata {
    bool m_bHasPrecScale = false;  // set only from StatementInfo
    bool m_bHasVarLength = false;
    uint16_t M_uRawDataType = 0;
    uint16_t M_uCookedDataType = 0;
    bool M_bNullable = false;
    std::string M_sTypeName;
    std::string M_sName;
    std::string M_sTitle;
    std::string M_sFormat;
    uint64_t M_uByteCount = 0;
    uint8_t M_uPrecision = 0;
    uint8_t M_uScale = 0;
    uint8_t M_uServerCharsetCode = 0;
    bool M_bCaseSensitive = false;
    std::string M_sDatabaseName;
    std::string M_sObjectName;
    uint16_t M_uPosition = 0;
    std::string M_sAsClauseName;
    std::string M_sDefaultValue;
    bool M_bIdentityColumn = false;
    bool M_bDefinitelyWritable = false;
    bool M_bMayBeNull = false;
    bool M_bSearchable = false;
    bool M_bWritable = false;
    uint16_t M_uUDTKind = 0;
    std::string M_sUDTName;
    std::string M_sDataTypeMiscInfo;
    uint16_t M_uIntervalDigits = 0;
    uint64_t M_uMaxCharacterCount = 0;
    bool M_bSigned = false;
    bool M_bKeyColumn = false;
    bool M_bUnique = false;
    bool M_bExpression = false;
    bool M_bSortable = false;
    uint8_t M_uSPParameterDirection = 0;
    uint16_t M_uServerDataType = 0;

    bool operator==(const columnMetadata&) const = default;
};

// The host type in which a column's values reach callers.
inline constexpr HostKind T_NorvexValue = HostKind::Value;
inline constexpr HostKind T_byteSlice = HostKind::Bytes;
inline constexpr HostKind T_float64 = HostKind::Double;
inline constexpr HostKind T_int8 = HostKind::Int8;
inline constexpr HostKind T_int16 = HostKind::Int16;
inline constexpr HostKind T_int32 = HostKind::Int32;
inline constexpr HostKind T_int64 = HostKind::Int64;
inline constexpr HostKind T_string = HostKind::String;

// Raw codes of 900 and above lose 500, then the two lowest bits are cleared.
uint16_t cookedDataType(uint16_t uRawDataType);
// A raw code of 900 or above whose two lowest bits are both clear.
bool isInParam(uint16_t uRawDataType);
// 1, 2, 4, 8 or 16 bytes for precisions up to 2, 4, 9, 18 and above.
uint64_t byteCountFromDecimalPrecision(uint8_t uPrecision);
// T_NorvexValue for every column when typed values are handed out, else by
// cooked code (bytes, double, the four integer widths, or text).
HostKind outboundType(bool bNorvexValues, uint16_t uCookedDataType);

// The JSON text of a list of columns: an array of objects with the 34 keys in
// field order and no white space; "null" for an empty list.
std::string marshalColumnMetadata(std::span<const columnMetadata> aColumns);

// "{RawDataType:449 CookedDataType:448 ...}" with every field, for DEBUG lines.
std::string columnMetadataText(const columnMetadata& c);

}  // namespace norvex
