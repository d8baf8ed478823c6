#pragma once
// The query object: the one way the engine's callers run policy queries. A caller builds a Lirra with
// New from options, then prepares it once (PrepareForEval) and evaluates the prepared query per request,
// evaluates it once (Eval), or partially evaluates it (Partial, PartialResult).
//
//   auto r = lirra::New({lirra::Compiler(compiler), lirra::Store(store), lirra::ParsedQuery(body)});
//   OSTREL_ASSIGN_OR_RETURN(auto pq, r->PrepareForEval(ctx));
//   OSTREL_ASSIGN_OR_RETURN(lirra::ResultSet rs, pq.Eval(ctx, {lirra::EvalInput(input)}));
//
// Preparation writes into the query object, so one object is prepared by one thread at a time; after
// that it is only read, and evaluations of one prepared query may run on any number of threads at once.
// The compiler, store, caches and tracers are the caller's and only referenced.
#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/result.h"
#include "pexo/ast/builtins.h"
#include "pexo/ast/capabilities.h"
#include "pexo/ast/compile.h"
#include "pexo/ast/lirra_version.h"
#include "pexo/ast/policy.h"
#include "pexo/ast/policy_module.h"
#include "pexo/ast/query_compiler.h"
#include "pexo/lirra/result.h"
#include "pexo/metrics/metrics.h"
#include "pexo/storage/storage.h"
#include "pexo/topdown/topdown.h"
#include "pexo/util/native.h"

namespace pexo::ir {
struct Policy;
}

namespace pexo::lirra {

class Lirra;
class EvalContext;
struct PartialQueries;
class PartialResult;
class PreparedEvalQuery;
class PreparedPartialQuery;

using Option = std::function<void(Lirra&)>;
using EvalOption = std::function<void(EvalContext&)>;

// Receives the text of each print call of an evaluation.
class Hook {
 public:
  virtual ~Hook() = default;
  [[nodiscard]] virtual ostrel::Status Print(const ast::LocationPtr& loc, std::string_view msg) = 0;
};

// An external resolver mounted at a data reference (a reference term).
struct RefResolver {
  ast::TermPtr ref;
  std::shared_ptr<resolver::Resolver> r;
};

// The kinds of preparation, each with its own compiled query.
enum class QueryType : uint8_t { kEval, kPartialResult, kPartial, kCompile };

// A compiled query and the query compiler that compiled it. For each expression of the compiled
// query, the name of the variable that captures its value (empty when none).
struct CompiledQueryEntry {
  std::shared_ptr<const ast::Body> query;
  std::shared_ptr<ast::QueryCompiler> compiler;
  std::vector<std::string> captured;
};

// Settings of one preparation.
struct PrepareConfig {
  bool doPartialEval = false;
  std::optional<std::vector<std::string>> disableInlining;
  std::optional<std::map<std::string, topdown::Builtin>> builtinFuncs;
  const std::map<std::string, topdown::Builtin>* BuiltinFuncs() const {
    return builtinFuncs ? &*builtinFuncs : nullptr;
  }
};
using PrepareOption = std::function<void(PrepareConfig&)>;

// PrepareForEval partially evaluates the query first and prepares the residue.
PrepareOption WithPartialEval();
// Adds (or replaces by name) built-in implementations of the preparation.
PrepareOption WithBuiltinFuncs(std::map<std::string, topdown::Builtin> fns);

// The fields of a query object. Read by the preparation and evaluation steps; callers use the options.
struct LirraState {
  // Query.
  std::string query;
  std::optional<ast::Body> parsedQuery;
  std::map<QueryType, CompiledQueryEntry> compiledQueries;
  std::string pkg;
  ast::PackagePtr parsedPackage;
  std::vector<std::string> imports;
  std::vector<ast::ImportPtr> parsedImports;

  // Input.
  std::optional<util::Native> rawInput;
  ast::ValuePtr parsedInput;

  // Partial evaluation.
  std::vector<std::string> unknowns;
  std::vector<ast::TermPtr> parsedUnknowns;
  std::vector<std::string> disableInlining;
  bool shallowInlining = false;
  bool nondeterministicBuiltins = false;
  bool skipPartialNamespace = false;
  std::string partialNamespace;
  int64_t termVarID = 0;

  // Modules, data and store.
  std::map<std::string, ast::ModulePtr> parsedModules;
  std::shared_ptr<ast::Compiler> compiler;
  std::shared_ptr<storage::Store> store;
  bool ownStore = false;
  storage::Transaction* txn = nullptr;
  std::shared_ptr<const ast::Capabilities> capabilities;
  bool strict = false;
  ast::LirraVersion lirraVersion = ast::LirraVersion::kUndefined;
  std::string target;
  std::ostream* dump = nullptr;  // debug writer of compilation (and of the compiler New makes)

