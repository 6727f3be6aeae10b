// The values of an array batch made to fit one description per column.
//
// Every segment of a batch declares one type and one set of widths per
// column for all its rows, so the rows are converted as one row is
// (BindValues.h) and then reconciled: an untyped NULL takes its column's
// type, earlier NULLs take a later value's type, a column whose value
// became a deferred LOB defers its other values too, any other difference
// of type is an error, and finally every value is brought to its column's
// width and scale.
//
// A batch is either converted whole (validateBatchValues, BatchValues.cpp)
// or planned by a pass that keeps no row and then converted in pieces
// (planBatchValues and convertBatchPiece, BatchPlan.cpp). The two passes
// grow the column descriptions with the same steps (BatchColumns.h).
#pragma once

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
// values; the other bound values are not looked at) and returns one bind
// metadata per column. On success the first bound value holds the
// converted rows (ordinal 1, no name), each value a NorvexValue. On failure
// nothing of the caller's list is changed and the deferred LOBs registered
// on the way are taken out of the connection's registry again. bInputSpent:
// the caller drops its list whatever the outcome; rows that no other value
// holds are then converted where they lie (no second set of rows), and a
// failure leaves a NULL in the list's first value. ctx: the request's; once
// it ends the conversion stops with the cancel's or the deadline's error.
// sip: whether the values travel with StatementInfo (BindValues.h).
Result<std::vector<bindMetadata>> validateBatchValues(NorvexRows& rows, statementInfo sip,
                                                      std::vector<NamedValue>& aBindValues,
                                                      bool bInputSpent = false,
                                                      const Context& ctx = Context::background());

// What a batch's rows convert to, found by one pass over them that keeps no
// converted row (a bulk load's rows are then converted piece by piece, each
// as it is sent): the bind metadata that validateBatchValues returns, and
// per column what a row needs besides it to convert as it does within the
// whole batch.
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
    // False when values are deferred as LOBs (a long text or byte value, a
    // declared dataset): their tokens are registered by the whole
    // conversion alone. The metadata is still that of the whole conversion,
    // and a load refuses those types before it converts any row.
    bool bPieces = false;
};

// The pass over the batch in the first bound value (a list of rows of host
// values, read one at a time): fails with validateBatchValues' error for the first row whose
// values it refuses, or once ctx ended. Nothing is registered or kept.
Result<batchPlan> planBatchValues(NorvexRows& rows, statementInfo sip,
                                  const std::vector<NamedValue>& aBindValues,
                                  const Context& ctx = Context::background());

// Rows of the batch value (nCount of them, every uStride-th from uFirst; a
// plan without bPieces fails) converted exactly as validateBatchValues converts them
// within the whole batch, into out[uOut, uOut + nCount) (out grows as
// needed; a row's storage is reused). A batch read on demand is read only
// for these rows. sip: the one the plan was made with.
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

}  // namespace norvex
