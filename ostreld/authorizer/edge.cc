/*
 * Keeps the local directory in step with a remote one, as a plug-in that the policy runtime
 * starts, stops and reconfigures. Strictly parsed settings feed two threads: a scheduler that runs
 * one synchronisation task at a time, by timer or on request, and a watchdog that withdraws the
 * serving status once the last success is too old. The threads share their flags, counters and one
 * condition variable under mu_, while lifecycle_mu_ keeps Start, Stop and Reconfigure apart.
 * Stopping sets the stop flag, cancels the running task and joins both threads before a new start
 * is possible.
 */
#include "ostreld/authorizer/edge.h"

#include <grpcpp/grpcpp.h>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>

#include "client/client.h"
#include "internal/core/format.h"
#include "internal/eds/directory.h"
#include "internal/eds/sync.h"
#include "internal/eds/watermark.h"
#include "internal/metrics/metrics.h"
#include "ostreld/app/app.h"
#include "ostreld/service/builder/metrics.h"
#include "ostreld/authorizer/decisionlog.h"
#include "pexo/util/json.h"
#include "pexo/util/unmarshal.h"

namespace ostrel::authorizer {

namespace util = pexo::util;
namespace plugins = pexo::plugins;
namespace datasync = eds::datasync;

// Joins the names of the set bits in a fixed order, so kSyncDiff | kSyncManifest prints as
// MANIFEST|DIFF. A mode without a known bit prints as UNKNOWN.
std::string PrintMode(SyncMode m) {
  std::string out;
  auto add = [&](SyncMode bit, const char* name) {
    if ((m & bit) == 0) return;
    if (!out.empty()) out += '|';
    out += name;
  };
  add(kSyncManifest, "MANIFEST");
  add(kSyncFull, "FULL");
  add(kSyncDiff, "DIFF");
  add(kSyncWatermark, "WATERMARK");
  return out.empty() ? "UNKNOWN" : out;
}

namespace {

Error ConfigError(const Error& cause) { return Wrap(cause, "error parsing edge directory config"); }

// Like TextOf and IntOf, reads an explicit null as the type's zero value and refuses other kinds
// without converting them, so the string "true" is an error.
Result<bool> BoolOf(const std::string& key, const util::Native& v) {
  if (v.kind() == util::Native::Kind::kNull) return false;
  if (v.kind() != util::Native::Kind::kBool)
    return Unexpected(Errorf("%s: expected a boolean, got %s", key, v.String()));
  return v.bool_value();
}

Result<std::string> TextOf(const std::string& key, const util::Native& v) {
  if (v.kind() == util::Native::Kind::kNull) return std::string();
  if (v.kind() != util::Native::Kind::kString)
    return Unexpected(Errorf("%s: expected a string, got %s", key, v.String()));
  return v.text();
}

// Accepts the several forms in which the decoder may hold a number. Null counts as 0, so an
// enabled plug-in with "sync_interval": null is refused later by the minimum of 1.
Result<int64_t> IntOf(const std::string& key, const util::Native& v) {
  switch (v.kind()) {
    case util::Native::Kind::kNull:
      return int64_t{0};
    case util::Native::Kind::kInt:
      return v.int_value();
    case util::Native::Kind::kUint:
      return static_cast<int64_t>(v.uint_value());
    case util::Native::Kind::kNumber: {
      char* end = nullptr;
      errno = 0;
      long long n = std::strtoll(v.text().c_str(), &end, 10);
      // The whole text has to be consumed and in range: "30" gives 30, while "1.5" stops at the
      // point and is refused, as is a value too large for 64 bits.
      if (errno == 0 && end != nullptr && *end == '\0') return static_cast<int64_t>(n);
      break;
    }
    default:
      break;
  }
  return Unexpected(Errorf("%s: expected an integer, got %s", key, v.String()));
}

}  // namespace

// Builds the settings key by key on top of the defaults of EdgeConfig, so a key that is absent
// keeps its default. The limits are checked after the loop because they depend on enabled, which
// may come after the values it governs.
Result<EdgeConfig> ParseEdgeConfig(std::string_view raw) {
  util::Native n;
  if (auto st = util::Unmarshal(raw, &n); !st) return Unexpected(ConfigError(st.error()));
  EdgeConfig c;
  // A configuration of null is valid and means all defaults.
  if (n.kind() == util::Native::Kind::kNull) return c;
  const util::NativeMap* m = n.map();
  if (m == nullptr) return Unexpected(ConfigError(Error("expected an object")));
  for (const auto& e : *m) {
    const std::string key(e.key);
    const util::Native& v = e.value;
    if (key == "enabled") {
      OSTREL_ASSIGN_OR_RETURN(c.Enabled, BoolOf(key, v));
    } else if (key == "addr") {
      OSTREL_ASSIGN_OR_RETURN(c.Addr, TextOf(key, v));
    } else if (key == "apikey") {
      OSTREL_ASSIGN_OR_RETURN(c.APIKey, TextOf(key, v));
    } else if (key == "timeout") {
      OSTREL_ASSIGN_OR_RETURN(c.Timeout, IntOf(key, v));
    } else if (key == "sync_interval") {
      OSTREL_ASSIGN_OR_RETURN(c.SyncInterval, IntOf(key, v));
    } else if (key == "insecure") {
      OSTREL_ASSIGN_OR_RETURN(c.Insecure, BoolOf(key, v));
    } else if (key == "page_size") {
      OSTREL_ASSIGN_OR_RETURN(c.PageSize, IntOf(key, v));
    } else if (key == "client_cert_path") {
      OSTREL_ASSIGN_OR_RETURN(c.ClientCertPath, TextOf(key, v));
    } else if (key == "client_key_path") {
      OSTREL_ASSIGN_OR_RETURN(c.ClientKeyPath, TextOf(key, v));
    } else if (key == "ca_cert_path") {
      OSTREL_ASSIGN_OR_RETURN(c.CACertPath, TextOf(key, v));
    } else if (key == "no_tls") {
      OSTREL_ASSIGN_OR_RETURN(c.NoTLS, BoolOf(key, v));
    } else if (key == "no_proxy") {
      OSTREL_ASSIGN_OR_RETURN(c.NoProxy, BoolOf(key, v));
    } else if (key == "max_failed_runs") {
      OSTREL_ASSIGN_OR_RETURN(c.MaxFailedRuns, IntOf(key, v));
    } else if (key == "max_sync_age") {
      OSTREL_ASSIGN_OR_RETURN(c.MaxSyncAge, IntOf(key, v));
    } else if (key == "headers") {
      // A null here leaves the headers as they are, whereas another non-object value is an error.
      if (v.kind() == util::Native::Kind::kNull) continue;
      if (v.map() == nullptr) return Unexpected(Errorf("headers: expected an object, got %s", v.String()));
      for (const auto& h : *v.map()) {
        OSTREL_ASSIGN_OR_RETURN(std::string hv, TextOf("headers." + std::string(h.key), h.value));
        c.Headers[std::string(h.key)] = hv;
      }
    } else {
      // A misspelt key stops the configuration from loading instead of silently leaving a default
      // in force.
      return Unexpected(ConfigError(Errorf("json: unknown field %q", key)));
    }
  }
  // A period of zero or less would make the scheduler spin; it is refused while the plug-in is on.
  if (c.Enabled && c.SyncInterval < 1)
    return Unexpected(Errorf("sync_interval must be at least 1, got %d", c.SyncInterval));
  if (c.Enabled && c.MaxFailedRuns < 1)
    return Unexpected(Errorf("max_failed_runs must be at least 1, got %d", c.MaxFailedRuns));
  // Checked even while the plug-in is off. Zero is allowed and makes the plug-in derive the age
  // from its interval.
  if (c.MaxSyncAge < 0) return Unexpected(Errorf("max_sync_age must not be negative, got %d", c.MaxSyncAge));
  // The timeout is configured in seconds; the typed copy is what DefaultTask waits with.
  c.ConnectionTimeout = std::chrono::seconds(c.Timeout);
  return c;
}

// Translates a requested mode into the synchronisations to run, in order. Merged requests can set
// several bits: watermark with diff gives two runs, the watermark one first.
std::vector<int32_t> SyncRuns(SyncMode mode) {
  std::vector<int32_t> runs;
  // No bits at all means a full synchronisation with the manifest.
  if (mode == 0) return {datasync::kManifest | datasync::kFull};
  if ((mode & kSyncWatermark) != 0) runs.push_back(datasync::kManifest | datasync::kWatermark);
  // Diff is preferred over full when both are asked for, so at most one of the two runs. The
  // manifest is part of each run, and gets a run of its own only when none of the others was
  // requested.
  if ((mode & kSyncDiff) != 0) {
    runs.push_back(datasync::kManifest | datasync::kDiff);
  } else if ((mode & kSyncFull) != 0) {
    runs.push_back(datasync::kManifest | datasync::kFull);
  } else if ((mode & kSyncManifest) != 0 && (mode & kSyncWatermark) == 0) {
    runs.push_back(datasync::kManifest);
  }
  return runs;
}

namespace {

// Why nothing accepts TCP connections at a "host:port" address, or nothing when something does; tried
// for at most a second.
std::optional<std::string> TCPProbe(std::string addr) {
  // A target with a scheme ("dns:///host:port") names its host and port last.
  if (const size_t scheme = addr.find("://"); scheme != std::string::npos) addr = addr.substr(addr.rfind('/') + 1);
  // The last colon is the separator, so the colons within a bracketed IPv6 address stay with the
  // host.
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return std::string("the address names no port");
  std::string host = addr.substr(0, colon);
  const std::string port = addr.substr(colon + 1);
  // getaddrinfo takes an IPv6 address without its brackets.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || res == nullptr) {
    return std::string("its host name does not resolve");
  }
  // Starts from the pessimistic answer; only a connection that is proved to be established clears
  // it.
  std::optional<std::string> refused = std::string("nothing accepts connections there");
  const int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    if (::connect(fd, res->ai_addr, res->ai_addrlen) == 0) {
      refused.reset();
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof(err);
      // A socket also becomes writable when its connection attempt fails, so SO_ERROR has to be
      // read to tell the outcomes apart. The poll gives up after 1000 milliseconds.
      if (::poll(&p, 1, 1000) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
        refused.reset();
      }
    }
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return refused;
}

// Why no session with the remote directory came up, as far as can be told from here: nothing listening,
// or a listener that speaks otherwise than the plug-in (TLS against plain text, an untrusted
// certificate).
std::string ConnectFailure(const EdgeConfig& cfg) {
  // Probing the port first separates a remote that cannot be reached from one that accepts
  // connections but speaks a different protocol. The two need different remedies, and the gRPC
  // failure alone does not tell which one applies.
  if (auto why = TCPProbe(cfg.Addr)) return Format("failed to connect to remote directory %s: %s", cfg.Addr, *why);
  if (cfg.NoTLS) {
    return Format(
        "failed to connect to remote directory %s: it accepts connections but no plain-text gRPC session came up; "
        "a remote directory that serves TLS does this (no_tls is set: unset it and give ca_cert_path)",
        cfg.Addr);
  }
  return Format(
      "failed to connect to remote directory %s: it accepts connections but no TLS session came up; a remote "
      "directory that serves plain text (set no_tls) or whose certificate is not trusted (ca_cert_path) does this",
      cfg.Addr);
}

// A failed synchronisation named by its remote directory, with the likely cause where the status
// code tells it.
Error DescribeFailure(const EdgeConfig& cfg, const Error& err) {
  switch (eds::bdb::GRPCCodeOf(err)) {
    case 16:  // UNAUTHENTICATED
      return Errorf("authentication failed at remote directory %s (check the plug-in's apikey): %s", cfg.Addr,
                    err.message());
    case 7:  // PERMISSION_DENIED
      return Errorf("remote directory %s refused the plug-in's credentials: %s", cfg.Addr, err.message());
    // Unavailable covers several causes, so the port is probed again here, which can hold up the
    // error by the length of the probe.
    case 14:  // UNAVAILABLE
      return Errorf("%s: %s", ConnectFailure(cfg), err.message());
    default:
      return Wrap(err, Format("synchronisation from remote directory %s", cfg.Addr));
  }
}

// Connects to the remote directory and runs the mode's synchronisations against the local directory.
Status DefaultTask(const logger::Logger& log, const Context& ctx, const EdgeConfig& cfg, SyncMode mode) {
  client::Config cc;
  cc.Address = cfg.Addr;
  cc.APIKey = cfg.APIKey;
  cc.ClientCertPath = cfg.ClientCertPath;
  cc.ClientKeyPath = cfg.ClientKeyPath;
  cc.CACertPath = cfg.CACertPath;
  cc.Insecure = cfg.Insecure;
  cc.NoTLS = cfg.NoTLS;
  cc.NoProxy = cfg.NoProxy;
  cc.Headers = cfg.Headers;
  if (cc.Address.empty()) return Unexpected(Error("remote directory address not set"));
  // Only the error matters: bad connection settings are reported here before a channel is created,
  // and the options themselves are discarded.
  OSTREL_ASSIGN_OR_RETURN(auto checked, cc.ToConnectionOptions());
  (void)checked;
  OSTREL_ASSIGN_OR_RETURN(std::shared_ptr<grpc::Channel> conn, cc.Connect());
  // Waits for the session up front, so that a connection problem is reported with its likely
  // cause. A timeout of 0 skips the wait, and the problem then shows up in the first run.
  if (cfg.ConnectionTimeout.count() > 0 &&
      !conn->WaitForConnected(std::chrono::system_clock::now() +
                              std::chrono::duration_cast<std::chrono::system_clock::duration>(cfg.ConnectionTimeout))) {
    return Unexpected(Error(ConnectFailure(cfg)));
  }
  OSTREL_ASSIGN_OR_RETURN(auto dir, eds::directory::Get());
  auto store = dir->Store();
  if (!store) return Unexpected(Error("directory not initialized"));
  // Holds the last failure. A failed run does not keep the next one from starting, but the task as
  // a whole still counts as failed even if a later run succeeds.
  Status result = OkStatus();
  for (int32_t run : SyncRuns(mode)) {
    // Looked at between runs, so a stop during the first of two runs keeps the second from
    // starting.
    if (ctx.Done()) return Unexpected(Error("synchronisation cancelled"));
    datasync::Client c(dir->Logger(), store);
    auto st = c.Sync(ctx, conn, {datasync::WithMode(run)});
    if (!st) {
      const Error described = DescribeFailure(cfg, st.error());
      log.Error().Err(described).Msg("sync-task");
      result = Unexpected(described);
    } else if ((run & datasync::kDirectoryCopy) != 0) {
      // The run committed a whole copy of the remote directory: the local one may be read.
      dir->Replica()->CopyCommitted();
    }
  }
  return result;
}

// The plug-in's figures, in the server's registry.
struct SyncMetrics {
  metrics::Family& last_success;
  metrics::Family& failed;
  metrics::Family& in_row;
};
// The families are registered on first use and never destroyed, which keeps the references valid
// for as long as the threads report to them.
const SyncMetrics& Metrics() {
  static const auto* m = new SyncMetrics{
      builder::ProcessRegistry().Gauge("edge_sync_last_success_timestamp_seconds",
                                       "Unix time of the last successful synchronisation from the remote directory "
                                       "(0: none since the server started).",
                                       {}),
      builder::ProcessRegistry().Counter("edge_sync_failed_runs_total",
                                         "Synchronisation tasks from the remote directory that failed.", {}),
      builder::ProcessRegistry().Gauge("edge_sync_consecutive_failed_runs",
                                       "Synchronisation tasks that failed since the last successful one.", {}),
  };
  return *m;
}

// Makes the local directory follow the plug-in's remote directory: its writes refused, its reads
// waiting for a first complete copy unless a watermark file shows that one was committed.
void FollowRemote(const EdgeConfig& cfg) {
  // Without a local directory there is nothing to guard, so the call returns quietly.
  auto dir = eds::directory::Get();
  if (!dir) return;
  // A recorded update time in the watermark file next to the database shows that an earlier
  // process already committed a copy, so reads need not wait after a restart.
  const bool complete =
      !datasync::GetWatermark(datasync::SyncFilename((*dir)->GetConfig().DBPath)).last_updated.empty();
  (*dir)->Replica()->Follow(cfg.Addr, complete);
}

}  // namespace

