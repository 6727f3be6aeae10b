// The KRB5 logon mechanism: Kerberos V5 through the system GSS-API library,
// loaded once per process at the first configure (QVGSS_KRB5_KRB5LIB, the
// platform's path, the library's run-time name, then the process itself; the
// first that resolves every entry point the binding calls).
//
// Client tokens, each behind a 16-byte header {2, type, sub-type, 0, length,
// flags 3, capabilities}:
//   first context token   {1, INITMSG 1, caps CAP_LOGDATA} + library token
//   later context token   {1, CONTMSG 2, caps 0} + library token
//   logon-data token      {1, LOGDATAMSG 5, caps 0} + a whole wrap token
//   wrap token            {3, NOTAPPLICABLE 255, caps 0} + gss_wrap output
// Server tokens: sub-type 1 answers a context token (caps CAP_LOGDATA: the
// server takes the user= and profile= logon data once the context is set
// up); sub-type 4 confirms and ends the exchange.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "security/mech/GssIntCalls.h"
#include "security/mech/Gssp.h"

namespace norvex {

// Establishment states; this mechanism uses NEW, SETUP_PARTIAL and SETUP_COMPLETE.
inline constexpr uint8_t GSS_CTX_NEW = 0;
inline constexpr uint8_t GSS_CTX_SETUP_PARTIAL = 1;
inline constexpr uint8_t GSS_CTX_SETUP_COMPLETE_AND_CONTINUE_FOR_SERVER_RESPONSE = 2;
inline constexpr uint8_t GSS_CTX_SETUP_COMPLETE_AND_CONTINUE_FOR_CLIENT_LOGDATA = 3;
inline constexpr uint8_t GSS_CTX_SETUP_COMPLETE = 4;

// The minor status of a desired name that carries a password property.
inline constexpr uint32_t GSSP2GSS_ERR_NAME_CARRIES_PASSWORD = 16;

class gssSecContext final : public secContextBase {
  public:
    explicit gssSecContext(QvgssLogger& logger);
    // Gives back a library credential or context that was not released.
    ~gssSecContext() override;
    gssSecContext(const gssSecContext&) = delete;
    gssSecContext& operator=(const gssSecContext&) = delete;

    QvgssStatus gsspAcquireCred(std::string_view userLgnMechName, int64_t credUsage,
                                std::string_view desiredName, uint32_t& timeRec) override;
    QvgssStatus gsspConfigure() override;
    QvgssStatus gsspDeleteContext() override;
    const mechanismInfo* gsspGetMechInfo() override;
    QvgssStatus gsspInitSecContext(std::string_view targetName, std::span<const uint8_t> in,
                                   uint32_t& retFlags, uint32_t& timeRec, bool& needTrailer,
                                   std::vector<uint8_t>& out) override;
    bool gsspIsEstablished() override;
    QvgssStatus gsspReleaseCred() override;
    QvgssStatus gsspUnwrap(std::span<const uint8_t> in, int64_t& confState, uint32_t& qopState,
                           std::vector<uint8_t>& out) override;
    QvgssStatus gsspWrap(int64_t confReqFlag, uint32_t qopReq, std::span<const uint8_t> in,
                         int64_t& confState, std::vector<uint8_t>& out) override;

    // "gssSecContext: 0x..."
    std::string String() const;

    std::string extraLogdata;  // "key=value " per logon-data property, sent once set up
    std::unique_ptr<qvgssCredId> gssCred;
    std::unique_ptr<qvgssCtxId> gssCtx;

  private:
    QvgssStatus initSecContext(std::string_view targetName, std::span<const uint8_t> in,
                               std::vector<uint8_t>& out);
    QvgssStatus logdataToken(std::vector<uint8_t>& out);
};

std::unique_ptr<gssp> newGssSecContext(QvgssLogger& logger);

}  // namespace norvex
