// Feeds the bytes to the readers of the server's logon tokens of the JWT,
// LDAP and QVNEGO mechanisms: each token reader alone, and the mechanism's
// context stepping on it after a real first token. The first byte picks the
// reader.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "security/facade/SecurityPackage.h"
#include "security/mech/Gssp2Jwt.h"
#include "security/mech/Gssp2JwtTokens.h"
#include "security/mech/Gssp2Ldap.h"
#include "security/mech/Gssp2Qvnego.h"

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

// A context that has sent its first token, then the server's bytes.
void stepContext(norvex::gssp& ctx, std::span<const uint8_t> in) {
    uint32_t uFlags = 0, uTime = 0;
    bool bTrailer = false;
    std::vector<uint8_t> out;
    if (ctx.gsspInitSecContext("", {}, uFlags, uTime, bTrailer, out).Major > 1) return;
    (void)ctx.gsspInitSecContext("", in, uFlags, uTime, bTrailer, out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool s_bInit = (norvex::initSecurityTables(), true);
    (void)s_bInit;
    if (size == 0) return 0;
    const std::span<const uint8_t> in(data + 1, size - 1);
    NullLogger log;
    switch (data[0] % 6) {
        case 0: {
            norvex::jwtTokenHeader hdr;
            std::vector<uint8_t> p, g, key, qops;
            (void)norvex::jwtDecodeServerInfo(in, hdr, p, g, key, qops);
            break;
        }
        case 1: {
            norvex::jwtSecContext ctx(log);
            uint32_t uTime = 0;
            (void)ctx.gsspAcquireCred("JWT", norvex::GSS_C_INITIATE, "token=a.b.c", uTime);
            stepContext(ctx, in);
            break;
        }
        case 2: {
            std::vector<norvex::ldapProperty> props;
            (void)norvex::ldapIntNormalizeProps(log, in, props);
            break;
        }
        case 3: {
            norvex::ldapSecContext ctx(log);
            uint32_t uTime = 0;
            (void)ctx.gsspAcquireCred("LDAP", norvex::GSS_C_INITIATE, "a@@b", uTime);
            stepContext(ctx, in);
            break;
        }
        case 4: {
            norvex::negTokenResp resp;
            (void)resp.decodeNegTokenResp(in);
            break;
        }
        case 5: {
            norvex::qvnegoSecContext ctx(log);
            uint32_t uTime = 0;
            (void)ctx.gsspAcquireCred("QVNEGO", norvex::GSS_C_INITIATE, "a@@b", uTime);
            stepContext(ctx, in);
            break;
        }
    }
    return 0;
}
