// Writing rows and column metadata in the tagged format.
#include <bit>
#include <charconv>

#include "foundation/Log.h"
#include "native/TaggedValue.h"

namespace norvex {

namespace {

void appendUint(std::vector<uint8_t>& paby, uint64_t u, size_t nBytes, bool bLittleEndian) {
    uint8_t buf[8];
    for (size_t i = 0; i < nBytes; ++i) {
        const size_t nShift = 8 * (bLittleEndian ? i : nBytes - 1 - i);
        buf[i] = uint8_t(u >> nShift);
    }
    paby.insert(paby.end(), buf, buf + nBytes);
}

void appendCounted(std::vector<uint8_t>& paby, uint8_t uTag, std::span<const uint8_t> aby,
                   bool bLittleEndian) {
    paby.push_back(uTag);
    appendUint(paby, aby.size(), 8, bLittleEndian);
    paby.insert(paby.end(), aby.begin(), aby.end());
}

void appendCounted(std::vector<uint8_t>& paby, uint8_t uTag, std::string_view s,
                   bool bLittleEndian) {
    appendCounted(paby, uTag,
                  std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()),
                  bLittleEndian);
}

// The tag of a text by the cooked type of the typed value it came from
// (0: it was not typed).
uint8_t textTag(uint16_t uCookedDataType) {
    switch (uCookedDataType) {
        case T_DECIMAL:
        case T_NUMBER:
            return TAG_NUMBER;
        case T_DATE_ANSI:
        case T_DATE_INTEGER:
            return TAG_DATE;
        case T_TIME:
            return TAG_TIME;
        case T_TIMESTAMP:
            return TAG_TIMESTAMP;
        case T_TIME_WITH_TIME_ZONE:
            return TAG_TIME_WITH_TIME_ZONE;
        case T_TIMESTAMP_WITH_TIME_ZONE:
            return TAG_TIMESTAMP_WITH_TIME_ZONE;
        default:
            return TAG_STRING;
    }
}

void debugLine(std::string_view s) { logMsg(LOG_PRODUCT_NATIVE, "DEBUG", s, NORVEX_HERE); }

// Appends one host value; uCookedDataType is that of the typed value it came
// from, or 0.
void appendHostValue(std::vector<uint8_t>& paby, const HostValue& v, uint16_t uCookedDataType,
                     size_t nColumn, size_t nColumnCount, bool bDebugLog, bool bLittleEndian) {
    switch (v.kind()) {
        case HostKind::Null:
            paby.push_back(TAG_NULL);
            break;
        case HostKind::String:
            appendCounted(paby, textTag(uCookedDataType), v.text(), bLittleEndian);
            break;
        case HostKind::Int8:
            paby.push_back(TAG_INT);
            appendUint(paby, uint32_t(int32_t(v.int8())), 4, bLittleEndian);
            break;
        case HostKind::Int16:
            paby.push_back(TAG_INT);
            appendUint(paby, uint32_t(int32_t(v.int16())), 4, bLittleEndian);
            break;
        case HostKind::Int32:
            paby.push_back(TAG_INT);
            appendUint(paby, uint32_t(v.int32()), 4, bLittleEndian);
            break;
        case HostKind::Int64:
            serializeLong(paby, v.int64(), bLittleEndian);
            break;
        case HostKind::Double:
            paby.push_back(TAG_DOUBLE);
            appendUint(paby, std::bit_cast<uint64_t>(v.float64()), 8, bLittleEndian);
            break;
        case HostKind::Bytes:
            appendCounted(paby, TAG_BYTES, v.bytes().span(), bLittleEndian);
            break;
        default:
            paby.push_back(TAG_NULL);
            if (bDebugLog) {
                debugLine(Sprintf(
                    "serializeRow column %v of %v serialize null for unknown type %v value %v\n",
                    nColumn, nColumnCount, v.kindName(), FmtArg::text(v.toString())));
            }
            break;
    }
}

}  // namespace

void serializeLongAsStr(std::vector<uint8_t>& paby, int64_t n) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, n);
    appendCounted(paby, TAG_LONG, std::string_view(buf, size_t(r.ptr - buf)), true);
}

void serializeLong(std::vector<uint8_t>& paby, int64_t n, bool bLittleEndian) {
    if (bLittleEndian) {
        serializeLongAsStr(paby, n);
        return;
    }
    paby.push_back(TAG_LONG);
    appendUint(paby, uint64_t(n), 8, false);
}

