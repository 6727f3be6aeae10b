// Feeds the same bytes to the readers of the server's requests for client
// data: as an Elicit Data and an Elicit File parcel, and, split at the first
// zero byte, as a request text and a file name that it may or may not name
// as a client file.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "session/request/ElicitedData.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const norvex::ByteView aby(data, size);
    (void)norvex::parseElicitDataParcel(aby);
    (void)norvex::parseElicitFileParcel(aby);
    const std::string_view s(reinterpret_cast<const char*>(data), size);
    const size_t u = s.find('\0');
    if (u != std::string_view::npos) {
        (void)norvex::externalNameClientFiles(s.substr(0, u));
        (void)norvex::namedClientFile(s.substr(0, u), std::string(s.substr(u + 1)));
    }
    return 0;
}