  // Evaluation.
  std::shared_ptr<metrics::Metrics> metrics;
  bool instrument = false;
  bool trace = false;
  std::shared_ptr<topdown::BufferTracer> tracebuf;
  std::vector<topdown::QueryTracer*> queryTracers;
  ast::TermPtr runtime;
  std::optional<std::chrono::system_clock::time_point> time;
  std::map<std::string, ast::BuiltinPtr> builtinDecls;
  std::map<std::string, topdown::Builtin> builtinFuncs;
  std::optional<std::set<std::string>> unsafeBuiltins;
  topdown::cache::InterQueryCache* interQueryBuiltinCache = nullptr;
  topdown::cache::InterQueryValueCache* interQueryBuiltinValueCache = nullptr;
  topdown::builtins::NDBCache* ndBuiltinCache = nullptr;
  bool strictBuiltinErrors = false;
  bool stackTraces = false;
  std::vector<ostrel::Error>* builtinErrorList = nullptr;
  Hook* printHook = nullptr;
  bool enablePrintStatements = false;
  std::shared_ptr<topdown::ByteReader> seed;  // no option; none (the evaluator's default source)
  std::vector<RefResolver> resolvers;
  topdown::EvaluatedRuleTracker* evaluated = nullptr;
};

// Settings of one compilation to WebAssembly: `partial` evaluates the query partially first.
struct CompileContext {
  bool partial = false;
};
using CompileOption = std::function<void(CompileContext&)>;
CompileOption CompilePartial(bool yes);

// A compiled WebAssembly module in the binary format.
struct CompileResult {
  std::vector<uint8_t> Bytes;  // "bytes"
};

class Lirra : public std::enable_shared_from_this<Lirra> {
 public:
  // Compiles the query (or, with CompilePartial, its residue) with the modules into a WebAssembly
  // module: the query is planned (pexo/planner) and the plan compiled (pexo/compiler/wasm). A residue
  // and its support modules are compiled first, as an evaluation of them would be, so that the module
  // decides as the evaluator does.
  [[nodiscard]] ostrel::Result<CompileResult> Compile(const ostrel::Context& ctx,
                                                      const std::vector<CompileOption>& opts = {});
  // The plan that Compile turns into the module, with the same options and the same dump.
  [[nodiscard]] ostrel::Result<std::unique_ptr<ir::Policy>> Plan(const ostrel::Context& ctx,
                                                                 const std::vector<CompileOption>& opts = {});

  // Prepares the query for repeated evaluation: parses and compiles it once.
  [[nodiscard]] ostrel::Result<PreparedEvalQuery> PrepareForEval(const ostrel::Context& ctx,
                                                                 const std::vector<PrepareOption>& opts = {});
  // Prepares and evaluates once.
  [[nodiscard]] ostrel::Result<ResultSet> Eval(const ostrel::Context& ctx);

  // Partial evaluation once: the residual queries and support modules.
  [[nodiscard]] ostrel::Result<PartialQueries> Partial(const ostrel::Context& ctx);
  [[nodiscard]] ostrel::Result<PreparedPartialQuery> PrepareForPartial(const ostrel::Context& ctx,
                                                                       const std::vector<PrepareOption>& opts = {});
  // Partially evaluates the query and compiles the residue into the query object's compiler.
  [[nodiscard]] ostrel::Result<lirra::PartialResult> PartialResult(const ostrel::Context& ctx);
  [[nodiscard]] ostrel::Result<lirra::PartialResult> PartialEval(const ostrel::Context& ctx);

  ast::LirraVersion LirraVersion() const { return s_.lirraVersion; }
  const LirraState& state() const { return s_; }
  // For the options and the steps of this component.
  LirraState& mutable_state() { return s_; }

