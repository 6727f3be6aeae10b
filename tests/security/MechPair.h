// A client facade and a test peer's server side of one connection, for the
// mechanism tests: the tokens each side sent and what the peer found wrong.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "security/SecurityTestUtil.h"
#include "security/facade/NorvexssoSecurity.h"
#include "support/TokenExchange.h"

namespace norvex::testing {

template <class Peer>
struct MechPair {
    using Bytes = std::vector<uint8_t>;

    template <class Options>
    MechPair(Options options, bool bLog)
        : log(bLog), sso(NewNorvexsso(log)), peer(std::move(options)) {}

    norvexssoSecurity& facade() { return static_cast<norvexssoSecurity&>(*sso); }

    // The exchange after GssInit, at most nMaxRounds client calls; the last
    // status the client gave.
    QvgssStatus exchange(int nMaxRounds) {
        return runTokenExchange(
            *sso, nMaxRounds, [&](const Bytes& out, Bytes& in) { return peer.accept(out, in); },
            tokens, replies, problems);
    }

    CapturingLogger log;
    std::unique_ptr<Norvexsso> sso;
    Peer peer;
    std::vector<Bytes> tokens;   // the client's
    std::vector<Bytes> replies;  // the peer's
    std::vector<std::string> problems;
};

}  // namespace norvex::testing
