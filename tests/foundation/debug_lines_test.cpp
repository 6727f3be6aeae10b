// Stack lines read from a module's own file agree with libbacktrace's, and a
// damaged file gives unknown frames, never a crash or a read outside it.
#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/DwarfLines.h"
#include "base/ElfImage.h"
#include "base/ErrorUtil.h"
#include "base/StackTrace.h"
#include "support/BacktraceFrames.h"

using namespace norvex;

namespace {

std::string frameText(const StackFrame& f) {
    return f.sFunction + " " + f.sFile + ":" + std::to_string(f.nLine);
}

// The code of this program (which holds the library's code): its executable
// segment's bounds, relocated.
struct CodeRange {
    uintptr_t uLow = 0, uHigh = 0;
};

CodeRange programCode() {
    CodeRange r;
    dl_iterate_phdr(
        [](dl_phdr_info* p, size_t, void* pv) -> int {
            for (int i = 0; i < p->dlpi_phnum; ++i) {
                const ElfW(Phdr)& ph = p->dlpi_phdr[i];
                if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X)) {
                    auto* pr = static_cast<CodeRange*>(pv);
                    pr->uLow = p->dlpi_addr + ph.p_vaddr;
                    pr->uHigh = pr->uLow + ph.p_memsz;
                    return 1;
                }
            }
            return 1;  // the program comes first
        },
        &r);
    return r;
}

// What was added to this program's addresses when it was loaded.
uintptr_t programBias() {
    uintptr_t uBias = 0;
    dl_iterate_phdr(
        [](dl_phdr_info* p, size_t, void* pv) -> int {
            *static_cast<uintptr_t*>(pv) = p->dlpi_addr;
            return 1;  // the program comes first
        },
        &uBias);
    return uBias;
}

// Whether two function names, as stack lines give them, name code that starts
// at one address of this program. The compiler or linker can give one body
// several names (identical code folded into one), and which of them a reader
// reports is its own choice: libbacktrace takes whichever its binary search
// over the symbol table meets first.
bool namesOfOneStart(const std::string& sA, const std::string& sB) {
    // Each readable name's start addresses, read once from the symbol table.
    static const std::map<std::string, std::set<uint64_t>> s_starts = [] {
        std::map<std::string, std::set<uint64_t>> m;
        const std::unique_ptr<ElfImage> image = ElfImage::open("/proc/self/exe");
        if (!image) return m;
        const ElfImage::Section symbols = image->section(".symtab");
        const ElfImage::Section names = image->section(".strtab");
        for (size_t u = 0; u + sizeof(Elf64_Sym) <= symbols.data.size(); u += sizeof(Elf64_Sym)) {
            Elf64_Sym sym;
            std::memcpy(&sym, symbols.data.data() + u, sizeof sym);
            if (sym.st_value == 0 || sym.st_name >= names.data.size()) continue;
            const char* pcName = reinterpret_cast<const char*>(names.data.data()) + sym.st_name;
            if (!std::memchr(pcName, 0, names.data.size() - sym.st_name)) continue;
            m[readableFunctionName(pcName)].insert(sym.st_value);
        }
        return m;
    }();
    const auto itA = s_starts.find(sA);
    const auto itB = s_starts.find(sB);
    if (itA == s_starts.end() || itB == s_starts.end()) return false;
    return std::ranges::any_of(itA->second, [&](uint64_t u) { return itB->second.contains(u); });
}

// Two resolutions of one address agree: the same frames, except that the
// physical function (the last frame, named from the symbol table) may be
// named by another name of the same body, with or without lines.
bool agree(const std::vector<StackFrame>& mine, const std::vector<StackFrame>& theirs) {
    if (mine.size() != theirs.size()) return false;
    for (size_t i = 0; i < mine.size(); ++i) {
        const StackFrame& m = mine[i];
        const StackFrame& t = theirs[i];
        if (frameText(m) == frameText(t)) continue;
        if (i + 1 == mine.size() && m.nLine == t.nLine && m.sFile == t.sFile &&
            namesOfOneStart(m.sFunction, t.sFunction)) {
            continue;
        }
        return false;
    }
    return true;
}

