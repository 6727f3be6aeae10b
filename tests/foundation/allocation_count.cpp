/*
 * Sends the replaced forms of operator new through one malloc helper that bumps a per-thread
 * counter, and their deletes through free. The count never drops on a free, so a test compares
 * readings from before and after a step.
 */
#include "foundation/allocation_count.h"

#include <cstdlib>
#include <new>

namespace norvex::test {
namespace {

// Constant-initialised, so touching it inside operator new allocates nothing itself.
thread_local size_t t_nAllocations = 0;

void* allocate(size_t n, bool bThrow) {
    // malloc(0) may return null, which would look like exhaustion.
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) {
        if (bThrow) throw std::bad_alloc();
        return nullptr;
    }
    ++t_nAllocations;
    return p;
}

// Out of line: a free that the compiler sees inside operator delete reads
// to it as a mismatch with operator new.
[[gnu::noinline]] void release(void* p) noexcept { std::free(p); }

}  // namespace

size_t allocationsOnThisThread() { return t_nAllocations; }

}  // namespace norvex::test

void* operator new(size_t n) { return norvex::test::allocate(n, true); }
void* operator new[](size_t n) { return norvex::test::allocate(n, true); }
// Passing false matters: an exception leaving a noexcept function would terminate the program.
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    return norvex::test::allocate(n, false);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
    return norvex::test::allocate(n, false);
}
void operator delete(void* p) noexcept { norvex::test::release(p); }
void operator delete[](void* p) noexcept { norvex::test::release(p); }
void operator delete(void* p, size_t) noexcept { norvex::test::release(p); }
void operator delete[](void* p, size_t) noexcept { norvex::test::release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { norvex::test::release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { norvex::test::release(p); }