// The server configuration and the manager are kept as plain pointers and are not owned, so both
// must outlive the plug-in. The settings sit behind a shared pointer to a constant object, which
// allows them to be swapped while a task still reads the old ones.
EdgePlugin::EdgePlugin(logger::Logger log, EdgeConfig cfg, const config::Config* server_cfg, plugins::Manager* m,
                       TaskFunc task)
    : log_(log.With().Str("component", "edge.plugin").Logger()),
      cfg_(std::make_shared<const EdgeConfig>(std::move(cfg))),
      server_cfg_(server_cfg),
      manager_(m),
      task_(std::move(task)) {
  if (server_cfg_ == nullptr) log_.Error().Msg("no ostrel directory config was provided");
  if (!task_) {
    // Captures a copy of the logger and not the plug-in itself. A task passed in by the caller
    // takes the place of the whole connection and synchronisation work.
    task_ = [l = log_](const Context& ctx, const EdgeConfig& c, SyncMode mode) { return DefaultTask(l, ctx, c, mode); };
  }
}

// Joins the threads while the members they use still exist. A std::thread that is still joinable
// at its destruction would terminate the process.
EdgePlugin::~EdgePlugin() { StopScheduler(); }

// A quarter of the configured minutes, because Scheduler makes every fourth tick a diff and the
// other three watermark runs. A sync_interval of 5 gives a tick every 75 seconds, and the minimum
// of 1 gives 15 seconds.
std::chrono::seconds EdgePlugin::Interval() const {
  const int64_t minutes = std::max<int64_t>(Settings()->SyncInterval, 1);
  return std::chrono::seconds(minutes * 60 / 4);
}

