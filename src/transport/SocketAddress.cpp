/*
 * Builds the destination record of a connection and its text form. The two factories that classify
 * an address settle whether it is literal and which host names go with it, then pass through
 * newSocketAddress, which derives the HTTPS flag and the joined address and port.
 */
#include "transport/SocketAddress.h"

#include "exchange/WireSession.h"

namespace norvex {

std::string joinHostPort(std::string_view sAddress, uint32_t uPort) {
    // A bare IPv6 text would run into the port: "::1" with 443 becomes "[::1]:443". Pass the
    // address without brackets, since a second pair would be added.
    if (sAddress.find(':') != std::string_view::npos) {
        return Sprintf("[%v]:%v", sAddress, uPort);
    }
    return Sprintf("%v:%v", sAddress, uPort);
}

std::string socketAddress::String() const {
    std::string s = m_sScheme + ":";
    if (!m_sResolvedHostName.empty()) s += m_sResolvedHostName + "/";
    return s + m_sAddressAndPort;
}

socketAddress newSocketAddress(std::string sScheme, std::string sAddress, uint32_t uPort,
                               bool bLiteralIP, std::string sOriginalHostName,
                               std::string sResolvedHostName) {
    socketAddress addr;
    // The flag and the joined text are derived before the moves below empty their sources. The
    // match is exact, so "HTTPS" leaves the flag false.
    addr.m_bUseHTTPS = sScheme == "https";
    addr.m_sScheme = std::move(sScheme);
    addr.m_sAddressAndPort = joinHostPort(sAddress, uPort);
    addr.m_sAddress = std::move(sAddress);
    addr.m_uPort = uPort;
    addr.m_bLiteralIP = bLiteralIP;
    addr.m_sOriginalHostName = std::move(sOriginalHostName);
    addr.m_sResolvedHostName = std::move(sResolvedHostName);
    return addr;
}

socketAddress parseSocketAddress(std::string sScheme, std::string sAddress, uint32_t uPort) {
    if (isLiteralIP(sAddress)) {
        return newSocketAddress(std::move(sScheme), std::move(sAddress), uPort, true, "", "");
    }
    // Copied first, because sAddress is moved from in the call that also needs the name.
    std::string sName = sAddress;
    return newSocketAddress(std::move(sScheme), std::move(sAddress), uPort, false, sName, sName);
}

socketAddress makeDatabaseSocketAddress(const WireSession& con, uint32_t uPort,
                                        const nameAddress& nameAddr) {
    std::string sScheme = uPort == con.m_params.M_uHTTPSPort ? "https" : "socket";
    if (nameAddr.m_sHostName == nameAddr.m_sAddress) {
        return newSocketAddress(std::move(sScheme), nameAddr.m_sAddress, uPort, true, "", "");
    }
    // The two names may differ here: the session's configured host, and the entry's own name,
    // which String() shows.
    return newSocketAddress(std::move(sScheme), nameAddr.m_sAddress, uPort, false,
                            con.m_params.M_sHostName, nameAddr.m_sHostName);
}

}  // namespace norvex
