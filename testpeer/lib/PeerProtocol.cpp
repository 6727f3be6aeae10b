/*
 * Converts between raw bytes and messages made of a fixed header and a run of parcels that each
 * state their own length, with numbers in big-endian order. On the way in, one parser fills the
 * header fields and then walks the body. On the way out, the parcel helpers build a payload and
 * pass it to peerParcel, peerMessage puts finished parcels behind a header, and peerFrame wraps
 * the whole for a WebSocket. Nothing is kept between calls.
 */
#include "PeerProtocol.h"

#include "PeerFlavors.h"

namespace norvex::testpeer {

// Returns the first match when a flavor occurs twice. The pointer leads into the message's own
// list and is valid only while that list is unchanged.
const PeerParcel* PeerMessage::findParcel(uint16_t uFlavor) const {
    for (const auto& p : parcels) {
        if (p.uFlavor == uFlavor) return &p;
    }
    return nullptr;
}

uint16_t peerGet16(const uint8_t* p) { return uint16_t((unsigned(p[0]) << 8) | p[1]); }
uint32_t peerGet32(const uint8_t* p) {
    // Each byte is widened to unsigned before its shift; as a plain int, a first byte of 0x80 or
    // more would be shifted into the sign bit.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
uint64_t peerGet64(const uint8_t* p) { return (uint64_t(peerGet32(p)) << 32) | peerGet32(p + 4); }
void peerPut16(Bytes& aby, uint16_t u) {
    aby.push_back(uint8_t(u >> 8));
    aby.push_back(uint8_t(u));
}
void peerPut32(Bytes& aby, uint32_t u) {
    peerPut16(aby, uint16_t(u >> 16));
    peerPut16(aby, uint16_t(u));
}
void peerPut64(Bytes& aby, uint64_t u) {
    peerPut32(aby, uint32_t(u >> 32));
    peerPut32(aby, uint32_t(u));
}

PeerMessage parsePeerMessage(Bytes abyMessage) {
    PeerMessage m;
    m.abyMessage = std::move(abyMessage);
    const Bytes& a = m.abyMessage;
    if (a.size() < PEER_HEADER_LENGTH) {
        m.sParseError = "message shorter than its header";
        return m;
    }
    m.uVersion = a[0];
    m.bWrapped = (a[1] & 0x80) != 0;
    m.uClass = a[1] & 0x7F;
    m.uKind = a[2];
    m.uFlags = a[5];
    // The length is split in the header: its high half is in bytes 3 and 4, its low half in bytes
    // 8 and 9. A body of 70000 bytes, 0x00011170, has 00 01 and 11 70 there.
    m.uBodyLength = (uint32_t(peerGet16(&a[3])) << 16) | peerGet16(&a[8]);
    m.uSessionNumber = peerGet32(&a[20]);
    m.uNonce = peerGet64(&a[24]);
    m.uRequestNumber = peerGet32(&a[32]);
    m.uCharset = a[37];
    if (m.uBodyLength != a.size() - PEER_HEADER_LENGTH) {
        m.sParseError = "body length differs from the bytes received";
        return m;
    }
    // A wrapped body is not a run of parcels until it has been opened, so it is left alone and no
    // error is recorded.
    if (m.bWrapped) {
        return m;
    }
    size_t u = PEER_HEADER_LENGTH;
    while (u < a.size()) {
        if (a.size() - u < 4) {
            m.sParseError = "short parcel header";
            return m;
        }
        PeerParcel p;
        const uint16_t uWord = peerGet16(&a[u]);
        p.uFlavor = uWord & 0x7FFF;
        p.bLongHeader = (uWord & 0x8000) != 0;
        size_t uHeader = 4, uLength = peerGet16(&a[u + 2]);
        if (p.bLongHeader) {
            if (a.size() - u < 8) {
                m.sParseError = "short long parcel header";
                return m;
            }
            // The long form ignores the 16-bit length field and takes a 32-bit length from the
            // four bytes after it.
            uHeader = 8;
            uLength = peerGet32(&a[u + 4]);
        }
        // The length includes the parcel's header. The lower bound makes each turn advance, as a
        // length of 0 would loop forever; the upper one keeps the copy inside the message. Parcels
        // read before a bad one stay in the list.
        if (uLength < uHeader || uLength > a.size() - u) {
            m.sParseError = "bad parcel length";
            return m;
        }
        p.abyData.assign(a.begin() + ptrdiff_t(u + uHeader), a.begin() + ptrdiff_t(u + uLength));
        m.parcels.push_back(std::move(p));
        u += uLength;
    }
    return m;
}

Bytes peerParcel(uint16_t uFlavor, const Bytes& abyData, bool bLongHeader) {
    Bytes aby;
    // The short form holds up to 65531 data bytes, a length of 65535. With 65532 the long form is
    // used and states 65540.
    if (bLongHeader || abyData.size() + 4 > 0xFFFF) {
        peerPut16(aby, uint16_t(uFlavor | 0x8000));
        peerPut16(aby, 0);
        peerPut32(aby, uint32_t(abyData.size() + 8));
    } else {
        peerPut16(aby, uFlavor);
        peerPut16(aby, uint16_t(abyData.size() + 4));
    }
    aby.insert(aby.end(), abyData.begin(), abyData.end());
    return aby;
}

Bytes peerMessage(const PeerHeader& hdr, const std::vector<Bytes>& aabyParcels) {
    size_t uBody = 0;
    for (const auto& p : aabyParcels) uBody += p.size();
    // An override changes only the stated length; the parcels are still appended in full.
    const uint32_t uLength = hdr.uBodyLengthOverride ? *hdr.uBodyLengthOverride : uint32_t(uBody);
    // Filled with zeros, so header bytes not assigned below go out as 0.
    Bytes aby(PEER_HEADER_LENGTH, 0);
    aby[0] = 3;
    aby[1] = hdr.uClass;
    aby[2] = hdr.uKind;
    aby[3] = uint8_t(uLength >> 24);
    aby[4] = uint8_t(uLength >> 16);
    aby[5] = hdr.uFlags;
    aby[8] = uint8_t(uLength >> 8);
    aby[9] = uint8_t(uLength);
    for (int i = 0; i < 4; ++i) aby[size_t(20 + i)] = uint8_t(hdr.uSessionNumber >> (24 - 8 * i));
    for (int i = 0; i < 8; ++i) aby[size_t(24 + i)] = uint8_t(hdr.uNonce >> (56 - 8 * i));
    for (int i = 0; i < 4; ++i) aby[size_t(32 + i)] = uint8_t(hdr.uRequestNumber >> (24 - 8 * i));
    aby[37] = hdr.uCharset;
    for (const auto& p : aabyParcels) aby.insert(aby.end(), p.begin(), p.end());
    return aby;
}

Bytes peerSuccessParcel(uint16_t uStatement, uint32_t uActivityCount, uint16_t uWarningCode,
                        uint16_t uActivityType, std::string_view sWarning) {
    Bytes d;
    peerPut16(d, uStatement);
    peerPut32(d, uActivityCount);
    peerPut16(d, uWarningCode);
    peerPut16(d, 0);  // field count
    peerPut16(d, uActivityType);
    peerPut16(d, uint16_t(sWarning.size()));
    d.insert(d.end(), sWarning.begin(), sWarning.end());
    return peerParcel(8, d);
}

Bytes peerFailureParcel(uint16_t uFlavor, uint16_t uStatement, uint16_t uErrorCode,
                        std::string_view sMessage) {
    Bytes d;
    peerPut16(d, uStatement);
    peerPut16(d, 0);
    peerPut16(d, uErrorCode);
    peerPut16(d, uint16_t(sMessage.size()));
    d.insert(d.end(), sMessage.begin(), sMessage.end());
    return peerParcel(uFlavor, d);
}

Bytes peerEndStatementParcel(uint16_t uStatement) {
    Bytes d;
    peerPut16(d, uStatement);
    return peerParcel(F_ENDSTATEMENT, d);
}

Bytes peerEndRequestParcel() { return peerParcel(F_ENDREQUEST, {}); }

const PeerParcel* peerRequestTextParcel(const PeerMessage& m) {
    const PeerParcel* p = m.findParcel(F_INDICREQ);
    return p ? p : m.findParcel(F_REQUEST);
}

Bytes peerFrame(const Bytes& abyPayload) {
    // A final frame with the binary opcode. The high bit of the next byte, the mask flag, stays
    // clear in all three forms below.
    Bytes aby{0x82};
    const uint64_t n = abyPayload.size();
    // The shortest length form that fits is used: 125 is one byte, 126 becomes 126 and 00 7E, and
    // 65536 becomes 127 and eight bytes.
    if (n < 126) {
        aby.push_back(uint8_t(n));
    } else if (n < 65536) {
        aby.push_back(126);
        peerPut16(aby, uint16_t(n));
    } else {
        aby.push_back(127);
        peerPut64(aby, n);
    }
    aby.insert(aby.end(), abyPayload.begin(), abyPayload.end());
    return aby;
}

}  // namespace norvex::testpeer
