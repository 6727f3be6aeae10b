// Helpers of the QV2 tests: the server's QV2 mechanism parcel, and a client
// facade paired with the test peer's server side, driven token by token.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "PeerQv2.h"
#include "security/MechPair.h"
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
struct Qv2Pair : MechPair<testpeer::PeerQv2> {
    explicit Qv2Pair(testpeer::PeerQv2Options options = {}, bool bLog = false)
        : MechPair(std::move(options), bLog) {}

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
        const QvgssStatus st = exchange(4);
        for (const std::string& sProblem : problems) EXPECT_EQ(sProblem, "");
        return st;
    }
};

}  // namespace norvex::testing
