// Expression checking: with modifiers that replace functions, equalities, membership tests and calls
// against the callee's declared type; and the environment an expression with with modifiers is checked
// in.
#include "pexo/ast/builtins.h"
#include "pexo/ast/capabilities.h"
#include "pexo/ast/check.h"
#include "pexo/ast/check_internal.h"
#include "pexo/ast/ref.h"
#include "pexo/ast/term.h"
#include "pexo/ast/type_env.h"

namespace pexo::ast {

using detail::AsFunction;
using detail::IsKind;
using types::TypeKind;
using types::TypePtr;

namespace {

// Reads the types at the moment of the call, in operand order. An operand without a known type
// leaves a null entry, so callers test for nil before comparing.
std::vector<TypePtr> getArgTypes(const TypeEnv& env, std::span<const TermPtr> ops) {
  std::vector<TypePtr> out;
  out.reserve(ops.size());
  for (const TermPtr& t : ops) out.push_back(env.Get(*t));
  return out;
}

// The operator reference of a call expression, or nullptr when the first term is not a reference.
const Ref* OperatorOf(const std::vector<TermPtr>& call) { return call.empty() ? nullptr : call[0]->get()->As<Ref>(); }

// Needs a call whose first term is the operator, which is why the operands start at index 1.
// Exactly two are accepted; unlike checkExprBuiltin, there is no extra place for a result.
ErrorPtr checkExprEq(const TypeEnv& env, const Expr& x, const Ref& op) {
  const auto& call = *x.CallTerms();
  std::span<const TermPtr> ops(call.data() + 1, call.size() - 1);
  // Serves only the arity messages below; the operands are unified with each other, not with the
  // declared arguments.
  types::FuncArgs want = Equality().Decl != nullptr ? Equality().Decl->FuncArgs() : types::FuncArgs{};
  want.Variadic = nullptr;
  if (ops.size() < 2) return detail::newArgError(x.Location, op, "too few arguments", getArgTypes(env, ops), want);
  if (ops.size() > 2) return detail::newArgError(x.Location, op, "too many arguments", getArgTypes(env, ops), want);
  TypePtr ta = env.Get(*ops[0]);
  TypePtr tb = env.Get(*ops[1]);
  if (!detail::unify2(env, *ops[0], ta, *ops[1], tb)) return detail::newUnificationError(x.Location, ta, tb);
  return nullptr;
}

// Returns null when the operand fits or when there is no wanted type to hold it against.
ErrorPtr checkExprMemberOperand(const TypeEnv& env, const Expr& x, const Term& operand, const TypePtr& want) {
  if (want == nullptr || types::Nil(want)) return nullptr;
  TypePtr have = env.Get(operand);
  // A known type must first unify with the wanted one as a type; only then is the term itself
  // unified. An operand of unknown type skips the first test and goes straight to unify1.
  if ((!types::Nil(have) && !detail::unifies(have, want)) || !detail::unify1(env, operand, want, false)) {
    return detail::newUnificationError(x.Location, have, want);
  }
  return nullptr;
}

// The collection is the last operand and the value comes just before it. With a key, n is 3 and
// the operands are key, value, collection; without one, n is 2 and they are value, collection.
ErrorPtr checkExprMember(const TypeEnv& env, const Expr& x, bool with_key) {
  const auto& call = *x.CallTerms();
  std::span<const TermPtr> ops(call.data() + 1, call.size() - 1);
  const size_t n = with_key ? 3 : 2;
  // Too few operands is not reported here, since checkExpr goes on to checkExprBuiltin, which
  // checks the count against the declaration.
  if (ops.size() < n) return nullptr;
  TypePtr collection = env.Get(*ops[n - 1]);
  TypePtr values = types::Values(collection);
  if (values == nullptr) return nullptr;
  if (with_key) {
    if (ErrorPtr e = checkExprMemberOperand(env, x, *ops[0], types::Keys(collection))) return e;
  }
  return checkExprMemberOperand(env, x, *ops[n - 2], values);
}

}  // namespace

// Stops at the first error, starting with the with modifiers, which are checked even when the
// expression is not a call.
ErrorPtr TypeChecker::checkExpr(const std::shared_ptr<const TypeEnv>& env, const Expr& x) {
  if (ErrorPtr e = checkExprWith(*env, x, 0)) return e;
  const auto* call = x.CallTerms();
  if (call == nullptr) return nullptr;
  const Ref* op = OperatorOf(*call);
  const std::string name = op != nullptr ? op->String() : std::string();
  // Recording comes before the operand checks, so a built-in is listed as required even if its
  // call then fails to check.
  if (required_ != nullptr && builtins_ != nullptr) {
    auto it = builtins_->find(name);
    // The record belongs to the catalogue or to the compiler's custom built-ins, which outlive the
    // required capabilities.
    if (it != builtins_->end() && it->second != nullptr) {
      required_->addBuiltinSorted(BuiltinPtr(it->second, [](const Builtin*) {}));
    }
  }
  if (op == nullptr) return nullptr;
  // Equality ends here, while the membership tests continue into the general check after their own
  // succeeds.
  if (name == "eq") return checkExprEq(*env, x, *op);
  if (name == "internal.member_2" || name == "internal.member_3") {
    if (ErrorPtr e = checkExprMember(*env, x, name == "internal.member_3")) return e;
  }
  return checkExprBuiltin(*env, x);
}

// Compares function types only: a modifier is skipped when either side is not a function or when
// the two types unify. The first mismatch from index i on is reported, with the value's arguments
// as "have" and the target's as "want".
ErrorPtr TypeChecker::checkExprWith(const TypeEnv& env, const Expr& x, size_t i) {
  for (; i < x.With.size(); ++i) {
    const With& w = *x.With[i];
    if (w.Target == nullptr || w.Value == nullptr) continue;
    auto target = AsFunction(env.Get(*w.Target));
    auto value = AsFunction(env.Get(*w.Value));
    if (target == nullptr || value == nullptr || detail::unifies(target, value)) continue;
    const Ref* ref = w.Target->get()->As<Ref>();
    if (ref == nullptr) continue;
    return detail::newArgError(w.Location, *ref, "arity mismatch", value->Args(), target->NamedFuncArgs());
  }
  return nullptr;
}

// The operator must be a reference, as checkExpr has made sure before calling; OperatorOf is
// dereferenced without a test.
ErrorPtr TypeChecker::checkExprBuiltin(const TypeEnv& env, const Expr& x) {
  const auto& call = *x.CallTerms();
  const Ref& name = *OperatorOf(call);
  std::span<const TermPtr> ops(call.data() + 1, call.size() - 1);
  TypePtr t = env.GetByRef(name);
  if (t == nullptr) {
    if (allowUndefinedFuncs_) return nullptr;
    return NewError(kTypeErr, x.Location, "undefined function %s", name.String());
  }
  if (detail::IsAnyType(t)) return nullptr;  // a rule whose body had type errors
  auto fn = AsFunction(t);
  if (fn == nullptr) return NewError(kTypeErr, x.Location, "undefined function %s", name.String());
  // Two parallel lists: fargs drives the counting and unification, named only supplies the wanted
  // side of messages. Both must get the result appended to stay in step.
  types::FuncArgs fargs = fn->FuncArgs();
  types::FuncArgs named = fn->NamedFuncArgs();
  if (fn->Result() != nullptr) {
    // A call may pass one operand more than the declared arguments: the variable of the result.
    fargs.Args.push_back(fn->Result());
    named.Args.push_back(fn->NamedResult());
  }
  // With two declared arguments and a result, the list has three entries: two or three operands
  // pass, four are too many unless the function is variadic, and one is too few.
  if (ops.size() > fargs.Args.size() && fargs.Variadic == nullptr) {
    return detail::newArgError(x.Location, name, "too many arguments", getArgTypes(env, ops), named);
  }
  if (ops.size() < fn->Arity()) {
    return detail::newArgError(x.Location, name, "too few arguments", getArgTypes(env, ops), named);
  }
  // Taken before the loop so that a plain type mismatch reports the operands as they stood before
  // any was unified. A failure inside unify1 reads the types again.
  const std::vector<TypePtr> pre = getArgTypes(env, ops);
  for (size_t i = 0; i < ops.size(); ++i) {
    const TypePtr arg = fargs.Arg(i);
    if (!types::Nil(pre[i]) && !detail::unifies(pre[i], arg)) {
      return detail::newArgError(x.Location, name, "invalid argument(s)", pre, named);
    }
    if (!detail::unify1(env, *ops[i], arg, false)) {
      return detail::newArgError(x.Location, name, "invalid argument(s)", getArgTypes(env, ops), named);
    }
  }
  return nullptr;
}

// Returns env itself when no modifier changes anything. Types are looked up in env rather than in
// current, so one modifier does not see the effect of another.
std::shared_ptr<const TypeEnv> TypeChecker::withEnv(const std::shared_ptr<const TypeEnv>& env, const Expr& x) {
  std::shared_ptr<const TypeEnv> current = env;
  std::vector<std::pair<Rc<Ref>, TypePtr>> pairs;
  for (const WithPtr& w : x.With) {
    if (w->Target == nullptr) continue;
    const Ref* target = w->Target->get()->As<Ref>();
    if (target == nullptr || target->empty()) continue;
    TypePtr t = env->GetByRef(*target);
    const bool function = IsKind(t, TypeKind::kFunction);
    // Done for function targets too: what depends on a replaced function may change type, though
    // the function keeps its own.
    if (std::shared_ptr<TypeTreeNode> relaxed = relaxedDependents(*target, function)) {
      current = TypeEnv::WrapWith(current, std::move(relaxed));
    }
    if (function) continue;
    // Any is the fallback. The type is narrowed to the union of old and new, such as number or
    // string, only when the target is ground after its head and both types are known.
    TypePtr replacement = types::AnyType();
    if (detail::GroundAfterHead(target->span()) && t != nullptr && w->Value != nullptr) {
      if (TypePtr value = env->Get(*w->Value)) {
        if (TypePtr widened = types::Or(t, value)) replacement = std::move(widened);
      }
    }
    // A target with a variable is stored under the part before it, so data.a[x] puts its
    // replacement at data.a.
    pairs.emplace_back(target->GroundPrefix(), std::move(replacement));
  }
  if (pairs.empty()) return current;
  // Built after the loop, so the layer with the replacements wraps the relaxed layers of the whole
  // modifier list.
  std::shared_ptr<TypeEnv> child = TypeEnv::WrapWith(current, std::make_shared<TypeTreeNode>());
  for (const auto& [path, type] : pairs) child->tree().Put(detail::ValuePath(path->span()), type);
  return child;
}

// Gives a tree that types each dependent of the target as any, or null when there is none. Trees
// are cached and shared between environments, so a returned tree must not be changed.
std::shared_ptr<TypeTreeNode> TypeChecker::relaxedDependents(const Ref& target, bool function) {
  if (!dependentsResolver_) return nullptr;
  // The prefix keeps the two cases apart, because a function target is itself left out of its
  // tree.
  std::string key = (function ? "f:" : "") + target.String();
  if (withTrees_ == nullptr) {
    withTrees_ = std::make_shared<std::unordered_map<std::string, std::shared_ptr<TypeTreeNode>>>();
  }
  if (auto it = withTrees_->find(key); it != withTrees_->end()) return it->second;
  std::shared_ptr<TypeTreeNode> tree;
  for (const Rc<Ref>& dep : dependentsResolver_(target)) {
    if (dep == nullptr) continue;
    if (function && dep->size() == target.size() && RefEqual(*dep, target)) continue;  // keeps its own type
    if (tree == nullptr) tree = std::make_shared<TypeTreeNode>();
    tree->Put(detail::ValuePath(dep->span()), types::AnyType());
  }
  // A null tree is cached as well, so a target without dependents is resolved only once.
  withTrees_->emplace(std::move(key), tree);
  return tree;
}

}  // namespace pexo::ast
