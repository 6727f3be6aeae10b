/*
 * Makes the malloc'ed copies that C callers receive, and reports a text as a byte count and
 * address.
 */
#include "native/Natside.h"

#include <cstring>
#include <new>

namespace norvex::natside {

void* newCBlock(const void* p, size_t n) {
    // malloc(0) may return NULL, which the next check would take for exhausted memory.
    void* pBlock = std::malloc(n == 0 ? 1 : n);
    if (!pBlock) throw std::bad_alloc();
    if (n != 0) std::memcpy(pBlock, p, n);
    return pBlock;
}

void* newCBlock(std::span<const uint8_t> aby) { return newCBlock(aby.data(), aby.size()); }

char* newCText(std::string_view s) {
    auto* pc = static_cast<char*>(std::malloc(s.size() + 1));
    if (!pc) throw std::bad_alloc();
    if (!s.empty()) std::memcpy(pc, s.data(), s.size());
    pc[s.size()] = '\0';
    return pc;
}

// The count includes the NUL: "abc" gives 4, an empty text 1, so only NULL gives 0.
void marshalOutputString(const char* pc, int* pnByteCount, unsigned long long* puPtr) {
    if (!pc) {
        *pnByteCount = 0;
        *puPtr = 0;
        return;
    }
    *pnByteCount = int(std::strlen(pc) + 1);
    *puPtr = reinterpret_cast<uintptr_t>(pc);
}

}  // namespace norvex::natside
