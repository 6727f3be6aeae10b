// The security facade's one implementation, and the dispatch layer through
// which it drives the selected mechanism's context (the qvgss* operations).
// The connection sees it only as Norvexsso; tests reach its fields here.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "security/facade/Norvexsso.h"
#include "security/mech/Gssp.h"

namespace norvex {

// Facade status codes, in Major (GssAppendCommonMechsList puts 1201 in Minor).
inline constexpr uint32_t NORVEXSSO_SUCCESS = 0;
inline constexpr uint32_t NORVEXSSO_MEM_FAIL = 1200;
inline constexpr uint32_t NORVEXSSO_BADPARM_FAIL = 1201;
inline constexpr uint32_t NORVEXSSO_ENUMSECPKG_FAIL = 1205;
inline constexpr uint32_t NORVEXSSO_SECPKGMATCH_FAIL = 1206;
inline constexpr uint32_t NORVEXSSO_BADSEQ_FAIL = 1208;
inline constexpr uint32_t NORVEXSSO_INITSECCNTXT_FAIL = 1209;
inline constexpr uint32_t NORVEXSSO_COMPAUTHTKN_FAIL = 1210;
inline constexpr uint32_t NORVEXSSO_FREEBUFCNTXT_FAIL = 1211;
inline constexpr uint32_t NORVEXSSO_BADAUTHRESP_FAIL = 1212;
inline constexpr uint32_t QVAT_LOADSECDLL_FAIL = 1213;
inline constexpr uint32_t QVAT_PROCSECDLL_FAIL = 1214;
inline constexpr uint32_t NORVEXSSO_MECHUNAVAILABLE = 1215;
inline constexpr uint32_t NORVEXSSO_CHARSETNOTSUPP = 1216;

// Character sets of GssSetMechCharSet.
inline constexpr uint8_t NORVEXSSO_CS_RAWDATA_CODE = 0;
inline constexpr uint8_t NORVEXSSO_CS_UTF16_CODE = 190;
inline constexpr uint8_t NORVEXSSO_CS_UTF8_CODE = 191;

// The most logon data the facade keeps.
inline constexpr size_t NORVEXSSO_MAX_LOGON_DATA = 65535;

class norvexssoSecurity final : public Norvexsso {
  public:
    explicit norvexssoSecurity(QvgssLogger& loggerArg);

    std::string FormatAvailableMechs() override;
    QvgssStatus GssAppendCommonMechsList(std::span<const uint8_t> authMechParcel) override;
    QvgssStatus GssCall(std::span<const uint8_t> in, std::vector<uint8_t>& out) override;
    bool GssGenCredFromLogon() override;
    QvgssStatus GssGetActualMechName(std::string& mechName) override;
    QvgssStatus GssInit(std::string_view QVPid, std::string_view userName,
                        std::string_view password, uint32_t& maxTokenSize) override;
    QvgssStatus GssSetGtwNegomechLevel(uint32_t gtwNegomechLevel) override;
    QvgssStatus GssSetMechCharSet(uint8_t mechCharSetCode) override;
    QvgssStatus GssSetUserMechInfo(std::string_view userLgnMechName,
                                   std::string_view userLgnData) override;
    QvgssStatus GssTerm() override;
    QvgssStatus GssUnwrap(std::span<const uint8_t> in, int64_t& confState, uint32_t& qopState,
                          std::vector<uint8_t>& out) override;
    QvgssStatus GssWrap(int64_t confReqFlag, uint32_t qopReq, std::span<const uint8_t> in,
                        int64_t& confState, std::vector<uint8_t>& out) override;

    // "norvexssoSecurity:0x..."
    std::string String() const;

    // The dispatch layer: each checks for a context first.
    QvgssStatus qvgssConfigure(uint32_t clientServer);
    QvgssStatus qvgssAcquireCred(std::string_view desiredName);
    QvgssStatus qvgssInitSecContext(std::span<const uint8_t> in, std::vector<uint8_t>& out);
    QvgssStatus qvgssWrap(int64_t confReqFlag, uint32_t qopReq, std::span<const uint8_t> in,
                          int64_t& confState, std::vector<uint8_t>& out);
    QvgssStatus qvgssUnwrap(std::span<const uint8_t> in, int64_t& confState, uint32_t& qopState,
                            std::vector<uint8_t>& out);
    QvgssStatus qvgssRelease();

    QvgssLogger& logger;
    std::unique_ptr<gssp> secContext;
    std::vector<uint8_t> credHdl;
    std::string targetName;
    std::set<std::string> commonMechs;
    std::string serverDefaultMechName;
    std::string serverDefaultNegoMechName;
    std::string desiredCharSet = GSS_C_NT_QVAT_MECHDATA;
    uint32_t desiredServicesMask = 0xFFFFFFFF;
    uint32_t actualServices = 0;
    uint32_t actualCtxTime = 0;
    uint32_t actualCredTime = 0;
    uint32_t minStat = 0;
    uint32_t ioBuffersLocal = 0;
    uint32_t usingCache = 0;
    uint32_t gtwNegomechLevel = 0;
    uint32_t maxTokenSize = 0;
    std::string userLgnMechName;
    std::string userLgnData;
    std::vector<uint8_t> norvexssoStatus;
    bool libraryInitialized = false;

  private:
    std::string formatCommonMechs() const;
    // Logs the failure's line and its major status text, and returns it.
    QvgssStatus appendFailure(const char* pszLine, uint32_t uMinor, const Error& errCause);
    QvgssStatus missingContext();
};

// The desired credential name of a user and password: user "@@" password,
// the password escaped, quoted as a whole when either came quoted, and the
// logon data after a blank. Empty when user or password is empty.
std::string getSPN(std::string_view userName, std::string_view password, std::string_view logdata);

}  // namespace norvex
