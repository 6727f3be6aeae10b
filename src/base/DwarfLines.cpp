#include "base/DwarfLines.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <forward_list>
#include <map>
#include <optional>
#include <string>

#include "base/DwarfForms.h"

namespace norvex {

using dwarf::AttrVal;
using dwarf::cursor;
using dwarf::PcRange;
using dwarf::Sections;
using dwarf::UnitForm;
using dwarf::Val;

namespace {

constexpr uint64_t TAG_ENTRY_POINT = 0x03, TAG_COMPILE_UNIT = 0x11, TAG_INLINED_SUBROUTINE = 0x1d,
                   TAG_SUBPROGRAM = 0x2e, TAG_SKELETON_UNIT = 0x4a;
constexpr uint64_t AT_SIBLING = 0x01, AT_NAME = 0x03, AT_LANGUAGE = 0x13, AT_STMT_LIST = 0x10,
                   AT_LOW_PC = 0x11, AT_HIGH_PC = 0x12, AT_COMP_DIR = 0x1b,
                   AT_ABSTRACT_ORIGIN = 0x31, AT_SPECIFICATION = 0x47, AT_RANGES = 0x55,
                   AT_CALL_FILE = 0x58, AT_CALL_LINE = 0x59, AT_LINKAGE_NAME = 0x6e,
                   AT_STR_OFFSETS_BASE = 0x72, AT_ADDR_BASE = 0x73, AT_RNGLISTS_BASE = 0x74,
                   AT_MIPS_LINKAGE_NAME = 0x2007;
constexpr uint8_t LNS_EXTENDED = 0, LNS_COPY = 1, LNS_ADVANCE_PC = 2, LNS_ADVANCE_LINE = 3,
                  LNS_SET_FILE = 4, LNS_SET_COLUMN = 5, LNS_CONST_ADD_PC = 8,
                  LNS_FIXED_ADVANCE_PC = 9, LNS_SET_ISA = 12;
constexpr uint8_t LNE_END_SEQUENCE = 1, LNE_SET_ADDRESS = 2, LNE_DEFINE_FILE = 3,
                  LNE_SET_DISCRIMINATOR = 4;
constexpr uint64_t LNCT_PATH = 1, LNCT_DIRECTORY_INDEX = 2;
// C++ in every version that DWARF names.
constexpr uint64_t LANG_CPLUSPLUS[] = {0x04, 0x19, 0x1a, 0x21, 0x2a, 0x2b};
constexpr uint8_t UT_TYPE = 2, UT_SKELETON = 4, UT_SPLIT_COMPILE = 5, UT_SPLIT_TYPE = 6;
// Nesting of entries and of name references; real files stay far below.
constexpr int MAX_DEPTH = 256;

bool isAbsolutePath(const char* p) { return p && p[0] == '/'; }

// A line number moved by one step of a line table, wrapping at 32 bits: a
// broken table's steps may be anything, and must not overflow.
int addLine(int nLine, int64_t nStep) {
    return static_cast<int>(static_cast<uint32_t>(nLine) + static_cast<uint32_t>(nStep));
}

struct AttrSpec {
    uint32_t uName;  // NAME_UNKNOWN for a name past 32 bits, which no reader uses
    uint32_t uForm;  // FORM_UNKNOWN for a form past 32 bits, which no reader knows
    int64_t nImplicit;
};
constexpr uint32_t NAME_UNKNOWN = UINT32_MAX, FORM_UNKNOWN = UINT32_MAX;

uint32_t narrowed(uint64_t u, uint32_t uUnknown) {
    return u < uUnknown ? static_cast<uint32_t>(u) : uUnknown;
}

struct Abbrev {
    uint64_t uCode = 0;
    uint64_t uTag = 0;
    bool bChildren = false;
    uint32_t uFirst = 0, uCount = 0;  // in Abbrevs::attrs
    int nFixedSize = -1;              // of all its attributes, when that is fixed
};

// A unit's abbreviation table, one flat list of attributes.
struct Abbrevs {
    std::vector<Abbrev> list;  // sorted by code
    std::vector<AttrSpec> attrs;

    const Abbrev* find(uint64_t uCode) const {
        // Codes usually run 1, 2, 3...: try the direct place first.
        if (uCode >= 1 && uCode <= list.size() && list[uCode - 1].uCode == uCode)
            return &list[uCode - 1];
        const auto it = std::ranges::lower_bound(list, uCode, {}, &Abbrev::uCode);
        return it != list.end() && it->uCode == uCode ? &*it : nullptr;
    }
    std::span<const AttrSpec> of(const Abbrev& a) const {
        return std::span<const AttrSpec>(attrs).subspan(a.uFirst, a.uCount);
    }

    bool read(std::span<const uint8_t> aSection, uint64_t uOffset) {
        // Counted first, so that the lists are allocated once.
        size_t nAbbrevs = 0, nAttrs = 0;
        for (cursor c(aSection, uOffset); !c.failed() && c.uleb() != 0; ++nAbbrevs) {
            c.uleb();
            c.u8();
            for (;;) {
                const uint64_t uName = c.uleb();
                const uint64_t uForm = c.uleb();
                if (c.failed() || (uName == 0 && uForm == 0)) break;
                if (uForm == dwarf::FORM_IMPLICIT_CONST) c.sleb();
                ++nAttrs;
            }
        }
        list.reserve(nAbbrevs);
        attrs.reserve(nAttrs);
        cursor c(aSection, uOffset);
        while (!c.failed()) {
            Abbrev a;
            a.uCode = c.uleb();
            if (a.uCode == 0) break;
            a.uTag = c.uleb();
            a.bChildren = c.u8() != 0;
            a.uFirst = static_cast<uint32_t>(attrs.size());
            for (;;) {
                AttrSpec s{narrowed(c.uleb(), NAME_UNKNOWN), narrowed(c.uleb(), FORM_UNKNOWN), 0};
                if (c.failed()) return false;
                if (s.uName == 0 && s.uForm == 0) break;
                if (s.uForm == dwarf::FORM_IMPLICIT_CONST) s.nImplicit = c.sleb();
                attrs.push_back(s);
            }
            a.uCount = static_cast<uint32_t>(attrs.size() - a.uFirst);
            list.push_back(a);
        }
        if (c.failed()) return false;
        if (!std::ranges::is_sorted(list, {}, &Abbrev::uCode))
            std::ranges::stable_sort(list, {}, &Abbrev::uCode);
        return true;
    }

