/*
 * Turns a host name into address texts, through the installed resolver when there is one, else
 * through getaddrinfo. The installed one is shared by all threads, so it is read and swapped only
 * under the mutex.
 */
#include "transport/Resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "base/ForkGate.h"
#include "transport/NameAddress.h"

namespace norvex {

namespace {

Result<std::vector<std::string>> systemLookup(const std::string& sName) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // One socket type, or getaddrinfo may list each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* pList = nullptr;
    if (int rc = getaddrinfo(sName.c_str(), nullptr, &hints, &pList); rc != 0) {
        return formatError({}, "lookup %v: %v", sName, gai_strerror(rc));
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(pList, freeaddrinfo);
    std::vector<std::string> as;
    for (addrinfo* p = pList; p; p = p->ai_next) {
        char s[INET6_ADDRSTRLEN] = {};
        const void* pAddr = nullptr;
        if (p->ai_family == AF_INET) {
            pAddr = &reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr;
        } else if (p->ai_family == AF_INET6) {
            pAddr = &reinterpret_cast<const sockaddr_in6*>(p->ai_addr)->sin6_addr;
        }
        if (!pAddr || !inet_ntop(p->ai_family, pAddr, s, sizeof s)) continue;
        if (std::ranges::find(as, s) == as.end()) as.emplace_back(s);
    }
    if (as.empty()) return formatError({}, "lookup %v: no such host", sName);
    return as;
}

ForkWaitedMutex g_mutexResolver;
Resolver& currentResolver() {
    // Never destroyed, so a lookup during process exit still finds it.
    static Resolver& r = *new Resolver();
    return r;
}

}  // namespace

Result<std::vector<std::string>> lookupHost(const std::string& sName) {
    // An address literal is its own answer; no resolver is asked.
    if (isLiteralIP(sName)) return std::vector<std::string>{sName};
    Resolver resolver;
    {
        // Held for the copy only: a slow lookup blocks no other, and a resolver may itself call
        // lookupHost.
        std::lock_guard lock(g_mutexResolver);
        resolver = currentResolver();
    }
    return resolver ? resolver(sName) : systemLookup(sName);
}

Resolver setResolverForTesting(Resolver resolver) {
    std::lock_guard lock(g_mutexResolver);
    // The parameter now holds the replaced resolver, empty if none was installed; passing it back
    // undoes the change.
    std::swap(currentResolver(), resolver);
    return resolver;
}

}  // namespace norvex
