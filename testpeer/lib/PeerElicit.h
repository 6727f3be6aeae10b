// The server's side of elicited data: the parcels that ask a client for a
// deferred LOB or a client file, the client files that a request's EXTERNAL
// NAME clause names, and the reading of one chunk of the client's answer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "PeerProtocol.h"

namespace norvex::testpeer {

// Cooked types of bound values that carry only a deferred LOB's token.
inline constexpr uint16_t PEER_T_BLOB_DEFERRED = 404;
inline constexpr uint16_t PEER_T_CLOB_DEFERRED = 420;
inline constexpr uint16_t PEER_T_XML_DEFERRED = 856;
inline constexpr uint16_t PEER_T_JSON_DEFERRED = 888;
bool peerDeferredType(uint16_t uType);

// Elicit Data (150): the token. Elicit File (151): language, file type,
// supplied flag, one byte not used, the name's length and the name.
Bytes elicitDataParcel(int32_t nToken);
Bytes elicitFileParcel(std::string_view sFileName);
// Elicit Data Received (152), empty.
Bytes elicitDataReceivedParcel();

// The client files of the text's EXTERNAL NAME clauses: the file of each
// 'CS!name!file', 'CI!name!file' and 'CO!name!file' part, in order.
std::vector<std::string> externalClientFiles(std::string_view sText);

// One chunk of an Elicit message: a MultipartData parcel (140), whose data
// starts with 8 zero bytes on the first chunk of a LOB, and on the last chunk
// only an empty EndMultipartData parcel (141). Appends the data to abyValue
// and gives its length and whether it was the last; a problem text when the
// message breaks the layout or its data exceeds uMaxData bytes.
struct ElicitChunk {
    size_t nData = 0;
    bool bLast = false;
};
std::string takeElicitChunk(const PeerMessage& m, bool bFirstOfLob, uint64_t uMaxData,
                            Bytes& abyValue, ElicitChunk& chunk);

}  // namespace norvex::testpeer