    // The entries whose attributes all have one size are skipped in one step.
    void sizeUp(const UnitForm& f) {
        for (Abbrev& a : list) {
            int n = 0;
            for (const AttrSpec& spec : of(a)) {
                const int nSize = dwarf::fixedFormSize(spec.uForm, f);
                if (nSize < 0) {
                    n = -1;
                    break;
                }
                n += nSize;
            }
            a.nFixedSize = n;
        }
    }
};

// Where a name is found when an entry takes it from another.
enum class NameRef : uint8_t { None, InUnit, InInfo };

struct FunctionEntry;

struct FunctionAddrs {
    uint64_t low, high;
    uint64_t uEntry;  // the function's entry, as an offset into the unit's entries
};

// The entry whose range holds uPc, the way libbacktrace picks it among
// entries sorted by low address (larger ranges first): the last entry that
// starts at or before uPc, then back over entries with the same start.
template <class T>
const T* findRange(std::span<const T> v, uint64_t uPc) {
    if (v.empty() || uPc + 1 == 0) return nullptr;
    auto it =
        std::upper_bound(v.begin(), v.end(), uPc, [](uint64_t u, const T& e) { return u < e.low; });
    if (it == v.begin()) return nullptr;
    size_t i = static_cast<size_t>(it - v.begin()) - 1;
    for (;;) {
        if (uPc < v[i].high) return &v[i];
        if (i == 0 || v[i - 1].low < v[i].low) return nullptr;
        --i;
    }
}

// A line table's header, kept so that the table can be run again for each
// address looked up.
struct LineTable {
    int nVersion = 0;
    int nAddrSize = 0;
    unsigned uMinInsn = 1, uMaxOps = 1, uLineRange = 1, uOpcodeBase = 1;
    int nLineBase = 0;
    std::span<const uint8_t> opcodeLengths;
    std::vector<const char*> dirs;
    std::span<const uint8_t> program;
    // What each special opcode adds to the operation advance and the line:
    // worked out once, not with two divisions per row.
    std::array<uint8_t, 256> aSpecialOps{};
    std::array<int16_t, 256> aSpecialLine{};
};

struct LineHit {
    bool bFound = false;
    uint64_t pc = 0;
    const char* pcFile = nullptr;
    int nLine = 0;
};

}  // namespace

struct DwarfUnit {
    uint64_t uOffset = 0;  // of its head in .debug_info
    enum class State : uint8_t { New, Read, Failed } state = State::New;

    // From its head.
    uint64_t uEnd = 0;
    std::span<const uint8_t> data;  // its entries
    uint64_t uDataOffset = 0;       // of data from the head
    UnitForm form;
    Abbrevs abbrevs;
    const char* pcName = nullptr;
    const char* pcCompDir = nullptr;
    uint64_t uLineOff = 0;
    bool bHead = false, bHeadBroken = false;
    // No function with code lies below another's entry: C++ has no nested
    // functions (gcc and clang write a lambda's or a local class's code as
    // an entry of the unit's top level), so the unit's function list skips
    // what lies below a function.
    bool bFlatFunctions = false;

    // From its first look-up.
    // File names made of a directory and a name (a list: what it holds stays put).
    std::forward_list<std::string> composed;
    std::map<size_t, const char*> defined;  // files a line table defines, by the opcode's place
    std::vector<const char*> files;
    LineTable lines;
    uint64_t uBase = 0;  // the unit's low address: the base of its ranges
    bool bAbsFile = false;
    const char* pcAbsFile = nullptr;
};

struct UnitRange {
    uint64_t low, high;
    DwarfUnit* pUnit;
};

struct DwarfLines::State {
    const ElfImage* pImage = nullptr;  // the sections' file
    Sections s;
    std::map<uint64_t, DwarfUnit> units;  // by offset
    // Sorted as libbacktrace sorts them: every unit's ranges when they come
    // from the units' heads; from the address table, only those that decide
    // the units of the addresses of the current look-up (rangesFor).
    std::vector<UnitRange> ranges;
    bool bFromAranges = false;

    DwarfUnit& unitAt(uint64_t uOffset) {
        DwarfUnit& u = units[uOffset];
        u.uOffset = uOffset;
        return u;
    }
    bool readHead(DwarfUnit& u);
    DwarfUnit* unitHolding(uint64_t uInfoOffset);
    bool mapFromAranges();
    template <class F>
    bool forEachAddressRange(F&& f);
    void rangesFor(std::span<const uint64_t> aPcs);
    bool mapFromHeads();
    void addRange(DwarfUnit& u, uint64_t low, uint64_t high);
    void sortRanges();

    bool readEntry(DwarfUnit& u, cursor& c, FunctionEntry& e);
    bool readEntryBody(DwarfUnit& u, cursor& c, const Abbrev& a, FunctionEntry& e);
    bool skipEntryBody(DwarfUnit& u, cursor& c, const Abbrev& a);
    const char* nameOf(DwarfUnit& u, const FunctionEntry& e);
    const char* nameAt(DwarfUnit& u, uint64_t uEntry);
    void sortFunctions(DwarfUnit& u, std::vector<FunctionAddrs>& v);
    template <class Walk, class F>
    bool walkFunctions(DwarfUnit& u, cursor& c, bool flag, F& add, int nDepth);
    bool topLevelFor(DwarfUnit& u, std::span<const uint64_t> aPcs,
                     std::vector<std::optional<FunctionAddrs>>& out);
    const char* referencedName(DwarfUnit& u, uint64_t uOffset, int nDepth);
    const char* nameFromRef(DwarfUnit& u, NameRef ref, uint64_t uRef, int nDepth);

