// Partial evaluation of the query object, its partial results and the query rewrites they need.
#include <algorithm>
#include <optional>

#include "pexo/ast/expressions.h"
#include "pexo/ast/json_writer.h"
#include "pexo/ast/module_json.h"
#include "pexo/ast/parser.h"
#include "pexo/ast/ref.h"
#include "pexo/ast/scalars.h"
#include "pexo/ast/visitor.h"
#include "pexo/lirra/internal.h"
#include "pexo/topdown/support/builtins.h"

namespace pexo::lirra {

namespace detail {

namespace {

bool HasFeature(const ast::Capabilities& caps, std::string_view f) {
  return std::find(caps.Features.begin(), caps.Features.end(), f) != caps.Features.end();
}

// Whether a rule name or variable of the module is a keyword of the later language versions, which a
// module parsed for v0 may use as a plain name.
bool UsesFutureKeywordNames(const ast::Module& m) {
  static constexpr std::string_view kWords[] = {"in", "every", "contains", "if"};
  auto isWord = [](std::string_view s) {
    // A name starting with '$' is compared as "_", which matches none of the words.
    if (!s.empty() && s[0] == '$') s = "_";
    return std::find(std::begin(kWords), std::end(kWords), s) != std::end(kWords);
  };
  for (const auto& rule : m.Rules) {
    std::string_view name = rule->Head->Name;
    std::string first;
    // A rule without a Name is judged by the first term of its reference, if that is a variable.
    // The string lives outside the block because name is only a view of it.
    if (name.empty() && !rule->Head->Reference.empty()) {
      if (const auto* v = rule->Head->Reference[0]->get()->As<ast::Var>()) first = std::string(v->name());
      name = first;
    }
    if (isWord(name)) return true;
  }
  bool found = false;
  ast::WalkVars(ast::NodeRef(m), [&](const ast::Var& v) {
    if (isWord(v.name())) found = true;
    return found;
  });
  return found;
}

// Every call of `==` with two operands, nested bodies included, becomes a call of `=`.
void RewriteEquals(ast::Body& body);

void RewriteEqualsTerm(const ast::TermPtr& t) {
  // Comprehension bodies and other nested bodies are reached through the walk of the whole term.
  ast::WalkBodies(ast::NodeRef(*t), [](const ast::Body& b) {
    // The walk hands out const bodies but the rewrite edits them in place, hence the cast.
    // RewriteEquals descends into deeper bodies on its own, so the walk need not.
    RewriteEquals(const_cast<ast::Body&>(b));
    return true;
  });
}

// Handles expressions by shape: a call has its operator swapped and its operands searched, a
// single term is searched for nested bodies, and other forms are walked whole for the bodies they
// contain.
void RewriteEquals(ast::Body& body) {
  const ast::Rc<ast::Ref> equal = ast::Equal().Ref();
  for (auto& expr : body) {
    if (const auto* terms = expr->CallTerms()) {
      const ast::Ref* op = ast::Operator(*expr);
      // Size 3 is the operator plus two operands, so x == 1 becomes x = 1. A call with a third
      // operand keeps its operator, since the equality it would turn into is used here with two
      // operands only.
      if (op != nullptr && terms->size() == 3 && op->Compare(*equal) == 0) {
        (void)ast::SetOperator(*expr, ast::NewTerm(ast::Equality().Ref()));
      }
      for (size_t i = 1; i < terms->size(); ++i) RewriteEqualsTerm((*terms)[i]);
    } else if (const ast::TermPtr* t = expr->SingleTerm()) {
      RewriteEqualsTerm(*t);
    } else {
      ast::WalkBodies(ast::NodeRef(*expr), [](const ast::Body& b) {
        RewriteEquals(const_cast<ast::Body&>(b));
        return true;
      });
    }
  }
}

}  // namespace

// Query compiler stage installed by PrepareForPartial. It has no failing path; the Result type
// only fits the stage signature.
ostrel::Result<ast::Body> rewriteEqualsForPartialQueryCompile(ast::QueryCompiler& /*qc*/, ast::Body body) {
  RewriteEquals(body);
  return body;
}

// Query compiler stage installed by partialResult. It accepts exactly one ground reference and
// turns data.x.allow into _ = data.x.allow; the variable "_" is also the head value of the rules
// partialResult builds, which is how the result gets out of the rule.
ostrel::Result<ast::Body> rewriteQueryForPartialEval(ast::QueryCompiler& /*qc*/, ast::Body body) {
  if (body.size() != 1) {
    return ostrel::Unexpected(ostrel::Error("partial evaluation requires single ref (not multiple expressions)"));
  }
  const ast::TermPtr* term = body[0]->SingleTerm();
  if (term == nullptr) return ostrel::Unexpected(ostrel::Error("partial evaluation requires ref (not expression)"));
  const ast::Ref* ref = (*term)->get()->As<ast::Ref>();
  if (ref == nullptr) {
    return ostrel::Unexpected(ostrel::Error("partial evaluation requires ref (not " +
                                            std::string(topdown::builtins::ValueName(*(*term)->get())) + ")"));
  }
  // Starts at 1 because the first term is the root variable, such as data, which is not ground
  // itself. data.x[i] is refused, data.x["a"] passes.
  for (size_t i = 1; i < ref->size(); ++i) {
    if (!(*ref)[i]->IsGround()) return ostrel::Unexpected(ostrel::Error("partial evaluation requires ground ref"));
  }
  ast::ExprPtr e =
      ast::NewExpr(std::vector<ast::TermPtr>{ast::NewTerm(ast::Equality().Ref()), ast::VarTerm("_"), *term});
  // The new expression is the only one in its body, hence index 0, and it keeps the source
  // position of the query it replaces.
  e->Index = 0;
  e->Location = body[0]->Location;
  return ast::Body{e};
}

// Tells whether any reference in the body starts with path. A rule defined at path with such a
// body would depend on itself.
bool checkPartialResultForRecursiveRefs(const ast::Body& body, const ast::Ref& path) {
  bool found = false;
  ast::WalkRefs(ast::NodeRef(body), [&](const ast::Ref& r) {
    if (r.HasPrefix(path)) found = true;
    return found;
  });
  return found;
}

// Runs the compiled query of e with some documents left unknown, and returns the remaining queries
// with the support modules they need. Both PreparedPartialQuery::Partial and partialResult come
// through here; e.compiledQuery must be set, and the caller owns the transaction in e.txn.
ostrel::Result<PartialQueries> partial(const Lirra& r, const ostrel::Context& ctx, const EvalContext& e) {
  const LirraState& s = r.state();
  std::vector<ast::TermPtr> unknowns = e.parsedUnknowns;
  // Parsed unknowns win: the textual ones are read only when there are none. If both lists are
  // empty, the input document is the unknown.
  if (unknowns.empty()) {
    for (const auto& u : e.unknowns) {
      OSTREL_ASSIGN_OR_RETURN(ast::TermPtr t, ast::ParseTerm(u));
      // A bare root name is the reference to that whole document.
      if (t->get()->kind() == ast::ValueKind::kVar) t = ast::RefTerm({t});
      unknowns.push_back(std::move(t));
    }
  }
  if (unknowns.empty()) unknowns.push_back(ast::RefTerm({ast::VarTerm("input")}));
  const CompiledQueryEntry& cq = *e.compiledQuery;
  topdown::Query q(cq.query);
  // The evaluator's fine-grained timers and counters go to the evaluation's registry when asked for.
  std::shared_ptr<topdown::Instrumentation> instr;
  // instr, like printHook and cancel below, is a local of this function because the query keeps a
  // raw pointer or handle to it while PartialRun executes. Narrowing its scope would leave the
  // query with a dangling one.
  if (e.instrument) {
    instr = topdown::NewInstrumentation(e.metrics.get());
    q.WithInstrumentation(instr.get());
  }
  std::optional<detail::PrintHookAdapter> printHook;
  if (e.printHook != nullptr) printHook.emplace(e.printHook);
  q.WithQueryCompiler(cq.compiler.get())
      .WithCompiler(s.compiler.get())
      .WithStore(s.store.get())
      .WithTransaction(e.txn)
      .WithMetrics(e.metrics.get())
      .WithUnknowns(unknowns)
      .WithDisableInlining(e.disableInlining)
      .WithNondeterministicBuiltins(e.nondeterministicBuiltins)
      .WithIndexing(e.indexing)
      .WithEarlyExit(e.earlyExit)
      .WithPartialNamespace(e.partialNamespace)
      .WithSkipPartialNamespace(s.skipPartialNamespace)
      .WithShallowInlining(s.shallowInlining)
      .WithInterQueryBuiltinCache(e.interQueryBuiltinCache)
      .WithInterQueryBuiltinValueCache(e.interQueryBuiltinValueCache)
      .WithStrictBuiltinErrors(e.strictBuiltinErrors)
      .WithStackTraces(s.stackTraces)
      .WithSeed(e.seed)
      .WithPrintHook(printHook ? &*printHook : nullptr)
      .WithEvaluatedRuleTracker(e.evaluated != nullptr ? e.evaluated : s.evaluated);
  if (!s.builtinFuncs.empty()) q.WithBuiltins(s.builtinFuncs);
  if (s.runtime) q.WithRuntime(s.runtime);
  if (e.time) q.WithTime(*e.time);
  if (e.ndBuiltinCache != nullptr) q.WithNDBuiltinCache(e.ndBuiltinCache);
  for (auto* t : e.queryTracers) q.WithQueryTracer(t);
  if (e.parsedInput) q.WithInput(ast::NewTerm(e.parsedInput));
  for (const auto& rr : e.resolvers) q.WithResolver(rr.ref, rr.r);
  std::optional<ContextCancel> cancel;
  // A cancel supplied by the caller replaces the one tied to ctx; the two are not combined.
  if (e.externalCancel) {
    q.WithCancel(e.externalCancel);
  } else {
    cancel.emplace(ctx);
    q.WithCancel(cancel->handle());
  }
  OSTREL_ASSIGN_OR_RETURN(topdown::Query::PartialResult pr, q.PartialRun(ctx));
  const bool v0 = s.lirraVersion == ast::LirraVersion::kV0;
  // Without a capabilities object every feature counts as present.
  const bool v1Capable =
      !s.capabilities || HasFeature(*s.capabilities, "lirra_v1_import") || HasFeature(*s.capabilities, "lirra_v1");
  for (auto& m : pr.Support) {
    // Support modules from a v0 run are marked as valid for both versions, unless the capabilities
    // lack v1 or a module uses a word such as "contains" as a plain name, which v1 reserves. In
    // those cases, and in runs of other versions, the module gets the version of the query object.
    if (v0 && v1Capable && !UsesFutureKeywordNames(*m)) {
      m->lirraVersion = ast::LirraVersionSpan::FromVersion(ast::LirraVersion::kV0V1);
    } else {
      m->lirraVersion = ast::LirraVersionSpan::FromVersion(s.lirraVersion);
    }
  }
  return PartialQueries{std::move(pr.Queries), std::move(pr.Support)};
}

}  // namespace detail

using detail::TxnScope;

namespace {

// Passes the settings held by the query object on as evaluation options, for a call that prepares
// and evaluates in one go. Time, cache and seed are added only when set.
std::vector<EvalOption> OneShotOptions(const LirraState& s, storage::Transaction* txn) {
  std::vector<EvalOption> opts = {EvalTransaction(txn), EvalMetrics(s.metrics), EvalInstrument(s.instrument),
                                  EvalInterQueryBuiltinCache(s.interQueryBuiltinCache),
                                  EvalInterQueryBuiltinValueCache(s.interQueryBuiltinValueCache)};
  if (s.time) opts.push_back(EvalTime(*s.time));
  if (s.ndBuiltinCache != nullptr) opts.push_back(EvalNDBuiltinCache(s.ndBuiltinCache));
  if (s.seed) opts.push_back(EvalSeed(s.seed));
  for (auto* t : s.queryTracers) opts.push_back(EvalQueryTracer(t));
  return opts;
}

}  // namespace

ostrel::Result<PartialQueries> Lirra::Partial(const ostrel::Context& ctx) {
  OSTREL_ASSIGN_OR_RETURN(TxnScope scope, TxnScope::Open(*this, ctx));
  auto pq = PrepareForPartial(ctx);
  // The preparation error is what the caller gets; the status of closing the scope is discarded.
  if (!pq) {
    (void)scope.Close(ctx, ostrel::Unexpected(pq.error()));
    return ostrel::Unexpected(pq.error());
  }
  // Evaluation receives the transaction of this scope explicitly, and Finish then settles the
  // scope together with the outcome.
  return detail::Finish(scope, ctx, pq->Partial(ctx, OneShotOptions(s_, scope.get())));
}

ostrel::Result<PreparedPartialQuery> Lirra::PrepareForPartial(const ostrel::Context& ctx,
                                                              const std::vector<PrepareOption>& opts) {
  if (s_.query.empty() && !s_.parsedQuery) return ostrel::Unexpected(ostrel::Error("cannot evaluate empty query"));
  PrepareConfig cfg;
  for (const auto& o : opts) o(cfg);
  OSTREL_ASSIGN_OR_RETURN(TxnScope scope, TxnScope::Open(*this, ctx));
  std::vector<detail::ExtraStage> extra;
  // The rewrite is hooked to the safety check stage, so == in the query becomes = for partial
  // evaluation.
  extra.push_back(
      detail::ExtraStage{std::string(ast::QueryStageCheckSafety),
                         ast::QueryCompilerStageDefinition{"RewriteEquals", "query_compile_stage_rewrite_equals",
                                                           detail::rewriteEqualsForPartialQueryCompile}});
  ostrel::Status st = detail::Prepare(*this, ctx, QueryType::kPartial, std::move(extra));
  // The scope is closed whether or not preparation worked, and before either error is returned. A
  // preparation error takes precedence over one from closing.
  ostrel::Status cs = scope.Close(ctx, st);
  if (!st) return ostrel::Unexpected(st.error());
  if (!cs) return ostrel::Unexpected(cs.error());
  return PreparedPartialQuery(shared_from_this(), std::move(cfg));
}

ostrel::Result<PartialQueries> PreparedPartialQuery::Partial(const ostrel::Context& ctx,
                                                             const std::vector<EvalOption>& opts) const {
  if (!r_) return ostrel::Unexpected(ostrel::Error("cannot evaluate empty query"));
  const LirraState& s = r_->state();
  EvalContext e;
  std::unique_ptr<storage::Transaction> owned;
  ostrel::Status st = detail::BuildEvalContext(*r_, ctx, opts, &e, &owned);
  // Failures are collected in out instead of being returned at once, so that each path reaches the
  // abort below.
  ostrel::Result<PartialQueries> out = PartialQueries();
  if (!st) {
    out = ostrel::Unexpected(st.error());
  } else {
    auto it = s.compiledQueries.find(QueryType::kPartial);
    if (it == s.compiledQueries.end()) {
      out = ostrel::Unexpected(ostrel::Error("query has not been prepared for partial evaluation"));
    } else {
      e.compiledQuery = &it->second;
      out = detail::partial(*r_, ctx, e);
    }
  }
  // owned is set only if the transaction was created for this call; one passed in by the caller is
  // left open. Abort suffices as there is nothing to commit.
  if (owned) s.store->Abort(ctx, *owned);
  return out;
}

std::map<std::string, ast::ModulePtr> PreparedPartialQuery::Modules() const {
  return r_ ? r_->state().parsedModules : std::map<std::string, ast::ModulePtr>{};
}

// Partially evaluates the query of r and compiles what remains into its compiler, as a package
// named after the partial namespace whose rule __result__ gives the answer. The compiler of r is
// changed in place and shared with the returned object.
ostrel::Result<PartialResult> partialResult(Lirra& r, const ostrel::Context& ctx, const PrepareConfig& cfg) {
  std::vector<detail::ExtraStage> extra;
  extra.push_back(detail::ExtraStage{
      std::string(ast::QueryStageResolveRefs),
      ast::QueryCompilerStageDefinition{"RewriteForPartialEval", "query_compile_stage_rewrite_for_partial_eval",
                                        detail::rewriteQueryForPartialEval}});
  OSTREL_RETURN_IF_ERROR(detail::Prepare(r, ctx, QueryType::kPartialResult, std::move(extra)));
  LirraState& s = r.mutable_state();
  EvalContext e;
  // No evaluation options are passed on this path, so the context is filled by hand from the state
  // of the query object.
  e.parsedInput = s.parsedInput;
  e.metrics = s.metrics;
  e.txn = s.txn;
  e.partialNamespace = s.partialNamespace;
  e.queryTracers = s.queryTracers;
  e.instrument = s.instrument;
  e.capabilities = s.capabilities;
  e.strictBuiltinErrors = s.strictBuiltinErrors;
  e.nondeterministicBuiltins = s.nondeterministicBuiltins;
  e.resolvers = s.resolvers;
  e.seed = s.seed;
  e.compiledQuery = &s.compiledQueries[QueryType::kPartialResult];
  e.indexing = true;
  e.earlyExit = false;
  // A list in cfg replaces the configured one entirely, even when it is empty.
  const std::vector<std::string>& di = cfg.disableInlining ? *cfg.disableInlining : s.disableInlining;
  // Parsed before a transaction is opened, so a bad reference can return without leaving one to
  // abort.
  for (const auto& text : di) {
    OSTREL_ASSIGN_OR_RETURN(ast::TermPtr ref, ast::ParseRef(text));
    e.disableInlining.push_back(std::move(ref));
  }
  std::unique_ptr<storage::Transaction> owned;
  if (e.txn == nullptr) {
    OSTREL_ASSIGN_OR_RETURN(owned, s.store->NewTransaction(ctx));
    e.txn = owned.get();
  }
  auto pq = detail::partial(r, ctx, e);
  // Aborted before the result is looked at, so the error return does not leak the transaction.
  if (owned) s.store->Abort(ctx, *owned);
  if (!pq) return ostrel::Unexpected(pq.error());

  const std::string& ns = s.partialNamespace;
  const std::string moduleName = "__partialresult__" + ns + "__";
  ast::ParserOptions popts;
  popts.lirraVersion = s.lirraVersion;
  // Parsing a bare package clause gives an empty module to fill and checks that the namespace can
  // serve as a package path.
  auto mod = ast::ParseModuleWithOpts(moduleName, "package " + ns, popts);
  if (!mod) return ostrel::Unexpected(ostrel::Error("bad partial namespace"));
  ast::ModulePtr m = *mod;
  const ast::Ref* pkgPath = m->Package->Path->get()->As<ast::Ref>();
  ast::Rc<ast::Ref> rulePath = pkgPath->Append(ast::StringTerm("__result__"));
  // Each remaining query becomes a rule of its own with the same name, so any of them can supply
  // the result. With no queries left there is no rule, and __result__ stays undefined.
  for (auto& body : pq->Queries) {
    auto rule = std::make_shared<ast::Rule>();
    rule->Head = ast::NewHead("__result__", nullptr, ast::VarTerm("_"));
    rule->Body = body;
    // A raw back pointer: the module owns the rule, and a shared one would form a cycle.
    rule->Module = m.get();
    // A remaining query that refers to __result__ would make the rule recursive, so evaluation
    // gives up here.
    if (detail::checkPartialResultForRecursiveRefs(rule->Body, *rulePath)) {
      return ostrel::Unexpected(NewErrors({ostrel::Error("partial evaluation not effective")}));
    }
    m->Rules.push_back(std::move(rule));
  }
  // Starts from the modules already compiled so that they are handed to Compile along with the new
  // ones.
  std::map<std::string, ast::ModulePtr> modules = s.compiler->Modules;
  modules[moduleName] = m;
  for (size_t i = 0; i < pq->Support.size(); ++i) {
    // The index keeps names apart: for namespace "p", two support modules become
    // __partialsupport__p__0__ and __partialsupport__p__1__.
    modules["__partialsupport__" + ns + "__" + std::to_string(i) + "__"] = pq->Support[i];
  }
  {
    std::shared_ptr<metrics::Timer> t = s.metrics->Timer("lirra_module_compile");
    t->Start();
    storage::Transaction* txn = s.txn;
    std::unique_ptr<storage::Transaction> checkTxn;
    if (txn == nullptr) {
      OSTREL_ASSIGN_OR_RETURN(checkTxn, s.store->NewTransaction(ctx));
      txn = checkTxn.get();
    }
    auto nonEmpty = storage::NonEmpty(ctx, *s.store, *txn);
    s.compiler->WithPathConflictsCheck([nonEmpty](const std::vector<std::string>& p) { return nonEmpty(p); });
    s.compiler->Compile(modules);
    // The check reads the store through this transaction, so it must be removed before the
    // transaction is aborted; the compiler outlives both.
    s.compiler->WithPathConflictsCheck(nullptr);
    if (checkTxn) s.store->Abort(ctx, *checkTxn);
    t->Stop();
  }
  if (s.compiler->Failed()) return ostrel::Unexpected(ast::ToError(s.compiler->Errors));
  PartialResult out;
  out.compiler_ = s.compiler;
  out.store_ = s.store;
  // The query handed back is just a reference to the new rule, so evaluating it uses the already
  // reduced policy.
  auto body = ast::ParseBody("data." + ns + ".__result__");
  if (!body) return ostrel::Unexpected(body.error());
  out.body_ = **body;
  out.builtinDecls_ = s.builtinDecls;
  out.builtinFuncs_ = s.builtinFuncs;
  return out;
}

// Gets its work done by PrepareForEval with partial evaluation switched on, then copies the pieces
// a reusable result needs from the state of the prepared query, not from this object's own.
ostrel::Result<PartialResult> Lirra::PartialResult(const ostrel::Context& ctx) {
  OSTREL_ASSIGN_OR_RETURN(TxnScope scope, TxnScope::Open(*this, ctx));
  auto pq = PrepareForEval(ctx, {WithPartialEval()});
  ostrel::Status ws = pq ? ostrel::OkStatus() : ostrel::Status(ostrel::Unexpected(pq.error()));
  ostrel::Status cs = scope.Close(ctx, ws);
  if (!pq) return ostrel::Unexpected(pq.error());
  if (!cs) return ostrel::Unexpected(cs.error());
  const LirraState& n = pq->query()->state();
  // Qualified because this method's own name hides the type.
  lirra::PartialResult out;
  out.compiler_ = n.compiler;
  out.store_ = n.store;
  out.body_ = n.parsedQuery ? *n.parsedQuery : ast::Body{};
  out.builtinDecls_ = n.builtinDecls;
  out.builtinFuncs_ = n.builtinFuncs;
  return out;
}

ostrel::Result<PartialResult> Lirra::PartialEval(const ostrel::Context& ctx) { return PartialResult(ctx); }

// Builds a query object over the stored compiler, store and query. These three are appended after
// the options of the caller.
std::shared_ptr<Lirra> PartialResult::Lirra(std::vector<Option> opts) const {
  opts.push_back(lirra::Compiler(compiler_));
  opts.push_back(lirra::Store(store_));
  opts.push_back(lirra::ParsedQuery(body_));
  std::shared_ptr<lirra::Lirra> r = New(opts);
  LirraState& s = r->mutable_state();
  // Written straight into the state, where they replace a builtin of the same name set through
  // opts.
  for (const auto& [k, v] : builtinDecls_) s.builtinDecls[k] = v;
  for (const auto& [k, v] : builtinFuncs_) s.builtinFuncs[k] = v;
  return r;
}

// Writes "queries" and "modules", the latter from Support. An empty list is left out altogether,
// so a result with neither becomes {}. A failure in any element ends the writing, and the text so
// far is dropped.
ostrel::Result<std::string> PartialQueries::MarshalJSON() const {
  std::string out;
  ast::JsonWriter w(&out);
  w.BeginObject();
  if (!Queries.empty()) {
    w.Key("queries");
    w.BeginArray();
    for (const auto& q : Queries) OSTREL_RETURN_IF_ERROR(q.MarshalJSONTo(w));
    w.EndArray();
  }
  if (!Support.empty()) {
    w.Key("modules");
    w.BeginArray();
    for (const auto& m : Support) OSTREL_RETURN_IF_ERROR(ast::MarshalJSONTo(w, *m));
    w.EndArray();
  }
  w.EndObject();
  return out;
}

}  // namespace pexo::lirra
