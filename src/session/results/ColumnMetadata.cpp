#include "session/results/ColumnMetadata.h"

#include "base/Format.h"
#include "base/JsonWriter.h"
#include "wire/CookedTypes.h"

namespace norvex {

uint16_t cookedDataType(uint16_t uRawDataType) {
    const uint16_t u = uRawDataType >= 900 ? uint16_t(uRawDataType - 500) : uRawDataType;
    return uint16_t(u & ~uint16_t(3));
}

bool isInParam(uint16_t uRawDataType) { return uRawDataType >= 900 && (uRawDataType & 3) == 0; }

uint64_t byteCountFromDecimalPrecision(uint8_t uPrecision) {
    if (uPrecision <= 2) return 1;
    if (uPrecision <= 4) return 2;
    if (uPrecision <= 9) return 4;
    if (uPrecision <= 18) return 8;
    return 16;
}

HostKind outboundType(bool bNorvexValues, uint16_t uCookedDataType) {
    if (bNorvexValues) return T_NorvexValue;
    if (valueClass(uCookedDataType) == ValueClass::Bytes) return T_byteSlice;
    switch (uCookedDataType) {
        case T_FLOAT:
            return T_float64;
        case T_INTEGER:
            return T_int32;
        case T_SMALLINT:
            return T_int16;
        case T_BIGINT:
            return T_int64;
        case T_BYTEINT:
            return T_int8;
        default:
            return T_string;
    }
}

namespace {

// Calls f(key, value) for each field that has a JSON key, in field order.
template <class F>
void forEachJsonField(const columnMetadata& c, F&& f) {
    f("RawDataType", uint64_t(c.M_uRawDataType));
    f("CookedDataType", uint64_t(c.M_uCookedDataType));
    f("Nullable", c.M_bNullable);
    f("TypeName", std::string_view(c.M_sTypeName));
    f("Name", std::string_view(c.M_sName));
    f("Title", std::string_view(c.M_sTitle));
    f("Format", std::string_view(c.M_sFormat));
    f("ByteCount", c.M_uByteCount);
    f("Precision", uint64_t(c.M_uPrecision));
    f("Scale", uint64_t(c.M_uScale));
    f("ServerCharsetCode", uint64_t(c.M_uServerCharsetCode));
    f("CaseSensitive", c.M_bCaseSensitive);
    f("DatabaseName", std::string_view(c.M_sDatabaseName));
    f("ObjectName", std::string_view(c.M_sObjectName));
    f("Position", uint64_t(c.M_uPosition));
    f("AsClauseName", std::string_view(c.M_sAsClauseName));
    f("DefaultValue", std::string_view(c.M_sDefaultValue));
    f("IdentityColumn", c.M_bIdentityColumn);
    f("DefinitelyWritable", c.M_bDefinitelyWritable);
    f("MayBeNull", c.M_bMayBeNull);
    f("Searchable", c.M_bSearchable);
    f("Writable", c.M_bWritable);
    f("UDTKind", uint64_t(c.M_uUDTKind));
    f("UDTName", std::string_view(c.M_sUDTName));
    f("DataTypeMiscInfo", std::string_view(c.M_sDataTypeMiscInfo));
    f("IntervalDigits", uint64_t(c.M_uIntervalDigits));
    f("MaxCharacterCount", c.M_uMaxCharacterCount);
    f("Signed", c.M_bSigned);
    f("KeyColumn", c.M_bKeyColumn);
    f("Unique", c.M_bUnique);
    f("Expression", c.M_bExpression);
    f("Sortable", c.M_bSortable);
    f("SPParameterDirection", uint64_t(c.M_uSPParameterDirection));
    f("ServerDataType", uint64_t(c.M_uServerDataType));
}

// Writes "key" + separator + value for each field: the JSON form (quoted keys
// and texts, commas) or the DEBUG form (bare keys and texts, blanks).
struct FieldWriter {
    std::string& s;
    bool bJson;
    bool bFirst = true;
    void sep(std::string_view sKey) {
        if (!bFirst) s += bJson ? ',' : ' ';
        bFirst = false;
        if (bJson) s += '"';
        s += sKey;
        s += bJson ? "\":" : ":";
    }
    void operator()(std::string_view sKey, uint64_t u) {
        sep(sKey);
        s += std::to_string(u);
    }
    void operator()(std::string_view sKey, bool b) {
        sep(sKey);
        s += b ? "true" : "false";
    }
    void operator()(std::string_view sKey, std::string_view sValue) {
        sep(sKey);
        s += bJson ? jsonQuote(sValue) : std::string(sValue);
    }
};

}  // namespace

std::string marshalColumnMetadata(std::span<const columnMetadata> aColumns) {
    if (aColumns.empty()) return "null";
    std::string s = "[";
    for (size_t i = 0; i < aColumns.size(); ++i) {
        if (i > 0) s += ',';
        s += '{';
        forEachJsonField(aColumns[i], FieldWriter{s, true});
        s += '}';
    }
    s += ']';
    return s;
}

std::string columnMetadataText(const columnMetadata& c) {
    std::string s =
        Sprintf("{hasPrecScale:%v hasVarLength:%v ", c.m_bHasPrecScale, c.m_bHasVarLength);
    forEachJsonField(c, FieldWriter{s, false});
    s += '}';
    return s;
}

}  // namespace norvex
