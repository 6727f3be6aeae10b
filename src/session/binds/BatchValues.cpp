// The values of an array batch: each row converted as one row is, then the
// rows reconciled column by column and brought to the column's widths.
#include "session/binds/BatchValues.h"

#include <optional>
#include <type_traits>
#include <utility>

#include "base/ByteOrder.h"
#include "base/Log.h"
#include "base/TraceScope.h"
#include "session/binds/BindValues.h"
#include "session/connection/NorvexConnection.h"
#include "session/results/NorvexRows.h"
#include "session/values/BoundBatch.h"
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
using nullHead = batchPlan::nullHead;

struct columnState {
    size_t nFirstPresent = SIZE_MAX;  // row of the column's first present value
    nullHead head;
    uint16_t uPrevType = 0;  // the type the row before was converted to
    // What a plan looks at once the rows are through: the lowest scale of a
    // present DECIMAL, and the narrowest width a NULL took from its column.
    uint8_t uMinDecimalScale = UINT8_MAX;
    uint64_t uMinNullWidth = UINT64_MAX;
};

const NorvexValue& valueAt(const HostBatch& out, size_t r, size_t c) { return out[r][c].value(); }

// Whether v is brought to its column's width (DECIMAL and the fixed-width
// forms).
bool needsPadding(const NorvexValue& v, const bindMetadata& bmd) {
    const uint16_t t = v.m_uCookedDataType;
    return (t == T_DECIMAL || isPaddedToWidth(t)) && boundValueLength(v) < bmd.m_uByteCount;
}

// What a plan reads of a value's conversion (its type, length and scale),
// made without its bytes for the host kinds whose conversion cannot fail:
// the form of a NULL, which carries the converted length as its byte
// count, stands for the present value, so that checking every row of a
// large batch copies nothing. Other kinds take the conversion itself.
template <class Value>
std::optional<NorvexValue> plannedShape(const Value& hv) {
    const hostShape shape = shapeOf(hv);
    if (shape.uType == 0) return std::nullopt;
    return newNorvexBoundNull(shape.uType, 0, 0, 0, shape.uLength);
}

Result<NorvexValue> convertValue(const NorvexRows& rows, const HostValue& v, size_t nParam,
                                 byteArena& arena) {
    return convertHostValue(rows, v, nParam, arena);
}
Result<NorvexValue> convertValue(const NorvexRows& rows, const rowValue& v, size_t nParam,
                                 byteArena& arena) {
    return convertRowValue(rows, v, nParam, arena);
}

// The column types whose description only a longer value can change: a
// NULL of the column's own description, or a value of its type no longer
// than its byte count, leaves it as it is.
bool isPlainColumnType(uint16_t t) {
    return t == T_VARCHAR || t == T_BYTEINT || t == T_SMALLINT || t == T_INTEGER || t == T_BIGINT ||
           t == T_FLOAT;
}

// One validation of a batch: its converted rows, one description per
// column, the deferred LOBs registered on the way, and the steps that build
// them row by row and then column by column.
class batchValidation {
  public:
    batchValidation(NorvexRows& rows, size_t nColumns)
        : m_rows(rows),
          m_con(rows.con()),
          m_bDebug(m_con.HasDebugLog()),
          m_bLogged(m_bDebug || m_con.HasTraceLog()),
          m_n(nColumns),
          m_aBind(nColumns),
          m_aColumns(nColumns),
          m_aDeclared(nColumns),
          m_lobs(rows) {
        for (size_t c = 0; c < m_n; ++c) m_aDeclared[c] = declaredParameterType(rows, c + 1);
    }

    // Converts row r (whose caller row is hostRow: held host values, or a
    // plan's row values) into the next row of out.
    template <class Row>
    Error convertRow(const Row& hostRow, size_t r);
    // The retyped NULLs at the head of their columns, and their DEBUG lines.
    void rewriteNullHeads();
    void debugNullHeads() const;
    // DECIMAL values below their column's scale take it.
    Error rescaleDecimals();
    // Every value at its column's width.
    void padToWidths();

