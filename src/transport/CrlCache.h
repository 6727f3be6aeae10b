// The process-wide cache of downloaded certificate revocation lists, by URL.
//
// A list enters it once its signature has been verified, with the
// certificate whose key verified it, so that a check taking it from the
// cache neither hashes the list again nor searches the CA files for its
// signer: it asks that certificate first, which must be one the check's own
// trust holds (its chain's or its CA files') and still a CA of the issuer's
// name that may sign lists and whose key verifies the certificate.
// Entries live a fixed time from their download, whatever the lists' own
// update times say. Every read, expiry and insertion takes the lock alone
// (each is short), expiry as a step of its own before every read and
// insertion. The lock is one a forked child finds free.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/ForkGate.h"
#include "transport/RevocationList.h"
#include "transport/X509Util.h"

namespace norvex {

struct crlCacheEntry {
    WallTime m_timeExpire;
    RevocationList m_revocationList;
    Certificate m_signer;  // whose key verified the list's signature
};

class crlCache {
  public:
    using NowFunction = std::function<WallTime()>;

    // fnNow is the clock (tests pass their own); none: the system clock.
    explicit crlCache(NowFunction fnNow = nullptr);
    crlCache(const crlCache&) = delete;
    crlCache& operator=(const crlCache&) = delete;

    // The list cached for the URL, or none; pSigner, when given, learns the
    // certificate whose key verified it.
    RevocationList readCache(const std::string& sURL, Certificate* pSigner = nullptr);
    // Stores the list for the URL until now + durTTL, replacing an older
    // entry; signer: whose key verified it.
    void addToCache(const std::string& sURL, RevocationList revocationList,
                    std::chrono::seconds durTTL, Certificate signer = nullptr);
    // Removes every entry whose time has passed.
    void deleteExpiredEntries();

  private:
    friend struct CrlCacheTestAccess;
    WallTime now() const;

    NowFunction m_fnNow;
    // One for every cache (tests make their own): the fork handlers' list
    // keeps it for ever.
    static ForkWaitedMutex s_mutex;
    std::map<std::string, crlCacheEntry> m_entries;
};

// How long a downloaded list is used.
inline constexpr std::chrono::seconds CRL_CACHE_TTL{60};

// The one cache of the process; never destroyed.
crlCache& g_crlCache();

}  // namespace norvex
