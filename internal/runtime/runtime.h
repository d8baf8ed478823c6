#pragma once
// The policy runtime of the server: the one handle on the embedded policy engine. It loads the local
// bundles of the "pexo" section, writes the engine configuration, starts the engine through the
// embedding facade (its plug-in manager with the bundle plug-in and the server's own plug-ins), waits
// until every plug-in reports OK, and then
// answers the authorizer: query and rule checks, prepared and one-off queries through the query object,
// partial evaluation, policy and bundle listings.
//
// The compiled policy set is the plug-in manager's: it is replaced whole on every bundle activation and
// a compiler once handed out never changes. Compiler triggers run on the committing thread.
//
//   auto rt = runtime::Runtime::New(logger::WithContext(ctx, log), cfg.PEXO,
//                                   {runtime::WithPlugin("p", factory), runtime::WithBuiltin1(decl, impl)});
//   OSTREL_RETURN_IF_ERROR((*rt)->Start(ctx));
//   auto res = (*rt)->Query(ctx, "x = data.app.allowed", input, {});

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/membudget.h"
#include "internal/core/mutex.h"
#include "internal/core/result.h"
#include "logger/logger.h"
#include "pexo/ast/compile.h"
#include "pexo/ast/lirra_version.h"
#include "pexo/ast/policy_module.h"
#include "pexo/ast/term.h"
#include "pexo/bundle/bundle.h"
#include "pexo/lirra/function.h"
#include "pexo/lirra/lirra.h"
#include "pexo/lirra/result.h"
#include "pexo/plugins/plugins.h"
#include "pexo/sdk/sdk.h"
#include "pexo/storage/storage.h"
#include "pexo/topdown/cache/cache.h"
#include "pkg/config/config.h"

namespace ostrel::runtime {

// Explanation modes of Query and Compile.
enum class ExplainMode { kOff, kFull, kNotes, kFails, kDebug };

// One loaded policy module as the runtime lists it.
struct PolicyV1 {
  std::string ID;
  std::string Raw;
  pexo::ast::ModulePtr AST;  // the compiled module; null when the compiler has none for the id
};

using ResultSet = pexo::lirra::ResultSet;

// Matched (with Is) by the errors of evaluations that the runtime's stop ended: the server's doing,
// not the caller's.
const ostrel::Error& ErrEngineStopped();

// Matched (with Is) by the errors of Query and Compile whose query did not compile: the request's
// fault, not the server's.
const ostrel::Error& ErrQueryNotCompiled();

struct QueryOptions {
  bool Pretty = false;  // explanation as text lines instead of event objects
  bool Metrics = false;
  bool Instrument = false;
  ExplainMode Explain = ExplainMode::kOff;
  // The solutions as the evaluator's terms (QueryResult::Terms) instead of native rows, for a caller
  // that writes its answer straight from them.
  bool Terms = false;
  // What the call builds for its answer besides the values (the explanation's events as they are
  // recorded, a residue's text) is charged to this (none: uncounted) and bounded by MaxAnswerBytes
  // (0: no bound); past either the call fails: an eval_budget_error for the bound, the memory
  // budget's refusal (ErrMemoryBudget) for the charge.
  ostrel::MemoryCharge* AnswerCharge = nullptr;
  int64_t MaxAnswerBytes = 0;
};

struct QueryResult {
  ResultSet Rows;                      // empty when the options asked for Terms
  pexo::lirra::TermResultSet Terms;    // the solutions, when the options asked for them
  std::optional<std::string> Metrics;  // a JSON object, when metrics or instrument was on
  std::string Explanation;             // a JSON list, empty when off
  std::string DecisionID;
};

struct CompileResult {
  std::string Result;  // JSON object: "queries" and "support", each left out when empty
  std::optional<std::string> Metrics;
  std::string Explanation;
};

// One active bundle and its listing entry.
struct BundleInfo {
  std::string ID;
  std::string Name;
  std::string Path;
};
struct PolicyItem {
  std::string Name;
  std::string ID;
};
// A stored policy module by its package.
struct Policy {
  std::string PackageName;  // the package path without "data."
  std::string Location;     // the policy id in the store
  // The package's first segment.
  std::string Name() const { return PackageName.substr(0, PackageName.find('.')); }
};
// A stored policy module with its rules.
struct Module {
  std::string ID;  // the policy id, base64 URL encoding with padding
  std::string Name;
  std::string Content;
  std::vector<std::string> Rules;  // rule names in module order; generated names as "_"
};
using PathFilterFn = std::function<bool(std::string_view package_path)>;

class Runtime;

// The results of one evaluation held in room the calling thread keeps between its evaluations: the
// records, their bindings and texts, and the evaluation's option list are reused, so that a query whose
// results keep their shape from call to call allocates nothing for them. Each object borrows room of
// its own (an evaluation nested in another on the same thread borrows other room) and holds the results
// until it goes; what must outlive it is copied out. Made and destroyed on one thread.
class ReusedResults {
 public:
  ReusedResults();
  ~ReusedResults();
  ReusedResults(const ReusedResults&) = delete;
  ReusedResults& operator=(const ReusedResults&) = delete;

