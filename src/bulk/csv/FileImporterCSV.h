// The CSV file importer: reads the input file of NORVEX_READ_CSV and hands
// its records out in batch segments.
//
// The dialect is the one the exporter writes. Lines end at LF, a run of CRs
// before it belongs to the terminator, and empty lines between records are
// skipped. The first record is the header: it fixes the number of fields of
// every later record and is never handed out. A field is unquoted (NULL when
// empty; it may not hold the quote character) or quoted (two quote
// characters stand for one; separators, CR and LF are data; two quote
// characters alone are the empty text).
//
// The file is read a block at a time and never held whole: a record's bytes
// lie in one block, and its fields are slices of that block, shared with the
// values handed out, so a block lives as long as a value cut from it. A
// record never grows beyond its stated bound: no more than one byte past it
// is read, and a block that no value shares grows in place, so a long
// record is held once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ErrorUtil.h"
#include "session/BulkInterfaces.h"

namespace norvex::bulk {

// Bounds of the importer's reading; tests make them small.
struct csvReadLimits {
    // Bytes asked of the file per read; a block grows past it only for a
    // record that does not fit.
    size_t nBlockSize = 64 * 1024;
    // The longest record (all its physical lines) that is read; a longer
    // one ends the reading with an error.
    size_t nMaxRecordBytes = size_t(256) << 20;
};

// A field longer than this travels as a deferred CLOB and counts 4 bytes
// toward a segment of the request code (its full length under ParaLoad).
inline constexpr size_t CSV_DEFERRED_FIELD_THRESHOLD = 32000;

class fileImporterCSV final : public fileImporter {
  public:
    // Takes over the open file descriptor; sFieldSeparator and sFieldQuote
    // are one character each (checked by the callers), of which the first is
    // used.
    fileImporterCSV(std::string sFileName, int fd, int64_t nFileSize,
                    const std::string& sFieldSeparator, const std::string& sFieldQuote,
                    csvReadLimits limits = {});
    ~fileImporterCSV() override;

    fileImporterCSV(const fileImporterCSV&) = delete;
    fileImporterCSV& operator=(const fileImporterCSV&) = delete;

    Error close() override;
    batchSegment getBatchSegment(uint32_t nMaxSize, bool bParaloading) override;
    std::string getFileName() override { return m_sFileName; }

    // "fileImporterCSV: %v m_rFieldSeparator=%v m_rFieldQuote=%v
    // m_nSegmentNumber=%v m_RecNumber=%v m_nErrorCount=%v m_errChain=%v"
    std::string String() const;

  private:
    enum class recordStatus { Record, ParseError, ReadError, EndOfFile };
    struct parsedRecord {
        recordStatus status = recordStatus::EndOfFile;
        HostRow aRecord;
        bool bEndOfFile = false;  // the record ended at the end of the file
        Error err;
    };

    parsedRecord processRecord();
    // Reads the next physical line, LF included, behind the current ones
    // (bAppend) or as the only one. False at the end of the file with
    // nothing read, or on a read error (m_errRead).
    bool readLine(bool bAppend);
    // Makes room for more bytes of the current record, then reads the file
    // once: the record's bytes read so far move to the front of the block
    // when no value shares it, else to a new one.
    bool fillBlock();
    // Sets m_errRead to the error of a record past its bound; false.
    bool recordTooLong();
    Error parseError(std::string_view sMessage);
    // Offsets below count from the start of the current line(s).
    const uint8_t* line() const;
    size_t lineLen() const { return m_nPos - m_nLineStart; }
    bool lineHasLF() const { return lineLen() > 0 && line()[lineLen() - 1] == '\n'; }
    // Where the terminator (CRs, then LF) of the current line(s) begins; the
    // end when there is no LF.
    size_t contentEnd() const;
    // The first occurrence of s in [nFrom, nTo), or nTo.
    size_t find(size_t nFrom, size_t nTo, const std::string& s) const;
    bool startsWith(size_t nAt, size_t nTo, std::string_view s) const;
    // A present VARCHAR sharing the bytes [nStart, nEnd).
    HostValue sliceValue(size_t nStart, size_t nEnd) const;
    // Adds a field's share to m_nRecordByteCount.
    void countField(size_t nLen);

    std::string m_sFileName;
    int m_fd = -1;
    int64_t m_nFileSize = 0;
    bool m_bParaloading = false;
    std::string m_sFieldSeparator;  // the first character's UTF-8 bytes
    std::string m_sFieldQuote;
    int32_t m_rFieldSeparator = 0;
    int32_t m_rFieldQuote = 0;
    csvReadLimits m_limits;

    Error m_errChain;
    int64_t m_nErrorCount = 0;
    bool m_bHeaderFailed = false;  // in the current segment
    int64_t m_nLineNumber = 0;
    int64_t m_nRecordFirstLine = 0;  // the line where the current record began
    int64_t m_nRecordNumber = -1;
    int64_t m_nSegmentNumber = 0;
    int64_t m_nFieldsPerRecord = 0;
    uint32_t m_nRecordByteCount = 0;
    std::optional<HostRow> m_aoLastRecord;  // held back for the next segment

    // The block: bytes [0, m_nBlockLen) read from the file, the current
    // line(s) [m_nLineStart, m_nPos), unread bytes [m_nPos, m_nBlockLen).
    class block;
    std::shared_ptr<block> m_pBlock;
    size_t m_nBlockLen = 0;
    size_t m_nLineStart = 0;
    size_t m_nPos = 0;
    bool m_bFileEnd = false;  // the file has no more bytes
    Error m_errRead;
    // Start and end offsets of the pieces of the current quoted field.
    std::vector<size_t> m_aFieldIndex;
};

// Opens an input file: the operating system's error, unchanged, when it
// cannot be opened or inspected; an error naming the kind for a kind other
// than CSV_FILE_TYPE (the file is closed again).
Result<std::shared_ptr<fileImporter>> newFileImporter(const std::string& sFileName,
                                                      int64_t nFileType,
                                                      const std::string& sFieldSeparator,
                                                      const std::string& sFieldQuote,
                                                      csvReadLimits limits = {});

}  // namespace norvex::bulk