    ~batchValidation() {
        // A failed validation's rows go back for the next batch.
        if (!m_out.empty()) m_con.m_keptBatch.rows().give(std::move(m_out));
    }
    batchValidation(const batchValidation&) = delete;
    batchValidation& operator=(const batchValidation&) = delete;

    HostBatch takeRows() { return std::exchange(m_out, HostBatch()); }
    // The validation succeeded: the rows object keeps the deferred LOBs.
    std::vector<bindMetadata> takeBind() {
        m_lobs.handToRows();
        return std::move(m_aBind);
    }
    // nRows empty rows for the converted rows, kept from earlier batches as
    // far as there are any; convertRow fills them in order.
    void reserve(size_t nRows) {
        m_out = m_con.m_keptBatch.rows().take(nRows);
        m_out.resize(nRows);
    }
    // The rows are converted where they lie: each value is replaced by its
    // conversion once it has been read.
    void convertInPlace(HostBatch rows) {
        m_out = std::move(rows);
        m_bInPlace = true;
    }
    // The rows being converted in place.
    const HostBatch& inPlaceRows() const { return m_out; }
    // A plan's pass: each row's values are converted and checked, none is
    // kept, and the pass stops (wholeNeeded) at the first value that makes
    // the batch one to convert whole.
    void keepNothing() { m_bKeepNothing = true; }
    bool wholeNeeded() const { return m_bWholeNeeded; }
    // The plan, once every row passed.
    batchPlan plan() const;

  private:
    // 1. The typed value; an untyped NULL after the first row takes the
    // column's type and widths. pSpent: hv itself when it is not read again
    // (its typed value is then taken, not copied). bShape: set when the
    // value is a plan's shape of a present value (plannedShape).
    template <class Value>
    Result<NorvexValue> typedValue(const Value& hv, HostValue* pSpent, size_t r, size_t c,
                                   bool& bShape);
    // 2. Deferral: a long value, or any value of a column whose previous row
    // went as a deferred LOB.
    void deferIfNeeded(NorvexValue& v, bool bPresent, size_t r, size_t c);
    // 3. Widening: earlier rows follow a value of another type when they are
    // NULLs, or values of its inline form.
    Error widenEarlierRows(const NorvexValue& v, size_t r, size_t c);
    // A plan's pass, after the first row: whether hv leaves column c as it
    // is (see isPlainColumnType), taken in without a conversion, a check or
    // a description when it does. Those would find nothing to refuse and
    // change nothing: a value of the column's type no longer than the
    // column's widest value so far is neither deferred nor too long, and a
    // NULL takes the column's own description. With logging on, the lines
    // those steps write are written all the same (logLeftAsItIs).
    template <class Value>
    bool leavesColumnAsItIs(const Value& hv, size_t r, size_t c) {
        return leavesColumnAsItIs(hv.isNull(), shapeOf(hv), r, c);
    }
    bool leavesColumnAsItIs(bool bNull, hostShape shape, size_t r, size_t c);
    // The lines that converting a value of this kind and shape in row r
    // writes, where leavesColumnAsItIs passed over it.
    void logLeftAsItIs(HostKind kind, hostShape shape, size_t r, size_t c) const;
    void debugParam(size_t c, HostKind kind) const {
        if (m_bDebug)
            debugLog(Sprintf("validateBatchValues: iParam=%v TypeOf=%v", c, hostKindName(kind)));
    }

    NorvexRows& m_rows;
    norvexConnection& m_con;
    const bool m_bDebug;
    const bool m_bLogged;  // debug or trace lines are written
    const size_t m_n;
    std::vector<bindMetadata> m_aBind;
    std::vector<columnState> m_aColumns;
    std::vector<escParamDataTypeMetadata> m_aDeclared;
    requestLobs m_lobs;
    // The bytes of the converted values: a few chunks for the whole batch
    // rather than an allocation per value.
    byteArena m_arena{4096, &m_con.m_keptBatch.chunks()};
    HostBatch m_out;
    bool m_bInPlace = false;
    bool m_bKeepNothing = false;
    bool m_bWholeNeeded = false;
};

