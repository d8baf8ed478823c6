#pragma once
// The decision-log plug-in "decision_logs": every logged decision becomes an event, which the drop
// and mask decisions of the loaded policies may discard or redact before any copy of it leaves the
// process; the masked event then goes to the console, to an upload buffer emptied to a remote service
// in gzip chunks with back-off, and to a custom receiver plug-in.

#include <any>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/mutex.h"
#include "internal/core/result.h"
#include "pexo/metrics/metrics.h"
#include "pexo/plugins/logs/buffer.h"
#include "pexo/plugins/logs/config.h"
#include "pexo/plugins/logs/event.h"
#include "pexo/plugins/logs/mask.h"
#include "pexo/plugins/logs/status.h"
#include "pexo/plugins/plugins.h"
#include "pexo/storage/storage.h"

namespace pexo::plugins::logs {

inline constexpr std::string_view kPluginName = "decision_logs";

// The decision record handed to Log after each decision.
struct Info {
  struct BundleInfo {
    std::string Revision;
  };
  storage::Transaction* Txn = nullptr;
  std::string Revision;
  std::map<std::string, BundleInfo> Bundles;
  std::string DecisionID;
  std::string BatchDecisionID;
  std::string TraceID;
  std::string SpanID;
  std::string RemoteAddr;
  std::optional<std::map<std::string, std::vector<std::string>>> HTTPRequestContext;
  std::string Query;
  std::string Path;
  logs::Time Timestamp;
  std::optional<util::Native> Input;
  ast::ValuePtr InputAST;
  std::optional<util::Native> Results;
  util::NativeMap IntermediateResults;
  std::optional<util::Native> MappedResults;
  std::optional<util::Native> NDBuiltinCache;
  std::optional<ostrel::Error> Error;
  std::shared_ptr<metrics::Metrics> Metrics;
  uint64_t RequestID = 0;
  std::vector<util::NativeMap> EvaluatedRuleLabels;
  util::NativeMap Custom;
};

// A custom receiver of decision events (the `plugin` setting): a plug-in that takes each filtered and
// masked event.
class Logger : public plugins::Plugin {
 public:
  [[nodiscard]] virtual ostrel::Status Log(const ostrel::Context& ctx, const EventV1& event) = 0;
};

class Plugin final : public plugins::Plugin, public std::enable_shared_from_this<Plugin> {
 public:
  // The configuration must have been validated (ConfigBuilder::Parse).
  static std::shared_ptr<Plugin> New(const logs::Config& c, Manager* m);
  ~Plugin() override;

  Plugin& WithMetrics(std::shared_ptr<metrics::Metrics> m);

  [[nodiscard]] ostrel::Status Start(const ostrel::Context& ctx) override;
  void Stop(const ostrel::Context& ctx) override;
  // Takes a logs::Config.
  void Reconfigure(const ostrel::Context& ctx, const std::any& config) override;
  // One upload now.
  [[nodiscard]] ostrel::Status Trigger(const ostrel::Context& ctx);
  [[nodiscard]] ostrel::Status Log(const ostrel::Context& ctx, const Info& decision);

  logs::Config Config() const;
  // The buffer kind ("size" or "event") and what it holds (bytes, or queued items).
  std::pair<std::string, int64_t> BufferSize();
  status::Status StatusForTesting() const;

  // How long a stop without a deadline may spend on the final flush.
  static constexpr std::chrono::seconds kDefaultFlushTimeout{5};

 private:
  Plugin(const logs::Config& c, Manager* m);

  std::unique_ptr<buffer> newBuffer(const logs::Config& c) REQUIRES(reconfigMtx_);
  void loop(ostrel::Context ctx);
  void startLoop();
  // Cancels the running loop's uploads and hands it a request; returns once the loop has handled it.
  void sendRequest(std::optional<logs::Config> reconfig);
  void reconfigure(const ostrel::Context& ctx, const logs::Config& c);
  [[nodiscard]] ostrel::Status doOneShot(const ostrel::Context& ctx) REQUIRES_SHARED(reconfigMtx_);
  void setStatus(const std::optional<ostrel::Error>& err);
  void flushOnStop(const ostrel::Context& ctx);

  [[nodiscard]] ostrel::Result<bool> dropEvent(const ostrel::Context& ctx, storage::Transaction* txn,
                                               const ast::ValuePtr& input);
  [[nodiscard]] ostrel::Status maskEvent(const ostrel::Context& ctx, storage::Transaction* txn,
                                         const ast::ValuePtr& input, EventV1& event);
  [[nodiscard]] ostrel::Result<lirra::PreparedEvalQuery> prepareDecision(const ast::TermPtr& ref,
                                                                         storage::Transaction* txn);
  [[nodiscard]] ostrel::Result<logging::LoggerPtr> getStructuredLogger(const std::string& name,
                                                                       plugins::LoggerPlugin& lp);
  void logEvent(const EventV1& e);

  // The current configuration, for the decision path (one shared snapshot instead of a copy per call).
  std::shared_ptr<const logs::Config> snapshot() const;

  Manager* manager_;
  mutable ostrel::SharedMutex reconfigMtx_;
  logs::Config config_ GUARDED_BY(reconfigMtx_);
  std::shared_ptr<const logs::Config> configPtr_ GUARDED_BY(reconfigMtx_);  // a copy of config_
  std::unique_ptr<buffer> b_ GUARDED_BY(reconfigMtx_);
  mutable ostrel::Mutex statusMtx_ ACQUIRED_AFTER(reconfigMtx_);
  status::Status status_ GUARDED_BY(statusMtx_);
  std::shared_ptr<preparedQueryCache> preparedMask_;
  std::shared_ptr<preparedQueryCache> preparedDrop_;
  std::shared_ptr<metrics::Metrics> metrics_ GUARDED_BY(reconfigMtx_);
  logging::LoggerPtr logger_;
  // The rules of the last mask decision value: most decisions give the same rules every time.
  ostrel::Mutex maskRulesMu_;
  std::optional<util::Native> lastMaskValue_ GUARDED_BY(maskRulesMu_);
  std::shared_ptr<const std::vector<maskRule>> lastMaskRules_ GUARDED_BY(maskRulesMu_);
  ostrel::SharedMutex structuredLoggerMtx_;
  logging::LoggerPtr cachedStructuredLogger_ GUARDED_BY(structuredLoggerMtx_);

  // The upload loop and its hand-over.
  ostrel::Mutex loopMu_;
  ostrel::CondVar loopCv_;
  struct Request {
    std::optional<logs::Config> reconfig;
    bool done = false;
  };
  Request* request_ GUARDED_BY(loopMu_) = nullptr;
  std::function<void()> cancelLoop_ GUARDED_BY(loopMu_);
  std::thread loopThread_;
  std::atomic<bool> running_{false};
};

}  // namespace pexo::plugins::logs
