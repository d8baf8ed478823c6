#pragma once
// A small metrics registry with the Prometheus text exposition: counters, gauges and histograms with
// labels, and collectors that write their own samples. Families made through a registry live as long
// as it; families and collectors made on their own can be registered and unregistered. Every type here
// is safe for concurrent use.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/mutex.h"
#include "internal/core/result.h"
#include "internal/core/thread_annotations.h"

namespace ostrel::metrics {

// Something that writes metric samples at every gathering.
class Collector {
 public:
  virtual ~Collector() = default;
  // The metric names it writes; a registry keeps each name to one collector.
  virtual std::vector<std::string> Describe() const = 0;
  // Appends its samples in the text exposition format, HELP and TYPE lines included.
  virtual void Collect(std::string& out) const = 0;
};
using CollectorPtr = std::shared_ptr<Collector>;

// One metric family: a name, help text, label names and one series per label-value combination. A
// family keeps at most kMaxSeries series; later combinations are counted under the label values
// "other", so that values taken from requests cannot grow it without bound.
class Family final : public Collector {
 public:
  enum class Type { kCounter, kGauge, kHistogram };
  static constexpr size_t kMaxSeries = 2000;

  // A histogram without buckets gets DefaultBuckets().
  Family(std::string name, std::string help, Type type, std::vector<std::string> labels, std::vector<double> buckets);

  // One label-value combination. Lives as long as its family or until Reset, so a caller that
  // records the same values again and again may keep it (unless it resets the family).
  struct Series {
    std::atomic<double> value{0};
    std::atomic<double> sum{0};
    std::atomic<uint64_t> count{0};
    std::unique_ptr<std::atomic<uint64_t>[]> buckets;
  };

  void Add(const std::vector<std::string>& values, double delta);  // counters and gauges
  void Set(const std::vector<std::string>& values, double v);      // gauges
  void Observe(const std::vector<std::string>& values, double v);  // histograms
  Series& Get(const std::vector<std::string>& values);
  static void Add(Series& s, double delta) { s.value.fetch_add(delta); }
  void Observe(Series& s, double v);
  // Removes every series.
  void Reset();
  void AppendText(std::string& out) const;
  double ValueForTesting(const std::vector<std::string>& values) const;
  size_t SeriesCountForTesting() const;
  const std::string& Name() const { return name_; }
  const std::vector<double>& Buckets() const { return buckets_; }

  // Implements Collector.
  std::vector<std::string> Describe() const override { return {name_}; }
  void Collect(std::string& out) const override { AppendText(out); }

 private:
  const std::string name_;
  const std::string help_;
  const Type type_;
  const std::vector<std::string> labels_;
  const std::vector<double> buckets_;
  mutable ostrel::SharedMutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<Series>> series_ GUARDED_BY(mu_);
};
using FamilyPtr = std::shared_ptr<Family>;

class Registry {
 public:
  // Returns the family of that name, creating it on first use.
  Family& Counter(const std::string& name, const std::string& help, std::vector<std::string> labels);
  Family& Gauge(const std::string& name, const std::string& help, std::vector<std::string> labels);
  Family& Histogram(const std::string& name, const std::string& help, std::vector<std::string> labels,
                    std::vector<double> buckets);
  // A collector appends its own exposition text at every gathering (the process figures).
  void AddCollector(std::function<void(std::string&)> collector);
  // Adds a collector; refused when it is already registered or one of its names is taken.
  [[nodiscard]] Status Register(CollectorPtr c);
  // Removes a registered collector; false when it was not registered.
  bool Unregister(const CollectorPtr& c);
  // The families and registered collectors in the order of their names, then the text collectors.
  std::string Gather() const;

 private:
  Family& Get(const std::string& name, const std::string& help, Family::Type type, std::vector<std::string> labels,
              std::vector<double> buckets);
  bool NameTaken(const std::string& name) const REQUIRES(mu_);
  mutable ostrel::Mutex mu_;
  std::map<std::string, std::unique_ptr<Family>> families_ GUARDED_BY(mu_);
  std::vector<CollectorPtr> registered_ GUARDED_BY(mu_);
  std::vector<std::function<void(std::string&)>> collectors_ GUARDED_BY(mu_);
};

std::vector<double> DefaultBuckets();  // 5 ms … 10 s

// A number as the exposition format writes it ("+Inf", "-Inf", "NaN" or the shortest decimal form).
std::string FormatValue(double v);
// `{a="x",b="y"}` for the names and values (values escaped), "" when there are no names.
std::string FormatLabels(const std::vector<std::string>& names, const std::vector<std::string>& values);

}  // namespace ostrel::metrics