[[gnu::noinline]] std::vector<uintptr_t> stackFrom(int nDepth) {
    if (nDepth == 0) return captureStackAddresses(0, 64);
    std::vector<uintptr_t> a = stackFrom(nDepth - 1);
    asm volatile("");
    return a;
}

}  // namespace

TEST(DebugLines, AgreeWithLibbacktraceAcrossTheProgram) {
    const CodeRange code = programCode();
    ASSERT_LT(code.uLow, code.uHigh);
    // Addresses spread over all of the code (an odd stride lands at every
    // kind of place: function starts, inlined calls, gaps between units).
    const uintptr_t uStride = std::max<uintptr_t>(7, (code.uHigh - code.uLow) / 3000 | 1);
    int nCompared = 0, nWithLines = 0, nInlined = 0;
    std::vector<std::string> differences;
    for (uintptr_t pc = code.uLow; pc < code.uHigh; pc += uStride) {
        const uintptr_t a[] = {pc};
        const std::vector<StackFrame> mine = resolveStack(a, 64);
        const std::vector<StackFrame> theirs = resolveStackThroughBacktrace(a, 64);
        ++nCompared;
        if (!mine.empty() && mine.back().nLine > 0) ++nWithLines;
        if (mine.size() > 1) ++nInlined;
        std::string sMine, sTheirs;
        for (const StackFrame& f : mine) sMine += frameText(f) + " | ";
        for (const StackFrame& f : theirs) sTheirs += frameText(f) + " | ";
        if (!agree(mine, theirs) && differences.size() < 10) {
            differences.push_back(std::to_string(pc - code.uLow) + ": " + sMine + " != " + sTheirs);
        }
    }
    for (const std::string& s : differences) ADD_FAILURE() << s;
    // The samples did reach code with lines and with inlined calls.
    EXPECT_GT(nWithLines, nCompared / 4);
    EXPECT_GT(nInlined, 0);  // few in an unoptimised build
}

// Addresses looked up together (each unit's line table run once for all of
// them, most units read for the first time by that run) get the frames each
// gets alone, also after the file's pages were given back.
TEST(DebugLines, AddressesLookedUpTogetherReadAsEachAlone) {
    const CodeRange code = programCode();
    ASSERT_LT(code.uLow, code.uHigh);
    const uintptr_t uBias = programBias();
    const std::unique_ptr<ElfImage> image = ElfImage::open("/proc/self/exe");
    ASSERT_TRUE(image);
    bool bUnreadable = false;
    const std::unique_ptr<DwarfLines> together = DwarfLines::open(*image, &bUnreadable);
    const std::unique_ptr<DwarfLines> alone = DwarfLines::open(*image, &bUnreadable);
    ASSERT_TRUE(together && alone);
    // Many addresses per unit, some twice, in no order.
    std::vector<uint64_t> aAddresses;
    const uintptr_t uStride = std::max<uintptr_t>(5, (code.uHigh - code.uLow) / 1500 | 1);
    for (uintptr_t pc = code.uHigh - 1; pc > code.uLow && pc - code.uLow >= uStride; pc -= uStride)
        aAddresses.push_back(pc - uBias);
    aAddresses.push_back(aAddresses[aAddresses.size() / 2]);
    aAddresses.push_back(0);  // in no unit
    std::vector<std::vector<DwarfFrame>> frames;
    together->lookup(aAddresses, frames);
    ASSERT_EQ(frames.size(), aAddresses.size());
    auto text = [](const std::vector<DwarfFrame>& v) {
        std::string s;
        for (const DwarfFrame& f : v) {
            s += std::string(f.pcFunction ? f.pcFunction : "?") + " " +
                 (f.pcFile ? f.pcFile : "?") + ":" + std::to_string(f.nLine) + " | ";
        }
        return s;
    };
    std::vector<std::string> asTogether;
    for (const auto& v : frames) asTogether.push_back(text(v));
    image->releasePages();
    int nWithLines = 0;
    for (size_t i = 0; i < aAddresses.size(); ++i) {
        std::vector<std::vector<DwarfFrame>> aOne;
        alone->lookup(std::span(&aAddresses[i], 1), aOne);
        const std::vector<DwarfFrame>& one = aOne[0];
        EXPECT_EQ(asTogether[i], text(one)) << aAddresses[i];
        EXPECT_EQ(asTogether[i], text(frames[i])) << "after the pages were given back";
        if (!one.empty() && one.back().nLine > 0) ++nWithLines;
    }
    EXPECT_GT(nWithLines, int(aAddresses.size() / 4));
}

