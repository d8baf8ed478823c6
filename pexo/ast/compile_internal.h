#pragma once
// Pieces the compiler's stages and the query compiler share: the generator of fresh variables, the
// equality factory that binds a fresh variable to a term, body helpers, built-in references and the
// compiler's internal accessors. Only the compiler's own files include this header.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pexo/ast/builtins.h"
#include "pexo/ast/compile.h"
#include "pexo/ast/compile_walk_internal.h"
#include "pexo/ast/graph.h"
#include "pexo/ast/query_compiler.h"
#include "pexo/ast/term.h"

namespace pexo::ast::detail {

// The source of fresh variable names: the prefix ("__local", or "__local" and a caller's text), a
// counter and "__", skipping every name of the tree it was made for. The counter only grows, so a name
// is never handed out twice.
class localVarGenerator {
 public:
  localVarGenerator(std::string prefix, NameSet exclude) : suffix_(std::move(prefix)), exclude_(std::move(exclude)) {}

  Rc<Var> Generate();

  // Generated variables that stand for lifted terms, to the value of the term.
  std::unordered_map<std::string, ValuePtr> subjects;

 private:
  std::string suffix_;  // despite its name, the text every generated name begins with
  NameSet exclude_;
  int64_t next_ = 0;
};

// A generator of "__local<N>__" names skipping every variable of the modules.
std::shared_ptr<localVarGenerator> newLocalVarGeneratorForModuleSet(const std::vector<std::string>& sorted,
                                                                    const std::map<std::string, ModulePtr>& mods);
// A generator of "__local<suffix><N>__" names skipping every variable of the node.
std::shared_ptr<localVarGenerator> newLocalVarGenerator(std::string_view suffix, Node node);

// Binds a fresh variable to a term: Generate(t) is `v = t`, a call of eq on a new variable term located
// at t and t itself, marked generated and located at t.
class equalityFactory {
 public:
  explicit equalityFactory(localVarGenerator* gen) : gen_(gen) {}
  ExprPtr Generate(const TermPtr& t) const;
  localVarGenerator* gen() const { return gen_; }

