// Diffie-Hellman key agreement with the group the server sends.
#include <gtest/gtest.h>

#include "security/HeapWatch.h"
#include "security/SecurityTestUtil.h"
#include "security/alg/AlgDH.h"
#include "security/alg/AlgRandom.h"

namespace norvex {
namespace {

using testing::CapturingLogger;
using testing::fromHex;
using testing::toHex;

// Makes the random source give the last bytes of x, as many as asked for.
class FixedRandom {
  public:
    // Swaps in the source and keeps the old one, which the setter returns. The lambda holds its
    // own copy of x, so the argument may go away. For a request of 32 bytes from a 256-byte x it
    // copies bytes 224 to 255.
    explicit FixedRandom(std::vector<uint8_t> x)
        : m_old(setRandomSourceForTesting([x](std::span<uint8_t> out) {
              if (out.size() > x.size()) return Error::fromText("too many bytes asked for");
              std::copy(x.end() - static_cast<ptrdiff_t>(out.size()), x.end(), out.begin());
              return Error();
          })) {}
    // Runs on an early return from a failed ASSERT too, so later tests get the former source back.
    ~FixedRandom() { setRandomSourceForTesting(m_old); }

  private:
    RandomSource m_old;
};

// Gives x once; a second draw fails.
class OneDraw {
  public:
    // bUsed lives in the lambda and is changed by it, hence mutable. It is set after a request has
    // passed the length check, so one refused for its length does not use up the draw.
    explicit OneDraw(std::vector<uint8_t> x)
        : m_old(setRandomSourceForTesting([x, bUsed = false](std::span<uint8_t> out) mutable {
              if (bUsed || out.size() > x.size()) return Error::fromText("no second draw");
              bUsed = true;
              std::copy(x.end() - static_cast<ptrdiff_t>(out.size()), x.end(), out.begin());
              return Error();
          })) {}
    ~OneDraw() { setRandomSourceForTesting(m_old); }

