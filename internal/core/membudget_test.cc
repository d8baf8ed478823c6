#include "internal/core/membudget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

namespace ostrel {
namespace {

constexpr int64_t kMiB = int64_t{1} << 20;

// Charges take chunks ahead of their count and never more than the budget has; what a charge holds
// comes back whole when it is released, also when its count shrank first.
TEST(MemoryBudget, ChargesTakeChunksAndGiveEverythingBack) {
  MemoryBudget budget(10 * kMiB);
  {
    MemoryCharge c(&budget);
    EXPECT_TRUE(c.Grow(100));
    EXPECT_EQ(c.used(), 100);
    EXPECT_EQ(budget.charged(), MemoryCharge::kFirstChunk);  // one chunk for many small grows
    for (int i = 0; i < 700; ++i) ASSERT_TRUE(c.Grow(100));
    EXPECT_EQ(budget.charged(), 2 * MemoryCharge::kFirstChunk);
    EXPECT_TRUE(c.Grow(3 * kMiB));  // more than a chunk: what is needed
    EXPECT_GE(budget.charged(), c.used());
    EXPECT_LE(budget.charged(), c.used() + MemoryCharge::kMaxChunk);
    // Near the limit the last bytes still fit although a chunk does not.
    MemoryCharge other(&budget);
    ASSERT_TRUE(other.Grow(budget.Available() - 10));
    EXPECT_TRUE(c.Grow(c.reserved() - c.used() + 10));
    EXPECT_EQ(budget.Available(), 0);
    // Past the limit: refused, and the count stays as it was.
    const int64_t before = c.used();
    EXPECT_FALSE(c.Grow(1));
    EXPECT_EQ(c.used(), before);
    other.Release();
    EXPECT_EQ(other.used(), 0);
    c.Shrink(c.used() - 1000);
    EXPECT_EQ(c.used(), 1000);
    EXPECT_LE(c.reserved(), 1000 + MemoryCharge::kMaxChunk);  // a shrunk count gives most back
    MemoryCharge moved = std::move(c);
    EXPECT_EQ(moved.used(), 1000);
  }
  EXPECT_EQ(budget.charged(), 0);

  MemoryBudget unlimited;
  MemoryCharge big(&unlimited);
  EXPECT_TRUE(big.Grow(int64_t{1} << 40));
  EXPECT_EQ(unlimited.Available(), INT64_MAX);
  MemoryCharge none;  // no budget: nothing is taken
  EXPECT_TRUE(none.Grow(INT64_MAX / 2));
}

// However many holders charge at once, the budget never gives more than its limit, every holder that
// was refused keeps nothing, and everything comes back.
TEST(MemoryBudget, ConcurrentHoldersNeverPassTheLimit) {
  MemoryBudget budget(64 * kMiB);
  std::atomic<int64_t> peak{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  // Every holder keeps its charge until all have charged, so that they hold at once.
  std::barrier held(16);
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 5; ++round) {
        MemoryCharge c(&budget);
        for (int i = 0; i < 2048; ++i) {
          if (!c.Grow(4096)) {
            refused.fetch_add(1);
            break;
          }
          int64_t seen = budget.charged();
          int64_t p = peak.load();
          while (seen > p && !peak.compare_exchange_weak(p, seen)) {
          }
        }
        held.arrive_and_wait();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(peak.load(), 64 * kMiB);
  EXPECT_GT(refused.load(), 0);  // 16 holders of 8 MiB each cannot all fit
  EXPECT_EQ(budget.charged(), 0);
}

// Three quarters less the reserve, never below a quarter; sizes for messages.
TEST(MemoryBudget, DefaultIsThreeQuartersLessTheReserve) {
  EXPECT_EQ(DefaultMemoryBudget(8192 * kMiB, 1024 * kMiB), 5120 * kMiB);
  EXPECT_EQ(DefaultMemoryBudget(2048 * kMiB, 1024 * kMiB), 512 * kMiB);
  EXPECT_EQ(DefaultMemoryBudget(0, 1024 * kMiB), 0);
  EXPECT_EQ(ByteSizeText(6 * 1024 * kMiB), "6.0 GiB");
  EXPECT_EQ(ByteSizeText(256 * kMiB), "256 MiB");
}

}  // namespace
}  // namespace ostrel
