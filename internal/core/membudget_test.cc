#include "internal/core/membudget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <filesystem>
#include <fstream>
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

// The limit of the memory group, read from a laid-out /proc and /sys: v2 and v1, a group's ancestor
// that is lower, a mount that shows a group below its root, "max" and the v1 "no limit" value, and
// physical memory without a group or below the group's limit.
TEST(MemoryBudget, LimitComesFromTheMemoryGroupElsePhysicalMemory) {
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("membudget_test_" + std::to_string(::getpid()));
  auto write = [&](const std::string& rel, const std::string& text) {
    std::filesystem::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << text;
  };
  struct Case {
    const char* name;
    std::string cgroup, mountinfo;
    std::vector<std::pair<std::string, std::string>> files;
    int64_t want;
  };
  const std::string v2mount = "30 20 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";
  const std::string v1mount =
      "40 36 0:36 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
      "41 36 0:37 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu,cpuacct\n";
  const std::vector<Case> cases = {
      {"v2 group", "0::/app/srv\n", v2mount, {{"sys/fs/cgroup/app/srv/memory.max", "8589934592\n"}}, 8 * 1024 * kMiB},
      {"v2 lower parent",
       "0::/app/srv\n",
       v2mount,
       {{"sys/fs/cgroup/app/srv/memory.max", "max\n"}, {"sys/fs/cgroup/app/memory.max", "2147483648\n"}},
       2 * 1024 * kMiB},
      {"v2 unlimited", "0::/app\n", v2mount, {{"sys/fs/cgroup/app/memory.max", "max\n"}}, 16 * 1024 * kMiB},
      {"v1 group",
       "9:cpu,cpuacct:/\n4:memory:/jobs/a\n0::/\n",
       v1mount,
       {{"sys/fs/cgroup/memory/jobs/a/memory.limit_in_bytes", "4294967296\n"},
        {"sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"}},
       4 * 1024 * kMiB},
      {"v1 no limit",
       "4:memory:/jobs/a\n",
       v1mount,
       {{"sys/fs/cgroup/memory/jobs/a/memory.limit_in_bytes", "9223372036854771712\n"}},
       16 * 1024 * kMiB},
      {"v1 mount shows the group",
       "4:memory:/docker/abc\n",
       "40 36 0:36 /docker/abc /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n",
       {{"sys/fs/cgroup/memory/memory.limit_in_bytes", "1073741824\n"}},
       1024 * kMiB},
      {"group above physical",
       "0::/big\n",
       v2mount,
       {{"sys/fs/cgroup/big/memory.max", "68719476736\n"}},
       16 * 1024 * kMiB},
      {"no group", "", "", {}, 16 * 1024 * kMiB},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(root);
    write("proc/meminfo", "MemTotal:       16777216 kB\nMemFree:  1 kB\n");
    write("proc/self/cgroup", c.cgroup);
    write("proc/self/mountinfo", c.mountinfo);
    for (const auto& [rel, text] : c.files) write(rel, text);
    EXPECT_EQ(ProcessMemoryLimitUnder(root.string()), c.want) << c.name;
  }
  std::filesystem::remove_all(root);
  EXPECT_GT(ProcessMemoryLimit(), 0);  // this machine's

  // Three quarters less the reserve, never below a quarter.
  EXPECT_EQ(DefaultMemoryBudget(8192 * kMiB, 1024 * kMiB), 5120 * kMiB);
  EXPECT_EQ(DefaultMemoryBudget(2048 * kMiB, 1024 * kMiB), 512 * kMiB);
  EXPECT_EQ(DefaultMemoryBudget(0, 1024 * kMiB), 0);
  EXPECT_EQ(ByteSizeText(6 * 1024 * kMiB), "6.0 GiB");
  EXPECT_EQ(ByteSizeText(256 * kMiB), "256 MiB");
}

}  // namespace
}  // namespace ostrel
