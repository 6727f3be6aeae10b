// Rows of a result set written straight from the server's record bytes into
// the tagged format.
//
// A plan is built once per result set from its column metadata: for each
// column how its bytes lie in a record and how its value is written. Writing a
// row then goes from the record's null indicators and column bytes to the
// output buffer with no per-value objects. Types that are rare in results
// (NUMBER, periods, integer dates, values whose bytes do not fit their type)
// take the per-value road for that one value, so the bytes written are always
// those that decoding the row into cells and serialising the cells gives.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/ErrorUtil.h"
#include "native/TaggedBuffer.h"
#include "session/results/ColumnMetadata.h"
#include "session/values/NorvexValueRecord.h"

namespace norvex {

class rowPlan {
  public:
    // bTypedCells: the rows hand out typed values (texts of DECIMAL, dates and
    // times under their own tags) rather than host values.
    rowPlan(std::span<const columnMetadata> aColumns, bool bTypedCells, bool bLittleEndian);

    // Appends the row decoded from abyRecord (a record's body, indicators
    // first) and its 'Z'. On failure the buffer is left as it was and the
    // error is the one decoding the row into cells gives. bDebugLog writes,
    // column by column as the row is written, the lines that decoding it
    // into cells and serialising them write; the bytes are the same.
    Error writeRow(TaggedBuffer& paby, std::span<const uint8_t> abyRecord,
                   bool bDebugLog = false) const;

  private:
    enum class Op : uint8_t {
        Unsupported,
        Int8,
        Int16,
        Int32,
        Int64,
        Double,
        Counted,         // a tag, a count and the bytes: texts and byte strings
        CountedFixed,    // the same, of the column's fixed width
        CountedPrefix2,  // the same, after a 2-byte length
        Decimal,
        PerValue
    };
    struct column {
        Op op = Op::Unsupported;
        RecordLayout layout = RecordLayout::Unsupported;
        uint8_t uPrefix = 0;  // bytes of the length before a value
        uint8_t uTag = 0;     // the tag of a text
        uint8_t uScale = 0;   // the scale of a present value
        uint16_t uCooked = 0;
        uint64_t uByteCount = 0;
    };

    // Appends the row and its end tag; false, with the buffer's end
    // undefined past its size before, when the record cannot be written.
    // pLogRecord: the record as a value may hold it, when DEBUG lines are written.
    bool writeColumns(TaggedBuffer& paby, std::span<const uint8_t> abyRecord,
                      const SharedBytes* pLogRecord) const;
    // The DEBUG lines of column i, whose bytes start at nPos of the record.
    void debugLogColumn(const SharedBytes& abyRecord, size_t i, size_t nPos, bool bPresent) const;
    // The most bytes a column writes beyond the value bytes of its record.
    size_t writtenBound(const column& c) const;
    void writePerValue(TaggedBuffer& paby, const column& c, std::span<const uint8_t> aby) const;
    // The per-value road inside a row being written through p; returns the
    // new write position.
    uint8_t* writeRare(TaggedBuffer& paby, uint8_t* p, const column& c, const uint8_t* v,
                       size_t nLength, size_t nRecordSize) const;

    std::vector<columnMetadata> m_aMetadata;  // for the per-value road's errors
    std::vector<column> m_aColumns;
    bool m_bTypedCells;
    bool m_bLittleEndian;
    bool m_bUnsupported = false;  // a column of a type records cannot hold
    size_t m_nRowBound = 1;       // writtenBound of every column, and the end tag
    // The bytes of a record beyond its indicators that do not depend on the
    // record: fixed widths and length prefixes.
    size_t m_nFixedBytes = 0;
};

// The plan of a rows object's current result set, kept across fetch calls
// and built again when the columns, the kind of cells or the byte order
// change; reset() when the result set ends, so that the next one (whose
// metadata may lie at the same address) gets a plan of its own.
class rowPlanCache {
  public:
    const rowPlan& get(std::span<const columnMetadata> aColumns, bool bTypedCells,
                       bool bLittleEndian);
    void reset() { m_plan.reset(); }

  private:
    std::unique_ptr<rowPlan> m_plan;
    const columnMetadata* m_pColumns = nullptr;
    size_t m_nColumns = 0;
    bool m_bTypedCells = false;
    bool m_bLittleEndian = false;
};

}  // namespace norvex
