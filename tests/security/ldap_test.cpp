// The LDAP mechanism between the client's facade and the test peer's LDAP
// server side, in process: the four tokens pinned against their layouts,
// the server's capabilities, a wrong password, each malformed user-properties
// reply, and the property-record reader alone.
#include <gtest/gtest.h>

#include "PeerLdap.h"
#include "security/MechPair.h"
#include "security/SecurityTestUtil.h"
#include "security/facade/NorvexssoSecurity.h"
#include "security/mech/Gssp2Ldap.h"
#include "security/qvat/CipherSuites.h"

namespace norvex {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::CapturingLogger;
using testing::fromHex;
using testpeer::PeerLdapBreak;
using testpeer::PeerLdapOptions;

// Authentication-mechanism parcel (flavor 167) naming LDAP.
Bytes ldapMechParcel() {
    // The parcel is 24 bytes long, which its second field states as 0x18, and the last word before
    // the identifier gives the identifier's length, 0x0C or 12. An identifier of another size
    // needs both numbers changed.
    return {0x00, 0xA7, 0x00, 0x18, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0C,
            0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0x3F, 0x01, 0x87, 0x74, 0x01, 0x14};
}

// Contains @, / and one backslash, the characters that have their own escapes in logon texts, so a
// logon succeeds only if the password survives escaping and unescaping.
const std::string PASSWORD = "Ld@p/pw\\9";

// Adds the LDAP logon steps to the shared pair of facade and peer. establish() names the offered
// mechanisms first, then selects LDAP, and only then calls GssInit.
struct LdapPair : testing::MechPair<testpeer::PeerLdap> {
    explicit LdapPair(PeerLdapOptions o, bool bLog = false) : MechPair(std::move(o), bLog) {}

