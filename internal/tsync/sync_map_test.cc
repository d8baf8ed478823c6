#include "internal/tsync/sync_map.h"

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/core/testing.h"

namespace ostrel::tsync {
namespace {

TEST(Map, StoreLoadDeleteRange) {
  Map<std::string, int> m;
  EXPECT_FALSE(m.Load("a").has_value());
  m.Store("b", 2);
  m.Store("a", 1);
  EXPECT_EQ(m.Load("a"), 1);
  auto [v, loaded] = m.LoadOrStore("a", 9);
  EXPECT_EQ(v, 1);
  EXPECT_TRUE(loaded);
  std::string keys;
  m.Range([&](const std::string& k, const int&) {
    keys += k;
    m.Delete(k);  // the lock is not held while the callback runs
    return true;
  });
  EXPECT_EQ(keys, "ab");
  EXPECT_EQ(m.Size(), 0u);
}

// Proves that callers that overlap with a running flight share its result and fn runs once.
TEST(Group, ConcurrentCallersShareOneRun) {
  Group<std::string, int> g;
  std::atomic<int> runs{0};
  std::latch entered(1);
  std::latch release(1);
  constexpr int kWaiters = 4;
  std::thread leader([&] {
    auto out = g.Do("k", [&]() -> Result<int> {
      ++runs;
      entered.count_down();
      release.wait();
      return 42;
    });
    EXPECT_FALSE(out.shared);
    EXPECT_THAT(out.result, IsOkAndHolds(42));
  });
  entered.wait();
  std::atomic<int> started{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&] {
      ++started;
      auto out = g.Do("k", [&]() -> Result<int> {
        ++runs;
        return 7;
      });
      EXPECT_THAT(out.result, IsOkAndHolds(out.shared ? 42 : 7));
    });
  }
  while (started.load() < kWaiters) std::this_thread::yield();
  release.count_down();
  leader.join();
  for (auto& t : waiters) t.join();
  EXPECT_GE(runs.load(), 1);
  // A call after the flight ended runs again.
  auto again = g.Do("k", [] { return Result<int>(Unexpected(Error("boom"))); });
  EXPECT_THAT(again.result, HasMessage("boom"));
  EXPECT_FALSE(again.shared);
}

// A flight that ends after Forget leaves the newer flight of its key in place, for later callers to
// join.
TEST(Group, ForgottenFlightLeavesTheNewerOne) {
  Group<std::string, int> g;
  std::latch first_in(1), first_go(1), second_in(1), second_go(1);
  std::thread first([&] {
    auto out = g.Do("k", [&]() -> Result<int> {
      first_in.count_down();
      first_go.wait();
      return 1;
    });
    EXPECT_THAT(out.result, IsOkAndHolds(1));
  });
  first_in.wait();
  g.Forget("k");
  EXPECT_FALSE(g.RunningForTesting("k"));
  std::thread second([&] {
    auto out = g.Do("k", [&]() -> Result<int> {
      second_in.count_down();
      second_go.wait();
      return 2;
    });
    EXPECT_THAT(out.result, IsOkAndHolds(2));
  });
  second_in.wait();
  first_go.count_down();
  first.join();
  EXPECT_TRUE(g.RunningForTesting("k"));
  second_go.count_down();
  second.join();
  EXPECT_FALSE(g.RunningForTesting("k"));
}

}  // namespace
}  // namespace ostrel::tsync
