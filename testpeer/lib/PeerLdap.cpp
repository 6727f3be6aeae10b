/*
 * Plays the server in a logon of two client tokens. accept() counts the tokens and hands the first
 * to initToken(), which checks its layout and answers with the Diffie-Hellman parameters, the
 * public key and the QOPs; the second goes to keysToken(), which agrees on keys, unwraps the logon
 * text and compares user and password. Both share one State, whose key object carries the key
 * material from the first token to the second, so the order is fixed. A check that fails ends the
 * call with a text and leaves the reply empty.
 */
#include "PeerLdap.h"

#include "PeerDer.h"
#include "base/Format.h"

namespace norvex::testpeer {

namespace {

constexpr size_t HDR = 16;
constexpr size_t INIT = 64;
constexpr uint8_t MSG_INITCTX = 1, MSG_ACCEPTCTX = 2, MSG_LOGIN = 5;
constexpr uint8_t SUB_INIT = 1, SUB_CONT = 2;
constexpr uint32_t CAP_SEQ = 1;
constexpr uint32_t CLIENT_CAPS = 0x1D;

// The password as the client escapes it: a backslash before \, @ and /, and
// \b, \n, \t for backspace, line feed and tab.
bool unescapePassword(std::string_view s, std::string& out) {
    out.clear();
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') {
            out += s[i];
            continue;
        }
        // The increment steps past the backslash, so s[i] below is the escaped character; a
        // backslash at the very end escapes nothing and the text is refused.
        if (++i == s.size()) return false;
        switch (s[i]) {
            case 'b':
                out += '\b';
                break;
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            // Backslash, @ and / stand for themselves, so p\@q gives p@q; an unlisted letter is
            // taken the same way.
            default:
                out += s[i];
                break;
        }
    }
    return true;
}

