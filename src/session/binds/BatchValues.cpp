// The rows of a planned batch converted: all of them for a request's batch,
// or pieces of them for the sessions of a load.
#include "session/binds/BatchValues.h"

#include <algorithm>
#include <optional>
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

// The deferred values of a batch converted in order a segment at a time,
// registered under the tokens its plan numbered (batchPlan::bNumbered): a
// row's own value under the next, a column's values above the row it
// defers from under those of its walk back, the nearest row first.
class numberedLobs {
  public:
    numberedLobs(norvexConnection& con, const batchPlan& plan)
        : m_con(con),
          m_plan(plan),
          m_nFirst(con.reserveDeferredLobTokens(uint32_t(plan.nTokens))),
          m_anSeen(plan.aBind.size(), 0) {}
    ~numberedLobs() { forget(0); }
    numberedLobs(const numberedLobs&) = delete;
    numberedLobs& operator=(const numberedLobs&) = delete;

    // Row auDeferFrom[c] on: v deferred under the next token.
    NorvexValue own(const NorvexValue& v) {
        if (!v.m_bPresent) return deferValue(m_con, v);
        return deferAt(v, m_uNext++);
    }
    // Column c's walk passed: its tokens went to the values above.
    void passWalk(size_t c) { m_uNext += m_plan.anWalk[c]; }
    // Above row auDeferFrom[c]: a present value under its walk's token.
    NorvexValue earlier(const NorvexValue& v, size_t c) {
        ++m_anSeen[c];
        return deferAt(v, m_plan.auWalkFirst[c] + m_plan.anWalk[c] - m_anSeen[c]);
    }
    size_t registered() const { return m_anTokens.size(); }
    // Takes back every token registered so far but the last nKeep: their
    // segment's reply is read, so the server asks for none of them again.
    void forget(size_t nKeep) {
        const size_t nGo = m_anTokens.size() - std::min(nKeep, m_anTokens.size());
        for (size_t i = 0; i < nGo; ++i) (void)m_con.unRegisterDeferredLob(m_anTokens[i]);
        m_anTokens.erase(m_anTokens.begin(), m_anTokens.begin() + ptrdiff_t(nGo));
    }

  private:
    NorvexValue deferAt(const NorvexValue& v, size_t uOffset) {
        const auto nToken = int32_t(uint32_t(m_nFirst) + uint32_t(uOffset));
        m_con.registerDeferredLobAt(nToken, v.m_abyValue);
        m_anTokens.push_back(nToken);
        return bigEndianValue(deferredFormOf(v.m_uCookedDataType), uint32_t(nToken), 4);
    }

    norvexConnection& m_con;
    const batchPlan& m_plan;
    const int32_t m_nFirst;
    size_t m_uNext = 0;
    std::vector<size_t> m_anSeen;  // per column, its values above the walk's row so far
    std::vector<int32_t> m_anTokens;
};

// The rows of one planned batch, each converted on its own as the plan
// says (outside an unnamed namespace: batchSegmentRows holds one). With a
// registry of deferred LOBs (all rows, in order), or the plan's numbering
// (a request's rows, in order), the values of a deferred column are
// registered; without either (pieces) a plan that defers values is refused
// before any row is converted.
class plannedRows {
  public:
    plannedRows(NorvexRows& rows, statementInfo sip, const batchPlan& plan, requestLobs* pLobs,
                const char* sPass, numberedLobs* pNumbered = nullptr)
        : m_rows(rows),
          m_sip(sip),
          m_plan(plan),
          m_pLobs(pLobs),
          m_pNumbered(pNumbered),
          m_sPass(sPass),
          m_bDebug(rows.con().HasDebugLog()),
          m_bDeclared(!rows.m_options.m_mapParameterDataTypes.empty()),
          m_aDeclaredBind(m_bDeclared ? plan.aBind : std::vector<bindMetadata>()) {}