template <class Value>
Result<NorvexValue> batchValidation::typedValue(const Value& hv, HostValue* pSpent, size_t r,
                                                size_t c, bool& bShape) {
    bShape = false;
    if (hv.isNull() && r > 0) {
        const bindMetadata& bmd = m_aBind[c];
        return newNorvexBoundNull(bmd.m_uCookedDataType, bmd.m_uPrecision, 0, bmd.m_uScale,
                                  bmd.m_uByteCount);
    }
    if (m_bKeepNothing) {
        if (std::optional<NorvexValue> v = plannedShape(hv)) {
            bShape = true;
            return std::move(*v);
        }
    }
    if (pSpent) return convertSpentHostValue(m_rows, *pSpent, c + 1, m_arena);
    return convertValue(m_rows, hv, c + 1, m_arena);
}

void batchValidation::deferIfNeeded(NorvexValue& v, bool bPresent, size_t r, size_t c) {
    const uint16_t uDeferred = deferredFormOf(v.m_uCookedDataType);
    if (uDeferred == 0) return;
    const bool bAfterDeferred = r > 0 && m_aColumns[c].uPrevType == uDeferred;
    if (m_bKeepNothing) {
        m_bWholeNeeded =
            (bPresent && needsDeferral(v.m_uCookedDataType, boundValueLength(v))) || bAfterDeferred;
        return;
    }
    if (needsDeferral(v)) {
        v = m_lobs.defer(v);
    } else if (bAfterDeferred) {
        const uint16_t uOld = v.m_uCookedDataType;
        v = m_lobs.defer(v);
        if (m_bDebug) {
            debugLog(
                Sprintf("validateBatchValues: Updating data type %v to %v: row=%v col=%v new "
                        "uCookedDataType=%v old uCookedDataType=%v new uByteCount %v",
                        dataTypeInfo(uOld).sTypeName, dataTypeInfo(v.m_uCookedDataType).sTypeName,
                        r + 1, c + 1, v.m_uCookedDataType, uOld, boundValueLength(v)));
        }
    }
}