 private:
  friend std::shared_ptr<Lirra> New(const std::vector<Option>& opts);
  Lirra() = default;
  LirraState s_;
};

// A new query object; never fails. Without a compiler it makes one, without a store an in-memory one.
std::shared_ptr<Lirra> New(const std::vector<Option>& opts);

// Options of New, applied in order (for a single-valued field the last one wins).
Option Query(std::string q);
Option ParsedQuery(ast::Body body);
Option Imports(std::vector<std::string> imports);  // appends
Option Input(util::Native input);
Option Unknowns(std::vector<std::string> refs);
Option DisableInlining(std::vector<std::string> refs);
Option Compiler(std::shared_ptr<ast::Compiler> c);
Option Store(std::shared_ptr<storage::Store> s);
Option Transaction(storage::Transaction* txn);
Option Metrics(std::shared_ptr<metrics::Metrics> m);
Option Instrument(bool yes);
Option Trace(bool yes);
Option QueryTracer(topdown::QueryTracer* t);  // appends; nullptr is ignored
Option Runtime(ast::TermPtr rt);
Option Time(std::chrono::system_clock::time_point t);
Option UnsafeBuiltins(std::set<std::string> names);
Option InterQueryBuiltinCache(topdown::cache::InterQueryCache* c);
Option PrintHook(lirra::Hook* h);
Option EnablePrintStatements(bool yes);
Option StrictBuiltinErrors(bool yes);
// Mounts an external resolver at a data reference (appends). Without any, preparation mounts the
// WebAssembly resolvers of the store's active bundles.
Option Resolver(ast::TermPtr ref, std::shared_ptr<resolver::Resolver> r);
Option EvaluatedRuleTracker(topdown::EvaluatedRuleTracker* t);
// Settings without an option of their own in the query interface's callers; for tests and tools.
Option LirraVersionOption(ast::LirraVersion v);
Option Capabilities(std::shared_ptr<const ast::Capabilities> caps);
Option Target(std::string target);
// Where the query object writes its debug dump: what Compile and Plan do (with partial evaluation the
// residual queries and support modules, then the plan's text) with the planner's debug lines among
// them, and the comprehension-index messages of the policy compiler that New makes when no Compiler
// is given. The WebAssembly compiler's messages are not written. The stream must outlive the query
// object.
Option Dump(std::ostream* w);

// The settings of one evaluation of a prepared query.
class EvalContext {
 public:
  const std::optional<util::Native>& RawInput() const { return rawInput; }
  const ast::ValuePtr& ParsedInput() const { return parsedInput; }
  std::optional<std::chrono::system_clock::time_point> Time() const { return time; }
  topdown::cache::InterQueryCache* InterQueryBuiltinCache() const { return interQueryBuiltinCache; }
  topdown::cache::InterQueryValueCache* InterQueryBuiltinValueCache() const { return interQueryBuiltinValueCache; }
  lirra::Hook* PrintHook() const { return printHook; }
  metrics::Metrics* Metrics() const { return metrics.get(); }
  bool StrictBuiltinErrors() const { return strictBuiltinErrors; }
  topdown::builtins::NDBCache* NDBCache() const { return ndBuiltinCache; }
  const CompiledQueryEntry* CompiledQuery() const { return compiledQuery; }
  const std::shared_ptr<const ast::Capabilities>& Capabilities() const { return capabilities; }
  storage::Transaction* Transaction() const { return txn; }
  const std::shared_ptr<topdown::Cancel>& ExternalCancel() const { return externalCancel; }
  const std::vector<topdown::QueryTracer*>& QueryTracers() const { return queryTracers; }
  const std::shared_ptr<topdown::ByteReader>& Seed() const { return seed; }

