// The plan of an array batch, made by one pass that keeps no converted row.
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
#include "session/values/DecimalInt.h"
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

// Decimal digits of a DECIMAL value's unscaled integer; 0 for zero.
size_t decimalDigits(const NorvexValue& v) {
    if (v.m_abyValue.size() == 0 || v.m_abyValue.size() > DECIMAL_MAX_BYTES) return 0;
    const int128 n = int128FromTwosComplement(v.m_abyValue.span());
    return n == 0 ? 0 : int128DigitCount(n);
}

// One plan of a batch: the rows are read one at a time and each value is
// checked and described, but nothing is converted for keeps, deferred or
// registered. What only the whole batch decides (the type of the NULLs at a
// column's head, the row from which a column goes as deferred LOBs, the
// scale of DECIMALs, every column's final widths) is planned from what the
// pass noted, so that each row then converts on its own.
class batchPlanner : batchColumns {
  public:
    batchPlanner(NorvexRows& rows, statementInfo sip, size_t nColumns, const char* sPass)
        : batchColumns(rows, sip, nColumns, sPass),
          m_bLogged(m_bDebug || m_con.HasTraceLog()),
          m_bDeclared(!rows.m_options.m_mapParameterDataTypes.empty()),
          m_aanDecimalDigits(nColumns),
          m_auDeferFrom(nColumns, SIZE_MAX) {
        // A declared dataset travels as a deferred LOB.
        for (const auto& entry : rows.m_options.m_mapParameterDataTypes) {
            const uint16_t t = entry.second.m_uCookedDataType;
            m_bDeferred = m_bDeferred || t == T_DATASET_AVRO || t == T_DATASET_CSV;
        }
    }

    // Plans row r, whose caller row is in.
    Error planRow(const rowValues& in, size_t r);
    // The plan, once every row passed; batch is read again only to name
    // the value whose DECIMAL cannot take its column's scale.
    Result<batchPlan> plan(const HostValue& batch);
    using batchColumns::debugNullHeads;

  private:
    // 1. The typed value, or its shape (bShape) where that is enough.
    Result<NorvexValue> typedValue(const rowValue& hv, size_t r, size_t c, bool& bShape);
    // Or the typed value that hv holds, when it converts to itself and is of
    // a type that is never deferred: read where it lies, not copied.
    const NorvexValue* heldAsItIs(const rowValue& hv, bool bColumnNull) const {
        const HostValue* p = bColumnNull ? nullptr : hv.hostValue();
        const NorvexValue* pv = p ? boundAsItIs(*p, m_sip) : nullptr;
        return pv && deferredFormOf(pv->m_uCookedDataType) == 0 ? pv : nullptr;
    }
    // 2. Deferral: the value's deferred form (token 0, nothing registered)
    // where the conversion defers it, and the column's first such row.
    void deferIfNeeded(NorvexValue& v, bool& bPresent, size_t r, size_t c);
    // 3. Widening without the rows: all present values since the column's
    // first have the column's type (any other type widened them or failed),
    // and the first of them is what the conversion would fail on, or they
    // are deferred with this row's value.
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
    // What the pass notes of a value v in column c once it is described:
    // a DECIMAL's digits by its scale.
    void note(const NorvexValue& v, bool bPresent, bool bShape, size_t c);
    // Numbers row r's value of column c among the deferred values' tokens,
    // bToken: a present value of a form that defers (batchPlan::nTokens).
    void numberToken(size_t r, size_t c, bool bToken);
    // The DECIMALs below their column's final scale rescaled as the
    // conversion does it: the columns' widths and each column's rescale
    // precision, or the error of the first value that cannot take it.
    Error planRescale(batchPlan& p, const HostValue& batch);
    // The error of the first value in column c that cannot take scale uScale.
    Error rescaleError(const HostValue& batch, size_t c, uint8_t uPrecision, uint8_t uScale);