    // Deferred values' tokens are registered in row order, so only a
    // conversion of all rows can take them.
    Error refusedPieces() const {
        if (m_plan.bPieces || m_pLobs || m_pNumbered) return {};
        return m_rows.con().makeDriverErrorMsg(
            {}, "A batch whose values are deferred as LOBs cannot be converted in pieces");
    }

    // Row r (its caller row in) into row, whose storage is reused. pAll:
    // all rows, row r among them, when they are converted together.
    // bInPlace: caller holds row's own values, which are read for the last
    // time (a spent batch's row): each is replaced by its conversion, and a
    // typed value is taken rather than copied.
    Error convertRow(size_t r, const rowValues& caller, HostRow& row, byteArena& arena,
                     HostBatch* pAll = nullptr, bool bInPlace = false);

  private:
    // pSpent: in itself, when it is not read again.
    Result<NorvexValue> convertValue(size_t r, size_t c, const rowValue& in, HostValue* pSpent,
                                     byteArena& arena);
    // A value of a column that goes as deferred LOBs from row r on.
    void defer(NorvexValue& v, size_t r, size_t c);
    // Once column c of row r of all rows is converted, when the column goes
    // as deferred LOBs from row r on: its values since its head go too.
    void deferEarlierRows(HostBatch& all, size_t r, size_t c);
    // Value v of row e, between its column's head and the row r it defers
    // from, as it goes with row r's.
    void deferEarlier(NorvexValue& v, size_t e, size_t c);

    NorvexRows& m_rows;
    const statementInfo m_sip;
    const batchPlan& m_plan;
    requestLobs* const m_pLobs;
    numberedLobs* const m_pNumbered;
    const char* const m_sPass;
    const bool m_bDebug;
    const bool m_bDeclared;
    // What a row's declared parameters write of the descriptions, and the
    // row with them converted: made once, reused for every row.
    std::vector<bindMetadata> m_aDeclaredBind;
    rowValues m_declared;
};

Result<NorvexValue> plannedRows::convertValue(size_t r, size_t c, const rowValue& in,
                                              HostValue* pSpent, byteArena& arena) {
    const bindMetadata& bmd = m_plan.aBind[c];
    const batchPlan::nullHead& h = m_plan.aHeads[c];
    const bool bHeadNull = r < h.nRows;
    const bool bNull = !bHeadNull && in.isNull() && r > 0;
    // Made where it is returned from: a value is not moved on its way.
    Result<NorvexValue> rv =
        bHeadNull ? Result<NorvexValue>(newNorvexBoundNull(h.uType, 0, 0, h.uScale, h.uByteCount))
        : bNull ? Result<NorvexValue>(newNorvexBoundNull(bmd.m_uCookedDataType, bmd.m_uPrecision, 0,
                                                         bmd.m_uScale, bmd.m_uByteCount))
        : pSpent ? convertSpentHostValue(m_rows, m_sip, *pSpent, c + 1, arena)
                 : convertRowValue(m_rows, m_sip, in, c + 1, arena);
    if (!rv) return rv;
    NorvexValue& v = *rv;
    if (!bHeadNull && !bNull && m_plan.anRescalePrecision[c] >= 0 && v.m_bPresent &&
        v.m_uCookedDataType == T_DECIMAL && v.Scale() < bmd.m_uScale) {
        if (Error err = rescaleBatchDecimal(m_rows.con(), v, uint8_t(m_plan.anRescalePrecision[c]),
                                            bmd.m_uScale, r, c)) {
            rv = std::move(err);
            return rv;
        }
    }
    // A NULL of a fixed-width form is as wide as its column, which can be
    // narrower than its type's own NULL (a DATE's 10 bytes beside dates
    // written "24-01-02"): the server reads every row by the column's width.
    if (!v.m_bPresent && isPaddedToWidth(v.m_uCookedDataType))
        v.m_uByteCount = bmd.m_uByteCount;
    else if (needsPadding(v, bmd))
        v = v.adjustByteLength(bmd.m_uByteCount, bmd.m_uPrecision, arena);
    if ((m_pLobs || m_pNumbered) && r >= m_plan.auDeferFrom[c])
        defer(v, r, c);
    else if (m_pNumbered && m_plan.auDeferFrom[c] != SIZE_MAX && r >= m_plan.aHeads[c].nRows)
        deferEarlier(v, r, c);
    return rv;
}

