// Exact signed integers for DECIMAL and NUMBER values.
//
// The unscaled integers of DECIMAL (up to 38 digits) fit in __int128 and take
// that fast path; NUMBER has no digit limit and falls back to BigInt, an
// integer of any size. Nothing here goes through floating point.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norvex {

using int128 = __int128;

// The widest DECIMAL: 38 digits take 16 bytes. A wider one is no DECIMAL,
// and its text would cost the square of its length.
inline constexpr size_t DECIMAL_MAX_BYTES = 16;

class BigInt {
  public:
    BigInt() = default;  // zero
    explicit BigInt(int128 n);

    // A base-10 signed integer: an optional "+" or "-", then one or more
    // decimal digits and nothing else. Absent for any other text.
    static std::optional<BigInt> fromDecimal(std::string_view s);

    // Bytes read as big-endian two's complement; no bytes read as zero.
    static BigInt fromTwosComplement(std::span<const uint8_t> aby);

    // The shortest big-endian two's complement form (at least one byte).
    std::vector<uint8_t> toTwosComplement() const;

    // Decimal text, "-" in front of a negative number.
    std::string toDecimal() const;

    // Multiplies by a small factor in place.
    void mulSmall(uint32_t uFactor);

    // Decimal digits of the magnitude, sign excluded; 1 for zero.
    size_t digitCount() const { return toDecimal().size() - (m_bNegative ? 1 : 0); }

    bool isZero() const { return m_auLimbs.empty(); }

    // The value when it fits in 128 bits.
    std::optional<int128> toInt128() const;

  private:
    void trim();
    void addSmall(uint32_t u);
    uint32_t divSmall(uint32_t uDivisor);  // returns the remainder

    bool m_bNegative = false;
    std::vector<uint32_t> m_auLimbs;  // magnitude, least significant first, no top zeros
};

// Fast paths for integers that fit in 128 bits.

// Bytes (1 to 16) read as big-endian two's complement.
int128 int128FromTwosComplement(std::span<const uint8_t> aby);

// The shortest big-endian two's complement form (at least one byte).
std::vector<uint8_t> int128ToTwosComplement(int128 n);

// Decimal text, "-" in front of a negative number.
std::string int128ToDecimal(int128 n);

// Decimal digits of the magnitude; 1 for zero.
size_t int128DigitCount(int128 n);

// A base-10 signed integer text of at most 38 digits: an optional sign, then
// digits only. Absent for other text.
std::optional<int128> int128FromDecimal(std::string_view s);

// Two's complement conversions by their design names: any size, fast for
// values up to 128 bits.
std::vector<uint8_t> convertBigIntToByteSlice(const BigInt& n);
BigInt convertByteSliceToSignedBigInt(std::span<const uint8_t> aby);

// Decimal text of bytes read as big-endian two's complement, any length.
std::string twosComplementToDecimal(std::span<const uint8_t> aby);

// The decimal form of n x 10^(-nScale), where sSignedDecimal is n in decimal:
// 12345/2 "123.45", 5/2 ".05", -5/1 "-.5", 0/2 ".00", 1/-3 "1000".
std::string formatBigIntWithScale(std::string_view sSignedDecimal, int nScale);
std::string formatBigIntWithScale(const BigInt& n, int nScale);

}  // namespace norvex
