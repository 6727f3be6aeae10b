#include "PeerQv2Logon.h"

#include <map>
#include <mutex>

#include "PeerQv2.h"

namespace norvex::testpeer {

namespace {

// The QV2 server side of each connection, created at its first token and
// dropped at its Logoff.
struct Qv2Sides {
    std::mutex mutex;
    std::map<uint64_t, std::shared_ptr<PeerQv2>> map;

    std::shared_ptr<PeerQv2> of(const PeerConnection& c) {
        std::lock_guard<std::mutex> lock(mutex);
        auto& p = map[c.uId];
        if (!p) p = std::make_shared<PeerQv2>();
        return p;
    }
    void drop(const PeerConnection& c) {
        std::lock_guard<std::mutex> lock(mutex);
        map.erase(c.uId);
    }
};

}  // namespace

std::shared_ptr<LogonRecord> installQv2Logon(TestPeer& peer, const std::string& sUser,
                                             const std::string& sPassword) {
    auto sides = std::make_shared<Qv2Sides>();
    auto record = std::make_shared<LogonRecord>();
    LogonScenario sc;
    sc.expect.sCredentials = "\"" + sUser + "\",\"" + sPassword + "\"";
    sc.aabyLogonReply = {peerSuccessParcel(1, 0, 0, 0), peerLSNParcel(4242),
                         peerSecurityPolicyParcel(0, 0, 0)};
    sc.answerToken = [sides](PeerConnection& c, const Bytes& abyToken, std::string& sProblem) {
        Bytes reply;
        sProblem = sides->of(c)->accept(abyToken, reply);
        return reply;
    };
    sc.unwrap = [sides](PeerConnection& c, const Bytes& abyProtected) -> std::optional<Bytes> {
        Bytes clear;
        if (!sides->of(c)->unwrap(abyProtected, clear).empty()) return std::nullopt;
        return clear;
    };
    auto scenario = std::make_shared<const LogonScenario>(std::move(sc));
    peer.setHandler(PEER_KIND_ASSIGN, tokenHandler(scenario, record));
    peer.setHandler(PEER_KIND_SSO, tokenHandler(scenario, record));
    peer.setHandler(PEER_KIND_CONNECT, connectHandler(scenario, record));
    const Handler logoff = logoffHandler(scenario, record);
    peer.setHandler(PEER_KIND_LOGOFF, [sides, logoff](PeerConnection& c, const PeerMessage& m) {
        Reply r = logoff(c, m);
        sides->drop(c);
        return r;
    });
    return record;
}

}  // namespace norvex::testpeer
