#pragma once
// The type checker: infers a static type for every rule of the compiled policies and for every variable
// of every rule body and query, and reports where the inferred types contradict each other, the
// declared types of the built-in functions, or the schemas of the input document and of schema
// annotations. Errors have the code "lirra_type_error"; the detail records below explain them.
//
//   TypeChecker tc;
//   tc.WithBuiltins(builtins).WithInputType(input);
//   std::shared_ptr<TypeEnv> root = tc.Env(builtins);
//   auto [env, errs] = tc.CheckTypes(root, rules_in_dependency_order, annotations);
//
// A checker serves one task on one thread (a compile stage, a query, a yes/no question). It writes only
// into the environments it creates, never into the one it is given, so a finished environment (the
// compiler's TypeEnv) can serve any number of later checks.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pexo/ast/errors.h"
#include "pexo/ast/value.h"
#include "pexo/types/types.h"

namespace pexo::ast {

class AnnotationSet;
class Ref;
class SchemaSet;
class TypeEnv;
class TypeTreeNode;
struct Builtin;
struct ComprehensionCheck;
struct Capabilities;
struct Expr;
struct Rule;
struct SchemaAnnotation;
class Body;

// Rewrites a reference shown in an error into the names the user wrote.
using VarRewriter = std::function<Rc<Ref>(const Rc<Ref>&)>;
// The references of the rules a with modifier on a reference can influence: the ground prefixes of the
// paths of the rules that define it and of every rule depending on them.
using DependentsResolver = std::function<std::vector<Rc<Ref>>(const Ref&)>;
// The rules that some with modifier replaces.
using ReplacedRules = std::function<std::unordered_set<const Rule*>()>;
// Converted types of named schemas, by the text of the schema reference.
using SchemaTypes = std::unordered_map<std::string, types::TypePtr>;

struct CheckResult {
  std::shared_ptr<TypeEnv> env;
  Errors errors;
};

class TypeChecker {
 public:
  TypeChecker() = default;

  // The built-ins whose calls are recorded in the required capabilities. The records must outlive the
  // checker and the required capabilities.
  TypeChecker& WithBuiltins(std::unordered_map<std::string, const Builtin*> builtins);
  // Collects every built-in the checked code calls; shared, may be absent.
  TypeChecker& WithRequiredCapabilities(std::shared_ptr<Capabilities> required);
  TypeChecker& WithVarRewriter(VarRewriter rewriter);
  // The schemas schema annotations refer to.
  TypeChecker& WithSchemaSet(std::shared_ptr<const SchemaSet> ss);
  TypeChecker& WithSchemaTypes(std::shared_ptr<SchemaTypes> types);
  // Hosts from which remote schema references may be fetched; absent or empty fetches none.
  TypeChecker& WithAllowNet(std::optional<std::vector<std::string>> hosts);
  // The static type of the input document; none when unknown.
  TypeChecker& WithInputType(types::TypePtr input);
  // Calls of functions without a type are not errors; function rules without a result type return any.
  TypeChecker& WithAllowUndefinedFunctionCalls(bool allow);
  TypeChecker& WithDependentsResolver(DependentsResolver resolver);
  TypeChecker& WithReplacedRules(ReplacedRules replaced);

  // A new root environment: the input type at `input` when set, and each built-in's declaration at its
  // reference.
  std::shared_ptr<TypeEnv> Env(const std::unordered_map<std::string, const Builtin*>& builtins) const;
  // Checks each rule in the order given (dependencies first), placing the types of schema annotations
  // from `annotations` when given. Returns the environment holding the rules' types (a child of `env`)
  // and every error of this checker, sorted by location and then text.
  CheckResult CheckTypes(const std::shared_ptr<const TypeEnv>& env, std::span<const Rule* const> rules,
                         const AnnotationSet* annotations);
  // Checks a body expression by expression. Returns the body's environment (a child of `env`, holding
  // the variables' types) and the errors of this body in the order found.
  CheckResult CheckBody(const std::shared_ptr<const TypeEnv>& env, const Body& body);

  // Every error this checker found, in the order found.
  const Errors& errors() const { return errs_; }

  // A checker with the same settings, an empty error list and fresh with-target caches.
  TypeChecker copy() const;
  // The same without required capabilities: the checkers that type comprehension bodies for an
  // environment record nothing.
  TypeChecker copyForEnv() const;

 private:
  friend class TypeEnv;

