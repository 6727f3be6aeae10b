// The logon of every mechanism the peer plays, on every connection it
// serves: the first token's trailer names the connection's mechanism (its
// object identifier), a server side of that mechanism is made for the
// connection, the logon request is unwrapped with that side's keys, and the
// logon's Security Policy asks for no protection afterwards, so the SQL
// engine reads later requests clear.
//
// Use: installPeerLogons(*peer, accounts). A mechanism without an account
// (an empty user or token) is refused with a Failure parcel.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "PeerJwt.h"
#include "PeerLdap.h"
#include "PeerLogon.h"
#include "PeerQv2.h"
#include "PeerQvnego.h"
#include "TestPeer.h"

namespace norvex::testpeer {

// One mechanism's server side for one connection.
class PeerMechSide {
  public:
    virtual ~PeerMechSide() = default;
    // Consumes a client token; the reply to send, and a problem text or "".
    virtual std::string accept(std::span<const uint8_t> clientToken, Bytes& reply) = 0;
    // Opens a protected message of the client; a problem text or "".
    virtual std::string unwrap(std::span<const uint8_t> token, Bytes& clear) = 0;
};

struct PeerLogonAccounts {
    std::string sQv2User, sQv2Password;
    PeerQv2Options qv2;
    PeerJwtOptions jwt;    // sExpectedToken empty: JWT logons are refused
    PeerLdapOptions ldap;  // sUser empty: LDAP logons are refused
    // QVNEGO selects qvnego.sSelect, with the QV2 or LDAP account above.
    bool bQvnego = false;
    PeerQvnegoOptions qvnego;
    // When set, judges the Connect parcel of every logon (bulk sessions).
    decltype(LogonScenario::onConnect) onConnect;
};

// The mechanism named by the trailer at the end of a first token: "QV2",
// "LDAP", "JWT", "QVNEGO", or "" when none is recognised.
std::string peerMechanismOfFirstToken(std::span<const uint8_t> token);

// A server side for the mechanism and accounts; none for an unknown name or
// a mechanism without an account.
std::unique_ptr<PeerMechSide> newPeerMechSide(const std::string& sMechanism,
                                              const PeerLogonAccounts& accounts);

std::shared_ptr<LogonRecord> installPeerLogons(TestPeer& peer, PeerLogonAccounts accounts);

}  // namespace norvex::testpeer
