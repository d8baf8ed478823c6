#pragma once
// The engine's metrics registry: named timers (accumulated nanoseconds), counters (unsigned totals)
// and histograms (summaries over an exponentially decaying sample). Each query or request makes its own
// registry with New; a caller that does not measure passes the shared no-op registry from NoOp.
// Snapshots key a timer as "timer_<name>_ns", a counter as "counter_<name>" and a histogram as
// "histogram_<name>".
//
// Thread safety: every registry, timer and sample has its own lock (taken in the order registry, then
// metric); counters are lock-free. A metric obtained once may be used from any thread.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/core/mutex.h"
#include "internal/core/result.h"
#include "pexo/util/native.h"

namespace pexo::metrics {

struct Info {
  std::string Name;  // "name": "<built-in>" or "<built-in no-op>"
};

class Timer {
 public:
  virtual ~Timer() = default;
  // The accumulated nanoseconds.
  virtual int64_t Int64() const = 0;
  // Starts (or restarts) a measurement.
  virtual void Start() = 0;
  // Ends the running measurement, adds it to the total and returns its nanoseconds; 0 when the timer
  // is not running.
  virtual int64_t Stop() = 0;
  // Int64 as a value.
  virtual util::Native Value() const = 0;
};

class Counter {
 public:
  virtual ~Counter() = default;
  virtual void Add(uint64_t n) = 0;
  virtual void Incr() = 0;
  // The total as an unsigned value.
  virtual util::Native Value() const = 0;
};

class Histogram {
 public:
  virtual ~Histogram() = default;
  virtual void Update(int64_t v) = 0;
  // The summary: "count", "min", "max", "mean", "stddev", "median", "75%", "90%", "95%", "99%",
  // "99.9%", "99.99%".
  virtual util::Native Value() const = 0;
};

class Metrics {
 public:
  virtual ~Metrics() = default;
  // The snapshot of every metric under its key.
  virtual util::NativeMap All() const = 0;
  // Forgets every metric; metrics handed out before keep working on their own.
  virtual void Clear() = 0;
  // The metric of that name, made on first use.
  virtual std::shared_ptr<metrics::Counter> Counter(std::string_view name) = 0;
  virtual std::shared_ptr<metrics::Histogram> Histogram(std::string_view name) = 0;
  virtual metrics::Info Info() const = 0;
  // The snapshot as a JSON object with members in key order.
  [[nodiscard]] virtual ostrel::Result<std::string> MarshalJSON() const = 0;
  virtual std::shared_ptr<metrics::Timer> Timer(std::string_view name) = 0;
};

// Times the rest of a scope on the registry's timer of that name; times nothing without a registry.
class ScopedTimer {
 public:
  ScopedTimer(Metrics* m, std::string_view name) {
    if (m == nullptr) return;
    timer_ = m->Timer(name);
    timer_->Start();
  }
  ScopedTimer(const ScopedTimer&) = delete;
  ScopedTimer& operator=(const ScopedTimer&) = delete;
  ~ScopedTimer() {
    if (timer_) timer_->Stop();
  }

 private:
  std::shared_ptr<metrics::Timer> timer_;
};

// The registry New makes.
class Registry final : public Metrics {
 public:
  Registry() = default;

  // Implements Metrics.
  util::NativeMap All() const override;
  void Clear() override;
  std::shared_ptr<metrics::Counter> Counter(std::string_view name) override;
  std::shared_ptr<metrics::Histogram> Histogram(std::string_view name) override;
  metrics::Info Info() const override { return metrics::Info{"<built-in>"}; }
  ostrel::Result<std::string> MarshalJSON() const override;
  std::shared_ptr<metrics::Timer> Timer(std::string_view name) override;

  // The snapshot of the timers alone.
  util::NativeMap Timers() const;
  // "key:value" pairs in key order, joined by blanks.
  std::string String() const;

 private:
  mutable ostrel::Mutex mu_;
  std::map<std::string, std::shared_ptr<metrics::Timer>, std::less<>> timers_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<metrics::Histogram>, std::less<>> histograms_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<metrics::Counter>, std::less<>> counters_ GUARDED_BY(mu_);
};

// A new, empty registry.
std::shared_ptr<Metrics> New();
// The shared registry that measures nothing.
std::shared_ptr<Metrics> NoOp();

}  // namespace pexo::metrics
