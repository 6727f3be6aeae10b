// The server's side of the QVNEGO logon mechanism, written from the server's
// view: it reads the client's negTokenInit (the offered entries, each with
// its mechanism's first token), runs the QV2 or LDAP server side on the
// tokens of the mechanism it means to select, marks the other entries not
// available, and answers with negTokenResp tokens: INCOMPLETE while the
// mechanism's exchange goes on, then COMPLETED naming it (with the
// mechanism's last token when it has one). Scripted variants answer what a
// sound client must refuse.
//
// Use: one PeerQvnego per connection; feed each client token to accept()
// and send back the reply; unwrap() opens the client's protected messages
// with the selected mechanism's keys.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "PeerLdap.h"
#include "PeerProtocol.h"
#include "PeerQv2.h"

namespace norvex::testpeer {

// Replies that differ from a sound negotiation on purpose.
enum class PeerQvnegoScript {
    Normal,
    RejectFirst,         // the first reply says REJECT
    RequestMicFirst,     // the first reply says REQUEST_MIC
    UnknownOidSelected,  // COMPLETED naming the JWT mechanism, which was never offered
    CompletedNoOid,      // COMPLETED without naming a mechanism
    CompletedTooEarly,   // COMPLETED naming the mechanism before its exchange ended
};

struct PeerQvnegoOptions {
    std::string sSelect = "QV2";  // "QV2" or "LDAP"
    PeerQvnegoScript script = PeerQvnegoScript::Normal;
    PeerQv2Options qv2;
    PeerLdapOptions ldap;
};

class PeerQvnego {
  public:
    explicit PeerQvnego(PeerQvnegoOptions options);
    ~PeerQvnego();
    PeerQvnego(const PeerQvnego&) = delete;
    PeerQvnego& operator=(const PeerQvnego&) = delete;

    std::string accept(std::span<const uint8_t> clientToken, Bytes& reply);
    std::string unwrap(std::span<const uint8_t> token, Bytes& clear);
    bool established() const;
    // What the first token carried: the entries' mechanism names in order,
    // the authentication identity, the single-sign-on element.
    const std::vector<std::string>& offeredMechanisms() const;
    const std::string& authenticationId() const;

    struct State;

  private:
    std::unique_ptr<State> m;
};

// The QVNEGO mechanism's trailer as the server expects it (21 bytes).
const Bytes& peerQvnegoTrailer();

}  // namespace norvex::testpeer
