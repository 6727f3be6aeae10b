/*
 * Plays the server in a mechanism negotiation: it reads the mechanisms a client offers, passes the
 * selected one's token to a QV2 or LDAP server side and wraps that side's answer in a negotiation
 * response. State keeps both sides across tokens, with a count that tells accept whether an
 * opening or a follow-up token is due. Answers stay INCOMPLETE until the selected side reports
 * itself established, unless the script option forces another outcome. unwrap opens later messages
 * with the selected side's keys.
 */
#include "PeerQvnego.h"

#include <map>

#include "PeerDer.h"
#include "base/Format.h"

namespace norvex::testpeer {

namespace {

// Tag values repeat and take their meaning from the nesting: E0 is the opening token, the list
// inside it and each list entry, while C2 is the authentication id from the client but the
// selected mechanism in a response.
constexpr uint8_t ID_INIT = 0xE0, ID_RESP = 0xE1, ID_LIST = 0xE0, ID_ENTRY = 0xE0;
constexpr uint8_t ID_STATE = 0xC1, ID_AUTHID = 0xC2, ID_SELECTED = 0xC2;
constexpr uint8_t ID_OID = 0xC0, ID_ENTRY_STATE = 0xC1, ID_TOKEN = 0xC6;
// These are states of the whole negotiation; the next line has those of a single list entry, where
// 1 and 3 mean something else.
constexpr uint8_t COMPLETED = 1, INCOMPLETE = 2, REJECT = 3, REQUEST_MIC = 4;
constexpr uint8_t AVAILABLE = 1, REJECTED = 3;

// The server's names for the OIDs' content octets.
const std::map<std::string, Bytes>& oids() {
    static const std::map<std::string, Bytes> M = {
        {"KRB5", {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x12, 0x01, 0x02, 0x02}},
        {"LDAP", {0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0x3F, 0x01, 0x87, 0x74, 0x01, 0x14}},
        {"QV2", {0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0x3F, 0x01, 0x87, 0x74, 0x01, 0x01, 0x09}},
        {"JWT", {0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0xE0, 0x1A, 0x04, 0x82, 0x2E, 0x01, 0x04}},
    };
    return M;
}

// An OID outside the table gives a question mark instead of an error, so a client may offer
// mechanisms unknown here.
std::string nameOfOid(std::span<const uint8_t> oid) {
    for (const auto& [sName, aby] : oids()) {
        if (aby.size() == oid.size() && std::equal(aby.begin(), aby.end(), oid.begin()))
            return sName;
    }
    return "?";
}

struct ClientEntry {
    std::string sName;
    Bytes oid;
    uint64_t uState = 0;
    // Tells an absent token from one that is present but empty.
    bool bToken = false;
    Bytes token;
};

// The entries of a list element; false when one is malformed.
bool readEntries(std::span<const uint8_t> list, std::vector<ClientEntry>& out) {
    std::vector<PeerElement> entries;
    if (!readElements(list, entries)) return false;
    for (const PeerElement& e : entries) {
        std::vector<PeerElement> f;
        if (e.uId != ID_ENTRY || !readElements(e.content, f) || f.size() < 2 ||
            f[0].uId != ID_OID || f[1].uId != ID_ENTRY_STATE) {
            return false;
        }
        ClientEntry c;
        c.sName = nameOfOid(f[0].content);
        c.oid.assign(f[0].content.begin(), f[0].content.end());
        if (!peerUnsigned(f[1].content, c.uState)) return false;
        // OID and state have fixed places, but the token is searched for by tag; elements with
        // other tags are passed over.
        for (const PeerElement& x : f) {
            if (x.uId == ID_TOKEN) {
                c.bToken = true;
                c.token.assign(x.content.begin(), x.content.end());
            }
        }
        out.push_back(std::move(c));
    }
    return true;
}

// A null pToken leaves the token element out, while a pointer to empty bytes writes an empty
// element.
Bytes entry(const Bytes& oid, uint8_t uState, const Bytes* pToken) {
    Bytes body;
    add(body, der(ID_OID, oid));
    add(body, der(ID_ENTRY_STATE, Bytes{uState}));
    if (pToken) add(body, der(ID_TOKEN, *pToken));
    return der(ID_ENTRY, body);
}

// sSelected must be a name in oids(), since at() throws for others; the empty text leaves the
// selection out.
Bytes response(const Bytes& list, uint8_t uState, const std::string& sSelected) {
    Bytes body = der(ID_LIST, list);
    add(body, der(ID_STATE, Bytes{uState}));
    if (!sSelected.empty()) add(body, der(ID_SELECTED, oids().at(sSelected)));
    return der(ID_RESP, body);
}

}  // namespace

struct PeerQvnego::State {
    // Must stay ahead of qv2 and ldap: members are initialised in declaration order, and both are
    // built from opt.
    PeerQvnegoOptions opt;
    PeerQv2 qv2;
    PeerLdap ldap;
    int nTokens = 0;
    bool bEstablished = false;
    std::vector<std::string> asOffered;
    std::string sAuthId;

