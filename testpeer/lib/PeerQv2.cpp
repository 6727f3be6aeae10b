#include "PeerQv2.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include "security/alg/AlgCipher.h"
#include "security/alg/AlgDH.h"
#include "security/alg/AlgDigest.h"
#include "security/facade/QvgssLogger.h"

namespace norvex::testpeer {

namespace {

// The server's names for the token fields.
constexpr size_t HDR = 16;
constexpr size_t INIT = 64;
constexpr uint8_t MSG_INITCTX = 1, MSG_ACCEPTCTX = 2, MSG_ENCRYPT = 3, MSG_ENCRYPT2 = 7;
constexpr uint8_t SUB_INIT = 1, SUB_CONT = 2;
constexpr uint8_t FLAG_CONF = 4;
constexpr uint32_t CAP_SEQ = 1, CAP_ASN1 = 16;
constexpr size_t TRAILER_FIXED = 6;

// A logger for the algorithm objects that writes nothing.
class SilentLogger : public QvgssLogger {
  public:
    void DebugLog(std::string_view, SrcPos) override {}
    bool HasDebugLog() const override { return false; }
    bool HasTimingLog() const override { return false; }
    bool HasTraceLog() const override { return false; }
    void TimingLog(std::string_view, SrcPos) override {}
    void TraceLog(std::string_view, SrcPos) override {}
};

// DER element with a one-byte identifier, as the server writes it.
Bytes der(uint8_t uId, std::span<const uint8_t> body) {
    Bytes out{uId};
    const size_t n = body.size();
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

// The shortest two's-complement content of a 64-bit value.
Bytes derInt(uint64_t u) {
    Bytes a;
    peerPut64(a, u);
    size_t i = 0;
    while (i < 7 && ((a[i] == 0 && !(a[i + 1] & 0x80)) || (a[i] == 0xFF && (a[i + 1] & 0x80)))) ++i;
    return Bytes(a.begin() + long(i), a.end());
}

// One element read by the server: identifier byte, content view.
struct PeerElement {
    uint8_t uId = 0;
    std::span<const uint8_t> content;
};

// Elements one after another; false on any malformed length.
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
        if (aby.size() - u < n) return false;
        e.content = aby.subspan(u, n);
        u += n;
        out.push_back(e);
    }
    return true;
}

Bytes bnBytes(const BIGNUM* p) {
    Bytes out(size_t(BN_num_bytes(p)));
    BN_bn2bin(p, out.data());
    return out;
}

std::string statusText(const QvgssStatus& st) {
    return Sprintf("major 0x%x minor 0x%x %v", st.Major, st.Minor, st.Err);
}

struct KeyedQop {
    PeerQop qop;
    algQOP alg;  // the algorithm objects
    Bytes hashKey;
};

}  // namespace

struct PeerQv2::State {
    PeerQv2Options opt;
    SilentLogger log;
    algDHCtx dh;
    Bytes abyP, abyG, abyServerPublic;
    std::vector<KeyedQop> qops;
    int nTokens = 0;
    bool bKeysAgreed = false;
    bool bEstablished = false;
    uint32_t uClientCaps = 0;
    Bytes abySuites, abyTrailer;
    uint64_t uSendSeq = 0, uRecvSeq = 0;

    std::string firstToken(std::span<const uint8_t> in, Bytes& reply);
    std::string secondToken(std::span<const uint8_t> in, Bytes& reply);
    std::string keyQops(const Bytes& abySecret);
    Bytes qopBlock() const;
};

PeerQv2::PeerQv2(PeerQv2Options options) : m(std::make_unique<State>()) {
    m->opt = std::move(options);
    if (m->opt.abyP.empty()) {
        BIGNUM* p = BN_get_rfc3526_prime_2048(nullptr);
        m->abyP = bnBytes(p);
        BN_free(p);
    } else {
        m->abyP = m->opt.abyP;
    }
    m->abyG = m->opt.abyG.empty() ? Bytes{2} : m->opt.abyG;
}

PeerQv2::~PeerQv2() = default;

bool PeerQv2::established() const { return m->bEstablished; }
int PeerQv2::tokensSeen() const { return m->nTokens; }
uint32_t PeerQv2::clientCapabilities() const { return m->uClientCaps; }
const Bytes& PeerQv2::clientCipherSuites() const { return m->abySuites; }
const Bytes& PeerQv2::clientTrailer() const { return m->abyTrailer; }
uint64_t& PeerQv2::sendSequence() { return m->uSendSeq; }
uint64_t& PeerQv2::receiveSequence() { return m->uRecvSeq; }
const PeerQv2Options& PeerQv2::options() const { return m->opt; }

