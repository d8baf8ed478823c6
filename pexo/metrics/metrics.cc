/*
 * Keeps named timers, counters and histograms, creates each one on first request and reports them
 * all as a map, JSON or text. A caller asks the Registry for an instrument by name and then
 * updates it directly, without the registry's lock. Histograms feed a bounded random sample that
 * favours recent values; reading one copies the sample under its lock and computes the statistics
 * from the copy. Reports hold the registry's lock while taking each instrument's own, so
 * instrument code must not call back into the registry. A no-op set with the same interface
 * discards everything.
 */
#include "pexo/metrics/metrics.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "internal/core/mutex.h"
#include "pexo/metrics/metrics_internal.h"
#include "pexo/util/backoff.h"
#include "pexo/util/json.h"

namespace pexo::metrics {

namespace detail {

namespace {

// Keeps the fraction of a second, so 1.5 s gives 1.5; whole seconds would make the weights in
// UpdateAt grow in steps.
double Seconds(SampleClock::duration d) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) / 1e9;
}

}  // namespace

ExpDecaySample::ExpDecaySample(int64_t size, double alpha, SampleClock::time_point now)
    : alpha_(alpha), size_(size), t0_(now), t1_(now + kRescalePeriod) {
  values_.reserve(static_cast<size_t>(size));
}

// Appends and sifts up to keep the smallest k at index 0. With keys 1, 4, 3 a pushed 2 starts at
// index 3, swaps with its parent 4 at index 1, and stops below 1, giving 1, 2, 3, 4.
void ExpDecaySample::Push(WeightedValue w) {
  values_.push_back(w);
  size_t i = values_.size() - 1;
  while (i > 0) {
    const size_t parent = (i - 1) / 2;
    if (!(values_[i].k < values_[parent].k)) break;
    std::swap(values_[i], values_[parent]);
    i = parent;
  }
}

// Removes the element with the smallest k. The heap must not be empty, or last would wrap around;
// UpdateAt calls this only when the sample is full.
void ExpDecaySample::PopMin() {
  const size_t last = values_.size() - 1;
  std::swap(values_[0], values_[last]);
  // Sift the new first element down within the elements before the last; ties choose the right child.
  size_t i = 0;
  for (;;) {
    const size_t l = 2 * i + 1, r = 2 * i + 2;
    // Index last now holds the removed minimum, so children are looked up strictly before it;
    // otherwise the minimum could be swapped back to the top.
    if (l >= last) break;
    size_t c = r;
    if (r >= last || values_[l].k < values_[r].k) c = l;
    if (!(values_[c].k < values_[i].k)) break;
    std::swap(values_[c], values_[i]);
    i = c;
  }
  values_.pop_back();
}

// Gives v a random priority that grows with time since the landmark t0_, so newer values tend to
// outrank older ones. With alpha 0.01, 100 s after t0_ and a draw of 0.5, k is e / 0.5, about
// 5.44.
void ExpDecaySample::UpdateAt(SampleClock::time_point t, int64_t v) {
  ostrel::MutexLock lock(mu_);
  ++count_;
  // Evicting before the push means a new value is always admitted, and the sample never grows
  // beyond size_.
  if (static_cast<int64_t>(values_.size()) >= size_) PopMin();
  Push(WeightedValue{std::exp(alpha_ * Seconds(t - t0_)) / util::RandomFloat64(), v});
  // The exponential would in time exceed the range of a double, so the landmark moves to t.
  // Multiplying by this factor gives each key the value it would have had with t as landmark. The
  // entry just pushed used the old t0_ as well, so the rescale has to follow the push.
  if (t > t1_) {
    const double scale = std::exp(-alpha_ * Seconds(t - t0_));
    for (WeightedValue& w : values_) w.k *= scale;  // preserves the heap order
    t0_ = t;
    t1_ = t + kRescalePeriod;
  }
}

// The count covers every update, including values evicted since; the copied values are in heap
// order, not sorted.
ExpDecaySample::Snapshot ExpDecaySample::Take() const {
  ostrel::MutexLock lock(mu_);
  Snapshot s{count_, {}};
  s.values.reserve(values_.size());
  for (const WeightedValue& w : values_) s.values.push_back(w.v);
  return s;
}

SampleClock::time_point ExpDecaySample::LandmarkForTesting() const {
  ostrel::MutexLock lock(mu_);
  return t0_;
}

std::vector<WeightedValue> ExpDecaySample::HeapForTesting() const {
  ostrel::MutexLock lock(mu_);
  return values_;
}

