/*
 * Acts as the server side of a two-token JWT logon. The first client token offers cipher suites
 * and is answered with the server's header, QOPs and key-exchange values; the second brings the
 * client's public key and the encrypted JWT, which is unwrapped and compared with the expected
 * one. PeerJwt::accept picks the step by counting tokens, and the key object in the shared state
 * carries the key pair from the first step to the second. Every step returns an empty string on
 * success or a text naming the problem.
 */
#include "PeerJwt.h"

#include "PeerDer.h"
#include "base/Format.h"

namespace norvex::testpeer {

namespace {

// The server's names for the JWT elements.
constexpr uint8_t ID_CLIENT_INFO = 0xE0, ID_SERVER_INFO = 0xE1, ID_ENCRYPTED_JWT = 0xE2;
// The same byte serves several names because an identifier has meaning only inside its parent: E1
// is the key exchange within a token and the DH group within the key exchange.
constexpr uint8_t ID_HEADER = 0xE0, ID_SUITES = 0xC1, ID_KEYS = 0xE1, ID_DH = 0xE1;
constexpr uint8_t ID_QOPS = 0xC2, ID_PAYLOAD = 0xC2, ID_JWT_PAYLOAD = 0xE0, ID_JWT_TEXT = 0xC0;
constexpr uint8_t ID_KEY_TYPE = 0xC0, ID_P = 0xC0, ID_G = 0xC1, ID_PUBLIC = 0xC2;
constexpr uint8_t CLIENT_FLAGS = 0x3C;  // replay, sequence, confidentiality, integrity

struct PeerJwtHeader {
    uint64_t uVersion = 0, uMsgType = 0, uClientOrServer = 0, uCapabilities = 0, uFlags = 0;
};

// The five fields must arrive in order with identifiers C0 to C4. apField lists the targets in
// that same order, so the index ties identifier and member together.
std::string readHeader(std::span<const uint8_t> content, PeerJwtHeader& h) {
    std::vector<PeerElement> f;
    if (!readElements(content, f) || f.size() != 5) return "header is not five elements";
    uint64_t* apField[5] = {&h.uVersion, &h.uMsgType, &h.uClientOrServer, &h.uCapabilities,
                            &h.uFlags};
    for (size_t i = 0; i < 5; ++i) {
        if (f[i].uId != 0xC0 + i || !peerUnsigned(f[i].content, *apField[i]))
            return Sprintf("header field %d is %x", i, f[i].uId);
    }
    return {};
}

// Version and capabilities differ between the two client tokens and are passed in; the message
// type, the client side marker and the flags are the same for both.
std::string checkHeader(const PeerJwtHeader& h, uint64_t uVersion, uint64_t uCaps) {
    if (h.uVersion != uVersion || h.uMsgType != 1 || h.uClientOrServer != 0 ||
        h.uCapabilities != uCaps || h.uFlags != CLIENT_FLAGS) {
        return Sprintf("client header {%d %d %d %x %x}", h.uVersion, h.uMsgType, h.uClientOrServer,
                       h.uCapabilities, h.uFlags);
    }
    return {};
}

// The same number in different encodings, so that a client's decoding can be exercised: 0x15 is 15
// 00 00 00 in the little-endian form and the single byte 15 in the minimal one.
Bytes capabilitiesContent(uint32_t u, PeerJwtCapsForm form) {
    switch (form) {
        case PeerJwtCapsForm::BigEndian4: {
            Bytes b;
            peerPut32(b, u);
            return b;
        }
        case PeerJwtCapsForm::LittleEndian4:
            return Bytes{uint8_t(u), uint8_t(u >> 8), uint8_t(u >> 16), uint8_t(u >> 24)};
        case PeerJwtCapsForm::Minimal:
        default:
            return derInt(u);
    }
}

}  // namespace

struct PeerJwt::State {
    PeerJwtOptions opt;
    PeerQvatKeys keys;
    int nTokens = 0;
    bool bEstablished = false;
    std::string sReceived;

