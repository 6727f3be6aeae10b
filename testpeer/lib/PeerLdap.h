// The server's side of the LDAP logon mechanism, written from the server's
// view: it reads the client's init token (header with capabilities 0x1D,
// init message, offered suites, trailer), answers with its keys token,
// agrees on keys from the client's keys token, unwraps the logon text
// ("user@@password", the password escaped), checks it against its one user
// and answers with the user's directory properties.
//
// Use: one PeerLdap per connection; feed each client token to accept() and
// send back the reply; keys().unwrap() opens the client's protected messages.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "PeerProtocol.h"
#include "PeerQvatKeys.h"

namespace norvex::testpeer {

// User-properties replies that are wrong on purpose.
enum class PeerLdapBreak {
    None,
    WrongMsgLength,   // UlMsgLength one more than the bytes that follow
    TruncatedRecord,  // the last record cut inside its name (length agrees)
    FrameLength4,     // a record whose FrameLength is 4 with an empty name
};

struct PeerLdapOptions {
    std::string sUser, sPassword;  // the one user; the password is compared in constant time
    // The server's capabilities: 8 (ELIMINATETOKEN) and 4 (ENHANCEDQOP) are
    // needed by the client; bit 0 brings version-3 headers and sequence numbers.
    uint32_t uCapabilities = 0x1D;
    std::vector<PeerQop> aQops = {PeerQop{}};
    PeerLdapBreak breakReply = PeerLdapBreak::None;
    // The init token ends with the LDAP trailer (not when QVNEGO carries it).
    bool bExpectTrailer = true;
};

class PeerLdap {
  public:
    explicit PeerLdap(PeerLdapOptions options);
    ~PeerLdap();
    PeerLdap(const PeerLdap&) = delete;
    PeerLdap& operator=(const PeerLdap&) = delete;

    // Consumes one client token and gives the reply. Returns what was wrong
    // with the client's token (a wrong user or password included), or "".
    std::string accept(std::span<const uint8_t> clientToken, Bytes& reply);
    bool established() const;
    // The user name of the logon text, once unwrapped.
    const std::string& receivedUser() const;
    PeerQvatKeys& keys();

    struct State;

  private:
    std::unique_ptr<State> m;
};

// The LDAP mechanism's trailer as the server expects it: the mechanism OID,
// the legacy QOP identifier {Blowfish, 128, ECB, none, none, 0}, the fixed
// part (30 bytes).
const Bytes& peerLdapTrailer();

// The user-properties body the server sends for a user (two records).
Bytes peerLdapUserProperties(const std::string& sUser);

}  // namespace norvex::testpeer
