// Helpers of the tests that fork while other threads run.
#pragma once

namespace norvex::test {

// AddressSanitizer's allocator keeps its own locks across a fork: a child
// forked while another thread is inside malloc may wait in the sanitizer for
// ever (about one run in two on two cores). Tests that fork while other
// threads may allocate are left to the release and ThreadSanitizer builds.
inline bool sanitizerAllocatorBlocksForks() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#else
    return false;
#endif
}

}  // namespace norvex::test
