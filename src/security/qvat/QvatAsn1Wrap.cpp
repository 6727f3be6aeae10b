/*
 * Converts between the flat token header plus its message parts and one nested DER element.
 * Encoding builds the inner elements first, the header through qvatASN1EncodeHdr, and wraps them
 * last, because an outer length is known only when its content is complete. Decoding parses the
 * whole token, checks the container, then sorts its children by tag and passes the header element
 * to qvatASN1DecodeHdr. The functions share no state, and the outputs are meant for use only after
 * a success.
 */
#include "security/qvat/QvatAsn1Wrap.h"

#include "base/ByteOrder.h"
#include "base/Util.h"
#include "security/qvat/QvatTokenHeader.h"

namespace norvex {

namespace {

// For inputs of the wrong size, unreadable numbers and a container without its message or header.
QvgssStatus invalidArgument(const Error& errCause = Error()) {
    return qvgssFailure(GSS_S_FAILURE, QVGSS_ERR_INVALID_ARGUMENT, errCause);
}

// For bytes that do not parse and for elements of the wrong class, form or tag; an empty header
// field is reported this way too.
QvgssStatus invalidTag(const Error& errCause = Error()) {
    return qvgssFailure(GSS_S_FAILURE, QVGSS_ERR_ASN_TAG_INVALID, errCause);
}

}  // namespace

// The flat header has four single bytes at 0 to 3, a big-endian 32-bit length at 4 and a
// big-endian 64-bit sequence number at 8. Bytes past the sixteenth are ignored. h must not view
// wrappedHdr, which is cleared before h is read.
QvgssStatus qvatASN1EncodeHdr(std::span<const uint8_t> h, std::vector<uint8_t>& wrappedHdr) {
    wrappedHdr.clear();
    // Keeps the fixed offsets below, up to byte 15, inside the span.
    if (h.size() < QVAT_TOKEN_HEADER_LENGTH) {
        return invalidArgument(Error::fromText(Sprintf("token header of %d bytes", h.size())));
    }
    std::vector<uint8_t> body;
    // Tags 0 to 3 double as byte offsets in the flat header, so renumbering one of these constants
    // would read the wrong byte. The decoder relies on the same match.
    for (uint8_t uTag = TOKENHEADER_VERSION_TAG; uTag <= TOKENHEADER_FQOP_TAG; ++uTag) {
        appendBytes(body, makeASN1Value(privatePrimitive(uTag), h.subspan(uTag, 1)));
    }
    // The length is written as a 64-bit value, so lengths with the top bit
    // set get a leading zero byte (five bytes in all).
    appendBytes(body, makeASN1Value(privatePrimitive(TOKENHEADER_ULMSGLENGTH_TAG),
                                    asn1MinimalInteger(int64_t{getUint32BE(&h[4])})));
    appendBytes(body, makeASN1Value(privatePrimitive(TOKENHEADER_SEQNUMBER_TAG),
                                    asn1MinimalInteger(static_cast<int64_t>(getUint64BE(&h[8])))));
    wrappedHdr = makeASN1Value(privateConstructed(WRAPUNWRAPTOKEN_TOKENHEADER_TAG), body);
    return QvgssStatus{};
}

// An empty message is refused because the decoder could not tell it from an absent one. The input
// spans must not view wrappedMsg, which is cleared first.
QvgssStatus qvatCryptoASN1Encode(std::span<const uint8_t> message,
                                 std::span<const uint8_t> tokenHdr, std::span<const uint8_t> hmac,
                                 std::span<const uint8_t> authTag,
                                 std::vector<uint8_t>& wrappedMsg) {
    wrappedMsg.clear();
    if (message.empty() || tokenHdr.size() < QVAT_TOKEN_HEADER_LENGTH) {
        return invalidArgument(Error::fromText(Sprintf(
            "message of %d bytes, token header of %d bytes", message.size(), tokenHdr.size())));
    }
    std::vector<uint8_t> hdr;
    if (QvgssStatus st = qvatASN1EncodeHdr(tokenHdr, hdr); st.Major != GSS_S_COMPLETE) {
        return qvgssFailure(GSS_S_FAILURE, st.Minor, st.Err);
    }
    std::vector<uint8_t> body =
        makeASN1Value(privatePrimitive(WRAPUNWRAPTOKEN_MESSAGE_TAG), message);
    appendBytes(body, hdr);
    // An empty MAC or tag gets no element at all, and the decoder then returns an empty vector for
    // it.
    if (!hmac.empty()) {
        appendBytes(body, makeASN1Value(privatePrimitive(WRAPUNWRAPTOKEN_COMPUTEDMAC_TAG), hmac));
    }
    if (!authTag.empty()) {
        appendBytes(body, makeASN1Value(privatePrimitive(WRAPUNWRAPTOKEN_AUTH_TAG), authTag));
    }
    wrappedMsg = makeASN1Value(privateConstructed(WRAPUNWRAPTOKEN_TAG), body);
    return QvgssStatus{};
}

// Fields are placed by tag, so their order does not matter. The bytes are gathered in a local
// vector and moved out at the end, which leaves tokenHdr empty on each failure.
QvgssStatus qvatASN1DecodeHdr(const asn1Value& v, std::vector<uint8_t>& tokenHdr) {
    tokenHdr.clear();
    if (v.children.size() != 6) {
        return invalidArgument(
            Error::fromText(Sprintf("token header has %d fields", v.children.size())));
    }
    // Zero-filled, so a byte that no field sets has a defined value.
    std::vector<uint8_t> h(QVAT_TOKEN_HEADER_LENGTH, 0);
    for (const asn1Value& child : v.children) {
        const auto& c = child.parent.abyContent;
        if (child.parent.nClass != ASN1_CLASS_PRIVATE || c.empty()) {
            return invalidTag(Error::fromText("token header field is not a private element"));
        }
        // A single byte is taken as it stands, since the encoder writes the first four fields as
        // raw bytes and not as integers: a flags byte of 0x80 comes back as 128, with no sign
        // involved. Longer contents go through the integer reader.
        uint64_t u = c[0];
        if (c.size() > 1) {
            if (QvgssStatus st = readASN1Uint64Payload(c, u); st.Major != GSS_S_COMPLETE) {
                return invalidArgument(st.Err);
            }
        }
        switch (child.parent.uTag) {
            case TOKENHEADER_VERSION_TAG:
            case TOKENHEADER_MSGTYPE_TAG:
            case TOKENHEADER_FLAGS_TAG:
            case TOKENHEADER_FQOP_TAG:
                // The case labels limit the tag to 0 to 3, so it is a valid index here.
                h[child.parent.uTag] = static_cast<uint8_t>(u);
                break;
            case TOKENHEADER_ULMSGLENGTH_TAG:
                // A length of 0x80000000 arrives as the five bytes 00 80 00 00 00; read into 64
                // bits, it loses only the leading zero in this cast.
                putUint32BE(&h[4], static_cast<uint32_t>(u));
                break;
            case TOKENHEADER_SEQNUMBER_TAG:
                putUint64BE(&h[8], u);
                break;
            default:
                break;
        }
    }
    tokenHdr = std::move(h);
    return QvgssStatus{};
}

// Clears the four outputs first, so wrappedMsg must not view one of them. A failure part-way
// through the children can leave earlier elements in the outputs.
QvgssStatus qvatCryptoASN1Decode(std::span<const uint8_t> wrappedMsg, std::vector<uint8_t>& message,
                                 std::vector<uint8_t>& tokenHdr, std::vector<uint8_t>& hmac,
                                 std::vector<uint8_t>& authTag) {
    message.clear();
    tokenHdr.clear();
    hmac.clear();
    authTag.clear();
    if (wrappedMsg.empty()) return invalidArgument(Error::fromText("the token is empty"));
    std::vector<asn1Value> aValues;
    if (Error err = readASN1Values(wrappedMsg, aValues)) return invalidTag(err);
    // The emptiness test has to come first, as the others read element 0. Container and message
    // both have tag number 0; the constructed bit and the nesting level tell them apart.
    if (aValues.empty() || aValues[0].parent.nClass != ASN1_CLASS_PRIVATE ||
        !aValues[0].parent.bConstructed || aValues[0].parent.uTag != WRAPUNWRAPTOKEN_TAG) {
        return invalidTag(Error::fromText("the token is not a wrapped-message container"));
    }
    bool bHeader = false;
    for (const asn1Value& child : aValues[0].children) {
        const asn1RawValue& p = child.parent;
        if (p.nClass != ASN1_CLASS_PRIVATE) {
            return invalidTag(Error::fromText("container element is not private"));
        }
        switch (p.uTag) {
            case WRAPUNWRAPTOKEN_MESSAGE_TAG:
                message.assign(p.abyContent.begin(), p.abyContent.end());
                break;
            case WRAPUNWRAPTOKEN_TOKENHEADER_TAG: {
                // The fields are read from child elements, which only a constructed element can
                // have.
                if (!p.bConstructed) {
                    return invalidTag(Error::fromText("token header element is primitive"));
                }
                if (QvgssStatus st = qvatASN1DecodeHdr(child, tokenHdr);
                    st.Major != GSS_S_COMPLETE) {
                    return qvgssFailure(st.Major, st.Minor, st.Err);
                }
                bHeader = true;
                break;
            }
            case WRAPUNWRAPTOKEN_COMPUTEDMAC_TAG:
                hmac.assign(p.abyContent.begin(), p.abyContent.end());
                break;
            case WRAPUNWRAPTOKEN_AUTH_TAG:
                authTag.assign(p.abyContent.begin(), p.abyContent.end());
                break;
            default:
                return invalidTag(Error::fromText(Sprintf("container element tag %d", p.uTag)));
        }
    }
    // Covers a message element that is absent as well as one that is empty. A missing MAC or tag
    // is no error here, so a caller that needs one must test for it.
    if (message.empty() || !bHeader) {
        return invalidArgument(Error::fromText("the container lacks its message or header"));
    }
    return QvgssStatus{};
}

}  // namespace norvex
