// The qvat token layer's fixed records: the 16-byte token header in its two
// layouts and the 64-byte init message, with the builders, the reader of
// the server's response token and the header accessors.
//
// Version-1 header: Version, MsgType, ByteVar, ClientOrServer, MsgLength u32,
// FQop u32 (capabilities in first tokens), Flags, three reserved bytes.
// Version-3 header: Version 3, MsgType 7 or 8, Flags, FQop (QOP index),
// UlMsgLength u32, SeqNum u64. Both hold the length at bytes 4-7. All
// integers big-endian.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "security/facade/QvgssLogger.h"
#include "security/facade/QvgssStatus.h"

namespace norvex {

inline constexpr size_t QVAT_TOKEN_HEADER_LENGTH = 16;
inline constexpr size_t QVAT_INIT_MESSAGE_LENGTH = 64;

// Message types (MsgType).
inline constexpr uint8_t INITCTXMSG = 1;
inline constexpr uint8_t ACCEPTCTXMSG = 2;
inline constexpr uint8_t ENCRYPTMSG = 3;
inline constexpr uint8_t SIGNATUREMSG = 4;
inline constexpr uint8_t LOGINMSG = 5;
inline constexpr uint8_t ENCRYPTMSG2 = 7;
inline constexpr uint8_t SIGNATUREMSG2 = 8;

// Message sub-types (ByteVar, version-1 layout only).
inline constexpr uint8_t INITMSG = 1;
inline constexpr uint8_t CONTMSG = 2;
inline constexpr uint8_t KEYMSG = 3;
inline constexpr uint8_t CONFMSG = 4;
inline constexpr uint8_t LOGDATAMSG = 5;
inline constexpr uint8_t NOTAPPLICABLE = 255;

inline constexpr uint8_t VERSION1 = 1;
inline constexpr uint8_t VERSION2 = 2;
inline constexpr uint8_t VERSION3 = 3;
inline constexpr uint8_t CLIENT = 0;

// Request flags.
inline constexpr uint8_t CONFIDENTIALITY = 4;
inline constexpr uint8_t DELEGATION = 16;

struct qvatV1TokenHeader {
    uint8_t Version = 0;
    uint8_t MsgType = 0;
    uint8_t ByteVar = 0;
    uint8_t ClientOrServer = 0;
    uint32_t MsgLength = 0;
    uint32_t FQop = 0;
    uint8_t Flags = 0;
};

struct qvatInitMessage {
    uint8_t MajorVersion = 0;
    uint8_t MinorVersion = 0;
    uint8_t MaintVersion = 0;
    uint8_t EfixVersion = 0;
    uint32_t PKeyLength = 0;
    uint32_t GKeyLength = 0;
    uint32_t PublicKeyLength = 0;
    uint32_t VerifyDHKeyFlag = 0;
    uint32_t CipherSuitesLength = 0;
    uint32_t EncLogDataLength = 0;
};

// A version-3 header when fCapabilities has UNIQUEIVKEYEDMIC and msgType is
// 7 or 8 (version must then be 3), else a version-1 header whose FQop is
// fCapabilities for types 1 and 2 with byteVar 1.
QvgssStatus qvatIntBuildTokenHdr(QvgssLogger& logger, uint8_t version, uint8_t msgType,
                                 uint8_t byteVar, uint32_t fCapabilities, uint8_t reqFlags,
                                 uint32_t fQop, uint32_t tokenLength, uint64_t seqNum,
                                 std::vector<uint8_t>& tokenHdr);

// Sets the package's four version bytes in the record, then writes it.
QvgssStatus qvatIntBuildInitMsg(QvgssLogger& logger, qvatInitMessage& initMsg,
                                std::vector<uint8_t>& abyInitMsg);

// The first 80 bytes of a server token: Version 1 or 3, MsgType 2, MsgLength
// at least 64.
QvgssStatus qvatIntRetrieveHeadersV1(std::span<const uint8_t> in, qvatV1TokenHeader& hdr,
                                     qvatInitMessage& initMsg);

// Views into in of P, G and the server's public key, which follow byte 80.
QvgssStatus qvatIntRetrievePGAndPublicKeys(const qvatInitMessage& initMsg,
                                           std::span<const uint8_t> in,
                                           std::span<const uint8_t>& pValue,
                                           std::span<const uint8_t>& gValue,
                                           std::span<const uint8_t>& peerPublicKey);

// A view into in of the selected-QOP block that follows the keys.
QvgssStatus qvatIntRetrieveQOPs(const qvatInitMessage& initMsg, std::span<const uint8_t> in,
                                std::span<const uint8_t>& qOPs);

// Writes bytes 4-7 of the header.
QvgssStatus qvatIntSetMsgLength(uint32_t msgLength, std::span<uint8_t> tokenHdr);

// Accessors; each needs at least 16 header bytes.
QvgssStatus qvatIntGetFlags(std::span<const uint8_t> tokenHdr, uint8_t& flags);
QvgssStatus qvatIntGetVersion(std::span<const uint8_t> tokenHdr, uint32_t& version);
QvgssStatus qvatIntGetMsgType(std::span<const uint8_t> tokenHdr, uint32_t& msgType);
QvgssStatus qvatIntGetSequenceNumber(std::span<const uint8_t> tokenHdr, uint64_t& seqNum);
QvgssStatus qvatIntGetQOP(std::span<const uint8_t> tokenHdr, uint32_t& qop);

}  // namespace norvex