    // keys is built from opt, which works because opt is declared first and members are
    // initialized in declaration order.
    explicit State(PeerJwtOptions o) : opt(std::move(o)), keys(opt.uCapabilities, opt.aQops) {}
    std::string clientInfo(std::span<const uint8_t> in, Bytes& reply);
    std::string encryptedJwt(std::span<const uint8_t> in);
};

// The length byte 0x15 is 21, the size of the whole trailer: 2 + 13 bytes of OID, 4 of count, then
// the length and version bytes.
const Bytes& peerJwtTrailer() {
    // OID 1.3.6.1.4.1.28698.4.302.1.4, count 0, length 21, version 1.
    static const Bytes TRAILER = {0x06, 0x0D, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0xE0, 0x1A, 0x04,
                                  0x82, 0x2E, 0x01, 0x04, 0x00, 0x00, 0x00, 0x00, 0x15, 0x01};
    return TRAILER;
}

PeerJwt::PeerJwt(PeerJwtOptions options) : m(std::make_unique<State>(std::move(options))) {}
// Defaulted here, where State is a complete type, because destroying the owned State requires its
// definition.
PeerJwt::~PeerJwt() = default;
bool PeerJwt::established() const { return m->bEstablished; }
const std::string& PeerJwt::receivedToken() const { return m->sReceived; }
PeerQvatKeys& PeerJwt::keys() { return m->keys; }

std::string PeerJwt::State::clientInfo(std::span<const uint8_t> in, Bytes& reply) {
    const Bytes& trailer = peerJwtTrailer();
    // The size test comes first so that the iterator arithmetic stays inside the token; equality
    // is refused too, as nothing would precede the trailer.
    if (in.size() <= trailer.size() ||
        !std::equal(trailer.begin(), trailer.end(), in.end() - long(trailer.size()))) {
        return "client-info token does not end with the JWT trailer";
    }
    std::vector<PeerElement> top, parts;
    // Each condition guards the next: an element is indexed only after the count has been
    // verified.
    if (!readElements(in.first(in.size() - trailer.size()), top) || top.size() != 1 ||
        top[0].uId != ID_CLIENT_INFO || !readElements(top[0].content, parts) || parts.size() != 2 ||
        parts[0].uId != ID_HEADER || parts[1].uId != ID_SUITES) {
        return "client-info token is not [E0]{header, [C1] suites}";
    }
    PeerJwtHeader h;
    if (std::string s = readHeader(parts[0].content, h); !s.empty()) return s;
    if (std::string s = checkHeader(h, 1, 0x15); !s.empty()) return s;
    if (parts[1].content.empty() || parts[1].content[0] != 0xE1)
        return "offered cipher suites are not a suite list";

    // Reports success with no reply bytes, since accept has already cleared reply. The client's
    // token has been fully checked by then.
    if (opt.breakReply == PeerJwtBreak::EmptyReply) return {};
    // The key pair has to exist before its public half is written below, and the second token's
    // key agreement relies on it.
    if (std::string s = keys.makeServerKey(); !s.empty()) return s;
    Bytes hdr;
    add(hdr, der(0xC0, Bytes{1}));
    // The reply header uses the layout that readHeader expects, but with message type 2 and side 1
    // where the client sends 1 and 0.
    add(hdr, der(0xC1, Bytes{2}));
    add(hdr, der(0xC2, Bytes{1}));
    add(hdr, der(0xC3, capabilitiesContent(opt.uCapabilities, opt.capsForm)));
    add(hdr, der(0xC4, Bytes{CLIENT_FLAGS}));
    Bytes dh;
    add(dh, der(ID_P, keys.p()));
    add(dh, der(ID_G, keys.g()));
    add(dh, der(ID_PUBLIC, keys.serverPublicKey()));
    Bytes kx;
    add(kx,
        der(ID_KEY_TYPE, Bytes{uint8_t(opt.breakReply == PeerJwtBreak::KeyExchangeType1 ? 1 : 0)}));
    add(kx, der(ID_DH, dh));
    Bytes body;
    // The server writes the QOPs first: the client takes the children in any order.
    add(body, der(ID_QOPS, keys.qopBlock()));
    add(body, der(ID_HEADER, hdr));
    add(body, der(ID_KEYS, kx));
    // Deliberately adds one child more than the normal three, to test how a client treats it.
    if (opt.breakReply == PeerJwtBreak::FourChildren) add(body, der(0xC3, Bytes{0}));
    reply = der(ID_SERVER_INFO, body);
    return {};
}

std::string PeerJwt::State::encryptedJwt(std::span<const uint8_t> in) {
    std::vector<PeerElement> top, parts, kx, dh, payload, text;
    if (!readElements(in, top) || top.size() != 1 || top[0].uId != ID_ENCRYPTED_JWT ||
        !readElements(top[0].content, parts) || parts.size() != 3 || parts[0].uId != ID_HEADER ||
        parts[1].uId != ID_KEYS || parts[2].uId != ID_PAYLOAD) {
        return "encrypted-JWT token is not [E2]{header, key exchange, [C2] payload}";
    }
    PeerJwtHeader h;
    if (std::string s = readHeader(parts[0].content, h); !s.empty()) return s;
    if (std::string s = checkHeader(h, 3, 1); !s.empty()) return s;
    if (!readElements(parts[1].content, kx) || kx.size() != 2 || kx[0].uId != ID_KEY_TYPE ||
        kx[0].content.size() != 1 || kx[0].content[0] != 0 || kx[1].uId != ID_DH ||
        !readElements(kx[1].content, dh) || dh.size() != 1 || dh[0].uId != ID_PUBLIC) {
        return "client key exchange is not {[C0] 00, [E1]{[C2] key}}";
    }
    // Agreement comes before unwrapping, because the payload is protected with keys derived from
    // the client's public value.
    if (std::string s = keys.agree(dh[0].content); !s.empty()) return s;
    Bytes clear;
    bool bConfidential = false;
    if (std::string s = keys.unwrap(parts[2].content, clear, &bConfidential); !s.empty())
        return "payload: " + s;
    // A payload that unwraps correctly but was not encrypted is still refused.
    if (!bConfidential) return "payload travelled without confidentiality";
    // payload and text are views into clear, which therefore has to stay unchanged until the
    // comparison is done.
    if (!readElements(clear, payload) || payload.size() != 1 || payload[0].uId != ID_JWT_PAYLOAD ||
        !readElements(payload[0].content, text) || text.size() != 1 || text[0].uId != ID_JWT_TEXT) {
        return "payload is not [E0]{[C0] JWT}";
    }
    // Stored before the comparison, so receivedToken() also shows a JWT that is then rejected.
    sReceived.assign(text[0].content.begin(), text[0].content.end());
    const std::string& sWant = opt.sExpectedToken;
    // With no expected token configured every JWT is refused, so an unset option cannot lead to an
    // established logon.
    if (sWant.empty() ||
        !peerConstantTimeEqual(text[0].content,
                               std::span<const uint8_t>(
                                   reinterpret_cast<const uint8_t*>(sWant.data()), sWant.size()))) {
        return "the JWT is not the one this server accepts";  // never print it
    }
    bEstablished = true;
    return {};
}

std::string PeerJwt::accept(std::span<const uint8_t> clientToken, Bytes& reply) {
    reply.clear();
    // Counted even when the step fails, so a client cannot repeat a token: after a rejected first
    // one, the next is still read as the encrypted JWT.
    ++m->nTokens;
    if (m->nTokens == 1) return m->clientInfo(clientToken, reply);
    if (m->nTokens == 2) return m->encryptedJwt(clientToken);
    return Sprintf("unexpected client token %d after the JWT", m->nTokens);
}

}  // namespace norvex::testpeer
