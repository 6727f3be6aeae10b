// The security facade: one per connection, created with the connection as
// its logger. The message exchange wraps and unwraps through it, the Config
// handshake hands it the server's mechanism parcels, the logon runs the token
// exchange through it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "security/facade/QvgssLogger.h"
#include "security/facade/QvgssStatus.h"

namespace norvex {

// The security package's version; the Config request carries the four bytes
// in this order.
inline constexpr uint8_t NorvexGSSMajorVersion = 20;
inline constexpr uint8_t NorvexGSSMinorVersion = 0;
inline constexpr uint8_t NorvexGSSMaintVersion = 0;
inline constexpr uint8_t NorvexGSSEfixVersion = 0;

class Norvexsso {
  public:
    virtual ~Norvexsso() = default;

    virtual std::string FormatAvailableMechs() = 0;
    // One whole authentication-mechanism parcel, header included.
    virtual QvgssStatus GssAppendCommonMechsList(std::span<const uint8_t> authMechParcel) = 0;
    // One step of the token exchange; in is empty for the first call.
    virtual QvgssStatus GssCall(std::span<const uint8_t> in, std::vector<uint8_t>& out) = 0;
    virtual bool GssGenCredFromLogon() = 0;
    virtual QvgssStatus GssGetActualMechName(std::string& mechName) = 0;
    // Prepares context, credential and target name; produces no token.
    virtual QvgssStatus GssInit(std::string_view QVPid, std::string_view userName,
                                std::string_view password, uint32_t& maxTokenSize) = 0;
    virtual QvgssStatus GssSetGtwNegomechLevel(uint32_t gtwNegomechLevel) = 0;
    virtual QvgssStatus GssSetMechCharSet(uint8_t mechCharSetCode) = 0;
    virtual QvgssStatus GssSetUserMechInfo(std::string_view userLgnMechName,
                                           std::string_view userLgnData) = 0;
    virtual QvgssStatus GssTerm() = 0;
    virtual QvgssStatus GssUnwrap(std::span<const uint8_t> in, int64_t& confState,
                                  uint32_t& qopState, std::vector<uint8_t>& out) = 0;
    // confReqFlag 1 asks for confidentiality, 0 for integrity only.
    virtual QvgssStatus GssWrap(int64_t confReqFlag, uint32_t qopReq, std::span<const uint8_t> in,
                                int64_t& confState, std::vector<uint8_t>& out) = 0;
};

// The facade for one connection; the logger must outlive it.
std::unique_ptr<Norvexsso> NewNorvexsso(QvgssLogger& logger);

}  // namespace norvex