Error batchValidation::widenEarlierRows(const NorvexValue& v, size_t r, size_t c) {
    bindMetadata& bmd = m_aBind[c];
    columnState& col = m_aColumns[c];
    const uint16_t uType = v.m_uCookedDataType;
    const size_t nHead = std::min(r, col.nFirstPresent);
    // Without the rows: all present values since the column's first have
    // the column's type (any other type widened them or failed), and the
    // first of them is what the walk below fails on, or they are deferred.
    if (m_bKeepNothing && nHead < r) {
        if (deferredFormOf(bmd.m_uCookedDataType) == uType) {
            m_bWholeNeeded = true;
            return {};
        }
        return m_con.makeDriverErrorCode(
            {}, DRIVER_ERROR_BATCH_PARAM_TYPE, TEXT_DRIVER_ERROR_BATCH_PARAM_TYPE, r + 1, c + 1,
            dataTypeInfo(uType).sTypeName, uType, dataTypeInfo(bmd.m_uCookedDataType).sTypeName,
            bmd.m_uCookedDataType);
    }
    for (size_t e = r; e-- > nHead;) {
        const NorvexValue& ev = valueAt(m_out, e, c);
        if (!ev.m_bPresent) {
            NorvexValue nv = newNorvexBoundNull(uType, 0, 0, v.Scale(), boundValueLength(v));
            if (m_bDebug) {
                debugLog(Sprintf(
                    "validateBatchValues: Updating null value: row=%v col=%v new "
                    "uCookedDataType=%v old uCookedDataType=%v new uByteCount %v new "
                    "uScale %v",
                    e + 1, c + 1, uType, ev.m_uCookedDataType, nv.m_uByteCount, nv.m_uScale));
            }
            m_out[e][c] = HostValue(std::move(nv));
        } else if (deferredFormOf(ev.m_uCookedDataType) == uType) {
            NorvexValue dv = m_lobs.defer(ev);
            if (m_bDebug) {
                debugLog(Sprintf(
                    "validateBatchValues: Updating data type: row=%v col=%v new "
                    "uCookedDataType=%v old uCookedDataType=%v new uByteCount %v new "
                    "uScale %v",
                    e + 1, c + 1, uType, ev.m_uCookedDataType, boundValueLength(dv), dv.m_uScale));
            }
            m_out[e][c] = HostValue(std::move(dv));
        } else {
            return m_con.makeDriverErrorCode(
                {}, DRIVER_ERROR_BATCH_PARAM_TYPE, TEXT_DRIVER_ERROR_BATCH_PARAM_TYPE, r + 1, c + 1,
                dataTypeInfo(uType).sTypeName, uType, dataTypeInfo(bmd.m_uCookedDataType).sTypeName,
                bmd.m_uCookedDataType);
        }
    }
    // The head's NULLs keep the type they were converted to until they are
    // rewritten: the column's type when its head was first retyped.
    if (nHead > 0) {
        col.head = {nHead, uType, v.Scale(), boundValueLength(v),
                    col.head.nRows > 0 ? col.head.uOldType : bmd.m_uCookedDataType};
    }
    bmd = bindMetadata{};
    return {};
}

bool batchValidation::leavesColumnAsItIs(bool bNull, hostShape shape, size_t r, size_t c) {
    // Marks taken for a row whose later value needs reading are taken
    // again, alike, when the row is read.
    if (!m_bKeepNothing || r == 0) return false;
    const bindMetadata& bmd = m_aBind[c];
    columnState& col = m_aColumns[c];
    const uint16_t t = bmd.m_uCookedDataType;
    if (!isPlainColumnType(t) || col.uPrevType != t) return false;
    if (bNull) {
        col.uMinNullWidth = std::min(col.uMinNullWidth, bmd.m_uByteCount);
        return true;
    }
    if (shape.uType != t || shape.uLength > bmd.m_uByteCount ||
        shape.uLength > DEFERRED_CHARACTER_THRESHOLD)
        return false;
    if (col.nFirstPresent == SIZE_MAX) col.nFirstPresent = r;
    return true;
}

void batchValidation::logLeftAsItIs(HostKind kind, hostShape shape, size_t r, size_t c) const {
    debugParam(c, kind);
    const bindMetadata& bmd = m_aBind[c];
    // A NULL after the first row takes its column's description unchecked.
    const bool bNull = kind == HostKind::Null;
    const NorvexValue v = bNull ? newNorvexBoundNull(bmd.m_uCookedDataType, bmd.m_uPrecision, 0,
                                                     bmd.m_uScale, bmd.m_uByteCount)
                                : newNorvexBoundNull(shape.uType, 0, 0, 0, shape.uLength);
    logUnchangedValue(m_rows, v, r, c, !bNull, bmd, m_aDeclared[c]);
}

