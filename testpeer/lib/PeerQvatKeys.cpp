/*
 * Agrees keys with a client over Diffie-Hellman and protects messages with them in two layouts.
 * Control runs through makeServerKey, then agree, then wrap and unwrap, which both refuse to work
 * before agree has succeeded. agree cuts the shared secret into one key per QOP, and the QOP
 * number in a message header is the index into that keyed list. Capability bit 4 selects a
 * container of tagged elements, otherwise the header simply trails the message; bit 0 turns on the
 * sequence check for received messages.
 */
#include "PeerQvatKeys.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include "PeerDer.h"
#include "security/alg/AlgCipher.h"
#include "security/alg/AlgDH.h"
#include "security/alg/AlgDigest.h"

namespace norvex::testpeer {

namespace {

// A version-3 header has the version, message type, flags and QOP number in bytes 0 to 3, the
// length in 4 to 7 and the sequence number in 8 to 15.
constexpr size_t HDR = 16;
constexpr uint8_t MSG_ENCRYPT = 3, MSG_ENCRYPT2 = 7;
constexpr uint8_t FLAG_CONF = 4;
constexpr uint32_t CAP_SEQ = 1, CAP_ASN1 = 16;

// BN_bn2bin writes big-endian without leading zeros, so BN_num_bytes gives exactly the room it
// needs.
Bytes bnBytes(const BIGNUM* p) {
    Bytes out(size_t(BN_num_bytes(p)));
    BN_bn2bin(p, out.data());
    return out;
}

// One QOP with its algorithm objects, keyed once in keyQops and then used for messages in both
// directions.
struct KeyedQop {
    PeerQop qop;
    algQOP alg;  // the algorithm objects
    Bytes hashKey;
};

}  // namespace

struct PeerQvatKeys::State {
    uint32_t uCapabilities = 0;
    std::vector<PeerQop> aQops;
    SilentLogger log;
    algDHCtx dh;
    Bytes abyP, abyG, abyServerPublic;
    std::vector<KeyedQop> qops;
    bool bKeysAgreed = false;
    uint64_t uSendSeq = 0, uRecvSeq = 0;

