// What the plan of an array batch (BatchPlan.cpp) and the conversion of its
// rows (BatchValues.cpp) share: the steps that grow one description per
// column value by value, a row's declared parameters, and the rescale of a
// DECIMAL to its column's scale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/Context.h"
#include "base/ErrorUtil.h"
#include "session/binds/BatchValues.h"
#include "session/binds/BindValues.h"
#include "session/values/HostValue.h"
#include "session/values/NorvexValue.h"
#include "session/values/RowValue.h"
#include "wire/BindMetadata.h"

namespace norvex {

class NorvexRows;
class norvexConnection;

// Types whose values are brought to the column's byte count: fixed-width
// character and byte forms, and dates, times and intervals in character
// form (a date's text comes as the caller wrote it, of any length).
bool isPaddedToWidth(uint16_t t);

// Whether v is brought to its column's width (DECIMAL and the fixed-width
// forms).
bool needsPadding(const NorvexValue& v, const bindMetadata& bmd);

// The caller's row in, its declared parameters (if any) replaced by their
// conversions, in out; aBind takes what the conversions write of the
// columns' descriptions. bRegister: a declared dataset's bytes are
// registered as a deferred LOB (false: token 0, as a plan looks at it).
Error declaredRow(NorvexRows& rows, const rowValues& in, rowValues& out,
                  std::vector<bindMetadata>& aBind, bool bRegister);

// A DECIMAL value below its column's scale uScale given it, and the
// precision its digits need at least uPrecision; row r's (from 0) error in
// column c when its digits cannot take the scale (more than 38 of them).
Error rescaleBatchDecimal(const norvexConnection& con, NorvexValue& v, uint8_t uPrecision,
                          uint8_t uScale, size_t r, size_t c);

// The plan of a batch value as planBatchValues makes it; sPass: the
// function whose name its DEBUG lines carry (BatchPlan.cpp).
Result<batchPlan> planBatch(NorvexRows& rows, statementInfo sip, const HostValue& batch,
                            const Context& ctx, const char* sPass);

// A column as the rows so far left it.
struct batchColumnState {
    size_t nFirstPresent = SIZE_MAX;  // row of the column's first present value
    // The column's NULLs at the head of the batch (before its first present
    // value) that a later value of another type retyped. They are rewritten
    // once at the end: a column of NULLs whose type changes row after row
    // must not walk back over all earlier rows each time.
    batchPlan::nullHead head;
    uint16_t uPrevType = 0;  // the type the row before was converted to
};

// One description per column, and the steps that grow it value by value.
class batchColumns {
  public:
    batchColumns(const batchColumns&) = delete;
    batchColumns& operator=(const batchColumns&) = delete;

  protected:
    // sPass: the function whose name the DEBUG lines carry; sip: as the
    // pass's values are converted.
    batchColumns(NorvexRows& rows, statementInfo sip, size_t nColumns, const char* sPass);
    ~batchColumns() = default;

    // 1. An untyped NULL after the first row takes its column's type and
    // widths.
    NorvexValue columnNull(size_t c) const;
    // 3. The error of row r's value of type uType in a column of another
    // type that its earlier values cannot follow.
    Error typeError(uint16_t uType, size_t r, size_t c) const;
    // 3. Widening, once the column's rows after its head followed v: the
    // head's nHead NULLs take v's type, and the column is described again
    // from v on.
    void retypeHead(const NorvexValue& v, size_t nHead, size_t c);
    // 4. Row r's value v (bPresent: it stands for a present value) in its
    // column: its limits, unless it is a NULL that took its column's
    // description (which carries the column's width, which can be above a
    // single value's limit: JSON's 16776192), and the column's description.
    Error describe(const NorvexValue& v, bool bPresent, bool bColumnNull, size_t r, size_t c);
    // The column's state as describe leaves it, for a value whose limits and
    // description are known to change nothing.
    void passDescribed(uint16_t uType, bool bPresent, size_t r, size_t c);

    void debugParam(size_t c, HostKind kind) const;
    // The lines written as the retyped NULLs at the head of their columns
    // are rewritten.
    void debugNullHeads() const;

    NorvexRows& m_rows;
    const statementInfo m_sip;
    norvexConnection& m_con;
    const char* const m_sPass;
    const bool m_bDebug;
    const size_t m_n;
    std::vector<bindMetadata> m_aBind;
    std::vector<batchColumnState> m_aColumns;
    std::vector<escParamDataTypeMetadata> m_aDeclared;
};

}  // namespace norvex
