// A wait that ends with a context or after a length of time, built as the
// library's own waits are: a cancel reaches it through a registration on the
// context, and the context's deadline bounds it.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/Context.h"

namespace norvex::testing {

// Waits until ctx ends or dur passes; true when ctx ended.
inline bool waitForEnd(const Context& ctx, Context::Clock::duration dur) {
    std::mutex mutex;
    std::condition_variable cv;
    bool bCancelled = false;
    const Context::OnCancel onCancel(ctx, [&] {
        std::lock_guard lock(mutex);
        bCancelled = true;
        cv.notify_all();
    });
    Context::Clock::time_point tUntil = Context::Clock::now() + dur;
    if (const auto tDeadline = ctx.deadline(); tDeadline && *tDeadline < tUntil)
        tUntil = *tDeadline;
    std::unique_lock lock(mutex);
    cv.wait_until(lock, tUntil, [&] { return bCancelled; });
    return ctx.done();
}

}  // namespace norvex::testing
