// Feeds malformed module files to the stack-line reader, as a host program's
// own modules may be: the ELF reader, the DWARF unit, abbreviation, range
// and line-table walks, and the symbol table. Every look-up must end with
// frames (unknown ones at worst), never a crash, a hang or a read outside the
// bytes.
//
// The first byte picks the input's shape:
// - even: the rest is a whole file;
// - odd: the rest holds the debug sections, each as a 4-byte little-endian
//   length and its bytes, in the order of SECTIONS below, then 8-byte
//   addresses to look up; the file around them is built here, so that the
//   fuzzer spends its time inside the DWARF rather than on the ELF headers.
#include <elf.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "base/DwarfLines.h"
#include "base/ElfImage.h"

namespace {

using norvex::DwarfFrame;
using norvex::DwarfLines;
using norvex::ElfImage;

const char* const SECTIONS[] = {
    ".debug_info", ".debug_abbrev",      ".debug_aranges",  ".debug_line",
    ".debug_str",  ".debug_line_str",    ".debug_rnglists", ".debug_ranges",
    ".debug_addr", ".debug_str_offsets", ".symtab",         ".strtab",
};
constexpr size_t MAX_ADDRESSES = 16;

uint64_t readLE(std::span<const uint8_t> a, size_t uOffset, size_t n) {
    uint64_t u = 0;
    for (size_t i = 0; i < n; ++i) u |= uint64_t(a[uOffset + i]) << (8 * i);
    return u;
}

template <class T>
void append(std::vector<uint8_t>& out, const T& t) {
    const auto* p = reinterpret_cast<const uint8_t*>(&t);
    out.insert(out.end(), p, p + sizeof t);
}

// A 64-bit little-endian file holding the given sections, and a section-name
// table; the section header table last.
std::vector<uint8_t> buildFile(const std::vector<std::span<const uint8_t>>& sections) {
    std::string sNames(1, '\0');
    std::vector<uint32_t> nameOffsets;
    for (size_t i = 0; i < sections.size(); ++i) {
        nameOffsets.push_back(uint32_t(sNames.size()));
        sNames += SECTIONS[i];
        sNames += '\0';
    }
    const uint32_t uShstrtabName = uint32_t(sNames.size());
    sNames += ".shstrtab";
    sNames += '\0';

    std::vector<uint8_t> out(sizeof(Elf64_Ehdr));
    std::vector<Elf64_Shdr> headers(1);  // the null section
    for (size_t i = 0; i < sections.size(); ++i) {
        Elf64_Shdr sh{};
        sh.sh_name = nameOffsets[i];
        sh.sh_type = SHT_PROGBITS;
        sh.sh_offset = out.size();
        sh.sh_size = sections[i].size();
        if (std::strcmp(SECTIONS[i], ".symtab") == 0) {
            sh.sh_type = SHT_SYMTAB;
            sh.sh_link = uint32_t(i + 2);  // .strtab follows it
            sh.sh_entsize = sizeof(Elf64_Sym);
        } else if (std::strcmp(SECTIONS[i], ".strtab") == 0) {
            sh.sh_type = SHT_STRTAB;
        }
        out.insert(out.end(), sections[i].begin(), sections[i].end());
        headers.push_back(sh);
    }
    Elf64_Shdr names{};
    names.sh_name = uShstrtabName;
    names.sh_type = SHT_STRTAB;
    names.sh_offset = out.size();
    names.sh_size = sNames.size();
    out.insert(out.end(), sNames.begin(), sNames.end());
    headers.push_back(names);

    Elf64_Ehdr eh{};
    std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = ELFCLASS64;
    eh.e_ident[EI_DATA] = ELFDATA2LSB;
    eh.e_ident[EI_VERSION] = EV_CURRENT;
    eh.e_type = ET_DYN;
    eh.e_machine = EM_X86_64;
    eh.e_version = EV_CURRENT;
    eh.e_ehsize = sizeof(Elf64_Ehdr);
    eh.e_shentsize = sizeof(Elf64_Shdr);
    eh.e_shnum = uint16_t(headers.size());
    eh.e_shstrndx = uint16_t(headers.size() - 1);
    eh.e_shoff = out.size();
    for (const Elf64_Shdr& sh : headers) append(out, sh);
    std::memcpy(out.data(), &eh, sizeof eh);
    return out;
}

void lookUp(std::span<const uint8_t> file, const std::vector<uint64_t>& addresses) {
    const std::unique_ptr<ElfImage> image = ElfImage::fromBytes(file);
    if (!image) return;
    bool bUnreadable = false;
    const std::unique_ptr<DwarfLines> dwarf = DwarfLines::open(*image, &bUnreadable);
    // Every name the symbol table gives lies in the file.
    std::vector<const char*> apcNames(addresses.size());
    image->symbolsAt(addresses, apcNames);
    for (const char* pc : apcNames) {
        if (pc) (void)std::strlen(pc);
    }
    if (!dwarf) return;
    std::vector<std::vector<DwarfFrame>> frames;
    for (const uint64_t& u : addresses) {
        frames.clear();
        dwarf->lookup(std::span(&u, 1), frames);
        // Every string a frame gives lies in the file or the reader's own memory.
        for (const DwarfFrame& f : frames.at(0)) {
            if (f.pcFunction) (void)std::strlen(f.pcFunction);
            if (f.pcFile) (void)std::strlen(f.pcFile);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::span<const uint8_t> in(data + 1, size - 1);
    // A few places every small program has code at, when no addresses are given.
    std::vector<uint64_t> addresses = {0, 0x1000, 0x1139, 0x401000};
    if ((data[0] & 1) == 0) {
        if (in.size() >= 8) addresses.push_back(readLE(in, in.size() - 8, 8));
        lookUp(in, addresses);
        return 0;
    }
    std::vector<std::span<const uint8_t>> sections;
    size_t u = 0;
    for (size_t i = 0; i < std::size(SECTIONS) && in.size() - u >= 4; ++i) {
        const uint64_t uLen = readLE(in, u, 4);
        u += 4;
        const size_t n = size_t(std::min<uint64_t>(uLen, in.size() - u));
        sections.push_back(in.subspan(u, n));
        u += n;
    }
    if (in.size() - u >= 8) addresses.clear();
    for (; in.size() - u >= 8 && addresses.size() < MAX_ADDRESSES; u += 8)
        addresses.push_back(readLE(in, u, 8));
    const std::vector<uint8_t> file = buildFile(sections);
    lookUp(file, addresses);
    return 0;
}
