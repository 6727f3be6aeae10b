// CPU time as the benchmarks count it.
#pragma once

#include <sys/resource.h>
#include <time.h>

namespace norvex::bench {

// The calling thread's CPU time (user plus system) in seconds: the figure of
// work done on the caller's thread, without the peer's threads.
inline double threadCpuSeconds() {
    rusage ru{};
    ::getrusage(RUSAGE_THREAD, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The process's CPU time (every thread) in milliseconds.
inline double processCpuMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

}  // namespace norvex::bench
