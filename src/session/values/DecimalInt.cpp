#include "session/values/DecimalInt.h"

#include <algorithm>
#include <charconv>

namespace norvex {

namespace {

constexpr uint32_t DECIMAL_CHUNK = 1000000000u;  // 10^9, the largest power of ten in 32 bits
constexpr size_t DECIMAL_CHUNK_DIGITS = 9;

using uint128 = unsigned __int128;

bool isAllDigits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Splits an optional sign off; false when no digits follow or a non-digit does.
bool splitSignedDigits(std::string_view s, bool& bNegative, std::string_view& sDigits) {
    bNegative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        bNegative = s[0] == '-';
        s.remove_prefix(1);
    }
    sDigits = s;
    return isAllDigits(s);
}

uint128 magnitude(int128 n) { return n < 0 ? uint128(0) - uint128(n) : uint128(n); }

std::string uint128ToDecimal(uint128 u) {
    if (u <= UINT64_MAX) {
        // 128-bit division is a library call: most values fit in 64 bits.
        char buf64[24];
        const auto r = std::to_chars(buf64, buf64 + sizeof buf64, uint64_t(u));
        return std::string(buf64, r.ptr);
    }
    char buf[48];
    char* p = buf + sizeof buf;
    do {
        *--p = char('0' + int(u % 10));
        u /= 10;
    } while (u != 0);
    return std::string(p, buf + sizeof buf);
}

}  // namespace

BigInt::BigInt(int128 n) {
    m_bNegative = n < 0;
    uint128 u = magnitude(n);
    while (u != 0) {
        m_auLimbs.push_back(uint32_t(u));
        u >>= 32;
    }
}

void BigInt::trim() {
    while (!m_auLimbs.empty() && m_auLimbs.back() == 0) m_auLimbs.pop_back();
    if (m_auLimbs.empty()) m_bNegative = false;
}

void BigInt::mulSmall(uint32_t uFactor) {
    uint64_t uCarry = 0;
    for (uint32_t& u : m_auLimbs) {
        const uint64_t x = uint64_t(u) * uFactor + uCarry;
        u = uint32_t(x);
        uCarry = x >> 32;
    }
    if (uCarry != 0) m_auLimbs.push_back(uint32_t(uCarry));
    trim();
}

void BigInt::addSmall(uint32_t uAdd) {
    uint64_t uCarry = uAdd;
    for (size_t i = 0; i < m_auLimbs.size() && uCarry != 0; ++i) {
        const uint64_t x = uint64_t(m_auLimbs[i]) + uCarry;
        m_auLimbs[i] = uint32_t(x);
        uCarry = x >> 32;
    }
    if (uCarry != 0) m_auLimbs.push_back(uint32_t(uCarry));
}

uint32_t BigInt::divSmall(uint32_t uDivisor) {
    uint64_t uRem = 0;
    for (size_t i = m_auLimbs.size(); i-- > 0;) {
        const uint64_t x = (uRem << 32) | m_auLimbs[i];
        m_auLimbs[i] = uint32_t(x / uDivisor);
        uRem = x % uDivisor;
    }
    const bool bNegative = m_bNegative;
    trim();
    m_bNegative = bNegative && !m_auLimbs.empty();
    return uint32_t(uRem);
}

std::optional<BigInt> BigInt::fromDecimal(std::string_view s) {
    bool bNegative = false;
    std::string_view sDigits;
    if (!splitSignedDigits(s, bNegative, sDigits)) return std::nullopt;
    BigInt n;
    // The first chunk takes the odd digits so that every later one has nine.
    size_t nFirst = sDigits.size() % DECIMAL_CHUNK_DIGITS;
    if (nFirst == 0) nFirst = DECIMAL_CHUNK_DIGITS;
    for (size_t i = 0; i < sDigits.size();) {
        const size_t nLen = i == 0 ? nFirst : DECIMAL_CHUNK_DIGITS;
        uint32_t uChunk = 0;
        uint32_t uScale = 1;
        for (size_t k = 0; k < nLen; ++k) {
            uChunk = uChunk * 10 + uint32_t(sDigits[i + k] - '0');
            uScale *= 10;
        }
        n.mulSmall(uScale);
        n.addSmall(uChunk);
        i += nLen;
    }
    n.trim();
    n.m_bNegative = bNegative && !n.m_auLimbs.empty();
    return n;
}

BigInt BigInt::fromTwosComplement(std::span<const uint8_t> aby) {
    BigInt n;
    if (aby.empty()) return n;
    const bool bNegative = (aby[0] & 0x80) != 0;
    // A negative number's magnitude is the inverted bytes plus one.
    std::vector<uint8_t> abyMag(aby.begin(), aby.end());
    if (bNegative) {
        for (uint8_t& b : abyMag) b = uint8_t(~b);
        for (size_t i = abyMag.size(); i-- > 0;) {
            if (++abyMag[i] != 0) break;
        }
    }
    n.m_auLimbs.assign((abyMag.size() + 3) / 4, 0);
    for (size_t i = 0; i < abyMag.size(); ++i) {
        const size_t nBit = (abyMag.size() - 1 - i) * 8;
        n.m_auLimbs[nBit / 32] |= uint32_t(abyMag[i]) << (nBit % 32);
    }
    n.trim();
    n.m_bNegative = bNegative && !n.m_auLimbs.empty();
    return n;
}

