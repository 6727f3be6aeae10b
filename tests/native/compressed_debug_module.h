// The functions of the module with compressed debug information
// (compressed_debug_module.c): each calls fn(p).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

__attribute__((visibility("default"), noinline)) void norvexThroughCompressedFirst(
    void (*fn)(void*), void* p);
__attribute__((visibility("default"), noinline)) void norvexThroughCompressedSecond(
    void (*fn)(void*), void* p);

#ifdef __cplusplus
}
#endif
