// The file of a loaded module (a shared library or the program), mapped
// read-only: its sections by name and its symbol table. Only the pages that
// are read cost memory, so looking up a few addresses stays cheap however big
// the file is. Every read is bounded by the file's size; a file that is not a
// little-endian 64-bit ELF file opens as nothing. The file is outside input:
// it is opened without blocking and only when it is a regular file, and a
// reader asks whether it is still the file that was mapped before reading
// the mapping again (one cut short on disk would fault on its lost pages).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

struct stat;

namespace norvex {

class ElfImage {
  public:
    // Null when the file cannot be opened, is not a regular file, or is not
    // an ELF file this reader knows.
    static std::unique_ptr<ElfImage> open(const std::string& sPath);
    // Whether the file at the path is still the one mapped, as it was: the
    // same file, size and modification time. Always true for an image read
    // from memory.
    bool unchangedOnDisk() const;
    // The same for a file's bytes already in memory, which must outlive the
    // image (the fuzz target's road to the reader).
    static std::unique_ptr<ElfImage> fromBytes(std::span<const uint8_t> aby);
    ~ElfImage();
    ElfImage(const ElfImage&) = delete;
    ElfImage& operator=(const ElfImage&) = delete;

    struct Section {
        std::span<const uint8_t> data;
        bool bCompressed = false;  // SHF_COMPRESSED: the bytes are not the section's content
        bool bFound = false;
    };
    // The section of that name; not found when there is none.
    Section section(std::string_view sName) const;

    // The names of the function or object symbols whose extents hold the
    // addresses (as the file records them, before relocation), in one pass
    // over the table: apcNames[i] for aAddresses[i] (the spans of one size),
    // null where none does. The symbol table is used, or the dynamic one when
    // the file has none.
    void symbolsAt(std::span<const uint64_t> aAddresses, std::span<const char*> apcNames) const;

    // Maps the file's pages under a part of it (bytes of this image) in one
    // call, before a reader goes through all of it: far cheaper than a page
    // fault for each of them where the system caches the file in small
    // pages. Nothing for an image read from memory, or where the system
    // cannot do it.
    void prefetch(std::span<const uint8_t> aPart) const;

    // Lets the system take back the mapped pages read so far (a mapped
    // file's pages count in the process's resident memory, a 2 MB block at a
    // time where the system maps huge pages); what lies in the file and
    // every pointer into it stay good: a later read maps the page again.
    void releasePages() const;

  private:
    ElfImage() = default;
    bool parse();

    const uint8_t* m_p = nullptr;
    size_t m_nSize = 0;
    bool m_bMapped = false;  // unmapped with the image
    std::string m_sPath;     // of a mapped file
    struct FileId {
        uint64_t uDevice = 0, uInode = 0, uSize = 0;
        int64_t nModifiedSeconds = 0, nModifiedNanoseconds = 0;
        bool operator==(const FileId&) const = default;
    } m_fileId;
    static FileId fileIdOf(const struct stat& st);
    std::span<const uint8_t> m_aSections;  // the section header table
    size_t m_nSectionSize = 0;
    std::span<const uint8_t> m_aSectionNames;
    std::span<const uint8_t> m_aSymbols;
    std::span<const uint8_t> m_aSymbolNames;
};

}  // namespace norvex
