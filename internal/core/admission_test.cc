#include "internal/core/admission.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace ostrel {
namespace {

using std::chrono::milliseconds;

// A call that has not yet run kSlowAfter passes without a slot; slow ones run at most `slots` at
// once, in the order they asked, the others waiting; all finish.
TEST(SlowAdmission, SlowCallsRunBySlotsInTheOrderTheyAsked) {
  SlowAdmission gate(2, 64);
  {
    SlowAdmission::Ticket fresh(&gate);
    EXPECT_TRUE(fresh.AdmitIfSlow(Context::Background()));
    EXPECT_FALSE(fresh.admitted());
  }
  std::atomic<int> running{0}, peak{0}, done{0};
  Mutex mu;
  std::vector<int> order;
  std::vector<std::thread> calls;
  for (int i = 0; i < 6; ++i) {
    calls.emplace_back([&, i] {
      SlowAdmission::Ticket t(&gate, Clock::now() - std::chrono::seconds(1));
      auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(20));
      ASSERT_TRUE(t.AdmitIfSlow(ctx));
      ASSERT_TRUE(t.AdmitIfSlow(ctx));  // once admitted, at once
      {
        MutexLock l(mu);
        order.push_back(i);
      }
      const int now = running.fetch_add(1) + 1;
      for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
      }
      std::this_thread::sleep_for(milliseconds(60));
      running.fetch_sub(1);
      done.fetch_add(1);
    });
    std::this_thread::sleep_for(milliseconds(5));  // they ask in turn
  }
  for (auto& c : calls) c.join();
  EXPECT_EQ(done.load(), 6);
  EXPECT_EQ(peak.load(), 2);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_GT(gate.TypicalRun(), milliseconds(40));
  EXPECT_EQ(gate.running(), 0);
}

// Once the slow calls' run is known, a call whose wait and run would pass its deadline is refused at
// once (and one without room to wait too), a waiter whose caller gives up leaves, and the others
// still get their turn.
TEST(SlowAdmission, AWaitThatWouldPassTheDeadlineIsRefusedAtOnce) {
  SlowAdmission gate(1, 2);
  auto slow_ticket = [&] {
    return std::make_unique<SlowAdmission::Ticket>(&gate, Clock::now() - std::chrono::seconds(1));
  };
  {
    auto learn = slow_ticket();
    ASSERT_TRUE(learn->AdmitIfSlow(Context::Background()));
    std::this_thread::sleep_for(milliseconds(200));
  }
  ASSERT_GE(gate.TypicalRun(), milliseconds(200));
  auto holder = slow_ticket();
  ASSERT_TRUE(holder->AdmitIfSlow(Context::Background()));

  auto [short_ctx, c1] = WithTimeout(Context::Background(), milliseconds(300));
  auto refused = slow_ticket();
  const auto t0 = Clock::now();
  auto st = refused->AdmitIfSlow(short_ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrSlowAdmission()));
  EXPECT_LT(Clock::now() - t0, milliseconds(100));  // at once, not at the deadline

  // A waiter whose caller cancels leaves; one with time gets the slot when the holder ends.
  auto [cancel_ctx, cancel] = WithCancel(Context::Background());
  std::thread gives_up([&, ctx = cancel_ctx] {
    auto t = slow_ticket();
    auto s = t->AdmitIfSlow(ctx);
    EXPECT_FALSE(s);
    EXPECT_TRUE(Is(s.error(), ErrCanceled()));
  });
  std::atomic<bool> admitted{false};
  std::thread waits([&] {
    auto [ctx, c] = WithTimeout(Context::Background(), std::chrono::seconds(10));
    auto t = slow_ticket();
    EXPECT_TRUE(t->AdmitIfSlow(ctx));
    admitted = true;
  });
  while (gate.waiting() < 2) std::this_thread::sleep_for(milliseconds(1));
  // No place is left to wait in.
  auto no_room = slow_ticket();
  EXPECT_FALSE(no_room->AdmitIfSlow(Context::Background()));
  cancel();
  gives_up.join();
  EXPECT_FALSE(admitted.load());
  holder.reset();
  waits.join();
  EXPECT_TRUE(admitted.load());
}

// Waiting calls are served by caller in turn: a caller with one call waits behind at most one call
// of a caller that queued many (none when that caller was served last), and a caller's own calls go
// in the order they asked.
TEST(SlowAdmission, WaitingCallersAreServedInTurn) {
  struct Case {
    std::string holder;  // the caller of the call running when the others come
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"a", {"b0", "a0", "a1", "a2", "a3"}},  // a was served last: b goes first
      {"c", {"a0", "b0", "a1", "a2", "a3"}},  // neither was: the first to ask, then b
  };
  for (const Case& c : cases) {
    SlowAdmission gate(1, 64);
    auto holder = std::make_unique<SlowAdmission::Ticket>(&gate, Clock::now() - std::chrono::seconds(1), c.holder);
    ASSERT_TRUE(holder->AdmitIfSlow(Context::Background()));
    Mutex mu;
    std::vector<std::string> order;
    std::vector<std::thread> calls;
    auto call = [&](std::string caller, std::string name) {
      const int before = gate.waiting();
      calls.emplace_back([&, caller, name] {
        SlowAdmission::Ticket t(&gate, Clock::now() - std::chrono::seconds(1), caller);
        auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(20));
        ASSERT_TRUE(t.AdmitIfSlow(ctx));
        {
          MutexLock l(mu);
          order.push_back(name);
        }
        std::this_thread::sleep_for(milliseconds(5));
      });
      while (gate.waiting() == before) std::this_thread::sleep_for(milliseconds(1));
    };
    for (int i = 0; i < 4; ++i) call("a", "a" + std::to_string(i));
    call("b", "b0");
    holder.reset();
    for (auto& t : calls) t.join();
    EXPECT_EQ(order, c.want) << "holder " << c.holder;
  }
}

// The slow calls running and waiting keep to three quarters of a gateway's 64 lent threads, and a
// machine with more processors than that still lets as many wait as run.
TEST(SlowAdmission, WaitingPlacesLeaveThreadsForFastCalls) {
  const std::vector<std::pair<int, int>> cases = {{1, 47}, {3, 45}, {15, 33}, {24, 24}, {40, 40}};
  for (const auto& [slots, want] : cases) EXPECT_EQ(SlowWaitingPlaces(slots), want) << slots << " slots";
}

}  // namespace
}  // namespace ostrel
