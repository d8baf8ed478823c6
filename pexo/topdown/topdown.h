#pragma once
// The policy evaluator's entry: a Query over a compiled query body, configured with With* setters and
// run with Run or Iter. Evaluation is top-down in continuation-passing style: every operation that can
// produce solutions takes a continuation and calls it once per solution, and restores what it bound
// when the continuation returns.
//
// The built-in calling convention (BuiltinContext, BuiltinFunc, the registry) is in builtin.h.
#include <atomic>
#include <chrono>
#include <random>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/result.h"
#include "pexo/ast/annotation_set.h"
#include "pexo/ast/builtins.h"
#include "pexo/ast/compile.h"
#include "pexo/ast/term.h"
#include "pexo/storage/storage.h"
#include "pexo/topdown/builtin.h"
#include "pexo/topdown/cache/cache.h"
#include "pexo/topdown/errors.h"
#include "pexo/topdown/resolver.h"
#include "pexo/topdown/support/builtins.h"
#include "pexo/topdown/trace.h"
#include "pexo/util/native.h"

namespace pexo::metrics {
class Metrics;
}

namespace pexo::topdown {

// Records the labels of the rules whose bodies produced a result during an evaluation: one merged
// label set per distinct set, in the order first seen.
class EvaluatedRuleTracker {
 public:
  std::vector<util::Native> Labels;

  EvaluatedRuleTracker& WithAnnotationSet(std::shared_ptr<const ast::AnnotationSet> as) {
    as_ = std::move(as);
    return *this;
  }
  void Record(const ast::Rule& r);

 private:
  std::set<std::string> seen_;
  std::set<const ast::Rule*> rules_;
  std::shared_ptr<const ast::AnnotationSet> as_;
};

using QueryResult = std::map<std::string, ast::TermPtr>;
using QueryResultSet = std::vector<QueryResult>;

// The deepest nesting of rule, function, comprehension, every and negation evaluations a query may
// reach; deeper evaluation fails with an eval_internal_error ("evaluation depth limit exceeded")
// instead of exhausting the native stack. Iter runs on the caller's thread when its stack is large
// enough for this depth, and otherwise on a thread of its own with such a stack, so the limit is the
// same on every thread.
inline constexpr int kMaxEvalDepth = 1000;

// The evaluator's fine-grained timers and counters, kept in a metrics registry: a timer's elapsed
// nanoseconds also go to the histogram of the same name.
class Instrumentation {
 public:
  explicit Instrumentation(metrics::Metrics* m) : m_(m) {}
  void StartTimer(std::string_view name) const;
  void StopTimer(std::string_view name) const;
  void CounterIncr(std::string_view name) const;

 private:
  metrics::Metrics* m_;
};
inline std::shared_ptr<Instrumentation> NewInstrumentation(metrics::Metrics* m) {
  return std::make_shared<Instrumentation>(m);
}

class PartialEvaluator;

class Query {
 public:
  explicit Query(ast::Body query);
  // Over a body shared with the caller (prepared queries run it many times).
  explicit Query(std::shared_ptr<const ast::Body> query);

