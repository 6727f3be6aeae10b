#include "exchange/ClientAttributes.h"

#include <unistd.h>

#include "base/OSUtil.h"
#include "base/Platform.h"
#include "base/Util.h"
#include "base/Version.h"
#include "exchange/Socket.h"
#include "exchange/WireSession.h"
#include "wire/TransactionSemantics.h"
#include "wire/WireProtocol.h"

namespace norvex {

namespace {

void appendU16(std::vector<uint8_t>& aby, uint16_t u) {
    aby.push_back(uint8_t(u >> 8));
    aby.push_back(uint8_t(u));
}

void appendTextItem(std::vector<uint8_t>& aby, uint16_t uCode, std::string_view s) {
    const std::string_view sCut = limitCharsUTF8(s, CLIATT_MAX_TEXT_CHARS);
    appendU16(aby, uCode);
    // 500 characters of at most 4 bytes each stay well below 65535.
    appendU16(aby, uint16_t(1 + sCut.size()));
    aby.push_back(CHARSET_CODE_UTF8);
    aby.insert(aby.end(), sCut.begin(), sCut.end());
}

void appendPortItem(std::vector<uint8_t>& aby, uint16_t uCode, uint16_t uPort) {
    appendU16(aby, uCode);
    appendU16(aby, 2);
    appendU16(aby, uPort);
}

}  // namespace

std::string_view limitCharsUTF8(std::string_view s, size_t nMaxChars) {
    size_t nBytes = 0;
    for (size_t nChars = 0; nChars < nMaxChars && nBytes < s.size(); ++nChars) {
        nBytes += utf8CharLength(s.substr(nBytes));
    }
    return s.substr(0, nBytes);
}

std::string clientProgramText(std::string_view sProgramName, std::string_view sClientStack,
                              std::string_view sStackText) {
    std::string s(sProgramName);
    if (!sClientStack.empty()) {
        s += ' ';
        s += sClientStack;
    }
    if (!sStackText.empty()) {
        s += ' ';
        s += sStackText;
    }
    return s;
}

std::string composeDriverSettings(const ConParams& params, const config& cfg,
                                  std::string_view sRuntimeVersion, std::string_view sCertStatus,
                                  bool bBrowserAuth) {
    auto yn = [](bool b) { return b ? "Y" : "N"; };
    std::string s = params.M_sClientExtra;
    s += "NAT=";
    s += sRuntimeVersion;
    s += ";SCS=UTF8;CCS=UTF8;LOB=";
    s += yn(params.M_bLOBSupport && cfg.M_uMultipartParcelAndLOBSupport != 0);
    s += ";SIP=";
    s += yn(params.M_bSIPSupport && cfg.M_uSIPResponseSupport != 0);
    s += ";TM=";
    s += ansiSemantics(params, cfg) ? "A" : "N";
    s += ";ENC=";
    s += yn(params.M_bEncryptData);
    s += ";DP=" + std::to_string(params.M_uDbsPort);
    s += ";HP=" + std::to_string(params.M_uHTTPSPort);
    s += ";SSL=" + std::to_string(params.m_nSSLModeLevel);
    s += ";SSLM=" + params.M_sSSLMode;
    s += ";CERT=";
    s += sCertStatus.empty() ? std::string_view("U") : sCertStatus;
    s += ";BA=";
    s += yn(bBrowserAuth);
    s += ";";
    return s;
}

char clientConfidentialityType(int nSSLModeLevel, bool bTLS, bool bEncryptData) {
    if (nSSLModeLevel == LEVEL_VERIFY_FULL) return 'V';
    if (nSSLModeLevel == LEVEL_VERIFY_CA) return 'C';
    if (bTLS) return 'R';
    if (nSSLModeLevel <= LEVEL_ALLOW) return bEncryptData ? 'E' : 'U';
    return bEncryptData ? 'F' : 'H';
}

std::vector<uint8_t> composeClientAttributesParcel(const clientAttributes& attrs) {
    std::vector<uint8_t> aby;
    aby.reserve(512);
    appendTextItem(aby, PCLCLIATT_HOSTNAME, attrs.sHostName);
    appendTextItem(aby, PCLCLIATT_PROCTHRID, attrs.sProcessID);
    appendTextItem(aby, PCLCLIATT_SYSUSERID, attrs.sOSUserName);
    appendTextItem(aby, PCLCLIATT_PROGNAME, attrs.sProgramText);
    appendTextItem(aby, PCLCLIATT_OSNAME, attrs.sOSName);
    appendTextItem(aby, PCLCLIATT_VMNAME, attrs.sVMName);
    appendTextItem(aby, PCLCLIATT_CLIENTKIND, attrs.sClientKind);
    appendTextItem(aby, PCLCLIATT_CLIENTVERSION, attrs.sClientVersion);
    appendTextItem(aby, PCLCLIATT_ClIENTATTRIBUTESEX, attrs.sDriverSettings);
    appendTextItem(aby, PCLCLIATT_CLIENT_IPADDR_BY_CLIENT, attrs.sLocalHost);
    appendPortItem(aby, PCLCLIATT_CLIENT_PORT_BY_CLIENT, attrs.uLocalPort);
    appendTextItem(aby, PCLCLIATT_SERVER_IPADDR_BY_CLIENT, attrs.sRemoteHost);
    appendPortItem(aby, PCLCLIATT_SERVER_PORT_BY_CLIENT, attrs.uRemotePort);
    if (attrs.sCOPHostName) {
        appendTextItem(aby, PCLCLIATT_COP_SUFFIXED_HOST_NAME, *attrs.sCOPHostName);
    }
    appendU16(aby, PCLCLIATT_CLIENT_CONFIDENTIALITY_TYPE);
    appendU16(aby, 1);
    aby.push_back(static_cast<uint8_t>(attrs.cConfidentiality));
    appendU16(aby, PCLCLIATT_END);
    appendU16(aby, 0);
    return makeParcelEx(false, PCLCLIENTATTRIBUTES, {ByteView(aby)});
}

clientProcessInfo currentProcessInfo(uint64_t uLog) {
    return {getOSUserName(), getOSProgramName(uLog), simpleStack(" ")};
}

clientAttributes gatherClientAttributes(const WireSession& con, const clientProcessInfo& proc) {
    const ConParams& params = con.m_params;
    const config& cfg = con.configOrEmpty();
    const std::string& sRuntime = G_sRuntimeVersion();

    clientAttributes attrs;
    attrs.sHostName = params.M_sHostName;
    attrs.sProcessID = std::to_string(::getpid());
    attrs.sOSUserName = proc.sOSUserName;
    attrs.sProgramText =
        clientProgramText(proc.sProgramName, params.M_sClientStack, proc.sStackText);
    attrs.sOSName =
        params.M_sClientOsName.empty() ? std::string(G_sPlatform) : params.M_sClientOsName;
    attrs.sVMName = params.M_sClientVmName.empty() ? sRuntime : params.M_sClientVmName;
    attrs.sClientKind = params.M_sClientKind.empty() ? "G" : params.M_sClientKind;
    attrs.sClientVersion = G_sVersionNumber.get();
    attrs.sDriverSettings =
        composeDriverSettings(params, cfg, sRuntime, con.m_sCertStatus, con.m_bBrowserAuth);
    bool bTLS = false;
    if (const std::shared_ptr<Socket>& socket = con.m_socket) {
        bTLS = socket->isTLS();
        const std::string sLocal = socket->localAddr(), sRemote = socket->remoteAddr();
        attrs.sLocalHost = hostFromAddr(sLocal);
        attrs.uLocalPort = parse10Uint16(portFromAddr(sLocal)).value;
        attrs.sRemoteHost = hostFromAddr(sRemote);
        attrs.uRemotePort = parse10Uint16(portFromAddr(sRemote)).value;
    }
    if (!con.m_sConnectedHostName.empty() && con.m_sConnectedHostName != params.M_sHostName) {
        attrs.sCOPHostName = con.m_sConnectedHostName;
    }
    attrs.cConfidentiality =
        clientConfidentialityType(params.m_nSSLModeLevel, bTLS, params.M_bEncryptData);
    return attrs;
}

std::vector<uint8_t> composeClientAttributesParcel(const WireSession& con,
                                                   const clientProcessInfo& proc) {
    return composeClientAttributesParcel(gatherClientAttributes(con, proc));
}

std::vector<uint8_t> composeClientAttributesParcel(const WireSession& con) {
    return composeClientAttributesParcel(con, currentProcessInfo(con.m_params.M_uLog));
}

}  // namespace norvex
