// Reading bound values from the tagged format.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <memory>
#include <type_traits>

#include "base/ByteOrder.h"
#include "base/Log.h"
#include "native/TaggedValue.h"

namespace norvex {

namespace {

// The one copy of the caller's bind buffer, which every value cut from it
// shares, in a chunk kept for batches when there are kept chunks
// (keptBatchStorage says which and how many).
std::shared_ptr<const void> copyBindBuffer(std::span<const uint8_t> aby, keptChunks* pKept,
                                           std::span<const uint8_t>& abyCopy) {
    keptChunks::chunk c =
        pKept
            ? pKept->share(aby.size())
            : keptChunks::chunk{std::make_shared_for_overwrite<uint8_t[]>(aby.size()), aby.size()};
    std::memcpy(c.p.get(), aby.data(), aby.size());
    abyCopy = {c.p.get(), aby.size()};
    return std::move(c.p);
}

// One pass over a bind buffer: a private copy, whose values share it, or
// the caller's own, whose values borrow it for the call. Every read checks
// the bytes left first.
class BindReader {
  public:
    // The caller's buffer.
    BindReader(std::span<const uint8_t> aby, bool bLittleEndian)
        : m_aby(aby), m_bLittleEndian(bLittleEndian) {}
    // A copy that pOwner keeps alive.
    BindReader(std::shared_ptr<const void> pOwner, std::span<const uint8_t> aby, bool bLittleEndian)
        : m_pOwner(std::move(pOwner)), m_aby(aby), m_bLittleEndian(bLittleEndian) {}

    size_t pos() const { return m_nPos; }
    void seek(size_t nPos) { m_nPos = nPos; }
    size_t size() const { return m_aby.size(); }
    bool atEnd() const { return m_nPos >= size(); }
    uint8_t peek() const { return m_aby[m_nPos]; }
    void skip(size_t n) { m_nPos += n; }

    // Set by the failing read; the value the read returns is then meaningless.
    const Error& err() const { return m_err; }

    // nBytes: 4 or 8; one load and a byte swap where the order needs it.
    uint64_t readUint(size_t nBytes) {
        if (!need(nBytes)) return 0;
        const uint8_t* p = m_aby.data() + m_nPos;
        m_nPos += nBytes;
        if (nBytes == 8) {
            const uint64_t u = getUint64BE(p);
            return m_bLittleEndian ? __builtin_bswap64(u) : u;
        }
        const uint32_t u = getUint32BE(p);
        return m_bLittleEndian ? __builtin_bswap32(u) : u;
    }

    // len8 and the bytes after it, as a range of the buffer.
    std::pair<size_t, size_t> readCounted() {
        const uint64_t uCount = readUint(8);
        if (m_err) return {0, 0};
        if (uCount > TAGGED_MAX_BYTE_COUNT) {
            fail(Sprintf("declares a byte count of %v, more than the largest allowed %v", uCount,
                         TAGGED_MAX_BYTE_COUNT));
            return {0, 0};
        }
        if (!need(size_t(uCount))) return {0, 0};
        const size_t nStart = m_nPos;
        m_nPos += size_t(uCount);
        return {nStart, size_t(uCount)};
    }

    std::string_view text(std::pair<size_t, size_t> r) const { return borrowed(r).view(); }
    BorrowedBytes borrowed(std::pair<size_t, size_t> r) const {
        return BorrowedBytes(m_aby.subspan(r.first, r.second));
    }
    // The range as bytes sharing the copy; only a reader of a copy has them.
    SharedBytes shared(std::pair<size_t, size_t> r) const {
        return m_pOwner ? SharedBytes::view(m_pOwner, m_aby.data() + r.first, r.second)
                        : SharedBytes();
    }

    // The column of the value being read (from 1).
    int column() const { return m_nColumn; }
    // Starts the value at this row and column (from 1): remembers where its
    // tag is for messages.
    void beginValue(int nRow, int nColumn) {
        m_nRow = nRow;
        m_nColumn = nColumn;
        m_nTagPos = m_nPos;
    }

    void fail(std::string_view sProblem) {
        if (m_err) return;
        const uint8_t uTag = m_nTagPos < size() ? m_aby[m_nTagPos] : 0;
        m_err = formatError(Error(), "Bind row %v column %v bind type %v at byte offset %v %v",
                            m_nRow, m_nColumn, uTag, m_nTagPos, sProblem);
    }