    std::string keyQops(const Bytes& abySecret);
};

PeerQvatKeys::PeerQvatKeys(uint32_t uCapabilities, std::vector<PeerQop> aQops, Bytes abyP,
                           Bytes abyG)
    : m(std::make_unique<State>()) {
    m->uCapabilities = uCapabilities;
    m->aQops = std::move(aQops);
    if (abyP.empty()) {
        // With a null argument OpenSSL allocates the number, so it has to be freed here once its
        // bytes are copied.
        BIGNUM* p = BN_get_rfc3526_prime_2048(nullptr);
        m->abyP = bnBytes(p);
        BN_free(p);
    } else {
        m->abyP = std::move(abyP);
    }
    // P and G fall back independently: a caller who gives only P gets generator 2 with it.
    m->abyG = abyG.empty() ? Bytes{2} : std::move(abyG);
}

PeerQvatKeys::~PeerQvatKeys() = default;

const Bytes& PeerQvatKeys::p() const { return m->abyP; }
const Bytes& PeerQvatKeys::g() const { return m->abyG; }
const Bytes& PeerQvatKeys::serverPublicKey() const { return m->abyServerPublic; }
bool PeerQvatKeys::agreed() const { return m->bKeysAgreed; }
uint64_t& PeerQvatKeys::sendSequence() { return m->uSendSeq; }
uint64_t& PeerQvatKeys::receiveSequence() { return m->uRecvSeq; }
uint32_t PeerQvatKeys::capabilities() const { return m->uCapabilities; }

// The group must be stored before a key pair can be generated on it, and the public key can be
// read only after that. The first failing step ends the sequence with its status text.
std::string PeerQvatKeys::makeServerKey() {
    if (QvgssStatus st = m->dh.storeKeys(m->log, m->abyP, m->abyG); st.Major != ALG_SUCCESS)
        return statusText(st);
    if (QvgssStatus st = m->dh.generateKeys(m->log); st.Major != ALG_SUCCESS) return statusText(st);
    if (QvgssStatus st = m->dh.getPublicKey(m->log, m->abyServerPublic); st.Major != ALG_SUCCESS)
        return statusText(st);
    return {};
}

// The level goes into each definition's tag, 0xE4 for level 0 up to 0xE7 for level 3. Definitions
// go out in aQops order, the order in which keyQops numbers the keys. Without definitions the
// outer E3 element is still sent, with empty content.
Bytes PeerQvatKeys::qopBlock(bool bWithDefinitions) const {
    Bytes defs;
    if (bWithDefinitions) {
        for (const PeerQop& q : m->aQops) {
            Bytes f;
            add(f, der(0xD0, Bytes{q.uCipher}));                                      // conf alg
            add(f, der(0xD1, Bytes{q.uDigest}));                                      // integ alg
            add(f, der(0xD2, Bytes{5}));                                              // DH
            add(f, der(0xD3, Bytes{q.uMode}));                                        // mode
            add(f, der(0xD4, Bytes{q.uPadding}));                                     // padding
            // Two bytes, high byte first: 256 becomes 01 00 and 128 becomes 00 80.
            add(f, der(0xD5, Bytes{uint8_t(q.uKeyBits >> 8), uint8_t(q.uKeyBits)}));  // key length
            add(f, der(0xD6, Bytes{0x08, 0x00}));  // P length 2048
            add(defs, der(uint8_t(0xE4 + q.uLevel), f));
        }
    }
    return der(0xE3, defs);
}

// bKeysAgreed is set only after all QOPs are keyed, so a first agreement that fails leaves wrap
// and unwrap refusing.
std::string PeerQvatKeys::agree(std::span<const uint8_t> clientPublicKey) {
    if (QvgssStatus st = m->dh.generateSecret(m->log, clientPublicKey); st.Major != ALG_SUCCESS) {
        return statusText(st);
    }
    Bytes abySecret;
    if (QvgssStatus st = m->dh.getSecretKey(m->log, abySecret); st.Major != ALG_SUCCESS)
        return statusText(st);
    std::string sProblem = m->keyQops(abySecret);
    // Wiped before the result is looked at, so that the failure path clears the secret too.
    // OPENSSL_cleanse is not optimised away as a plain memset before a release may be.
    OPENSSL_cleanse(abySecret.data(), abySecret.size());
    if (!sProblem.empty()) return sProblem;
    m->bKeysAgreed = true;
    m->uSendSeq = m->uRecvSeq = 1;
    return {};
}

// Walks the secret from its start and gives each QOP the next uKeyBits / 8 bytes, which key both
// its cipher and its digest. QOPs of 256 and 128 bits, in that order, take bytes 0 to 31 and 32 to
// 47. The list is cleared first, so a repeated agreement numbers the QOPs from 0 again.
std::string PeerQvatKeys::State::keyQops(const Bytes& abySecret) {
    qops.clear();
    size_t nOffset = 0;
    for (const PeerQop& q : aQops) {
        KeyedQop k;
        k.qop = q;
        k.alg.cipher = q.uCipher;
        k.alg.digest = q.uDigest;
        k.alg.keySize = q.uKeyBits;
        k.alg.mode = q.uMode;
        k.alg.padding = q.uPadding;
        const size_t nKey = q.uKeyBits / 8;
        // Checked before the span is made, which would otherwise reach past the secret. A 256-byte
        // secret holds eight 256-bit keys; a ninth is refused.
        if (nOffset + nKey > abySecret.size()) return "shared secret too short for the QOPs";
        const std::span<const uint8_t> key(abySecret.data() + nOffset, nKey);
        // These two calls provide cipherCtx and digestCtx, which the keying steps below go
        // through.
        if (QvgssStatus st = newCipher(&k.alg); st.Major != ALG_SUCCESS) return statusText(st);
        if (QvgssStatus st = newDigest(&k.alg); st.Major != ALG_SUCCESS) return statusText(st);
        if (QvgssStatus st = k.alg.cipherCtx->aesInitializeCipher(log, k.alg, key);
            st.Major != ALG_SUCCESS) {
            return statusText(st);
        }
        uint32_t uKeyLen = 0;
        if (QvgssStatus st = k.alg.digestCtx->setKeyInDigestCtx(log, k.alg, key, uKeyLen);
            st.Major != ALG_SUCCESS) {
            return statusText(st);
        }
        // The hash key is the digest of the QOP's key and goes into the digested data of the
        // trailing-header layout. Without bit 0 it stays empty and adds nothing there.
        if (uCapabilities & CAP_SEQ) {
            if (QvgssStatus st = k.alg.digestCtx->generateDigest(log, key, k.hashKey);
                st.Major != ALG_SUCCESS) {
                return statusText(st);
            }
        }
        qops.push_back(std::move(k));
        nOffset += nKey;
    }
    return {};
}

// The header is completed first because its own bytes are protected along with the message. The
// send counter moves only at the end, so a failed call leaves no gap in the sequence.
std::string PeerQvatKeys::wrap(bool bConfidential, uint8_t uQop, std::span<const uint8_t> msg,
                               Bytes& token, const PeerWrapTamper& tamper) {
    token.clear();
    if (!m->bKeysAgreed) return "keys not agreed";
    if (uQop >= m->qops.size()) return "no such QOP";
    const KeyedQop& k = m->qops[uQop];
    const uint32_t uCaps = m->uCapabilities;
    const bool bNew = (uCaps & CAP_ASN1) != 0;
    // This side writes the trailing-header layout only together with bit 0. Masks 0x15 and 0x14
    // take the container layout, 0x05 takes the trailing one, and a mask with neither bit is
    // refused.
    if (!bNew && !(uCaps & CAP_SEQ)) return "the old form needs capability bit 0";
    // The four zeros hold the place of the length, which depends on the layout and the cipher; the
    // sequence number then fills the header up to 16 bytes.
    Bytes hdr{3, MSG_ENCRYPT2, uint8_t(bConfidential ? FLAG_CONF : 0), uQop, 0, 0, 0, 0};
    peerPut64(hdr, m->uSendSeq);
    auto setLength = [&](uint64_t u) {
        hdr[4] = uint8_t(u >> 24);
        hdr[5] = uint8_t(u >> 16);
        hdr[6] = uint8_t(u >> 8);
        hdr[7] = uint8_t(u);
    };
    SilentLogger& log = m->log;
    algCipherFn& cipher = *k.alg.cipherCtx;
    algDigestFn& digest = *k.alg.digestCtx;
    Bytes body, mac, tag;
    if (bNew) {
        if (!bConfidential) {
            // A clear message counts two header sizes on top of its own: 100 bytes give 132.
            setLength(msg.size() + 2 * HDR);
            // The MAC covers message and header, though only the message becomes the body, so a
            // changed header field makes the MAC fail.
            Bytes data(msg.begin(), msg.end());
            add(data, hdr);
            if (QvgssStatus st = digest.generateHMAC(log, data, mac); st.Major != ALG_SUCCESS)
                return statusText(st);
            body.assign(msg.begin(), msg.end());
        } else {
            // The encrypted size is asked for in advance, because the header holding it is itself
            // part of the plaintext.
            uint64_t uEnc = 0;
            if (QvgssStatus st = cipher.aesReturnLength(log, HDR + msg.size(), uEnc);
                st.Major != ALG_SUCCESS)
                return statusText(st);
            setLength(HDR + uEnc);
            Bytes plain(msg.begin(), msg.end());
            add(plain, hdr);
            // Mode 9 takes a 12-byte IV, header bytes 4 to 15; the other modes take all 16. Both
            // contain the sequence number, so the IV changes as the counter moves. unwrap has to
            // choose the same bytes.
            const std::span<const uint8_t> iv = k.qop.uMode == 9
                                                    ? std::span<const uint8_t>(hdr).subspan(4)
                                                    : std::span<const uint8_t>(hdr);
            if (QvgssStatus st = cipher.aesEncrypt(log, plain, iv, body, tag);
                st.Major != ALG_SUCCESS)
                return statusText(st);
            // Modes 8 and 9 rely on the tag from aesEncrypt. The others, code 5 included, get an
            // HMAC over the ciphertext.
            if (k.qop.uMode != 8 && k.qop.uMode != 9) {
                if (QvgssStatus st = digest.generateHMAC(log, body, mac); st.Major != ALG_SUCCESS)
                    return statusText(st);
            }
        }
        // Applied after protection, so the MAC and the encrypted header copy still describe the
        // untouched header.
        if (tamper.header) tamper.header(hdr);
        if (tamper.mac) tamper.mac(mac);
        Bytes h;
        // The clear header travels as six elements, C0 to C3 with one byte each, C4 with the
        // length and C5 with the sequence number. They are read from hdr as it is now, so a
        // tampered header is what gets sent.
        for (uint8_t i = 0; i < 4; ++i) add(h, der(uint8_t(0xC0 + i), Bytes{hdr[i]}));
        add(h, der(0xC4, derInt(peerGet32(&hdr[4]))));
        add(h, der(0xC5, derInt(peerGet64(&hdr[8]))));
        Bytes c = der(0xC0, body);
        add(c, der(0xE1, h));
        // An empty MAC or tag is left out entirely, so a tamper.mac that clears the MAC removes
        // the element.
        if (!mac.empty()) add(c, der(0xC2, mac));
        if (!tag.empty()) add(c, der(0xC3, tag));
        token = der(0xE0, c);
    } else {
        const Bytes& hk = k.hashKey;
        // hk.size() stands for the digest's size, as the hash key was made by the same digest.
        // With SHA-256 a 100-byte message gives 16 + 100 + 32 = 148.
        const uint64_t uFinal = HDR + msg.size() + hk.size();
        uint64_t uLen = uFinal;
        if (bConfidential) {
            if (QvgssStatus st = cipher.aesReturnLength(log, uFinal, uLen); st.Major != ALG_SUCCESS)
                return statusText(st);
        }
        setLength(uLen);
        // The hash key is digested between message and header but not sent; the digest takes its
        // place in the token. A receiver therefore needs the key to check it.
        Bytes data(msg.begin(), msg.end());
        add(data, hk);
        add(data, hdr);
        Bytes d;
        if (QvgssStatus st = digest.generateDigest(log, data, d); st.Major != ALG_SUCCESS)
            return statusText(st);
        Bytes plain(msg.begin(), msg.end());
        add(plain, d);
        add(plain, hdr);
        if (bConfidential) {
            if (QvgssStatus st = cipher.aesEncrypt(log, plain, hdr, token, tag);
                st.Major != ALG_SUCCESS)
                return statusText(st);
            // Only the clear header behind the ciphertext changes; the copy inside the ciphertext
            // keeps the original values.
            if (tamper.header) tamper.header(hdr);
            add(token, hdr);
        } else {
            if (tamper.header) tamper.header(hdr);
            token = Bytes(msg.begin(), msg.end());
            add(token, d);
            add(token, hdr);
        }
    }
    ++m->uSendSeq;
    return {};
}

// Recovers the 16 header bytes from either layout, picks QOP and IV by them, verifies, and
// compares the sequence number last. msg is empty after any failure, whereas pbConfidential and
// puQop may already be written when a later check fails.
std::string PeerQvatKeys::unwrap(std::span<const uint8_t> token, Bytes& msg, bool* pbConfidential,
                                 uint32_t* puQop) {
    msg.clear();
    if (!m->bKeysAgreed) return "keys not agreed";
    const uint32_t uCaps = m->uCapabilities;
    const bool bSeq = (uCaps & CAP_SEQ) != 0;
    SilentLogger& log = m->log;
    Bytes hdr;
    std::span<const uint8_t> body, mac, tag;
    if (uCaps & CAP_ASN1) {
        std::vector<PeerElement> top, parts, fields;
        if (!readElements(token, top) || top.size() != 1 || top[0].uId != 0xE0)
            return "not a wrapped-message container";
        if (!readElements(top[0].content, parts)) return "malformed container";
        for (const PeerElement& e : parts) {
            if (e.uId == 0xC0)
                body = e.content;
            else if (e.uId == 0xC2)
                mac = e.content;
            else if (e.uId == 0xC3)
                tag = e.content;
            else if (e.uId == 0xE1) {
                if (!readElements(e.content, fields) || fields.size() != 6)
                    return "malformed header element";
                // The flat header is rebuilt because the MAC, the IV and the header comparison
                // work on its 16 bytes. Field contents are read high byte first, so 01 00 gives
                // 256, and the tag minus C0 selects the place.
                hdr.assign(HDR, 0);
                for (const PeerElement& f : fields) {
                    uint64_t u = 0;
                    for (uint8_t b : f.content) u = (u << 8) | b;
                    const int nTag = f.uId - 0xC0;
                    if (nTag >= 0 && nTag < 4) hdr[size_t(nTag)] = uint8_t(u);
                    if (nTag == 4) {
                        Bytes b;
                        peerPut32(b, uint32_t(u));
                        std::copy(b.begin(), b.end(), hdr.begin() + 4);
                    }
                    if (nTag == 5) {
                        Bytes b;
                        peerPut64(b, u);
                        std::copy(b.begin(), b.end(), hdr.begin() + 8);
                    }
                }
            } else {
                return Sprintf("container element %x", e.uId);
            }
        }
        // hdr is filled only by an E1 element. An empty C0 counts as missing, so a clear message
        // of zero bytes is refused in this layout.
        if (hdr.empty() || body.empty()) return "container without header or message";
    } else {
        if (token.size() < HDR) return "old-form token shorter than its header";
        hdr.assign(token.end() - long(HDR), token.end());
    }
    // The client writes a version-3 header only with capability bit 0.
    const bool bV3 = hdr[0] == 3;
    // Version 3 must come with bit 0 and other versions without it, and the message type must fit:
    // 7 for version 3, otherwise 3.
    if (bV3 != bSeq || hdr[1] != (bV3 ? MSG_ENCRYPT2 : MSG_ENCRYPT)) {
        return Sprintf("client wrap header %x", hdr);
    }
    // Version 3 keeps flags and QOP number in bytes 2 and 3; the other form keeps them in byte 12
    // and bytes 8 to 11.
    const bool bConf = ((bV3 ? hdr[2] : hdr[12]) & FLAG_CONF) != 0;
    const uint32_t uQop = bV3 ? hdr[3] : peerGet32(&hdr[8]);
    if (uQop >= m->qops.size()) return Sprintf("client QOP %d", uQop);
    if (pbConfidential) *pbConfidential = bConf;
    if (puQop) *puQop = uQop;
    const KeyedQop& k = m->qops[uQop];
    algCipherFn& cipher = *k.alg.cipherCtx;
    algDigestFn& digest = *k.alg.digestCtx;
    Bytes plain;
    if (uCaps & CAP_ASN1) {
        if (!bConf) {
            Bytes data(body.begin(), body.end());
            add(data, hdr);
            if (QvgssStatus st = digest.verifyHMAC(log, data, mac); st.Major != ALG_SUCCESS)
                return "MAC: " + statusText(st);
            msg.assign(body.begin(), body.end());
        } else {
            // The MAC is over the ciphertext and is checked before decrypting, so in these modes
            // altered data does not reach the cipher.
            if (k.qop.uMode != 8 && k.qop.uMode != 9) {
                if (QvgssStatus st = digest.verifyHMAC(log, body, mac); st.Major != ALG_SUCCESS)
                    return "MAC: " + statusText(st);
            }
            // aesDecrypt takes the tag appended to the ciphertext, while aesEncrypt hands it out
            // separately.
            Bytes ct(body.begin(), body.end());
            add(ct, tag);
            const std::span<const uint8_t> iv = k.qop.uMode == 9
                                                    ? std::span<const uint8_t>(hdr).subspan(4)
                                                    : std::span<const uint8_t>(hdr);
            if (QvgssStatus st = cipher.aesDecrypt(log, ct, iv, plain); st.Major != ALG_SUCCESS)
                return "decrypt: " + statusText(st);
            // The plaintext ends with a copy of the header, which ties the clear fields to the
            // encrypted message. The size test keeps the step back of 16 bytes inside the buffer.
            if (plain.size() < HDR || !std::equal(hdr.begin(), hdr.end(), plain.end() - long(HDR)))
                return "header copy differs";
            msg.assign(plain.begin(), plain.end() - long(HDR));
        }
    } else {
        uint32_t d = 0;
        (void)digest.getDigestLength(log, d);
        // Message, digest and header in one run: the token itself when clear, the decrypted text
        // when confidential. The digest check below serves both.
        std::span<const uint8_t> all = token;
        if (bConf) {
            if (QvgssStatus st =
                    cipher.aesDecrypt(log, token.first(token.size() - HDR), hdr, plain);
                st.Major != ALG_SUCCESS)
                return "decrypt: " + statusText(st);
            if (plain.size() < HDR || !std::equal(hdr.begin(), hdr.end(), plain.end() - long(HDR)))
                return "header copy differs";
            all = plain;
        }
        // Guards the unsigned subtraction that follows. With a 32-byte digest, 47 bytes are
        // refused and 48 mean an empty message.
        if (all.size() < d + HDR) return "old-form token too short for its digest";
        const size_t nMsg = all.size() - d - HDR;
        Bytes data(all.begin(), all.begin() + long(nMsg));
        add(data, k.hashKey);
        add(data, hdr);
        if (QvgssStatus st = digest.verifyDigest(log, data, all.subspan(nMsg, d));
            st.Major != ALG_SUCCESS)
            return "digest: " + statusText(st);
        msg.assign(all.begin(), all.begin() + long(nMsg));
    }
    // Comes last, so the number compared belongs to a header already verified. Only the exact next
    // number passes; a repeated or skipped one clears msg and leaves the counter where it was.
    if (bSeq) {
        const uint64_t n = peerGet64(&hdr[8]);
        if (n != m->uRecvSeq) {
            msg.clear();
            return Sprintf("client sequence number %d, expected %d", n, m->uRecvSeq);
        }
    }
    // Counts without bit 0 as well, although nothing is then compared with it.
    ++m->uRecvSeq;
    return {};
}

}  // namespace norvex::testpeer