    bool readUnit(DwarfUnit& u, std::span<const uint64_t> aPcs, std::vector<LineHit>& hits);
    bool readLineHeader(DwarfUnit& u);
    bool runLines(DwarfUnit& u, std::span<const uint64_t> aPcs, std::vector<LineHit>& hits,
                  size_t& nRows);
    DwarfUnit* unitFor(uint64_t uPc, std::span<const uint64_t> aPcs,
                       std::map<const DwarfUnit*, std::vector<LineHit>>& hitsOf);
    void framesAt(DwarfUnit& u, uint64_t uPc, const LineHit& hit,
                  const std::optional<FunctionAddrs>& function, std::vector<DwarfFrame>& frames);
};

DwarfLines::DwarfLines(std::unique_ptr<State> p) : m_p(std::move(p)) {}
DwarfLines::~DwarfLines() = default;

std::unique_ptr<DwarfLines> DwarfLines::open(const ElfImage& image, bool* pbUnreadable) {
    *pbUnreadable = false;
    auto p = std::make_unique<State>();
    p->pImage = &image;
    Sections& s = p->s;
    struct Want {
        const char* pcName;
        std::span<const uint8_t>* pData;
    };
    const Want wants[] = {
        {".debug_info", &s.info},         {".debug_abbrev", &s.abbrev},
        {".debug_aranges", &s.aranges},   {".debug_line", &s.line},
        {".debug_str", &s.str},           {".debug_line_str", &s.lineStr},
        {".debug_rnglists", &s.rnglists}, {".debug_ranges", &s.ranges},
        {".debug_addr", &s.addr},         {".debug_str_offsets", &s.strOffsets},
    };
    for (const Want& w : wants) {
        const ElfImage::Section sec = image.section(w.pcName);
        if (sec.bCompressed) {
            *pbUnreadable = true;
            return nullptr;
        }
        *w.pData = sec.data;
    }
    if (s.info.empty() || s.line.empty() || s.abbrev.empty()) return nullptr;
    s.bStrEnds = !s.str.empty() && s.str.back() == 0;
    s.bLineStrEnds = !s.lineStr.empty() && s.lineStr.back() == 0;
    if (!(s.aranges.empty() ? p->mapFromHeads() : p->mapFromAranges())) {
        *pbUnreadable = true;
        return nullptr;
    }
    p->sortRanges();
    return std::unique_ptr<DwarfLines>(new DwarfLines(std::move(p)));
}

// ---- units ----

bool DwarfLines::State::readHead(DwarfUnit& u) {
    if (u.bHead || u.bHeadBroken) return u.bHead;
    u.bHeadBroken = true;
    cursor info(s.info, u.uOffset);
    bool b64 = false;
    const uint64_t uLen = info.initialLength(b64);
    const size_t uData = info.offset();
    if (info.failed() || !info.skip(uLen)) return false;
    u.uEnd = info.offset();
    cursor c(s.info.subspan(0, u.uEnd), uData);
    UnitForm& f = u.form;
    f.b64 = b64;
    f.nVersion = c.u16();
    if (f.nVersion < 2 || f.nVersion > 5) return false;
    uint8_t uType = 0;
    if (f.nVersion >= 5) {
        uType = c.u8();
        if (uType == UT_TYPE || uType == UT_SPLIT_TYPE) return false;
        f.nAddrSize = c.u8();
    }
    const uint64_t uAbbrevOffset = c.offset(b64);
    if (f.nVersion < 5) f.nAddrSize = c.u8();
    if (uType == UT_SKELETON || uType == UT_SPLIT_COMPILE) c.u64();
    if (c.failed() || !u.abbrevs.read(s.abbrev, uAbbrevOffset)) return false;
    u.abbrevs.sizeUp(f);
    u.data = s.info.subspan(c.offset(), u.uEnd - c.offset());
    u.uDataOffset = c.offset() - u.uOffset;
    // The unit's own entry: its names, line table and bases.
    cursor e(u.data);
    const Abbrev* a = u.abbrevs.find(e.uleb());
    if (!a) return false;
    AttrVal name, compDir, lowPc;
    const bool bUnit = a->uTag == TAG_COMPILE_UNIT || a->uTag == TAG_SKELETON_UNIT;
    for (const AttrSpec& spec : u.abbrevs.of(*a)) {
        AttrVal v;
        if (!dwarf::readAttribute(spec.uForm, spec.nImplicit, e, f, s, v)) return false;
        if (!bUnit) continue;
        switch (spec.uName) {
            case AT_STMT_LIST:
                if (v.enc == Val::Uint || v.enc == Val::RefSection) u.uLineOff = v.u;
                break;
            case AT_LANGUAGE:
                u.bFlatFunctions = v.enc == Val::Uint && std::ranges::find(LANG_CPLUSPLUS, v.u) !=
                                                             std::end(LANG_CPLUSPLUS);
                break;
            case AT_NAME:
                name = v;
                break;
            case AT_COMP_DIR:
                compDir = v;
                break;
            case AT_LOW_PC:
                lowPc = v;
                break;
            case AT_STR_OFFSETS_BASE:
                if (v.enc == Val::RefSection) f.uStrOffsetsBase = v.u;
                break;
            case AT_ADDR_BASE:
                if (v.enc == Val::RefSection) f.uAddrBase = v.u;
                break;
            case AT_RNGLISTS_BASE:
                if (v.enc == Val::RefSection) f.uRnglistsBase = v.u;
                break;
            default:
                break;
        }
    }
    if (!dwarf::resolveString(s, f, name, u.pcName) ||
        !dwarf::resolveString(s, f, compDir, u.pcCompDir)) {
        return false;
    }
    if (lowPc.enc == Val::Address) {
        u.uBase = lowPc.u;
    } else if (lowPc.enc == Val::AddressIndex &&
               !dwarf::resolveAddressIndex(s, f, lowPc.u, u.uBase)) {
        return false;
    }
    u.bHeadBroken = false;
    u.bHead = true;
    return true;
}

void DwarfLines::State::addRange(DwarfUnit& u, uint64_t low, uint64_t high) {
    // Ranges of one unit that touch are one range.
    if (!ranges.empty()) {
        UnitRange& last = ranges.back();
        if ((low == last.high || low == last.high + 1) && last.pUnit == &u) {
            last.high = std::max(last.high, high);
            return;
        }
    }
    ranges.push_back({low, high, &u});
}

void DwarfLines::State::sortRanges() {
    // Units claiming the same range are told apart by their place in the
    // file, which follows their line tables' order.
    std::ranges::sort(ranges, [](const UnitRange& a, const UnitRange& b) {
        if (a.low != b.low) return a.low < b.low;
        if (a.high != b.high) return a.high > b.high;
        return a.pUnit->uOffset < b.pUnit->uOffset;
    });
}

// Calls f(low, high, uInfo) for each range of the address table in the
// table's order, uInfo being its unit's offset; ranges of one unit that
// touch are one range, as addRange makes them. False when the table is broken.
template <class F>
bool DwarfLines::State::forEachAddressRange(F&& f) {
    bool bPending = false;
    uint64_t uPendingLow = 0, uPendingHigh = 0, uPendingInfo = 0;
    cursor c(s.aranges);
    while (c.remaining() > 0) {
        const size_t uStart = c.offset();
        bool b64 = false;
        const uint64_t uLen = c.initialLength(b64);
        if (c.failed() || uLen > c.remaining()) return false;
        const size_t uEnd = c.offset() + static_cast<size_t>(uLen);
        cursor set(s.aranges.subspan(0, uEnd), c.offset());
        c.skip(uLen);
        const uint16_t uVersion = set.u16();
        const uint64_t uInfo = set.offset(b64);
        const uint8_t uAddrSize = set.u8();
        const uint8_t uSegSize = set.u8();
        if (set.failed() || uVersion != 2 || uSegSize != 0 || uInfo >= s.info.size() ||
            (uAddrSize != 4 && uAddrSize != 8)) {
            return false;
        }
        // The pairs start at a multiple of twice the address size.
        const size_t uPair = 2 * size_t(uAddrSize);
        const size_t uHere = set.offset() - uStart;
        set.skip((uPair - uHere % uPair) % uPair);
        for (;;) {
            const uint64_t low = set.address(uAddrSize), uLength = set.address(uAddrSize);
            if (set.failed()) return false;
            if (low == 0 && uLength == 0) break;
            const uint64_t high = low + uLength;
            if (bPending && uPendingInfo == uInfo &&
                (low == uPendingHigh || low == uPendingHigh + 1)) {
                uPendingHigh = std::max(uPendingHigh, high);
                continue;
            }
            if (bPending) f(uPendingLow, uPendingHigh, uPendingInfo);
            bPending = true;
            uPendingLow = low;
            uPendingHigh = high;
            uPendingInfo = uInfo;
        }
    }
    if (bPending) f(uPendingLow, uPendingHigh, uPendingInfo);
    return true;
}

bool DwarfLines::State::mapFromAranges() {
    // The table is checked and its units noted; the ranges are taken from
    // it for each look-up, so that a big program's table is never copied.
    bFromAranges = true;
    return forEachAddressRange([this](uint64_t, uint64_t, uint64_t uInfo) {
        if (!units.contains(uInfo)) unitAt(uInfo);
    });
}

// The ranges that decide the units of aPcs (sorted, each once), out of the
// address table. For an address, the choice (findRange, then unitFor's
// step back over units that cannot be read) only ever looks at ranges that
// start between the lowest start of a range holding it and the address
// itself, and those ranges lie next to each other in the sorted order;
// keeping all of them keeps the choice that the whole table would give.
void DwarfLines::State::rangesFor(std::span<const uint64_t> aPcs) {
    if (!bFromAranges) return;
    ranges.clear();
    const size_t m = aPcs.size();
    const auto firstAtOrAbove = [aPcs](uint64_t u) {
        return static_cast<size_t>(std::ranges::lower_bound(aPcs, u) - aPcs.begin());
    };
    // aFloor[j]: the lowest start of a range holding aPcs[j] or a later address.
    std::vector<uint64_t> aFloor(m, UINT64_MAX);
    (void)forEachAddressRange([&](uint64_t low, uint64_t high, uint64_t) {
        for (size_t j = firstAtOrAbove(low); j < m && aPcs[j] < high; ++j)
            aFloor[j] = std::min(aFloor[j], low);
    });
    for (size_t j = m; j-- > 1;) aFloor[j - 1] = std::min(aFloor[j - 1], aFloor[j]);
    (void)forEachAddressRange([&](uint64_t low, uint64_t high, uint64_t uInfo) {
        const size_t j = firstAtOrAbove(low);
        if (j < m && low >= aFloor[j]) ranges.push_back({low, high, &unitAt(uInfo)});
    });
    sortRanges();
}

namespace {

// The ranges of a unit's entries when the unit's own entry has none: those
// of the subprograms below it (libbacktrace does the same).
template <class F>
bool subprogramRanges(const Sections& s, const DwarfUnit& u, cursor& c, F&& add, int nDepth) {
    if (nDepth > MAX_DEPTH) return false;
    while (c.remaining() > 0) {
        const uint64_t uCode = c.uleb();
        if (c.failed()) return false;
        if (uCode == 0) return true;
        const Abbrev* a = u.abbrevs.find(uCode);
        if (!a) return false;
        PcRange r;
        for (const AttrSpec& spec : u.abbrevs.of(*a)) {
            AttrVal v;
            if (!dwarf::readAttribute(spec.uForm, spec.nImplicit, c, u.form, s, v)) return false;
            dwarf::updatePcRange(spec.uName, v, r);
        }
        const bool bUnit = a->uTag == TAG_COMPILE_UNIT || a->uTag == TAG_SKELETON_UNIT;
        if (bUnit || a->uTag == TAG_SUBPROGRAM) {
            if (!dwarf::forEachRange(s, u.form, r.low, r, add)) return false;
            if (bUnit && r.any()) return true;
        }
        if (a->bChildren && !subprogramRanges(s, u, c, add, nDepth + 1)) return false;
    }
    return true;
}

}  // namespace

bool DwarfLines::State::mapFromHeads() {
    // Without an address table every unit's head is read now.
    for (uint64_t uOffset = 0; uOffset < s.info.size();) {
        DwarfUnit& u = unitAt(uOffset);
        cursor c(s.info, uOffset);
        bool b64 = false;
        const uint64_t uLen = c.initialLength(b64);
        if (c.failed() || !c.skip(uLen)) return false;
        const uint64_t uNext = c.offset();
        if (readHead(u)) {
            cursor e(u.data);
            if (!subprogramRanges(
                    s, u, e, [this, &u](uint64_t low, uint64_t high) { addRange(u, low, high); },
                    0)) {
                return false;
            }
        } else {
            units.erase(uOffset);  // a type unit, or one this reader cannot read
        }
        uOffset = uNext;
    }
    return true;
}

DwarfUnit* DwarfLines::State::unitHolding(uint64_t uInfoOffset) {
    auto it = units.upper_bound(uInfoOffset);
    if (it != units.begin()) {
        DwarfUnit& u = std::prev(it)->second;
        if (readHead(u) && uInfoOffset < u.uEnd) return &u;
    }
    // A unit without code (so not in the address table): found by walking
    // the heads from the start.
    for (uint64_t uOffset = 0; uOffset < s.info.size();) {
        cursor c(s.info, uOffset);
        bool b64 = false;
        const uint64_t uLen = c.initialLength(b64);
        if (c.failed() || !c.skip(uLen)) return nullptr;
        if (uInfoOffset < c.offset()) {
            DwarfUnit& u = unitAt(uOffset);
            return readHead(u) ? &u : nullptr;
        }
        uOffset = c.offset();
    }
    return nullptr;
}

// ---- names ----

const char* DwarfLines::State::nameFromRef(DwarfUnit& u, NameRef ref, uint64_t uRef, int nDepth) {
    if (ref == NameRef::InUnit) return referencedName(u, uRef, nDepth + 1);
    if (ref == NameRef::InInfo) {
        DwarfUnit* pTarget = unitHolding(uRef);
        if (!pTarget) return nullptr;
        return referencedName(*pTarget, uRef - pTarget->uOffset, nDepth + 1);
    }
    return nullptr;
}

namespace {

// What an abstract_origin attribute, or the one naming a declaration, points at.
NameRef refOf(const AttrSpec& spec, const AttrVal& v) {
    if (spec.uForm == dwarf::FORM_REF_SIG8) return NameRef::None;
    if (v.enc == Val::RefInfo) return NameRef::InInfo;
    if (v.enc == Val::Uint || v.enc == Val::RefUnit) return NameRef::InUnit;
    return NameRef::None;
}

}  // namespace

// The name of the entry at uOffset of the unit (from the unit's head): its
// linkage name, else the name of what it specifies, else its own name.
const char* DwarfLines::State::referencedName(DwarfUnit& u, uint64_t uOffset, int nDepth) {
    if (nDepth > MAX_DEPTH || !readHead(u)) return nullptr;
    if (uOffset < u.uDataOffset || uOffset - u.uDataOffset >= u.data.size()) return nullptr;
    cursor c(u.data, uOffset - u.uDataOffset);
    const uint64_t uCode = c.uleb();
    if (uCode == 0 || c.failed()) return nullptr;
    const Abbrev* a = u.abbrevs.find(uCode);
    if (!a) return nullptr;
    const char* pcRet = nullptr;
    for (const AttrSpec& spec : u.abbrevs.of(*a)) {
        AttrVal v;
        if (!dwarf::readAttribute(spec.uForm, spec.nImplicit, c, u.form, s, v)) return nullptr;
        switch (spec.uName) {
            case AT_NAME:
                if (pcRet) break;
                if (!dwarf::resolveString(s, u.form, v, pcRet)) return nullptr;
                break;
            case AT_LINKAGE_NAME:
            case AT_MIPS_LINKAGE_NAME: {
                const char* pc = nullptr;
                if (!dwarf::resolveString(s, u.form, v, pc)) return nullptr;
                if (pc) return pc;
                break;
            }
            case AT_SPECIFICATION:
                if (const char* pc = nameFromRef(u, refOf(spec, v), v.u, nDepth)) pcRet = pc;
                break;
            default:
                break;
        }
    }
    return pcRet;
}

// ---- line tables ----

namespace {

// The paths of a version 5 line header's directory or file list: each
// entry's path, after its directory when it names one.
bool readPathEntries(const Sections& s, DwarfUnit& u, cursor& c, const UnitForm& f,
                     const std::vector<const char*>& dirs, std::vector<const char*>& out) {
    const uint8_t uFormats = c.u8();
    std::vector<std::pair<uint64_t, uint64_t>> formats;
    for (uint8_t i = 0; i < uFormats; ++i) {
        const uint64_t uKind = c.uleb();
        formats.emplace_back(uKind, c.uleb());
    }
    const uint64_t uCount = c.uleb();
    if (c.failed() || uCount > c.remaining()) return false;
    for (uint64_t n = 0; n < uCount; ++n) {
        const char* pcDir = nullptr;
        const char* pcPath = nullptr;
        for (const auto& [uKind, uForm] : formats) {
            AttrVal v;
            if (!dwarf::readAttribute(uForm, 0, c, f, s, v)) return false;
            if (uKind == LNCT_PATH) {
                if (!dwarf::resolveString(s, f, v, pcPath)) return false;
            } else if (uKind == LNCT_DIRECTORY_INDEX && v.enc == Val::Uint) {
                if (v.u >= dirs.size()) return false;
                pcDir = dirs[v.u];
            }
        }
        if (!pcPath) return false;
        if (!pcDir) {
            out.push_back(pcPath);
        } else {
            out.push_back(u.composed.emplace_front(std::string(pcDir) + "/" + pcPath).c_str());
        }
    }
    return !c.failed();
}

}  // namespace

bool DwarfLines::State::readLineHeader(DwarfUnit& u) {
    if (u.uLineOff >= s.line.size()) return false;
    cursor line(s.line, u.uLineOff);
    bool b64 = false;
    const uint64_t uLen = line.initialLength(b64);
    if (line.failed() || uLen > line.remaining()) return false;
    line = cursor(s.line.subspan(0, line.offset() + uLen), line.offset());
    LineTable& h = u.lines;
    h.nVersion = line.u16();
    if (h.nVersion < 2 || h.nVersion > 5) return false;
    if (h.nVersion < 5) {
        h.nAddrSize = u.form.nAddrSize;
    } else {
        h.nAddrSize = line.u8();
        if (line.u8() != 0) return false;  // segment selectors
    }
    const uint64_t uHeaderLen = line.offset(b64);
    if (line.failed() || !line.skip(uHeaderLen)) return false;
    h.program = std::span<const uint8_t>(line.here(), line.remaining());
    cursor c(std::span<const uint8_t>(line.here() - uHeaderLen, uHeaderLen));
    h.uMinInsn = c.u8();
    h.uMaxOps = h.nVersion < 4 ? 1 : c.u8();
    c.u8();  // default_is_stmt
    h.nLineBase = static_cast<int8_t>(c.u8());
    h.uLineRange = c.u8();
    h.uOpcodeBase = c.u8();
    if (c.failed() || h.uLineRange == 0 || h.uMaxOps == 0 || h.uOpcodeBase == 0) return false;
    h.opcodeLengths =
        std::span<const uint8_t>(c.here(), std::min<size_t>(c.remaining(), h.uOpcodeBase - 1));
    if (!c.skip(h.uOpcodeBase - 1)) return false;
    for (unsigned op = h.uOpcodeBase; op < 256; ++op) {
        const unsigned uAdjusted = op - h.uOpcodeBase;
        h.aSpecialOps[op] = static_cast<uint8_t>(uAdjusted / h.uLineRange);
        h.aSpecialLine[op] = static_cast<int16_t>(h.nLineBase + int(uAdjusted % h.uLineRange));
    }
    UnitForm f = u.form;
    f.nAddrSize = h.nAddrSize;
    if (h.nVersion >= 5) {
        const std::vector<const char*> none;
        return readPathEntries(s, u, c, f, none, h.dirs) &&
               readPathEntries(s, u, c, f, h.dirs, u.files);
    }
    h.dirs.push_back(u.pcCompDir);
    while (c.remaining() > 0 && *c.here() != 0) h.dirs.push_back(c.string());
    c.u8();
    u.files.push_back(u.pcName);
    while (c.remaining() > 0 && *c.here() != 0) {
        const char* pcName = c.string();
        const uint64_t uDir = c.uleb();
        c.uleb();
        c.uleb();
        if (c.failed()) return false;
        if (isAbsolutePath(pcName) || (uDir < h.dirs.size() && h.dirs[uDir] == nullptr)) {
            u.files.push_back(pcName);
        } else if (uDir < h.dirs.size()) {
            u.files.push_back(
                u.composed.emplace_front(std::string(h.dirs[uDir]) + "/" + pcName).c_str());
        } else {
            return false;
        }
    }
    return !c.failed();
}

// Runs the unit's line table once for several addresses (sorted, each
// once): hits[j] for aPcs[j] is the row that libbacktrace would find in the
// table sorted by address (rows in table order where addresses are equal),
// that is the last row of the highest address not above aPcs[j]. nRows
// counts the rows.
bool DwarfLines::State::runLines(DwarfUnit& u, std::span<const uint64_t> aPcs,
                                 std::vector<LineHit>& hits, size_t& nRows) {
    const LineTable& h = u.lines;
    cursor c(h.program);
    uint64_t uAddress = 0;
    unsigned uOpIndex = 0;
    const char* pcReset = u.files.size() > 1 ? u.files[1] : "";
    const char* pcFile = pcReset;
    int nLine = 1;
    nRows = 0;
    hits.assign(aPcs.size(), LineHit{});
    // A row goes to the first address at or above it; each address then
    // takes the best row of the nearest such place at or below it.
    auto row = [&] {
        ++nRows;
        if (aPcs.empty() || uAddress > aPcs.back()) return;
        LineHit& hit = hits[size_t(std::ranges::lower_bound(aPcs, uAddress) - aPcs.begin())];
        if (!hit.bFound || uAddress >= hit.pc) hit = LineHit{true, uAddress, pcFile, nLine};
    };
    auto advance = [&](uint64_t uOps) {
        if (h.uMaxOps == 1) {  // no VLIW bundles: the operation index stays 0
            uAddress += h.uMinInsn * uOps;
            return;
        }
        uAddress += h.uMinInsn * (uOpIndex + uOps) / h.uMaxOps;
        uOpIndex = static_cast<unsigned>((uOpIndex + uOps) % h.uMaxOps);
    };
    while (c.remaining() > 0) {
        unsigned op = c.u8();
        if (op >= h.uOpcodeBase) {
            advance(h.aSpecialOps[op]);
            nLine = addLine(nLine, h.aSpecialLine[op]);
            row();
        } else if (op == LNS_EXTENDED) {
            const uint64_t uLen = c.uleb();
            if (uLen == 0) return false;
            switch (c.u8()) {
                case LNE_END_SEQUENCE:
                    uAddress = 0;
                    uOpIndex = 0;
                    pcFile = pcReset;
                    nLine = 1;
                    break;
                case LNE_SET_ADDRESS:
                    uAddress = c.address(h.nAddrSize);
                    break;
                case LNE_DEFINE_FILE: {
                    const size_t uAt = c.offset();
                    const char* pcName = c.string();
                    const uint64_t uDir = c.uleb();
                    c.uleb();
                    c.uleb();
                    if (c.failed()) return false;
                    if (isAbsolutePath(pcName)) {
                        pcFile = pcName;
                    } else if (uDir < h.dirs.size() && h.dirs[uDir]) {
                        // Composed once, however often the table is run.
                        const char*& pcKept = u.defined[uAt];
                        if (!pcKept) {
                            pcKept =
                                u.composed.emplace_front(std::string(h.dirs[uDir]) + "/" + pcName)
                                    .c_str();
                        }
                        pcFile = pcKept;
                    } else {
                        return false;
                    }
                    break;
                }
                case LNE_SET_DISCRIMINATOR:
                    c.uleb();
                    break;
                default:
                    c.skip(uLen - 1);
                    break;
            }
        } else {
            switch (op) {
                case LNS_COPY:
                    row();
                    break;
                case LNS_ADVANCE_PC:
                    advance(c.uleb());
                    break;
                case LNS_ADVANCE_LINE:
                    nLine = addLine(nLine, c.sleb());
                    break;
                case LNS_SET_FILE: {
                    const uint64_t uFile = c.uleb();
                    if (uFile >= u.files.size()) return false;
                    pcFile = u.files[uFile];
                    break;
                }
                case LNS_SET_COLUMN:
                    c.uleb();
                    break;
                case LNS_CONST_ADD_PC:
                    advance((255 - h.uOpcodeBase) / h.uLineRange);
                    break;
                case LNS_FIXED_ADVANCE_PC:
                    uAddress += c.u16();
                    uOpIndex = 0;
                    break;
                case LNS_SET_ISA:
                    c.uleb();
                    break;
                default:
                    // negate_stmt, basic_block, prologue_end, epilogue_begin
                    // and unknown opcodes: their operands skipped.
                    if (op - 1 < h.opcodeLengths.size()) {
                        for (unsigned i = h.opcodeLengths[op - 1]; i > 0; --i) c.uleb();
                    }
                    break;
            }
        }
        if (c.failed()) return false;
    }
    for (size_t j = 1; j < hits.size(); ++j) {
        if (!hits[j].bFound) hits[j] = hits[j - 1];
    }
    return true;
}

// ---- functions ----

namespace {

// A debug entry as the function reader sees it.
struct FunctionEntry {
    bool bEnd = false;  // the end of a list of children
    uint64_t uTag = 0;
    bool bChildren = false;
    const char* pcLinkage = nullptr;  // the first choice of name
    const char* pcName = nullptr;     // the last choice
    NameRef ref = NameRef::None;      // the entry it is a copy of, or specifies
    uint64_t uRef = 0;
    const char* pcCallerFile = nullptr;
    int nCallerLine = 0;
    uint64_t uSibling = 0;  // the next entry at its level, from the unit's head; 0 when not given
    PcRange r;

