// Writing rows and column metadata in the tagged format.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>

#include "base/ByteOrder.h"
#include "base/Log.h"
#include "native/TaggedPut.h"
#include "native/TaggedValue.h"

namespace norvex {

using tagged::appendCounted;
using tagged::appendTagged;
using tagged::textTag;

namespace {

// Turns result rows and column descriptions into tagged bytes appended to the caller's buffer. A
// plain host value goes straight to appendHostValue; a typed value first tries its own text bytes,
// then appendTypedDirect, and is converted with AsHostType only when both decline. 64-bit integers
// from rows and metadata alike pass through serializeLong, which alone picks between binary and
// decimal text. The functions share no state but the buffer, so the order of calls is the order of
// the output.
void debugLine(std::string_view s, SrcPos pos = {__builtin_FILE(), __builtin_LINE()}) {
    logMsg(LOG_PRODUCT_NATIVE, "DEBUG", s, pos);
}

// Appends one host value; uCookedDataType is that of the typed value it came
// from, or 0.
void appendHostValue(TaggedBuffer& paby, const HostValue& v, uint16_t uCookedDataType,
                     size_t nColumn, size_t nColumnCount, bool bDebugLog, bool bLittleEndian) {
    switch (v.kind()) {
        case HostKind::Null:
            paby.push_back(TAG_NULL);
            break;
        case HostKind::String:
            // The text alone cannot tell a date or decimal from other text, so the type code
            // passed in picks the tag.
            appendCounted(paby, textTag(uCookedDataType), v.text(), bLittleEndian);
            break;
        case HostKind::Int8:
            // Widened with its sign: -2 goes out as 0xFFFFFFFE, so a reader of the 32-bit payload
            // gets -2 back.
            appendTagged(paby, TAG_INT, uint32_t(int32_t(v.int8())), 4, bLittleEndian);
            break;
        case HostKind::Int16:
            appendTagged(paby, TAG_INT, uint32_t(int32_t(v.int16())), 4, bLittleEndian);
            break;
        case HostKind::Int32:
            appendTagged(paby, TAG_INT, uint32_t(v.int32()), 4, bLittleEndian);
            break;
        case HostKind::Int64:
            serializeLong(paby, v.int64(), bLittleEndian);
            break;
        case HostKind::Double:
            appendTagged(paby, TAG_DOUBLE, std::bit_cast<uint64_t>(v.float64()), 8, bLittleEndian);
            break;
        case HostKind::Bytes:
            appendCounted(paby, TAG_BYTES, v.bytes().span(), bLittleEndian);
            break;
        default:
            // Kinds without a case above, HostKind::Value included, still take up one cell;
            // leaving it out would shift the later columns of the row.
            paby.push_back(TAG_NULL);
            if (bDebugLog) {
                debugLine(Sprintf(
                    "serializeRow column %v of %v serialize null for unknown type %v value %v\n",
                    nColumn, nColumnCount, v.kindName(), FmtArg::text(v.toString())));
            }
            break;
    }
}

// Writes the host value of a typed value straight from its bytes for the
// types whose host value is a number or bytes; false for the others. Gives
// the same bytes as going through AsHostType, without building the value.
bool appendTypedDirect(TaggedBuffer& paby, const NorvexValue& nv, bool bLittleEndian) {
    // A return of true means exactly one cell was appended, false that nothing was, so the caller
    // can fall back without writing the cell twice. Absence is tested before the type and the
    // bytes, so a null of any type becomes 'N'.
    if (!nv.m_bPresent) {
        paby.push_back(TAG_NULL);
        return true;
    }
    const SharedBytes& aby = nv.m_abyValue;
    // Byte types have no fixed length, so they are settled before the size checks below. A present
    // but empty value goes out as 'B' with a count of zero, distinct from 'N'.
    if (valueClass(nv.m_uCookedDataType) == ValueClass::Bytes) {
        appendCounted(paby, TAG_BYTES, aby.span(), bLittleEndian);
        return true;
    }
    const uint8_t* p = aby.data();
    switch (nv.m_uCookedDataType) {
        case T_BYTEINT:
            // In this switch the size is checked before p is read and before anything is appended;
            // a value of unexpected length is left to AsHostType.
            if (aby.size() != 1) return false;
            appendTagged(paby, TAG_INT, uint32_t(int32_t(int8_t(p[0]))), 4, bLittleEndian);
            return true;
        case T_SMALLINT:
            if (aby.size() != 2) return false;
            // The value's bytes are big-endian. FF FE reads as 0xFFFE, becomes -2 as int16_t and
            // widens to 0xFFFFFFFE; without the int16_t step it would go out as 65534.
            appendTagged(paby, TAG_INT, uint32_t(int32_t(int16_t(uint16_t(getUint16BE(p))))), 4,
                         bLittleEndian);
            return true;
        case T_INTEGER:
            if (aby.size() != 4) return false;
            appendTagged(paby, TAG_INT, getUint32BE(p), 4, bLittleEndian);
            return true;
        case T_BIGINT:
            if (aby.size() != 8) return false;
            serializeLong(paby, int64_t(getUint64BE(p)), bLittleEndian);
            return true;
        case T_FLOAT:
            if (aby.size() != 8) return false;
            // The bits of the double are passed on as an integer, which matches the bit_cast in
            // appendHostValue.
            appendTagged(paby, TAG_DOUBLE, getUint64BE(p), 8, bLittleEndian);
            return true;
        default:
            return false;
    }
}

}  // namespace

void serializeLongAsStr(TaggedBuffer& paby, int64_t n) {
    // The longest 64-bit value, -9223372036854775808, takes 20 characters, so to_chars has room
    // for every n. It writes no terminator; the length comes from r.ptr.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, n);
    // The count is little-endian whoever calls, since only that family uses the text form: -42
    // becomes 'L', a count of 3 and the characters -42.
    appendCounted(paby, TAG_LONG, std::string_view(buf, size_t(r.ptr - buf)), true);
}

void serializeLong(TaggedBuffer& paby, int64_t n, bool bLittleEndian) {
    if (bLittleEndian) {
        serializeLongAsStr(paby, n);
        return;
    }
    // Both forms start with 'L', so a reader must know the byte order beforehand to tell which
    // payload follows. Here -1 is eight FF bytes.
    appendTagged(paby, TAG_LONG, uint64_t(n), 8, false);
}

// Takes the same branches in the same order as the loop in serializeRow; a change to one must be
// made in the other, or the same value would get different bytes. The column numbers 1, 1 serve
// only the log text, which is off here.
void serializeColumnValue(TaggedBuffer& paby, const HostValue& v, bool bLittleEndian) {
    if (v.kind() != HostKind::Value) {
        appendHostValue(paby, v, 0, 1, 1, false, bLittleEndian);
        return;
    }
    const NorvexValue& nv = v.value();
    if (const SharedBytes* pText = nv.textBytes()) {
        appendCounted(paby, textTag(nv.m_uCookedDataType), pText->span(), bLittleEndian);
        return;
    }
    if (appendTypedDirect(paby, nv, bLittleEndian)) return;
    appendHostValue(paby, nv.AsHostType(), nv.m_uCookedDataType, 1, 1, false, bLittleEndian);
}

void debugLogCell(size_t nColumn, size_t nColumnCount, const HostValue& v) {
    debugLine(Sprintf("serializeRow column %v of %v type %v value %v\n", nColumn, nColumnCount,
                      v.kindName(), FmtArg::text(v.toString())));
    // A plain host value goes out as it is, so one line tells all. A typed value is converted here
    // just for the log, even when its bytes are later written without conversion.
    if (v.kind() != HostKind::Value) return;
    const HostValue host = v.value().AsHostType();
    debugLine(Sprintf("serializeRow column %v of %v changed to type %v value %v\n", nColumn,
                      nColumnCount, host.kindName(), FmtArg::text(host.toString())));
}

void serializeRow(TaggedBuffer& paby, size_t nColumnCount,
                  std::span<const HostValue> aoColumnValues, bool bDebugLog, bool bLittleEndian) {
    // With fewer values than nColumnCount the row is not padded: 3 columns and 2 values give two
    // cells and 'Z', while the log lines still say "of 3".
    const size_t nCount = std::min(nColumnCount, aoColumnValues.size());
    for (size_t i = 0; i < nCount; ++i) {
        const HostValue& v = aoColumnValues[i];
        const size_t nColumn = i + 1;
        if (bDebugLog) debugLogCell(nColumn, nColumnCount, v);
        if (v.kind() != HostKind::Value) {
            appendHostValue(paby, v, 0, nColumn, nColumnCount, bDebugLog, bLittleEndian);
            continue;
        }
        const NorvexValue& nv = v.value();
        // Text kept as the value's own bytes, numbers and bytes go out
        // without building the host value.
        if (const SharedBytes* pText = nv.textBytes()) {
            appendCounted(paby, textTag(nv.m_uCookedDataType), pText->span(), bLittleEndian);
            continue;
        }
        if (appendTypedDirect(paby, nv, bLittleEndian)) continue;
        // Reached by values neither shortcut took, such as a T_BIGINT whose length is not 8. The
        // type code goes along so that converted text keeps its own tag.
        appendHostValue(paby, nv.AsHostType(), nv.m_uCookedDataType, nColumn, nColumnCount,
                        bDebugLog, bLittleEndian);
    }
    // Written even for a row without cells, which is then this single byte.
    paby.push_back(TAG_END);
}

std::string typeCode(std::string_view sDatabaseTypeName, HostKind scanType) {
    HostKind kind = scanType;
    // The type name counts only for typed columns: DATE gives "u" here, but "s" when the scan type
    // is String. Names are compared exactly, and an unlisted one ends as "s".
    if (scanType == HostKind::Value) {
        const std::string_view s = sDatabaseTypeName;
        if (s == "DATE") return "u";
        if (s == "TIME") return "v";
        if (s == "TIME WITH TIME ZONE") return "w";
        if (s == "TIMESTAMP") return "x";
        if (s == "TIMESTAMP WITH TIME ZONE") return "y";
        if (s == "NUMBER" || s == "DECIMAL") return "m";
        // Locators to character, JSON and XML data are grouped with the byte types, not with text.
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
    // Names and scan types meet in this one table, so a typed BYTEINT column and an Int8 column
    // both give "i".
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

void serializeColumnMetadata(TaggedBuffer& paby, std::span<const TaggedColumn> aColumns) {
    for (const TaggedColumn& c : aColumns) {
        appendCounted(paby, TAG_STRING, c.sName, false);
        appendCounted(paby, TAG_STRING, c.sDatabaseTypeName, false);
        appendCounted(paby, TAG_STRING, typeCode(c.sDatabaseTypeName, c.scanType), false);
        // Passing false keeps the 64-bit numbers in their 8-byte form; true would turn them into
        // decimal text.
        serializeLong(paby, c.nLength, false);
        if (c.bPrecisionScale) {
            serializeLong(paby, c.nPrecision, false);
            serializeLong(paby, c.nScale, false);
        } else {
            // Two nulls stand in for precision and scale, so every column has seven items and a
            // reader can go by position.
            paby.push_back(TAG_NULL);
            paby.push_back(TAG_NULL);
        }
        paby.push_back(c.bNullable ? TAG_TRUE : TAG_FALSE);
    }
    // No column count is written; a column starts with 'S', so 'Z' in that place marks the end.
    // With no columns the block is just this byte.
    paby.push_back(TAG_END);
}

}  // namespace norvex
