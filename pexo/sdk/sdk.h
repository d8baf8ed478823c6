#pragma once
// The embedding facade: one object through which a host program runs a complete policy engine from a
// configuration text. New parses the configuration, creates the plug-in manager and the discovery
// plug-in (which builds the bundle, status, decision-log and custom plug-ins), starts them and signals
// readiness once every plug-in reports "OK". Configure replaces the running configuration, Stop shuts
// the engine down, and Decision and Partial answer policy questions with the current manager's
// compiled policies and store.
//
//   sdk::Options o;
//   o.Config = sdk::ConfigText(R"({"bundles": {"authz": {"resource": "file:///srv/authz.tar.gz"}}})");
//   auto [engine, err] = sdk::PEXO::New(ctx, std::move(o));   // waits for readiness
//   auto [res, derr] = engine->Decision(ctx, {.Path = "/authz/allow", .Input = input});
//
// Locks: mtx_ guards the state and the configuration text and is held only for short copies and swaps,
// never while a manager is created, started or stopped. The query cache has its own lock, taken after
// mtx_ when both are needed; it is held while a missing prepared query is prepared. Any number of
// Decision and Partial calls may run at once and while Configure runs: each works on a snapshot of the
// state and its own read transaction.

#include <any>
#include <chrono>
#include <functional>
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
#include "pexo/ast/lirra_version.h"
#include "pexo/lirra/lirra.h"
#include "pexo/plugins/plugins.h"
#include "pexo/server/types/records.h"
#include "pexo/sdk/decision_log.h"
#include "pexo/storage/storage.h"
#include "pexo/topdown/cache/cache.h"

namespace pexo::sdk {

// A one-shot broadcast signal: closed once, waited on by any number of callers.
class ReadySignal {
 public:
  // Closes the signal; later calls do nothing.
  void Close();
  bool Closed() const;
  // Waits until the signal is closed (success) or the context ends (its error).
  [[nodiscard]] ostrel::Status Wait(const ostrel::Context& ctx) const;

 private:
  mutable ostrel::Mutex mu_;
  mutable ostrel::CondVar cv_;
  bool closed_ GUARDED_BY(mu_) = false;
};
using ReadyPtr = std::shared_ptr<ReadySignal>;

// A source of the configuration text (JSON or YAML); its error is what New and Configure return.
using ConfigReader = std::function<ostrel::Result<std::string>()>;
ConfigReader ConfigText(std::string text);

struct Options {
  // Closed once when the engine is ready. When absent New waits for readiness itself.
  ReadyPtr Ready;
  // Default: a buffering logger keeping up to 1000 entries at level info.
  plugins::logging::LoggerPtr Logger;
  // Default: a standard logger to standard error at level info.
  plugins::logging::LoggerPtr ConsoleLogger;
  // Default: the text "{}".
  ConfigReader Config;
  // Default: a new, empty in-memory store. Shared with every manager of the instance.
  std::shared_ptr<storage::Store> Store;
  hooks::Hooks Hooks;
  std::map<std::string, plugins::FactoryPtr> Plugins;
  // Default: a random (version 4) UUID.
  std::string ID;
  bool LanguageV0 = false;
  bool LanguageV1 = false;
  ast::LirraVersion LirraVersion = ast::LirraVersion::kUndefined;
  // Applied after the facade's own options; later ones override earlier ones.
  std::vector<plugins::ManagerOption> ManagerOpts;
};

struct ConfigOptions {
  ConfigReader Config;
  // When absent Configure waits for readiness itself.
  ReadyPtr Ready;
};

// Where a decision came from: the engine server's record.
using ProvenanceBundleV1 = server::types::ProvenanceBundleV1;
using ProvenanceV1 = server::types::ProvenanceV1;

struct DecisionOptions {
  // Evaluation time; the current time when unset.
  std::optional<std::chrono::system_clock::time_point> Now;
  // Data path of the decision, slash-separated; the configured default decision when empty.
  std::string Path;
  std::optional<util::Native> Input;
  // The non-deterministic built-in cache of this evaluation (recorded in the decision log).
  std::shared_ptr<topdown::builtins::NDBCache> NDBCache;
  bool StrictBuiltinErrors = false;
  topdown::QueryTracer* Tracer = nullptr;
  std::shared_ptr<metrics::Metrics> Metrics;
  topdown::QueryTracer* Profiler = nullptr;
  bool Instrument = false;
  std::string DecisionID;
};

struct DecisionResult {
  std::string ID;
  util::Native Result;
  ProvenanceV1 Provenance;
};

// Turns the residual queries of a partial evaluation into the caller's form.
class PartialQueryMapper {
 public:
  virtual ~PartialQueryMapper() = default;
  [[nodiscard]] virtual ostrel::Result<std::any> MapResults(const lirra::PartialQueries& pq) = 0;
  [[nodiscard]] virtual ostrel::Result<std::any> ResultToJSON(const std::any& result) = 0;
};
// Keeps the partial queries as they are.
class RawMapper final : public PartialQueryMapper {
 public:
  ostrel::Result<std::any> MapResults(const lirra::PartialQueries& pq) override { return std::any(pq); }
  ostrel::Result<std::any> ResultToJSON(const std::any& result) override { return result; }
};

struct PartialOptions {
  std::optional<std::chrono::system_clock::time_point> Now;
  std::optional<util::Native> Input;
  std::string Query;
  std::vector<std::string> Unknowns;
  std::shared_ptr<PartialQueryMapper> Mapper;
  bool StrictBuiltinErrors = false;
  topdown::QueryTracer* Tracer = nullptr;
  std::shared_ptr<metrics::Metrics> Metrics;
  topdown::QueryTracer* Profiler = nullptr;
  bool Instrument = false;
  std::string DecisionID;
};

struct PartialResult {
  std::string ID;
  std::any Result;  // the mapper's result
  lirra::PartialQueries AST;
  ProvenanceV1 Provenance;
};

// The code of an undefined decision.
inline constexpr std::string_view kUndefinedErr = "pexo_undefined_error";
// An error of a decision: "<code>: <message>".
class Error final : public ostrel::ErrorRep {
 public:
  Error(std::string code, std::string message);
  std::string Message() const override;
  std::string Code;
  std::string MessageText;
};
const Error* AsError(const ostrel::Error& e);

// A result (when the decision ran) and an error (when it failed, or when it ran and the evaluation
// failed: then the result carries the id and the provenance gathered).
template <class T>
using Outcome = std::pair<std::optional<T>, ostrel::Status>;

class PEXO {
 public:
  // No instance only when the id or the options cannot be prepared; otherwise the instance together
  // with the result of configuring it (the caller stops or drops an instance whose start failed).
  [[nodiscard]] static std::pair<std::shared_ptr<PEXO>, ostrel::Status> New(const ostrel::Context& ctx, Options opts);
  ~PEXO();
  PEXO(const PEXO&) = delete;
  PEXO& operator=(const PEXO&) = delete;

