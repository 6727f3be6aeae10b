/*
 * Plays the accepting end of a Kerberos logon for a test peer. installKrb5Logon builds one
 * scenario whose callbacks find the connection's acceptor and hand it the bytes that arrive:
 * accept answers context and logon-data tokens, unwrap opens protected requests. The context token
 * has to come first, because the other two are opened with the context it leaves in m_ctx.
 * Failures travel as non-empty texts up to the callbacks, which add them to the record that the
 * acceptors share under its mutex.
 */
#include "PeerKrb5.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>

#include <map>

namespace norvex::testpeer {

namespace {

constexpr size_t HEADER = 16;
constexpr uint8_t INITCTXMSG = 1;
constexpr uint8_t ENCRYPTMSG = 3;
constexpr uint8_t INITMSG = 1;
constexpr uint8_t CONFMSG = 4;
constexpr uint8_t LOGDATAMSG = 5;
constexpr uint8_t NOTAPPLICABLE = 255;
constexpr uint8_t FROM_SERVER = 1;
// The Kerberos mechanism's object identifier, DER encoded, opens the trailer.
const Bytes KRB5_OID_DER = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x12, 0x01, 0x02, 0x02};

struct Header {
    uint8_t uVersion = 0, uType = 0, uVar = 0, uSide = 0, uFlags = 0;
    uint32_t uLength = 0, uCaps = 0;
};

// Fills h before it judges it and returns the first problem found, or an empty text. The size test
// makes the fixed offsets up to 15 readable. Type, sub-type, length and capabilities are left to
// the caller, so uLength may still be larger than the token.
std::string readHeader(const Bytes& aby, Header& h) {
    if (aby.size() < HEADER) return "token of " + std::to_string(aby.size()) + " bytes";
    h.uVersion = aby[0];
    h.uType = aby[1];
    h.uVar = aby[2];
    h.uSide = aby[3];
    h.uLength = peerGet32(&aby[4]);
    h.uFlags = aby[8];
    h.uCaps = peerGet32(&aby[9]);
    if (h.uVersion != 2) return "header version " + std::to_string(h.uVersion);
    if (h.uSide != 0) return "header side " + std::to_string(h.uSide);
    if (h.uFlags != 3) return "header flags " + std::to_string(h.uFlags);
    if (aby[13] != 0 || aby[14] != 0 || aby[15] != 0) return "reserved header bytes";
    return {};
}

Bytes header(uint8_t uType, uint8_t uVar, uint32_t uLength, uint32_t uCaps) {
    Bytes h{2, uType, uVar, FROM_SERVER};
    peerPut32(h, uLength);
    h.push_back(3);
    peerPut32(h, uCaps);
    h.insert(h.end(), {0, 0, 0});
    return h;
}

std::string statusText(OM_uint32 major, OM_uint32 minor) {
    std::string s;
    for (int nType : {GSS_C_GSS_CODE, GSS_C_MECH_CODE}) {
        OM_uint32 ctx = 0, m = 0;
        // The library hands out one message per call and keeps its place in ctx, which has to
        // start at 0 for each code and returns to 0 after the last message.
        do {
            gss_buffer_desc msg{0, nullptr};
            gss_display_status(&m, nType == GSS_C_GSS_CODE ? major : minor, nType, GSS_C_NO_OID,
                               &ctx, &msg);
            if (!s.empty()) s += "; ";
            s.append(static_cast<const char*>(msg.value), msg.length);
            gss_release_buffer(&m, &msg);
        } while (ctx != 0);
    }
    return s;
}

// Unwraps a wrap token {3, 255} with the connection's context.
std::string unwrapToken(gss_ctx_id_t ctx, const Bytes& abyToken, Bytes& clear, int& nConf) {
    Header h;
    if (std::string s = readHeader(abyToken, h); !s.empty()) return "wrap token: " + s;
    if (h.uType != ENCRYPTMSG || h.uVar != NOTAPPLICABLE || h.uCaps != 0)
        return "wrap token header type " + std::to_string(h.uType) + "/" + std::to_string(h.uVar);
    if (h.uLength != abyToken.size() - HEADER) return "wrap token length field";
    if (ctx == GSS_C_NO_CONTEXT) return "wrap token before a context";
    gss_buffer_desc in{abyToken.size() - HEADER, const_cast<uint8_t*>(abyToken.data()) + HEADER};
    gss_buffer_desc out{0, nullptr};
    OM_uint32 minor = 0;
    const OM_uint32 major = gss_unwrap(&minor, ctx, &in, &out, &nConf, nullptr);
    if (major != GSS_S_COMPLETE) return "gss_unwrap: " + statusText(major, minor);
    const auto* p = static_cast<const uint8_t*>(out.value);
    // The clear bytes are copied out first, because out belongs to the library and is released
    // next.
    clear.assign(p, p + out.length);
    gss_release_buffer(&minor, &out);
    return {};
}

}  // namespace

