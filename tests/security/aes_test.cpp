// AES cipher objects: known answers from an independent tool, the Part's
// edge cases and the guarded inputs.
#include <gtest/gtest.h>

#include <map>

#include "security/SecurityTestUtil.h"
#include "security/alg/AlgCipher.h"

namespace norvex {
namespace {

using testing::CapturingLogger;
using testing::fromHex;
using testing::toHex;

// Drives the AES cipher objects from creation through keying to encryption and decryption, and
// checks both their output and the codes they fail with. Most tests get a ready object from
// keyedCipher, which runs newCipher and then aesInitializeCipher, and pass it small made-up
// inputs; the known answers come from a fixture file instead. Failures are mostly told apart by
// Minor, which names the check that refused the call. Output vectors are reused from call to call,
// so a size or content check speaks of the latest call that wrote them.
const std::map<std::string, uint64_t> MODES = {
    {"CBC", QVGSS_MODE_CBC},     {"ECB", QVGSS_MODE_ECB}, {"OFB", QVGSS_MODE_OFB},
    {"CTR", QVGSS_MODE_CTR},     {"GCM", QVGSS_MODE_GCM}, {"AEADGCM", QVGSS_MODE_AEADGCM},
    {"GCM96", QVGSS_MODE_GCM96},
};

// Passes key size and mode on unchecked, so tests can also ask for values that no cipher accepts,
// such as mode 10.
algQOP aesQop(uint64_t uKeySize, uint64_t uMode) {
    algQOP q;
    q.version = 1;
    q.cipher = QVGSS_ALG_NAME_AES;
    q.keySize = uKeySize;
    q.mode = uMode;
    return q;
}

// Keying must succeed even for modes that are refused later, since RefusedModes comes through here
// with 0 and 10: the mode is judged on use, not on keying. The checks are EXPECT because ASSERT
// would need a function returning void.
std::shared_ptr<algCipherFn> keyedCipher(CapturingLogger& log, uint64_t uKeySize, uint64_t uMode,
                                         const std::vector<uint8_t>& key) {
    algQOP q = aesQop(uKeySize, uMode);
    EXPECT_EQ(newCipher(&q).Major, ALG_SUCCESS);
    EXPECT_EQ(q.cipherCtx->aesInitializeCipher(log, q, key).Major, ALG_SUCCESS);
    return q.cipherCtx;
}

TEST(AesKnownAnswers, EveryModeAndKeySize) {
    const auto rows = testing::readFixture("aes_vectors.txt");
    // The exact count makes a shortened or badly read fixture fail instead of passing with fewer
    // rows.
    ASSERT_EQ(rows.size(), 80u);
    CapturingLogger log(false);
    for (const auto& r : rows) {
        ASSERT_EQ(r.size(), 7u);
        // at() throws on a mode name missing from MODES, so an unknown name in the fixture fails
        // the test.
        const uint64_t uMode = MODES.at(r[0]);
        const uint64_t uBits = std::stoul(r[1]);
        const std::vector<uint8_t> key = fromHex(r[2]), iv = fromHex(r[3]), pt = fromHex(r[4]);
        const std::string sWhat = r[0] + " " + r[1] + " " + r[4];
        auto c = keyedCipher(log, uBits, uMode, key);
        std::vector<uint8_t> enc, tag, dec;
        const QvgssStatus st = c->aesEncrypt(log, pt, iv, enc, tag);
        ASSERT_EQ(st.Major, ALG_SUCCESS) << sWhat << st.Err.text();
        EXPECT_EQ(toHex(enc), r[5]) << sWhat;
        // Fields are split at whitespace, so a row without a tag needs the "-" to keep its seven
        // fields.
        EXPECT_EQ(toHex(tag), r[6] == "-" ? "" : r[6]) << sWhat;
        uint64_t uLen = 0;
        ASSERT_EQ(c->aesReturnLength(log, pt.size(), uLen).Major, ALG_SUCCESS);
        // The predicted length covers padding but not the tag, which aesEncrypt returns in a
        // vector of its own.
        EXPECT_EQ(uLen, enc.size()) << sWhat;
        std::vector<uint8_t> in = enc;
        // aesDecrypt expects the tag right behind the ciphertext. For modes without one, tag is
        // empty and this adds nothing.
        in.insert(in.end(), tag.begin(), tag.end());
        ASSERT_EQ(c->aesDecrypt(log, in, iv, dec).Major, ALG_SUCCESS) << sWhat;
        EXPECT_EQ(toHex(dec), r[4]) << sWhat;
    }
}

TEST(AesCipher, LengthsOfThePaddedAndStreamModes) {
    CapturingLogger log(false);
    const std::vector<uint8_t> key(16, 7), iv(16, 9);
    std::vector<uint8_t> enc, tag;
    auto cbc = keyedCipher(log, 128, QVGSS_MODE_CBC, key);
    ASSERT_EQ(cbc->aesEncrypt(log, std::vector<uint8_t>(16, 1), iv, enc, tag).Major, ALG_SUCCESS);
    // Data that already fills its block gets a whole block of padding, so 16 bytes become 32.
    EXPECT_EQ(enc.size(), 32u);
    uint64_t u = 0;
    EXPECT_EQ(cbc->aesReturnLength(log, 16, u).Major, ALG_SUCCESS);
    EXPECT_EQ(u, 32u);
    EXPECT_EQ(cbc->aesReturnLength(log, 0, u).Major, ALG_SUCCESS);
    // By the same rule an empty text would take one block of padding. This holds for the length
    // query only; aesEncrypt refuses empty input, as GuardedInputs checks.
    EXPECT_EQ(u, 16u);
    auto ofb = keyedCipher(log, 128, QVGSS_MODE_OFB, key);
    ASSERT_EQ(ofb->aesEncrypt(log, std::vector<uint8_t>(5, 1), iv, enc, tag).Major, ALG_SUCCESS);
    // OFB output is padded here like a block mode, from 5 bytes to 16, while CTR below keeps the 5
    // bytes.
    EXPECT_EQ(enc.size(), 16u);
    auto ctr = keyedCipher(log, 128, QVGSS_MODE_CTR, key);
    ASSERT_EQ(ctr->aesEncrypt(log, std::vector<uint8_t>(5, 1), iv, enc, tag).Major, ALG_SUCCESS);
    EXPECT_EQ(enc.size(), 5u);
    EXPECT_TRUE(tag.empty());
}

TEST(AesCipher, EcbNeedsNoIvAndOtherModesDo) {
    CapturingLogger log(false);
    // The 20 source bytes are no multiple of 16, so the ECB round trip also shows that padding is
    // added and taken off again.
    const std::vector<uint8_t> key(16, 7), src(20, 3);
    std::vector<uint8_t> enc, tag, dec;
    auto ecb = keyedCipher(log, 128, QVGSS_MODE_ECB, key);
    ASSERT_EQ(ecb->aesEncrypt(log, src, {}, enc, tag).Major, ALG_SUCCESS);
    ASSERT_EQ(ecb->aesDecrypt(log, enc, {}, dec).Major, ALG_SUCCESS);
    EXPECT_EQ(dec, src);
    for (uint64_t uMode :
         {QVGSS_MODE_CBC, QVGSS_MODE_CFB, QVGSS_MODE_OFB, QVGSS_MODE_GCM, QVGSS_MODE_CCM,
          QVGSS_MODE_CTR, QVGSS_MODE_GCM96, uint64_t{0}, uint64_t{10}}) {
        auto c = keyedCipher(log, 128, uMode, key);
        // The missing IV is reported before the mode is looked at.
        EXPECT_EQ(c->aesEncrypt(log, src, {}, enc, tag).Minor, ALG_ERR_AES_INVALID_PARAMETER)
            << uMode;
        EXPECT_EQ(c->aesDecrypt(log, src, {}, dec).Minor, ALG_ERR_AES_INVALID_PARAMETER) << uMode;
    }
}

TEST(AesCipher, RefusedModes) {
    // This logger stays on because the test reads its lines at the end.
    CapturingLogger log;
    const std::vector<uint8_t> key(16, 7), iv(16, 1), src(16, 3);
    std::vector<uint8_t> enc, tag, dec;
    // Starts at 1 so that the first check for 0 proves that the failing aesReturnLength clears its
    // result.
    uint64_t u = 1;
    for (uint64_t uMode : {QVGSS_MODE_CFB, QVGSS_MODE_CCM, uint64_t{0}, uint64_t{10}}) {
        auto c = keyedCipher(log, 128, uMode, key);
        const QvgssStatus st = c->aesEncrypt(log, src, iv, enc, tag);
        EXPECT_EQ(st.Major, ALG_FAILURE);
        EXPECT_EQ(st.Minor, ALG_ERR_AES_ERROR_INVALID_MODE) << uMode;
        EXPECT_EQ(c->aesDecrypt(log, src, iv, dec).Minor, ALG_ERR_AES_ERROR_INVALID_MODE) << uMode;
        EXPECT_EQ(c->aesReturnLength(log, 5, u).Minor, ALG_ERR_AES_ERROR_INVALID_MODE) << uMode;
        EXPECT_EQ(u, 0u);
    }
    // The log holds the lines of all four modes together, so a search shows that a message was
    // written, but not by which mode, unless its text says so.
    const std::string s = log.all();
    EXPECT_NE(s.find("DEBUG CFB legacy mode is no longer supported"), std::string::npos);
    EXPECT_NE(s.find("DEBUG Not currently supported"), std::string::npos);
    EXPECT_NE(s.find("DEBUG aesEncrypt: QOP mode value (10) is out of bounds"), std::string::npos);
    EXPECT_NE(s.find("DEBUG Block mode not supported"), std::string::npos);
    EXPECT_NE(s.find("TRACE > enter algAESCtxAesEncrypt"), std::string::npos);
    EXPECT_NE(s.find("TRACE < leave algAESCtxAesDecrypt"), std::string::npos);
}

TEST(AesCipher, Gcm) {
    CapturingLogger log(false);
    const std::vector<uint8_t> key(32, 7), src(21, 3);
    std::vector<uint8_t> enc, tag, dec;
    auto gcm = keyedCipher(log, 256, QVGSS_MODE_GCM, key);
    ASSERT_EQ(gcm->aesEncrypt(log, src, std::vector<uint8_t>(16, 2), enc, tag).Major, ALG_SUCCESS);
    EXPECT_EQ(enc.size(), src.size());
    EXPECT_EQ(tag.size(), 16u);
    // The context keeps its own copy of the latest tag besides the one it hands out.
    EXPECT_EQ(static_cast<algAESCtx&>(*gcm).auth_tag, tag);
    // Without its tag the ciphertext does not authenticate.
    const QvgssStatus st = gcm->aesDecrypt(log, enc, std::vector<uint8_t>(16, 2), dec);
    // The 21 bytes are longer than a tag, so the input gets past the length check and fails on the
    // digest instead.
    EXPECT_EQ(st.Minor, ALG_ERR_SHA_INVALID_DIGEST);
    std::vector<uint8_t> in = enc;
    in.insert(in.end(), tag.begin(), tag.end());
    // Flips one ciphertext bit and leaves the tag intact, so authentication must fail.
    in[0] ^= 1;
    EXPECT_EQ(gcm->aesDecrypt(log, in, std::vector<uint8_t>(16, 2), dec).Minor,
              ALG_ERR_SHA_INVALID_DIGEST);
    // Neither failed decryption may hand out text that did not authenticate.
    EXPECT_TRUE(dec.empty());

    // GCM96 takes only a 96-bit IV, which is 12 bytes; the 16 bytes that plain GCM accepted above
    // are refused.
    auto gcm96 = keyedCipher(log, 256, QVGSS_MODE_GCM96, key);
    EXPECT_EQ(gcm96->aesEncrypt(log, src, std::vector<uint8_t>(16, 2), enc, tag).Minor,
              ALG_ERR_AES_INVALID_PARAMETER);
    EXPECT_EQ(gcm96->aesDecrypt(log, src, std::vector<uint8_t>(16, 2), dec).Minor,
              ALG_ERR_AES_INVALID_PARAMETER);
    EXPECT_EQ(gcm96->aesEncrypt(log, src, std::vector<uint8_t>(12, 2), enc, tag).Major,
              ALG_SUCCESS);
}

// Inputs that would otherwise read or cut past the data.
TEST(AesCipher, GuardedInputs) {
    CapturingLogger log(false);
    const std::vector<uint8_t> key(16, 7), src(16, 3);
    std::vector<uint8_t> enc, tag, dec;
    for (uint64_t uMode : {QVGSS_MODE_CBC, QVGSS_MODE_OFB, QVGSS_MODE_CTR}) {
        auto c = keyedCipher(log, 128, uMode, key);
        // The IV must be exactly one block: 15 and 17 sit on either side of 16, and 32 shows that
        // a longer multiple is refused too.
        for (size_t n : {1u, 8u, 15u, 17u, 32u}) {
            const std::vector<uint8_t> iv(n, 1);
            EXPECT_EQ(c->aesEncrypt(log, src, iv, enc, tag).Minor, ALG_ERR_AES_INVALID_PARAMETER)
                << uMode << n;
            // The input is two whole blocks, so its length cannot be the reason for the refusal.
            EXPECT_EQ(c->aesDecrypt(log, std::vector<uint8_t>(32, 1), iv, dec).Minor,
                      ALG_ERR_AES_INVALID_PARAMETER);
        }
    }
    // A pad byte larger than the decrypted data: encrypt a block ending in 0x30.
    const std::vector<uint8_t> iv(16, 1);
    // CTR adds no padding, so it serves to build a ciphertext that OFB decrypts to freely chosen
    // bytes, the pad byte included. This works for one block under the same key and IV, where both
    // modes XOR with the encrypted IV.
    auto ctr = keyedCipher(log, 128, QVGSS_MODE_CTR, key);
    std::vector<uint8_t> block(16, 0x30);
    ASSERT_EQ(ctr->aesEncrypt(log, block, iv, enc, tag).Major, ALG_SUCCESS);
    auto ofb = keyedCipher(log, 128, QVGSS_MODE_OFB, key);
    const QvgssStatus stPad =
        ofb->aesDecrypt(log, enc, iv, dec);  // OFB and CTR share the first key block
    // The last byte, 0x30, asks for 48 bytes to be removed where only 16 exist.
    EXPECT_EQ(stPad.Major, ALG_FAILURE);
    EXPECT_EQ(stPad.Minor, ALG_ERR_AES_DECRYPT_INVALID_PAD_BYTE);
    EXPECT_TRUE(dec.empty());
    // A pad byte of 0 removes nothing; one equal to the length empties the text.
    block.assign(16, 0);
    ASSERT_EQ(ctr->aesEncrypt(log, block, iv, enc, tag).Major, ALG_SUCCESS);
    ASSERT_EQ(ofb->aesDecrypt(log, enc, iv, dec).Major, ALG_SUCCESS);
    EXPECT_EQ(dec.size(), 16u);
    block.assign(16, 16);
    ASSERT_EQ(ctr->aesEncrypt(log, block, iv, enc, tag).Major, ALG_SUCCESS);
    // dec still holds 16 bytes from the decryption before, so finding it empty shows that this
    // call replaced them.
    ASSERT_EQ(ofb->aesDecrypt(log, enc, iv, dec).Major, ALG_SUCCESS);
    EXPECT_TRUE(dec.empty());
    // GCM input shorter than its tag.
    auto gcm = keyedCipher(log, 128, QVGSS_MODE_GCM, key);
    for (size_t n : {1u, 15u}) {
        EXPECT_EQ(gcm->aesDecrypt(log, std::vector<uint8_t>(n, 1), iv, dec).Minor,
                  ALG_ERR_AES_INVALID_DATA_LENGTH);
    }
    // Sixteen bytes are just enough for a tag with no ciphertext, so the length check passes and
    // the digest check refuses them.
    EXPECT_EQ(gcm->aesDecrypt(log, std::vector<uint8_t>(16, 1), iv, dec).Minor,
              ALG_ERR_SHA_INVALID_DIGEST);
    // Block modes refuse partial blocks.
    auto cbc = keyedCipher(log, 128, QVGSS_MODE_CBC, key);
    // 17 is one byte more than a block, and the 15 given to ECB below is one less.
    EXPECT_EQ(cbc->aesDecrypt(log, std::vector<uint8_t>(17, 1), iv, dec).Minor,
              ALG_ERR_AES_INVALID_DATA_LENGTH);
    auto ecb = keyedCipher(log, 128, QVGSS_MODE_ECB, key);
    EXPECT_EQ(ecb->aesDecrypt(log, std::vector<uint8_t>(15, 1), {}, dec).Minor,
              ALG_ERR_AES_INVALID_DATA_LENGTH);
    // Empty inputs.
    EXPECT_EQ(cbc->aesEncrypt(log, {}, iv, enc, tag).Minor, ALG_ERR_AES_INVALID_PARAMETER);
    EXPECT_EQ(cbc->aesDecrypt(log, {}, iv, dec).Minor, ALG_ERR_AES_INVALID_PARAMETER);
    // An object used before it has a key has no mode yet.
    algQOP q = aesQop(128, QVGSS_MODE_CBC);
    // newCipher does not take over the mode from q, although q names CBC; only aesInitializeCipher
    // sets it, hence the invalid mode below.
    ASSERT_EQ(newCipher(&q).Major, ALG_SUCCESS);
    EXPECT_EQ(q.cipherCtx->aesEncrypt(log, src, iv, enc, tag).Minor,
              ALG_ERR_AES_ERROR_INVALID_MODE);
}

TEST(AesCipher, InitializeFailures) {
    CapturingLogger log;
    algQOP q = aesQop(128, QVGSS_MODE_CBC);
    ASSERT_EQ(newCipher(&q).Major, ALG_SUCCESS);
    auto& ctx = static_cast<algAESCtx&>(*q.cipherCtx);
    const std::vector<uint8_t> key(40, 5);
    // Each case starts again from a copy of q, so exactly one field is wrong and the Minor code
    // can be tied to it.
    algQOP bad = q;
    bad.keySize = 100;
    EXPECT_EQ(ctx.aesInitializeCipher(log, bad, key).Minor, ALG_ERR_AES_INVALID_KEY_LENGTH);
    bad = q;
    bad.cipher = 1;
    EXPECT_EQ(ctx.aesInitializeCipher(log, bad, key).Minor, ALG_ERR_AES_INVALID_QOP);
    bad = q;
    bad.keySize = 256;
    // AES-256 needs 32 key bytes; 31 is the longest key that is still too short.
    EXPECT_EQ(ctx.aesInitializeCipher(log, bad, std::vector<uint8_t>(31, 1)).Minor,
              ALG_ERR_AES_INSUFFCIENT_KEY);
    // A 40-byte key keys AES-128 with its first 16 bytes.
    ASSERT_EQ(ctx.aesInitializeCipher(log, q, key).Major, ALG_SUCCESS);
    EXPECT_EQ(ctx.keylen, 16u);
    CapturingLogger quiet(false);
    // Keyed with just the 16 bytes that should count. Equal ciphertexts below show that the other
    // 24 bytes of the long key have no effect.
    auto same = keyedCipher(quiet, 128, QVGSS_MODE_CBC, std::vector<uint8_t>(16, 5));
    std::vector<uint8_t> a, b, tag;
    const std::vector<uint8_t> iv(16, 0);
    ASSERT_EQ(ctx.aesEncrypt(log, iv, iv, a, tag).Major, ALG_SUCCESS);
    ASSERT_EQ(same->aesEncrypt(log, iv, iv, b, tag).Major, ALG_SUCCESS);
    EXPECT_EQ(a, b);
    // The version marks a valid context, and any other value makes keying refuse it. This comes
    // last because ctx is unusable afterwards.
    ctx.version = 0;
    const QvgssStatus st = ctx.aesInitializeCipher(log, q, key);
    EXPECT_EQ(st.Minor, ALG_ERR_AES_CTX_NOT_VALID);
    EXPECT_NE(
        log.all().find(
            "DEBUG aesInitializeCipher: algAESCtx 0 version does not match expected 2022747085."),
        std::string::npos);
    // Compares only the beginning, up to " at ", so the test does not depend on what follows. The
    // decimal and hex forms are the same code: 0xE4000106 is 3825205510.
    EXPECT_TRUE(
        st.Err.text().starts_with("majorStatus=0 (0x0) [Successful]minorStatus=3825205510 "
                                  "(0xE4000106) ERROR: An invalid AES context was passed "
                                  "as an argument.\n at "))
        << st.Err.text();
}

TEST(AesCipher, NewCipher) {
    EXPECT_EQ(newCipher(nullptr).Minor, ALG_ERR_AES_INVALID_PARAMETER);
    algQOP q = aesQop(128, QVGSS_MODE_CBC);
    const QvgssStatus st = newCipher(&q);
    EXPECT_EQ(st.Major, ALG_SUCCESS);
    EXPECT_EQ(st.Minor, ALG_S_SUCCESS);
    ASSERT_TRUE(q.cipherCtx);
    q.cipher = 1;
    EXPECT_EQ(newCipher(&q).Minor, ALG_ERR_AES_INVALID_QOP);
    // A failed newCipher also drops the context that the successful call before it left in q.
    EXPECT_FALSE(q.cipherCtx);
}

TEST(AesCipher, Pkcs5Padding) {
    CapturingLogger log(false);
    std::vector<uint8_t> out;
    // Five bytes lack 11 to fill the block, so 11 bytes of value 0x0b are added.
    EXPECT_EQ(aesPKCS5Padding(log, fromHex("0102030405"), 16, out).Major, ALG_SUCCESS);
    EXPECT_EQ(toHex(out), "01020304050b0b0b0b0b0b0b0b0b0b0b");
    // Empty input gets a full block of 0x10, which is 16. The result replaces what out held from
    // the call before.
    EXPECT_EQ(aesPKCS5Padding(log, {}, 16, out).Major, ALG_SUCCESS);
    EXPECT_EQ(toHex(out), "10101010101010101010101010101010");
}

}  // namespace
}  // namespace norvex
