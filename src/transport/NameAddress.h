// One resolved address of the database host: the name that was looked up and
// one address it gave. COP discovery produces a list of them; the connection
// attempts turn each into socket addresses.
#pragma once

#include <string>
#include <vector>

#include "base/Format.h"

namespace norvex {

struct nameAddress {
    std::string m_sHostName;  // the DNS name looked up (a COP name or the host)
    std::string m_sAddress;   // IPv4 dotted or IPv6 text, no brackets, no port

    bool operator==(const nameAddress&) const = default;
    // "{name address}", as records print in log lines.
    std::string String() const { return Sprintf("{%v %v}", m_sHostName, m_sAddress); }
};

// "[{a 1.2.3.4} {b 1.2.3.5}]"
std::string formatNameAddresses(const std::vector<nameAddress>& aNameAddrs);

// Whether the text is an IPv4 (dotted) or IPv6 address literal, without
// brackets or zone.
bool isLiteralIP(std::string_view s);

}  // namespace norvex