// A view, not a copy: the string must outlive the span.
std::span<const uint8_t> bytesOf(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

struct PeerLdap::State {
    PeerLdapOptions opt;
    PeerQvatKeys keys;
    int nTokens = 0;
    bool bEstablished = false;
    std::string sReceivedUser;

    // opt is declared before keys and so is initialised first; o is already moved from by then,
    // which is why keys is built from opt.
    explicit State(PeerLdapOptions o) : opt(std::move(o)), keys(opt.uCapabilities, opt.aQops) {}
    std::string initToken(std::span<const uint8_t> in, Bytes& reply);
    std::string keysToken(std::span<const uint8_t> in, Bytes& reply);
    Bytes userProperties() const;
};

const Bytes& peerLdapTrailer() {
    static const Bytes TRAILER = {0x06, 0x0C, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0x3F, 0x01,
                                  0x87, 0x74, 0x01, 0x14, 0x46, 0x08, 0x00, 0x01, 0x81, 0x00,
                                  0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x1E, 0x01};
    return TRAILER;
}

Bytes peerLdapUserProperties(const std::string& sUser) {
    Bytes body;
    const std::string sDn = "cn=" + sUser + ",ou=people";
    // Record 1: the distinguished name and two bytes of padding.
    peerPut16(body, 1);
    // The frame length counts the 6 bytes of type and two lengths, the name and the padding; the
    // name length leaves the padding out. For user "ann" the name "cn=ann,ou=people" has 16 bytes,
    // so the frame length is 24, and with the 14 bytes of record 2 the body has 38.
    peerPut16(body, uint16_t(6 + sDn.size() + 2));
    peerPut16(body, uint16_t(sDn.size()));
    add(body, bytesOf(sDn));
    body.insert(body.end(), {0, 0});
    // Record 2: the group, nothing to skip.
    const std::string sGroup = "cn=staff";
    peerPut16(body, 2);
    peerPut16(body, uint16_t(6 + sGroup.size()));
    peerPut16(body, uint16_t(sGroup.size()));
    add(body, bytesOf(sGroup));
    return body;
}

PeerLdap::PeerLdap(PeerLdapOptions options) : m(std::make_unique<State>(std::move(options))) {}
PeerLdap::~PeerLdap() = default;
bool PeerLdap::established() const { return m->bEstablished; }
const std::string& PeerLdap::receivedUser() const { return m->sReceivedUser; }
PeerQvatKeys& PeerLdap::keys() { return m->keys; }

std::string PeerLdap::State::initToken(std::span<const uint8_t> in, Bytes& reply) {
    static const Bytes NO_TRAILER;
    // With no trailer expected, the empty one lets the size and end checks below run unchanged.
    const Bytes& trailer = opt.bExpectTrailer ? peerLdapTrailer() : NO_TRAILER;
    // Makes the reads at fixed offsets below stay inside the token: at least 80 bytes, or 110 with
    // the trailer.
    if (in.size() < HDR + INIT + trailer.size()) return "init token shorter than its parts";
    if (in[0] != 1 || in[1] != MSG_INITCTX || in[2] != SUB_INIT || in[3] != 0 ||
        peerGet32(&in[8]) != CLIENT_CAPS || in[12] != 0) {
        return Sprintf("init token header %x", Bytes(in.begin(), in.begin() + HDR));
    }
    const uint32_t uSuites = peerGet32(&in[HDR + 20]);
    // The length field leaves out the header and the trailer. With 12 bytes of suites it holds 76,
    // while the whole token has 16 + 64 + 12 + 30 = 122 bytes.
    if (peerGet32(&in[4]) != INIT + uSuites) return "init token length";
    if (in[HDR] != 20 || in[HDR + 1] != 0 || in[HDR + 2] != 0 || in[HDR + 3] != 0)
        return "init message version is not 20.0.0.0";
    if (in.size() != HDR + INIT + uSuites + trailer.size() ||
        !std::equal(trailer.begin(), trailer.end(), in.end() - long(trailer.size()))) {
        return "init token does not end with the LDAP trailer";
    }
    // Comes before the reply is touched, so a failure here leaves it empty.
    if (std::string s = keys.makeServerKey(); !s.empty()) return s;
    const Bytes abyQops = keys.qopBlock();
    const Bytes& p = keys.p();
    const Bytes& g = keys.g();
    const Bytes& key = keys.serverPublicKey();
    reply = {uint8_t((opt.uCapabilities & CAP_SEQ) ? 3 : 1), MSG_ACCEPTCTX, SUB_INIT, 1};
    // Counts what follows the 16-byte header: the init message and the four variable parts, which
    // must be appended below in the order of their length fields.
    peerPut32(reply, uint32_t(INIT + p.size() + g.size() + key.size() + abyQops.size()));
    peerPut32(reply, opt.uCapabilities);
    reply.insert(reply.end(), 4, 0);
    reply.insert(reply.end(), {20, 0, 0, 0});
    peerPut32(reply, uint32_t(p.size()));
    peerPut32(reply, uint32_t(g.size()));
    peerPut32(reply, uint32_t(key.size()));
    peerPut32(reply, 0);  // no key verification
    peerPut32(reply, uint32_t(abyQops.size()));
    // The version and five lengths take 24 bytes; zeros fill the init message up to its 64.
    reply.insert(reply.end(), INIT - 24, 0);
    add(reply, p);
    add(reply, g);
    add(reply, key);
    add(reply, abyQops);
    return {};
}

Bytes PeerLdap::State::userProperties() const {
    Bytes body = peerLdapUserProperties(sReceivedUser);
    // Leaves 5 of the 8 name bytes of the last record. The message length below is taken after the
    // cut, so only the record itself is inconsistent.
    if (opt.breakReply == PeerLdapBreak::TruncatedRecord) body.resize(body.size() - 3);
    // A frame length of 4 is less than the record's own 6 bytes of type and lengths.
    if (opt.breakReply == PeerLdapBreak::FrameLength4) {
        peerPut16(body, 3);
        peerPut16(body, 4);
        peerPut16(body, 0);
    }
    Bytes out{3, MSG_ACCEPTCTX, 0, 0};
    peerPut32(out, uint32_t(body.size() + (opt.breakReply == PeerLdapBreak::WrongMsgLength)));
    peerPut64(out, 0);
    add(out, body);
    return out;
}

std::string PeerLdap::State::keysToken(std::span<const uint8_t> in, Bytes& reply) {
    if (in.size() < HDR + INIT) return "keys token shorter than its headers";
    const bool bSeq = (opt.uCapabilities & CAP_SEQ) != 0;
    // The sequence-number capability decides both the header version and the message type the
    // client must use.
    const Bytes want =
        bSeq ? Bytes{3, MSG_LOGIN, SUB_CONT, 0} : Bytes{1, MSG_ACCEPTCTX, SUB_CONT, 0};
    if (!std::equal(want.begin(), want.end(), in.begin()) || peerGet32(&in[8]) != 0 ||
        in[12] != 0) {
        return Sprintf("keys token header %x", Bytes(in.begin(), in.begin() + HDR));
    }
    const uint8_t* init = &in[HDR];
    const uint32_t uKey = peerGet32(init + 12), uEnc = peerGet32(init + 24);
    if (init[0] != 20 || peerGet32(init + 4) != 0 || peerGet32(init + 8) != 0 ||
        peerGet32(init + 20) != 0) {
        return "keys token init message";
    }
    // The sum is made in 64 bits, so two large lengths cannot wrap around to a small one that
    // would match; after this check both subspans below are in range.
    if (peerGet32(&in[4]) != INIT + uint64_t(uKey) + uEnc ||
        in.size() != HDR + INIT + uint64_t(uKey) + uEnc) {
        return Sprintf("keys token of %d bytes for key %d and logon text %d", in.size(), uKey,
                       uEnc);
    }
    // Must precede unwrap(), which needs the agreed keys.
    if (std::string s = keys.agree(in.subspan(HDR + INIT, uKey)); !s.empty()) return s;
    Bytes clear;
    bool bConfidential = false;
    if (std::string s = keys.unwrap(in.subspan(HDR + INIT + uKey), clear, &bConfidential);
        !s.empty())
        return "logon text: " + s;
    if (!bConfidential) return "logon text travelled without confidentiality";
    std::string sText(clear.begin(), clear.end());
    // A quoted user name makes the client quote the whole text.
    if (sText.size() >= 2 && sText.front() == '"' && sText.back() == '"')
        sText = sText.substr(1, sText.size() - 2);
    // The first @@ separates the two parts; an @ within the password arrives escaped, so it cannot
    // form another pair.
    const size_t nAt = sText.find("@@");
    std::string sPassword;
    if (nAt == std::string::npos || !unescapePassword(sText.substr(nAt + 2), sPassword))
        return "logon text is not user@@password";
    // Stored before the comparison, so receivedUser() also gives the name of a refused logon;
    // established() tells the two apart.
    sReceivedUser = sText.substr(0, nAt);
    if (sReceivedUser != opt.sUser ||
        !peerConstantTimeEqual(bytesOf(sPassword), bytesOf(opt.sPassword))) {
        return "the user name or password is not valid";  // never print them
    }
    reply = userProperties();
    bEstablished = true;
    return {};
}

std::string PeerLdap::accept(std::span<const uint8_t> clientToken, Bytes& reply) {
    reply.clear();
    // A refused token uses up its turn too: after a bad first token the next one still goes to
    // keysToken().
    ++m->nTokens;
    if (m->nTokens == 1) return m->initToken(clientToken, reply);
    if (m->nTokens == 2) return m->keysToken(clientToken, reply);
    return Sprintf("unexpected client token %d after the user properties", m->nTokens);
}

}  // namespace norvex::testpeer
