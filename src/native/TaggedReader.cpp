// Reading bound values from the tagged format.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <memory>

#include "base/Log.h"
#include "native/TaggedValue.h"

namespace norvex {

namespace {

// The one copy of the caller's bind buffer, which every value cut from it
// shares.
struct bindCopy {
    std::shared_ptr<const void> pOwner;
    const uint8_t* pData = nullptr;
    size_t nSize = 0;
};

// In a chunk kept for batches when there are kept chunks (keptBatchStorage
// says which and how many).
bindCopy copyBindBuffer(std::span<const uint8_t> aby, keptChunks* pKept) {
    keptChunks::chunk c =
        pKept
            ? pKept->share(aby.size())
            : keptChunks::chunk{std::make_shared_for_overwrite<uint8_t[]>(aby.size()), aby.size()};
    std::memcpy(c.p.get(), aby.data(), aby.size());
    const uint8_t* p = c.p.get();
    return {std::move(c.p), p, aby.size()};
}

// The caller's bind buffer where it lies: values cut from it view it without
// keeping it alive (they are valid while the caller's call runs).
bindCopy callerBuffer(std::span<const uint8_t> aby) { return {nullptr, aby.data(), aby.size()}; }

// One pass over a bind buffer: a private copy, or the caller's own where
// nothing read is kept beyond the call. Every read checks the bytes left first.
class BindReader {
  public:
    BindReader(bindCopy buf, bool bLittleEndian)
        : m_buf(std::move(buf)), m_bLittleEndian(bLittleEndian) {}

    size_t pos() const { return m_nPos; }
    void seek(size_t nPos) { m_nPos = nPos; }
    size_t size() const { return m_buf.nSize; }
    bool atEnd() const { return m_nPos >= size(); }
    uint8_t peek() const { return m_buf.pData[m_nPos]; }
    void skip(size_t n) { m_nPos += n; }

    // Set by the failing read; the value the read returns is then meaningless.
    const Error& err() const { return m_err; }

    uint64_t readUint(size_t nBytes) {
        if (!need(nBytes)) return 0;
        uint64_t u = 0;
        const uint8_t* p = m_buf.pData + m_nPos;
        for (size_t i = 0; i < nBytes; ++i) {
            const size_t k = m_bLittleEndian ? nBytes - 1 - i : i;
            u = (u << 8) | p[k];
        }
        m_nPos += nBytes;
        return u;
    }

    // len8 and the bytes after it, as a range of the shared copy.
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

    std::string_view text(std::pair<size_t, size_t> r) const {
        return {reinterpret_cast<const char*>(m_buf.pData) + r.first, r.second};
    }
    SharedBytes bytes(std::pair<size_t, size_t> r) const {
        return SharedBytes::view(m_buf.pOwner, m_buf.pData + r.first, r.second);
    }

    // Starts a value: remembers where its tag is for messages.
    void beginValue(int nRow, int nColumn) {
        m_nRow = nRow;
        m_nColumn = nColumn;
        m_nTagPos = m_nPos;
    }

    void fail(std::string_view sProblem) {
        if (m_err) return;
        const uint8_t uTag = m_nTagPos < size() ? m_buf.pData[m_nTagPos] : 0;
        m_err = formatError(Error(), "Bind row %v column %v bind type %v at byte offset %v %v",
                            m_nRow, m_nColumn, uTag, m_nTagPos, sProblem);
    }

    bool isLittleEndian() const { return m_bLittleEndian; }

    // Moves over one row of a checked buffer, its 'Z' included, with only
    // the bounds checked: a cursor's rows between those it reads. False,
    // the position unchanged, where the bytes do not hold a row (the full
    // reading then says why).
    bool skipRow() {
        size_t nEnd = 0;
        if (!walkRow(nEnd, [](uint8_t, uint64_t) { return true; })) return false;
        m_nPos = nEnd;
        return true;
    }

    // Moves over the row at the position when its bounds alone show that
    // it passes the check: every value but a little-endian 64-bit integer
    // (a text, which must be parsed), no byte count above the largest
    // allowed. False, nothing moved, for any other row, which the check
    // then reads value by value for its message.
    bool skipRowThatPasses() {
        size_t nEnd = 0;
        if (!walkRow(nEnd, [&](uint8_t uTag, uint64_t uCount) {
                return uCount <= TAGGED_MAX_BYTE_COUNT && !(uTag == TAG_LONG && m_bLittleEndian);
            }))
            return false;
        m_nPos = nEnd;
        return true;
    }