PeerKrb5::PeerKrb5(PeerKrb5Options options, std::shared_ptr<PeerKrb5Record> record)
    : m_options(options), m_record(std::move(record)) {}

PeerKrb5::~PeerKrb5() {
    if (m_ctx != nullptr) {
        OM_uint32 minor = 0;
        gss_ctx_id_t ctx = static_cast<gss_ctx_id_t>(m_ctx);
        gss_delete_sec_context(&minor, &ctx, GSS_C_NO_BUFFER);
    }
}

std::string PeerKrb5::accept(const Bytes& abyToken, Bytes& reply) {
    Header h;
    if (std::string s = readHeader(abyToken, h); !s.empty()) return s;
    if (h.uType == INITCTXMSG && h.uVar == INITMSG) return acceptContext(abyToken, reply);
    if (h.uType == INITCTXMSG && h.uVar == LOGDATAMSG) return acceptLogdata(abyToken, reply);
    return "token type " + std::to_string(h.uType) + " sub-type " + std::to_string(h.uVar);
}

std::string PeerKrb5::acceptContext(const Bytes& abyToken, Bytes& reply) {
    Header h;
    (void)readHeader(abyToken, h);
    if (h.uCaps != 2) return "first token capabilities " + std::to_string(h.uCaps);
    // A second context would overwrite m_ctx and leave the first one undeleted.
    if (m_ctx != nullptr) return "a second first token";
    // Body, then the trailer: the mechanism's OID, the QOP count 0, the
    // trailer's own length and version 1.
    if (abyToken.size() < HEADER + h.uLength) return "first token shorter than its length field";
    const Bytes trailer(abyToken.begin() + HEADER + h.uLength, abyToken.end());
    Bytes want = KRB5_OID_DER;
    want.push_back(0);
    // The length field counts the whole trailer, itself included: 11 identifier bytes + 1 + 4 + 1
    // = 17.
    peerPut32(want, uint32_t(KRB5_OID_DER.size() + 6));
    want.push_back(1);
    if (trailer != want) return "first token trailer";

    gss_buffer_desc in{h.uLength, const_cast<uint8_t*>(abyToken.data()) + HEADER};
    gss_buffer_desc out{0, nullptr};
    gss_name_t client = GSS_C_NO_NAME;
    gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
    OM_uint32 minor = 0, retFlags = 0;
    // GSS_C_NO_CREDENTIAL selects the library's default acceptor credential. The exchange has to
    // finish in this one call: a status asking for another token counts as a failure below.
    const OM_uint32 major =
        gss_accept_sec_context(&minor, &ctx, GSS_C_NO_CREDENTIAL, &in, GSS_C_NO_CHANNEL_BINDINGS,
                               &client, nullptr, &out, &retFlags, nullptr, nullptr);
    // Stored before the status is checked, so that the destructor deletes a context even when the
    // accept did not complete.
    m_ctx = ctx;
    if (major != GSS_S_COMPLETE) {
        gss_release_buffer(&minor, &out);
        return "gss_accept_sec_context: " + statusText(major, minor);
    }
    std::string sProblem;
    // If both flags are missing, the second text replaces the first. Either way the client's name
    // is still looked up for the record and the reply is still built.
    if ((retFlags & GSS_C_MUTUAL_FLAG) == 0) sProblem = "mutual authentication not requested";
    if ((retFlags & GSS_C_CONF_FLAG) == 0) sProblem = "confidentiality not available";
    gss_buffer_desc name{0, nullptr};
    if (gss_display_name(&minor, client, &name, nullptr) == GSS_S_COMPLETE) {
        std::lock_guard<std::mutex> lock(m_record->mutex);
        m_record->asClientPrincipals.emplace_back(static_cast<const char*>(name.value),
                                                  name.length);
    }
    gss_release_buffer(&minor, &name);
    gss_release_name(&minor, &client);
    const auto* p = static_cast<const uint8_t*>(out.value);
    // The capabilities sent here decide whether acceptLogdata will later take a token: 2 lets it,
    // other values make it refuse.
    reply = header(INITCTXMSG, INITMSG, uint32_t(out.length), m_options.uCapabilities);
    reply.insert(reply.end(), p, p + out.length);
    gss_release_buffer(&minor, &out);
    return sProblem;
}

