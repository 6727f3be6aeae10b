// The server's side of the QV2 logon mechanism and of qvat message
// protection, written from the server's view: it reads the client's tokens
// and writes its replies and wrapped messages with layouts of its own (only
// the algorithm objects, AES, SHA and Diffie-Hellman, are shared with the
// client), so a layout misread on the client side does not pass here.
//
// Use: one PeerQv2 per connection. Feed each client token (the token bytes
// of an SSO Request parcel) to accept(); send the reply it gives (possibly
// empty) back in an SSO Response parcel. Once established(), wrap() makes
// protected bodies for the client and unwrap() opens the client's (for a
// wrapped message: the bytes from offset 24 on). With the logon handlers,
// LogonScenario::answerToken calls accept() and LogonScenario::unwrap calls
// unwrap() on the connection's PeerQv2 (tests/e2e/qv2_logon_e2e_test.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "PeerProtocol.h"
#include "PeerQvatKeys.h"

namespace norvex::testpeer {

// Replies that are wrong on purpose.
enum class PeerQv2Break {
    None,
    ReplyVersion2,     // reply header version 2
    ReplyMsgType1,     // reply header message type 1 instead of 2
    ReplyMsgLength63,  // reply header length below the init message
    TruncateInG,       // reply cut inside G
    TruncateInQops,    // reply cut inside the selected-QOP block
    UndecodableQops,   // selected-QOP block with a wrong outer element
    NoQops,            // an empty selected-QOP list
    PublicKeyOne,      // server public key 1 (outside the allowed range)
    VerifyMismatch,    // verification reply 01 instead of 00
    EmptyVerifyReply,  // verification reply without bytes
};

struct PeerQv2Options {
    // The server's capability mask: 0x15, 0x14 and 0x05 are the interesting ones.
    uint32_t uCapabilities = 0x15;
    std::vector<PeerQop> aQops = {PeerQop{}};
    bool bVerifyDHKey = false;
    // The first token ends with the QV2 trailer (not when QVNEGO carries it).
    bool bExpectTrailer = true;
    // Version byte of the reply header (1 or 3).
    uint8_t uReplyVersion = 1;
    PeerQv2Break breakReply = PeerQv2Break::None;
    // The Diffie-Hellman group; empty: the 2048-bit MODP group of RFC 3526.
    Bytes abyP;
    Bytes abyG;
};

class PeerQv2 {
  public:
    explicit PeerQv2(PeerQv2Options options = {});
    ~PeerQv2();
    PeerQv2(const PeerQv2&) = delete;
    PeerQv2& operator=(const PeerQv2&) = delete;

    // Consumes one client token and gives the reply token (empty when the
    // client's token needs no answer). Returns what was wrong with the
    // client's token, or the empty text.
    std::string accept(std::span<const uint8_t> clientToken, Bytes& reply);
    // Keys agreed and, when asked for, the verification reply sent.
    bool established() const;
    // Client tokens accepted so far.
    int tokensSeen() const;

    // A protected message for the client with QOP number uQop. Returns the
    // problem, or the empty text.
    std::string wrap(bool bConfidential, uint8_t uQop, std::span<const uint8_t> msg, Bytes& token,
                     const PeerWrapTamper& tamper = {});
    // Opens a client's protected message; checks MAC or digest, the header
    // copy and (with capability bit 0) the sequence number.
    std::string unwrap(std::span<const uint8_t> token, Bytes& msg, bool* pbConfidential = nullptr,
                       uint32_t* puQop = nullptr);

    // What the client announced in its first token.
    uint32_t clientCapabilities() const;
    const Bytes& clientCipherSuites() const;
    const Bytes& clientTrailer() const;
    // Sequence numbers of the next message sent and expected (both 1 after
    // the key agreement); tests move them to make old or gapped tokens.
    uint64_t& sendSequence();
    uint64_t& receiveSequence();
    const PeerQv2Options& options() const;
    // The key agreement and message protection of this server side.
    PeerQvatKeys& keys();

    struct State;

  private:
    std::unique_ptr<State> m;
};

// The logon-data-free mechanism trailer of QV2 as the server expects it (31 bytes).
const Bytes& peerQv2Trailer();

}  // namespace norvex::testpeer
