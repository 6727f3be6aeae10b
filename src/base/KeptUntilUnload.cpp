#include "base/KeptUntilUnload.h"

#include <atomic>

namespace norvex {

namespace {

struct keptObject {
    const void* p;
    void (*pfnDelete)(const void*);
    keptObject* pNext;
};

// A list, not a container with a destructor of its own: it must outlive
// every static destructor at exit, and the objects are pushed from any thread.
constinit std::atomic<keptObject*> g_pKept{nullptr};

}  // namespace

void releaseAtUnload(const void* p, void (*pfnDelete)(const void*)) {
    auto* pNode = new keptObject{p, pfnDelete, g_pKept.load(std::memory_order_relaxed)};
    while (!g_pKept.compare_exchange_weak(pNode->pNext, pNode, std::memory_order_release,
                                          std::memory_order_relaxed)) {
    }
}

void deleteKeptObjects() {
    // Deleting one may keep another (a destructor that makes an error looks
    // its stack up): go on until none is left.
    while (keptObject* p = g_pKept.exchange(nullptr, std::memory_order_acquire)) {
        while (p) {
            keptObject* pNext = p->pNext;
            p->pfnDelete(p->p);
            delete p;
            p = pNext;
        }
    }
}

}  // namespace norvex
