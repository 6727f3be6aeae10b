/*
 * Builds and reads the JWT logon's tokens as nested ASN.1 elements. Writers work from the inside
 * out: the children are collected in a body, which is then enclosed once its length is known. For
 * reading, jwtDecodeServerInfo parses the bytes into a tree and hands the header and key exchange
 * subtrees to jwtDecodeHdr and jwtDecodeKeyExchange. Results go into the caller's objects as they
 * are found, so they count only when the returned status is complete.
 */
#include "security/mech/Gssp2JwtTokens.h"

#include "base/Util.h"

namespace norvex {

namespace {

void appendByte(std::vector<uint8_t>& out, uint8_t uTag, uint8_t uValue) {
    const uint8_t a[1] = {uValue};
    appendBytes(out, makeASN1Value(privatePrimitive(uTag), a));
}

QvgssStatus invalidArgument(const char* pszWhat) {
    return qvgssFailure(GSS_S_FAILURE, QVGSS_ERR_INVALID_ARGUMENT, Error::fromText(pszWhat));
}

// One header field: a single byte as it stands, longer contents as an
// unsigned big-endian number; capabilities of four or more bytes that do not
// start with 00 are the 32-bit little-endian form some servers write.
QvgssStatus headerValue(const asn1Value& v, uint64_t& uValue) {
    const std::span<const uint8_t> c = v.parent.abyContent;
    // A lone byte is taken as unsigned, so 0x80 reads as 128 and not as a negative integer.
    if (c.size() == 1) {
        uValue = c[0];
        return QvgssStatus{};
    }
    // Contents 15 00 00 00 take this branch and give 0x15. Contents 00 80 00 00 start with 00, so
    // they go to the big-endian reader below and give 0x800000.
    if (v.parent.uTag == JWT_TOKENHEADER_CAPABILITY_TAG && c.size() >= 4 && c[0] != 0) {
        // In little-endian order the fourth byte is the highest, so its top bit is the sign of a
        // 32-bit integer: 15 00 00 80 is refused.
        if (c[3] & 0x80) {
            return gssFailure(JWT_ERR_INVALID_INPUT,
                              Error::fromText("little-endian capabilities are negative"));
        }
        uValue = uint64_t(c[0]) | uint64_t(c[1]) << 8 | uint64_t(c[2]) << 16 | uint64_t(c[3]) << 24;
        return QvgssStatus{};
    }
    if (QvgssStatus st = readASN1Uint64Payload(c, uValue); st.Major != GSS_S_COMPLETE) {
        return gssFailure(JWT_ERR_INVALID_INPUT, st.Err);
    }
    return QvgssStatus{};
}

}  // namespace

// There is no failing path here, which is why callers drop the status. Version 1, type 1, side 0,
// capabilities 0x15 and flags 0x3C give E0 0F, then C0 01 01, C1 01 01, C2 01 00, C3 01 15 and C4
// 01 3C.
QvgssStatus jwtEncodeHdr(const jwtTokenHeader& hdr, std::vector<uint8_t>& out) {
    std::vector<uint8_t> body;
    appendByte(body, JWT_TOKENHEADER_VERSION_TAG, hdr.version);
    appendByte(body, JWT_TOKENHEADER_MSGTYPE_TAG, hdr.msgType);
    appendByte(body, JWT_TOKENHEADER_CLIENTORSERVER_TAG, hdr.clientOrServer);
    // Capabilities are the one field wider than a byte, hence the variable-length integer.
    appendBytes(body, makeASN1Value(privatePrimitive(JWT_TOKENHEADER_CAPABILITY_TAG),
                                    asn1MinimalInteger(hdr.capabilities)));
    appendByte(body, JWT_TOKENHEADER_REQUESTFLAG_TAG, hdr.requestFlags);
    out = makeASN1Value(privateConstructed(CLIENT_INFO_TOKEN_TOKENHEADER_TAG), body);
    return QvgssStatus{};
}

QvgssStatus jwtEncodeKeyExchange(std::span<const uint8_t> publicKey, std::vector<uint8_t>& out) {
    out.clear();
    if (publicKey.empty()) return invalidArgument("empty public key");
    std::vector<uint8_t> body;
    appendByte(body, KEYEXCHANGE_PARAMS_TYPE_TAG, DIFFIE_HELLMAN);
    // Only the client's public key is sent; P and G came from the server, which already has them.
    appendBytes(
        body, makeASN1Value(privateConstructed(DH_KEYEXCHANGE_PARAMS_TAG),
                            makeASN1Value(privatePrimitive(DH_KEYEXCHANGE_PARAMS_PEERPUBLICKEY_TAG),
                                          publicKey)));
    out = makeASN1Value(privateConstructed(ENCRYPTED_JWT_KEYEXCHANGE_PARAMS_TAG), body);
    return QvgssStatus{};
}

// Gives the plain payload. The mechanism must pass it through gsspWrap before handing it to
// jwtEncodeEncryptedJWT, which embeds whatever bytes it is given.
QvgssStatus jwtEncodeJWT(std::span<const uint8_t> jwt, std::vector<uint8_t>& out) {
    out.clear();
    if (jwt.empty()) return invalidArgument("empty JWT");
    out = makeASN1Value(privateConstructed(JWT_ENCRYPTEDPAYLOAD_TAG),
                        makeASN1Value(privatePrimitive(ENCRYPTEDPAYLOAD_PARAMS_JWTTOKEN_TAG), jwt));
    return QvgssStatus{};
}

QvgssStatus jwtEncodeEncryptedJWT(const jwtTokenHeader& hdr, std::span<const uint8_t> publicKey,
                                  std::span<const uint8_t> payload, std::vector<uint8_t>& out) {
    out.clear();
    // Both arguments are checked before anything is built, so a refusal leaves the result empty.
    if (publicKey.empty()) return invalidArgument("empty public key");
    if (payload.empty()) return invalidArgument("empty payload");
    std::vector<uint8_t> body, abyHdr, abyKeys;
    (void)jwtEncodeHdr(hdr, abyHdr);
    if (QvgssStatus st = jwtEncodeKeyExchange(publicKey, abyKeys); st.Major != GSS_S_COMPLETE) {
        return qvgssFailure(GSS_S_FAILURE, st.Minor, st.Err);
    }
    // The two encoders above return finished elements, which are simply joined here; the payload
    // is still bare bytes and gets its tag on the way in.
    appendBytes(body, abyHdr);
    appendBytes(body, abyKeys);
    appendBytes(body, makeASN1Value(privatePrimitive(ENCRYPTED_PAYLOAD_TAG), payload));
    out = makeASN1Value(privateConstructed(ENCRYPTED_JWT_TAG), body);
    return QvgssStatus{};
}

QvgssStatus jwtEncodeClientInfo(const jwtTokenHeader& hdr, std::span<const uint8_t> cipherSuites,
                                std::vector<uint8_t>& out) {
    out.clear();
    if (cipherSuites.empty()) return invalidArgument("empty cipher-suite list");
    // jwtEncodeHdr assigns to its output instead of appending, so it has to fill the body before
    // the cipher suites are added.
    std::vector<uint8_t> body;
    (void)jwtEncodeHdr(hdr, body);
    appendBytes(body,
                makeASN1Value(privatePrimitive(CLIENT_INFO_TOKEN_CIPHERSUITE_TAG), cipherSuites));
    out = makeASN1Value(privateConstructed(CLIENT_INFO_TOKEN_TAG), body);
    return QvgssStatus{};
}

QvgssStatus jwtDecodeHdr(const asn1Value& v, jwtTokenHeader& hdr) {
    // Five is a minimum: extra fields are accepted. The count does not look at tags, so a field
    // that is absent keeps the value the caller put in hdr.
    if (v.children.size() < 5) {
        return gssFailure(JWT_ERR_INVALID_ARGUMENT,
                          Error::fromText(Sprintf("token header of %d fields", v.children.size())));
    }
    for (const asn1Value& c : v.children) {
        if (!isPrivateElement(c) || c.parent.abyContent.empty())
            return gssFailure(QVGSS_ERR_ASN_TAG_INVALID);
        uint64_t u = 0;
        if (QvgssStatus st = headerValue(c, u); st.Major != GSS_S_COMPLETE) return st;
        switch (c.parent.uTag) {
            case JWT_TOKENHEADER_VERSION_TAG:
                hdr.version = uint8_t(u);
                break;
            case JWT_TOKENHEADER_MSGTYPE_TAG:
                hdr.msgType = uint8_t(u);
                break;
            case JWT_TOKENHEADER_CLIENTORSERVER_TAG:
                hdr.clientOrServer = uint8_t(u);
                break;
            case JWT_TOKENHEADER_CAPABILITY_TAG:
                hdr.capabilities = uint32_t(u);
                break;
            case JWT_TOKENHEADER_REQUESTFLAG_TAG:
                hdr.requestFlags = uint8_t(u);
                break;
            // Fields with other tags are ignored, but their contents must still have passed the
            // checks and headerValue above.
            default:
                break;
        }
    }
    return QvgssStatus{};
}

QvgssStatus jwtDecodeKeyExchange(const asn1Value& v, std::vector<uint8_t>& p,
                                 std::vector<uint8_t>& g, std::vector<uint8_t>& peerPublicKey) {
    // The order is fixed here, unlike in the token around it: first the exchange type, then the
    // Diffie-Hellman parameters.
    if (v.children.size() != 2) return gssFailure(JWT_ERR_KEYEXCHANGEPARAMS_EMPTY);
    const asn1Value& type = v.children[0];
    if (!isPrivateElement(type) || type.parent.bConstructed ||
        type.parent.uTag != KEYEXCHANGE_PARAMS_TYPE_TAG || type.parent.abyContent.empty()) {
        return gssFailure(JWT_ERR_INVALID_INPUT);
    }
    if (type.parent.abyContent[0] != DIFFIE_HELLMAN)
        return gssFailure(JWT_ERR_INVALID_KEY_EXCHANGE);
    const asn1Value& dh = v.children[1];
    if (!isPrivateElement(dh) || !dh.parent.bConstructed ||
        dh.parent.uTag != DH_KEYEXCHANGE_PARAMS_TAG) {
        return gssFailure(QVGSS_ERR_ASN_TAG_INVALID);
    }
    if (dh.children.empty()) return gssFailure(JWT_ERR_DHPARAMS_EMPTY);
    // The parameters may come in any order. One that is absent leaves its vector untouched, which
    // means empty when called from jwtDecodeServerInfo.
    for (const asn1Value& c : dh.children) {
        if (!isPrivateElement(c) || c.parent.abyContent.empty())
            return gssFailure(QVGSS_ERR_ASN_TAG_INVALID);
        const std::span<const uint8_t> a = c.parent.abyContent;
        switch (c.parent.uTag) {
            case DH_KEYEXCHANGE_PARAMS_P_TAG:
                // The bytes are copied out because the tree is a local of jwtDecodeServerInfo and
                // is gone when that returns.
                p.assign(a.begin(), a.end());
                break;
            case DH_KEYEXCHANGE_PARAMS_G_TAG:
                g.assign(a.begin(), a.end());
                break;
            case DH_KEYEXCHANGE_PARAMS_PEERPUBLICKEY_TAG:
                peerPublicKey.assign(a.begin(), a.end());
                break;
            // Unlike the header, the parameter list refuses a tag it does not know.
            default:
                return gssFailure(QVGSS_ERR_ASN_TAG_INVALID);
        }
    }
    return QvgssStatus{};
}

QvgssStatus jwtDecodeServerInfo(std::span<const uint8_t> token, jwtTokenHeader& hdr,
                                std::vector<uint8_t>& p, std::vector<uint8_t>& g,
                                std::vector<uint8_t>& peerPublicKey, std::vector<uint8_t>& qops) {
    // Everything is reset up front so that nothing from an earlier token can remain after an early
    // return.
    hdr = jwtTokenHeader{};
    p.clear();
    g.clear();
    peerPublicKey.clear();
    qops.clear();
    if (token.empty()) return gssFailure(JWT_ERR_INVALID_ARGUMENT);
    std::vector<asn1Value> tree;
    if (Error err = readASN1Values(token, tree)) return gssFailure(QVGSS_ERR_ASN_TAG_INVALID, err);
    if (tree.empty() || !isPrivateElement(tree[0]) || !tree[0].parent.bConstructed ||
        tree[0].parent.uTag != SERVER_INFO_TOKEN_TAG) {
        return gssFailure(QVGSS_ERR_ASN_TAG_INVALID);
    }
    const asn1Value& top = tree[0];
    // Only the number of children is tested, not that their tags differ. Two headers and a QOP
    // parcel would pass and leave p, g and the public key empty.
    if (top.children.size() != 3) {
        return gssFailure(
            JWT_ERR_SERVERINFOTOKEN_EMPTY,
            Error::fromText(Sprintf("server-info token of %d elements", top.children.size())));
    }
    for (const asn1Value& c : top.children) {
        if (!isPrivateElement(c)) return gssFailure(QVGSS_ERR_ASN_TAG_INVALID);
        QvgssStatus st;
        switch (c.parent.uTag) {
            case SERVER_INFO_TOKEN_TOKENHEADER_TAG:
                if (!c.parent.bConstructed) return gssFailure(QVGSS_ERR_ASN_TAG_INVALID);
                st = jwtDecodeHdr(c, hdr);
                break;
            case SERVER_INFO_KEYEXCHANGE_PARAMS_TAG:
                if (!c.parent.bConstructed) return gssFailure(QVGSS_ERR_ASN_TAG_INVALID);
                st = jwtDecodeKeyExchange(c, p, g, peerPublicKey);
                break;
            // The parcel is passed on as raw bytes, and an empty one is accepted here; its
            // contents are left to the key agreement.
            case SERVER_INFO_QOPPARCEL_TAG:
                qops.assign(c.parent.abyContent.begin(), c.parent.abyContent.end());
                break;
            default:
                return gssFailure(QVGSS_ERR_ASN_TAG_INVALID);
        }
        // A helper's failure keeps its minor status and cause, while the major becomes
        // GSS_S_FAILURE. The parcel case leaves st at its default, which counts as complete.
        if (st.Major != GSS_S_COMPLETE) return qvgssFailure(GSS_S_FAILURE, st.Minor, st.Err);
    }
    return QvgssStatus{};
}

}  // namespace norvex
