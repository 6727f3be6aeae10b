// Reading bound values from the tagged format.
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

// One pass over a private copy of the caller's bind buffer. Every read checks
// the bytes left first.
class BindReader {
  public:
    BindReader(std::span<const uint8_t> aby, bool bLittleEndian, keptChunks* pKept)
        : m_buf(copyBindBuffer(aby, pKept)), m_bLittleEndian(bLittleEndian) {}

    size_t pos() const { return m_nPos; }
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

  private:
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

HostValue deserializeDate(BindReader& r) { return deserializeTextValue(r, T_DATE_ANSI); }
HostValue deserializeTime(BindReader& r) { return deserializeTextValue(r, T_TIME); }
HostValue deserializeTimeWithTimeZone(BindReader& r) {
    return deserializeTextValue(r, T_TIME_WITH_TIME_ZONE);
}
HostValue deserializeTimestamp(BindReader& r) { return deserializeTextValue(r, T_TIMESTAMP); }
HostValue deserializeTimestampWithTimeZone(BindReader& r) {
    return deserializeTextValue(r, T_TIMESTAMP_WITH_TIME_ZONE);
}

}  // namespace

namespace {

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

}  // namespace

Result<HostBatch> readBindValues(std::span<const uint8_t> abyBind, bool bLittleEndian,
                                 uint64_t uLog, keptChunks* pKept, keptRows* pKeptRows,
                                 SrcPos pos) {
    const bool bDebug = (uLog & LOG_DEBUG) != 0;
    if (abyBind.empty())
        return formatError(Error(), "The bind value buffer is empty: it must end with 'Z'");
    BindReader r(abyBind, bLittleEndian, pKept);
    // The bytes of parsed decimals: a few chunks rather than one allocation each.
    byteArena arena(4096, pKept);
    keptRowSupply rows(pKeptRows);
    // Rows mostly have as many values as the one before.
    size_t nColumnsSeen = 8;
    for (int nRow = 1;; ++nRow) {
        r.beginValue(nRow, 1);
        if (r.atEnd()) {
            return formatError(
                Error(),
                "Bind row %v at byte offset %v: the %v-byte bind buffer ends without its final 'Z'",
                nRow, r.pos(), r.size());
        }
        if (r.peek() == TAG_END) {
            r.skip(1);
            // A row of no values would end the buffer early: rows written
            // after it must not vanish unnoticed.
            if (!r.atEnd()) {
                return formatError(Error(),
                                   "Bind row %v at byte offset %v: %v bytes follow the 'Z' that "
                                   "ends the bind buffer (a row cannot be empty)",
                                   nRow, r.pos() - 1, r.size() - r.pos());
            }
            return rows.finish();
        }
        HostRow& row = rows.next(nColumnsSeen);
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
                break;
            }
            const size_t nTagPos = r.pos();
            // Read straight into its place in the row: no value is moved twice.
            HostValue& v = row.emplace_back();
            switch (uTag) {
                case TAG_STRING:
                    v = deserializeCharacterValue(r);
                    break;
                case TAG_BYTES:
                    v = deserializeBytes(r);
                    break;
                case TAG_DOUBLE:
                    v = deserializeDouble(r);
                    break;
                case TAG_LONG:
                    v = bLittleEndian ? deserializeLongFromStr(r) : deserializeLong(r);
                    break;
                case TAG_NUMBER:
                    v = deserializeNumber(r, arena);
                    break;
                case TAG_DATE:
                    v = deserializeDate(r);
                    break;
                case TAG_TIME:
                    v = deserializeTime(r);
                    break;
                case TAG_TIME_WITH_TIME_ZONE:
                    v = deserializeTimeWithTimeZone(r);
                    break;
                case TAG_TIMESTAMP:
                    v = deserializeTimestamp(r);
                    break;
                case TAG_TIMESTAMP_WITH_TIME_ZONE:
                    v = deserializeTimestampWithTimeZone(r);
                    break;
                case TAG_INT:
                    r.skip(1);
                    v = HostValue(int32_t(uint32_t(r.readUint(4))));
                    break;
                case TAG_NULL:
                    r.skip(1);
                    break;
                default:
                    if (bDebug) {
                        logMsg(LOG_PRODUCT_NATIVE, "DEBUG",
                               Sprintf("createRows bind row %v column %v unrecognized bind type %v "
                                       "at byte offset %v",
                                       nRow, nColumn, uTag, nTagPos),
                               pos);
                    }
                    return formatError(
                        Error(),
                        "Bind row %v column %v unrecognized bind type %v at byte offset %v", nRow,
                        nColumn, uTag, nTagPos);
            }
            if (r.err()) return r.err();
            if (bDebug) {
                logMsg(LOG_PRODUCT_NATIVE, "DEBUG",
                       Sprintf("createRows bind row %v column %v byte offset %v type %v value %v",
                               nRow, nColumn, nTagPos, uTag, FmtArg::text(v.toString())),
                       pos);
            }
        }
        nColumnsSeen = row.size();
    }
}

}  // namespace norvex
