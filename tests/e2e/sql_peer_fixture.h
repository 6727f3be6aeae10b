// A test peer that runs requests in its SQLite database, and sessions opened
// on it with logmech NONE (connected and through the Config handshake),
// standing for logged-on sessions.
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

class SqlPeerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto peer = testpeer::TestPeer::start(
            testpeer::TestPeer::Options{true, false, "", "", std::nullopt});
        ASSERT_TRUE(peer.ok()) << peer.error().text();
        m_peer = std::move(peer).value();
        m_peer->setHandler(testpeer::PEER_KIND_CONFIG, testpeer::configHandler());
        auto sql = testpeer::PeerSql::open("");
        ASSERT_TRUE(sql.ok()) << sql.error().text();
        m_sql = *sql;
        m_sql->install(*m_peer);
    }

    // sExtra adds JSON members to the connection parameters.
    std::unique_ptr<norvexConnection> connect(const std::string& sExtra = "") {
        const std::string sJson =
            "{\"host\":\"127.0.0.1\",\"dbs_port\":\"" + std::to_string(m_peer->plainPort()) +
            "\",\"sslmode\":\"DISABLE\",\"cop\":\"false\",\"logmech\":\"NONE\"" + sExtra + "}";
        Result<ConParams> params = ParseConParams(sJson);
        EXPECT_TRUE(params.ok()) << params.error().text();
        ConnectionResult r = newNorvexConnection(std::move(params).value());
        EXPECT_TRUE(r.err.ok()) << r.err.text();
        if (!r.con) return std::make_unique<norvexConnection>(ConParams{});
        // Without a logon the exchange ignores the transaction bit of
        // response headers.
        r.con->m_bLoggedOn = true;
        return std::move(r.con);
    }

    std::unique_ptr<testpeer::TestPeer> m_peer;
    std::shared_ptr<testpeer::PeerSql> m_sql;
};

}  // namespace norvex::testing
