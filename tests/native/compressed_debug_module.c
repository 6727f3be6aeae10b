// A module whose debug information is compressed, which the library's own
// stack reader cannot read (libbacktrace reads it): each function calls fn
// from a frame of its own, so that an error made inside fn has it among its
// stack lines. Two functions, so that a test can look up an address of the
// module that was not looked up before.
#include "compressed_debug_module.h"

// The statement after each call keeps the call from becoming a jump, which
// would leave no frame of the module on the stack.
void norvexThroughCompressedFirst(void (*fn)(void*), void* p) {
    fn(p);
    __asm__ volatile("" ::: "memory");
}

void norvexThroughCompressedSecond(void (*fn)(void*), void* p) {
    fn(p);
    __asm__ volatile("" ::: "memory");
}
