// Feeds the bytes to the security package's DER reader and the readers built
// on it; an element that decodes must encode back to the same bytes. The
// value readers run on the first elements only: every failure they report
// carries a stack trace, which is slow to take.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "security/qvat/Asn1.h"
#include "security/qvat/CipherSuites.h"

namespace {

void checkRoundTrip(const norvex::asn1Value& v, int& nReaderRuns) {
    const norvex::asn1RawValue& p = v.parent;
    if (p.uTag < 0x1F) {
        const uint8_t byTag =
            static_cast<uint8_t>((p.nClass << 6) | (p.bConstructed ? 0x20 : 0) | p.uTag);
        if (!std::ranges::equal(norvex::makeASN1Value(byTag, p.abyContent), p.abyFull)) {
            __builtin_trap();
        }
    }
    for (const norvex::asn1Value& c : v.children) checkRoundTrip(c, nReaderRuns);
    if (++nReaderRuns > 2) return;
    uint64_t u64 = 0;
    uint32_t u32 = 0;
    std::vector<uint64_t> oid;
    (void)norvex::readASN1Uint64Payload(p.abyContent, u64);
    (void)norvex::readASN1Uint32(p.abyContent, u32);
    if (norvex::readASN1ObjectIdentifier(p.abyContent, oid).Major == 0) {
        std::vector<uint8_t> aby;
        if (norvex::marshalObjectIdentifier(oid, aby).ok() && aby.size() >= 2 &&
            !std::ranges::equal(std::span(aby).subspan(2), p.abyContent)) {
            __builtin_trap();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> aby(data, size);
    std::vector<norvex::asn1Value> a;
    (void)norvex::readASN1Values(aby, a);
    int nReaderRuns = 0;
    for (const norvex::asn1Value& v : a) checkRoundTrip(v, nReaderRuns);
    std::vector<norvex::algQOPEx> qops;
    (void)norvex::gsspGetSelectedQops(aby, qops);
    return 0;
}
