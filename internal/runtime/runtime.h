#pragma once
// The policy runtime of the server: one compiled policy set and its data store, loaded from the local
// bundles of the "pexo" section, with the operations the authorizer needs (query and rule checks,
// prepared and one-off evaluation, partial evaluation, policy listings).
//
// The compiled policy set is replaced whole on every activation; readers take a snapshot
// (GetCompiler) that stays valid for as long as they hold it. Compiler triggers run on the activating
// thread after the new compiler is installed.
//
//   auto rt = runtime::Runtime::New(cfg.PEXO, log);
//   OSTREL_RETURN_IF_ERROR((*rt)->Start(ctx));
//   auto res = (*rt)->Query(ctx, "x = data.app.allowed", input, {});

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/result.h"
#include "logger/logger.h"
#include "pexo/ast/compile.h"
#include "pexo/ast/policy_module.h"
#include "pexo/ast/term.h"
#include "pexo/storage/storage.h"
#include "pexo/topdown/topdown.h"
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

// One expression of a result: its value, its text and where it stands in the query.
struct ExpressionValue {
  pexo::ast::TermPtr Value;
  std::string Text;
  int Row = 0;
  int Col = 0;
};

// One way the query is satisfied.
struct ResultRow {
  std::vector<ExpressionValue> Expressions;
  std::map<std::string, pexo::ast::TermPtr> Bindings;  // variables written in the query
};
using ResultSet = std::vector<ResultRow>;

struct QueryOptions {
  bool Pretty = false;  // explanation as text lines instead of event objects
  bool Metrics = false;
  bool Instrument = false;
  ExplainMode Explain = ExplainMode::kOff;
};

struct QueryResult {
  ResultSet Rows;
  std::optional<std::string> Metrics;  // a JSON object, when metrics or instrument was on
  std::string Explanation;             // a JSON list, empty when off
  std::string DecisionID;
};

struct CompileResult {
  std::string Result;  // JSON object: "queries" and "support", each left out when empty
  std::optional<std::string> Metrics;
  std::string Explanation;
};

class Runtime;

// A query prepared once against one compiled policy set; evaluated by any number of threads at once.
class PreparedQuery {
 public:
  // Evaluates with `input` (may be null) in a read transaction of its own.
  [[nodiscard]] ostrel::Result<ResultSet> Eval(const Context& ctx, const pexo::ast::TermPtr& input) const;
  // The compiler generation the query was prepared against.
  uint64_t Generation() const { return generation_; }

 private:
  friend class Runtime;
  std::shared_ptr<const pexo::ast::Compiler> compiler_;
  std::shared_ptr<const pexo::ast::Body> body_;
  std::vector<std::pair<std::string, int>> captures_;  // capture variable per original expression, or ""
  std::vector<ExpressionValue> exprs_;                 // texts and locations of the original expressions
  std::vector<std::string> vars_;                      // the variables the query writes
  pexo::storage::Store* store_ = nullptr;
  uint64_t generation_ = 0;
};

// Local bundle paths: directories holding policy files (".lirra") and data files ("data.json"),
// or single policy files.
struct Bundle {
  std::map<std::string, std::string> Modules;  // policy id -> source text
  std::string DataJSON = "{}";                 // the merged data document
};

// Reads one local bundle path into `b`; a path that cannot be read fails naming it.
[[nodiscard]] Status LoadPath(const std::string& path, const std::vector<std::string>& ignore, Bundle& b);

class Runtime {
 public:
  [[nodiscard]] static ostrel::Result<std::unique_ptr<Runtime>> New(const config::RuntimeConfig& cfg,
                                                                    logger::Logger log);
  ~Runtime();

  // Loads the local bundles and installs the first compiler.
  [[nodiscard]] Status Start(const Context& ctx);
  void Stop();

  // Replaces the policy set and the data with those of the bundle (all or nothing).
  [[nodiscard]] Status Activate(const Context& ctx, const Bundle& bundle);

  // The current compiled policy set; never changed once returned.
  std::shared_ptr<const pexo::ast::Compiler> GetCompiler() const;
  // Counts activations; a prepared query of an older generation answers from the older policies.
  uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }
  pexo::storage::Store* GetStore() const { return store_.get(); }
  // Runs after every activation, on the activating thread.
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

  const logger::Logger& Logger() const { return log_; }

 private:
  Runtime(config::RuntimeConfig cfg, logger::Logger log);
  [[nodiscard]] ostrel::Result<std::shared_ptr<PreparedQuery>> PrepareBody(
      const pexo::ast::Body& body, std::shared_ptr<const pexo::ast::Compiler> compiler, bool unsafe_check) const;

  config::RuntimeConfig cfg_;
  logger::Logger log_;
  std::unique_ptr<pexo::storage::Store> store_;
  mutable std::mutex mu_;
  std::shared_ptr<const pexo::ast::Compiler> compiler_;  // guarded by mu_
  std::vector<std::function<void()>> triggers_;          // guarded by mu_
  mutable std::mutex qc_mu_;                             // query compilation
  std::mutex activate_mu_;                               // one activation at a time
  std::atomic<uint64_t> generation_{0};
};

// The built-ins refused in Query and Compile.
const std::set<std::string>& UnsafeBuiltins();

}  // namespace ostrel::runtime