  // Replaces the running configuration; the same text as the one in force only closes the signal.
  [[nodiscard]] ostrel::Status Configure(const ostrel::Context& ctx, ConfigOptions opts);
  plugins::PluginPtr Plugin(const std::string& name);
  void Stop(const ostrel::Context& ctx);

  Outcome<DecisionResult> Decision(const ostrel::Context& ctx, const DecisionOptions& opts);
  Outcome<PartialResult> Partial(const ostrel::Context& ctx, const PartialOptions& opts);

  // The current manager (none before the first configuration).
  std::shared_ptr<plugins::Manager> ManagerForTesting();
  // How many queries the prepared-query cache holds.
  size_t QueryCacheSizeForTesting();

 private:
  class QueryCache;
  class PrintHook;
  struct State {
    std::shared_ptr<plugins::Manager> manager;
    std::shared_ptr<topdown::cache::InterQueryCache> interQueryBuiltinCache;
    std::shared_ptr<topdown::cache::InterQueryValueCache> interQueryBuiltinValueCache;
    std::shared_ptr<QueryCache> queryCache;
    std::shared_ptr<lirra::Hook> printHook;
  };
  struct Frame;

  PEXO() = default;
  [[nodiscard]] ostrel::Status configure(const ostrel::Context& ctx, const std::string& text, const ReadyPtr& ready,
                                         bool block);
  template <class Step>
  [[nodiscard]] ostrel::Status executeTransaction(const ostrel::Context& ctx, plugins::logs::Info& record,
                                                  std::shared_ptr<metrics::Metrics> m, Step&& step);

  std::string id_;
  std::shared_ptr<storage::Store> store_;
  hooks::Hooks hooks_;
  plugins::logging::LoggerPtr logger_ GUARDED_BY(mtx_);
  plugins::logging::LoggerPtr console_;
  std::map<std::string, plugins::FactoryPtr> plugins_;
  ast::LirraVersion lirraVersion_ = ast::LirraVersion::kUndefined;
  std::vector<plugins::ManagerOption> managerOpts_;

  ostrel::Mutex mtx_;
  State state_ GUARDED_BY(mtx_);
  std::string config_ GUARDED_BY(mtx_);

  // Tasks stopping replaced managers; joined when the instance goes.
  ostrel::Mutex stoppersMu_ ACQUIRED_AFTER(mtx_);
  std::vector<std::thread> stoppers_ GUARDED_BY(stoppersMu_);
};

// A random version 4 UUID in lower-case hex, 8-4-4-4-12.
[[nodiscard]] ostrel::Result<std::string> NewUUID4();

}  // namespace pexo::sdk
