/*
 * Collects the statuses of bundles, discovery, decision logs and plug-ins, and sends them on as
 * one report. Callers put updates into queues; while the plug-in runs, a single loop thread takes
 * them out, keeps the latest value of each kind and builds the report from these. When it is
 * stopped, callers work on the same values directly under an exclusive lifeMu_, and viaLoop
 * chooses between the two ways. A report can go to the console and the Prometheus collectors, and
 * then either to a plug-in or to a remote service. Stop unregisters the listener, ends the loop
 * and then flushes what is still queued.
 */
#include "pexo/plugins/status/status.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <array>

#include "internal/core/format.h"
#include "internal/core/mutex.h"
#include "pexo/ast/json_writer.h"
#include "pexo/plugins/rest/http.h"
#include "pexo/util/json.h"
#include "pexo/util/unmarshal.h"

namespace pexo::plugins::status {

namespace {

using util::Native;
using util::NativeMap;

ostrel::Error FieldError(std::string_view field, std::string_view type) {
  return ostrel::Errorf("json: cannot unmarshal into field %s of type %s", field, type);
}

// Treats an explicit null like a missing member, so "service": null behaves as if service had been
// left out.
const Native* Member(const NativeMap& m, std::string_view key) {
  const Native* v = m.FindField(key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

// Leaves *out untouched when the member is missing, so the default in Config stands.
ostrel::Status Text(const NativeMap& m, std::string_view key, std::string* out) {
  const Native* v = Member(m, key);
  if (v == nullptr) return ostrel::OkStatus();
  if (!v->is_string()) return ostrel::Unexpected(FieldError(key, "string"));
  *out = v->text();
  return ostrel::OkStatus();
}

ostrel::Status Bool(const NativeMap& m, std::string_view key, bool* out) {
  const Native* v = Member(m, key);
  if (v == nullptr) return ostrel::OkStatus();
  if (v->kind() != Native::Kind::kBool) return ostrel::Unexpected(FieldError(key, "bool"));
  *out = v->bool_value();
  return ostrel::OkStatus();
}

// Has three outcomes: a null pointer when the member is missing, an error when it is not an
// object, and otherwise a pointer borrowed from the document, which must stay alive while it is
// used.
ostrel::Result<const NativeMap*> Object(const NativeMap& m, std::string_view key) {
  const Native* v = Member(m, key);
  if (v == nullptr) return static_cast<const NativeMap*>(nullptr);
  if (v->map() == nullptr) return ostrel::Unexpected(FieldError(key, "object"));
  return v->map();
}

// Each level of the result is set only if the text has it. With {"collectors": {}}, Collectors is
// set but holds no histogram settings, which Parse later treats as incomplete.
ostrel::Result<std::optional<PrometheusConfig>> DecodePrometheusConfig(const NativeMap& m) {
  OSTREL_ASSIGN_OR_RETURN(const NativeMap* pc, Object(m, "prometheus_config"));
  if (pc == nullptr) return std::optional<PrometheusConfig>();
  PrometheusConfig out;
  OSTREL_ASSIGN_OR_RETURN(const NativeMap* cs, Object(*pc, "collectors"));
  if (cs != nullptr) {
    out.Collectors.emplace();
    OSTREL_ASSIGN_OR_RETURN(const NativeMap* bl, Object(*cs, "bundle_loading_duration_ns"));
    if (bl != nullptr) {
      out.Collectors->BundleLoadDurationNanoseconds.emplace();
      if (const Native* b = Member(*bl, "buckets")) {
        if (b->list() == nullptr) return ostrel::Unexpected(FieldError("buckets", "list of numbers"));
        std::vector<double> buckets;
        for (const Native& x : *b->list()) {
          if (!x.is_number()) return ostrel::Unexpected(FieldError("buckets", "list of numbers"));
          // std::stod throws when a number does not fit a double, such as 1e999. That becomes a
          // configuration error here instead of an exception that leaves the parser.
          try {
            buckets.push_back(std::stod(x.text()));
          } catch (...) {
            return ostrel::Unexpected(FieldError("buckets", "list of numbers"));
          }
        }
        out.Collectors->BundleLoadDurationNanoseconds->Buckets = std::move(buckets);
      }
    }
  }
  return std::optional<PrometheusConfig>(std::move(out));
}

// Checks only the shape and the member types. Whether the named plug-in, service and trigger are
// acceptable is decided in ConfigBuilder::Parse.
ostrel::Result<Config> DecodeConfig(std::string_view raw) {
  Native doc;
  OSTREL_RETURN_IF_ERROR(util::Unmarshal(raw, &doc));
  Config c;
  if (doc.is_null()) return c;
  if (doc.map() == nullptr) {
    return ostrel::Unexpected(
        ostrel::Errorf("json: cannot unmarshal %s into the status configuration", util::FormatTypeName(doc)));
  }
  const NativeMap& m = *doc.map();
  // Not read through Text, because Plugin is optional: a missing member and an empty name must
  // stay distinguishable.
  if (const Native* p = Member(m, "plugin")) {
    if (!p->is_string()) return ostrel::Unexpected(FieldError("plugin", "string"));
    c.Plugin = p->text();
  }
  OSTREL_RETURN_IF_ERROR(Text(m, "service", &c.Service));
  OSTREL_RETURN_IF_ERROR(Text(m, "partition_name", &c.PartitionName));
  OSTREL_RETURN_IF_ERROR(Bool(m, "console", &c.ConsoleLogs));
  OSTREL_RETURN_IF_ERROR(Bool(m, "prometheus", &c.Prometheus));
  OSTREL_ASSIGN_OR_RETURN(c.PrometheusConfig, DecodePrometheusConfig(m));
  if (const Native* t = Member(m, "trigger")) {
    if (!t->is_string()) return ostrel::Unexpected(FieldError("trigger", "string"));
    c.Trigger = t->text();
  }
  return c;
}

bool Contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The caller passes the same `first` to every call, which puts a comma before each member but the
// first. Members come out in call order. After an error `out` may end in a half-written member, so
// callers give it up.
ostrel::Status AppendMember(std::string& out, bool& first, std::string_view key, const Native& v) {
  if (!first) out += ',';
  first = false;
  ast::JsonWriter(&out).String(key);
  out += ':';
  return util::AppendJSON(out, v);
}

// A null pointer becomes JSON null, so the plug-in's name still shows up in the report.
Native PluginStatusNative(const StatusPtr& s) {
  if (s == nullptr) return Native();
  NativeMap m;
  m.Set("state", Native::String(s->State));
  if (!s->Message.empty()) m.Set("message", Native::String(s->Message));
  return Native::Map(std::move(m));
}

bool OptionalBundleEqual(const std::optional<bundle::Status>& a, const std::optional<bundle::Status>& b) {
  if (!a || !b) return !a && !b;
  return a->Equal(*b);
}

// Present-day values are near 1.7e18, beyond the 2^53 up to which a double holds every integer, so
// they are rounded to steps of 256 ns. A default time gives 0.
double UnixNanos(bundle::Status::Time t) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

// Waits for a result or for a context to end, whichever comes first.
struct Completion {
  ostrel::Mutex mu;
  ostrel::CondVar cv;
  bool finished GUARDED_BY(mu) = false;
  std::optional<ostrel::Error> err GUARDED_BY(mu);

  // Stores the error under the same lock as the flag, so a waiter that sees `finished` also sees
  // the matching error.
  void Finish(std::optional<ostrel::Error> e = std::nullopt) {
    {
      ostrel::MutexLock l(mu);
      finished = true;
      err = std::move(e);
    }
    cv.notify_all();
  }
  // True when finished before the context ended.
  bool Wait(const ostrel::Context& ctx) {
    // Registered before this thread takes mu, so a callback that runs at once does not block on
    // it. The callback itself takes mu so that its notification cannot fall between the waiter's
    // check and its going to sleep.
    ostrel::DoneRegistration reg = ctx.OnDone([this] {
      ostrel::MutexLock l(mu);
      cv.notify_all();
    });
    ostrel::UniqueLock l(mu);
    cv.wait(l, [&]() REQUIRES(mu) { return finished || ctx.Done(); });
    // If both have happened, the result counts and the ended context is ignored.
    return finished;
  }
};

}  // namespace

const std::vector<double>& DefaultBundleLoadDurationBuckets() {
  static const std::vector<double> buckets = [] {
    std::vector<double> b;
    // Doubles from 1000 ns: k=0 gives 1000, k=1 gives 2000, and k=19 gives 524288000 ns, about
    // half a second.
    for (int k = 0; k < 20; ++k) b.push_back(1000.0 * static_cast<double>(uint64_t{1} << k));
    return b;
  }();
  return buckets;
}

// Falls back to the defaults when any level is missing. A list that is present but empty is
// returned as it is.
std::vector<double> BucketsOf(const std::optional<PrometheusConfig>& c) {
  if (c && c->Collectors && c->Collectors->BundleLoadDurationNanoseconds &&
      c->Collectors->BundleLoadDurationNanoseconds->Buckets) {
    return *c->Collectors->BundleLoadDurationNanoseconds->Buckets;
  }
  return DefaultBundleLoadDurationBuckets();
}

// An empty optional means that there is no status reporting to set up; an error means that the
// configuration is wrong. Both must be checked by the caller.
ostrel::Result<std::optional<Config>> ConfigBuilder::Parse() const {
  if (raw_.empty()) return std::optional<Config>();
  OSTREL_ASSIGN_OR_RETURN(Config c, DecodeConfig(raw_));
  // Nothing was asked for and there is no service to fall back on, so there is nowhere to report
  // to.
  if (!c.Plugin && c.Service.empty() && services_.empty() && !c.ConsoleLogs && !c.Prometheus) {
    return std::optional<Config>();
  }
  if (c.Plugin && !Contains(plugins_, *c.Plugin)) {
    return ostrel::Unexpected(ostrel::Errorf("invalid plugin name %q in status", *c.Plugin));
  }
  // With services "a" and "b", the configuration {} selects "a". Asking for console or Prometheus
  // output turns this fallback off, so such a configuration sends to a service only when it names
  // one. The fallback also applies next to a named plug-in, but oneShot then hands the report to
  // the plug-in.
  if (c.Service.empty() && !services_.empty() && !c.ConsoleLogs && !c.Prometheus) {
    // The manager lists its services in ascending name order, so the choice is the same on every start.
    c.Service = services_.front();
  } else if (!c.Service.empty() && !Contains(services_, c.Service)) {
    return ostrel::Unexpected(ostrel::Errorf("invalid service name %q in status", c.Service));
  }
  auto t = ValidateAndInjectDefaultsForTriggerMode(trigger_, c.Trigger);
  if (!t) return ostrel::Unexpected(ostrel::Errorf("invalid status config: %w", t.error()));
  c.Trigger = *t;
  // A block with any level missing is replaced as a whole by the defaults. Leaving it out and
  // spelling out the default buckets therefore give equal configurations, and reconfigure sees no
  // change between them.
  const bool complete = c.PrometheusConfig && c.PrometheusConfig->Collectors &&
                        c.PrometheusConfig->Collectors->BundleLoadDurationNanoseconds &&
                        c.PrometheusConfig->Collectors->BundleLoadDurationNanoseconds->Buckets;
  if (!complete) {
    c.PrometheusConfig =
        PrometheusConfig{Collectors{BundleLoadDurationNanoseconds{DefaultBundleLoadDurationBuckets()}}};
  }
  return std::optional<Config>(std::move(c));
}

// Labels are written even when empty; the other members appear only when they hold something. The
// first member that fails to serialise ends the call with its error.
ostrel::Result<std::string> UpdateRequestV1::MarshalJSON() const {
  std::string out = "{";
  bool first = true;
  NativeMap labels;
  for (const auto& [k, v] : Labels) labels.Set(k, Native::String(v));
  OSTREL_RETURN_IF_ERROR(AppendMember(out, first, "labels", Native::Map(std::move(labels))));
  if (Bundle) OSTREL_RETURN_IF_ERROR(AppendMember(out, first, "bundle", Bundle->ToNative()));
  if (!Bundles.empty()) {
    NativeMap m;
    for (const auto& [k, v] : Bundles) m.Set(k, v.ToNative());
    OSTREL_RETURN_IF_ERROR(AppendMember(out, first, "bundles", Native::Map(std::move(m))));
  }
  if (Discovery) OSTREL_RETURN_IF_ERROR(AppendMember(out, first, "discovery", Discovery->ToNative()));
  if (DecisionLogs) OSTREL_RETURN_IF_ERROR(AppendMember(out, first, "decision_logs", DecisionLogs->ToNative()));
  if (!Metrics.empty()) OSTREL_RETURN_IF_ERROR(AppendMember(out, first, "metrics", Native::Map(Metrics)));
  if (!Plugins.empty()) {
    NativeMap m;
    for (const auto& [k, v] : Plugins) m.Set(k, PluginStatusNative(v));
    OSTREL_RETURN_IF_ERROR(AppendMember(out, first, "plugins", Native::Map(std::move(m))));
  }
  return out + "}";
}

bool UpdateRequestV1::Equal(const UpdateRequestV1& o) const {
  if (Labels != o.Labels || Bundles.size() != o.Bundles.size() || Plugins.size() != o.Plugins.size()) return false;
  // The sizes are already known to match, so finding every key of this map in the other proves
  // that both have the same keys.
  for (const auto& [k, v] : Bundles) {
    auto it = o.Bundles.find(k);
    if (it == o.Bundles.end() || !v.Equal(it->second)) return false;
  }
  for (const auto& [k, v] : Plugins) {
    auto it = o.Plugins.find(k);
    if (it == o.Plugins.end() || !StatusEqual(v, it->second)) return false;
  }
  if (!OptionalBundleEqual(Bundle, o.Bundle) || !OptionalBundleEqual(Discovery, o.Discovery)) return false;
  if (DecisionLogs.has_value() != o.DecisionLogs.has_value()) return false;
  if (DecisionLogs && !DecisionLogs->Equal(*o.DecisionLogs)) return false;
  return Metrics == o.Metrics;
}

// --- the plug-in -------------------------------------------------------------------------------------

Plugin::Plugin(Config c, Manager* m)
    : manager_(m),
      config_(std::move(c)),
      logger_(m->Logger()->WithFields({{"plugin", Native::String(std::string(kName))}})),
      collectors_(newCollectors(BucketsOf(config_.PrometheusConfig), m)) {
  manager_->UpdatePluginStatus(std::string(kName),
                               std::make_shared<plugins::Status>(plugins::Status{std::string(kStateNotReady), ""}));
}

Plugin::~Plugin() {
  {
    // Waits for a listener call in progress, which the still running loop completes.
    ostrel::MutexLock g(gate_->mu);
    // The registered listener shares ownership of the gate, so a late call still finds it, sees a
    // null plug-in and does nothing.
    gate_->plugin = nullptr;
  }
  {
    ostrel::MutexLock life(lifeMu_);
    // A plug-in destroyed while running ends its loop without a flush, so updates still queued are
    // not sent. Call Stop first when they matter.
    if (state_ == State::kRunning) {
      auto done = std::make_shared<std::promise<void>>();
      stop_.Send(done);
      done->get_future().wait();
      state_ = State::kStopped;
    }
  }
  if (loopTask_.joinable()) loopTask_.join();
  std::vector<std::thread> tasks;
  {
    ostrel::MutexLock l(tasksMu_);
    tasks.swap(stopTasks_);
  }
  // Stop tasks use this object and take lifeMu_. They must end before the members go, and are
  // joined after lifeMu_ is released, as the two would otherwise wait for each other.
  for (auto& t : tasks) t.join();
}

Plugin& Plugin::WithMetrics(std::shared_ptr<metrics::Metrics> m) {
  ostrel::MutexLock life(lifeMu_);
  metrics_ = std::move(m);
  return *this;
}

ostrel::Status Plugin::Start(const ostrel::Context& ctx) {
  logger_->Info("Starting status reporter.");
  // Becomes true only if this call starts the loop, so calling Start on a running plug-in does not
  // register the collectors again.
  bool prometheus = false;
  {
    ostrel::MutexLock life(lifeMu_);
    if (state_ != State::kRunning) {
      // Assigning to a std::thread that is still joinable terminates the process, so an earlier
      // loop is joined first.
      if (loopTask_.joinable()) loopTask_.join();
      prometheus = config_.Prometheus;
      loopTask_ = std::thread([this, ctx] { loop(ctx); });
      state_ = State::kRunning;
    }
  }
  // Without the lock: the manager's status loop calls back into UpdatePluginStatus.
  {
    // Opened before the listener is registered; otherwise the first plug-in statuses would be
    // dropped at the gate.
    ostrel::MutexLock g(gate_->mu);
    gate_->plugin = this;
  }
  // Captures the gate and not `this`, since the manager may call its listener while the plug-in is
  // being destroyed. Holding the gate's lock during the call makes the destructor wait for it.
  manager_->RegisterPluginStatusListener(std::string(kName), [gate = gate_](const StatusMap& s) {
    ostrel::MutexLock g(gate->mu);
    if (gate->plugin != nullptr) gate->plugin->UpdatePluginStatus(s);
  });
  if (prometheus) collectors_.RegisterAll(manager_->PrometheusRegister(), logger_);
  // Comes after the registration, so this change itself reaches the listener and, in periodic
  // mode, leads to a first report.
  manager_->UpdatePluginStatus(std::string(kName),
                               std::make_shared<plugins::Status>(plugins::Status{std::string(kStateOK), ""}));
  return ostrel::OkStatus();
}

// The work runs on a thread of its own so that Stop can return when ctx ends, even if the last
// send is slow. The completion is shared, because either side may finish with it first.
void Plugin::Stop(const ostrel::Context& ctx) {
  logger_->Info("Stopping status reporter.");
  auto completion = std::make_shared<Completion>();
  {
    ostrel::MutexLock l(tasksMu_);
    stopTasks_.emplace_back([this, ctx, completion] {
      // Must come before lifeMu_ is taken. Unregistering waits for the manager's status loop,
      // which may be inside our listener waiting for lifeMu_; holding the lock here would block
      // both.
      manager_->UnregisterPluginStatusListener(std::string(kName));
      {
        ostrel::MutexLock life(lifeMu_);
        // A second Stop finds the state changed, skips the shutdown and goes on to the flush.
        if (state_ == State::kRunning) {
          auto done = std::make_shared<std::promise<void>>();
          stop_.Send(done);
          done->get_future().wait();
          loopTask_.join();
          state_ = State::kStopped;
        }
        // The loop has been joined and lifeMu_ is held exclusively, so this thread may touch the
        // queues and last values directly.
        flush(ctx);
      }
      completion->Finish();
    });
  }
  // The caller stops waiting, but the task goes on in the background and is joined by the
  // destructor.
  if (!completion->Wait(ctx)) {
    logger_->Error("Status Plugin stopped with statuses possibly not sent.");
    return;
  }
  manager_->UpdatePluginStatus(std::string(kName),
                               std::make_shared<plugins::Status>(plugins::Status{std::string(kStateNotReady), ""}));
}

// Runs `queued` under a shared hold while the loop runs: many callers may send at once, yet Stop,
// which needs the exclusive hold, cannot end the loop under a message in flight. Otherwise runs
// `direct` under the exclusive hold, which makes the caller the sole user of the loop's state.
template <class Queued, class Direct>
auto Plugin::viaLoop(Queued&& queued, Direct&& direct) {
  while (true) {
    {
      ostrel::SharedLock life(lifeMu_);
      if (state_ == State::kRunning) return queued(life);
    }
    ostrel::MutexLock exclusive(lifeMu_);
    // Start may have run between the two locks, so the state is checked again. If the loop is
    // running by now, the next round takes the queued way.
    if (state_ != State::kRunning) return direct();
  }
}

void Plugin::Reconfigure(const ostrel::Context&, const std::any& config) {
  // The pointer form of any_cast gives null on a wrong type instead of throwing.
  const Config* c = std::any_cast<Config>(&config);
  if (c == nullptr) {
    logger_->Error("Status reporter given a configuration that is not a status configuration.");
    return;
  }
  viaLoop(
      [&](ostrel::SharedLock&) {
        auto done = std::make_shared<std::promise<void>>();
        reconfig_.Send(ReconfigureMsg{*c, done});
        // Returns only after the loop has applied the configuration, so reports that start later
        // use it.
        done->get_future().wait();
      },
      [&] { reconfigure(*c); });
}

UpdateRequestV1 Plugin::Snapshot() {
  return viaLoop(
      [&](ostrel::SharedLock&) {
        auto reply = std::make_shared<std::promise<UpdateRequestV1>>();
        queryCh_.Send(reply);
        return reply->get_future().get();
      },
      [&] {
        // Takes in queued updates first, as no loop is there to do so.
        readBundleStatus();
        return snapshot();
      });
}

ostrel::Status Plugin::Trigger(const ostrel::Context& ctx) {
  return viaLoop(
      // Gives up the shared hold while it waits, through the locker it is handed, which the analysis
      // cannot tie to lifeMu_.
      [&](ostrel::SharedLock& life) NO_THREAD_SAFETY_ANALYSIS -> ostrel::Status {
        auto completion = std::make_shared<Completion>();
        trigger_.Send(TriggerMsg{ctx, completion});
        // From here on the wait depends on the completion and ctx alone. Keeping the hold would
        // make Stop queue behind it for lifeMu_.
        life.unlock();
        // The caller gets the context's error, although the loop may still be sending the report.
        if (!completion->Wait(ctx)) return ctx.Err();
        ostrel::MutexLock l(completion->mu);
        if (completion->err) return ostrel::Unexpected(*completion->err);
        return ostrel::OkStatus();
      },
      [&]() -> ostrel::Status {
        readBundleStatus();
        return oneShot(ctx);
      });
}

// Works in any state without taking lifeMu_ and does not wait for the loop. Each status replaces
// the one before it, so on a full queue the oldest is the one to lose.
void Plugin::UpdateBundleStatus(bundle::Status s) { PushFIFO(bundleCh_, s, metrics_, std::string(kDroppedCounter)); }

void Plugin::BulkUpdateBundleStatus(std::map<std::string, bundle::Status> s) {
  PushFIFO(bulkBundleCh_, s, metrics_, std::string(kDroppedCounter));
}

void Plugin::UpdateDiscoveryStatus(bundle::Status s) {
  // Unlike a bundle update, this may wait for the loop. Exactly one of the two lambdas runs, so s
  // is moved from once.
  viaLoop([&](ostrel::SharedLock&) { discoCh_.Send(std::move(s)); }, [&] { lastDiscoStatus_ = std::move(s); });
}

void Plugin::UpdateDecisionLogsStatus(logs::status::Status s) {
  viaLoop([&](ostrel::SharedLock&) { decisionLogsCh_.Send(std::move(s)); },
          [&] { lastDecisionLogsStatus_ = std::move(s); });
}

void Plugin::UpdatePluginStatus(StatusMap s) {
  viaLoop([&](ostrel::SharedLock&) { pluginStatusCh_.Send(std::move(s)); },
          [&] { lastPluginStatuses_ = std::move(s); });
}

// Owns config_ and the last statuses while it runs. It returns only on a stop message; the end of
// the parent context makes sends fail at most, but does not end the loop.
void Plugin::loop(ostrel::Context parent) {
  auto [ctx, cancel] = ostrel::WithCancel(parent);
  std::mt19937 rng(std::random_device{}());
  std::array<int, 9> order = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  auto sent = [&](const ostrel::Status& st, const char* message) {
    if (st) {
      logger_->Info("%s", message);
    } else {
      logger_->Error("%v.", st.error());
    }
  };
  while (true) {
    // Read before the queues are looked at. An element that arrives after its queue was checked
    // raises the generation, so the Wait below returns at once instead of sleeping over it.
    const uint64_t gen = signal_->Generation();
    // One message is handled per round. With a fixed order, a busy queue near the front could keep
    // later ones waiting for ever, the stop queue included.
    std::shuffle(order.begin(), order.end(), rng);
    bool handled = false;
    for (int q : order) {
      // Worked out anew each time, because a reconfiguration may change the mode. No trigger
      // counts as periodic.
      const bool isPeriodic = config_.Trigger.value_or(std::string(kTriggerPeriodic)) == kTriggerPeriodic;
      switch (q) {
        case 0:
          if (auto done = stop_.TryRecv()) {
            cancel();
            (*done)->set_value();
            // Updates still queued stay there; Stop picks them up in its flush.
            return;
          }
          break;
        case 1:
          if (auto t = trigger_.TryRecv()) {
            handled = true;
            // The shuffle may reach this trigger before an update that was queued earlier, so
            // pending updates are taken in before the report is built.
            readBundleStatus();
            auto completion = std::static_pointer_cast<Completion>(t->done);
            if (auto st = oneShot(t->ctx); !st) {
              logger_->Error("%v.", st.error());
              // The error is passed on only if the trigger's own context has ended. Any other
              // failed send is logged here, and the caller of Trigger gets an OK status.
              completion->Finish(t->ctx.Err() ? std::optional<ostrel::Error>(st.error()) : std::nullopt);
            } else {
              logger_->Info("Status update sent successfully in response to manual trigger.");
              completion->Finish();
            }
          }
          break;
        case 2:
          if (auto reply = queryCh_.TryRecv()) {
            handled = true;
            readBundleStatus();
            (*reply)->set_value(snapshot());
          }
          break;
        case 3:
          if (auto r = reconfig_.TryRecv()) {
            handled = true;
            // Applied between two messages on the loop's own thread, so a report is built under
            // one configuration throughout.
            reconfigure(r->config);
            r->done->set_value();
          }
          break;
        case 4:
          if (auto s = decisionLogsCh_.TryRecv()) {
            handled = true;
            lastDecisionLogsStatus_ = std::move(*s);
            // Outside periodic mode the value is just kept and goes out with the next report.
            if (isPeriodic) sent(oneShot(ctx), "Status update sent successfully in response to decision log update.");
          }
          break;
        case 5:
          if (auto s = discoCh_.TryRecv()) {
            handled = true;
            lastDiscoStatus_ = std::move(*s);
            if (isPeriodic) sent(oneShot(ctx), "Status update sent successfully in response to discovery update.");
          }
          break;
        case 6:
          if (auto s = bundleCh_.TryRecv()) {
            handled = true;
            lastBundleStatus_ = std::move(*s);
            // Sent in every trigger mode, unlike the updates of the other queues.
            sent(oneShot(ctx), "Status update sent successfully in response to bundle update.");
          }
          break;
        case 7:
          if (auto s = bulkBundleCh_.TryRecv()) {
            handled = true;
            lastBundleStatuses_ = std::move(*s);
            if (isPeriodic) sent(oneShot(ctx), "Status update sent successfully in response to bundle update.");
          }
          break;
        case 8:
          if (auto s = pluginStatusCh_.TryRecv()) {
            handled = true;
            lastPluginStatuses_ = std::move(*s);
            if (isPeriodic) sent(oneShot(ctx), "Status update sent successfully in response to plugin update.");
          }
          break;
      }
      if (handled) break;
    }
    if (!handled) signal_->Wait(gen);
  }
}

// Takes at most one element from each queue, so further ones stay behind for the loop or a later
// call. The result tells flush whether there is anything new to send.
bool Plugin::readBundleStatus() {
  bool any = false;
  if (auto s = pluginStatusCh_.TryRecv()) {
    lastPluginStatuses_ = std::move(*s);
    any = true;
  }
  if (auto s = bulkBundleCh_.TryRecv()) {
    lastBundleStatuses_ = std::move(*s);
    any = true;
  }
  if (auto s = bundleCh_.TryRecv()) {
    lastBundleStatus_ = std::move(*s);
    any = true;
  }
  if (auto s = discoCh_.TryRecv()) {
    lastDiscoStatus_ = std::move(*s);
    any = true;
  }
  if (auto s = decisionLogsCh_.TryRecv()) {
    lastDecisionLogsStatus_ = std::move(*s);
    any = true;
  }
  return any;
}

// Reads the last values without a lock, so it must run on the loop's thread or under an exclusive
// lifeMu_.
UpdateRequestV1 Plugin::snapshot() const {
  UpdateRequestV1 r;
  if (auto labels = manager_->Labels()) r.Labels = *labels;
  r.Discovery = lastDiscoStatus_;
  r.DecisionLogs = lastDecisionLogsStatus_;
  r.Bundle = lastBundleStatus_;
  if (lastBundleStatuses_) r.Bundles = *lastBundleStatuses_;
  if (lastPluginStatuses_) r.Plugins = CopyPluginStatus(*lastPluginStatuses_);
  // The values are nested under the name of the metrics provider, which is why
  // updatePrometheusMetrics looks one level down for the counters.
  if (metrics_ != nullptr) r.Metrics.Set(metrics_->Info().Name, Native::Map(metrics_->All()));
  return r;
}

// Console and Prometheus output come first, so they happen even when the delivery below fails, and
// a console failure is logged without stopping the rest. A configured plug-in takes the place of
// the service: a report goes to one or the other.
ostrel::Status Plugin::oneShot(const ostrel::Context& ctx) {
  UpdateRequestV1 report = snapshot();
  if (config_.ConsoleLogs) {
    if (auto st = logUpdate(report); !st) logger_->Error("Failed to log to console: %v.", st.error());
  }
  if (config_.Prometheus) updatePrometheusMetrics(report);
  if (config_.Plugin) {
    auto receiver = std::dynamic_pointer_cast<Logger>(manager_->Plugin(*config_.Plugin));
    // Covers both a plug-in that cannot be found and one of another type, since the cast gives
    // null for either.
    if (receiver == nullptr) return ostrel::Unexpected(ostrel::Error("plugin does not implement Logger interface"));
    return receiver->Log(ctx, report);
  }
  // With console or Prometheus output alone there is nothing to send, and that counts as success.
  if (config_.Service.empty()) return ostrel::OkStatus();
  OSTREL_ASSIGN_OR_RETURN(std::string body, report.MarshalJSON());
  rest::Client client =
      manager_->Client(config_.Service).WithHeader("Content-Type", "application/json").WithBytes(std::move(body));
  // Partition "p" posts to /status/p.
  auto resp = client.Do(ctx, "POST", "/status/" + config_.PartitionName);
  if (!resp) return ostrel::Unexpected(ostrel::Errorf("status update failed: %w", resp.error()));
  // Only 2xx counts as delivered; a redirect that comes back as the final answer is an error too.
  if (resp->StatusCode < 200 || resp->StatusCode > 299) {
    return ostrel::Unexpected(ostrel::Errorf("status update failed, server replied with HTTP %v %v", resp->StatusCode,
                                             std::string(rest::StatusText(resp->StatusCode))));
  }
  return ostrel::OkStatus();
}

// Goes through the JSON text and back, so the console record has the same top-level members as a
// report sent to a service, each as its own log field.
ostrel::Status Plugin::logUpdate(const UpdateRequestV1& report) {
  OSTREL_ASSIGN_OR_RETURN(std::string text, report.MarshalJSON());
  Native doc;
  OSTREL_RETURN_IF_ERROR(util::UnmarshalJSON(text, &doc));
  logging::Fields fields;
  if (const NativeMap* m = doc.map()) {
    for (const auto& e : *m) fields[e.key] = e.value;
  }
  fields["type"] = Native::String(std::string(kConsoleRecordType));
  // Without a console logger on the manager, the plug-in's own logger takes the record.
  logging::LoggerPtr console = manager_->ConsoleLogger() ? manager_->ConsoleLogger() : logger_;
  console->WithFields(std::move(fields))->Info("Status Log");
  return ostrel::OkStatus();
}

// Must run on the loop's thread or under an exclusive lifeMu_. The old and new settings are
// compared to decide what to do with the collectors, so config_ is overwritten last.
void Plugin::reconfigure(const Config& c) {
  if (c == config_) {
    logger_->Debug("Status reporter configuration unchanged.");
    return;
  }
  logger_->Info("Status reporter configuration changed.");
  ostrel::metrics::Registry* reg = manager_->PrometheusRegister();
  if (c.Prometheus && !config_.Prometheus) {
    collectors_.RegisterAll(reg, logger_);
  } else if (!c.Prometheus && config_.Prometheus) {
    collectors_.UnregisterAll(reg);
  } else if (c.Prometheus && config_.Prometheus && !(c.PrometheusConfig == config_.PrometheusConfig)) {
    // Prometheus stays on but its settings differ, so just the histogram is replaced and the other
    // collectors keep their values.
    collectors_.ReregisterBundleLoadDuration(reg, BucketsOf(c.PrometheusConfig), logger_);
  }
  config_ = c;
}

void Plugin::flush(const ostrel::Context& ctx) {
  // The last report already covered everything if no queue held an update, so no second copy is
  // sent.
  if (!readBundleStatus()) return;
  if (auto st = oneShot(ctx); !st) {
    logger_->Error("%v.", st.error());
  } else {
    logger_->Info("Final status update sent successfully.");
  }
}

void Plugin::updatePrometheusMetrics(const UpdateRequestV1& report) {
  collectors& c = collectors_;
  // Removes the samples of the previous report. Without this, a plug-in that went from not ready
  // to OK would show 1 under both states.
  c.pluginStatus->Reset();
  for (const auto& [name, s] : report.Plugins) c.pluginStatus->Set({name, s ? s->State : ""}, 1);
  c.decisionLogsStatus->Reset();
  if (report.DecisionLogs) c.decisionLogsStatus->Set({report.DecisionLogs->Code, report.DecisionLogs->HTTPCode}, 1);
  for (const auto& e : report.Metrics) {
    if (const NativeMap* m = e.value.map()) c.decisionLogsCounters->update(*m);
  }
  // The active revision is a label, so after a change of revision the old one would stay visible
  // next to the new one.
  c.lastSuccessfulActivation->Reset();
  static const char* const kStages[] = {"timer_bundle_request_ns", "timer_lirra_data_parse_ns",
                                        "timer_lirra_load_bundles_ns", "timer_lirra_module_parse_ns",
                                        "timer_lirra_module_compile_ns"};
  for (const auto& [_, b] : report.Bundles) {
    const std::string& name = b.Name;
    // A bundle counts as failed when it carries an error code or has not been activated yet. Each
    // report adds one per bundle to one of the two counters.
    if (!b.Code.empty() || b.LastSuccessfulActivation == bundle::Status::Time{}) {
      c.failLoad->Add({name, b.Code, b.Message}, 1);
    } else {
      c.loaded->Add({name}, 1);
    }
    c.lastSuccessfulActivation->Set({name, b.ActiveRevision}, UnixNanos(b.LastSuccessfulActivation));
    c.lastSuccessfulDownload->Set({name}, UnixNanos(b.LastSuccessfulDownload));
    c.lastSuccessfulRequest->Set({name}, UnixNanos(b.LastSuccessfulRequest));
    c.lastRequest->Set({name}, UnixNanos(b.LastRequest));
    if (b.Metrics == nullptr) continue;
    const NativeMap all = b.Metrics->All();
    for (const char* stage : kStages) {
      const Native* v = all.Find(stage);
      if (v == nullptr) continue;
      double ns;
      // A timer may arrive as a signed, an unsigned or a textual number, depending on how the
      // metrics object was filled.
      switch (v->kind()) {
        case Native::Kind::kInt:
          ns = static_cast<double>(v->int_value());
          break;
        case Native::Kind::kUint:
          ns = static_cast<double>(v->uint_value());
          break;
        case Native::Kind::kNumber:
          try {
            // Reads the leading integer, so "12.7" counts as 12. Text that is no number or does
            // not fit makes stoll throw, and the stage is left out.
            ns = static_cast<double>(std::stoll(v->text()));
          } catch (...) {
            continue;
          }
          break;
        default:
          // Goes on with the next stage, not just out of the switch, so ns has a value whenever
          // Observe is reached.
          continue;
      }
      c.bundleLoadDuration->Observe({name, stage}, ns);
    }
  }
}

}  // namespace pexo::plugins::status
