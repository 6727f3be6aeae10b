// The bytes that one thread holds through operator new, and their peak, for
// a benchmark's figure of client memory: the replacement operators below
// count while t_bCount is set on the calling thread; other threads (the
// in-process test peer's) are not counted. Included by one file of a
// benchmark program, which it gives the program's operator new and delete.
#pragma once

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>

thread_local bool t_bCount = false;
thread_local int64_t t_nHeld = 0;
thread_local int64_t t_nPeak = 0;

void* take(size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    if (t_bCount) {
        t_nHeld += int64_t(malloc_usable_size(p));
        t_nPeak = std::max(t_nPeak, t_nHeld);
    }
    return p;
}
void give(void* p) noexcept {
    if (p && t_bCount) t_nHeld -= int64_t(malloc_usable_size(p));
    std::free(p);
}

void* operator new(size_t n) { return take(n); }
void* operator new[](size_t n) { return take(n); }
void operator delete(void* p) noexcept { give(p); }
void operator delete[](void* p) noexcept { give(p); }
void operator delete(void* p, size_t) noexcept { give(p); }
void operator delete[](void* p, size_t) noexcept { give(p); }
