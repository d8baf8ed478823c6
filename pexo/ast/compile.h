#pragma once
// The policy compiler: turns a set of parsed modules into the compiled policy the evaluator runs. It
// copies the caller's modules, rewrites and checks them through a fixed pipeline of 35 named stages, and
// keeps the results (rewritten modules, module tree, rule tree with rule indices, dependency graph, type
// environment, comprehension indices, required capabilities) with every error found.
//
//   auto c = NewCompiler();
//   c->WithStrict(true).SetErrorLimit(20);
//   c->Compile(modules);
//   if (c->Failed()) return ToError(c->Errors);
//
// One thread drives a compile; the only lock is the error-recording one. After Compile returns the
// compiler and everything it built are only read, by any number of threads: the evaluator, the query
// interface and query compilers (QueryCompiler), each of which keeps its own options.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/core/mutex.h"
#include "internal/core/result.h"
#include "internal/core/thread_annotations.h"
#include "pexo/ast/capabilities.h"
#include "pexo/ast/comprehension_index.h"
#include "pexo/ast/errors.h"
#include "pexo/ast/lirra_version.h"
#include "pexo/ast/policy_module.h"
#include "pexo/ast/rule_tree.h"

namespace pexo::metrics {
class Metrics;
}  // namespace pexo::metrics

namespace pexo::types {
class Type;
}  // namespace pexo::types

namespace pexo::ast {

class AnnotationSet;
class Compiler;
class Graph;
class ModuleTreeNode;
class QueryCompiler;
class Ref;
class RuleIndex;
class SchemaSet;
class TypeEnv;
struct Builtin;
using BuiltinPtr = std::shared_ptr<const Builtin>;

namespace detail {
struct templateStringRewriter;
class AssignmentSet;
struct CompilerAccess;
struct LocalVarsEnv;
class NameSet;
class localDeclaredVars;
class localVarGenerator;
bool InitTypes(Compiler& c);
}  // namespace detail

// The name of a stage.
using StageID = std::string;

// The module stages, in pipeline order.
inline constexpr std::string_view StageResolveRefs = "ResolveRefs";
inline constexpr std::string_view StageCheckUnusedImports = "CheckUnusedImports";
inline constexpr std::string_view StageInitLocalVarGen = "InitLocalVarGen";
inline constexpr std::string_view StageRewriteRuleHeadRefs = "RewriteRuleHeadRefs";
inline constexpr std::string_view StageCheckKeywordOverrides = "CheckKeywordOverrides";
inline constexpr std::string_view StageCheckDuplicateImports = "CheckDuplicateImports";
inline constexpr std::string_view StageRemoveImports = "RemoveImports";
inline constexpr std::string_view StageSetModuleTree = "SetModuleTree";
inline constexpr std::string_view StageSetRuleTree = "SetRuleTree";
inline constexpr std::string_view StageRewriteLocalVars = "RewriteLocalVars";
inline constexpr std::string_view StageRewriteTemplateStrings = "RewriteTemplateStrings";
inline constexpr std::string_view StageCheckVoidCalls = "CheckVoidCalls";
inline constexpr std::string_view StageRewritePrintCalls = "RewritePrintCalls";
inline constexpr std::string_view StageRewriteExprTerms = "RewriteExprTerms";
inline constexpr std::string_view StageParseMetadataBlocks = "ParseMetadataBlocks";
inline constexpr std::string_view StageSetAnnotationSet = "SetAnnotationSet";
inline constexpr std::string_view StageRewriteLirraMetadataCalls = "RewriteLirraMetadataCalls";
inline constexpr std::string_view StageSetGraph = "SetGraph";
inline constexpr std::string_view StageRewriteComprehensionTerms = "RewriteComprehensionTerms";
inline constexpr std::string_view StageRewriteRefsInHead = "RewriteRefsInHead";
inline constexpr std::string_view StageRewriteWithValues = "RewriteWithValues";
inline constexpr std::string_view StageCheckRuleConflicts = "CheckRuleConflicts";
inline constexpr std::string_view StageCheckUndefinedFuncs = "CheckUndefinedFuncs";
inline constexpr std::string_view StageCheckSafetyRuleHeads = "CheckSafetyRuleHeads";
inline constexpr std::string_view StageCheckSafetyRuleBodies = "CheckSafetyRuleBodies";
inline constexpr std::string_view StageRewriteEquals = "RewriteEquals";
inline constexpr std::string_view StageRewriteDynamicTerms = "RewriteDynamicTerms";
inline constexpr std::string_view StageRewriteTestRulesForTracing = "RewriteTestRulesForTracing";
inline constexpr std::string_view StageCheckRecursion = "CheckRecursion";
inline constexpr std::string_view StageCheckTypes = "CheckTypes";
inline constexpr std::string_view StageCheckUnsafeBuiltins = "CheckUnsafeBuiltins";
inline constexpr std::string_view StageCheckDeprecatedBuiltins = "CheckDeprecatedBuiltins";
inline constexpr std::string_view StageBuildRuleIndices = "BuildRuleIndices";
inline constexpr std::string_view StageBuildComprehensionIndices = "BuildComprehensionIndices";
inline constexpr std::string_view StageBuildRequiredCapabilities = "BuildRequiredCapabilities";

// What the compiled policy is for.
enum class CompilerEvalMode : uint8_t {
  EvalModeTopdown = 0,  // evaluated by the evaluator (the default)
  EvalModeIR = 1,       // compiled further into a plan
};

// A stage added after a named stage. Returning an error stops the run after the hook.
using CompilerStage = std::function<ErrorPtr(Compiler*)>;
struct CompilerStageDefinition {
  std::string Name;
  std::string MetricName;
  CompilerStage Stage;
};

// The package and imports in whose scope a query is compiled. Copyable value.
struct QueryContext {
  PackagePtr Package;
  std::vector<ImportPtr> Imports;