  Query& WithCompiler(const ast::Compiler* c) {
    compiler_ = c;
    return *this;
  }
  Query& WithQueryCompiler(ast::QueryCompiler* qc) {
    queryCompiler_ = qc;
    return *this;
  }
  Query& WithStore(storage::Store* s) {
    store_ = s;
    return *this;
  }
  Query& WithTransaction(storage::Transaction* t) {
    txn_ = t;
    return *this;
  }
  Query& WithCancel(std::shared_ptr<Cancel> c) {
    cancel_ = std::move(c);
    return *this;
  }
  Query& WithSeed(std::shared_ptr<ByteReader> r) {
    seed_ = std::move(r);
    return *this;
  }
  Query& WithHTTPRoundTripper(CustomizeRoundTripper f) {
    roundTripper_ = std::move(f);
    return *this;
  }
  // Mounts an external resolver at a data reference (a reference term); a later mount at the same
  // reference replaces the earlier one. Reads at or below the mount are answered by the resolver.
  Query& WithResolver(const ast::TermPtr& ref, std::shared_ptr<resolver::Resolver> r);
  Query& WithEvaluatedRuleTracker(EvaluatedRuleTracker* t) {
    evaluated_ = t;
    return *this;
  }
  Query& WithInput(ast::TermPtr input) {
    input_ = std::move(input);
    return *this;
  }
  Query& WithMetrics(metrics::Metrics* m) {
    metrics_ = m;
    return *this;
  }
  Query& WithRuntime(ast::TermPtr rt) {
    runtime_ = std::move(rt);
    return *this;
  }
  // The custom built-ins by name, borrowed: the map must outlive the query. A query is made for each
  // evaluation, so that it copies nothing of the set it is given.
  Query& WithBuiltins(const std::map<std::string, Builtin>& b) {
    builtins_ = &b;
    return *this;
  }
  Query& WithBuiltins(std::map<std::string, Builtin>&&) = delete;
  // The custom built-in of that name, or null.
  const Builtin* FindBuiltin(const std::string& name) const {
    if (builtins_ == nullptr) return nullptr;
    auto it = builtins_->find(name);
    return it == builtins_->end() ? nullptr : &it->second;
  }
  Query& WithIndexing(bool on) {
    indexing_ = on;
    return *this;
  }
  Query& WithEarlyExit(bool on) {
    earlyExit_ = on;
    return *this;
  }
  // A tracer that is disabled is ignored; one whose configuration asks for local variables turns
  // their capture on.
  Query& WithQueryTracer(QueryTracer* t) {
    if (t != nullptr && t->Enabled()) {
      tracers_.push_back(t);
      if (t->Config().PlugLocalVars) plugTraceVars_ = true;
    }
    return *this;
  }
  // Fine-grained timers and counters of the evaluator; none makes them cost nothing.
  Query& WithInstrumentation(Instrumentation* instr) {
    instr_ = instr;
    return *this;
  }
  Query& WithTime(std::chrono::system_clock::time_point t) {
    time_ = t;
    timeSet_ = true;
    return *this;
  }
  Query& WithInterQueryBuiltinCache(cache::InterQueryCache* c) {
    interQueryBuiltinCache_ = c;
    return *this;
  }
  Query& WithPrintHook(topdown::PrintHook* h) {
    printHook_ = h;
    return *this;
  }
  Query& WithInterQueryBuiltinValueCache(cache::InterQueryValueCache* c) {
    interQueryBuiltinValueCache_ = c;
    return *this;
  }
  Query& WithNDBuiltinCache(builtins::NDBCache* c) {
    ndBuiltinCache_ = c;
    return *this;
  }
  Query& WithStrictBuiltinErrors(bool on) {
    strictBuiltinErrors_ = on;
    return *this;
  }
  Query& WithStackTraces(bool on) {
    stackTraces_ = on;
    return *this;
  }
  Query& WithBuiltinErrorList(std::vector<ostrel::Error>* list) {
    builtinErrorList_ = list;
    return *this;
  }
  Query& WithRequestMetadata(std::map<std::string, std::string> m) {
    requestMetadata_ = std::move(m);
    return *this;
  }
  Query& WithResponseMetadata(std::map<std::string, std::string>* m) {
    responseMetadata_ = m;
    return *this;
  }

  // Partial evaluation: terms (variables or references) whose values are unknown; expressions that
  // depend on them are saved into residual queries instead of being evaluated.
  Query& WithUnknowns(std::vector<ast::TermPtr> terms) {
    unknowns_ = std::move(terms);
    return *this;
  }
  // The package below `data` that holds generated support rules ("partial" when empty).
  Query& WithPartialNamespace(std::string ns) {
    partialNamespace_ = std::move(ns);
    return *this;
  }
  Query& WithSkipPartialNamespace(bool on) {
    skipSaveNamespace_ = on;
    return *this;
  }
  // Reference terms whose documents are never inlined into residual queries.
  Query& WithDisableInlining(std::vector<ast::TermPtr> refs) {
    disableInlining_ = std::move(refs);
    return *this;
  }
  Query& WithShallowInlining(bool on) {
    shallowInlining_ = on;
    return *this;
  }
  // Calls of non-deterministic built-ins are evaluated during partial evaluation instead of saved.
  Query& WithNondeterministicBuiltins(bool on) {
    nondeterministicBuiltins_ = on;
    return *this;
  }

