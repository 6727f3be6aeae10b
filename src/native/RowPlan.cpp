#include "native/RowPlan.h"

#include <cstring>

#include "native/TaggedPut.h"
#include "native/TaggedValue.h"
#include "session/RecordRow.h"

namespace norvex {

namespace {

uint64_t readBE(const uint8_t* p, size_t n) {
    uint64_t u = 0;
    for (size_t i = 0; i < n; ++i) u = (u << 8) | p[i];
    return u;
}

uint16_t readBE16(const uint8_t* p) {
    uint16_t u;
    std::memcpy(&u, p, 2);
    return __builtin_bswap16(u);
}
uint32_t readBE32(const uint8_t* p) {
    uint32_t u;
    std::memcpy(&u, p, 4);
    return __builtin_bswap32(u);
}
uint64_t readBE64(const uint8_t* p) {
    uint64_t u;
    std::memcpy(&u, p, 8);
    return __builtin_bswap64(u);
}

// "00" to "99": two digits per division.
constexpr char DIGIT_PAIRS[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes the digits of u ending just before pEnd; returns where they start.
char* writeDigits(char* pEnd, uint64_t u) {
    while (u >= 100) {
        const auto k = size_t(u % 100) * 2;
        u /= 100;
        *--pEnd = DIGIT_PAIRS[k + 1];
        *--pEnd = DIGIT_PAIRS[k];
    }
    if (u >= 10) {
        *--pEnd = DIGIT_PAIRS[u * 2 + 1];
        *--pEnd = DIGIT_PAIRS[u * 2];
    } else {
        *--pEnd = char('0' + u);
    }
    return pEnd;
}

bool isTextType(uint16_t t) {
    switch (t) {
        case T_CHAR:
        case T_VARCHAR:
        case T_LONG_VARCHAR:
        case T_CLOB_AS_INLINE:
        case T_XML:
        case T_JSON:
        case T_DATE_ANSI:
        case T_TIME:
        case T_TIMESTAMP:
        case T_TIME_WITH_TIME_ZONE:
        case T_TIMESTAMP_WITH_TIME_ZONE:
            return true;
        default:
            return t >= T_INTERVAL_YEAR && t <= T_INTERVAL_SECOND;
    }
}

bool isBytesType(uint16_t t) {
    switch (t) {
        case T_BLOB_AS_INLINE:
        case T_BLOB_AS_LOCATOR:
        case T_CLOB_AS_LOCATOR:
        case T_VARBYTE:
        case T_BYTE:
        case T_LONG_VARBYTE:
        case T_XML_AS_LOCATOR:
        case T_JSON_AS_LOCATOR:
            return true;
        default:
            return false;
    }
}

// The digits of a DECIMAL's two's complement bytes (1 to 16 of them) with its
// scale applied, as the typed value's text form writes them: ".05" for 5 at
// scale 2, "-12.30", "0" for zero at scale 0.
void appendDecimalText(TaggedBuffer& paby, uint8_t uTag, const uint8_t* p, size_t n, int nScale,
                       bool bLittleEndian) {
    char acDigits[48];
    char* const pEnd = acDigits + sizeof acDigits;
    const char* d;
    const bool bNegative = (p[0] & 0x80) != 0;
    if (n <= 8) {
        uint64_t u = n == 8 ? readBE64(p) : n == 4 ? readBE32(p) : readBE(p, n);
        if (bNegative && n < 8) u |= ~uint64_t(0) << (8 * n);
        d = writeDigits(pEnd, bNegative ? uint64_t(0) - u : u);
    } else {
        unsigned __int128 u = 0;
        for (size_t i = 0; i < n; ++i) u = (u << 8) | p[i];
        if (bNegative && n < 16) u |= ~(unsigned __int128)0 << (8 * n);
        unsigned __int128 uMag = bNegative ? (unsigned __int128)0 - u : u;
        // Nineteen digits at a time keep the 128-bit divisions few.
        constexpr uint64_t TEN19 = 10000000000000000000ull;
        char* q = pEnd;
        while (uMag >= TEN19) {
            const auto uLow = uint64_t(uMag % TEN19);
            uMag /= TEN19;
            char* r = writeDigits(q, uLow);
            while (r > q - 19) *--r = '0';
            q = r;
        }
        d = writeDigits(q, uint64_t(uMag));
    }
    const size_t nDigits = size_t(pEnd - d);
    // Sign, digits, point and leading zeros: at most 1 + 39 + 1 + 255 bytes.
    char acOut[300];
    size_t k = 0;
    if (bNegative) acOut[k++] = '-';
    const auto nD = long(nDigits);
    if (nScale >= nD) {
        acOut[k++] = '.';
        for (long i = 0; i < nScale - nD; ++i) acOut[k++] = '0';
        for (long i = 0; i < nD; ++i) acOut[k++] = d[i];
    } else if (nScale > 0) {
        for (long i = 0; i < nD - nScale; ++i) acOut[k++] = d[i];
        acOut[k++] = '.';
        for (long i = nD - nScale; i < nD; ++i) acOut[k++] = d[i];
    } else {
        for (long i = 0; i < nD; ++i) acOut[k++] = d[i];
    }
    tagged::appendCounted(paby, uTag, std::string_view(acOut, k), bLittleEndian);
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
        if (c.layout == RecordLayout::Unsupported) {
            c.op = Op::Unsupported;
        } else if (isBytesType(c.uCooked)) {
            c.op = Op::Bytes;
        } else if (isTextType(c.uCooked)) {
            c.op = Op::Text;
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
        m_aColumns.push_back(c);
    }
}

void rowPlan::writePerValue(TaggedBuffer& paby, const column& c,
                            std::span<const uint8_t> aby) const {
    NorvexValue v(c.uCooked, SharedBytes(std::vector<uint8_t>(aby.begin(), aby.end())), c.uScale);
    serializeColumnValue(paby, m_bTypedCells ? HostValue(std::move(v)) : v.AsHostType(),
                         m_bLittleEndian);
}

bool rowPlan::writeColumns(TaggedBuffer& paby, std::span<const uint8_t> abyRecord) const {
    const size_t n = m_aColumns.size();
    const size_t nIndicators = nullIndicatorBytes(n);
    const size_t nSize = abyRecord.size();
    if (nSize < nIndicators) return false;
    const uint8_t* pRecord = abyRecord.data();
    size_t nPos = nIndicators;
    const bool bLE = m_bLittleEndian;
    for (size_t i = 0; i < n; ++i) {
        const column& c = m_aColumns[i];
        if (c.op == Op::Unsupported) return false;
        const bool bPresent = (pRecord[i / 8] & (0x80 >> (i % 8))) == 0;
        uint64_t uLength = c.uByteCount;
        if (c.uPrefix != 0) {
            if (nSize - nPos < c.uPrefix) return false;
            uLength = readBE(pRecord + nPos, c.uPrefix);
            nPos += c.uPrefix;
            if (c.uPrefix == 8 && !bPresent) uLength = 0;  // a NULL inline LOB: its length alone
        }
        if (uLength > nSize - nPos) return false;
        const uint8_t* p = pRecord + nPos;
        nPos += size_t(uLength);
        if (!bPresent) {
            paby.push_back(TAG_NULL);
            continue;
        }
        switch (c.op) {
            case Op::Int8:
                tagged::appendTagged(paby, TAG_INT, uint32_t(int32_t(int8_t(p[0]))), 4, bLE);
                break;
            case Op::Int16:
                tagged::appendTagged(paby, TAG_INT, uint32_t(int32_t(int16_t(readBE16(p)))), 4,
                                     bLE);
                break;
            case Op::Int32:
                tagged::appendTagged(paby, TAG_INT, readBE32(p), 4, bLE);
                break;
            case Op::Int64:
                serializeLong(paby, int64_t(readBE64(p)), bLE);
                break;
            case Op::Double:
                tagged::appendTagged(paby, TAG_DOUBLE, readBE64(p), 8, bLE);
                break;
            case Op::Bytes:
                tagged::appendCounted(paby, TAG_BYTES, std::span<const uint8_t>(p, size_t(uLength)),
                                      bLE);
                break;
            case Op::Text:
                tagged::appendCounted(paby, c.uTag, std::span<const uint8_t>(p, size_t(uLength)),
                                      bLE);
                break;
            case Op::Decimal:
                appendDecimalText(paby, c.uTag, p, size_t(uLength), c.uScale, bLE);
                break;
            default:
                writePerValue(paby, c, std::span<const uint8_t>(p, size_t(uLength)));
                break;
        }
    }
    return true;
}

Error rowPlan::writeRow(TaggedBuffer& paby, std::span<const uint8_t> abyRecord) const {
    const size_t nBefore = paby.size();
    if (writeColumns(paby, abyRecord)) {
        paby.push_back(TAG_END);
        return {};
    }
    paby.truncate(nBefore);
    // The row cannot be written: decoding it into cells names the fault.
    std::vector<HostValue> aCells;
    Error err = decodeRecordRow(
        m_aMetadata, SharedBytes(std::vector<uint8_t>(abyRecord.begin(), abyRecord.end())),
        m_bTypedCells, false, aCells);
    if (!err) err = formatError(Error(), "The record could not be decoded");
    return err;
}

}  // namespace norvex