const Bytes& peerQv2Trailer() {
    // OID 1.3.6.1.4.1.191.1.1012.1.1.9, legacy QOP {AES, 128, OFB, PKCS5, SHA-1, 0}, fixed part.
    static const Bytes TRAILER = {0x06, 0x0D, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0x3F, 0x01, 0x87,
                                  0x74, 0x01, 0x01, 0x09, 0x46, 0x08, 0x00, 0x02, 0x81, 0x00, 0x04,
                                  0x04, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x1F, 0x01};
    return TRAILER;
}

Bytes PeerQv2::State::qopBlock() const {
    if (opt.breakReply == PeerQv2Break::UndecodableQops) return der(0xE2, Bytes{0xD0, 0x01, 0x02});
    Bytes defs;
    if (opt.breakReply != PeerQv2Break::NoQops) {
        for (const PeerQop& q : opt.aQops) {
            Bytes f;
            add(f, der(0xD0, Bytes{q.uCipher}));                                      // conf alg
            add(f, der(0xD1, Bytes{q.uDigest}));                                      // integ alg
            add(f, der(0xD2, Bytes{5}));                                              // DH
            add(f, der(0xD3, Bytes{q.uMode}));                                        // mode
            add(f, der(0xD4, Bytes{q.uPadding}));                                     // padding
            add(f, der(0xD5, Bytes{uint8_t(q.uKeyBits >> 8), uint8_t(q.uKeyBits)}));  // key length
            add(f, der(0xD6, Bytes{0x08, 0x00}));  // P length 2048
            add(defs, der(uint8_t(0xE4 + q.uLevel), f));
        }
    }
    return der(0xE3, defs);
}

std::string PeerQv2::State::firstToken(std::span<const uint8_t> in, Bytes& reply) {
    if (in.size() < HDR + INIT + TRAILER_FIXED) return "first token shorter than its headers";
    if (in[0] != 1 || in[1] != MSG_INITCTX || in[2] != SUB_INIT || in[3] != 0) {
        return Sprintf("first token header starts %x", Bytes(in.begin(), in.begin() + 4));
    }
    const uint32_t uMsgLength = peerGet32(&in[4]);
    uClientCaps = peerGet32(&in[8]);
    const uint32_t uSuites = peerGet32(&in[HDR + 20]);
    if (uMsgLength != INIT + uSuites) return Sprintf("first token length %d", uMsgLength);
    if (in[HDR] != 20 || in[HDR + 1] != 0 || in[HDR + 2] != 0 || in[HDR + 3] != 0) {
        return "init message version is not 20.0.0.0";
    }
    if (in.size() < HDR + INIT + uSuites + TRAILER_FIXED)
        return "first token too short for its suites";
    abySuites.assign(in.begin() + HDR + INIT, in.begin() + long(HDR + INIT + uSuites));
    const std::span<const uint8_t> rest = in.subspan(HDR + INIT + uSuites);
    const uint32_t uTrailer = peerGet32(&rest[rest.size() - 5]);
    if (uTrailer != rest.size() || rest.back() != 1) {
        return Sprintf("trailer length %d for %d bytes after the suites", uTrailer, rest.size());
    }
    abyTrailer.assign(rest.begin(), rest.end());

    // The server's key pair on its group.
    if (QvgssStatus st = dh.storeKeys(log, abyP, abyG); st.Major != ALG_SUCCESS)
        return statusText(st);
    if (QvgssStatus st = dh.generateKeys(log); st.Major != ALG_SUCCESS) return statusText(st);
    if (QvgssStatus st = dh.getPublicKey(log, abyServerPublic); st.Major != ALG_SUCCESS) {
        return statusText(st);
    }
    Bytes abyKey = abyServerPublic;
    if (opt.breakReply == PeerQv2Break::PublicKeyOne) abyKey = Bytes{1};
    const Bytes abyQops = qopBlock();
    const uint32_t uBody =
        uint32_t(INIT + abyP.size() + abyG.size() + abyKey.size() + abyQops.size());

    reply.clear();
    reply.push_back(opt.breakReply == PeerQv2Break::ReplyVersion2 ? 2 : opt.uReplyVersion);
    reply.push_back(opt.breakReply == PeerQv2Break::ReplyMsgType1 ? MSG_INITCTX : MSG_ACCEPTCTX);
    reply.push_back(SUB_INIT);
    reply.push_back(1);  // from the server
    peerPut32(reply, opt.breakReply == PeerQv2Break::ReplyMsgLength63 ? 63 : uBody);
    peerPut32(reply, opt.uCapabilities);
    reply.insert(reply.end(), 4, 0);
    reply.insert(reply.end(), {20, 0, 0, 0});
    peerPut32(reply, uint32_t(abyP.size()));
    peerPut32(reply, uint32_t(abyG.size()));
    peerPut32(reply, uint32_t(abyKey.size()));
    peerPut32(reply, opt.bVerifyDHKey ? 1 : 0);
    peerPut32(reply, uint32_t(abyQops.size()));
    reply.insert(reply.end(), INIT - 24, 0);
    add(reply, abyP);
    const size_t nAfterP = reply.size();
    add(reply, abyG);
    add(reply, abyKey);
    const size_t nBeforeQops = reply.size();
    add(reply, abyQops);
    if (opt.breakReply == PeerQv2Break::TruncateInG) reply.resize(nAfterP + abyG.size() / 2);
    if (opt.breakReply == PeerQv2Break::TruncateInQops)
        reply.resize(nBeforeQops + abyQops.size() / 2);
    return {};
}

