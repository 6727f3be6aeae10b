// The JWT, LDAP and QVNEGO logons over TCP: the driver's logon sequence with
// the real security facade against the test peer's server side of each
// mechanism. The logon request travels wrapped under the mechanism's keys;
// at the full log mask no token, password or desired name shows.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "PeerConfig.h"
#include "PeerMechLogon.h"
#include "TestPeer.h"
#include "security/JwtTestUtil.h"
#include "session/logon/Logon.h"
#include "support/CaptureStdout.h"
#include "support/PeerSession.h"
#include "wire/params/ConParams.h"

namespace norvex {
namespace {

using testing::JwtSignature;
using testing::makeTestJwt;

// start() has to run before open(), since open() asks m_peer for its port. Each start() replaces
// both the peer and its record, so a test that loops over cases counts logons, tokens and logoffs
// afresh in every round.
class MechLogonE2E : public ::testing::Test {
  protected:
    // Takes the accounts by value so that they can be moved into the peer. A test therefore fills
    // them in completely beforehand. No SQL database is started, because these tests stop at logon
    // and logoff.
    void start(testpeer::PeerLogonAccounts accounts) {
        auto started = test::startTestPeer(test::PeerMode::withoutSql());
        ASSERT_TRUE(started.ok()) << started.error().text();
        // In a later round this assignment destroys the previous peer, after the new one is
        // already up. A test with a connection still open to the old peer would lose its other end
        // here.
        m_peer = std::move(started->peer);
        m_record = testpeer::installPeerLogons(*m_peer, std::move(accounts));
    }

    // sExtra is raw JSON text put into the connection parameters, so it starts with a comma and
    // brings its own quotes. The result goes back unchecked, as many tests expect the logon to
    // fail.
    ConnectionResult open(const std::string& sExtra) {
        return test::openSession(test::ConParamsJson::plain(m_peer->plainPort()).raw(sExtra));
    }

