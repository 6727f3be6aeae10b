/*
 * Races connection attempts to a host's addresses and leaves the first usable socket in the
 * session. Addresses and ports become an ordered candidate list without recent failures; the main
 * loop starts attempts from it, staggered and limited in number, and collects them through a
 * WorkerThreadList. Failures go into the process-wide failure memory, which shortens later lists.
 * Before returning, the function ends and waits for the attempts still running, since their
 * threads use the session and the local list by reference.
 */
#include "transport/ConnectToHost.h"

#include <algorithm>
#include <memory>

#include "base/Log.h"
#include "base/TraceScope.h"
#include "base/Util.h"
#include "exchange/Socket.h"
#include "exchange/WireSession.h"
#include "transport/ConnectFailures.h"
#include "transport/ConnectThread.h"
#include "transport/SocketAddress.h"
#include "transport/UsableSocket.h"

namespace norvex {

namespace {

using Clock = std::chrono::steady_clock;
using AttemptList = std::vector<std::shared_ptr<ConnectThread>>;

// LEVEL_ALLOW and LEVEL_PREFER try the same two ports and differ only in which comes first. Levels
// below LEVEL_ALLOW get the database port alone, the remaining ones the HTTPS port alone.
std::vector<uint32_t> portsForLevel(const ConParams& p) {
    switch (p.m_nSSLModeLevel) {
        case LEVEL_ALLOW:
            return {p.M_uDbsPort, p.M_uHTTPSPort};
        case LEVEL_PREFER:
            return {p.M_uHTTPSPort, p.M_uDbsPort};
        default:
            if (p.m_nSSLModeLevel < LEVEL_ALLOW) return {p.M_uDbsPort};
            return {p.M_uHTTPSPort};
    }
}

std::string formatPorts(const std::vector<uint32_t>& au) {
    std::string s = "[";
    for (size_t i = 0; i < au.size(); ++i) s += (i ? " " : "") + std::to_string(au[i]);
    return s + "]";
}

const char* label(const socketAddress& addr) { return addr.m_bUseHTTPS ? "HTTPS" : "Norvex"; }

// The candidates in order: per address, per port; recent failures and
// duplicates left out.
std::vector<socketAddress> candidateList(const WireSession& con,
                                         const std::vector<nameAddress>& aNameAddrs) {
    const auto durTTL = std::chrono::seconds(con.m_params.M_uConnectFailureTTL);
    std::vector<socketAddress> aAddrs;
    for (const nameAddress& na : aNameAddrs) {
        // The port loop is the inner one: addresses A and B with ports P and Q give A:P, A:Q, B:P,
        // B:Q, so an address is tried on each port before the next address.
        for (uint32_t uPort : con.m_auPorts) {
            socketAddress addr = makeDatabaseSocketAddress(con, uPort, na);
            if (const auto tFailure = lastConnectFailure(addr.m_sAddressAndPort)) {
                // The skip window includes its start and excludes its end: with a time-to-live of
                // 60 seconds, a failure at second 100 skips the address until just before second
                // 160. A time-to-live of 0 skips nothing.
                const auto now = transportNow();
                // A failure time in the future (clock set back) never skips.
                if (*tFailure <= now && now < *tFailure + durTTL) {
                    if (con.hasTimingLog()) {
                        timingLog(
                            Sprintf("Fail-fast connection attempt skipped due to failure at "
                                    "%v, %v will become usable at %v",
                                    formatLogTime(*tFailure), addr.m_sAddressAndPort,
                                    formatLogTime(*tFailure + durTTL)));
                    }
                    continue;
                }
            }
            // The compared text includes the port, so one address on two different ports stays in
            // twice; a repeated address or two equal ports collapse into the first entry.
            const bool bDuplicate = std::ranges::any_of(aAddrs, [&](const socketAddress& a) {
                return a.m_sAddressAndPort == addr.m_sAddressAndPort;
            });
            if (!bDuplicate) aAddrs.push_back(std::move(addr));
        }
    }
    return aAddrs;
}

std::string formatAddrs(const std::vector<socketAddress>& aAddrs) {
    std::string s = "[";
    for (size_t i = 0; i < aAddrs.size(); ++i) s += (i ? " " : "") + aAddrs[i].String();
    return s + "]";
}

}  // namespace

Error connectToHost(WireSession& con, const Context& ctx,
                    const std::vector<nameAddress>& aNameAddrs) {
    const ConParams& p = con.m_params;
    // Declared before trace, whose leave line reads it by reference when the scope ends.
    Error err;
    TraceScope trace(
        con.HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] { return Sprintf("> enter connectToHost %v", formatNameAddresses(aNameAddrs)); },
        TraceScope::atExit, [&] { return Sprintf("< leave connectToHost %v", err); });
    // The ports are chosen once per session; a later call finds them set and keeps them.
    if (con.m_auPorts.empty()) {
        con.m_auPorts = portsForLevel(p);
        if (con.HasDebugLog()) {
            debugLog(Sprintf("connectToHost: m_nSSLModeLevel=%v len(m_auPorts)=%v m_auPorts=%v",
                             p.m_nSSLModeLevel, con.m_auPorts.size(), formatPorts(con.m_auPorts)));
        }
    }
    if (con.HasDebugLog())
        debugLog(Sprintf("Before connect loop: g_mapConnectFailures=%v", formatSyncMap()));
    // The failure memory is consulted once, here: failures recorded during the loop below do not
    // remove candidates already listed.
    const std::vector<socketAddress> aAddrs = candidateList(con, aNameAddrs);
    if (con.HasDebugLog()) debugLog(Sprintf("setSockAddrs=%v", formatAddrs(aAddrs)));