void plannedRows::defer(NorvexValue& v, size_t r, size_t c) {
    const uint16_t uOld = v.m_uCookedDataType;
    if (deferredFormOf(uOld) == 0) return;
    // A long value is deferred for its length, a short one because the
    // value above it was.
    const bool bLong = needsDeferral(v);
    v = m_pNumbered ? m_pNumbered->own(v) : m_pLobs->defer(v);
    if (m_bDebug && !bLong) {
        debugLog(Sprintf(
            "%v: Updating data type %v to %v: row=%v col=%v new "
            "uCookedDataType=%v old uCookedDataType=%v new uByteCount %v",
            m_sPass, dataTypeInfo(uOld).sTypeName, dataTypeInfo(v.m_uCookedDataType).sTypeName,
            r + 1, c + 1, v.m_uCookedDataType, uOld, boundValueLength(v)));
    }
}

Error plannedRows::convertRow(size_t r, const rowValues& caller, HostRow& row, byteArena& arena,
                              HostBatch* pAll, bool bInPlace) {
    const rowValues* pIn = &caller;
    if (m_bDeclared) {
        if (Error err =
                declaredRow(m_rows, caller, m_declared, m_aDeclaredBind, m_pLobs != nullptr))
            return err;
        pIn = &m_declared;
    }
    const size_t n = m_plan.aBind.size();
    if (!bInPlace) {
        row.clear();
        row.reserve(n);
    }
    for (size_t c = 0; c < n; ++c) {
        // A declared parameter's conversion is the row's own copy.
        HostValue* pSpent = !bInPlace ? nullptr : pIn == &caller ? &row[c] : nullptr;
        Result<NorvexValue> v = convertValue(r, c, (*pIn)[c], pSpent, arena);
        if (!v) return v.error();
        if (bInPlace)
            row[c].setValue(std::move(*v));  // (*pIn)[c] is not read after this
        else
            row.emplace_back(std::move(*v));
        if (r != m_plan.auDeferFrom[c]) continue;
        if (pAll) deferEarlierRows(*pAll, r, c);
        if (m_pNumbered) m_pNumbered->passWalk(c);
    }
    return {};
}

// From the last to the first, as the deferred value walks back over them:
// their tokens follow its own.
void plannedRows::deferEarlierRows(HostBatch& all, size_t r, size_t c) {
    for (size_t e = r; e-- > m_plan.aHeads[c].nRows;) {
        NorvexValue v = all[e][c].value();
        deferEarlier(v, e, c);
        all[e][c] = HostValue(std::move(v));
    }
}

// Values already of the deferred type (a caller's LOB) stay as they are.
void plannedRows::deferEarlier(NorvexValue& v, size_t e, size_t c) {
    const uint16_t uType = m_plan.aBind[c].m_uCookedDataType;
    if (v.m_bPresent && v.m_uCookedDataType == uType) return;
    // A NULL here was met while its column still had the inline type:
    // that is the type it had before, though the conversion gave an
    // untyped one its column's final type.
    const uint16_t uOld =
        v.m_bPresent || v.m_uCookedDataType != uType ? v.m_uCookedDataType : inlineFormOf(uType);
    NorvexValue dv = !v.m_bPresent ? newNorvexBoundNull(uType, 0, 0, 0, 0)
                     : m_pNumbered ? m_pNumbered->earlier(v, c)
                                   : m_pLobs->defer(v);
    if (m_bDebug) {
        debugLog(
            Sprintf("%v: Updating %v: row=%v col=%v new uCookedDataType=%v old "
                    "uCookedDataType=%v new uByteCount %v new uScale %v",
                    m_sPass, v.m_bPresent ? "data type" : "null value", e + 1, c + 1, uType, uOld,
                    boundValueLength(dv), dv.m_uScale));
    }
    v = std::move(dv);
}

