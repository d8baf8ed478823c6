/*
 * Checks the registry, its metrics and the sample behind histograms, mostly by exact values
 * through the public interface. Measured times get only lower bounds or are compared with what
 * Stop returned, since the length of a run is not repeatable. The sample is also built directly,
 * because its clock can then be passed in and its heap read. The last test runs four threads over
 * one registry and checks that no update is lost.
 */
#include "pexo/metrics/metrics.h"

#include <chrono>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/testing.h"
#include "pexo/metrics/metrics_internal.h"
#include "pexo/util/json.h"

namespace pexo::metrics {
namespace {

using ::testing::ElementsAre;

std::string Json(const util::Native& v) { return util::MustMarshalJSON(v); }

TEST(Registry, LookupAndClear) {
  auto m = New();
  EXPECT_EQ(m->Info().Name, "<built-in>");
  auto t = m->Timer("eval");
  EXPECT_EQ(m->Timer("eval"), t);
  auto c = m->Counter("eval");
  c->Incr();
  c->Add(4);
  EXPECT_EQ(Json(c->Value()), "5");
  m->Clear();
  auto fresh = m->Timer("eval");
  EXPECT_NE(fresh, t);
  EXPECT_EQ(fresh->Int64(), 0);
  // A timer handed out before Clear still measures, into its own total only.
  t->Start();
  // sleep_for blocks for at least the given time, so 1 ms gives the lower bound of 1,000,000 ns;
  // it may oversleep, so there is no upper bound.
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const int64_t ran = t->Stop();
  EXPECT_GE(ran, 1000000);
  EXPECT_EQ(t->Int64(), ran);
  EXPECT_EQ(fresh->Int64(), 0);
  c->Incr();
  EXPECT_EQ(Json(c->Value()), "6");
  // Only the timer looked up after Clear is in the registry; the old timer and counter live on
  // through t and c but are in no snapshot.
  EXPECT_EQ(m->All().size(), 1u);
}

TEST(Registry, TimersAccumulate) {
  auto m = New();
  auto t = m->Timer("x");
  EXPECT_EQ(t->Stop(), 0) << "not running";
  t->Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const int64_t first = t->Stop();
  EXPECT_GE(first, 1000000);
  EXPECT_EQ(t->Stop(), 0);
  t->Start();
  const int64_t second = t->Stop();
  EXPECT_EQ(t->Int64(), first + second);
  EXPECT_EQ(Json(t->Value()), std::to_string(first + second));
}

// A scope's timer runs from its start to the scope's end, each scope adding to the total; without a
// registry it times nothing.
TEST(ScopedTimer, TimesTheScope) {
  auto m = New();
  {
    const ScopedTimer timer(m.get(), "scope");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const int64_t first = m->Timer("scope")->Int64();
  EXPECT_GE(first, 1000000);
  EXPECT_EQ(m->Timer("scope")->Stop(), 0) << "stopped at the scope's end";
  { const ScopedTimer timer(m.get(), "scope"); }
  EXPECT_GE(m->Timer("scope")->Int64(), first);
  const ScopedTimer none(nullptr, "scope");
}

TEST(Registry, SnapshotKeysAndJSON) {
  auto m = std::make_shared<Registry>();
  m->Timer("eval");
  m->Counter("hits")->Add(3);
  m->Histogram("size");
  const util::NativeMap all = m->All();
  EXPECT_THAT(all.SortedKeys(), ElementsAre("counter_hits", "histogram_size", "timer_eval_ns"));
  EXPECT_THAT(m->Timers().SortedKeys(), ElementsAre("timer_eval_ns"));
  EXPECT_THAT(m->MarshalJSON(),
              ostrel::IsOkAndHolds(R"({"counter_hits":3,"histogram_size":{"75%":0,"90%":0,"95%":0,"99%":0,)"
                                   R"("99.9%":0,"99.99%":0,"count":0,"max":0,"mean":0,"median":0,"min":0,)"
                                   R"("stddev":0},"timer_eval_ns":0})"));
  EXPECT_EQ(m->String(),
            "counter_hits:3 histogram_size:map[75%:0 90%:0 95%:0 99%:0 99.9%:0 99.99%:0 count:0 max:0 mean:0 "
            "median:0 min:0 stddev:0] timer_eval_ns:0");
  m->Counter("eval");  // one name may serve a timer and a counter at once
  // These are counter_hits, counter_eval, histogram_size and timer_eval_ns: the prefixes keep the
  // two metrics named eval apart.
  EXPECT_EQ(m->All().size(), 4u);
}

TEST(Histogram, Summary) {
  auto h = New()->Histogram("h");
  for (int v = 1; v <= 4; ++v) h->Update(v);
  const util::Native s = h->Value();
  const util::NativeMap& m = *s.map();
  EXPECT_EQ(Json(*m.Find("count")), "4");
  EXPECT_EQ(Json(*m.Find("min")), "1");
  EXPECT_EQ(Json(*m.Find("max")), "4");
  EXPECT_EQ(Json(*m.Find("mean")), "2.5");
  // Deviation over the whole population: the squares 2.25, 0.25, 0.25 and 2.25 sum to 5, and the
  // root of 5/4 is 1.118; dividing by n - 1 would give 1.291.
  EXPECT_NEAR(m.Find("stddev")->float64_value(), 1.118, 0.001);
  EXPECT_EQ(Json(*m.Find("median")), "2.5");
  // The quantiles fit a rank of p * (n + 1): 0.75 * 5 = 3.75 lies three quarters of the way from
  // the third value to the fourth, while 0.9 * 5 = 4.5 is past the end and gives the largest
  // value.
  EXPECT_EQ(Json(*m.Find("75%")), "3.75");
  for (const char* p : {"90%", "95%", "99%", "99.9%", "99.99%"}) EXPECT_EQ(Json(*m.Find(p)), "4") << p;
}

TEST(Histogram, ReservoirIsBounded) {
  auto h = New()->Histogram("h");
  // One update more than kReservoirSize: the count goes on to 1029 while one value has left the
  // sample.
  for (int v = 0; v < 1029; ++v) h->Update(v);
  EXPECT_EQ(Json(*h->Value().map()->Find("count")), "1029");
  detail::ExpDecaySample s(detail::kReservoirSize, detail::kAlpha);
  for (int v = 0; v < 1029; ++v) s.Update(v);
  const auto snap = s.Take();
  EXPECT_EQ(snap.count, 1029);
  EXPECT_EQ(snap.values.size(), 1028u);
}

TEST(Histogram, RescalesAfterAnHour) {
  const auto t0 = detail::SampleClock::now();
  detail::ExpDecaySample s(4, detail::kAlpha, t0);
  s.UpdateAt(t0 + std::chrono::minutes(30), 1);
  const double before = s.HeapForTesting()[0].k;
  EXPECT_EQ(s.LandmarkForTesting(), t0);
  const auto later = t0 + std::chrono::minutes(90);
  // 90 minutes is past the one-hour rescale period, unlike the first update at 30, so this call
  // rescales and moves the landmark. The size of 4 leaves both values in the heap.
  s.UpdateAt(later, 2);
  EXPECT_EQ(s.LandmarkForTesting(), later);
  const auto heap = s.HeapForTesting();
  ASSERT_EQ(heap.size(), 2u);
  for (const auto& w : heap) {
    if (w.v == 1) {
      EXPECT_NEAR(w.k, before * std::exp(-detail::kAlpha * 5400), before * 1e-9);
    }
  }
  EXPECT_LE(heap[0].k, heap[1].k) << "heap order kept";
}

TEST(NoOp, MeasuresNothing) {
  auto m = NoOp();
  EXPECT_EQ(m, NoOp());
  EXPECT_EQ(m->Info().Name, "<built-in no-op>");
  auto json = m->MarshalJSON();
  ASSERT_THAT(json, ostrel::IsOk());
  EXPECT_EQ(*json, R"({"name": "<built-in no-op>"})");
  EXPECT_EQ(json->size(), 28u);
  m->Timer("a")->Start();
  // The names a and b give the same timer here, so a 0 shows that Start did not set it running.
  EXPECT_EQ(m->Timer("b")->Stop(), 0);
  m->Counter("c")->Incr();
  EXPECT_EQ(Json(m->Counter("c")->Value()), "0");
  m->Histogram("h")->Update(5);
  EXPECT_TRUE(m->All().empty());
  EXPECT_EQ(m->Timer("a"), m->Timer("z"));
}

TEST(Registry, ConcurrentUse) {
  auto m = std::make_shared<Registry>();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([m] {
      for (int k = 0; k < 500; ++k) {
        m->Counter("n")->Incr();
        m->Histogram("h")->Update(k);
        auto t = m->Timer("t");
        t->Start();
        // The threads share one timer and may restart or stop each other's measurement, so its
        // total is not checked.
        t->Stop();
        if (k % 100 == 0) (void)m->String();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(Json(m->Counter("n")->Value()), "2000");
  EXPECT_EQ(Json(*m->Histogram("h")->Value().map()->Find("count")), "2000");
}

}  // namespace
}  // namespace pexo::metrics