    // A subprogram or inlined call with a name and code; others are of no use.
    bool isFunction() const {
        const bool bKind =
            uTag == TAG_SUBPROGRAM || uTag == TAG_ENTRY_POINT || uTag == TAG_INLINED_SUBROUTINE;
        return bKind && (pcLinkage || pcName || ref != NameRef::None) && r.any();
    }
};

}  // namespace

bool DwarfLines::State::readEntry(DwarfUnit& u, cursor& c, FunctionEntry& e) {
    e = FunctionEntry{};
    const uint64_t uCode = c.uleb();
    if (c.failed()) return false;
    if (uCode == 0) {
        e.bEnd = true;
        return true;
    }
    const Abbrev* a = u.abbrevs.find(uCode);
    return a && readEntryBody(u, c, *a, e);
}

bool DwarfLines::State::skipEntryBody(DwarfUnit& u, cursor& c, const Abbrev& a) {
    if (a.nFixedSize >= 0) return c.skip(static_cast<uint64_t>(a.nFixedSize));
    for (const AttrSpec& spec : u.abbrevs.of(a)) {
        AttrVal v;
        if (!dwarf::readAttribute(spec.uForm, spec.nImplicit, c, u.form, s, v)) return false;
    }
    return true;
}

bool DwarfLines::State::readEntryBody(DwarfUnit& u, cursor& c, const Abbrev& ab, FunctionEntry& e) {
    const Abbrev* a = &ab;
    e.uTag = a->uTag;
    e.bChildren = a->bChildren;
    const bool bFunction =
        e.uTag == TAG_SUBPROGRAM || e.uTag == TAG_ENTRY_POINT || e.uTag == TAG_INLINED_SUBROUTINE;
    for (const AttrSpec& spec : u.abbrevs.of(*a)) {
        AttrVal v;
        if (!dwarf::readAttribute(spec.uForm, spec.nImplicit, c, u.form, s, v)) return false;
        if (!bFunction) continue;
        switch (spec.uName) {
            case AT_SIBLING:
                if (v.enc == Val::RefUnit) e.uSibling = v.u;
                break;
            case AT_CALL_FILE:
                if (v.enc == Val::Uint) {
                    if (v.u >= u.files.size()) return false;
                    e.pcCallerFile = u.files[v.u];
                }
                break;
            case AT_CALL_LINE:
                if (v.enc == Val::Uint) e.nCallerLine = static_cast<int>(v.u);
                break;
            case AT_ABSTRACT_ORIGIN:
            case AT_SPECIFICATION:
                e.ref = refOf(spec, v);
                e.uRef = v.u;
                break;
            case AT_NAME:
                if (!e.pcName && !dwarf::resolveString(s, u.form, v, e.pcName)) return false;
                break;
            case AT_LINKAGE_NAME:
            case AT_MIPS_LINKAGE_NAME: {
                const char* pc = nullptr;
                if (!dwarf::resolveString(s, u.form, v, pc)) return false;
                if (pc) e.pcLinkage = pc;
                break;
            }
            case AT_LOW_PC:
            case AT_HIGH_PC:
            case AT_RANGES:
                dwarf::updatePcRange(spec.uName, v, e.r);
                break;
            default:
                break;
        }
    }
    return true;
}

const char* DwarfLines::State::nameOf(DwarfUnit& u, const FunctionEntry& e) {
    if (e.pcLinkage) return e.pcLinkage;
    if (e.ref != NameRef::None) {
        if (const char* pc = nameFromRef(u, e.ref, e.uRef, 0)) return pc;
    }
    return e.pcName;
}

const char* DwarfLines::State::nameAt(DwarfUnit& u, uint64_t uEntry) {
    cursor c(u.data, uEntry);
    FunctionEntry e;
    if (!readEntry(u, c, e) || e.bEnd) return nullptr;
    return nameOf(u, e);
}

namespace {

// Adds a function's ranges to a list; ranges of one function that touch are
// one range.
void addFunctionRange(uint64_t uEntry, uint64_t low, uint64_t high, std::vector<FunctionAddrs>& v) {
    if (!v.empty()) {
        FunctionAddrs& last = v.back();
        if ((low == last.high || low == last.high + 1) && last.uEntry == uEntry) {
            last.high = std::max(last.high, high);
            return;
        }
    }
    v.push_back({low, high, uEntry});
}

}  // namespace

// Functions of a list sorted by low address, larger ranges first, then by
// name (then by place in the unit). Names are read only for functions of
// equal ranges, once each.
void DwarfLines::State::sortFunctions(DwarfUnit& u, std::vector<FunctionAddrs>& v) {
    std::ranges::sort(v, [](const FunctionAddrs& a, const FunctionAddrs& b) {
        if (a.low != b.low) return a.low < b.low;
        if (a.high != b.high) return a.high > b.high;
        return a.uEntry < b.uEntry;
    });
    std::vector<std::pair<const char*, FunctionAddrs>> named;
    for (size_t i = 0; i < v.size();) {
        size_t e = i + 1;
        while (e < v.size() && v[e].low == v[i].low && v[e].high == v[i].high) ++e;
        if (e - i > 1) {
            named.clear();
            for (size_t k = i; k < e; ++k) {
                const char* pc = nameAt(u, v[k].uEntry);
                named.emplace_back(pc ? pc : "", v[k]);
            }
            std::ranges::stable_sort(named, [](const auto& a, const auto& b) {
                return std::strcmp(a.first, b.first) < 0;
            });
            for (size_t k = i; k < e; ++k) v[k] = named[k - i].second;
        }
        i = e;
    }
}

namespace {

bool isFunctionTag(uint64_t uTag) {
    return uTag == TAG_SUBPROGRAM || uTag == TAG_ENTRY_POINT || uTag == TAG_INLINED_SUBROUTINE;
}

}  // namespace

// Which entries of a walk over a function list are read in full, which are
// added to the list, and how the walk goes on below an entry. flag is the
// walk's state at the entry's level.
struct TopLevelWalk {
    // flag: inside a function. The unit's list holds every subprogram and the
    // inlined calls that no function encloses; inside a function only
    // subprograms are read in full, the other entries skipped.
    static bool read(uint64_t uTag, bool flag) {
        return isFunctionTag(uTag) && (!flag || uTag != TAG_INLINED_SUBROUTINE);
    }
    static bool add(uint64_t uTag, bool flag) { return uTag != TAG_INLINED_SUBROUTINE || !flag; }
    static bool below(bool flag, bool bFunction) { return flag || bFunction; }
    // Below a function lie only its own calls and blocks, unless the
    // language nests functions.
    static bool skipsBelowFunction(const DwarfUnit& u) { return u.bFlatFunctions; }
};

struct CallsWalk {
    // flag: still the function's own level. Below another function the
    // calls are that function's.
    static bool read(uint64_t uTag, bool flag) { return flag && isFunctionTag(uTag); }
    static bool add(uint64_t uTag, bool flag) { return flag && uTag == TAG_INLINED_SUBROUTINE; }
    static bool below(bool flag, bool bFunction) { return flag && !bFunction; }
    // Nothing below an inner call is read.
    static bool skipsBelowFunction(const DwarfUnit&) { return true; }
};

// Calls add(uEntry, low, high) for each range of the functions the walk adds.
template <class Walk, class F>
bool DwarfLines::State::walkFunctions(DwarfUnit& u, cursor& c, bool flag, F& add, int nDepth) {
    if (nDepth > MAX_DEPTH) return false;
    while (c.remaining() > 0) {
        const uint64_t uEntry = c.offset();
        const uint64_t uCode = c.uleb();
        if (c.failed()) return false;
        if (uCode == 0) return true;
        const Abbrev* a = u.abbrevs.find(uCode);
        if (!a) return false;
        bool bFunction = false;
        uint64_t uSibling = 0;
        if (!Walk::read(a->uTag, flag)) {
            if (!skipEntryBody(u, c, *a)) return false;
        } else {
            FunctionEntry e;
            if (!readEntryBody(u, c, *a, e)) return false;
            bFunction = e.isFunction();
            uSibling = e.uSibling;
            if (bFunction && Walk::add(a->uTag, flag) &&
                !dwarf::forEachRange(s, u.form, u.uBase, e.r, [&](uint64_t low, uint64_t high) {
                    add(uEntry, low, high);
                })) {
                return false;
            }
        }
        if (!a->bChildren) continue;
        // A function's children skipped in one step where its entry says
        // where the next one at its level starts (only ever forwards).
        if (bFunction && Walk::skipsBelowFunction(u) && uSibling >= u.uDataOffset &&
            uSibling - u.uDataOffset > c.offset() && uSibling - u.uDataOffset <= u.data.size()) {
            c.skip(uSibling - u.uDataOffset - c.offset());
            continue;
        }
        if (!walkFunctions<Walk>(u, c, Walk::below(flag, bFunction), add, nDepth + 1)) return false;
    }
    return true;
}

// The first look-up in a unit: its head and its line table (run for aPcs
// into hits). False when the unit has no usable lines.
bool DwarfLines::State::readUnit(DwarfUnit& u, std::span<const uint64_t> aPcs,
                                 std::vector<LineHit>& hits) {
    u.state = DwarfUnit::State::Failed;
    size_t nRows = 0;
    if (!readHead(u) || !readLineHeader(u)) return false;
    // The line table is read from end to end.
    pImage->prefetch(u.lines.program);
    if (!runLines(u, aPcs, hits, nRows) || nRows == 0) return false;
    u.state = DwarfUnit::State::Read;
    return true;
}

namespace {

// The functions that may hold an address: of those that start at the
// highest start at or below it, the ones that reach past it.
struct FunctionCandidates {
    bool bAny = false;
    uint64_t uStart = 0;
    std::vector<FunctionAddrs> holding;
};

}  // namespace

// The top-level function of each of aPcs (sorted, each once) in one walk
// over the unit's functions: out[j] is what findRange would pick for aPcs[j]
// in the unit's whole list sorted by sortFunctions, which looks only at the
// functions that start at the highest start at or below the address. No
// list of the unit's functions is kept: a unit of a unity build holds
// thousands. False, with none found, when the functions cannot be read
// (the lines stay usable).
bool DwarfLines::State::topLevelFor(DwarfUnit& u, std::span<const uint64_t> aPcs,
                                    std::vector<std::optional<FunctionAddrs>>& out) {
    const size_t m = aPcs.size();
    out.assign(m, std::nullopt);
    std::vector<FunctionCandidates> candidates(m);
    // The highest start at or below an address grows with the address: a
    // range reaches the addresses from the first at or above its start up
    // to the first whose highest start so far is above it.
    auto offer = [&](const FunctionAddrs& f) {
        for (size_t j = size_t(std::ranges::lower_bound(aPcs, f.low) - aPcs.begin()); j < m; ++j) {
            FunctionCandidates& k = candidates[j];
            if (k.bAny && k.uStart > f.low) break;
            if (!k.bAny || k.uStart < f.low) {
                k.bAny = true;
                k.uStart = f.low;
                k.holding.clear();
            }
            if (aPcs[j] < f.high) k.holding.push_back(f);
        }
    };
    // Ranges of one function that touch are one range (as addFunctionRange makes them).
    bool bPending = false;
    FunctionAddrs pending{};
    auto add = [&](uint64_t uEntry, uint64_t low, uint64_t high) {
        if (bPending && (low == pending.high || low == pending.high + 1) &&
            pending.uEntry == uEntry) {
            pending.high = std::max(pending.high, high);
            return;
        }
        if (bPending) offer(pending);
        bPending = true;
        pending = {low, high, uEntry};
    };
    // The unit's entries are read from end to end.
    pImage->prefetch(u.data);
    cursor c(u.data);
    bool bOk = true;
    while (bOk && c.remaining() > 0) bOk = walkFunctions<TopLevelWalk>(u, c, false, add, 0);
    if (!bOk) return false;
    if (bPending) offer(pending);
    for (size_t j = 0; j < m; ++j) {
        std::vector<FunctionAddrs>& v = candidates[j].holding;
        if (v.empty() || aPcs[j] + 1 == 0) continue;
        // findRange steps back from the last of them to the first that
        // holds the address: the last holder in the sorted order.
        sortFunctions(u, v);
        out[j] = v.back();
    }
    return true;
}

// ---- look-up ----

// The unit whose lines answer for uPc, read (for all of aPcs, the hits kept
// in hitsOf) when it is read for the first time; null when none can.
DwarfUnit* DwarfLines::State::unitFor(uint64_t uPc, std::span<const uint64_t> aPcs,
                                      std::map<const DwarfUnit*, std::vector<LineHit>>& hitsOf) {
    const UnitRange* pEntry = findRange(std::span<const UnitRange>(ranges), uPc);
    if (!pEntry) return nullptr;
    size_t i = static_cast<size_t>(pEntry - ranges.data());
    DwarfUnit* pu = nullptr;
    for (;;) {
        pu = ranges[i].pUnit;
        // Units whose lines could not be read give way to an earlier one
        // that also holds the address.
        while (i > 0 && uPc >= ranges[i - 1].low && uPc < ranges[i - 1].high &&
               pu->state == DwarfUnit::State::Failed) {
            --i;
            pu = ranges[i].pUnit;
        }
        if (pu->state != DwarfUnit::State::New) break;
        std::vector<LineHit> hits;
        if (readUnit(*pu, aPcs, hits)) {
            hitsOf[pu] = std::move(hits);
            break;
        }
    }
    return pu->state == DwarfUnit::State::Read ? pu : nullptr;
}

// The frames of uPc in a unit that holds it, hit being its line.
void DwarfLines::State::framesAt(DwarfUnit& u, uint64_t uPc, const LineHit& hit,
                                 const std::optional<FunctionAddrs>& function,
                                 std::vector<DwarfFrame>& frames) {
    if (!hit.bFound) {
        // Inside the unit but before its first line: the unit's file.
        if (!u.bAbsFile) {
            u.bAbsFile = true;
            u.pcAbsFile = u.pcName;
            if (u.pcName && !isAbsolutePath(u.pcName) && u.pcCompDir) {
                u.pcAbsFile =
                    u.composed.emplace_front(std::string(u.pcCompDir) + "/" + u.pcName).c_str();
            }
        }
        frames.push_back({nullptr, u.pcAbsFile, 0});
        return;
    }
    const FunctionAddrs* pf = function ? &*function : nullptr;
    if (!pf) {
        frames.push_back({nullptr, hit.pcFile, hit.pcFile ? hit.nLine : 0});
        return;
    }
    // The function, then the inlined call inside it that holds the address,
    // and so on inwards.
    std::vector<FunctionEntry> chain;
    std::vector<FunctionAddrs> calls;
    for (uint64_t uEntry = pf->uEntry;;) {
        cursor c(u.data, uEntry);
        FunctionEntry& e = chain.emplace_back();
        if (!readEntry(u, c, e) || e.bEnd) {
            chain.pop_back();
            break;
        }
        if (!e.bChildren) break;
        calls.clear();
        auto add = [&calls](uint64_t uCall, uint64_t low, uint64_t high) {
            addFunctionRange(uCall, low, high, calls);
        };
        if (!walkFunctions<CallsWalk>(u, c, true, add, 0)) break;
        sortFunctions(u, calls);
        const FunctionAddrs* p = findRange(std::span<const FunctionAddrs>(calls), uPc);
        if (!p) break;
        uEntry = p->uEntry;
    }
    // Innermost first, each with the file and line reached inside it.
    const char* pcFile = hit.pcFile;
    int nLine = hit.nLine;
    for (size_t k = chain.size(); k-- > 0;) {
        frames.push_back({nameOf(u, chain[k]), pcFile, pcFile ? nLine : 0});
        pcFile = chain[k].pcCallerFile;
        nLine = chain[k].nCallerLine;
    }
    if (chain.empty()) frames.push_back({nullptr, hit.pcFile, hit.pcFile ? hit.nLine : 0});
}

void DwarfLines::lookup(std::span<const uint64_t> aAddresses,
                        std::vector<std::vector<DwarfFrame>>& frames) {
    State& st = *m_p;
    frames.assign(aAddresses.size(), {});
    std::vector<uint64_t> pcs(aAddresses.begin(), aAddresses.end());
    std::ranges::sort(pcs);
    pcs.erase(std::unique(pcs.begin(), pcs.end()), pcs.end());
    st.rangesFor(pcs);
    // Each unit's line table is run once, for all the addresses together.
    std::map<const DwarfUnit*, std::vector<LineHit>> hitsOf;
    // And its functions walked once.
    std::map<const DwarfUnit*, std::vector<std::optional<FunctionAddrs>>> functionsOf;
    std::vector<DwarfUnit*> units(pcs.size());
    for (size_t j = 0; j < pcs.size(); ++j) units[j] = st.unitFor(pcs[j], pcs, hitsOf);
    std::vector<std::vector<DwarfFrame>> found(pcs.size());
    for (size_t j = 0; j < pcs.size(); ++j) {
        if (!units[j]) {
            found[j].push_back({});
            continue;
        }
        DwarfUnit& u = *units[j];
        auto it = hitsOf.find(&u);
        if (it == hitsOf.end()) {
            it = hitsOf.try_emplace(&u).first;
            size_t nRows = 0;
            if (!st.runLines(u, pcs, it->second, nRows)) it->second.assign(pcs.size(), LineHit{});
        }
        auto itf = functionsOf.find(&u);
        if (itf == functionsOf.end()) {
            itf = functionsOf.try_emplace(&u).first;
            if (!st.topLevelFor(u, pcs, itf->second)) itf->second.assign(pcs.size(), std::nullopt);
        }
        st.framesAt(u, pcs[j], it->second[j], itf->second[j], found[j]);
    }
    for (size_t i = 0; i < aAddresses.size(); ++i)
        frames[i] = found[size_t(std::ranges::lower_bound(pcs, aAddresses[i]) - pcs.begin())];
}

}  // namespace norvex
