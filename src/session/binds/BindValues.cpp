// Bound values of one row, the deferred forms of long values, value limits
// and bind metadata.
#include "session/binds/BindValues.h"

#include <algorithm>
#include <bit>

#include "base/ByteOrder.h"
#include "base/Log.h"
#include "base/TraceScope.h"
#include "session/connection/NorvexConnection.h"
#include "session/results/NorvexRows.h"
#include "wire/CookedTypes.h"

namespace norvex {

namespace {

// Types sent as text when the request carries no StatementInfo: a server
// reading only DataInfo cannot take their character forms.
bool sentAsTextWithoutSIP(uint16_t t) {
    // convertHostValue and boundAsItIs both ask this, so a value refused as it is by one is given
    // its VARCHAR form by the other. A type added here changes both.
    return t == T_DATE_ANSI || isCharacterTime(t) || isInterval(t);
}

// Ties an inline type to the longest length it may keep and to the type that carries a registered
// token instead. The threshold is exclusive: a value of exactly uThreshold bytes stays inline.
struct deferredFormRow {
    uint16_t uInline;
    uint64_t uThreshold;
    uint16_t uDeferred;
};

// Searched by inline type and, in inlineFormOf, by deferred type, so neither may occur twice: a
// second row would never be found. Zero cannot be a deferred type either, because deferredFormOf
// returns it for "none".
constexpr deferredFormRow DEFERRED_FORMS[] = {
    {T_VARCHAR, DEFERRED_CHARACTER_THRESHOLD, T_CLOB_AS_DEFERRED},
    {T_VARBYTE, DEFERRED_BYTE_THRESHOLD, T_BLOB_AS_DEFERRED},
    {T_XML, DEFERRED_CHARACTER_THRESHOLD, T_XML_AS_DEFERRED},
    {T_JSON, DEFERRED_CHARACTER_THRESHOLD, T_JSON_AS_DEFERRED},
};

const deferredFormRow* deferredFormRowOf(uint16_t t) {
    for (const deferredFormRow& r : DEFERRED_FORMS) {
        if (r.uInline == t) return &r;
    }
    return nullptr;
}

// The bit pattern is sent unchanged, so negative zero, infinities and NaN payloads survive; only
// the byte order is set.
NorvexValue floatValue(double d, byteArena& arena) {
    return bigEndianValue(T_FLOAT, std::bit_cast<uint64_t>(d), 8, arena);
}

NorvexValue textValue(std::string_view s, byteArena& arena) {
    return NorvexValue(T_VARCHAR, arena.copyOf(s));
}

// An integer of a host kind in the type and width shapeOf gives the kind.
NorvexValue integerValue(HostKind kind, uint64_t u, byteArena& arena) {
    // The caller passes the integer sign-extended to 64 bits, and only its low bytes are kept: an
    // Int16 of -2 arrives as FFFFFFFFFFFFFFFE and is written as FF FE. The 0 is a text length,
    // which integer kinds ignore.
    const hostShape shape = shapeOf(kind, 0);
    return bigEndianValue(shape.uType, u, size_t(shape.uLength), arena);
}

// Typed values up to this length are copied into the request's arena.
constexpr size_t SHORT_VALUE_COPIED = 64;

NorvexValue typedNull(uint16_t t) { return newNorvexBoundNull(t, 0, 0, 0, 0); }

// The candidate widths that one value asks of its parameter.
struct widths {
    // Zero asks for nothing, because setBindMetadata takes the larger of this and what the column
    // already has.
    uint64_t uByteCount = 0;
    uint8_t uPrecision = 0;
    uint8_t uScale = 0;
    uint16_t uIntervalDigits = 0;
};

// Gives the decimal digits that always fit a signed integer of that many bytes: one byte reaches
// 127, so 2 digits; two reach 32767, so 4. A length of 0 falls into the four-byte case and gives
// 9.
uint8_t decimalPrecisionOfLength(uint64_t uLength) {
    if (uLength == 1) return 2;
    if (uLength == 2) return 4;
    if (uLength <= 4) return 9;
    if (uLength <= 8) return 18;
    return 38;
}

// Digits of an interval's leading field from its text length and scale.
uint16_t intervalDigits(uint16_t t, uint64_t uLength, uint8_t uScale) {
    // The shortest text is counted as having one leading digit, and each further byte as one more.
    // With a fraction, the scaled minimum already includes one fraction digit: at that minimum and
    // scale 1 the sum is 2 - 1 = 1 digit. The arithmetic is signed so that a shorter text goes
    // negative and is clamped to 0.
    const TimeRange r = timeRanges(t);
    const int64_t n = uScale == 0
                          ? int64_t(uLength) + 1 - int64_t(r.uMinUnscaledByteCount)
                          : int64_t(uLength) + 2 - int64_t(r.uMinScaledByteCount) - int64_t(uScale);
    // A value that was never length-checked (imported text) must not wrap.
    return uint16_t(std::clamp<int64_t>(n, 0, UINT16_MAX));
}

// Here t is the column's type, which may differ from v's own, while uLength and the scale come
// from v. Declared widths can raise a result but never lower it.
widths candidateWidths(statementInfo sip, const NorvexValue& v, uint16_t t, uint64_t uLength,
                       const escParamDataTypeMetadata& declared) {
    switch (t) {
        case T_BLOB_AS_DEFERRED:
        case T_CLOB_AS_DEFERRED:
        case T_XML_AS_DEFERRED:
            // The column's width is fixed for these types, whatever the length of the token that
            // the value holds.
            return {DEFERRED_LOB_BYTE_COUNT, 0, 0, 0};
        case T_JSON:
        case T_JSON_AS_LOCATOR:
        case T_JSON_AS_DEFERRED:
            return {JSON_BYTE_COUNT, 0, 0, 0};
        case T_VARCHAR:
        case T_VARBYTE:
            // With 100 bytes declared, a value of 5 bytes still asks for 100 and one of 120 asks
            // for 120.
            return {std::max(uLength, declared.m_uByteCount), 0, 0, 0};
        case T_LONG_VARCHAR:
            return {std::max<uint64_t>(uLength, 32000), 0, 0, 0};
        case T_LONG_VARBYTE:
            return {std::max<uint64_t>(uLength, 64000), 0, 0, 0};
        case T_DECIMAL:
            return {uLength, decimalPrecisionOfLength(uLength), v.Scale(), 0};
        case T_NUMBER:
            // Fixed for every value: 19 bytes is also the longest T_NUMBER that
            // validateNorvexValue lets through, so no accepted value needs more.
            return {19, 0x80, 0x80, 0};
        case T_TIME:
        case T_TIMESTAMP:
        case T_TIME_WITH_TIME_ZONE:
        case T_TIMESTAMP_WITH_TIME_ZONE:
        case T_PERIOD_DATE:
        case T_PERIOD_TIME:
        case T_PERIOD_TIME_WITH_TIME_ZONE:
            // These types repeat their byte length as the precision, so both widen together when a
            // longer value follows.
            return {uLength, uint8_t(uLength), std::max(v.Scale(), declared.m_uScale), 0};
        case T_PERIOD_TIMESTAMP:
            return {20, 20, std::max(v.Scale(), declared.m_uScale), 0};
        case T_PERIOD_TIMESTAMP_WITH_TIME_ZONE:
            return {24, 24, std::max(v.Scale(), declared.m_uScale), 0};
        default:
            break;
    }
    if (isInterval(t)) {
        // Interval scale and digits travel only in StatementInfo items.
        if (sip == statementInfo::NotSent) return {uLength, 0, 0, 0};
        const uint8_t uScale = v.Scale();
        return {uLength, 0, std::max(uScale, declared.m_uScale),
                std::max(intervalDigits(t, uLength, uScale), declared.m_uIntervalDigits)};
    }
    return {uLength, 0, 0, 0};
}

bool isDataset(uint16_t t) { return t == T_DATASET_AVRO || t == T_DATASET_CSV; }

// Replaces each value that has a declared type by its converted form, in place, and lets the
// conversion work on that column's metadata. An error stops at once, leaving the parameters
// handled before it already converted in aRow. pLobs may be null; then no token is noted here.
Error overrideRow(NorvexRows& rows, std::vector<HostValue>& aRow, std::vector<bindMetadata>& aBind,
                  requestLobs* pLobs, bool bRegister = true) {
    for (const auto& [nParam, declared] : rows.m_options.m_mapParameterDataTypes) {
        // Both range checks must come before the index is formed: number 0 would otherwise become
        // SIZE_MAX, and a number above the count would read past the row.
        if (nParam > int64_t(aRow.size())) {
            return rows.con().makeDriverError(
                {},
                "Parameter number %v specified in the norvex_parameter escape function exceeds "
                "the parameter count %v",
                nParam, aRow.size());
        }
        if (nParam < 1) {
            return rows.con().makeDriverError(
                {},
                "Parameter number %v specified in the norvex_parameter escape function is below 1",
                nParam);
        }
        const size_t i = size_t(nParam - 1);
        if (Error err = validateMappedValue(rows, nParam, declared.m_uCookedDataType, aRow[i]))
            return err;
        // The metadata may arrive empty. It is grown to the full row at once, since the declared
        // parameters may name any column and aBind[i] is used next.
        if (i >= aBind.size()) aBind.resize(aRow.size());
        NorvexValue v = convertMappedValue(rows, declared, aBind[i], aRow[i], bRegister);
        // The token is read from v's bytes, so this has to precede the move on the next line.
        if (pLobs && isDataset(declared.m_uCookedDataType)) pLobs->note(v);
        aRow[i] = HostValue(std::move(v));
    }
    return {};
}

}  // namespace

// ---- Text forms for trace lines ----

std::string bindMetadataText(const bindMetadata& b) {
    return Sprintf("{%v %v %v %v %v %v %v}", b.m_uCookedDataType, b.m_uNullableDataType,
                   b.m_uByteCount, b.m_uPrecision, b.m_uScale, b.m_uIntervalDigits,
                   b.m_uServerDataType);
}

// The order differs from bindMetadataText: the interval digits come second here and sixth there,
// which matters when the two are compared in one trace line.
std::string escParamDataTypeMetadataText(const escParamDataTypeMetadata& m) {
    return Sprintf("{%v %v %v %v %v}", m.m_uCookedDataType, m.m_uIntervalDigits, m.m_uByteCount,
                   m.m_uPrecision, m.m_uScale);
}

// Gives type and length without converting anything, for kinds where the kind alone (or the text
// length) settles both. integerValue builds its values from this, so a change here changes the
// bytes sent. Other kinds get a default-made shape.
hostShape shapeOf(HostKind kind, size_t nTextBytes) {
    switch (kind) {
        case HostKind::String:
            return {T_VARCHAR, nTextBytes};
        case HostKind::Int8:
            return {T_BYTEINT, 1};
        case HostKind::Int16:
            return {T_SMALLINT, 2};
        case HostKind::Int32:
            return {T_INTEGER, 4};
        case HostKind::Int64:
            return {T_BIGINT, 8};
        case HostKind::Double:
            return {T_FLOAT, 8};
        default:
            return {};
    }
}

hostShape shapeOf(const HostValue& v) {
    return shapeOf(v.kind(), v.kind() == HostKind::String ? v.text().size() : 0);
}

// A row value either wraps a host value or borrows bytes; borrowed text is measured where it lies,
// without a copy.
hostShape shapeOf(const rowValue& v) {
    if (const HostValue* p = v.hostValue()) return shapeOf(*p);
    return shapeOf(v.kind(), v.kind() == HostKind::String ? v.borrowedBytes().size() : 0);
}

NorvexValue bigEndianValue(uint16_t uType, uint64_t u, size_t nBytes, byteArena& arena) {
    byteArena::slot s = arena.take(nBytes);
    // Fills from the last byte backwards, taking the lowest 8 bits each time: 0x0102 in 2 bytes
    // becomes 01 02. Bits above nBytes are dropped, which is what narrows sign-extended integers.
    for (size_t i = nBytes; i-- > 0; u >>= 8) s.pWrite[i] = uint8_t(u);
    return NorvexValue(uType, std::move(s.aby));
}

NorvexValue bigEndianValue(uint16_t uType, uint64_t u, size_t nBytes) {
    byteArena arena(0);
    return bigEndianValue(uType, u, nBytes, arena);
}

// ---- Deferred forms ----

uint16_t deferredFormOf(uint16_t uInlineType) {
    // Zero stands for "no deferred form", and goesDeferred relies on it.
    const deferredFormRow* r = deferredFormRowOf(uInlineType);
    return r ? r->uDeferred : 0;
}

uint16_t inlineFormOf(uint16_t uDeferredType) {
    for (const deferredFormRow& r : DEFERRED_FORMS) {
        if (r.uDeferred == uDeferredType) return r.uInline;
    }
    return 0;
}

// A null has no bytes, so its byte count stands in for the length; limits and widths then cover
// typed nulls by the same rules as present values.
uint64_t boundValueLength(const NorvexValue& v) {
    return v.m_bPresent ? v.m_abyValue.size() : v.m_uByteCount;
}

bool needsDeferral(const NorvexValue& v) {
    return v.m_bPresent && needsDeferral(v.m_uCookedDataType, v.m_abyValue.size());
}

bool needsDeferral(uint16_t t, uint64_t uLength) {
    const deferredFormRow* r = deferredFormRowOf(t);
    // Types without a row in the table are never deferred, whatever their length.
    return r && uLength > r->uThreshold;
}

bool goesDeferred(uint16_t uType, bool bPresent, uint64_t uLength, uint16_t uAbove) {
    const uint16_t uDeferred = deferredFormOf(uType);
    // Without this test a type that has no deferred form would match an uAbove of 0 and be
    // deferred.
    if (uDeferred == 0) return false;
    // A value goes deferred for its own length, or because uAbove is already its deferred form; in
    // the second case even a short value or a null does.
    return (bPresent && needsDeferral(uType, uLength)) || uAbove == uDeferred;
}

NorvexValue deferValue(norvexConnection& con, const NorvexValue& v) {
    const uint16_t uDeferred = deferredFormOf(v.m_uCookedDataType);
    // A null takes the deferred type but no token, so nothing is registered and nothing has to be
    // released for it. The value must be of a type in DEFERRED_FORMS, or the type would be 0.
    if (!v.m_bPresent) return typedNull(uDeferred);
    const int32_t nToken = con.registerDeferredLob(v.m_abyValue);
    // The bytes stay with the connection; the value itself carries only the token, most
    // significant byte first: token 258 becomes 00 00 01 02. requestLobs::note reads it back in
    // the same order.
    return bigEndianValue(uDeferred, uint32_t(nToken), 4);
}

NorvexValue deferEarlierValue(norvexConnection& con, const NorvexValue& v, uint16_t uDeferred) {
    // A null takes the type the caller gives rather than its own type's deferred form: an earlier
    // VARCHAR null in a column that became deferred XML must turn into a deferred XML null.
    return v.m_bPresent ? deferValue(con, v) : typedNull(uDeferred);
}

requestLobs::~requestLobs() {
    // Only tokens that were not handed over are still listed, so this undoes the registrations of
    // a request that failed. The result is dropped because a destructor has no way to return it.
    for (int32_t n : m_anTokens) (void)m_rows.con().unRegisterDeferredLob(n);
}

NorvexValue requestLobs::defer(const NorvexValue& v) {
    NorvexValue d = deferValue(m_rows.con(), v);
    note(d);
    return d;
}

void requestLobs::note(const NorvexValue& vDeferred) {
    // Nulls hold no token, and a value that is not exactly 4 bytes long is not taken for one.
    if (vDeferred.m_bPresent && vDeferred.m_abyValue.size() == 4)
        m_anTokens.push_back(int32_t(getUint32BE(vDeferred.m_abyValue.data())));
}

void requestLobs::handToRows() {
    m_rows.adoptDeferredLobs(m_anTokens);
    // Once the rows object has the tokens, this list must be empty, or the destructor would
    // release LOBs that the request still needs.
    m_anTokens.clear();
}

// ---- Host values ----

statementInfo statementInfoOf(const NorvexRows& rows) {
    return statementInfoFor(
        rowsDescriptionOf(rows.con().m_params.m_sessionRole, rows.m_options.m_bSendSIP));
}

escParamDataTypeMetadata declaredParameterType(const NorvexRows& rows, size_t nParam) {
    // Parameter numbers start at 1, so callers pass the column index plus 1.
    auto it = rows.m_options.m_mapParameterDataTypes.find(int64_t(nParam));
    return it == rows.m_options.m_mapParameterDataTypes.end() ? escParamDataTypeMetadata{}
                                                              : it->second;
}

// The pointer leads into v itself and holds only while v lives unchanged. Null means the value has
// to go through convertHostValue.
const NorvexValue* boundAsItIs(const HostValue& v, statementInfo sip) {
    if (v.kind() != HostKind::Value) return nullptr;
    const NorvexValue& nv = v.value();
    // Errors and the text form without StatementInfo take the common road.
    if (nv.Err() || (sip == statementInfo::NotSent && sentAsTextWithoutSIP(nv.m_uCookedDataType)))
        return nullptr;
    return &nv;
}

Result<NorvexValue> convertSpentHostValue(const NorvexRows& rows, statementInfo sip, HostValue& v,
                                          size_t nParam, byteArena& arena) {
    // Only a value that needs no change is moved out of v; the rest are converted from v as from a
    // const value. Taking it without this test would skip the error report and the text form.
    if (boundAsItIs(v, sip)) return v.takeValue();
    return convertHostValue(rows, sip, v, nParam, arena);
}

Result<NorvexValue> convertHostValue(const NorvexRows& rows, statementInfo sip, const HostValue& v,
                                     size_t nParam, byteArena& arena) {
    switch (v.kind()) {
        case HostKind::Null:
            // An untyped null starts out as a VARCHAR null; the batch rules may later give it its
            // column's type.
            return typedNull(T_VARCHAR);
        case HostKind::String:
            // A long text cut from a shared buffer (the bind buffer's copy)
            // is bound as it lies there, not copied again.
            if (const SharedBytes* pShared = v.hostText().shared();
                pShared && pShared->size() > SHORT_VALUE_COPIED)
                return NorvexValue(T_VARCHAR, *pShared);
            return textValue(v.text(), arena);
        case HostKind::Bytes:
            return NorvexValue(T_VARBYTE, v.bytes());
        case HostKind::RawBytes:
            return NorvexValue(T_VARBYTE, v.rawBytes().aby);
        case HostKind::Int8:
            return integerValue(v.kind(), uint64_t(v.int8()), arena);
        case HostKind::Int16:
            return integerValue(v.kind(), uint64_t(v.int16()), arena);
        case HostKind::Int32:
            return integerValue(v.kind(), uint64_t(v.int32()), arena);
        case HostKind::Int64:
            return integerValue(v.kind(), uint64_t(v.int64()), arena);
        case HostKind::Double:
            return floatValue(v.float64(), arena);
        case HostKind::NullFloat64:
            // An invalid value still knows its type, so the column is described as FLOAT even when
            // its only value is null.
            return v.nullFloat64().bValid ? floatValue(v.nullFloat64().v, arena)
                                          : typedNull(T_FLOAT);
        case HostKind::NullInt64:
            return v.nullInt64().bValid
                       ? bigEndianValue(T_BIGINT, uint64_t(v.nullInt64().v), 8, arena)
                       : typedNull(T_BIGINT);
        case HostKind::NullString:
            return v.nullString().bValid ? textValue(v.nullString().v, arena)
                                         : typedNull(T_VARCHAR);
        case HostKind::Value: {
            const NorvexValue& nv = v.value();
            // The error is looked at before the type or the bytes, so an invalid value is reported
            // and never sent.
            if (nv.Err())
                return rows.con().makeDriverError(nv.Err(), "Parameter %v is an invalid value",
                                                  nParam);
            if (sip == statementInfo::NotSent && sentAsTextWithoutSIP(nv.m_uCookedDataType)) {
                // The null changes type as well: otherwise a column of dates sent as text would
                // mix VARCHAR values with date nulls.
                return nv.m_bPresent ? textValue(nv.String(), arena) : typedNull(T_VARCHAR);
            }
            // Short bytes are copied next to the request's other values: the
            // data parcels then read one run of memory, and the caller's
            // buffer is not shared (and its count not touched) once per row.
            if (nv.m_bPresent && nv.m_abyValue.size() <= SHORT_VALUE_COPIED) {
                NorvexValue c(nv.m_uCookedDataType, arena.copyOf(nv.m_abyValue.span()),
                              nv.m_uScale);
                // The constructor above is given the type, bytes and scale only, so the byte count
                // has to be carried over separately.
                c.m_uByteCount = nv.m_uByteCount;
                return c;
            }
            return nv;
        }
        default:
            break;
    }
    return rows.con().makeDriverError({}, "Parameter %v is unexpected host data type %v", nParam,
                                      v.kindName());
}

Result<NorvexValue> convertRowValue(const NorvexRows& rows, statementInfo sip, const rowValue& v,
                                    size_t nParam, byteArena& arena) {
    // Everything below handles borrowed bytes, which are copied into the arena so that the result
    // does not depend on the buffer they were read from.
    if (const HostValue* p = v.hostValue()) return convertHostValue(rows, sip, *p, nParam, arena);
    const BorrowedBytes& aby = v.borrowedBytes();
    switch (v.kind()) {
        case HostKind::String:
            return textValue(aby.view(), arena);
        case HostKind::Bytes:
            return NorvexValue(T_VARBYTE, arena.copyOf(aby.span()));
        default:
            break;
    }
    // A date or time text, as its typed value (already in the arena).
    HostValue typed(NorvexValue(v.textType(), arena.copyOf(aby.span())));
    // With StatementInfo the typed value is simply moved out again, with no second copy. Without
    // it, the types that sentAsTextWithoutSIP names come back as VARCHAR.
    return convertSpentHostValue(rows, sip, typed, nParam, arena);
}

// ---- Value limits ----

namespace {

// The lines of validateNorvexValue and setBindMetadata, which a value that
// changes nothing gets without the steps (logUnchangedValue).
std::string validateEnterText(const NorvexRows& rows) {
    return Sprintf("> enter validateNorvexValue %v", rows.String());
}
std::string validateLeaveText(const NorvexRows& rows) {
    return Sprintf("< leave validateNorvexValue %v", rows.String());
}
std::string validateDebugText(size_t iParam, uint16_t t, uint64_t uLength) {
    return Sprintf("validateNorvexValue: iParam=%v uCookedDataType=%v sTypeName=%v ByteCount=%v",
                   iParam, t, dataTypeInfo(t).sTypeName, uLength);
}
std::string setBindMetadataEnterText(const NorvexRows& rows, size_t iBindRow, size_t iParam,
                                     const bindMetadata& bmd,
                                     const escParamDataTypeMetadata& declared) {
    return Sprintf("> enter setBindMetadata %v row=%v param=%v bmd=%v declared=%v", rows.String(),
                   iBindRow, iParam, bindMetadataText(bmd), escParamDataTypeMetadataText(declared));
}
std::string setBindMetadataLeaveText(const NorvexRows& rows, const bindMetadata& bmd) {
    return Sprintf("< leave setBindMetadata %v bmd=%v", rows.String(), bindMetadataText(bmd));
}

}  // namespace

// Writes the lines that validateNorvexValue and then setBindMetadata would write, in their order,
// so the log does not show which road a value took. The metadata is the same on entering and
// leaving because the value changes nothing; bChecked false leaves out the validation lines.
void logUnchangedValue(const NorvexRows& rows, const NorvexValue& v, size_t iBindRow, size_t iParam,
                       bool bChecked, const bindMetadata& bmd,
                       const escParamDataTypeMetadata& declared) {
    const norvexConnection& con = rows.con();
    const bool bTrace = con.HasTraceLog();
    if (bChecked) {
        if (bTrace) traceLog(validateEnterText(rows));
        if (con.HasDebugLog())
            debugLog(validateDebugText(iParam, v.m_uCookedDataType, boundValueLength(v)));
        if (bTrace) traceLog(validateLeaveText(rows));
    }
    if (bTrace) {
        traceLog(setBindMetadataEnterText(rows, iBindRow, iParam, bmd, declared));
        traceLog(setBindMetadataLeaveText(rows, bmd));
    }
}

Error validateNorvexValue(const NorvexRows& rows, const NorvexValue& v, size_t iParam) {
    const norvexConnection& con = rows.con();
    TraceScope scope(
        con.HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER}, [&] { return validateEnterText(rows); },
        TraceScope::atExit, [&] { return validateLeaveText(rows); });
    const uint16_t t = v.m_uCookedDataType;
    const DataTypeInfo info = dataTypeInfo(t);
    // For a null this is its byte count, so the length checks below apply to nulls as well.
    const uint64_t uLength = boundValueLength(v);
    const size_t nParam = iParam + 1;
    if (!info.bCanBeBound) {
        return con.makeDriverError({}, "Parameter %v has unsupported SQL data type %v %v", nParam,
                                   info.sTypeName, t);
    }
    // The limit is what the type's length prefix can express: 255 for a prefix of one byte,
    // otherwise 65535.
    const uint64_t uLimit = info.nLengthPrefixSize == 1 ? 255 : 65535;
    if (uLength > uLimit || (t == T_NUMBER && uLength > 19)) {
        return con.makeDriverError({}, "Parameter %v SQL data type %v %v length %v is too large",
                                   nParam, info.sTypeName, t, uLength);
    }
    bool bLengthOk = true;
    if (t == T_DECIMAL) {
        bLengthOk = uLength == 1 || uLength == 2 || uLength == 4 || uLength == 8 || uLength == 16;
    } else if (isCharacterTime(t) || isInterval(t)) {
        const TimeRange r = timeRanges(t);
        // Text with and without a fraction has separate length ranges, and the scaled one counts
        // only for types that allow a fraction. A length lying between the two ranges is refused.
        bLengthOk =
            (uLength >= r.uMinUnscaledByteCount && uLength <= r.uMaxUnscaledByteCount) ||
            (r.bScaled && uLength >= r.uMinScaledByteCount && uLength <= r.uMaxScaledByteCount);
    }
    if (!bLengthOk) {
        return con.makeDriverError({}, "Parameter %v SQL data type %v %v invalid length %v", nParam,
                                   info.sTypeName, t, uLength);
    }
    if (con.HasDebugLog()) debugLog(validateDebugText(iParam, t, uLength));
    return {};
}

