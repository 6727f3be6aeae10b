// The server's side of the message and parcel layouts, written apart from
// the driver's codec on purpose: a peer sharing the client's encoders would
// pass a misread layout on both sides.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvex::testpeer {

using Bytes = std::vector<uint8_t>;

struct PeerParcel {
    uint16_t uFlavor = 0;  // without the long-header bit
    bool bLongHeader = false;
    Bytes abyData;  // after the header
};

// A message as it arrived.
struct PeerMessage {
    uint8_t uVersion = 0;
    uint8_t uClass = 0;  // with the wrapped bit cleared
    bool bWrapped = false;
    uint8_t uKind = 0;
    uint8_t uFlags = 0;  // byte 5
    uint32_t uBodyLength = 0;
    uint32_t uSessionNumber = 0;
    uint64_t uNonce = 0;
    uint32_t uRequestNumber = 0;
    uint8_t uCharset = 0;
    std::vector<PeerParcel> parcels;  // empty when wrapped or malformed
    std::string sParseError;          // why the body could not be walked
    Bytes abyMessage;                 // the whole message as received
    Bytes abyFrameHeader;             // the WebSocket frame header on the TLS port
    bool bFrameMasked = false;
    uint64_t uFramePayloadLength = 0;
    // Only the header arrived: the peer stopped reading (Reply::bStopReading).
    bool bCut = false;

    const PeerParcel* findParcel(uint16_t uFlavor) const;
};

// Big-endian helpers of the peer's own.
uint16_t peerGet16(const uint8_t* p);
uint32_t peerGet32(const uint8_t* p);
uint64_t peerGet64(const uint8_t* p);
void peerPut16(Bytes& aby, uint16_t u);
void peerPut32(Bytes& aby, uint32_t u);
void peerPut64(Bytes& aby, uint64_t u);

inline constexpr size_t PEER_HEADER_LENGTH = 52;

// Parses a header and body; the body walk records a parse error instead of
// failing, so that malformed client messages are recorded too.
PeerMessage parsePeerMessage(Bytes abyMessage);

// A parcel; the 8-byte header when forced or when the 4-byte one cannot hold it.
Bytes peerParcel(uint16_t uFlavor, const Bytes& abyData, bool bLongHeader = false);

struct PeerHeader {
    uint8_t uClass = 2;
    uint8_t uKind = 0;
    uint8_t uFlags = 0;  // byte 5: bit 0 is the transaction state
    uint32_t uSessionNumber = 0;
    uint64_t uNonce = 0;
    uint32_t uRequestNumber = 0;
    uint8_t uCharset = 191;
    // When set, written instead of the real body length (malformed replies).
    std::optional<uint32_t> uBodyLengthOverride;
};

// The header followed by the parcels (or any raw body bytes).
Bytes peerMessage(const PeerHeader& hdr, const std::vector<Bytes>& aabyParcels);

// Frequently scripted parcels.
Bytes peerSuccessParcel(uint16_t uStatement, uint32_t uActivityCount, uint16_t uWarningCode,
                        uint16_t uActivityType, std::string_view sWarning = {});
// Failure (flavor 9) or Error (flavor 49) parcel.
Bytes peerFailureParcel(uint16_t uFlavor, uint16_t uStatement, uint16_t uErrorCode,
                        std::string_view sMessage);
Bytes peerEndStatementParcel(uint16_t uStatement);
Bytes peerEndRequestParcel();
// The request's text: its IndicReq parcel, else its Req parcel; null without one.
const PeerParcel* peerRequestTextParcel(const PeerMessage& m);

// The WebSocket frame of a server message: unmasked, one binary frame.
Bytes peerFrame(const Bytes& abyPayload);

}  // namespace norvex::testpeer