template <class Row>
Error batchValidation::convertRow(const Row& hostRow, size_t r) {
    const Row* pRow = &hostRow;
    Row overridden;
    // A plan is not made for declared types: its rows are row values.
    if constexpr (std::is_same_v<Row, HostRow>) {
        if (!m_rows.m_options.m_mapParameterDataTypes.empty()) {
            overridden = hostRow;
            if (Error err = applyParameterOverrides(m_rows, overridden, m_aBind)) return err;
            pRow = &overridden;
        }
    }
    // A plan's pass keeps no converted value.
    HostRow* pConverted = m_bKeepNothing ? nullptr : &m_out[r];
    if (pConverted && !m_bInPlace) pConverted->reserve(m_n);
    for (size_t c = 0; c < m_n; ++c) {
        const auto& hv = (*pRow)[c];
        if (leavesColumnAsItIs(hv, r, c)) {
            if (m_bLogged) logLeftAsItIs(hv.kind(), shapeOf(hv), r, c);
            continue;
        }
        debugParam(c, hv.kind());
        const bool bColumnNull = hv.isNull() && r > 0;
        columnState& col = m_aColumns[c];
        if (bColumnNull) col.uMinNullWidth = std::min(col.uMinNullWidth, m_aBind[c].m_uByteCount);
        // A value not read again after this: the row's own copy of
        // overridden values, or the spent batch's row converted in place.
        HostValue* pSpent = nullptr;
        if constexpr (std::is_same_v<Row, HostRow>) {
            pSpent = pRow == &overridden ? &overridden[c]
                     : m_bInPlace        ? &(*pConverted)[c]
                                         : nullptr;
        }
        bool bShape = false;
        Result<NorvexValue> rv = typedValue(hv, pSpent, r, c, bShape);
        if (!rv) return rv.error();
        NorvexValue v = std::move(rv).value();
        const bool bPresent = bShape || v.m_bPresent;
        deferIfNeeded(v, bPresent, r, c);
        if (m_bWholeNeeded) return {};
        if (r > 0 && v.m_uCookedDataType != m_aBind[c].m_uCookedDataType) {
            if (Error err = widenEarlierRows(v, r, c)) return err;
            if (m_bWholeNeeded) return {};
        }
        if (bPresent && col.nFirstPresent == SIZE_MAX) col.nFirstPresent = r;
        if (bPresent && v.m_uCookedDataType == T_DECIMAL)
            col.uMinDecimalScale = std::min(col.uMinDecimalScale, v.Scale());
        col.uPrevType = v.m_uCookedDataType;
        // 4. Limits and the column's description. A NULL that took its
        // column's description carries the column's width, which can be
        // above a single value's limit (JSON's 16776192).
        if (!bColumnNull) {
            if (Error err = validateNorvexValue(m_rows, v, c)) return err;
        }
        setBindMetadata(m_rows, v, m_aBind[c], r, c, m_aDeclared[c]);
        if (!pConverted) continue;
        if (m_bInPlace)
            (*pConverted)[c] = HostValue(std::move(v));  // hv is not read after this
        else
            pConverted->push_back(HostValue(std::move(v)));
    }
    return {};
}

void batchValidation::rewriteNullHeads() {
    debugNullHeads();
    for (size_t c = 0; c < m_n; ++c) {
        const nullHead& h = m_aColumns[c].head;
        for (size_t e = 0; e < h.nRows; ++e)
            m_out[e][c] = HostValue(newNorvexBoundNull(h.uType, 0, 0, h.uScale, h.uByteCount));
    }
}

void batchValidation::debugNullHeads() const {
    if (!m_bDebug) return;
    for (size_t c = 0; c < m_n; ++c) {
        const nullHead& h = m_aColumns[c].head;
        for (size_t e = 0; e < h.nRows; ++e) {
            debugLog(
                Sprintf("validateBatchValues: Updating null value: row=%v col=%v new "
                        "uCookedDataType=%v old uCookedDataType=%v new uByteCount %v new uScale %v",
                        e + 1, c + 1, h.uType, h.uOldType, h.uByteCount, h.uScale));
        }
    }
}

