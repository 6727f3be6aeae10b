// The QV2 logon between the client's facade and the test peer's server side,
// in process: capabilities, key verification, message protection both ways,
// tampered tokens and deliberately broken replies.
#include <gtest/gtest.h>

#include "security/Qv2TestUtil.h"
#include "security/mech/Gssp2Qv2.h"
#include "security/qvat/CipherSuites.h"

namespace norvex {
namespace {

using testing::Bytes;
using testing::Qv2Pair;
using testpeer::PeerQop;
using testpeer::PeerQv2Break;
using testpeer::PeerQv2Options;

// Without capability bit 0 only CBC is safe: the default QOP then uses it.
PeerQop defaultQop(uint32_t uCaps) {
    // Mode 1 is CBC, and the other fields keep their defaults.
    PeerQop q;
    if ((uCaps & 1) == 0) q.uMode = 1;
    return q;
}

PeerQv2Options withCaps(uint32_t uCaps, bool bVerify, std::vector<PeerQop> aQops) {
    PeerQv2Options o;
    o.uCapabilities = uCaps;
    o.bVerifyDHKey = bVerify;
    o.aQops = std::move(aQops);
    // The version of the peer's reply must follow capability bit 0, 3 with it and 1 without, so
    // every caller gets a matching pair from here.
    o.uReplyVersion = (uCaps & 1) ? 3 : 1;
    return o;
}

PeerQv2Options withCaps(uint32_t uCaps, bool bVerify) {
    return withCaps(uCaps, bVerify, {defaultQop(uCaps)});
}

// The cast is unchecked, so it holds only after the facade has created a QV2 context.
qv2SecContext& contextOf(Qv2Pair& p) { return static_cast<qv2SecContext&>(*p.facade().secContext); }

TEST(Qv2Exchange, CapabilitiesAndVerification) {
    struct Case {
        uint32_t uCaps;
        bool bVerify;
        uint8_t uToken2Version;
        uint32_t uFlags;  // service flags once established
        uint64_t uSeq;    // both counters after the agreement
    };
    // Each capability set runs with and without key verification, which must change nothing in the
    // results listed here. Bit 0 decides them: with it the second token has version 3 and both
    // counters stand at 1; without it the version is 1, the counters are 0, and the service flags
    // lack 0x0C, the GSS-API bits for replay (4) and sequence (8).
    const Case cases[] = {
        {0x15, false, 3, 0x1BC, 1}, {0x15, true, 3, 0x1BC, 1},  {0x14, false, 1, 0x1B0, 0},
        {0x14, true, 1, 0x1B0, 0},  {0x05, false, 3, 0x1BC, 1}, {0x05, true, 3, 0x1BC, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Sprintf("caps 0x%x verify %v", c.uCaps, c.bVerify));
        Qv2Pair p(withCaps(c.uCaps, c.bVerify));
        QvgssStatus st = p.establish();
        ASSERT_EQ(st.Major, 0u) << st.Err.text();
        EXPECT_EQ(st.Minor, QV2_S_COMPLETE);
        EXPECT_TRUE(p.peer.established());
        // Token 1 starts 01 01 01 00, length 64 + suites, capabilities 0x15.
        const Bytes suites = composeCipherSuites();
        const Bytes& t1 = p.tokens[0];
        const Bytes want1 = {0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, uint8_t(64 + suites.size()),
                             0x00, 0x00, 0x00, 0x15, 0x00, 0x00, 0x00, 0x00,
                             0x14, 0x00, 0x00, 0x00};
        // The first 20 bytes are compared below, so a shorter token has to stop the test here.
        ASSERT_GE(t1.size(), want1.size());
        EXPECT_EQ(Bytes(t1.begin(), t1.begin() + 20), want1);
        EXPECT_EQ(p.peer.clientCapabilities(), 0x15u);
        EXPECT_EQ(p.peer.clientCipherSuites(), suites);
        EXPECT_EQ(p.peer.clientTrailer(), testpeer::peerQv2Trailer());
        // Token 2: version by the server's bit 0, type 1, sub-type 2, the key length.
        const Bytes& t2 = p.tokens[1];
        ASSERT_GT(t2.size(), 16u);
        EXPECT_EQ(t2[0], c.uToken2Version);
        EXPECT_EQ(Bytes(t2.begin() + 1, t2.begin() + 4), (Bytes{1, 2, 0}));
        // Bytes 4 to 7 hold the length big-endian and count everything after the 16-byte header.
        // Each byte is widened before its shift, so a high first byte cannot overflow an int.
        EXPECT_EQ(size_t(t2[4]) << 24 | size_t(t2[5]) << 16 | size_t(t2[6]) << 8 | t2[7],
                  t2.size() - 16);
        // Verification takes one more client call, which checks the server's answer and has
        // nothing to send, so its output is recorded as empty.
        EXPECT_EQ(p.tokens.size(), c.bVerify ? 3u : 2u);
        if (c.bVerify) {
            EXPECT_TRUE(p.tokens[2].empty());
        }
        EXPECT_EQ(p.facade().actualServices, c.uFlags);
        // All bits set is the GSS-API value for a context without an expiry time.
        EXPECT_EQ(p.facade().actualCtxTime, 0xFFFFFFFFu);
        qv2SecContext& ctx = contextOf(p);
        EXPECT_TRUE(ctx.gsspIsEstablished());
        EXPECT_EQ(ctx.peerCapabilities, c.uCaps);
        EXPECT_EQ(ctx.cI.mySeqNum, c.uSeq);
        EXPECT_EQ(ctx.cI.peerSeqNum, c.uSeq);
        // Established: another call completes with no token.
        Bytes out{1};
        EXPECT_EQ(p.sso->GssCall({}, out).Major, 0u);
        EXPECT_TRUE(out.empty());
        std::string sMech;
        EXPECT_EQ(p.sso->GssGetActualMechName(sMech).Major, 0u);
        EXPECT_EQ(sMech, "QV2");
        EXPECT_FALSE(p.sso->GssGenCredFromLogon());
    }
}

// Every mode, key size and digest the client offers (CFB apart, which the
// cipher layer refuses), both directions, with and without confidentiality.
TEST(Qv2Exchange, WrapRoundTripsInEveryMode) {
    // Six modes, three key sizes and three digests give 54 entries, with the digest changing
    // fastest.
    std::vector<PeerQop> aQops;
    for (uint8_t uMode : {1, 4, 5, 7, 8, 9}) {
        for (uint16_t uBits : {128, 192, 256}) {
            for (uint8_t uDigest : {4, 6, 7}) {
                PeerQop q;
                q.uMode = uMode;
                q.uKeyBits = uBits;
                q.uDigest = uDigest;
                aQops.push_back(q);
            }
        }
    }
    // The shared secret of a 2048-bit group keys at most 256 bytes of QOPs:
    // run the list in slices. Without capability bit 0 the client's header
    // has no room for a QOP number (the server reads QOP 0): one QOP a logon.
    for (uint32_t uCaps : {0x15u, 0x14u, 0x05u}) {
        // The slice size is a limit for each logon: 54 entries run as seven slices of 7 and one of
        // 5 with capability bit 0, and one at a time without it.
        const size_t nSlice = (uCaps & 1) ? 7 : 1;
        for (size_t nStart = 0; nStart < aQops.size(); nStart += nSlice) {
            std::vector<PeerQop> slice(
                aQops.begin() + long(nStart),
                aQops.begin() + long(std::min(aQops.size(), nStart + nSlice)));
            // The old form sends no GCM tag: such QOPs cannot serve it.
            if (uCaps == 0x05) {
                std::erase_if(slice, [](const PeerQop& q) { return q.uMode >= 5 && q.uMode != 7; });
            }
            // Without a unique IV per message only CBC is offered.
            if ((uCaps & 1) == 0) {
                std::erase_if(slice, [](const PeerQop& q) { return q.uMode != 1; });
            }
            // The filters above can remove a whole slice. With 0x14 only the nine CBC entries of
            // the 54 are left, and a logon without any QOP would fail.
            if (slice.empty()) continue;
            Qv2Pair p(withCaps(uCaps, false, slice));
            QvgssStatus st = p.establish();
            ASSERT_EQ(st.Major, 0u) << st.Err.text();
            // QOP numbers start again at 0 in each logon, so this is the index in the filtered
            // slice and not in the full list.
            for (uint32_t uQop = 0; uQop < slice.size(); ++uQop) {
                for (int64_t nConf : {0, 1}) {
                    SCOPED_TRACE(Sprintf("caps 0x%x mode %d bits %d digest %d conf %d", uCaps,
                                         slice[uQop].uMode, slice[uQop].uKeyBits,
                                         slice[uQop].uDigest, nConf));
                    // Length and content change with the QOP number, so a mix-up between messages
                    // would show. The lengths run from 37 to 67 and none is a multiple of 16.
                    Bytes msg(37 + uQop * 5, uint8_t(0x40 + uQop));
                    Bytes token;
                    // Starts outside the valid values, so the comparison below proves that the
                    // call wrote the state.
                    int64_t nConfState = -1;
                    st = p.sso->GssWrap(nConf, uQop, msg, nConfState, token);
                    ASSERT_EQ(st.Major, 0u) << st.Err.text();
                    EXPECT_EQ(st.Minor, QV2_S_COMPLETE);
                    EXPECT_EQ(nConfState, nConf);
                    Bytes back;
                    bool bConf = false;
                    uint32_t uGotQop = 99;
                    ASSERT_EQ(p.peer.unwrap(token, back, &bConf, &uGotQop), "");
                    EXPECT_EQ(back, msg);
                    EXPECT_EQ(bConf, nConf == 1);
                    EXPECT_EQ(uGotQop, uQop);
                    // Only a confidential token must not contain the message; one with integrity
                    // alone may carry it in the clear.
                    if (nConf == 1) {
                        EXPECT_EQ(std::search(token.begin(), token.end(), msg.begin(), msg.end()),
                                  token.end());
                    }

                    // The same message now travels back, so the keys of the other direction and
                    // the client's reading of the QOP number are covered too.
                    Bytes reply;
                    ASSERT_EQ(p.peer.wrap(nConf == 1, uint8_t(uQop), msg, reply), "");
                    Bytes opened;
                    uint32_t uQopState = 99;
                    st = p.sso->GssUnwrap(reply, nConfState, uQopState, opened);
                    ASSERT_EQ(st.Major, 0u) << st.Err.text();
                    EXPECT_EQ(opened, msg);
                    EXPECT_EQ(nConfState, nConf);
                    EXPECT_EQ(uQopState, uQop);
                }
            }
        }
    }
}

TEST(Qv2Exchange, SequenceNumbersTravelInVersion3Headers) {
    Qv2Pair p(withCaps(0x15, false));
    ASSERT_EQ(p.establish().Major, 0u);
    // The counter stands at 1 after the agreement, so the first message carries 1 and the second
    // 2.
    for (uint64_t uSeq : {1u, 2u}) {
        Bytes token;
        int64_t nConf = 0;
        ASSERT_EQ(p.sso->GssWrap(1, 0, Bytes{1, 2, 3}, nConf, token).Major, 0u);
        // The header element inside the container: E1 12 C0 01 03 C1 01 07 C2 01 04 C3 01 00 C4 ..
        // C5 01 seq.
        const Bytes head = {0xE1, 0x12, 0xC0, 0x01, 0x03, 0xC1, 0x01, 0x07,
                            0xC2, 0x01, 0x04, 0xC3, 0x01, 0x00, 0xC4, 0x01};
        auto it = std::search(token.begin(), token.end(), head.begin(), head.end());
        ASSERT_NE(it, token.end());
        const Bytes tail = {0xC5, 0x01, uint8_t(uSeq)};
        // The pattern stops after the length byte of C4. The extra 1 steps over the value of C4,
        // which is not fixed here, to reach C5 and the sequence number.
        EXPECT_TRUE(std::equal(tail.begin(), tail.end(), it + long(head.size()) + 1));
        Bytes back;
        EXPECT_EQ(p.peer.unwrap(token, back), "");
    }
}

TEST(Qv2Exchange, WrapBeforeKeysFailsNotReady) {
    Qv2Pair p(withCaps(0x15, false));
    p.prepare();
    Bytes out, token;
    // Major status 1 says that the first token is out and the server's reply still missing, so no
    // keys exist when the wrap below is tried.
    ASSERT_EQ(p.sso->GssCall({}, out).Major, 1u);
    int64_t nConf = 0;
    QvgssStatus st = p.sso->GssWrap(1, 0, Bytes{1}, nConf, token);
    EXPECT_EQ(st.Major, GSS_S_FAILURE);
    EXPECT_EQ(st.Minor, QV2_ERR_CONTEXT_NOT_READY);
    EXPECT_TRUE(st.Err.isError());
}

TEST(Qv2Exchange, QopOutOfRangeLeavesSequenceAlone) {
    Qv2Pair p(withCaps(0x15, false));
    ASSERT_EQ(p.establish().Major, 0u);
    Bytes token;
    int64_t nConf = 0;
    // The server offers one QOP, so 0 is the only valid number and 1 is already out of range.
    QvgssStatus st = p.sso->GssWrap(1, 1, Bytes{1}, nConf, token);
    EXPECT_EQ(st.Major, GSS_S_BAD_QOP);
    EXPECT_EQ(st.Minor, QV2_ERR_INVALID_INPUT);
    // The counter must still hold its value from the agreement. A number used up by a refused wrap
    // would look to the peer like a lost message.
    EXPECT_EQ(contextOf(p).cI.mySeqNum, 1u);
}

// Tokens from the server that the client must refuse, and the sequence grades.
TEST(Qv2Exchange, TamperedTokensFail) {
    using testpeer::PeerWrapTamper;
    struct Case {
        const char* pszName;
        uint32_t uCaps;
        uint8_t uMode;
        bool bConf;
        // Two functions applied by the peer while it wraps, the first to the header and the second
        // to the MAC. An empty one changes nothing.
        PeerWrapTamper tamper;
        int nSeqShift;  // moves the peer's send counter before the wrap
        bool bReplay;   // send the previous token again
        uint32_t uMajor;
        uint32_t uMinor;
    };
    // Flips the lowest bit of byte 15, so the header it is given must have at least 16 bytes.
    auto flipSeq = [](Bytes& h) { h[15] ^= 0x01; };
    auto flipMac = [](Bytes& m) { m.back() ^= 0x01; };
    // The error depends on which check meets the change first. A changed header gives an invalid
    // token with confidentiality and a digest error with integrity alone, while the old form
    // (0x05) reports invalid input for both. A replayed, old or skipped number is not a failure of
    // this kind: it comes back as a grade in the major status with a complete minor status.
    const Case cases[] = {
        {"header copy, CBC",
         0x15,
         1,
         true,
         {flipSeq, {}},
         0,
         false,
         GSS_S_FAILURE,
         QV2_ERR_INVALID_TOKEN},
        {"header copy, CTR",
         0x15,
         7,
         true,
         {flipSeq, {}},
         0,
         false,
         GSS_S_FAILURE,
         QV2_ERR_INVALID_TOKEN},
        {"header, integrity",
         0x15,
         1,
         false,
         {flipSeq, {}},
         0,
         false,
         GSS_S_FAILURE,
         ALG_ERR_SHA_INVALID_DIGEST},
        {"MAC, CBC",
         0x15,
         1,
         true,
         {{}, flipMac},
         0,
         false,
         GSS_S_FAILURE,
         ALG_ERR_SHA_INVALID_DIGEST},
        {"MAC, integrity",
         0x14,
         1,
         false,
         {{}, flipMac},
         0,
         false,
         GSS_S_FAILURE,
         ALG_ERR_SHA_INVALID_DIGEST},
        {"header, old form",
         0x05,
         1,
         true,
         {flipSeq, {}},
         0,
         false,
         GSS_S_FAILURE,
         QV2_ERR_INVALID_INPUT},
        {"header, old form integrity",
         0x05,
         1,
         false,
         {flipSeq, {}},
         0,
         false,
         GSS_S_FAILURE,
         QV2_ERR_INVALID_INPUT},
        {"replayed", 0x15, 8, true, {}, 0, true, GSS_S_DUPLICATE_TOKEN, QV2_S_COMPLETE},
        {"old", 0x15, 8, true, {}, -2, false, GSS_S_OLD_TOKEN | GSS_S_UNSEQ_TOKEN, QV2_S_COMPLETE},
        {"gap", 0x15, 8, true, {}, 2, false, GSS_S_GAP_TOKEN, QV2_S_COMPLETE},
        {"old form replayed", 0x05, 1, true, {}, 0, true, GSS_S_DUPLICATE_TOKEN, QV2_S_COMPLETE},
        // Without capability bit 0 the server's version-3 headers still carry
        // numbers, and they are graded.
        {"replayed, no unique IV",
         0x14,
         1,
         true,
         {},
         0,
         true,
         GSS_S_DUPLICATE_TOKEN,
         QV2_S_COMPLETE},
        {"old, no unique IV",
         0x14,
         1,
         false,
         {},
         -2,
         false,
         GSS_S_OLD_TOKEN | GSS_S_UNSEQ_TOKEN,
         QV2_S_COMPLETE},
        {"gap, no unique IV", 0x14, 1, true, {}, 2, false, GSS_S_GAP_TOKEN, QV2_S_COMPLETE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        PeerQop q;
        q.uMode = c.uMode;
        // The server offers a single QOP with the mode of the row, which is why all wraps below
        // use number 0.
        Qv2Pair p(withCaps(c.uCaps, false, {q}));
        ASSERT_EQ(p.establish().Major, 0u);
        const Bytes msg = {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l',
                           'd', '!', '0', '1', '2', '3', '4', '5', '6', '7'};
        Bytes good, opened;
        int64_t nConf = 0;
        uint32_t uQop = 0;
        // Two good tokens first, so that an old number lies below the previous one.
        for (int n = 0; n < 2; ++n) {
            ASSERT_EQ(p.peer.wrap(c.bConf, 0, msg, good), "");
            ASSERT_EQ(p.sso->GssUnwrap(good, nConf, uQop, opened).Major, 0u);
        }
        Bytes bad;
        if (c.bReplay) {
            // The peer is left out, so the client receives the very same bytes, with the same
            // number, a second time.
            bad = good;
        } else {
            // The shift is converted to an unsigned value, and the wrap-around of the addition
            // makes -2 step back by two. If the good tokens were numbers 1 and 2, the next would
            // be 3: shifted by -2 it is 1, which is old, and by 2 it is 5, which leaves a gap.
            p.peer.sendSequence() += uint64_t(int64_t(c.nSeqShift));
            ASSERT_EQ(p.peer.wrap(c.bConf, 0, msg, bad, c.tamper), "");
        }
        QvgssStatus st = p.sso->GssUnwrap(bad, nConf, uQop, opened);
        EXPECT_EQ(st.Major, c.uMajor) << st.Err.text();
        EXPECT_EQ(st.Minor, c.uMinor) << st.Err.text();
        // Graded tokens carry an error object as well, so callers have to look at the major status
        // to tell a grade from a failure.
        EXPECT_TRUE(st.Err.isError());
        // GSS-API keeps supplementary information in the low 16 bits and real errors above them,
        // so a smaller value means that the token was opened.
        if (st.Major < 0x10000) {
            EXPECT_EQ(opened, msg);  // graded: the message comes along
        }
    }
}

TEST(Qv2Exchange, BrokenRepliesFail) {
    struct Case {
        PeerQv2Break brk;
        bool bVerify;
        uint32_t uMinor;
        const char* pszLine;
    };
    // The rows follow the order in which the client reads the reply: header, P, G and public key,
    // QOP list, algorithm set-up, shared secret. The last two need verification switched on,
    // because only then does the server send the reply that they spoil.
    const Case cases[] = {
        {PeerQv2Break::ReplyVersion2, false, QV2_ERR_INVALID_ARGUMENT,
         "Unable to retrieve header!"},
        {PeerQv2Break::ReplyMsgType1, false, QV2_ERR_INVALID_ARGUMENT,
         "Unable to retrieve header!"},
        {PeerQv2Break::ReplyMsgLength63, false, QV2_ERR_INVALID_ARGUMENT,
         "Unable to retrieve header!"},
        {PeerQv2Break::TruncateInG, false, QV2_ERR_INVALID_ARGUMENT,
         "Unable to retrieve P, G, and Server public key!"},
        {PeerQv2Break::TruncateInQops, false, QV2_ERR_INVALID_ARGUMENT, "Unable to retrieve QOPs!"},
        {PeerQv2Break::UndecodableQops, false, QVGSS_ERR_ERROR_DECODING_QOP_PARCEL,
         "Unable to convert QOPs from ASN.1!"},
        {PeerQv2Break::NoQops, false, QV2_ERR_INVALID_NO_QOPS, "qvatIntSetAlgCtx failed!"},
        {PeerQv2Break::PublicKeyOne, false, ALG_ERR_DH_INVALID_KEY,
         "Unable to compute shared secret key!"},
        {PeerQv2Break::VerifyMismatch, true, QV2_ERR_INT_FAILURE, nullptr},
        {PeerQv2Break::EmptyVerifyReply, true, 0, "verify key Bad input data!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.brk));
        PeerQv2Options o = withCaps(0x15, c.bVerify);
        // Everything else stays valid with 0x15 and the default QOP, so the failure can come only
        // from this one change.
        o.breakReply = c.brk;
        Qv2Pair p(o, true);
        QvgssStatus st = p.establish();
        EXPECT_EQ(st.Major, GSS_S_FAILURE);
        EXPECT_EQ(st.Minor, c.uMinor) << st.Err.text();
        EXPECT_TRUE(st.Err.isError());
        // The row for the verification mismatch names no log line, and find must not be given a
        // null pointer.
        if (c.pszLine) {
            EXPECT_NE(p.log.all().find(c.pszLine), std::string::npos) << p.log.all();
        }
        EXPECT_FALSE(contextOf(p).gsspIsEstablished());
    }
}

TEST(Qv2Exchange, ServerWithoutEnhancedQopFails) {
    // All three values lack bit 4, which the accepted sets 0x15, 0x14 and 0x05 share. The other
    // bits vary to show that they make no difference.
    for (uint32_t uCaps : {0x11u, 0x10u, 0x00u}) {
        Qv2Pair p(withCaps(uCaps, false), true);
        QvgssStatus st = p.establish();
        EXPECT_EQ(st.Major, GSS_S_FAILURE);
        EXPECT_EQ(st.Minor, QV2_ERR_INVALID_ARGUMENT);
        EXPECT_NE(p.log.all().find("legacy Qops are not supported!"), std::string::npos);
    }
}

TEST(Qv2Exchange, OldFormRefusesGcmQops) {
    for (uint8_t uMode : {5, 8, 9}) {
        PeerQop q;
        q.uMode = uMode;
        Qv2Pair p(withCaps(0x05, false, {q}), true);
        // The logon itself succeeds with these modes; the refusal comes only when a message is to
        // be encrypted.
        ASSERT_EQ(p.establish().Major, 0u);
        Bytes token;
        int64_t nConf = 0;
        QvgssStatus st = p.sso->GssWrap(1, 0, Bytes{1, 2, 3}, nConf, token);
        EXPECT_EQ(st.Major, GSS_S_FAILURE);
        EXPECT_EQ(st.Minor, QV2_ERR_INVALID_INPUT);
        // The refused wrap must leave no partial token that a caller could send by mistake.
        EXPECT_TRUE(token.empty());
        EXPECT_NE(p.log.all().find("cannot serve the old form"), std::string::npos);
        // Integrity only needs no cipher: it works.
        ASSERT_EQ(p.sso->GssWrap(0, 0, Bytes{1, 2, 3}, nConf, token).Major, 0u);
        Bytes back;
        EXPECT_EQ(p.peer.unwrap(token, back), "");
    }
}

// A selected block mode that this client does not run, or one that needs a
// unique IV from a server without that capability, ends the logon at key
// set-up with an error naming it; the client's offer stays as it was.
TEST(Qv2Exchange, UnsafeOrUnusableModesFailAtKeySetUp) {
    struct Case {
        uint32_t uCaps;
        uint8_t uMode;
        const char* pszText;
    };
    // The unused modes are refused even with all capabilities. The row with 0x14 and mode 3
    // expects the same text, so that check comes before the one for the unique IV.
    const Case cases[] = {
        {0x15, 3, "block mode 3 (ECB) for QOP 0, which this client does not use"},
        {0x15, 0, "block mode 0 (none) for QOP 0, which this client does not use"},
        {0x15, 2, "block mode 2 (CFB) for QOP 0, which this client does not use"},
        {0x15, 6, "block mode 6 (CCM) for QOP 0, which this client does not use"},
        {0x15, 10, "block mode 10 (unknown) for QOP 0, which this client does not use"},
        {0x15, 255, "block mode 255 (unknown) for QOP 0, which this client does not use"},
        {0x14, 3, "block mode 3 (ECB) for QOP 0, which this client does not use"},
        {0x14, 4, "block mode OFB for QOP 0 but lacks the unique-IV capability"},
        {0x14, 5, "block mode GCM for QOP 0 but lacks the unique-IV capability"},
        {0x14, 7, "block mode CTR for QOP 0 but lacks the unique-IV capability"},
        {0x14, 8, "block mode AEADGCM for QOP 0 but lacks the unique-IV capability"},
        {0x14, 9, "block mode GCM96 for QOP 0 but lacks the unique-IV capability"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Sprintf("caps 0x%x mode %d", c.uCaps, c.uMode));
        PeerQop q;
        q.uMode = c.uMode;
        Qv2Pair p(withCaps(c.uCaps, false, {q}), true);
        QvgssStatus st = p.establish();
        EXPECT_EQ(st.Major, GSS_S_FAILURE);
        EXPECT_EQ(st.Minor, QV2_ERR_INVALID_INPUT);
        EXPECT_NE(st.Err.text().find(c.pszText), std::string::npos) << st.Err.text();
        EXPECT_FALSE(contextOf(p).gsspIsEstablished());
        // The logon stops while the keys are being set up, so protection must not be marked as
        // ready, or a later wrap could run with the refused mode.
        EXPECT_FALSE(contextOf(p).cI.protReady);
        // The offer is the fixed one whatever the server then selects.
        ASSERT_FALSE(p.tokens.empty());
        const Bytes suites = composeCipherSuites();
        // Fixes the size of the offer: adding or removing a suite has to change this number too.
        // The whole list must then appear unbroken in the first token.
        ASSERT_EQ(suites.size(), 70u);
        EXPECT_NE(std::search(p.tokens[0].begin(), p.tokens[0].end(), suites.begin(), suites.end()),
                  p.tokens[0].end());
    }
    // CBC stays usable without the capability, and the modes that need a
    // unique IV with it.
    for (auto [uCaps, uMode] : {std::pair<uint32_t, uint8_t>{0x14, 1},
                                {0x15, 1},
                                {0x15, 4},
                                {0x15, 5},
                                {0x15, 7},
                                {0x15, 8},
                                {0x15, 9}}) {
        // The accepted pairs use the same set-up as the refused ones, so the difference lies only
        // in the mode and the capabilities.
        PeerQop q;
        q.uMode = uMode;
        Qv2Pair p(withCaps(uCaps, false, {q}));
        EXPECT_EQ(p.establish().Major, 0u) << uCaps << " " << int(uMode);
    }
}

TEST(Qv2Exchange, EmptyReplyFailsBadInput) {
    Qv2Pair p(withCaps(0x15, false));
    p.prepare();
    Bytes out;
    ASSERT_EQ(p.sso->GssCall({}, out).Major, 1u);
    // The second call should bring the server's reply but gets no bytes. It fails and leaves the
    // state waiting for that reply, as the last check shows.
    QvgssStatus st = p.sso->GssCall({}, out);
    EXPECT_EQ(st.Major, GSS_S_FAILURE);
    EXPECT_EQ(st.Minor, QV2_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(contextOf(p).completionStatus, QV2_CTX_SEND_KEYS);
}

// The whole logon and a wrapped exchange at the full log mask: the password
// and the keys stay out of every line.
TEST(Qv2Exchange, FullMaskLogHasNoSecrets) {
    // Verification is on, so the lines of the key check are logged and searched as well.
    Qv2Pair p(withCaps(0x15, true), true);
    p.prepare("\"alice\"", "pass/word@123");
    // The peer writes its reply into this buffer, which is then the input of the next client call.
    // It is empty at first, as the opening call expects no token.
    Bytes in;
    for (int n = 0; n < 3; ++n) {
        Bytes out;
        QvgssStatus st = p.sso->GssCall(in, out);
        // 0 means complete and 1 means continue, so anything larger is an error or a grade.
        ASSERT_LE(st.Major, 1u) << st.Err.text();
        // The last client call has nothing to send, and the peer must not be handed an empty
        // token.
        if (!out.empty()) {
            ASSERT_EQ(p.peer.accept(out, in), "");
        }
        if (st.Major == 0) break;
    }
    ASSERT_TRUE(p.peer.established());
    ASSERT_EQ(p.sso->GssSetUserMechInfo("QV2", "user=bob password=LogonSecret9").Major, 0u);
    Bytes token;
    int64_t nConf = 0;
    // Text with the user and password is wrapped as an ordinary message, so a log line that dumped
    // the plain input of a wrap would give it away.
    const std::string sCred = "\"alice\",\"pass/word@123\"";
    ASSERT_EQ(p.sso->GssWrap(1, 0, Bytes(sCred.begin(), sCred.end()), nConf, token).Major, 0u);
    const std::string sLog = p.log.all();
    // These lines must be there, which proves that the log was recorded and that the searches
    // below do not pass on an empty text.
    EXPECT_NE(sLog.find("> enter GssInit norvexssoSecurity:0x"), std::string::npos);
    EXPECT_NE(sLog.find("Initial token with trailer:"), std::string::npos);
    EXPECT_NE(sLog.find("GssInit: direct sign-on spn = [***]"), std::string::npos) << sLog;
    // The last entry is "pass" as a hex dump would print it. Since "pass" is searched for on its
    // own, any log line with the lower-case word "password" would fail here too.
    for (const char* psz : {"pass", "word@123", "LogonSecret9", "70 61 73 73"}) {
        EXPECT_EQ(sLog.find(psz), std::string::npos) << psz;
    }
}

}  // namespace
}  // namespace norvex
