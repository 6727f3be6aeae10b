/*
 * Plays the server's part in the Config handshake of a test peer. Incoming requests are compared
 * with one fixed reference parcel, and the replies are assembled as byte strings through a small
 * chained writer whose result goes to peerParcel together with a flavor number. The handler joins
 * the two halves: it checks the message, records the result if asked, then sends either the
 * scenario's parcels or a Failure parcel carrying the problem text. An empty string means "no
 * problem" throughout.
 */
#include "PeerConfig.h"

#include <initializer_list>
#include <string_view>

#include "PeerFlavors.h"

namespace norvex::testpeer {

namespace {

// Append-only byte buffer; each append returns the writer itself, so a parcel layout reads left to
// right as one chain.
class writer {
  public:
    writer& u8(uint8_t u) {
        m_aby.push_back(u);
        return *this;
    }
    writer& u16(uint16_t u) {
        peerPut16(m_aby, u);
        return *this;
    }
    writer& u32(uint32_t u) {
        peerPut32(m_aby, u);
        return *this;
    }
    writer& u64(uint64_t u) {
        peerPut64(m_aby, u);
        return *this;
    }
    writer& bytes(std::span<const uint8_t> aby) {
        m_aby.insert(m_aby.end(), aby.begin(), aby.end());
        return *this;
    }
    writer& bytes(std::initializer_list<uint8_t> aby) {
        m_aby.insert(m_aby.end(), aby.begin(), aby.end());
        return *this;
    }
    // s padded with blanks to n bytes.
    writer& padded(std::string_view s, size_t n) {
        m_aby.insert(m_aby.end(), s.begin(), s.end());
        // The fill count is an unsigned subtraction, so s must not be longer than n; "ASCII" in a
        // 30-byte field gets 25 blanks.
        m_aby.insert(m_aby.end(), n - s.size(), ' ');
        return *this;
    }
    // A Config Response item: {id, data length, data}.
    writer& item(uint16_t uId, const Bytes& abyData) {
        // The length counts the data alone: one data byte under id 9 is announced as length 1.
        return u16(uId).u16(uint16_t(abyData.size())).bytes(abyData);
    }
    // A gateway item: {id, length with the 4-byte item header, data}.
    writer& gtwItem(uint16_t uId, const Bytes& abyData) {
        // Here the length includes the id and length fields, so two data bytes are announced as 6.
        // Mixing this up with item() would shift everything a reader parses afterwards.
        return u16(uId).u16(uint16_t(abyData.size() + 4)).bytes(abyData);
    }
    // Moves the buffer out, so this is the last call on a writer.
    Bytes take() { return std::move(m_aby); }

