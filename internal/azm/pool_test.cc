/*
 * Checks two pools: one that runs a fixed number of jobs on a bounded set of workers, and one that
 * recycles messages and the lists holding them. A job pool is driven in the order Start, Produce,
 * Wait, and Wait hands back the results.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "internal/azm/jobpool.h"
#include "internal/azm/mempool.h"

namespace ostrel::azm {
namespace {

TEST(JobPool, ResultsInJobOrder) {
  struct Case {
    // Workers are capped at the job count: 3 jobs with 8 allowed give 3, and no jobs give none.
    int jobs, workers, want_workers;
  } cases[] = {{3, 8, 3}, {20, 4, 4}, {0, 4, 0}};
  for (const auto& c : cases) {
    std::atomic<int> running{0}, peak{0};
    jobpool::JobPool<int, int> p(c.jobs, c.workers, [&](const int& x) {
      const int now = ++running;
      int prev = peak.load();
      // Raises peak to now unless another worker has already set it as high; a failed exchange
      // reloads prev, so the test is made afresh.
      while (now > prev && !peak.compare_exchange_weak(prev, now)) {
      }
      // Later jobs finish first.
      std::this_thread::sleep_for(std::chrono::milliseconds(c.jobs - x));
      --running;
      return x * 10;
    });
    EXPECT_EQ(p.consumer_count(), c.want_workers);
    p.Start();
    for (int i = 0; i < c.jobs; ++i) ASSERT_TRUE(p.Produce(i).has_value());
    auto out = p.Wait();
    ASSERT_EQ(out.size(), static_cast<size_t>(c.jobs));
    for (int i = 0; i < c.jobs; ++i) EXPECT_EQ(out[i], i * 10);
    // An upper bound only, as scheduling may keep fewer workers busy at once.
    EXPECT_LE(peak.load(), c.want_workers);
  }
}

TEST(JobPool, ProduceBeyondTheJobCount) {
  std::atomic<int> runs{0};
  jobpool::JobPool<int, int> p(1, 2, [&](const int& x) {
    ++runs;
    return x;
  });
  p.Start();
  ASSERT_TRUE(p.Produce(1).has_value());
  // The pool was built for one job, so the second is refused even though two workers were allowed.
  auto st = p.Produce(2);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "job count exceeded: job pool error");
  EXPECT_TRUE(Is(st.error(), jobpool::ErrJobPool()));
  EXPECT_EQ(p.Wait().size(), 1u);
  EXPECT_EQ(runs.load(), 1);
}

TEST(RelationsPool, PutSliceResetsMessages) {
  mempool::RelationsPool pool;
  auto* list = pool.GetSlice();
  EXPECT_TRUE(list->empty());
  EXPECT_GE(list->capacity(), mempool::RelationsPool::kListCapacity);
  std::vector<mempool::RelationIdentifier*> msgs;
  for (int i = 0; i < 5; ++i) {
    auto* m = pool.Get();
    m->set_object_type("doc");
    m->set_subject_id("x" + std::to_string(i));
    list->push_back(m);
    msgs.push_back(m);
  }
  // Only the list is handed back; its five messages are not put back one by one.
  pool.PutSlice(list);
  EXPECT_TRUE(list->empty());
  EXPECT_GE(list->capacity(), mempool::RelationsPool::kListCapacity);
  auto* again = pool.GetSlice();
  EXPECT_TRUE(again->empty());
  pool.PutSlice(again);
  // Recycled messages come back empty.
  auto* m = pool.Get();
  // Both fields were filled above, so a message reused without a reset would show here.
  EXPECT_TRUE(m->object_type().empty() && m->subject_id().empty());
  pool.Put(m);
}

}  // namespace
}  // namespace ostrel::azm
