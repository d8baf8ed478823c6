/*
 * Carries an engine instance through its life: it fills in default options, builds and starts a
 * plug-in manager, replaces it on reconfiguration and stops it. New and Configure both end in the
 * private configure, which creates the manager from the text, hooks up its triggers, swaps it into
 * state_ under mtx_ and then starts it. A replaced manager is stopped on a thread of its own,
 * which the destructor joins. Readiness travels through a ReadySignal: the plug-in status listener
 * closes it, and configure waits on it when the caller supplied none.
 */
#include "pexo/sdk/sdk.h"
#include "internal/core/mutex.h"
#include "pexo/sdk/sdk_internal.h"

#include "internal/core/uuid.h"
#include "pexo/ast/location/location.h"
#include "pexo/plugins/discovery/discovery.h"
#include "pexo/runtime/info/info.h"
#include "pexo/storage/inmem/inmem.h"
#include "pexo/util/unmarshal.h"

namespace pexo::sdk {

namespace logging = plugins::logging;

// The flag changes under the lock that Wait holds while testing it, so a wake-up cannot fall
// between that test and the wait.
void ReadySignal::Close() {
  ostrel::MutexLock l(mu_);
  if (closed_) return;
  closed_ = true;
  cv_.notify_all();
}

bool ReadySignal::Closed() const {
  ostrel::MutexLock l(mu_);
  return closed_;
}

// The flag is tested before the context, so a closed signal succeeds even if the context has ended
// too.
ostrel::Status ReadySignal::Wait(const ostrel::Context& ctx) const {
  // The context offers no wake-up of its own here, so the wait looks at it every few milliseconds.
  ostrel::UniqueLock l(mu_);
  while (!closed_) {
    if (ctx.Done()) return ctx.Err();
    cv_.wait_for(l, std::chrono::milliseconds(5));
  }
  return ostrel::OkStatus();
}

// The reader owns the text and returns a copy, so it can be called repeatedly and outlives the
// argument.
ConfigReader ConfigText(std::string text) {
  return [text = std::move(text)]() -> ostrel::Result<std::string> { return text; };
}

Error::Error(std::string code, std::string message) : Code(std::move(code)), MessageText(std::move(message)) {}

std::string Error::Message() const { return MessageText.empty() ? Code : Code + ": " + MessageText; }

const Error* AsError(const ostrel::Error& e) { return ostrel::As<Error>(e); }

ostrel::Result<std::string> NewUUID4() { return ostrel::NewUUID(); }

// Prints of policies go to the instance logger of the configuration that made the hook, with the
// print statement's location.
class PEXO::PrintHook final : public lirra::Hook {
 public:
  explicit PrintHook(logging::LoggerPtr l) : logger_(std::move(l)) {}
  ostrel::Status Print(const ast::LocationPtr& loc, std::string_view msg) override {
    // The message goes through "%s" so that a percent sign printed by a policy is not taken as a
    // format directive.
    logger_->WithFields({{"line", util::Native::String(ast::String(loc.get()))}})->Info("%s", msg);
    return ostrel::OkStatus();
  }

