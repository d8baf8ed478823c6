#include "internal/eds/sync_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "internal/eds/sync_queue.h"

namespace ostrel::eds::datasync {
namespace {

TEST(CuckooFilter, KeepsEveryKeyUpToCapacity) {
  CuckooFilter f(100000);
  for (int i = 0; i < 100000; ++i) f.Insert("doc:" + std::to_string(i));
  for (int i = 0; i < 100000; ++i) ASSERT_TRUE(f.Lookup("doc:" + std::to_string(i))) << i;
  int false_positives = 0;
  for (int i = 0; i < 100000; ++i) false_positives += f.Lookup("user:" + std::to_string(i)) ? 1 : 0;
  EXPECT_LT(false_positives, 1000);  // a 16-bit fingerprint in 8 slots: about 0.01 %
}

TEST(CuckooFilter, AnOverfullFilterForgetsNoKey) {
  // Far more keys than slots: the fingerprints the eviction walks cannot place go to the stash.
  CuckooFilter f(8);
  for (int i = 0; i < 200; ++i) f.Insert("k" + std::to_string(i));
  EXPECT_GT(f.StashSize(), 0u);
  for (int i = 0; i < 200; ++i) EXPECT_TRUE(f.Lookup("k" + std::to_string(i))) << i;
}

TEST(KeyFilter, GrowsPastItsFirstCapacity) {
  // Sized for 2000 keys (the least it takes is 1024), given 10 times as many.
  KeyFilter f(2000);
  for (int i = 0; i < 20000; ++i) f.Insert("doc:" + std::to_string(i));
  EXPECT_EQ(f.Count(), 20000u);
  EXPECT_EQ(f.Filters(), 4u);  // 2000 + 4000 + 8000 + 16000
  for (int i = 0; i < 20000; ++i) ASSERT_TRUE(f.Lookup("doc:" + std::to_string(i))) << i;
  int false_positives = 0;
  for (int i = 0; i < 20000; ++i) false_positives += f.Lookup("user:" + std::to_string(i)) ? 1 : 0;
  EXPECT_LT(false_positives, 100);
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
