// The query compiler: the query stages over one body against a compiled compiler.
#include "pexo/ast/query_compiler.h"

#include <optional>

#include "internal/core/stack_runner.h"
#include "pexo/ast/checks_internal.h"
#include "pexo/ast/comprehension_internal.h"
#include "pexo/ast/engine_stack.h"
#include "pexo/ast/local_vars_internal.h"
#include "pexo/ast/print_internal.h"
#include "pexo/ast/resolve_internal.h"
#include "pexo/ast/rewrite_internal.h"
#include "pexo/ast/safety_internal.h"
#include "pexo/ast/types_internal.h"
#include "pexo/ast/version_check.h"

namespace pexo::ast {

// Takes a copy of a query body through a fixed table of stages, each receiving the body the one
// before returned, and stops at the first stage that fails. Early stages resolve and rename,
// middle ones flatten terms into plain expressions, later ones order and check the result. Stages
// also talk through members: the local variable stage leaves the renames and assignments, the term
// rewrites leave reference subjects for the type check. Because of these members one object runs
// one Compile at a time, and the accessors describe the latest run. The With methods must be
// called before Compile to affect it.
class queryCompiler final : public QueryCompiler {
 public:
  explicit queryCompiler(Compiler* c) : compiler_(c), strict_(c->strict_) {}

  ostrel::Result<Body> Compile(const Body& query) override { return Compile(ostrel::Context::Background(), query); }
  ostrel::Result<Body> Compile(const ostrel::Context& ctx, const Body& query) override;
  ostrel::Result<Body> compileQuery(const Body& query);

  // Indices are found by the address of the term, not by its value, so the caller must pass the
  // very term held in the compiled body, not an equal copy. A term this query compiler has not
  // indexed is looked up in the compiler.
  const ast::ComprehensionIndex* ComprehensionIndex(const Term* term) const override {
    auto it = comprehensionIndices_.find(term);
    if (it != comprehensionIndices_.end()) return &it->second;
    return compiler_->ComprehensionIndex(term);
  }
  const std::unordered_map<std::string, std::string>& RewrittenVars() const override { return rewritten_; }
  std::shared_ptr<ast::TypeEnv> TypeEnv() const override { return typeEnv_; }
  QueryCompiler& WithContext(QueryContext qctx) override {
    qctx_ = std::move(qctx);
    return *this;
  }
  QueryCompiler& WithEnablePrintStatements(bool yes) override {
    enablePrintStatements_ = yes;
    return *this;
  }
  // Stages under one name run in the order they were added. The name is not checked here: one that
  // matches no entry of the stage table is stored and its stage is never run.
  QueryCompiler& WithStageAfter(std::string_view after, QueryCompilerStageDefinition stage) override {
    after_[std::string(after)].push_back(std::move(stage));
    return *this;
  }
  QueryCompiler& WithStageAfterID(std::string_view after, QueryCompilerStageDefinition stage) override {
    return WithStageAfter(after, std::move(stage));
  }
  QueryCompiler& WithStrict(bool strict) override {
    strict_ = strict;
    return *this;
  }
  // The given set replaces the compiler's set rather than adding to it. An empty set therefore
  // means that no builtin counts as unsafe, which differs from never calling this method.
  QueryCompiler& WithUnsafeBuiltins(std::set<std::string> names) override {
    unsafeBuiltins_ = std::move(names);
    return *this;
  }

 private:
  using StageFn = ostrel::Result<Body> (queryCompiler::*)(std::optional<QueryContext>& qctx, Body body);
  // One entry of the table in compileQuery. The name doubles as the key into after_, and the
  // metric names the timer that runs around f.
  struct Stage {
    std::string_view name;
    std::string_view metric;
    StageFn f;
  };

