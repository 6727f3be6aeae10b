/*
 * Maps a 64-bit little-endian ELF file, or borrows bytes already in memory, and answers queries by
 * section name and by address. Both ways of opening end in one parse, which checks the header and
 * keeps bounded views of the section headers, section names, symbols and symbol names. Later
 * queries work from those views, so what they return points into the image's bytes and must not
 * outlive them. Whether the bytes are mapped is recorded once, and that flag decides if paging
 * advice, the on-disk check and unmapping apply.
 */
#include "base/ElfImage.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace norvex {

namespace {

// A struct of the file at an offset, when the whole struct lies inside it.
template <class T>
bool readAt(std::span<const uint8_t> a, uint64_t uOffset, T& t) {
    // The offset is tested first so that the subtraction cannot wrap, as uOffset + sizeof(T) could
    // for a huge offset. With 100 bytes, offset 90 and a 64-byte T, 10 < 64 refuses the read.
    if (uOffset > a.size() || a.size() - uOffset < sizeof(T)) return false;
    // Copied rather than cast, since an offset taken from the file need not be aligned for T.
    std::memcpy(&t, a.data() + uOffset, sizeof(T));
    return true;
}

// A range that does not fit wholly gives an empty span, never a shortened one; callers cannot tell
// it from a range of size zero.
std::span<const uint8_t> sliceOf(std::span<const uint8_t> a, uint64_t uOffset, uint64_t uSize) {
    if (uOffset > a.size() || a.size() - uOffset < uSize) return {};
    return a.subspan(uOffset, uSize);
}

}  // namespace

std::unique_ptr<ElfImage> ElfImage::open(const std::string& sPath) {
    // Never blocking: a FIFO or a device at the module's name is not waited on.
    const int fd = ::open(sPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return nullptr;
    struct stat st {};
    void* p = MAP_FAILED;
    // Checked on the open descriptor, so the answer concerns the very file that gets mapped. An
    // empty file is refused here because mmap rejects a length of zero.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    }
    ::close(fd);
    if (p == MAP_FAILED) return nullptr;
    std::unique_ptr<ElfImage> image(new ElfImage());
    image->m_p = static_cast<const uint8_t*>(p);
    image->m_nSize = static_cast<size_t>(st.st_size);
    // Set before parse(), so that a file refused there is still unmapped by the destructor.
    image->m_bMapped = true;
    image->m_sPath = sPath;
    image->m_fileId = fileIdOf(st);
    if (!image->parse()) return nullptr;
    return image;
}

ElfImage::FileId ElfImage::fileIdOf(const struct stat& st) {
    return FileId{uint64_t(st.st_dev), uint64_t(st.st_ino), uint64_t(st.st_size),
                  int64_t(st.st_mtim.tv_sec), int64_t(st.st_mtim.tv_nsec)};
}

// Asks by path, since the descriptor is closed after mapping: a file renamed over the old one
// shows another inode, and a path that is gone counts as changed.
bool ElfImage::unchangedOnDisk() const {
    if (!m_bMapped) return true;
    struct stat st {};
    return ::stat(m_sPath.c_str(), &st) == 0 && fileIdOf(st) == m_fileId;
}

// m_bMapped stays false, which keeps the destructor and the madvise calls off the caller's memory.
std::unique_ptr<ElfImage> ElfImage::fromBytes(std::span<const uint8_t> aby) {
    std::unique_ptr<ElfImage> image(new ElfImage());
    image->m_p = aby.data();
    image->m_nSize = aby.size();
    if (!image->parse()) return nullptr;
    return image;
}

void ElfImage::releasePages() const {
    // The mapping is read-only, so no page holds changes that dropping it could lose.
    if (m_bMapped) ::madvise(const_cast<uint8_t*>(m_p), m_nSize, MADV_DONTNEED);
}

void ElfImage::prefetch(std::span<const uint8_t> aPart) const {
#ifdef MADV_POPULATE_READ
    if (!m_bMapped || aPart.empty() || aPart.data() < m_p ||
        aPart.data() + aPart.size() > m_p + m_nSize) {
        return;
    }
    const auto uPage = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    // madvise wants a page-aligned start: with 4096-byte pages, 0x5010 becomes 0x5000. The mapping
    // itself starts on a page boundary, so rounding down never leaves it.
    const uintptr_t uStart = reinterpret_cast<uintptr_t>(aPart.data()) & ~(uPage - 1);
    const uintptr_t uEnd = reinterpret_cast<uintptr_t>(aPart.data()) + aPart.size();
    // An older system refuses the advice: the pages then come one fault at a time.
    (void)::madvise(reinterpret_cast<void*>(uStart), uEnd - uStart, MADV_POPULATE_READ);
#else
    (void)aPart;
#endif
}

ElfImage::~ElfImage() {
    if (m_bMapped) ::munmap(const_cast<uint8_t*>(m_p), m_nSize);
}

bool ElfImage::parse() {
    const std::span<const uint8_t> file(m_p, m_nSize);
    Elf64_Ehdr eh{};
    if (!readAt(file, 0, eh)) return false;
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_shentsize < sizeof(Elf64_Shdr)) {
        return false;
    }
    // The file's own entry size is the stride through the table; it may exceed Elf64_Shdr, whose
    // fields are then read from the front of each entry.
    m_nSectionSize = eh.e_shentsize;
    // Both factors are 16-bit, so the 64-bit product cannot overflow. A count of zero gives an
    // empty table, and the file is refused.
    m_aSections = sliceOf(file, eh.e_shoff, uint64_t(eh.e_shnum) * eh.e_shentsize);
    if (m_aSections.empty()) return false;
    Elf64_Shdr names{};
    if (eh.e_shstrndx >= eh.e_shnum ||
        !readAt(m_aSections, uint64_t(eh.e_shstrndx) * m_nSectionSize, names)) {
        return false;
    }
    m_aSectionNames = sliceOf(file, names.sh_offset, names.sh_size);
    // The full symbol table when there is one, else the dynamic one.
    for (const uint32_t uType : {uint32_t(SHT_SYMTAB), uint32_t(SHT_DYNSYM)}) {
        for (size_t i = 0; i < eh.e_shnum; ++i) {
            Elf64_Shdr sh{};
            if (!readAt(m_aSections, i * m_nSectionSize, sh) || sh.sh_type != uType) continue;
            Elf64_Shdr strs{};
            // A symbol table's sh_link is the index of the section holding its names.
            if (sh.sh_link >= eh.e_shnum ||
                !readAt(m_aSections, uint64_t(sh.sh_link) * m_nSectionSize, strs)) {
                continue;
            }
            m_aSymbols = sliceOf(file, sh.sh_offset, sh.sh_size);
            m_aSymbolNames = sliceOf(file, strs.sh_offset, strs.sh_size);
            break;
        }
        // A full table that is empty or reaches outside the file leaves m_aSymbols empty, so the
        // dynamic one is tried next. Having neither is no failure: sections can still be looked
        // up.
        if (!m_aSymbols.empty()) break;
    }
    return true;
}

