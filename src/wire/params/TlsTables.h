// The TLS library's cipher suites and protocol versions, by identifier and name.
//
// Built once from what the TLS library offers; read-only afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace norvex {

inline constexpr uint16_t TLS_VERSION_SSL30 = 0x0300;
inline constexpr uint16_t TLS_VERSION_TLS10 = 0x0301;
inline constexpr uint16_t TLS_VERSION_TLS11 = 0x0302;
inline constexpr uint16_t TLS_VERSION_TLS12 = 0x0303;
inline constexpr uint16_t TLS_VERSION_TLS13 = 0x0304;

struct TLSCipherSuite {
    uint16_t uID;                      // the suite's 16-bit identifier on the wire
    std::string sName;                 // standard name, as in "TLS_AES_128_GCM_SHA256"
    std::vector<uint16_t> auVersions;  // the protocol versions that can use it, ascending
    bool bInsecure;                    // not among the library's recommended suites
};

// Every suite the library knows but the anonymous and NULL-encryption ones:
// the recommended ones first, then the insecure ones.
const std::vector<TLSCipherSuite>& g_aTLSCipherSuites();
// The versions that at least one suite supports.
const std::set<uint16_t>& g_setTLSSupportedVersions();
// Standard suite name to identifier, over the whole table.
const std::map<std::string, uint16_t, std::less<>>& g_mapCipherNameToID();
// Fixed: 0x0300 SSLv3 to 0x0304 TLSv1.3.
const std::map<uint16_t, std::string>& g_mapTLSVersionIDToName();
// The names accepted for a minimum version: TLSv1.0 to TLSv1.3, those that
// some suite supports. SSLv3 is never accepted.
const std::map<std::string, uint16_t, std::less<>>& g_mapTLSVersionNameToID();

}  // namespace norvex
