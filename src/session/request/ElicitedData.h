// Rules of the server's requests for client data that need no connection:
// which client files a request hands over, and the size of the chunks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/WireProtocol.h"

namespace norvex {

// The server's messages take this much room besides a chunk's data.
inline constexpr uint32_t ELICIT_CHUNK_OVERHEAD = 100;

// The client files of the request's EXTERNAL NAME clauses: the file of each
// 'CS!name!file', 'CI!name!file' and 'CO!name!file' part, in order. Only
// clauses of the SQL itself count, not text in string literals, quoted names
// or comments.
std::vector<std::string> externalNameClientFiles(std::string_view sRequestText);

// The path to open for a file that the server asks for, when the request
// names it as a client file: by the same name, or by another name of the
// same file (both resolved, symlinks followed and relative names taken
// against the working directory). None when the request does not name it: a
// server must not get a file that the request did not hand over, whether its
// name appears elsewhere in the text or not.
std::optional<std::string> namedClientFile(std::string_view sRequestText,
                                           const std::string& sFileName);

// The chunk size for uLength bytes under the server's limit: the smaller of
// the length and the limit less the overhead; 0 when the limit leaves no
// room for data.
uint64_t elicitChunkSize(uint64_t uLength, uint32_t uServerLimit);

// The LOB token of an Elicit Data parcel (header included): its first 4
// body bytes, big-endian; none when the parcel is broken or shorter.
std::optional<int32_t> parseElicitDataParcel(ByteView abyParcel);

// The fields of an Elicit File parcel (header included): language, file
// type, supplied flag, one byte not read, the name's length and the name.
struct elicitFileRequest {
    uint8_t uLanguage = 0;
    uint8_t uFileType = 0;
    uint8_t uSupplied = 0;
    std::string sFileName;  // the bytes as sent, without conversion
};
// None when the parcel is broken or the name runs past its body.
std::optional<elicitFileRequest> parseElicitFileParcel(ByteView abyParcel);

}  // namespace norvex
