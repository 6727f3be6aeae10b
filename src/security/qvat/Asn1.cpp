/*
 * Writes and reads DER: single elements, whole trees, unsigned integers and object identifiers.
 * Both tree reading and single-element reading rest on readElement, which checks one header and
 * yields views into the input; readValues calls itself on the content of constructed elements. The
 * integer and OID readers take content octets only, so a caller passes them the content of an
 * element already read.
 */
#include "security/qvat/Asn1.h"

#include "base/ByteOrder.h"

namespace norvex {

namespace {

struct Reader {
    std::span<const uint8_t> aby;
    size_t nPos = 0;
};

Error derError(std::string_view sWhat) {
    return Error::fromText(Sprintf("DER decoding failed: %s", sWhat));
}

// One element at r.nPos: identifier, length, content; r.nPos moves past it.
Error readElement(Reader& r, asn1RawValue& v) {
    const size_t nStart = r.nPos;
    const std::span<const uint8_t> a = r.aby;
    // The position never passes the end, so this subtraction cannot wrap. Two bytes, identifier
    // and length, are the least an element can have.
    if (a.size() - r.nPos < 2) return derError("data truncated");
    const uint8_t b0 = a[r.nPos++];
    v.nClass = b0 >> 6;
    v.bConstructed = (b0 & 0x20) != 0;
    v.uTag = b0 & 0x1F;
    if (v.uTag == 0x1F) {
        // High tag number: base 128, shortest form, at least 31.
        uint32_t uTag = 0;
        for (int n = 0;; ++n) {
            if (r.nPos >= a.size()) return derError("data truncated");
            const uint8_t b = a[r.nPos++];
            if (n == 0 && b == 0x80) return derError("non-minimal tag");
            // Four groups of seven bits are the limit, so a tag number stays within 28 bits and
            // the shift below cannot overflow. Bytes 1F after the identifier give tag 31, the
            // smallest allowed in this form.
            if (n == 4) return derError("tag number too large");
            uTag = (uTag << 7) | (b & 0x7F);
            if ((b & 0x80) == 0) break;
        }
        if (uTag < 0x1F) return derError("non-minimal tag");
        v.uTag = uTag;
    }
    if (r.nPos >= a.size()) return derError("data truncated");
    const uint8_t byLen = a[r.nPos++];
    size_t nLen = byLen;
    if (byLen == 0x80) return derError("indefinite length found (not DER)");
    // The low seven bits count the length bytes that follow: 81 80 means 128, while 81 7F is
    // refused below because 127 fits the short form.
    if (byLen > 0x80) {
        const int nBytes = byLen & 0x7F;
        if (nBytes > 4) return derError("length too large");
        nLen = 0;
        for (int i = 0; i < nBytes; ++i) {
            if (r.nPos >= a.size()) return derError("data truncated");
            const uint8_t b = a[r.nPos++];
            if (i == 0 && b == 0) return derError("superfluous leading zeros in length");
            nLen = (nLen << 8) | b;
        }
        if (nLen < 0x80) return derError("non-minimal length");
    }
    // Comparing with the bytes left, rather than adding the length to the position, keeps a huge
    // length from wrapping past the check.
    if (nLen > a.size() - r.nPos) return derError("data truncated");
    v.abyContent = a.subspan(r.nPos, nLen);
    r.nPos += nLen;
    v.abyFull = a.subspan(nStart, r.nPos - nStart);
    return Error();
}

// The elements of one level; nDepth is their level, 1 at the top.
Error readValues(std::span<const uint8_t> abyInput, std::vector<asn1Value>& aOutput, int nDepth) {
    Reader r{abyInput, 0};
    while (r.nPos < abyInput.size()) {
        // The test sits inside the loop, so an empty constructed element on the deepest allowed
        // level still passes; only an element actually found below it is refused.
        if (nDepth > ASN1_MAX_DEPTH) return derError("elements nested too deeply");
        asn1Value v;
        if (Error err = readElement(r, v.parent)) return err;
        if (v.parent.bConstructed) {
            // On failure the element is not appended, so a parent whose subtree is broken is
            // missing from the output together with its children.
            if (Error err = readValues(v.parent.abyContent, v.children, nDepth + 1)) return err;
        }
        aOutput.push_back(std::move(v));
    }
    return Error();
}

QvgssStatus asn1Failure(std::string_view sWhat) {
    return qvgssFailure(GSS_S_FAILURE, 0, Error::fromText(std::string(sWhat)));
}

// Collects seven-bit groups lowest first, then writes them highest first with the top bit set on
// every byte but the last: 113554 becomes 86 F7 12. Ten groups hold any 64-bit value, and the do
// loop makes zero one byte 00.
void appendBase128(std::vector<uint8_t>& out, uint64_t u) {
    uint8_t a[10];
    int n = 0;
    do {
        a[n++] = static_cast<uint8_t>(u & 0x7F);
        u >>= 7;
    } while (u != 0);
    while (n > 0) {
        --n;
        out.push_back(static_cast<uint8_t>(a[n] | (n > 0 ? 0x80 : 0)));
    }
}

}  // namespace

std::vector<uint8_t> makeASN1Value(uint8_t byTag, std::span<const uint8_t> abyBody) {
    std::vector<uint8_t> out;
    // Six extra bytes cover the identifier, the length byte and up to four long-form length bytes.
    out.reserve(abyBody.size() + 6);
    out.push_back(byTag);
    const size_t n = abyBody.size();
    if (n < 0x80) {
        out.push_back(static_cast<uint8_t>(n));
    } else {
        // A body of 300 bytes needs two length bytes and gets the header length 82 01 2C.
        int nBytes = 0;
        for (size_t m = n; m != 0; m >>= 8) ++nBytes;
        out.push_back(static_cast<uint8_t>(0x80 | nBytes));
        for (int i = nBytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
    }
    out.insert(out.end(), abyBody.begin(), abyBody.end());
    return out;
}

std::vector<uint8_t> asn1MinimalInteger(int64_t n) {
    uint8_t a[8];
    putUint64BE(a, static_cast<uint64_t>(n));
    size_t i = 0;
    // Stopping at index 7 always keeps one byte, so 0 becomes 00 and -1 becomes FF.
    while (i < 7 &&
           ((a[i] == 0x00 && (a[i + 1] & 0x80) == 0) || (a[i] == 0xFF && (a[i + 1] & 0x80) != 0))) {
        ++i;
    }
    return std::vector<uint8_t>(a + i, a + 8);
}

Error readASN1Element(std::span<const uint8_t> aby, asn1RawValue& v) {
    Reader r{aby, 0};
    return readElement(r, v);
}

Error readASN1Values(std::span<const uint8_t> abyInput, std::vector<asn1Value>& aOutput) {
    return readValues(abyInput, aOutput, 1);
}

QvgssStatus readASN1Uint64Payload(std::span<const uint8_t> aby, uint64_t& uValue) {
    uValue = 0;
    if (aby.empty()) return asn1Failure("unsigned integer has no content");
    // Content is read as a signed DER INTEGER, so a set top bit means a negative number; 128 has
    // to arrive as 00 80.
    if (aby[0] & 0x80) return asn1Failure("unsigned integer is negative");
    if (aby.size() > 8) return asn1Failure("unsigned integer does not fit 64 bits");
    for (uint8_t b : aby) uValue = (uValue << 8) | b;
    return QvgssStatus{};
}

QvgssStatus readASN1Uint32(std::span<const uint8_t> aby, uint32_t& uValue) {
    uValue = 0;
    if (aby.empty()) return asn1Failure("unsigned integer has no content");
    // Drops the sign byte, so 00 FF FF FF FF reads as 4294967295. Unlike the 64-bit reader, four
    // bytes with the top bit set are accepted as they stand.
    if (aby.size() == 5 && aby[0] == 0) aby = aby.subspan(1);
    if (aby.size() > 4) return asn1Failure("unsigned integer does not fit 32 bits");
    for (uint8_t b : aby) uValue = (uValue << 8) | b;
    return QvgssStatus{};
}

QvgssStatus readASN1ObjectIdentifier(std::span<const uint8_t> aby, std::vector<uint64_t>& oid) {
    oid.clear();
    // The content travels as a short-form element, so it must stay below 128 bytes.
    if (aby.size() >= 0x80) return asn1Failure("object identifier too long");
    if (aby.empty()) return asn1Failure("zero length OBJECT IDENTIFIER");
    size_t nPos = 0;
    bool bFirst = true;
    while (nPos < aby.size()) {
        uint64_t u = 0;
        for (int n = 0;; ++n) {
            if (nPos >= aby.size()) {
                oid.clear();
                return asn1Failure("truncated base 128 integer");
            }
            const uint8_t b = aby[nPos++];
            // A leading 80 is a group of seven zero bits that adds nothing to the value.
            if (n == 0 && b == 0x80) {
                oid.clear();
                return asn1Failure("base 128 integer is not minimally encoded");
            }
            u = (u << 7) | (b & 0x7F);
            // Checked after every group, this limit of 31 bits also keeps the next shift by seven
            // well inside 64 bits.
            if (u > 0x7FFFFFFF) {
                oid.clear();
                return asn1Failure("base 128 integer too large");
            }
            if ((b & 0x80) == 0) break;
        }
        // The first number holds two arcs as 40 times the first plus the second: 42 gives 1.2 and
        // 85 gives 2.5. From 80 on the first arc must be 2, whose second arc may exceed 39.
        if (bFirst) {
            if (u < 80) {
                oid.push_back(u / 40);
                oid.push_back(u % 40);
            } else {
                oid.push_back(2);
                oid.push_back(u - 80);
            }
            bFirst = false;
        } else {
            oid.push_back(u);
        }
    }
    return QvgssStatus{};
}

Error marshalObjectIdentifier(std::span<const uint64_t> oid, std::vector<uint8_t>& abyOut) {
    abyOut.clear();
    // The last test keeps the sum below from wrapping, as the first arc adds at most 80.
    if (oid.size() < 2 || oid[0] > 2 || (oid[0] < 2 && oid[1] >= 40) || oid[1] > UINT64_MAX - 80) {
        return Error::fromText("asn1: structure error: invalid object identifier");
    }
    std::vector<uint8_t> body;
    appendBase128(body, oid[0] * 40 + oid[1]);
    for (size_t i = 2; i < oid.size(); ++i) appendBase128(body, oid[i]);
    abyOut = makeASN1Value(0x06, body);
    return Error();
}

std::string oidToString(std::span<const uint64_t> oid) {
    std::string s;
    for (size_t i = 0; i < oid.size(); ++i) {
        if (i > 0) s += '.';
        s += std::to_string(oid[i]);
    }
    return s;
}

}  // namespace norvex
