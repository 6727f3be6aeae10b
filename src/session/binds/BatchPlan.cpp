// The plan of an array batch, made by one pass that keeps no converted row,
// and the pieces of a planned batch converted apart from one another.
#include <algorithm>
#include <optional>
#include <utility>

#include "base/Log.h"
#include "base/TraceScope.h"
#include "session/binds/BatchColumns.h"
#include "session/binds/BatchValues.h"
#include "session/binds/BindValues.h"
#include "session/connection/NorvexConnection.h"
#include "session/results/NorvexRows.h"
#include "session/values/BoundBatch.h"
#include "wire/CookedTypes.h"
#include "wire/DriverErrorCodes.h"

namespace norvex {

namespace {

// What a plan reads of a value's conversion (its type, length and scale),
// made without its bytes for the host kinds whose conversion cannot fail:
// the form of a NULL, which carries the converted length as its byte
// count, stands for the present value, so that checking every row of a
// large batch copies nothing. Other kinds take the conversion itself.
std::optional<NorvexValue> plannedShape(const rowValue& hv) {
    const hostShape shape = shapeOf(hv);
    if (shape.uType == 0) return std::nullopt;
    return newNorvexBoundNull(shape.uType, 0, 0, 0, shape.uLength);
}

// The column types whose description only a longer value can change: a
// NULL of the column's own description, or a value of its type no longer
// than its byte count, leaves it as it is.
bool isPlainColumnType(uint16_t t) {
    return t == T_VARCHAR || t == T_BYTEINT || t == T_SMALLINT || t == T_INTEGER || t == T_BIGINT ||
           t == T_FLOAT;
}

// One plan of a batch: the rows are read one at a time and each value is
// checked and described as the whole conversion does it, but nothing is
// converted for keeps, deferred or registered. The pass stops
// (wholeNeeded) at the first value that makes the batch one to convert
// whole.
class batchPlanner : batchColumns {
  public:
    batchPlanner(NorvexRows& rows, size_t nColumns)
        : batchColumns(rows, nColumns),
          m_bLogged(m_bDebug || m_con.HasTraceLog()),
          m_aMarks(nColumns) {}

    // Plans row r, whose caller row is in.
    Error planRow(const rowValues& in, size_t r);
    bool wholeNeeded() const { return m_bWholeNeeded; }
    // The plan, once every row passed.
    batchPlan plan() const;
    using batchColumns::debugNullHeads;

  private:
    // What the plan looks at once the rows are through, per column: the
    // lowest scale of a present DECIMAL, and the narrowest width a NULL
    // took from its column.
    struct columnMarks {
        uint8_t uMinDecimalScale = UINT8_MAX;
        uint64_t uMinNullWidth = UINT64_MAX;
    };

    // 1. The typed value, or its shape (bShape) where that is enough.
    Result<NorvexValue> typedValue(const rowValue& hv, size_t r, size_t c, bool& bShape);
    // 2. Deferral: a value that the whole conversion would defer, or one
    // after a deferred value, needs the whole batch.
    bool wouldDefer(const NorvexValue& v, bool bPresent, size_t r, size_t c) const;
    // 3. Widening without the rows: all present values since the column's
    // first have the column's type (any other type widened them or failed),
    // and the first of them is what the whole conversion fails on, or they
    // would be deferred, which needs the whole batch.
    Error widenEarlierRows(const NorvexValue& v, size_t r, size_t c);
    // After the first row: whether hv leaves column c as it is (see
    // isPlainColumnType), taken in without a conversion, a check or a
    // description when it does. Those would find nothing to refuse and
    // change nothing: a value of the column's type no longer than the
    // column's widest value so far is neither deferred nor too long, and a
    // NULL takes the column's own description. With logging on, the lines
    // those steps write are written all the same (logLeftAsItIs).
    bool leavesColumnAsItIs(const rowValue& hv, size_t r, size_t c);
    // The lines that converting a value of this kind and shape in row r
    // writes, where leavesColumnAsItIs passed over it.
    void logLeftAsItIs(HostKind kind, hostShape shape, size_t r, size_t c) const;

