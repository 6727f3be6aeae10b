// A point in a test peer's reply where the peer waits for the test: the test
// learns that the peer has written so many bytes, does what it places there
// (a cancel, a wait past a deadline), then lets the peer write the rest.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace norvex::test {

class PeerHold {
  public:
    explicit PeerHold(std::chrono::milliseconds durBound) : m_durBound(durBound) {}
    // Lets a peer still held go on: it must not outlive the hold.
    ~PeerHold() { release(); }
    PeerHold(const PeerHold&) = delete;
    PeerHold& operator=(const PeerHold&) = delete;

    // The peer's side (a Reply's hold): say the point is reached, then wait
    // for release(), or the bound.
    std::function<void(size_t)> hook() {
        return [this](size_t nBytesLeft) {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_bReached = true;
            m_nBytesLeft = nBytesLeft;
            m_cv.notify_all();
            m_cv.wait_for(lock, m_durBound, [&] { return m_bReleased; });
        };
    }

    // Whether the peer reached the point within the bound.
    bool reached() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, m_durBound, [&] { return m_bReached; });
    }

    // The bytes of the reply the peer had still to write there.
    size_t bytesLeft() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_nBytesLeft;
    }

    void release() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bReleased = true;
        m_cv.notify_all();
    }

  private:
    const std::chrono::milliseconds m_durBound;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bReached = false;
    bool m_bReleased = false;
    size_t m_nBytesLeft = 0;
};

}  // namespace norvex::test