 private:
  logging::LoggerPtr logger_;
};

std::pair<std::shared_ptr<PEXO>, ostrel::Status> PEXO::New(const ostrel::Context& ctx, Options opts) {
  std::map<std::string, plugins::FactoryPtr> factories(opts.Plugins.begin(), opts.Plugins.end());
  if (opts.ID.empty()) {
    auto id = NewUUID4();
    if (!id) return {nullptr, ostrel::Unexpected(id.error())};
    opts.ID = *id;
  }
  // Remembers that the signal was made here: the caller has no handle to wait on, so configure
  // must do the waiting.
  bool block = false;
  if (!opts.Ready) {
    opts.Ready = std::make_shared<ReadySignal>();
    block = true;
  }
  if (!opts.Logger) opts.Logger = std::make_shared<logging::BufferedLogger>(1000, logging::Level::kInfo);
  if (!opts.ConsoleLogger) opts.ConsoleLogger = logging::NewStandardLogger(logging::Level::kInfo);
  if (!opts.Config) opts.Config = ConfigText("{}");
  auto text = opts.Config();
  if (!text) return {nullptr, ostrel::Unexpected(text.error())};
  if (!opts.Store) opts.Store = std::shared_ptr<storage::Store>(storage::inmem::New().release());
  if (auto st = opts.Hooks.Validate(); !st) {
    return {nullptr, ostrel::Unexpected(ostrel::Wrap(st.error(), "hooks"))};
  }

  std::shared_ptr<PEXO> p(new PEXO());
  p->id_ = opts.ID;
  p->store_ = opts.Store;
  p->hooks_ = opts.Hooks;
  {
    ostrel::MutexLock l(p->mtx_);  // not shared yet: taken for the fields it guards
    p->state_.queryCache = std::make_shared<QueryCache>();
    p->config_ = *text;
    p->logger_ = opts.Logger;
  }
  p->console_ = opts.ConsoleLogger;
  p->plugins_ = std::move(factories);
  p->managerOpts_ = std::move(opts.ManagerOpts);
  // LanguageV0 wins when both flags are set; LirraVersion counts only when neither is.
  p->lirraVersion_ = opts.LanguageV0   ? ast::LirraVersion::kV0
                     : opts.LanguageV1 ? ast::LirraVersion::kV1
                                       : opts.LirraVersion;
  ostrel::Status st = p->configure(ctx, *text, opts.Ready, block);
  return {p, st};
}

// Stops the current manager even if the caller already did, so a second Stop has to be harmless.
// The threads must be joined, since destroying a joinable std::thread terminates the program.
PEXO::~PEXO() {
  ostrel::Context ctx;
  Stop(ctx);
  std::vector<std::thread> stoppers;
  {
    ostrel::MutexLock l(stoppersMu_);
    stoppers.swap(stoppers_);
  }
  for (auto& t : stoppers) t.join();
}

// An error before the swap leaves the previous manager, caches and config_ in place. Start comes
// after the swap, so its error is returned with the new manager already installed.
ostrel::Status PEXO::configure(const ostrel::Context& ctx, const std::string& text, const ReadyPtr& ready, bool block) {
  // The runtime term and the boot configuration describe the configuration being installed, so that
  // policies and discovery never see the one it replaces.
  OSTREL_ASSIGN_OR_RETURN(ast::TermPtr info, runtime::info::NewWithOptions(text, false, false));
  logging::LoggerPtr logger;
  {
    ostrel::MutexLock l(mtx_);
    logger = logger_;
  }
  auto printHook = std::make_shared<PrintHook>(logger);
  ast::ParserOptions parser;
  parser.ProcessAnnotation = true;
  parser.lirraVersion = lirraVersion_;
  std::vector<plugins::ManagerOption> opts{
      plugins::Info(info),
      plugins::Logger(logger),
      plugins::ConsoleLogger(console_),
      plugins::WithParserOptions(parser),
      plugins::EnablePrintStatements(logger->Enabled(logging::Level::kInfo)),
      plugins::PrintHook(printHook),
      plugins::WithHooks(hooks_),
  };
  opts.insert(opts.end(), managerOpts_.begin(), managerOpts_.end());

  // The manager receives a bare pointer to the store; store_ keeps the store alive for it.
  OSTREL_ASSIGN_OR_RETURN(std::unique_ptr<plugins::Manager> created,
                          plugins::Manager::New(text, id_, store_.get(), opts));
  std::shared_ptr<plugins::Manager> manager(std::move(created));

  // Prepared queries are tied to the compiled policies they were built from, so a new compiler
  // empties the cache. Clear runs without mtx_, because it may have to wait for a preparation in
  // progress.
  manager->RegisterCompilerTrigger([this](storage::Transaction&) {
    std::shared_ptr<QueryCache> cache;
    {
      ostrel::MutexLock l(mtx_);
      cache = state_.queryCache;
    }
    if (cache) cache->Clear();
  });
  // One missing or non-OK status keeps the signal open. Once closed it stays closed, even if a
  // plug-in later leaves the OK state.
  manager->RegisterPluginStatusListener("sdk", [ready](const plugins::StatusMap& statuses) {
    if (ready->Closed()) return;
    for (const auto& [_, s] : statuses) {
      if (!s || s->State != plugins::kStateOK) return;
    }
    ready->Close();
  });

  util::Native boot;
  OSTREL_RETURN_IF_ERROR(util::Unmarshal(text, &boot));
  OSTREL_ASSIGN_OR_RETURN(std::shared_ptr<plugins::discovery::Discovery> disco,
                          plugins::discovery::Discovery::New(
                              *manager, {plugins::discovery::Factories(plugins_), plugins::discovery::Hooks(hooks_),
                                         plugins::discovery::BootConfig(boot)}));
  manager->Register(std::string(plugins::discovery::kName), disco);

  auto cacheConfig = std::make_shared<const topdown::cache::Config>(manager->InterQueryBuiltinCacheConfig());
  {
    ostrel::MutexLock l(mtx_);
    // The thread holds its own reference, so the old manager lives until its Stop returns, and
    // mtx_ is not held for that long.
    if (std::shared_ptr<plugins::Manager> previous = state_.manager) {
      ostrel::MutexLock s(stoppersMu_);
      stoppers_.emplace_back([previous, ctx] { previous->Stop(ctx); });
    }
    state_.manager = manager;
    // A fresh object instead of Clear: a call still working on the old snapshot fills the old
    // cache, not this one.
    state_.queryCache = std::make_shared<QueryCache>();
    state_.interQueryBuiltinCache = std::make_shared<topdown::cache::InterQueryCache>(ctx, cacheConfig);
    state_.interQueryBuiltinValueCache = std::make_shared<topdown::cache::InterQueryValueCache>(cacheConfig);
    state_.printHook = printHook;
    config_ = text;
  }

  // Runs without mtx_, which the compiler trigger takes when policies are activated.
  OSTREL_RETURN_IF_ERROR(manager->Start(ctx));
  {
    // The next configure passes this resolved logger to its manager and print hook.
    logging::LoggerPtr resolved = manager->ResolveBufferedLogger(nullptr);
    ostrel::MutexLock l(mtx_);
    logger_ = resolved;
  }
  if (block) return ready->Wait(ctx);
  return ostrel::OkStatus();
}

ostrel::Status PEXO::Configure(const ostrel::Context& ctx, ConfigOptions opts) {
  bool block = false;
  if (!opts.Ready) {
    opts.Ready = std::make_shared<ReadySignal>();
    block = true;
  }
  if (!opts.Config) opts.Config = ConfigText("{}");
  OSTREL_ASSIGN_OR_RETURN(std::string text, opts.Config());
  {
    // The texts are compared character by character, so a change in spacing alone rebuilds the
    // engine. The lock ends with this block because configure takes mtx_ itself.
    ostrel::MutexLock l(mtx_);
    if (text == config_) {
      opts.Ready->Close();
      return ostrel::OkStatus();
    }
  }
  return configure(ctx, text, opts.Ready, block);
}

plugins::PluginPtr PEXO::Plugin(const std::string& name) {
  std::shared_ptr<plugins::Manager> m = ManagerForTesting();
  return m ? m->Plugin(name) : nullptr;
}

// The stopped manager stays in state_, so Plugin and ManagerForTesting still return it afterwards.
void PEXO::Stop(const ostrel::Context& ctx) {
  if (std::shared_ptr<plugins::Manager> m = ManagerForTesting()) m->Stop(ctx);
}

std::shared_ptr<plugins::Manager> PEXO::ManagerForTesting() {
  ostrel::MutexLock l(mtx_);
  return state_.manager;
}

size_t PEXO::QueryCacheSizeForTesting() {
  std::shared_ptr<QueryCache> c;
  {
    ostrel::MutexLock l(mtx_);
    c = state_.queryCache;
  }
  return c ? c->Size() : 0;
}

}  // namespace pexo::sdk
