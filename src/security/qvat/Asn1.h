// The security package's DER toolkit: one element writer, a strict tree
// reader, and readers for unsigned integers and object identifiers.
//
// The reader takes only DER: definite lengths in their shortest form, tag
// numbers in their shortest form, no data past the end. Forms that a BER
// parser would let through (indefinite lengths, padded lengths) are refused.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/ErrorUtil.h"
#include "security/facade/QvgssStatus.h"

namespace norvex {

inline constexpr int ASN1_CLASS_UNIVERSAL = 0;
inline constexpr int ASN1_CLASS_APPLICATION = 1;
inline constexpr int ASN1_CLASS_CONTEXT_SPECIFIC = 2;
inline constexpr int ASN1_CLASS_PRIVATE = 3;

inline constexpr uint8_t GSSP_TAG_PRIVATE = 0xC0;
inline constexpr uint8_t GSSP_TAG_COMPOUND = 0x20;

// Identifier bytes of the package's private elements (tags below 31).
constexpr uint8_t privatePrimitive(uint8_t uTag) { return GSSP_TAG_PRIVATE | uTag; }
constexpr uint8_t privateConstructed(uint8_t uTag) {
    return GSSP_TAG_PRIVATE | GSSP_TAG_COMPOUND | uTag;
}

// Elements nested deeper than this many levels (a top-level element is on
// level 1) are refused, so that hostile input cannot exhaust the stack.
inline constexpr int ASN1_MAX_DEPTH = 64;

// One element as the decoder gives it: views into the decoded input, which
// must outlive them, so that a tree costs no copies of its bytes.
struct asn1RawValue {
    int nClass = 0;
    uint32_t uTag = 0;
    bool bConstructed = false;
    std::span<const uint8_t> abyContent;
    std::span<const uint8_t> abyFull;  // identifier, length and content
};

// One element and, when it is constructed, its content parsed the same way.
struct asn1Value {
    asn1RawValue parent;
    std::vector<asn1Value> children;
};

// Whether an element is of the private class (the package's own elements).
inline bool isPrivateElement(const asn1Value& v) { return v.parent.nClass == ASN1_CLASS_PRIVATE; }

// The identifier byte unchanged, the shortest definite length, the body.
std::vector<uint8_t> makeASN1Value(uint8_t byTag, std::span<const uint8_t> abyBody);

// The minimal content of a DER INTEGER of a signed value: a leading byte is
// dropped while the next one carries the same sign (0x80 is 00 80).
std::vector<uint8_t> asn1MinimalInteger(int64_t n);

// The element at the front of aby (identifier, length, content), as views
// into aby; the rest of aby is not looked at.
Error readASN1Element(std::span<const uint8_t> aby, asn1RawValue& v);

// All top-level elements with their subtrees, as views into abyInput. On a
// decoding error the elements before the failing one are kept in aOutput.
Error readASN1Values(std::span<const uint8_t> abyInput, std::vector<asn1Value>& aOutput);
// The views would outlive a temporary input.
Error readASN1Values(std::vector<uint8_t>&& abyInput, std::vector<asn1Value>& aOutput) = delete;

// One to eight content bytes, the first without its top bit.
QvgssStatus readASN1Uint64Payload(std::span<const uint8_t> aby, uint64_t& uValue);

// One to four content bytes; five only when the first is 00 (a value with
// the top bit set as the package's own encoder writes it).
QvgssStatus readASN1Uint32(std::span<const uint8_t> aby, uint32_t& uValue);

// The content octets of an OBJECT IDENTIFIER.
QvgssStatus readASN1ObjectIdentifier(std::span<const uint8_t> aby, std::vector<uint64_t>& oid);

// The whole DER element (tag 0x06) of an object identifier; fails for fewer
// than two arcs, a first arc above 2, or a second arc of 40 or more under 0 or 1.
Error marshalObjectIdentifier(std::span<const uint64_t> oid, std::vector<uint8_t>& abyOut);

// Dotted decimal form, "1.2.840.113554.1.2.2".
std::string oidToString(std::span<const uint64_t> oid);

}  // namespace norvex
