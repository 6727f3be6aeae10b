// The tagged value format: bound values in, rows and column metadata out.
//
// Each value is one ASCII tag byte and a payload the tag fixes ('S' text,
// 'B' bytes, 'I' 32-bit, 'L' 64-bit, 'D' double, 'M' decimal text, 'U'..'Y'
// date and time texts, 'N' null, 'Z' end of row). Numbers and lengths are
// big-endian for the go and jsgo families and little-endian for rgo, where a
// 64-bit integer also travels as decimal text; column metadata is always
// big-endian. Lengths (len8) are unsigned 64-bit byte counts.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/ErrorUtil.h"
#include "base/Log.h"
#include "native/TaggedBuffer.h"
#include "session/values/BoundBatch.h"
#include "session/values/HostValue.h"

namespace norvex {

inline constexpr uint8_t TAG_STRING = 'S';
inline constexpr uint8_t TAG_NUMBER = 'M';
inline constexpr uint8_t TAG_DATE = 'U';
inline constexpr uint8_t TAG_TIME = 'V';
inline constexpr uint8_t TAG_TIME_WITH_TIME_ZONE = 'W';
inline constexpr uint8_t TAG_TIMESTAMP = 'X';
inline constexpr uint8_t TAG_TIMESTAMP_WITH_TIME_ZONE = 'Y';
inline constexpr uint8_t TAG_BYTES = 'B';
inline constexpr uint8_t TAG_INT = 'I';
inline constexpr uint8_t TAG_LONG = 'L';
inline constexpr uint8_t TAG_DOUBLE = 'D';
inline constexpr uint8_t TAG_NULL = 'N';
inline constexpr uint8_t TAG_END = 'Z';
inline constexpr uint8_t TAG_TRUE = 'T';
inline constexpr uint8_t TAG_FALSE = 'F';

// The largest byte count a bound text or byte value may declare.
inline constexpr uint64_t TAGGED_MAX_BYTE_COUNT = 0x7FFFFFFF;

// The rows of a bind-value buffer read where the caller holds it, for a
// batch whose rows are read on demand (BoundBatch.h): checkBindValues has
// gone once through the whole buffer and kept only the row count and the
// places of a bounded number of rows. The buffer is the caller's: it must
// stay as it is until cut(), after which nothing reads it (a cursor's next
// row and decodeAll fail). decodeAll reads every row (without DEBUG lines):
// the buffer is copied once, into the kept chunks given to the check when it
// is not large, and texts, byte values and date/time texts share that copy;
// the rows are read into the kept rows given to the check. It runs on the
// connection's thread.
class taggedRowSource final : public batchRowSource,
                              public std::enable_shared_from_this<taggedRowSource> {
  public:
    // At most this many rows' places are kept.
    static constexpr size_t MAX_MARKS = 16384;

    size_t rowCount() const override { return m_nRows; }
    std::unique_ptr<batchRowCursor> cursor(size_t uFirst, size_t uStride) const override;
    Result<HostBatch> decodeAll() const override;
    Result<HostBatch> decodeAllUntil(const Context& ctx) const override;
    // The buffer's copy and every row's values, as the check counted them
    // row by row; and the buffer's size again, about what converting the
    // values where they lie adds.
    size_t decodedBytes() const override {
        return 2 * m_aby.size() + m_nRows * sizeof(HostRow) + m_nValueSlots * sizeof(HostValue);
    }
    void cut() { m_bCut.store(true, std::memory_order_release); }
    bool isCut() const { return m_bCut.load(std::memory_order_acquire); }
    std::span<const uint8_t> buffer() const { return m_aby; }
    bool littleEndian() const { return m_bLittleEndian; }

  private:
    friend Result<std::shared_ptr<taggedRowSource>> checkBindValues(std::span<const uint8_t>, bool,
                                                                    keptChunks*, keptRows*,
                                                                    uint64_t, const Context&,
                                                                    SrcPos);
    taggedRowSource() = default;

    std::span<const uint8_t> m_aby;
    bool m_bLittleEndian = false;
    size_t m_nRows = 0;
    // The value slots the decoded rows hold, counted by the check.
    size_t m_nValueSlots = 0;
    // The byte offset of every m_nMarkEvery-th row, from row 0.
    size_t m_nMarkEvery = 1;
    std::vector<size_t> m_auMarks;
    keptChunks* m_pKept = nullptr;
    keptRows* m_pKeptRows = nullptr;
    std::atomic<bool> m_bCut{false};
};

// Checks a bind-value buffer: rows of values each ended by 'Z', then one more
// 'Z'. Keeps nothing of its values: the buffer's rows to read on demand, or
// a failure, without reading past the buffer, on an unknown tag, a payload
// or byte count that reaches past the end, a byte count of 2^31 or more, a
// missing final 'Z', an empty buffer and a little-endian 'L' text that is
// not a signed 64-bit decimal integer. pKept (may be null): the connection's
// kept chunks, which decodeAll copies the buffer into when it is not large.
// pKeptRows (may be null): the connection's kept rows, which decodeAll reads
// the rows into. uLog: with DEBUG (mask bit 2), a line naming each value.
// ctx: the request's; once it ends the check stops with its error (nothing
// is sent before the check is through).
Result<std::shared_ptr<taggedRowSource>> checkBindValues(
    std::span<const uint8_t> abyBind, bool bLittleEndian, keptChunks* pKept = nullptr,
    keptRows* pKeptRows = nullptr, uint64_t uLog = 0, const Context& ctx = Context::background(),
    SrcPos pos = {__builtin_FILE(), __builtin_LINE()});

// Appends one row: the first nColumnCount values, then 'Z'. Typed values go
// out as their host values, texts of DECIMAL/NUMBER, DATE, TIME and
// TIMESTAMP types under their own tags. Never fails: an unknown kind is 'N'.
// bDebugLog writes lines beside the bytes; the bytes are the same.
void serializeRow(TaggedBuffer& paby, size_t nColumnCount,
                  std::span<const HostValue> aoColumnValues, bool bDebugLog, bool bLittleEndian);

// One value as serializeRow writes it, without DEBUG lines.
void serializeColumnValue(TaggedBuffer& paby, const HostValue& v, bool bLittleEndian);
// The DEBUG lines serializeRow writes for the cell of column nColumn (from 1):
// the cell, and the host value a typed cell goes out as.
void debugLogCell(size_t nColumn, size_t nColumnCount, const HostValue& v);

// 'L' and 8 bytes (big-endian), or 'L', len8 and the decimal text (little-endian).
void serializeLong(TaggedBuffer& paby, int64_t n, bool bLittleEndian);
void serializeLongAsStr(TaggedBuffer& paby, int64_t n);

// What the metadata block says of one result column.
struct TaggedColumn {
    std::string sName;
    std::string sDatabaseTypeName;
    HostKind scanType = HostKind::String;  // the host type of the column's values
    int64_t nLength = 0;
    bool bPrecisionScale = false;  // whether precision and scale are known
    int64_t nPrecision = 0;
    int64_t nScale = 0;
    bool bNullable = false;
};

// The one-letter type code: u v w x y m (dates, times, decimals of typed
// columns), b d i l by host type, s for anything else.
std::string typeCode(std::string_view sDatabaseTypeName, HostKind scanType);

// Appends the column metadata block (big-endian in every family), ended by 'Z'.
void serializeColumnMetadata(TaggedBuffer& paby, std::span<const TaggedColumn> aColumns);

}  // namespace norvex