    const bool m_bLogged;  // debug or trace lines are written
    const bool m_bDeclared;
    // Per column and scale, the most digits of a present DECIMAL's integer
    // (0 for zero), -1 where none had that scale.
    std::vector<std::vector<int>> m_aanDecimalDigits;
    bool m_bDeferred = false;
    std::vector<size_t> m_auDeferFrom;  // batchPlan::auDeferFrom
    // Per column, the values that would take a token before it defers;
    // the tokens numbered so far, and the walks' first.
    std::vector<size_t> m_anEarlier = std::vector<size_t>(m_n, 0);
    size_t m_nTokens = 0;
    std::vector<size_t> m_auWalkFirst = std::vector<size_t>(m_n, 0);
    rowValues m_declared;  // a row with its declared parameters converted
    // What describe was last given per column. Its limits and the widths it
    // takes depend on nothing else (the column's declared type and sip are
    // fixed), and taking the same widths again changes nothing: a value
    // alike, with nothing logged, is passed over.
    struct describedKey {
        uint16_t uType = 0;
        uint16_t uColumnType = 0;
        bool bPresent = false;
        bool bValuePresent = false;
        bool bColumnNull = false;
        uint8_t uScale = 0;
        uint64_t uLength = 0;
        bool operator==(const describedKey&) const = default;
    };
    std::vector<std::optional<describedKey>> m_aDescribed =
        std::vector<std::optional<describedKey>>(m_n);
    // The bytes of the values the shapes do not stand for, let go row by
    // row.
    byteArena m_arena{4096, &m_con.m_keptBatch.chunks()};
};

Result<NorvexValue> batchPlanner::typedValue(const rowValue& hv, size_t r, size_t c, bool& bShape) {
    bShape = false;
    if (hv.isNull() && r > 0) return columnNull(c);
    if (std::optional<NorvexValue> v = plannedShape(hv)) {
        bShape = true;
        return std::move(*v);
    }
    return convertRowValue(m_rows, m_sip, hv, c + 1, m_arena);
}

void batchPlanner::deferIfNeeded(NorvexValue& v, bool& bPresent, size_t r, size_t c) {
    const uint16_t uDeferred = deferredFormOf(v.m_uCookedDataType);
    if (!goesDeferred(v.m_uCookedDataType, bPresent, boundValueLength(v),
                      r > 0 ? m_aColumns[c].uPrevType : 0))
        return;
    m_bDeferred = true;
    m_auDeferFrom[c] = std::min(m_auDeferFrom[c], r);
    // A present value's form is its token; a NULL's needs no registry.
    v = bPresent ? bigEndianValue(uDeferred, 0, 4) : deferValue(m_con, v);
}

