/*
 * Picks a security mechanism for each connection from the object identifier at the end of its
 * first logon token, and keeps one server-side object per connection for it. The token handler
 * looks that object up and makes it when there is none; later tokens and protected requests then
 * go to the same object until Logoff drops it. The handlers share one table of these objects,
 * captured by shared_ptr, so it lives as long as the handlers do. The Connect handler depends on
 * the token step having run before it, because it reads the mechanism name left in the
 * connection's mapState.
 */
#include "PeerMechLogon.h"

#include <map>
#include <mutex>

namespace norvex::testpeer {

namespace {

// These tables hold only the content octets of an object identifier. The tag and length byte are
// cut off in peerMechanismOfFirstToken before the comparison, so they must not be added here.
const Bytes& oidQv2() {
    static const Bytes B = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0x3F,
                            0x01, 0x87, 0x74, 0x01, 0x01, 0x09};
    return B;
}
const Bytes& oidLdap() {
    static const Bytes B = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0x3F, 0x01, 0x87, 0x74, 0x01, 0x14};
    return B;
}
const Bytes& oidJwt() {
    static const Bytes B = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0xE0,
                            0x1A, 0x04, 0x82, 0x2E, 0x01, 0x04};
    return B;
}
const Bytes& oidQvnego() {
    static const Bytes B = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0xE0,
                            0x1A, 0x04, 0x82, 0x2E, 0x01, 0x03};
    return B;
}

// Qv2Side and the three classes after it adapt differently shaped peers to one interface. JwtSide
// and LdapSide unwrap through their peer's keys object, the other two through the peer itself.
class Qv2Side final : public PeerMechSide {
  public:
    explicit Qv2Side(const PeerQv2Options& o) : m_side(o) {}
    std::string accept(std::span<const uint8_t> t, Bytes& reply) override {
        return m_side.accept(t, reply);
    }
    std::string unwrap(std::span<const uint8_t> t, Bytes& clear) override {
        return m_side.unwrap(t, clear);
    }

  private:
    PeerQv2 m_side;
};

class JwtSide final : public PeerMechSide {
  public:
    explicit JwtSide(const PeerJwtOptions& o) : m_side(o) {}
    std::string accept(std::span<const uint8_t> t, Bytes& reply) override {
        return m_side.accept(t, reply);
    }
    std::string unwrap(std::span<const uint8_t> t, Bytes& clear) override {
        return m_side.keys().unwrap(t, clear);
    }

  private:
    PeerJwt m_side;
};

class LdapSide final : public PeerMechSide {
  public:
    explicit LdapSide(const PeerLdapOptions& o) : m_side(o) {}
    std::string accept(std::span<const uint8_t> t, Bytes& reply) override {
        return m_side.accept(t, reply);
    }
    std::string unwrap(std::span<const uint8_t> t, Bytes& clear) override {
        return m_side.keys().unwrap(t, clear);
    }

  private:
    PeerLdap m_side;
};

class QvnegoSide final : public PeerMechSide {
  public:
    explicit QvnegoSide(const PeerQvnegoOptions& o) : m_side(o) {}
    std::string accept(std::span<const uint8_t> t, Bytes& reply) override {
        return m_side.accept(t, reply);
    }
    std::string unwrap(std::span<const uint8_t> t, Bytes& clear) override {
        return m_side.unwrap(t, clear);
    }

  private:
    PeerQvnego m_side;
};

// The server side of each connection, made at its first token and dropped
// at its Logoff.
struct Sides {
    // Guards map. It is held only for the lookup or change, not while a token is processed, so a
    // slow key agreement on one connection does not hold up the others.
    std::mutex mutex;
    PeerLogonAccounts accounts;
    std::map<uint64_t, std::shared_ptr<PeerMechSide>> map;

    // Returns a shared owner, so a side still in use survives a drop of its map entry.
    std::shared_ptr<PeerMechSide> of(const PeerConnection& c) {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = map.find(c.uId);
        return it == map.end() ? nullptr : it->second;
    }
    // Stores the result even when it is null. of() then still reports no side, so the connection's
    // next token is examined as a first token again.
    std::shared_ptr<PeerMechSide> start(const PeerConnection& c, const std::string& sMech) {
        std::lock_guard<std::mutex> lock(mutex);
        std::shared_ptr<PeerMechSide> p = newPeerMechSide(sMech, accounts);
        map[c.uId] = p;
        return p;
    }
    void drop(const PeerConnection& c) {
        std::lock_guard<std::mutex> lock(mutex);
        map.erase(c.uId);
    }
};

}  // namespace

std::string peerMechanismOfFirstToken(std::span<const uint8_t> token) {
    if (token.size() < 6) return {};
    // The last five bytes are a big-endian length and one closing byte. The length covers the
    // whole trailer: one ending in 00 00 00 1F 01 gives 31, so the trailer is the token's last 31
    // bytes.
    const uint32_t uLength = peerGet32(&token[token.size() - 5]);
    if (uLength < 8 || uLength > token.size()) return {};
    const std::span<const uint8_t> trailer = token.last(uLength);
    // The identifier's own length byte must fit inside the trailer before the copy below. With
    // 0x0D there, bytes 2 to 14 are taken.
    if (trailer[0] != 0x06 || size_t(trailer[1]) + 2 > trailer.size()) return {};
    const Bytes oid(trailer.begin() + 2, trailer.begin() + 2 + trailer[1]);
    if (oid == oidQv2()) return "QV2";
    if (oid == oidLdap()) return "LDAP";
    if (oid == oidJwt()) return "JWT";
    if (oid == oidQvnego()) return "QVNEGO";
    return {};
}

