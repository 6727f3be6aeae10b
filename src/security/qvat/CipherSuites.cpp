/*
 * Encodes the cipher suites on offer as a tree of private-class elements and decodes the QOP
 * definitions selected in reply. Encoding works from the inside out: fields are collected into a
 * suite body, the suites into one list, and each body is wrapped once it is complete. Decoding
 * goes the other way, with gsspGetSelectedQops checking the outer element and handing each child
 * to asn1ToAlgQopEx. Decoding errors carry the QOP parcel minor status.
 */
#include "security/qvat/CipherSuites.h"

#include "base/Util.h"

namespace norvex {

namespace {

// Only the low byte of the value travels, so this suits values up to 255.
void appendByteField(std::vector<uint8_t>& out, uint8_t uTag, uint64_t uValue) {
    const uint8_t b = static_cast<uint8_t>(uValue);
    appendBytes(out, makeASN1Value(privatePrimitive(uTag), std::span<const uint8_t>(&b, 1)));
}

// Key lengths go out as exactly two bytes, high byte first: 256 is 01 00. The decoder relies on
// this width and order.
void appendShortField(std::vector<uint8_t>& out, uint8_t uTag, uint64_t uValue) {
    const uint8_t a[2] = {static_cast<uint8_t>(uValue >> 8), static_cast<uint8_t>(uValue)};
    appendBytes(out, makeASN1Value(privatePrimitive(uTag), a));
}

QvgssStatus decodingFailure(const Error& errCause = Error()) {
    return qvgssFailure(GSS_S_FAILURE, QVGSS_ERR_ERROR_DECODING_QOP_PARCEL, errCause);
}

}  // namespace

std::vector<uint8_t> composeCipherSuites() {
    std::vector<uint8_t> conf;
    appendByteField(conf, GSSP_TAG_CONF_ALG, QVGSS_ALG_NAME_AES);
    // One suite lists its modes and key lengths as repeated fields of the same tag, instead of one
    // suite for each combination.
    for (uint64_t uMode : {QVGSS_MODE_CBC, QVGSS_MODE_ECB, QVGSS_MODE_OFB, QVGSS_MODE_CFB,
                           QVGSS_MODE_GCM, QVGSS_MODE_CTR, QVGSS_MODE_AEADGCM, QVGSS_MODE_GCM96}) {
        appendByteField(conf, GSSP_TAG_MODE, uMode);
    }
    appendByteField(conf, GSSP_TAG_PADDING, QVGSS_PADDING_PKCS5Padding);
    for (uint64_t uKeyLen : {QVGSS_KEY_LEN_K128, QVGSS_KEY_LEN_K192, QVGSS_KEY_LEN_K256}) {
        appendShortField(conf, GSSP_TAG_KEY_LEN, uKeyLen);
    }

    std::vector<uint8_t> suites;
    appendBytes(suites, makeASN1Value(privateConstructed(GSSP_TAG_CIPHER_SUITE), conf));
    // Each digest gets a suite of its own, holding nothing but the integrity algorithm.
    for (uint64_t uDigest : {QVGSS_ALG_NAME_SHA1, QVGSS_ALG_NAME_SHA256, QVGSS_ALG_NAME_SHA512}) {
        std::vector<uint8_t> integ;
        appendByteField(integ, GSSP_TAG_INTEG_ALG, uDigest);
        appendBytes(suites, makeASN1Value(privateConstructed(GSSP_TAG_CIPHER_SUITE), integ));
    }
    std::vector<uint8_t> keyExch;
    appendByteField(keyExch, GSSP_TAG_KEY_EXCH_ALG, QVGSS_ALG_NAME_DH);
    appendShortField(keyExch, GSSP_TAG_KEY_LEN_P, QVGSS_KEY_LEN_P_K2048);
    appendBytes(suites, makeASN1Value(privateConstructed(GSSP_TAG_CIPHER_SUITE), keyExch));
    return makeASN1Value(privateConstructed(GSSP_TAG_CIPHER_SUITES), suites);
}

QvgssStatus asn1ToAlgQopEx(const asn1Value& qop, algQOPEx& algQopEx) {
    // Starting from defaults means a field absent from the definition keeps its default value.
    // After a failure the result may be partly filled.
    algQopEx = algQOPEx{};
    const uint32_t uTag = qop.parent.uTag;
    if (!isPrivateElement(qop) || !qop.parent.bConstructed || uTag < GSSP_TAG_SET_DEFAULT_QOP ||
        uTag > GSSP_TAG_SET_HIGH_QOP) {
        return decodingFailure(Error::fromText(Sprintf("unexpected QOP definition tag %d", uTag)));
    }
    // The tag itself carries the QOP number: GSSP_TAG_SET_DEFAULT_QOP gives 0 and the tag after it
    // gives 1.
    algQopEx.mechQOP = uTag - GSSP_TAG_SET_DEFAULT_QOP;
    for (const asn1Value& child : qop.children) {
        const std::span<const uint8_t> c = child.parent.abyContent;
        if (!isPrivateElement(child) || child.parent.bConstructed) {
            return decodingFailure(Error::fromText("QOP field is not a private primitive element"));
        }
        const uint32_t uField = child.parent.uTag;
        const bool bShort = uField == GSSP_TAG_KEY_LEN || uField == GSSP_TAG_KEY_LEN_P;
        if (uField < GSSP_TAG_CONF_ALG || uField > GSSP_TAG_KEY_LEN_P) {
            return decodingFailure(Error::fromText(Sprintf("unexpected QOP field tag %d", uField)));
        }
        // This check must come before the reads below, because back() on empty content and c[1] on
        // a single byte would be out of bounds.
        if (c.size() < (bShort ? 2u : 1u)) {
            return decodingFailure(Error::fromText(Sprintf("QOP field %d too short", uField)));
        }
        // One-byte fields take the last content byte, so 00 05 reads as 5; key lengths take the
        // first two. When a tag is repeated, the last occurrence wins.
        const uint64_t uByte = c.back();
        const uint64_t uShort = bShort ? (uint64_t{c[0]} << 8) | c[1] : 0;
        switch (uField) {
            case GSSP_TAG_CONF_ALG:
                algQopEx.legacyQOP.cipher = uByte;
                break;
            case GSSP_TAG_INTEG_ALG:
                algQopEx.legacyQOP.digest = uByte;
                break;
            case GSSP_TAG_KEY_EXCH_ALG:
                algQopEx.keyExchAlg = uByte;
                break;
            case GSSP_TAG_MODE:
                algQopEx.legacyQOP.mode = uByte;
                break;
            case GSSP_TAG_PADDING:
                algQopEx.legacyQOP.padding = uByte;
                break;
            case GSSP_TAG_KEY_LEN:
                algQopEx.legacyQOP.keySize = uShort;
                break;
            case GSSP_TAG_KEY_LEN_P:
                algQopEx.pKeySize = uShort;
                break;
        }
    }
    algQopEx.legacyQOP.version = 1;
    return QvgssStatus{};
}

QvgssStatus gsspGetSelectedQops(std::span<const uint8_t> qopsParcel,
                                std::vector<algQOPEx>& selectedQops) {
    selectedQops.clear();
    if (qopsParcel.empty())
        return qvgssFailure(GSS_S_CALL_INACCESSIBLE_READ, QVGSS_ERR_INVALID_ARGUMENT);
    std::vector<asn1Value> aValues;
    if (Error err = readASN1Values(qopsParcel, aValues)) return decodingFailure(err);
    // Only the first top-level element is interpreted, though readASN1Values must have parsed the
    // whole parcel without error.
    if (aValues.empty() || !isPrivateElement(aValues[0]) || !aValues[0].parent.bConstructed ||
        aValues[0].parent.uTag != GSSP_TAG_QOP_DEFINITIONS) {
        return decodingFailure();
    }
    // Definitions gather in a local list, so one bad definition leaves the caller's list empty
    // rather than half filled.
    std::vector<algQOPEx> aQops;
    for (const asn1Value& def : aValues[0].children) {
        algQOPEx q;
        if (QvgssStatus st = asn1ToAlgQopEx(def, q); st.Major != GSS_S_COMPLETE) {
            // Keeps the minor status and cause from the failed definition.
            return qvgssFailure(GSS_S_FAILURE, st.Minor, st.Err);
        }
        aQops.push_back(std::move(q));
    }
    selectedQops = std::move(aQops);
    return QvgssStatus{GSS_S_COMPLETE, QVGSS_S_COMPLETE, Error()};
}

}  // namespace norvex
