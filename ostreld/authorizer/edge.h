#pragma once
// The directory-sync plug-in "brevane_edge": keeps the local directory in step with a remote one. While
// enabled a scheduler runs one synchronisation task at a time: the first 1 s after start, then one per
// quarter of sync_interval (minutes) counted from the end of each task, DIFF on the first run and every
// fourth after it and WATERMARK in between, and on demand (SyncNow) with the modes asked for. Each task
// opens its own connection to the remote directory from the plug-in's settings.
//
// While it runs, the local directory follows the remote one (internal/eds/replica.h): its writes are
// refused, naming the remote directory, and its reads wait for a first complete copy.
//
// Health: the status "sync" (listed only where the plug-in runs) turns SERVING at a successful
// synchronisation, and NOT_SERVING after max_failed_runs failed tasks in a row or when no task has
// succeeded for max_sync_age seconds (by default four periods plus the duration of the last successful
// task), and when the plug-in is disabled. The metrics "edge_sync_last_success_timestamp_seconds",
// "edge_sync_failed_runs_total" and "edge_sync_consecutive_failed_runs" show how far behind it is.
//
// Stop ends the scheduler and cancels and waits for a running task, so no synchronisation writes into
// the local store once the plug-in has stopped.

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <thread>

#include "internal/core/context.h"
#include "internal/core/mutex.h"
#include "internal/core/result.h"
#include "logger/logger.h"
#include "pexo/plugins/plugins.h"
#include "pkg/config/config.h"

namespace ostrel::authorizer {

inline constexpr std::string_view kEdgePluginName = "brevane_edge";

// Mode bits of a synchronisation run.
using SyncMode = uint32_t;
inline constexpr SyncMode kSyncFull = 1;
inline constexpr SyncMode kSyncDiff = 2;
inline constexpr SyncMode kSyncWatermark = 4;
inline constexpr SyncMode kSyncManifest = 8;
// "MANIFEST|FULL|DIFF|WATERMARK" for the set bits, "UNKNOWN" for none.
std::string PrintMode(SyncMode m);

struct EdgeConfig {
  bool Enabled = false;
  std::string Addr;
  std::string APIKey;
  int64_t Timeout = 0;       // seconds
  int64_t SyncInterval = 0;  // minutes
  bool Insecure = false;
  std::chrono::nanoseconds ConnectionTimeout{0};
  int64_t PageSize = 0;  // accepted, not used
  std::string ClientCertPath;
  std::string ClientKeyPath;
  std::string CACertPath;
  bool NoTLS = false;
  bool NoProxy = false;
  std::map<std::string, std::string> Headers;
  // Failed tasks in a row after which "sync" reports NOT_SERVING.
  int64_t MaxFailedRuns = 3;
  // Seconds without a successful task after which "sync" reports NOT_SERVING; 0: four periods plus
  // the duration of the last successful task.
  int64_t MaxSyncAge = 0;
};

// Decodes the plug-in's settings strictly: an unknown key, or a value of the wrong kind, is an error.
// An enabled plug-in needs a sync_interval and a max_failed_runs of at least 1; max_sync_age may not
// be negative.
[[nodiscard]] Result<EdgeConfig> ParseEdgeConfig(std::string_view raw);

// The synchronisations one task runs for a mode, as sets of directory synchronisation modes.
std::vector<int32_t> SyncRuns(SyncMode mode);

class EdgePlugin final : public pexo::plugins::Plugin {
 public:
  // Runs one task's synchronisations; the default connects to the remote directory and synchronises
  // the local one. Tests replace it.
  using TaskFunc = std::function<Status(const Context& ctx, const EdgeConfig& cfg, SyncMode mode)>;

  EdgePlugin(logger::Logger log, EdgeConfig cfg, const config::Config* server_cfg, pexo::plugins::Manager* m,
             TaskFunc task = nullptr);
  ~EdgePlugin() override;

  void Reconfigure(const Context& ctx, const std::any& config) override;
  [[nodiscard]] Status Start(const Context& ctx) override;
  void Stop(const Context& ctx) override;

  // Asks for a synchronisation with the given modes; merged with other requests that wait for a running
  // task. Without a running scheduler the request is dropped.
  void SyncNow(SyncMode mode);

  // The period between periodic runs: sync_interval × 15 s.
  std::chrono::seconds Interval() const;

  // Whether the plug-in reports "sync" as SERVING.
  bool Serving() const;

 private:
  using Clock = std::chrono::steady_clock;
  void StartScheduler() REQUIRES(lifecycle_mu_);
  void StopScheduler() REQUIRES(lifecycle_mu_);
  void Scheduler();
  // Turns "sync" NOT_SERVING when no task has succeeded for too long, also while a task hangs.
  void Watchdog();
  void RunTask(SyncMode mode);
  void SetServing(bool serving, const std::string& why) REQUIRES(mu_);
  Clock::duration MaxSyncAge() const REQUIRES(mu_);
  std::shared_ptr<const EdgeConfig> Settings() const { return std::atomic_load(&cfg_); }

  logger::Logger log_;
  std::shared_ptr<const EdgeConfig> cfg_;
  const config::Config* server_cfg_;
  pexo::plugins::Manager* manager_;
  TaskFunc task_;

  ostrel::Mutex lifecycle_mu_;  // Start, Stop and Reconfigure
  mutable ostrel::Mutex mu_ ACQUIRED_AFTER(lifecycle_mu_);
  ostrel::CondVar cv_;
  bool sched_running_ GUARDED_BY(mu_) = false;
  bool stop_ GUARDED_BY(mu_) = false;
  SyncMode requested_ GUARDED_BY(mu_) = 0;  // on-demand bits not yet taken
  bool request_ GUARDED_BY(mu_) = false;
  std::function<void()> cancel_task_ GUARDED_BY(mu_);  // cancels the running task
  bool serving_ GUARDED_BY(mu_) = false;
  int64_t failed_in_row_ GUARDED_BY(mu_) = 0;
  std::optional<Clock::time_point> last_success_ GUARDED_BY(mu_);
  Clock::duration last_task_ GUARDED_BY(mu_){0};  // how long the last successful task took
  uint64_t tasks_ GUARDED_BY(mu_) = 0;            // finished tasks, for the watchdog's waits
  std::thread scheduler_ GUARDED_BY(lifecycle_mu_);
  std::thread watchdog_ GUARDED_BY(lifecycle_mu_);
};

// The factory registered as "brevane_edge"; `server_cfg` must outlive the plug-in.
pexo::plugins::FactoryPtr NewEdgePluginFactory(const Context& ctx, const config::Config* server_cfg,
                                               logger::Logger log);

}  // namespace ostrel::authorizer
