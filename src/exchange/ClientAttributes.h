// The ClientAttributes parcel: who the client is (host name asked for,
// process, user, program, platform, runtime, client kind and version), the
// driver's settings, the socket addresses, the COP name reached and how the
// connection is protected. The logon request carries it when the server's
// Config Response announces support for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/Config.h"
#include "wire/params/ConParams.h"

namespace norvex {

class WireSession;

// Item codes.
inline constexpr uint16_t PCLCLIATT_HOSTNAME = 7;
inline constexpr uint16_t PCLCLIATT_PROCTHRID = 8;
inline constexpr uint16_t PCLCLIATT_SYSUSERID = 9;
inline constexpr uint16_t PCLCLIATT_PROGNAME = 10;
inline constexpr uint16_t PCLCLIATT_OSNAME = 11;
inline constexpr uint16_t PCLCLIATT_VMNAME = 22;
inline constexpr uint16_t PCLCLIATT_CLIENTKIND = 28;
inline constexpr uint16_t PCLCLIATT_CLIENTVERSION = 29;
inline constexpr uint16_t PCLCLIATT_ClIENTATTRIBUTESEX = 30;
inline constexpr uint16_t PCLCLIATT_CLIENT_IPADDR_BY_CLIENT = 31;
inline constexpr uint16_t PCLCLIATT_CLIENT_PORT_BY_CLIENT = 32;
inline constexpr uint16_t PCLCLIATT_SERVER_IPADDR_BY_CLIENT = 33;
inline constexpr uint16_t PCLCLIATT_SERVER_PORT_BY_CLIENT = 34;
inline constexpr uint16_t PCLCLIATT_COP_SUFFIXED_HOST_NAME = 45;
inline constexpr uint16_t PCLCLIATT_CLIENT_CONFIDENTIALITY_TYPE = 58;
inline constexpr uint16_t PCLCLIATT_END = 32767;

// Character set byte in front of every text item: UTF-8.
inline constexpr uint8_t CHARSET_CODE_UTF8 = 191;
// Texts are cut to this many characters.
inline constexpr size_t CLIATT_MAX_TEXT_CHARS = 500;

// The values of the items, in item order, already chosen from parameters and
// defaults.
struct clientAttributes {
    std::string sHostName;
    std::string sProcessID;
    std::string sOSUserName;
    std::string sProgramText;
    std::string sOSName;
    std::string sVMName;
    std::string sClientKind;
    std::string sClientVersion;
    std::string sDriverSettings;
    std::string sLocalHost;
    uint16_t uLocalPort = 0;
    std::string sRemoteHost;
    uint16_t uRemotePort = 0;
    // Present only when the connection reached a name other than host.
    std::optional<std::string> sCOPHostName;
    char cConfidentiality = 'U';
};

// The whole parcel, header included.
std::vector<uint8_t> composeClientAttributesParcel(const clientAttributes& attrs);

// What the operating system says about the client process.
struct clientProcessInfo {
    std::string sOSUserName;   // login name of the user, empty when unknown
    std::string sProgramName;  // path of the executable, "-" when unknown
    std::string sStackText;    // the modules on the calling stack, blank-separated
};

// This process: the operating system's user and executable, and the modules
// on the calling thread's stack. uLog is the connection's log mask.
clientProcessInfo currentProcessInfo(uint64_t uLog);

// The values for a connection whose socket is connected and whose Config
// handshake is done (a missing record reads as the empty one; without a
// socket the addresses are empty).
clientAttributes gatherClientAttributes(const WireSession& con, const clientProcessInfo& proc);

// The parcel for such a connection.
std::vector<uint8_t> composeClientAttributesParcel(const WireSession& con,
                                                   const clientProcessInfo& proc);
// The same for this process.
std::vector<uint8_t> composeClientAttributesParcel(const WireSession& con);

// Program name, then client_stack and the stack text, each after a blank
// when not empty.
std::string clientProgramText(std::string_view sProgramName, std::string_view sClientStack,
                              std::string_view sStackText);

// The driver-settings text: client_extra, then "NAT=runtime;SCS=UTF8;...;BA=Y|N;".
std::string composeDriverSettings(const ConParams& params, const config& cfg,
                                  std::string_view sRuntimeVersion, std::string_view sCertStatus,
                                  bool bBrowserAuth);

// How the connection is protected: V, C, R, E, U, F or H.
char clientConfidentialityType(int nSSLModeLevel, bool bTLS, bool bEncryptData);

// The leading part of s of at most nMaxChars characters; a byte that starts
// no valid UTF-8 sequence counts as one character.
std::string_view limitCharsUTF8(std::string_view s, size_t nMaxChars);

}  // namespace norvex
