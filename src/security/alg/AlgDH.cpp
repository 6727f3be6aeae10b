/*
 * Computes one side of a Diffie-Hellman exchange with OpenSSL big numbers. storeKeys comes first,
 * then generateKeys, then generateSecret with the peer's value; getPublicKey needs a finished
 * generateKeys and getSecretKey a finished generateSecret. The steps pass their results through
 * the members of algDHCtx, and a step whose input is missing returns a failure status. In toy
 * numbers, P = 23, G = 5 and private key 6 give the public key 5^6 mod 23 = 8, and a peer key of
 * 19 gives the secret 19^6 mod 23 = 2.
 */
#include "security/alg/AlgDH.h"

#include <openssl/crypto.h>

#include "base/ForkGate.h"
#include "security/alg/AlgRandom.h"
#include "security/alg/AlgStatus.h"
#include "security/alg/OpenSSLUtil.h"
#include "security/facade/QvgssLogUtil.h"

namespace norvex {

namespace {

// Draws to refuse before the random source counts as broken; one draw in two
// succeeds at worst.
constexpr int MAX_PRIVATE_KEY_DRAWS = 128;

struct BnCtxFree {
    void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};

// Reads unsigned big-endian bytes; leading zeros do not change the value. The result is null when
// OpenSSL cannot allocate.
BignumPtr fromBytes(std::span<const uint8_t> aby) {
    return BignumPtr(BN_bin2bn(aby.data(), static_cast<int>(aby.size()), nullptr));
}

// Big-endian without leading zeros, so the length varies with the value and zero gives an empty
// vector.
std::vector<uint8_t> shortestBytes(const BIGNUM* bn) {
    std::vector<uint8_t> aby(static_cast<size_t>(BN_num_bytes(bn)));
    if (!aby.empty()) BN_bn2bin(bn, aby.data());
    return aby;
}

// The bytes of a would-be private exponent, wiped before they are freed.
struct WipedBytes {
    explicit WipedBytes(size_t n) : aby(n) {}
    ~WipedBytes() { OPENSSL_cleanse(aby.data(), aby.size()); }
    // Copying is barred so that the secret bytes stay in this one buffer.
    WipedBytes(const WipedBytes&) = delete;
    WipedBytes& operator=(const WipedBytes&) = delete;
    std::vector<uint8_t> aby;
};

// x uniform in [0, P) by rejection: draw as many bits as P has.
Error randomBelow(const BIGNUM* pP, BignumPtr& x) {
    const int nBits = BN_num_bits(pP);
    // Rounded up to whole bytes: 2048 bits take 256 bytes, 2049 bits take 257.
    WipedBytes draw(static_cast<size_t>((nBits + 7) / 8));
    std::vector<uint8_t>& aby = draw.aby;
    for (int i = 0; i < MAX_PRIVATE_KEY_DRAWS; ++i) {
        if (Error err = secureRandomBytes(aby)) return err;
        // Clears the bits above P's top bit in the first, most significant byte. For 2049 bits the
        // mask is (1 << 1) - 1 = 1, so one bit of that byte survives. Without it most draws could
        // exceed P and be refused.
        if (nBits % 8 != 0) aby[0] &= static_cast<uint8_t>((1u << (nBits % 8)) - 1);
        BignumPtr candidate = fromBytes(aby);
        if (!candidate) return opensslError("BN_bin2bn failed");
        // A candidate that is too large is thrown away, not reduced mod P, since reduction would
        // make small values more likely.
        if (BN_cmp(candidate.get(), pP) < 0) {
            x = std::move(candidate);
            return Error();
        }
    }
    return Error::fromText("the random source gave no value below P");
}

// 2 <= y <= P-2: 0, 1 and P-1 give a shared secret of 0, 1 or +-1 that
// anyone can predict, and a value from P up is no member of the group.
bool peerKeyInRange(const BIGNUM* y, const BIGNUM* pP) {
    // An allocation failure counts as out of range, so generateSecret then refuses the peer key.
    BignumPtr pMinus1(BN_dup(pP));
    if (!pMinus1 || BN_sub_word(pMinus1.get(), 1) != 1) return false;
    // Both comparisons are strict: for P = 23 the values 2 to 21 pass.
    return BN_cmp(y, BN_value_one()) > 0 && BN_cmp(y, pMinus1.get()) < 0;
}

// r = a^e mod m; a secret exponent goes the constant-time way where the
// library offers it (odd moduli).
Error modExp(BignumPtr& r, const BIGNUM* a, BIGNUM* e, const BIGNUM* m) {
    ForkSafeSection section;
    std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
    r.reset(BN_new());
    if (!ctx || !r) return opensslError("BN_CTX_new failed");
    // The flag is written into e itself, which is why e is not const; the private key keeps it
    // afterwards.
    if (BN_is_odd(m)) BN_set_flags(e, BN_FLG_CONSTTIME);
    if (BN_mod_exp(r.get(), a, e, m, ctx.get()) != 1) {
        r.reset();
        return opensslError("BN_mod_exp failed");
    }
    return Error();
}

}  // namespace

QvgssStatus algDHCtx::storeKeys(QvgssLogger& logger, std::span<const uint8_t> pValue,
                                std::span<const uint8_t> gValue) {
    QvgssTraceScope trace(logger, "algDHCtx storeKeys");
    if (pValue.empty() || gValue.empty()) {
        QVGSS_DEBUG(logger, "storeKeys: P or G value is missing");
        return algFailure(ALG_ERR_DH_ERROR_INVALID_PARAMETER);
    }
    BignumPtr p = fromBytes(pValue);
    BignumPtr g = fromBytes(gValue);
    if (!p || !g) return algFailure(ALG_ERR_DH_CANNOT_SET_PG_KEY, opensslError("BN_bin2bn failed"));
    // Counts the bits of the value, so leading zero bytes in pValue do not help a small P past the
    // lower limit.
    if (const int nBits = BN_num_bits(p.get());
        nBits < DH_MIN_PRIME_BITS || nBits > DH_MAX_PRIME_BITS) {
        QVGSS_DEBUG(logger, "storeKeys: P has %d bits, outside %d to %d", nBits, DH_MIN_PRIME_BITS,
                    DH_MAX_PRIME_BITS);
        return algFailure(ALG_ERR_DH_INVALID_KEY_SIZE);
    }
    // Nothing is replaced until all checks have passed. The old publicKey and secretKey stay as
    // well, so after a change of group generateKeys and generateSecret must run again.
    P = std::move(p);
    G = std::move(g);
    // Taken from the bytes as sent, leading zeros included: a 2048-bit P sent in 257 bytes makes
    // both exports 257 bytes long.
    pubKeyLen = static_cast<uint32_t>(pValue.size());
    secKeyLen = static_cast<uint32_t>(pValue.size());
    return algSuccess();
}

QvgssStatus algDHCtx::generateKeys(QvgssLogger& logger) {
    QvgssTraceScope trace(logger, "algDHGenerateKey");
    if (!P) {
        QVGSS_DEBUG(logger, "generateKeys: P value is missing from DH context.");
        return algFailure(ALG_ERR_DH_P_KEY_NOT_SET);
    }
    if (!G) {
        QVGSS_DEBUG(logger, "generateKeys: G value is missing from DH context");
        return algFailure(ALG_ERR_DH_G_KEY_NOT_SET);
    }
    // Zero can be neither the modulus nor the bound of the private key.
    if (BN_is_zero(P.get())) {
        QVGSS_DEBUG(logger, "generateKeys: P value is zero");
        return algFailure(ALG_ERR_DH_ERROR_INVALID_PARAMETER);
    }
    // A repeated call with the same group therefore yields the same public key. The private key
    // also survives a failed exponentiation below.
    if (!privateKey) {
        BignumPtr x;
        if (Error err = randomBelow(P.get(), x)) {
            QVGSS_DEBUG(logger, "Private key not able to be generated: %v", err);
            return algFailure(ALG_ERR_DH_CANNOT_COMPUTE_KEY, err);
        }
        privateKey = std::move(x);
    }
    BignumPtr y;
    if (Error err = modExp(y, G.get(), privateKey.get(), P.get())) {
        QVGSS_DEBUG(logger, "generateKeys: public key not computed: %v", err);
        return algFailure(ALG_ERR_DH_CANNOT_COMPUTE_KEY, err);
    }
    publicKey = std::move(y);
    return algSuccess();
}

QvgssStatus algDHCtx::generateSecret(QvgssLogger& logger, std::span<const uint8_t> peerPublicKey) {
    QvgssTraceScope trace(logger, "algDHCtx generateSecret");
    if (!P) {
        QVGSS_DEBUG(logger, "generateSecret: P value is missing from DH context.");
        return algFailure(ALG_ERR_DH_P_KEY_NOT_SET);
    }
    if (!G) {
        QVGSS_DEBUG(logger, "generateSecret: G value is missing from DH context");
        return algFailure(ALG_ERR_DH_G_KEY_NOT_SET);
    }
    if (peerPublicKey.empty()) {
        QVGSS_DEBUG(logger, "generateSecret: peer public key is missing");
        return algFailure(ALG_ERR_DH_ERROR_INVALID_PARAMETER);
    }
    if (!privateKey) {
        QVGSS_DEBUG(logger, "generateSecret: the key pair has not been generated");
        return algFailure(ALG_ERR_DH_PUB_KEY_NOT_GEN);
    }
    // storeKeys does not let a zero P through, but P is a public member that can be set without
    // it.
    if (BN_is_zero(P.get())) {
        QVGSS_DEBUG(logger, "generateSecret: P value is zero");
        return algFailure(ALG_ERR_DH_ERROR_INVALID_PARAMETER);
    }
    BignumPtr y = fromBytes(peerPublicKey);
    if (!y) return algFailure(ALG_ERR_DH_CANNOT_COMPUTE_KEY, opensslError("BN_bin2bn failed"));
    // Must precede the exponentiation, so that a refused value never touches the private key or
    // replaces secretKey.
    if (!peerKeyInRange(y.get(), P.get())) {
        QVGSS_DEBUG(logger, "generateSecret: peer public key is outside 2 to P-2");
        return algFailure(ALG_ERR_DH_INVALID_KEY);
    }
    BignumPtr s;
    if (Error err = modExp(s, y.get(), privateKey.get(), P.get())) {
        QVGSS_DEBUG(logger, "generateSecret: shared secret not computed: %v", err);
        return algFailure(ALG_ERR_DH_CANNOT_COMPUTE_KEY, err);
    }
    secretKey = std::move(s);
    return algSuccess();
}

QvgssStatus algDHCtx::getPublicKey(QvgssLogger& logger, std::vector<uint8_t>& abyPublicKey) {
    abyPublicKey.clear();
    if (!publicKey) {
        QVGSS_DEBUG(logger, "getPublicKey: publicKey is missing from DH context");
        return algFailure(ALG_ERR_DH_PUB_KEY_NOT_GEN);
    }
    if (logger.HasDebugLog()) {
        const std::vector<uint8_t> aby = shortestBytes(publicKey.get());
        logger.DebugLog(Sprintf("getPublicKey before len=%v\n%v", aby.size(), hexDump(aby)));
    }
    // The value never has more bytes than P, whose length sizes the export.
    abyPublicKey.assign(pubKeyLen, 0);
    // Pads with zeros on the left: a 255-byte value in a 256-byte export starts with one zero
    // byte.
    if (BN_bn2binpad(publicKey.get(), abyPublicKey.data(), static_cast<int>(pubKeyLen)) < 0) {
        abyPublicKey.clear();
        return algFailure(ALG_ERR_DH_CANNOT_EXPORT_KEY_1, opensslError("BN_bn2binpad failed"));
    }
    if (logger.HasDebugLog()) {
        logger.DebugLog(Sprintf("getPublicKey len=%v\n%v", pubKeyLen, hexDump(abyPublicKey)));
    }
    return algSuccess();
}

QvgssStatus algDHCtx::getSecretKey(QvgssLogger& logger, std::vector<uint8_t>& abySecretKey) {
    abySecretKey.clear();
    if (!secretKey) {
        QVGSS_DEBUG(logger, "getSecretKey: secretKey is missing from DH context");
        return algFailure(ALG_ERR_DH_CANNOT_GET_MP_SEC);
    }
    std::vector<uint8_t> aby = shortestBytes(secretKey.get());
    // The shared secret itself never reaches a log line, only its length.
    QVGSS_DEBUG(logger, "getSecretKey before len=%v", aby.size());
    // A secret below P fits in secKeyLen. It can be too long if storeKeys has since taken a
    // shorter P while the old secretKey remained.
    if (aby.size() > secKeyLen) {
        OPENSSL_cleanse(aby.data(), aby.size());
        return algFailure(ALG_ERR_DH_CANNOT_EXPORT_KEY_2);
    }
    abySecretKey.assign(secKeyLen, 0);
    // The value goes to the front and zeros fill the end, the reverse of getPublicKey: a 255-byte
    // secret in 256 bytes ends in one zero. Aligning it the other way would change the key bytes
    // callers receive.
    std::copy(aby.begin(), aby.end(), abySecretKey.begin());
    // Wipes just the temporary copy; abySecretKey belongs to the caller, who has to wipe it.
    OPENSSL_cleanse(aby.data(), aby.size());
    QVGSS_DEBUG(logger, "getSecretKey len=%v", secKeyLen);
    return algSuccess();
}

}  // namespace norvex
