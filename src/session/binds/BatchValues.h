// The values of an array batch made to fit one description per column.
//
// Every segment of a batch declares one type and one set of widths per
// column for all its rows, and what a row's value becomes depends on the
// rows around it: an untyped NULL takes its column's type, earlier NULLs
// take a later value's type, a column whose value became a deferred LOB
// defers its other values too, any other difference of type is an error,
// and finally every value is brought to its column's width and scale.
//
// So every batch is converted in two steps: a pass over its rows that keeps
// none of them plans it (planBatchValues, BatchPlan.cpp), growing the
// column descriptions value by value (BatchColumns.h); then each row is
// converted on its own as the plan says (BatchValues.cpp). A request's
// batch converts each segment as it sends it (batchSegmentRows), a load's
// sessions each take a piece of the rows as they send it
// (convertBatchPiece); validateBatchValues converts all rows at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/Context.h"
#include "base/ErrorUtil.h"
#include "session/binds/BindValues.h"
#include "session/binds/NamedValue.h"
#include "wire/BindMetadata.h"

namespace norvex {

class NorvexRows;

// Converts the batch in the first bound value (a list of rows of host
// values, or rows read on demand; the other bound values are not looked
// at): the plan, then every row, in order. Returns one bind metadata per
// column; the first bound value then holds the converted rows (ordinal 1,
// no name), each value a NorvexValue, and the rows object the deferred LOBs
// registered for them. On failure nothing of the caller's list is changed
// and those LOBs are taken out of the connection's registry again.
// bInputSpent: the caller drops its list whatever the outcome; rows that no
// other value holds are then converted where they lie (no second set of
// rows), and a failure leaves a NULL in the list's first value. ctx: the
// request's; once it ends the conversion stops with the cancel's or the
// deadline's error. sip: whether the values travel with StatementInfo
// (BindValues.h).
Result<std::vector<bindMetadata>> validateBatchValues(NorvexRows& rows, statementInfo sip,
                                                      std::vector<NamedValue>& aBindValues,
                                                      bool bInputSpent = false,
                                                      const Context& ctx = Context::background());

// What a batch's rows convert to, found by one pass over them that keeps no
// converted row: one bind metadata per column, and per column what a row
// needs besides it to convert on its own as it does among all the rows.
struct batchPlan {
    struct nullHead {
        size_t nRows = 0;  // rows [0, nRows) are NULLs of the type below
        uint16_t uType = 0;
        uint8_t uScale = 0;
        uint64_t uByteCount = 0;
        uint16_t uOldType = 0;  // the type the NULLs had before (for DEBUG lines)
    };
    std::vector<bindMetadata> aBind;
    std::vector<nullHead> aHeads;
    // Per DECIMAL column whose values below its final scale take that
    // scale: the precision they are rescaled with (the column's before
    // they were); -1 for other columns.
    std::vector<int> anRescalePrecision;
    // Per column, the row from which its values go as deferred LOBs
    // (SIZE_MAX: none do); its present values since its head go with that
    // row's, registered after it from the last to the first.
    std::vector<size_t> auDeferFrom;
    // False when values are deferred as LOBs (a long text or byte value, a
    // declared dataset): their tokens are registered in row order, so a load,
    // which refuses those types before it converts any row, cannot take them.
    bool bPieces = false;
    // The tokens of the deferred values numbered as the conversion of all
    // rows registers them (a plan without declared parameters), so that a
    // request's segments register each its own: every token the batch takes,
    // and per column the first of those its walk back over its earlier
    // values takes (after the token of row auDeferFrom's own value) and how
    // many.
    bool bNumbered = false;
    size_t nTokens = 0;
    std::vector<size_t> auWalkFirst;
    std::vector<size_t> anWalk;
};

// The pass over the batch in the first bound value (a list of rows of host
// values, read one at a time): fails for the first row whose values it
// refuses, or once ctx ended. Nothing is registered or kept.
Result<batchPlan> planBatchValues(NorvexRows& rows, statementInfo sip,
                                  const std::vector<NamedValue>& aBindValues,
                                  const Context& ctx = Context::background());

// Rows of the batch value (nCount of them, every uStride-th from uFirst; a
// plan without bPieces fails before any row) converted exactly as
// validateBatchValues converts them among all rows, into
// out[uOut, uOut + nCount) (out grows as needed; a row's storage is reused).
// A batch read on demand is read only for these rows. sip: the one the plan
// was made with.
Error convertBatchPiece(NorvexRows& rows, statementInfo sip, const HostValue& batch,
                        const batchPlan& plan, size_t uFirst, size_t uStride, size_t nCount,
                        HostBatch& out, size_t uOut);

// One piece that convertBatchPieces converts: nCount rows from uFirst on,
// into (*pOut)[uOut, uOut + nCount).
struct batchPieceWant {
    size_t uFirst = 0;
    size_t nCount = 0;
    HostBatch* pOut = nullptr;
    size_t uOut = 0;
};

// Pieces of one stride (each as convertBatchPiece converts it) in one walk
// over the rows they span: the pieces of the sessions a load deals its rows
// to, which lie side by side, so that a batch read on demand is walked once
// rather than once for each piece. Pieces that lie far apart, or two that
// share rows, are converted one by one.
Error convertBatchPieces(NorvexRows& rows, statementInfo sip, const HostValue& batch,
                         const batchPlan& plan, size_t uStride,
                         std::span<const batchPieceWant> wants);

// The most bytes a request's batch holds decoded (its buffer's copy, its
// rows' host values and what converting them where they lie adds) to be read
// once rather than where the caller holds it.
inline constexpr size_t DECODED_BATCH_BUDGET = size_t(16) << 20;

// A request's batch sent a segment at a time. Each segment's rows are
// converted from the plan just before it is sent, as a load's pieces are,
// into storage that the next segment reuses once the reply is read: the rows
// held converted are about one segment's, whatever the batch's length. Rows
// decoded within DECODED_BATCH_BUDGET are converted where they lie instead,
// with no copy of their values, and a segment's are emptied once its reply
// is read: values that grow as they are converted are held one segment at a
// time there too. The
// segments are those batchSegmentBoundaries cuts from all the converted
// rows: a segment ends before the first row that does not fit, which is then
// the next segment's first. Deferred LOBs are registered as their segment
// is converted, under the tokens the plan numbered over the whole batch
// (earlier rows' after a later one's), and taken back once its reply is
// read; only a plan with declared parameters that defers LOBs has every row
// converted at once (validateBatchValues).
class batchSegmentRows {
  public:
    // The plan of the batch in aBindValues' first value, which is taken:
    // every error validateBatchValues gives, before anything is sent. For a
    // plan converted at once the first value then holds the converted rows.
    static Result<std::unique_ptr<batchSegmentRows>> plan(NorvexRows& rows, statementInfo sip,
                                                          std::vector<NamedValue>& aBindValues,
                                                          const Context& ctx);
    // Rows that validateBatchValues converted, with its metadata; aBindValues
    // is held by the caller.
    static std::unique_ptr<batchSegmentRows> converted(NorvexRows& rows,
                                                       const std::vector<NamedValue>& aBindValues,
                                                       std::vector<bindMetadata> aBind);
    ~batchSegmentRows();
    batchSegmentRows(const batchSegmentRows&) = delete;
    batchSegmentRows& operator=(const batchSegmentRows&) = delete;

    const std::vector<bindMetadata>& bind() const;
    size_t rowCount() const;
    // Segments whose data parcels take at most uDataBudget bytes (a row
    // above it alone); fails for a batch of more rows than one can hold.
    Error start(uint64_t uDataBudget);

    struct segment {
        uint32_t uFirst = 0;  // the batch's rows [uFirst, uEnd)
        uint32_t uEnd = 0;
        // The bound values to compose them from, and which of their rows.
        const std::vector<NamedValue>* pValues = nullptr;
        size_t uComposeFirst = 0;
        size_t uComposeEnd = 0;
        // Their data parcels' bytes as the cut counted them; 0: not counted.
        uint64_t uDataBytes = 0;
    };
    // The next segment with its rows converted (valid until the next
    // call); none after the last.
    Result<std::optional<segment>> next();

  private:
    struct state;
    explicit batchSegmentRows(std::unique_ptr<state> p);
    std::unique_ptr<state> m_p;
};

}  // namespace norvex
