// Drives a client facade against a server side token by token, as a logon
// does: the client's token goes to the server, the server's reply back, until
// the client reports completion (major 0) or a failure (major above 1).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "security/facade/Norvexsso.h"

namespace norvex::testing {

// serve(clientToken, reply) is the server side; it writes its reply and
// returns what it found wrong ("" when nothing). Records the client's tokens,
// the replies and the server's findings; gives the client's last status. More
// than nMaxRounds client calls fail the test.
template <class Serve>
QvgssStatus runTokenExchange(Norvexsso& sso, int nMaxRounds, Serve&& serve,
                             std::vector<std::vector<uint8_t>>& tokens,
                             std::vector<std::vector<uint8_t>>& replies,
                             std::vector<std::string>& problems) {
    std::vector<uint8_t> in;
    QvgssStatus st;
    for (int n = 0; n < nMaxRounds; ++n) {
        std::vector<uint8_t> out;
        st = sso.GssCall(in, out);
        tokens.push_back(out);
        if (st.Major > 1) return st;
        if (!out.empty()) {
            problems.push_back(serve(out, in));
            replies.push_back(in);
        }
        if (st.Major == 0) return st;
    }
    ADD_FAILURE() << "exchange did not end";
    return st;
}

}  // namespace norvex::testing
