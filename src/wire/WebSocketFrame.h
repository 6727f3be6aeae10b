// WebSocket framing of messages on the HTTPS port.
//
// Every message travels in one binary frame (final fragment, opcode 2). The
// client sends frames without a mask. The 64-bit length form is written with
// zero in its upper four bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace norvex {

inline constexpr uint8_t WEBSOCKET_FIN_BINARY = 0x82;
inline constexpr size_t WEBSOCKET_MAX_HEADER_LENGTH = 10;

// Writes the frame header for a payload of uLength bytes into aby and
// returns its length: 2, 4 or 10 bytes.
size_t makeWebSocketFrameHeader(uint64_t uLength,
                                std::span<uint8_t, WEBSOCKET_MAX_HEADER_LENGTH> aby);

// The frame header followed by the payload, in one buffer.
std::vector<uint8_t> makeWebSocketFrame(std::span<const uint8_t> abyPayload);

// The whole frame header length announced by its second byte: 2, 4 or 10.
inline size_t webSocketFrameHeaderLength(uint8_t uSecondByte) {
    switch (uSecondByte & 0x7F) {
        case 126:
            return 4;
        case 127:
            return 10;
        default:
            return 2;
    }
}

}  // namespace norvex