ElfImage::Section ElfImage::section(std::string_view sName) const {
    const std::span<const uint8_t> file(m_p, m_nSize);
    for (size_t off = 0; off + m_nSectionSize <= m_aSections.size(); off += m_nSectionSize) {
        Elf64_Shdr sh{};
        if (!readAt(m_aSections, off, sh) || sh.sh_name >= m_aSectionNames.size()) continue;
        const char* pc = reinterpret_cast<const char*>(m_aSectionNames.data()) + sh.sh_name;
        // Bounded, because the last name in the table may lack its terminator.
        const size_t n = strnlen(pc, m_aSectionNames.size() - sh.sh_name);
        if (std::string_view(pc, n) != sName) continue;
        Section s;
        s.bFound = true;
        s.bCompressed = (sh.sh_flags & SHF_COMPRESSED) != 0;
        // A NOBITS section occupies no bytes in the file, so it is reported as found with empty
        // data.
        if (sh.sh_type != SHT_NOBITS) s.data = sliceOf(file, sh.sh_offset, sh.sh_size);
        return s;
    }
    return {};
}

void ElfImage::symbolsAt(std::span<const uint64_t> aAddresses,
                         std::span<const char*> apcNames) const {
    // The addresses in order, so that a symbol finds those in its extent by
    // a binary search; each takes the first symbol of the table that holds it.
    std::vector<size_t> order(aAddresses.size());
    for (size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
        apcNames[i] = nullptr;
    }
    // Indexes are sorted, not the addresses, so each name lands in its caller's slot: {0x30, 0x10}
    // gives the order {1, 0}.
    std::ranges::sort(order, {}, [&](size_t i) { return aAddresses[i]; });
    size_t nLeft = order.size();
    if (nLeft == 0) return;
    prefetch(m_aSymbols);
    const uint64_t uLowest = aAddresses[order.front()], uHighest = aAddresses[order.back()];
    for (size_t off = 0; nLeft > 0 && off + sizeof(Elf64_Sym) <= m_aSymbols.size();
         off += sizeof(Elf64_Sym)) {
        Elf64_Sym sym{};
        std::memcpy(&sym, m_aSymbols.data() + off, sizeof sym);
        // Most symbols lie outside the addresses' span: passed over at once.
        if (sym.st_value > uHighest ||
            (sym.st_value < uLowest && uLowest - sym.st_value >= sym.st_size)) {
            continue;
        }
        const unsigned uType = ELF64_ST_TYPE(sym.st_info);
        if ((uType != STT_FUNC && uType != STT_OBJECT) || sym.st_shndx == SHN_UNDEF) continue;
        auto it = std::ranges::lower_bound(order, sym.st_value, {},
                                           [&](size_t i) { return aAddresses[i]; });
        // lower_bound gives the first address not below the symbol's start, so the difference
        // cannot wrap. A symbol of size zero holds no address.
        if (it == order.end() || aAddresses[*it] - sym.st_value >= sym.st_size) continue;
        if (sym.st_name >= m_aSymbolNames.size()) continue;
        const char* pc = reinterpret_cast<const char*>(m_aSymbolNames.data()) + sym.st_name;
        // Callers get a bare pointer into the table, so the name must end within it.
        if (strnlen(pc, m_aSymbolNames.size() - sym.st_name) == m_aSymbolNames.size() - sym.st_name)
            continue;  // not terminated inside the table
        for (; it != order.end() && aAddresses[*it] - sym.st_value < sym.st_size; ++it) {
            // An earlier symbol keeps its claim where extents overlap. Counting only newly filled
            // slots lets the scan stop once every address, duplicates included, has a name.
            if (!apcNames[*it]) {
                apcNames[*it] = pc;
                --nLeft;
            }
        }
    }
}

}  // namespace norvex
