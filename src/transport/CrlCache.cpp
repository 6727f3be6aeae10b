#include "transport/CrlCache.h"

#include <mutex>

namespace norvex {

constinit ForkWaitedMutex crlCache::s_mutex;

crlCache::crlCache(NowFunction fnNow) : m_fnNow(std::move(fnNow)) {}

WallTime crlCache::now() const { return m_fnNow ? m_fnNow() : wallNow(); }

void crlCache::deleteExpiredEntries() {
    const WallTime tNow = now();
    std::lock_guard lock(s_mutex);
    std::erase_if(m_entries, [&](const auto& entry) { return entry.second.m_timeExpire < tNow; });
}

void crlCache::addToCache(const std::string& sURL, RevocationList revocationList,
                          std::chrono::seconds durTTL, Certificate signer) {
    deleteExpiredEntries();
    const WallTime tExpire = now() + durTTL;
    std::lock_guard lock(s_mutex);
    m_entries.insert_or_assign(
        sURL, crlCacheEntry{tExpire, std::move(revocationList), std::move(signer)});
}

RevocationList crlCache::readCache(const std::string& sURL, Certificate* pSigner) {
    deleteExpiredEntries();
    std::lock_guard lock(s_mutex);
    const auto it = m_entries.find(sURL);
    if (it == m_entries.end()) return nullptr;
    if (pSigner) *pSigner = it->second.m_signer;
    return it->second.m_revocationList;
}

crlCache& g_crlCache() {
    // Never destroyed: connections on other threads may still use it at exit.
    static crlCache& s_cache = *new crlCache();
    return s_cache;
}

}  // namespace norvex
