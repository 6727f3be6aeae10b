/*
 * Serves secure random bytes from an installed source or, when none is set, from OpenSSL. A
 * request copies the source under the mutex and runs the copy after unlocking, so a slow source
 * does not block other threads and a source replaced meanwhile still finishes its call.
 */
#include "security/alg/AlgRandom.h"

#include <openssl/rand.h>

#include <climits>
#include <mutex>

#include "base/ForkGate.h"
#include "security/alg/OpenSSLUtil.h"

namespace norvex {

namespace {

// Never destroyed: a connection's thread may still draw bytes while the
// process exits.
ForkWaitedMutex& g_mutexRandomSource = *new ForkWaitedMutex;
RandomSource& g_randomSource = *new RandomSource;  // empty: OpenSSL

Error opensslRandom(std::span<uint8_t> out) {
    ForkSafeSection section;
    size_t nDone = 0;
    while (nDone < out.size()) {
        // RAND_bytes takes an int count, so a larger span is filled in several draws.
        const size_t n = std::min<size_t>(out.size() - nDone, INT_MAX);
        if (RAND_bytes(out.data() + nDone, static_cast<int>(n)) != 1)
            return opensslError("RAND_bytes failed");
        nDone += n;
    }
    return Error();
}

}  // namespace

Error secureRandomBytes(std::span<uint8_t> out) {
    RandomSource source;
    {
        std::lock_guard lock(g_mutexRandomSource);
        source = g_randomSource;
    }
    return source ? source(out) : opensslRandom(out);
}

RandomSource setRandomSourceForTesting(RandomSource source) {
    std::lock_guard lock(g_mutexRandomSource);
    RandomSource old = std::move(g_randomSource);
    g_randomSource = std::move(source);
    return old;
}

}  // namespace norvex
