#include "internal/core/context.h"

#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "internal/core/task_group.h"
#include "internal/core/testing.h"

namespace ostrel {
namespace {

using std::chrono::milliseconds;

TEST(Context, BackgroundNeverEnds) {
  const Context bg = Context::Background();
  EXPECT_THAT(bg.Err(), IsOk());
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.WaitFor(milliseconds(1)));
}

TEST(Context, CancelReachesDescendants) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithTimeout(parent, std::chrono::hours(1));
  static const ContextKey<int> kKey{"k"};
  const Context leaf = WithValue(child, kKey, 5);
  std::atomic<int> fired{0};
  DoneRegistration reg = leaf.OnDone([&] { ++fired; });
  EXPECT_FALSE(leaf.Done());
  cancel();
  cancel();  // harmless
  EXPECT_TRUE(leaf.Done());
  EXPECT_THAT(leaf.Err(), ErrorIs(ErrCanceled()));
  EXPECT_EQ(fired.load(), 1);
  ASSERT_NE(leaf.Value(kKey), nullptr);
  EXPECT_EQ(*leaf.Value(kKey), 5);
  EXPECT_EQ(parent.Value(kKey), nullptr);
  cancel_child();
}

TEST(Context, CancelOfChildLeavesParentRunning) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  cancel();
}

TEST(Context, DeadlineEndsContextAndWakesWaiters) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), milliseconds(20));
  std::promise<void> fired;
  DoneRegistration reg = ctx.OnDone([&] { fired.set_value(); });
  EXPECT_TRUE(ctx.WaitFor(std::chrono::seconds(10)));
  EXPECT_THAT(ctx.Err(), ErrorIs(ErrDeadlineExceeded()));
  // The timer thread fires callbacks even when nobody polls the context.
  EXPECT_EQ(fired.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  cancel();
}

// A near deadline set while the timer waits for a far one still fires its callbacks, also after the
// timer has had nothing to do for a while.
TEST(Context, NearDeadlineBehindAFarOneFires) {
  auto [far, cancel_far] = WithTimeout(Context::Background(), std::chrono::hours(1));
  for (int round = 0; round < 3; ++round) {
    auto [near, cancel_near] = WithTimeout(far, milliseconds(10));
    std::atomic<bool> fired{false};
    DoneRegistration reg = near.OnDone([&] { fired = true; });
    for (int i = 0; i < 5000 && !fired; ++i) std::this_thread::sleep_for(milliseconds(2));
    EXPECT_TRUE(fired);
    EXPECT_FALSE(far.Done());
    cancel_near();
  }
  cancel_far();
}

TEST(Context, ChildInheritsEarlierDeadline) {
  auto [parent, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(1));
  auto [child, cancel_child] = WithTimeout(parent, std::chrono::hours(1));
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  cancel_child();
  cancel();
}

TEST(Context, CauseIsRecorded) {
  auto [ctx, cancel] = WithCancelCause(Context::Background());
  const Error why("shutting down");
  cancel(why);
  EXPECT_THAT(ctx.Err(), ErrorIs(ErrCanceled()));
  ASSERT_TRUE(ctx.Cause().has_value());
  EXPECT_TRUE(ctx.Cause()->SameAs(why));
}

TEST(Context, DroppedRegistrationDoesNotFire) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool fired = false;
  {
    DoneRegistration reg = ctx.OnDone([&] { fired = true; });
  }
  cancel();
  EXPECT_FALSE(fired);
}

// Dropping a registration is the owner's promise that the callback is done with what it points at:
// while the cancelling thread runs it, the drop waits for it; one dropped before its turn never runs;
// a callback may drop its own registration.
TEST(Context, DroppingARegistrationWaitsForItsRunningCallback) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> started{false}, finished{false}, later_ran{false};
  std::optional<DoneRegistration> running, later, self;
  running = ctx.OnDone([&] {
    started = true;
    std::this_thread::sleep_for(milliseconds(200));
    finished = true;
  });
  later = ctx.OnDone([&] { later_ran = true; });
  self = ctx.OnDone([&] { self.reset(); });
  std::thread canceller([c = cancel] { c(); });
  while (!started) std::this_thread::yield();
  later.reset();  // before its turn: it must not run
  running.reset();
  EXPECT_TRUE(finished);
  canceller.join();
  EXPECT_FALSE(later_ran);
  EXPECT_FALSE(self.has_value());
}

TEST(TaskGroup, FirstErrorCancelsOthers) {
  TaskGroup g(Context::Background());
  const Error boom("boom");
  std::atomic<bool> saw_cancel{false};
  g.Go([&]() -> Status {
    // Blocks until the failing task cancels the group.
    saw_cancel = g.context().WaitFor(std::chrono::seconds(30));
    return OkStatus();
  });
  g.Go([&]() -> Status { return Unexpected(boom); });
  EXPECT_THAT(g.Wait(), ErrorIs(boom));
  EXPECT_TRUE(saw_cancel);
  ASSERT_TRUE(g.context().Cause().has_value());
  EXPECT_TRUE(g.context().Cause()->SameAs(boom));
}

TEST(TaskGroup, AllSucceed) {
  TaskGroup g;
  std::atomic<int> n{0};
  for (int i = 0; i < 8; ++i)
    g.Go([&]() -> Status {
      ++n;
      return OkStatus();
    });
  EXPECT_THAT(g.Wait(), IsOk());
  EXPECT_EQ(n.load(), 8);
}

// The deadline timer waits for its earliest entry while other threads remove entries; the wait must
// not refer to an entry that a removal frees (caught by the address sanitizer).
TEST(WithTimeout, CancellingTheEarliestDeadlineWhileTheTimerWaits) {
  for (int round = 0; round < 200; ++round) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::hours(1));
    std::this_thread::yield();
    cancel();
    EXPECT_TRUE(ctx.Done());
  }
}

}  // namespace
}  // namespace ostrel
