/*
 * Recognizes address literals with inet_pton and prints address lists for the log.
 */
#include "transport/NameAddress.h"

#include <arpa/inet.h>

namespace norvex {

bool isLiteralIP(std::string_view s) {
    // INET6_ADDRSTRLEN counts the final NUL, so a longer text cannot be a literal. The copy gives
    // inet_pton its terminated string.
    if (s.empty() || s.size() >= INET6_ADDRSTRLEN) return false;
    const std::string sz(s);
    unsigned char aby[sizeof(in6_addr)];
    return inet_pton(AF_INET, sz.c_str(), aby) == 1 || inet_pton(AF_INET6, sz.c_str(), aby) == 1;
}

std::string formatNameAddresses(const std::vector<nameAddress>& aNameAddrs) {
    std::string s = "[";
    for (size_t i = 0; i < aNameAddrs.size(); ++i) {
        if (i > 0) s += ' ';
        s += aNameAddrs[i].String();
    }
    return s + "]";
}

}  // namespace norvex
