// Bound values of parameters whose type NORVEX_PARAMETER declares: the host
// value is checked against the declared type and converted into a typed
// value of that type, instead of taking the type its host kind implies.
#include <limits>

#include "base/Log.h"
#include "base/TraceScope.h"
#include "session/binds/BindValues.h"
#include "session/connection/NorvexConnection.h"
#include "session/results/NorvexRows.h"
#include "wire/CookedTypes.h"

namespace norvex {

namespace {

// The host kinds a declared type accepts.
enum class mappedRule { Locator, Text, Integer, Bytes, None };

mappedRule ruleOf(uint16_t t) {
    switch (t) {
        case T_BLOB_AS_LOCATOR:
        case T_CLOB_AS_LOCATOR:
        case T_XML_AS_LOCATOR:
        case T_JSON_AS_LOCATOR:
            return mappedRule::Locator;
        case T_VARCHAR:
        case T_CHAR:
        case T_LONG_VARCHAR:
        case T_FLOAT:
        case T_DECIMAL:
        case T_DATASET_CSV:
        case T_NUMBER:
        case T_DATE_ANSI:
        case T_DATE_INTEGER:
        case T_TIME:
        case T_TIMESTAMP:
        case T_TIME_WITH_TIME_ZONE:
        case T_TIMESTAMP_WITH_TIME_ZONE:
        case T_PERIOD_DATE:
        case T_PERIOD_TIME:
        case T_PERIOD_TIME_WITH_TIME_ZONE:
        case T_PERIOD_TIMESTAMP:
        case T_PERIOD_TIMESTAMP_WITH_TIME_ZONE:
        case T_XML:
        case T_JSON:
            return mappedRule::Text;
        case T_INTEGER:
        case T_SMALLINT:
        case T_BIGINT:
        case T_BYTEINT:
            return mappedRule::Integer;
        case T_DATASET_AVRO:
        case T_VARBYTE:
        case T_BYTE:
        case T_LONG_VARBYTE:
            return mappedRule::Bytes;
        default:
            return isInterval(t) ? mappedRule::Text : mappedRule::None;
    }
}

bool isByteKind(const HostValue& v) {
    return v.kind() == HostKind::Bytes || v.kind() == HostKind::RawBytes;
}

const SharedBytes& hostBytes(const HostValue& v) {
    return v.kind() == HostKind::RawBytes ? v.rawBytes().aby : v.bytes();
}

// The integer in the target's width, or a value carrying the range error:
// sending the low-order bytes would store a different number.
NorvexValue integerValue(uint16_t t, int64_t n) {
    int nBytes = 8;
    int64_t nMin = std::numeric_limits<int64_t>::min();
    int64_t nMax = std::numeric_limits<int64_t>::max();
    switch (t) {
        case T_BYTEINT:
            nBytes = 1, nMin = INT8_MIN, nMax = INT8_MAX;
            break;
        case T_SMALLINT:
            nBytes = 2, nMin = INT16_MIN, nMax = INT16_MAX;
            break;
        case T_INTEGER:
            nBytes = 4, nMin = INT32_MIN, nMax = INT32_MAX;
            break;
        default:
            break;
    }
    if (n < nMin || n > nMax) {
        return NorvexValue::failed(formatError(Error(),
                                               "Value %v is outside the range %v to %v of %v", n,
                                               nMin, nMax, dataTypeInfo(t).sTypeName));
    }
    return bigEndianValue(t, uint64_t(n), size_t(nBytes));
}

// DECIMAL(p,s) from text. A value with fewer fraction digits is brought to
// scale s; one with more keeps its own (no rounding). A value wider than p
// digits keeps the width its digits need, up to 38.
NorvexValue decimalValue(std::string_view s, uint8_t uPrecision, uint8_t uScale) {
    NorvexValue v = ParseNorvexValueDecimal(s);
    if (v.Err()) return v;
    if (v.Scale() < uScale) {
        v.adjustDecimalScale(uPrecision, uScale);
        return v;
    }
    return v.adjustByteLength(decimalByteCount(uPrecision), uPrecision);
}

NorvexValue textOf(uint16_t t, const HostValue& v) { return newNorvexTextValue(t, v.text()); }

// Registers a dataset's bytes; the parameter travels as the deferred LOB
// whose 4 bytes are the token.
NorvexValue datasetValue(norvexConnection& con, uint16_t uDeferred, std::vector<uint8_t> aby) {
    return bigEndianValue(uDeferred, uint32_t(con.registerDeferredLob(std::move(aby))), 4);
}

// The NULL of a declared type, with the declared fields the type uses.
NorvexValue declaredNull(const escParamDataTypeMetadata& m) {
    const uint16_t t = m.m_uCookedDataType;
    switch (t) {
        case T_CHAR:
        case T_BYTE:
            return newNorvexBoundNull(t, 0, 0, 0, m.m_uByteCount);
        case T_DECIMAL:
            return newNorvexBoundNull(t, m.m_uPrecision, 0, m.m_uScale, 0);
        case T_DATASET_AVRO:
            return newNorvexBoundNull(T_BLOB_AS_DEFERRED, 0, 0, 0, 0);
        case T_DATASET_CSV:
            return newNorvexBoundNull(T_CLOB_AS_DEFERRED, 0, 0, 0, 0);
        case T_TIME:
        case T_TIMESTAMP:
        case T_TIME_WITH_TIME_ZONE:
        case T_TIMESTAMP_WITH_TIME_ZONE:
        case T_PERIOD_TIME:
        case T_PERIOD_TIME_WITH_TIME_ZONE:
        case T_PERIOD_TIMESTAMP:
        case T_PERIOD_TIMESTAMP_WITH_TIME_ZONE:
            return newNorvexBoundNull(t, 0, 0, m.m_uScale, 0);
        default:
            if (isInterval(t)) return newNorvexBoundNull(t, 0, m.m_uIntervalDigits, m.m_uScale, 0);
            return newNorvexBoundNull(t, 0, 0, 0, 0);
    }
}

bool isDatasetType(uint16_t t) { return t == T_DATASET_AVRO || t == T_DATASET_CSV; }

// A present value of the declared type from an accepted host value.
NorvexValue declaredValue(norvexConnection& con, const escParamDataTypeMetadata& m,
                          const HostValue& v) {
    const uint16_t t = m.m_uCookedDataType;
    switch (t) {
        case T_BLOB_AS_LOCATOR:
        case T_CLOB_AS_LOCATOR:
        case T_XML_AS_LOCATOR:
        case T_JSON_AS_LOCATOR:
        case T_VARBYTE:
        case T_LONG_VARBYTE:
            return NorvexValue(t, hostBytes(v));
        case T_BYTE:
            return NorvexValue(t, hostBytes(v)).adjustByteLength(m.m_uByteCount, 0);
        case T_CHAR: {
            NorvexValue r = textOf(t, v);
            return m.m_uByteCount > 0 ? r.adjustByteLength(m.m_uByteCount, 0) : r;
        }
        case T_FLOAT:
            return ParseNorvexValueFloat(v.text());
        case T_DECIMAL:
            return decimalValue(v.text(), m.m_uPrecision, m.m_uScale);
        case T_INTEGER:
        case T_SMALLINT:
        case T_BIGINT:
        case T_BYTEINT:
            return integerValue(t, v.int64());
        case T_DATASET_AVRO:
            return datasetValue(con, T_BLOB_AS_DEFERRED, hostBytes(v).toVector());
        case T_DATASET_CSV:
            return datasetValue(con, T_CLOB_AS_DEFERRED,
                                std::vector<uint8_t>(v.text().begin(), v.text().end()));
        case T_NUMBER:
            return ParseNorvexValueNumber(v.text());
        case T_DATE_INTEGER:
            return ParseNorvexValueDateInteger(v.text());
        case T_PERIOD_DATE:
            return ParseNorvexValuePeriodDate(v.text());
        case T_PERIOD_TIME:
            return ParseNorvexValuePeriodTime(v.text());
        case T_PERIOD_TIME_WITH_TIME_ZONE:
            return ParseNorvexValuePeriodTimeWithTimeZone(v.text());
        case T_PERIOD_TIMESTAMP:
            return ParseNorvexValuePeriodTimestamp(v.text());
        case T_PERIOD_TIMESTAMP_WITH_TIME_ZONE:
            return ParseNorvexValuePeriodTimestampWithTimeZone(v.text());
        default:
            // VARCHAR, LONG VARCHAR, XML, JSON, DATE and the character-form
            // times and intervals: the text unchanged; the value limits
            // decide whether its form is acceptable.
            return textOf(t, v);
    }
}

}  // namespace

Error validateMappedValue(const NorvexRows& rows, int64_t nParameter, uint16_t uDataType,
                          const HostValue& v) {
    const norvexConnection& con = rows.con();
    TraceScope trace(
        con.HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] { return Sprintf("> enter validateMappedValue %v", rows.String()); },
        TraceScope::atExit,
        [&] { return Sprintf("< leave validateMappedValue %v", rows.String()); });
    const std::string_view sType = dataTypeInfo(uDataType).sTypeName;
    Error err;
    switch (ruleOf(uDataType)) {
        case mappedRule::Locator:
            if (!isByteKind(v)) {
                err = con.makeDriverError({},
                                          "Parameter %v, locator value must be a byte array not %v",
                                          nParameter, v.kindName());
            }
            break;
        case mappedRule::Text:
            if (!v.isNull() && v.kind() != HostKind::String) {
                err = con.makeDriverError({}, "Parameter %v %v value must be string not %v",
                                          nParameter, sType, v.kindName());
            }
            break;
        case mappedRule::Integer:
            if (!v.isNull() && v.kind() != HostKind::Int64) {
                err = con.makeDriverError({}, "Parameter %v %v value must be int64 not %v",
                                          nParameter, sType, v.kindName());
            }
            break;
        case mappedRule::Bytes:
            if (!v.isNull() && !isByteKind(v)) {
                err = con.makeDriverError({}, "Parameter %v, %v value must be a byte array not %v",
                                          nParameter, sType, v.kindName());
            }
            break;
        case mappedRule::None:
            // NORVEX_PARAMETER yields only the types above.
            err = con.makeDriverError({}, "Parameter %v declared data type %v cannot be bound",
                                      nParameter, uDataType);
            break;
    }
    return err;
}

NorvexValue convertMappedValue(NorvexRows& rows, const escParamDataTypeMetadata& declared,
                               bindMetadata& bmd, const HostValue& v, bool bRegister) {
    norvexConnection& con = rows.con();
    NorvexValue r;
    TraceScope trace(
        con.HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] {
            return Sprintf("> enter convertMappedValue %v %v", rows.String(),
                           escParamDataTypeMetadataText(declared));
        },
        TraceScope::atExit,
        [&] {
            return Sprintf("< leave convertMappedValue %v %v", rows.String(), r.m_uCookedDataType);
        });
    const uint16_t t = declared.m_uCookedDataType;
    if (v.isNull())
        r = declaredNull(declared);
    else if (!bRegister && isDatasetType(t))
        r = bigEndianValue(declaredNull(declared).m_uCookedDataType, 0, 4);
    else
        r = declaredValue(con, declared, v);
    if (t == T_DATASET_AVRO) bmd.m_uServerDataType = SERVER_TYPE_DATASET_AVRO;
    if (t == T_DATASET_CSV) bmd.m_uServerDataType = SERVER_TYPE_DATASET_CSV;
    return trace.leave(std::move(r));
}

}  // namespace norvex
