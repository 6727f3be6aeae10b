// The connection parameters with which the benchmarks reach the peer program:
// loopback, no TLS, no COP discovery, logmech NONE.
#pragma once

#include <string>

#include "norvexsql.h"

namespace norvex::bench {

inline std::string peerParams(int nPort) {
    return "{\"host\":\"127.0.0.1\",\"dbs_port\":\"" + std::to_string(nPort) +
           "\",\"sslmode\":\"DISABLE\",\"cop\":\"false\",\"logmech\":\"NONE\"}";
}

// A connection to the peer program's plain port, or the error text (freed).
struct PeerConnect {
    bool bOk = false;
    unsigned long long uConn = 0;
    std::string sError;
};

// Connects through the library's own functions, however the caller looked
// them up (a benchmark that measures the library's loading keeps its own).
inline PeerConnect connectToPeerWith(decltype(&::goCreateConnection) pfnCreateConnection,
                                     decltype(&::goFreePointer) pfnFreePointer, int nPort) {
    const std::string sParams = peerParams(nPort);
    char* pcError = nullptr;
    PeerConnect c;
    pfnCreateConnection(0, const_cast<char*>("bench-1.0"), const_cast<char*>(sParams.c_str()),
                        &pcError, &c.uConn);
    c.bOk = pcError == nullptr;
    if (pcError) {
        c.sError = pcError;
        pfnFreePointer(0, pcError);
    }
    return c;
}

}  // namespace norvex::bench
