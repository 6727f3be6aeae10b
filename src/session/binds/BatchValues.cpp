// The values of an array batch converted whole: each row converted as one
// row is, then the rows reconciled column by column and brought to the
// column's widths.
#include "session/binds/BatchValues.h"

#include <utility>

#include "base/Log.h"
#include "base/TraceScope.h"
#include "session/binds/BatchColumns.h"
#include "session/binds/BindValues.h"
#include "session/connection/NorvexConnection.h"
#include "session/results/NorvexRows.h"
#include "session/values/BoundBatch.h"
#include "wire/CookedTypes.h"
#include "wire/DriverErrorCodes.h"

namespace norvex {

namespace {

const NorvexValue& valueAt(const HostBatch& out, size_t r, size_t c) { return out[r][c].value(); }

// One conversion of a batch: its converted rows, one description per
// column, and the deferred LOBs registered on the way.
class batchValidation : batchColumns {
  public:
    batchValidation(NorvexRows& rows, statementInfo sip, size_t nColumns)
        : batchColumns(rows, sip, nColumns, "validateBatchValues"), m_lobs(rows) {}
    ~batchValidation() {
        // A failed validation's rows go back for the next batch.
        if (!m_out.empty()) m_con.m_keptBatch.rows().give(std::move(m_out));
    }

    // Converts row r (whose caller row is hostRow) into row r of the
    // converted rows.
    Error convertRow(const HostRow& hostRow, size_t r);
    // The retyped NULLs at the head of their columns, and their DEBUG lines.
    void rewriteNullHeads();
    // DECIMAL values below their column's scale take it.
    Error rescaleDecimals();
    // Every value at its column's width.
    void padToWidths();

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

  private:
    // 1. The typed value. pSpent: hv itself when it is not read again (its
    // typed value is then taken, not copied).
    Result<NorvexValue> typedValue(const HostValue& hv, HostValue* pSpent, size_t r, size_t c);
    // 2. Deferral: a long value, or any value of a column whose previous row
    // went as a deferred LOB.
    void deferIfNeeded(NorvexValue& v, size_t r, size_t c);
    // 3. Widening: earlier rows follow a value of another type when they are
    // NULLs, or values of its inline form.
    Error widenEarlierRows(const NorvexValue& v, size_t r, size_t c);

    requestLobs m_lobs;
    // The bytes of the converted values: a few chunks for the whole batch
    // rather than an allocation per value.
    byteArena m_arena{4096, &m_con.m_keptBatch.chunks()};
    HostBatch m_out;
    bool m_bInPlace = false;
};

Result<NorvexValue> batchValidation::typedValue(const HostValue& hv, HostValue* pSpent, size_t r,
                                                size_t c) {
    if (hv.isNull() && r > 0) return columnNull(c);
    if (pSpent) return convertSpentHostValue(m_rows, m_sip, *pSpent, c + 1, m_arena);
    return convertHostValue(m_rows, m_sip, hv, c + 1, m_arena);
}

void batchValidation::deferIfNeeded(NorvexValue& v, size_t r, size_t c) {
    const uint16_t uDeferred = deferredFormOf(v.m_uCookedDataType);
    if (uDeferred == 0) return;
    if (needsDeferral(v)) {
        v = m_lobs.defer(v);
    } else if (r > 0 && m_aColumns[c].uPrevType == uDeferred) {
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
    const uint16_t uType = v.m_uCookedDataType;
    const size_t nHead = std::min(r, m_aColumns[c].nFirstPresent);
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
            return typeError(uType, r, c);
        }
    }
    retypeHead(v, nHead, c);
    return {};
}

Error batchValidation::convertRow(const HostRow& hostRow, size_t r) {
    const HostRow* pRow = &hostRow;
    HostRow overridden;
    if (!m_rows.m_options.m_mapParameterDataTypes.empty()) {
        overridden = hostRow;
        if (Error err = applyParameterOverrides(m_rows, overridden, m_aBind)) return err;
        pRow = &overridden;
    }
    HostRow& converted = m_out[r];
    if (!m_bInPlace) converted.reserve(m_n);
    for (size_t c = 0; c < m_n; ++c) {
        const HostValue& hv = (*pRow)[c];
        debugParam(c, hv.kind());
        const bool bColumnNull = hv.isNull() && r > 0;
        // A value not read again after this: the row's own copy of
        // overridden values, or the spent batch's row converted in place.
        HostValue* pSpent = pRow == &overridden ? &overridden[c]
                            : m_bInPlace        ? &converted[c]
                                                : nullptr;
        Result<NorvexValue> rv = typedValue(hv, pSpent, r, c);
        if (!rv) return rv.error();
        NorvexValue v = std::move(rv).value();
        deferIfNeeded(v, r, c);
        if (r > 0 && v.m_uCookedDataType != m_aBind[c].m_uCookedDataType) {
            if (Error err = widenEarlierRows(v, r, c)) return err;
        }
        if (Error err = describe(v, v.m_bPresent, bColumnNull, r, c)) return err;
        if (m_bInPlace)
            converted[c] = HostValue(std::move(v));  // hv is not read after this
        else
            converted.push_back(HostValue(std::move(v)));
    }
    return {};
}

void batchValidation::rewriteNullHeads() {
    debugNullHeads();
    for (size_t c = 0; c < m_n; ++c) {
        const batchPlan::nullHead& h = m_aColumns[c].head;
        for (size_t e = 0; e < h.nRows; ++e)
            m_out[e][c] = HostValue(newNorvexBoundNull(h.uType, 0, 0, h.uScale, h.uByteCount));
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
            if (Error err = rescaleDecimal(rescaled, uPrecision, uScale, r, c)) return err;
            setBindMetadata(m_rows, m_sip, rescaled, bmd, r, c, m_aDeclared[c]);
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

}  // namespace

Result<std::vector<bindMetadata>> validateBatchValues(NorvexRows& rows, statementInfo sip,
                                                      std::vector<NamedValue>& aBindValues,
                                                      bool bInputSpent, const Context& ctx) {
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
    const auto interrupted = [&] { return con.makeInterruptError(ctx.err(), false); };
    // Rows read on demand are decoded here, the cancel heeded.
    if (input.boundRows().decode(ctx)) return interrupted();
    const HostBatch& batch = input.batch();
    if (const Error& err = input.boundRows().decodeError()) return err;
    if (batch.empty()) {
        return con.makeDriverErrorCode({}, DRIVER_ERROR_EMPTY_BATCH, TEXT_DRIVER_ERROR_EMPTY_BATCH);
    }
    const size_t n = batch.front().size();
    if (n > MAX_BOUND_VALUES)
        return con.makeDriverError({}, "Too many bound parameter values: %v", n);
    batchValidation v(rows, sip, n);
    HostBatch* pSpent = bInputSpent ? input.soleBatch() : nullptr;
    if (pSpent)
        v.convertInPlace(std::exchange(*pSpent, HostBatch()));
    else
        v.reserve(batch.size());
    const HostBatch& rowsIn = pSpent ? v.inPlaceRows() : batch;
    for (size_t r = 0; r < rowsIn.size(); ++r) {
        if (r % CONTEXT_CHECK_ROWS == 0 && ctx.done()) return interrupted();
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
