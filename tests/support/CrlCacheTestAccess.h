// How many lists a revocation list cache holds, for the tests that check
// what it keeps and what it lets go.
#pragma once

#include <cstddef>
#include <mutex>

#include "transport/CrlCache.h"

namespace norvex {

struct CrlCacheTestAccess {
    static size_t size(const crlCache& cache) {
        std::lock_guard lock(crlCache::s_mutex);
        return cache.m_entries.size();
    }
};

}  // namespace norvex