    bool isLittleEndian() const { return m_bLittleEndian; }

  private:
    bool need(size_t n) {
        if (size() - m_nPos >= n) return true;
        fail(Sprintf("needs %v bytes at byte offset %v, but the %v-byte bind buffer ends there", n,
                     m_nPos, size()));
        return false;
    }

    std::shared_ptr<const void> m_pOwner;  // none over the caller's buffer
    std::span<const uint8_t> m_aby;
    bool m_bLittleEndian;
    size_t m_nPos = 0;
    int m_nRow = 0;
    int m_nColumn = 0;
    size_t m_nTagPos = 0;
    Error m_err;
};

// The cooked type of a date or time tag's text; 0 for any other tag.
uint16_t dateTimeType(uint8_t uTag) {
    switch (uTag) {
        case TAG_DATE:
            return T_DATE_ANSI;
        case TAG_TIME:
            return T_TIME;
        case TAG_TIME_WITH_TIME_ZONE:
            return T_TIME_WITH_TIME_ZONE;
        case TAG_TIMESTAMP:
            return T_TIMESTAMP;
        case TAG_TIMESTAMP_WITH_TIME_ZONE:
            return T_TIMESTAMP_WITH_TIME_ZONE;
        default:
            return 0;
    }
}

// The rows of one reading, in rows kept from earlier batches as far as there
// are any; whatever the reading does not use goes back.
class keptRowSupply {
  public:
    explicit keptRowSupply(keptRows* pKept) : m_pKept(pKept) {
        if (m_pKept) m_rows = m_pKept->take();
    }
    ~keptRowSupply() {
        if (m_pKept && !m_rows.empty()) m_pKept->give(std::move(m_rows));
    }
    keptRowSupply(const keptRowSupply&) = delete;
    keptRowSupply& operator=(const keptRowSupply&) = delete;

    // The next row, empty, with room for nValues values.
    HostRow& next(size_t nValues) {
        if (m_nUsed == m_rows.size()) m_rows.emplace_back();
        HostRow& row = m_rows[m_nUsed++];
        row.reserve(nValues);
        return row;
    }
    // The rows read; the rest go back.
    HostBatch finish() {
        if (m_pKept && m_nUsed < m_rows.size()) {
            m_pKept->give(HostBatch(std::make_move_iterator(m_rows.begin() + ptrdiff_t(m_nUsed)),
                                    std::make_move_iterator(m_rows.end())));
        }
        m_rows.resize(m_nUsed);
        return std::move(m_rows);
    }

