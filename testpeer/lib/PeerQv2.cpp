/*
 * Plays the server in a key agreement that takes two client tokens. The first token is checked
 * field by field and answered with the group, the server's public key and the protection list; the
 * second brings the client's key and completes the agreement. accept chooses the step by counting
 * calls, so the tokens must come in order on one object. Both steps and the later wrap and unwrap
 * calls share one key object held in State. The breakReply option spoils one chosen part of a
 * reply, leaving the checks on the client's tokens as they are.
 */
#include "PeerQv2.h"

#include "PeerDer.h"
#include "base/Format.h"

namespace norvex::testpeer {

namespace {

// The server's names for the token fields.
constexpr size_t HDR = 16;
constexpr size_t INIT = 64;
constexpr uint8_t MSG_INITCTX = 1, MSG_ACCEPTCTX = 2;
constexpr uint8_t SUB_INIT = 1, SUB_CONT = 2;
constexpr uint32_t CAP_SEQ = 1;
constexpr size_t TRAILER_FIXED = 6;

}  // namespace

struct PeerQv2::State {
    // Must stay declared before keys: members are built in declaration order, and keys is made
    // from the values already moved in here.
    PeerQv2Options opt;
    PeerQvatKeys keys;
    int nTokens = 0;
    bool bEstablished = false;
    uint32_t uClientCaps = 0;
    Bytes abySuites, abyTrailer;