  QueryContext& WithPackage(PackagePtr pkg) {
    Package = std::move(pkg);
    return *this;
  }
  QueryContext& WithImports(std::vector<ImportPtr> imports) {
    Imports = std::move(imports);
    return *this;
  }
  // A context with a copy of the package path and copies of the imports.
  QueryContext Copy() const;
};

struct RulesOptions {
  // Search below hidden nodes (data.system) too.
  bool IncludeHiddenModules = false;
};

// Loads further modules given the current ones; an empty result ends the loading.
using ModuleLoader =
    std::function<ostrel::Result<std::map<std::string, ModulePtr>>(const std::map<std::string, ModulePtr>&)>;
// Tells whether a data path (segments, without the leading data) holds data outside the policies.
using PathExistsFn = std::function<ostrel::Result<bool>(const std::vector<std::string>& path)>;
// Receives the compiler's debug messages (one line each).
using DebugSink = std::function<void(std::string_view line)>;

class Compiler {
 public:
  Compiler(const Compiler&) = delete;
  Compiler& operator=(const Compiler&) = delete;
  ~Compiler();

  // Results. Readable after Compile, also after a failed one.

  // Errors recorded so far; sorted when a run ends. The compile failed when the list is not empty.
  ast::Errors Errors;
  // The compiled modules: copies of the caller's, rewritten in place by the stages.
  std::map<std::string, ModulePtr> Modules;
  std::shared_ptr<ModuleTreeNode> ModuleTree;
  std::shared_ptr<TreeNode> RuleTree;
  std::shared_ptr<ast::Graph> Graph;
  // Types of the built-ins (after initialisation) and of the rules (after CheckTypes).
  std::shared_ptr<ast::TypeEnv> TypeEnv;
  // Generated variable name to the name written in the policy.
  std::unordered_map<std::string, std::string> RewrittenVars;
  // What the compiled modules need of an engine.
  std::shared_ptr<Capabilities> Required;

  // Option setters. Each returns this compiler.
  Compiler& SetErrorLimit(int limit);  // 0 or less: no limit
  Compiler& WithEnablePrintStatements(bool yes);
  Compiler& WithPathConflictsCheck(PathExistsFn fn);
  Compiler& WithPathConflictsCheckRoots(std::vector<std::string> roots);
  Compiler& WithStageAfter(std::string_view after, CompilerStageDefinition stage);
  Compiler& WithStageAfterID(std::string_view after, CompilerStageDefinition stage);
  Compiler& WithSkipStages(const std::vector<StageID>& ids);
  Compiler& WithOnlyStagesUpTo(std::string_view id);
  // Keeps m; it must outlive the compiler.
  Compiler& WithMetrics(metrics::Metrics* m);
  Compiler& WithCapabilities(std::shared_ptr<const Capabilities> caps);
  // A sink for the comprehension-index messages; an empty sink changes nothing.
  Compiler& WithDebug(DebugSink sink);
  // Extra built-ins by name.
  Compiler& WithBuiltins(const std::map<std::string, BuiltinPtr>& builtins);
  Compiler& WithUnsafeBuiltins(const std::set<std::string>& names);
  Compiler& WithStrict(bool strict);
  Compiler& WithKeepModules(bool keep);
  Compiler& WithUseTypeCheckAnnotations(bool yes);
  Compiler& WithAllowUndefinedFunctionCalls(bool allow);
  Compiler& WithEvalMode(CompilerEvalMode mode);
  Compiler& WithRewriteTestRules(bool rewrite);
  Compiler& WithVirtual(std::function<bool(const Ref&)> injected);
  Compiler& WithSchemas(std::shared_ptr<SchemaSet> schemas);
  Compiler& WithModuleLoader(ModuleLoader loader);
  Compiler& WithExternalSource(Rc<Ref> ref, std::shared_ptr<ExternalRuleSource> source);
  Compiler& WithDefaultLirraVersion(LirraVersion v);