    // The kinds (and texts' lengths) of the values of the row at the
    // position of a checked buffer, and the position after its 'Z', without
    // reading them: NULLs, integers, doubles and texts only. False, nothing
    // moved, for a row with any other value, or where the bytes do not hold
    // a row.
    bool rowShapes(std::vector<hostValueShape>& aShapes, size_t& nEnd) const {
        aShapes.clear();
        return walkRow(nEnd, [&](uint8_t uTag, uint64_t uCount) {
            switch (uTag) {
                case TAG_NULL:
                    aShapes.push_back({HostKind::Null, 0});
                    return true;
                case TAG_INT:
                    aShapes.push_back({HostKind::Int32, 0});
                    return true;
                case TAG_DOUBLE:
                    aShapes.push_back({HostKind::Double, 0});
                    return true;
                case TAG_LONG:
                    // A little-endian buffer's is a counted text, which the
                    // check found to be one.
                    aShapes.push_back({HostKind::Int64, 0});
                    return true;
                case TAG_STRING:
                    aShapes.push_back({HostKind::String, size_t(uCount)});
                    return true;
                default:
                    return false;
            }
        });
    }

  private:
    // Walks the row at the position of a checked buffer with only the
    // bounds checked, calling onValue(tag, byte count or 0) for each value
    // until it returns false; nEnd: the position after the row's 'Z'. False
    // where onValue stopped or the bytes do not hold a row.
    template <class OnValue>
    bool walkRow(size_t& nEnd, OnValue&& onValue) const {
        const uint8_t* p = m_buf.pData;
        const size_t n = m_buf.nSize;
        size_t i = m_nPos;
        if (i >= n || p[i] == TAG_END) return false;
        for (;;) {
            if (i >= n) return false;
            const uint8_t uTag = p[i];
            size_t nFixed = 0;  // the bytes after a fixed-width value's tag
            switch (uTag) {
                case TAG_END:
                    nEnd = i + 1;
                    return true;
                case TAG_NULL:
                    break;
                case TAG_INT:
                    nFixed = 4;
                    break;
                case TAG_DOUBLE:
                    nFixed = 8;
                    break;
                case TAG_LONG:
                    if (!m_bLittleEndian) {
                        nFixed = 8;
                        break;
                    }
                    [[fallthrough]];
                case TAG_STRING:
                case TAG_BYTES:
                case TAG_NUMBER:
                case TAG_DATE:
                case TAG_TIME:
                case TAG_TIME_WITH_TIME_ZONE:
                case TAG_TIMESTAMP:
                case TAG_TIMESTAMP_WITH_TIME_ZONE: {
                    if (n - i < 9) return false;
                    const uint64_t uCount = countAt(i + 1);
                    if (uCount > n - i - 9) return false;
                    if (!onValue(uTag, uCount)) return false;
                    i += 9 + size_t(uCount);
                    continue;
                }
                default:
                    return false;
            }
            if (!onValue(uTag, 0)) return false;
            i += 1 + nFixed;
        }
    }

    uint64_t countAt(size_t nPos) const {
        uint64_t u = 0;
        for (size_t k = 0; k < 8; ++k)
            u = (u << 8) | m_buf.pData[nPos + (m_bLittleEndian ? 7 - k : k)];
        return u;
    }

    bool need(size_t n) {
        if (size() - m_nPos >= n) return true;
        fail(Sprintf("needs %v bytes at byte offset %v, but the %v-byte bind buffer ends there", n,
                     m_nPos, size()));
        return false;
    }

