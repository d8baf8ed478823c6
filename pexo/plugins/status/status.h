#pragma once
// The status plug-in: keeps the last known status of the bundles, the discovery bundle, the
// decision-log upload and the plug-ins' states, and sends one status report (UpdateRequestV1) to the
// configured outputs: a service (POST "/status/<partition>"), the console logger, a custom plug-in
// that implements Logger, and the Prometheus collectors.
//
// One loop task owns every last-known value and the configuration in force; every other task reaches
// them only through the queues below. Bundle updates never wait (PushFIFO drops the oldest pending
// one); discovery and decision-log updates are handed over in person, so their callers wait while the
// loop is busy sending a report.

#include <any>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/mutex.h"
#include "internal/core/result.h"
#include "pexo/metrics/metrics.h"
#include "pexo/plugins/bundle/config.h"
#include "pexo/plugins/plugins.h"
#include "pexo/plugins/status/collectors.h"
#include "pexo/plugins/status/decision_logs.h"
#include "pexo/plugins/status/channel.h"

namespace pexo::plugins::status {

inline constexpr std::string_view kName = "status";
inline constexpr std::string_view kDroppedCounter = "status_dropped_buffer_limit_exceeded";
// The value of "type" in console status records.
inline constexpr std::string_view kConsoleRecordType = "pexo.dev/status";

struct BundleLoadDurationNanoseconds {
  std::optional<std::vector<double>> Buckets;  // upper bounds in nanoseconds
  friend bool operator==(const BundleLoadDurationNanoseconds&, const BundleLoadDurationNanoseconds&) = default;
};
struct Collectors {
  std::optional<status::BundleLoadDurationNanoseconds> BundleLoadDurationNanoseconds;
  friend bool operator==(const Collectors&, const Collectors&) = default;
};
struct PrometheusConfig {
  std::optional<status::Collectors> Collectors;
  friend bool operator==(const PrometheusConfig&, const PrometheusConfig&) = default;
};

// 1000 ns doubling twenty times.
const std::vector<double>& DefaultBundleLoadDurationBuckets();
// The buckets a configuration asks for (the default ones when it names none).
std::vector<double> BucketsOf(const std::optional<PrometheusConfig>& c);

struct Config {
  std::optional<std::string> Plugin;
  std::string Service;
  std::string PartitionName;
  bool ConsoleLogs = false;
  bool Prometheus = false;
  std::optional<status::PrometheusConfig> PrometheusConfig;
  std::optional<TriggerMode> Trigger;
  friend bool operator==(const Config&, const Config&) = default;
};

class ConfigBuilder {
 public:
  ConfigBuilder& WithBytes(std::string raw) {
    raw_ = std::move(raw);
    return *this;
  }
  ConfigBuilder& WithServices(std::vector<std::string> s) {
    services_ = std::move(s);
    return *this;
  }
  ConfigBuilder& WithPlugins(std::vector<std::string> p) {
    plugins_ = std::move(p);
    return *this;
  }
  ConfigBuilder& WithTriggerMode(std::optional<std::string> m) {
    trigger_ = std::move(m);
    return *this;
  }
  // The `status` section; nothing when it is absent or asks for no output.
  [[nodiscard]] ostrel::Result<std::optional<Config>> Parse() const;

 private:
  std::string raw_;
  std::vector<std::string> services_;
  std::vector<std::string> plugins_;
  std::optional<std::string> trigger_;
};

// One status report.
struct UpdateRequestV1 {
  std::map<std::string, std::string> Labels;
  std::optional<bundle::Status> Bundle;
  std::map<std::string, bundle::Status> Bundles;
  std::optional<bundle::Status> Discovery;
  std::optional<logs::status::Status> DecisionLogs;
  util::NativeMap Metrics;
  StatusMap Plugins;

  // The JSON object, members in the order above, all but "labels" left out when absent or empty.
  [[nodiscard]] ostrel::Result<std::string> MarshalJSON() const;
  bool Equal(const UpdateRequestV1& o) const;
};

// A custom plug-in that receives the status reports.
class Logger : public plugins::Plugin {
 public:
  [[nodiscard]] virtual ostrel::Status Log(const ostrel::Context& ctx, const UpdateRequestV1& report) = 0;
};

class Plugin final : public plugins::Plugin, public logs::status::DecisionLogsStatusReceiver {
 public:
  // Reports NOT_READY for "status"; the manager must outlive the plug-in.
  Plugin(Config c, Manager* m);
  ~Plugin() override;

