// The server's half of the qvat key agreement and message protection that
// the QV2, LDAP and JWT server sides share: the server's Diffie-Hellman key
// pair on its group, the selected-QOP block it sends, the keys it derives
// from the client's public key, and wrapped messages both ways. Written from
// the server's view: only the algorithm objects (AES, SHA, Diffie-Hellman)
// are shared with the client.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "PeerProtocol.h"

namespace norvex::testpeer {

// One QOP as the server selects it (codes as on the wire).
struct PeerQop {
    uint8_t uCipher = 2;      // AES
    uint8_t uDigest = 6;      // 4 SHA-1, 6 SHA-256, 7 SHA-512
    uint16_t uKeyBits = 256;  // 128, 192, 256
    uint8_t uMode = 8;        // 1 CBC, 3 ECB, 4 OFB, 5 GCM, 7 CTR, 8 AEADGCM, 9 GCM96
    uint8_t uPadding = 4;     // PKCS5
    uint8_t uLevel = 0;       // 0 default .. 3 high (element tag 4 .. 7)
};

// Changes applied to a wrapped message after it was protected, to build
// tokens that the client must refuse.
struct PeerWrapTamper {
    std::function<void(Bytes& header)> header;  // the clear header sent
    std::function<void(Bytes& mac)> mac;        // the new form's MAC
};

class PeerQvatKeys {
  public:
    // uCapabilities: the server's mask (bit 0 sequence numbers and version-3
    // headers, bit 4 the ASN.1 wrap form). Empty P or G: the 2048-bit MODP
    // group of RFC 3526 with generator 2.
    PeerQvatKeys(uint32_t uCapabilities, std::vector<PeerQop> aQops, Bytes abyP = {},
                 Bytes abyG = {});
    ~PeerQvatKeys();
    PeerQvatKeys(const PeerQvatKeys&) = delete;
    PeerQvatKeys& operator=(const PeerQvatKeys&) = delete;

    // Makes the server's key pair; a problem text, or "".
    std::string makeServerKey();
    const Bytes& p() const;
    const Bytes& g() const;
    const Bytes& serverPublicKey() const;
    // The selected-QOP block (E3 with one definition per QOP, or none).
    Bytes qopBlock(bool bWithDefinitions = true) const;
    // The shared secret with the client's public key, and the keyed QOPs;
    // both sequence numbers start at 1.
    std::string agree(std::span<const uint8_t> clientPublicKey);
    bool agreed() const;
    uint32_t capabilities() const;

    // A protected message for the client with QOP number uQop. Returns the
    // problem, or the empty text.
    std::string wrap(bool bConfidential, uint8_t uQop, std::span<const uint8_t> msg, Bytes& token,
                     const PeerWrapTamper& tamper = {});
    // Opens a client's protected message; checks MAC or digest, the header
    // copy and (with capability bit 0) the sequence number.
    std::string unwrap(std::span<const uint8_t> token, Bytes& msg, bool* pbConfidential = nullptr,
                       uint32_t* puQop = nullptr);
    uint64_t& sendSequence();
    uint64_t& receiveSequence();

    struct State;

  private:
    std::unique_ptr<State> m;
};

}  // namespace norvex::testpeer