// A rescaled value can need more digits than the column's widest value had,
// so the column's description takes the rescaled values in before the widths
// are applied: a value wider than its column's declared width would shift
// every value after it in the data parcel.
Error batchValidation::rescaleDecimals() {
    for (size_t c = 0; c < m_n; ++c) {
        bindMetadata& bmd = m_aBind[c];
        if (bmd.m_uCookedDataType != T_DECIMAL) continue;
        const uint8_t uPrecision = bmd.m_uPrecision, uScale = bmd.m_uScale;
        for (size_t r = 0; r < m_out.size(); ++r) {
            const NorvexValue& v = valueAt(m_out, r, c);
            if (!v.m_bPresent || v.m_uCookedDataType != T_DECIMAL || v.Scale() >= uScale) continue;
            NorvexValue rescaled = v;
            rescaled.adjustDecimalScale(uPrecision, uScale);
            if (rescaled.Err()) {
                return m_con.makeDriverError(rescaled.Err(),
                                             "Batch row %v bound parameter %v is an invalid value",
                                             r + 1, c + 1);
            }
            setBindMetadata(m_rows, rescaled, bmd, r, c, m_aDeclared[c]);
            m_out[r][c] = HostValue(std::move(rescaled));
        }
    }
    return {};
}

void batchValidation::padToWidths() {
    for (size_t r = 0; r < m_out.size(); ++r) {
        for (size_t c = 0; c < m_n; ++c) {
            const bindMetadata& bmd = m_aBind[c];
            const NorvexValue& v = valueAt(m_out, r, c);
            if (needsPadding(v, bmd))
                m_out[r][c] =
                    HostValue(v.adjustByteLength(bmd.m_uByteCount, bmd.m_uPrecision, m_arena));
        }
    }
}

// A row converted apart from the others is what the whole batch's
// conversion makes of it when no value was deferred or rescaled: a NULL
// takes the final description of its column (the NULLs that the whole
// conversion makes earlier differ only in widths that travel nowhere, or
// the plan says otherwise), and every value is brought to the final widths.
batchPlan batchValidation::plan() const {
    batchPlan p;
    p.aBind = m_aBind;
    p.bPieces = true;
    for (size_t c = 0; c < m_n; ++c) {
        const columnState& col = m_aColumns[c];
        const bindMetadata& bmd = m_aBind[c];
        const uint16_t t = bmd.m_uCookedDataType;
        p.aHeads.push_back(col.head);
        if (t == T_DECIMAL && col.uMinDecimalScale < bmd.m_uScale) p.bPieces = false;
        // A NULL of a fixed width that is not brought to its column's
        // travels as zeros of the width its column had when it came.
        if (col.uMinNullWidth != UINT64_MAX && col.uMinNullWidth != bmd.m_uByteCount &&
            dataTypeInfo(t).nLengthPrefixSize == 0 && t != T_DECIMAL && !isPaddedToWidth(t))
            p.bPieces = false;
    }
    return p;
}

}  // namespace

Result<batchPlan> planBatchValues(NorvexRows& rows, const std::vector<NamedValue>& aBindValues) {
    norvexConnection& con = rows.con();
    // A declared type is applied with the column's description as it grows.
    if (!rows.m_options.m_mapParameterDataTypes.empty()) return batchPlan{};
    TraceScope trace(
        con.HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] { return Sprintf("> enter planBatchValues %v", rows.String()); }, TraceScope::atExit,
        [&] { return Sprintf("< leave planBatchValues %v", rows.String()); });
    // The rows are read one at a time: a batch read on demand is never
    // held whole here.
    const HostValue& batch = aBindValues.front().Value;
    const size_t nRows = batch.batchSize();
    if (nRows == 0) {
        return con.makeDriverErrorCode({}, DRIVER_ERROR_EMPTY_BATCH, TEXT_DRIVER_ERROR_EMPTY_BATCH);
    }
    batchRowReader reader(batch, 0, 1);
    const rowValues* pRow = nullptr;
    if (Error err = reader.next(pRow)) return err;
    const size_t n = pRow->size();
    if (n > MAX_BOUND_VALUES)
        return con.makeDriverError({}, "Too many bound parameter values: %v", n);
    batchValidation v(rows, n);
    v.keepNothing();
    for (size_t r = 0; r < nRows; ++r) {
        if (r > 0) {
            if (Error err = reader.next(pRow)) return err;
        }
        if (pRow->size() != n) {
            return con.makeDriverErrorCode({}, DRIVER_ERROR_BATCH_PARAM_COUNT,
                                           TEXT_DRIVER_ERROR_BATCH_PARAM_COUNT, n, r + 1,
                                           pRow->size());
        }
        if (Error err = v.convertRow(*pRow, r)) return err;
        if (v.wholeNeeded()) return batchPlan{};
    }
    // The lines the whole conversion writes as it retypes those NULLs.
    v.debugNullHeads();
    return v.plan();
}

