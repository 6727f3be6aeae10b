// Feeds the bytes to the KRB5 readers of server input: the token header, a
// server answer to the first context token, and the unwrap of a wrap token.
// No GSS-API library is loaded, so the library steps answer unavailable and
// only the driver's own reading is exercised. The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "security/mech/GssIntCalls.h"
#include "security/mech/Gssp2Gss.h"

namespace {

class NullLogger : public norvex::QvgssLogger {
  public:
    void DebugLog(std::string_view, norvex::SrcPos) override {}
    bool HasDebugLog() const override { return false; }
    bool HasTimingLog() const override { return false; }
    bool HasTraceLog() const override { return false; }
    void TimingLog(std::string_view, norvex::SrcPos) override {}
    void TraceLog(std::string_view, norvex::SrcPos) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
    if (uSize == 0) return 0;
    NullLogger log;
    const std::span<const uint8_t> in(pData + 1, uSize - 1);
    switch (pData[0] % 3) {
        case 0: {
            norvex::gssV2TokenHeader hdr;
            (void)norvex::gssIntRetrieveHeader(log, in, hdr);
            break;
        }
        case 1: {
            // A context past its first token, in the state the first token left.
            norvex::gssSecContext ctx(log);
            ctx.gssCtx = std::make_unique<norvex::qvgssCtxId>();
            ctx.gssCred = std::make_unique<norvex::qvgssCredId>();
            ctx.completionStatus = norvex::GSS_CTX_SETUP_PARTIAL;
            ctx.extraLogdata = (pData[0] & 0x80) != 0 ? "user=u " : "";
            uint32_t uFlags = 0, uTime = 0;
            bool bTrailer = false;
            std::vector<uint8_t> out;
            (void)ctx.gsspInitSecContext("NORVEX/h", in, uFlags, uTime, bTrailer, out);
            break;
        }
        default: {
            norvex::gssSecContext ctx(log);
            ctx.gssCtx = std::make_unique<norvex::qvgssCtxId>();
            int64_t nConf = 0;
            uint32_t uQop = 0;
            std::vector<uint8_t> out;
            (void)ctx.gsspUnwrap(in, nConf, uQop, out);
            break;
        }
    }
    return 0;
}
