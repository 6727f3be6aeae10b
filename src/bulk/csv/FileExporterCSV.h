// The CSV file exporter: writes records of host values into a CSV file.
//
// Each record is one line ended by LF; fields are separated by the separator
// character. NULL is an empty field and the empty text two quote characters,
// so the importer reads them back apart. A text holding the quote
// character, the separator, CR or LF is quoted, each quote character inside
// doubled. Doubles are written in the shortest scientific form that reads
// back to the same double ("1e+00", "+Inf", "NaN"); integers in decimal;
// bytes as lower-case hexadecimal digits, two per byte; a typed value as its
// text form.
//
// Every value's text goes straight into the write buffer. The first failing
// write is kept: nothing is written after it, and exportRecord and close
// return it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/ErrorUtil.h"
#include "session/BulkInterfaces.h"

namespace norvex::bulk {

class fileExporterCSV final : public fileExporter {
  public:
    static constexpr size_t WRITE_BUFFER_SIZE = 10240;

    // Takes over the open file descriptor; sFieldSeparator and sFieldQuote
    // are one character each (checked by the callers), of which the first is
    // used.
    fileExporterCSV(std::string sExportFilePath, int fd, const std::string& sFieldSeparator,
                    const std::string& sFieldQuote);
    ~fileExporterCSV() override;

    fileExporterCSV(const fileExporterCSV&) = delete;
    fileExporterCSV& operator=(const fileExporterCSV&) = delete;

    Error close() override;
    Error exportRecord(const std::vector<HostValue>& aRecord, int64_t nRow,
                       bool bParaExporting) override;

    // Writes one text by the quoting rule (bOuterQuotes quotes it always).
    void writeField(std::string_view sCol, bool bOuterQuotes);

    // "fileExporterCSV: %v m_rFieldSeparator=%v m_rFieldQuote=%v m_RecNumber=%v"
    std::string String() const;

  private:
    void writeValue(const HostValue& v);
    void writeDouble(double d);
    void writeBytes(std::span<const uint8_t> aby);
    void put(std::string_view s);
    void putChar(char c);
    Error flush();

    std::string m_sExportFilePath;
    int m_fd = -1;
    std::string m_sFieldSeparator;  // the first character's UTF-8 bytes
    std::string m_sFieldQuote;
    int32_t m_rFieldSeparator = 0;
    int32_t m_rFieldQuote = 0;
    int64_t m_nRecordNumber = -1;
    std::unique_ptr<char[]> m_pBuffer;
    size_t m_nBuffered = 0;
    Error m_errWrite;  // the first write error; nothing is written after it
};

// Creates or truncates the file (mode 0666 before the process's umask): the
// operating system's error, unchanged, when it cannot be opened; an error
// naming the kind for a kind other than CSV_FILE_TYPE (the file is closed
// again).
Result<std::shared_ptr<fileExporter>> newFileExporter(const std::string& sFilePath,
                                                      int64_t nFileType,
                                                      const std::string& sFieldSeparator,
                                                      const std::string& sFieldQuote);

}  // namespace norvex::bulk
