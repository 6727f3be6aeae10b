/*
 * Writes rows as CSV text through a fixed-size buffer to a file descriptor. exportRecord passes
 * each value to writeValue, which turns it into text by kind and hands it to writeField for
 * quoting; put and putChar fill the buffer, and flush empties it. The first write error is kept in
 * m_errWrite and stops all later output, so the field writers need not return errors. close() must
 * be called at the end, as it writes what is still buffered and reports the last error.
 */
#include "bulk/csv/FileExporterCSV.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/Util.h"
#include "bulk/csv/CsvCommon.h"
#include "session/values/NorvexValue.h"

namespace norvex::bulk {

// The exporter owns fd from here on. Only the first character of the separator and of the quote is
// used: a separator "||" acts as "|".
fileExporterCSV::fileExporterCSV(std::string sExportFilePath, int fd,
                                 const std::string& sFieldSeparator, const std::string& sFieldQuote)
    : m_sExportFilePath(std::move(sExportFilePath)),
      m_fd(fd),
      m_pBuffer(new char[WRITE_BUFFER_SIZE]) {
    std::tie(m_sFieldSeparator, m_rFieldSeparator) = firstCharacter(sFieldSeparator);
    std::tie(m_sFieldQuote, m_rFieldQuote) = firstCharacter(sFieldQuote);
}

// Releases the descriptor when close() was not called; bytes still in the buffer are not written
// here.
fileExporterCSV::~fileExporterCSV() {
    if (m_fd >= 0) ::close(m_fd);
}

std::string fileExporterCSV::String() const {
    return Sprintf(
        "fileExporterCSV: {%v %v %v} m_rFieldSeparator=%v m_rFieldQuote=%v m_RecNumber=%v",
        m_sExportFilePath, m_fd, false, m_rFieldSeparator, m_rFieldQuote, m_nRecordNumber);
}

// ---- The write buffer ----

Error fileExporterCSV::flush() {
    // One write may take only part of the buffer, so the loop goes on from nDone. An interrupted
    // call is repeated.
    size_t nDone = 0;
    while (!m_errWrite && nDone < m_nBuffered) {
        const ssize_t n = ::write(m_fd, m_pBuffer.get() + nDone, m_nBuffered - nDone);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            m_errWrite = osError("write", m_sExportFilePath, errno);
        } else if (n == 0) {
            // A write that takes nothing sets no errno and would repeat forever, so it is turned
            // into an I/O error.
            m_errWrite = osError("write", m_sExportFilePath, EIO);
        } else {
            nDone += size_t(n);
        }
    }
    // The buffer is emptied after a failure too: its bytes are given up, and the kept error is
    // returned by each later flush.
    m_nBuffered = 0;
    return m_errWrite;
}

void fileExporterCSV::put(std::string_view s) {
    while (!s.empty() && !m_errWrite) {
        // A full buffer is flushed only when more bytes arrive, so a text longer than the free
        // space is split across several writes.
        if (m_nBuffered == WRITE_BUFFER_SIZE && flush()) return;
        const size_t n = std::min(s.size(), WRITE_BUFFER_SIZE - m_nBuffered);
        std::memcpy(m_pBuffer.get() + m_nBuffered, s.data(), n);
        m_nBuffered += n;
        s.remove_prefix(n);
    }
}

void fileExporterCSV::putChar(char c) {
    if (m_nBuffered == WRITE_BUFFER_SIZE && flush()) return;
    if (!m_errWrite) m_pBuffer[m_nBuffered++] = c;
}

// ---- Fields ----

void fileExporterCSV::writeField(std::string_view sCol, bool bOuterQuotes) {
    // An empty text becomes two quote characters, which keeps it apart from a null, for which
    // writeValue writes nothing.
    if (sCol.empty()) {
        put(m_sFieldQuote);
        put(m_sFieldQuote);
        return;
    }
    // Quotes are needed where the text holds a quote, the separator or a line break, since a
    // reader could not otherwise tell where the field ends.
    const bool bQuote = bOuterQuotes || sCol.find(m_sFieldQuote) != std::string_view::npos ||
                        sCol.find(m_sFieldSeparator) != std::string_view::npos ||
                        sCol.find_first_of("\r\n") != std::string_view::npos;
    if (!bQuote) {
        put(sCol);
        return;
    }
    // Pieces up to and including each quote character, each followed by one
    // more quote character.
    put(m_sFieldQuote);
    // With the quote ", the text a"b goes out as the opening quote, then a", one more ", then b
    // and the closing quote: "a""b".
    while (!sCol.empty()) {
        const size_t n = sCol.find(m_sFieldQuote);
        if (n == std::string_view::npos) {
            put(sCol);
            break;
        }
        put(sCol.substr(0, n + m_sFieldQuote.size()));
        put(m_sFieldQuote);
        sCol.remove_prefix(n + m_sFieldQuote.size());
    }
    put(m_sFieldQuote);
}

void fileExporterCSV::writeDouble(double d) {
    if (std::isnan(d)) return writeField("NaN", false);
    if (std::isinf(d)) return writeField(d > 0 ? "+Inf" : "-Inf", false);
    // The shortest digits that read back to the same double, in scientific
    // form; to_chars writes at least two exponent digits, as wanted.
    char ach[32];
    // For example, 1500 becomes 1.5e+03 and 0.1 becomes 1e-01. The text still goes through
    // writeField, because the separator may be one of its characters.
    const auto r = std::to_chars(ach, ach + sizeof ach, d, std::chars_format::scientific);
    writeField(std::string_view(ach, size_t(r.ptr - ach)), false);
}

