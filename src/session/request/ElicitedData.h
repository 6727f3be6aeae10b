// Rules of the server's requests for client data that need no connection:
// which client files a request may hand over, and the size of the chunks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wire/WireProtocol.h"

namespace norvex {

// The server's messages take this much room besides a chunk's data.
inline constexpr uint32_t ELICIT_CHUNK_OVERHEAD = 100;

// Whether the request text names the file: the name appears in it whole,
// neither run on from nor into other file-name characters. A server asks for
// client files by name, and must not get one that the request did not name
// ("/etc/passwd" is not named by "cat /etc/passwd.bak", nor "b.c" by "a/b.c").
bool requestNamesFile(std::string_view sRequestText, std::string_view sFileName);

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