Status EdgePlugin::Start(const Context&) {
  // Held through the whole start, so that a concurrent Stop or Reconfigure cannot see the threads
  // half created.
  ostrel::MutexLock lc(lifecycle_mu_);
  auto cfg = Settings();
  log_.Info()
      .Str("id", manager_->ID)
      .Bool("enabled", cfg->Enabled)
      .Int("interval", cfg->SyncInterval)
      .Msg("EdgePlugin.Start");
  manager_->UpdatePluginStatus(std::string(kEdgePluginName),
                               std::make_shared<plugins::Status>(plugins::Status{std::string(plugins::kStateOK), ""}));
  StartScheduler();
  return OkStatus();
}

void EdgePlugin::Stop(const Context&) {
  ostrel::MutexLock lc(lifecycle_mu_);
  auto cfg = Settings();
  log_.Info()
      .Str("id", manager_->ID)
      .Bool("enabled", cfg->Enabled)
      .Int("interval", cfg->SyncInterval)
      .Msg("EdgePlugin.Stop");
  StopScheduler();
  manager_->UpdatePluginStatus(std::string(kEdgePluginName), std::make_shared<plugins::Status>(plugins::Status{
                                                                 std::string(plugins::kStateNotReady), ""}));
}

void EdgePlugin::Reconfigure(const Context&, const std::any& config) {
  ostrel::MutexLock lc(lifecycle_mu_);
  // The value must hold exactly the EdgeConfig type that the factory's Validate produces. Anything
  // else is logged and the current settings stay in force.
  const auto* next = std::any_cast<EdgeConfig>(&config);
  if (next == nullptr) {
    log_.Error().Str("config", "failed type assertion").Msg("EdgePlugin.Reconfigure");
    return;
  }
  auto cur = Settings();
  log_.Trace().Str("id", manager_->ID).Msg("EdgePlugin.Reconfigure");
  // Published before the threads are started or stopped, so that they see the new settings. A task
  // already running keeps the snapshot it took.
  std::atomic_store(&cfg_, std::make_shared<const EdgeConfig>(*next));
  if (cur->Enabled != next->Enabled) {
    log_.Info()
        .Str("id", manager_->ID)
        .Bool("old", cur->Enabled)
        .Bool("new", next->Enabled)
        .Msg("sync enabled changed");
    if (next->Enabled) {
      StartScheduler();
    } else {
      // The threads are joined first, so no task that is just finishing can set the status back to
      // serving or write to the local directory after it is released below.
      StopScheduler();
      {
        ostrel::MutexLock lock(mu_);
        SetServing(false, "the directory-sync plug-in was disabled");
      }
      if (auto dir = eds::directory::Get()) (*dir)->Replica()->Unfollow();
    }
  } else if (next->Enabled && next->Addr != cur->Addr) {
    // The scheduler keeps running and uses the new address from its next task on. The local
    // directory is told at once whom it follows now.
    FollowRemote(*next);
  }
}

