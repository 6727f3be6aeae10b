#include "bulk/csv/FileImporterCSV.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "bulk/csv/CsvCommon.h"
#include "session/values/NorvexValue.h"

namespace norvex::bulk {

namespace {

// A segment never holds more records than one batch request takes; counted
// over the whole file with the header as record 0.
constexpr int64_t SEGMENT_RECORDS = 16383;

// What spreadsheet programs write before the first record of a UTF-8 file:
// not part of its first field.
constexpr std::string_view UTF8_BYTE_ORDER_MARK = "\xEF\xBB\xBF";

HostValue nullField() { return HostValue(newNorvexBoundNull(T_VARCHAR, 0, 0, 0, 0)); }

}  // namespace

// Bytes of the system allocator: grown with realloc, which moves a large
// block's pages rather than copying them, so the longest record is held
// once while it grows.
class fileImporterCSV::block {
  public:
    block() = default;
    ~block() { std::free(m_p); }
    block(const block&) = delete;
    block& operator=(const block&) = delete;

    uint8_t* data() { return m_p; }
    const uint8_t* data() const { return m_p; }
    // Room for n bytes, the first ones kept; false when none is left.
    bool reserve(size_t n) {
        if (n <= m_nCapacity) return true;
        void* p = std::realloc(m_p, n);
        if (p == nullptr) return false;
        m_p = static_cast<uint8_t*>(p);
        m_nCapacity = n;
        return true;
    }