    bindCopy m_buf;
    bool m_bLittleEndian;
    size_t m_nPos = 0;
    int m_nRow = 0;
    int m_nColumn = 0;
    size_t m_nTagPos = 0;
    Error m_err;
};

// The reading functions: each starts at the tag and leaves the position
// behind the payload.

// The text shares the copy of the bind buffer: a long text is not copied again.
HostValue deserializeCharacterValue(BindReader& r) {
    r.skip(1);
    return HostValue(HostText(r.bytes(r.readCounted())));
}

HostValue deserializeBytes(BindReader& r) {
    r.skip(1);
    return HostValue(r.bytes(r.readCounted()));
}

HostValue deserializeDouble(BindReader& r) {
    r.skip(1);
    return HostValue(std::bit_cast<double>(r.readUint(8)));
}

HostValue deserializeLong(BindReader& r) {
    r.skip(1);
    return HostValue(int64_t(r.readUint(8)));
}

HostValue deserializeLongFromStr(BindReader& r) {
    r.skip(1);
    const std::string_view s = r.text(r.readCounted());
    if (r.err()) return HostValue();
    // An optional sign, then decimal digits only, within 64 bits.
    std::string_view sDigits = s;
    if (!sDigits.empty() && sDigits[0] == '+') sDigits.remove_prefix(1);
    int64_t n = 0;
    const auto res = std::from_chars(sDigits.data(), sDigits.data() + sDigits.size(), n);
    const bool bSigned = !sDigits.empty() && sDigits[0] == '-';
    if (sDigits.empty() || (bSigned && s.size() != sDigits.size()) || res.ec != std::errc() ||
        res.ptr != sDigits.data() + sDigits.size()) {
        r.fail(Sprintf("holds the text %q, which is not a base-10 signed 64-bit integer", s));
        return HostValue();
    }
    return HostValue(n);
}

HostValue deserializeNumber(BindReader& r, byteArena& arena) {
    r.skip(1);
    const std::string_view s = r.text(r.readCounted());
    if (r.err()) return HostValue();
    return HostValue(ParseNorvexValueNumber(s, arena));
}

// The date and time tags: the text's bytes are the value's bytes.
HostValue deserializeTextValue(BindReader& r, uint16_t uCookedDataType) {
    r.skip(1);
    const SharedBytes aby = r.bytes(r.readCounted());
    if (r.err()) return HostValue();
    return HostValue(NorvexValue(uCookedDataType, aby));
}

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

// Reads the value whose tag uTag is at r's position into v. False for an
// unknown tag.
bool readValue(BindReader& r, uint8_t uTag, HostValue& v, byteArena& arena) {
    if (const uint16_t uType = dateTimeType(uTag)) {
        v = deserializeTextValue(r, uType);
        return true;
    }
    switch (uTag) {
        case TAG_STRING:
            v = deserializeCharacterValue(r);
            return true;
        case TAG_BYTES:
            v = deserializeBytes(r);
            return true;
        case TAG_DOUBLE:
            v = deserializeDouble(r);
            return true;
        case TAG_LONG:
            v = r.isLittleEndian() ? deserializeLongFromStr(r) : deserializeLong(r);
            return true;
        case TAG_NUMBER:
            v = deserializeNumber(r, arena);
            return true;
        case TAG_INT:
            r.skip(1);
            v = HostValue(int32_t(uint32_t(r.readUint(4))));
            return true;
        case TAG_NULL:
            r.skip(1);
            return true;
        default:
            return false;
    }
}

// Moves over the value whose tag uTag is at r's position with the reads that
// readValue makes, so that it fails where and as readValue fails, keeping
// nothing. False for an unknown tag.
bool skipValue(BindReader& r, uint8_t uTag) {
    if (dateTimeType(uTag) != 0) uTag = TAG_BYTES;  // a counted text, as bytes are
    switch (uTag) {
        case TAG_STRING:
        case TAG_BYTES:
        case TAG_NUMBER:
            r.skip(1);
            (void)r.readCounted();
            return true;
        case TAG_LONG:
            if (r.isLittleEndian()) {
                (void)deserializeLongFromStr(r);
                return true;
            }
            [[fallthrough]];
        case TAG_DOUBLE:
            r.skip(1);
            (void)r.readUint(8);
            return true;
        case TAG_INT:
            r.skip(1);
            (void)r.readUint(4);
            return true;
        case TAG_NULL:
            r.skip(1);
            return true;
        default:
            return false;
    }
}

enum class rowStart { Row, End };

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

// The values of row nRow through the 'Z' that ends it: appended to *pRow,
// or only checked when pRow is null.
Error readRowValues(BindReader& r, int nRow, HostRow* pRow, byteArena& arena, bool bDebug,
                    SrcPos pos) {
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
        // Read straight into its place in the row: no value is moved twice.
        HostValue* pValue = pRow ? &pRow->emplace_back() : nullptr;
        if (!(pValue ? readValue(r, uTag, *pValue, arena) : skipValue(r, uTag))) {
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
                           nColumn, nTagPos, uTag, FmtArg::text(pValue->toString())),
                   pos);
        }
    }
}

// Rows of a checked buffer, every uStride-th from uFirst. The rows between
// are moved over, not read; the cursor starts at the nearest marked row.
class taggedRowCursor final : public batchRowCursor {
  public:
    taggedRowCursor(std::shared_ptr<const taggedRowSource> pSource, size_t uStart, size_t uAt,
                    size_t uFirst, size_t uStride)
        : m_pSource(std::move(pSource)),
          m_r(callerBuffer(m_pSource->buffer()), m_pSource->littleEndian()),
          m_uRow(uAt),
          m_uWant(uFirst),
          m_uStride(uStride) {
        m_r.seek(uStart);
    }