  private:
    keptRows* m_pKept;
    HostBatch m_rows;
    size_t m_nUsed = 0;
};

// A little-endian 64-bit integer's text: an optional sign, then decimal
// digits only, within 64 bits. False, r failed, for any other text.
bool longFromText(BindReader& r, std::string_view s, int64_t& n) {
    std::string_view sDigits = s;
    if (!sDigits.empty() && sDigits[0] == '+') sDigits.remove_prefix(1);
    const auto res = std::from_chars(sDigits.data(), sDigits.data() + sDigits.size(), n);
    const bool bSigned = !sDigits.empty() && sDigits[0] == '-';
    if (sDigits.empty() || (bSigned && s.size() != sDigits.size()) || res.ec != std::errc() ||
        res.ptr != sDigits.data() + sDigits.size()) {
        r.fail(Sprintf("holds the text %v, which is not a base-10 signed 64-bit integer",
                       boundedQuote(s)));
        return false;
    }
    return true;
}

// What a walk over a value makes of it: a host value sharing the reader's
// copy of the buffer, a row value borrowing the caller's, or nothing (a
// check, which fails where and as the reading fails).
struct intoHostValue {
    HostValue& v;
    void text(const BindReader& r, std::pair<size_t, size_t> range) {
        v = HostValue(HostText(r.shared(range)));
    }
    void bytes(const BindReader& r, std::pair<size_t, size_t> range) {
        v = HostValue(r.shared(range));
    }
    void typedText(uint16_t uType, const BindReader& r, std::pair<size_t, size_t> range) {
        v = HostValue(NorvexValue(uType, r.shared(range)));
    }
    void own(HostValue x) { v = std::move(x); }
};
struct intoRowValue {
    rowValue& v;
    void text(const BindReader& r, std::pair<size_t, size_t> range) {
        v = rowValue::text(r.borrowed(range));
    }
    void bytes(const BindReader& r, std::pair<size_t, size_t> range) {
        v = rowValue::bytes(r.borrowed(range));
    }
    void typedText(uint16_t uType, const BindReader& r, std::pair<size_t, size_t> range) {
        v = rowValue::typedText(uType, r.borrowed(range));
    }
    void own(HostValue x) { v = rowValue(std::move(x)); }
};
struct intoNothing {};

// The one walk over a value, whose tag uTag is at r's position: its reads,
// which check it (every read checks the bytes left first), leave the
// position behind its payload, and out is given the value read unless it
// is intoNothing. False for an unknown tag.
template <class Out>
bool walkValue(BindReader& r, uint8_t uTag, Out& out, byteArena& arena) {
    constexpr bool bKeep = !std::is_same_v<Out, intoNothing>;
    if (const uint16_t uType = dateTimeType(uTag)) {
        r.skip(1);
        const auto range = r.readCounted();
        if constexpr (bKeep) {
            if (!r.err()) out.typedText(uType, r, range);
        }
        return true;
    }
    switch (uTag) {
        case TAG_STRING:
        case TAG_BYTES:
        case TAG_NUMBER: {
            r.skip(1);
            const auto range = r.readCounted();
            if constexpr (bKeep) {
                if (r.err()) return true;
                if (uTag == TAG_STRING) {
                    out.text(r, range);
                } else if (uTag == TAG_BYTES) {
                    out.bytes(r, range);
                } else {
                    out.own(HostValue(ParseNorvexValueNumber(r.text(range), arena)));
                }
            }
            return true;
        }
        case TAG_LONG: {
            r.skip(1);
            int64_t n = 0;
            if (r.isLittleEndian()) {
                const std::string_view s = r.text(r.readCounted());
                if (r.err() || !longFromText(r, s, n)) return true;
            } else {
                n = int64_t(r.readUint(8));
            }
            if constexpr (bKeep) out.own(HostValue(n));
            return true;
        }
        case TAG_DOUBLE: {
            r.skip(1);
            const uint64_t u = r.readUint(8);
            if constexpr (bKeep) out.own(HostValue(std::bit_cast<double>(u)));
            return true;
        }
        case TAG_INT: {
            r.skip(1);
            const uint64_t u = r.readUint(4);
            if constexpr (bKeep) out.own(HostValue(int32_t(uint32_t(u))));
            return true;
        }
        case TAG_NULL:
            // The value a row's place starts as.
            r.skip(1);
            return true;
        default:
            return false;
    }
}

std::string valueText(const HostValue& v) { return v.toString(); }
std::string valueText(const rowValue& v) { return v.copy().toString(); }

enum class rowStart { Row, End };

// Rows mostly have as many values as the one before: the decode reads each
// into room for that many, the first into room for this many.
constexpr size_t FIRST_ROW_ROOM = 8;

// The value slots a decoded row of nValues holds, read into room for nRoom:
// the room, or, grown past it, at most twice its values.
size_t decodedSlots(size_t nRoom, size_t nValues) { return nValues <= nRoom ? nRoom : 2 * nValues; }

// At the start of row nRow: another row, or the buffer's final 'Z', which
// must be its last byte.
Result<rowStart> startRow(BindReader& r, int nRow) {
    r.beginValue(nRow, 1);
    if (r.atEnd()) {
        return formatError(
            Error(),
            "Bind row %v at byte offset %v: the %v-byte bind buffer ends without its final 'Z'",
            nRow, r.pos(), r.size());
    }
    if (r.peek() != TAG_END) return rowStart::Row;
    r.skip(1);
    // A row of no values would end the buffer early: rows written after it
    // must not vanish unnoticed.
    if (!r.atEnd()) {
        return formatError(Error(),
                           "Bind row %v at byte offset %v: %v bytes follow the 'Z' that "
                           "ends the bind buffer (a row cannot be empty)",
                           nRow, r.pos() - 1, r.size() - r.pos());
    }
    return rowStart::End;
}

// The values of row nRow through the 'Z' that ends it: appended to *pRow
// (a HostRow from a reader of a copy, or row values from one of the
// caller's buffer), or only checked when pRow is null. The reader's
// column is then the row's value count plus one.
template <class Row>
Error readRowValues(BindReader& r, int nRow, Row* pRow, byteArena& arena, bool bDebug, SrcPos pos) {
    for (int nColumn = 1;; ++nColumn) {
        r.beginValue(nRow, nColumn);
        if (r.atEnd()) {
            return formatError(Error(),
                               "Bind row %v column %v at byte offset %v: the %v-byte bind "
                               "buffer ends before the 'Z' "
                               "that ends the row",
                               nRow, nColumn, r.pos(), r.size());
        }
        const uint8_t uTag = r.peek();
        if (uTag == TAG_END) {
            r.skip(1);
            return {};
        }
        const size_t nTagPos = r.pos();
        bool bKnown = false;
        // Read straight into its place in the row: no value is moved twice.
        auto* pValue = pRow ? &pRow->emplace_back() : nullptr;
        if (pValue) {
            using Into =
                std::conditional_t<std::is_same_v<Row, HostRow>, intoHostValue, intoRowValue>;
            Into into{*pValue};
            bKnown = walkValue(r, uTag, into, arena);
        } else {
            intoNothing none;
            bKnown = walkValue(r, uTag, none, arena);
        }
        if (!bKnown) {
            if (bDebug) {
                logMsg(LOG_PRODUCT_NATIVE, "DEBUG",
                       Sprintf("createRows bind row %v column %v unrecognized bind type %v "
                               "at byte offset %v",
                               nRow, nColumn, uTag, nTagPos),
                       pos);
            }
            return formatError(Error(),
                               "Bind row %v column %v unrecognized bind type %v at byte offset %v",
                               nRow, nColumn, uTag, nTagPos);
        }
        if (r.err()) return r.err();
        if (bDebug && pValue) {
            logMsg(LOG_PRODUCT_NATIVE, "DEBUG",
                   Sprintf("createRows bind row %v column %v byte offset %v type %v value %v", nRow,
                           nColumn, nTagPos, uTag, FmtArg::text(valueText(*pValue))),
                   pos);
        }
    }
}

// Rows of a checked buffer, every uStride-th from uFirst. The rows between
// are walked over, not kept; the cursor starts at the nearest marked row.
class taggedRowCursor final : public batchRowCursor {
  public:
    taggedRowCursor(std::shared_ptr<const taggedRowSource> pSource, size_t uStart, size_t uAt,
                    size_t uFirst, size_t uStride)
        : m_pSource(std::move(pSource)),
          m_r(m_pSource->buffer(), m_pSource->littleEndian()),
          m_uRow(uAt),
          m_uWant(uFirst),
          m_uStride(uStride) {
        m_r.seek(uStart);
    }

