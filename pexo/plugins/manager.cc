/*
 * Builds the plug-in manager from raw configuration and options, then serves its registry and
 * settings. New applies the options, runs the configuration hooks on a copy, derives keys, cache
 * settings and services from the result, and starts the status loop thread last. Later lookups of
 * plug-ins, services, keys and labels lock mtx_ and hand out copies or shared pointers, so callers
 * work without the lock. Registering a plug-in also sends a message to the status loop, which the
 * destructor stops and joins.
 */
#include <algorithm>

#include "internal/core/error.h"
#include "internal/core/format.h"
#include "pexo/plugins/manager_internal.h"
#include "pexo/plugins/plugins.h"
#include "pexo/plugins/version_report.h"

namespace pexo::plugins {

std::string Status::String() const { return "{" + State + " " + ostrel::Quote(Message) + "}"; }

// Compares the values behind the pointers; two nulls are equal, and a null differs from any
// status, even an empty one.
bool StatusEqual(const StatusPtr& a, const StatusPtr& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

// Copies each Status, not just its pointer, so a change made through the copy does not reach the
// original. A name with a null status keeps its entry.
StatusMap CopyPluginStatus(const StatusMap& m) {
  StatusMap out;
  for (const auto& [k, v] : m) out[k] = v ? std::make_shared<Status>(*v) : nullptr;
  return out;
}

namespace {

ostrel::Status ValidateTriggerMode(const TriggerMode& m) {
  if (m == kTriggerPeriodic || m == kTriggerManual || m == kTriggerImmediate) return ostrel::OkStatus();
  return ostrel::Unexpected(ostrel::Errorf("invalid trigger mode %q (want %q, %q or %q)", m, kTriggerPeriodic,
                                           kTriggerManual, kTriggerImmediate));
}

}  // namespace

// A mismatch is reported before validity is checked: "often" with "manual" gives the mismatch
// error, while "often" alone gives the invalid mode error. With neither set, the result is
// periodic.
ostrel::Result<TriggerMode> ValidateAndInjectDefaultsForTriggerMode(const std::optional<TriggerMode>& d,
                                                                    const std::optional<TriggerMode>& p) {
  if (!d && !p) return TriggerMode(kTriggerPeriodic);
  if (d && p && *d != *p) {
    return ostrel::Unexpected(
        ostrel::Errorf("trigger mode mismatch: %s and %s (hint: check discovery configuration)", *d, *p));
  }
  const TriggerMode& m = d ? *d : *p;
  OSTREL_RETURN_IF_ERROR(ValidateTriggerMode(m));
  return m;
}

void SetCompilerOnContext(storage::Context& ctx, CompilerPtr c) { ctx.Put("compiler", std::move(c)); }

CompilerPtr GetCompilerOnContext(const storage::Context* ctx) {
  if (ctx == nullptr) return nullptr;
  const std::any* v = ctx->Get("compiler");
  if (v == nullptr) return nullptr;
  // The pointer form of any_cast gives null instead of throwing when the stored type is not
  // exactly CompilerPtr.
  const CompilerPtr* c = std::any_cast<CompilerPtr>(v);
  return c != nullptr ? *c : nullptr;
}

void SetWasmResolversOnContext(storage::Context& ctx, WasmResolvers r) { ctx.Put("wasmResolvers", std::move(r)); }

ManagerOption Info(ast::TermPtr info) {
  return [info = std::move(info)](Manager& m) { m.info_ = info; };
}
ManagerOption InitBundles(std::map<std::string, ::pexo::bundle::Bundle> b) {
  auto set = std::make_shared<Manager::InitBundleSet>();
  {
    ostrel::MutexLock l(set->mu);
    set->bundles = std::move(b);
  }
  return [set = std::move(set)](Manager& m) { m.initBundles_ = set; };
}
ManagerOption MaxErrors(int64_t n) {
  return [n](Manager& m) { m.maxErrors_ = n; };
}
ManagerOption GracefulShutdownPeriod(int64_t seconds) {
  return [seconds](Manager& m) { m.gracefulShutdownPeriod_ = seconds; };
}
ManagerOption Logger(logging::LoggerPtr l) {
  // Copies the captured logger rather than moving it, because one option may be applied to several
  // managers.
  return [l = std::move(l)](Manager& m) { m.SetLogger(l); };
}
ManagerOption ConsoleLogger(logging::LoggerPtr l) {
  return [l = std::move(l)](Manager& m) { m.consoleLogger_ = l; };
}
ManagerOption EnablePrintStatements(bool yes) {
  return [yes](Manager& m) { m.enablePrintStatements_ = yes; };
}
ManagerOption PrintHook(std::shared_ptr<lirra::Hook> h) {
  return [h = std::move(h)](Manager& m) { m.printHook_ = h; };
}
ManagerOption WithHooks(hooks::Hooks h) {
  return [h = std::move(h)](Manager& m) { m.hooks_ = h; };
}
ManagerOption WithParserOptions(ast::ParserOptions o) {
  return [o = std::move(o)](Manager& m) { m.parserOptions_ = o; };
}

ManagerOption WithPrometheusRegister(ostrel::metrics::Registry* r) {
  return [r](Manager& m) { m.prometheusRegister_ = r; };
}

Manager::Manager(storage::Store* store, std::string id, config::Config c)
    : Store(store), ID(std::move(id)), initBundles_(std::make_shared<InitBundleSet>()), config_(std::move(c)) {
  if (config_.Labels) bootstrapConfigLabels_ = *config_.Labels;
}

// The manager is not shared before New returns, so its guarded fields are set here without the lock.
ostrel::Result<std::unique_ptr<Manager>> Manager::New(std::string_view raw, std::string id, storage::Store* store,
                                                      const std::vector<ManagerOption>& opts)
    NO_THREAD_SAFETY_ANALYSIS {
  OSTREL_ASSIGN_OR_RETURN(config::Config parsed, config::ParseConfig(raw, id));
  std::unique_ptr<Manager> m(new Manager(store, std::move(id), std::move(parsed)));
  // Options run before the defaults below, which fill in only what no option has set.
  for (const auto& o : opts) o(*m);
  if (m->parserOptions_.lirraVersion == ast::LirraVersion::kUndefined) {
    m->parserOptions_.lirraVersion = ast::LirraVersion::kV1;
  }
  if (!m->logger_) m->logger_ = logging::Get();
  if (!m->consoleLogger_) m->consoleLogger_ = logging::NewStandardLogger(logging::Level::kInfo);

  // Hooks change this copy, and config_ keeps the parsed configuration. Keys, caching and services
  // are read from the copy.
  config::Config c = m->config_;
  std::vector<ostrel::Error> errs;
  ostrel::Context bg;
  m->hooks_.Each([&](const hooks::HookPtr& h) {
    auto* ch = dynamic_cast<hooks::ConfigHook*>(h.get());
    if (ch == nullptr) return;
    auto next = ch->OnConfig(bg, c);
    if (next) {
      // The next hook sees this result. After a failure c stays as it was and the remaining hooks
      // still run, so their errors are gathered too.
      c = std::move(*next);
    } else {
      errs.push_back(next.error());
    }
  });
  if (!errs.empty()) {
    // One error per line.
    std::string text;
    for (size_t i = 0; i < errs.size(); ++i) text += (i ? "\n" : "") + errs[i].message();
    // A single error is returned as it is, with its type; several become one text. Passing that
    // text through "%s" keeps percent signs in it from being read as format verbs.
    return ostrel::Unexpected(errs.size() == 1 ? errs[0] : ostrel::Errorf("%s", text));
  }

  // Keys come before services, because DefaultServiceOpts copies keys_ into the options.
  OSTREL_ASSIGN_OR_RETURN(m->keys_, keys::ParseKeysConfig(c.Keys));
  OSTREL_ASSIGN_OR_RETURN(m->interQueryBuiltinCacheConfig_, topdown::cache::ParseCachingConfig(c.Caching));
  OSTREL_ASSIGN_OR_RETURN(m->services_, ParseServicesConfig(m->DefaultServiceOpts(c)));
  if (m->enableVersionCheck_) {
    OSTREL_ASSIGN_OR_RETURN(m->versionChecker_, versioncheck::New(m->logger_));
  }
  // The thread holds a raw pointer, which stays valid when the unique_ptr is moved to the caller.
  // On the earlier error returns loop_ was not started, hence the joinable check in the
  // destructor.
  m->loop_ = std::thread([p = m.get()] { p->StatusLoop(); });
  return m;
}

Manager::~Manager() {
  StopStatusLoop();
  if (loop_.joinable()) loop_.join();  // a loop its own listener stopped
}

// Names need not be unique: a second registration is appended, and Plugin goes on returning the
// first. The lock is dropped before the message is offered to the loop.
void Manager::Register(const std::string& name, PluginPtr p) {
  {
    ostrel::MutexLock l(mtx_);
    plugins_.emplace_back(name, std::move(p));
  }
  StatusMsg m;
  m.kind = StatusMsgKind::kInit;
  m.name = name;
  Offer(m, true);
}

std::vector<std::string> Manager::Plugins() const {
  ostrel::MutexLock l(mtx_);
  std::vector<std::string> out;
  for (const auto& [n, _] : plugins_) out.push_back(n);
  return out;
}

PluginPtr Manager::Plugin(const std::string& name) const {
  ostrel::MutexLock l(mtx_);
  for (const auto& [n, p] : plugins_) {
    if (n == name) return p;
  }
  return nullptr;
}

// Null both for an unknown name and for a plug-in that is not an HTTPAuthPlugin. Plugin does the
// locking.
rest::AuthPluginPtr Manager::AuthPlugin(const std::string& name) const {
  return std::dynamic_pointer_cast<rest::HTTPAuthPlugin>(Plugin(name));
}

std::vector<std::string> Manager::Services() const {
  ostrel::MutexLock l(mtx_);
  std::vector<std::string> out;
  for (const auto& [n, _] : services_) out.push_back(n);
  return out;
}

// An unknown name gives a default-constructed client, not an error.
rest::Client Manager::Client(const std::string& name) const {
  ostrel::MutexLock l(mtx_);
  auto it = services_.find(name);
  return it == services_.end() ? rest::Client() : it->second;
}

config::KeysMap Manager::PublicKeys() const {
  ostrel::MutexLock l(mtx_);
  config::KeysMap out;
  for (const auto& [id, k] : keys_) {
    if (k) out[id] = std::make_shared<keys::Config>(*k);
  }
  return out;
}

std::optional<std::map<std::string, std::string>> Manager::Labels() const {
  ostrel::MutexLock l(mtx_);
  return config_.Labels;
}

config::Config Manager::GetConfig() const {
  ostrel::MutexLock l(mtx_);
  return config_.Clone();
}

topdown::cache::Config Manager::InterQueryBuiltinCacheConfig() const {
  ostrel::MutexLock l(mtx_);
  return interQueryBuiltinCacheConfig_;
}

ServiceOptions Manager::DefaultServiceOpts(const config::Config& c) const {
  ServiceOptions o;
  o.Raw = c.Services;
  // The lookup runs when the callback is called, so a plug-in registered after New is found too.
  // It captures a raw this and must not be called once the manager is gone.
  o.AuthPlugin = [this](const std::string& name) { return AuthPlugin(name); };
  ostrel::MutexLock l(mtx_);
  o.Keys = keys_;
  o.Logger = logger_;
  return o;
}

logging::LoggerPtr Manager::Logger() const {
  ostrel::MutexLock l(mtx_);
  return logger_;
}

void Manager::SetLogger(logging::LoggerPtr l) {
  ostrel::MutexLock lock(mtx_);
  logger_ = std::move(l);
}

// Replaces a buffered logger by the first choice available: the configured logger plug-in, then
// the given logger, then a no-op one. If the current logger is not buffered it is returned
// unchanged and the given one is ignored.
logging::LoggerPtr Manager::ResolveBufferedLogger(logging::LoggerPtr given) {
  auto buffered = std::dynamic_pointer_cast<logging::BufferedLogger>(Logger());
  if (!buffered) return Logger();
  config::Config c = GetConfig();
  if (c.Server && c.Server->LoggerPlugin) {
    if (auto lp = std::dynamic_pointer_cast<LoggerPlugin>(Plugin(*c.Server->LoggerPlugin))) {
      logging::LoggerPtr target = lp->Logger();
      if (target) {
        // The level is carried over before the buffer is flushed into the target.
        target->SetLevel(buffered->GetLevel());
        buffered->Flush(target);
        SetLogger(target);
        return target;
      }
    }
  }
  if (given) {
    buffered->Flush(given);
    SetLogger(given);
    return given;
  }
  buffered->Close();
  auto noop = logging::NewNoOpLogger(logging::Level::kInfo);
  SetLogger(noop);
  return noop;
}

void Manager::ServerInitialized() { serverInitialized_.store(true); }
bool Manager::IsServerInitialized() const { return serverInitialized_.load(); }

}  // namespace pexo::plugins