std::string PeerKrb5::acceptLogdata(const Bytes& abyToken, Bytes& reply) {
    Header h;
    (void)readHeader(abyToken, h);
    if (m_options.uCapabilities != 2) return "logon data the server did not ask for";
    if (h.uCaps != 0) return "logon-data token capabilities " + std::to_string(h.uCaps);
    // accept has already checked the header, so the size is at least 16 and the subtraction cannot
    // wrap.
    if (h.uLength != abyToken.size() - HEADER) return "logon-data token length field";
    Bytes clear;
    int nConf = 0;
    // The body is a complete token with a header of its own. An 80-byte token has 64 in the outer
    // length field and 48 in the inner one.
    const Bytes inner(abyToken.begin() + HEADER, abyToken.end());
    if (std::string s = unwrapToken(static_cast<gss_ctx_id_t>(m_ctx), inner, clear, nConf);
        !s.empty()) {
        return "logon data: " + s;
    }
    {
        // Recorded before confidentiality is judged, so a test can read the text and its state
        // even when the logon data is reported as a problem.
        std::lock_guard<std::mutex> lock(m_record->mutex);
        m_record->asLogdata.emplace_back(clear.begin(), clear.end());
        m_record->anLogdataConf.push_back(nConf);
    }
    reply = header(INITCTXMSG, CONFMSG, 0, 0);
    return nConf != 0 ? std::string() : "logon data without confidentiality";
}

std::string PeerKrb5::unwrap(const Bytes& abyToken, Bytes& clear) {
    int nConf = 0;
    return unwrapToken(static_cast<gss_ctx_id_t>(m_ctx), abyToken, clear, nConf);
}

namespace {

// The acceptor of each connection, created at its first token and dropped at
// its Logoff.
struct Krb5Sides {
    PeerKrb5Options options;
    std::shared_ptr<PeerKrb5Record> record;
    std::mutex mutex;
    std::map<uint64_t, std::shared_ptr<PeerKrb5>> map;

    // The caller gets shared ownership, so an acceptor in use survives both the end of this lock
    // and a drop on another thread.
    std::shared_ptr<PeerKrb5> of(const PeerConnection& c) {
        std::lock_guard<std::mutex> lock(mutex);
        auto& p = map[c.uId];
        if (!p) p = std::make_shared<PeerKrb5>(options, record);
        return p;
    }
    void drop(const PeerConnection& c) {
        std::lock_guard<std::mutex> lock(mutex);
        map.erase(c.uId);
    }
    void problem(const std::string& s) {
        std::lock_guard<std::mutex> lock(record->mutex);
        record->asProblems.push_back(s);
    }
};

}  // namespace

PeerKrb5Logon installKrb5Logon(TestPeer& peer, PeerKrb5Options options) {
    // The callbacks hold this by shared pointer, so the acceptor map lives as long as the handlers
    // that use it and not just for this call.
    auto sides = std::make_shared<Krb5Sides>();
    sides->options = options;
    sides->record = std::make_shared<PeerKrb5Record>();
    auto record = std::make_shared<LogonRecord>();
    LogonScenario sc;
    // The mechanism generates the credentials: the Logon parcel is empty.
    sc.expect.sCredentials = "";
    sc.aabyLogonReply = {peerSuccessParcel(1, 0, 0, 0), peerLSNParcel(4242),
                         peerSecurityPolicyParcel(0, 0, 0)};
    sc.answerToken = [sides](PeerConnection& c, const Bytes& abyToken, std::string& sProblem) {
        Bytes reply;
        // A problem does not suppress the reply: whatever accept has filled in is returned with
        // it.
        sProblem = sides->of(c)->accept(abyToken, reply);
        if (!sProblem.empty()) sides->problem(sProblem);
        return reply;
    };
    sc.unwrap = [sides](PeerConnection& c, const Bytes& abyProtected) -> std::optional<Bytes> {
        Bytes clear;
        if (std::string s = sides->of(c)->unwrap(abyProtected, clear); !s.empty()) {
            sides->problem(s);
            return std::nullopt;
        }
        return clear;
    };
    auto scenario = std::make_shared<const LogonScenario>(std::move(sc));
    peer.setHandler(PEER_KIND_ASSIGN, tokenHandler(scenario, record));
    peer.setHandler(PEER_KIND_SSO, tokenHandler(scenario, record));
    peer.setHandler(PEER_KIND_CONNECT, connectHandler(scenario, record));
    const Handler logoff = logoffHandler(scenario, record);
    peer.setHandler(PEER_KIND_LOGOFF, [sides, logoff](PeerConnection& c, const PeerMessage& m) {
        // The common handler runs first, so the context still exists while it works; the acceptor
        // is dropped only afterwards.
        Reply r = logoff(c, m);
        sides->drop(c);
        return r;
    });
    return {record, sides->record};
}

}  // namespace norvex::testpeer
