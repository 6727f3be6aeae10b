// Whether a shared library is in this process, for the tests of when the
// GSS-API binding loads its library: asked of the loader, which loads
// nothing to answer.
#pragma once

#include <dlfcn.h>

namespace norvex::testing {

// True when the loader has a library loaded by this path or name.
inline bool libraryLoaded(const char* pszPathOrName) {
    void* p = ::dlopen(pszPathOrName, RTLD_NOW | RTLD_NOLOAD);
    if (p == nullptr) return false;
    (void)::dlclose(p);
    return true;
}

}  // namespace norvex::testing
