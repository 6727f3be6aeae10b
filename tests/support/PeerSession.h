// The end-to-end tests' one road to a session: the protocol test peer started
// on 127.0.0.1 in a given mode, the connection parameters as the JSON text a
// caller passes (ConParamsJson), and sessions opened with them. PeerSessionTest
// is the fixture of the tests that run requests in the peer's SQLite.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "PeerConfig.h"
#include "PeerSql.h"
#include "TestPeer.h"
#include "base/JsonWriter.h"
#include "session/logon/Logon.h"
#include "wire/params/ConParams.h"

namespace norvex::test {

// Connection parameters as JSON text, the members in the order they were
// added (of two equal keys the later wins, as the parser reads them).
class ConParamsJson {
  public:
    ConParamsJson() = default;

    // The peer's legacy port, without TLS and without COP discovery.
    static ConParamsJson plain(uint16_t uPort) {
        return ConParamsJson()
            .set("host", "127.0.0.1")
            .set("dbs_port", uPort)
            .set("sslmode", "DISABLE")
            .set("cop", "false");
    }

    // The peer's TLS port (its legacy port beside it), TLS required, without
    // COP discovery.
    static ConParamsJson tls(uint16_t uPlainPort, uint16_t uTlsPort) {
        return ConParamsJson()
            .set("host", "127.0.0.1")
            .set("https_port", uTlsPort)
            .set("dbs_port", uPlainPort)
            .set("sslmode", "REQUIRE")
            .set("cop", "false");
    }

    // One member whose value is a JSON string; numbers too are written as strings.
    ConParamsJson& set(std::string_view sKey, std::string_view sValue) {
        m_sMembers += ',' + jsonQuote(sKey) + ':' + jsonQuote(sValue);
        return *this;
    }
    ConParamsJson& set(std::string_view sKey, uint64_t uValue) {
        return set(sKey, std::to_string(uValue));
    }
    ConParamsJson& logmech(std::string_view sMech) { return set("logmech", sMech); }
    ConParamsJson& user(std::string_view sUser, std::string_view sPassword) {
        return set("user", sUser).set("password", sPassword);
    }
    // Members written out by the test, each with a leading comma.
    ConParamsJson& raw(std::string_view sMembers) {
        m_sMembers += sMembers;
        return *this;
    }

    std::string text() const {
        return "{" + (m_sMembers.empty() ? std::string() : m_sMembers.substr(1)) + "}";
    }

  private:
    std::string m_sMembers;  // each with a leading comma
};

// How the peer starts. The default: the legacy port only, every message
// recorded, the default Config answer, and SQLite running the requests.
struct PeerMode {
    enum class Sql {
        None,       // no database
        Opened,     // a database the test installs itself (a bulk peer over it)
        Installed,  // Start and Continue run in the database
    };
    bool bTlsPort = false;
    bool bRecordMessages = true;
    testpeer::ConfigScenario config;
    Sql sql = Sql::Installed;
    testpeer::PeerSqlOptions sqlOptions;
    // The database file (empty: a database in memory).
    std::string sDatabaseFile;

    // The peer of the logon tests: no database.
    static PeerMode withoutSql(bool bTlsPort = false) {
        PeerMode mode;
        mode.bTlsPort = bTlsPort;
        mode.sql = Sql::None;
        return mode;
    }
};

struct StartedPeer {
    std::unique_ptr<testpeer::TestPeer> peer;
    std::shared_ptr<testpeer::PeerSql> sql;  // null with PeerMode::Sql::None
};

inline Result<StartedPeer> startTestPeer(const PeerMode& mode = {}) {
    testpeer::TestPeer::Options o{true, mode.bTlsPort, "", "", std::nullopt};
    o.bRecordMessages = mode.bRecordMessages;
    auto peer = testpeer::TestPeer::start(o);
    if (!peer.ok()) return peer.error();
    StartedPeer started;
    started.peer = std::move(peer).value();
    started.peer->setHandler(testpeer::PEER_KIND_CONFIG, testpeer::configHandler(mode.config));
    if (mode.sql == PeerMode::Sql::None) return started;
    auto sql = testpeer::PeerSql::open(mode.sDatabaseFile, mode.sqlOptions);
    if (!sql.ok()) return sql.error();
    started.sql = *sql;
    if (mode.sql == PeerMode::Sql::Installed) started.sql->install(*started.peer);
    return started;
}

// A session opened with the parameters (and the logon's seams): what
// newNorvexConnection gave, or the parameters' own error.
inline ConnectionResult openSession(const ConParamsJson& params,
                                    const LogonSeams& seams = defaultLogonSeams()) {
    Result<ConParams> p = ParseConParams(params.text());
    EXPECT_TRUE(p.ok()) << p.error().text();
    if (!p.ok()) return {nullptr, p.error()};
    return newNorvexConnection(std::move(p).value(), seams);
}

// A session with logmech NONE, connected and through the Config handshake
// (null when that failed, which fails the test).
inline std::unique_ptr<norvexConnection> openNoneSession(const ConParamsJson& params) {
    ConnectionResult r = openSession(params);
    EXPECT_TRUE(r.err.ok()) << r.err.text();
    return std::move(r.con);
}

// The peer (SetUp starts it in the default mode) and sessions to it.
class PeerSessionTest : public ::testing::Test {
  protected:
    void SetUp() override { startPeer(); }

    // Starts the peer anew in this mode.
    void startPeer(const PeerMode& mode = {}) {
        Result<StartedPeer> started = startTestPeer(mode);
        ASSERT_TRUE(started.ok()) << started.error().text();
        m_peer = std::move(started->peer);
        m_sql = std::move(started->sql);
    }

    // The parameters of a session with logmech NONE on the peer's legacy port.
    ConParamsJson params() const {
        return ConParamsJson::plain(m_peer->plainPort()).logmech("NONE");
    }

    // A session as logmech NONE leaves it; sExtra: further members, each
    // with a leading comma.
    std::unique_ptr<norvexConnection> open(const std::string& sExtra = "") {
        return openNoneSession(params().raw(sExtra));
    }

    // A session that stands for a logged-on one (never null): without a
    // logon the exchange ignores the transaction bit of response headers.
    std::unique_ptr<norvexConnection> connect(const std::string& sExtra = "") {
        std::unique_ptr<norvexConnection> con = open(sExtra);
        if (!con) return std::make_unique<norvexConnection>(ConParams{});
        con->m_bLoggedOn = true;
        return con;
    }

    std::unique_ptr<testpeer::TestPeer> m_peer;
    std::shared_ptr<testpeer::PeerSql> m_sql;
};

}  // namespace norvex::test