  private:
    uint8_t* m_p = nullptr;
    size_t m_nCapacity = 0;
};

fileImporterCSV::fileImporterCSV(std::string sFileName, int fd, int64_t nFileSize,
                                 const std::string& sFieldSeparator, const std::string& sFieldQuote,
                                 csvReadLimits limits)
    : m_sFileName(std::move(sFileName)), m_fd(fd), m_nFileSize(nFileSize), m_limits(limits) {
    std::tie(m_sFieldSeparator, m_rFieldSeparator) = firstCharacter(sFieldSeparator);
    std::tie(m_sFieldQuote, m_rFieldQuote) = firstCharacter(sFieldQuote);
    m_limits.nBlockSize = std::max<size_t>(m_limits.nBlockSize, 1);
    m_pBlock = std::make_shared<block>();
}

fileImporterCSV::~fileImporterCSV() {
    if (m_fd >= 0) ::close(m_fd);
}

Error fileImporterCSV::close() {
    if (m_fd < 0) return osError("close", m_sFileName, EINVAL);
    const int rc = ::close(m_fd);
    m_fd = -1;
    return rc == 0 ? Error() : osError("close", m_sFileName, errno);
}

std::string fileImporterCSV::String() const {
    return Sprintf(
        "fileImporterCSV: {%v %v %v %v} m_rFieldSeparator=%v m_rFieldQuote=%v "
        "m_nSegmentNumber=%v m_RecNumber=%v m_nErrorCount=%v m_errChain=%v",
        m_sFileName, m_fd, m_nFileSize, m_bParaloading, m_rFieldSeparator, m_rFieldQuote,
        m_nSegmentNumber, m_nRecordNumber, m_nErrorCount, m_errChain);
}

// ---- Reading ----

bool fileImporterCSV::fillBlock() {
    const size_t nKeep = m_nBlockLen - m_nLineStart;
    if (nKeep > m_limits.nMaxRecordBytes) return recordTooLong();
    if (m_fd < 0) {
        m_errRead = osError("read", m_sFileName, EBADF);
        return false;
    }
    // A block, or as much again as the record holds, so that a long record
    // is read in few steps; never more than one byte past its bound.
    const size_t nRoom = m_limits.nMaxRecordBytes - nKeep;
    const size_t nRead =
        std::min(std::max(m_limits.nBlockSize, nKeep), nRoom == SIZE_MAX ? nRoom : nRoom + 1);
    const uint8_t* pKeep = m_pBlock->data() + m_nLineStart;
    if (m_pBlock.use_count() == 1) {
        // No value shares the block: the record moves to its front, and the
        // block grows in place.
        if (nKeep > 0 && m_nLineStart > 0) std::memmove(m_pBlock->data(), pKeep, nKeep);
        if (!m_pBlock->reserve(nKeep + nRead)) {
            m_errRead = osError("read", m_sFileName, ENOMEM);
            return false;
        }
    } else {
        // Values handed out still share the old block: the record's bytes
        // move to a new one.
        auto pNew = std::make_shared<block>();
        if (!pNew->reserve(nKeep + nRead)) {
            m_errRead = osError("read", m_sFileName, ENOMEM);
            return false;
        }
        if (nKeep > 0) std::memcpy(pNew->data(), pKeep, nKeep);
        m_pBlock = std::move(pNew);
    }
    m_nPos -= m_nLineStart;
    m_nLineStart = 0;
    m_nBlockLen = nKeep;
    ssize_t n;
    do {
        n = ::read(m_fd, m_pBlock->data() + nKeep, nRead);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        m_errRead = osError("read", m_sFileName, errno);
        return false;
    }
    m_nBlockLen = nKeep + size_t(n);
    if (n == 0) m_bFileEnd = true;
    return true;
}

bool fileImporterCSV::recordTooLong() {
    m_errRead = Error::fromText(Sprintf("record at line %v of file %v is longer than %v bytes",
                                        m_nRecordFirstLine, m_sFileName, m_limits.nMaxRecordBytes));
    return false;
}

bool fileImporterCSV::readLine(bool bAppend) {
    if (!bAppend) {
        m_nLineStart = m_nPos;
        m_nRecordFirstLine = m_nLineNumber + 1;
    }
    const size_t nBefore = lineLen();
    size_t nSearch = m_nPos - m_nLineStart;  // relative: stays valid across fills
    for (;;) {
        const uint8_t* p = m_pBlock->data() + m_nLineStart;
        const size_t nAvail = m_nBlockLen - m_nLineStart;
        const void* pLF =
            nAvail > nSearch ? std::memchr(p + nSearch, '\n', nAvail - nSearch) : nullptr;
        if (pLF) {
            m_nPos = m_nLineStart + size_t(static_cast<const uint8_t*>(pLF) - p) + 1;
            break;
        }
        nSearch = nAvail;
        if (m_bFileEnd) {
            m_nPos = m_nBlockLen;
            break;
        }
        if (!fillBlock()) return false;
    }
    if (lineLen() == nBefore) return false;  // the end of the file
    if (lineLen() > m_limits.nMaxRecordBytes) return recordTooLong();
    ++m_nLineNumber;
    return true;
}

const uint8_t* fileImporterCSV::line() const { return m_pBlock->data() + m_nLineStart; }

size_t fileImporterCSV::contentEnd() const {
    size_t n = lineLen();
    if (!lineHasLF()) return n;
    --n;
    while (n > 0 && line()[n - 1] == '\r') --n;
    return n;
}

size_t fileImporterCSV::find(size_t nFrom, size_t nTo, const std::string& s) const {
    if (nFrom >= nTo) return nTo;
    const uint8_t* p = line();
    if (s.size() == 1) {
        const void* q = std::memchr(p + nFrom, static_cast<unsigned char>(s[0]), nTo - nFrom);
        return q ? size_t(static_cast<const uint8_t*>(q) - p) : nTo;
    }
    const void* q = ::memmem(p + nFrom, nTo - nFrom, s.data(), s.size());
    return q ? size_t(static_cast<const uint8_t*>(q) - p) : nTo;
}

bool fileImporterCSV::startsWith(size_t nAt, size_t nTo, std::string_view s) const {
    return nAt + s.size() <= nTo && std::memcmp(line() + nAt, s.data(), s.size()) == 0;
}

HostValue fileImporterCSV::sliceValue(size_t nStart, size_t nEnd) const {
    return HostValue(
        NorvexValue(T_VARCHAR, SharedBytes::view(m_pBlock, line() + nStart, nEnd - nStart)));
}

void fileImporterCSV::countField(size_t nLen) {
    // Long fields travel as deferred LOBs: in a request only their token.
    const size_t n = nLen > CSV_DEFERRED_FIELD_THRESHOLD && !m_bParaloading ? 4 : nLen;
    m_nRecordByteCount += uint32_t(n);
}

Error fileImporterCSV::parseError(std::string_view sMessage) {
    ++m_nErrorCount;
    m_bHeaderFailed |= m_nRecordNumber == 0;
    return Error::fromText(
        Sprintf("parse error in record %d; line %d: %s", m_nRecordNumber, m_nLineNumber, sMessage));
}

// ---- Parsing ----

fileImporterCSV::parsedRecord fileImporterCSV::processRecord() {
    parsedRecord r;
    m_nRecordByteCount = 0;
    for (;;) {
        if (!readLine(false)) {
            if (m_errRead) {
                r.status = recordStatus::ReadError;
                r.err = m_errRead;
            }
            return r;  // the end of the file
        }
        if (!lineHasLF() || contentEnd() != 0) break;  // not an empty line
    }
    ++m_nRecordNumber;
    const auto fail = [&](Error err) {
        r.status = recordStatus::ParseError;
        r.aRecord.clear();
        r.err = std::move(err);
        return r;
    };

    size_t p = m_nRecordFirstLine == 1 && startsWith(0, lineLen(), UTF8_BYTE_ORDER_MARK)
                   ? UTF8_BYTE_ORDER_MARK.size()
                   : 0;
    for (bool bRecordEnd = false; !bRecordEnd;) {
        if (!startsWith(p, lineLen(), m_sFieldQuote)) {
            // Unquoted: to the next separator or to the line's terminator.
            const size_t nEnd = contentEnd();
            const size_t nSep = find(p, nEnd, m_sFieldSeparator);
            const size_t nFieldEnd = nSep;
            if (find(p, nFieldEnd, m_sFieldQuote) != nFieldEnd) {
                return fail(parseError(
                    Sprintf("bare quote (%v) in non-quoted-field", boundedText(m_sFieldQuote))));
            }
            if (nFieldEnd == p) {
                r.aRecord.push_back(nullField());
            } else {
                r.aRecord.push_back(sliceValue(p, nFieldEnd));
                countField(nFieldEnd - p);
            }
            if (nSep == nEnd) {
                bRecordEnd = true;
            } else {
                p = nSep + m_sFieldSeparator.size();
            }
            continue;
        }
        // Quoted: pieces between doubled quote characters.
        m_aFieldIndex.clear();
        size_t q = p + m_sFieldQuote.size();
        for (;;) {
            const size_t nLen = lineLen();
            const size_t f = find(q, nLen, m_sFieldQuote);
            if (f == nLen) {
                if (!lineHasLF() || !readLine(true)) {
                    if (m_errRead) {
                        r.status = recordStatus::ReadError;
                        r.aRecord.clear();
                        r.err = m_errRead;
                        return r;
                    }
                    return fail(parseError(
                        Sprintf("extraneous quote (%v) in field", boundedText(m_sFieldQuote))));
                }
                continue;
            }
            const size_t n = f + m_sFieldQuote.size();
            if (startsWith(n, nLen, m_sFieldQuote)) {
                m_aFieldIndex.insert(m_aFieldIndex.end(), {q, n});
                q = n + m_sFieldQuote.size();
                continue;
            }
            if (startsWith(n, nLen, m_sFieldSeparator)) {
                m_aFieldIndex.insert(m_aFieldIndex.end(), {q, f});
                p = n + m_sFieldSeparator.size();
                break;
            }
            const bool bTerminator = lineHasLF() && n == contentEnd();
            if (bTerminator || (n == nLen && !lineHasLF())) {
                if (f > q || m_aFieldIndex.empty())
                    m_aFieldIndex.insert(m_aFieldIndex.end(), {q, f});
                bRecordEnd = true;
                break;
            }
            return fail(
                parseError(Sprintf("extraneous quote (%v) in field", boundedText(m_sFieldQuote))));
        }
        if (m_aFieldIndex.size() == 2) {
            r.aRecord.push_back(sliceValue(m_aFieldIndex[0], m_aFieldIndex[1]));
            countField(m_aFieldIndex[1] - m_aFieldIndex[0]);
        } else {
            std::vector<uint8_t> aby;
            for (size_t i = 0; i < m_aFieldIndex.size(); i += 2)
                aby.insert(aby.end(), line() + m_aFieldIndex[i], line() + m_aFieldIndex[i + 1]);
            countField(aby.size());
            r.aRecord.push_back(HostValue(NorvexValue(T_VARCHAR, SharedBytes(std::move(aby)))));
        }
        // A separator as the last byte of the file opens one more field.
        if (!bRecordEnd && p == lineLen() && !lineHasLF()) {
            r.aRecord.push_back(nullField());
            bRecordEnd = true;
        }
    }

    const int64_t nFields = int64_t(r.aRecord.size());
    if (m_nFieldsPerRecord == 0) {
        m_nFieldsPerRecord = nFields;
    } else if (nFields != m_nFieldsPerRecord) {
        return fail(parseError(
            Sprintf("wrong number of fields in record, expected value is %v actual value is %v",
                    m_nFieldsPerRecord, nFields)));
    }
    r.status = recordStatus::Record;
    r.bEndOfFile = !lineHasLF();
    return r;
}

batchSegment fileImporterCSV::getBatchSegment(uint32_t nMaxSize, bool bParaloading) {
    batchSegment seg;
    m_nErrorCount = 0;
    m_bHeaderFailed = false;
    ++m_nSegmentNumber;
    m_bParaloading = bParaloading;
    // 64 bits, so that a sum near the budget cannot wrap below it.
    uint64_t uTotal = 0;
    if (m_aoLastRecord) {
        ++m_nRecordNumber;
        uTotal = m_nRecordByteCount;
        seg.aaBatchRecords.push_back(std::move(*m_aoLastRecord));
        m_aoLastRecord.reset();
    }
    const auto finish = [&](bool bAtEnd) {
        seg.nLastRecordProcessed = m_nRecordNumber;
        if (m_errChain) {
            seg.bParseError = true;
            seg.nFailedRecords = m_nErrorCount - (m_bHeaderFailed ? 1 : 0);
            seg.err = Error::fromText(Sprintf("\n%v parser errors:\n", m_nErrorCount) +
                                      m_errChain.text());
            m_errChain = Error();
        } else if (bAtEnd && m_nSegmentNumber == 1 && seg.aaBatchRecords.empty()) {
            seg.err = Error::fromText(Sprintf("the file %v contains no records", m_sFileName));
        }
        return std::move(seg);
    };
    for (;;) {
        parsedRecord r = processRecord();
        switch (r.status) {
            case recordStatus::ReadError:
                m_errChain = Error();
                seg.err = r.err;
                return seg;
            case recordStatus::ParseError:
                if (m_bParaloading) {
                    m_errChain = Error();
                    seg.bParseError = true;
                    seg.nFailedRecords = m_bHeaderFailed ? 0 : 1;
                    seg.err = r.err;
                    return seg;
                }
                m_errChain = concatErrors(m_errChain, "Followed by ", r.err);
                continue;
            case recordStatus::EndOfFile:
                return finish(true);
            case recordStatus::Record:
                break;
        }
        // The header's bytes count toward the first segment; the header
        // itself is never handed out nor held back.
        if (m_nRecordNumber == 0) {
            uTotal += m_nRecordByteCount;
            if (r.bEndOfFile) return finish(true);
            continue;
        }
        if ((nMaxSize != 0 && uTotal + m_nRecordByteCount > nMaxSize) ||
            m_nRecordNumber % SEGMENT_RECORDS == SEGMENT_RECORDS - 1) {
            m_aoLastRecord = std::move(r.aRecord);
            --m_nRecordNumber;
            return finish(false);
        }
        seg.aaBatchRecords.push_back(std::move(r.aRecord));
        uTotal += m_nRecordByteCount;
        if (r.bEndOfFile) return finish(true);
    }
}

Result<std::shared_ptr<fileImporter>> newFileImporter(const std::string& sFileName,
                                                      int64_t nFileType,
                                                      const std::string& sFieldSeparator,
                                                      const std::string& sFieldQuote,
                                                      csvReadLimits limits) {
    const int fd = ::open(sFileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return osError("open", sFileName, errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int nErr = errno;
        ::close(fd);
        return osError("stat", sFileName, nErr);
    }
    if (nFileType != CSV_FILE_TYPE) {
        ::close(fd);
        return Error::fromText(
            Sprintf("file %v cannot be read: unknown file type %v", sFileName, nFileType));
    }
    return std::shared_ptr<fileImporter>(std::make_shared<fileImporterCSV>(
        sFileName, fd, int64_t(st.st_size), sFieldSeparator, sFieldQuote, limits));
}

}  // namespace norvex::bulk
