/*
 * Takes column values one at a time out of a record, with nPos as the only state carried from one
 * call to the next. cutRecordValue has recordLayout say where the length comes from: the column's
 * declared byte count or a big-endian field in front of the value. It checks that length against
 * the bytes left before it takes the value. Columns must be cut in record order and without gaps,
 * NULL ones included, because each value starts where the one before it ended.
 */
#include "session/values/NorvexValueRecord.h"

#include "session/values/DecimalInt.h"

namespace norvex {

RecordLayout recordLayout(uint16_t t) {
    switch (t) {
        case T_VARCHAR:
        case T_LONG_VARCHAR:
        case T_BLOB_AS_LOCATOR:
        case T_CLOB_AS_LOCATOR:
        case T_VARBYTE:
        case T_LONG_VARBYTE:
        case T_PERIOD_TIMESTAMP:
        case T_PERIOD_TIMESTAMP_WITH_TIME_ZONE:
        case T_XML_AS_LOCATOR:
        case T_JSON_AS_LOCATOR:
            return RecordLayout::Prefix2;
        case T_CHAR:
        case T_DATE_ANSI:
        case T_TIME:
        case T_TIMESTAMP:
        case T_TIME_WITH_TIME_ZONE:
        case T_TIMESTAMP_WITH_TIME_ZONE:
        case T_FLOAT:
        case T_INTEGER:
        case T_SMALLINT:
        case T_BIGINT:
        case T_BYTE:
        case T_DATE_INTEGER:
        case T_BYTEINT:
        case T_PERIOD_DATE:
        case T_PERIOD_TIME:
        case T_PERIOD_TIME_WITH_TIME_ZONE:
        case T_DECIMAL:
            return RecordLayout::Fixed;
        case T_NUMBER:
            return RecordLayout::Prefix1;
        case T_BLOB_AS_INLINE:
        case T_CLOB_AS_INLINE:
        case T_XML:
        case T_JSON:
            return RecordLayout::Prefix8;
        default:
            // Inside the interval range only codes divisible by four are accepted. The codes
            // between them end as Unsupported.
            if (t >= T_INTERVAL_YEAR && t <= T_INTERVAL_SECOND && t % 4 == 0)
                return RecordLayout::Fixed;
            return RecordLayout::Unsupported;
    }
}

bool nullKeepsScale(uint16_t t) {
    switch (t) {
        case T_DECIMAL:
        case T_INTERVAL_DAY_TO_SECOND:
        case T_INTERVAL_HOUR_TO_SECOND:
        case T_INTERVAL_MINUTE_TO_SECOND:
        case T_INTERVAL_SECOND:
        case T_PERIOD_TIME:
        case T_PERIOD_TIME_WITH_TIME_ZONE:
        case T_PERIOD_TIMESTAMP:
        case T_PERIOD_TIMESTAMP_WITH_TIME_ZONE:
            return true;
        default:
            return false;
    }
}

// The intervals that nullKeepsScale lists are absent here: they carry a scale when NULL, but 0
// when a value is present.
bool presentKeepsScale(uint16_t t) {
    return t == T_DECIMAL || t == T_PERIOD_TIME || t == T_PERIOD_TIME_WITH_TIME_ZONE ||
           t == T_PERIOD_TIMESTAMP || t == T_PERIOD_TIMESTAMP_WITH_TIME_ZONE;
}

namespace {

Error shortRecord(int nColumn, uint16_t t, uint64_t uNeeded, size_t nPos, size_t nSize) {
    return formatError(
        Error(),
        "Column %v of data type %v needs %v bytes at record offset %v, but the record has %v",
        nColumn, t, uNeeded, nPos, nSize);
}

}  // namespace

Result<NorvexValue> cutRecordValue(const SharedBytes& abyRecord, size_t& nPos, int nColumn,
                                   uint16_t uCookedDataType, uint64_t uByteCount, uint8_t uScale,
                                   bool bPresent) {
    // Clears the lowest bit, so that two codes such as 448 and 449 are treated alike. Every type
    // comparison below relies on it.
    const auto t = uint16_t(uCookedDataType & ~1u);
    const RecordLayout layout = recordLayout(t);
    if (layout == RecordLayout::Unsupported) {
        return formatError(Error(), "Column %v unsupported data type %v", nColumn, uCookedDataType);
    }
    // Judged by the declared width, before the record is looked at, so it applies to a NULL column
    // as well.
    if (t == T_DECIMAL && uByteCount > DECIMAL_MAX_BYTES) {
        return formatError(Error(),
                           "Column %v of data type %v is declared %v bytes wide, more than the %v "
                           "bytes a DECIMAL takes",
                           nColumn, uCookedDataType, uByteCount, DECIMAL_MAX_BYTES);
    }
    const size_t nSize = abyRecord.size();
    // A position beyond the end counts as nothing left. The plain subtraction would wrap to a huge
    // number and let every length pass.
    const size_t nLeft = nPos <= nSize ? nSize - nPos : 0;
    uint64_t uLength = uByteCount;
    size_t nPrefix = 0;
    if (layout != RecordLayout::Fixed) {
        nPrefix = layout == RecordLayout::Prefix1 ? 1 : layout == RecordLayout::Prefix2 ? 2 : 8;
        // The length field itself must fit before it is read. This also guarantees that nLeft -
        // nPrefix further down cannot wrap.
        if (nLeft < nPrefix) return shortRecord(nColumn, t, nPrefix, nPos, nSize);
        uLength = 0;
        // Most significant byte first: 01 02 is 258.
        for (size_t i = 0; i < nPrefix; ++i) uLength = (uLength << 8) | abyRecord[nPos + i];
        // A NULL inline LOB is its length field alone.
        if (layout == RecordLayout::Prefix8 && !bPresent) uLength = 0;
    }
    // The length is compared with what is left instead of being added to the position, since an
    // 8-byte length could overflow that sum.
    if (uLength > nLeft - nPrefix) return shortRecord(nColumn, t, nPrefix + uLength, nPos, nSize);
    const size_t nStart = nPos + nPrefix;
    // The position moves only once the bytes are known to be there, so the failures above leave it
    // as it was. A broken NUMBER below fails after the move.
    nPos = nStart + size_t(uLength);
    if (bPresent && isBrokenValueLength(t, uLength)) {
        return formatError(Error(),
                           "Column %v of data type %v holds a value of %v bytes, which is no "
                           "NUMBER: a NUMBER is empty or holds a 2-byte scale and its integer",
                           nColumn, t, uLength);
    }
    if (!bPresent) {
        // A NULL of a fixed-width type carries the column's byte count along; for types with a
        // length prefix it is 0.
        const bool bFixedWidth = dataTypeInfo(t).nLengthPrefixSize == 0;
        return NorvexValue::null(t, nullKeepsScale(t) ? uScale : 0, bFixedWidth ? uByteCount : 0);
    }
    return NorvexValue(t, abyRecord.sub(nStart, size_t(uLength)),
                       presentKeepsScale(t) ? uScale : 0);
}

}  // namespace norvex
