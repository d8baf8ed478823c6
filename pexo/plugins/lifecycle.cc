// The manager's lifecycle: the initial load, start and stop of the plug-ins, the commit trigger that
// keeps the compiled policy set in step with the store, and reconfiguration.

#include "internal/core/error.h"
#include "internal/core/memory.h"
#include "pexo/ast/errors.h"
#include "pexo/plugins/manager_internal.h"
#include "pexo/plugins/plugins.h"
#include "pexo/plugins/version_report.h"

namespace pexo::plugins {

// Hands out a shared pointer copied under the lock, so a caller keeps a usable compiler even if
// OnCommit installs another one meanwhile.
CompilerPtr Manager::GetCompiler() const {
  ostrel::SharedLock l(compilerMu_);
  return compiler_;
}

// OnCommit works from a copy of this list, so a trigger added while a commit is being handled may
// first run at the next one.
void Manager::RegisterCompilerTrigger(CompilerTrigger t) {
  ostrel::MutexLock l(mtx_);
  registeredTriggers_.push_back(std::move(t));
}

void Manager::RegisterCacheTrigger(CacheTrigger t) {
  ostrel::MutexLock l(mtx_);
  registeredCacheTriggers_.push_back(std::move(t));
}

void Manager::RegisterNDCacheTrigger(NDCacheTrigger t) {
  ostrel::MutexLock l(mtx_);
  registeredNDCacheTriggers_.push_back(std::move(t));
}

WasmResolvers Manager::GetWasmResolvers() const {
  ostrel::SharedLock l(wasmMu_);
  return wasmResolvers_;
}

// Keeps at most one source per reference, compared with Equal rather than by pointer: registering
// a second source for an equal reference overwrites the first in its place. Nothing is compiled
// here; the source counts from the next compilation that calls GetExternalSources.
void Manager::RegisterExternalSource(ast::Rc<ast::Ref> ref, std::shared_ptr<ast::ExternalRuleSource> src) {
  {
    ostrel::MutexLock l(externalMu_);
    if (!externalSources_) externalSources_.emplace();
    bool replaced = false;
    for (auto& [r, s] : *externalSources_) {
      if (r->Equal(*ref)) {
        s = src;
        replaced = true;
        break;
      }
    }
    if (!replaced) externalSources_->emplace_back(ref, src);
  }
  Logger()->Debug("Registered external source for package: %s", ref->String());
}

std::vector<std::pair<ast::Rc<ast::Ref>, std::shared_ptr<ast::ExternalRuleSource>>> Manager::GetExternalSources()
    const {
  ostrel::SharedLock l(externalMu_);
  return externalSources_.value_or(
      std::vector<std::pair<ast::Rc<ast::Ref>, std::shared_ptr<ast::ExternalRuleSource>>>{});
}

// Loads the store and registers the commit trigger in one write transaction. initialized_ is set
// only at the very end: a call after a success returns at once, while a failed one can be
// repeated.
ostrel::Status Manager::Init(const ostrel::Context& ctx) {
  {
    ostrel::MutexLock l(mtx_);
    if (initialized_) return ostrel::OkStatus();
  }
  storage::TransactionParams params;
  params.Write = true;
  params.Context = storage::Context::NewContext();
  std::shared_ptr<storage::TriggerHandle> handle;
  if (enableVersionCheck_ && versionChecker_ && !versionReportLoop_) {
    versionReportLoop_ = std::make_unique<VersionReportLoop>(versionChecker_, Logger());
    versionReportLoop_->Start(ctx);
  }
  // The initial bundles are held for the whole activation; a manager made from the same options
  // waits for it.
  InitBundleSet& init = *initBundles_;
  ostrel::MutexLock bundlesLock(init.mu);
  for (auto& [name, b] : init.bundles) {
    // Needed when an earlier Init, here or in a manager sharing these bundles, dropped the parsed
    // modules after its own activation.
    if (auto parsed = b.ParseDroppedModules(); !parsed) {
      return ostrel::Unexpected(ostrel::Wrap(parsed.error(), "bundle %s", name));
    }
  }
  auto st = storage::Txn(ctx, *Store, params, [&](storage::Transaction& txn) -> ostrel::Status {
    InsertAndCompileOptions o;
    o.Store = Store;
    o.Txn = &txn;
    o.Bundles = &init.bundles;
    o.MaxErrors = maxErrors_;
    o.EnablePrintStatements = enablePrintStatements_;
    o.ParserOptions = parserOptions_;
    o.BundleActivatorPlugin = bundleActivatorPlugin_;
    o.ExternalSources = GetExternalSources();
    o.TxnCtx = params.Context;
    OSTREL_ASSIGN_OR_RETURN(InsertAndCompileResult r, InsertAndCompile(ctx, o));
    // Init never assigns compiler_ itself. It leaves the compiler on the transaction's context,
    // where OnCommit finds it and installs it instead of rebuilding from the policy text.
    SetCompilerOnContext(*params.Context, r.Compiler);
    // An empty list still counts as present, so OnCommit replaces the resolvers rather than
    // treating the load as a data patch.
    SetWasmResolversOnContext(*params.Context, WasmResolvers{});
    storage::TriggerConfig tc;
    tc.OnCommit = [this](const ostrel::Context& c, storage::Transaction& t, const storage::TriggerEvent& ev) {
      // Captures the manager by plain pointer, so the trigger must be unregistered before the
      // manager goes away; Stop does that.
      OnCommit(c, t, ev);
    };
    OSTREL_ASSIGN_OR_RETURN(handle, Store->Register(ctx, txn, std::move(tc)));
    return ostrel::OkStatus();
  });
  if (!st) {
    if (versionReportLoop_) {
      versionReportLoop_->Stop();
      versionReportLoop_.reset();
    }
    return st;
  }
  // The compiler holds its own copy of the modules, and the store their text: what the bundles
  // parsed is needed again only if another manager activates them.
  for (auto& [name, b] : init.bundles) b.DropParsedModules();
  bundlesLock.unlock();
  // The parsed modules and the compiler's scratch took as much memory again as the compiled policy
  // keeps; the compiled copy holds none of it, so those pages can go back to the system (off this
  // thread).
  ostrel::ReleaseFreeMemory();
  ostrel::MutexLock l(mtx_);
  storeTriggerHandle_ = std::move(handle);
  initialized_ = true;
  return ostrel::OkStatus();
}

// Rebuilds from source text alone: any policy that cannot be read or parsed ends the whole load.
// storeCompilations_ counts every run that reaches Compile, also failed ones.
ostrel::Result<CompilerPtr> Manager::LoadCompilerFromStore(const ostrel::Context& ctx, storage::Transaction& txn) {
  OSTREL_ASSIGN_OR_RETURN(std::vector<std::string> ids, Store->ListPolicies(ctx, txn));
  std::map<std::string, ast::ModulePtr> modules;
  for (const auto& id : ids) {
    OSTREL_ASSIGN_OR_RETURN(std::string src, Store->GetPolicy(ctx, txn, id));
    OSTREL_ASSIGN_OR_RETURN(ast::ModulePtr m, ast::ParseModuleWithOpts(id, src, parserOptions_));
    modules[id] = m;
  }
  CompilerPtr c = ast::NewCompiler();
  c->WithEnablePrintStatements(enablePrintStatements_);
  if (parserOptions_.lirraVersion != ast::LirraVersion::kUndefined) {
    c->WithDefaultLirraVersion(parserOptions_.lirraVersion);
  }
  for (const auto& [ref, src] : GetExternalSources()) c->WithExternalSource(ref, src);
  c->Compile(modules);
  storeCompilations_.fetch_add(1);
  // A policy set that does not compile is never installed: queries keep running on the last good one.
  if (c->Failed()) return ostrel::Unexpected(ast::ToError(c->Errors));
  return c;
}

// Installs a compiler first and then updates the resolvers. A compiler found on the event's
// context wins; only without one, and with changed policies, is the store compiled again. If that
// fails, the local compiler stays null, so neither compiler_ nor the triggers are touched.
void Manager::OnCommit(const ostrel::Context& ctx, storage::Transaction& txn, const storage::TriggerEvent& ev) {
  CompilerPtr compiler = GetCompilerOnContext(ev.Context.get());
  if (!compiler && ev.PolicyChanged()) {
    auto built = LoadCompilerFromStore(ctx, txn);
    if (built) {
      compiler = *built;
    } else {
      Logger()->Error("Failed to recompile policies after a store change, keeping the previous ones: %s",
                      built.error().message());
    }
  }
  if (compiler) {
    {
      ostrel::MutexLock l(compilerMu_);
      compiler_ = compiler;
    }
    if (versionReportLoop_ && ev.PolicyChanged()) versionReportLoop_->Notify();
    std::vector<CompilerTrigger> triggers;
    {
      // Copied so that the triggers run without mtx_ held and can call methods that lock it.
      ostrel::MutexLock l(mtx_);
      triggers = registeredTriggers_;
    }
    for (const auto& t : triggers) t(txn);
  }
  const std::any* r = ev.Context ? ev.Context->Get("wasmResolvers") : nullptr;
  // The pointer form of any_cast yields null for another type instead of throwing, so such a value
  // falls through to the data branch.
  if (const WasmResolvers* rs = r != nullptr ? std::any_cast<WasmResolvers>(r) : nullptr) {
    ostrel::MutexLock l(wasmMu_);
    wasmResolvers_ = *rs;
  } else if (ev.DataChanged()) {
    bool reload = false;
    for (const auto& d : ev.Data) {
      // A change at system/bundles/a, say, clears every resolver, while a change at users/1 alone
      // is passed on to the resolvers as a set or a removal.
      if (d.path.HasPrefix(storage::Path{"system", "bundles"})) reload = true;
    }
    ostrel::MutexLock l(wasmMu_);
    if (reload) {
      // No WebAssembly runtime is built into the engine: the bundles in the store yield no resolvers.
      wasmResolvers_.clear();
    } else {
      for (const auto& res : wasmResolvers_) {
        for (const auto& d : ev.Data) {
          auto st = d.Removed ? res->RemoveDataPath(ctx, d.path) : res->SetDataPath(ctx, d.path, d.Data);
          if (!st) {
            Logger()->Error("failed to update wasm runtime data: %s", st.error().message());
            return;
          }
        }
      }
    }
  }
}

ostrel::Status Manager::Start(const ostrel::Context& ctx) {
  bool initialized;
  {
    ostrel::MutexLock l(mtx_);
    initialized = initialized_;
  }
  if (!initialized) OSTREL_RETURN_IF_ERROR(Init(ctx));
  std::vector<std::pair<std::string, PluginPtr>> plugins;
  {
    ostrel::MutexLock l(mtx_);
    plugins = plugins_;
  }
  for (const auto& [_, p] : plugins) OSTREL_RETURN_IF_ERROR(p->Start(ctx));
  // Read after the plug-ins have started, because they may have registered sources that the
  // compilation in Init could not include.
  auto sources = GetExternalSources();
  if (!sources.empty()) {
    storage::TransactionParams read;
    auto st = storage::Txn(ctx, *Store, read, [&](storage::Transaction& txn) -> ostrel::Status {
      OSTREL_ASSIGN_OR_RETURN(CompilerPtr c, LoadCompilerFromStore(ctx, txn));
      ostrel::MutexLock l(compilerMu_);
      compiler_ = std::move(c);
      return ostrel::OkStatus();
    });
    if (!st) return ostrel::Unexpected(ostrel::Wrap(st.error(), "failed to recompile with external sources"));
    Logger()->Debug("Recompiled policies with %d external source(s) after plugin startup",
                    static_cast<int>(sources.size()));
  }
  return ostrel::OkStatus();
}

// Runs once; later calls return at the flag. Plug-ins stop first, while the commit trigger is
// still registered, and the background loops end last.
void Manager::Stop(const ostrel::Context& ctx) {
  std::vector<std::pair<std::string, PluginPtr>> plugins;
  {
    ostrel::MutexLock l(mtx_);
    if (stopped_) return;
    stopped_ = true;
    plugins = plugins_;
  }
  // One deadline covers all plug-ins together: with a period of 10, a plug-in that uses 7 seconds
  // leaves 3 for the rest. Zero or less adds no deadline.
  std::pair<ostrel::Context, std::function<void()>> stop_ctx =
      gracefulShutdownPeriod_ > 0 ? ostrel::WithTimeout(ctx, std::chrono::seconds(gracefulShutdownPeriod_))
                                  : ostrel::WithCancel(ctx);
  for (const auto& [_, p] : plugins) p->Stop(stop_ctx.first);
  std::shared_ptr<storage::TriggerHandle> handle;
  {
    ostrel::MutexLock l(mtx_);
    handle = std::move(storeTriggerHandle_);
  }
  if (handle) {
    storage::TransactionParams params;
    params.Write = true;
    // Uses the caller's ctx, as the plug-ins may have used up the time limit of stop_ctx.
    auto st = storage::Txn(ctx, *Store, params, [&](storage::Transaction& txn) -> ostrel::Status {
      handle->Unregister(ctx, txn);
      return ostrel::OkStatus();
    });
    if (!st) Logger()->Error("Error unregistering store trigger: %v", st.error().message());
  }
  StopStatusLoop();
  if (versionReportLoop_) versionReportLoop_->Stop();
  stop_ctx.second();
}

// Everything that can fail is parsed before the lock is taken and before any member changes, so an
// error leaves the manager as it was.
ostrel::Status Manager::Reconfigure(const config::Config& given) {
  config::Config c = given.Clone();
  ServiceOptions opts = DefaultServiceOpts(c);
  OSTREL_ASSIGN_OR_RETURN(config::KeysMap keys, keys::ParseKeysConfig(c.Keys));
  opts.Keys = keys;
  OSTREL_ASSIGN_OR_RETURN(auto services, ParseServicesConfig(opts));
  OSTREL_ASSIGN_OR_RETURN(topdown::cache::Config cache, topdown::cache::ParseCachingConfig(c.Caching));

  ostrel::MutexLock l(mtx_);
  if (c.Labels) {
    // Bootstrap labels win: with id=a at bootstrap, a given id=b, env=x becomes id=a, env=x.
    for (const auto& [k, v] : bootstrapConfigLabels_) (*c.Labels)[k] = v;
  } else {
    c.Labels = bootstrapConfigLabels_;
  }
  if (!c.PersistenceDirectory) c.PersistenceDirectory = config_.PersistenceDirectory;
  config_ = std::move(c);
  interQueryBuiltinCacheConfig_ = cache;
  // The new services and keys replace the old ones whole: a service or verification key withdrawn from
  // the configuration is no longer handed out.
  services_ = std::move(services);
  keys_ = std::move(keys);
  // Called with mtx_ held, unlike the compiler triggers, so a cache trigger must not call methods
  // that lock mtx_.
  for (const auto& t : registeredCacheTriggers_) t(interQueryBuiltinCacheConfig_);
  for (const auto& t : registeredNDCacheTriggers_) t(config_.NDBuiltinCache);
  return ostrel::OkStatus();
}

}  // namespace pexo::plugins
