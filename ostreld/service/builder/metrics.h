#pragma once
// A small metrics registry with the Prometheus text exposition: counters, gauges and histograms with
// labels, the process's own figures, and the interceptors and HTTP layer that record the gRPC servers'
// and gateways' traffic. Every type here is safe for concurrent use.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/core/thread_annotations.h"
#include "internal/grpc/call.h"
#include "ostreld/service/builder/http.h"

namespace ostrel::builder {

// One metric family: a name, help text, label names and one series per label-value combination. A
// family keeps at most kMaxSeries series; later combinations are counted under the label values
// "other", so that values taken from requests cannot grow it without bound.
class Family {
 public:
  enum class Type { kCounter, kGauge, kHistogram };
  static constexpr size_t kMaxSeries = 2000;

  Family(std::string name, std::string help, Type type, std::vector<std::string> labels, std::vector<double> buckets);

  // One label-value combination. Lives as long as its family, so a caller that records the same
  // values again and again may keep it.
  struct Series {
    std::atomic<double> value{0};
    std::atomic<double> sum{0};
    std::atomic<uint64_t> count{0};
    std::unique_ptr<std::atomic<uint64_t>[]> buckets;
  };

  void Add(const std::vector<std::string>& values, double delta);  // counters and gauges
  void Observe(const std::vector<std::string>& values, double v);  // histograms
  Series& Get(const std::vector<std::string>& values);
  static void Add(Series& s, double delta) { s.value.fetch_add(delta); }
  void Observe(Series& s, double v);
  void AppendText(std::string& out) const;
  double ValueForTesting(const std::vector<std::string>& values) const;

 private:
  const std::string name_;
  const std::string help_;
  const Type type_;
  const std::vector<std::string> labels_;
  const std::vector<double> buckets_;
  mutable std::shared_mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<Series>> series_ GUARDED_BY(mu_);
};

class Registry {
 public:
  // Returns the family of that name, creating it on first use.
  Family& Counter(const std::string& name, const std::string& help, std::vector<std::string> labels);
  Family& Gauge(const std::string& name, const std::string& help, std::vector<std::string> labels);
  Family& Histogram(const std::string& name, const std::string& help, std::vector<std::string> labels,
                    std::vector<double> buckets);
  // A collector appends its own exposition text at every gathering (the process figures).
  void AddCollector(std::function<void(std::string&)> collector);
  std::string Gather() const;

 private:
  Family& Get(const std::string& name, const std::string& help, Family::Type type, std::vector<std::string> labels,
              std::vector<double> buckets);
  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<Family>> families_ GUARDED_BY(mu_);
  std::vector<std::function<void(std::string&)>> collectors_ GUARDED_BY(mu_);
};

// The process-wide registry shared by every server. Never destroyed.
Registry& ProcessRegistry();

std::vector<double> DefaultBuckets();  // 5 ms … 10 s

// Registers the process figures (CPU time, memory, open files, start time) and the build information.
void RegisterProcessCollectors(Registry& r);

// The interceptors that count started and handled calls and time them ("grpc_server_*").
rpc::ServerOptions GRPCMetricsOptions(Registry& r);

// The HTTP metrics layer of the gateways: "http_request_duration_seconds", "http_response_size_bytes"
// and "http_requests_inflight", labelled by the request path.
HttpHandler InstrumentHandler(Registry& r, HttpHandler next);

// "/metrics": the registry's exposition text.
HttpHandler MetricsHandler(Registry& r);

}  // namespace ostrel::builder
