#include "internal/core/stack_runner.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace ostrel {
namespace {

// Recursion whose frames cannot be folded away: each level keeps a buffer live across the call.
size_t Descend(size_t levels) {
  volatile char pad[512];
  std::memset(const_cast<char*>(pad), static_cast<int>(levels & 0xff), sizeof(pad));
  if (levels == 0) return pad[0] & 1;
  return Descend(levels - 1) + (pad[levels % sizeof(pad)] & 1);
}

// 16 MiB of frames would overflow a 512 KiB thread; on a 64 MiB runner it completes, and again on the
// same runner, whose touched pages were given back in between.
TEST(RunWithStack, DeepWorkFromASmallStackThread) {
  std::atomic<int> ok{0};
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, size_t{512} << 10), 0);
  pthread_t th;
  auto body = +[](void* p) -> void* {
    auto* ok = static_cast<std::atomic<int>*>(p);
    for (int round = 0; round < 3; ++round) {
      size_t r = SIZE_MAX;
      if (RunWithStack(size_t{64} << 20, [&] { r = Descend((size_t{16} << 20) / 600); }))
        ok->fetch_add(r != SIZE_MAX ? 1 : 0);
    }
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&th, &attr, body, &ok), 0);
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(ok.load(), 3);
}

TEST(RunWithStack, NestedCallRunsInPlace) {
  std::thread::id outer, inner_same;
  ASSERT_TRUE(RunWithStack(size_t{8} << 20, [&] {
    outer = std::this_thread::get_id();
    EXPECT_TRUE(RunWithStack(size_t{8} << 20, [&] { inner_same = std::this_thread::get_id(); }));
  }));
  EXPECT_NE(outer, std::this_thread::get_id());
  EXPECT_EQ(inner_same, outer);
}

// Sequential calls are served by a pooled thread rather than a new one each time; concurrent callers
// each get their own thread and every call runs exactly once.
TEST(RunWithStack, PooledThreadsServeSequentialAndConcurrentCallers) {
  std::thread::id first, second;
  ASSERT_TRUE(RunWithStack(size_t{4} << 20, [&] { first = std::this_thread::get_id(); }));
  ASSERT_TRUE(RunWithStack(size_t{4} << 20, [&] { second = std::this_thread::get_id(); }));
  EXPECT_EQ(first, second);

  std::atomic<int> runs{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 16; ++i) {
    callers.emplace_back([&] {
      for (int k = 0; k < 200; ++k) {
        if (RunWithStack(size_t{4} << 20, [&] { runs.fetch_add(1, std::memory_order_relaxed); })) continue;
        ADD_FAILURE() << "no runner thread";
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(runs.load(), 16 * 200);
}

}  // namespace
}  // namespace ostrel