  const ResultSet& operator*() const;
  const ResultSet* operator->() const { return &**this; }

  struct Room;  // the records and the option list

 private:
  friend class PreparedQuery;
  Room* room_;
};

// A query prepared once against one compiled policy set; evaluated by any number of threads at once.
class PreparedQuery {
 public:
  // Evaluates with `input` (may be null) in a read transaction of its own.
  [[nodiscard]] ostrel::Result<ResultSet> Eval(const Context& ctx, const pexo::ast::TermPtr& input) const;
  // Eval with the results written into `out`'s reused room; on an error `out` holds no results.
  [[nodiscard]] Status EvalInto(const Context& ctx, const pexo::ast::TermPtr& input, ReusedResults& out) const;
  // The compiler generation the query was prepared against.
  uint64_t Generation() const { return generation_; }

 private:
  friend class Runtime;
  // The evaluation of Eval and EvalInto: `opts` is the option list to fill, `out` the records.
  [[nodiscard]] Status Run(const Context& ctx, const pexo::ast::TermPtr& input,
                           std::vector<pexo::lirra::EvalOption>& opts, ResultSet& out) const;
  pexo::lirra::PreparedEvalQuery pq_;
  pexo::topdown::cache::InterQueryCache* iqc_ = nullptr;
  uint64_t generation_ = 0;
  // Set once the runtime that prepared the query stops.
  std::shared_ptr<const std::atomic<bool>> stopping_;
};

using Option = std::function<void(Runtime&)>;
// Records a plug-in factory under a name; a later option with the same name replaces it.
Option WithPlugin(std::string name, pexo::plugins::FactoryPtr factory);
// Records a one-operand built-in: registered process-wide by New and added to every query.
Option WithBuiltin1(pexo::lirra::Function decl, pexo::lirra::Builtin1 impl);
// The language version of policy modules (v1 unless set).
Option WithLirraVersion(pexo::ast::LirraVersion v);

// The engine configuration text of a "pexo.config" document: only the sections the server accepts,
// empty ones left out, keys sorted, no white space; "{}" without sections.
[[nodiscard]] ostrel::Result<std::string> PexoConfigBytes(std::string_view config_json);

// The id of a bundle name: the name itself when it is a UUID, else its Adler-32 checksum in decimal.
std::string CalcBundleID(std::string_view name);

// A local policy image resolved to its bundle archive inside the OCI layout below `store_root`.
[[nodiscard]] ostrel::Result<std::string> PolicyTarballPath(const std::string& store_root, const std::string& name);
// PolicyTarballPath tried again while it fails, for at most a second and no longer than `ctx` lasts
// (the image store may still be writing the layout when the server starts): the last answer.
[[nodiscard]] ostrel::Result<std::string> WaitForPolicyTarball(const Context& ctx, const std::string& store_root,
                                                               const std::string& name);

class Runtime {
 public:
  // The logger is the one bound to `ctx` (logger::WithContext) with "component" = "runtime".
  [[nodiscard]] static ostrel::Result<std::unique_ptr<Runtime>> New(const Context& ctx,
                                                                    const config::RuntimeConfig& cfg,
                                                                    const std::vector<Option>& opts = {});
  ~Runtime();