  private:
    Bytes m_aby;
};

// Reads n bytes, most significant first: 01 02 gives 258. The caller guarantees that the range
// lies inside aby and that n is at most 4, the width of the result.
uint32_t readBE(const Bytes& aby, size_t nOffset, size_t n) {
    uint32_t u = 0;
    for (size_t i = 0; i < n; ++i) u = (u << 8) | aby[nOffset + i];
    return u;
}

}  // namespace

const Bytes& expectedConfigRequestParcel() {
    // Built once on first use and then shared, so the returned reference stays valid for later
    // callers.
    static const Bytes aby = [] {
        writer w;
        // The 54 is the whole parcel: 8 bytes here, then items of 8, 16, 4, 5, 5, 4 and 4 bytes.
        // Changing an item means changing this number too.
        w.u16(166).u16(54).u32(1);
        w.u16(2).u16(4).bytes({20, 0, 0, 0});
        w.u16(1).u16(12).padded("KMX 15.00.00", 12);
        w.u16(4).u16(0);
        w.u16(8).u16(1).u8(1);
        w.u16(11).u16(1).u8(1);
        w.u16(14).u16(0);
        w.u16(15).u16(0);
        return w.take();
    }();
    return aby;
}

std::string checkConfigRequest(const Bytes& abyMessage) {
    // Must come first: the field reads below use fixed offsets, and the body size is an unsigned
    // subtraction of the header length.
    if (abyMessage.size() < PEER_HEADER_LENGTH) return "Config request shorter than a header";
    struct field {
        const char* sName;
        size_t nOffset, nSize;
        uint32_t uWant;
    };
    const Bytes& abyParcel = expectedConfigRequestParcel();
    // Checked in this order, and the first mismatch is the one reported. The body length is split
    // over two separate fields, so for the 54-byte parcel the high part must be 0 and the low part
    // 54.
    const field aFields[] = {
        {"header version", 0, 1, 3},
        {"message class", 1, 1, 1},
        {"message kind", 2, 1, PEER_KIND_CONFIG},
        {"body length high", 3, 2, 0},
        {"request flags", 5, 1, 7},
        {"body length low", 8, 2, uint32_t(abyParcel.size())},
        {"session number", 20, 4, 0},
        {"request number", 32, 4, 0},
        {"character set", 37, 1, 191},
    };
    for (const field& f : aFields) {
        const uint32_t uGot = readBE(abyMessage, f.nOffset, f.nSize);
        if (uGot != f.uWant) {
            return std::string("Config request ") + f.sName + " is " + std::to_string(uGot) +
                   ", expected " + std::to_string(f.uWant);
        }
    }
    const size_t nBody = abyMessage.size() - PEER_HEADER_LENGTH;
    // Equal sizes are established before the loop, which indexes both buffers with the same i.
    if (nBody != abyParcel.size()) {
        return "Config request body has " + std::to_string(nBody) + " bytes, expected " +
               std::to_string(abyParcel.size());
    }
    for (size_t i = 0; i < nBody; ++i) {
        const uint8_t uGot = abyMessage[PEER_HEADER_LENGTH + i];
        if (uGot != abyParcel[i]) {
            return "Config request parcel differs at byte " + std::to_string(i) + ": " +
                   std::to_string(uGot) + ", expected " + std::to_string(abyParcel[i]);
        }
    }
    return {};
}

Bytes defaultConfigResponseParcel(uint16_t uAMPCount, PeerLimits peerLimits) {
    writer w;
    w.u32(1).u32(1).u16(1000);        // session and request numbering, max sessions
    w.u16(1).u16(16383).u8(1).u8(0);  // one IFP
    w.u16(uAMPCount);
    // AMP numbers run from 0, so a count of 2 writes 2, 0, 1.
    for (uint16_t i = 0; i < uAMPCount; ++i) w.u16(i);
    w.u8(191).u8(0);  // default character set UTF8
    w.u16(2);
    w.u8(127).u8(0).padded("ASCII", 30);
    w.u8(191).u8(0).padded("UTF8", 30);
    w.u8('N').u8(1);  // no in-doubt sessions; extension area follows

    w.item(1, {'T'});
    w.item(6, {1, 'I'});
    // The 140 bytes are 8 + 12 + 8 from the next three lines plus 28 four-byte values from the
    // array.
    writer limits;  // 140 bytes
    limits.u8('V').u8(0).u16(3).u32(1000000);
    // The cast widens the operand before the shift; a plain int cannot be shifted by 40.
    limits.u32(1048500).u64(uint64_t(2) << 40);
    limits.u32(peerLimits.uMaxRequestSize).u32(16775168);
    uint32_t auLimits[] = {2048u,  64u,      64u,    2048u,    2048u,     128u,     128u,
                           2536u,  1048500u, 31000u, 31000u,   38u,       64000u,   64000u,
                           64000u, 32000u,   32000u, 64000u,   64000u,    2536u,    6u,
                           6u,     6u,       1024u,  1048500u, 16776192u, 7340032u, 16383u};
    // Index 8 is the first 1048500 in the table. The second one, at index 24, keeps its value
    // whatever the caller passes.
    auLimits[8] = peerLimits.uMaxUsingDataSize;  // the largest USING data
    for (uint32_t u : auLimits) limits.u32(u);
    w.item(7, limits.take());
    w.item(9, {1});
    w.item(10, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 0, 1, 1, 1, 1, 1, 0, 0});
    w.item(11, {1, 1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                1, 0, 1, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0});
    w.item(12, {1, 1, 1, 0, 1, 0});
    writer versions;
    versions.padded("17.20.03.01", 30).padded("17.20.03.01", 32);
    w.item(13, versions.take());
    w.item(14, {1, 1, 1, 1});
    return peerParcel(43, w.take());
}

namespace {
// SSO, version 20.00.00.00, node id 1, negotiation level 1.
writer defaultGatewayItems() {
    writer w;
    w.u32(1);
    w.gtwItem(1, {1});
    w.gtwItem(2, {20, 0, 0, 0});
    w.gtwItem(4, {0, 1});
    w.gtwItem(12, {1});
    return w;
}
}  // namespace

Bytes gatewayConfigParcel(std::optional<GatewayPorts> ports) {
    writer w = defaultGatewayItems();
    // Without ports item 16 is left out entirely, which differs from sending it with both bytes 0.
    if (ports) w.gtwItem(16, {ports->uLegacy, ports->uHTTPS});
    return peerParcel(165, w.take());
}

