#include "internal/core/mutex.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "internal/core/latch.h"

namespace ostrel {
namespace {

// Whether a thread other than the caller can take the mutex now (exclusively, or as a reader).
template <typename M>
bool OtherTakes(M& mu) {
  bool got = false;
  std::thread([&] {
    if (mu.try_lock()) {
      got = true;
      mu.unlock();
    }
  }).join();
  return got;
}

bool OtherReads(SharedMutex& mu) {
  bool got = false;
  std::thread([&] {
    if (mu.try_lock_shared()) {
      got = true;
      mu.unlock_shared();
    }
  }).join();
  return got;
}

TEST(Mutex, LockersHoldTheirMutexForTheirScopeAndGiveItUpOnUnlock) {
  Mutex mu;
  {
    MutexLock lock(mu);
    EXPECT_FALSE(OtherTakes(mu));
    lock.unlock();
    EXPECT_TRUE(OtherTakes(mu));
    lock.lock();
    EXPECT_FALSE(OtherTakes(mu));
  }
  EXPECT_TRUE(OtherTakes(mu));
  {
    UniqueLock lock(mu);
    EXPECT_FALSE(OtherTakes(mu));
    lock.unlock();
    EXPECT_TRUE(OtherTakes(mu));
    lock.lock();
  }
  EXPECT_TRUE(OtherTakes(mu));
  {
    MutexLock lock(mu);
    {
      MutexUnlock unlocked(mu);
      EXPECT_TRUE(OtherTakes(mu));
    }
    EXPECT_FALSE(OtherTakes(mu));
  }
  if (mu.try_lock()) {
    MutexLock lock(mu, std::adopt_lock);
    EXPECT_FALSE(OtherTakes(mu));
  } else {
    ADD_FAILURE() << "try_lock failed on a free mutex";
  }
  EXPECT_TRUE(OtherTakes(mu));

  SharedMutex smu;
  {
    SharedLock reader(smu);
    EXPECT_TRUE(OtherReads(smu));
    EXPECT_FALSE(OtherTakes(smu));
    reader.unlock();
    EXPECT_TRUE(OtherTakes(smu));
    reader.lock();
    EXPECT_FALSE(OtherTakes(smu));
  }
  {
    MutexLock writer(smu);
    EXPECT_FALSE(OtherReads(smu));
    EXPECT_FALSE(OtherTakes(smu));
  }
  EXPECT_TRUE(OtherTakes(smu));
  EXPECT_TRUE(OtherReads(smu));
}

// A waiter gives the mutex up while it waits, so the notifier can take it, and holds it again when
// the wait returns.
TEST(Mutex, UniqueLockWaitsOnACondVar) {
  struct {
    Mutex mu;
    CondVar cv;
    bool ready GUARDED_BY(mu) = false;
  } s;
  std::thread notifier([&] {
    MutexLock lock(s.mu);
    s.ready = true;
    s.cv.notify_one();
  });
  {
    UniqueLock lock(s.mu);
    s.cv.wait(lock, [&]() REQUIRES(s.mu) { return s.ready; });
    EXPECT_TRUE(s.ready);
    EXPECT_FALSE(OtherTakes(s.mu));
  }
  notifier.join();
  // A wait that times out holds the mutex again all the same.
  UniqueLock lock(s.mu);
  EXPECT_FALSE(s.cv.wait_for(lock, std::chrono::milliseconds(1), [] { return false; }));
  EXPECT_FALSE(OtherTakes(s.mu));
}

// A latch goes to its waiters in the order they came, however the threads are woken, and may be let
// go of on another thread than the one that took it.
TEST(Latch, GoesToItsWaitersInTheOrderTheyCame) {
  Latch latch;
  latch.lock();
  Mutex mu;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 8; ++i) {
    waiters.emplace_back([&, i] {
      latch.lock();
      {
        MutexLock l(mu);
        order.push_back(i);
      }
      latch.unlock();
    });
    // The next one comes once this one waits.
    while (latch.WaitersForTesting() < static_cast<size_t>(i) + 1) std::this_thread::yield();
  }
  std::thread([&] { latch.unlock(); }).join();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

}  // namespace
}  // namespace ostrel