namespace {

// Every row of a planned batch converted at once, in order, into the first
// bound value (validateBatchValues); input: the batch, taken from there
// when bInputSpent.
Result<std::vector<bindMetadata>> convertAllRows(NorvexRows& rows, statementInfo sip,
                                                 std::vector<NamedValue>& aBindValues,
                                                 HostValue& input, batchPlan& plan,
                                                 bool bInputSpent, const Context& ctx) {
    norvexConnection& con = rows.con();
    const auto interrupted = [&] { return con.makeInterruptError(ctx.err(), false); };
    const size_t nRows = input.batchSize();
    requestLobs lobs(rows);
    plannedRows conv(rows, sip, plan, &lobs, "validateBatchValues");
    keptRows& kept = con.m_keptBatch.rows();
    // The rows that no other value holds are converted where they lie;
    // others into the storage kept from earlier batches.
    HostBatch* pSpent = bInputSpent ? input.soleBatch() : nullptr;
    HostBatch out;
    if (pSpent) {
        out = std::exchange(*pSpent, HostBatch());
    } else {
        out = kept.take(nRows);
        out.resize(nRows);
    }
    // The bytes of the converted values: a few chunks for the whole batch.
    byteArena arena(4096, &con.m_keptBatch.chunks());
    batchRowReader reader(input, 0, 1);
    rowValues inPlace;
    for (size_t r = 0; r < nRows; ++r) {
        Error err;
        const rowValues* pIn = &inPlace;
        if (r % CONTEXT_CHECK_ROWS == 0 && ctx.done()) err = interrupted();
        if (!err && pSpent) {
            inPlace.resize(out[r].size());
            for (size_t c = 0; c < inPlace.size(); ++c) inPlace[c].hold(out[r][c]);
        } else if (!err) {
            err = reader.next(pIn);
        }
        if (!err) err = conv.convertRow(r, *pIn, out[r], arena, &out, pSpent != nullptr);
        if (err) {
            kept.give(std::move(out));
            return err;
        }
    }
    aBindValues.front() = NamedValue{"", 1, HostValue(std::move(out))};
    // The caller's rows, when nothing else holds them, serve the next batch.
    if (HostBatch* p = input.soleBatch(); p && !p->empty())
        kept.give(std::exchange(*p, HostBatch()));
    lobs.handToRows();
    return std::move(plan.aBind);
}

// The enter and leave lines of a batch's conversion.
TraceScope conversionTrace(NorvexRows& rows) {
    return TraceScope(
        rows.con().HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER},
        [p = &rows] { return Sprintf("> enter validateBatchValues %v", p->String()); },
        TraceScope::atExit,
        [p = &rows] { return Sprintf("< leave validateBatchValues %v", p->String()); });
}

// The spent rows of input, read on demand, decoded once, the cancel heeded.
Error decodeSpentRows(norvexConnection& con, const HostValue& input, const Context& ctx) {
    if (input.boundRows().decode(ctx)) return con.makeInterruptError(ctx.err(), false);
    return input.boundRows().decodeError();
}

}  // namespace

Result<std::vector<bindMetadata>> validateBatchValues(NorvexRows& rows, statementInfo sip,
                                                      std::vector<NamedValue>& aBindValues,
                                                      bool bInputSpent, const Context& ctx) {
    TraceScope trace = conversionTrace(rows);
    // Held here: the caller's value is replaced by the converted rows. A
    // spent list's value is taken, so that its rows may be converted where
    // they lie.
    HostValue input = aBindValues.front().Value;
    if (bInputSpent) aBindValues.front().Value = HostValue();
    // Spent rows read on demand are decoded here: read twice (plan and
    // conversion) where the caller holds them, they cost more than once
    // into rows that are then converted where they lie.
    if (bInputSpent) {
        if (Error err = decodeSpentRows(rows.con(), input, ctx)) return err;
    }
    Result<batchPlan> plan = planBatch(rows, sip, input, ctx, "validateBatchValues");
    if (!plan) return plan.error();
    return convertAllRows(rows, sip, aBindValues, input, *plan, bInputSpent, ctx);
}