    const bool m_bLogged;  // debug or trace lines are written
    std::vector<columnMarks> m_aMarks;
    // The bytes of the values the shapes do not stand for, let go row by
    // row.
    byteArena m_arena{4096, &m_con.m_keptBatch.chunks()};
    bool m_bWholeNeeded = false;
};

Result<NorvexValue> batchPlanner::typedValue(const rowValue& hv, size_t r, size_t c, bool& bShape) {
    bShape = false;
    if (hv.isNull() && r > 0) return columnNull(c);
    if (std::optional<NorvexValue> v = plannedShape(hv)) {
        bShape = true;
        return std::move(*v);
    }
    return convertRowValue(m_rows, hv, c + 1, m_arena);
}

bool batchPlanner::wouldDefer(const NorvexValue& v, bool bPresent, size_t r, size_t c) const {
    const uint16_t uDeferred = deferredFormOf(v.m_uCookedDataType);
    if (uDeferred == 0) return false;
    return (bPresent && needsDeferral(v.m_uCookedDataType, boundValueLength(v))) ||
           (r > 0 && m_aColumns[c].uPrevType == uDeferred);
}

Error batchPlanner::widenEarlierRows(const NorvexValue& v, size_t r, size_t c) {
    const uint16_t uType = v.m_uCookedDataType;
    const size_t nHead = std::min(r, m_aColumns[c].nFirstPresent);
    if (nHead < r) {
        if (deferredFormOf(m_aBind[c].m_uCookedDataType) == uType) {
            m_bWholeNeeded = true;
            return {};
        }
        return typeError(uType, r, c);
    }
    retypeHead(v, nHead, c);
    return {};
}

bool batchPlanner::leavesColumnAsItIs(const rowValue& hv, size_t r, size_t c) {
    // Marks taken for a row whose later value needs reading are taken
    // again, alike, when the row is read.
    if (r == 0) return false;
    const bindMetadata& bmd = m_aBind[c];
    batchColumnState& col = m_aColumns[c];
    const uint16_t t = bmd.m_uCookedDataType;
    if (!isPlainColumnType(t) || col.uPrevType != t) return false;
    if (hv.isNull()) {
        m_aMarks[c].uMinNullWidth = std::min(m_aMarks[c].uMinNullWidth, bmd.m_uByteCount);
        return true;
    }
    const hostShape shape = shapeOf(hv);
    if (shape.uType != t || shape.uLength > bmd.m_uByteCount ||
        shape.uLength > DEFERRED_CHARACTER_THRESHOLD)
        return false;
    if (col.nFirstPresent == SIZE_MAX) col.nFirstPresent = r;
    return true;
}

void batchPlanner::logLeftAsItIs(HostKind kind, hostShape shape, size_t r, size_t c) const {
    debugParam(c, kind);
    const bindMetadata& bmd = m_aBind[c];
    // A NULL after the first row takes its column's description unchecked.
    const bool bNull = kind == HostKind::Null;
    const NorvexValue v =
        bNull ? columnNull(c) : newNorvexBoundNull(shape.uType, 0, 0, 0, shape.uLength);
    logUnchangedValue(m_rows, v, r, c, !bNull, bmd, m_aDeclared[c]);
}

Error batchPlanner::planRow(const rowValues& in, size_t r) {
    for (size_t c = 0; c < m_n; ++c) {
        const rowValue& hv = in[c];
        if (leavesColumnAsItIs(hv, r, c)) {
            if (m_bLogged) logLeftAsItIs(hv.kind(), shapeOf(hv), r, c);
            continue;
        }
        debugParam(c, hv.kind());
        const bool bColumnNull = hv.isNull() && r > 0;
        columnMarks& marks = m_aMarks[c];
        if (bColumnNull)
            marks.uMinNullWidth = std::min(marks.uMinNullWidth, m_aBind[c].m_uByteCount);
        bool bShape = false;
        Result<NorvexValue> rv = typedValue(hv, r, c, bShape);
        if (!rv) return rv.error();
        const NorvexValue v = std::move(rv).value();
        const bool bPresent = bShape || v.m_bPresent;
        if (wouldDefer(v, bPresent, r, c)) {
            m_bWholeNeeded = true;
            return {};
        }
        if (r > 0 && v.m_uCookedDataType != m_aBind[c].m_uCookedDataType) {
            if (Error err = widenEarlierRows(v, r, c)) return err;
            if (m_bWholeNeeded) return {};
        }
        if (bPresent && v.m_uCookedDataType == T_DECIMAL)
            marks.uMinDecimalScale = std::min(marks.uMinDecimalScale, v.Scale());
        if (Error err = describe(v, bPresent, bColumnNull, r, c)) return err;
    }
    return {};
}

// A row converted apart from the others is what the whole batch's
// conversion makes of it when no value was deferred or rescaled: a NULL
// takes the final description of its column (the NULLs that the whole
// conversion makes earlier differ only in widths that travel nowhere, or
// the plan says otherwise), and every value is brought to the final widths.
batchPlan batchPlanner::plan() const {
    batchPlan p;
    p.aBind = m_aBind;
    p.bPieces = true;
    for (size_t c = 0; c < m_n; ++c) {
        const columnMarks& marks = m_aMarks[c];
        const bindMetadata& bmd = m_aBind[c];
        const uint16_t t = bmd.m_uCookedDataType;
        p.aHeads.push_back(m_aColumns[c].head);
        if (t == T_DECIMAL && marks.uMinDecimalScale < bmd.m_uScale) p.bPieces = false;
        // A NULL of a fixed width that is not brought to its column's
        // travels as zeros of the width its column had when it came.
        if (marks.uMinNullWidth != UINT64_MAX && marks.uMinNullWidth != bmd.m_uByteCount &&
            dataTypeInfo(t).nLengthPrefixSize == 0 && t != T_DECIMAL && !isPaddedToWidth(t))
            p.bPieces = false;
    }
    return p;
}

}  // namespace

Result<batchPlan> planBatchValues(NorvexRows& rows, const std::vector<NamedValue>& aBindValues,
                                  const Context& ctx) {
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
    batchPlanner v(rows, n);
    for (size_t r = 0; r < nRows; ++r) {
        if (r % CONTEXT_CHECK_ROWS == 0 && ctx.done())
            return con.makeInterruptError(ctx.err(), false);
        if (r > 0) {
            if (Error err = reader.next(pRow)) return err;
        }
        if (pRow->size() != n) {
            return con.makeDriverErrorCode({}, DRIVER_ERROR_BATCH_PARAM_COUNT,
                                           TEXT_DRIVER_ERROR_BATCH_PARAM_COUNT, n, r + 1,
                                           pRow->size());
        }
        if (Error err = v.planRow(*pRow, r)) return err;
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

}  // namespace norvex