 private:
  localVarGenerator* gen_;
};

// The body with the expressions appended, each indexed by its place. A body that is only the
// placeholder `true` (not negated, without with modifiers) gives its place to the first expression.
void appendToBody(Body& body, const std::vector<ExprPtr>& exprs);
void appendToBody(Body& body, ExprPtr expr);
// True when the body is exactly the placeholder expression `true`.
bool isTruePlaceholder(const Body& body);
// True when the term is present and holds a reference or a comprehension anywhere inside it.
bool requiresEval(const TermPtr& t);
// Sets each expression's Index to its position.
void renumber(Body& body);

// A new term holding the reference of a built-in name: the first dotted part a variable, the rest
// string terms.
TermPtr BuiltinRefTerm(std::string_view name);
// A new term, without location, over the one process-wide reference to the unification operator
// `eq`. Late stages use it for the operator of every equality, so that many rules keep one copy of
// it; the term itself is the caller's to change.
TermPtr EqOperatorTerm();
Rc<Ref> BuiltinRef(std::string_view name);
// True when the reference spells the built-in name (variable head, string parts).
bool RefIsName(const Ref& ref, std::string_view name);
// A new call expression of the named built-in over the operands; no location.
ExprPtr NewCallExpr(std::string_view name, std::vector<TermPtr> operands);

// The operator reference of a call expression, or nullptr.
Ref* OperatorRef(const Expr& e);
// The call terms of an expression, or nullptr.
std::vector<TermPtr>* CallTerms(Expr& e);
// True when the expression is a call whose operator spells the name.
bool IsCallTo(const Expr& e, std::string_view name);
// True for an `eq` call (the operator is the one-term reference `eq`).
inline bool IsEqCall(const Expr& e) { return IsCallTo(e, "eq"); }
// The text form of a term's value ("" for an absent term).
std::string TermText(const Term* t);
std::string ValueText(const Value* v);
// The text of a reference over terms.
std::string RefString(TermSpan terms);

// The variable name of a term holding a variable, or "" (and false).
bool TermVarName(const Term* t, std::string_view* name);
inline bool IsVarTerm(const Term* t) { return t && t->get() && t->get()->kind() == ValueKind::kVar; }
// A fresh term whose value is the term's value (for terms that may be shared process-wide).
TermPtr FreshTerm(const TermPtr& t);

// The full reference of a rule: its package path followed by its head reference.
std::vector<TermPtr> FullRefTerms(const Rule& r);
Rc<Ref> FullRef(const Rule& r);
// The ground prefix of a term list (the head always kept).
std::vector<TermPtr> GroundPrefix(TermSpan ref);
bool IsGroundRef(TermSpan ref);
// A copy whose non-ground elements are deep copies and whose other elements are the same terms.
Rc<Ref> CopyNonGround(const Ref& r);
// The reference with every generated variable replaced by the name written in the policy.
Rc<Ref> RewriteVarsInRef(const Ref& r, const std::unordered_map<std::string, std::string>& rewritten);
// The same for the variables of any term.
TermPtr RewriteVarsInTerm(const TermPtr& t, const std::unordered_map<std::string, std::string>& rewritten);
// The user's name of a variable: its entry in the map, else itself.
std::string UserName(std::string_view name, const std::unordered_map<std::string, std::string>& rewritten);

// True when the rule's body is only the placeholder `true` and its head value is null, a boolean, a
// number, a string, a variable, or a ground collection.
bool isConstantRule(const Rule& r);

// Dependency-graph helpers (graph.cc).
bool refSelectsRule(const Ref& sel, const Rule& rule, const std::unordered_set<std::string>& bound,
                    std::vector<size_t>* positions);
std::map<std::string, varOrigin> varOrigins(Rule& rule, int at, const Ref& sel);
// False when the built-in's declared result type cannot hold the value's kind.
bool builtinMayReturn(std::string_view name, const Value* value);

// Facts about a built-in's declaration.
int BuiltinArity(const Builtin& b);  // fixed arguments; a variadic tail is not counted
bool BuiltinHasResult(const Builtin& b);

// The names of the future keywords.
bool IsFutureKeyword(std::string_view name);

// The compile error of a stage.
template <class... Args>
ErrorPtr CompileErr(LocationPtr loc, std::string_view fmt, const Args&... args) {
  return NewError(kCompileErr, std::move(loc), fmt, args...);
}
// A front-end error with a message that is not a format.
ErrorPtr NewPlainError(std::string_view code, LocationPtr loc, std::string message);

// An internal fault of the compiler (an invariant that input cannot break), reported as an error.
ErrorPtr InternalErr(std::string_view what);

// The query compiler over a compiler (query_compiler.cc).
std::unique_ptr<QueryCompiler> NewQueryCompiler(Compiler* c);

// The compiler's internal parts, for the stage functions that live outside the class.
struct CompilerAccess {
  static const std::unordered_map<std::string, BuiltinPtr>& builtins(const Compiler& c) { return c.builtins_; }
  static bool allowUndefinedFuncCalls(const Compiler& c) { return c.allowUndefinedFuncCalls_; }
  static const std::set<std::string>& unsafeBuiltins(const Compiler& c) { return c.unsafeBuiltinsMap_; }
  static const std::set<std::string>& deprecatedBuiltins(const Compiler& c) { return c.deprecatedBuiltinsMap_; }
  static const Builtin* builtinLoc(const Compiler& c, const Ref& r) { return c.builtinLoc(r); }
  static bool isRefToKnownDefinedRule(const Compiler& c, const Ref& r) { return c.isRefToKnownDefinedRule(r); }
  static bool supportsTemplateStrings(const Compiler& c, LirraVersion v) { return c.supportsTemplateStrings(v); }
  static std::vector<Rc<Ref>> getExport(const Compiler& c, const Ref& p) { return c.getExport(p); }
  static std::vector<Rc<Ref>> dependentRuleRefs(const Compiler& c, const Ref& r) { return c.dependentRuleRefs(r); }
  static const DebugSink& debug(const Compiler& c) { return c.debug_; }
  static bool strict(const Compiler& c) { return c.strict_; }
  static int maxErrs(const Compiler& c) { return c.maxErrs_; }
  static ErrorPtr limitErr(const Compiler& c) { return c.limitErr_; }
  static metrics::Metrics* metrics(const Compiler& c) { return c.metrics_; }
  static CompilerEvalMode evalMode(const Compiler& c) { return c.evalMode_; }
  static const std::unordered_map<const Term*, ComprehensionIndex>& comprehensionIndices(const Compiler& c) {
    return c.comprehensionIndices_;
  }
  static void timerStart(const Compiler& c, const std::string& n) { c.timerStart(n); }
  static void timerStop(const Compiler& c, const std::string& n) { c.timerStop(n); }
  static const std::shared_ptr<SchemaSet>& schemaSet(const Compiler& c) { return c.schemaSet_; }
  static const std::shared_ptr<const types::Type>& inputType(const Compiler& c) { return c.inputType_; }
  static const std::vector<std::string>& pathConflictCheckRoots(const Compiler& c) { return c.pathConflictCheckRoots_; }
};

}  // namespace pexo::ast::detail