std::unique_ptr<PeerMechSide> newPeerMechSide(const std::string& sMechanism,
                                              const PeerLogonAccounts& accounts) {
    if (sMechanism == "QV2" && !accounts.sQv2User.empty())
        return std::make_unique<Qv2Side>(accounts.qv2);
    if (sMechanism == "JWT" && !accounts.jwt.sExpectedToken.empty())
        return std::make_unique<JwtSide>(accounts.jwt);
    if (sMechanism == "LDAP" && !accounts.ldap.sUser.empty())
        return std::make_unique<LdapSide>(accounts.ldap);
    if (sMechanism == "QVNEGO" && accounts.bQvnego) {
        // Works on a copy, whose QV2 and LDAP options are replaced by those of the accounts;
        // values set for them inside accounts.qvnego have no effect.
        PeerQvnegoOptions o = accounts.qvnego;
        o.qv2 = accounts.qv2;
        o.ldap = accounts.ldap;
        return std::make_unique<QvnegoSide>(o);
    }
    return nullptr;
}

std::shared_ptr<LogonRecord> installPeerLogons(TestPeer& peer, PeerLogonAccounts accounts) {
    auto sides = std::make_shared<Sides>();
    auto record = std::make_shared<LogonRecord>();
    // A negotiation that selects QV2 logs on with QV2's credentials.
    const bool bQvnegoQv2 = accounts.qvnego.sSelect == "QV2";
    // Builds the quoted pair the Connect parcel is compared with: user u and password p give
    // "u","p".
    const std::string sQv2Credentials =
        "\"" + accounts.sQv2User + "\",\"" + accounts.sQv2Password + "\"";
    LogonScenario sc;
    // The order matters from here: whether a callback is set is tested before it is moved out, and
    // the selection and credentials above are read before accounts itself is moved into sides.
    sc.expect.bAnyConnect = accounts.onConnect != nullptr;
    sc.expect.chTMode = ANY_TRANSACTION_MODE;  // the session's mode is the client's to ask
    sc.onConnect = std::move(accounts.onConnect);
    sides->accounts = std::move(accounts);

    sc.aabyLogonReply = {peerSuccessParcel(1, 0, 0, 0), peerLSNParcel(4242),
                         peerSecurityPolicyParcel(0, 0, 0)};
    sc.answerToken = [sides](PeerConnection& c, const Bytes& abyToken, std::string& sProblem) {
        std::shared_ptr<PeerMechSide> side = sides->of(c);
        if (!side) {
            const std::string sMech = peerMechanismOfFirstToken(abyToken);
            // Recorded before the side is made, and also when it is empty, because the Connect
            // handler chooses its scenario by this name.
            c.mapState["logon.mech"] = sMech;
            side = sides->start(c, sMech);
            if (!side) {
                sProblem = "no account for the logon mechanism " +
                           (sMech.empty() ? std::string("of this token") : sMech);
                return Bytes{};
            }
        }
        Bytes reply;
        // An empty text means the token was accepted. The reply is handed back in either case.
        sProblem = side->accept(abyToken, reply);
        return reply;
    };
    sc.unwrap = [sides](PeerConnection& c, const Bytes& abyProtected) -> std::optional<Bytes> {
        std::shared_ptr<PeerMechSide> side = sides->of(c);
        Bytes clear;
        // A connection without a side and a message that fails to open give the same result, no
        // clear bytes.
        if (!side || !side->unwrap(abyProtected, clear).empty()) return std::nullopt;
        return clear;
    };
    // The Logon parcel carries the user and password only for QV2; the other
    // mechanisms make the credential from their tokens.
    LogonScenario scQv2 = sc;
    scQv2.expect.sCredentials = sQv2Credentials;
    // Only now may sc be moved, since scQv2 was copied from it. Both copies capture the same
    // sides, so either scenario finds the connection's keys.
    auto scenario = std::make_shared<const LogonScenario>(std::move(sc));
    auto scenarioQv2 = std::make_shared<const LogonScenario>(std::move(scQv2));
    peer.setHandler(PEER_KIND_ASSIGN, tokenHandler(scenario, record));
    peer.setHandler(PEER_KIND_SSO, tokenHandler(scenario, record));
    const Handler connect = connectHandler(scenario, record);
    const Handler connectQv2 = connectHandler(scenarioQv2, record);
    peer.setHandler(PEER_KIND_CONNECT,
                    [connect, connectQv2, bQvnegoQv2](PeerConnection& c, const PeerMessage& m) {
                        // A connection that sent no token reads an empty name here and takes the
                        // scenario without credentials. So does a QVNEGO logon whose selection is
                        // not QV2.
                        const std::string& sMech = c.mapState["logon.mech"];
                        const bool bQv2 = sMech == "QV2" || (sMech == "QVNEGO" && bQvnegoQv2);
                        return bQv2 ? connectQv2(c, m) : connect(c, m);
                    });
    const Handler logoff = logoffHandler(scenario, record);
    peer.setHandler(PEER_KIND_LOGOFF, [sides, logoff](PeerConnection& c, const PeerMessage& m) {
        // The reply is made before the drop, so that the scenario's unwrap can still find this
        // connection's side while the request is handled.
        Reply r = logoff(c, m);
        sides->drop(c);
        return r;
    });
    return record;
}

}  // namespace norvex::testpeer
