// Reading an HTTP header block (up to its empty line) from a socket, and the
// status line of a response. Shared by the HTTP client, the proxy tunnel,
// the WebSocket upgrade and the browser logon's callback server.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/ErrorUtil.h"

namespace norvex {

class Socket;

// A header block larger than this is refused: a peer that never sends the
// empty line cannot make the reader grow without end.
inline constexpr size_t HTTP_MAX_HEADER_BYTES = 1 << 20;

struct HttpHeaderBlock {
    // Every byte of the block, the empty line included (on failure: what was
    // read so far).
    std::vector<uint8_t> abyRaw;
    // The lines without their trailing CR and LF characters, without the
    // empty line. A bare LF line is an empty entry; it does not end the block.
    std::vector<std::string> asLines;
    Error err;
};

// Reads lines up to and including the line that is exactly CR LF. The
// socket's read deadline bounds every read. Bytes that arrived after the
// empty line are given back to the socket (Socket::unread), so whoever reads
// next (a body, TLS records, WebSocket frames) sees them first. A read error,
// also the end of the stream before the empty line, comes back with what was
// collected.
HttpHeaderBlock readHttpHeaders(Socket& socket);

// The status line of a response: "HTTP/x.y CODE REASON".
struct HttpStatusLine {
    int64_t nRespCode = 0;
    std::string sRespMessage;
    bool bValid = false;
};
HttpStatusLine parseHttpHeader(std::string_view sHeader);

}  // namespace norvex