TEST(DebugLines, AgreeWithLibbacktraceOnARealStack) {
    const std::vector<uintptr_t> a = stackFrom(5);
    ASSERT_GE(a.size(), 6u);
    const std::vector<StackFrame> mine = resolveStack(a, 200);
    const std::vector<StackFrame> theirs = resolveStackThroughBacktrace(a, 200);
    // Frames of this program agree; those of the C library may differ where
    // libbacktrace reads its separate debug file.
    const CodeRange code = programCode();
    size_t i = 0, j = 0;
    for (const uintptr_t pc : a) {
        const std::vector<StackFrame> m = resolveStack(std::span(&pc, 1), 64);
        const std::vector<StackFrame> t = resolveStackThroughBacktrace(std::span(&pc, 1), 64);
        if (pc >= code.uLow && pc < code.uHigh) {
            ASSERT_EQ(m.size(), t.size()) << pc;
            for (size_t k = 0; k < m.size(); ++k) EXPECT_EQ(frameText(m[k]), frameText(t[k]));
        }
        i += m.size();
        j += t.size();
    }
    EXPECT_EQ(i, mine.size());
    EXPECT_EQ(j, theirs.size());
    EXPECT_EQ(mine[1].sFunction, "(anonymous namespace)::stackFrom");
    EXPECT_EQ(mine[1].sFile.substr(mine[1].sFile.find_last_of('/') + 1), "debug_lines_test.cpp");
}

namespace {

std::vector<char> readWhole(const std::string& sPath) {
    std::ifstream f(sPath, std::ios::binary | std::ios::ate);
    std::vector<char> a(static_cast<size_t>(std::max<std::streamoff>(0, f.tellg())));
    f.seekg(0);
    f.read(a.data(), static_cast<std::streamsize>(a.size()));
    return a;
}

void writeWhole(const std::string& sPath, const std::vector<char>& a) {
    std::ofstream f(sPath, std::ios::binary | std::ios::trunc);
    f.write(a.data(), static_cast<std::streamsize>(a.size()));
}

struct SectionPlace {
    uint64_t uOffset = 0, uSize = 0;
};

SectionPlace placeOf(const std::vector<char>& a, const char* pcName) {
    Elf64_Ehdr eh;
    std::memcpy(&eh, a.data(), sizeof eh);
    Elf64_Shdr names;
    std::memcpy(&names, a.data() + eh.e_shoff + eh.e_shstrndx * sizeof(Elf64_Shdr), sizeof names);
    for (size_t i = 0; i < eh.e_shnum; ++i) {
        Elf64_Shdr sh;
        std::memcpy(&sh, a.data() + eh.e_shoff + i * sizeof(Elf64_Shdr), sizeof sh);
        if (std::strcmp(a.data() + names.sh_offset + sh.sh_name, pcName) == 0)
            return {sh.sh_offset, sh.sh_size};
    }
    return {};
}

void patch(const std::string& sPath, uint64_t uOffset, const std::vector<char>& a) {
    std::fstream f(sPath, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(uOffset));
    f.write(a.data(), static_cast<std::streamsize>(a.size()));
}

// Looks up addresses across the code in a (damaged) copy of this program.
void lookUpEverywhere(const std::string& sPath, const CodeRange& code, uintptr_t uBias,
                      const char* pcWhat) {
    const std::unique_ptr<ElfImage> image = ElfImage::open(sPath);
    if (!image) return;  // the section table itself is gone: nothing to read
    bool bUnreadable = false;
    const std::unique_ptr<DwarfLines> dwarf = DwarfLines::open(*image, &bUnreadable);
    if (!dwarf) return;
    // Places in this file's own unit and in two others of the library.
    const uintptr_t aPlaces[] = {reinterpret_cast<uintptr_t>(&readWhole) + 4,
                                 reinterpret_cast<uintptr_t>(&captureStackAddresses) + 4,
                                 reinterpret_cast<uintptr_t>(&readableFunctionName) + 4};
    for (const uintptr_t pc : aPlaces) {
        ASSERT_TRUE(pc >= code.uLow && pc < code.uHigh);
        const uint64_t uAddress = pc - uBias;
        std::vector<std::vector<DwarfFrame>> frames;
        dwarf->lookup(std::span(&uAddress, 1), frames);
        ASSERT_EQ(frames.size(), 1u) << pcWhat;
        EXPECT_GE(frames[0].size(), 1u) << pcWhat;
        EXPECT_LT(frames[0].size(), 300u) << pcWhat;
    }
}

}  // namespace