  private:
    RandomSource m_old;
};

// a + add as unsigned big-endian bytes (add small, the result not negative).
std::vector<uint8_t> plus(const std::vector<uint8_t>& a, int add) {
    BignumPtr bn(BN_bin2bn(a.data(), static_cast<int>(a.size()), nullptr));
    // The word functions take unsigned values, so a negative add is turned into a subtraction: add
    // = -2 subtracts 2.
    const int nOk = add >= 0 ? BN_add_word(bn.get(), static_cast<BN_ULONG>(add))
                             : BN_sub_word(bn.get(), static_cast<BN_ULONG>(-add));
    EXPECT_EQ(nOk, 1);
    std::vector<uint8_t> aby(static_cast<size_t>(BN_num_bytes(bn.get())));
    // Zero has a BN_num_bytes of 0, so the result is an empty vector and there is nothing to
    // write.
    if (!aby.empty()) BN_bn2bin(bn.get(), aby.data());
    return aby;
}

// 2^nBits + 1 as unsigned big-endian bytes: a value of nBits + 1 bits.
std::vector<uint8_t> powerOfTwoPlusOne(int nBits) {
    // For nBits = 2047 this is 255 + 1 = 256 bytes, with first byte 1 << 7 = 0x80: a value of 2048
    // bits.
    std::vector<uint8_t> aby(static_cast<size_t>(nBits / 8 + 1), 0);
    aby[0] = static_cast<uint8_t>(1u << (nBits % 8));
    // Or, not assignment: for nBits below 8 the first and last byte are the same one.
    aby.back() |= 1;
    return aby;
}

TEST(DhKnownAnswers, Exchanges) {
    // Columns used from here on: 1 is P, 2 is G, 3 the private exponent, 4 the peer's public key,
    // 5 the expected public key and 6 the expected secret.
    const auto rows = testing::readFixture("dh_vectors.txt");
    ASSERT_EQ(rows.size(), 4u);
    for (const auto& r : rows) {
        CapturingLogger log(false);
        // Must be in place before generateKeys, which draws the private exponent from the source.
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
    // Values one byte shorter than P: public key right-aligned, secret
    // left-aligned.
    EXPECT_TRUE(rows[2][5].starts_with("00"));
    // With the padding behind it, a short secret is not the plain big-endian number; making both
    // outputs pad alike would change the key bytes.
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
    // Each side gets the other's public key; both then reach G to the power of both exponents,
    // modulo P.
    ASSERT_EQ(a.generateSecret(log, pb).Major, ALG_SUCCESS);
    ASSERT_EQ(b.generateSecret(log, pa).Major, ALG_SUCCESS);
    ASSERT_EQ(a.getSecretKey(log, sa).Major, ALG_SUCCESS);
    ASSERT_EQ(b.getSecretKey(log, sb).Major, ALG_SUCCESS);
    EXPECT_EQ(sa, sb);
}

TEST(DhKeyAgreement, NewGroupKeepsThePrivateKey) {
    // Rows 0 and 3 share the exponent in two groups; a second draw would fail.
    const auto rows = testing::readFixture("dh_vectors.txt");
    // The test rests on this: with different exponents the second public key could not match its
    // row.
    ASSERT_EQ(rows[0][3], rows[3][3]);
    CapturingLogger log(false);
    OneDraw once(fromHex(rows[3][3]));
    algDHCtx dh;
    std::vector<uint8_t> pub;
    ASSERT_EQ(dh.storeKeys(log, fromHex(rows[3][1]), fromHex(rows[3][2])).Major, ALG_SUCCESS);
    ASSERT_EQ(dh.generateKeys(log).Major, ALG_SUCCESS);
    ASSERT_EQ(dh.getPublicKey(log, pub).Major, ALG_SUCCESS);
    EXPECT_EQ(toHex(pub), rows[3][5]);
    ASSERT_EQ(dh.storeKeys(log, fromHex(rows[0][1]), fromHex(rows[0][2])).Major, ALG_SUCCESS);
    // The private key from the first call is used again, and just the public key is worked out for
    // the new P and G. Another draw would make OneDraw return an error and fail this line.
    ASSERT_EQ(dh.generateKeys(log).Major, ALG_SUCCESS);
    ASSERT_EQ(dh.getPublicKey(log, pub).Major, ALG_SUCCESS);
    EXPECT_EQ(toHex(pub), rows[0][5]);
}

TEST(DhKeyAgreement, PrimeSizeLimits) {
    struct Case {
        std::vector<uint8_t> p;
        bool bAccepted;
    };
    // Leading zero bytes do not count towards the size.
    std::vector<uint8_t> withZeros(1000, 0);
    const std::vector<uint8_t> top = powerOfTwoPlusOne(8191);
    // 1000 zero bytes and 1024 more: 2024 bytes long but still 8192 bits.
    withZeros.insert(withZeros.end(), top.begin(), top.end());
    // The value of powerOfTwoPlusOne(n) has n + 1 bits, so the rows show 2047 bits refused, 2048
    // and 8192 accepted, and 8193 refused.
    const Case cases[] = {
        {fromHex("0000"), false},
        {fromHex("17"), false},
        {powerOfTwoPlusOne(2046), false},
        {powerOfTwoPlusOne(2047), true},
        {powerOfTwoPlusOne(8191), true},
        {powerOfTwoPlusOne(8192), false},
        {withZeros, true},
        {powerOfTwoPlusOne(32767), false},
    };
    for (const Case& c : cases) {
        CapturingLogger log(false);
        algDHCtx dh;
        const QvgssStatus st = dh.storeKeys(log, c.p, fromHex("02"));
        EXPECT_EQ(st.Major, c.bAccepted ? ALG_SUCCESS : ALG_FAILURE) << c.p.size();
        if (!c.bAccepted) {
            EXPECT_EQ(st.Minor, ALG_ERR_DH_INVALID_KEY_SIZE) << c.p.size();
            EXPECT_FALSE(dh.P) << "a refused group is not stored";
        }
    }
}

TEST(DhKeyAgreement, PeerKeyRangeCheck) {
    const auto rows = testing::readFixture("dh_vectors.txt");
    const std::vector<uint8_t> p = fromHex(rows[0][1]);
    CapturingLogger log;
    FixedRandom fixed(fromHex(rows[0][3]));
    algDHCtx dh;
    ASSERT_EQ(dh.storeKeys(log, p, fromHex("02")).Major, ALG_SUCCESS);
    ASSERT_EQ(dh.generateKeys(log).Major, ALG_SUCCESS);
    struct Case {
        std::vector<uint8_t> y;
        bool bAccepted;
    };
    // 0, 1 and P-1 are refused because their powers modulo P take no values but 0, 1 and P-1,
    // which would make the secret predictable. The check is on the number, so 000001 is treated
    // like 01.
    const Case cases[] = {
        {fromHex("00"), false},
        {fromHex("01"), false},
        {fromHex("000001"), false},
        {plus(p, -1), false},
        {p, false},
        {plus(p, 1), false},
        {std::vector<uint8_t>(p.size() + 1, 0xFF), false},
        {fromHex("02"), true},
        {plus(p, -2), true},
        {fromHex(rows[0][4]), true},
    };
    for (const Case& c : cases) {
        // Clears the last row's secret, so the check for none left does not depend on the order of
        // the rows.
        dh.secretKey.reset();
        const QvgssStatus st = dh.generateSecret(log, c.y);
        EXPECT_EQ(st.Major, c.bAccepted ? ALG_SUCCESS : ALG_FAILURE) << toHex(c.y);
        if (!c.bAccepted) {
            EXPECT_EQ(st.Minor, ALG_ERR_DH_INVALID_KEY) << toHex(c.y);
            EXPECT_FALSE(dh.secretKey) << toHex(c.y);
        }
    }
    EXPECT_NE(log.all().find("DEBUG generateSecret: peer public key is outside 2 to P-2"),
              std::string::npos);
}

TEST(DhKeyAgreement, PrivateExponentBytesAreWipedBeforeFreeing) {
    const auto rows = testing::readFixture("dh_vectors.txt");
    const std::vector<uint8_t> x = fromHex(rows[0][3]);
    CapturingLogger log(false);
    // The source refers to x: a copy of it in the source would itself be
    // freed during the draw.
    const RandomSource old = setRandomSourceForTesting([pX = &x](std::span<uint8_t> out) {
        if (out.size() > pX->size()) return Error::fromText("too many bytes asked for");
        std::copy(pX->end() - static_cast<ptrdiff_t>(out.size()), pX->end(), out.begin());
        return Error();
    });
    algDHCtx dh;
    ASSERT_EQ(dh.storeKeys(log, fromHex(rows[0][1]), fromHex(rows[0][2])).Major, ALG_SUCCESS);
    // A slice from the middle, bytes 100 to 131, also finds a partial copy. rows holds the
    // exponent as hex text, which does not match these raw bytes.
    const std::span<const uint8_t> pattern = std::span(x).subspan(100, 32);
    // x and dh are declared earlier and so are destroyed after watch: their own blocks are not
    // freed while it looks, and a hit would come from a temporary buffer.
    testing::FreedBlockWatch watch(pattern);
    ASSERT_EQ(dh.generateKeys(log).Major, ALG_SUCCESS);
    setRandomSourceForTesting(old);
    EXPECT_FALSE(watch.seen()) << "a freed heap block still held the private exponent";
}

TEST(DhKeyAgreement, FailuresAndGuardedInputs) {
    CapturingLogger log;
    std::vector<uint8_t> out;
    algDHCtx dh;
    EXPECT_EQ(dh.generateKeys(log).Minor, ALG_ERR_DH_P_KEY_NOT_SET);
    // The missing P is reported here, and the missing key pair in a later step once P is set, so P
    // is tested first.
    EXPECT_EQ(dh.generateSecret(log, fromHex("05")).Minor, ALG_ERR_DH_P_KEY_NOT_SET);
    EXPECT_EQ(dh.getPublicKey(log, out).Minor, ALG_ERR_DH_PUB_KEY_NOT_GEN);
    EXPECT_EQ(dh.getSecretKey(log, out).Minor, ALG_ERR_DH_CANNOT_GET_MP_SEC);
    const std::vector<uint8_t> p = fromHex(testing::readFixture("dh_vectors.txt")[0][1]);
    EXPECT_EQ(dh.storeKeys(log, {}, fromHex("02")).Minor, ALG_ERR_DH_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(dh.storeKeys(log, p, {}).Minor, ALG_ERR_DH_ERROR_INVALID_PARAMETER);
    // P equal to 0 is refused when stored, and cannot make keys when set.
    EXPECT_EQ(dh.storeKeys(log, fromHex("0000"), fromHex("02")).Minor, ALG_ERR_DH_INVALID_KEY_SIZE);
    // Set directly, past the size check in storeKeys. BN_new gives a bignum of value 0, not a null
    // pointer, so the error is not the one for a missing P.
    dh.P.reset(BN_new());
    dh.G.reset(BN_new());
    const QvgssStatus stZero = dh.generateKeys(log);
    EXPECT_EQ(stZero.Major, ALG_FAILURE);
    EXPECT_EQ(stZero.Minor, ALG_ERR_DH_ERROR_INVALID_PARAMETER);
    // A shared secret asked for before the key pair exists.
    ASSERT_EQ(dh.storeKeys(log, p, fromHex("02")).Major, ALG_SUCCESS);
    EXPECT_EQ(dh.generateSecret(log, fromHex("05")).Minor, ALG_ERR_DH_PUB_KEY_NOT_GEN);
    ASSERT_EQ(dh.generateKeys(log).Major, ALG_SUCCESS);
    EXPECT_EQ(dh.generateSecret(log, {}).Minor, ALG_ERR_DH_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(dh.getSecretKey(log, out).Minor, ALG_ERR_DH_CANNOT_GET_MP_SEC);
    // A peer key larger than P is refused, and no secret is left behind.
    EXPECT_EQ(dh.generateSecret(log, std::vector<uint8_t>(300, 0xFF)).Minor,
              ALG_ERR_DH_INVALID_KEY);
    EXPECT_EQ(dh.getSecretKey(log, out).Minor, ALG_ERR_DH_CANNOT_GET_MP_SEC);
    // A random source that fails.
    {
        const RandomSource old = setRandomSourceForTesting(
            [](std::span<uint8_t>) { return Error::fromText("no entropy"); });
        // A new context is needed: dh has its private key already and would not draw again.
        algDHCtx dh2;
        ASSERT_EQ(dh2.storeKeys(log, p, fromHex("02")).Major, ALG_SUCCESS);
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
    // The line break and offset show that a dump follows, so the search below would find the
    // secret's bytes if they were dumped the same way.
    EXPECT_NE(s.find("DEBUG getPublicKey len=256\n00000000  "),
              std::string::npos);  // public values are dumped
    // Neither the secret nor the private key appears, in any form the dump could take.
    for (const std::vector<uint8_t>& secret : {sec, fromHex(rows[0][3])}) {
        // A slice of 16 bytes at offset 16 is one whole dump row. substr drops its 8-digit offset
        // and two blanks, since a full dump would print another offset, and keeps 16 pairs with 15
        // blanks between them, 47 characters.
        const std::string sDump = hexDump(std::span(secret).subspan(16, 16));
        EXPECT_EQ(s.find(sDump.substr(10, 47)), std::string::npos);
        EXPECT_EQ(s.find(toHex(std::span(secret).subspan(16, 16))), std::string::npos);
    }
}

}  // namespace
}  // namespace norvex
