/*
 * Pulls a header block off a socket in chunks of up to 4096 bytes and cuts it into lines, and
 * separately takes a status line apart. The reader looks for lines in what it already holds before
 * it reads more, and gives surplus bytes back. The status parser works on one string and touches
 * no socket.
 */
#include "transport/HttpHeaders.h"

#include <re2/re2.h>

#include <array>
#include <charconv>

#include "base/Patterns.h"
#include "exchange/Socket.h"

namespace norvex {

HttpHeaderBlock readHttpHeaders(Socket& socket) {
    HttpHeaderBlock block;
    std::array<uint8_t, 4096> abyBuf;
    // An offset, not a pointer, because the insert below can move abyRaw's storage.
    size_t uLineStart = 0;  // offset in abyRaw of the line being collected
    size_t uScanned = 0;    // bytes already searched for a line feed
    for (;;) {
        // Complete lines already in hand first.
        for (size_t i = uScanned; i < block.abyRaw.size(); ++i) {
            uScanned = i + 1;
            if (block.abyRaw[i] != '\n') continue;
            std::string_view sLine(reinterpret_cast<const char*>(block.abyRaw.data()) + uLineStart,
                                   i + 1 - uLineStart);
            uLineStart = i + 1;
            // Compared before the trimming, so a bare LF is not taken for the end. With "A:
            // b\r\n\r\nxy" uLineStart is 8 here: "xy" goes back and 8 bytes stay.
            if (sLine == "\r\n") {
                const std::span<const uint8_t> abyRest(block.abyRaw.data() + uLineStart,
                                                       block.abyRaw.size() - uLineStart);
                // abyRest points into abyRaw, so it is handed over before the resize cuts those
                // bytes off.
                socket.unread(abyRest);
                block.abyRaw.resize(uLineStart);
                return block;
            }
            while (!sLine.empty() && (sLine.back() == '\n' || sLine.back() == '\r')) {
                sLine.remove_suffix(1);
            }
            block.asLines.emplace_back(sLine);
        }
        // Tested once the lines in hand are done, so an empty line in the last chunk still
        // succeeds. abyRaw can pass the limit by up to 4095 bytes.
        if (block.abyRaw.size() >= HTTP_MAX_HEADER_BYTES) {
            block.err =
                formatError({}, "HTTP header block exceeds %v bytes", HTTP_MAX_HEADER_BYTES);
            return block;
        }
        Result<size_t> n = socket.read(abyBuf);
        if (!n) {
            block.err = n.error();
            return block;
        }
        block.abyRaw.insert(block.abyRaw.end(), abyBuf.begin(), abyBuf.begin() + ptrdiff_t(*n));
    }
}

HttpStatusLine parseHttpHeader(std::string_view sHeader) {
    HttpStatusLine status;
    std::string sCode, sMessage;
    if (!re2::RE2::FullMatch(sHeader, regexHttpHeader(), &sCode, &sMessage)) {
        return status;
    }
    int64_t n = 0;
    const auto [p, ec] = std::from_chars(sCode.data(), sCode.data() + sCode.size(), n);
    if (ec != std::errc() || p != sCode.data() + sCode.size()) {
        return status;  // a code too large for the type is no valid status line
    }
    // Filled only after both checks, so a failure leaves code 0, an empty message and bValid
    // false.
    status.nRespCode = n;
    status.sRespMessage = std::move(sMessage);
    status.bValid = true;
    return status;
}

}  // namespace norvex
