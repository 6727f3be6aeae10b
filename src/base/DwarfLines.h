// Functions, source files and lines of code addresses, from the DWARF debug
// information of one module file. Opening checks the address table of the
// compilation units (.debug_aranges, or reads each unit's head when there is
// none); a look-up reads only the units that hold its addresses, running
// each one's line table once and walking its top-level functions once for
// all of them (no list of a unit's functions is kept). The answers are those of
// gcc's libbacktrace for the same file (the same unit, line and inlined-call
// rules, linkage names first), so that stack lines read the same whichever of
// the two produced them.
//
// Not thread-safe: the caller serialises look-ups.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/ElfImage.h"

namespace norvex {

// One frame as the debug information records it. The strings live as long as
// the DwarfLines object and its image.
struct DwarfFrame {
    const char* pcFunction = nullptr;  // as recorded, often mangled; null when unknown
    const char* pcFile = nullptr;      // the source file's path; null when unknown
    int nLine = 0;
};

class DwarfLines {
  public:
    // Null when the image has no debug information; also null, with
    // *pbUnreadable set, when it has some this reader cannot read
    // (compressed sections, an unknown DWARF version, a broken unit table).
    static std::unique_ptr<DwarfLines> open(const ElfImage& image, bool* pbUnreadable);
    ~DwarfLines();
    DwarfLines(const DwarfLines&) = delete;
    DwarfLines& operator=(const DwarfLines&) = delete;

    // The frames of each address (as the file records addresses):
    // frames[i] for aAddresses[i], innermost inlined call first, the
    // physical function last; always at least one frame, all unknown when no
    // unit covers the address. Each unit's line table is run once for all of
    // them.
    void lookup(std::span<const uint64_t> aAddresses, std::vector<std::vector<DwarfFrame>>& frames);

    struct State;

  private:
    explicit DwarfLines(std::unique_ptr<State> p);
    std::unique_ptr<State> m_p;
};

}  // namespace norvex
