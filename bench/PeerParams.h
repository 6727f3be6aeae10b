// The connection parameters with which the benchmarks reach the peer program:
// loopback, no TLS, no COP discovery, logmech NONE.
#pragma once

#include <string>

namespace norvex::bench {

inline std::string peerParams(int nPort) {
    return "{\"host\":\"127.0.0.1\",\"dbs_port\":\"" + std::to_string(nPort) +
           "\",\"sslmode\":\"DISABLE\",\"cop\":\"false\",\"logmech\":\"NONE\"}";
}

}  // namespace norvex::bench
