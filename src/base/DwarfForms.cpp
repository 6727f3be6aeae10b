/*
 * Decodes DWARF attribute values from section bytes and resolves those that point into other
 * tables. readAttribute moves the cursor past one value and records its kind in an AttrVal; a
 * value given by index stays an index until resolveString or resolveAddressIndex looks it up with
 * the bases in UnitForm. updatePcRange collects the address attributes of an entry, which
 * forEachRange later turns into ranges. A cursor failure sticks, so a run of reads needs only one
 * check at its end.
 */
#include "base/DwarfForms.h"

namespace norvex::dwarf {

namespace {

// Codes as DWARF numbers them, with the GNU extensions from 0x1f01 up. The gaps at 0x20 and 0x21
// are filled by the two constants in the header. The numbered STRX and ADDRX codes must stay
// consecutive, because their byte widths are computed from them.
enum Form : uint64_t {
    FORM_ADDR = 0x01,
    FORM_BLOCK2 = 0x03,
    FORM_BLOCK4 = 0x04,
    FORM_DATA2 = 0x05,
    FORM_DATA4 = 0x06,
    FORM_DATA8 = 0x07,
    FORM_STRING = 0x08,
    FORM_BLOCK = 0x09,
    FORM_BLOCK1 = 0x0a,
    FORM_DATA1 = 0x0b,
    FORM_FLAG = 0x0c,
    FORM_SDATA = 0x0d,
    FORM_STRP = 0x0e,
    FORM_UDATA = 0x0f,
    FORM_REF_ADDR = 0x10,
    FORM_REF1 = 0x11,
    FORM_REF2 = 0x12,
    FORM_REF4 = 0x13,
    FORM_REF8 = 0x14,
    FORM_REF_UDATA = 0x15,
    FORM_INDIRECT = 0x16,
    FORM_SEC_OFFSET = 0x17,
    FORM_EXPRLOC = 0x18,
    FORM_FLAG_PRESENT = 0x19,
    FORM_STRX = 0x1a,
    FORM_ADDRX = 0x1b,
    FORM_REF_SUP4 = 0x1c,
    FORM_STRP_SUP = 0x1d,
    FORM_DATA16 = 0x1e,
    FORM_LINE_STRP = 0x1f,
    FORM_LOCLISTX = 0x22,
    FORM_RNGLISTX = 0x23,
    FORM_REF_SUP8 = 0x24,
    FORM_STRX1 = 0x25,
    FORM_STRX2 = 0x26,
    FORM_STRX3 = 0x27,
    FORM_STRX4 = 0x28,
    FORM_ADDRX1 = 0x29,
    FORM_ADDRX2 = 0x2a,
    FORM_ADDRX3 = 0x2b,
    FORM_ADDRX4 = 0x2c,
    FORM_GNU_ADDR_INDEX = 0x1f01,
    FORM_GNU_STR_INDEX = 0x1f02,
    FORM_GNU_REF_ALT = 0x1f20,
    FORM_GNU_STRP_ALT = 0x1f21,
};

// The attribute names updatePcRange reacts to; it ignores other names.
constexpr uint64_t AT_LOW_PC = 0x11, AT_HIGH_PC = 0x12, AT_RANGES = 0x55;

// A string at an offset of a string section; the section's last byte is
// checked once (bEnds) instead of each string's length.
const char* stringAt(std::span<const uint8_t> a, bool bEnds, uint64_t uOffset) {
    // Also turns away every offset into an empty section.
    if (uOffset >= a.size()) return nullptr;
    const char* p = reinterpret_cast<const char*>(a.data() + uOffset);
    // Without a final NUL in the section, a scan that reaches the section's end has found an
    // unterminated string.
    if (!bEnds && strnlen(p, a.size() - uOffset) == a.size() - uOffset) return nullptr;
    return p;
}

// Declared ahead because readAttribute, outside this namespace, calls it before its definition.
bool readAttributeAt(uint64_t uForm, int64_t nImplicit, cursor& c, const UnitForm& f,
                     const Sections& s, AttrVal& v, int nDepth);

}  // namespace

// Seven bits per byte, lowest first, until a byte without the top bit: 0x80 0x01 gives 0 + (1 <<
// 7) = 128. Running out of bytes fails the cursor and yields 0.
uint64_t cursor::ulebLong() {
    uint64_t u = 0;
    for (unsigned shift = 0;; shift += 7) {
        if (remaining() == 0) {
            fail();
            return 0;
        }
        const uint8_t b = m_a[m_uPos++];
        // Shifting by 64 or more is undefined, so the bits of further bytes are dropped, but the
        // bytes are still consumed to keep the cursor in step.
        if (shift < 64) u |= uint64_t(b & 0x7f) << shift;
        if (!(b & 0x80)) return u;
    }
}

int64_t cursor::slebLong() {
    uint64_t u = 0;
    unsigned shift = 0;
    uint8_t b = 0;
    do {
        if (remaining() == 0) {
            fail();
            return 0;
        }
        b = m_a[m_uPos++];
        if (shift < 64) u |= uint64_t(b & 0x7f) << shift;
        shift += 7;
    } while (b & 0x80);
    // Bit 0x40 of the last byte is the sign and is extended upwards: 0x80 0x7f gives 16256 with
    // shift 14, and filling the bits from 14 up makes it -128. With shift at 64 or more no bits
    // are left to fill.
    if (shift < 64 && (b & 0x40)) u |= ~uint64_t(0) << shift;
    return static_cast<int64_t>(u);
}

// The result points into the section's bytes, so it is valid only as long as they are.
const char* cursor::string() {
    const char* p = reinterpret_cast<const char*>(here());
    const size_t n = strnlen(p, remaining());
    if (n == remaining()) {
        fail();
        return nullptr;
    }
    // The extra one steps over the NUL.
    m_uPos += n + 1;
    return p;
}

// These sizes must match what readAttributeAt consumes for the same form, or a caller that skips
// by size would lose its place among the values.
int fixedFormSize(uint64_t uForm, const UnitForm& f) {
    const int nOffset = f.b64 ? 8 : 4;
    switch (uForm) {
        case FORM_FLAG_PRESENT:
        // Neither form has bytes in the entry: a present flag is just true, and an implicit
        // constant is handed in by the caller.
        case FORM_IMPLICIT_CONST:
            return 0;
        case FORM_DATA1:
        case FORM_REF1:
        case FORM_FLAG:
        case FORM_STRX1:
        case FORM_ADDRX1:
            return 1;
        case FORM_DATA2:
        case FORM_REF2:
        case FORM_STRX2:
        case FORM_ADDRX2:
            return 2;
        case FORM_STRX3:
        case FORM_ADDRX3:
            return 3;
        case FORM_DATA4:
        case FORM_REF4:
        case FORM_STRX4:
        case FORM_ADDRX4:
        case FORM_REF_SUP4:
            return 4;
        case FORM_DATA8:
        case FORM_REF8:
        case FORM_REF_SIG8:
        case FORM_REF_SUP8:
            return 8;
        case FORM_DATA16:
            return 16;
        case FORM_ADDR:
            return f.nAddrSize;
        case FORM_STRP:
        case FORM_LINE_STRP:
        case FORM_SEC_OFFSET:
        case FORM_STRP_SUP:
        case FORM_GNU_REF_ALT:
        case FORM_GNU_STRP_ALT:
            return nOffset;
        case FORM_REF_ADDR:
            // DWARF 2 gave this reference the size of an address; later versions use the offset
            // size of the 32-bit or 64-bit format.
            return f.nVersion == 2 ? f.nAddrSize : nOffset;
        default:
            return -1;
    }
}

bool readAttribute(uint64_t uForm, int64_t nImplicit, cursor& c, const UnitForm& f,
                   const Sections& s, AttrVal& v) {
    return readAttributeAt(uForm, nImplicit, c, f, s, v, 0);
}

namespace {

// Each case must consume exactly the bytes of its form, even where the value is not kept, because
// the next attribute starts where this one ends.
bool readAttributeAt(uint64_t uForm, int64_t nImplicit, cursor& c, const UnitForm& f,
                     const Sections& s, AttrVal& v, int nDepth) {
    // Clears what an earlier attribute left, so a form whose value is not kept reports Val::None.
    v = AttrVal{};
    switch (uForm) {
        case FORM_ADDR:
            v.enc = Val::Address;
            v.u = c.address(f.nAddrSize);
            break;
        case FORM_BLOCK2:
            v.enc = Val::Block;
            // Only the length is used: a block's contents are stepped over, and a length beyond
            // the section fails the cursor.
            c.skip(c.u16());
            break;
        case FORM_BLOCK4:
            v.enc = Val::Block;
            c.skip(c.u32());
            break;
        case FORM_DATA2:
            v.enc = Val::Uint;
            v.u = c.u16();
            break;
        case FORM_DATA4:
            v.enc = Val::Uint;
            v.u = c.u32();
            break;
        case FORM_DATA8:
            v.enc = Val::Uint;
            v.u = c.u64();
            break;
        case FORM_DATA16:
            // Sixteen bytes do not fit the 64-bit value field, so this is treated as a block.
            v.enc = Val::Block;
            c.skip(16);
            break;
        case FORM_STRING:
            v.enc = Val::String;
            v.pc = c.string();
            break;
        case FORM_BLOCK:
            v.enc = Val::Block;
            c.skip(c.uleb());
            break;
        case FORM_BLOCK1:
            v.enc = Val::Block;
            c.skip(c.u8());
            break;
        case FORM_DATA1:
        case FORM_FLAG:
            v.enc = Val::Uint;
            v.u = c.u8();
            break;
        case FORM_SDATA:
            v.enc = Val::Sint;
            v.u = static_cast<uint64_t>(c.sleb());
            break;
        case FORM_STRP:
        case FORM_LINE_STRP: {
            const uint64_t uOff = c.offset(f.b64);
            v.enc = Val::String;
            v.pc = uForm == FORM_STRP ? stringAt(s.str, s.bStrEnds, uOff)
                                      : stringAt(s.lineStr, s.bLineStrEnds, uOff);
            // A bad string offset leaves the cursor itself intact, so the check at the end would
            // miss it.
            if (!v.pc) return false;
            break;
        }
        case FORM_UDATA:
            v.enc = Val::Uint;
            v.u = c.uleb();
            break;
        case FORM_REF_ADDR:
            v.enc = Val::RefInfo;
            v.u = f.nVersion == 2 ? c.address(f.nAddrSize) : c.offset(f.b64);
            break;
        case FORM_REF1:
            v.enc = Val::RefUnit;
            v.u = c.u8();
            break;
        case FORM_REF2:
            v.enc = Val::RefUnit;
            v.u = c.u16();
            break;
        case FORM_REF4:
            v.enc = Val::RefUnit;
            v.u = c.u32();
            break;
        case FORM_REF8:
            v.enc = Val::RefUnit;
            v.u = c.u64();
            break;
        case FORM_REF_UDATA:
            v.enc = Val::RefUnit;
            v.u = c.uleb();
            break;
        case FORM_INDIRECT: {
            const uint64_t uReal = c.uleb();
            // An implicit constant has no value to take here, as it is not stored with the entry.
            // The depth limit stops a chain of indirect forms from recursing at length: five in a
            // row are followed, a sixth is refused.
            if (uReal == FORM_IMPLICIT_CONST || nDepth > 4) return false;
            return readAttributeAt(uReal, 0, c, f, s, v, nDepth + 1);
        }
        case FORM_SEC_OFFSET:
            v.enc = Val::RefSection;
            v.u = c.offset(f.b64);
            break;
        case FORM_EXPRLOC:
            v.enc = Val::Block;
            c.skip(c.uleb());
            break;
        case FORM_FLAG_PRESENT:
            v.enc = Val::Uint;
            v.u = 1;
            break;
        case FORM_REF_SIG8:
            v.enc = Val::RefType;
            v.u = c.u64();
            break;
        case FORM_STRX:
        case FORM_GNU_STR_INDEX:
            v.enc = Val::StringIndex;
            v.u = c.uleb();
            break;
        case FORM_STRX1:
        case FORM_STRX2:
        case FORM_STRX3:
        case FORM_STRX4:
            v.enc = Val::StringIndex;
            // The width follows from the code: FORM_STRX3 gives 0x27 - 0x25 + 1 = 3 bytes.
            v.u = c.fixed(uForm - FORM_STRX1 + 1);
            break;
        case FORM_ADDRX:
        case FORM_GNU_ADDR_INDEX:
            v.enc = Val::AddressIndex;
            v.u = c.uleb();
            break;
        case FORM_ADDRX1:
        case FORM_ADDRX2:
        case FORM_ADDRX3:
        case FORM_ADDRX4:
            v.enc = Val::AddressIndex;
            // Same scheme as the string indexes: FORM_ADDRX4 gives 0x2c - 0x29 + 1 = 4 bytes.
            v.u = c.fixed(uForm - FORM_ADDRX1 + 1);
            break;
        case FORM_REF_SUP4:
            v.enc = Val::RefSection;
            v.u = c.u32();
            break;
        case FORM_REF_SUP8:
            v.enc = Val::RefSection;
            v.u = c.u64();
            break;
        case FORM_IMPLICIT_CONST:
            v.enc = Val::Uint;
            v.u = static_cast<uint64_t>(nImplicit);
            break;
        case FORM_LOCLISTX:
            v.enc = Val::RefSection;
            v.u = c.uleb();
            break;
        case FORM_RNGLISTX:
            v.enc = Val::RnglistsIndex;
            v.u = c.uleb();
            break;
        case FORM_GNU_REF_ALT:
        case FORM_GNU_STRP_ALT:
        case FORM_STRP_SUP:
            // A supplementary file is not read: the value stays unknown.
            c.offset(f.b64);
            break;
        default:
            return false;
    }
    // Catches a short read in the cases above, whose zero would otherwise pass for a real value.
    return !c.failed();
}

}  // namespace

bool resolveString(const Sections& s, const UnitForm& u, const AttrVal& v, const char*& pc) {
    if (v.enc == Val::String) {
        pc = v.pc;
    } else if (v.enc == Val::StringIndex) {
        const uint64_t uSize = u.b64 ? 8 : 4;
        // Bounding the index first keeps the multiplication below from wrapping round to a small
        // offset.
        if (v.u > (s.strOffsets.size() / uSize)) return false;
        // The table entry is itself an offset into the string section. In the 32-bit format with
        // base 8, index 3 is read at 8 + 3 * 4 = 20.
        cursor c(s.strOffsets, u.uStrOffsetsBase + v.u * uSize);
        const uint64_t uOff = c.offset(u.b64);
        if (c.failed()) return false;
        pc = stringAt(s.str, s.bStrEnds, uOff);
        if (!pc) return false;
    }
    return true;
}

bool resolveAddressIndex(const Sections& s, const UnitForm& u, uint64_t uIndex,
                         uint64_t& uAddress) {
    // The size test comes first because it guards the division. Sizes above zero that are not 1,
    // 2, 4 or 8 are refused later by the cursor.
    if (u.nAddrSize <= 0 || uIndex > s.addr.size() / static_cast<uint64_t>(u.nAddrSize))
        return false;
    cursor c(s.addr, u.uAddrBase + uIndex * static_cast<uint64_t>(u.nAddrSize));
    // A failed read stores 0 here, so the result must be checked before the address is used.
    uAddress = c.address(u.nAddrSize);
    return !c.failed();
}

// Called for one attribute after another with the same r, in whatever order they come. A value of
// an unexpected kind leaves r unchanged.
void updatePcRange(uint64_t uName, const AttrVal& v, PcRange& r) {
    if (uName == AT_LOW_PC) {
        if (v.enc == Val::Address || v.enc == Val::AddressIndex) {
            r.low = v.u;
            r.bLow = true;
            r.bLowIndex = v.enc == Val::AddressIndex;
        }
    } else if (uName == AT_HIGH_PC) {
        if (v.enc == Val::Address || v.enc == Val::AddressIndex || v.enc == Val::Uint) {
            r.high = v.u;
            r.bHigh = true;
            r.bHighIndex = v.enc == Val::AddressIndex;
            // A plain number is a length from the low address, not an address: low 0x1000 and high
            // 0x20 end at 0x1020. The sum waits for forEachRange, since low may still be an index
            // or not yet read.
            r.bHighRelative = v.enc == Val::Uint;
        }
    } else if (uName == AT_RANGES) {
        // Plain numbers count as well, because versions before DWARF 4 had no separate form for
        // section offsets.
        if (v.enc == Val::Uint || v.enc == Val::RefSection || v.enc == Val::RnglistsIndex) {
            r.ranges = v.u;
            r.bRanges = true;
            r.bRangesIndex = v.enc == Val::RnglistsIndex;
        }
    }
}

}  // namespace norvex::dwarf
