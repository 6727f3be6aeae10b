#include "base/Context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "../support/ContextWait.h"

using namespace norvex;
using norvex::testing::waitForEnd;
using namespace std::chrono_literals;
using Clock = Context::Clock;
using End = Context::End;

namespace {

// Far enough away that no test run reaches it, near enough to compare.
Clock::time_point later(int nHours) { return Clock::now() + std::chrono::hours(nHours); }

const Clock::time_point PAST = Clock::time_point{} + 1s;

}  // namespace

TEST(Context, BackgroundNeverEnds) {
    const Context ctx = Context::background();
    EXPECT_EQ(ctx.end(), End::None);
    EXPECT_FALSE(ctx.done());
    EXPECT_FALSE(ctx.err());
    EXPECT_FALSE(ctx.deadline());
    EXPECT_FALSE(waitForEnd(ctx, 1ms));
}

TEST(Context, CancelEndsItselfAndItsChildrenNotItsParent) {
    auto [parent, cancelParent] = Context::background().withCancel();
    auto [child, cancelChild] = parent.withCancel();
    auto [grandchild, cancelGrandchild] = child.withCancel();
    cancelChild();
    EXPECT_EQ(parent.end(), End::None);
    EXPECT_EQ(child.end(), End::Canceled);
    EXPECT_EQ(grandchild.end(), End::Canceled);
    EXPECT_EQ(child.err().text(), "context canceled");
    EXPECT_EQ(child.err().kind(), ErrorKind::Cancelled);
    EXPECT_EQ(Context::background().end(), End::None);
    cancelParent();
    EXPECT_EQ(parent.end(), End::Canceled);
    // A child made from an ended context is born ended, with its reason.
    auto [late, cancelLate] = parent.withTimeout(1h);
    EXPECT_EQ(late.end(), End::Canceled);
    cancelGrandchild();
    cancelLate();
}

TEST(Context, CopiesShareOneState) {
    auto [ctx, cancel] = Context::background().withCancel();
    const Context copy = ctx;
    cancel();
    EXPECT_EQ(copy.end(), End::Canceled);
}

TEST(Context, EarlierDeadlineWins) {
    const Clock::time_point tNear = later(1), tFar = later(2);
    auto [parent, cancelParent] = Context::background().withDeadline(tNear);
    auto [looser, cancelLooser] = parent.withDeadline(tFar);
    auto [tighter, cancelTighter] = looser.withDeadline(tNear - 1min);
    auto [plain, cancelPlain] = tighter.withCancel();
    EXPECT_EQ(parent.deadline(), tNear);
    EXPECT_EQ(looser.deadline(), tNear);  // a child never outlives its parent
    EXPECT_EQ(tighter.deadline(), tNear - 1min);
    EXPECT_EQ(plain.deadline(), tNear - 1min);
    EXPECT_EQ(plain.end(), End::None);
    cancelParent();
    cancelLooser();
    cancelTighter();
    cancelPlain();
}

TEST(Context, PassedDeadline) {
    auto [ctx, cancel] = Context::background().withDeadline(PAST);
    EXPECT_EQ(ctx.end(), End::DeadlineExceeded);
    EXPECT_EQ(ctx.err().text(), "context deadline exceeded");
    EXPECT_EQ(ctx.err().kind(), ErrorKind::Deadline);
    EXPECT_TRUE(waitForEnd(ctx, 1h));  // returns at once
    auto [child, cancelChild] = ctx.withCancel();
    EXPECT_EQ(child.end(), End::DeadlineExceeded);
    auto [zero, cancelZero] = Context::background().withTimeout(0s);
    EXPECT_EQ(zero.end(), End::DeadlineExceeded);
    cancel();
    cancelChild();
    cancelZero();
}

// The first end fixes the reason, whichever comes second.
TEST(Context, ReasonIsFixedByTheFirstEnd) {
    {
        // Cancelled after its deadline passed.
        auto [ctx, cancel] = Context::background().withDeadline(PAST);
        cancel();
        EXPECT_EQ(ctx.end(), End::DeadlineExceeded);
        EXPECT_EQ(ctx.err().text(), "context deadline exceeded");
    }
    {
        // The same when nobody looked at it before the cancel.
        auto [ctx, cancel] = Context::background().withTimeout(1ms);
        std::this_thread::sleep_for(5ms);
        cancel();
        EXPECT_EQ(ctx.end(), End::DeadlineExceeded);
    }
    {
        // The parent cancelled after the child's deadline passed.
        auto [parent, cancelParent] = Context::background().withCancel();
        auto [child, cancelChild] = parent.withDeadline(PAST);
        auto [grandchild, cancelGrandchild] = child.withCancel();
        cancelParent();
        EXPECT_EQ(parent.end(), End::Canceled);
        EXPECT_EQ(child.end(), End::DeadlineExceeded);
        EXPECT_EQ(grandchild.end(), End::DeadlineExceeded);
        cancelChild();
        cancelGrandchild();
    }
    {
        // Cancelled first, then the deadline passes.
        auto [ctx, cancel] = Context::background().withTimeout(20ms);
        cancel();
        const auto tDeadline = *ctx.deadline();
        while (Clock::now() <= tDeadline)
            std::this_thread::sleep_for(5ms);  // bounded by the deadline
        EXPECT_EQ(ctx.end(), End::Canceled);
        EXPECT_EQ(ctx.err().text(), "context canceled");
    }
}