std::string PeerQv2::State::keyQops(const Bytes& abySecret) {
    qops.clear();
    size_t nOffset = 0;
    for (const PeerQop& q : opt.aQops) {
        KeyedQop k;
        k.qop = q;
        k.alg.cipher = q.uCipher;
        k.alg.digest = q.uDigest;
        k.alg.keySize = q.uKeyBits;
        k.alg.mode = q.uMode;
        k.alg.padding = q.uPadding;
        const size_t nKey = q.uKeyBits / 8;
        if (nOffset + nKey > abySecret.size()) return "shared secret too short for the QOPs";
        const std::span<const uint8_t> key(abySecret.data() + nOffset, nKey);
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
        if (opt.uCapabilities & CAP_SEQ) {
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

std::string PeerQv2::State::secondToken(std::span<const uint8_t> in, Bytes& reply) {
    reply.clear();
    if (in.size() < HDR) return "second token shorter than its header";
    const uint8_t uWantVersion = (opt.uCapabilities & CAP_SEQ) ? 3 : 1;
    if (in[0] != uWantVersion || in[1] != MSG_INITCTX || in[2] != SUB_CONT ||
        peerGet32(&in[8]) != 0) {
        return Sprintf("second token header %x", Bytes(in.begin(), in.begin() + HDR));
    }
    const uint32_t uKey = peerGet32(&in[4]);
    if (uKey != in.size() - HDR)
        return Sprintf("second token length %d for %d key bytes", uKey, in.size() - HDR);
    if (QvgssStatus st = dh.generateSecret(log, in.subspan(HDR)); st.Major != ALG_SUCCESS) {
        return statusText(st);
    }
    Bytes abySecret;
    if (QvgssStatus st = dh.getSecretKey(log, abySecret); st.Major != ALG_SUCCESS)
        return statusText(st);
    std::string sProblem = keyQops(abySecret);
    OPENSSL_cleanse(abySecret.data(), abySecret.size());
    if (!sProblem.empty()) return sProblem;
    bKeysAgreed = true;
    uSendSeq = uRecvSeq = 1;
    if (opt.bVerifyDHKey) {
        if (opt.breakReply == PeerQv2Break::VerifyMismatch) {
            reply = {1};
        } else if (opt.breakReply != PeerQv2Break::EmptyVerifyReply) {
            reply = {0};  // the secret key matched
        }
    }
    bEstablished = true;
    return {};
}

std::string PeerQv2::accept(std::span<const uint8_t> clientToken, Bytes& reply) {
    reply.clear();
    ++m->nTokens;
    if (m->nTokens == 1) return m->firstToken(clientToken, reply);
    if (m->nTokens == 2) return m->secondToken(clientToken, reply);
    return Sprintf("unexpected client token %d after the key agreement", m->nTokens);
}

std::string PeerQv2::wrap(bool bConfidential, uint8_t uQop, std::span<const uint8_t> msg,
                          Bytes& token, const PeerWrapTamper& tamper) {
    token.clear();
    if (!m->bKeysAgreed) return "keys not agreed";
    if (uQop >= m->qops.size()) return "no such QOP";
    const KeyedQop& k = m->qops[uQop];
    const uint32_t uCaps = m->opt.uCapabilities;
    const bool bNew = (uCaps & CAP_ASN1) != 0;
    if (!bNew && !(uCaps & CAP_SEQ)) return "the old form needs capability bit 0";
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
            setLength(msg.size() + 2 * HDR);
            Bytes data(msg.begin(), msg.end());
            add(data, hdr);
            if (QvgssStatus st = digest.generateHMAC(log, data, mac); st.Major != ALG_SUCCESS)
                return statusText(st);
            body.assign(msg.begin(), msg.end());
        } else {
            uint64_t uEnc = 0;
            if (QvgssStatus st = cipher.aesReturnLength(log, HDR + msg.size(), uEnc);
                st.Major != ALG_SUCCESS)
                return statusText(st);
            setLength(HDR + uEnc);
            Bytes plain(msg.begin(), msg.end());
            add(plain, hdr);
            const std::span<const uint8_t> iv = k.qop.uMode == 9
                                                    ? std::span<const uint8_t>(hdr).subspan(4)
                                                    : std::span<const uint8_t>(hdr);
            if (QvgssStatus st = cipher.aesEncrypt(log, plain, iv, body, tag);
                st.Major != ALG_SUCCESS)
                return statusText(st);
            if (k.qop.uMode != 8 && k.qop.uMode != 9) {
                if (QvgssStatus st = digest.generateHMAC(log, body, mac); st.Major != ALG_SUCCESS)
                    return statusText(st);
            }
        }
        if (tamper.header) tamper.header(hdr);
        if (tamper.mac) tamper.mac(mac);
        Bytes h;
        for (uint8_t i = 0; i < 4; ++i) add(h, der(uint8_t(0xC0 + i), Bytes{hdr[i]}));
        add(h, der(0xC4, derInt(peerGet32(&hdr[4]))));
        add(h, der(0xC5, derInt(peerGet64(&hdr[8]))));
        Bytes c = der(0xC0, body);
        add(c, der(0xE1, h));
        if (!mac.empty()) add(c, der(0xC2, mac));
        if (!tag.empty()) add(c, der(0xC3, tag));
        token = der(0xE0, c);
    } else {
        const Bytes& hk = k.hashKey;
        const uint64_t uFinal = HDR + msg.size() + hk.size();
        uint64_t uLen = uFinal;
        if (bConfidential) {
            if (QvgssStatus st = cipher.aesReturnLength(log, uFinal, uLen); st.Major != ALG_SUCCESS)
                return statusText(st);
        }
        setLength(uLen);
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

std::string PeerQv2::unwrap(std::span<const uint8_t> token, Bytes& msg, bool* pbConfidential,
                            uint32_t* puQop) {
    msg.clear();
    if (!m->bKeysAgreed) return "keys not agreed";
    const uint32_t uCaps = m->opt.uCapabilities;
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
        if (hdr.empty() || body.empty()) return "container without header or message";
    } else {
        if (token.size() < HDR) return "old-form token shorter than its header";
        hdr.assign(token.end() - long(HDR), token.end());
    }
    // The client writes a version-3 header only with capability bit 0.
    const bool bV3 = hdr[0] == 3;
    if (bV3 != bSeq || hdr[1] != (bV3 ? MSG_ENCRYPT2 : MSG_ENCRYPT)) {
        return Sprintf("client wrap header %x", hdr);
    }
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
            if (k.qop.uMode != 8 && k.qop.uMode != 9) {
                if (QvgssStatus st = digest.verifyHMAC(log, body, mac); st.Major != ALG_SUCCESS)
                    return "MAC: " + statusText(st);
            }
            Bytes ct(body.begin(), body.end());
            add(ct, tag);
            const std::span<const uint8_t> iv = k.qop.uMode == 9
                                                    ? std::span<const uint8_t>(hdr).subspan(4)
                                                    : std::span<const uint8_t>(hdr);
            if (QvgssStatus st = cipher.aesDecrypt(log, ct, iv, plain); st.Major != ALG_SUCCESS)
                return "decrypt: " + statusText(st);
            if (plain.size() < HDR || !std::equal(hdr.begin(), hdr.end(), plain.end() - long(HDR)))
                return "header copy differs";
            msg.assign(plain.begin(), plain.end() - long(HDR));
        }
    } else {
        uint32_t d = 0;
        (void)digest.getDigestLength(log, d);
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
    if (bSeq) {
        const uint64_t n = peerGet64(&hdr[8]);
        if (n != m->uRecvSeq) {
            msg.clear();
            return Sprintf("client sequence number %d, expected %d", n, m->uRecvSeq);
        }
    }
    ++m->uRecvSeq;
    return {};
}

}  // namespace norvex::testpeer
