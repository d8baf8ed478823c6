#pragma once
// The plug-in contract and the plug-in Manager: the engine's long-lived parts run as plug-ins under one
// manager, which owns the store reference, the configuration, the service clients, the keys, the
// compiled policy set in force and the status loop that tells listeners about plug-in states.
//
// Locks: mtx_ (configuration, services, keys, registrations, trigger lists, logger) is never held
// while a plug-in starts or stops or while the status loop is offered a message; compilerMu_,
// wasmMu_ and externalMu_ are separate and never taken while mtx_ is needed. The commit trigger runs on
// the committing task under the store's commit lock: it and every compiler trigger must not open a
// transaction.

#include <any>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/mutex.h"
#include "internal/core/result.h"
#include "pexo/ast/compile.h"
#include "pexo/ast/parser.h"
#include "pexo/bundle/bundle.h"
#include "pexo/config/config.h"
#include "pexo/config/keys.h"
#include "pexo/plugins/hooks.h"
#include "pexo/plugins/logging/logging.h"
#include "pexo/plugins/rest/rest.h"
#include "pexo/storage/storage.h"
#include "pexo/topdown/cache/cache.h"

namespace pexo::versioncheck {
class Checker;
}  // namespace pexo::versioncheck

namespace ostrel::metrics {
class Registry;
}

namespace pexo::lirra {
class Hook;
}  // namespace pexo::lirra

namespace pexo::plugins {

class Manager;
class VersionReportLoop;

inline constexpr std::string_view kStateNotReady = "NOT_READY";
inline constexpr std::string_view kStateOK = "OK";

struct Status {
  std::string State;
  std::string Message;
  // "{<state> "<message>"}"
  std::string String() const;
  friend bool operator==(const Status&, const Status&) = default;
};
using StatusPtr = std::shared_ptr<Status>;
using StatusMap = std::map<std::string, StatusPtr>;
// Equal when both are absent, or both present with equal state and message.
bool StatusEqual(const StatusPtr& a, const StatusPtr& b);
StatusMap CopyPluginStatus(const StatusMap& m);

using StatusListener = std::function<void(const StatusMap&)>;

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual void Reconfigure(const ostrel::Context& ctx, const std::any& config) = 0;
  [[nodiscard]] virtual ostrel::Status Start(const ostrel::Context& ctx) = 0;
  virtual void Stop(const ostrel::Context& ctx) = 0;
};
using PluginPtr = std::shared_ptr<Plugin>;

class Factory {
 public:
  virtual ~Factory() = default;
  virtual PluginPtr New(Manager& m, const std::any& config) = 0;
  [[nodiscard]] virtual ostrel::Result<std::any> Validate(Manager& m, std::string_view raw) = 0;
};
using FactoryPtr = std::shared_ptr<Factory>;

// A plug-in that supplies the engine's logger.
class LoggerPlugin : public Plugin {
 public:
  virtual logging::LoggerPtr Logger() = 0;
};

// "periodic" (the default), "manual" or "immediate".
using TriggerMode = std::string;
inline constexpr std::string_view kTriggerPeriodic = "periodic";
inline constexpr std::string_view kTriggerManual = "manual";
inline constexpr std::string_view kTriggerImmediate = "immediate";

[[nodiscard]] ostrel::Result<TriggerMode> ValidateAndInjectDefaultsForTriggerMode(
    const std::optional<TriggerMode>& discovery, const std::optional<TriggerMode>& plugin);

// A WebAssembly resolver of an activated bundle; the system runs no WebAssembly, so the list stays
// empty unless a caller installs resolvers through a transaction context.
class WasmResolver {
 public:
  virtual ~WasmResolver() = default;
  [[nodiscard]] virtual ostrel::Status SetDataPath(const ostrel::Context& ctx, const storage::Path& path,
                                                   const util::Native& value) = 0;
  [[nodiscard]] virtual ostrel::Status RemoveDataPath(const ostrel::Context& ctx, const storage::Path& path) = 0;
};
using WasmResolvers = std::vector<std::shared_ptr<WasmResolver>>;