Error convertBatchPiece(NorvexRows& rows, statementInfo sip, const HostValue& batch,
                        const batchPlan& plan, size_t uFirst, size_t uStride, size_t nCount,
                        HostBatch& out, size_t uOut) {
    plannedRows conv(rows, sip, plan, nullptr, "planBatchValues");
    if (Error err = conv.refusedPieces()) return err;
    if (out.size() < uOut + nCount) out.resize(uOut + nCount);
    byteArena arena(4096, &rows.con().m_keptBatch.chunks());
    batchRowReader reader(batch, uFirst, uStride);
    for (size_t k = 0; k < nCount; ++k) {
        const rowValues* pIn = nullptr;
        if (Error err = reader.next(pIn)) return err;
        if (Error err = conv.convertRow(uFirst + k * uStride, *pIn, out[uOut + k], arena))
            return err;
    }
    return {};
}

Error convertBatchPieces(NorvexRows& rows, statementInfo sip, const HostValue& batch,
                         const batchPlan& plan, size_t uStride,
                         std::span<const batchPieceWant> wants) {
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
            if (Error err = convertBatchPiece(rows, sip, batch, plan, w.uFirst, uStride, w.nCount,
                                              *w.pOut, w.uOut))
                return err;
        }
        return {};
    }
    plannedRows conv(rows, sip, plan, nullptr, "planBatchValues");
    if (Error err = conv.refusedPieces()) return err;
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
        if (Error err = conv.convertRow(r, *pIn, (*w.pOut)[w.uOut + i], arenas[k])) return err;
    }
    return {};
}

// ---- A request's batch, a segment at a time ----

struct batchSegmentRows::state {
    state(NorvexRows& r, statementInfo s) : rows(r), sip(s) {}

    NorvexRows& rows;
    const statementInfo sip;
    batchPlan plan;
    size_t nRows = 0;
    // All rows converted at once: the bound values holding them, and the
    // segments' boundaries once cut.
    const std::vector<NamedValue>* pAll = nullptr;
    std::vector<uint32_t> aBoundaries;
    size_t iNext = 0;
    // Each segment converted as it is sent: the caller's batch, read once
    // in order, and the cut so far.
    HostValue input;
    // Rows decoded here, which nothing else holds, are converted where they
    // lie: they are the one bound value that every segment composes from.
    HostBatch* pHeld = nullptr;
    rowValues held;
    std::optional<numberedLobs> lobs;
    std::optional<plannedRows> conv;
    std::optional<batchRowReader> reader;
    std::optional<byteArena> arena;
    std::optional<batchSegmentCut> cut;
    uint64_t uDataBudget = 0;
    size_t uNextRow = 0;  // the next row to read
    // Row uNextRow - 1, converted, starts the next segment: it lies in the
    // storage at uPendingAt, just after the segment's rows (held rows where
    // they are).
    bool bPending = false;
    size_t uPendingAt = 0;
    // The held rows of the segment last returned: let go once its reply is
    // read, so that converted values that grew are held one segment at a
    // time.
    size_t uSentFirst = 0, uSentEnd = 0;
    size_t nPendingTokens = 0;   // the deferred values it registered
    uint64_t uPendingBytes = 0;  // its data parcel's length
    // The segment's rows as the one bound value of its request; storage
    // that the next segment reuses.
    std::vector<NamedValue> values;
    HostBatch storage;

    // Row r, the next, converted where it lies when held, else into *pOut
    // (its storage reused); its data parcel's length.
    Result<uint64_t> convertNext(size_t r, HostRow* pOut) {
        if (pHeld) {
            pOut = &(*pHeld)[r];
            held.resize(pOut->size());
            for (size_t c = 0; c < held.size(); ++c) held[c].hold((*pOut)[c]);
            if (Error err = conv->convertRow(r, held, *pOut, *arena, nullptr, true)) return err;
        } else {
            const rowValues* pIn = nullptr;
            if (Error err = reader->next(pIn)) return err;
            if (Error err = conv->convertRow(r, *pIn, *pOut, *arena)) return err;
        }
        return rows.dataParcelLength(*pOut);
    }
};