  static ostrel::Error Fail(ast::Errors errs) { return ToError(std::move(errs)); }
  static ostrel::Error Fail(ErrorPtr err) {
    ast::Errors errs;
    errs.push_back(std::move(err));
    return ToError(std::move(errs));
  }
  // Takes effect on errors that carry an Errors list; other errors pass through unchanged.
  ostrel::Error applyErrorLimit(const ostrel::Error& err) const;
  const std::set<std::string>& unsafe() const {
    return unsafeBuiltins_ ? *unsafeBuiltins_ : detail::CompilerAccess::unsafeBuiltins(*compiler_);
  }
  detail::ArityFn arity() const {
    return [c = compiler_](const Ref& r) { return c->GetArity(r); };
  }
  // Each rewriting stage builds a fresh generator from the body as it stands at that moment, so
  // variables put in by earlier stages are part of what the generator is given. Callers hand out
  // the raw pointer and must keep the returned owner alive until their rewrite is done.
  std::shared_ptr<detail::localVarGenerator> generator(Body& body) const {
    return detail::newLocalVarGenerator("q", detail::Node::Of(&body));
  }

  ostrel::Result<Body> checkKeywordOverrides(std::optional<QueryContext>& qctx, Body body);
  ostrel::Result<Body> resolveRefs(std::optional<QueryContext>& qctx, Body body);
  ostrel::Result<Body> rewriteLocalVars(std::optional<QueryContext>& qctx, Body body);
  ostrel::Result<Body> rewriteTemplateStrings(std::optional<QueryContext>& qctx, Body body);
  ostrel::Result<Body> checkVoidCalls(std::optional<QueryContext>& qctx, Body body);
  ostrel::Result<Body> rewritePrintCalls(std::optional<QueryContext>& qctx, Body body);
  ostrel::Result<Body> rewriteExprTerms(std::optional<QueryContext>& qctx, Body body);
  ostrel::Result<Body> rewriteComprehensionTerms(std::optional<QueryContext>& qctx, Body body);
  ostrel::Result<Body> rewriteWithModifiers(std::optional<QueryContext>& qctx, Body body);
  ostrel::Result<Body> checkUndefinedFuncs(std::optional<QueryContext>& qctx, Body body);
  ostrel::Result<Body> checkSafety(std::optional<QueryContext>& qctx, Body body);
  ostrel::Result<Body> rewriteDynamicTerms(std::optional<QueryContext>& qctx, Body body);
  ostrel::Result<Body> checkTypes(std::optional<QueryContext>& qctx, Body body);
  ostrel::Result<Body> checkUnsafeBuiltins(std::optional<QueryContext>& qctx, Body body);
  ostrel::Result<Body> checkDeprecatedBuiltins(std::optional<QueryContext>& qctx, Body body);
  ostrel::Result<Body> buildComprehensionIndices(std::optional<QueryContext>& qctx, Body body);