// Queues a run and returns without waiting for it. Requests that arrive before the scheduler takes
// them are merged bit by bit into one, and a request is dropped while the scheduler is stopped or
// stopping.
void EdgePlugin::SyncNow(SyncMode mode) {
  ostrel::MutexLock lock(mu_);
  if (!sched_running_ || stop_) return;
  requested_ |= mode;
  request_ = true;
  // Scheduler and watchdog wait on the same condition variable, so waking just one thread could
  // pick the wrong one.
  cv_.notify_all();
}

// Does nothing when the threads already run, so a start after a start is harmless. The flags are
// reset before the threads exist, which drops a request left over from an earlier run.
void EdgePlugin::StartScheduler() {
  {
    ostrel::MutexLock lock(mu_);
    if (sched_running_) return;
    sched_running_ = true;
    stop_ = false;
    requested_ = 0;
    request_ = false;
  }
  // Done before the threads start, so the local directory already refuses writes and holds back
  // reads when the first task begins.
  FollowRemote(*Settings());
  app::DeclareServiceStatus(log_, "sync", builder::ServingStatus::kNotServing);
  // Adding zero makes the series appear before the first task. For the last success it also keeps
  // an earlier timestamp when the scheduler is restarted, which setting it to 0 would erase.
  Metrics().failed.Add({}, 0);
  Metrics().in_row.Set({}, 0);
  Metrics().last_success.Add({}, 0);
  scheduler_ = std::thread([this] { Scheduler(); });
  watchdog_ = std::thread([this] { Watchdog(); });
}

