/*
 * Builds the block that closes a logon token by joining the DER forms of one or two object
 * identifiers and a fixed tail. Both identifiers are marshalled before the output is filled, since
 * the tail carries the total length. A marshalling failure is logged, returned as a trailer error
 * and leaves the output empty.
 */
#include "security/mech/GsspTrailer.h"

#include "base/ByteOrder.h"
#include "security/facade/QvgssLogUtil.h"
#include "security/qvat/Asn1.h"

namespace norvex {

namespace {

// Turns the identifier byte 0x06 that marshalObjectIdentifier writes into 0x46, which tells this
// OID from the mechanism's.
constexpr uint8_t LEGACY_QOP_OID_TAG_BIT = 0x40;

QvgssStatus trailerFailure(const Error& errCause) {
    return qvgssFailure(GSS_S_FAILURE, QV2_ERR_TRAILERERROR, errCause);
}

}  // namespace

QvgssStatus buildTrailer(const mechanismInfo& mechInfo, QvgssLogger& logger,
                         std::vector<uint8_t>& abyTrailer) {
    abyTrailer.clear();
    std::vector<uint8_t> abyMechOid;
    if (Error err = marshalObjectIdentifier(mechInfo.mechOid, abyMechOid)) {
        QVGSS_DEBUG(logger, "asn1.Marshal returned an error for mechOid: %v error: %v",
                    oidToString(mechInfo.mechOid), err.text());
        return trailerFailure(err);
    }
    std::vector<uint8_t> abyQopOid;
    if (mechInfo.legacyQopCount != 0) {
        // Only one legacy QOP OID is ever written, whatever the count says.
        const qopInfo info = mechInfo.legacyQopInfo.value_or(qopInfo{});
        const algQOP q = info.algQop ? *info.algQop : algQOP{};
        // The leading 0.0 satisfies the marshaller's arc rules and packs into a single zero byte.
        const std::vector<uint64_t> oid = {
            0,      0,         q.cipher, q.keySize,
            q.mode, q.padding, q.digest, static_cast<uint64_t>(info.mechQop)};
        if (Error err = marshalObjectIdentifier(oid, abyQopOid)) {
            QVGSS_DEBUG(logger, "asn1.Marshal returned an error for legacyQopOid: %v error: %v",
                        oidToString(oid), err.text());
            return trailerFailure(err);
        }
        abyQopOid[0] |= LEGACY_QOP_OID_TAG_BIT;
    }
    // The length counts the fixed bytes too: an 11-byte mechanism OID element without a QOP OID
    // gives 17.
    const uint32_t uLength =
        static_cast<uint32_t>(abyMechOid.size() + abyQopOid.size() + QVGSS_TRAILER_FIXED_LENGTH);
    abyTrailer = std::move(abyMechOid);
    abyTrailer.insert(abyTrailer.end(), abyQopOid.begin(), abyQopOid.end());
    uint8_t aFixed[QVGSS_TRAILER_FIXED_LENGTH];
    aFixed[0] = mechInfo.legacyQopCount;
    putUint32BE(&aFixed[1], uLength);
    aFixed[5] = QVGSS_TRAILER_VERSION;
    abyTrailer.insert(abyTrailer.end(), aFixed, aFixed + QVGSS_TRAILER_FIXED_LENGTH);
    return QvgssStatus{GSS_S_COMPLETE, QVGSS_S_COMPLETE, Error()};
}

}  // namespace norvex