    std::unique_ptr<testpeer::TestPeer> m_peer;
    std::shared_ptr<testpeer::LogonRecord> m_record;
};

// The same token string is set as the peer's expected one and sent as logdata, so a logon proves
// that it arrived unchanged.
TEST_F(MechLogonE2E, JwtLogsOnWithATokenMadeNow) {
    const std::string sJwt = makeTestJwt("alice", JwtSignature::HS256);
    testpeer::PeerLogonAccounts accounts;
    accounts.jwt.sExpectedToken = sJwt;
    start(accounts);
    ConnectionResult res;
    // Only the logon runs inside the capture, so sLog holds what was printed while the token was
    // in use and nothing from the checks or the close.
    const std::string sLog = test::captureStdout([&] {
        res = open(",\"logmech\":\"JWT\",\"logdata\":\"token=" + sJwt + "\",\"log\":\"15\"");
    });
    ASSERT_TRUE(res.err.ok()) << res.err.text() << ::testing::PrintToString(m_record->problems());
    EXPECT_TRUE(res.con->m_bLoggedOn);
    EXPECT_EQ(m_record->problems(), std::vector<std::string>{});
    EXPECT_EQ(m_record->clientTokens().size(), 2u);
    // The credential is the token's: the Logon parcel carries no user.
    EXPECT_EQ(m_record->credentials(), "");
    auto connects = m_peer->messagesOfKind(testpeer::PEER_KIND_CONNECT);
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_TRUE(connects[0].bWrapped);
    // Shows that the mechanism did log something. Without this check the searches below for absent
    // text would also pass on an empty log.
    EXPECT_NE(sLog.find("NORVAGSS"), std::string::npos);
    // A JWT is three parts joined by dots. For "h.p.s" the list is "h.p.s", "h" and "s", so a log
    // that shows just the first or last part is caught too. An empty part would be found at
    // position 0 and fail the check, so the token needs a signature here.
    for (const std::string& sPart :
         {sJwt, sJwt.substr(0, sJwt.find('.')), sJwt.substr(sJwt.rfind('.') + 1)}) {
        EXPECT_EQ(sLog.find(sPart), std::string::npos) << sPart;
    }
    EXPECT_TRUE(res.con->Close().ok());
    EXPECT_EQ(m_record->logoffs(), 1u);
}

// A well-formed exchange with the wrong token: the refusal is the peer's own error 8017, not the
// majorStatus failure that a malformed reply gives in the next test.
TEST_F(MechLogonE2E, JwtOfAnotherUserIsRefused) {
    testpeer::PeerLogonAccounts accounts;
    accounts.jwt.sExpectedToken = makeTestJwt("alice", JwtSignature::HS256);
    start(accounts);
    ConnectionResult res =
        open(",\"logmech\":\"JWT\",\"logdata\":\"token=" + makeTestJwt("bob", JwtSignature::None) +
             "\"");
    ASSERT_FALSE(res.err.ok());
    EXPECT_NE(res.err.text().find("[Error 8017] Logon token refused: the JWT is not the one"),
              std::string::npos)
        << res.err.text();
    EXPECT_EQ(m_record->logons(), 0u);
}

TEST_F(MechLogonE2E, JwtNegativeRepliesGiveTheirCodes) {
    struct Case {
        testpeer::PeerJwtBreak brk;
        uint32_t uCaps;
        const char* pszMinor;
    };
    // The first three rows break the form of the reply and keep the capabilities at 0x15. The last
    // leaves the reply whole and sends 0x11, which is 0x15 with the bit 0x04 cleared.
    const Case cases[] = {
        {testpeer::PeerJwtBreak::EmptyReply, 0x15, "(0xE300045C)"},
        {testpeer::PeerJwtBreak::FourChildren, 0x15, "(0xE3000454)"},
        {testpeer::PeerJwtBreak::KeyExchangeType1, 0x15, "(0xE3000467)"},
        {testpeer::PeerJwtBreak::None, 0x11, "minorStatus=5 (0x5)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszMinor);
        const std::string sJwt = makeTestJwt("alice", JwtSignature::HS256);
        testpeer::PeerLogonAccounts accounts;
        accounts.jwt.sExpectedToken = sJwt;
        accounts.jwt.breakReply = c.brk;
        accounts.jwt.uCapabilities = c.uCaps;
        start(accounts);
        ConnectionResult res = open(",\"logmech\":\"JWT\",\"logdata\":\"token=" + sJwt + "\"");
        ASSERT_FALSE(res.err.ok());
        // The major status is the same for every row (0xD0000 is 13 * 65536 = 851968), so it is
        // the minor status that tells which check stopped the logon.
        EXPECT_NE(res.err.text().find("majorStatus=851968 (0xD0000) [Failure]"), std::string::npos)
            << res.err.text();
        EXPECT_NE(res.err.text().find(c.pszMinor), std::string::npos) << res.err.text();
        EXPECT_EQ(m_record->logons(), 0u);
    }
}

// The log searches look for "Ldap-Secret", the part before the slash, so the password is still
// found if the log escapes the slash or cuts the text there. Change the literal in those searches
// along with this value.
const std::string LDAP_PASSWORD = "Ldap-Secret/pw7";

// With the default argument the peer answers correctly; a test passes another value to spoil the
// reply while the account stays valid.
testpeer::PeerLogonAccounts ldapAccount(
    testpeer::PeerLdapBreak brk = testpeer::PeerLdapBreak::None) {
    testpeer::PeerLogonAccounts accounts;
    accounts.ldap.sUser = "carol";
    accounts.ldap.sPassword = LDAP_PASSWORD;
    accounts.ldap.breakReply = brk;
    return accounts;
}

TEST_F(MechLogonE2E, LdapLogsOn) {
    start(ldapAccount());
    ConnectionResult res;
    const std::string sLog = test::captureStdout([&] {
        res = open(",\"logmech\":\"LDAP\",\"user\":\"carol\",\"password\":\"" + LDAP_PASSWORD +
                   "\",\"log\":\"15\"");
    });
    ASSERT_TRUE(res.err.ok()) << res.err.text() << ::testing::PrintToString(m_record->problems());
    EXPECT_TRUE(res.con->m_bLoggedOn);
    EXPECT_EQ(m_record->problems(), std::vector<std::string>{});
    EXPECT_EQ(m_record->clientTokens().size(), 2u);
    // The user name is given as a connection parameter, yet the Logon parcel carries none: with
    // LDAP the identity travels in the mechanism's tokens.
    EXPECT_EQ(m_record->credentials(), "");
    auto connects = m_peer->messagesOfKind(testpeer::PEER_KIND_CONNECT);
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_TRUE(connects[0].bWrapped);
    EXPECT_NE(sLog.find("NORVAGSS"), std::string::npos);
    // Neither the password nor the desired name "carol@@..." shows.
    EXPECT_EQ(sLog.find("Ldap-Secret"), std::string::npos);
    EXPECT_EQ(sLog.find("carol@@"), std::string::npos);
    EXPECT_TRUE(res.con->Close().ok());
    EXPECT_EQ(m_record->logoffs(), 1u);
}

// The user exists and only the password differs, so the refusal comes from the credential check
// and not from an unknown name.
TEST_F(MechLogonE2E, LdapWrongPasswordIsRefused) {
    start(ldapAccount());
    ConnectionResult res =
        open(",\"logmech\":\"LDAP\",\"user\":\"carol\",\"password\":\"wrong-one\"");
    ASSERT_FALSE(res.err.ok());
    EXPECT_NE(res.err.text().find("[Error 8017] Logon token refused: the user name or password is "
                                  "not valid"),
              std::string::npos)
        << res.err.text();
    EXPECT_EQ(m_record->logons(), 0u);
}

// User and password are right in each round, so the failure can come only from the spoiled reply.
// Just the major status is compared, as the rounds share one expectation.
TEST_F(MechLogonE2E, LdapMalformedUserProperties) {
    for (testpeer::PeerLdapBreak brk :
         {testpeer::PeerLdapBreak::WrongMsgLength, testpeer::PeerLdapBreak::TruncatedRecord,
          testpeer::PeerLdapBreak::FrameLength4}) {
        start(ldapAccount(brk));
        ConnectionResult res =
            open(",\"logmech\":\"LDAP\",\"user\":\"carol\",\"password\":\"" + LDAP_PASSWORD + "\"");
        ASSERT_FALSE(res.err.ok());
        EXPECT_NE(res.err.text().find("majorStatus=851968 (0xD0000) [Failure]"), std::string::npos)
            << res.err.text();
        EXPECT_EQ(m_record->logons(), 0u);
    }
}

// Builds on ldapAccount() and gives QV2 the same user and password. Either mechanism can then
// accept the same request, and pszSelect alone decides which one the peer picks.
testpeer::PeerLogonAccounts qvnegoAccount(
    const char* pszSelect, testpeer::PeerQvnegoScript script = testpeer::PeerQvnegoScript::Normal) {
    testpeer::PeerLogonAccounts accounts = ldapAccount();
    accounts.sQv2User = "carol";
    accounts.sQv2Password = LDAP_PASSWORD;
    accounts.bQvnego = true;
    accounts.qvnego.sSelect = pszSelect;
    accounts.qvnego.script = script;
    return accounts;
}

// The connection parameters are identical in both rounds; what differs is the peer's choice, which
// shows in the credentials of the Logon parcel.
TEST_F(MechLogonE2E, QvnegoSelectsQv2OrLdap) {
    for (const char* pszSelect : {"QV2", "LDAP"}) {
        SCOPED_TRACE(pszSelect);
        start(qvnegoAccount(pszSelect));
        ConnectionResult res;
        const std::string sLog = test::captureStdout([&] {
            res = open(",\"logmech\":\"QVNEGO\",\"user\":\"carol\",\"password\":\"" +
                       LDAP_PASSWORD + "\",\"log\":\"15\"");
        });
        ASSERT_TRUE(res.err.ok()) << res.err.text()
                                  << ::testing::PrintToString(m_record->problems());
        EXPECT_TRUE(res.con->m_bLoggedOn);
        EXPECT_EQ(m_record->problems(), std::vector<std::string>{});
        // QV2 signs on with the user's credentials, LDAP made them from its tokens.
        EXPECT_EQ(m_record->credentials(), std::string(pszSelect) == "QV2"
                                               ? "\"carol\",\"" + LDAP_PASSWORD + "\""
                                               : std::string());
        auto connects = m_peer->messagesOfKind(testpeer::PEER_KIND_CONNECT);
        ASSERT_EQ(connects.size(), 1u);
        EXPECT_TRUE(connects[0].bWrapped);
        // The negotiation log went out; no password and no desired name did.
        EXPECT_NE(sLog.find("QVNEGO Negotiation Log"), std::string::npos);
        EXPECT_NE(sLog.find("BuildRespToken() Negotiation State set to Completed"),
                  std::string::npos);
        EXPECT_EQ(sLog.find("Ldap-Secret"), std::string::npos);
        EXPECT_EQ(sLog.find("carol@@"), std::string::npos);
        EXPECT_TRUE(res.con->Close().ok());
        EXPECT_EQ(m_record->logoffs(), 1u);
    }
}

TEST_F(MechLogonE2E, QvnegoScriptedRepliesAreRefused) {
    struct Case {
        testpeer::PeerQvnegoScript script;
        const char* pszMinor;
    };
    // Four rows share the code 0xE3000414, and only an unknown selected mechanism gives
    // 0xE3000413. A new row needs the code that its script really leads to.
    const Case cases[] = {
        {testpeer::PeerQvnegoScript::RejectFirst, "(0xE3000414)"},
        {testpeer::PeerQvnegoScript::RequestMicFirst, "(0xE3000414)"},
        {testpeer::PeerQvnegoScript::UnknownOidSelected, "(0xE3000413)"},
        {testpeer::PeerQvnegoScript::CompletedNoOid, "(0xE3000414)"},
        {testpeer::PeerQvnegoScript::CompletedTooEarly, "(0xE3000414)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszMinor);
        // The account and the selected mechanism are valid in every case, so the script is the one
        // thing that can stop the logon.
        start(qvnegoAccount("LDAP", c.script));
        ConnectionResult res = open(",\"logmech\":\"QVNEGO\",\"user\":\"carol\",\"password\":\"" +
                                    LDAP_PASSWORD + "\"");
        ASSERT_FALSE(res.err.ok());
        EXPECT_NE(res.err.text().find(c.pszMinor), std::string::npos) << res.err.text();
        EXPECT_EQ(m_record->logons(), 0u);
    }
}

}  // namespace
}  // namespace norvex
