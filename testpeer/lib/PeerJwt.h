// The server's side of the JWT logon mechanism, written from the server's
// view: it reads the client-info token (header, offered suites, trailer),
// answers with a server-info token (its header, the Diffie-Hellman
// parameters and its public key, the selected QOPs), then agrees on keys
// from the encrypted-JWT token, unwraps the JWT and compares it with the
// token it was configured to accept.
//
// Use: one PeerJwt per connection; feed each client token to accept() and
// send back the reply; unwrap() opens the client's protected messages.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "PeerProtocol.h"
#include "PeerQvatKeys.h"

namespace norvex::testpeer {

// Server-info replies that are wrong on purpose.
enum class PeerJwtBreak {
    None,
    EmptyReply,        // no server-info token at all
    FourChildren,      // a fourth element in the server-info token
    KeyExchangeType1,  // key-exchange type 01 instead of Diffie-Hellman
};

// How the server writes its capabilities element.
enum class PeerJwtCapsForm {
    Minimal,        // the shortest big-endian form
    BigEndian4,     // four bytes, big-endian (00 00 00 15)
    LittleEndian4,  // four bytes, little-endian (15 00 00 00)
};

struct PeerJwtOptions {
    // The JWT the server accepts (compared in constant time).
    std::string sExpectedToken;
    // The server's capability mask; without 4 (ENHANCEDQOP) the client
    // cannot key the selected QOPs.
    uint32_t uCapabilities = 0x15;
    PeerJwtCapsForm capsForm = PeerJwtCapsForm::Minimal;
    std::vector<PeerQop> aQops = {PeerQop{}};
    PeerJwtBreak breakReply = PeerJwtBreak::None;
};

class PeerJwt {
  public:
    explicit PeerJwt(PeerJwtOptions options);
    ~PeerJwt();
    PeerJwt(const PeerJwt&) = delete;
    PeerJwt& operator=(const PeerJwt&) = delete;

    // Consumes one client token and gives the reply (empty after the
    // encrypted JWT). Returns what was wrong with the client's token, a JWT
    // that differs from the expected one included, or the empty text.
    std::string accept(std::span<const uint8_t> clientToken, Bytes& reply);
    bool established() const;
    // The JWT the client sent, once unwrapped.
    const std::string& receivedToken() const;
    PeerQvatKeys& keys();

    struct State;

  private:
    std::unique_ptr<State> m;
};

// The JWT mechanism's trailer as the server expects it: the mechanism OID,
// no legacy QOP, the fixed part (21 bytes).
const Bytes& peerJwtTrailer();

}  // namespace norvex::testpeer