  // Loads the local bundles, starts the plug-in manager and its plug-ins and waits until every plug-in
  // reports OK, at most max_plugin_wait_time_seconds when that is positive.
  [[nodiscard]] Status Start(const Context& ctx);
  // Stops the plug-ins and the manager (bounded by graceful_shutdown_period_seconds when positive).
  // The evaluations running end at their next step, and those begun later at once, with
  // ErrEngineStopped.
  void Stop(const Context& ctx);
  // The first plug-in that is not OK, as an error.
  [[nodiscard]] Status CheckPluginsStatus() const;
  pexo::plugins::Manager* GetPluginsManager() const { return manager_; }
  pexo::topdown::cache::InterQueryCache* InterQueryCache() const { return iqc_.get(); }
  // The runtime information object the engine and every query see ({config, env, version, commit}).
  pexo::ast::TermPtr Info() const;

  // The current compiled policy set; never changed once returned.
  std::shared_ptr<const pexo::ast::Compiler> GetCompiler() const;
  // Counts installed policy sets; a prepared query of an older generation answers from older policies.
  uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }
  pexo::storage::Store* GetStore() const { return store_.get(); }
  // Runs after every installation of a policy set, on the installing thread.
  void RegisterCompilerTrigger(std::function<void()> fn);

  // Parses a query text (language version v1).
  [[nodiscard]] ostrel::Result<pexo::ast::BodyPtr> ValidateQuery(std::string_view text) const;
  // Whether the text is a reference with at least one rule in the current compiler.
  [[nodiscard]] ostrel::Result<bool> ValidateRule(std::string_view text) const;

  // Prepares a parsed query against the current compiler and store.
  [[nodiscard]] ostrel::Result<std::shared_ptr<const PreparedQuery>> Prepare(const Context& ctx,
                                                                             const pexo::ast::Body& body) const;

  // Evaluates a query once. The built-in "http.send" is refused in queries.
  [[nodiscard]] ostrel::Result<QueryResult> Query(const Context& ctx, std::string_view query,
                                                  const pexo::ast::TermPtr& input, const QueryOptions& opts) const;
  // Partially evaluates a query with the given unknowns.
  [[nodiscard]] ostrel::Result<CompileResult> Compile(const Context& ctx, std::string_view query,
                                                      const pexo::ast::TermPtr& input,
                                                      const std::vector<std::string>& unknowns,
                                                      const std::vector<std::string>& disable_inlining,
                                                      const QueryOptions& opts) const;

  [[nodiscard]] ostrel::Result<std::vector<PolicyV1>> ListPolicies(const Context& ctx) const;
  [[nodiscard]] ostrel::Result<PolicyV1> GetPolicy(const Context& ctx, std::string_view id) const;
  // The stored policies whose package the filter accepts.
  [[nodiscard]] ostrel::Result<std::vector<Policy>> GetPolicyList(const Context& ctx, std::string_view,
                                                                  const PathFilterFn& filter) const;
  // Every stored policy by package path (sorted) and encoded id.
  [[nodiscard]] ostrel::Result<std::vector<PolicyItem>> GetPolicies(const Context& ctx, std::string_view) const;
  // The first package root among the stored policies.
  [[nodiscard]] ostrel::Result<std::string> GetPolicyRoot(const Context& ctx) const;
  // The first package root among the policies whose id starts with `path`.
  [[nodiscard]] ostrel::Result<std::string> GetPolicyRootForPath(const Context& ctx, std::string_view path) const;
  // The stored module under an encoded policy id.
  [[nodiscard]] ostrel::Result<Module> GetModule(const Context& ctx, std::string_view encoded_id) const;

  // The bundles active in the engine.
  [[nodiscard]] ostrel::Result<std::vector<PolicyItem>> GetBundles(const Context& ctx) const;
  [[nodiscard]] ostrel::Result<BundleInfo> GetBundleByID(const Context& ctx, std::string_view id) const;

