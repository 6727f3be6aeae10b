// SHA digest and HMAC objects.
#include <gtest/gtest.h>

#include "security/SecurityTestUtil.h"
#include "security/alg/AlgDigest.h"

namespace norvex {
namespace {

using testing::CapturingLogger;
using testing::fromHex;
using testing::toHex;

// Builds a QOP with AES as the cipher, so that the tests vary just the digest and the key size,
// which is in bits. digestCtx is not set here; newDigest must run on the result before digestCtx
// is used.
algQOP digestQop(uint64_t uDigest, uint64_t uKeySize) {
    algQOP q;
    q.version = 1;
    q.cipher = QVGSS_ALG_NAME_AES;
    q.digest = uDigest;
    q.keySize = uKeySize;
    return q;
}

// After the kind and the digest number, a DIGEST row holds the message and its digest in hex; the
// other kind holds the key size in bits, the key, the message and the MAC. Results are compared
// with the fixture first and then fed back to the verifying call.
TEST(DigestKnownAnswers, DigestsAndHmacs) {
    const auto rows = testing::readFixture("digest_vectors.txt");
    // Without this count an empty or shortened fixture would let the loop pass having checked
    // little or nothing.
    ASSERT_EQ(rows.size(), 21u);
    CapturingLogger log(false);
    for (const auto& r : rows) {
        const uint64_t uDigest = std::stoul(r[1]);
        if (r[0] == "DIGEST") {
            algQOP q = digestQop(uDigest, 128);
            ASSERT_EQ(newDigest(&q).Major, ALG_SUCCESS);
            std::vector<uint8_t> d;
            ASSERT_EQ(q.digestCtx->generateDigest(log, fromHex(r[2]), d).Major, ALG_SUCCESS);
            EXPECT_EQ(toHex(d), r[3]);
            EXPECT_EQ(q.digestCtx->verifyDigest(log, fromHex(r[2]), d).Major, ALG_SUCCESS);
            uint32_t uLen = 0;
            ASSERT_EQ(q.digestCtx->getDigestLength(log, uLen).Major, ALG_SUCCESS);
            // toHex writes two digits for a byte, so a 32-byte digest has to match a 64-character
            // column.
            EXPECT_EQ(uLen * 2, r[3].size());
        } else {
            algQOP q = digestQop(uDigest, std::stoul(r[2]));
            ASSERT_EQ(newDigest(&q).Major, ALG_SUCCESS);
            uint32_t uKeyLen = 0;
            ASSERT_EQ(q.digestCtx->setKeyInDigestCtx(log, q, fromHex(r[3]), uKeyLen).Major,
                      ALG_SUCCESS);
            EXPECT_EQ(uKeyLen, std::stoul(r[2]) / 8);
            std::vector<uint8_t> mac;
            ASSERT_EQ(q.digestCtx->generateHMAC(log, fromHex(r[4]), mac).Major, ALG_SUCCESS);
            EXPECT_EQ(toHex(mac), r[5]);
            EXPECT_EQ(q.digestCtx->verifyHMAC(log, fromHex(r[4]), mac).Major, ALG_SUCCESS);
            // One flipped bit must be enough for a refusal. The second XOR below restores the
            // byte, so the shortened MAC that follows is wrong in its length alone.
            mac.back() ^= 1;
            EXPECT_EQ(q.digestCtx->verifyHMAC(log, fromHex(r[4]), mac).Minor,
                      ALG_ERR_SHA_INVALID_DIGEST);
            mac.back() ^= 1;
            mac.pop_back();  // a truncated MAC never verifies
            EXPECT_EQ(q.digestCtx->verifyHMAC(log, fromHex(r[4]), mac).Minor,
                      ALG_ERR_SHA_INVALID_DIGEST);
        }
    }
}

TEST(DigestObject, KeyRules) {
    CapturingLogger log(false);
    // Starts at 9 so that the 0 expected after the refusal is known to be written by the call.
    uint32_t uKeyLen = 9;
    algQOP q256 = digestQop(QVGSS_ALG_NAME_SHA256, 256);
    ASSERT_EQ(newDigest(&q256).Major, ALG_SUCCESS);
    // 16 bytes pass the minimum, which the 15-byte keys below miss, but a key size of 256 needs
    // 32, so the error is a different one.
    EXPECT_EQ(
        q256.digestCtx->setKeyInDigestCtx(log, q256, std::vector<uint8_t>(16, 1), uKeyLen).Minor,
        ALG_ERR_DIGEST_INSUFFCIENT_KEY);
    EXPECT_EQ(uKeyLen, 0u);
    // The size 100 is itself invalid, yet a 15-byte key still gets the minimum-length error, so
    // that check comes before the one on the key size.
    for (uint64_t uKeySize : {128u, 192u, 256u, 100u}) {
        algQOP q = digestQop(QVGSS_ALG_NAME_SHA1, uKeySize);
        ASSERT_EQ(newDigest(&q).Major, ALG_SUCCESS);
        EXPECT_EQ(
            q.digestCtx->setKeyInDigestCtx(log, q, std::vector<uint8_t>(15, 1), uKeyLen).Minor,
            ALG_ERR_DIGEST_INSUFFCIENT_MIN_KEY);
    }
    // newDigest takes the odd key size without complaint. It is refused when a key is set, and 40
    // bytes are plenty, so the size itself is the cause.
    algQOP qBad = digestQop(QVGSS_ALG_NAME_SHA1, 100);
    ASSERT_EQ(newDigest(&qBad).Major, ALG_SUCCESS);
    EXPECT_EQ(
        qBad.digestCtx->setKeyInDigestCtx(log, qBad, std::vector<uint8_t>(40, 1), uKeyLen).Minor,
        ALG_ERR_DIGEST_INVALID_KEY_LENGTH);

    // A 40-byte key with key size 128 keys HMAC with its first 16 bytes; the
    // HMAC key follows the AES key size, not the hash.
    std::vector<uint8_t> key(40);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
    algQOP q128 = digestQop(QVGSS_ALG_NAME_SHA256, 128);
    // Copied before newDigest has run, so that the two QOPs get a context and a key of their own.
    algQOP q128b = q128;
    ASSERT_EQ(newDigest(&q128).Major, ALG_SUCCESS);
    ASSERT_EQ(newDigest(&q128b).Major, ALG_SUCCESS);
    ASSERT_EQ(q128.digestCtx->setKeyInDigestCtx(log, q128, key, uKeyLen).Major, ALG_SUCCESS);
    EXPECT_EQ(uKeyLen, 16u);
    ASSERT_EQ(
        q128b.digestCtx->setKeyInDigestCtx(log, q128b, std::span(key).first(16), uKeyLen).Major,
        ALG_SUCCESS);
    std::vector<uint8_t> a, b;
    ASSERT_EQ(q128.digestCtx->generateHMAC(log, fromHex("00"), a).Major, ALG_SUCCESS);
    ASSERT_EQ(q128b.digestCtx->generateHMAC(log, fromHex("00"), b).Major, ALG_SUCCESS);
    EXPECT_EQ(a, b);
    // A refused key does not spoil the context: q256 turned down 16 bytes above and now takes 32
    // of the 40.
    ASSERT_EQ(q256.digestCtx->setKeyInDigestCtx(log, q256, key, uKeyLen).Major, ALG_SUCCESS);
    EXPECT_EQ(uKeyLen, 32u);
}

TEST(DigestObject, OrderOfChecks) {
    CapturingLogger log(false);
    algQOP q = digestQop(QVGSS_ALG_NAME_SHA512, 128);
    ASSERT_EQ(newDigest(&q).Major, ALG_SUCCESS);
    std::vector<uint8_t> out;
    // Empty data is refused before the missing key is noticed...
    EXPECT_EQ(q.digestCtx->generateHMAC(log, {}, out).Minor, ALG_ERR_SHA_INVALID_PARAMETER);
    EXPECT_EQ(q.digestCtx->generateHMAC(log, fromHex("01"), out).Minor,
              ALG_ERR_DIGEST_KEY_NOT_INTIALIZED);
    // ...and in verifyHMAC the other way round.
    EXPECT_EQ(q.digestCtx->verifyHMAC(log, {}, {}).Minor, ALG_ERR_DIGEST_KEY_NOT_INTIALIZED);
    // Plain digests need no key.
    ASSERT_EQ(q.digestCtx->generateDigest(log, fromHex("616263"), out).Major, ALG_SUCCESS);
    EXPECT_EQ(out.size(), 64u);
    EXPECT_EQ(q.digestCtx->generateDigest(log, {}, out).Minor, ALG_ERR_SHA_INVALID_PARAMETER);
    EXPECT_EQ(q.digestCtx->verifyDigest(log, fromHex("01"), {}).Minor,
              ALG_ERR_SHA_INVALID_PARAMETER);
    // Counts on the refused generateDigest above having left the 64 bytes in out, since first(63)
    // needs at least 63.
    EXPECT_EQ(q.digestCtx->verifyDigest(log, fromHex("616263"), std::span(out).first(63)).Minor,
              ALG_ERR_SHA_INVALID_DIGEST);
}

TEST(DigestObject, ValidityAndHashCodes) {
    CapturingLogger log;
    EXPECT_EQ(newDigest(nullptr).Minor, ALG_ERR_AES_INVALID_PARAMETER);
    for (uint64_t uDigest : {3u, 5u, 0u, 8u}) {
        // A good call comes first so that digestCtx is set; the refused second call must then
        // clear it rather than leave the old context usable.
        algQOP q = digestQop(QVGSS_ALG_NAME_SHA1, 128);
        ASSERT_EQ(newDigest(&q).Major, ALG_SUCCESS);
        q.digest = uDigest;
        const QvgssStatus st = newDigest(&q);
        EXPECT_EQ(st.Major, ALG_FAILURE);
        EXPECT_EQ(st.Minor, ALG_ERR_AES_INVALID_QOP);
        EXPECT_FALSE(q.digestCtx);
    }
    algSHACtx ctx(QVGSS_ALG_NAME_SHA1);
    EXPECT_EQ(ctx.version, SHA1_VERSION);
    ctx.version = 1;
    std::vector<uint8_t> out;
    const QvgssStatus st = ctx.generateDigest(log, fromHex("01"), out);
    EXPECT_EQ(st.Minor, ALG_ERR_SHA_CTX_NOT_VALID);
    // The error shows both status texts: its own and its cause's.
    EXPECT_EQ(std::count(st.Err.text().begin(), st.Err.text().end(), '\n') > 0, true);
    EXPECT_NE(st.Err.text().find("\nCaused by majorStatus=0"), std::string::npos) << st.Err.text();
    EXPECT_NE(log.all().find("DEBUG generateDigest: validateAlgSHACtx failed: "),
              std::string::npos);
    ctx.version = SHA256_VERSION;  // either tag is accepted
    // The version now passes, so the digest number is what gets refused, with the same minor from
    // generateDigest and getDigestLength.
    ctx.digest = 9;
    EXPECT_EQ(ctx.generateDigest(log, fromHex("01"), out).Minor, ALG_ERR_SHA_INVALID_DIGEST);
    uint32_t uLen = 5;
    EXPECT_EQ(ctx.getDigestLength(log, uLen).Minor, ALG_ERR_SHA_INVALID_DIGEST);
    EXPECT_EQ(uLen, 0u);
}

}  // namespace
}  // namespace norvex
