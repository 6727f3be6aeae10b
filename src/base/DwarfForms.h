// The pieces of DWARF that every part of the debug-line reader needs: a
// bounded little-endian cursor, attribute values by form, strings and
// addresses given by index, and address ranges. Used by DwarfLines only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

namespace norvex::dwarf {

// Little-endian reading of a section's bytes. A short read marks the cursor
// failed and reads zeros from then on, so a broken section ends the work of
// its caller instead of reading past it.
class cursor {
  public:
    cursor() = default;
    explicit cursor(std::span<const uint8_t> a, uint64_t uPos = 0)
        : m_a(a),
          m_uPos(static_cast<size_t>(std::min<uint64_t>(uPos, a.size()))),
          m_bFailed(uPos > a.size()) {}
    bool failed() const { return m_bFailed; }
    size_t offset() const { return m_uPos; }
    size_t remaining() const { return m_a.size() - m_uPos; }
    const uint8_t* here() const { return m_a.data() + m_uPos; }

    bool skip(uint64_t n) {
        if (n > remaining()) return fail();
        m_uPos += static_cast<size_t>(n);
        return true;
    }
    uint64_t fixed(size_t n) {
        if (n > remaining()) {
            fail();
            return 0;
        }
        uint64_t u = 0;
        for (size_t i = 0; i < n; ++i) u |= uint64_t(m_a[m_uPos + i]) << (8 * i);
        m_uPos += n;
        return u;
    }
    uint8_t u8() {
        if (m_uPos < m_a.size()) return m_a[m_uPos++];
        fail();
        return 0;
    }
    uint16_t u16() { return static_cast<uint16_t>(fixed(2)); }
    uint32_t u32() { return static_cast<uint32_t>(fixed(4)); }
    uint64_t u64() { return fixed(8); }
    uint64_t offset(bool b64) { return b64 ? u64() : u32(); }
    uint64_t address(int nSize) {
        if (nSize != 1 && nSize != 2 && nSize != 4 && nSize != 8) {
            fail();
            return 0;
        }
        return fixed(static_cast<size_t>(nSize));
    }
    // Most numbers of a line table or an entry take one byte: read here.
    uint64_t uleb() {
        if (m_uPos < m_a.size() && m_a[m_uPos] < 0x80) return m_a[m_uPos++];
        return ulebLong();
    }
    int64_t sleb() {
        if (m_uPos < m_a.size() && m_a[m_uPos] < 0x80) {
            const uint8_t b = m_a[m_uPos++];
            return (b & 0x40) ? int64_t(b) - 0x80 : int64_t(b);
        }
        return slebLong();
    }
    // A NUL-terminated string in place; null (and failed) when unterminated.
    const char* string();
    // The length that opens a unit or a table; sets b64 for the 64-bit format.
    uint64_t initialLength(bool& b64) {
        const uint32_t u = u32();
        b64 = u == 0xffffffff;
        return b64 ? u64() : u;
    }