  const logger::Logger& Logger() const { return log_; }
  const config::RuntimeConfig& Config() const { return cfg_; }

 private:
  friend Option WithPlugin(std::string, pexo::plugins::FactoryPtr);
  friend Option WithBuiltin1(pexo::lirra::Function, pexo::lirra::Builtin1);
  friend Option WithLirraVersion(pexo::ast::LirraVersion);

  Runtime(config::RuntimeConfig cfg, logger::Logger log);
  void RegisterBuiltins();
  [[nodiscard]] ostrel::Result<std::map<std::string, pexo::bundle::Bundle>> LoadPaths(const Context& ctx,
                                                                                      std::vector<std::string> paths);
  [[nodiscard]] Status StartEngine(const Context& ctx, const std::string& config_bytes,
                                   std::map<std::string, pexo::bundle::Bundle> bundles);
  [[nodiscard]] Status WaitReady(const Context& ctx) const;
  pexo::ast::TermPtr BuildInfo() const;
  // The query object options every evaluation shares.
  std::vector<pexo::lirra::Option> BaseOptions(std::shared_ptr<pexo::ast::Compiler> compiler) const;
  // Finishes the lazy set-up of a compiler queries are about to compile against (under qc_mu_), so that
  // a long query compiles without holding up the calls beside it.
  void ReadyForQueries(pexo::ast::Compiler& compiler) const;
  [[nodiscard]] ostrel::Result<std::vector<BundleInfo>> ListBundles(const Context& ctx) const;
  // The package path of a stored policy, parsed in the runtime's language version.
  [[nodiscard]] ostrel::Result<pexo::ast::ModulePtr> ParseStored(const Context& ctx, pexo::storage::Transaction& txn,
                                                                 const std::string& id, std::string_view read_context,
                                                                 std::string_view parse_context) const;
  // The first non-empty package root among the stored policies whose id passes `want`.
  [[nodiscard]] ostrel::Result<std::string> FirstRoot(const Context& ctx,
                                                      const std::function<bool(std::string_view)>& want) const;

  config::RuntimeConfig cfg_;
  logger::Logger log_;
  std::shared_ptr<pexo::storage::Store> store_;
  // The engine, started through the embedding facade, and the plug-in manager it built (owned by it).
  std::shared_ptr<pexo::sdk::PEXO> engine_;
  std::shared_ptr<pexo::sdk::ReadySignal> ready_;
  pexo::plugins::Manager* manager_ = nullptr;
  std::shared_ptr<pexo::topdown::cache::InterQueryCache> iqc_;
  pexo::ast::TermPtr info_;
  pexo::ast::LirraVersion lirra_version_ = pexo::ast::LirraVersion::kV1;
  std::map<std::string, pexo::plugins::FactoryPtr> factories_;
  std::vector<std::pair<pexo::lirra::Function, pexo::lirra::Builtin1>> builtin1_;
  std::vector<pexo::lirra::Option> builtin_opts_;
  std::shared_ptr<pexo::ast::Compiler> empty_compiler_;
  // Making the first query compiler of a shared compiler finishes that compiler's lazy set-up, which
  // must not race; the compilation itself only reads the compiler and runs without it.
  // (It guards no member.)
  mutable ostrel::Mutex qc_mu_;
  mutable ostrel::Mutex trig_mu_;
  std::vector<std::function<void()>> triggers_ GUARDED_BY(trig_mu_);
  std::atomic<uint64_t> generation_{0};
  bool stopped_ = false;
  // Set by Stop: the evaluations running end at their next step, and those begun later at once.
  std::shared_ptr<std::atomic<bool>> stopping_;
  // Ends when Stop begins: query compilations run under a context that ends with it (they hold a
  // read transaction of the store, which the engine's stop waits for).
  Context stop_ctx_;
  std::function<void()> end_stop_ctx_;
};

// The built-ins refused in Query and Compile.
const std::set<std::string>& UnsafeBuiltins();

}  // namespace ostrel::runtime
