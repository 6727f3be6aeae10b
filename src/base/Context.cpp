#include "base/Context.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace norvex {

struct Context::State {
    std::mutex mutex;
    std::condition_variable cv;  // signalled when the cancel actions have run
    // The first end fixes the reason: set by a cancel (own or inherited), or
    // by the deadline once it is seen to have passed. A cancel that comes after
    // the deadline finds it passed and keeps "deadline exceeded". Written
    // under mutex; once set it never changes, so it is read without it.
    std::atomic<End> ended{End::None};
    // Fixed before the state is shared.
    std::optional<Clock::time_point> tDeadline;
    std::vector<std::weak_ptr<State>> children;
    // Registered cancel actions, a list through the registrations themselves;
    // taken whole by the cancel that ends the context, which runs them with
    // bRunningActions set.
    OnCancel* pActions = nullptr;
    bool bRunningActions = false;

    // With mutex held.
    End endedLocked() {
        if (ended.load(std::memory_order_relaxed) == End::None && tDeadline &&
            Clock::now() >= *tDeadline) {
            ended.store(End::DeadlineExceeded, std::memory_order_release);
        }
        return ended.load(std::memory_order_relaxed);
    }

    void cancel() {
        std::vector<std::shared_ptr<State>> kids;
        OnCancel* pRun = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (endedLocked() == End::None) {
                ended.store(End::Canceled, std::memory_order_release);
                pRun = takeActionsLocked();
            }
            for (auto& w : children)
                if (auto p = w.lock()) kids.push_back(std::move(p));
            children.clear();
        }
        if (pRun) runActions(pRun);
        // Children keep their own first end: one whose deadline passed before
        // this cancel stays "deadline exceeded".
        for (auto& k : kids) k->cancel();
    }

    // With mutex held: the whole list, each one marked as running.
    OnCancel* takeActionsLocked() {
        OnCancel* p = pActions;
        pActions = nullptr;
        for (OnCancel* q = p; q; q = q->m_pNext) q->m_bLinked = false;
        if (p) bRunningActions = true;
        return p;
    }

    // Outside the lock: an action may take locks of its own (a socket's).
    // The registrations stay alive until bRunningActions is cleared.
    void runActions(OnCancel* p) {
        while (p) {
            OnCancel* pNext = p->m_pNext;
            p->m_fn();
            p = pNext;
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            bRunningActions = false;
        }
        cv.notify_all();
    }

    // Asked once per row of a fetch: without a lock while the context runs
    // and its deadline (if any) is still ahead.
    End current() {
        const End e = ended.load(std::memory_order_acquire);
        if (e != End::None || !tDeadline || Clock::now() < *tDeadline) return e;
        std::lock_guard<std::mutex> lock(mutex);
        return endedLocked();
    }
};

namespace {

// Never destroyed: calls, and exit handlers that call in, may use it while
// the process exits. Never locked either (it never ends, so it keeps no
// children): a forked child finds it free whatever its parent's threads did.
// Start-up builds it, so that no first use is under way at a fork.
const std::shared_ptr<Context::State>& backgroundState() {
    static const std::shared_ptr<Context::State>& s_p =
        *new const std::shared_ptr<Context::State>(std::make_shared<Context::State>());
    return s_p;
}

}  // namespace

Context Context::background() { return Context(backgroundState()); }

bool Context::canEnd() const { return m_p != backgroundState(); }

std::pair<Context, std::function<void()>> Context::child(
    std::optional<Clock::time_point> tDeadline) const {
    auto p = std::make_shared<State>();
    if (!canEnd()) {
        p->tDeadline = tDeadline;
    } else {
        std::lock_guard<std::mutex> lock(m_p->mutex);
        // The child is complete before it is linked: a cancel of the parent
        // on another thread may reach it as soon as it is in the list.
        p->tDeadline = m_p->tDeadline;
        if (tDeadline && (!p->tDeadline || *tDeadline < *p->tDeadline)) p->tDeadline = tDeadline;
        const End parentEnd = m_p->endedLocked();
        if (parentEnd != End::None) {
            p->ended.store(parentEnd, std::memory_order_relaxed);
        } else {
            // Forget children that are gone, so a long-lived parent does not grow.
            std::erase_if(m_p->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
            m_p->children.push_back(p);
        }
    }
    std::weak_ptr<State> w = p;
    auto cancel = [w] {
        if (auto s = w.lock()) s->cancel();
    };
    return {Context(p), cancel};
}

std::pair<Context, std::function<void()>> Context::withCancel() const {
    return child(std::nullopt);
}

std::pair<Context, std::function<void()>> Context::withDeadline(Clock::time_point tDeadline) const {
    return child(tDeadline);
}

std::pair<Context, std::function<void()>> Context::withTimeout(Clock::duration dur) const {
    return child(Clock::now() + dur);
}

Context::End Context::end() const { return m_p->current(); }

Error Context::err() const {
    switch (end()) {
        case End::None:
            return Error();
        case End::Canceled:
            return Error::fromText("context canceled", ErrorKind::Cancelled);
        case End::DeadlineExceeded:
            return Error::fromText("context deadline exceeded", ErrorKind::Deadline);
    }
    return Error();
}

std::optional<Context::Clock::time_point> Context::deadline() const {
    // Fixed before the state is shared.
    return m_p->tDeadline;
}

Context::OnCancel::OnCancel(const Context& ctx, std::function<void()> fn) : m_fn(std::move(fn)) {
    if (!ctx.canEnd()) return;
    State& s = *ctx.m_p;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        const End e = s.endedLocked();
        if (e == End::None) {
            m_pState = ctx.m_p;
            m_pNext = s.pActions;
            if (m_pNext) m_pNext->m_pPrev = this;
            s.pActions = this;
            m_bLinked = true;
            return;
        }
        if (e != End::Canceled) return;
    }
    m_fn();
}

Context::OnCancel::~OnCancel() {
    if (!m_pState) return;
    State& s = *m_pState;
    std::unique_lock<std::mutex> lock(s.mutex);
    if (m_bLinked) {
        if (m_pPrev)
            m_pPrev->m_pNext = m_pNext;
        else
            s.pActions = m_pNext;
        if (m_pNext) m_pNext->m_pPrev = m_pPrev;
        return;
    }
    // Taken by a cancel: it may be running now, or still to run.
    s.cv.wait(lock, [&] { return !s.bRunningActions; });
}

}  // namespace norvex