void fileExporterCSV::writeBytes(std::span<const uint8_t> aby) {
    static constexpr std::string_view HEX = "0123456789abcdef";
    if (aby.empty()) return writeField({}, false);
    // Hexadecimal digits need quoting only when the separator or the quote
    // is one of them.
    if (m_sFieldSeparator.find_first_of(HEX) != std::string::npos ||
        m_sFieldQuote.find_first_of(HEX) != std::string::npos) {
        return writeField(encodeHexLower(aby), false);
    }
    // Up to 256 bytes are converted at a time, so a long value needs no text copy of its full
    // size.
    char ach[512];
    while (!aby.empty()) {
        const size_t n = std::min(aby.size(), sizeof ach / 2);
        for (size_t i = 0; i < n; ++i) {
            // The high half of the byte comes first: 0x3f gives "3" and then "f".
            ach[2 * i] = HEX[aby[i] >> 4];
            ach[2 * i + 1] = HEX[aby[i] & 15];
        }
        put(std::string_view(ach, 2 * n));
        aby = aby.subspan(n);
    }
}

void fileExporterCSV::writeValue(const HostValue& v) {
    // Room for the longest 64-bit integer, which takes 20 characters with its sign.
    char ach[24];
    const auto integer = [&](int64_t n) {
        const auto r = std::to_chars(ach, ach + sizeof ach, n);
        writeField(std::string_view(ach, size_t(r.ptr - ach)), false);
    };
    switch (v.kind()) {
        case HostKind::Null:
            // With a comma and double quotes, the row 1, null, empty text becomes 1,,"" in the
            // file.
            return;
        case HostKind::String:
            return writeField(v.text(), false);
        case HostKind::Bytes:
            return writeBytes(v.bytes().span());
        case HostKind::RawBytes:
            return writeBytes(v.rawBytes().aby.span());
        case HostKind::Int8:
            return integer(v.int8());
        case HostKind::Int16:
            return integer(v.int16());
        case HostKind::Int32:
            return integer(v.int32());
        case HostKind::Int64:
            return integer(v.int64());
        case HostKind::Double:
            return writeDouble(v.float64());
        case HostKind::NullString:
            // The nullable kinds follow the rule for null: without a valid value the field stays
            // empty and unquoted.
            if (v.nullString().bValid) writeField(v.nullString().v, false);
            return;
        case HostKind::NullInt64:
            if (v.nullInt64().bValid) integer(v.nullInt64().v);
            return;
        case HostKind::NullFloat64:
            if (v.nullFloat64().bValid) writeDouble(v.nullFloat64().v);
            return;
        case HostKind::Value: {
            const NorvexValue& nv = v.value();
            if (!nv.m_bPresent) return;
            // The value's own text bytes are used where it has them, which avoids building a
            // string; other values are written in their String() form.
            if (const SharedBytes* p = nv.textBytes()) return writeField(p->view(), false);
            return writeField(nv.String(), false);
        }
        case HostKind::Batch:
        case HostKind::Uint16List:
        case HostKind::Uint64List:
            return writeField(v.toString(), false);
    }
}

Error fileExporterCSV::exportRecord(const std::vector<HostValue>& aRecord, int64_t, bool) {
    // Stops at the first write error, which may come from bytes of an earlier record, since
    // records share the buffer.
    for (size_t i = 0; i < aRecord.size() && !m_errWrite; ++i) {
        if (i > 0) put(m_sFieldSeparator);
        writeValue(aRecord[i]);
    }
    putChar('\n');
    // No error means that the record was accepted into the buffer, not that it has reached the
    // file; a failure may show at a later record or at close().
    return m_errWrite;
}

Error fileExporterCSV::close() {
    // A second close() ends here with an error and does not touch a descriptor number that may by
    // now belong to another file.
    if (m_fd < 0) return osError("close", m_sExportFilePath, EINVAL);
    const Error errFlush = flush();
    const int rc = ::close(m_fd);
    // Cleared whatever the outcome, so that the destructor does not close the descriptor again.
    m_fd = -1;
    // A write error takes precedence over one from closing, as it tells that rows are missing.
    if (errFlush) return errFlush;
    return rc == 0 ? Error() : osError("close", m_sExportFilePath, errno);
}

Result<std::shared_ptr<fileExporter>> newFileExporter(const std::string& sFilePath,
                                                      int64_t nFileType,
                                                      const std::string& sFieldSeparator,
                                                      const std::string& sFieldQuote) {
    // Creates the file if needed and empties an existing one.
    const int fd = ::open(sFilePath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return osError("open", sFilePath, errno);
    if (nFileType != CSV_FILE_TYPE) {
        ::close(fd);
        return Error::fromText(
            Sprintf("file %v cannot be written: unknown file type %v", sFilePath, nFileType));
    }
    // From here the exporter closes fd; on the error path above no exporter exists yet, so it is
    // closed by hand.
    return std::shared_ptr<fileExporter>(
        std::make_shared<fileExporterCSV>(sFilePath, fd, sFieldSeparator, sFieldQuote));
}

}  // namespace norvex::bulk