TEST(Context, WaitingEndsWithTheContext) {
    {
        auto [ctx, cancel] = Context::background().withCancel();
        std::thread t([cancel = cancel] { cancel(); });
        EXPECT_TRUE(waitForEnd(ctx, 1h));  // woken by the cancel, not by the hour
        t.join();
        EXPECT_EQ(ctx.end(), End::Canceled);
    }
    {
        // A parent's cancel wakes a waiting child.
        auto [parent, cancelParent] = Context::background().withCancel();
        auto [child, cancelChild] = parent.withCancel();
        std::thread t([cancelParent = cancelParent] { cancelParent(); });
        EXPECT_TRUE(waitForEnd(child, 1h));
        t.join();
        cancelChild();
    }
    {
        // The deadline ends the wait before its own length does.
        auto [ctx, cancel] = Context::background().withTimeout(10ms);
        EXPECT_TRUE(waitForEnd(ctx, 1h));
        EXPECT_EQ(ctx.end(), End::DeadlineExceeded);
        cancel();
    }
    {
        // A wait shorter than the context's life ends unended.
        auto [ctx, cancel] = Context::background().withTimeout(1h);
        EXPECT_FALSE(waitForEnd(ctx, 1ms));
        EXPECT_EQ(ctx.end(), End::None);
        cancel();
    }
}

// A cancel of the parent on another thread reaches a child as soon as it is
// linked: the child's deadline is in place before that. (ThreadSanitizer
// reports the child's deadline written beside the cancel's read otherwise.)
TEST(ContextThreads, ChildIsCompleteBeforeAParentCancelReachesIt) {
    for (int nRound = 0; nRound < 50; ++nRound) {
        auto [parent, cancel] = Context::background().withCancel();
        std::vector<Context> aChildren;
        std::thread t([&, p = parent] {
            for (int i = 0; i < 200; ++i) aChildren.push_back(p.withTimeout(1h).first);
        });
        cancel();
        t.join();
        // Each child ended with its parent, or was made after the cancel.
        for (const Context& c : aChildren) {
            EXPECT_EQ(c.end(), End::Canceled);
            ASSERT_TRUE(c.deadline().has_value());
        }
    }
}

// A registered action runs when the context is cancelled, its own cancel or a
// parent's, once; never for an end by the deadline, nor after its
// registration ended; at once when the context is cancelled already.
TEST(Context, OnCancelRunsForACancelOnly) {
    struct Case {
        const char* sWhat;
        std::function<void(std::function<void()>&, std::function<void()>&)> end;
        bool bRegisterAfterEnd;
        int nRuns;
    };
    const Case aCases[] = {
        {"own cancel", [](auto& c, auto&) { c(); }, false, 1},
        {"parent's cancel", [](auto&, auto& p) { p(); }, false, 1},
        {"cancelled twice", [](auto& c, auto& p) { c(), p(), c(); }, false, 1},
        {"registered after the cancel", [](auto& c, auto&) { c(); }, true, 1},
        {"not ended", [](auto&, auto&) {}, false, 0},
    };
    for (const Case& k : aCases) {
        auto [parent, cancelParent] = Context::background().withCancel();
        auto [ctx, cancel] = parent.withCancel();
        int nRuns = 0;
        if (k.bRegisterAfterEnd) {
            k.end(cancel, cancelParent);
            const Context::OnCancel reg(ctx, [&] { ++nRuns; });
        } else {
            const Context::OnCancel reg(ctx, [&] { ++nRuns; });
            k.end(cancel, cancelParent);
        }
        cancel();  // after the registration ended: runs nothing
        EXPECT_EQ(nRuns, k.nRuns) << k.sWhat;
    }
    {
        // A passed deadline runs nothing, before or after registering, nor
        // does a cancel that comes after it.
        auto [ctx, cancel] = Context::background().withDeadline(PAST);
        int nRuns = 0;
        const Context::OnCancel reg(ctx, [&] { ++nRuns; });
        cancel();
        auto [ctx2, cancel2] = Context::background().withTimeout(1h);
        auto [child, cancelChild] = ctx2.withDeadline(PAST);
        const Context::OnCancel reg2(child, [&] { ++nRuns; });
        cancel2();
        EXPECT_EQ(nRuns, 0);
        cancelChild();
    }
    {
        // Nothing can end the background context: nothing ever runs.
        int nRuns = 0;
        const Context::OnCancel reg(Context::background(), [&] { ++nRuns; });
        EXPECT_EQ(nRuns, 0);
    }
    {
        // Registrations end in any order; the ones left still run.
        auto [ctx, cancel] = Context::background().withCancel();
        int nRuns = 0;
        auto a = std::make_unique<Context::OnCancel>(ctx, [&] { nRuns += 1; });
        auto b = std::make_unique<Context::OnCancel>(ctx, [&] { nRuns += 10; });
        auto c = std::make_unique<Context::OnCancel>(ctx, [&] { nRuns += 100; });
        b.reset();
        cancel();
        EXPECT_EQ(nRuns, 101);
    }
}

