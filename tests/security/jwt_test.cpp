// The JWT mechanism: its token formats pinned from the protocol's examples,
// the logon data's token, and the exchange between the client's facade and
// the test peer's JWT server side, in process, with the server's negative
// replies and message protection both ways.
#include <gtest/gtest.h>

#include "security/JwtTestUtil.h"
#include "security/mech/Gssp2Jwt.h"
#include "security/mech/Gssp2JwtTokens.h"
#include "security/qvat/CipherSuites.h"

namespace norvex {
namespace {

using testing::Bytes;
using testing::fromHex;
using testing::JwtPair;
using testing::JwtSignature;
using testing::makeTestJwt;
using testpeer::PeerJwtBreak;
using testpeer::PeerJwtCapsForm;
using testpeer::PeerJwtOptions;

// The client-info header of the protocol's example: {1, 1, 0, 0x15, 0x3C}.
const Bytes CLIENT_INFO_HEADER = fromHex("E0 0F C0 01 01 C1 01 01 C2 01 00 C3 01 15 C4 01 3C");

// Reads aby as exactly one ASN.1 value. The checks do not stop the test, so an empty tree gives a
// default value for the caller to fail on, instead of an index into an empty vector.
asn1Value parsedOne(const Bytes& aby) {
    std::vector<asn1Value> tree;
    EXPECT_TRUE(readASN1Values(aby, tree).ok());
    EXPECT_EQ(tree.size(), 1u);
    return tree.empty() ? asn1Value{} : tree[0];
}

// Pins the header in both directions, so a matching mistake in writer and reader cannot hide. [E0]
// holds five fields, [C0] to [C4], of 3 bytes each: 15 bytes, hence 0F.
TEST(JwtTokens, HeaderOfTheExample) {
    Bytes out;
    EXPECT_EQ(jwtEncodeHdr({1, 1, 0, 0x15, 0x3C}, out).Major, 0u);
    EXPECT_EQ(out, CLIENT_INFO_HEADER);
    jwtTokenHeader h;
    const asn1Value v = parsedOne(CLIENT_INFO_HEADER);
    ASSERT_EQ(jwtDecodeHdr(v, h).Major, 0u);
    EXPECT_EQ(h.version, 1);
    EXPECT_EQ(h.msgType, 1);
    EXPECT_EQ(h.clientOrServer, 0);
    EXPECT_EQ(h.capabilities, 0x15u);
    EXPECT_EQ(h.requestFlags, 0x3C);
}

TEST(JwtTokens, CapabilityForms) {
    struct Case {
        uint32_t uCaps;
        const char* pszContent;  // written form
    };
    // Written big-endian in as few bytes as will do, with 00 in front when the top bit is set, as
    // for an ASN.1 INTEGER: 0x15 is one byte, 0x80 becomes 00 80.
    const Case write[] = {{0, "00"}, {0x15, "15"}, {0x80, "00 80"}, {0xFFFFFFFF, "00 FF FF FF FF"}};
    for (const Case& c : write) {
        Bytes out;
        ASSERT_EQ(jwtEncodeHdr({1, 1, 0, c.uCaps, 0}, out).Major, 0u);
        const Bytes want = fromHex(c.pszContent);
        // Cuts out the capabilities field: 11 skips the 2 bytes of tag and length and three 3-byte
        // fields, and the last 3 bytes are the [C4] field. For 0x80 that leaves C3 02 00 80.
        const Bytes field = Bytes(out.begin() + 11, out.end() - 3);
        EXPECT_EQ(field[0], 0xC3);
        EXPECT_EQ(Bytes(field.begin() + 2, field.end()), want) << c.pszContent;
        jwtTokenHeader h;
        ASSERT_EQ(jwtDecodeHdr(parsedOne(out), h).Major, 0u);
        EXPECT_EQ(h.capabilities, c.uCaps);
    }
    // A server's four-byte forms: little-endian when the first byte is not 00.
    const Case read[] = {{0x15, "15 00 00 00"}, {0x15, "00 00 00 15"}, {0x80, "00 80"}};
    for (const Case& c : read) {
        const Bytes caps = fromHex(c.pszContent);
        // Put together by hand because jwtEncodeHdr writes just the shortest form. 15 00 00 00
        // starts with a byte other than 00 and so reads from the low end as 0x15; 00 00 00 15
        // reads from the high end to the same value.
        Bytes body = fromHex("C0 01 01 C1 01 02 C2 01 01");
        body.push_back(0xC3);
        body.push_back(uint8_t(caps.size()));
        body.insert(body.end(), caps.begin(), caps.end());
        const Bytes tail = fromHex("C4 01 3C");
        body.insert(body.end(), tail.begin(), tail.end());
        jwtTokenHeader h;
        ASSERT_EQ(jwtDecodeHdr(parsedOne(makeASN1Value(0xE0, body)), h).Major, 0u) << c.pszContent;
        EXPECT_EQ(h.capabilities, c.uCaps) << c.pszContent;
    }
}

TEST(JwtTokens, HeaderReaderRefusals) {
    struct Case {
        const char* pszHeader;
        uint32_t uMinor;  // 0: accepted
    };
    // A field with no content fails as a bad tag, and a version of two bytes as bad input. In the
    // last row, 15 00 00 80 does not begin with 00, so it reads little-endian as 0x80000015 and is
    // refused.
    const Case cases[] = {
        {"E0 0C C0 01 01 C1 01 01 C2 01 00 C3 01 15", JWT_ERR_INVALID_ARGUMENT},  // four fields
        {"E0 12 C0 01 01 C1 01 01 C2 01 00 C3 01 15 C4 01 3C C5 01 09", 0},       // tag 5 skipped
        {"E0 0E C0 01 01 C1 01 01 C2 00 C3 01 15 C4 01 3C", QVGSS_ERR_ASN_TAG_INVALID},
        {"E0 0F C0 01 01 81 01 01 C2 01 00 C3 01 15 C4 01 3C", QVGSS_ERR_ASN_TAG_INVALID},
        {"E0 10 C0 02 80 01 C1 01 01 C2 01 00 C3 01 15 C4 01 3C", JWT_ERR_INVALID_INPUT},
        {"E0 12 C0 01 01 C1 01 01 C2 01 00 C3 04 15 00 00 80 C4 01 3C", JWT_ERR_INVALID_INPUT},
    };
    for (const Case& c : cases) {
        const Bytes aby = fromHex(c.pszHeader);
        std::vector<asn1Value> tree;
        // A parse that fails outright also counts as a refusal; the row's minor code is not
        // compared then, since jwtDecodeHdr is not reached.
        if (!readASN1Values(aby, tree).ok() || tree.empty()) {
            EXPECT_NE(c.uMinor, 0u) << c.pszHeader;
            continue;
        }
        jwtTokenHeader h;
        const QvgssStatus st = jwtDecodeHdr(tree[0], h);
        EXPECT_EQ(st.Minor, c.uMinor) << c.pszHeader;
        EXPECT_EQ(st.Major, c.uMinor == 0 ? 0u : GSS_S_FAILURE) << c.pszHeader;
    }
}

TEST(JwtTokens, ServerInfoReader) {
    // The pieces end in a blank so that they can be strung together. hdr is a whole header of 17
    // bytes: three of them make 51, which is the 33 in the outer lengths below.
    const std::string hdr = "E0 0F C0 01 01 C1 01 02 C2 01 01 C3 01 15 C4 01 3C ";
    const std::string kx = "E1 0D C0 01 00 E1 08 C0 01 17 C1 01 05 C2 00 ";
    const std::string kxFull = "E1 0E C0 01 00 E1 09 C0 01 17 C1 01 05 C2 01 0A ";
    struct Case {
        std::string sToken;
        uint32_t uMinor;
    };
    // The outer [E1] holds a header, a key exchange and the QOPs; a fourth child is refused. A key
    // exchange may leave out its key, [C2], but a [C2] with no content is refused. hdr.substr(5)
    // drops the E0 0F, so that A0 0F can give the third child a wrong tag. Row positions count,
    // because cases[1] and cases[5] are read again after the loop.
    const Case cases[] = {
        {"", JWT_ERR_INVALID_ARGUMENT},
        {"E1 33 " + hdr + hdr + hdr, 0},  // three headers: accepted, keys empty
        {"E0 33 " + hdr + hdr + hdr, QVGSS_ERR_ASN_TAG_INVALID},
        {"E1 36 " + hdr + hdr + hdr + "C3 01 00", JWT_ERR_SERVERINFOTOKEN_EMPTY},
        {"E1 33 " + hdr + hdr + "A0 0F" + hdr.substr(5), QVGSS_ERR_ASN_TAG_INVALID},
        {"E1 28 " + hdr + kxFull + "C2 05 E3 03 01 02 03", 0},
        {"E1 28 " + hdr + "E1 0E C0 01 01 E1 09 C0 01 17 C1 01 05 C2 01 0A C2 05 E3 03 01 02 03",
         JWT_ERR_INVALID_KEY_EXCHANGE},
        {"E1 25 " + hdr + "E1 0B C0 01 00 E1 06 C0 01 17 C1 01 05 C2 05 E3 03 01 02 03", 0},
        {"E1 1F " + hdr + "E1 05 C0 01 00 E1 00 C2 05 E3 03 01 02 03", JWT_ERR_DHPARAMS_EMPTY},
        {"E1 24 " + hdr + "E1 0A C0 01 00 E1 05 C0 01 17 C7 00 C2 05 E3 03 01 02 03",
         QVGSS_ERR_ASN_TAG_INVALID},
        {"E1 25 " + hdr + kx + "C2 05 E3 03 01 02 03", QVGSS_ERR_ASN_TAG_INVALID},
        {"E1 1D " + hdr + "E1 03 C0 01 00 C2 05 E3 03 01 02 03", JWT_ERR_KEYEXCHANGEPARAMS_EMPTY},
        {"E1 1D " + hdr + "E1 03 C1 01 00 C2 05 E3 03 01 02 03", JWT_ERR_KEYEXCHANGEPARAMS_EMPTY},
        {"E1 20 " + hdr + "E1 06 C1 01 00 E1 01 00 C2 05 E3 03 01 02 03",
         QVGSS_ERR_ASN_TAG_INVALID},  // a truncated element: the parse fails
        {"E1 03 C1 01", QVGSS_ERR_ASN_TAG_INVALID},
    };
    for (const Case& c : cases) {
        jwtTokenHeader h;
        Bytes p, g, key, qops;
        const QvgssStatus st = jwtDecodeServerInfo(fromHex(c.sToken), h, p, g, key, qops);
        EXPECT_EQ(st.Minor, c.uMinor) << c.sToken;
        if (c.uMinor != 0) {
            EXPECT_EQ(st.Major, GSS_S_FAILURE);
            EXPECT_FALSE(st.Err.ok());
        }
    }
    // Three headers: no keys, no QOPs, the header as read.
    jwtTokenHeader h;
    Bytes p, g, key, qops;
    ASSERT_EQ(jwtDecodeServerInfo(fromHex(cases[1].sToken), h, p, g, key, qops).Major, 0u);
    EXPECT_TRUE(p.empty() && g.empty() && key.empty() && qops.empty());
    EXPECT_EQ(h.msgType, 2);
    EXPECT_EQ(h.capabilities, 0x15u);
    ASSERT_EQ(jwtDecodeServerInfo(fromHex(cases[5].sToken), h, p, g, key, qops).Major, 0u);
    // [C0], [C1] and [C2] inside the key exchange come out as p, g and key, in that order. The
    // QOPs are handed over with their own E3 tag and length.
    EXPECT_EQ(p, Bytes{0x17});
    EXPECT_EQ(g, Bytes{0x05});
    EXPECT_EQ(key, Bytes{0x0A});
    EXPECT_EQ(qops, fromHex("E3 03 01 02 03"));
}

TEST(JwtTokens, Writers) {
    // Not empty at the start, to show that a refused call clears the output.
    Bytes out{9};
    EXPECT_EQ(jwtEncodeKeyExchange({}, out).Minor, QVGSS_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(jwtEncodeJWT({}, out).Minor, QVGSS_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(jwtEncodeClientInfo({}, {}, out).Minor, QVGSS_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(jwtEncodeEncryptedJWT({}, Bytes{1}, {}, out).Minor, QVGSS_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(jwtEncodeEncryptedJWT({}, {}, Bytes{1}, out).Minor, QVGSS_ERR_INVALID_ARGUMENT);
    ASSERT_EQ(jwtEncodeKeyExchange(Bytes{0xAB, 0xCD}, out).Major, 0u);
    EXPECT_EQ(out, fromHex("E1 09 C0 01 00 E1 04 C2 02 AB CD"));
    ASSERT_EQ(jwtEncodeJWT(Bytes{'a', '.', 'b'}, out).Major, 0u);
    EXPECT_EQ(out, fromHex("E0 05 C0 03 61 2E 62"));
    ASSERT_EQ(jwtEncodeEncryptedJWT({3, 1, 0, 1, 0x3C}, Bytes{0xAB}, Bytes{0x01, 0x02}, out).Major,
              0u);
    // 1F is 31: a header of 17 bytes, a key exchange of 10 and 4 bytes for the encrypted JWT.
    EXPECT_EQ(out, fromHex("E2 1F E0 0F C0 01 03 C1 01 01 C2 01 00 C3 01 01 C4 01 3C"
                           " E1 08 C0 01 00 E1 03 C2 01 AB C2 02 01 02"));
    ASSERT_EQ(jwtEncodeClientInfo({1, 1, 0, 0x15, 0x3C}, Bytes{0xE1, 0x00}, out).Major, 0u);
    Bytes want = fromHex("E0 15");
    want.insert(want.end(), CLIENT_INFO_HEADER.begin(), CLIENT_INFO_HEADER.end());
    for (uint8_t b : fromHex("C1 02 E1 00")) want.push_back(b);
    EXPECT_EQ(out, want);
}

TEST(JwtParseToken, LogonDataForms) {
    struct Case {
        const char* pszData;
        uint32_t uMajor, uMinor;
        const char* pszToken;
    };
    // The token runs from token= to the next blank, and may be empty. Exactly one token= is
    // allowed, and it is found inside words as well: token=atoken=b fails with the same minor as
    // two separate ones.
    const Case cases[] = {
        {"token=abc.def.ghi", 0, 0, "abc.def.ghi"},
        {"token=abc.def.ghi more words", 0, 0, "abc.def.ghi"},
        {"user=x token=abc", 0, 0, "abc"},
        {"token=", 0, 0, ""},
        {"abc.def.ghi", GSS_S_FAILURE, 16, ""},
        {"token=a token=b", GSS_S_FAILURE, 26, ""},
        {"token=atoken=b", GSS_S_FAILURE, 26, ""},
    };
    for (const Case& c : cases) {
        testing::CapturingLogger log;
        // Starts as x, so the empty strings expected in failing rows prove that the call cleared
        // it.
        std::string sToken = "x";
        const QvgssStatus st = jwtParseToken(log, c.pszData, sToken);
        EXPECT_EQ(st.Major, c.uMajor) << c.pszData;
        EXPECT_EQ(st.Minor, c.uMinor) << c.pszData;
        EXPECT_EQ(sToken, c.pszToken) << c.pszData;
    }
}

TEST(JwtMechanism, CredentialRefusals) {
    testing::CapturingLogger log;
    jwtSecContext ctx(log);
    uint32_t uTime = 7;
    // 3 is neither GSS_C_INITIATE nor GSS_C_ACCEPT. One context serves the calls in turn, so a
    // refused one must not stop the next.
    EXPECT_EQ(ctx.gsspAcquireCred("JWT", 3, "token=a", uTime).Minor, JWT_ERR_INVALID_INPUT);
    EXPECT_EQ(uTime, 0u);
    EXPECT_EQ(ctx.gsspAcquireCred("JWT", GSS_C_INITIATE, "", uTime).Minor, JWT_ERR_NO_JWT_TOKEN);
    // An accepting credential needs no token, whereas the same empty data was just refused for an
    // initiating one.
    EXPECT_EQ(ctx.gsspAcquireCred("JWT", GSS_C_ACCEPT, "", uTime).Major, 0u);
    EXPECT_EQ(uTime, GSS_C_INDEFINITE);
    // An empty token is taken, and the first step then has no credential.
    EXPECT_EQ(ctx.gsspAcquireCred("JWT", GSS_C_INITIATE, "x token=", uTime).Major, 0u);
    uint32_t uFlags = 0;
    bool bTrailer = false;
    Bytes out;
    const QvgssStatus st = ctx.gsspInitSecContext("", {}, uFlags, uTime, bTrailer, out);
    EXPECT_EQ(st.Major, GSS_S_NO_CRED);
    EXPECT_EQ(st.Minor, JWT_ERR_NO_CRED);
    // Wrapping before completion: the context is not ready.
    int64_t nConf = 0;
    // The same context, which has no agreed keys yet: a message must be refused rather than go out
    // unprotected.
    const QvgssStatus stWrap = ctx.gsspWrap(1, 0, Bytes{1, 2}, nConf, out);
    EXPECT_EQ(stWrap.Major, GSS_S_FAILURE);
    EXPECT_EQ(stWrap.Minor, JWT_ERR_CONTEXT_NOT_READY);
}

PeerJwtOptions peerFor(const std::string& sToken) {
    PeerJwtOptions o;
    o.sExpectedToken = sToken;
    return o;
}

TEST(JwtExchange, LogsOnWithATokenMadeNow) {
    // Signed or unsigned makes no difference to the client, which passes the token on; with three
    // capability forms that is six logons.
    for (JwtSignature sig : {JwtSignature::HS256, JwtSignature::None}) {
        for (PeerJwtCapsForm form : {PeerJwtCapsForm::Minimal, PeerJwtCapsForm::BigEndian4,
                                     PeerJwtCapsForm::LittleEndian4}) {
            const std::string sJwt = makeTestJwt("alice", sig);
            PeerJwtOptions o = peerFor(sJwt);
            o.capsForm = form;
            JwtPair p(o, true);
            // The extra word checks that the token ends at the blank: the peer must receive sJwt
            // alone.
            const QvgssStatus st = p.establish("token=" + sJwt + " trailing");
            ASSERT_EQ(st.Major, 0u) << st.Err.text();
            EXPECT_EQ(st.Minor, JWT_S_COMPLETE);
            EXPECT_EQ(p.problems, (std::vector<std::string>{"", ""}));
            EXPECT_TRUE(p.peer.established());
            EXPECT_EQ(p.peer.receivedToken(), sJwt);
            // Token 1: [E0]{the example's header, [C1] suites} and the trailer.
            const Bytes suites = composeCipherSuites();
            // The lengths here are written as single bytes, which is right in ASN.1 while the
            // contents stay under 128 bytes.
            Bytes want1 = {0xE0, uint8_t(CLIENT_INFO_HEADER.size() + 2 + suites.size())};
            want1.insert(want1.end(), CLIENT_INFO_HEADER.begin(), CLIENT_INFO_HEADER.end());
            want1.push_back(0xC1);
            want1.push_back(uint8_t(suites.size()));
            want1.insert(want1.end(), suites.begin(), suites.end());
            const Bytes& trailer = testpeer::peerJwtTrailer();
            want1.insert(want1.end(), trailer.begin(), trailer.end());
            EXPECT_EQ(p.tokens[0], want1);
            // Token 2 opens with [E2] and the header {3, 1, 0, 1, 0x3C}.
            ASSERT_GT(p.tokens[1].size(), 20u);
            EXPECT_EQ(p.tokens[1][0], 0xE2);
            EXPECT_EQ(p.facade().actualServices, 0xB0u);
            auto& ctx = static_cast<jwtSecContext&>(*p.facade().secContext);
            EXPECT_TRUE(ctx.gsspIsEstablished());
            // The value is 0x15 in all three forms, so the byte order the server used is gone once
            // the header is read.
            EXPECT_EQ(ctx.peerCapabilities, 0x15u);
            // A third call completes again without a token.
            Bytes out{1};
            // out starts with a byte in it, so finding it empty shows that the finished context
            // clears it and writes no further token.
            EXPECT_EQ(p.sso->GssCall({}, out).Major, 0u);
            EXPECT_TRUE(out.empty());
            // Messages both ways under the agreed keys.
            int64_t nConf = 0;
            Bytes wrapped, clear;
            const Bytes msg = {'h', 'e', 'l', 'l', 'o'};
            ASSERT_EQ(p.sso->GssWrap(1, 0, msg, nConf, wrapped).Major, 0u);
            EXPECT_EQ(p.peer.keys().unwrap(wrapped, clear), "");
            EXPECT_EQ(clear, msg);
            Bytes fromServer;
            ASSERT_EQ(p.peer.keys().wrap(true, 0, msg, fromServer), "");
            uint32_t uQop = 9;
            ASSERT_EQ(p.sso->GssUnwrap(fromServer, nConf, uQop, clear).Major, 0u);
            EXPECT_EQ(clear, msg);
            // Neither the token nor its signature reached a log line.
            const std::string sLog = p.log.all();
            // Searching for the part before the first dot finds a logged token even if its end was
            // cut off. The check after it makes sure that the logon did leave its trace in the
            // log.
            EXPECT_EQ(sLog.find(sJwt.substr(0, sJwt.find('.'))), std::string::npos);
            EXPECT_NE(sLog.find("principleName["), std::string::npos);
        }
    }
}

TEST(JwtExchange, NegativeReplies) {
    struct Case {
        const char* pszName;
        PeerJwtBreak brk;
        uint32_t uCaps;
        uint32_t uMinor;
    };
    // 0x11 is 0x15 without the bit 0x04, and that row breaks nothing else in the reply, so the
    // refusal comes from the capabilities alone.
    const Case cases[] = {
        {"empty", PeerJwtBreak::EmptyReply, 0x15, JWT_ERR_INVALID_TOKEN},
        {"four children", PeerJwtBreak::FourChildren, 0x15, JWT_ERR_SERVERINFOTOKEN_EMPTY},
        {"key-exchange type 01", PeerJwtBreak::KeyExchangeType1, 0x15,
         JWT_ERR_INVALID_KEY_EXCHANGE},
        {"no ENHANCEDQOP", PeerJwtBreak::None, 0x11, QVAT_ERR_LEGACY_QOP_DISABLED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        const std::string sJwt = makeTestJwt("bob", JwtSignature::HS256);
        PeerJwtOptions o = peerFor(sJwt);
        o.breakReply = c.brk;
        o.uCapabilities = c.uCaps;
        JwtPair p(o);
        const QvgssStatus st = p.establish("token=" + sJwt);
        EXPECT_EQ(st.Major, GSS_S_FAILURE);
        EXPECT_EQ(st.Minor, c.uMinor);
        EXPECT_FALSE(st.Err.ok());
        // The refused reply still adds an entry, an empty one: the client has nothing to send back
        // to the server.
        EXPECT_EQ(p.tokens.size(), 2u);
        EXPECT_TRUE(p.tokens[1].empty());
        EXPECT_FALSE(p.facade().secContext->gsspIsEstablished());
    }
}

TEST(JwtExchange, ServerRefusesAnotherToken) {
    JwtPair p(peerFor(makeTestJwt("carol", JwtSignature::HS256)));
    // A well-formed token, but not the one the peer was set up with. The exchange itself runs
    // through and the peer reads the token, so the mismatch shows up just on the server side.
    const std::string sOther = makeTestJwt("mallory", JwtSignature::HS256);
    const QvgssStatus st = p.establish("token=" + sOther);
    // The client completes; the server's verdict comes with the logon.
    EXPECT_EQ(st.Major, 0u);
    ASSERT_EQ(p.problems.size(), 2u);
    EXPECT_EQ(p.problems[1], "the JWT is not the one this server accepts");
    EXPECT_EQ(p.peer.receivedToken(), sOther);
    EXPECT_FALSE(p.peer.established());
}

}  // namespace
}  // namespace norvex
