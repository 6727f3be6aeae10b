// Helpers of the QV2 tests: the server's QV2 mechanism parcel, and a client
// facade paired with the test peer's server side, driven token by token.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "PeerQv2.h"
#include "security/SecurityTestUtil.h"
#include "security/facade/NorvexssoSecurity.h"

namespace norvex::testing {

using Bytes = std::vector<uint8_t>;

// Authentication-mechanism parcel (flavor 167) naming QV2, without properties.
inline Bytes qv2MechParcel() {
    return {0x00, 0xA7, 0x00, 0x19, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0D, 0x2B,
            0x06, 0x01, 0x04, 0x01, 0x81, 0x3F, 0x01, 0x87, 0x74, 0x01, 0x01, 0x09};
}

// A client facade and the peer's server side of one connection.
struct Qv2Pair {
    explicit Qv2Pair(testpeer::PeerQv2Options options = {}, bool bLog = false)
        : log(bLog), sso(NewNorvexsso(log)), peer(std::move(options)) {}

    norvexssoSecurity& facade() { return static_cast<norvexssoSecurity&>(*sso); }

    // Mechanism list, logon settings and GssInit.
    void prepare(const std::string& sUser = "alice", const std::string& sPassword = "s3cret") {
        ASSERT_EQ(sso->GssAppendCommonMechsList(qv2MechParcel()).Major, 0u);
        ASSERT_EQ(sso->GssSetUserMechInfo("QV2", "").Major, 0u);
        ASSERT_EQ(sso->GssSetMechCharSet(191).Major, 0u);
        ASSERT_EQ(sso->GssSetGtwNegomechLevel(1).Major, 0u);
        uint32_t uMax = 7;
        QvgssStatus st = sso->GssInit("dbhost", sUser, sPassword, uMax);
        ASSERT_EQ(st.Major, 0u) << st.Err.text();
        ASSERT_EQ(uMax, 0u);
    }

    // The whole exchange; the last status the client gave.
    QvgssStatus establish() {
        prepare();
        Bytes in;
        QvgssStatus st;
        for (int n = 0; n < 4; ++n) {
            Bytes out;
            st = sso->GssCall(in, out);
            tokens.push_back(out);
            if (st.Major > 1) return st;
            if (!out.empty()) {
                const std::string sProblem = peer.accept(out, in);
                EXPECT_EQ(sProblem, "");
                replies.push_back(in);
            }
            if (st.Major == 0) return st;
        }
        ADD_FAILURE() << "exchange did not end";
        return st;
    }

    CapturingLogger log;
    std::unique_ptr<Norvexsso> sso;
    testpeer::PeerQv2 peer;
    std::vector<Bytes> tokens;   // the client's
    std::vector<Bytes> replies;  // the peer's
};

}  // namespace norvex::testing