  private:
    uint64_t ulebLong();
    int64_t slebLong();
    bool fail() {
        m_bFailed = true;
        m_uPos = m_a.size();
        return false;
    }
    std::span<const uint8_t> m_a;
    size_t m_uPos = 0;
    bool m_bFailed = false;
};

struct Sections {
    std::span<const uint8_t> info, abbrev, aranges, line, str, lineStr, rnglists, ranges, addr,
        strOffsets;
    // Whether the string sections end with a NUL, so that any offset inside
    // them starts a terminated string.
    bool bStrEnds = false, bLineStrEnds = false;
};

// How a unit encodes its values.
struct UnitForm {
    bool b64 = false;
    int nVersion = 0;
    int nAddrSize = 0;
    uint64_t uStrOffsetsBase = 0, uAddrBase = 0, uRnglistsBase = 0;
};

enum class Val : uint8_t {
    None,
    Address,
    AddressIndex,
    Uint,
    Sint,
    String,
    StringIndex,
    RefUnit,
    RefInfo,
    RefSection,
    RefType,
    RnglistsIndex,
    Block,
};

struct AttrVal {
    Val enc = Val::None;
    uint64_t u = 0;
    const char* pc = nullptr;
};

constexpr uint64_t FORM_REF_SIG8 = 0x20, FORM_IMPLICIT_CONST = 0x21;

// The size of a value of that form when it has one size, else -1.
int fixedFormSize(uint64_t uForm, const UnitForm& f);

// One attribute's value; false when the form is unknown or the bytes end.
bool readAttribute(uint64_t uForm, int64_t nImplicit, cursor& c, const UnitForm& f,
                   const Sections& s, AttrVal& v);

// A string value, also one given by its index; pc stays as it was for other
// values. False when an index or offset points outside its tables.
bool resolveString(const Sections& s, const UnitForm& f, const AttrVal& v, const char*& pc);
bool resolveAddressIndex(const Sections& s, const UnitForm& f, uint64_t uIndex, uint64_t& uAddress);

// The address attributes of an entry: low and high address, or a range list.
struct PcRange {
    uint64_t low = 0, high = 0, ranges = 0;
    bool bLow = false, bHigh = false, bRanges = false;
    bool bLowIndex = false, bHighIndex = false, bHighRelative = false, bRangesIndex = false;
    bool any() const { return bRanges || (bLow && bHigh); }
};
void updatePcRange(uint64_t uName, const AttrVal& v, PcRange& r);

// Calls add(low, high) for each range of r (uBase: the unit's base address
// for offsets in range lists); false when a list is broken.
template <class F>
bool forEachRange(const Sections& s, const UnitForm& f, uint64_t uBase, const PcRange& r, F&& add);

// ---- forEachRange ----

template <class F>
bool forEachRange(const Sections& s, const UnitForm& f, uint64_t uBase, const PcRange& r, F&& add) {
    if (r.bLow && r.bHigh) {
        uint64_t low = r.low, high = r.high;
        if (r.bLowIndex && !resolveAddressIndex(s, f, r.low, low)) return false;
        if (r.bHighIndex && !resolveAddressIndex(s, f, r.high, high)) return false;
        if (r.bHighRelative) high += low;
        add(low, high);
        return true;
    }
    if (!r.bRanges) return true;
    if (f.nVersion < 5) {
        cursor c(s.ranges, r.ranges);
        uint64_t base = uBase;
        const uint64_t uAll =
            f.nAddrSize >= 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * f.nAddrSize)) - 1;
        for (;;) {
            const uint64_t low = c.address(f.nAddrSize), high = c.address(f.nAddrSize);
            if (c.failed()) return false;
            if (low == 0 && high == 0) return true;
            if (low == uAll) {
                base = high;
            } else {
                add(low + base, high + base);
            }
        }
    }
    constexpr uint8_t END_OF_LIST = 0, BASE_ADDRESSX = 1, STARTX_ENDX = 2, STARTX_LENGTH = 3,
                      OFFSET_PAIR = 4, BASE_ADDRESS = 5, START_END = 6, START_LENGTH = 7;
    uint64_t uOffset = r.ranges;
    if (r.bRangesIndex) {
        const uint64_t uSize = f.b64 ? 8 : 4;
        if (uOffset > s.rnglists.size() / uSize) return false;
        cursor c(s.rnglists, f.uRnglistsBase + uOffset * uSize);
        uOffset = c.offset(f.b64) + f.uRnglistsBase;
        if (c.failed()) return false;
    }
    cursor c(s.rnglists, uOffset);
    uint64_t base = uBase;
    for (;;) {
        const uint8_t uKind = c.u8();
        if (c.failed()) return false;
        uint64_t low = 0, high = 0;
        switch (uKind) {
            case END_OF_LIST:
                return true;
            case BASE_ADDRESSX:
                if (!resolveAddressIndex(s, f, c.uleb(), base)) return false;
                continue;
            case STARTX_ENDX:
                if (!resolveAddressIndex(s, f, c.uleb(), low) ||
                    !resolveAddressIndex(s, f, c.uleb(), high)) {
                    return false;
                }
                break;
            case STARTX_LENGTH:
                if (!resolveAddressIndex(s, f, c.uleb(), low)) return false;
                high = low + c.uleb();
                break;
            case OFFSET_PAIR:
                low = c.uleb() + base;
                high = c.uleb() + base;
                break;
            case BASE_ADDRESS:
                base = c.address(f.nAddrSize);
                continue;
            case START_END:
                low = c.address(f.nAddrSize);
                high = c.address(f.nAddrSize);
                break;
            case START_LENGTH:
                low = c.address(f.nAddrSize);
                high = low + c.uleb();
                break;
            default:
                return false;
        }
        if (c.failed()) return false;
        add(low, high);
    }
}

}  // namespace norvex::dwarf
