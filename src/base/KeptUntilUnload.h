// Process-wide objects made on first use (tables, caches, patterns) that live
// until the library is unloaded.
//
// They are never destroyed while the process exits: a host thread may still be
// inside a call while exit() runs the static destructors, and a host's own
// static object may call in after ours are gone. When the library is unloaded
// (dlclose), nothing of ours runs any more: start-up deletes them then, the
// newest first, so that an unload and a new load leave nothing behind.
#pragma once

namespace norvex {

// Takes p and returns *p, deleted when the library is unloaded. For
// function-local statics: `static const T& t = keptUntilUnload(new const T(...));`.
template <class T>
T& keptUntilUnload(T* p);

// Calls pfnRelease(p) when the library is unloaded: for storage that
// keptUntilUnload does not fit (a static that must be usable before dynamic
// initialisation).
void releaseAtUnload(const void* p, void (*pfnRelease)(const void*));

// Releases everything kept so far, the newest first. Only the unload calls
// it, when no thread runs the library's code.
void deleteKeptObjects();

template <class T>
T& keptUntilUnload(T* p) {
    releaseAtUnload(p, [](const void* pv) { delete static_cast<T*>(const_cast<void*>(pv)); });
    return *p;
}

}  // namespace norvex