    explicit State(PeerQv2Options o)
        : opt(std::move(o)), keys(opt.uCapabilities, opt.aQops, opt.abyP, opt.abyG) {}
    std::string firstToken(std::span<const uint8_t> in, Bytes& reply);
    std::string secondToken(std::span<const uint8_t> in, Bytes& reply);
    Bytes qopBlock() const;
};

PeerQv2::PeerQv2(PeerQv2Options options) : m(std::make_unique<State>(std::move(options))) {}

PeerQv2::~PeerQv2() = default;

bool PeerQv2::established() const { return m->bEstablished; }
int PeerQv2::tokensSeen() const { return m->nTokens; }
uint32_t PeerQv2::clientCapabilities() const { return m->uClientCaps; }
const Bytes& PeerQv2::clientCipherSuites() const { return m->abySuites; }
const Bytes& PeerQv2::clientTrailer() const { return m->abyTrailer; }
// The sequence counters are handed out by reference, so a caller can change the count the keys
// work with as well as read it.
uint64_t& PeerQv2::sendSequence() { return m->keys.sendSequence(); }
uint64_t& PeerQv2::receiveSequence() { return m->keys.receiveSequence(); }
const PeerQv2Options& PeerQv2::options() const { return m->opt; }
PeerQvatKeys& PeerQv2::keys() { return m->keys; }

const Bytes& peerQv2Trailer() {
    // OID 1.3.6.1.4.1.191.1.1012.1.1.9, legacy QOP {AES, 128, OFB, PKCS5, SHA-1, 0}, fixed part.
    static const Bytes TRAILER = {0x06, 0x0D, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0x3F, 0x01, 0x87,
                                  0x74, 0x01, 0x01, 0x09, 0x46, 0x08, 0x00, 0x02, 0x81, 0x00, 0x04,
                                  0x04, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x1F, 0x01};
    return TRAILER;
}

Bytes PeerQv2::State::qopBlock() const {
    if (opt.breakReply == PeerQv2Break::UndecodableQops) return der(0xE2, Bytes{0xD0, 0x01, 0x02});
    return keys.qopBlock(opt.breakReply != PeerQv2Break::NoQops);
}

std::string PeerQv2::State::firstToken(std::span<const uint8_t> in, Bytes& reply) {
    if (in.size() < HDR + INIT + TRAILER_FIXED) return "first token shorter than its headers";
    if (in[0] != 1 || in[1] != MSG_INITCTX || in[2] != SUB_INIT || in[3] != 0) {
        return Sprintf("first token header starts %x", Bytes(in.begin(), in.begin() + 4));
    }
    const uint32_t uMsgLength = peerGet32(&in[4]);
    uClientCaps = peerGet32(&in[8]);
    const uint32_t uSuites = peerGet32(&in[HDR + 20]);
    // The stated length covers the init part and the suites, but neither the header nor the
    // trailer. With 16 bytes of suites it is 80, while a token with a 31-byte trailer is 127 bytes
    // long.
    if (uMsgLength != INIT + uSuites) return Sprintf("first token length %d", uMsgLength);
    if (in[HDR] != 20 || in[HDR + 1] != 0 || in[HDR + 2] != 0 || in[HDR + 3] != 0) {
        return "init message version is not 20.0.0.0";
    }
    const size_t nTrailerMin = opt.bExpectTrailer ? TRAILER_FIXED : 0;
    // Has to come before the copy and the subspan below, which trust uSuites. With a trailer
    // expected it also leaves at least six bytes in rest, enough for the read five bytes from its
    // end.
    if (in.size() < HDR + INIT + uSuites + nTrailerMin)
        return "first token too short for its suites";
    abySuites.assign(in.begin() + HDR + INIT, in.begin() + long(HDR + INIT + uSuites));
    const std::span<const uint8_t> rest = in.subspan(HDR + INIT + uSuites);
    if (!opt.bExpectTrailer) {
        if (!rest.empty()) return Sprintf("%d bytes after the suites", rest.size());
    } else {
        // The trailer must account for everything after the suites, so stray bytes between the two
        // are reported as a wrong length.
        const uint32_t uTrailer = peerGet32(&rest[rest.size() - 5]);
        if (uTrailer != rest.size() || rest.back() != 1) {
            return Sprintf("trailer length %d for %d bytes after the suites", uTrailer,
                           rest.size());
        }
        abyTrailer.assign(rest.begin(), rest.end());
    }

    // The server's key pair on its group.
    if (std::string s = keys.makeServerKey(); !s.empty()) return s;
    const Bytes& abyP = keys.p();
    const Bytes& abyG = keys.g();
    Bytes abyKey = keys.serverPublicKey();
    // Swapped in before the lengths are worked out, so the reply stays well formed and only the
    // key's value is unusable.
    if (opt.breakReply == PeerQv2Break::PublicKeyOne) abyKey = Bytes{1};
    const Bytes abyQops = qopBlock();
    // Like the client's length field, this leaves out the 16-byte header. A 256-byte p, 1-byte g,
    // 256-byte key and 100 bytes of QOPs give 677.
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
    // The version and five 4-byte fields above take 24 bytes; 40 zeros complete the 64-byte init
    // part, after which the client expects p.
    reply.insert(reply.end(), INIT - 24, 0);
    add(reply, abyP);
    const size_t nAfterP = reply.size();
    add(reply, abyG);
    add(reply, abyKey);
    const size_t nBeforeQops = reply.size();
    add(reply, abyQops);
    // Cut only after every length has been written, so the reply promises more than it carries.
    // Cutting in g also removes the key and the QOPs; a one-byte g is lost entirely, as half of 1
    // rounds down to 0.
    if (opt.breakReply == PeerQv2Break::TruncateInG) reply.resize(nAfterP + abyG.size() / 2);
    if (opt.breakReply == PeerQv2Break::TruncateInQops)
        reply.resize(nBeforeQops + abyQops.size() / 2);
    return {};
}

std::string PeerQv2::State::secondToken(std::span<const uint8_t> in, Bytes& reply) {
    reply.clear();
    if (in.size() < HDR) return "second token shorter than its header";
    // The version the client must use follows from the capabilities this side offered in its first
    // reply: 3 with CAP_SEQ, otherwise 1.
    const uint8_t uWantVersion = (opt.uCapabilities & CAP_SEQ) ? 3 : 1;
    if (in[0] != uWantVersion || in[1] != MSG_INITCTX || in[2] != SUB_CONT ||
        peerGet32(&in[8]) != 0) {
        return Sprintf("second token header %x", Bytes(in.begin(), in.begin() + HDR));
    }
    // Here the length counts the key bytes alone: a 256-byte key makes a token of 272 bytes.
    const uint32_t uKey = peerGet32(&in[4]);
    if (uKey != in.size() - HDR)
        return Sprintf("second token length %d for %d key bytes", uKey, in.size() - HDR);
    if (std::string s = keys.agree(in.subspan(HDR)); !s.empty()) return s;
    // Without key verification the reply stays empty, which is also what EmptyVerifyReply produces
    // when verification is on.
    if (opt.bVerifyDHKey) {
        if (opt.breakReply == PeerQv2Break::VerifyMismatch) {
            reply = {1};
        } else if (opt.breakReply != PeerQv2Break::EmptyVerifyReply) {
            reply = {0};  // the secret key matched
        }
    }
    // Set even when a mismatch was reported on purpose, because this side's own agreement did
    // succeed.
    bEstablished = true;
    return {};
}

std::string PeerQv2::accept(std::span<const uint8_t> clientToken, Bytes& reply) {
    reply.clear();
    // Counted before any check, so a refused first token is not retried: the next one is read as
    // the second.
    ++m->nTokens;
    if (m->nTokens == 1) return m->firstToken(clientToken, reply);
    if (m->nTokens == 2) return m->secondToken(clientToken, reply);
    return Sprintf("unexpected client token %d after the key agreement", m->nTokens);
}

std::string PeerQv2::wrap(bool bConfidential, uint8_t uQop, std::span<const uint8_t> msg,
                          Bytes& token, const PeerWrapTamper& tamper) {
    return m->keys.wrap(bConfidential, uQop, msg, token, tamper);
}

std::string PeerQv2::unwrap(std::span<const uint8_t> token, Bytes& msg, bool* pbConfidential,
                            uint32_t* puQop) {
    return m->keys.unwrap(token, msg, pbConfidential, puQop);
}

}  // namespace norvex::testpeer