  // The registry that counts dropped bundle updates and whose view reports carry; set before Start.
  Plugin& WithMetrics(std::shared_ptr<metrics::Metrics> m);

  // Implements plugins::Plugin; Reconfigure takes a Config.
  ostrel::Status Start(const ostrel::Context& ctx) override;
  void Stop(const ostrel::Context& ctx) override;
  void Reconfigure(const ostrel::Context& ctx, const std::any& config) override;

  // The report the loop would send now (pending updates taken first).
  UpdateRequestV1 Snapshot();
  // Sends a report at once and gives its outcome.
  [[nodiscard]] ostrel::Status Trigger(const ostrel::Context& ctx);

  void UpdateBundleStatus(bundle::Status s);
  void BulkUpdateBundleStatus(std::map<std::string, bundle::Status> s);
  void UpdateDiscoveryStatus(bundle::Status s);
  void UpdateDecisionLogsStatus(logs::status::Status s) override;
  void UpdatePluginStatus(StatusMap s);

  const collectors& CollectorsForTesting() const { return collectors_; }

 private:
  struct ReconfigureMsg {
    Config config;
    std::shared_ptr<std::promise<void>> done;
  };
  struct TriggerMsg {
    ostrel::Context ctx;
    std::shared_ptr<void> done;  // the caller's completion record
  };
  using Reply = std::shared_ptr<std::promise<UpdateRequestV1>>;
  using Done = std::shared_ptr<std::promise<void>>;

  // Runs `queued` (given the shared hold of lifeMu_) while the loop runs, else `direct` with lifeMu_
  // held exclusively; a loop started or stopped in between is seen before either runs.
  template <class Queued, class Direct>
  auto viaLoop(Queued&& queued, Direct&& direct);
  void loop(ostrel::Context ctx);
  bool readBundleStatus();
  UpdateRequestV1 snapshot() const;
  [[nodiscard]] ostrel::Status oneShot(const ostrel::Context& ctx);
  [[nodiscard]] ostrel::Status logUpdate(const UpdateRequestV1& report);
  void reconfigure(const Config& c);
  void flush(const ostrel::Context& ctx);
  void updatePrometheusMetrics(const UpdateRequestV1& report);

  Manager* const manager_;
  Config config_;  // owned by the loop after Start
  std::shared_ptr<Signal> signal_ = std::make_shared<Signal>();
  Chan<bundle::Status> bundleCh_{1, signal_};
  std::optional<bundle::Status> lastBundleStatus_;
  Chan<std::map<std::string, bundle::Status>> bulkBundleCh_{1, signal_};
  std::optional<std::map<std::string, bundle::Status>> lastBundleStatuses_;
  Chan<bundle::Status> discoCh_{0, signal_};
  std::optional<bundle::Status> lastDiscoStatus_;
  Chan<StatusMap> pluginStatusCh_{1, signal_};
  Chan<logs::status::Status> decisionLogsCh_{0, signal_};
  std::optional<logs::status::Status> lastDecisionLogsStatus_;
  std::optional<StatusMap> lastPluginStatuses_;
  Chan<Reply> queryCh_{0, signal_};
  Chan<Done> stop_{0, signal_};
  Chan<ReconfigureMsg> reconfig_{0, signal_};
  std::shared_ptr<metrics::Metrics> metrics_;
  logging::LoggerPtr logger_;
  Chan<TriggerMsg> trigger_{0, signal_};
  status::collectors collectors_;

  // While the loop runs, requests hold lifeMu_ shared and go through the queues; Start and the
  // stopping task hold it exclusively, and so does a request made while no loop runs, which then works
  // on the last-known values itself.
  enum class State { kCreated, kRunning, kStopped };
  ostrel::SharedMutex lifeMu_;
  State state_ GUARDED_BY(lifeMu_) = State::kCreated;
  std::thread loopTask_ GUARDED_BY(lifeMu_);
  // The manager's status loop reaches the plug-in through this gate, which the destructor closes. A
  // listener call holds the gate's mutex while it takes lifeMu_.
  struct ListenerGate {
    ostrel::Mutex mu;
    Plugin* plugin GUARDED_BY(mu) = nullptr;
  };
  std::shared_ptr<ListenerGate> gate_ = std::make_shared<ListenerGate>();
  ostrel::Mutex tasksMu_;
  std::vector<std::thread> stopTasks_ GUARDED_BY(tasksMu_);
};

}  // namespace pexo::plugins::status
