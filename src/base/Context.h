// The request context: cancellation and deadlines for every call that can block.
//
// A context is cancelled by its own cancel function or by its parent's, or
// ends when its deadline passes. Copies share one state; child contexts see
// their parent's end. err() tells a cancel ("context canceled") from a passed
// deadline ("context deadline exceeded").
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "base/ErrorUtil.h"

namespace norvex {

// Long passes over a caller's rows (the checks and conversions of a batch
// before anything is sent) ask their context every this many rows whether it
// ended: an atomic load, so that a cancel ends them within milliseconds.
inline constexpr size_t CONTEXT_CHECK_ROWS = 4096;

class Context {
  public:
    using Clock = std::chrono::steady_clock;
    enum class End { None, Canceled, DeadlineExceeded };
    struct State;

    // The context that never ends: a call given it waits without a deadline
    // and cannot be interrupted.
    static Context background();
    // False only for background() itself: nothing can end it, so nobody
    // needs to watch it.
    bool canEnd() const;

    // A child that ends with this context or when its cancel function is called.
    std::pair<Context, std::function<void()>> withCancel() const;
    // A child that also ends at tDeadline (the earlier of its parent's and this).
    std::pair<Context, std::function<void()>> withDeadline(Clock::time_point tDeadline) const;
    std::pair<Context, std::function<void()>> withTimeout(Clock::duration dur) const;

    // How the context ended, if it has.
    End end() const;
    bool done() const { return end() != End::None; }
    // The context's own error: none while it runs.
    Error err() const;
    std::optional<Clock::time_point> deadline() const;

    // What a wait's end must do when the context is cancelled (by its own
    // cancel function or a parent's): fn runs once, on the cancelling thread,
    // or at once on this one when the context is cancelled already. An end by
    // the deadline runs nothing: a wait bounded by the deadline ends by
    // itself. The destructor removes the registration: fn never runs after
    // it, and the destructor waits while fn runs on another thread. fn must
    // not end a registration itself. Registering allocates nothing of its own.
    class OnCancel {
      public:
        OnCancel(const Context& ctx, std::function<void()> fn);
        ~OnCancel();
        OnCancel(const OnCancel&) = delete;
        OnCancel& operator=(const OnCancel&) = delete;

      private:
        friend struct State;
        std::shared_ptr<State> m_pState;  // none for a context that cannot end
        std::function<void()> m_fn;
        OnCancel* m_pNext = nullptr;
        OnCancel* m_pPrev = nullptr;
        bool m_bLinked = false;
    };

  private:
    explicit Context(std::shared_ptr<State> p) : m_p(std::move(p)) {}
    std::pair<Context, std::function<void()>> child(
        std::optional<Clock::time_point> tDeadline) const;
    std::shared_ptr<State> m_p;
};

}  // namespace norvex
