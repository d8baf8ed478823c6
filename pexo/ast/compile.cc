// The compiler record, its options, initialisation, the stage plan and its runner, and error recording.
#include "pexo/ast/compile.h"

#include <algorithm>

#include "internal/core/mutex.h"
#include "internal/core/stack_runner.h"
#include "pexo/ast/compile_internal.h"
#include "pexo/ast/engine_stack.h"
#include "pexo/ast/graph.h"
#include "pexo/ast/module_tree.h"
#include "pexo/ast/query_compiler.h"
#include "pexo/ast/safety_internal.h"
#include "pexo/ast/visitor.h"

namespace pexo::ast {

// Copies what a rewrite of the query may change, the paths, and shares the rest. The package copy
// carries only path and location. Null imports are dropped, so the copy can have fewer imports
// than the original.
QueryContext QueryContext::Copy() const {
  QueryContext c;
  if (Package) {
    auto p = std::make_shared<ast::Package>();
    p->Path = Package->Path ? Package->Path->Copy() : nullptr;
    p->Location = Package->Location;
    c.Package = std::move(p);
  }
  c.Imports.reserve(Imports.size());
  for (const auto& imp : Imports) {
    if (!imp) continue;
    // Copies the import member by member first, which would leave both sharing one path; the next
    // line replaces it with a path of its own.
    auto i = std::make_shared<Import>(*imp);
    i->Path = imp->Path ? imp->Path->Copy() : nullptr;
    c.Imports.push_back(std::move(i));
  }
  return c;
}

Compiler::Compiler()
    : RuleTree(nullptr),
      Required(std::make_shared<Capabilities>()),
      mu_(std::make_shared<ostrel::Mutex>()),
      fromAssignment_(std::make_shared<detail::AssignmentSet>()) {
  // Made once and kept, because sortErrors finds the limit entry by comparing the recorded errors
  // with this object.
  limitErr_ = detail::NewPlainError(kCompileErr, nullptr, "error limit reached");
  // Both trees start out over no modules, the module tree first because the rule tree is built
  // from it.
  ModuleTree = NewModuleTree({});
  RuleTree = NewRuleTree(ModuleTree.get());
  // The order of this table is the order in which the stages run. The first field is the name that
  // WithSkipStages, WithStageAfter and WithOnlyStagesUpTo match against, the second names the
  // timer, and the third is the method to call.
  stages_ = {
      {std::string(StageResolveRefs), "compile_stage_resolve_refs", &Compiler::resolveAllRefs},
      {std::string(StageCheckUnusedImports), "compile_stage_check_unused_imports", &Compiler::checkUnusedImports},
      {std::string(StageInitLocalVarGen), "compile_stage_init_local_var_gen", &Compiler::initLocalVarGen},
      {std::string(StageRewriteRuleHeadRefs), "compile_stage_rewrite_rule_head_refs", &Compiler::rewriteRuleHeadRefs},
      {std::string(StageCheckKeywordOverrides), "compile_stage_check_keyword_overrides",
       &Compiler::checkKeywordOverrides},
      {std::string(StageCheckDuplicateImports), "compile_stage_check_imports", &Compiler::checkImports},
      {std::string(StageRemoveImports), "compile_stage_remove_imports", &Compiler::removeImports},
      {std::string(StageSetModuleTree), "compile_stage_set_module_tree", &Compiler::setModuleTree},
      {std::string(StageSetRuleTree), "compile_stage_set_rule_tree", &Compiler::setRuleTree},
      {std::string(StageRewriteLocalVars), "compile_stage_rewrite_local_vars", &Compiler::rewriteLocalVars},
      {std::string(StageRewriteTemplateStrings), "compile_stage_rewrite_template_strings",
       &Compiler::rewriteTemplateStrings},
      {std::string(StageCheckVoidCalls), "compile_stage_check_void_calls", &Compiler::checkVoidCalls},
      {std::string(StageRewritePrintCalls), "compile_stage_rewrite_print_calls", &Compiler::rewritePrintCalls},
      {std::string(StageRewriteExprTerms), "compile_stage_rewrite_expr_terms", &Compiler::rewriteExprTerms},
      {std::string(StageParseMetadataBlocks), "compile_stage_parse_metadata_blocks", &Compiler::parseMetadataBlocks},
      {std::string(StageSetAnnotationSet), "compile_stage_set_annotationset", &Compiler::setAnnotationSet},
      {std::string(StageRewriteLirraMetadataCalls), "compile_stage_rewrite_lirra_metadata_calls",
       &Compiler::rewriteLirraMetadataCalls},
      {std::string(StageSetGraph), "compile_stage_set_graph", &Compiler::setGraph},
      {std::string(StageRewriteComprehensionTerms), "compile_stage_rewrite_comprehension_terms",
       &Compiler::rewriteComprehensionTerms},
      {std::string(StageRewriteRefsInHead), "compile_stage_rewrite_refs_in_head", &Compiler::rewriteRefsInHead},
      {std::string(StageRewriteWithValues), "compile_stage_rewrite_with_values", &Compiler::rewriteWithModifiers},
      {std::string(StageCheckRuleConflicts), "compile_stage_check_rule_conflicts", &Compiler::checkRuleConflicts},
      {std::string(StageCheckUndefinedFuncs), "compile_stage_check_undefined_funcs", &Compiler::checkUndefinedFuncs},
      {std::string(StageCheckSafetyRuleHeads), "compile_stage_check_safety_rule_heads",
       &Compiler::checkSafetyRuleHeads},
      {std::string(StageCheckSafetyRuleBodies), "compile_stage_check_safety_rule_bodies",
       &Compiler::checkSafetyRuleBodies},
      {std::string(StageRewriteEquals), "compile_stage_rewrite_equals", &Compiler::rewriteEquals},
      {std::string(StageRewriteDynamicTerms), "compile_stage_rewrite_dynamic_terms", &Compiler::rewriteDynamicTerms},
      {std::string(StageRewriteTestRulesForTracing), "compile_stage_rewrite_test_rules_for_tracing",
       &Compiler::rewriteTestRuleEqualities},
      {std::string(StageCheckRecursion), "compile_stage_check_recursion", &Compiler::checkRecursion},
      {std::string(StageCheckTypes), "compile_stage_check_types", &Compiler::checkTypes},
      {std::string(StageCheckUnsafeBuiltins), "compile_state_check_unsafe_builtins", &Compiler::checkUnsafeBuiltins},
      {std::string(StageCheckDeprecatedBuiltins), "compile_state_check_deprecated_builtins",
       &Compiler::checkDeprecatedBuiltins},
      {std::string(StageBuildRuleIndices), "compile_stage_rebuild_indices", &Compiler::buildRuleIndices},
      {std::string(StageBuildComprehensionIndices), "compile_stage_rebuild_comprehension_indices",
       &Compiler::buildComprehensionIndices},
      {std::string(StageBuildRequiredCapabilities), "compile_stage_build_required_capabilities",
       &Compiler::buildRequiredCapabilities},
  };
}

Compiler::~Compiler() = default;

std::unique_ptr<Compiler> NewCompiler() { return std::unique_ptr<Compiler>(new Compiler()); }

// Options.

Compiler& Compiler::SetErrorLimit(int limit) {
  // Zero or a negative limit means that errors are recorded without a bound.
  maxErrs_ = limit;
  return *this;
}

Compiler& Compiler::WithEnablePrintStatements(bool yes) {
  enablePrintStatements_ = yes;
  return *this;
}

Compiler& Compiler::WithPathConflictsCheck(PathExistsFn fn) {
  pathExists_ = std::move(fn);
  return *this;
}

Compiler& Compiler::WithPathConflictsCheckRoots(std::vector<std::string> roots) {
  pathConflictCheckRoots_ = std::move(roots);
  return *this;
}

Compiler& Compiler::WithStageAfter(std::string_view after, CompilerStageDefinition stage) {
  // Hooks for the same stage run in the order they were added. A cached plan no longer fits after
  // this, so it is dropped and built again on next use.
  after_[std::string(after)].push_back(std::move(stage));
  plan_.reset();
  return *this;
}

Compiler& Compiler::WithStageAfterID(std::string_view after, CompilerStageDefinition stage) {
  return WithStageAfter(after, std::move(stage));
}

// Skips add up over several calls, and nothing here takes a stage out of the set again. Names that
// match no stage have no effect.
Compiler& Compiler::WithSkipStages(const std::vector<StageID>& ids) {
  if (!skipStages_) {
    skipStages_.emplace();
    skipStages_->reserve(ids.size());
  }
  for (const auto& id : ids) skipStages_->insert(id);
  plan_.reset();
  return *this;
}

// Works by adding the stages after the named one to the skip set. Hooks attached to the named
// stage itself still run. An unknown name changes nothing, and a second call with a later stage
// does not bring back what the first one skipped.
Compiler& Compiler::WithOnlyStagesUpTo(std::string_view id) {
  for (size_t i = 0; i < stages_.size(); ++i) {
    if (stages_[i].name != id) continue;
    std::vector<StageID> later;
    for (size_t j = i + 1; j < stages_.size(); ++j) later.push_back(stages_[j].name);
    if (!later.empty()) return WithSkipStages(later);
    plan_.reset();
    return *this;
  }
  return *this;
}

// The pointer is not owned. Null switches timing off.
Compiler& Compiler::WithMetrics(metrics::Metrics* m) {
  metrics_ = m;
  return *this;
}

// init() reads the capabilities once to fill the table of built-ins, so set them before the first
// Compile or QueryCompiler call.
Compiler& Compiler::WithCapabilities(std::shared_ptr<const Capabilities> caps) {
  capabilities_ = std::move(caps);
  return *this;
}

Compiler& Compiler::WithDebug(DebugSink sink) {
  // An empty sink is ignored and the current one stays in place.
  if (sink) debug_ = std::move(sink);
  return *this;
}

Compiler& Compiler::WithBuiltins(const std::map<std::string, BuiltinPtr>& builtins) {
  // Replaces custom built-ins given earlier, whereas WithUnsafeBuiltins below adds to its set.
  customBuiltins_ = builtins;
  return *this;
}

Compiler& Compiler::WithUnsafeBuiltins(const std::set<std::string>& names) {
  unsafeBuiltinsMap_.insert(names.begin(), names.end());
  return *this;
}

Compiler& Compiler::WithStrict(bool strict) {
  strict_ = strict;
  return *this;
}

Compiler& Compiler::WithKeepModules(bool keep) {
  keepModules_ = keep;
  return *this;
}

Compiler& Compiler::WithUseTypeCheckAnnotations(bool yes) {
  useTypeCheckAnnotations_ = yes;
  return *this;
}

// The flag acts through init(), which turns it into skipped stages a single time. It has to be set
// before the first Compile or QueryCompiler call.
Compiler& Compiler::WithAllowUndefinedFunctionCalls(bool allow) {
  allowUndefinedFuncCalls_ = allow;
  return *this;
}

// As with undefined function calls, init() translates the mode into skipped stages, so it must be
// chosen before the first use.
Compiler& Compiler::WithEvalMode(CompilerEvalMode mode) {
  evalMode_ = mode;
  return *this;
}

Compiler& Compiler::WithRewriteTestRules(bool rewrite) {
  rewriteTestRulesForTracing_ = rewrite;
  return *this;
}

Compiler& Compiler::WithVirtual(std::function<bool(const Ref&)> injected) {
  injectedVirtual_ = std::move(injected);
  return *this;
}

Compiler& Compiler::WithSchemas(std::shared_ptr<SchemaSet> schemas) {
  schemaSet_ = std::move(schemas);
  return *this;
}

Compiler& Compiler::WithModuleLoader(ModuleLoader loader) {
  moduleLoader_ = std::move(loader);
  return *this;
}

// At most one source is kept for each ref: an equal ref gets its source replaced and keeps its
// place in the list, a new one goes to the end.
Compiler& Compiler::WithExternalSource(Rc<Ref> ref, std::shared_ptr<ExternalRuleSource> source) {
  for (auto& [r, s] : externalSources_) {
    if (RefEqual(*r, *ref)) {
      s = std::move(source);
      return *this;
    }
  }
  externalSources_.emplace_back(std::move(ref), std::move(source));
  return *this;
}

Compiler& Compiler::WithDefaultLirraVersion(LirraVersion v) {
  defaultLirraVersion_ = v;
  return *this;
}

// Running.

void Compiler::Compile(const std::map<std::string, ModulePtr>& modules) {
  // The stages recurse along the nesting of the modules: they run on the engine's own stack, so the
  // same modules compile alike on every calling thread.
  if (!ostrel::RunWithStack(EngineStackBytes(), [&] { compileModules(modules); })) {
    // A false result means that the work did not run on the engine's stack. The caller then finds
    // an error in the record instead of an empty result that looks like success.
    recordErr(false, detail::NewPlainError(kCompileErr, nullptr, std::string(kEngineThreadUnavailable)));
  }
}

// Starts a run: prepares the built-ins, clears the modules of the previous run, checks the nesting
// of the input, copies it, and hands over to compile(). The stages then work on the copies and not
// on the caller's modules.
void Compiler::compileModules(const std::map<std::string, ModulePtr>& modules) {
  init();
  Modules.clear();
  sorted_.clear();
  parsedModules_.clear();
  // Copying and every stage recurse along the nesting of the input: refuse input nested too deeply
  // before anything else touches it.
  for (const auto& [name, mod] : modules) {
    if (mod && !checkNestingDepth(*mod)) {
      // The early return never reaches compile(), whose exit step normally sorts the errors, so
      // that is done here.
      sortErrors();
      return;
    }
  }
  for (const auto& [name, mod] : modules) {
    if (!mod) continue;
    // The map is walked in key order, which leaves sorted_ in order without a separate sort.
    sorted_.push_back(name);
    // The caller may give its modules up once compiled (a server does): the copy holds no part of
    // them, so that their memory can be given back.
    Modules[name] = CopyDetached(*mod);
    // Keeps the caller's own module, not the copy, so the parsed form remains available after the
    // stages have rewritten theirs.
    if (keepModules_) parsedModules_[name] = mod;
  }
  compile();
}

// Runs its setup once. The order matters: built-ins from the capabilities come first, then custom
// ones, so that a custom built-in replaces one of the same name.
void Compiler::init() {
  if (initialized_) return;
  if (!capabilities_) capabilities_ = std::make_shared<Capabilities>(CapabilitiesForThisVersion());
  builtins_.clear();
  for (const auto& b : capabilities_->Builtins) {
    if (!b) continue;
    builtins_[b->Name] = b;
    if (b->Deprecated) deprecatedBuiltinsMap_.insert(b->Name);
  }
  for (const auto& [name, b] : customBuiltins_) {
    if (b) builtins_[name] = b;
  }
  if (!detail::InitTypes(*this)) return;
  // These skips go through WithSkipStages, which also drops a plan that was built before them.
  if (evalMode_ == CompilerEvalMode::EvalModeIR) {
    WithSkipStages({std::string(StageBuildRuleIndices), std::string(StageBuildComprehensionIndices)});
  }
  if (allowUndefinedFuncCalls_) {
    WithSkipStages({std::string(StageCheckUndefinedFuncs), std::string(StageCheckSafetyRuleBodies)});
  }
  initialized_ = true;
}

// Flattens the stage table and the hooks into one list and caches it until an option drops it.
// With a hook H after stage A, the list reads A, H and then the stage that follows A.
const Compiler::executionPlan& Compiler::buildExecutionPlan() {
  if (plan_) return *plan_;
  auto plan = std::make_unique<executionPlan>();
  plan->stages.reserve(stages_.size() * 2);
  auto skipped = [&](const std::string& name) { return skipStages_ && skipStages_->count(name) != 0; };
  for (const auto& s : stages_) {
    // Leaving here also passes over the hooks registered for this stage, so skipping a stage drops
    // whatever was attached to it.
    if (skipped(s.name)) continue;
    auto f = s.f;
    plan->stages.push_back({s.name, s.metricName, [this, f] { (this->*f)(); }});
    // Hooks are looked up by the names of built-in stages only; a hook registered after another
    // hook's name is never reached.
    auto it = after_.find(s.name);
    if (it == after_.end()) continue;
    for (const auto& def : it->second) {
      if (skipped(def.Name)) continue;
      CompilerStage stage = def.Stage;
      plan->stages.push_back({def.Name, def.MetricName, [this, stage] {
                                // A hook without a function stays in the plan and does nothing. An
                                // error from a hook is recorded as unrecoverable, so the run ends
                                // right after it.
                                if (!stage) return;
                                if (ErrorPtr err = stage(this)) recordErr(false, std::move(err));
                              }});
    }
  }
  plan_ = std::move(plan);
  return *plan_;
}

// Lists the hooks along with the built-in stages, in run order. It does not call init(), so the
// skips that init() adds are included only once init() has run.
std::vector<std::string> Compiler::StagesToRun() {
  std::vector<std::string> names;
  for (const auto& s : buildExecutionPlan().stages) names.push_back(s.name);
  return names;
}

void Compiler::compile() {
  // Runs on both ways out of this method, the end of the list and the early return, so retired
  // terms are released and the errors are sorted in either case.
  struct SortOnExit {
    Compiler* c;
    ~SortOnExit() {
      c->retiredTerms_.clear();
      c->retiredTerms_.shrink_to_fit();
      c->sortErrors();
    }
  } sort_on_exit{this};
  // The plan may be dropped by a hook's options while it runs; run a copy.
  std::vector<plannedStage> stages = buildExecutionPlan().stages;
  for (const auto& s : stages) {
    if (metrics_ != nullptr) timerStart(s.metricName);
    s.f();
    // The timer is stopped before the error check, so a stage that ends the run still has its time
    // recorded.
    if (metrics_ != nullptr) timerStop(s.metricName);
    // Recoverable errors let the remaining stages run and report more. Later stages build on the
    // results of earlier ones, so an unrecoverable error stops here.
    if (unrecoverableErr_) return;
  }
}

bool Compiler::recordErr(bool recoverable, ErrorPtr err) {
  ast::Errors errs;
  errs.push_back(std::move(err));
  return recordErrs(recoverable, errs);
}

// Returns false once the limit is reached, which tells the caller to stop looking for more. The
// lock covers the list, the counter and the flag together, so that they stay consistent.
bool Compiler::recordErrs(bool recoverable, const ast::Errors& errs) {
  if (errs.empty()) return true;
  ostrel::MutexLock lock(*mu_);
  if (maxErrs_ <= 0) {
    Errors.insert(Errors.end(), errs.begin(), errs.end());
    if (!recoverable) unrecoverableErr_ = true;
    return true;
  }
  uint32_t max = static_cast<uint32_t>(maxErrs_);
  // Once the limit is reached later errors are dropped, which also keeps the limit entry from
  // being added twice.
  if (errCount_ >= max) return false;
  uint32_t room = max - errCount_;
  // Takes only as many errors as still fit. With a limit of 10 and 8 recorded, a batch of 3 adds
  // 2, brings the count to 10, appends the limit entry and returns false.
  uint32_t n = std::min<uint32_t>(room, static_cast<uint32_t>(errs.size()));
  Errors.insert(Errors.end(), errs.begin(), errs.begin() + n);
  errCount_ += n;
  bool reached = errCount_ == max;
  // Reaching the limit ends the run even when the errors themselves were recoverable.
  if (!recoverable || reached) unrecoverableErr_ = true;
  if (reached) {
    Errors.push_back(limitErr_);
    return false;
  }
  return true;
}

// The limit entry is taken out before sorting and put back afterwards, because it must stay last
// whatever its place in the sort order would be.
void Compiler::sortErrors() {
  auto it = std::find(Errors.begin(), Errors.end(), limitErr_);
  bool has_limit = it != Errors.end();
  if (has_limit) {
    // Swapping with the last element disturbs the order of the others, which does no harm as they
    // are sorted next.
    std::iter_swap(it, Errors.end() - 1);
    Errors.pop_back();
  }
  Errors.Sort();
  if (has_limit) Errors.push_back(limitErr_);
}

bool Compiler::checkNestingDepth(const Module& mod) {
  ErrorPtr err = detail::CheckNestingDepth(NodeRef(mod));
  if (!err) return true;
  recordErr(false, std::move(err));
  return false;
}

void Compiler::requireBuiltin(std::string_view name) {
  auto it = builtins_.find(std::string(name));
  // The compiler's own table comes first, so a custom definition wins over the general lookup. A
  // name found in neither is not added to the required capabilities.
  BuiltinPtr b = it != builtins_.end() ? it->second : LookupBuiltinPtr(name);
  if (b) Required->addBuiltinSorted(std::move(b));
}

std::unique_ptr<ast::QueryCompiler> Compiler::QueryCompiler() {
  // Makes the built-ins available to queries even if Compile was never called; after a successful
  // setup the call returns at once.
  init();
  return detail::NewQueryCompiler(this);
}

}  // namespace pexo::ast