  // Checks the body of a comprehension (array, set or object) against `env` and gives its errors and
  // the comprehension's type; nullptr for any other value. The result is remembered in `env` and
  // served again while no tree of env's chain changes, so that a comprehension nested in others is
  // checked once per environment rather than once per enclosing check. Built-ins called in the body
  // are recorded in the required capabilities. Errors are not added to this checker's list. Used by
  // the environment to type comprehension values.
  std::shared_ptr<const ComprehensionCheck> CheckComprehension(const std::shared_ptr<const TypeEnv>& env,
                                                               const Value& closure) const;
  std::shared_ptr<TypeEnv> newEnv(const std::shared_ptr<const TypeEnv>& env) const;
  CheckResult checkBodyDepth(const std::shared_ptr<const TypeEnv>& env, const Body& body, int depth);
  void checkRule(const std::shared_ptr<TypeEnv>& env, const AnnotationSet* as, const Rule& rule);
  void checkNestedBodies(const std::shared_ptr<const TypeEnv>& env, const Expr& x, int depth, Errors& out);
  Errors checkClosures(const std::shared_ptr<const TypeEnv>& env, const Expr& x, int depth);
  std::shared_ptr<const ComprehensionCheck> checkComprehension(const std::shared_ptr<const TypeEnv>& env,
                                                               const Value& closure, int depth) const;
  ErrorPtr checkExpr(const std::shared_ptr<const TypeEnv>& env, const Expr& x);
  ErrorPtr checkExprWith(const TypeEnv& env, const Expr& x, size_t i);
  ErrorPtr checkExprBuiltin(const TypeEnv& env, const Expr& x);
  std::shared_ptr<const TypeEnv> withEnv(const std::shared_ptr<const TypeEnv>& env, const Expr& x);
  std::shared_ptr<TypeTreeNode> relaxedDependents(const Ref& target, bool function);
  bool isReplaced(const Rule& rule);
  [[nodiscard]] ostrel::Result<types::TypePtr> getSchemaType(const SchemaAnnotation& annotation, const Rule& rule);
  // Places the schema types of the rule's annotations into rule_env; rules_env, where the rule's type
  // is recorded, keeps them.
  void placeAnnotations(TypeEnv& rule_env, TypeEnv& rules_env, const AnnotationSet* as, const Rule& rule);

  // Settings shared with copies.
  std::shared_ptr<const std::unordered_map<std::string, const Builtin*>> builtins_;
  std::shared_ptr<Capabilities> required_;
  VarRewriter varRewriter_;
  std::shared_ptr<const SchemaSet> ss_;
  std::optional<std::vector<std::string>> allowNet_;
  types::TypePtr input_;
  bool allowUndefinedFuncs_ = false;
  std::shared_ptr<SchemaTypes> schemaTypes_;
  DependentsResolver dependentsResolver_;
  // Per checker.
  Errors errs_;
  std::shared_ptr<std::unordered_map<std::string, std::shared_ptr<TypeTreeNode>>> withTrees_;
  ReplacedRules replacedRules_;
  std::unordered_set<const Rule*> replaced_;
};

// The details of an argument error of a call: the operand types found and the arguments declared.
class ArgErrDetail final : public ErrorDetails {
 public:
  ArgErrDetail(std::vector<types::TypePtr> have, types::FuncArgs want) : Have(std::move(have)), Want(std::move(want)) {}
  // "have: (…)" and "want: (…)", both elided and diffed when either would exceed 80 characters.
  std::vector<std::string> Lines() const override;
  // {"have":[…],"want":{"args":[…],"variadic":…}}
  void MarshalJSONTo(std::string& out) const override;
  bool nilType() const;

  std::vector<types::TypePtr> Have;  // JSON "have"; an absent type is null
  types::FuncArgs Want;              // JSON "want"
};

// The details of a failed equality or membership: the types of both sides.
class UnificationErrDetail final : public ErrorDetails {
 public:
  UnificationErrDetail(types::TypePtr left, types::TypePtr right) : Left(std::move(left)), Right(std::move(right)) {}
  // "left  : …", "right : …" and, when both sides are objects, arrays or sets, a hint line.
  std::vector<std::string> Lines() const override;
  // {"a":…,"b":…}
  void MarshalJSONTo(std::string& out) const override;
  bool nilType() const;

  types::TypePtr Left;   // JSON "a"
  types::TypePtr Right;  // JSON "b"
};

// The details of a reference step that selects nothing the known types allow.
class RefErrInvalidDetail final : public ErrorDetails {
 public:
  RefErrInvalidDetail(Rc<ast::Ref> ref, int pos, types::TypePtr have, types::TypePtr want, std::vector<ValuePtr> one_of)
      : Ref(std::move(ref)), Pos(pos), Have(std::move(have)), Want(std::move(want)), OneOf(std::move(one_of)) {}
  // The reference, a caret under the offending term, the have line and the want line.
  std::vector<std::string> Lines() const override;
  // {"ref":…,"pos":…,"have":…,"want":…,"oneOf":[…]} ("have" left out when absent).
  void MarshalJSONTo(std::string& out) const override;

  Rc<ast::Ref> Ref;
  int Pos;
  types::TypePtr Have;
  types::TypePtr Want;
  std::vector<ValuePtr> OneOf;
};

// The details of a reference that reaches a type that cannot be indexed further.
class RefErrUnsupportedDetail final : public ErrorDetails {
 public:
  RefErrUnsupportedDetail(Rc<ast::Ref> ref, int pos, types::TypePtr have)
      : Ref(std::move(ref)), Pos(pos), Have(std::move(have)) {}
  // The reference, carets under it up to and including the term at Pos, and "have: …".
  std::vector<std::string> Lines() const override;
  // {"ref":…,"pos":…,"have":…}
  void MarshalJSONTo(std::string& out) const override;

  Rc<ast::Ref> Ref;
  int Pos;
  types::TypePtr Have;
};

// The address named in the hint line of unification errors whose two sides are composites of one kind.
inline constexpr std::string_view kMatchErrorDocURL =
    "https://docs.ostrel.example/docs/errors/lirra-type-error/match-error";

// The dynamic object property any to any, shared by the object types the checker makes for rules whose
// head reference extends a path whose inferred type is not an object.
const types::DynamicPropertyPtr& AnyToAnyProperty();

}  // namespace pexo::ast
