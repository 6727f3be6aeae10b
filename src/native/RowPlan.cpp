#include "native/RowPlan.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/ByteOrder.h"
#include "native/TaggedPut.h"
#include "native/TaggedValue.h"
#include "session/results/RecordRow.h"
#include "session/values/DecimalInt.h"

namespace norvex {

namespace {

// "00" to "99": two digits per division.
constexpr char DIGIT_PAIRS[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

inline void putPair(char* p, uint32_t u) { std::memcpy(p, DIGIT_PAIRS + 2 * u, 2); }

// Eight digits of u (below 10^8), leading zeros included: two levels of
// division, so the pairs do not wait on one another.
inline void putEightDigits(char* p, uint32_t u) {
    const uint32_t uHigh = u / 10000, uLow = u % 10000;
    putPair(p, uHigh / 100);
    putPair(p + 2, uHigh % 100);
    putPair(p + 4, uLow / 100);
    putPair(p + 6, uLow % 100);
}

// Writes the digits of u ending just before pEnd; returns where they start.
// It may also write up to 7 bytes before that start (the buffer must hold
// 24 bytes before pEnd).
char* writeDigits(char* pEnd, uint64_t u) {
    while (u >= 100000000) {
        pEnd -= 8;
        putEightDigits(pEnd, uint32_t(u % 100000000));
        u /= 100000000;
    }
    const auto v = uint32_t(u);
    const int nDigits = 1 + int(v >= 10) + int(v >= 100) + int(v >= 1000) + int(v >= 10000) +
                        int(v >= 100000) + int(v >= 1000000) + int(v >= 10000000);
    putEightDigits(pEnd - 8, v);
    return pEnd - nDigits;
}

constexpr uint64_t POWERS_OF_TEN[20] = {1,
                                        10,
                                        100,
                                        1000,
                                        10000,
                                        100000,
                                        1000000,
                                        10000000,
                                        100000000,
                                        1000000000,
                                        10000000000,
                                        100000000000,
                                        1000000000000,
                                        10000000000000,
                                        100000000000000,
                                        1000000000000000,
                                        10000000000000000,
                                        100000000000000000,
                                        1000000000000000000,
                                        10000000000000000000ull};

// How many decimal digits u has (1 for 0).
inline size_t digitCount(uint64_t u) {
    // log10 from log2 (1233 / 4096 is about log10 of 2), then one correction.
    const auto t = size_t((64 - __builtin_clzll(u | 1)) * 1233 >> 12);
    return t + 1 - ((u | 1) < POWERS_OF_TEN[t] ? 1 : 0);
}

// Writes the last nDigits digits of u (leading zeros included) ending just
// before pEnd, eight at a time from the right, each eight in two independent
// halves. It also writes up to 7 bytes before the digits: callers write
// what belongs there afterwards.
inline void putDigitGroups(uint8_t* pEnd, uint64_t u, size_t nDigits) {
    for (size_t k = 0; k < nDigits; k += 8) {
        pEnd -= 8;
        putEightDigits(reinterpret_cast<char*>(pEnd), uint32_t(u % 100000000));
        u /= 100000000;
    }
}

// Copies n bytes without a call for the short values that rows are made of.
inline void copyBytes(uint8_t* pTo, const uint8_t* pFrom, size_t n) {
    if (n >= 8 && n <= 16) {
        std::memcpy(pTo, pFrom, 8);
        std::memcpy(pTo + n - 8, pFrom + n - 8, 8);
    } else if (n > 16 && n <= 32) {
        std::memcpy(pTo, pFrom, 16);
        std::memcpy(pTo + n - 16, pFrom + n - 16, 16);
    } else {
        std::memcpy(pTo, pFrom, n);
    }
}

// Stores a tag and an 8-byte count at p; returns where the payload starts.
inline uint8_t* putCountHeader(uint8_t* p, uint8_t uTag, uint64_t uCount, bool bLittleEndian) {
    p[0] = uTag;
    tagged::putUint(p + 1, uCount, 8, bLittleEndian);
    return p + 9;
}

// The most bytes a DECIMAL's text takes beyond its tag and count: sign,
// point, and the larger of 39 digits and the scale's leading zeros.
size_t decimalTextBound(uint8_t uScale) { return 2 + std::max<size_t>(39, uScale); }

// The digits of a DECIMAL's two's complement bytes (1 to 16 of them) with its
// scale applied, as the typed value's text form writes them: ".05" for 5 at
// scale 2, "-12.30", "0" for zero at scale 0. Writes the tag, count and text
// at p (at most 9 + decimalTextBound bytes); returns the end.
uint8_t* putDecimalText(uint8_t* p, uint8_t uTag, const uint8_t* pValue, size_t n, int nScale,
                        bool bLittleEndian) {
    const bool bNegative = (pValue[0] & 0x80) != 0;
    const auto uScale = size_t(nScale);
    if (n <= 8) {
        uint64_t u = n == 8   ? getUint64BE(pValue)
                     : n == 4 ? getUint32BE(pValue)
                              : getUintBE(pValue, n);
        if (bNegative && n < 8) u |= ~uint64_t(0) << (8 * n);
        const uint64_t uMag = bNegative ? uint64_t(0) - u : u;
        const size_t nD = digitCount(uMag);
        const size_t nText = size_t(bNegative) + (uScale >= nD ? 1 + uScale
                                                  : uScale > 0 ? nD + 1
                                                               : nD);
        uint8_t* const pEnd = p + 9 + nText;
        // Digits first, from the right: what they write before themselves
        // lies in this value's own text or header, written next.
        if (uScale == 0) {
            putDigitGroups(pEnd, uMag, nD);
        } else if (uScale >= nD) {
            putDigitGroups(pEnd, uMag, nD);
            std::memset(pEnd - uScale, '0', uScale - nD);
            pEnd[-1 - ptrdiff_t(uScale)] = '.';
        } else {  // here the scale is below 20
            const uint64_t uPower = POWERS_OF_TEN[uScale];
            const uint64_t uWhole = uMag / uPower;
            putDigitGroups(pEnd, uMag - uWhole * uPower, uScale);
            putDigitGroups(pEnd - uScale - 1, uWhole, nD - uScale);
            pEnd[-1 - ptrdiff_t(uScale)] = '.';
        }
        uint8_t* o = putCountHeader(p, uTag, nText, bLittleEndian);
        if (bNegative) *o = '-';
        return pEnd;
    }
    char acDigits[56];
    char* const pEnd = acDigits + sizeof acDigits;
    unsigned __int128 u = 0;
    for (size_t i = 0; i < n; ++i) u = (u << 8) | pValue[i];
    if (bNegative && n < 16) u |= ~(unsigned __int128)0 << (8 * n);
    unsigned __int128 uMag = bNegative ? (unsigned __int128)0 - u : u;
    // Nineteen digits at a time keep the 128-bit divisions few.
    constexpr uint64_t TEN19 = 10000000000000000000ull;
    char* q = pEnd;
    while (uMag >= TEN19) {
        const auto uLow = uint64_t(uMag % TEN19);
        uMag /= TEN19;
        char* r = writeDigits(q, uLow);  // may write below q - 19: overwritten next
        while (r > q - 19) *--r = '0';
        q = r;
    }
    const char* d = writeDigits(q, uint64_t(uMag));
    const auto nD = size_t(pEnd - d);
    const size_t nText = size_t(bNegative) + (uScale >= nD ? 1 + uScale : uScale > 0 ? nD + 1 : nD);
    uint8_t* o = putCountHeader(p, uTag, nText, bLittleEndian);
    if (bNegative) *o++ = '-';
    if (uScale >= nD) {
        *o++ = '.';
        std::memset(o, '0', uScale - nD);
        o += uScale - nD;
        std::memcpy(o, d, nD);
        o += nD;
    } else if (uScale > 0) {
        std::memcpy(o, d, nD - uScale);
        o += nD - uScale;
        *o++ = '.';
        std::memcpy(o, d + nD - uScale, uScale);
        o += uScale;
    } else {
        std::memcpy(o, d, nD);
        o += nD;
    }
    return o;
}

// A BIGINT in the little-endian family: its decimal text under the LONG tag
// with a little-endian count.
uint8_t* putLongText(uint8_t* p, int64_t n) {
    const uint64_t uMag = n < 0 ? uint64_t(0) - uint64_t(n) : uint64_t(n);
    const size_t nD = digitCount(uMag);
    const size_t nText = nD + (n < 0 ? 1 : 0);
    uint8_t* const pEnd = p + 9 + nText;
    putDigitGroups(pEnd, uMag, nD);  // before the header, which covers what it writes in front
    uint8_t* o = putCountHeader(p, TAG_LONG, nText, true);
    if (n < 0) *o = '-';
    return pEnd;
}

}  // namespace

rowPlan::rowPlan(std::span<const columnMetadata> aColumns, bool bTypedCells, bool bLittleEndian)
    : m_aMetadata(aColumns.begin(), aColumns.end()),
      m_bTypedCells(bTypedCells),
      m_bLittleEndian(bLittleEndian) {
    m_aColumns.reserve(aColumns.size());
    for (const columnMetadata& m : aColumns) {
        column c;
        c.uCooked = uint16_t(m.M_uCookedDataType & ~1u);
        c.uByteCount = m.M_uByteCount;
        c.layout = recordLayout(c.uCooked);
        c.uPrefix = c.layout == RecordLayout::Prefix1   ? 1
                    : c.layout == RecordLayout::Prefix2 ? 2
                    : c.layout == RecordLayout::Prefix8 ? 8
                                                        : 0;
        c.uScale = presentKeepsScale(c.uCooked) ? m.M_uScale : 0;
        c.uTag = bTypedCells ? tagged::textTag(c.uCooked) : TAG_STRING;
        const bool bFixed = c.layout == RecordLayout::Fixed;
        const uint64_t w = c.uByteCount;
        // A DECIMAL wider than a DECIMAL is: decoding the row names the fault.
        if (c.layout == RecordLayout::Unsupported ||
            (c.uCooked == T_DECIMAL && w > DECIMAL_MAX_BYTES)) {
            c.op = Op::Unsupported;
        } else if (const ValueClass vc = valueClass(c.uCooked); vc != ValueClass::Converted) {
            c.uTag = vc == ValueClass::Bytes ? TAG_BYTES : c.uTag;
            c.op = bFixed ? Op::CountedFixed : c.uPrefix == 2 ? Op::CountedPrefix2 : Op::Counted;
        } else if (c.uCooked == T_BYTEINT && bFixed && w == 1) {
            c.op = Op::Int8;
        } else if (c.uCooked == T_SMALLINT && bFixed && w == 2) {
            c.op = Op::Int16;
        } else if (c.uCooked == T_INTEGER && bFixed && w == 4) {
            c.op = Op::Int32;
        } else if (c.uCooked == T_BIGINT && bFixed && w == 8) {
            c.op = Op::Int64;
        } else if (c.uCooked == T_FLOAT && bFixed && w == 8) {
            c.op = Op::Double;
        } else if (c.uCooked == T_DECIMAL && bFixed && w >= 1 && w <= 16) {
            c.op = Op::Decimal;
        } else {
            c.op = Op::PerValue;
        }
        m_nRowBound += writtenBound(c);
        // Saturated: widths come from the server, and no record is that long.
        const uint64_t uFixed = c.uPrefix != 0 ? c.uPrefix : w;
        m_nFixedBytes =
            uFixed > SIZE_MAX - m_nFixedBytes ? SIZE_MAX : m_nFixedBytes + size_t(uFixed);
        m_bUnsupported = m_bUnsupported || c.op == Op::Unsupported;
        m_aColumns.push_back(c);
    }
}

size_t rowPlan::writtenBound(const column& c) const {
    switch (c.op) {
        case Op::Int8:
        case Op::Int16:
        case Op::Int32:
            return 5;
        case Op::Int64:
            return m_bLittleEndian ? 9 + 20 : 9;
        case Op::Double:
        case Op::Counted:
        case Op::CountedFixed:
        case Op::CountedPrefix2:  // the value's bytes come from the record: counted per row
            return 9;
        case Op::Decimal:
            return 9 + decimalTextBound(c.uScale);
        default:  // the per-value road appends on its own
            return 1;
    }
}

void rowPlan::writePerValue(TaggedBuffer& paby, const column& c,
                            std::span<const uint8_t> aby) const {
    NorvexValue v(c.uCooked, SharedBytes(std::vector<uint8_t>(aby.begin(), aby.end())), c.uScale);
    serializeColumnValue(paby, m_bTypedCells ? HostValue(std::move(v)) : v.AsHostType(),
                         m_bLittleEndian);
}

void rowPlan::debugLogColumn(const SharedBytes& abyRecord, size_t i, size_t nPos,
                             bool bPresent) const {
    const columnMetadata& m = m_aMetadata[i];
    debugLogRecordColumn(m, i, bPresent, abyRecord.size() - nPos);
    Result<NorvexValue> v = cutRecordValue(abyRecord, nPos, int(i + 1), m.M_uCookedDataType,
                                           m.M_uByteCount, m.M_uScale, bPresent);
    // A column that cannot be cut fails the row, which says why.
    if (!v) return;
    debugLogCell(i + 1, m_aColumns.size(),
                 m_bTypedCells ? HostValue(std::move(*v)) : v->AsHostType());
}

bool rowPlan::writeColumns(TaggedBuffer& paby, std::span<const uint8_t> abyRecord,
                           const SharedBytes* pLogRecord) const {
    const size_t n = m_aColumns.size();
    const size_t nIndicators = nullIndicatorBytes(n);
    const size_t nSize = abyRecord.size();
    if (m_bUnsupported || nSize < nIndicators || nSize - nIndicators < m_nFixedBytes) return false;
    // Every fixed width and length prefix fits: only the lengths that the
    // record itself gives are checked, against the bytes left for them.
    size_t nSlack = nSize - nIndicators - m_nFixedBytes;
    const uint8_t* const pRecord = abyRecord.data();
    const uint8_t* v = pRecord + nIndicators;  // the next column's bytes
    const bool bLE = m_bLittleEndian;
    // Room for the whole row at once: the value bytes are at most the
    // record's, the rest is bounded per column. Written through p, the
    // buffer is cut to what was written at the end.
    uint8_t* p = paby.grow(m_nRowBound + nSize);
    // The indicators of the first 64 columns as one word, column 0 on top.
    uint64_t uNulls = 0;
    for (size_t k = 0; k < nIndicators && k < 8; ++k)
        uNulls |= uint64_t(pRecord[k]) << (56 - 8 * k);
    const column* pColumn = m_aColumns.data();
    for (size_t i = 0; i < n; ++i, ++pColumn) {
        const column& c = *pColumn;
        const bool bPresent =
            i < 64 ? (uNulls << i) >> 63 == 0 : (pRecord[i >> 3] & (0x80u >> (i & 7))) == 0;
        if (pLogRecord) [[unlikely]]
            debugLogColumn(*pLogRecord, i, size_t(v - pRecord), bPresent);
        // Columns without a length prefix: their fixed width.
        if (c.uPrefix == 0) {
            if (!bPresent) {
                v += c.uByteCount;
                *p++ = TAG_NULL;
                continue;
            }
            switch (c.op) {
                case Op::Int8:
                    p[0] = TAG_INT;
                    tagged::putUint(p + 1, uint32_t(int32_t(int8_t(v[0]))), 4, bLE);
                    p += 5;
                    break;
                case Op::Int16:
                    p[0] = TAG_INT;
                    tagged::putUint(p + 1, uint32_t(int32_t(int16_t(getUint16BE(v)))), 4, bLE);
                    p += 5;
                    break;
                case Op::Int32:
                    p[0] = TAG_INT;
                    tagged::putUint(p + 1, getUint32BE(v), 4, bLE);
                    p += 5;
                    break;
                case Op::Int64:
                    if (bLE) {
                        p = putLongText(p, int64_t(getUint64BE(v)));
                    } else {
                        p[0] = TAG_LONG;
                        std::memcpy(p + 1, v, 8);  // big-endian in, big-endian out
                        p += 9;
                    }
                    break;
                case Op::Double:
                    p[0] = TAG_DOUBLE;
                    if (bLE) {
                        tagged::putUint(p + 1, getUint64BE(v), 8, true);
                    } else {
                        std::memcpy(p + 1, v, 8);
                    }
                    p += 9;
                    break;
                case Op::CountedFixed:
                    p = putCountHeader(p, c.uTag, c.uByteCount, bLE);
                    copyBytes(p, v, size_t(c.uByteCount));
                    p += c.uByteCount;
                    break;
                case Op::Decimal:
                    p = putDecimalText(p, c.uTag, v, size_t(c.uByteCount), c.uScale, bLE);
                    break;
                default:
                    p = writeRare(paby, p, c, v, size_t(c.uByteCount), nSize);
                    break;
            }
            v += c.uByteCount;
            continue;
        }
        // Columns with a length prefix.
        uint64_t uLength = c.uPrefix == 2 ? getUint16BE(v) : c.uPrefix == 1 ? v[0] : getUint64BE(v);
        v += c.uPrefix;
        if (c.uPrefix == 8 && !bPresent) uLength = 0;  // a NULL inline LOB: its length alone
        if (uLength > nSlack) return false;
        nSlack -= size_t(uLength);
        if (!bPresent) {
            v += uLength;
            *p++ = TAG_NULL;
            continue;
        }
        if (c.op == Op::CountedPrefix2 || c.op == Op::Counted) {
            p = putCountHeader(p, c.uTag, uLength, bLE);
            copyBytes(p, v, size_t(uLength));
            p += uLength;
        } else if (isBrokenValueLength(c.uCooked, uLength)) {
            return false;  // decoding the row names the fault
        } else {
            p = writeRare(paby, p, c, v, size_t(uLength), nSize);
        }
        v += uLength;
    }
    *p++ = TAG_END;
    paby.truncate(size_t(p - paby.data()));
    return true;
}

uint8_t* rowPlan::writeRare(TaggedBuffer& paby, uint8_t* p, const column& c, const uint8_t* v,
                            size_t nLength, size_t nRecordSize) const {
    // The per-value road appends; then room is made again.
    paby.truncate(size_t(p - paby.data()));
    writePerValue(paby, c, std::span<const uint8_t>(v, nLength));
    return paby.grow(m_nRowBound + nRecordSize);
}

Error rowPlan::writeRow(TaggedBuffer& paby, std::span<const uint8_t> abyRecord,
                        bool bDebugLog) const {
    const size_t nBefore = paby.size();
    std::optional<SharedBytes> logRecord;
    if (bDebugLog) logRecord.emplace(SharedBytes::copyOf(abyRecord));
    if (writeColumns(paby, abyRecord, logRecord ? &*logRecord : nullptr)) return {};
    paby.truncate(nBefore);
    // The row cannot be written: decoding it into cells names the fault.
    std::vector<HostValue> aCells;
    Error err = decodeRecordRow(
        m_aMetadata, SharedBytes(std::vector<uint8_t>(abyRecord.begin(), abyRecord.end())),
        m_bTypedCells, false, aCells);
    if (!err) err = formatError(Error(), "The record could not be decoded");
    return err;
}

const rowPlan& rowPlanCache::get(std::span<const columnMetadata> aColumns, bool bTypedCells,
                                 bool bLittleEndian) {
    if (!m_plan || m_pColumns != aColumns.data() || m_nColumns != aColumns.size() ||
        m_bTypedCells != bTypedCells || m_bLittleEndian != bLittleEndian) {
        m_plan = std::make_unique<rowPlan>(aColumns, bTypedCells, bLittleEndian);
        m_pColumns = aColumns.data();
        m_nColumns = aColumns.size();
        m_bTypedCells = bTypedCells;
        m_bLittleEndian = bLittleEndian;
    }
    return *m_plan;
}

}  // namespace norvex