  // Fields (set by the evaluation options and the evaluation steps).
  bool hasInput = false;
  std::optional<std::chrono::system_clock::time_point> time;
  std::optional<util::Native> rawInput;
  ast::ValuePtr parsedInput;
  std::shared_ptr<metrics::Metrics> metrics;
  storage::Transaction* txn = nullptr;
  bool instrument = false;
  std::string partialNamespace;
  std::vector<topdown::QueryTracer*> queryTracers;
  const lirra::CompiledQueryEntry* compiledQuery = nullptr;
  std::vector<std::string> unknowns;
  std::vector<ast::TermPtr> parsedUnknowns;
  bool nondeterministicBuiltins = false;
  std::vector<ast::TermPtr> disableInlining;
  bool indexing = true;
  bool earlyExit = true;
  topdown::cache::InterQueryCache* interQueryBuiltinCache = nullptr;
  topdown::cache::InterQueryValueCache* interQueryBuiltinValueCache = nullptr;
  topdown::builtins::NDBCache* ndBuiltinCache = nullptr;
  bool sortSets = false;
  bool copyMaps = false;
  lirra::Hook* printHook = nullptr;
  std::shared_ptr<const ast::Capabilities> capabilities;
  bool strictBuiltinErrors = false;
  std::vector<ostrel::Error>* builtinErrorList = nullptr;
  std::shared_ptr<topdown::Cancel> externalCancel;
  std::shared_ptr<topdown::ByteReader> seed;
  std::vector<RefResolver> resolvers;
  topdown::CustomizeRoundTripper httpRoundTripper;
  topdown::EvaluatedRuleTracker* evaluated = nullptr;
  // Where the solutions go as terms (EvalTermResults), instead of the result set.
  TermResultSet* termResults = nullptr;
};

EvalOption EvalInput(util::Native input);
EvalOption EvalParsedInput(ast::ValuePtr input);
EvalOption EvalTransaction(storage::Transaction* txn);
EvalOption EvalMetrics(std::shared_ptr<metrics::Metrics> m);
EvalOption EvalInstrument(bool yes);
EvalOption EvalQueryTracer(topdown::QueryTracer* t);  // appends; nullptr is ignored
EvalOption EvalTime(std::chrono::system_clock::time_point t);
EvalOption EvalInterQueryBuiltinCache(topdown::cache::InterQueryCache* c);
EvalOption EvalInterQueryBuiltinValueCache(topdown::cache::InterQueryValueCache* c);
EvalOption EvalNDBuiltinCache(topdown::builtins::NDBCache* c);
EvalOption EvalSeed(std::shared_ptr<topdown::ByteReader> r);
EvalOption EvalResolver(ast::TermPtr ref, std::shared_ptr<resolver::Resolver> r);  // appends
EvalOption EvalHTTPRoundTripper(topdown::CustomizeRoundTripper f);
// Cancellation through the caller's handle instead of the evaluation's own watcher.
EvalOption EvalCancel(std::shared_ptr<topdown::Cancel> c);
// The solutions as the evaluator's terms into *out (cleared first), the result set left empty.
EvalOption EvalTermResults(TermResultSet* out);

// A query prepared for evaluation. Copyable handle; holds no state of its own.
class PreparedEvalQuery {
 public:
  PreparedEvalQuery() = default;
  [[nodiscard]] ostrel::Result<ResultSet> Eval(const ostrel::Context& ctx,
                                               const std::vector<EvalOption>& opts = {}) const;
  // Eval with the parsed input given directly (as EvalParsedInput, before the options) and the
  // results written into `out`, whose records and their room are reused: a caller that keeps one
  // result set for its evaluations allocates nothing for the records once they have grown. On an
  // error `out` is left empty.
  [[nodiscard]] ostrel::Status EvalInto(const ostrel::Context& ctx, const ast::ValuePtr& input, ResultSet& out,
                                        const std::vector<EvalOption>& opts = kNoEvalOptions) const;
  // The modules the query object parsed itself.
  std::map<std::string, ast::ModulePtr> Modules() const;
  const std::shared_ptr<Lirra>& query() const { return r_; }

 private:
  friend class Lirra;
  PreparedEvalQuery(std::shared_ptr<Lirra> r, PrepareConfig cfg) : r_(std::move(r)), cfg_(std::move(cfg)) {}
  // input: the parsed input, or nullptr for none given directly.
  [[nodiscard]] ostrel::Status run(const ostrel::Context& ctx, const ast::ValuePtr* input,
                                   const std::vector<EvalOption>& opts, ResultSet& out) const;
  static inline const std::vector<EvalOption> kNoEvalOptions{};
  std::shared_ptr<Lirra> r_;
  PrepareConfig cfg_;
};

// The outcome of partial evaluation.
struct PartialQueries {
  std::vector<ast::Body> Queries;       // "queries", left out when empty
  std::vector<ast::ModulePtr> Support;  // "modules", left out when empty
  [[nodiscard]] ostrel::Result<std::string> MarshalJSON() const;
};

class PreparedPartialQuery {
 public:
  PreparedPartialQuery() = default;
  [[nodiscard]] ostrel::Result<PartialQueries> Partial(const ostrel::Context& ctx,
                                                       const std::vector<EvalOption>& opts = {}) const;
  std::map<std::string, ast::ModulePtr> Modules() const;

 private:
  friend class Lirra;
  PreparedPartialQuery(std::shared_ptr<Lirra> r, PrepareConfig cfg) : r_(std::move(r)), cfg_(std::move(cfg)) {}
  std::shared_ptr<Lirra> r_;
  PrepareConfig cfg_;
};

// The residue of a query compiled into a compiler: Lirra makes a query object that evaluates it.
class PartialResult {
 public:
  PartialResult() = default;
  std::shared_ptr<lirra::Lirra> Lirra(std::vector<Option> opts = {}) const;
  const ast::Body& Body() const { return body_; }
  const std::shared_ptr<ast::Compiler>& Compiler() const { return compiler_; }

 private:
  friend class lirra::Lirra;
  friend ostrel::Result<PartialResult> partialResult(lirra::Lirra& r, const ostrel::Context& ctx,
                                                     const PrepareConfig& cfg);
  std::shared_ptr<ast::Compiler> compiler_;
  std::shared_ptr<storage::Store> store_;
  ast::Body body_;
  std::map<std::string, ast::BuiltinPtr> builtinDecls_;
  std::map<std::string, topdown::Builtin> builtinFuncs_;
};

ostrel::Result<PartialResult> partialResult(Lirra& r, const ostrel::Context& ctx, const PrepareConfig& cfg);

}  // namespace pexo::lirra
