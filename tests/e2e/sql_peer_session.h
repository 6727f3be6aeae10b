// A test peer that runs SQL in its SQLite database, and connections to it
// through the session layer (logmech NONE), for tests of requests and results.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "PeerConfig.h"
#include "PeerSql.h"
#include "TestPeer.h"
#include "foundation/params/ConParams.h"
#include "session/NorvexConnection.h"
#include "session/NorvexRows.h"

namespace norvex::testing {

class ResultsPeerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testpeer::TestPeer::Options options;
        options.bTlsPort = false;
        auto peer = testpeer::TestPeer::start(options);
        ASSERT_TRUE(peer.ok()) << peer.error().text();
        m_peer = std::move(peer).value();
        m_peer->setHandler(testpeer::PEER_KIND_CONFIG, testpeer::configHandler());
        auto sql = testpeer::PeerSql::open("");
        ASSERT_TRUE(sql.ok()) << sql.error().text();
        m_sql = *sql;
        m_sql->install(*m_peer);
    }

    // sExtra: further JSON members, each beginning with a comma.
    std::unique_ptr<norvexConnection> open(const std::string& sExtra = "") {
        const std::string sJson =
            "{\"host\":\"127.0.0.1\",\"dbs_port\":\"" + std::to_string(m_peer->plainPort()) +
            "\",\"sslmode\":\"DISABLE\",\"cop\":\"false\",\"logmech\":\"NONE\"" + sExtra + "}";
        Result<ConParams> params = ParseConParams(sJson);
        EXPECT_TRUE(params.ok()) << params.error().text();
        if (!params.ok()) return nullptr;
        ConnectionResult res = newNorvexConnection(std::move(params).value());
        EXPECT_TRUE(res.err.ok()) << res.err.text();
        return std::move(res.con);
    }

    std::shared_ptr<NorvexRows> query(norvexConnection& con, const std::string& sText) {
        RowsResult r = newNorvexRows(norvexStatement{&con, sText}, nullptr, {}, true);
        EXPECT_TRUE(r.err.ok()) << sText << "\n" << r.err.text();
        return r.err.ok() ? r.rows : nullptr;
    }

    // Runs a request and closes its rows.
    void exec(norvexConnection& con, const std::string& sText) {
        if (auto rows = query(con, sText)) {
            EXPECT_TRUE(rows->Close().ok()) << sText;
        }
    }

    // The rows of the current result set as the texts of their cells. A
    // failure ends the reading, is kept in m_errLast and, unless bFailureExpected,
    // fails the test.
    std::vector<std::vector<std::string>> readAll(NorvexRows& rows, bool bFailureExpected = false) {
        constexpr size_t MAX_ROWS = 2000000;
        std::vector<std::vector<std::string>> out;
        std::vector<HostValue> cells;
        m_errLast = Error();
        while (out.size() < MAX_ROWS) {
            Result<bool> r = rows.Next(cells);
            if (!r.ok()) {
                m_errLast = r.error();
                EXPECT_TRUE(bFailureExpected) << m_errLast.text();
                break;
            }
            if (!*r) break;
            std::vector<std::string> row;
            for (const HostValue& v : cells) row.push_back(v.toString());
            out.push_back(std::move(row));
        }
        return out;
    }

    size_t count(uint8_t uKind) const { return m_peer->messagesOfKind(uKind).size(); }

    std::unique_ptr<testpeer::TestPeer> m_peer;
    std::shared_ptr<testpeer::PeerSql> m_sql;
    Error m_errLast;
};

inline bool hasText(const std::string& s, const std::string& sPart) {
    return s.find(sPart) != std::string::npos;
}

}  // namespace norvex::testing