TEST(DebugLines, DamagedFilesGiveUnknownFramesNeverACrash) {
    const std::vector<char> file = readWhole("/proc/self/exe");
    ASSERT_GT(file.size(), 4096u);
    const SectionPlace info = placeOf(file, ".debug_info");
    const SectionPlace line = placeOf(file, ".debug_line");
    const SectionPlace abbrev = placeOf(file, ".debug_abbrev");
    ASSERT_GT(info.uSize, 0u);
    ASSERT_GT(line.uSize, 0u);
    const CodeRange code = programCode();
    // The file's own addresses of a few places in its code.
    const uintptr_t uBias = programBias();
    const std::string sPath =
        ::testing::TempDir() + "debug_lines_damaged_" + std::to_string(::getpid());
    // One copy, damaged in place for each case and mended after it.
    writeWhole(sPath, file);
    struct Damage {
        const char* pcWhat;
        SectionPlace place;
        int nStep;  // every nStep-th byte of the section is changed; 0: the file is cut
    };
    const Damage damages[] = {
        {"units", info, 97},           {"units, densely", info, 5},       {"line tables", line, 31},
        {"abbreviations", abbrev, 13}, {"cut inside the units", info, 0},
    };
    for (const Damage& d : damages) {
        const auto itBegin = file.begin() + static_cast<ptrdiff_t>(d.place.uOffset);
        const std::vector<char> good(itBegin, itBegin + static_cast<ptrdiff_t>(d.place.uSize));
        std::vector<char> bad = good;
        if (d.nStep > 0) {
            for (size_t u = 0; u < bad.size(); u += static_cast<size_t>(d.nStep))
                bad[u] = static_cast<char>(bad[u] ^ 0x5a);
            patch(sPath, d.place.uOffset, bad);
        } else {
            ASSERT_EQ(
                ::truncate(sPath.c_str(), static_cast<off_t>(d.place.uOffset + d.place.uSize / 2)),
                0);
        }
        lookUpEverywhere(sPath, code, uBias, d.pcWhat);
        if (d.nStep > 0) patch(sPath, d.place.uOffset, good);
    }
    std::remove(sPath.c_str());
}

TEST(DebugLines, FilesThatAreNotElfOpenAsNothing) {
    const std::string sPath =
        ::testing::TempDir() + "debug_lines_not_elf_" + std::to_string(::getpid());
    for (const std::string& s : {std::string(),
                                 std::string("\x7f"
                                             "ELF"),
                                 std::string(100, 'x')}) {
        writeWhole(sPath, std::vector<char>(s.begin(), s.end()));
        EXPECT_EQ(ElfImage::open(sPath), nullptr) << s.size();
    }
    std::remove(sPath.c_str());
    EXPECT_EQ(ElfImage::open("/no/such/file"), nullptr);
}
