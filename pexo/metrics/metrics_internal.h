#pragma once
// The exponentially decaying sample behind histograms, exposed to the package's tests.

#include <chrono>
#include <cstdint>
#include <vector>

#include "internal/core/mutex.h"

namespace pexo::metrics::detail {

using SampleClock = std::chrono::steady_clock;

inline constexpr int64_t kReservoirSize = 1028;
inline constexpr double kAlpha = 0.015;
inline constexpr auto kRescalePeriod = std::chrono::hours(1);

struct WeightedValue {
  double k;   // priority
  int64_t v;  // value
};

// A reservoir of at most `size` values weighted towards recent ones. Thread-safe.
class ExpDecaySample {
 public:
  ExpDecaySample(int64_t size, double alpha, SampleClock::time_point now = SampleClock::now());

  void Update(int64_t v) { UpdateAt(SampleClock::now(), v); }
  // Adds v as seen at time t: when the reservoir is full the lowest priority goes first; the new value
  // always enters. Once t passes the next rescale time, all priorities are scaled down and the
  // landmark moves to t.
  void UpdateAt(SampleClock::time_point t, int64_t v);

  struct Snapshot {
    int64_t count;                // all updates ever made
    std::vector<int64_t> values;  // the reservoir, in heap order
  };
  Snapshot Take() const;

  // For tests.
  SampleClock::time_point LandmarkForTesting() const;
  std::vector<WeightedValue> HeapForTesting() const;

 private:
  void Push(WeightedValue w) REQUIRES(mu_);
  void PopMin() REQUIRES(mu_);

  mutable ostrel::Mutex mu_;
  // Fixed at construction.
  const double alpha_;
  const int64_t size_;
  int64_t count_ GUARDED_BY(mu_) = 0;
  SampleClock::time_point t0_ GUARDED_BY(mu_);
  SampleClock::time_point t1_ GUARDED_BY(mu_);
  std::vector<WeightedValue> values_ GUARDED_BY(mu_);  // a min-heap by priority
};

// The summary map of a histogram over one snapshot.
struct Summary {
  int64_t count, min, max;
  double mean, stddev;
  double percentiles[7];  // at 0.5, 0.75, 0.9, 0.95, 0.99, 0.999, 0.9999
};
Summary Summarise(const ExpDecaySample::Snapshot& s);

}  // namespace pexo::metrics::detail
