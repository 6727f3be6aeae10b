// What the benchmarks that drive the shared library as a host program share:
// the library and the peer program found beside the benchmark (or through
// NORVEX_SHARED_LIBRARY and NORVEX_TESTPEER), the exported functions looked
// up once each, error texts freed, and the process's peak resident memory.
#pragma once

#include <dlfcn.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include "PeerParams.h"
#include "ProgramFiles.h"
#include "norvexsql.h"

namespace norvex::bench {

inline void* lib() {
    static void* h = [] {
        void* p = ::dlopen(setting("NORVEX_SHARED_LIBRARY", "libnorvexsql.so").c_str(),
                           RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (!p) throw std::runtime_error(::dlerror());
        return p;
    }();
    return h;
}

// Each function is looked up once, as a wrapper binds it once: a look-up per
// call would add the dynamic linker's search to every call.
#define LIBFN(name)                                                                    \
    (*[] {                                                                             \
        static const auto pfn =                                                        \
            reinterpret_cast<decltype(&::name)>(::dlsym(norvex::bench::lib(), #name)); \
        return pfn;                                                                    \
    }())

// An error text of the go and jsgo families, freed.
inline std::string take(char* pc) {
    std::string s = pc ? pc : "";
    LIBFN(goFreePointer)(0, pc);
    return s;
}

// A connection handle to the peer program's plain port, logmech NONE.
inline unsigned long long connectToPeer(int nPort) {
    const PeerConnect c = connectToPeerWith(LIBFN(goCreateConnection), LIBFN(goFreePointer), nPort);
    if (!c.bOk) throw std::runtime_error("connect: " + c.sError);
    return c.uConn;
}

// The peak resident memory in kB (VmHWM), and its reset to the current size.
inline long peakKb() {
    std::ifstream f("/proc/self/status");
    std::string s;
    while (std::getline(f, s)) {
        if (s.rfind("VmHWM:", 0) == 0) return std::atol(s.c_str() + 6);
    }
    return 0;
}
inline void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Closes a connection handle, its error dropped: how a benchmark's set-up
// ends the one connection it kept.
inline void closeConnection(unsigned long long uConn) {
    char* pcError = nullptr;
    LIBFN(goCloseConnection)(0, uConn, &pcError);
    take(pcError);
}

// A benchmark program's set-up (a peer program, a connection), made on first
// use and kept until the process ends.
template <class T>
T& keptSetup() {
    static T s;
    return s;
}

}  // namespace norvex::bench
