// Diffie-Hellman key agreement with the group the server sends.
#include <gtest/gtest.h>

#include "security/alg/AlgDH.h"
#include "security/alg/AlgRandom.h"
#include "security/SecurityTestUtil.h"

namespace norvex {
namespace {

using testing::CapturingLogger;
using testing::fromHex;
using testing::toHex;

// Makes the random source give the last bytes of x, as many as asked for.
class FixedRandom {
  public:
    explicit FixedRandom(std::vector<uint8_t> x)
        : m_old(setRandomSourceForTesting([x](std::span<uint8_t> out) {
              if (out.size() > x.size()) return Error::fromText("too many bytes asked for");
              std::copy(x.end() - static_cast<ptrdiff_t>(out.size()), x.end(), out.begin());
              return Error();
          })) {}
    ~FixedRandom() { setRandomSourceForTesting(m_old); }

  private:
    RandomSource m_old;
};

TEST(DhKnownAnswers, Exchanges) {
    const auto rows = testing::readFixture("dh_vectors.txt");
    ASSERT_EQ(rows.size(), 3u);
    for (const auto& r : rows) {
        CapturingLogger log(false);
        FixedRandom fixed(fromHex(r[3]));
        algDHCtx dh;
        ASSERT_EQ(dh.storeKeys(log, fromHex(r[1]), fromHex(r[2])).Major, ALG_SUCCESS);
        ASSERT_EQ(dh.generateKeys(log).Major, ALG_SUCCESS);
        ASSERT_EQ(dh.generateSecret(log, fromHex(r[4])).Major, ALG_SUCCESS);
        std::vector<uint8_t> pub, sec;
        ASSERT_EQ(dh.getPublicKey(log, pub).Major, ALG_SUCCESS);
        ASSERT_EQ(dh.getSecretKey(log, sec).Major, ALG_SUCCESS);
        EXPECT_EQ(toHex(pub), r[5]);
        EXPECT_EQ(toHex(sec), r[6]);
        EXPECT_EQ(pub.size(), fromHex(r[1]).size());
        EXPECT_EQ(sec.size(), fromHex(r[1]).size());
    }
    // The short group: public key right-aligned, secret left-aligned.
    EXPECT_TRUE(rows[2][5].starts_with("00"));
    EXPECT_TRUE(rows[2][6].ends_with("00"));
}

TEST(DhKeyAgreement, BothSidesAgree) {
    CapturingLogger log(false);
    const auto rows = testing::readFixture("dh_vectors.txt");
    const std::vector<uint8_t> p = fromHex(rows[0][1]), g = fromHex(rows[0][2]);
    algDHCtx a, b;
    ASSERT_EQ(a.storeKeys(log, p, g).Major, ALG_SUCCESS);
    ASSERT_EQ(b.storeKeys(log, p, g).Major, ALG_SUCCESS);
    ASSERT_EQ(a.generateKeys(log).Major, ALG_SUCCESS);
    ASSERT_EQ(b.generateKeys(log).Major, ALG_SUCCESS);
    std::vector<uint8_t> pa, pb, sa, sb;
    ASSERT_EQ(a.getPublicKey(log, pa).Major, ALG_SUCCESS);
    ASSERT_EQ(b.getPublicKey(log, pb).Major, ALG_SUCCESS);
    EXPECT_NE(pa, pb);
    ASSERT_EQ(a.generateSecret(log, pb).Major, ALG_SUCCESS);
    ASSERT_EQ(b.generateSecret(log, pa).Major, ALG_SUCCESS);
    ASSERT_EQ(a.getSecretKey(log, sa).Major, ALG_SUCCESS);
    ASSERT_EQ(b.getSecretKey(log, sb).Major, ALG_SUCCESS);
    EXPECT_EQ(sa, sb);
}

TEST(DhKeyAgreement, NewGroupKeepsThePrivateKey) {
    CapturingLogger log(false);
    FixedRandom fixed(fromHex("05"));
    algDHCtx dh;
    ASSERT_EQ(dh.storeKeys(log, fromHex("17"), fromHex("02")).Major,
              ALG_SUCCESS);  // 2^5 mod 23 = 9
    ASSERT_EQ(dh.generateKeys(log).Major, ALG_SUCCESS);
    std::vector<uint8_t> pub;
    ASSERT_EQ(dh.getPublicKey(log, pub).Major, ALG_SUCCESS);
    EXPECT_EQ(toHex(pub), "09");
    ASSERT_EQ(dh.storeKeys(log, fromHex("0025"), fromHex("03")).Major,
              ALG_SUCCESS);  // 3^5 mod 37 = 21
    ASSERT_EQ(dh.generateKeys(log).Major, ALG_SUCCESS);
    ASSERT_EQ(dh.getPublicKey(log, pub).Major, ALG_SUCCESS);
    EXPECT_EQ(toHex(pub), "0015");
}

TEST(DhKeyAgreement, FailuresAndGuardedInputs) {
    CapturingLogger log;
    std::vector<uint8_t> out;
    algDHCtx dh;
    EXPECT_EQ(dh.generateKeys(log).Minor, ALG_ERR_DH_P_KEY_NOT_SET);
    EXPECT_EQ(dh.generateSecret(log, fromHex("05")).Minor, ALG_ERR_DH_P_KEY_NOT_SET);
    EXPECT_EQ(dh.getPublicKey(log, out).Minor, ALG_ERR_DH_PUB_KEY_NOT_GEN);
    EXPECT_EQ(dh.getSecretKey(log, out).Minor, ALG_ERR_DH_CANNOT_GET_MP_SEC);
    EXPECT_EQ(dh.storeKeys(log, {}, fromHex("02")).Minor, ALG_ERR_DH_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(dh.storeKeys(log, fromHex("17"), {}).Minor, ALG_ERR_DH_ERROR_INVALID_PARAMETER);
    // P equal to 0 is stored but cannot make keys.
    ASSERT_EQ(dh.storeKeys(log, fromHex("0000"), fromHex("02")).Major, ALG_SUCCESS);
    const QvgssStatus stZero = dh.generateKeys(log);
    EXPECT_EQ(stZero.Major, ALG_FAILURE);
    EXPECT_EQ(stZero.Minor, ALG_ERR_DH_ERROR_INVALID_PARAMETER);
    // A shared secret asked for before the key pair exists.
    ASSERT_EQ(dh.storeKeys(log, fromHex("17"), fromHex("02")).Major, ALG_SUCCESS);
    EXPECT_EQ(dh.generateSecret(log, fromHex("05")).Minor, ALG_ERR_DH_PUB_KEY_NOT_GEN);
    ASSERT_EQ(dh.generateKeys(log).Major, ALG_SUCCESS);
    EXPECT_EQ(dh.generateSecret(log, {}).Minor, ALG_ERR_DH_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(dh.getSecretKey(log, out).Minor, ALG_ERR_DH_CANNOT_GET_MP_SEC);
    // A peer key larger than P is taken as it is.
    EXPECT_EQ(dh.generateSecret(log, fromHex("ffffffff")).Major, ALG_SUCCESS);
    EXPECT_EQ(dh.getSecretKey(log, out).Major, ALG_SUCCESS);
    EXPECT_EQ(out.size(), 1u);
    // A random source that fails.
    {
        const RandomSource old = setRandomSourceForTesting(
            [](std::span<uint8_t>) { return Error::fromText("no entropy"); });
        algDHCtx dh2;
        ASSERT_EQ(dh2.storeKeys(log, fromHex("17"), fromHex("02")).Major, ALG_SUCCESS);
        const QvgssStatus st = dh2.generateKeys(log);
        setRandomSourceForTesting(old);
        EXPECT_EQ(st.Minor, ALG_ERR_DH_CANNOT_COMPUTE_KEY);
        EXPECT_NE(st.Err.text().find("Caused by no entropy"), std::string::npos);
    }
    const std::string s = log.all();
    EXPECT_NE(s.find("DEBUG generateKeys: P value is missing from DH context."), std::string::npos);
    EXPECT_NE(s.find("DEBUG storeKeys: P or G value is missing"), std::string::npos);
    EXPECT_NE(s.find("TRACE > enter algDHGenerateKey"), std::string::npos);
    EXPECT_NE(s.find("TRACE < leave algDHCtx generateSecret"), std::string::npos);
}

TEST(DhKeyAgreement, DebugLinesShowOnlyTheSecretsLength) {
    const auto rows = testing::readFixture("dh_vectors.txt");
    CapturingLogger log;
    FixedRandom fixed(fromHex(rows[0][3]));
    algDHCtx dh;
    ASSERT_EQ(dh.storeKeys(log, fromHex(rows[0][1]), fromHex(rows[0][2])).Major, ALG_SUCCESS);
    ASSERT_EQ(dh.generateKeys(log).Major, ALG_SUCCESS);
    ASSERT_EQ(dh.generateSecret(log, fromHex(rows[0][4])).Major, ALG_SUCCESS);
    std::vector<uint8_t> pub, sec;
    ASSERT_EQ(dh.getPublicKey(log, pub).Major, ALG_SUCCESS);
    ASSERT_EQ(dh.getSecretKey(log, sec).Major, ALG_SUCCESS);
    const std::string s = log.all();
    EXPECT_NE(s.find("DEBUG getSecretKey before len=256"), std::string::npos);
    EXPECT_NE(s.find("DEBUG getSecretKey len=256"), std::string::npos);
    EXPECT_NE(s.find("DEBUG getPublicKey len=256\n00000000  "),
              std::string::npos);  // public values are dumped
    // Neither the secret nor the private key appears, in any form the dump could take.
    for (const std::vector<uint8_t>& secret : {sec, fromHex(rows[0][3])}) {
        const std::string sDump = hexDump(std::span(secret).subspan(16, 16));
        EXPECT_EQ(s.find(sDump.substr(10, 47)), std::string::npos);
        EXPECT_EQ(s.find(toHex(std::span(secret).subspan(16, 16))), std::string::npos);
    }
}

}  // namespace
}  // namespace norvex