    // A limit of 0 would start nothing and wait for ever: it means one.
    const size_t uLimit = std::max<uint32_t>(p.M_uLCCLimit, 1);
    // Attempts are counted afresh in each call, whereas m_nConnectFailures is not reset here and
    // adds up.
    con.m_nConnectAttempts = 0;
    const auto tStart = Clock::now();
    WorkerThreadList wtl;
    AttemptList aInFlight;
    size_t uNext = 0;
    std::shared_ptr<ConnectThread> winner;
    Error errLast;

    // Each turn starts at most one attempt and then waits, until there is a winner or nothing is
    // left to start or to wait for.
    while (!winner && (uNext < aAddrs.size() || !aInFlight.empty())) {
        if (aInFlight.size() < uLimit && uNext < aAddrs.size()) {
            const socketAddress& addr = aAddrs[uNext++];
            ++con.m_nConnectAttempts;
            if (con.hasTimingLog()) {
                timingLog(Sprintf("Attempting %v connection %v to %v", label(addr),
                                  con.m_nConnectAttempts, addr.m_sAddressAndPort));
            }
            auto thread = std::make_shared<ConnectThread>();
            aInFlight.push_back(thread);
            // A lone address races nothing: its attempt needs no thread.
            if (aAddrs.size() == 1) {
                ConnectThread::runHere(thread, con, addr, p.M_uConnectTimeoutMs, wtl, ctx);
            } else {
                ConnectThread::start(thread, con, addr, p.M_uConnectTimeoutMs, wtl, ctx);
            }
        }
        // If another attempt may start, the wait lasts at most the interval; otherwise it is 0,
        // which waitForThreads takes as no limit. With limit 2, interval 500 ms and slow addresses
        // A, B and C, A starts, B follows after 500 ms, and C only once A or B has finished
        // without winning. An interval of 0 also waits for a finished attempt, so the attempts run
        // one after another.
        const bool bMayStartMore = aInFlight.size() < uLimit && uNext < aAddrs.size();
        const auto durWait =
            bMayStartMore ? std::chrono::nanoseconds(std::chrono::milliseconds(p.M_uLCCIntervalMs))
                          : std::chrono::nanoseconds(0);
        for (const std::shared_ptr<ConnectThread>& thread : wtl.waitForThreads(durWait)) {
            std::erase(aInFlight, thread);
            const auto tWait = Clock::now();
            // The attempt has reported, but its thread may still be finishing; after the join its
            // fields can be read without its mutex. One that ran on this thread returns at once.
            thread->waitForDeath();
            if (con.hasTimingLog()) {
                timingLog(
                    Sprintf("%v connection attempt to %v with timeout %v ms took %v and %v, "
                            "waiting for thread took %v",
                            label(thread->m_sockAddr), thread->m_sockAddr.String(),
                            p.M_uConnectTimeoutMs, formatDuration(thread->m_durElapsedTime),
                            thread->m_err ? "failed"
                            : winner      ? "succeeded but was discarded"
                                          : "succeeded",
                            formatElapsed(tWait)));
            }
            // Several attempts can arrive in one batch, and the first usable one in reporting
            // order wins. m_err is read only afterwards, so an error set during this check counts
            // as a connection failure too.
            if (!winner && isUsableSocket(con, ctx, *thread)) winner = thread;
            if (thread->m_err) {
                ++con.m_nConnectFailures;
                recordConnectFailure(thread->m_sockAddr.m_sAddressAndPort, thread->m_timeFailure);
                errLast = thread->m_err;
                thread->closeSocket();
            } else if (thread != winner) {
                // This socket came after the winner, or was refused without an error. It is
                // closed, but its address is not recorded as failing.
                thread->closeSocket();
            }
        }
    }

    // All are cancelled before the first is waited for, so that they wind down side by side and
    // the wait is about that of the slowest, not the sum.
    for (const auto& thread : aInFlight) thread->cancelConnect();
    for (const auto& thread : aInFlight) thread->closeSocket();
    for (const auto& thread : aInFlight) {
        const auto tWait = Clock::now();
        thread->waitForDeath();
        thread->closeSocket();  // one it obtained after the close above
        if (con.hasTimingLog()) {
            timingLog(Sprintf("Discarded connection attempt to %v, waiting for thread took %v",
                              thread->m_sockAddr.String(), formatElapsed(tWait)));
        }
    }
    con.m_durConnectTotalTime = Clock::now() - tStart;
    if (con.hasTimingLog()) {
        timingLog(Sprintf("%v connection total time %v", p.M_sHostName,
                          formatDuration(con.m_durConnectTotalTime)));
    }

    if (winner) {
        // Moved out of the attempt, so that the session now owns the socket.
        con.m_socket = winner->takeSocket();
        con.m_sCertStatus = winner->m_sCertStatus;
        con.m_sConnectedHostName = winner->m_sockAddr.m_sResolvedHostName;
        con.m_durConnectTime = winner->m_durElapsedTime;
    } else if (errLast) {
        err = con.makeDriverError(errLast, "Failed to connect to %v", p.M_sHostName);
    } else {
        // An empty candidate list never enters the loop, so there is no last error to give as the
        // cause.
        err = con.makeDriverError({},
                                  "Failed to connect to %v because all IP addresses for this "
                                  "database have had recent connection failures within the "
                                  "Connect Failure Time-to-Live of %v seconds",
                                  p.M_sHostName, p.M_uConnectFailureTTL);
    }
    return err;
}

}  // namespace norvex
