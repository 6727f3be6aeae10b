#include "transport/CopDiscovery.h"

#include <algorithm>
#include <optional>
#include <random>

#include "base/Log.h"
#include "base/TraceScope.h"
#include "base/Util.h"
#include "exchange/WireSession.h"
#include "transport/Resolver.h"

namespace norvex {

ForkWaitedMutex g_mutexHostNameRotations;

std::map<std::string, size_t>& g_mapHostNameRotations() {
    // Never destroyed: a connection may still be opening while the process exits.
    static auto& s_map = *new std::map<std::string, size_t>();
    return s_map;
}

namespace {

std::string formatResults(const std::vector<lookupResult>& aResults) {
    std::string s = "[";
    for (size_t i = 0; i < aResults.size(); ++i) {
        if (i > 0) s += ' ';
        s += Sprintf("{%v %v}", aResults[i].m_sHostName, aResults[i].m_asAddresses);
    }
    return s + "]";
}

size_t randomIndex(size_t n) {
    thread_local std::minstd_rand rng{std::random_device{}()};
    return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
}

// The next start index for this host: one past the previous connection's,
// or r for a host seen for the first time.
size_t nextRotation(const std::string& sHost, size_t n, size_t r) {
    std::lock_guard lock(g_mutexHostNameRotations);
    auto& map = g_mapHostNameRotations();
    const auto it = map.find(sHost);
    const size_t uIndex = it == map.end() ? r : (it->second + 1) % n;
    map[sHost] = uIndex;
    return uIndex;
}

bool alreadyFound(const std::vector<lookupResult>& aResults, const std::string& sAddress) {
    return std::ranges::any_of(aResults, [&](const lookupResult& r) {
        return std::ranges::find(r.m_asAddresses, sAddress) != r.m_asAddresses.end();
    });
}

Result<std::vector<lookupResult>> searchCops(const WireSession& con, const std::string& sHost) {
    const size_t uDot = sHost.find('.');
    const std::string sPrefix = sHost.substr(0, uDot);
    const std::string sSuffix = uDot == std::string::npos ? "" : sHost.substr(uDot);

    std::optional<lookupResult> copLast;
    if (con.m_params.M_bCopLast) {
        nameLookup::Outcome last = nameLookup(con, sPrefix + "coplast" + sSuffix).getAddresses();
        if (last.err) return last.err;
        copLast = std::move(last.result);
    }
    std::vector<lookupResult> aResults;
    for (int n = 1; n <= COP_DISCOVERY_MAX_NODES; ++n) {
        nameLookup::Outcome cop =
            nameLookup(con, Sprintf("%vcop%v%v", sPrefix, n, sSuffix)).getAddresses();
        if (cop.err) break;
        const std::string& sFirst = cop.result.m_asAddresses.front();
        // A name that answers with a node already found is no new node: a
        // resolver that answers every name (a wildcard) ends the search here.
        if (alreadyFound(aResults, sFirst)) {
            if (con.hasTimingLog()) {
                timingLog(Sprintf("discoverCops: %v repeats address %v, search ends",
                                  cop.result.m_sHostName, sFirst));
            }
            break;
        }
        aResults.push_back(std::move(cop.result));
        if (copLast && !copLast->m_asAddresses.empty() &&
            sFirst == copLast->m_asAddresses.front()) {
            if (con.hasTimingLog()) timingLog(Sprintf("discoverCops: Reached last cop %v", sFirst));
            break;
        }
    }
    return aResults;
}

}  // namespace

nameLookup::Outcome nameLookup::getAddresses() {
    if (!m_bLookupDone) {
        m_bLookupDone = true;
        const auto tStart = std::chrono::steady_clock::now();
        Result<std::vector<std::string>> r = lookupHost(m_sHostName);
        if (r) {
            m_aAddresses = std::move(r).value();
        } else {
            m_err = r.error();
        }
        if (m_con.hasTimingLog()) {
            timingLog(
                Sprintf("Hostname lookup for %v took %v and returned %v", m_sHostName,
                        formatElapsed(tStart),
                        m_err ? Sprintf("error %v", m_err)
                              : Sprintf("%v address(es) %v", m_aAddresses.size(), m_aAddresses)));
        }
        if (m_err)
            m_err = m_con.makeDriverError(m_err, "Hostname lookup failed for %v", m_sHostName);
    }
    return {{m_sHostName, m_aAddresses}, m_err};
}

Result<std::vector<nameAddress>> discoverCops(const WireSession& con) {
    const std::string& sHost = con.m_params.M_sHostName;
    TraceScope trace(con.HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER},
                     [&] { return Sprintf("> enter discoverCops %v", sHost); });
    auto leave = [&](Result<std::vector<nameAddress>> r) {
        return trace.leave(std::move(r), [&](const Result<std::vector<nameAddress>>& res) {
            return Sprintf("< leave discoverCops %v %v", sHost,
                           res ? formatNameAddresses(*res) : res.error().text());
        });
    };

    std::vector<lookupResult> aResults;
    if (!isLiteralIP(sHost) && con.m_params.M_bCop) {
        Result<std::vector<lookupResult>> cops = searchCops(con, sHost);
        if (!cops) return leave(cops.error());
        aResults = std::move(cops).value();
    }
    if (aResults.empty()) {
        // A literal address, cop=false, or no COP name resolved: the host itself.
        nameLookup::Outcome plain = nameLookup(con, sHost).getAddresses();
        if (plain.err) return leave(plain.err);
        aResults.push_back(std::move(plain.result));
    }

    if (aResults.size() >= 2) {
        const size_t n = aResults.size();
        const size_t uIndex = nextRotation(sHost, n, randomIndex(n));
        if (con.HasDebugLog())
            debugLog(Sprintf("discoverCops: original %v", formatResults(aResults)));
        std::rotate(aResults.begin(), aResults.begin() + ptrdiff_t(uIndex), aResults.end());
        if (con.HasDebugLog()) {
            debugLog(Sprintf("discoverCops: rotated %v %v", uIndex, formatResults(aResults)));
        }
    }

    std::vector<nameAddress> aOut;
    for (const lookupResult& r : aResults) {
        for (const std::string& sAddress : r.m_asAddresses) {
            const bool bSeen = std::ranges::any_of(
                aOut, [&](const nameAddress& na) { return na.m_sAddress == sAddress; });
            if (!bSeen) aOut.push_back({r.m_sHostName, sAddress});
        }
    }
    return leave(aOut);
}

}  // namespace norvex