using CompilerPtr = std::shared_ptr<ast::Compiler>;

// The transaction-context entries that hand a compiled policy set and resolvers to the commit trigger.
void SetCompilerOnContext(storage::Context& ctx, CompilerPtr c);
CompilerPtr GetCompilerOnContext(const storage::Context* ctx);
void SetWasmResolversOnContext(storage::Context& ctx, WasmResolvers r);

using CompilerTrigger = std::function<void(storage::Transaction&)>;
using CacheTrigger = std::function<void(const topdown::cache::Config&)>;
using NDCacheTrigger = std::function<void(bool)>;

// What the REST clients of the services are built with.
struct ServiceOptions {
  config::RawJSON Raw;
  rest::AuthPluginLookupFunc AuthPlugin;
  config::KeysMap Keys;
  logging::LoggerPtr Logger;
  std::vector<std::string> DistributedTacingOpts;
  uint16_t MinTLSVersion = 0;
  std::optional<std::vector<uint16_t>> CipherSuites;
};

// Builds the clients of the services section (a list of records with "name", or a map by name).
[[nodiscard]] ostrel::Result<std::map<std::string, rest::Client>> ParseServicesConfig(const ServiceOptions& opts);
// Replaces each "${NAME}" by the environment variable's value ("${}" by nothing); unset names stay.
std::string SubEnvVars(std::string_view s);

// The initial load, inside one write transaction.
struct InsertAndCompileOptions {
  storage::Store* Store = nullptr;
  storage::Transaction* Txn = nullptr;
  util::Native Documents;                                               // a map, or null
  std::map<std::string, std::pair<ast::ModulePtr, std::string>> Files;  // name -> (parsed, raw)
  std::map<std::string, ::pexo::bundle::Bundle>* Bundles = nullptr;
  int64_t MaxErrors = -1;
  bool EnablePrintStatements = false;
  ast::ParserOptions ParserOptions;
  std::string BundleActivatorPlugin;
  std::vector<std::pair<ast::Rc<ast::Ref>, std::shared_ptr<ast::ExternalRuleSource>>> ExternalSources;
  storage::ContextPtr TxnCtx;
};
struct InsertAndCompileResult {
  CompilerPtr Compiler;
  std::shared_ptr<metrics::Metrics> Metrics;
};
[[nodiscard]] ostrel::Result<InsertAndCompileResult> InsertAndCompile(const ostrel::Context& ctx,
                                                                      InsertAndCompileOptions& opts);

using ManagerOption = std::function<void(Manager&)>;
ManagerOption Info(ast::TermPtr info);
ManagerOption InitBundles(std::map<std::string, ::pexo::bundle::Bundle> b);
ManagerOption MaxErrors(int64_t n);
ManagerOption GracefulShutdownPeriod(int64_t seconds);
ManagerOption Logger(logging::LoggerPtr l);
ManagerOption ConsoleLogger(logging::LoggerPtr l);
ManagerOption EnablePrintStatements(bool yes);
// Where the lines of print statements in the manager's own queries (decision-log masking and drop
// rules) go; none by default, and then they go nowhere.
ManagerOption PrintHook(std::shared_ptr<lirra::Hook> h);
ManagerOption WithHooks(hooks::Hooks h);
ManagerOption WithParserOptions(ast::ParserOptions o);
// The registry the status plug-in's Prometheus metrics are registered on; none by default, and then
// those metrics are kept but not exposed. It must outlive the manager.
ManagerOption WithPrometheusRegister(ostrel::metrics::Registry* r);

