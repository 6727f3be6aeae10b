// Feeds the bytes to the QV2 readers of server input: the server's reply
// token (after a real first token), the wrapped-message container, the
// unwrap of both wrap forms on a keyed context, and the authentication-
// mechanism parcel. The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "security/alg/AlgCipher.h"
#include "security/alg/AlgDigest.h"
#include "security/facade/Norvexsso.h"
#include "security/facade/SecurityPackage.h"
#include "security/mech/Gssp2Qv2.h"
#include "security/qvat/QvatAlgCtx.h"
#include "security/qvat/QvatAsn1Wrap.h"
#include "security/qvat/QvatWrap.h"

namespace {

// Answers false to the three Has questions and drops any text it is given, so logging adds no
// output to a run.
class NullLogger : public norvex::QvgssLogger {
  public:
    void DebugLog(std::string_view, norvex::SrcPos) override {}
    bool HasDebugLog() const override { return false; }
    bool HasTimingLog() const override { return false; }
    bool HasTraceLog() const override { return false; }
    void TimingLog(std::string_view, norvex::SrcPos) override {}
    void TraceLog(std::string_view, norvex::SrcPos) override {}
};

// A context keyed with fixed bytes: one CBC and one GCM96 QOP.
norvex::confInteg keyedContext(NullLogger& log) {
    norvex::confInteg ci;
    // 32 bytes match the keySize of 256 bits set below. The cipher and the digest share this key,
    // while hashKey gets different bytes.
    const std::vector<uint8_t> key(32, 0x5A);
    // The order fixes the positions in algQopEx: CBC is entry 0 and GCM96 entry 1.
    for (uint64_t uMode : {norvex::QVGSS_MODE_CBC, norvex::QVGSS_MODE_GCM96}) {
        norvex::algQOPEx q;
        // Names, key size and mode are filled in before newCipher and newDigest are handed the
        // structure. Those two must in turn run before the keys are set, because cipherCtx and
        // digestCtx are dereferenced straight after.
        q.legacyQOP.cipher = norvex::QVGSS_ALG_NAME_AES;
        q.legacyQOP.digest = norvex::QVGSS_ALG_NAME_SHA256;
        q.legacyQOP.keySize = 256;
        q.legacyQOP.mode = uMode;
        (void)norvex::newCipher(&q.legacyQOP);
        (void)norvex::newDigest(&q.legacyQOP);
        (void)q.legacyQOP.cipherCtx->aesInitializeCipher(log, q.legacyQOP, key);
        uint32_t uLen = 0;
        (void)q.legacyQOP.digestCtx->setKeyInDigestCtx(log, q.legacyQOP, key, uLen);
        q.hashKey.assign(32, 0x33);
        ci.algQopEx.push_back(std::move(q));
    }
    ci.protReady = ci.replay = ci.sequence = true;
    return ci;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A static initializer runs once per process, on the first input, before a reader is used; the
    // comma expression only gives it a value to store.
    static const bool s_bInit = (norvex::initSecurityTables(), true);
    (void)s_bInit;
    // Without a first byte there is no reader to pick, and size - 1 below would wrap around.
    if (size == 0) return 0;
    NullLogger log;
    const std::span<const uint8_t> aby(data + 1, size - 1);
    std::vector<uint8_t> out;
    switch (data[0] % 4) {
        case 0: {
            norvex::qv2SecContext ctx(log);
            // Both calls share these variables and out. The first, with empty input, puts the
            // context past its first token; the second hands it the fuzzer's bytes, whatever the
            // first returned.
            uint32_t uFlags = 0, uTime = 0;
            bool bTrailer = false;
            (void)ctx.gsspInitSecContext("", {}, uFlags, uTime, bTrailer, out);
            (void)ctx.gsspInitSecContext("", aby, uFlags, uTime, bTrailer, out);
            break;
        }
        case 1: {
            std::vector<uint8_t> msg, hdr, mac, tag;
            (void)norvex::qvatCryptoASN1Decode(aby, msg, hdr, mac, tag);
            break;
        }
        case 2: {
            // Built by the first input that reaches this case and kept, so later runs skip the key
            // setup.
            static norvex::confInteg s_ci = keyedContext(log);
            int64_t nConf = 0;
            uint32_t uQop = 0;
            // Bit 7 does not disturb the choice of reader, as 0x80 is a multiple of 4: 0x02 and
            // 0x82 both come here, with 0x05 and 0x15, which differ in bit 0x10 alone.
            const uint32_t uCaps = (data[0] & 0x80) ? 0x15 : 0x05;
            (void)norvex::qvatUnwrap(log, s_ci, uCaps, aby, nConf, uQop, out);
            break;
        }
        default: {
            auto sso = norvex::NewNorvexsso(log);
            (void)sso->GssAppendCommonMechsList(aby);
            break;
        }
    }
    return 0;
}