namespace {

// Row r of a planned batch (its caller row in) converted into row.
Error convertPlannedRow(NorvexRows& rows, const batchPlan& plan, size_t r, const rowValues& in,
                        HostRow& row, byteArena& arena) {
    const size_t n = plan.aBind.size();
    row.clear();
    row.reserve(n);
    for (size_t c = 0; c < n; ++c) {
        const bindMetadata& bmd = plan.aBind[c];
        const batchPlan::nullHead& h = plan.aHeads[c];
        NorvexValue v;
        if (r < h.nRows) {
            v = newNorvexBoundNull(h.uType, 0, 0, h.uScale, h.uByteCount);
        } else if (in[c].isNull() && r > 0) {
            v = newNorvexBoundNull(bmd.m_uCookedDataType, bmd.m_uPrecision, 0, bmd.m_uScale,
                                   bmd.m_uByteCount);
        } else {
            Result<NorvexValue> rv = convertRowValue(rows, in[c], c + 1, arena);
            if (!rv) return rv.error();
            v = std::move(rv).value();
        }
        if (needsPadding(v, bmd)) v = v.adjustByteLength(bmd.m_uByteCount, bmd.m_uPrecision, arena);
        row.push_back(HostValue(std::move(v)));
    }
    return {};
}

}  // namespace

Error convertBatchPiece(NorvexRows& rows, const HostValue& batch, const batchPlan& plan,
                        size_t uFirst, size_t uStride, size_t nCount, HostBatch& out, size_t uOut) {
    if (out.size() < uOut + nCount) out.resize(uOut + nCount);
    byteArena arena(4096, &rows.con().m_keptBatch.chunks());
    batchRowReader reader(batch, uFirst, uStride);
    for (size_t k = 0; k < nCount; ++k) {
        const rowValues* pIn = nullptr;
        if (Error err = reader.next(pIn)) return err;
        if (Error err =
                convertPlannedRow(rows, plan, uFirst + k * uStride, *pIn, out[uOut + k], arena))
            return err;
    }
    return {};
}

