// Holds a thread inside the stack reader while it reads a module's file:
// the reader advises the kernel on the file's pages (madvise) as it reads
// them, and a test program that defines its own madvise passes each advice
// here first. Once armed, the first such advice waits until released.
//
//   extern "C" int madvise(void* p, size_t n, int nAdvice) noexcept {
//       norvex::test::moduleReadHold().advise(nAdvice);
//       return static_cast<int>(::syscall(SYS_madvise, p, n, nAdvice));
//   }
#pragma once

#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace norvex::test {

class ModuleReadHold {
  public:
    static constexpr std::chrono::seconds BOUND{60};

    void arm() { m_bArmed = true; }

    // Called with every advice the program gives.
    void advise(int nAdvice) {
        if (!moduleFileAdvice(nAdvice) || !m_bArmed.exchange(false)) return;
        std::unique_lock lock(m_mutex);
        m_bHeld = true;
        m_cv.notify_all();
        m_cv.wait_for(lock, BOUND, [this] { return m_bReleased; });
    }

    // Waits until a thread is held; false when none was within the bound.
    bool waitUntilHeld() {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, BOUND, [this] { return m_bHeld; });
    }

    void release() {
        std::lock_guard lock(m_mutex);
        m_bReleased = true;
        m_cv.notify_all();
    }

  private:
    static bool moduleFileAdvice(int nAdvice) {
#ifdef MADV_POPULATE_READ
        if (nAdvice == MADV_POPULATE_READ) return true;
#endif
        return nAdvice == MADV_DONTNEED;
    }

    std::atomic<bool> m_bArmed{false};
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bHeld = false;
    bool m_bReleased = false;
};

// The program's one hold, never destroyed: a held thread may outlive a test.
inline ModuleReadHold& moduleReadHold() {
    static ModuleReadHold& hold = *new ModuleReadHold;
    return hold;
}

}  // namespace norvex::test