    QvgssStatus establish(const std::string& sUser, const std::string& sPassword) {
        EXPECT_EQ(sso->GssAppendCommonMechsList(ldapMechParcel()).Major, 0u);
        EXPECT_EQ(sso->GssSetUserMechInfo("LDAP", "").Major, 0u);
        uint32_t uMax = 0;
        QvgssStatus st = sso->GssInit("dbhost", sUser, sPassword, uMax);
        // A failure in GssInit ends the logon here, so the status a test sees can come from this
        // call or from the token exchange.
        if (st.Major != 0) return st;
        return exchange(5);
    }
    ldapSecContext& context() {
        // Both casts are unchecked, so the reference is valid only once LDAP has been selected and
        // the facade holds its context.
        return static_cast<ldapSecContext&>(*static_cast<norvexssoSecurity&>(*sso).secContext);
    }
};

// The default 0x1D is 16 + 8 + 4 + 1. Masked with 17 it gives 17, so the default QOP mode stays;
// 0x0D gives 1 and 0x1C gives 16, and both switch to mode 1, CBC.
PeerLdapOptions account(uint32_t uCaps = 0x1D) {
    PeerLdapOptions o;
    o.sUser = "alice";
    o.sPassword = PASSWORD;
    o.uCapabilities = uCaps;
    // The old wrap form (no capability 16) carries no GCM tag, and without a
    // unique IV per message (no capability 1) only CBC is safe: CBC then.
    if ((uCaps & 17) != 17) o.aQops[0].uMode = 1;
    return o;
}

TEST(LdapExchange, FourTokensForEachServer) {
    struct Case {
        uint32_t uCaps;
        Bytes keysHeadStart;  // the keys token's first four bytes
        uint64_t uSeq;
    };
    // Capability bit 0 decides the outcome: with it the keys token starts 3, 5 and the sequence
    // counter stands at 1 after the agreement, without it the token starts 1, 2 and the counter
    // stands at 0.
    const Case cases[] = {
        {0x1D, {3, 5, 2, 0}, 1}, {0x0D, {3, 5, 2, 0}, 1}, {0x1C, {1, 2, 2, 0}, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(Sprintf("caps 0x%x", c.uCaps));
        LdapPair p(account(c.uCaps), true);
        const QvgssStatus st = p.establish("alice", PASSWORD);
        ASSERT_EQ(st.Major, 0u) << st.Err.text();
        EXPECT_EQ(st.Minor, LDAPV3_S_COMPLETE);
        // The peer reports one text per client token it was given, and an empty text means that it
        // accepted the token.
        EXPECT_EQ(p.problems, (std::vector<std::string>{"", ""}));
        EXPECT_TRUE(p.peer.established());
        EXPECT_EQ(p.peer.receivedUser(), "alice");
        ASSERT_EQ(p.tokens.size(), 3u);
        // Token 1: header {1, 1, 1, 0, 64 + suites, caps 0x1D, flags 0}, init message.
        const Bytes suites = composeCipherSuites();
        // The length is written as a single byte, which holds only while 64 plus the size of the
        // suites stays below 256.
        const Bytes want1 = {1, 1, 1, 0,  0, 0, 0, uint8_t(64 + suites.size()), 0, 0, 0, 0x1D, 0,
                             0, 0, 0, 20, 0, 0, 0};
        EXPECT_EQ(Bytes(p.tokens[0].begin(), p.tokens[0].begin() + 20), want1);
        const Bytes& trailer = testpeer::peerLdapTrailer();
        // Comparing from the back checks that the token ends with the trailer, wherever the
        // trailer begins.
        EXPECT_TRUE(std::equal(trailer.rbegin(), trailer.rend(), p.tokens[0].rbegin()));
        EXPECT_EQ(Bytes(p.tokens[1].begin(), p.tokens[1].begin() + 4), c.keysHeadStart);
        EXPECT_TRUE(p.tokens[2].empty());
        ldapSecContext& ctx = p.context();
        EXPECT_TRUE(ctx.gsspIsEstablished());
        EXPECT_EQ(ctx.cI.mySeqNum, c.uSeq + 1);  // the logon text used one
        EXPECT_EQ(static_cast<norvexssoSecurity&>(*p.sso).actualServices, 0x1BEu);
        ASSERT_EQ(ctx.userProperties.size(), 2u);
        EXPECT_EQ(ctx.userProperties[0].userName, "cn=alice,ou=people");
        // The frame counts its own three 16-bit fields (6 bytes), the 18 characters of the name
        // and 2 bytes of padding, 26 in all.
        EXPECT_EQ(ctx.userProperties[0].frameLength, 6u + 18u + 2u);
        EXPECT_EQ(ctx.userProperties[1].userName, "cn=staff");
        // Messages both ways.
        int64_t nConf = 0;
        Bytes wrapped, clear;
        const Bytes msg = {'p', 'i', 'n', 'g'};
        ASSERT_EQ(p.sso->GssWrap(1, 0, msg, nConf, wrapped).Major, 0u);
        EXPECT_EQ(p.peer.keys().unwrap(wrapped, clear), "");
        EXPECT_EQ(clear, msg);
        // The password never reached a log line, in clear or escaped.
        const std::string sLog = p.log.all();
        EXPECT_EQ(sLog.find("Ld@p"), std::string::npos);
        EXPECT_EQ(sLog.find("Ld\\@p"), std::string::npos);
        // A line that must be present shows that the log was really recorded; without it the two
        // absence checks above would also pass on an empty log.
        EXPECT_NE(sLog.find("gsspInitSecContext send keys output token"), std::string::npos);
    }
}

TEST(LdapExchange, ServerCapabilityRefusals) {
    // Both values are 0x1D with one bit taken out: 0x15 lacks 8 and 0x19 lacks 4. The client gives
    // up on its second call, hence two recorded outputs.
    for (uint32_t uCaps : {0x15u, 0x19u}) {
        LdapPair p(account(uCaps));
        const QvgssStatus st = p.establish("alice", PASSWORD);
        EXPECT_EQ(st.Major, GSS_S_FAILURE);
        EXPECT_EQ(st.Minor, LDAPV3_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(p.tokens.size(), 2u);
    }
}

TEST(LdapExchange, WrongPasswordIsRefusedByTheServer) {
    LdapPair p(account());
    const QvgssStatus st = p.establish("alice", "not-the-password");
    EXPECT_EQ(st.Major, GSS_S_FAILURE);
    // The peer takes the first token and rejects the second, which carries the logon. Its empty
    // reply then goes back to the client, whose own error is the one checked below.
    ASSERT_EQ(p.problems.size(), 2u);
    EXPECT_EQ(p.problems[1], "the user name or password is not valid");
    // No user properties came: an empty reply is a bad input.
    EXPECT_EQ(st.Minor, LDAPV3_ERR_INVALID_ARGUMENT);
}

TEST(LdapExchange, MalformedUserProperties) {
    struct Case {
        PeerLdapBreak brk;
        uint32_t uMinor;
        const char* pszLine;
        size_t nRecords;  // kept from before the failure
    };
    // A wrong message length is found before any record is read, so none is kept. The truncated
    // record is not kept, but the one before it is. A frame length of 4 is noticed only at the
    // padding step, after that record was added, so two remain. Errors from the record reader
    // carry minor status 0.
    const Case cases[] = {
        {PeerLdapBreak::WrongMsgLength, LDAPV3_ERR_INVALID_ARGUMENT,
         "gsspInitSecContext invalid user properties length!", 0},
        {PeerLdapBreak::TruncatedRecord, 0, "Error with reading userName of ldap property", 1},
        {PeerLdapBreak::FrameLength4, 0, "Error with processing padding of ldap property", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszLine);
        PeerLdapOptions o = account();
        o.breakReply = c.brk;
        LdapPair p(o, true);
        const QvgssStatus st = p.establish("alice", PASSWORD);
        EXPECT_EQ(st.Major, GSS_S_FAILURE);
        EXPECT_EQ(st.Minor, c.uMinor);
        EXPECT_FALSE(st.Err.ok());
        EXPECT_NE(p.log.all().find(c.pszLine), std::string::npos);
        EXPECT_FALSE(p.context().gsspIsEstablished());
        EXPECT_EQ(p.context().userProperties.size(), c.nRecords);
    }
}

TEST(LdapProperties, RecordReader) {
    struct Case {
        const char* pszBody;
        uint32_t uMajor;
        std::vector<std::string> asNames;
    };
    // A record is a 16-bit type, frame length and name length, then the name and its padding. In
    // the third row frame length 0x0A is 6 + 2 for "ab" + 2 of padding, so the next record starts
    // at byte 10. Failing rows have no record at all, a frame shorter than its own fields, a name
    // longer than the data, a missing name length, or one padding byte where two are due.
    const Case cases[] = {
        {"", GSS_S_FAILURE, {}},
        {"00 01 00 08 00 02 61 62", 0, {"ab"}},
        {"00 01 00 0A 00 02 61 62 00 00 00 07 00 07 00 01 63", 0, {"ab", "c"}},
        {"00 01 00 04 00 00", GSS_S_FAILURE, {""}},
        {"00 01 00 08 00 03 61 62", GSS_S_FAILURE, {}},
        {"00 01 00 08", GSS_S_FAILURE, {}},
        {"00 01 00 0A 00 02 61 62 00", GSS_S_FAILURE, {}},
    };
    for (const Case& c : cases) {
        CapturingLogger log;
        std::vector<ldapProperty> props;
        const QvgssStatus st = ldapIntNormalizeProps(log, fromHex(c.pszBody), props);
        EXPECT_EQ(st.Major, c.uMajor) << c.pszBody;
        EXPECT_EQ(st.Minor, 0u) << c.pszBody;
        std::vector<std::string> names;
        for (const ldapProperty& prop : props) names.push_back(prop.userName);
        // Names are compared only on success, because a failed read can leave the records before
        // the error in the list.
        if (c.uMajor == 0) {
            EXPECT_EQ(names, c.asNames) << c.pszBody;
        }
    }
}

TEST(LdapMechanism, CredentialAndStateRefusals) {
    CapturingLogger log;
    ldapSecContext ctx(log);
    EXPECT_TRUE(ctx.mutual);
    EXPECT_FALSE(ctx.deleg);
    uint32_t uTime = 0;
    // These refusals build on one context: a bad usage value, then an empty name, then a start
    // without credential. None of them may stop the valid credential below from being accepted.
    EXPECT_EQ(ctx.gsspAcquireCred("LDAP", 5, "a@@b", uTime).Minor, LDAPV3_ERR_INVALID_INPUT);
    EXPECT_EQ(ctx.gsspAcquireCred("LDAP", GSS_C_INITIATE, "", uTime).Minor, LDAPV3_ERR_NO_NAME);
    uint32_t uFlags = 0;
    bool bTrailer = false;
    Bytes out;
    EXPECT_EQ(ctx.gsspInitSecContext("", {}, uFlags, uTime, bTrailer, out).Minor,
              LDAPV3_ERR_DEFECTIVE_CREDENTIAL);
    ASSERT_EQ(ctx.gsspAcquireCred("LDAP", GSS_C_INITIATE, "a@@b", uTime).Major, 0u);
    // Major status 1 means that the exchange must continue: the first token is out and an answer
    // is awaited.
    ASSERT_EQ(ctx.gsspInitSecContext("", {}, uFlags, uTime, bTrailer, out).Major, 1u);
    EXPECT_TRUE(bTrailer);
    // 0x3E is mutual, replay, sequence, confidentiality and integrity (2 + 4 + 8 + 16 + 32);
    // delegation, value 1, is absent, as the context's own fields above say.
    EXPECT_EQ(uFlags, 0x3Eu);
    // An empty server token is refused and the state stays.
    EXPECT_EQ(ctx.gsspInitSecContext("", {}, uFlags, uTime, bTrailer, out).Minor,
              LDAPV3_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ctx.completionStatus, LDAP_CTX_SEND_KEYS);
    int64_t nConf = 0;
    // The context still waits for the server's keys, so there is nothing to wrap with yet.
    EXPECT_EQ(ctx.gsspWrap(1, 0, Bytes{1}, nConf, out).Minor, LDAPV3_ERR_CONTEXT_NOT_READY);
}

}  // namespace
}  // namespace norvex