    Error next(HostRow& row) override {
        if (m_pSource->isCut()) {
            return formatError(Error(),
                               "Bind row %v cannot be read: the call that bound it has returned",
                               m_uWant + 1);
        }
        moveToWanted();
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

    bool peekShapes(std::vector<hostValueShape>& aShapes) override {
        if (m_pSource->isCut()) return false;
        moveToWanted();
        if (m_uRow != m_uWant || !m_r.rowShapes(aShapes, m_nPeekedEnd)) return false;
        m_uPeekedRow = m_uRow;
        return true;
    }

    Error skip() override {
        if (m_uPeekedRow != m_uWant || m_uRow != m_uWant) return batchRowCursor::skip();
        m_r.seek(m_nPeekedEnd);
        ++m_uRow;
        m_uWant += m_uStride;
        return {};
    }

    Error readAt(size_t uRow, HostRow& row) override {
        // The reading only goes forward.
        if (uRow < m_uRow) {
            return formatError(Error(), "Bind row %v cannot be read again: rows are read in order",
                               uRow + 1);
        }
        m_uWant = uRow;
        return next(row);
    }

  private:
    // Moves over the rows before the one wanted, as far as they are whole.
    void moveToWanted() {
        while (m_uRow < m_uWant && m_r.skipRow()) ++m_uRow;
    }

    std::shared_ptr<const taggedRowSource> m_pSource;
    BindReader m_r;
    size_t m_uRow;   // the row at m_r's position
    size_t m_uWant;  // the row next() reads
    size_t m_uStride;
    // The row whose shapes were last peeked, and the position after it.
    size_t m_uPeekedRow = SIZE_MAX;
    size_t m_nPeekedEnd = 0;
    // Parsed decimals' bytes; chunks of its own: a cursor may be read on
    // another thread than the connection's.
    byteArena m_arena{4096};
};

}  // namespace

Result<HostBatch> readBindValues(std::span<const uint8_t> abyBind, bool bLittleEndian,
                                 uint64_t uLog, keptChunks* pKept, keptRows* pKeptRows,
                                 SrcPos pos) {
    const bool bDebug = (uLog & LOG_DEBUG) != 0;
    if (abyBind.empty())
        return formatError(Error(), "The bind value buffer is empty: it must end with 'Z'");
    BindReader r(copyBindBuffer(abyBind, pKept), bLittleEndian);
    // The bytes of parsed decimals: a few chunks rather than one allocation each.
    byteArena arena(4096, pKept);
    keptRowSupply rows(pKeptRows);
    // Rows mostly have as many values as the one before.
    size_t nColumnsSeen = 8;
    for (int nRow = 1;; ++nRow) {
        Result<rowStart> start = startRow(r, nRow);
        if (!start) return start.error();
        if (*start == rowStart::End) return rows.finish();
        HostRow& row = rows.next(nColumnsSeen);
        if (Error err = readRowValues(r, nRow, &row, arena, bDebug, pos)) return err;
        nColumnsSeen = row.size();
    }
}

Result<std::shared_ptr<taggedRowSource>> checkBindValues(std::span<const uint8_t> abyBind,
                                                         bool bLittleEndian, keptChunks* pKept,
                                                         keptRows* pKeptRows, uint64_t uLog,
                                                         SrcPos pos) {
    const bool bDebug = (uLog & LOG_DEBUG) != 0;
    if (abyBind.empty())
        return formatError(Error(), "The bind value buffer is empty: it must end with 'Z'");
    auto pSource = std::shared_ptr<taggedRowSource>(new taggedRowSource());
    taggedRowSource& s = *pSource;
    s.m_aby = abyBind;
    s.m_bLittleEndian = bLittleEndian;
    s.m_pKept = pKept;
    s.m_pKeptRows = pKeptRows;
    BindReader r(callerBuffer(abyBind), bLittleEndian);
    // Nothing is kept: with DEBUG each row's values are read only for their
    // lines.
    byteArena arena(0);
    HostRow logged;
    for (int nRow = 1;; ++nRow) {
        const size_t uRow = size_t(nRow - 1);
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
        if (!bDebug && r.skipRowThatPasses()) continue;
        Result<rowStart> start = startRow(r, nRow);
        if (!start) return start.error();
        if (*start == rowStart::End) {
            s.m_nRows = uRow;
            return pSource;
        }
        logged.clear();
        if (Error err = readRowValues(r, nRow, bDebug ? &logged : nullptr, arena, bDebug, pos))
            return err;
    }
}

std::unique_ptr<batchRowCursor> taggedRowSource::cursor(size_t uFirst, size_t uStride) const {
    const size_t iMark = std::min(uFirst / m_nMarkEvery, m_auMarks.size() - 1);
    return std::make_unique<taggedRowCursor>(shared_from_this(), m_auMarks[iMark],
                                             iMark * m_nMarkEvery, uFirst, uStride);
}

Result<HostBatch> taggedRowSource::decodeAll() const {
    if (isCut()) {
        return formatError(Error(),
                           "The bound rows cannot be read: the call that bound them has returned");
    }
    return readBindValues(m_aby, m_bLittleEndian, 0, m_pKept, m_pKeptRows);
}

}  // namespace norvex
