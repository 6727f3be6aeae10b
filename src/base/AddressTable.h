// A bounded table of immutable values keyed by a code address, shared by all
// threads: a reader takes no lock, only an acquire load per slot it probes.
//
// Values are published once (compare-and-swap into an empty slot) and never
// replaced or freed while the table lives, so a pointer a reader got stays
// valid. A key whose few slots are all taken is not kept: the caller keeps
// its value itself, and the table's size stays bounded whatever it is asked.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace norvex {

// T has a member uKey. nSlots is a power of two.
template <class T, size_t nSlots>
class AddressTable {
    static_assert(nSlots > 0 && (nSlots & (nSlots - 1)) == 0);

  public:
    AddressTable() = default;
    ~AddressTable() {
        for (std::atomic<const T*>& slot : m_slots) delete slot.load(std::memory_order_relaxed);
    }
    AddressTable(const AddressTable&) = delete;
    AddressTable& operator=(const AddressTable&) = delete;

    // The value kept for uKey; null when none is.
    const T* find(uintptr_t uKey) const {
        for (size_t i = 0, u = first(uKey); i < PROBES; ++i, u = (u + 1) & (nSlots - 1)) {
            const T* p = m_slots[u].load(std::memory_order_acquire);
            if (!p) return nullptr;
            if (p->uKey == uKey) return p;
        }
        return nullptr;
    }

    // Keeps p for its key and returns the value kept for that key: p, or
    // the one another thread kept first. Null when the key's slots are all
    // taken; p is then left with the caller.
    const T* insert(std::unique_ptr<T>& p) {
        const uintptr_t uKey = p->uKey;
        for (size_t i = 0, u = first(uKey); i < PROBES; ++i, u = (u + 1) & (nSlots - 1)) {
            const T* pSeen = nullptr;
            if (m_slots[u].compare_exchange_strong(pSeen, p.get(), std::memory_order_acq_rel,
                                                   std::memory_order_acquire)) {
                return p.release();
            }
            if (pSeen->uKey == uKey) return pSeen;
        }
        return nullptr;
    }

  private:
    // A run of slots per key keeps probing short when the table fills up.
    static constexpr size_t PROBES = 16;

    static size_t first(uintptr_t uKey) {
        // Fibonacci hashing: nearby return addresses spread over the table.
        return static_cast<size_t>((uint64_t(uKey) * 0x9E3779B97F4A7C15ull) >> 32) & (nSlots - 1);
    }

    std::array<std::atomic<const T*>, nSlots> m_slots{};
};

}  // namespace norvex
