// The destination of one outgoing TCP connection: the database's legacy or
// HTTPS port, or an HTTP(S) server. Certificate checks compare the server
// certificate with its host names; log lines and errors show its text form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "transport/NameAddress.h"

namespace norvex {

class WireSession;

struct socketAddress {
    std::string m_sScheme;  // "socket" (legacy port), "https", or a URL's scheme
    bool m_bUseHTTPS = false;
    std::string m_sAddress;  // what is dialled: an IP address text or a host name
    uint32_t m_uPort = 0;
    std::string m_sAddressAndPort;  // "addr:port", "[v6]:port"
    bool m_bLiteralIP = false;
    std::string m_sOriginalHostName;  // the configured host; empty when literal
    std::string m_sResolvedHostName;  // the name whose lookup gave the address; empty when literal

    // "scheme:" then "name/" when a resolved name is known, then address and
    // port: socket:10.1.2.3:1025, https:P/10.1.2.3:443.
    std::string String() const;
};

// "addr:port", with brackets around an address that contains a colon.
std::string joinHostPort(std::string_view sAddress, uint32_t uPort);

socketAddress newSocketAddress(std::string sScheme, std::string sAddress, uint32_t uPort,
                               bool bLiteralIP, std::string sOriginalHostName,
                               std::string sResolvedHostName);

// An address from a URL's parts: literal when the address is an IP address
// (both host names empty), else both host names are the address itself.
socketAddress parseSocketAddress(std::string sScheme, std::string sAddress, uint32_t uPort);

// A database address for one discovered entry: "https" when uPort is the
// https_port parameter, else "socket"; literal when the entry's name equals
// its address.
socketAddress makeDatabaseSocketAddress(const WireSession& con, uint32_t uPort,
                                        const nameAddress& nameAddr);

}  // namespace norvex
