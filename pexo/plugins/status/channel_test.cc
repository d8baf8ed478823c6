/*
 * Exercises Chan with and without capacity, and the discards of PushFIFO on a full queue.
 */
#include "pexo/plugins/status/channel.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace pexo::plugins::status {
namespace {

TEST(PushFIFOTest, FullQueueDropsTheOldestAndCountsIt) {
  Chan<int> ch(1);
  auto m = metrics::New();
  PushFIFO(ch, 1, m, "dropped");
  PushFIFO(ch, 2, m, "dropped");
  PushFIFO(ch, 3, nullptr, "dropped");  // no registry: dropped without a count
  EXPECT_EQ(ch.Len(), 1u);
  EXPECT_EQ(ch.TryRecv(), std::optional<int>(3));
  // The pushes of 2 and 3 each discard an element, but the second had no registry, so the count
  // stays at 1.
  EXPECT_EQ(m->All().Find("counter_dropped")->String(), "1");
}

// TrySend refuses at capacity 0 and there is nothing to discard, so the push runs through its
// attempts and gives up.
TEST(PushFIFOTest, QueueWithoutRoomDropsTheElementWithoutWaiting) {
  Chan<int> ch(0);
  PushFIFO(ch, 1, metrics::New(), "dropped");
  EXPECT_EQ(ch.Len(), 0u);
}

TEST(ChanTest, SendOnUnbufferedQueueWaitsUntilTaken) {
  auto sig = std::make_shared<Signal>();
  Chan<int> ch(0, sig);
  std::atomic<bool> returned{false};
  // Read before the thread starts; read later, it could already include the sender's notification,
  // and Wait would block.
  uint64_t gen = sig->Generation();
  std::thread sender([&] {
    ch.Send(7);
    returned = true;
  });
  sig->Wait(gen);  // the sender's element has arrived
  // A sender that did not wait to be taken would return meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(ch.Recv(), 7);
  sender.join();
  EXPECT_TRUE(returned.load());
}

TEST(ChanTest, BufferedSendWaitsOnlyWhileFull) {
  Chan<int> ch(1);
  ch.Send(1);
  EXPECT_FALSE(ch.TrySend(2));
  // Whether this Send finds the queue full depends on timing; either way 2 arrives after 1.
  std::thread sender([&] { ch.Send(2); });
  EXPECT_EQ(ch.Recv(), 1);
  sender.join();
  EXPECT_EQ(ch.TryRecv(), std::optional<int>(2));
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
}

}  // namespace
}  // namespace pexo::plugins::status