// Returns only when both threads have ended, so it must not be called from either of them.
void EdgePlugin::StopScheduler() {
  {
    ostrel::MutexLock lock(mu_);
    if (!sched_running_) return;
    stop_ = true;
    // Cancelled under mu_, the same lock under which RunTask sets and clears the function, so a
    // finished task's function is not called.
    if (cancel_task_) cancel_task_();
    cv_.notify_all();
  }
  // Joined without holding mu_, because both threads need that lock to wake up, see the stop flag
  // and leave.
  if (scheduler_.joinable()) scheduler_.join();
  if (watchdog_.joinable()) watchdog_.join();
  // Cleared only after the joins. Until then StartScheduler would return early instead of
  // assigning to threads that are still running.
  ostrel::MutexLock lock(mu_);
  sched_running_ = false;
}

bool EdgePlugin::Serving() const {
  ostrel::MutexLock lock(mu_);
  return serving_;
}

// The caller must hold mu_. Only a change is logged and published, so repeated failures do not
// report the same state again.
void EdgePlugin::SetServing(bool serving, const std::string& why) {
  if (serving_ == serving) return;
  serving_ = serving;
  if (!serving) log_.Warn().Str("service", "sync").Str("reason", why).Msg("synchronisation not serving");
  app::SetServiceStatus(log_, "sync", serving ? builder::ServingStatus::kServing : builder::ServingStatus::kNotServing);
}