Bytes defaultGatewayConfigParcel() { return gatewayConfigParcel(GatewayPorts{1, 1}); }

Bytes identityProviderGatewayParcel(const std::string& sClientID, const std::string& sURL,
                                    const std::string& sScope) {
    // Puts a two-byte big-endian length before the text, "abc" becoming 00 03 61 62 63; the text
    // must therefore stay below 65536 bytes.
    auto counted = [](const std::string& s) {
        Bytes aby = {uint8_t(s.size() >> 8), uint8_t(s.size())};
        aby.insert(aby.end(), s.begin(), s.end());
        return aby;
    };
    writer w = defaultGatewayItems();
    Bytes abyIdp = counted(sClientID);
    const Bytes abyURL = counted(sURL);
    abyIdp.insert(abyIdp.end(), abyURL.begin(), abyURL.end());
    // Both counted strings share one item, and their own length prefixes are what separates the
    // client id from the URL.
    w.gtwItem(15, abyIdp);
    w.gtwItem(16, {1, 1});
    if (!sScope.empty()) w.gtwItem(17, counted(sScope));
    return peerParcel(165, w.take());
}

Bytes authMechParcel(std::span<const uint8_t> abyOidContent, bool bDefault) {
    writer w;
    w.u32(bDefault ? 1 : 0).u32(uint32_t(abyOidContent.size())).bytes(abyOidContent);
    // The 12 is the size of this whole property: two 2-byte fields and two 4-byte ones.
    if (bDefault) w.u16(16).u16(12).u32(0).u32(1);  // default-mechanism mark
    return peerParcel(167, w.take());
}

// In the identifiers the first byte packs two arcs (0x2B = 1 * 40 + 3), and larger arcs use 7 bits
// per byte with the high bit set on all but the last: 81 3F is 1 * 128 + 63 = 191.
std::vector<Bytes> defaultAuthMechParcels() {
    // DER content bytes of each mechanism's object identifier.
    static const uint8_t QV2[] = {
        0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0x3F,
        0x01, 0x87, 0x74, 0x01, 0x01, 0x09};  // 1.3.6.1.4.1.191.1.1012.1.1.9
    static const uint8_t LDAP[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0x3F,
                                   0x01, 0x87, 0x74, 0x01, 0x14};  // 1.3.6.1.4.1.191.1.1012.1.20
    static const uint8_t JWT[] = {
        0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0xE0,
        0x1A, 0x04, 0x82, 0x2E, 0x01, 0x04};  // 1.3.6.1.4.1.28698.4.302.1.4
    static const uint8_t KRB5[] = {0x2A, 0x86, 0x48, 0x86, 0xF7,
                                   0x12, 0x01, 0x02, 0x02};  // 1.2.840.113554.1.2.2
    static const uint8_t QVNEGO[] = {
        0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0xE0,
        0x1A, 0x04, 0x82, 0x2E, 0x01, 0x03};  // 1.3.6.1.4.1.28698.4.302.1.3
    return {authMechParcel(QV2, true), authMechParcel(LDAP), authMechParcel(JWT),
            authMechParcel(KRB5), authMechParcel(QVNEGO)};
}

std::vector<Bytes> ConfigScenario::defaultReplyParcels() {
    std::vector<Bytes> a = {defaultConfigResponseParcel(), defaultGatewayConfigParcel()};
    for (Bytes& p : defaultAuthMechParcels()) a.push_back(std::move(p));
    return a;
}

Handler configHandler(ConfigScenario scenario, std::shared_ptr<ConfigRequestChecks> pChecks) {
    // The lambda owns its copy of the scenario and a share of pChecks, so the handler may outlive
    // the caller's variables.
    return [scenario = std::move(scenario), pChecks](PeerConnection& c, const PeerMessage& m) {
        const std::string sProblem = checkConfigRequest(m.abyMessage);
        if (pChecks) {
            std::lock_guard<std::mutex> lock(pChecks->mutex);
            // Successes are recorded as well, as empty strings, so the number of entries equals
            // the number of requests. The lock covers just this append.
            pChecks->asProblems.push_back(sProblem);
        }
        Reply r;
        if (!sProblem.empty()) {
            r = Reply::send(c.response(m, {peerFailureParcel(F_FAILURE, 1, 3807, sProblem)}));
        } else {
            r = Reply::send(c.response(m, scenario.aabyParcels));
        }
        // Applies to failure replies too.
        r.durDelay = scenario.durDelay;
        return r;
    };
}

}  // namespace norvex::testpeer