  [[nodiscard]] ostrel::Result<QueryResultSet> Run(const ostrel::Context& ctx);
  [[nodiscard]] ostrel::Status Iter(const ostrel::Context& ctx,
                                    const std::function<ostrel::Status(const QueryResult&)>& cb);
  // One solution as the query's own bindings hold it: every variable the query bound, by name, with
  // its value plugged, in the order the bindings were made (names and terms valid during the call).
  struct SolutionBinding {
    std::string_view name;
    ast::TermPtr value;
  };
  using Solution = std::span<const SolutionBinding>;
  // Iter without a map per solution: the callback sees the bindings in place.
  [[nodiscard]] ostrel::Status IterSolutions(const ostrel::Context& ctx, ast::FnRef<ostrel::Status(Solution)> cb);

  // The outcome of a partial evaluation: the residual queries in the order found, and the support
  // modules whose rules the residual queries refer to.
  struct PartialResult {
    std::vector<ast::Body> Queries;
    std::vector<ast::ModulePtr> Support;
  };
  [[nodiscard]] ostrel::Result<PartialResult> PartialRun(const ostrel::Context& ctx);

 private:
  friend class Evaluator;
  friend class PartialEvaluator;
  // The defaults of a run, written back into the query: tracker annotations, seed source and time.
  void SetUpDefaults();
  std::shared_ptr<const ast::Body> query_;
  const ast::Compiler* compiler_ = nullptr;
  ast::QueryCompiler* queryCompiler_ = nullptr;
  storage::Store* store_ = nullptr;
  storage::Transaction* txn_ = nullptr;
  std::shared_ptr<Cancel> cancel_;
  ast::TermPtr input_;
  metrics::Metrics* metrics_ = nullptr;
  ast::TermPtr runtime_;
  std::vector<QueryTracer*> tracers_;
  bool plugTraceVars_ = false;
  Instrumentation* instr_ = nullptr;
  const std::map<std::string, Builtin>* builtins_ = nullptr;
  bool indexing_ = true;
  bool earlyExit_ = true;
  std::chrono::system_clock::time_point time_{};
  bool timeSet_ = false;
  cache::InterQueryCache* interQueryBuiltinCache_ = nullptr;
  cache::InterQueryValueCache* interQueryBuiltinValueCache_ = nullptr;
  topdown::PrintHook* printHook_ = nullptr;
  builtins::NDBCache* ndBuiltinCache_ = nullptr;
  bool strictBuiltinErrors_ = false;
  bool stackTraces_ = false;
  std::vector<ostrel::Error>* builtinErrorList_ = nullptr;
  std::map<std::string, std::string> requestMetadata_;
  std::map<std::string, std::string>* responseMetadata_ = nullptr;
  std::shared_ptr<ByteReader> seed_;
  CustomizeRoundTripper roundTripper_;
  EvaluatedRuleTracker* evaluated_ = nullptr;
  // External resolvers by data path: one node per reference term, keyed by the term's value.
  struct ResolverNode {
    std::shared_ptr<resolver::Resolver> r;
    std::vector<std::pair<ast::ValuePtr, std::unique_ptr<ResolverNode>>> children;
    ResolverNode* Child(const ast::Value& key) const;
  };
  std::unique_ptr<ResolverNode> external_;
  std::vector<ast::TermPtr> unknowns_;
  std::string partialNamespace_;
  bool skipSaveNamespace_ = false;
  std::vector<ast::TermPtr> disableInlining_;  // reference terms
  bool shallowInlining_ = false;
  bool nondeterministicBuiltins_ = false;
};

inline Query NewQuery(ast::Body query) { return Query(std::move(query)); }

// The document that results from applying `with` replacements (target reference, value) to the
// input or data document `existing` (which may be absent). Fails with "bad document path".
[[nodiscard]] ostrel::Result<ast::TermPtr> mergeTermWithValues(
    const ast::TermPtr& existing, const std::vector<std::pair<ast::TermPtr, ast::TermPtr>>& pairs);

}  // namespace pexo::topdown
