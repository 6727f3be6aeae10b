// COP discovery: the host parameter turned into the ordered list of addresses
// to try. A database may publish one DNS name per node ("dbccop1.example",
// "dbccop2.example", ...); discovery looks them up in turn, falls back to the
// plain host, rotates the starting node from one connection to the next and
// drops duplicate addresses.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/ErrorUtil.h"
#include "base/ForkGate.h"
#include "transport/NameAddress.h"

namespace norvex {

class WireSession;

// The search gives up at this node number even when every name resolves.
inline constexpr int COP_DISCOVERY_MAX_NODES = 1024;

struct lookupResult {
    std::string m_sHostName;
    std::vector<std::string> m_asAddresses;
};

// One lookup whose outcome is remembered: the first getAddresses asks the
// resolver, later calls return the same outcome. The lookup has no deadline
// of its own (the resolver's limits apply).
class nameLookup {
  public:
    struct Outcome {
        lookupResult result;  // carries the name also on failure
        Error err;            // "Hostname lookup failed for %v", the resolver's error as cause
    };

    nameLookup(const WireSession& con, std::string sHostName)
        : m_con(con), m_sHostName(std::move(sHostName)) {}
    Outcome getAddresses();

  private:
    const WireSession& m_con;
    std::string m_sHostName;
    bool m_bLookupDone = false;
    std::vector<std::string> m_aAddresses;
    Error m_err;
};

// The addresses to try, in order; a failed lookup of the literal address, of
// the plain host or of the coplast name fails discovery.
Result<std::vector<nameAddress>> discoverCops(const WireSession& con);

// The index at which the previous connection to each host text started.
// Process-wide, never pruned.
std::map<std::string, size_t>& g_mapHostNameRotations();
extern ForkWaitedMutex g_mutexHostNameRotations;

}  // namespace norvex