    Error next(rowValues& row) override {
        if (m_pSource->isCut()) {
            return formatError(Error(),
                               "Bind row %v cannot be read: the call that bound it has returned",
                               m_uWant + 1);
        }
        // The rows before the one wanted are walked over, not read.
        for (;; ++m_uRow) {
            const int nRow = int(m_uRow + 1);
            Result<rowStart> start = startRow(m_r, nRow);
            if (!start) return start.error();
            if (*start == rowStart::End) {
                return formatError(Error(), "Bind row %v is beyond the %v rows bound", nRow,
                                   m_uRow);
            }
            const bool bWanted = m_uRow == m_uWant;
            if (Error err =
                    readRowValues(m_r, nRow, bWanted ? &row : nullptr, m_arena, false, SrcPos{}))
                return err;
            if (bWanted) break;
        }
        ++m_uRow;
        m_uWant += m_uStride;
        return {};
    }

    Error readAt(size_t uRow, rowValues& row) override {
        // The reading only goes forward.
        if (uRow < m_uRow) {
            return formatError(Error(), "Bind row %v cannot be read again: rows are read in order",
                               uRow + 1);
        }
        m_uWant = uRow;
        return next(row);
    }

  private:
    std::shared_ptr<const taggedRowSource> m_pSource;
    BindReader m_r;
    size_t m_uRow;   // the row at m_r's position
    size_t m_uWant;  // the row next() reads
    size_t m_uStride;
    // Parsed decimals' bytes; chunks of its own: a cursor may be read on
    // another thread than the connection's.
    byteArena m_arena{4096};
};

// Every row of a checked buffer; a context that ends stops the reading with
// its error.
Result<HostBatch> readRows(std::span<const uint8_t> abyBind, bool bLittleEndian, keptChunks* pKept,
                           keptRows* pKeptRows, const Context& ctx) {
    if (abyBind.empty())
        return formatError(Error(), "The bind value buffer is empty: it must end with 'Z'");
    std::span<const uint8_t> abyCopy;
    std::shared_ptr<const void> pCopy = copyBindBuffer(abyBind, pKept, abyCopy);
    BindReader r(std::move(pCopy), abyCopy, bLittleEndian);
    // The bytes of parsed decimals: a few chunks rather than one allocation each.
    byteArena arena(4096, pKept);
    keptRowSupply rows(pKeptRows);
    // Rows mostly have as many values as the one before.
    size_t nColumnsSeen = FIRST_ROW_ROOM;
    for (int nRow = 1;; ++nRow) {
        if (size_t(nRow) % CONTEXT_CHECK_ROWS == 0 && ctx.done()) return ctx.err();
        Result<rowStart> start = startRow(r, nRow);
        if (!start) return start.error();
        if (*start == rowStart::End) return rows.finish();
        HostRow& row = rows.next(nColumnsSeen);
        if (Error err = readRowValues(r, nRow, &row, arena, false, SrcPos{})) return err;
        nColumnsSeen = row.size();
    }
}

}  // namespace

Result<std::shared_ptr<taggedRowSource>> checkBindValues(std::span<const uint8_t> abyBind,
                                                         bool bLittleEndian, keptChunks* pKept,
                                                         keptRows* pKeptRows, uint64_t uLog,
                                                         const Context& ctx, SrcPos pos) {
    const bool bDebug = (uLog & LOG_DEBUG) != 0;
    if (abyBind.empty())
        return formatError(Error(), "The bind value buffer is empty: it must end with 'Z'");
    auto pSource = std::shared_ptr<taggedRowSource>(new taggedRowSource());
    taggedRowSource& s = *pSource;
    s.m_aby = abyBind;
    s.m_bLittleEndian = bLittleEndian;
    s.m_pKept = pKept;
    s.m_pKeptRows = pKeptRows;
    BindReader r(abyBind, bLittleEndian);
    // Nothing is kept: with DEBUG each row's values are read only for their
    // lines.
    byteArena arena(0);
    rowValues logged;
    // What the decoded rows will hold, counted row by row as it is read,
    // whatever the first row says.
    size_t nRoom = FIRST_ROW_ROOM, nSlots = 0;
    for (int nRow = 1;; ++nRow) {
        const size_t uRow = size_t(nRow - 1);
        if (uRow % CONTEXT_CHECK_ROWS == 0 && ctx.done()) return ctx.err();
        if (uRow % s.m_nMarkEvery == 0) {
            if (s.m_auMarks.size() == taggedRowSource::MAX_MARKS) {
                // Every other mark goes: the marks stay few however long the buffer.
                for (size_t i = 0; i < s.m_auMarks.size() / 2; ++i)
                    s.m_auMarks[i] = s.m_auMarks[2 * i];
                s.m_auMarks.resize(s.m_auMarks.size() / 2);
                s.m_nMarkEvery *= 2;
            }
            if (uRow % s.m_nMarkEvery == 0) s.m_auMarks.push_back(r.pos());
        }
        Result<rowStart> start = startRow(r, nRow);
        if (!start) return start.error();
        if (*start == rowStart::End) {
            s.m_nRows = uRow;
            s.m_nValueSlots = nSlots;
            return pSource;
        }
        if (bDebug) logged.clear();
        if (Error err = readRowValues(r, nRow, bDebug ? &logged : nullptr, arena, bDebug, pos))
            return err;
        const auto nValues = size_t(r.column() - 1);
        nSlots += decodedSlots(nRoom, nValues);
        nRoom = nValues;
    }
}

std::unique_ptr<batchRowCursor> taggedRowSource::cursor(size_t uFirst, size_t uStride) const {
    const size_t iMark = std::min(uFirst / m_nMarkEvery, m_auMarks.size() - 1);
    return std::make_unique<taggedRowCursor>(shared_from_this(), m_auMarks[iMark],
                                             iMark * m_nMarkEvery, uFirst, uStride);
}

Result<HostBatch> taggedRowSource::decodeAll() const {
    return decodeAllUntil(Context::background());
}

Result<HostBatch> taggedRowSource::decodeAllUntil(const Context& ctx) const {
    if (isCut()) {
        return formatError(Error(),
                           "The bound rows cannot be read: the call that bound them has returned");
    }
    return readRows(m_aby, m_bLittleEndian, m_pKept, m_pKeptRows, ctx);
}

}  // namespace norvex
