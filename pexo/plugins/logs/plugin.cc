/*
 * Decisions become events on the caller's thread, while one background thread empties the buffer.
 * Log takes a configuration snapshot, runs the drop query and then the mask query, and hands the
 * event to the outputs. The loop alternates uploads with waits until sendRequest hands it a
 * request, which ends it; Stop and Reconfigure use that hand-over on a running loop, and
 * Reconfigure then starts a new one. Pushes and uploads share reconfigMtx_, and replacing the
 * buffer takes it exclusively, so a slow upload does not hold up Log.
 */
#include "pexo/plugins/logs/plugin.h"

#include <chrono>

#include "internal/core/mutex.h"
#include "internal/core/text.h"
#include "pexo/ast/term.h"
#include "pexo/util/backoff.h"

namespace pexo::plugins::logs {
namespace {

using util::Native;

// A duration as hours, minutes and seconds ("4m31.2s", "160ms" below a second).
std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  // Zero gets its unit here, since the branches below would print it as "0ns".
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Negating the smallest int64_t overflows, so one is added before the negation and put back
  // after it in unsigned arithmetic.
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  auto frac = [](uint64_t v, uint64_t unit) {
    std::string s = std::to_string(v / unit);
    uint64_t rest = v % unit;
    if (rest != 0) {
      // Adding the unit puts a 1 in front of the remainder, which keeps its leading zeros, and
      // substr(1) cuts that 1 off again. For v = 1050 and unit = 1000 the remainder 50 becomes
      // "1050", then "050", then "05", which gives "1.05".
      std::string f = std::to_string(rest + unit).substr(1);
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + frac(u, 1000) + "µs";
  if (u < 1000000000) return sign + frac(u, 1000000) + "ms";
  uint64_t secs = u / 1000000000;
  uint64_t sub = u % 1000000000;
  std::string out = sign;
  // Minutes are written whenever hours are, so exactly 3600 seconds come out as "1h0m0s".
  if (secs >= 3600) out += std::to_string(secs / 3600) + "h";
  if (secs >= 60) out += std::to_string(secs / 60 % 60) + "m";
  // The seconds go back to nanoseconds so that frac can add the fraction. For 271.2 s, secs is 271
  // and sub is 200000000: "4m" is already written, and 31200000000 over 1000000000 gives "31.2".
  out += frac((secs % 60) * 1000000000 + sub, 1000000000) + "s";
  return out;
}

}  // namespace

// The plug-in must be owned by a shared_ptr, because Trigger calls shared_from_this. The
// constructor is private, so this is the way to get one. The status stays "not ready" until Start.
std::shared_ptr<Plugin> Plugin::New(const logs::Config& c, Manager* m) {
  std::shared_ptr<Plugin> p(new Plugin(c, m));
  m->UpdatePluginStatus(std::string(kPluginName),
                        std::make_shared<plugins::Status>(plugins::Status{std::string(kStateNotReady), ""}));
  return p;
}

Plugin::Plugin(const logs::Config& c, Manager* m)
    : manager_(m),
      config_(c),
      configPtr_(std::make_shared<const logs::Config>(c)),
      preparedMask_(std::make_shared<preparedQueryCache>()),
      preparedDrop_(std::make_shared<preparedQueryCache>()) {
  logging::LoggerPtr base = m->Logger() ? m->Logger() : logging::Get();
  logger_ = base->WithFields({{"plugin", Native::String(std::string(kPluginName))}});
  // newBuffer reads logger_ and metrics_, so logger_ has to be set before this call. metrics_ is
  // still null here; WithMetrics supplies it later. No lock is taken, because no other thread can
  // know the object yet.
  b_ = newBuffer(config_);
  // Every new compiler drops the prepared decisions; the caches outlive the plug-in if need be.
  m->RegisterCompilerTrigger([mask = preparedMask_, drop = preparedDrop_](storage::Transaction&) {
    mask->drop();
    drop->drop();
  });
}

Plugin::~Plugin() {
  // A loop that still runs uses this object, so it has to end before the members go. sendRequest
  // already joins the thread.
  if (running_) {
    sendRequest(std::nullopt);
  }
  if (loopThread_.joinable()) loopThread_.join();
  if (b_) b_->Stop(ostrel::Context::Background());
}

// Reads metrics_ as well as its argument, which is why reconfigMtx_ must be held. Settings that
// are absent fall back to the defaults here, and any buffer type other than the event kind gets
// the size buffer.
std::unique_ptr<buffer> Plugin::newBuffer(const logs::Config& c) {
  bufferOptions o;
  o.uploadLimit = c.Reporting.UploadSizeLimitBytes.value_or(kDefaultUploadSizeLimitBytes);
  o.uploadPath = c.Resource.value_or(std::string(kDefaultResourcePath));
  o.mode = c.Reporting.Trigger.value_or(std::string(kTriggerPeriodic));
  o.client = manager_->Client(c.Service);
  o.rate = c.Reporting.MaxDecisionsPerSecond;
  o.logger = logger_;
  o.metrics = metrics_;
  if (c.Reporting.BufferType == kEventBufferType) {
    return std::make_unique<eventBuffer>(c.Reporting.BufferSizeLimitEvents.value_or(kDefaultBufferSizeLimitEvents),
                                         std::move(o));
  }
  return std::make_unique<sizeBuffer>(c.Reporting.BufferSizeLimitBytes.value_or(0), std::move(o));
}

Plugin& Plugin::WithMetrics(std::shared_ptr<metrics::Metrics> m) {
  ostrel::MutexLock lock(reconfigMtx_);
  // The pointer is kept besides being given to the buffer, because reconfigure builds a new buffer
  // and has to hand it the same metrics.
  metrics_ = m;
  b_->WithMetrics(std::move(m));
  return *this;
}

logs::Config Plugin::Config() const {
  ostrel::SharedLock lock(reconfigMtx_);
  return config_;
}

std::shared_ptr<const logs::Config> Plugin::snapshot() const {
  ostrel::SharedLock lock(reconfigMtx_);
  // Only the pointer is copied under the lock. The configuration behind it is const and is
  // replaced as a whole, so a caller keeps one consistent set of settings even if reconfigure runs
  // meanwhile.
  return configPtr_;
}

std::pair<std::string, int64_t> Plugin::BufferSize() {
  ostrel::SharedLock lock(reconfigMtx_);
  return {b_->Name(), b_->Size()};
}

status::Status Plugin::StatusForTesting() const {
  ostrel::MutexLock lock(statusMtx_);
  return status_;
}

ostrel::Status Plugin::Start(const ostrel::Context&) {
  logger_->Info("Starting decision logger.");
  startLoop();
  manager_->UpdatePluginStatus(std::string(kPluginName),
                               std::make_shared<plugins::Status>(plugins::Status{std::string(kStateOK), ""}));
  return ostrel::OkStatus();
}

void Plugin::startLoop() {
  // Assigning to a std::thread that is still joinable ends the process, so an earlier loop thread
  // is joined first.
  if (loopThread_.joinable()) loopThread_.join();
  auto [ctx, cancel] = ostrel::WithCancel(ostrel::Context::Background());
  {
    ostrel::MutexLock lock(loopMu_);
    cancelLoop_ = cancel;
    // The new loop must start without a request, or it would answer that one and end at once.
    request_ = nullptr;
  }
  running_ = true;
  loopThread_ = std::thread([this, ctx = ctx] { loop(ctx); });
}

// Must be called only while the loop runs, since nobody else sets req.done and the wait has no
// time limit. It also joins the thread, so the loop is gone on return, whether or not a
// configuration was passed.
void Plugin::sendRequest(std::optional<logs::Config> reconfig) {
  Request req{std::move(reconfig), false};
  ostrel::UniqueLock lock(loopMu_);
  // The loop's own context ends first, so that an upload to a receiver that never answers gives way.
  if (cancelLoop_) cancelLoop_();
  // The request lives on this stack. The pointer stays valid because this function does not leave
  // before the loop has set done.
  request_ = &req;
  loopCv_.notify_all();
  loopCv_.wait(lock, [&]() REQUIRES(loopMu_) { return req.done; });
  lock.unlock();
  if (loopThread_.joinable()) loopThread_.join();
  running_ = false;
}

// Runs the uploads on a helper thread and waits until one succeeds, the buffer is empty or ctx
// ends. ctx must end at some point, because failed uploads are repeated without a limit on their
// number.
void Plugin::flushOnStop(const ostrel::Context& ctx) {
  logger_->Info("Flushing decision logs.");
  struct Shared {
    ostrel::Mutex mu;
    ostrel::CondVar cv;
    bool done GUARDED_BY(mu) = false;
  };
  // Shared ownership lets the context callback use the mutex and the condition variable
  // independently of this stack frame.
  auto shared = std::make_shared<Shared>();
  std::thread task([this, ctx, shared] {
    while (!ctx.Done()) {
      ostrel::Status st = ostrel::OkStatus();
      {
        ostrel::SharedLock lock(reconfigMtx_);
        st = b_->Upload(ctx);
      }
      // An empty buffer counts as success here: there is nothing left to send.
      if (st || ostrel::Is(st.error(), ErrBufferEmpty())) {
        ostrel::MutexLock lock(shared->mu);
        shared->done = true;
        shared->cv.notify_all();
        return;
      }
      logger_->Error("Error flushing decisions: %s", st.error().message());
      // The lock on the buffer is released during this pause. With the default limit of 5 s and
      // uploads that fail at once, attempts start at about 0, 1, 2, 3 and 4 seconds.
      ctx.WaitFor(std::chrono::seconds(1));
    }
  });
  bool done = false;
  {
    // The end of the context does not signal the condition variable by itself, so this callback
    // does. It takes the mutex first, so that the wake-up cannot fall between the waiter's check
    // and its sleep.
    auto reg = ctx.OnDone([shared] {
      ostrel::MutexLock lock(shared->mu);
      shared->cv.notify_all();
    });
    ostrel::UniqueLock lock(shared->mu);
    shared->cv.wait(lock, [&]() REQUIRES(shared->mu) { return shared->done || ctx.Done(); });
    done = shared->done;
  }
  if (done) {
    logger_->Info("All decisions in buffer uploaded.");
  } else {
    logger_->Error("Plugin stopped with decisions possibly still in buffer.");
  }
  // The task sees the ended context at its next step; its upload uses the same context.
  task.join();
}

void Plugin::Stop(const ostrel::Context& ctx) {
  // A plug-in that is not running has nothing to stop (the manager may stop it after its owner did).
  if (!running_) return;
  logger_->Info("Stopping decision logger.");
  // A copy is taken, so the trigger mode and the service used below stay the same to the end of
  // the stop.
  logs::Config c = Config();
  {
    ostrel::SharedLock lock(reconfigMtx_);
    b_->Stop(ctx);
  }
  // A scheduled upload that hangs gives way to the final flush.
  {
    ostrel::MutexLock lock(loopMu_);
    // The loop stays alive after this: with its context ended it starts no further upload and
    // waits for the request that sendRequest brings at the end.
    if (cancelLoop_) cancelLoop_();
  }
  const std::string mode = c.Reporting.Trigger.value_or(std::string(kTriggerPeriodic));
  if ((mode == kTriggerPeriodic || mode == kTriggerImmediate) && !c.Service.empty()) {
    // Buffered events are worth a bounded attempt also when the caller set no deadline.
    if (ctx.Deadline()) {
      flushOnStop(ctx);
    } else {
      auto [bounded, cancel] = ostrel::WithTimeout(ctx, kDefaultFlushTimeout);
      flushOnStop(bounded);
      cancel();
    }
  }
  // This comes after the flush and ends the loop thread. It also clears running_, so a second Stop
  // returns at its first line.
  sendRequest(std::nullopt);
  manager_->UpdatePluginStatus(std::string(kPluginName),
                               std::make_shared<plugins::Status>(plugins::Status{std::string(kStateNotReady), ""}));
}

void Plugin::Reconfigure(const ostrel::Context& ctx, const std::any& config) {
  // The pointer form of any_cast gives null for another type instead of throwing, so a wrong value
  // is logged and the current configuration stays in force.
  const auto* c = std::any_cast<logs::Config>(&config);
  if (c == nullptr) {
    logger_->Error("Decision log plugin reconfigured with a value of the wrong kind.");
    return;
  }
  if (running_) {
    // A running loop applies the change on its own thread, between uploads, and then ends. Without
    // a loop nobody would answer the request, so the other branch applies it directly.
    sendRequest(*c);
  } else {
    reconfigure(ctx, *c);
  }
  // The prepared queries were built from the old mask and drop references, which may differ now.
  // The cached mask rules can stay, since they are looked up by the decision's value.
  preparedMask_->drop();
  preparedDrop_->drop();
  {
    ostrel::MutexLock lock(structuredLoggerMtx_);
    // The handler belongs to the plug-in that the old configuration named.
    cachedStructuredLogger_.reset();
  }
  startLoop();
}

// Each round reads the configuration, uploads if the mode and service call for it, and waits for
// the delay or a request. In any other mode, such as manual, wake stays empty and the thread
// sleeps until a request comes. Answering a request ends the loop, so the caller starts a new one
// if uploads are to go on.
void Plugin::loop(ostrel::Context ctx) {
  int retry = 0;
  while (true) {
    logs::Config c = Config();
    const std::string mode = c.Reporting.Trigger.value_or(std::string(kTriggerPeriodic));
    std::optional<ostrel::Clock::time_point> wake;
    bool failed = false;
    if ((mode == kTriggerPeriodic || mode == kTriggerImmediate) && !c.Service.empty() && !ctx.Done()) {
      ostrel::Status st = ostrel::OkStatus();
      {
        ostrel::SharedLock lock(reconfigMtx_);
        st = doOneShot(ctx);
      }
      failed = !st;
      std::chrono::nanoseconds delay;
      // Both delays are used as nanosecond counts below.
      const auto minD = static_cast<double>(c.Reporting.MinDelaySeconds.value_or(0));
      const auto maxD = static_cast<double>(c.Reporting.MaxDelaySeconds.value_or(0));
      if (failed) {
        // After a failure the wait starts from a base of 100 ms and depends on retry, with maxD as
        // the upper bound.
        delay = util::Backoff(100000000.0, maxD, 0.2, 1.6, retry);
      } else {
        // A point drawn between the two delays: with minD 2e9, maxD 4e9 and a random value of 0.25
        // the wait is 2.5 s. Equal delays give a fixed wait.
        delay = std::chrono::nanoseconds(static_cast<int64_t>(minD + util::RandomFloat64() * (maxD - minD)));
      }
      logger_->Debug("Waiting %v before next upload/retry.", FormatDuration(delay));
      wake = ostrel::Clock::now() + delay;
    }
    ostrel::UniqueLock lock(loopMu_);
    bool timedOut = false;
    if (wake) {
      timedOut = !loopCv_.wait_until(lock, *wake, [&]() REQUIRES(loopMu_) { return request_ != nullptr; });
    } else {
      loopCv_.wait(lock, [&]() REQUIRES(loopMu_) { return request_ != nullptr; });
    }
    if (timedOut) {
      // One success sets the count back, so the next failure starts again at the short delay.
      retry = failed ? retry + 1 : 0;
      continue;
    }
    Request* req = request_;
    request_ = nullptr;
    if (cancelLoop_) cancelLoop_();
    lock.unlock();
    if (req->reconfig) reconfigure(ctx, *req->reconfig);
    lock.lock();
    // Once done is set and the lock released, sendRequest may return and its request is gone.
    // Nothing may touch req after this.
    req->done = true;
    loopCv_.notify_all();
    return;
  }
}

void Plugin::reconfigure(const ostrel::Context& ctx, const logs::Config& c) {
  // Held exclusively to the end, so that no Push can reach the old buffer after it was flushed, or
  // the new one before the older events are in it.
  ostrel::MutexLock lock(reconfigMtx_);
  if (c == config_) {
    logger_->Debug("Decision log uploader configuration unchanged.");
    return;
  }
  logger_->Info("Decision log uploader configuration changed.");
  config_ = c;
  configPtr_ = std::make_shared<const logs::Config>(c);
  // The old buffer gets one attempt to send. A failure is only recorded, because the events that
  // remain are moved over below.
  if (auto st = b_->Upload(ctx); !st && !ostrel::Is(st.error(), ErrBufferEmpty())) setStatus(st.error());
  b_->Stop(ctx);
  // Flush hands back what the old buffer still holds, and b_ is overwritten right after, so this
  // has to come first.
  std::vector<EventV1> events = b_->Flush();
  b_ = newBuffer(config_);
  b_->WithMetrics(metrics_);
  for (const auto& e : events) b_->Push(e);
}

ostrel::Status Plugin::doOneShot(const ostrel::Context& ctx) {
  ostrel::Status st = b_->Upload(ctx);
  std::optional<ostrel::Error> err;
  if (st) {
    logger_->Info("Logs uploaded successfully.");
  } else if (ostrel::Is(st.error(), ErrBufferEmpty())) {
    logger_->Debug("Log upload queue was empty.");
  } else {
    err = st.error();
    logger_->Error("%v.", st.error().message());
  }
  // Reached after each attempt, so a success or an empty buffer clears an earlier error and the
  // status plug-in hears of it too.
  setStatus(err);
  if (err) return ostrel::Unexpected(*err);
  return ostrel::OkStatus();
}

void Plugin::setStatus(const std::optional<ostrel::Error>& err) {
  status::Status copy;
  {
    ostrel::MutexLock lock(statusMtx_);
    status_.SetError(err);
    // The copy lets the receiver be called without statusMtx_. The callers still hold
    // reconfigMtx_, so a receiver must not call back into methods that take it.
    copy = status_;
  }
  if (auto p = manager_->Plugin("status")) {
    if (auto* r = dynamic_cast<status::DecisionLogsStatusReceiver*>(p.get())) r->UpdateDecisionLogsStatus(copy);
  }
}

ostrel::Status Plugin::Trigger(const ostrel::Context& ctx) {
  if (Config().Service.empty()) return ostrel::OkStatus();
  struct Shared {
    ostrel::Mutex mu;
    ostrel::CondVar cv;
    bool done GUARDED_BY(mu) = false;
    std::optional<ostrel::Error> err;
  };
  auto shared = std::make_shared<Shared>();
  // The thread is detached and can outlast this call when ctx ends first. Holding the plug-in and
  // the shared state keeps both alive until the upload returns.
  auto self = shared_from_this();
  std::thread([self, ctx, shared] {
    std::optional<ostrel::Error> err;
    {
      ostrel::SharedLock lock(self->reconfigMtx_);
      if (auto st = self->doOneShot(ctx); !st) err = st.error();
    }
    ostrel::MutexLock lock(shared->mu);
    if (err && !ctx.Done()) shared->err = err;
    shared->done = true;
    shared->cv.notify_all();
  }).detach();
  auto reg = ctx.OnDone([shared] {
    ostrel::MutexLock lock(shared->mu);
    shared->cv.notify_all();
  });
  ostrel::UniqueLock lock(shared->mu);
  shared->cv.wait(lock, [&]() REQUIRES(shared->mu) { return shared->done || ctx.Done(); });
  if (shared->done) {
    if (shared->err) return ostrel::Unexpected(*shared->err);
    return ostrel::OkStatus();
  }
  return ctx.Err();
}

ostrel::Result<lirra::PreparedEvalQuery> Plugin::prepareDecision(const ast::TermPtr& ref, storage::Transaction* txn) {
  ast::Body body;
  body.push_back(ast::NewExpr(ref));
  // The store is passed as a shared_ptr that owns nothing: it is built from an empty one, so
  // releasing it never deletes the store, which must outlive the prepared query.
  std::vector<lirra::Option> opts = {
      lirra::ParsedQuery(std::move(body)),
      lirra::Compiler(manager_->GetCompiler()),
      lirra::Store(std::shared_ptr<storage::Store>(std::shared_ptr<void>(), manager_->Store)),
      lirra::Runtime(manager_->Info()),
      lirra::EnablePrintStatements(manager_->EnablePrintStatements()),
      lirra::PrintHook(manager_->PrintHook()),
  };
  if (txn != nullptr) opts.push_back(lirra::Transaction(txn));
  // A prepared query serves later events too, so its preparation does not depend on the context of
  // the event that happened to come first.
  return lirra::New(opts)->PrepareForEval(ostrel::Context::Background());
}

ostrel::Result<bool> Plugin::dropEvent(const ostrel::Context& ctx, storage::Transaction* txn,
                                       const ast::ValuePtr& input) {
  const ast::TermPtr ref = snapshot()->dropDecisionRef;
  OSTREL_ASSIGN_OR_RETURN(auto pq, preparedDrop_->prepare([&] { return prepareDecision(ref, txn); }));
  std::vector<lirra::EvalOption> opts = {lirra::EvalParsedInput(input)};
  // The transaction belongs to this event, so it is passed at evaluation as well as at
  // preparation.
  if (txn != nullptr) opts.push_back(lirra::EvalTransaction(txn));
  OSTREL_ASSIGN_OR_RETURN(auto rs, pq.Eval(ctx, opts));
  return rs.Allowed();
}

ostrel::Status Plugin::maskEvent(const ostrel::Context& ctx, storage::Transaction* txn, const ast::ValuePtr& input,
                                 EventV1& event) {
  const ast::TermPtr ref = snapshot()->maskDecisionRef;
  OSTREL_ASSIGN_OR_RETURN(auto pq, preparedMask_->prepare([&] { return prepareDecision(ref, txn); }));
  std::vector<lirra::EvalOption> opts = {lirra::EvalParsedInput(input)};
  if (txn != nullptr) opts.push_back(lirra::EvalTransaction(txn));
  OSTREL_ASSIGN_OR_RETURN(auto rs, pq.Eval(ctx, opts));
  // An undefined mask decision means that there is nothing to mask, and the event goes on
  // unchanged.
  if (rs.empty() || rs[0].Expressions.empty()) return ostrel::OkStatus();
  const util::Native& value = rs[0].Expressions[0].Value;
  std::shared_ptr<const std::vector<maskRule>> rules;
  {
    ostrel::MutexLock lock(maskRulesMu_);
    // Value and rules change together under this lock, so a match on the value guarantees the
    // matching rules. The rules are const and shared, so they can be applied after the lock is
    // released.
    if (lastMaskValue_ && *lastMaskValue_ == value) rules = lastMaskRules_;
  }
  if (!rules) {
    // Built without the lock. Two threads may build the same rules at once; each uses its own set
    // and the later one stays cached. A value that is not a valid rule set returns an error here,
    // and Log then withholds the event.
    OSTREL_ASSIGN_OR_RETURN(auto set, newMaskRuleSet(value, nullptr));
    rules = std::make_shared<const std::vector<maskRule>>(std::move(set.Rules));
    ostrel::MutexLock lock(maskRulesMu_);
    lastMaskValue_ = util::DeepCopy(value);
    lastMaskRules_ = rules;
  }
  bool resultCopied = false;
  // An error in a single rule is logged through this callback and does not make maskEvent fail.
  applyMaskRules(*rules, event, resultCopied, [this](const maskRule& r, const ostrel::Error& err) {
    logger_->Error("mask rule skipped: %s: %s", r.String(), err.message());
  });
  return ostrel::OkStatus();
}

ostrel::Result<logging::LoggerPtr> Plugin::getStructuredLogger(const std::string& name, plugins::LoggerPlugin& lp) {
  {
    ostrel::SharedLock lock(structuredLoggerMtx_);
    if (cachedStructuredLogger_) return cachedStructuredLogger_;
  }
  ostrel::MutexLock lock(structuredLoggerMtx_);
  // Another thread may have filled the cache between the two locks, so it is checked again before
  // the plug-in is asked.
  if (cachedStructuredLogger_) return cachedStructuredLogger_;
  logging::LoggerPtr h = lp.Logger();
  // A null handler is not cached, so the next event asks the plug-in again.
  if (!h) return ostrel::Unexpected(ostrel::Errorf("plugin %q returned nil logger", name));
  cachedStructuredLogger_ = h;
  return h;
}

void Plugin::logEvent(const EventV1& e) {
  logging::LoggerPtr console = manager_->ConsoleLogger() ? manager_->ConsoleLogger() : logging::Get();
  logging::Fields fields;
  for (const auto& entry : eventToFields(e)) fields.emplace(entry.key, entry.value);
  console->WithFields(std::move(fields))->Info("Decision Log");
}

ostrel::Status Plugin::Log(const ostrel::Context& ctx, const Info& d) {
  // One snapshot serves the whole call, so a change of configuration halfway cannot mix old and
  // new settings for one event.
  std::shared_ptr<const logs::Config> cfg = snapshot();
  const logs::Config& c = *cfg;
  EventV1 e;
  e.Labels = manager_->Labels();
  e.DecisionID = d.DecisionID;
  e.BatchDecisionID = d.BatchDecisionID;
  e.TraceID = d.TraceID;
  e.SpanID = d.SpanID;
  e.Revision = d.Revision;
  e.Path = d.Path;
  e.Query = d.Query;
  for (const auto& [name, b] : d.Bundles) e.Bundles[name] = BundleInfoV1{b.Revision};
  e.Input = d.Input;
  e.Result = d.Results;
  e.IntermediateResults = d.IntermediateResults;
  e.MappedResult = d.MappedResults;
  e.NDBuiltinCache = d.NDBuiltinCache;
  e.RequestedBy = d.RemoteAddr;
  e.Timestamp = d.Timestamp;
  e.RequestID = d.RequestID;
  e.RuleLabels = d.EvaluatedRuleLabels;
  e.Custom = d.Custom;
  e.inputAST = d.InputAST;

  if (c.RequestContext.HTTPRequest && !c.RequestContext.HTTPRequest->Headers.empty() && d.HTTPRequestContext) {
    HTTPRequestContext http;
    for (const auto& want : c.RequestContext.HTTPRequest->Headers) {
      for (const auto& [name, values] : *d.HTTPRequestContext) {
        // Names match in any case, and the event uses the configured spelling: "X-Team" finds a
        // request header "x-team" and is stored as "X-Team". A header without values is passed
        // over.
        if (ostrel::EqualsIgnoreASCIICase(name, want) && !values.empty()) {
          http.Headers[want] = values;
          break;
        }
      }
    }
    if (!http.Headers.empty()) e.RequestContext = logs::RequestContext{std::move(http)};
  }
  if (d.Metrics) e.Metrics = d.Metrics->All();
  if (d.Error) e.Error = EventError{d.Error->message(), d.Error->code()};

  // Both decisions get this value, which is made before masking, so the policies see the full
  // event.
  OSTREL_ASSIGN_OR_RETURN(ast::ValuePtr input, e.AST());

  auto drop = dropEvent(ctx, d.Txn, input);
  if (!drop) {
    logger_->Error("Log drop decision failed: %v.", drop.error().message());
    // A failed drop decision withholds the event, yet the caller gets OK: the trouble is only
    // logged.
    return ostrel::OkStatus();
  }
  if (*drop) {
    logger_->Debug("Decision log event to path %v dropped", e.Path);
    return ostrel::OkStatus();
  }
  // Masking happens here, before the console, the buffer or a receiver sees the event; a mask decision
  // that fails keeps the event from every output.
  if (auto st = maskEvent(ctx, d.Txn, input, e); !st) {
    logger_->Error("Log event masking failed: %v.", st.error().message());
    return ostrel::OkStatus();
  }

  if (c.ConsoleLogs) logEvent(e);
  if (!c.Service.empty()) {
    // The shared lock keeps reconfigure from replacing the buffer during the push, and lets pushes
    // run beside an upload that holds it too.
    ostrel::SharedLock lock(reconfigMtx_);
    b_->Push(e);
  }
  if (c.Plugin) {
    // The receiver comes last, so an error from here on leaves the console line and the buffered
    // event in place.
    PluginPtr p = manager_->Plugin(*c.Plugin);
    if (!p) return ostrel::Unexpected(ostrel::Errorf("plugin %q not found", *c.Plugin));
    if (auto* l = dynamic_cast<Logger*>(p.get())) return l->Log(ctx, e);
    if (auto* lp = dynamic_cast<plugins::LoggerPlugin*>(p.get())) {
      OSTREL_ASSIGN_OR_RETURN(logging::LoggerPtr h, getStructuredLogger(*c.Plugin, *lp));
      logging::Fields fields;
      for (auto& [k, v] : eventToAttrs(e)) fields.emplace(k, v);
      h->WithFields(std::move(fields))->Info("Decision Log");
      return ostrel::OkStatus();
    }
    return ostrel::Unexpected(
        ostrel::Errorf("plugin %q does not implement Logger or LoggerPlugin interface", *c.Plugin));
  }
  return ostrel::OkStatus();
}

}  // namespace pexo::plugins::logs