// ---- Bind metadata ----

void setBindMetadata(const NorvexRows& rows, statementInfo sip, const NorvexValue& v,
                     bindMetadata& bmd, size_t iBindRow, size_t iParam,
                     const escParamDataTypeMetadata& declared) {
    TraceScope trace(
        rows.con().HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] { return setBindMetadataEnterText(rows, iBindRow, iParam, bmd, declared); },
        TraceScope::atExit, [&] { return setBindMetadataLeaveText(rows, bmd); });
    const uint64_t uLength = boundValueLength(v);
    // Type 0 marks a column that has no value yet. The first value fixes the type; later calls
    // only widen, so a caller must settle differences of type beforehand.
    if (bmd.m_uCookedDataType == 0) {
        bmd.m_uCookedDataType = v.m_uCookedDataType;
        // Setting the lowest bit turns an even type code into the odd one after it, 448 into 449
        // for instance.
        bmd.m_uNullableDataType = uint16_t(v.m_uCookedDataType | 1);
        bmd.m_uByteCount = uLength;
    }
    const widths c = candidateWidths(sip, v, bmd.m_uCookedDataType, uLength, declared);
    // Widths only grow, so the result does not depend on the order of the values: a DECIMAL of 4
    // bytes and scale 2 followed by one of 8 bytes and scale 0 gives 8 bytes, precision 18 and
    // scale 2.
    bmd.m_uByteCount = std::max(bmd.m_uByteCount, c.uByteCount);
    bmd.m_uPrecision = std::max(bmd.m_uPrecision, c.uPrecision);
    bmd.m_uScale = std::max(bmd.m_uScale, c.uScale);
    bmd.m_uIntervalDigits = std::max(bmd.m_uIntervalDigits, c.uIntervalDigits);
}

