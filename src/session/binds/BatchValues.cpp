// The values of an array batch: each row converted as one row is, then the
// rows reconciled column by column and brought to the column's widths.
#include "session/binds/BatchValues.h"

#include "base/ByteOrder.h"
#include "base/Log.h"
#include "session/binds/BindValues.h"
#include "session/connection/NorvexConnection.h"
#include "session/results/NorvexRows.h"
#include "wire/CookedTypes.h"
#include "wire/DriverErrorCodes.h"

namespace norvex {

namespace {

// Types whose values are brought to the column's byte count: fixed-width
// character and byte forms, and times and intervals in character form.
bool isPaddedToWidth(uint16_t t) {
    return t == T_CHAR || t == T_BYTE || isCharacterTime(t) || isInterval(t);
}

// A column's NULLs at the head of the batch (before its first present
// value) that a later value of another type retyped. They are rewritten
// once at the end: a column of NULLs whose type changes row after row must
// not walk back over all earlier rows each time.
struct nullHead {
    size_t nRows = 0;  // rows [0, nRows) take the type below
    uint16_t uType = 0;
    uint8_t uScale = 0;
    uint64_t uByteCount = 0;
};

struct columnState {
    size_t nFirstPresent = SIZE_MAX;  // row of the column's first present value
    nullHead head;
};

const NorvexValue& valueAt(const HostBatch& out, size_t r, size_t c) { return out[r][c].value(); }

}  // namespace

Result<std::vector<bindMetadata>> validateBatchValues(NorvexRows& rows,
                                                      std::vector<NamedValue>& aBindValues) {
    norvexConnection& con = rows.con();
    const bool bTrace = con.HasTraceLog();
    const bool bDebug = con.HasDebugLog();
    if (bTrace) traceLog(Sprintf("> enter validateBatchValues %v", rows.String()));
    const auto leave = [&](Result<std::vector<bindMetadata>> r) {
        if (bTrace) traceLog(Sprintf("< leave validateBatchValues %v", rows.String()));
        return r;
    };
    // Held here: the caller's value is replaced by the converted rows.
    const HostValue input = aBindValues.front().Value;
    const HostBatch& batch = input.batch();
    if (batch.empty()) {
        return leave(
            con.makeDriverErrorCode({}, DRIVER_ERROR_EMPTY_BATCH, TEXT_DRIVER_ERROR_EMPTY_BATCH));
    }
    const size_t n = batch.front().size();
    if (n > MAX_BOUND_VALUES)
        return leave(con.makeDriverError({}, "Too many bound parameter values: %v", n));
    std::vector<bindMetadata> aBind(n);
    std::vector<columnState> aColumns(n);
    std::vector<escParamDataTypeMetadata> aDeclared(n);
    for (size_t c = 0; c < n; ++c) aDeclared[c] = declaredParameterType(rows, c + 1);
    requestLobs lobs(rows);
    HostBatch out;
    out.reserve(batch.size());

    for (size_t r = 0; r < batch.size(); ++r) {
        const HostRow* pRow = &batch[r];
        if (pRow->size() != n) {
            return leave(con.makeDriverErrorCode({}, DRIVER_ERROR_BATCH_PARAM_COUNT,
                                                 TEXT_DRIVER_ERROR_BATCH_PARAM_COUNT, n, r + 1,
                                                 pRow->size()));
        }
        HostRow overridden;
        if (!rows.m_mapParameterDataTypes.empty()) {
            overridden = *pRow;
            if (Error err = applyParameterOverrides(rows, overridden, aBind)) return leave(err);
            pRow = &overridden;
        }
        HostRow& converted = out.emplace_back();
        converted.reserve(n);
        for (size_t c = 0; c < n; ++c) {
            const HostValue& hv = (*pRow)[c];
            bindMetadata& bmd = aBind[c];
            columnState& col = aColumns[c];
            if (bDebug)
                debugLog(Sprintf("validateBatchValues: iParam=%v TypeOf=%v", c, hv.kindName()));
            // 1. The typed value; an untyped NULL after the first row takes
            // the column's type and widths.
            NorvexValue v;
            const bool bColumnNull = hv.isNull() && r > 0;
            if (bColumnNull) {
                v = newNorvexBoundNull(bmd.m_uCookedDataType, bmd.m_uPrecision, 0, bmd.m_uScale,
                                       bmd.m_uByteCount);
            } else {
                Result<NorvexValue> rv = convertHostValue(rows, hv, c + 1);
                if (!rv) return leave(rv.error());
                v = std::move(rv).value();
            }
            // 2. Deferral: a long value, or any value of a column whose
            // previous row went as a deferred LOB.
            if (const uint16_t uDeferred = deferredFormOf(v.m_uCookedDataType); uDeferred != 0) {
                if (needsDeferral(v)) {
                    v = lobs.defer(v);
                } else if (r > 0 && valueAt(out, r - 1, c).m_uCookedDataType == uDeferred) {
                    const uint16_t uOld = v.m_uCookedDataType;
                    v = lobs.defer(v);
                    if (bDebug) {
                        debugLog(Sprintf(
                            "validateBatchValues: Updating data type %v to %v: row=%v col=%v new "
                            "uCookedDataType=%v old uCookedDataType=%v new uByteCount %v",
                            dataTypeInfo(uOld).sTypeName,
                            dataTypeInfo(v.m_uCookedDataType).sTypeName, r + 1, c + 1,
                            v.m_uCookedDataType, uOld, boundValueLength(v)));
                    }
                }
            }
            // 3. Widening: earlier rows follow a value of another type when
            // they are NULLs, or values of its inline form.
            if (r > 0 && v.m_uCookedDataType != bmd.m_uCookedDataType) {
                const uint16_t uType = v.m_uCookedDataType;
                const size_t nHead = std::min(r, col.nFirstPresent);
                for (size_t e = r; e-- > nHead;) {
                    const NorvexValue& ev = valueAt(out, e, c);
                    if (!ev.m_bPresent) {
                        NorvexValue nv =
                            newNorvexBoundNull(uType, 0, 0, v.Scale(), boundValueLength(v));
                        if (bDebug) {
                            debugLog(Sprintf(
                                "validateBatchValues: Updating null value: row=%v col=%v new "
                                "uCookedDataType=%v old uCookedDataType=%v new uByteCount %v new "
                                "uScale %v",
                                e + 1, c + 1, uType, ev.m_uCookedDataType, nv.m_uByteCount,
                                nv.m_uScale));
                        }
                        out[e][c] = HostValue(std::move(nv));
                    } else if (deferredFormOf(ev.m_uCookedDataType) == uType) {
                        NorvexValue dv = lobs.defer(ev);
                        if (bDebug) {
                            debugLog(Sprintf(
                                "validateBatchValues: Updating data type: row=%v col=%v new "
                                "uCookedDataType=%v old uCookedDataType=%v new uByteCount %v new "
                                "uScale %v",
                                e + 1, c + 1, uType, ev.m_uCookedDataType, boundValueLength(dv),
                                dv.m_uScale));
                        }
                        out[e][c] = HostValue(std::move(dv));
                    } else {
                        return leave(con.makeDriverErrorCode(
                            {}, DRIVER_ERROR_BATCH_PARAM_TYPE, TEXT_DRIVER_ERROR_BATCH_PARAM_TYPE,
                            r + 1, c + 1, dataTypeInfo(uType).sTypeName, uType,
                            dataTypeInfo(bmd.m_uCookedDataType).sTypeName, bmd.m_uCookedDataType));
                    }
                }
                if (nHead > 0) col.head = {nHead, uType, v.Scale(), boundValueLength(v)};
                bmd = bindMetadata{};
            }
            if (v.m_bPresent && col.nFirstPresent == SIZE_MAX) col.nFirstPresent = r;
            // 4. Limits and the column's description. A NULL that took its
            // column's description carries the column's width, which can be
            // above a single value's limit (JSON's 16776192).
            if (!bColumnNull) {
                if (Error err = validateNorvexValue(rows, v, c)) return leave(err);
            }
            setBindMetadata(rows, v, bmd, r, c, aDeclared[c]);
            converted.push_back(HostValue(std::move(v)));
        }
    }

    // The retyped NULLs at the head of their columns.
    for (size_t c = 0; c < n; ++c) {
        const nullHead& h = aColumns[c].head;
        for (size_t e = 0; e < h.nRows; ++e) {
            if (bDebug) {
                debugLog(Sprintf(
                    "validateBatchValues: Updating null value: row=%v col=%v new "
                    "uCookedDataType=%v old uCookedDataType=%v new uByteCount %v new uScale %v",
                    e + 1, c + 1, h.uType, valueAt(out, e, c).m_uCookedDataType, h.uByteCount,
                    h.uScale));
            }
            out[e][c] = HostValue(newNorvexBoundNull(h.uType, 0, 0, h.uScale, h.uByteCount));
        }
    }

    // DECIMAL values below their column's scale take it. A rescaled value
    // can need more digits than the column's widest value had, so the
    // column's description takes the rescaled values in before the widths
    // are applied: a value wider than its column's declared width would
    // shift every value after it in the data parcel.
    for (size_t c = 0; c < n; ++c) {
        bindMetadata& bmd = aBind[c];
        if (bmd.m_uCookedDataType != T_DECIMAL) continue;
        const uint8_t uPrecision = bmd.m_uPrecision, uScale = bmd.m_uScale;
        for (size_t r = 0; r < out.size(); ++r) {
            const NorvexValue& v = valueAt(out, r, c);
            if (!v.m_bPresent || v.m_uCookedDataType != T_DECIMAL || v.Scale() >= uScale) continue;
            NorvexValue rescaled = v;
            rescaled.adjustDecimalScale(uPrecision, uScale);
            if (rescaled.Err()) {
                return leave(con.makeDriverError(
                    rescaled.Err(), "Batch row %v bound parameter %v is an invalid value", r + 1,
                    c + 1));
            }
            setBindMetadata(rows, rescaled, bmd, r, c, aDeclared[c]);
            out[r][c] = HostValue(std::move(rescaled));
        }
    }

    // Every value at its column's width.
    for (size_t r = 0; r < out.size(); ++r) {
        for (size_t c = 0; c < n; ++c) {
            const bindMetadata& bmd = aBind[c];
            const NorvexValue& v = valueAt(out, r, c);
            const uint16_t t = v.m_uCookedDataType;
            if ((t == T_DECIMAL || isPaddedToWidth(t)) && boundValueLength(v) < bmd.m_uByteCount)
                out[r][c] = HostValue(v.adjustByteLength(bmd.m_uByteCount, bmd.m_uPrecision));
        }
    }

    aBindValues.front() = NamedValue{"", 1, HostValue(std::move(out))};
    lobs.handToRows();
    return leave(std::move(aBind));
}

}  // namespace norvex