// How old the last success may be. Without a configured value it is four ticks plus the length of
// the last successful task: a sync_interval of 5 and a task of 20 seconds allow 4 * 75 + 20 = 320
// seconds.
EdgePlugin::Clock::duration EdgePlugin::MaxSyncAge() const {
  const int64_t age = Settings()->MaxSyncAge;
  if (age > 0) return std::chrono::seconds(age);
  return 4 * Clock::duration(Interval()) + last_task_;
}

// Covers the case that RunTask cannot report, where a task hangs or none finishes. It only ever
// withdraws the serving status; a successful task restores it.
void EdgePlugin::Watchdog() {
  ostrel::UniqueLock lock(mu_);
  while (!stop_) {
    // Taken under the lock, so a task that ends between here and the wait changes the count and
    // the wait returns at once.
    const uint64_t seen = tasks_;
    auto changed = [&]() REQUIRES(mu_) { return stop_ || tasks_ != seen; };
    // With nothing to withdraw there is no deadline either, so the thread sleeps until a task ends
    // or the plug-in stops.
    if (!serving_ || !last_success_) {
      cv_.wait(lock, changed);
      continue;
    }
    // Worked out anew after each task, since a success moves the starting point and can change the
    // allowed age.
    const Clock::time_point deadline = *last_success_ + MaxSyncAge();
    if (Clock::now() >= deadline) {
      SetServing(false,
                 Format("no synchronisation from remote directory %s succeeded for %ds", Settings()->Addr,
                        static_cast<int64_t>(
                            std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - *last_success_).count())));
      // The status is now off, so the next pass goes into the wait without a deadline instead of
      // spinning on the expired one.
      continue;
    }
    cv_.wait_until(lock, deadline, changed);
  }
}