void serializeRow(std::vector<uint8_t>& paby, size_t nColumnCount,
                  std::span<const HostValue> aoColumnValues, bool bDebugLog, bool bLittleEndian) {
    const size_t nCount = std::min(nColumnCount, aoColumnValues.size());
    for (size_t i = 0; i < nCount; ++i) {
        const HostValue& v = aoColumnValues[i];
        const size_t nColumn = i + 1;
        if (bDebugLog) {
            debugLine(Sprintf("serializeRow column %v of %v type %v value %v\n", nColumn,
                              nColumnCount, v.kindName(), FmtArg::text(v.toString())));
        }
        if (v.kind() != HostKind::Value) {
            appendHostValue(paby, v, 0, nColumn, nColumnCount, bDebugLog, bLittleEndian);
            continue;
        }
        const NorvexValue& nv = v.value();
        // Text kept as the value's own bytes goes out without a copy.
        if (const SharedBytes* pText = nv.textBytes(); pText && !bDebugLog) {
            appendCounted(paby, textTag(nv.m_uCookedDataType), pText->span(), bLittleEndian);
            continue;
        }
        const HostValue host = nv.AsHostType();
        if (bDebugLog) {
            debugLine(Sprintf("serializeRow column %v of %v changed to type %v value %v\n", nColumn,
                              nColumnCount, host.kindName(), FmtArg::text(host.toString())));
        }
        appendHostValue(paby, host, nv.m_uCookedDataType, nColumn, nColumnCount, bDebugLog,
                        bLittleEndian);
    }
    paby.push_back(TAG_END);
}

std::string typeCode(std::string_view sDatabaseTypeName, HostKind scanType) {
    HostKind kind = scanType;
    if (scanType == HostKind::Value) {
        const std::string_view s = sDatabaseTypeName;
        if (s == "DATE") return "u";
        if (s == "TIME") return "v";
        if (s == "TIME WITH TIME ZONE") return "w";
        if (s == "TIMESTAMP") return "x";
        if (s == "TIMESTAMP WITH TIME ZONE") return "y";
        if (s == "NUMBER" || s == "DECIMAL") return "m";
        if (s == "BLOB" || s == "BYTE" || s == "VARBYTE" || s == "LONG VARBYTE" ||
            s == "LOCATOR(BLOB)" || s == "LOCATOR(CLOB)" || s == "LOCATOR(JSON)" ||
            s == "LOCATOR(XML)" || s == "DATASET STORAGE FORMAT CSV" ||
            s == "DATASET STORAGE FORMAT AVRO") {
            kind = HostKind::Bytes;
        } else if (s == "FLOAT") {
            kind = HostKind::Double;
        } else if (s == "BYTEINT") {
            kind = HostKind::Int8;
        } else if (s == "SMALLINT") {
            kind = HostKind::Int16;
        } else if (s == "INTEGER") {
            kind = HostKind::Int32;
        } else if (s == "BIGINT") {
            kind = HostKind::Int64;
        } else {
            kind = HostKind::String;
        }
    }
    switch (kind) {
        case HostKind::Bytes:
            return "b";
        case HostKind::Double:
            return "d";
        case HostKind::Int8:
        case HostKind::Int16:
        case HostKind::Int32:
            return "i";
        case HostKind::Int64:
            return "l";
        default:
            return "s";
    }
}

void serializeColumnMetadata(std::vector<uint8_t>& paby, std::span<const TaggedColumn> aColumns) {
    for (const TaggedColumn& c : aColumns) {
        appendCounted(paby, TAG_STRING, c.sName, false);
        appendCounted(paby, TAG_STRING, c.sDatabaseTypeName, false);
        appendCounted(paby, TAG_STRING, typeCode(c.sDatabaseTypeName, c.scanType), false);
        serializeLong(paby, c.nLength, false);
        if (c.bPrecisionScale) {
            serializeLong(paby, c.nPrecision, false);
            serializeLong(paby, c.nScale, false);
        } else {
            paby.push_back(TAG_NULL);
            paby.push_back(TAG_NULL);
        }
        paby.push_back(c.bNullable ? TAG_TRUE : TAG_FALSE);
    }
    paby.push_back(TAG_END);
}

}  // namespace norvex
