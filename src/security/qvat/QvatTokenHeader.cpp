/*
 * Writes and reads the fixed big-endian records at the front of qvat tokens. The builders fill a
 * zeroed buffer and move it out when complete. For a server response, qvatIntRetrieveHeadersV1
 * comes first, because the lengths it reads into the init message tell the two later readers where
 * the keys and the QOP block lie. The accessors work on a bare header and decide by its version or
 * message type which layout applies. Readers that return spans copy nothing, so the token must
 * outlive the results.
 */
#include "security/qvat/QvatTokenHeader.h"

#include "base/ByteCursor.h"
#include "base/ByteOrder.h"
#include "security/facade/Norvexsso.h"
#include "security/facade/QvgssLogUtil.h"
#include "security/qvat/QvatAlgCtx.h"

namespace norvex {

namespace {

bool isType7Or8(uint32_t uType) { return uType == ENCRYPTMSG2 || uType == SIGNATUREMSG2; }

}  // namespace

// tokenHdr is cleared at the start, so it is empty after a failure. fQop and seqNum are used in
// the version-3 layout only, byteVar in the version-1 layout only.
QvgssStatus qvatIntBuildTokenHdr(QvgssLogger& logger, uint8_t version, uint8_t msgType,
                                 uint8_t byteVar, uint32_t fCapabilities, uint8_t reqFlags,
                                 uint32_t fQop, uint32_t tokenLength, uint64_t seqNum,
                                 std::vector<uint8_t>& tokenHdr) {
    QvgssTraceScope trace(logger, "qvatIntBuildTokenHdr");
    tokenHdr.clear();
    std::vector<uint8_t> h(QVAT_TOKEN_HEADER_LENGTH, 0);
    if ((fCapabilities & UNIQUEIVKEYEDMIC) != 0 && isType7Or8(msgType)) {
        if (version != VERSION3) {
            QVGSS_DEBUG(logger, "qvatIntBuildTokenHdr: wrong version for version 3 header %d",
                        version);
            return gssFailure(0);
        }
        h[0] = VERSION3;
        h[1] = msgType;
        h[2] = reqFlags;
        // The field is one byte wide, so only the low 8 bits of fQop survive: 300 would be stored
        // as 44.
        h[3] = static_cast<uint8_t>(fQop);
        putUint32BE(&h[4], tokenLength);
        putUint64BE(&h[8], seqNum);
    } else {
        // Capabilities are announced in the first token of either side; in other version-1
        // messages bytes 8-11 are zero.
        const bool bCaps = (msgType == INITCTXMSG || msgType == ACCEPTCTXMSG) && byteVar == INITMSG;
        h[0] = version;
        h[1] = msgType;
        h[2] = byteVar;
        h[3] = CLIENT;
        putUint32BE(&h[4], tokenLength);
        putUint32BE(&h[8], bCaps ? fCapabilities : 0);
        // Bytes 13-15 keep their zeros as the reserved tail.
        h[12] = reqFlags;
    }
    tokenHdr = std::move(h);
    return QvgssStatus{};
}

// The four version bytes are also written back to the caller's record. The lengths are stored as
// given, so the caller must set them to match the data it appends after this block.
QvgssStatus qvatIntBuildInitMsg(QvgssLogger& logger, qvatInitMessage& initMsg,
                                std::vector<uint8_t>& abyInitMsg) {
    QvgssTraceScope trace(logger, "qvatIntBuildInitMsg");
    initMsg.MajorVersion = NorvexGSSMajorVersion;
    initMsg.MinorVersion = NorvexGSSMinorVersion;
    initMsg.MaintVersion = NorvexGSSMaintVersion;
    initMsg.EfixVersion = NorvexGSSEfixVersion;
    // The fields fill 4 + 6 * 4 = 28 bytes; the remaining 36 stay zero.
    std::vector<uint8_t> m(QVAT_INIT_MESSAGE_LENGTH, 0);
    m[0] = initMsg.MajorVersion;
    m[1] = initMsg.MinorVersion;
    m[2] = initMsg.MaintVersion;
    m[3] = initMsg.EfixVersion;
    putUint32BE(&m[4], initMsg.PKeyLength);
    putUint32BE(&m[8], initMsg.GKeyLength);
    putUint32BE(&m[12], initMsg.PublicKeyLength);
    putUint32BE(&m[16], initMsg.VerifyDHKeyFlag);
    putUint32BE(&m[20], initMsg.CipherSuitesLength);
    putUint32BE(&m[24], initMsg.EncLogDataLength);
    abyInitMsg = std::move(m);
    return QvgssStatus{};
}

// Both records are filled before the tests, so after a refused version, type or length they still
// hold the received values; the status alone tells whether they may be used.
QvgssStatus qvatIntRetrieveHeadersV1(std::span<const uint8_t> in, qvatV1TokenHeader& hdr,
                                     qvatInitMessage& initMsg) {
    hdr = qvatV1TokenHeader{};
    initMsg = qvatInitMessage{};
    if (in.empty()) return gssFailure(0, Error::fromText("the token is empty"));
    byteCursor c(in);
    // With 16 + 64 = 80 bytes present the reads below cannot run short, which is why their results
    // are dropped. The skip of 3 completes the 16 header bytes, so the init message starts at its
    // proper offset.
    if (!c.has(QVAT_TOKEN_HEADER_LENGTH + QVAT_INIT_MESSAGE_LENGTH)) {
        return gssFailure(0, Error::fromText(Sprintf(
                                 "token of %d bytes is shorter than its headers (%d)", in.size(),
                                 QVAT_TOKEN_HEADER_LENGTH + QVAT_INIT_MESSAGE_LENGTH)));
    }
    // Both records are read before anything is tested.
    (void)(c.readU8(hdr.Version) && c.readU8(hdr.MsgType) && c.readU8(hdr.ByteVar) &&
           c.readU8(hdr.ClientOrServer) && c.readU32(hdr.MsgLength) && c.readU32(hdr.FQop) &&
           c.readU8(hdr.Flags) && c.skip(3));
    (void)(c.readU8(initMsg.MajorVersion) && c.readU8(initMsg.MinorVersion) &&
           c.readU8(initMsg.MaintVersion) && c.readU8(initMsg.EfixVersion) &&
           c.readU32(initMsg.PKeyLength) && c.readU32(initMsg.GKeyLength) &&
           c.readU32(initMsg.PublicKeyLength) && c.readU32(initMsg.VerifyDHKeyFlag) &&
           c.readU32(initMsg.CipherSuitesLength) && c.readU32(initMsg.EncLogDataLength));
    if (hdr.Version != VERSION1 && hdr.Version != VERSION3) {
        return gssFailure(0, Error::fromText(Sprintf("token header version %d", hdr.Version)));
    }
    if (hdr.MsgType != ACCEPTCTXMSG) {
        return gssFailure(0, Error::fromText(Sprintf("token header message type %d", hdr.MsgType)));
    }
    if (hdr.MsgLength < QVAT_INIT_MESSAGE_LENGTH) {
        return gssFailure(
            0, Error::fromText(Sprintf("token header message length %d", hdr.MsgLength)));
    }
    return QvgssStatus{};
}

// Expects the init message read from the same token. On failure the three views are empty.
QvgssStatus qvatIntRetrievePGAndPublicKeys(const qvatInitMessage& initMsg,
                                           std::span<const uint8_t> in,
                                           std::span<const uint8_t>& pValue,
                                           std::span<const uint8_t>& gValue,
                                           std::span<const uint8_t>& peerPublicKey) {
    pValue = gValue = peerPublicKey = {};
    // Summed in 64 bits, because three peer-supplied 32-bit lengths could wrap a 32-bit sum and
    // pass the size test. With 128 bytes each, the token needs 80 + 3 * 128 = 464.
    const uint64_t uNeed = QVAT_TOKEN_HEADER_LENGTH + QVAT_INIT_MESSAGE_LENGTH +
                           uint64_t{initMsg.PKeyLength} + initMsg.GKeyLength +
                           initMsg.PublicKeyLength;
    if (in.size() < uNeed) {
        return gssFailure(
            0, Error::fromText(
                   Sprintf("token of %d bytes is too short for its keys (%d)", in.size(), uNeed)));
    }
    byteCursor c(in);
    (void)(c.skip(QVAT_TOKEN_HEADER_LENGTH + QVAT_INIT_MESSAGE_LENGTH) &&
           c.readBytes(initMsg.PKeyLength, pValue) && c.readBytes(initMsg.GKeyLength, gValue) &&
           c.readBytes(initMsg.PublicKeyLength, peerPublicKey));
    return QvgssStatus{};
}

// Computes the offset and tests the size itself, so it does not depend on
// qvatIntRetrievePGAndPublicKeys having run. With 128-byte keys the block starts at 464, and 8
// bytes of QOPs need a token of 472. A zero CipherSuitesLength gives an empty view and success.
QvgssStatus qvatIntRetrieveQOPs(const qvatInitMessage& initMsg, std::span<const uint8_t> in,
                                std::span<const uint8_t>& qOPs) {
    qOPs = {};
    const uint64_t uStart = QVAT_TOKEN_HEADER_LENGTH + QVAT_INIT_MESSAGE_LENGTH +
                            uint64_t{initMsg.PKeyLength} + initMsg.GKeyLength +
                            initMsg.PublicKeyLength;
    if (in.size() < uStart + initMsg.CipherSuitesLength) {
        return gssFailure(
            0, Error::fromText(Sprintf("token of %d bytes is too short for its QOPs (%d)",
                                       in.size(), uStart + initMsg.CipherSuitesLength)));
    }
    qOPs = in.subspan(static_cast<size_t>(uStart), initMsg.CipherSuitesLength);
    return QvgssStatus{};
}

// Needs no look at the version, since both layouts keep the length at the same offset. It must run
// before the header is digested or used as an IV.
QvgssStatus qvatIntSetMsgLength(uint32_t msgLength, std::span<uint8_t> tokenHdr) {
    if (tokenHdr.size() < QVAT_TOKEN_HEADER_LENGTH) {
        return gssFailure(0, Error::fromText(Sprintf("token header of %d bytes", tokenHdr.size())));
    }
    putUint32BE(&tokenHdr[4], msgLength);
    return QvgssStatus{};
}

namespace {

// Returns true when the header is too short, with the error in st; otherwise st is left alone, and
// the accessors return it as their success value.
bool shortHeader(std::span<const uint8_t> h, QvgssStatus& st) {
    if (h.size() >= QVAT_TOKEN_HEADER_LENGTH) return false;
    st = gssFailure(0, Error::fromText(Sprintf("token header of %d bytes", h.size())));
    return true;
}

}  // namespace

QvgssStatus qvatIntGetFlags(std::span<const uint8_t> h, uint8_t& flags) {
    flags = 0;
    QvgssStatus st;
    if (shortHeader(h, st)) return st;
    // The version byte alone selects the layout here, whereas qvatIntGetQOP goes by the message
    // type.
    flags = h[0] == VERSION3 ? h[2] : h[12];
    return st;
}

QvgssStatus qvatIntGetVersion(std::span<const uint8_t> h, uint32_t& version) {
    version = 0;
    QvgssStatus st;
    if (shortHeader(h, st)) return st;
    version = h[0];
    return st;
}

QvgssStatus qvatIntGetMsgType(std::span<const uint8_t> h, uint32_t& msgType) {
    msgType = 0;
    QvgssStatus st;
    if (shortHeader(h, st)) return st;
    msgType = h[1];
    return st;
}

// Meaningful for the version-3 layout; in a version-1 header the same eight bytes are FQop, Flags
// and the reserved tail.
QvgssStatus qvatIntGetSequenceNumber(std::span<const uint8_t> h, uint64_t& seqNum) {
    seqNum = 0;
    QvgssStatus st;
    if (shortHeader(h, st)) return st;
    seqNum = getUint64BE(&h[8]);
    return st;
}

QvgssStatus qvatIntGetQOP(std::span<const uint8_t> h, uint32_t& qop) {
    qop = 0;
    QvgssStatus st;
    if (shortHeader(h, st)) return st;
    // Types 7 and 8 carry a one-byte QOP index; for other types this is the 32-bit field that
    // holds the capabilities in first tokens.
    qop = isType7Or8(h[1]) ? h[3] : getUint32BE(&h[8]);
    return st;
}

}  // namespace norvex