batchSegmentRows::batchSegmentRows(std::unique_ptr<state> p) : m_p(std::move(p)) {}

batchSegmentRows::~batchSegmentRows() {
    // The caller's rows decoded, or else the segment's row storage, serve
    // the connection's next batch: no more rows than the batch had.
    if (m_p->conv) {
        if (HostBatch* p = m_p->values.empty() ? nullptr : m_p->values.front().Value.soleBatch())
            m_p->storage = std::exchange(*p, HostBatch());
        m_p->reader.reset();
        if (HostBatch* p = m_p->input.soleBatch(); p && !p->empty())
            m_p->storage = std::exchange(*p, HostBatch());
        if (!m_p->storage.empty()) m_p->rows.con().m_keptBatch.keepRows(std::move(m_p->storage));
    }
}

Result<std::unique_ptr<batchSegmentRows>> batchSegmentRows::plan(
    NorvexRows& rows, statementInfo sip, std::vector<NamedValue>& aBindValues, const Context& ctx) {
    TraceScope trace = conversionTrace(rows);
    auto p = std::make_unique<state>(rows, sip);
    // The caller's list is the request's own: taken, so that rows decoded
    // here serve the connection's next batch.
    p->input = std::exchange(aBindValues.front().Value, HostValue());
    p->nRows = p->input.batchSize();
    keptRows& kept = rows.con().m_keptBatch.rows();
    // Rows that fit the budget decoded are decoded once, read then by the
    // plan and converted where they lie by the segments; larger batches are
    // read where the caller holds them, by each.
    const boundBatch& b = p->input.boundRows();
    const bool bDecode =
        !b.decoded() && b.source() && b.source()->decodedBytes() <= DECODED_BATCH_BUDGET;
    if (bDecode) {
        if (Error err = decodeSpentRows(rows.con(), p->input, ctx)) return err;
    } else {
        // No more rows than a segment and the next one's first row take,
        // nor than the batch has: what is kept follows the batches' sizes.
        p->storage = kept.take(std::min<size_t>(p->nRows, MAX_BATCH_SEGMENT_ROWS + 1));
    }
    Result<batchPlan> plan = planBatch(rows, sip, p->input, ctx, "validateBatchValues");
    if (!plan) return plan.error();
    p->plan = std::move(plan).value();
    if (p->plan.bPieces || p->plan.bNumbered) {
        if (!p->plan.bPieces) p->lobs.emplace(rows.con(), p->plan);
        p->conv.emplace(rows, sip, p->plan, nullptr, "validateBatchValues",
                        p->lobs ? &*p->lobs : nullptr);
        p->arena.emplace(4096, &rows.con().m_keptBatch.chunks());
        if (HostBatch* pRows = bDecode ? p->input.soleBatch() : nullptr) {
            p->values.push_back(NamedValue{"", 1, HostValue(std::exchange(*pRows, HostBatch()))});
            p->pHeld = p->values.front().Value.soleBatch();
        } else {
            p->reader.emplace(p->input, 0, 1);
        }
        return std::unique_ptr<batchSegmentRows>(new batchSegmentRows(std::move(p)));
    }
    // Its rows are decoded and converted where they lie.
    kept.give(std::exchange(p->storage, HostBatch()));
    if (Error err = decodeSpentRows(rows.con(), p->input, ctx)) return err;
    Result<std::vector<bindMetadata>> aBind =
        convertAllRows(rows, sip, aBindValues, p->input, p->plan, true, ctx);
    if (!aBind) return aBind.error();
    return converted(rows, aBindValues, std::move(aBind).value());
}

std::unique_ptr<batchSegmentRows> batchSegmentRows::converted(
    NorvexRows& rows, const std::vector<NamedValue>& aBindValues, std::vector<bindMetadata> aBind) {
    auto p = std::make_unique<state>(rows, statementInfo::Sent);
    p->plan.aBind = std::move(aBind);
    p->pAll = &aBindValues;
    p->nRows = aBindValues.front().Value.batchSize();
    return std::unique_ptr<batchSegmentRows>(new batchSegmentRows(std::move(p)));
}

