/*
 * Refuses block modes the client must not use, then slices one shared secret into key material for
 * the selected QOPs. qvatIntSetAlgCtx drives the work: it fetches the secret, tests the peer's
 * capability bits, has qvatIntCheckQopModes test the whole list against a fixed mode table, and
 * only then walks the QOPs, finishing one before it starts the next. The key exchange must already
 * have left its secret in the algDHCtx. The local copy of that secret is wiped on leaving.
 */
#include "security/qvat/QvatAlgCtx.h"

#include <openssl/crypto.h>

#include "security/alg/AlgCipher.h"
#include "security/alg/AlgDigest.h"
#include "security/facade/QvgssLogUtil.h"

namespace norvex {

namespace {

// A QOP record for a log line; key material shows as its length only.
std::string describeQop(const algQOPEx& q) {
    const algQOP& l = q.legacyQOP;
    return Sprintf(
        "{legacyQOP:{version:%d cipher:%d digest:%d keySize:%d mode:%d padding:%d reserved:%d "
        "custom:%d "
        "cipherCtx:%t digestCtx:%t} mechQOP:%d keyExchAlg:%d pKeySize:%d hashKey:(%d bytes)}",
        l.version, l.cipher, l.digest, l.keySize, l.mode, l.padding, l.reserved, l.custom,
        l.cipherCtx != nullptr, l.digestCtx != nullptr, q.mechQOP, q.keyExchAlg, q.pKeySize,
        q.hashKey.size());
}

// The block modes this client runs, and whether each needs a unique IV.
struct ModeUse {
    uint64_t uMode;
    const char* pszName;
    // Tested before bNeedsUniqueIV, so where this is false the other flag has no effect.
    bool bUsable;
    bool bNeedsUniqueIV;
};

// A mode code without a row is refused just like a row with bUsable false; such a row only adds a
// name to the error text. A mode enabled here needs a correct bNeedsUniqueIV, since that flag
// alone ties it to the peer's capability.
constexpr ModeUse kModes[] = {
    {QVGSS_MODE_NONE, "none", false, false},     {QVGSS_MODE_CBC, "CBC", true, false},
    {QVGSS_MODE_CFB, "CFB", false, false},       {QVGSS_MODE_ECB, "ECB", false, false},
    {QVGSS_MODE_OFB, "OFB", true, true},         {QVGSS_MODE_GCM, "GCM", true, true},
    {QVGSS_MODE_CCM, "CCM", false, false},       {QVGSS_MODE_CTR, "CTR", true, true},
    {QVGSS_MODE_AEADGCM, "AEADGCM", true, true}, {QVGSS_MODE_GCM96, "GCM96", true, true},
};

// Points into the static table, or is null for a code without a row.
const ModeUse* findMode(uint64_t uMode) {
    for (const ModeUse& m : kModes) {
        if (m.uMode == uMode) return &m;
    }
    return nullptr;
}

// Holds a reference, so it wipes the bytes the vector has when the scope ends. Declare it after
// the vector: locals are destroyed in reverse order, and the wipe must run while the vector still
// owns its memory.
struct SecretWiper {
    std::vector<uint8_t>& aby;
    ~SecretWiper() {
        if (!aby.empty()) OPENSSL_cleanse(aby.data(), aby.size());
    }
};

}  // namespace

// Stops at the first refused QOP and changes nothing in the list. The QOP number in the error
// counts from 0. An empty list passes here; qvatIntSetAlgCtx turns it down itself.
QvgssStatus qvatIntCheckQopModes(QvgssLogger& logger, const std::vector<algQOPEx>& algQopEx,
                                 uint32_t peerCapabilities) {
    const bool bUniqueIV = (peerCapabilities & UNIQUEIVKEYEDMIC) != 0;
    for (size_t i = 0; i < algQopEx.size(); ++i) {
        const uint64_t uMode = algQopEx[i].legacyQOP.mode;
        const ModeUse* pMode = findMode(uMode);
        std::string sProblem;
        // With a peer mask of 4 (ENHANCEDQOP alone), CBC passes both tests and GCM is refused by
        // the second; with 5, which adds UNIQUEIVKEYEDMIC, GCM passes too.
        if (pMode == nullptr || !pMode->bUsable) {
            sProblem = Sprintf(
                "the server selected block mode %d (%s) for QOP %d, which this "
                "client does not use",
                uMode, pMode ? pMode->pszName : "unknown", i);
        } else if (pMode->bNeedsUniqueIV && !bUniqueIV) {
            sProblem = Sprintf(
                "the server selected block mode %s for QOP %d but lacks the "
                "unique-IV capability that this mode needs",
                pMode->pszName, i);
        }
        if (!sProblem.empty()) {
            QVGSS_DEBUG(logger, "qvatIntSetAlgCtx %s", sProblem);
            return gssFailure(QVAT_ERR_INVALID_INPUT, Error::fromText(sProblem));
        }
    }
    return QvgssStatus{};
}

// Algorithm-layer calls are compared with ALG_SUCCESS, the mode check with GSS_S_COMPLETE. When an
// algorithm call fails, its minor code and error are passed on, but not its major code.
QvgssStatus qvatIntSetAlgCtx(QvgssLogger& logger, algDHCtx* pAlgDH, std::vector<algQOPEx>& algQopEx,
                             uint32_t peerCapabilities) {
    QvgssTraceScope trace(logger, "qvatIntSetAlgCtx");
    if (pAlgDH == nullptr) {
        QVGSS_DEBUG(logger, "qvatIntSetAlgCtx algDH context is nil");
        return gssFailure(QVAT_ERR_ALG_NO_CONTEXT);
    }
    std::vector<uint8_t> secret;
    // Set up before the secret is fetched, so that each return below, early failures included,
    // wipes the buffer.
    SecretWiper wiper{secret};
    if (QvgssStatus st = pAlgDH->getSecretKey(logger, secret); st.Major != ALG_SUCCESS) {
        QVGSS_DEBUG(logger, "qvatIntSetAlgCtx secretKey is missing");
        return gssFailure(st.Minor, st.Err);
    }
    if ((peerCapabilities & ENHANCEDQOP) == 0) {
        QVGSS_DEBUG(logger, "qvatIntSetAlgCtx legacy Qops are not supported!");
        return gssFailure(QVAT_ERR_LEGACY_QOP_DISABLED);
    }
    if (algQopEx.empty()) {
        QVGSS_DEBUG(logger, "qvatIntSetAlgCtx length of qops is zero.");
        return gssFailure(QVAT_ERR_INVALID_NO_QOPS);
    }
    if (QvgssStatus st = qvatIntCheckQopModes(logger, algQopEx, peerCapabilities);
        st.Major != GSS_S_COMPLETE) {
        return st;
    }
    // Byte position of the current QOP's key material. With a 64-byte secret and 256-bit QOPs, the
    // first starts at 0, the second at 32, and a third would start at 64 and be refused.
    size_t nOffset = 0;
    for (algQOPEx& qop : algQopEx) {
        algQOP& l = qop.legacyQOP;
        if (QvgssStatus st = newCipher(&l); st.Major != ALG_SUCCESS) {
            QVGSS_DEBUG(logger, "qvatIntSetAlgCtx newCipher failed! %v",
                        FmtArg::text(describeQop(qop)));
            return gssFailure(st.Minor, st.Err);
        }
        if (QvgssStatus st = newDigest(&l); st.Major != ALG_SUCCESS) {
            QVGSS_DEBUG(logger, "qvatIntSetAlgCtx newDigest failed! %v",
                        FmtArg::text(describeQop(qop)));
            return gssFailure(st.Minor, st.Err);
        }
        // The offset may already lie past the secret's end (many or long
        // QOPs): no slice is taken then.
        if (nOffset >= secret.size()) {
            QVGSS_DEBUG(logger, "qvatIntSetAlgCtx secretKey is too short %d", secret.size());
            return gssFailure(QVAT_ERR_INT_FAILURE);
        }
        // A view, not a copy, running to the end of the secret and not just for keySize/8 bytes.
        // Cipher and digest are handed the same view.
        const std::span<const uint8_t> key = std::span<const uint8_t>(secret).subspan(nOffset);
        // A missing cipher object is logged but is no failure, and the digest below is still
        // keyed. A missing digest object is treated the same way.
        if (!l.cipherCtx) {
            QVGSS_DEBUG(logger, "qvatIntSetAlgCtx qop.legacyQOP.cipherCtx is nil %d", l.cipher);
        } else if (QvgssStatus st = l.cipherCtx->aesInitializeCipher(logger, l, key);
                   st.Major != ALG_SUCCESS) {
            QVGSS_DEBUG(logger, "qvatIntSetAlgCtx aesInitializeCipher failed! %v",
                        FmtArg::text(describeQop(qop)));
            return gssFailure(st.Minor, st.Err);
        }
        if (!l.digestCtx) {
            QVGSS_DEBUG(logger, "qvatIntSetAlgCtx digestFn is nil %d", l.digest);
        } else {
            uint32_t uKeyLen = 0;
            if (QvgssStatus st = l.digestCtx->setKeyInDigestCtx(logger, l, key, uKeyLen);
                st.Major != ALG_SUCCESS) {
                QVGSS_DEBUG(logger, "qvatIntSetAlgCtx setKeyInDigestCtx failed! %v",
                            FmtArg::text(describeQop(qop)));
                return gssFailure(st.Minor, st.Err);
            }
            if ((peerCapabilities & UNIQUEIVKEYEDMIC) != 0) {
                // setKeyInDigestCtx has checked that uKeyLen bytes remain.
                std::vector<uint8_t> abyHashKey;
                // A count beyond the span is undefined behaviour in first(), so the length is
                // tested before the slice is taken.
                if (uKeyLen > key.size()) return gssFailure(QVAT_ERR_INT_FAILURE);
                QvgssStatus st =
                    l.digestCtx->generateDigest(logger, key.first(uKeyLen), abyHashKey);
                if (st.Major != ALG_SUCCESS) {
                    QVGSS_DEBUG(logger, "qvatIntSetAlgCtx generateDigest failed! %v",
                                FmtArg::text(describeQop(qop)));
                    return gssFailure(st.Minor, st.Err);
                }
                // Reached only with the capability bit and a digest object; otherwise hashKey
                // keeps the value it came with.
                qop.hashKey = std::move(abyHashKey);
                QVGSS_DEBUG(logger, "qvatIntSetAlgCtx keyLen=%d", uKeyLen);
            }
        }
        QVGSS_DEBUG(logger, "qvatIntSetAlgCtx qop %v", FmtArg::text(describeQop(qop)));
        // Bits to bytes. The step ignores uKeyLen and is taken even when an object was missing, so
        // a QOP's position depends only on the key sizes before it; reordering the list would
        // change the keys.
        nOffset += l.keySize / 8;
    }
    return QvgssStatus{};
}

}  // namespace norvex
