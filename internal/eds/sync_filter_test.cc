#include "internal/eds/sync_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "internal/eds/sync_queue.h"

namespace ostrel::eds::datasync {
namespace {

TEST(CuckooFilter, KeepsEveryKeyUpToCapacity) {
  CuckooFilter f(100000);
  for (int i = 0; i < 100000; ++i) ASSERT_TRUE(f.Insert("doc:" + std::to_string(i))) << i;
  EXPECT_FALSE(f.Incomplete());
  for (int i = 0; i < 100000; ++i) ASSERT_TRUE(f.Lookup("doc:" + std::to_string(i))) << i;
  int false_positives = 0;
  for (int i = 0; i < 100000; ++i) false_positives += f.Lookup("user:" + std::to_string(i)) ? 1 : 0;
  EXPECT_LT(false_positives, 1000);  // a 16-bit fingerprint in 8 slots: about 0.01 %
}

TEST(CuckooFilter, OverflowIsReported) {
  CuckooFilter f(8);
  int refused = 0;
  for (int i = 0; i < 200; ++i) refused += f.Insert("k" + std::to_string(i)) ? 0 : 1;
  EXPECT_GT(refused, 0);
  EXPECT_TRUE(f.Incomplete());
}

TEST(SyncQueue, CloseDrainsAndCancelReleasesAFullProducer) {
  SyncQueue<int> q(2);
  ASSERT_TRUE(q.Push(1));
  ASSERT_TRUE(q.Push(2));
  q.Close();
  EXPECT_FALSE(q.Push(3));
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_EQ(q.Pop(), 2);
  EXPECT_EQ(q.Pop(), std::nullopt);

  SyncQueue<int> full(1);
  ASSERT_TRUE(full.Push(1));
  bool pushed = true;
  std::thread producer([&] { pushed = full.Push(2); });  // waits: the queue is full
  full.Cancel();
  producer.join();
  EXPECT_FALSE(pushed);
  EXPECT_EQ(full.Pop(), std::nullopt);
}

}  // namespace
}  // namespace ostrel::eds::datasync