const std::vector<bindMetadata>& batchSegmentRows::bind() const { return m_p->plan.aBind; }

size_t batchSegmentRows::rowCount() const { return m_p->nRows; }

Error batchSegmentRows::start(uint64_t uDataBudget) {
    state& s = *m_p;
    if (s.pAll) {
        Result<std::vector<uint32_t>> aB =
            s.rows.batchSegmentBoundaries(s.pAll->front().Value.batch(), uDataBudget);
        if (!aB) return aB.error();
        s.aBoundaries = std::move(aB).value();
        return {};
    }
    if (Error err = s.rows.batchRowCountError(s.nRows)) return err;
    s.uDataBudget = uDataBudget;
    s.cut.emplace(uDataBudget);
    return {};
}

Result<std::optional<batchSegmentRows::segment>> batchSegmentRows::next() {
    state& s = *m_p;
    if (s.pAll) {
        if (s.iNext + 1 >= s.aBoundaries.size()) return std::optional<segment>();
        const uint32_t uFirst = s.aBoundaries[s.iNext], uEnd = s.aBoundaries[s.iNext + 1];
        ++s.iNext;
        return std::optional<segment>(segment{uFirst, uEnd, s.pAll, uFirst, uEnd});
    }
    if (s.uNextRow == s.nRows && !s.bPending) return std::optional<segment>();
    // The previous segment's rows, its reply read, are let go as this
    // one's take their places (held rows emptied where they lie).
    if (s.pHeld) {
        for (size_t r = s.uSentFirst; r < s.uSentEnd; ++r) (*s.pHeld)[r].clear();
    } else {
        if (HostBatch* p = s.values.empty() ? nullptr : s.values.front().Value.soleBatch())
            s.storage = std::exchange(*p, HostBatch());
        s.values.clear();
    }
    if (s.lobs) s.lobs->forget(s.bPending ? s.nPendingTokens : 0);
    HostBatch& out = s.storage;
    const size_t uFirst = s.uNextRow - (s.bPending ? 1 : 0);
    size_t k = 0;
    uint64_t uDataBytes = 0;
    if (s.bPending) {
        if (!s.pHeld) std::swap(out[0], out[s.uPendingAt]);
        s.bPending = false;
        k = 1;
        uDataBytes = s.uPendingBytes;
    }
    while (s.uNextRow < s.nRows) {
        if (!s.pHeld && out.size() <= k) out.emplace_back();
        const size_t nTokensBefore = s.lobs ? s.lobs->registered() : 0;
        Result<uint64_t> uBytes = s.convertNext(s.uNextRow, s.pHeld ? nullptr : &out[k]);
        if (!uBytes) return uBytes.error();
        ++s.uNextRow;
        // A row that does not fit is converted already: the next segment's first.
        if (s.cut->cutsBefore(*uBytes) && k > 0) {
            s.uPendingAt = k;
            s.bPending = true;
            s.nPendingTokens = s.lobs ? s.lobs->registered() - nTokensBefore : 0;
            s.uPendingBytes = *uBytes;
            break;
        }
        uDataBytes += *uBytes;
        ++k;
    }
    if (s.pHeld) {
        s.uSentFirst = uFirst;
        s.uSentEnd = uFirst + k;
        return std::optional<segment>(segment{uint32_t(uFirst), uint32_t(uFirst + k), &s.values,
                                              uFirst, uFirst + k, uDataBytes});
    }
    // Rows past k are the next segment's first, or an earlier segment's
    // kept for their storage.
    s.values.push_back(NamedValue{"", 1, HostValue(std::exchange(out, HostBatch()))});
    return std::optional<segment>(
        segment{uint32_t(uFirst), uint32_t(uFirst + k), &s.values, 0, k, uDataBytes});
}

}  // namespace norvex
