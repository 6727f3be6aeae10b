#include "base/Context.h"

#include <gtest/gtest.h>

#include <thread>

using namespace norvex;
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
    EXPECT_FALSE(ctx.waitFor(1ms));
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
    EXPECT_TRUE(ctx.waitFor(1h));  // returns at once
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
        EXPECT_TRUE(ctx.waitFor(1h));  // woken by the cancel, not by the hour
        t.join();
        EXPECT_EQ(ctx.end(), End::Canceled);
    }
    {
        // A parent's cancel wakes a waiting child.
        auto [parent, cancelParent] = Context::background().withCancel();
        auto [child, cancelChild] = parent.withCancel();
        std::thread t([cancelParent = cancelParent] { cancelParent(); });
        EXPECT_TRUE(child.waitFor(1h));
        t.join();
        cancelChild();
    }
    {
        // The deadline ends the wait before its own length does.
        auto [ctx, cancel] = Context::background().withTimeout(10ms);
        EXPECT_TRUE(ctx.waitFor(1h));
        EXPECT_EQ(ctx.end(), End::DeadlineExceeded);
        cancel();
    }
    {
        // A wait shorter than the context's life ends unended.
        auto [ctx, cancel] = Context::background().withTimeout(1h);
        EXPECT_FALSE(ctx.waitFor(1ms));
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
