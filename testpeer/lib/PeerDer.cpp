/*
 * Encodes and decodes the small DER subset used in the peer's logon tokens, plus a few helpers for
 * reporting and comparing. Writers return fresh buffers that callers nest by passing one element's
 * bytes as the body of the next. The reader goes the other way one level at a time: callers run it
 * again on an element's content to descend.
 */
#include "PeerDer.h"

#include <openssl/crypto.h>

#include "base/Format.h"

namespace norvex::testpeer {

Bytes der(uint8_t uId, std::span<const uint8_t> body) {
    Bytes out{uId};
    const size_t n = body.size();
    // Lengths below 128 take one byte; longer ones get a count byte first, so 200 becomes 81 C8
    // and 300 becomes 82 01 2C.
    if (n < 0x80) {
        out.push_back(uint8_t(n));
    } else if (n <= 0xFF) {
        out.insert(out.end(), {0x81, uint8_t(n)});
    } else if (n <= 0xFFFF) {
        out.insert(out.end(), {0x82, uint8_t(n >> 8), uint8_t(n)});
    } else {
        out.insert(out.end(),
                   {0x84, uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
    }
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

void add(Bytes& out, std::span<const uint8_t> aby) {
    out.insert(out.end(), aby.begin(), aby.end());
}

Bytes derInt(uint64_t u) {
    Bytes a;
    peerPut64(a, u);
    // Skips leading bytes that merely repeat the sign bit of the next one. 191 stays 00 BF because
    // BF alone would read as negative, and stopping at 7 leaves one byte for 0.
    size_t i = 0;
    while (i < 7 && ((a[i] == 0 && !(a[i + 1] & 0x80)) || (a[i] == 0xFF && (a[i + 1] & 0x80)))) ++i;
    return Bytes(a.begin() + long(i), a.end());
}

// The contents are views into aby, which must outlive them. Results are appended, and elements
// read before a malformed one remain in out on failure.
bool readElements(std::span<const uint8_t> aby, std::vector<PeerElement>& out) {
    size_t u = 0;
    while (u < aby.size()) {
        if (aby.size() - u < 2) return false;
        PeerElement e;
        e.uId = aby[u++];
        if ((e.uId & 0x1F) == 0x1F) return false;  // the server never uses high tags here
        size_t n = aby[u++];
        if (n & 0x80) {
            const size_t nBytes = n & 0x7F;
            if (nBytes == 0 || nBytes > 4 || aby.size() - u < nBytes) return false;
            n = 0;
            for (size_t i = 0; i < nBytes; ++i) n = (n << 8) | aby[u++];
        }
        // Comparing with the remaining size avoids a sum that could wrap.
        if (aby.size() - u < n) return false;
        e.content = aby.subspan(u, n);
        u += n;
        out.push_back(e);
    }
    return true;
}

bool peerUnsigned(std::span<const uint8_t> content, uint64_t& u) {
    u = 0;
    if (content.empty()) return false;
    // A ninth byte is accepted only as a leading zero, the sign padding of a value with its top
    // bit set.
    if (content.size() == 9 && content[0] == 0) content = content.subspan(1);
    if (content.size() > 8) return false;
    for (uint8_t b : content) u = (u << 8) | b;
    return true;
}

std::string statusText(const QvgssStatus& st) {
    return Sprintf("major 0x%x minor 0x%x %v", st.Major, st.Minor, st.Err);
}

bool peerConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    if (a.size() != b.size()) return false;
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace norvex::testpeer
