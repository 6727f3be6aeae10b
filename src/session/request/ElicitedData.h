// Rules of the server's requests for client data that need no connection:
// which client files a request may hand over, and the size of the chunks.
#pragma once

#include <cstdint>
#include <string_view>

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

}  // namespace norvex
