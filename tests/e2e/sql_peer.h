// Helpers of the request tests: a test peer that runs SQL in its SQLite
// database, and sessions to it that stand for logged-on ones.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "PeerConfig.h"
#include "PeerSql.h"
#include "TestPeer.h"
#include "wire/params/ConParams.h"
#include "session/connection/NorvexConnection.h"

namespace norvex::testing {

struct sqlPeer {
    std::unique_ptr<testpeer::TestPeer> peer;
    std::shared_ptr<testpeer::PeerSql> sql;

    // The plain port only, the Config handshake and the SQL engine installed.
    static sqlPeer start(bool bRecordMessages = true) {
        sqlPeer p;
        testpeer::TestPeer::Options o{true, false, "", "", std::nullopt};
        o.bRecordMessages = bRecordMessages;
        auto peer = testpeer::TestPeer::start(o);
        EXPECT_TRUE(peer.ok()) << peer.error().text();
        if (!peer.ok()) return p;
        p.peer = std::move(peer).value();
        p.peer->setHandler(testpeer::PEER_KIND_CONFIG, testpeer::configHandler());
        auto sql = testpeer::PeerSql::open("");
        EXPECT_TRUE(sql.ok()) << sql.error().text();
        if (!sql.ok()) return p;
        p.sql = *sql;
        p.sql->install(*p.peer);
        return p;
    }
};

// A session opened from JSON parameters with logmech NONE: connected and
// through the Config handshake; sExtra adds JSON members. Without a logon the
// exchange ignores the transaction bit of response headers, so the session
// is marked logged on.
inline std::unique_ptr<norvexConnection> openPeerSession(uint16_t uPort,
                                                         const std::string& sExtra = "") {
    const std::string sJson = "{\"host\":\"127.0.0.1\",\"dbs_port\":\"" + std::to_string(uPort) +
                              "\",\"sslmode\":\"DISABLE\",\"cop\":\"false\",\"logmech\":\"NONE\"" +
                              sExtra + "}";
    Result<ConParams> params = ParseConParams(sJson);
    EXPECT_TRUE(params.ok()) << params.error().text();
    ConnectionResult r = newNorvexConnection(std::move(params).value());
    EXPECT_TRUE(r.err.ok()) << r.err.text();
    if (!r.con) return std::make_unique<norvexConnection>(ConParams{});
    r.con->m_bLoggedOn = true;
    return std::move(r.con);
}

}  // namespace norvex::testing