void EdgePlugin::Scheduler() {
  using Clock = std::chrono::steady_clock;
  // The first task comes one second after the start and does not wait for a whole interval.
  Clock::time_point next = Clock::now() + std::chrono::seconds(1);
  // Starting at 4 makes the first tick a diff. The ticks then go diff, watermark, watermark,
  // watermark, and diff again.
  int counter = 4;
  SyncMode mode = 0;
  SyncMode pending = 0;
  ostrel::UniqueLock lock(mu_);
  for (;;) {
    cv_.wait_until(lock, next, [&]() REQUIRES(mu_) { return stop_ || request_; });
    if (stop_) {
      log_.Debug().Msg("scheduler done");
      return;
    }
    // A request goes before a tick that is due at the same time. It does not advance the counter,
    // so the rhythm of diff and watermark ticks stays as it was.
    if (request_) {
      pending |= requested_;
      requested_ = 0;
      request_ = false;
      log_.Debug().Str("mode", PrintMode(pending)).Msg("on-demand handler");
    } else if (Clock::now() >= next) {
      mode = counter % 4 == 0 ? kSyncDiff : kSyncWatermark;
      counter = counter % 4 == 0 ? 1 : counter + 1;
      log_.Debug().Str("mode", PrintMode(mode)).Msg("interval handler");
    } else {
      continue;  // woken early
    }
    SyncMode run = pending != 0 ? pending : mode;
    pending = 0;
    // Runs on this thread: one task at a time, and requests that arrive meanwhile are merged.
    lock.unlock();
    RunTask(run);
    lock.lock();
    if (stop_) return;
    // The next tick is not rescheduled in this case; the request is served first and the time is
    // set after its task.
    if (request_) {
      log_.Warn().Str("mode", PrintMode(requested_)).Msg("trigger queued on-demand mode");
      continue;  // taken at once by the next wait
    }
    // Counted from the end of the task, so a task longer than the interval does not cause a
    // backlog of ticks, and an on-demand run also pushes back the next tick.
    const auto period = Interval();
    next = Clock::now() + period;
    log_.Info().Str("interval", Format("%ds", static_cast<int64_t>(period.count()))).Msg("scheduler");
  }
}

