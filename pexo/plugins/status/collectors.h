#pragma once
// The Prometheus metrics of one status plug-in: they mirror the content of its status reports and are
// refreshed from every report it sends. They are exposed only when the manager was given a registry
// (WithPrometheusRegister) and the status configuration has `prometheus` true.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/core/mutex.h"
#include "internal/metrics/metrics.h"
#include "pexo/plugins/logging/logging.h"
#include "pexo/util/native.h"

namespace pexo::plugins {
class Manager;
}

namespace pexo::plugins::status {

// Implemented by the decision-log plug-in: the kind of its buffer ("size" or "event") and how much it
// holds (bytes for "size", events otherwise).
class DecisionLogsBuffer {
 public:
  virtual ~DecisionLogsBuffer() = default;
  virtual std::pair<std::string, int64_t> BufferSize() = 0;
};

// The decision-log plug-in's counters, as last seen in a report's metrics; each is written only after
// its first value was seen.
class DecisionLogsCounters final : public ostrel::metrics::Collector {
 public:
  static const std::vector<std::string>& Names();
  // Takes the unsigned "counter_<name>" members of a metrics object; other members are ignored.
  void update(const util::NativeMap& metrics);
  std::vector<std::string> Describe() const override;
  void Collect(std::string& out) const override;

 private:
  mutable ostrel::Mutex mtx_;
  std::map<std::string, double> values_ GUARDED_BY(mtx_);
};

// The size of the decision-log plug-in's buffer, asked of it at every gathering.
class DecisionLogsBufferCollector final : public ostrel::metrics::Collector {
 public:
  explicit DecisionLogsBufferCollector(Manager* m) : manager_(m) {}
  std::vector<std::string> Describe() const override;
  void Collect(std::string& out) const override;

 private:
  Manager* const manager_;
};

struct collectors {
  using FamilyPtr = ostrel::metrics::FamilyPtr;
  FamilyPtr pexoInfo;
  FamilyPtr pluginStatus;
  FamilyPtr loaded;
  FamilyPtr failLoad;
  FamilyPtr lastRequest;
  FamilyPtr lastSuccessfulActivation;
  FamilyPtr lastSuccessfulDownload;
  FamilyPtr lastSuccessfulRequest;
  FamilyPtr bundleLoadDuration;  // replaced by ReregisterBundleLoadDuration, read by the loop only
  FamilyPtr decisionLogsStatus;
  std::shared_ptr<DecisionLogsCounters> decisionLogsCounters;
  std::shared_ptr<DecisionLogsBufferCollector> decisionLogsBuffer;

  // The twelve members in order.
  std::vector<ostrel::metrics::CollectorPtr> All() const;
  // Registers every member; a refusal is logged and the others are still registered.
  void RegisterAll(ostrel::metrics::Registry* r, const logging::LoggerPtr& logger) const;
  void UnregisterAll(ostrel::metrics::Registry* r) const;
  void ReregisterBundleLoadDuration(ostrel::metrics::Registry* r, const std::vector<double>& buckets,
                                    const logging::LoggerPtr& logger);
};

collectors newCollectors(const std::vector<double>& buckets, Manager* m);
ostrel::metrics::FamilyPtr newBundleLoadDurationCollector(const std::vector<double>& buckets);

}  // namespace pexo::plugins::status
