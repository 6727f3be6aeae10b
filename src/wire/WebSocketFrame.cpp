/*
 * Builds binary frames: the header goes into a small stack buffer first, and its returned length
 * then sizes the one buffer for header and payload.
 */
#include "wire/WebSocketFrame.h"

#include <cstring>

namespace norvex {

size_t makeWebSocketFrameHeader(uint64_t uLength,
                                std::span<uint8_t, WEBSOCKET_MAX_HEADER_LENGTH> aby) {
    aby[0] = WEBSOCKET_FIN_BINARY;
    if (uLength <= 125) {
        aby[1] = uint8_t(uLength);
        return 2;
    }
    // Marker 126 announces a 16-bit length: 300 bytes give 126, 1, 44.
    if (uLength <= 0xFFFF) {
        aby[1] = 126;
        aby[2] = uint8_t(uLength >> 8);
        aby[3] = uint8_t(uLength);
        return 4;
    }
    aby[1] = 127;
    aby[2] = aby[3] = aby[4] = aby[5] = 0;
    for (int i = 0; i < 4; ++i) {
        aby[size_t(6 + i)] = uint8_t(uLength >> (8 * (3 - i)));
    }
    return 10;
}

std::vector<uint8_t> makeWebSocketFrame(std::span<const uint8_t> abyPayload) {
    uint8_t abyHeader[WEBSOCKET_MAX_HEADER_LENGTH];
    const size_t uHeader = makeWebSocketFrameHeader(abyPayload.size(), abyHeader);
    std::vector<uint8_t> aby(uHeader + abyPayload.size());
    std::memcpy(aby.data(), abyHeader, uHeader);
    // An empty span may have a null pointer, which memcpy must not get even for zero bytes.
    if (!abyPayload.empty()) {
        std::memcpy(aby.data() + uHeader, abyPayload.data(), abyPayload.size());
    }
    return aby;
}

}  // namespace norvex
