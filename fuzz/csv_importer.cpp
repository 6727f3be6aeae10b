// CSV input files come from anywhere: reading one must end with records, parse
// errors or a read error, never a read past a line, a hang or unbounded
// memory. The first bytes choose the separator, the quote, the block size,
// the budget and whether ParaLoad reads; the rest is the file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "bulk/csv/FileImporterCSV.h"

namespace {

const char* const SEPARATORS[] = {",", ";", "\t", "\xC2\xA7", "|"};
const char* const QUOTES[] = {"\"", "'", "\xC2\xA7", "\xE2\x80\x9C", "q"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const uint8_t b0 = data[0], b1 = data[1], b2 = data[2];
    std::string sSep = SEPARATORS[b0 % 5];
    std::string sQuote = QUOTES[(b0 / 5) % 5];
    if (sSep == sQuote) return 0;
    const size_t nBlock = size_t(1) + b1 % 64;
    const uint32_t nMaxSize = b2 & 0x80 ? 0 : uint32_t(b2 % 64);
    const bool bParaloading = (b0 & 0x80) != 0;

    const int fd = ::memfd_create("csv", MFD_CLOEXEC);
    if (fd < 0) return 0;
    size_t nDone = 3;
    while (nDone < size) {
        const ssize_t n = ::write(fd, data + nDone, size - nDone);
        if (n <= 0) break;
        nDone += size_t(n);
    }
    ::lseek(fd, 0, SEEK_SET);
    norvex::bulk::fileImporterCSV imp("fuzz.csv", fd, int64_t(size - 3), sSep, sQuote,
                                      norvex::bulk::csvReadLimits{nBlock, 4096});
    // Every segment holds a record or ends the file: at most one per byte.
    for (size_t i = 0; i < size + 2; ++i) {
        norvex::batchSegment seg = imp.getBatchSegment(nMaxSize, bParaloading);
        for (const norvex::HostRow& r : seg.aaBatchRecords) {
            for (const norvex::HostValue& v : r) (void)v.value().m_abyValue.str();
        }
        if (seg.err && !seg.bParseError) break;
        if (seg.err && bParaloading) break;
        if (seg.aaBatchRecords.empty() && !seg.err && i > 0) break;
    }
    (void)imp.close();
    return 0;
}