// Registrations end in every order, and the context's list keeps only the
// live ones: a cancel runs the registrations still held and one made after
// the others ended, never an ended one. Each registration's storage outlives
// its end, so a list left pointing at an ended one runs its action (or
// crashes) rather than reading freed memory.
TEST(Context, RegistrationsEndedInAnyOrderLeaveOnlyTheLiveOnes) {
    struct Case {
        const char* sWhat;
        size_t nRegs;
        std::vector<int> anEndOrder;  // the registrations ended, by index, in this order
    };
    const Case aCases[] = {
        {"two, the later first", 2, {1, 0}},
        {"two, the earlier first", 2, {0, 1}},
        {"three, newest first", 3, {2, 1, 0}},
        {"three, oldest first", 3, {0, 1, 2}},
        {"three, the middle one then the newest", 3, {1, 2}},
        {"three, the middle one then the oldest", 3, {1, 0}},
        {"three, the newest then the middle one", 3, {2, 1}},
    };
    for (const Case& k : aCases) {
        SCOPED_TRACE(k.sWhat);
        auto [ctx, cancel] = Context::background().withCancel();
        int anRuns[4] = {};
        std::optional<Context::OnCancel> aRegs[3];
        const size_t nRegs = k.nRegs;
        for (size_t i = 0; i < nRegs; ++i) aRegs[i].emplace(ctx, [&anRuns, i] { ++anRuns[i]; });
        for (int i : k.anEndOrder) aRegs[i].reset();
        const Context::OnCancel made(ctx, [&anRuns] { ++anRuns[3]; });
        cancel();
        for (size_t i = 0; i < nRegs; ++i) {
            const bool bEnded =
                std::find(k.anEndOrder.begin(), k.anEndOrder.end(), int(i)) != k.anEndOrder.end();
            EXPECT_EQ(anRuns[i], bEnded ? 0 : 1) << "registration " << i;
        }
        EXPECT_EQ(anRuns[3], 1);
    }
}

// The action runs on the cancelling thread, and ending its registration
// waits until it has finished: nothing runs after the registration's end.
TEST(ContextThreads, EndingARegistrationWaitsForItsRunningAction) {
    for (int nRound = 0; nRound < 20; ++nRound) {
        auto [ctx, cancel] = Context::background().withCancel();
        std::atomic<bool> bStarted{false}, bFinished{false};
        std::thread::id idRan;
        auto reg = std::make_unique<Context::OnCancel>(ctx, [&] {
            idRan = std::this_thread::get_id();
            bStarted = true;
            std::this_thread::sleep_for(5ms);
            bFinished = true;
        });
        std::thread t([cancel = cancel] { cancel(); });
        for (int i = 0; i < 20000 && !bStarted; ++i) std::this_thread::sleep_for(100us);
        ASSERT_TRUE(bStarted);
        reg.reset();
        EXPECT_TRUE(bFinished);
        const std::thread::id idCancel = t.get_id();
        t.join();
        EXPECT_EQ(idRan, idCancel);
    }
}

// Cancels of a context, of its parent, and registrations of the context and
// of its children made and ended on other threads at the same time: each
// action runs at most once, never after its registration ended (the object
// it touches is gone then), and a registration made before the cancel and
// still there after it has run.
TEST(ContextThreads, CancelsAndRegistrationsRaceSafely) {
    for (int nRound = 0; nRound < 200; ++nRound) {
        const auto [parent, cancelParent] = Context::background().withCancel();
        const auto ctxAndCancel = parent.withCancel();
        const Context ctx = ctxAndCancel.first;
        const auto childAndCancel = ctx.withTimeout(1h);
        const Context child = childAndCancel.first;
        auto pnHeld = std::make_unique<std::atomic<int>>(0);
        auto held = std::make_unique<Context::OnCancel>(child, [p = pnHeld.get()] { ++*p; });
        std::atomic<bool> bGo{false};
        std::vector<std::thread> aThreads;
        for (int w = 0; w < 3; ++w) {
            aThreads.emplace_back([&, w] {
                while (!bGo) std::this_thread::yield();
                for (int i = 0; i < 20; ++i) {
                    auto pn = std::make_unique<int>(0);
                    {
                        const Context::OnCancel reg(w == 0 ? ctx : child, [p = pn.get()] { ++*p; });
                    }
                    EXPECT_LE(*pn, 1);
                    pn.reset();  // an action that ran late would write here
                }
            });
        }
        aThreads.emplace_back([&, c = ctxAndCancel.second] {
            while (!bGo) std::this_thread::yield();
            c();
        });
        aThreads.emplace_back([&, c = cancelParent] {
            while (!bGo) std::this_thread::yield();
            c();
        });
        bGo = true;
        for (auto& t : aThreads) t.join();
        held.reset();
        EXPECT_EQ(*pnHeld, 1);
        childAndCancel.second();
    }
}