// Only count reflects all updates; the other figures describe the values still in the sample. An
// empty sample returns zeros before the divisions and before front() and back() are touched.
Summary Summarise(const ExpDecaySample::Snapshot& s) {
  Summary out{s.count, 0, 0, 0, 0, {}};
  std::vector<int64_t> v = s.values;
  const size_t n = v.size();
  if (n == 0) return out;
  std::sort(v.begin(), v.end());
  out.min = v.front();
  out.max = v.back();
  int64_t sum = 0;
  for (int64_t x : v) sum += x;
  out.mean = static_cast<double>(sum) / static_cast<double>(n);
  double sq = 0;
  for (int64_t x : v) {
    const double d = static_cast<double>(x) - out.mean;
    sq += d * d;
  }
  // Divides by n, not n - 1: the values 2 and 4 have mean 3 and deviation 1.
  out.stddev = std::sqrt(sq / static_cast<double>(n));
  static constexpr double kPoints[7] = {0.5, 0.75, 0.9, 0.95, 0.99, 0.999, 0.9999};
  for (int i = 0; i < 7; ++i) {
    // The rank counts from 1 and may fall between two values. For 10, 20, 30, 40 the median has
    // rank 0.5 * 5 = 2.5, halfway from the second to the third value: 25. The 90% point has rank
    // 4.5, at or past n, so it is the maximum, 40.
    const double pos = kPoints[i] * static_cast<double>(n + 1);
    if (pos < 1) {
      out.percentiles[i] = static_cast<double>(v.front());
    } else if (pos >= static_cast<double>(n)) {
      out.percentiles[i] = static_cast<double>(v.back());
    } else {
      // Here 1 <= pos < n, so both k - 1 and k are valid indexes.
      const auto k = static_cast<size_t>(pos);
      const double lower = static_cast<double>(v[k - 1]), upper = static_cast<double>(v[k]);
      out.percentiles[i] = lower + (pos - std::floor(pos)) * (upper - lower);
    }
  }
  return out;
}

}  // namespace detail

namespace {

using util::Native;
using util::NativeMap;

// Adds up the time of successive Start/Stop pairs: after runs of 5 ns and 7 ns the second Stop
// returns 7 and Int64 returns 12. An interval still running is not included in Int64.
class TimerImpl final : public Timer {
 public:
  int64_t Int64() const override {
    ostrel::MutexLock lock(mu_);
    return value_;
  }
  // Starting a running timer moves its start to now, and the time since the earlier start is not
  // counted.
  void Start() override {
    ostrel::MutexLock lock(mu_);
    start_ = std::chrono::steady_clock::now();
    running_ = true;
  }
  int64_t Stop() override {
    ostrel::MutexLock lock(mu_);
    // A Stop without a matching Start adds nothing, so a second Stop cannot count an interval
    // twice.
    if (!running_) return 0;
    const int64_t d =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_).count();
    value_ += d;
    running_ = false;
    return d;
  }
  Native Value() const override { return Native::Int(Int64()); }

 private:
  mutable ostrel::Mutex mu_;
  bool running_ GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point start_ GUARDED_BY(mu_);
  int64_t value_ GUARDED_BY(mu_) = 0;
};

// Relaxed ordering is enough because only the total matters; no other data is published through
// the counter.
class CounterImpl final : public Counter {
 public:
  void Add(uint64_t n) override { c_.fetch_add(n, std::memory_order_relaxed); }
  void Incr() override { c_.fetch_add(1, std::memory_order_relaxed); }
  Native Value() const override { return Native::Uint(c_.load(std::memory_order_relaxed)); }

 private:
  std::atomic<uint64_t> c_{0};
};

class HistogramImpl final : public Histogram {
 public:
  HistogramImpl() : sample_(detail::kReservoirSize, detail::kAlpha) {}
  void Update(int64_t v) override { sample_.Update(v); }
  Native Value() const override {
    // Take holds the sample's lock only for the copy, so sorting does not hold up concurrent
    // updates.
    const detail::Summary s = detail::Summarise(sample_.Take());
    // The order must match kPoints in Summarise, as names and percentiles are paired by index.
    static constexpr const char* kNames[7] = {"median", "75%", "90%", "95%", "99%", "99.9%", "99.99%"};
    NativeMap m;
    m.Set("count", Native::Int(s.count));
    m.Set("min", Native::Int(s.min));
    m.Set("max", Native::Int(s.max));
    m.Set("mean", Native::Float64(s.mean));
    m.Set("stddev", Native::Float64(s.stddev));
    for (int i = 0; i < 7; ++i) m.Set(kNames[i], Native::Float64(s.percentiles[i]));
    return Native::Map(std::move(m));
  }

 private:
  detail::ExpDecaySample sample_;
};