// ---- One row ----

Error applyParameterOverrides(NorvexRows& rows, std::vector<HostValue>& aRow,
                              std::vector<bindMetadata>& aBind, bool bRegister) {
    // With no requestLobs passed, tokens registered on the way are not noted here, and keeping
    // track of them is left to the caller.
    return overrideRow(rows, aRow, aBind, nullptr, bRegister);
}

Result<std::vector<bindMetadata>> validateBindValues(NorvexRows& rows, statementInfo sip,
                                                     std::vector<NamedValue>& aBindValues) {
    norvexConnection& con = rows.con();
    const bool bTrace = con.HasTraceLog();
    // Made before the trace scope: an unused LOB's release, which has trace
    // lines of its own, comes after the leave line.
    requestLobs lobs(rows);
    byteArena arena;
    TraceScope scope(
        bTrace, LogProduct{LOG_PRODUCT_DRIVER},
        [&] { return Sprintf("> enter validateBindValues %v", rows.String()); }, TraceScope::atExit,
        [&] { return Sprintf("< leave validateBindValues %v", rows.String()); });
    const size_t n = aBindValues.size();
    if (n > MAX_BOUND_VALUES)
        return con.makeDriverError({}, "Too many bound parameter values: %v", n);
    std::vector<bindMetadata> aBind(n);

    if (!rows.m_options.m_mapParameterDataTypes.empty()) {
        std::vector<HostValue> aRow;
        aRow.reserve(n);
        // The values are moved into a plain row because overrideRow works on host values without
        // names. They are moved back before the error is returned, so a failure does not leave the
        // caller with emptied values.
        for (NamedValue& nv : aBindValues) aRow.push_back(std::move(nv.Value));
        Error err = overrideRow(rows, aRow, aBind, &lobs);
        for (size_t i = 0; i < n; ++i) aBindValues[i].Value = std::move(aRow[i]);
        if (err) return err;
    }

    // Values converted by the overrides pass through here too, by now as HostKind::Value. The list
    // is updated as the loop goes, so when a later value fails the earlier ones already hold their
    // converted forms.
    for (size_t i = 0; i < n; ++i) {
        HostValue& hv = aBindValues[i].Value;
        if (con.HasDebugLog())
            debugLog(Sprintf("validateBindValues: iParam=%v TypeOf=%v", i, hv.kindName()));
        Result<NorvexValue> v = convertHostValue(rows, sip, hv, i + 1, arena);
        if (!v) return v.error();
        // Deferral comes before the checks, so a long text is measured by its 4 token bytes and
        // described with its deferred type, not refused for its full length.
        if (needsDeferral(*v)) *v = lobs.defer(*v);
        hv = HostValue(*v);
        if (Error err = validateNorvexValue(rows, *v, i)) return err;
        setBindMetadata(rows, sip, *v, aBind[i], 0, i, declaredParameterType(rows, i + 1));
    }
    // Reached only when every value passed. On any earlier return lobs still owns the tokens and
    // its destructor takes them out of the registry.
    lobs.handToRows();
    return aBind;
}

}  // namespace norvex