    // The negotiation carries the mechanisms' tokens without their trailers.
    static PeerQv2Options untrailed(PeerQv2Options o) {
        o.bExpectTrailer = false;
        return o;
    }
    static PeerLdapOptions untrailed(PeerLdapOptions o) {
        o.bExpectTrailer = false;
        return o;
    }
    explicit State(PeerQvnegoOptions o)
        : opt(std::move(o)), qv2(untrailed(opt.qv2)), ldap(untrailed(opt.ldap)) {}
    // Any selection other than QV2 goes to LDAP, and selectedDone and PeerQvnego::unwrap split the
    // same way. A change to one has to be made in all three.
    std::string step(const std::string& sName, const Bytes& token, Bytes& reply) {
        return sName == "QV2" ? qv2.accept(token, reply) : ldap.accept(token, reply);
    }
    bool selectedDone() const {
        return opt.sSelect == "QV2" ? qv2.established() : ldap.established();
    }
};

const Bytes& peerQvnegoTrailer() {
    // OID 1.3.6.1.4.1.28698.4.302.1.3, count 0, length 21, version 1.
    static const Bytes TRAILER = {0x06, 0x0D, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0xE0, 0x1A, 0x04,
                                  0x82, 0x2E, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x15, 0x01};
    return TRAILER;
}

PeerQvnego::PeerQvnego(PeerQvnegoOptions options)
    : m(std::make_unique<State>(std::move(options))) {}
PeerQvnego::~PeerQvnego() = default;
bool PeerQvnego::established() const { return m->bEstablished; }
const std::vector<std::string>& PeerQvnego::offeredMechanisms() const { return m->asOffered; }
const std::string& PeerQvnego::authenticationId() const { return m->sAuthId; }

std::string PeerQvnego::unwrap(std::span<const uint8_t> token, Bytes& clear) {
    if (m->opt.sSelect == "QV2") return m->qv2.unwrap(token, clear);
    return m->ldap.keys().unwrap(token, clear);
}

// reply stays empty whenever a problem is returned. The token count rises for refused tokens too,
// so after a bad first token the next one is read as a follow-up.
std::string PeerQvnego::accept(std::span<const uint8_t> clientToken, Bytes& reply) {
    reply.clear();
    State& s = *m;
    ++s.nTokens;
    std::span<const uint8_t> in = clientToken;
    std::vector<PeerElement> top, parts;
    if (s.nTokens == 1) {
        const Bytes& trailer = peerQvnegoTrailer();
        // A token made up of the trailer alone is refused as well: with 21 trailer bytes at least
        // 22 are needed.
        if (in.size() <= trailer.size() ||
            !std::equal(trailer.begin(), trailer.end(), in.end() - long(trailer.size()))) {
            return "first token does not end with the QVNEGO trailer";
        }
        in = in.first(in.size() - trailer.size());
    }
    const uint8_t uWantTop = s.nTokens == 1 ? ID_INIT : ID_RESP;
    // The order of the tests matters, as parts[1].content[0] is read only once its size is known
    // to be 1.
    if (!readElements(in, top) || top.size() != 1 || top[0].uId != uWantTop ||
        !readElements(top[0].content, parts) || parts.size() < 2 || parts[0].uId != ID_LIST ||
        parts[1].uId != ID_STATE || parts[1].content.size() != 1 ||
        parts[1].content[0] != INCOMPLETE) {
        return Sprintf("client negotiation token %d is malformed", s.nTokens);
    }
    std::vector<ClientEntry> entries;
    if (!readEntries(parts[0].content, entries)) return "client mechanism list is malformed";
    if (s.nTokens == 1) {
        for (const ClientEntry& e : entries) s.asOffered.push_back(e.sName);
        for (const PeerElement& p : parts) {
            if (p.uId == ID_AUTHID) s.sAuthId.assign(p.content.begin(), p.content.end());
        }
        // These scripts answer before any mechanism has run, marking the first offered entry
        // rejected, so the negotiation is not established.
        if (s.opt.script == PeerQvnegoScript::RejectFirst ||
            s.opt.script == PeerQvnegoScript::RequestMicFirst) {
            const uint8_t u = s.opt.script == PeerQvnegoScript::RejectFirst ? REJECT : REQUEST_MIC;
            if (entries.empty()) return "the first token offers no mechanism";
            reply = response(entry(entries[0].oid, REJECTED, nullptr), u, "");
            return {};
        }
    }
    // The selected mechanism's token goes to its server side; every other
    // entry is not available here.
    const ClientEntry* pSelected = nullptr;
    // Collects the entries not selected as rejected, in the client's order; the selected one is
    // appended last.
    Bytes list;
    for (const ClientEntry& e : entries) {
        if (e.sName == s.opt.sSelect && e.uState == AVAILABLE) {
            pSelected = &e;
        } else {
            add(list, entry(e.oid, REJECTED, nullptr));
        }
    }
    if (!pSelected || !pSelected->bToken) return "the mechanism to select carries no token";
    Bytes mechReply;
    if (std::string sProblem = s.step(s.opt.sSelect, pSelected->token, mechReply);
        !sProblem.empty())
        return s.opt.sSelect + ": " + sProblem;
    const bool bDone = s.selectedDone();
    // Asked after the step, which may just have finished the mechanism. CompletedTooEarly takes
    // the final branch regardless.
    const bool bFinal = bDone || s.opt.script == PeerQvnegoScript::CompletedTooEarly;
    if (!bFinal) {
        add(list, entry(pSelected->oid, AVAILABLE, &mechReply));
        reply = response(list, INCOMPLETE, "");
        return {};
    }
    std::string sSelected = s.opt.sSelect;
    // Only the announced name changes here; the mechanism in sSelect has already run. JWT has an
    // OID in the table but no server side in State.
    if (s.opt.script == PeerQvnegoScript::UnknownOidSelected) sSelected = "JWT";
    if (s.opt.script == PeerQvnegoScript::CompletedNoOid) sSelected.clear();
    // The mechanism's last token (LDAP's user properties) rides with the
    // selection; none when it has none (QV2 without key verification).
    const bool bWithToken =
        !mechReply.empty() && s.opt.script != PeerQvnegoScript::CompletedTooEarly;
    add(list, entry(pSelected->oid, AVAILABLE, bWithToken ? &mechReply : nullptr));
    reply = response(list, COMPLETED, sSelected);
    // Takes bDone and not simply true, so a completion forced by the script does not count as
    // established.
    s.bEstablished = bDone;
    return {};
}

}  // namespace norvex::testpeer