// The caller must hold the lock that guards m, or two threads could each create the same
// instrument. The transparent comparator lets the lookup use the view; a string is built only on
// insertion.
template <class M, class Make>
std::shared_ptr<M> GetOrMake(std::map<std::string, std::shared_ptr<M>, std::less<>>& m, std::string_view name,
                             Make make) {
  auto it = m.find(name);
  if (it != m.end()) return it->second;
  auto made = make();
  m.emplace(std::string(name), made);
  return made;
}

class NoOpTimer final : public Timer {
 public:
  int64_t Int64() const override { return 0; }
  void Start() override {}
  int64_t Stop() override { return 0; }
  Native Value() const override { return Native::Int(0); }
};

class NoOpCounter final : public Counter {
 public:
  void Add(uint64_t) override {}
  void Incr() override {}
  Native Value() const override { return Native::Int(0); }
};

class NoOpHistogram final : public Histogram {
 public:
  void Update(int64_t) override {}
  Native Value() const override { return Native::EmptyMap(); }
};

// Hands out the same three shared instruments for every name, so asking for one allocates nothing.
class NoOpMetrics final : public Metrics {
 public:
  NativeMap All() const override { return NativeMap(); }
  void Clear() override {}
  std::shared_ptr<metrics::Counter> Counter(std::string_view) override { return counter_; }
  std::shared_ptr<metrics::Histogram> Histogram(std::string_view) override { return histogram_; }
  metrics::Info Info() const override { return metrics::Info{"<built-in no-op>"}; }
  ostrel::Result<std::string> MarshalJSON() const override { return std::string(R"({"name": "<built-in no-op>"})"); }
  std::shared_ptr<metrics::Timer> Timer(std::string_view) override { return timer_; }

 private:
  const std::shared_ptr<metrics::Timer> timer_ = std::make_shared<NoOpTimer>();
  const std::shared_ptr<metrics::Counter> counter_ = std::make_shared<NoOpCounter>();
  const std::shared_ptr<metrics::Histogram> histogram_ = std::make_shared<NoOpHistogram>();
};

}  // namespace

NativeMap Registry::All() const {
  ostrel::MutexLock lock(mu_);
  NativeMap out;
  // The prefixes keep kinds apart: a timer and a counter both named "x" become "timer_x_ns" and
  // "counter_x".
  for (const auto& [name, t] : timers_) out.Set("timer_" + name + "_ns", t->Value());
  for (const auto& [name, h] : histograms_) out.Set("histogram_" + name, h->Value());
  for (const auto& [name, c] : counters_) out.Set("counter_" + name, c->Value());
  return out;
}

NativeMap Registry::Timers() const {
  ostrel::MutexLock lock(mu_);
  NativeMap out;
  for (const auto& [name, t] : timers_) out.Set("timer_" + name + "_ns", t->Value());
  return out;
}

// Drops only the registry's references. A caller still holding an instrument can go on updating
// it, but it is no longer reported, and the next request for its name creates a new one.
void Registry::Clear() {
  ostrel::MutexLock lock(mu_);
  timers_.clear();
  histograms_.clear();
  counters_.clear();
}

std::shared_ptr<metrics::Timer> Registry::Timer(std::string_view name) {
  ostrel::MutexLock lock(mu_);
  return GetOrMake(timers_, name, [] { return std::make_shared<TimerImpl>(); });
}

std::shared_ptr<metrics::Counter> Registry::Counter(std::string_view name) {
  ostrel::MutexLock lock(mu_);
  return GetOrMake(counters_, name, [] { return std::make_shared<CounterImpl>(); });
}

std::shared_ptr<metrics::Histogram> Registry::Histogram(std::string_view name) {
  ostrel::MutexLock lock(mu_);
  return GetOrMake(histograms_, name, [] { return std::make_shared<HistogramImpl>(); });
}

ostrel::Result<std::string> Registry::MarshalJSON() const { return util::MarshalJSON(Native::Map(All())); }

// Writes "name:value" pairs in key order, separated by single spaces. The keys are views into all,
// which therefore has to outlive the loop.
std::string Registry::String() const {
  const NativeMap all = All();
  std::string out;
  for (std::string_view k : all.SortedKeys()) {
    if (!out.empty()) out += ' ';
    out += k;
    out += ':';
    util::AppendFormatValue(out, *all.Find(k));
  }
  return out;
}

std::shared_ptr<Metrics> New() { return std::make_shared<Registry>(); }

std::shared_ptr<Metrics> NoOp() {
  // Allocated once and never freed, so it stays usable by code that runs during static
  // destruction.
  static const auto* noop = new std::shared_ptr<Metrics>(std::make_shared<NoOpMetrics>());
  return *noop;
}

}  // namespace pexo::metrics