  // Compiles copies of the modules; the caller's modules are never changed. Read Failed and Errors.
  void Compile(const std::map<std::string, ModulePtr>& modules);
  bool Failed() const { return !Errors.empty(); }

  // The capabilities in force; nullptr before initialisation unless set by the caller.
  const std::shared_ptr<const Capabilities>& GetCapabilities() const { return capabilities_; }
  LirraVersion DefaultLirraVersion() const { return defaultLirraVersion_; }
  // The caller's own modules of the last Compile; only with WithKeepModules.
  const std::map<std::string, ModulePtr>* ParsedModules() const { return keepModules_ ? &parsedModules_ : nullptr; }
  const std::shared_ptr<const AnnotationSet>& GetAnnotationSet() const { return annotationSet_; }
  // The names of the planned stages in running order (hooks by their Name).
  std::vector<std::string> StagesToRun();
  // A query compiler over this compiler, initialising it first when needed. Keeps this compiler; it
  // must outlive the query compiler.
  std::unique_ptr<ast::QueryCompiler> QueryCompiler();

  // Lookups on the compiled policy. Safe from any number of threads after Compile.

  // The index of a comprehension term of the modules, or nullptr.
  const ast::ComprehensionIndex* ComprehensionIndex(const Term* term) const;
  // The number of arguments of the built-in or function rule the reference names; -1 when unknown.
  int GetArity(const Ref& ref) const;
  std::vector<RulePtr> GetRulesExact(const Ref& ref) const;
  std::vector<RulePtr> GetRulesForVirtualDocument(const Ref& ref) const;
  std::vector<RulePtr> GetRulesWithPrefix(const Ref& ref) const;
  std::vector<RulePtr> GetRules(const Ref& ref) const;
  std::vector<RulePtr> GetRulesDynamic(const Ref& ref) const;
  std::vector<RulePtr> GetRulesDynamicWithOpts(const Ref& ref, RulesOptions opts) const;
  // The rule index of the reference's node, or nullptr.
  const RuleIndex* RuleIndexOf(const Ref& ref) const;
  bool PassesTypeCheck(const Body& body) const;
  // Type-checks the rules; may set the input type and, on a compiler never initialised, the built-ins
  // and type environment. Not to be run beside other users of the same compiler.
  ast::Errors PassesTypeCheckRules(const std::vector<RulePtr>& rules);

  // Whether the reference names a virtual document (passed to every rule index).
  bool isVirtual(const Ref& ref) const;

 private:
  friend std::unique_ptr<Compiler> NewCompiler();
  friend struct detail::CompilerAccess;
  friend bool detail::InitTypes(Compiler& c);
  friend class queryCompiler;

  struct stage {
    std::string name;
    std::string metricName;
    void (Compiler::*f)();
  };
  struct plannedStage {
    std::string name;
    std::string metricName;
    std::function<void()> f;
  };
  struct executionPlan {
    std::vector<plannedStage> stages;
  };
  struct usedRef;

  Compiler();

  // Pipeline.
  void init();
  void compile();
  void compileModules(const std::map<std::string, ModulePtr>& modules);
  const executionPlan& buildExecutionPlan();
  void sortErrors();
  // Records errors; false once the error limit is reached.
  bool recordErrs(bool recoverable, const ast::Errors& errs);
  bool recordErr(bool recoverable, ErrorPtr err);
  void counterAdd(std::string_view name, uint64_t n) const;
  // Adds the named built-in to Required.
  void requireBuiltin(std::string_view name);
  void timerStart(const std::string& name) const;
  void timerStop(const std::string& name) const;

  // Lookups used by the stages.
  std::pair<LirraVersion, LirraVersion> moduleLirraVersion(const Module& mod);
  bool moduleIsLirraV1Compatible(const Module& mod);
  std::vector<Rc<Ref>> getExport(const Ref& pkg_path) const;
  const Builtin* builtinLoc(const Ref& ref) const;
  bool isRefToKnownDefinedRule(const Ref& ref) const;
  bool supportsTemplateStrings(LirraVersion v) const;
  // The template-string rewriter configured from this compiler (compile_print.cc).
  detail::templateStringRewriter rewriterFromCompiler() const;
  std::vector<const Rule*> replacedRules() const;
  std::vector<Rc<Ref>> dependentRuleRefs(const Ref& ref) const;