std::vector<uint8_t> BigInt::toTwosComplement() const {
    // Magnitude bytes of n (n >= 0) or of -n - 1 (n < 0), inverted for n < 0.
    BigInt m = *this;
    m.m_bNegative = false;
    if (m_bNegative) {
        // |n| - 1: subtract one from the magnitude.
        for (uint32_t& u : m.m_auLimbs) {
            if (u-- != 0) break;
        }
        m.trim();
    }
    std::vector<uint8_t> aby;
    for (size_t i = m.m_auLimbs.size(); i-- > 0;) {
        for (int k = 3; k >= 0; --k) aby.push_back(uint8_t(m.m_auLimbs[i] >> (8 * k)));
    }
    const auto itFirst = std::find_if(aby.begin(), aby.end(), [](uint8_t b) { return b != 0; });
    aby.erase(aby.begin(), itFirst);
    if (m_bNegative) {
        for (uint8_t& b : aby) b = uint8_t(~b);
    }
    if (aby.empty()) aby.push_back(m_bNegative ? 0xFF : 0x00);
    const bool bTopBit = (aby[0] & 0x80) != 0;
    if (bTopBit != m_bNegative) aby.insert(aby.begin(), m_bNegative ? 0xFF : 0x00);
    return aby;
}

std::string BigInt::toDecimal() const {
    if (m_auLimbs.empty()) return "0";
    if (auto n = toInt128()) return int128ToDecimal(*n);
    BigInt m = *this;
    m.m_bNegative = false;
    std::vector<uint32_t> auChunks;
    while (!m.isZero()) auChunks.push_back(m.divSmall(DECIMAL_CHUNK));
    std::string s = m_bNegative ? "-" : "";
    s += std::to_string(auChunks.back());
    for (size_t i = auChunks.size() - 1; i-- > 0;) {
        const std::string sChunk = std::to_string(auChunks[i]);
        s.append(DECIMAL_CHUNK_DIGITS - sChunk.size(), '0');
        s += sChunk;
    }
    return s;
}

std::optional<int128> BigInt::toInt128() const {
    if (m_auLimbs.size() > 4) return std::nullopt;
    uint128 u = 0;
    for (size_t i = m_auLimbs.size(); i-- > 0;) u = (u << 32) | m_auLimbs[i];
    const uint128 uMax = uint128(1) << 127;
    if (m_bNegative) {
        if (u > uMax) return std::nullopt;
        return int128(uint128(0) - u);
    }
    if (u >= uMax) return std::nullopt;
    return int128(u);
}

int128 int128FromTwosComplement(std::span<const uint8_t> aby) {
    uint128 u = (!aby.empty() && (aby[0] & 0x80) != 0) ? ~uint128(0) : 0;
    for (uint8_t b : aby) u = (u << 8) | b;
    return int128(u);
}

std::vector<uint8_t> int128ToTwosComplement(int128 n) {
    uint8_t buf[16];
    const uint128 u = uint128(n);
    for (int i = 0; i < 16; ++i) buf[i] = uint8_t(u >> (8 * (15 - i)));
    // Drop leading bytes that only repeat the sign.
    size_t nStart = 0;
    while (nStart < 15) {
        const bool bRedundant = (buf[nStart] == 0x00 && (buf[nStart + 1] & 0x80) == 0) ||
                                (buf[nStart] == 0xFF && (buf[nStart + 1] & 0x80) != 0);
        if (!bRedundant) break;
        ++nStart;
    }
    return std::vector<uint8_t>(buf + nStart, buf + 16);
}

std::string int128ToDecimal(int128 n) {
    std::string s = uint128ToDecimal(magnitude(n));
    if (n < 0) s.insert(s.begin(), '-');
    return s;
}

size_t int128DigitCount(int128 n) {
    uint128 u = magnitude(n);
    size_t nDigits = 1;
    while (u >= 10) {
        u /= 10;
        ++nDigits;
    }
    return nDigits;
}

std::optional<int128> int128FromDecimal(std::string_view s) {
    bool bNegative = false;
    std::string_view sDigits;
    if (!splitSignedDigits(s, bNegative, sDigits) || sDigits.size() > 38) return std::nullopt;
    int128 n = 0;
    for (char c : sDigits) n = n * 10 + (c - '0');
    return bNegative ? -n : n;
}

std::vector<uint8_t> convertBigIntToByteSlice(const BigInt& n) {
    if (auto v = n.toInt128()) return int128ToTwosComplement(*v);
    return n.toTwosComplement();
}

BigInt convertByteSliceToSignedBigInt(std::span<const uint8_t> aby) {
    if (aby.size() <= 16) return BigInt(int128FromTwosComplement(aby));
    return BigInt::fromTwosComplement(aby);
}

std::string twosComplementToDecimal(std::span<const uint8_t> aby) {
    if (aby.size() <= 16) return int128ToDecimal(int128FromTwosComplement(aby));
    return BigInt::fromTwosComplement(aby).toDecimal();
}

std::string formatBigIntWithScale(std::string_view sSignedDecimal, int nScale) {
    const bool bNegative = !sSignedDecimal.empty() && sSignedDecimal[0] == '-';
    std::string_view d = bNegative ? sSignedDecimal.substr(1) : sSignedDecimal;
    std::string s = bNegative ? "-" : "";
    const long nDigits = long(d.size());
    if (nScale < 0) {
        s += d;
        s.append(size_t(-long(nScale)), '0');
    } else if (nScale >= nDigits) {
        s += '.';
        s.append(size_t(nScale - nDigits), '0');
        s += d;
    } else if (nScale > 0) {
        s += d.substr(0, size_t(nDigits - nScale));
        s += '.';
        s += d.substr(size_t(nDigits - nScale));
    } else {
        s += d;
    }
    return s;
}

std::string formatBigIntWithScale(const BigInt& n, int nScale) {
    return formatBigIntWithScale(n.toDecimal(), nScale);
}

}  // namespace norvex