// Runs one task with its own cancellable context and books the outcome. It is called without mu_,
// because the task may take long and SyncNow and the watchdog need the lock meanwhile.
void EdgePlugin::RunTask(SyncMode mode) {
  log_.Debug().Str("mode", PrintMode(mode)).Msg("start task");
  log_.Info().Str("status", "started").Msg("sync-task");
  auto [ctx, cancel] = WithCancel(Context::Background());
  {
    ostrel::MutexLock lock(mu_);
    // Checked in the same locked section that publishes the cancel function. A stop either comes
    // first and is seen here, or comes later and finds the function to call.
    if (stop_) return;
    cancel_task_ = cancel;
  }
  auto cfg = Settings();
  const auto started = Clock::now();
  Status st = OkStatus();
  // An exception that left the thread's function would terminate the process, so it is turned into
  // a failed task.
  try {
    st = task_(ctx, *cfg, mode);
  } catch (const std::exception& e) {
    log_.Error().Str("recover", e.what()).Msg("sync-task");
    st = Unexpected(Error(e.what()));
  }
  cancel();
  {
    ostrel::MutexLock lock(mu_);
    cancel_task_ = nullptr;
    // Counts failed and successful tasks alike, since this is the change the watchdog waits for.
    ++tasks_;
    if (!st) {
      log_.Error().Err(st.error()).Msg("sync-task");
      ++failed_in_row_;
      Metrics().failed.Add({}, 1);
      Metrics().in_row.Set({}, static_cast<double>(failed_in_row_));
      // One success sets the count back to 0, so only an unbroken row of failures gets here. With
      // max_failed_runs at 3, two failures leave the status alone and the third withdraws it.
      if (failed_in_row_ >= cfg->MaxFailedRuns) {
        SetServing(false, Format("%d synchronisation tasks in a row failed, the last with: %s", failed_in_row_,
                                 st.error().message()));
      }
    } else {
      failed_in_row_ = 0;
      last_success_ = Clock::now();
      last_task_ = *last_success_ - started;
      Metrics().in_row.Set({}, 0);
      Metrics().last_success.Set(
          {}, std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
      // Reads the current settings and not the snapshot from the start of the task, because the
      // plug-in may have been disabled while the task ran.
      if (Settings()->Enabled) SetServing(true, "");
    }
  }
  cv_.notify_all();
  log_.Info().Str("status", "finished").Msg("sync-task");
  log_.Debug().Str("mode", PrintMode(mode)).Msg("finished task");
}

namespace {

// Validate and New form a pair: the first turns the raw text into an EdgeConfig inside a std::any,
// and the second takes it out again. Changing the type in one place breaks the cast in the other
// and in EdgePlugin::Reconfigure.
class EdgeFactory final : public plugins::Factory {
 public:
  EdgeFactory(const config::Config* cfg, logger::Logger log) : cfg_(cfg), log_(std::move(log)) {}
  plugins::PluginPtr New(plugins::Manager& m, const std::any& config) override {
    const auto* c = std::any_cast<EdgeConfig>(&config);
    // A value of another type falls back to the default settings instead of failing.
    EdgeConfig cfg = c != nullptr ? *c : EdgeConfig{};
    if (!cfg.Enabled) return std::make_shared<Noop>(&m, std::string(kEdgePluginName));
    return std::make_shared<EdgePlugin>(log_, std::move(cfg), cfg_, &m);
  }
  Result<std::any> Validate(plugins::Manager&, std::string_view raw) override {
    OSTREL_ASSIGN_OR_RETURN(EdgeConfig c, ParseEdgeConfig(raw));
    return std::any(std::move(c));
  }

 private:
  const config::Config* cfg_;
  logger::Logger log_;
};

}  // namespace

plugins::FactoryPtr NewEdgePluginFactory(const Context&, const config::Config* server_cfg, logger::Logger log) {
  return std::make_shared<EdgeFactory>(server_cfg, std::move(log));
}

}  // namespace ostrel::authorizer