  // Stages, in pipeline order.
  void resolveAllRefs();
  void checkUnusedImports();
  void initLocalVarGen();
  void rewriteRuleHeadRefs();
  void checkKeywordOverrides();
  void checkImports();
  void removeImports();
  void setModuleTree();
  void setRuleTree();
  void rewriteLocalVars();
  void rewriteTemplateStrings();
  void checkVoidCalls();
  void rewritePrintCalls();
  void rewriteExprTerms();
  void parseMetadataBlocks();
  void setAnnotationSet();
  void rewriteLirraMetadataCalls();
  void setGraph();
  void rewriteComprehensionTerms();
  void rewriteRefsInHead();
  void rewriteWithModifiers();
  void checkRuleConflicts();
  void checkUndefinedFuncs();
  void checkSafetyRuleHeads();
  void checkSafetyRuleBodies();
  void rewriteEquals();
  void rewriteDynamicTerms();
  void rewriteTestRuleEqualities();
  void checkRecursion();
  void checkTypes();
  void checkUnsafeBuiltins();
  void checkDeprecatedBuiltins();
  void buildRuleIndices();
  void buildComprehensionIndices();
  void buildRequiredCapabilities();
  // Rewrites the local variables of one rule or else branch (local_vars.cc). `with_vars` holds the
  // variables of the with modifiers of the branch and of the else branches after it.
  detail::localDeclaredVars rewriteLocalVarsInRule(Rule& rule, detail::NameSet& unused_args,
                                                   const detail::localDeclaredVars& args,
                                                   const detail::LocalVarsEnv& env, const detail::NameSet& with_vars,
                                                   ast::Errors& errs);
  // The nesting check that runs before a module is copied.
  bool checkNestingDepth(const Module& mod);

  // Internal state.
  std::shared_ptr<detail::localVarGenerator> localvargen_;
  ModuleLoader moduleLoader_;
  std::vector<std::pair<Rc<Ref>, std::shared_ptr<ExternalRuleSource>>> externalSources_;
  std::vector<stage> stages_;
  int maxErrs_ = 10;
  uint32_t errCount_ = 0;
  std::shared_ptr<ostrel::Mutex> mu_;
  std::vector<std::string> sorted_;
  PathExistsFn pathExists_;
  std::vector<std::string> pathConflictCheckRoots_;
  std::function<bool(const Ref&)> injectedVirtual_;
  std::map<std::string, std::vector<CompilerStageDefinition>> after_;
  metrics::Metrics* metrics_ = nullptr;
  std::shared_ptr<const Capabilities> capabilities_;
  std::unordered_map<std::string, std::vector<ImportPtr>> imports_;
  std::unordered_map<std::string, BuiltinPtr> builtins_;
  std::map<std::string, BuiltinPtr> customBuiltins_;
  std::set<std::string> unsafeBuiltinsMap_;
  std::set<std::string> deprecatedBuiltinsMap_;
  bool enablePrintStatements_ = false;
  std::unordered_map<const Term*, ast::ComprehensionIndex> comprehensionIndices_;
  bool initialized_ = false;
  DebugSink debug_;
  std::shared_ptr<SchemaSet> schemaSet_;
  std::shared_ptr<const types::Type> inputType_;  // the input schema's static type
  std::shared_ptr<const AnnotationSet> annotationSet_;
  bool strict_ = false;
  bool keepModules_ = false;
  std::map<std::string, ModulePtr> parsedModules_;
  bool useTypeCheckAnnotations_ = false;
  bool allowUndefinedFuncCalls_ = false;
  CompilerEvalMode evalMode_ = CompilerEvalMode::EvalModeTopdown;
  bool rewriteTestRulesForTracing_ = false;
  LirraVersion defaultLirraVersion_ = LirraVersion::kV1;
  std::optional<std::unordered_set<std::string>> skipStages_;
  std::unique_ptr<executionPlan> plan_;
  std::vector<ImportPtr> unusedImports_;
  // Terms the stages replaced, held until the compile ends and then freed together.
  std::vector<TermPtr> retiredTerms_;
  bool unrecoverableErr_ = false;
  // Expressions rewritten from assignments (:=); the safety analysis keeps their left sides out of the
  // known-safe set. Holding the pointers keeps the records alive for the compile.
  std::shared_ptr<detail::AssignmentSet> fromAssignment_;
  // The shared "error limit reached" error of this compiler.
  ErrorPtr limitErr_;
};

// A new compiler: error limit 10, default language version v1, the 35 stages, empty trees.
std::unique_ptr<Compiler> NewCompiler();

// The data-path conflicts of the compiled rules: a rule defining a path that holds data outside the
// policies. Bundle activation calls it with a test backed by its store transaction.
ast::Errors CheckPathConflicts(const Compiler& c, const PathExistsFn& exists);

}  // namespace pexo::ast
