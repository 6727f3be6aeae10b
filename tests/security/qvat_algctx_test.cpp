// Keying the selected QOPs from the shared secret.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "security/SecurityTestUtil.h"
#include "security/alg/AlgCipher.h"
#include "security/alg/AlgDigest.h"
#include "security/qvat/QvatAlgCtx.h"

namespace norvex {
namespace {

using testing::CapturingLogger;
using testing::toHex;

// Checks how qvatIntSetAlgCtx turns one Diffie-Hellman secret into keys for a list of selected
// QOPs. A test builds a Secret, passes its context to the call, and works out expected results
// from the plain bytes kept beside it. The call cuts consecutive slices of keySize / 8 bytes in
// list order, so a QOP's position decides which bytes it gets. The capability flags gate the call
// and decide whether hash keys are derived too.
algQOPEx selected(uint64_t uKeySize, uint64_t uDigest = QVGSS_ALG_NAME_SHA256,
                  uint64_t uCipher = QVGSS_ALG_NAME_AES) {
    algQOPEx q;
    q.legacyQOP.version = 1;
    q.legacyQOP.cipher = uCipher;
    q.legacyQOP.digest = uDigest;
    q.legacyQOP.keySize = uKeySize;
    q.legacyQOP.mode = QVGSS_MODE_CBC;
    return q;
}

// A Diffie-Hellman context that holds a shared secret of nBytes bytes, set
// directly: the accepted groups give secrets of 256 bytes or more.
struct Secret {
    // The pattern runs 11, 48, 85 and so on; 37 is odd, so no value repeats within 256 bytes and a
    // slice cut at a wrong offset shows. The first byte must not be zero, because a BIGNUM drops
    // leading zeros.
    explicit Secret(size_t nBytes) {
        CapturingLogger log(false);
        std::vector<uint8_t> value(nBytes);
        for (size_t i = 0; i < nBytes; ++i) value[i] = static_cast<uint8_t>(i * 37 + 11);
        dh.secretKey.reset(BN_bin2bn(value.data(), static_cast<int>(nBytes), nullptr));
        dh.secKeyLen = static_cast<uint32_t>(nBytes);
        EXPECT_EQ(dh.getSecretKey(log, bytes).Major, ALG_SUCCESS);
        EXPECT_EQ(bytes, value);
    }
    algDHCtx dh;
    std::vector<uint8_t> bytes;
};

TEST(QvatIntSetAlgCtx, CapabilityAndListChecks) {
    CapturingLogger log(false);
    Secret s(64);
    std::vector<algQOPEx> none;
    std::vector<algQOPEx> one = {selected(128)};
    EXPECT_EQ(qvatIntSetAlgCtx(log, &s.dh, one, UNIQUEIVKEYEDMIC).Minor,
              QVAT_ERR_LEGACY_QOP_DISABLED);
    // An empty list gets the same error as a filled one, so the capability check comes before the
    // list check.
    EXPECT_EQ(qvatIntSetAlgCtx(log, &s.dh, none, UNIQUEIVKEYEDMIC).Minor,
              QVAT_ERR_LEGACY_QOP_DISABLED);
    EXPECT_EQ(qvatIntSetAlgCtx(log, &s.dh, none, ENHANCEDQOP).Minor, QVAT_ERR_INVALID_NO_QOPS);
    EXPECT_EQ(qvatIntSetAlgCtx(log, nullptr, one, ENHANCEDQOP).Minor, QVAT_ERR_ALG_NO_CONTEXT);
    // Not null, but without a secret: the failure comes from reading it, and the DH minor code
    // reaches the caller.
    algDHCtx empty;
    const QvgssStatus st = qvatIntSetAlgCtx(log, &empty, one, ENHANCEDQOP);
    EXPECT_EQ(st.Major, GSS_S_FAILURE);
    EXPECT_EQ(st.Minor, ALG_ERR_DH_CANNOT_GET_MP_SEC);
}

TEST(QvatIntSetAlgCtx, SlicesAndHashKeys) {
    CapturingLogger log;
    Secret s(64);
    // 256 bits take bytes [0, 32) and 128 bits the next 16, so 48 of the 64 bytes are used.
    std::vector<algQOPEx> qops = {selected(256), selected(128, QVGSS_ALG_NAME_SHA1)};
    ASSERT_EQ(qvatIntSetAlgCtx(log, &s.dh, qops, ENHANCEDQOP | UNIQUEIVKEYEDMIC).Major, 0u);
    std::vector<uint8_t> expected(32);
    SHA256(s.bytes.data(), 32, expected.data());
    EXPECT_EQ(toHex(qops[0].hashKey), toHex(expected));
    std::vector<uint8_t> expected1(20);
    SHA1(s.bytes.data() + 32, 16, expected1.data());
    EXPECT_EQ(toHex(qops[1].hashKey), toHex(expected1));
    // The second QOP's cipher is keyed with bytes [32, 48).
    auto ref = std::make_shared<algAESCtx>();
    algQOP q128 = qops[1].legacyQOP;
    ASSERT_EQ(ref->aesInitializeCipher(log, q128, std::span(s.bytes).subspan(32, 16)).Major,
              ALG_SUCCESS);
    std::vector<uint8_t> a, b, tag;
    const std::vector<uint8_t> iv(16, 3), msg(10, 4);
    ASSERT_EQ(qops[1].legacyQOP.cipherCtx->aesEncrypt(log, msg, iv, a, tag).Major, ALG_SUCCESS);
    ASSERT_EQ(ref->aesEncrypt(log, msg, iv, b, tag).Major, ALG_SUCCESS);
    EXPECT_EQ(a, b);
    // Log lines name the hash key by its length only.
    const std::string sLog = log.all();
    EXPECT_NE(sLog.find("hashKey:(32 bytes)"), std::string::npos);
    // Sixteen hex digits cover the first 8 bytes of the hash key, so a partial dump is caught too.
    EXPECT_EQ(sLog.find(toHex(expected).substr(0, 16)), std::string::npos);
    EXPECT_NE(sLog.find("TRACE > enter qvatIntSetAlgCtx"), std::string::npos);

    std::vector<algQOPEx> plain = {selected(256)};
    ASSERT_EQ(qvatIntSetAlgCtx(log, &s.dh, plain, ENHANCEDQOP).Major, 0u);
    EXPECT_TRUE(plain[0].hashKey.empty());
    EXPECT_TRUE(plain[0].legacyQOP.cipherCtx && plain[0].legacyQOP.digestCtx);
}

TEST(QvatIntSetAlgCtx, SecretTooShortForTheKeys) {
    CapturingLogger log(false);
    // The first key uses 32 of the 40 bytes, leaving 8 for a key that needs 32.
    Secret s(40);
    std::vector<algQOPEx> qops = {selected(256), selected(256)};
    const QvgssStatus st = qvatIntSetAlgCtx(log, &s.dh, qops, ENHANCEDQOP | UNIQUEIVKEYEDMIC);
    EXPECT_EQ(st.Major, GSS_S_FAILURE);
    EXPECT_EQ(st.Minor, ALG_ERR_AES_INSUFFCIENT_KEY);
    EXPECT_EQ(qops[0].hashKey.size(), 32u);  // the first QOP stays keyed
    // An offset past the end of the secret cuts no slice.
    Secret t(32);
    // The first key uses up the secret and the second would start at offset 32 with nothing left,
    // which gives a different error from the short slice above.
    std::vector<algQOPEx> more = {selected(256), selected(128)};
    EXPECT_EQ(qvatIntSetAlgCtx(log, &t.dh, more, ENHANCEDQOP).Minor, QVAT_ERR_INT_FAILURE);
    // A cipher other than AES fails before any key is cut for it.
    std::vector<algQOPEx> bf = {selected(128, QVGSS_ALG_NAME_SHA1, QVGSS_ALG_NAME_Blowfish)};
    EXPECT_EQ(qvatIntSetAlgCtx(log, &s.dh, bf, ENHANCEDQOP).Minor, ALG_ERR_AES_INVALID_QOP);
    std::vector<algQOPEx> md5 = {selected(128, QVGSS_ALG_NAME_MD5)};
    EXPECT_EQ(qvatIntSetAlgCtx(log, &s.dh, md5, ENHANCEDQOP).Minor, ALG_ERR_AES_INVALID_QOP);
}

}  // namespace
}  // namespace norvex
