// A point in a test peer's reply where the peer waits for the test: the test
// learns that the peer has written so many bytes, does what it places there
// (a cancel, a wait past a deadline), then lets the peer write the rest.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace norvex::test {

class PeerHold {
  public:
    explicit PeerHold(std::chrono::milliseconds durBound)
        : m_state(std::make_shared<State>(durBound)) {}
    // Lets a peer still held go on.
    ~PeerHold() { release(); }
    PeerHold(const PeerHold&) = delete;
    PeerHold& operator=(const PeerHold&) = delete;

    // The peer's side (a Reply's hold): say the point is reached, then wait
    // for release(), or the bound. The peer's thread shares the state, so it
    // may still be waking when the hold goes out of the test's scope.
    std::function<void(size_t)> hook() {
        return [state = m_state](size_t nBytesLeft) {
            std::unique_lock<std::mutex> lock(state->mutex);
            state->bReached = true;
            state->nBytesLeft = nBytesLeft;
            state->cv.notify_all();
            state->cv.wait_for(lock, state->durBound, [&] { return state->bReleased; });
        };
    }

    // Whether the peer reached the point within the bound.
    bool reached() {
        std::unique_lock<std::mutex> lock(m_state->mutex);
        return m_state->cv.wait_for(lock, m_state->durBound, [&] { return m_state->bReached; });
    }

    // The bytes of the reply the peer had still to write there.
    size_t bytesLeft() {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        return m_state->nBytesLeft;
    }

    void release() {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->bReleased = true;
        m_state->cv.notify_all();
    }

  private:
    struct State {
        explicit State(std::chrono::milliseconds dur) : durBound(dur) {}
        const std::chrono::milliseconds durBound;
        std::mutex mutex;
        std::condition_variable cv;
        bool bReached = false;
        bool bReleased = false;
        size_t nBytesLeft = 0;
    };
    std::shared_ptr<State> m_state;
};

}  // namespace norvex::test