class Manager {
 public:
  // Parses the configuration, applies the options, fills the defaults, runs the configuration hooks,
  // parses keys, caching and services, and starts the status loop. The store must outlive the manager.
  [[nodiscard]] static ostrel::Result<std::unique_ptr<Manager>> New(std::string_view raw, std::string id,
                                                                    storage::Store* store,
                                                                    const std::vector<ManagerOption>& opts = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  storage::Store* const Store;
  const std::string ID;
  ast::TermPtr Info() const { return info_; }

  // Registry.
  void Register(const std::string& name, PluginPtr p);
  std::vector<std::string> Plugins() const;
  PluginPtr Plugin(const std::string& name) const;
  rest::AuthPluginPtr AuthPlugin(const std::string& name) const;
  std::vector<std::string> Services() const;
  rest::Client Client(const std::string& name) const;
  config::KeysMap PublicKeys() const;
  std::optional<std::map<std::string, std::string>> Labels() const;
  config::Config GetConfig() const;
  topdown::cache::Config InterQueryBuiltinCacheConfig() const;
  ServiceOptions DefaultServiceOpts(const config::Config& c) const EXCLUDES(mtx_);
  logging::LoggerPtr Logger() const EXCLUDES(mtx_);
  void SetLogger(logging::LoggerPtr l);
  logging::LoggerPtr ResolveBufferedLogger(logging::LoggerPtr given);
  logging::LoggerPtr ConsoleLogger() const { return consoleLogger_; }
  bool EnablePrintStatements() const { return enablePrintStatements_; }
  lirra::Hook* PrintHook() const { return printHook_.get(); }
  const ast::ParserOptions& ParserOptions() const { return parserOptions_; }
  ostrel::metrics::Registry* PrometheusRegister() const { return prometheusRegister_; }
  const hooks::Hooks& Hooks() const { return hooks_; }
  void AppendHook(hooks::HookPtr h) { hooks_.Append(std::move(h)); }
  void ServerInitialized();
  // Whether ServerInitialized has been called; WaitServerInitialized blocks until it is.
  bool IsServerInitialized() const;
  int64_t MaxErrorsForTesting() const { return maxErrors_; }
  bool CloseStoreOnStopForTesting() const { return closeStoreOnStop_; }

  // Plug-in status.
  void UpdatePluginStatus(const std::string& name, StatusPtr status);
  StatusMap PluginStatus();
  void RegisterPluginStatusListener(const std::string& name, StatusListener l);
  void UnregisterPluginStatusListener(const std::string& name);

  // Lifecycle.
  [[nodiscard]] ostrel::Status Init(const ostrel::Context& ctx);
  [[nodiscard]] ostrel::Status Start(const ostrel::Context& ctx);
  void Stop(const ostrel::Context& ctx);
  [[nodiscard]] ostrel::Status Reconfigure(const config::Config& c);

  // Compiler and triggers.
  CompilerPtr GetCompiler() const;
  void RegisterCompilerTrigger(CompilerTrigger t);
  void RegisterCacheTrigger(CacheTrigger t);
  void RegisterNDCacheTrigger(NDCacheTrigger t);
  WasmResolvers GetWasmResolvers() const;
  void RegisterExternalSource(ast::Rc<ast::Ref> ref, std::shared_ptr<ast::ExternalRuleSource> src);
  std::vector<std::pair<ast::Rc<ast::Ref>, std::shared_ptr<ast::ExternalRuleSource>>> GetExternalSources() const;

  // How many compilers the commit trigger built from the store (not carried in by a transaction).
  int64_t StoreCompilationsForTesting() const { return storeCompilations_.load(); }

 private:
  friend ManagerOption Info(ast::TermPtr);
  friend ManagerOption InitBundles(std::map<std::string, ::pexo::bundle::Bundle>);
  friend ManagerOption MaxErrors(int64_t);
  friend ManagerOption GracefulShutdownPeriod(int64_t);
  friend ManagerOption Logger(logging::LoggerPtr);
  friend ManagerOption ConsoleLogger(logging::LoggerPtr);
  friend ManagerOption EnablePrintStatements(bool);
  friend ManagerOption PrintHook(std::shared_ptr<lirra::Hook>);
  friend ManagerOption WithHooks(hooks::Hooks);
  friend ManagerOption WithParserOptions(ast::ParserOptions);
  friend ManagerOption WithPrometheusRegister(ostrel::metrics::Registry*);

  Manager(storage::Store* store, std::string id, config::Config c);

  // Status loop.
  struct StatusMsg;
  bool Offer(StatusMsg& m, bool wait_done);
  void StatusLoop();
  void StopStatusLoop();

  void OnCommit(const ostrel::Context& ctx, storage::Transaction& txn, const storage::TriggerEvent& ev);
  [[nodiscard]] ostrel::Result<CompilerPtr> LoadCompilerFromStore(const ostrel::Context& ctx,
                                                                  storage::Transaction& txn);

  // Fixed at construction (before the manager is shared).
  ast::TermPtr info_;
  // The bundles activated by Init, shared with every manager made from the same options (a
  // reconfiguration makes a new manager that activates them again). Once activated they keep their
  // policy text only; the parsed modules are made again for the next activation.
  struct InitBundleSet;
  std::shared_ptr<InitBundleSet> initBundles_;
  int64_t maxErrors_ = -1;
  int64_t gracefulShutdownPeriod_ = 0;
  logging::LoggerPtr consoleLogger_;
  bool enablePrintStatements_ = false;
  std::shared_ptr<lirra::Hook> printHook_;
  hooks::Hooks hooks_;
  ast::ParserOptions parserOptions_;
  ostrel::metrics::Registry* prometheusRegister_ = nullptr;
  std::map<std::string, std::string> bootstrapConfigLabels_;
  bool closeStoreOnStop_ = true;
  std::string bundleActivatorPlugin_;
  // No option turns the version report on: this server never asks for the latest release.
  bool enableVersionCheck_ = false;
  std::shared_ptr<versioncheck::Checker> versionChecker_;
  std::unique_ptr<VersionReportLoop> versionReportLoop_;

  mutable ostrel::Mutex mtx_;
  config::Config config_ GUARDED_BY(mtx_);
  topdown::cache::Config interQueryBuiltinCacheConfig_ GUARDED_BY(mtx_);
  std::map<std::string, rest::Client> services_ GUARDED_BY(mtx_);
  config::KeysMap keys_ GUARDED_BY(mtx_);
  std::vector<std::pair<std::string, PluginPtr>> plugins_ GUARDED_BY(mtx_);
  std::vector<CompilerTrigger> registeredTriggers_ GUARDED_BY(mtx_);
  std::vector<CacheTrigger> registeredCacheTriggers_ GUARDED_BY(mtx_);
  std::vector<NDCacheTrigger> registeredNDCacheTriggers_ GUARDED_BY(mtx_);
  logging::LoggerPtr logger_ GUARDED_BY(mtx_);
  bool initialized_ GUARDED_BY(mtx_) = false;
  bool stopped_ GUARDED_BY(mtx_) = false;
  std::shared_ptr<storage::TriggerHandle> storeTriggerHandle_ GUARDED_BY(mtx_);

  mutable ostrel::SharedMutex compilerMu_;
  CompilerPtr compiler_ GUARDED_BY(compilerMu_);
  mutable ostrel::SharedMutex wasmMu_ ACQUIRED_BEFORE(mtx_);  // a failed update logs under it
  WasmResolvers wasmResolvers_ GUARDED_BY(wasmMu_);
  mutable ostrel::SharedMutex externalMu_;
  std::optional<std::vector<std::pair<ast::Rc<ast::Ref>, std::shared_ptr<ast::ExternalRuleSource>>>> externalSources_
      GUARDED_BY(externalMu_);

  std::atomic<bool> serverInitialized_{false};
  std::atomic<int64_t> storeCompilations_{0};

  // The status loop's hand-over state.
  ostrel::Mutex loopMu_;
  ostrel::CondVar loopCv_;
  std::deque<StatusMsg*> loopQueue_ GUARDED_BY(loopMu_);  // offers not yet taken
  bool loopStopRequested_ GUARDED_BY(loopMu_) = false;
  bool loopDone_ GUARDED_BY(loopMu_) = false;
  StatusMap finalPluginStatus_;  // written by the loop before loopDone_ is set
  std::thread loop_;
};

}  // namespace pexo::plugins