  // Keeps the compiler; it outlives this query compiler.
  Compiler* const compiler_;
  // Starts as the compiler's setting. It turns on the keyword override and deprecated builtin
  // checks, and is passed on to the local variable rewrite.
  bool strict_;
  // Stays as the caller gave it: compileQuery hands the stages a copy, since resolveRefs empties
  // the import list it works on.
  std::optional<QueryContext> qctx_;
  // Written by checkTypes; null until that stage has run.
  std::shared_ptr<ast::TypeEnv> typeEnv_;
  // Replaced whenever rewriteLocalVars succeeds. Later stages take it for their checks and error
  // reports, because by then the body holds the renamed variables.
  std::unordered_map<std::string, std::string> rewritten_;
  // Set afresh by rewriteExprTerms, extended by rewriteDynamicTerms and read by checkTypes, so
  // these three must keep that order.
  std::unordered_map<std::string, ValuePtr> refSubjects_;
  std::map<std::string, std::vector<QueryCompilerStageDefinition>> after_;
  // Unset means the compiler's own set applies; see unsafe().
  std::optional<std::set<std::string>> unsafeBuiltins_;
  std::unordered_map<const Term*, ast::ComprehensionIndex> comprehensionIndices_;
  bool enablePrintStatements_ = false;
  // Handed to rewriteLocalVars first, then to the template string, print, safety and comprehension
  // index stages.
  detail::AssignmentSet assignments_;
  // The context of the Compile call running, checked between stages and inside the long ones.
  const ostrel::Context* ctx_ = nullptr;
};

// With a limit of 2 and 5 errors the result holds the first 2 followed by the limit error, 3 in
// all. Exactly 2 errors come back as they are, and a limit of zero or less means no limit.
ostrel::Error queryCompiler::applyErrorLimit(const ostrel::Error& err) const {
  const ast::Errors* errs = AsErrors(err);
  const int max = detail::CompilerAccess::maxErrs(*compiler_);
  if (errs == nullptr || max <= 0 || errs->size() <= static_cast<size_t>(max)) return err;
  ast::Errors cut(errs->begin(), errs->begin() + max);
  cut.push_back(detail::CompilerAccess::limitErr(*compiler_));
  return ToError(std::move(cut));
}

// The stages recurse along the nesting of the query: they run on the engine's own stack, so the same
// query compiles alike on every calling thread.
ostrel::Result<Body> queryCompiler::Compile(const ostrel::Context& ctx, const Body& query) {
  // Filled by the lambda on the other stack; it stays empty only when that stack could not be had,
  // which is the branch that returns early.
  std::optional<ostrel::Result<Body>> out;
  // Borrowed for the length of this call. Both ways out reset it, so that no pointer to a finished
  // caller's context remains.
  ctx_ = &ctx;
  if (!ostrel::RunWithStack(EngineStackBytes(), [&] { out.emplace(compileQuery(query)); })) {
    ctx_ = nullptr;
    return ostrel::Unexpected(Fail(detail::NewPlainError(kCompileErr, nullptr, std::string(kEngineThreadUnavailable))));
  }
  ctx_ = nullptr;
  return std::move(*out);
}

ostrel::Result<Body> queryCompiler::compileQuery(const Body& query) {
  if (query.empty()) {
    return ostrel::Unexpected(Fail(detail::NewPlainError(kCompileErr, nullptr, "empty query cannot be compiled")));
  }
  // Depth is checked before the copy and the stages, so that a query nested too deeply ends in an
  // error instead of being walked by them.
  for (const auto& e : query) {
    if (!e) continue;
    if (ErrorPtr err = detail::CheckNestingDepth(NodeRef(*e))) {
      return ostrel::Unexpected(Fail(std::move(err)));
    }
  }
  // The stages rewrite expressions in place; copying each one keeps the caller's query unchanged.
  Body body;
  body.reserve(query.size());
  for (const auto& e : query) body.push_back(e->Copy());
  // The order matters. Renaming comes before the stages that read rewritten_, safety orders the
  // body after the term rewrites have added their expressions, and the type check needs the
  // subjects those rewrites collected. The index stage must stay last, because the loop leaves it
  // out by count.
  static const Stage kStages[] = {
      {QueryStageCheckKeywordOverrides, "query_compile_stage_check_keyword_overrides",
       &queryCompiler::checkKeywordOverrides},
      {QueryStageResolveRefs, "query_compile_stage_resolve_refs", &queryCompiler::resolveRefs},
      {QueryStageRewriteLocalVars, "query_compile_stage_rewrite_local_vars", &queryCompiler::rewriteLocalVars},
      {QueryStageRewriteTemplateStrings, "compile_stage_rewrite_template_strings",
       &queryCompiler::rewriteTemplateStrings},
      {QueryStageCheckVoidCalls, "query_compile_stage_check_void_calls", &queryCompiler::checkVoidCalls},
      {QueryStageRewritePrintCalls, "query_compile_stage_rewrite_print_calls", &queryCompiler::rewritePrintCalls},
      {QueryStageRewriteExprTerms, "query_compile_stage_rewrite_expr_terms", &queryCompiler::rewriteExprTerms},
      {QueryStageRewriteComprehensionTerms, "query_compile_stage_rewrite_comprehension_terms",
       &queryCompiler::rewriteComprehensionTerms},
      {QueryStageRewriteWithValues, "query_compile_stage_rewrite_with_values", &queryCompiler::rewriteWithModifiers},
      {QueryStageCheckUndefinedFuncs, "query_compile_stage_check_undefined_funcs", &queryCompiler::checkUndefinedFuncs},
      {QueryStageCheckSafety, "query_compile_stage_check_safety", &queryCompiler::checkSafety},
      {QueryStageRewriteDynamicTerms, "query_compile_stage_rewrite_dynamic_terms", &queryCompiler::rewriteDynamicTerms},
      {QueryStageCheckTypes, "query_compile_stage_check_types", &queryCompiler::checkTypes},
      {QueryStageCheckUnsafeBuiltins, "query_compile_stage_check_unsafe_builtins", &queryCompiler::checkUnsafeBuiltins},
      {QueryStageCheckDeprecatedBuiltins, "query_compile_stage_check_deprecated_builtins",
       &queryCompiler::checkDeprecatedBuiltins},
      {QueryStageBuildComprehensionIndex, "query_compile_stage_build_comprehension_index",
       &queryCompiler::buildComprehensionIndices},
  };
  // The table has 16 entries. Outside top-down evaluation the count of 15 drops the last one, the
  // comprehension index, and with it any stage registered after that name. A new entry means
  // changing both numbers.
  const size_t n = detail::CompilerAccess::evalMode(*compiler_) == CompilerEvalMode::EvalModeTopdown ? 16 : 15;
  std::optional<QueryContext> qctx;
  if (qctx_) qctx = qctx_->Copy();
  for (size_t i = 0; i < n; ++i) {
    // An ended context stops the run before the next stage begins; added stages have no such check
    // between them.
    if (ctx_ != nullptr) OSTREL_RETURN_IF_ERROR(ctx_->Err());
    const Stage& s = kStages[i];
    const std::string metric(s.metric);
    detail::CompilerAccess::timerStart(*compiler_, metric);
    ostrel::Result<Body> r = (this->*s.f)(qctx, std::move(body));
    // Stopped before the result is looked at, so a failing stage is timed as well.
    detail::CompilerAccess::timerStop(*compiler_, metric);
    if (!r) return ostrel::Unexpected(applyErrorLimit(r.error()));
    body = std::move(*r);
    auto it = after_.find(std::string(s.name));
    if (it == after_.end()) continue;
    // Added stages receive this query compiler and can read what the stages so far have left, such
    // as RewrittenVars. The body each returns replaces the current one, and its errors fall under
    // the same limit.
    for (const auto& def : it->second) {
      if (!def.Stage) continue;
      detail::CompilerAccess::timerStart(*compiler_, def.MetricName);
      ostrel::Result<Body> h = def.Stage(*this, std::move(body));
      detail::CompilerAccess::timerStop(*compiler_, def.MetricName);
      if (!h) return ostrel::Unexpected(applyErrorLimit(h.error()));
      body = std::move(*h);
    }
  }
  return body;
}

ostrel::Result<Body> queryCompiler::checkKeywordOverrides(std::optional<QueryContext>&, Body body) {
  if (!strict_) return body;
  // The check reads modules: the query stands as the body of one rule.
  Module m;
  auto rule = std::make_shared<Rule>();
  rule->Head = NewHead("query");
  // The rule gets its own copy of the list, so body can still be returned after the check.
  rule->Body = body;
  // Points to a local module; the rule must not be kept beyond this function.
  rule->Module = &m;
  m.Rules.push_back(std::move(rule));
  ast::Errors errs = ast::checkRootDocumentOverrides(m);
  if (!errs.empty()) return ostrel::Unexpected(Fail(std::move(errs)));
  return body;
}

ostrel::Result<Body> queryCompiler::resolveRefs(std::optional<QueryContext>& qctx, Body body) {
  detail::Globals globals;
  detail::Resolver res;
  if (qctx && (qctx->Package || !qctx->Imports.empty())) {
    PackagePtr pkg = qctx->Package;
    if (!pkg) {
      // A package no module can have, so that no rule is exported.
      pkg = std::make_shared<Package>();
      pkg->Path = MakeRc<Term>(NewRef(TermList({MakeRc<Term>(Var::New(""))})));
    }
    std::vector<Rc<Ref>> exports;
    if (const auto* path = pkg->Path ? pkg->Path->get()->As<Ref>() : nullptr) {
      exports = detail::CompilerAccess::getExport(*compiler_, *path);
    }
    globals = detail::getGlobals(qctx->Package.get(), exports, qctx->Imports);
    // Clears the list in this run's copy, so a second Compile finds the imports again in qctx_.
    qctx->Imports.clear();
    res.table = &globals;
  }
  // The query's own declared variables go on the stack before the walk, so that the resolver knows
  // them from the start.
  res.stack.push_back(detail::declaredBodyVars(body));
  return res.Body(body);
}

// Errors of the rewrite and unused variable errors are reported together. The renames are stored
// only on success, so a failed run leaves the earlier map in place.
ostrel::Result<Body> queryCompiler::rewriteLocalVars(std::optional<QueryContext>&, Body body) {
  auto gen = generator(body);
  detail::LocalVarsEnv env{gen.get(), &assignments_, strict_};
  detail::localDeclaredVars stack;
  ast::Errors errs;
  Body out = detail::rewriteLocalVars(env, stack, nullptr, body, errs, nullptr);
  for (const auto& e : stack.unused) errs.push_back(e);
  if (!errs.empty()) return ostrel::Unexpected(Fail(std::move(errs)));
  rewritten_ = stack.rewritten;
  detail::RefreshCollections(detail::Node::Of(&out));
  return out;
}

// The compiler supplies arity, builtins and the rule reference test; generator, renames and
// assignments are swapped for the query's own, since the compiler's know nothing of this body.
// Only `input` and `data` count as safe at the start.
ostrel::Result<Body> queryCompiler::rewriteTemplateStrings(std::optional<QueryContext>&, Body body) {
  if (!detail::containsTemplateString(detail::Node::Of(&body))) return body;
  auto gen = generator(body);
  detail::templateStringRewriter rw = compiler_->rewriterFromCompiler();
  rw.gen = gen.get();
  rw.rewritten = &rewritten_;
  rw.assignments = &assignments_;
  ast::Errors errs;
  detail::rewriteTemplateStrings(rw, detail::NameSet{"input", "data"}, detail::Node::Of(&body), nullptr, errs);
  if (!errs.empty()) return ostrel::Unexpected(Fail(std::move(errs)));
  return body;
}

ostrel::Result<Body> queryCompiler::checkVoidCalls(std::optional<QueryContext>&, Body body) {
  ast::Errors errs = detail::checkVoidCalls(*compiler_, detail::Node::Of(&body));
  if (!errs.empty()) return ostrel::Unexpected(Fail(std::move(errs)));
  return body;
}

ostrel::Result<Body> queryCompiler::rewritePrintCalls(std::optional<QueryContext>&, Body body) {
  // Print statements are off by default. Erasing the calls here, nested bodies included, means
  // that the later stages never see them or their operands.
  if (!enablePrintStatements_) {
    detail::erasePrintCallsInBody(body);
    return body;
  }
  auto gen = generator(body);
  detail::PrintEnv env{gen.get(), arity(), &rewritten_, &assignments_};
  ast::Errors errs;
  detail::rewritePrintCalls(env, detail::NameSet{"input", "data"}, body, errs);
  if (!errs.empty()) return ostrel::Unexpected(Fail(std::move(errs)));
  return body;
}

ostrel::Result<Body> queryCompiler::rewriteExprTerms(std::optional<QueryContext>&, Body body) {
  auto gen = generator(body);
  Body out = detail::rewriteExprTermsInBody(gen.get(), body);
  // Assigned, not merged: this drops the subjects of an earlier query before rewriteDynamicTerms
  // adds to the map.
  refSubjects_ = gen->subjects;
  return out;
}

ostrel::Result<Body> queryCompiler::rewriteComprehensionTerms(std::optional<QueryContext>&, Body body) {
  auto gen = generator(body);
  detail::equalityFactory f(gen.get());
  detail::rewriteComprehensionTerms(f, detail::Node::Of(&body));
  return body;
}

ostrel::Result<Body> queryCompiler::rewriteWithModifiers(std::optional<QueryContext>&, Body body) {
  auto gen = generator(body);
  detail::equalityFactory f(gen.get());
  // A single error comes back rather than a list, so this stage reports one faulty modifier at a
  // time.
  if (ErrorPtr err = detail::rewriteWithModifiersInBody(*compiler_, unsafe(), f, body)) {
    return ostrel::Unexpected(Fail(std::move(err)));
  }
  return body;
}

ostrel::Result<Body> queryCompiler::checkUndefinedFuncs(std::optional<QueryContext>&, Body body) {
  ast::Errors errs = detail::checkUndefinedFuncs(*compiler_, detail::Node::Of(&body), arity(), rewritten_);
  if (!errs.empty()) return ostrel::Unexpected(Fail(std::move(errs)));
  return body;
}

// Returns the body in an order where variables are bound before they are used, or errors for those
// that cannot be. The reordering starts with `input` and `data` as the known names.
ostrel::Result<Body> queryCompiler::checkSafety(std::optional<QueryContext>&, Body body) {
  auto [reordered, unsafe] =
      detail::reorderBodyForSafety(arity(), detail::NameSet{"input", "data"}, body, &assignments_, ctx_);
  // An ended context cut the reordering short: what it returned means nothing.
  if (ctx_ != nullptr) OSTREL_RETURN_IF_ERROR(ctx_->Err());
  if (!unsafe.empty()) {
    ast::Errors errs = detail::safetyErrorSlice(unsafe, rewritten_, "", &assignments_);
    if (!errs.empty()) return ostrel::Unexpected(Fail(std::move(errs)));
  }
  // The explicit move is needed: a structured binding is not moved implicitly on return, so
  // without it the whole body would be copied.
  return std::move(reordered);
}

// Runs on the body already ordered by checkSafety, and no later stage of the table reorders it, so
// the expressions added here must already stand where they can be evaluated.
ostrel::Result<Body> queryCompiler::rewriteDynamicTerms(std::optional<QueryContext>&, Body body) {
  auto gen = generator(body);
  detail::equalityFactory f(gen.get());
  Body out = detail::rewriteDynamics(f, body);
  // Merged into the subjects from rewriteExprTerms; for a name present in both, the newer subject
  // wins.
  for (auto& [k, v] : gen->subjects) refSubjects_[k] = v;
  return out;
}

ostrel::Result<Body> queryCompiler::checkTypes(std::optional<QueryContext>&, Body body) {
  detail::QueryTypeCheck tc{compiler_, &rewritten_, &refSubjects_};
  ast::Errors errs = detail::CheckQueryTypes(tc, body, &typeEnv_);
  if (!errs.empty()) return ostrel::Unexpected(Fail(std::move(errs)));
  return body;
}

// Looks at the body after all rewrites, with the same set that rewriteWithModifiers used.
ostrel::Result<Body> queryCompiler::checkUnsafeBuiltins(std::optional<QueryContext>&, Body body) {
  ast::Errors errs = detail::checkUnsafeBuiltins(unsafe(), detail::Node::Of(&body));
  if (!errs.empty()) return ostrel::Unexpected(Fail(std::move(errs)));
  return body;
}

ostrel::Result<Body> queryCompiler::checkDeprecatedBuiltins(std::optional<QueryContext>&, Body body) {
  if (!strict_) return body;
  ast::Errors errs =
      detail::checkDeprecatedBuiltins(detail::CompilerAccess::deprecatedBuiltins(*compiler_), detail::Node::Of(&body));
  if (!errs.empty()) return ostrel::Unexpected(Fail(std::move(errs)));
  return body;
}

// Leaves the body unchanged and records indices under term addresses. It has to see the final
// terms: a rewrite after it that replaced a term would leave its index unreachable from the new
// one.
ostrel::Result<Body> queryCompiler::buildComprehensionIndices(std::optional<QueryContext>&, Body body) {
  detail::ComprehensionIndexEnv env{&detail::CompilerAccess::debug(*compiler_), arity(), &rewritten_, &assignments_};
  detail::buildComprehensionIndices(env, detail::NameSet{"input", "data"}, body, comprehensionIndices_);
  return body;
}

namespace detail {

// The pointer must not be null, as the constructor reads the strict setting through it, and the
// compiler stays owned by the caller.
std::unique_ptr<QueryCompiler> NewQueryCompiler(Compiler* c) { return std::make_unique<queryCompiler>(c); }

}  // namespace detail

}  // namespace pexo::ast
