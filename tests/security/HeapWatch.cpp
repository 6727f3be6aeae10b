// The replaced global allocation functions of the security tests: plain
// malloc and free, counting live bytes, with a look at each block's bytes
// before it is freed while a FreedBlockWatch is on.
#include "security/HeapWatch.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

namespace norvex::testing {
namespace {

// Replaces the global operator new and delete with malloc and free, which share four atomics with
// the two watch classes. Allocating adds a block's usable size to the live count and raises the
// peak; releasing searches the block for the pattern of the current FreedBlockWatch, subtracts the
// size and frees the block. Constructing a watch resets its part of that state, so its answer
// covers only what follows.
std::atomic<const std::span<const uint8_t>*> g_pPattern{nullptr};
std::atomic<bool> g_bSeen{false};
std::atomic<size_t> g_nLive{0};
std::atomic<size_t> g_nPeak{0};

void inspect(void* p) {
    const std::span<const uint8_t>* pPattern = g_pPattern.load();
    // The empty case must return here: std::search finds an empty pattern at the start of any
    // block, which would count as seen.
    if (pPattern == nullptr || pPattern->empty()) return;
    const auto* pBytes = static_cast<const uint8_t*>(p);
    const size_t n = malloc_usable_size(p);
    if (std::search(pBytes, pBytes + n, pPattern->begin(), pPattern->end()) != pBytes + n) {
        g_bSeen = true;
    }
}

void* allocate(size_t n, bool bThrow) {
    // malloc(0) may return null, which the next check would take for a failure.
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) {
        if (bThrow) throw std::bad_alloc();
        return nullptr;
    }
    // Counts the usable size, not n, because release knows only the pointer and must subtract the
    // same amount.
    const size_t nLive = g_nLive += malloc_usable_size(p);
    size_t nPeak = g_nPeak.load();
    // A failed exchange reloads nPeak, so the loop ends once this or another thread has stored a
    // peak of at least nLive.
    while (nLive > nPeak && !g_nPeak.compare_exchange_weak(nPeak, nLive)) {
    }
    return p;
}

void release(void* p) {
    if (p == nullptr) return;
    inspect(p);
    g_nLive -= malloc_usable_size(p);
    std::free(p);
}

}  // namespace

FreedBlockWatch::FreedBlockWatch(std::span<const uint8_t> pattern) : m_pattern(pattern) {
    g_bSeen = false;
    g_pPattern = &m_pattern;
}

FreedBlockWatch::~FreedBlockWatch() { g_pPattern = nullptr; }

bool FreedBlockWatch::seen() const { return g_bSeen.load(); }

HeapPeakWatch::HeapPeakWatch() : m_nStart(g_nLive.load()) { g_nPeak = m_nStart; }

size_t HeapPeakWatch::peakBytes() const {
    const size_t nPeak = g_nPeak.load();
    // A later watch may have reset the shared peak below this one's start; the unsigned
    // subtraction would then wrap.
    return nPeak > m_nStart ? nPeak - m_nStart : 0;
}

}  // namespace norvex::testing

void* operator new(size_t n) { return norvex::testing::allocate(n, true); }
void* operator new[](size_t n) { return norvex::testing::allocate(n, true); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    return norvex::testing::allocate(n, false);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
    return norvex::testing::allocate(n, false);
}
void operator delete(void* p) noexcept { norvex::testing::release(p); }
void operator delete[](void* p) noexcept { norvex::testing::release(p); }
void operator delete(void* p, size_t) noexcept { norvex::testing::release(p); }
void operator delete[](void* p, size_t) noexcept { norvex::testing::release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { norvex::testing::release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { norvex::testing::release(p); }
