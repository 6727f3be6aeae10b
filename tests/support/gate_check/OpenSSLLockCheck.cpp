// Linked only into the gate-checking copy of the shared library, whose link
// wraps OpenSSL's lock functions (-Wl,--wrap, CMakeLists.txt): every lock
// that the library's OpenSSL takes once start-up is done must be taken by a
// thread inside the fork gate, or the process ends here, naming the thread
// and its stack. The copy has OpenSSL of its own (a static archive, its
// symbols local), so the test program's OpenSSL (its certificates, the test
// peer's TLS) is not wrapped.
//
// Start-up's uses are left out: the loader's constructor and start-up's
// thread run before any call, and a fork waits until start-up is done.
#include <openssl/crypto.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/ForkGate.h"
#include "base/StackTrace.h"
#include "native/Startup.h"

extern "C" {
int __real_CRYPTO_THREAD_read_lock(CRYPTO_RWLOCK* pLock);
int __real_CRYPTO_THREAD_write_lock(CRYPTO_RWLOCK* pLock);
int __wrap_CRYPTO_THREAD_read_lock(CRYPTO_RWLOCK* pLock);
int __wrap_CRYPTO_THREAD_write_lock(CRYPTO_RWLOCK* pLock);
}

namespace {

// Ends the process when this thread takes one of OpenSSL's locks outside the gate.
void checkInsideGate(const char* pszLock) {
    if (!norvex::startupRecord().bDone.load(std::memory_order_acquire)) return;
    if (norvex::insideForkSafeSection()) return;
    std::fprintf(stderr, "OpenSSL's %s taken outside the fork gate by thread %ld:\n", pszLock,
                 static_cast<long>(::syscall(SYS_gettid)));
    for (const norvex::StackFrame& f : norvex::captureStack(1, 40)) {
        std::fprintf(stderr, "  at %s %s:%d\n", f.sFunction.c_str(), f.sFile.c_str(), f.nLine);
    }
    std::fflush(stderr);
    std::abort();
}

}  // namespace

int __wrap_CRYPTO_THREAD_read_lock(CRYPTO_RWLOCK* pLock) {
    checkInsideGate("CRYPTO_THREAD_read_lock");
    return __real_CRYPTO_THREAD_read_lock(pLock);
}

int __wrap_CRYPTO_THREAD_write_lock(CRYPTO_RWLOCK* pLock) {
    checkInsideGate("CRYPTO_THREAD_write_lock");
    return __real_CRYPTO_THREAD_write_lock(pLock);
}