Error batchPlanner::widenEarlierRows(const NorvexValue& v, size_t r, size_t c) {
    const uint16_t uType = v.m_uCookedDataType;
    const size_t nHead = std::min(r, m_aColumns[c].nFirstPresent);
    if (nHead < r) {
        if (deferredFormOf(m_aBind[c].m_uCookedDataType) != uType) return typeError(uType, r, c);
        m_bDeferred = true;
        m_auDeferFrom[c] = std::min(m_auDeferFrom[c], r);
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
    if (hv.isNull()) return true;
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

void batchPlanner::note(const NorvexValue& v, bool bPresent, bool bShape, size_t c) {
    if (bPresent && !bShape && v.m_uCookedDataType == T_DECIMAL) {
        std::vector<int>& an = m_aanDecimalDigits[c];
        const uint8_t uScale = v.Scale();
        if (an.size() <= uScale) an.resize(size_t(uScale) + 1, -1);
        an[uScale] = std::max(an[uScale], int(decimalDigits(v)));
    }
}

void batchPlanner::numberToken(size_t r, size_t c, bool bToken) {
    if (r < m_auDeferFrom[c]) {
        m_anEarlier[c] += bToken ? 1 : 0;
        return;
    }
    // A row's own value first, then, at the row the column defers from, the
    // walk back over the values above it.
    m_nTokens += bToken ? 1 : 0;
    if (r == m_auDeferFrom[c]) {
        m_auWalkFirst[c] = m_nTokens;
        m_nTokens += m_anEarlier[c];
    }
}

Error batchPlanner::planRow(const rowValues& caller, size_t r) {
    const rowValues* pIn = &caller;
    if (m_bDeclared) {
        if (Error err = declaredRow(m_rows, caller, m_declared, m_aBind, false)) return err;
        pIn = &m_declared;
    }
    const rowValues& in = *pIn;
    for (size_t c = 0; c < m_n; ++c) {
        const rowValue& hv = in[c];
        if (leavesColumnAsItIs(hv, r, c)) {
            if (m_bLogged) logLeftAsItIs(hv.kind(), shapeOf(hv), r, c);
            numberToken(r, c, !hv.isNull() && deferredFormOf(m_aBind[c].m_uCookedDataType) != 0);
            continue;
        }
        debugParam(c, hv.kind());
        const bool bColumnNull = hv.isNull() && r > 0;
        bool bShape = false;
        NorvexValue converted;
        const NorvexValue* pv = heldAsItIs(hv, bColumnNull);
        if (!pv) {
            Result<NorvexValue> rv = typedValue(hv, r, c, bShape);
            if (!rv) return rv.error();
            converted = std::move(rv).value();
            pv = &converted;
        }
        bool bPresent = bShape || pv->m_bPresent;
        const uint16_t uBefore = pv->m_uCookedDataType;
        const bool bToken = bPresent && deferredFormOf(uBefore) != 0;
        if (pv == &converted) deferIfNeeded(converted, bPresent, r, c);
        const NorvexValue& v = *pv;
        if (v.m_uCookedDataType != uBefore) bShape = false;
        if (r > 0 && v.m_uCookedDataType != m_aBind[c].m_uCookedDataType) {
            if (Error err = widenEarlierRows(v, r, c)) return err;
            m_aDescribed[c].reset();
        }
        const describedKey key{
            v.m_uCookedDataType, m_aBind[c].m_uCookedDataType, bPresent, v.m_bPresent, bColumnNull,
            v.Scale(),           boundValueLength(v)};
        if (!m_bLogged && m_aDescribed[c] == key) {
            passDescribed(v.m_uCookedDataType, bPresent, r, c);
        } else {
            if (Error err = describe(v, bPresent, bColumnNull, r, c)) return err;
            m_aDescribed[c] = key;
        }
        note(v, bPresent, bShape, c);
        numberToken(r, c, bToken);
    }
    return {};
}

Error batchPlanner::rescaleError(const HostValue& batch, size_t c, uint8_t uPrecision,
                                 uint8_t uScale) {
    batchRowReader reader(batch, 0, 1);
    std::vector<bindMetadata> aBind(m_n);
    for (size_t r = 0; r < batch.batchSize(); ++r) {
        const rowValues* pRow = nullptr;
        if (Error err = reader.next(pRow)) return err;
        if (m_bDeclared) {
            if (Error err = declaredRow(m_rows, *pRow, m_declared, aBind, false)) return err;
            pRow = &m_declared;
        }
        const rowValue& hv = (*pRow)[c];
        if (hv.isNull()) continue;
        Result<NorvexValue> rv = convertRowValue(m_rows, m_sip, hv, c + 1, m_arena);
        if (!rv) return rv.error();
        NorvexValue v = std::move(rv).value();
        if (!v.m_bPresent || v.m_uCookedDataType != T_DECIMAL || v.Scale() >= uScale) continue;
        if (Error err = rescaleBatchDecimal(m_con, v, uPrecision, uScale, r, c)) return err;
    }
    return {};
}

Error batchPlanner::planRescale(batchPlan& p, const HostValue& batch) {
    p.anRescalePrecision.assign(m_n, -1);
    for (size_t c = 0; c < m_n; ++c) {
        bindMetadata& bmd = p.aBind[c];
        const std::vector<int>& an = m_aanDecimalDigits[c];
        if (bmd.m_uCookedDataType != T_DECIMAL) continue;
        const uint8_t uPrecision = bmd.m_uPrecision, uScale = bmd.m_uScale;
        // The most digits a rescaled value has: n x 10^k has k more than n,
        // and zero has 1.
        int nMost = -1;
        for (size_t s = 0; s < std::min<size_t>(an.size(), uScale); ++s) {
            if (an[s] < 0) continue;
            nMost = std::max(nMost, an[s] == 0 ? 1 : an[s] + int(uScale - s));
        }
        if (nMost < 0) continue;
        // Past 38 digits a value cannot take the scale; should the rows not
        // show it again, the conversion's own rescale still refuses it.
        if (nMost > 38) {
            if (Error err = rescaleError(batch, c, uPrecision, uScale)) return err;
        }
        p.anRescalePrecision[c] = uPrecision;
        // The widest rescaled value, as it is described once rescaled (a
        // DECIMAL NULL's width is its precision's).
        const auto uDigits = uint8_t(std::max<unsigned>({uPrecision, unsigned(nMost), uScale}));
        setBindMetadata(m_rows, m_sip, newNorvexBoundNull(T_DECIMAL, uDigits, 0, uScale, 0), bmd, 0,
                        c, m_aDeclared[c]);
    }
    return {};
}

// What a row needs to convert on its own (BatchValues.cpp): the NULLs at a
// column's head take the head's type, the values of a deferred column go as
// LOBs, a DECIMAL below its column's final scale takes that scale, and every
// value, a NULL of any row included, is brought to its column's final widths.
Result<batchPlan> batchPlanner::plan(const HostValue& batch) {
    batchPlan p;
    p.aBind = m_aBind;
    p.bPieces = !m_bDeferred;
    p.auDeferFrom = m_auDeferFrom;
    p.bNumbered = !m_bDeclared;
    p.nTokens = m_nTokens;
    p.auWalkFirst = m_auWalkFirst;
    p.anWalk = m_anEarlier;
    for (size_t c = 0; c < m_n; ++c) p.aHeads.push_back(m_aColumns[c].head);
    if (Error err = planRescale(p, batch)) return err;
    return p;
}

}  // namespace

Result<batchPlan> planBatch(NorvexRows& rows, statementInfo sip, const HostValue& batch,
                            const Context& ctx, const char* sPass) {
    norvexConnection& con = rows.con();
    const size_t nRows = batch.batchSize();
    if (nRows == 0) {
        return con.makeDriverErrorCode({}, DRIVER_ERROR_EMPTY_BATCH, TEXT_DRIVER_ERROR_EMPTY_BATCH);
    }
    // The rows are read one at a time: a batch read on demand is never
    // held whole here.
    batchRowReader reader(batch, 0, 1);
    const rowValues* pRow = nullptr;
    if (Error err = reader.next(pRow)) return err;
    const size_t n = pRow->size();
    if (n > MAX_BOUND_VALUES)
        return con.makeDriverError({}, "Too many bound parameter values: %v", n);
    batchPlanner v(rows, sip, n, sPass);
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
    }
    // The lines written as those NULLs are retyped.
    v.debugNullHeads();
    return v.plan(batch);
}

Result<batchPlan> planBatchValues(NorvexRows& rows, statementInfo sip,
                                  const std::vector<NamedValue>& aBindValues, const Context& ctx) {
    norvexConnection& con = rows.con();
    TraceScope trace(
        con.HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] { return Sprintf("> enter planBatchValues %v", rows.String()); }, TraceScope::atExit,
        [&] { return Sprintf("< leave planBatchValues %v", rows.String()); });
    return planBatch(rows, sip, aBindValues.front().Value, ctx, "planBatchValues");
}

}  // namespace norvex