Error convertBatchPieces(NorvexRows& rows, const HostValue& batch, const batchPlan& plan,
                         size_t uStride, std::span<const batchPieceWant> wants) {
    // The rows the pieces span, and which piece each residue belongs to.
    size_t uLow = SIZE_MAX, uHigh = 0, nSeparateSteps = 0;
    bool bShared = false;
    std::vector<size_t> aPieceOf(uStride, SIZE_MAX);
    for (size_t k = 0; k < wants.size(); ++k) {
        const batchPieceWant& w = wants[k];
        if (w.nCount == 0) continue;
        uLow = std::min(uLow, w.uFirst);
        uHigh = std::max(uHigh, w.uFirst + (w.nCount - 1) * uStride + 1);
        // What walking to this piece's rows on its own moves over.
        nSeparateSteps += w.nCount * uStride;
        size_t& uPiece = aPieceOf[w.uFirst % uStride];
        bShared = bShared || uPiece != SIZE_MAX;
        uPiece = k;
        if (w.pOut->size() < w.uOut + w.nCount) w.pOut->resize(w.uOut + w.nCount);
    }
    if (uLow == SIZE_MAX) return {};
    // Pieces far apart would be walked over more rows together than one
    // by one.
    if (bShared || uHigh - uLow > nSeparateSteps) {
        for (const batchPieceWant& w : wants) {
            if (w.nCount == 0) continue;
            if (Error err = convertBatchPiece(rows, batch, plan, w.uFirst, uStride, w.nCount,
                                              *w.pOut, w.uOut))
                return err;
        }
        return {};
    }
    // An arena for each piece: a piece's bytes lie together, as the request
    // that carries it reads them, and go when its rows go.
    std::vector<byteArena> arenas;
    arenas.reserve(wants.size());
    for (size_t k = 0; k < wants.size(); ++k)
        arenas.emplace_back(4096, &rows.con().m_keptBatch.chunks());
    batchRowReader reader(batch, uLow, 1);
    size_t uResidue = uLow % uStride;
    for (size_t r = uLow; r < uHigh; ++r, uResidue = uResidue + 1 == uStride ? 0 : uResidue + 1) {
        const size_t k = aPieceOf[uResidue];
        if (k == SIZE_MAX || r < wants[k].uFirst) continue;
        const batchPieceWant& w = wants[k];
        const size_t i = (r - w.uFirst) / uStride;
        if (i >= w.nCount) continue;
        const rowValues* pIn = nullptr;
        if (Error err = reader.readAt(r, pIn)) return err;
        if (Error err = convertPlannedRow(rows, plan, r, *pIn, (*w.pOut)[w.uOut + i], arenas[k]))
            return err;
    }
    return {};
}

Result<std::vector<bindMetadata>> validateBatchValues(NorvexRows& rows,
                                                      std::vector<NamedValue>& aBindValues,
                                                      bool bInputSpent) {
    norvexConnection& con = rows.con();
    TraceScope trace(
        con.HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] { return Sprintf("> enter validateBatchValues %v", rows.String()); },
        TraceScope::atExit,
        [&] { return Sprintf("< leave validateBatchValues %v", rows.String()); });
    // Held here: the caller's value is replaced by the converted rows. A
    // spent list's value is taken, so that its rows may be converted in place.
    HostValue input = aBindValues.front().Value;
    if (bInputSpent) aBindValues.front().Value = HostValue();
    const HostBatch& batch = input.batch();
    if (const Error& err = input.boundRows().decodeError()) return err;
    if (batch.empty()) {
        return con.makeDriverErrorCode({}, DRIVER_ERROR_EMPTY_BATCH, TEXT_DRIVER_ERROR_EMPTY_BATCH);
    }
    const size_t n = batch.front().size();
    if (n > MAX_BOUND_VALUES)
        return con.makeDriverError({}, "Too many bound parameter values: %v", n);
    batchValidation v(rows, n);
    HostBatch* pSpent = bInputSpent ? input.soleBatch() : nullptr;
    if (pSpent)
        v.convertInPlace(std::exchange(*pSpent, HostBatch()));
    else
        v.reserve(batch.size());
    const HostBatch& rowsIn = pSpent ? v.inPlaceRows() : batch;
    for (size_t r = 0; r < rowsIn.size(); ++r) {
        if (rowsIn[r].size() != n) {
            return con.makeDriverErrorCode({}, DRIVER_ERROR_BATCH_PARAM_COUNT,
                                           TEXT_DRIVER_ERROR_BATCH_PARAM_COUNT, n, r + 1,
                                           rowsIn[r].size());
        }
        if (Error err = v.convertRow(rowsIn[r], r)) return err;
    }
    v.rewriteNullHeads();
    if (Error err = v.rescaleDecimals()) return err;
    v.padToWidths();
    aBindValues.front() = NamedValue{"", 1, HostValue(v.takeRows())};
    // The caller's rows, when nothing else holds them, serve the next batch.
    if (HostBatch* p = input.soleBatch(); p && !p->empty())
        con.m_keptBatch.rows().give(std::exchange(*p, HostBatch()));
    return v.takeBind();
}

}  // namespace norvex
