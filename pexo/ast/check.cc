// The type checker's record, its environments, and the checks of rules and bodies.
#include "pexo/ast/check.h"

#include "internal/core/mutex.h"
#include "pexo/ast/builtins.h"
#include "pexo/ast/builtins_tables.h"
#include "pexo/ast/capabilities.h"
#include "pexo/ast/check_internal.h"
#include "pexo/ast/check_ref_internal.h"
#include "pexo/ast/policy_module.h"
#include "pexo/ast/ref.h"
#include "pexo/ast/term.h"
#include "pexo/ast/type_env.h"
#include "pexo/ast/varset.h"

namespace pexo::ast {

using detail::IsAnyType;
using types::TypePtr;

namespace {

// The nested object type of a rule whose path ends in variable keys: p[x][y] := v gives
// object[tx: object[ty: tv]].
TypePtr nestedObject(const TypeEnv& env, std::span<const TermPtr> keys, const TypePtr& value) {
  if (keys.empty()) return value;
  TypePtr inner = nestedObject(env, keys.subspan(1), value);
  if (inner == nullptr) return nullptr;
  TypePtr key = env.Get(*keys[0]);
  if (key == nullptr) return nullptr;
  return types::NewObject({}, types::NewDynamicProperty(std::move(key), std::move(inner)));
}

// The body checks started on this thread (BodyChecksForTesting).
thread_local uint64_t body_checks = 0;

ErrorPtr DepthError(const LocationPtr& loc) {
  return NewError(kTypeErr, loc, "%s", "type check: bodies nested too deeply");
}

}  // namespace

const types::DynamicPropertyPtr& AnyToAnyProperty() {
  static const auto* p = new types::DynamicPropertyPtr(types::NewDynamicProperty(types::AnyType(), types::AnyType()));
  return *p;
}

// Options.

TypeChecker& TypeChecker::WithBuiltins(std::unordered_map<std::string, const Builtin*> builtins) {
  builtins_ = std::make_shared<const std::unordered_map<std::string, const Builtin*>>(std::move(builtins));
  return *this;
}
TypeChecker& TypeChecker::WithRequiredCapabilities(std::shared_ptr<Capabilities> required) {
  required_ = std::move(required);
  return *this;
}
TypeChecker& TypeChecker::WithVarRewriter(VarRewriter rewriter) {
  varRewriter_ = std::move(rewriter);
  return *this;
}
TypeChecker& TypeChecker::WithSchemaSet(std::shared_ptr<const SchemaSet> ss) {
  ss_ = std::move(ss);
  return *this;
}
TypeChecker& TypeChecker::WithSchemaTypes(std::shared_ptr<SchemaTypes> types) {
  schemaTypes_ = std::move(types);
  return *this;
}
TypeChecker& TypeChecker::WithAllowNet(std::optional<std::vector<std::string>> hosts) {
  allowNet_ = std::move(hosts);
  return *this;
}
TypeChecker& TypeChecker::WithInputType(TypePtr input) {
  input_ = std::move(input);
  return *this;
}
TypeChecker& TypeChecker::WithAllowUndefinedFunctionCalls(bool allow) {
  allowUndefinedFuncs_ = allow;
  return *this;
}
TypeChecker& TypeChecker::WithDependentsResolver(DependentsResolver resolver) {
  dependentsResolver_ = std::move(resolver);
  return *this;
}
TypeChecker& TypeChecker::WithReplacedRules(ReplacedRules replaced) {
  replacedRules_ = std::move(replaced);
  return *this;
}

TypeChecker TypeChecker::copy() const {
  TypeChecker c;
  c.builtins_ = builtins_;
  c.required_ = required_;
  c.varRewriter_ = varRewriter_;
  c.ss_ = ss_;
  c.allowNet_ = allowNet_;
  c.input_ = input_;
  c.allowUndefinedFuncs_ = allowUndefinedFuncs_;
  c.schemaTypes_ = schemaTypes_;
  c.dependentsResolver_ = dependentsResolver_;
  return c;
}

TypeChecker TypeChecker::copyForEnv() const {
  TypeChecker c = copy();
  c.required_ = nullptr;
  return c;
}

// Environments.

std::shared_ptr<TypeEnv> TypeChecker::newEnv(const std::shared_ptr<const TypeEnv>& env) const {
  if (env == nullptr) {
    auto root = TypeEnv::NewRoot(std::make_shared<const TypeChecker>(copy()));
    if (input_ != nullptr) root->tree().Put(detail::ValuePath(InputRootRef()->span()), input_);
    return root;
  }
  return TypeEnv::Wrap(env, std::make_shared<const TypeChecker>(copyForEnv()));
}

std::shared_ptr<TypeEnv> TypeChecker::Env(const std::unordered_map<std::string, const Builtin*>& builtins) const {
  std::shared_ptr<TypeEnv> env = newEnv(nullptr);
  for (const auto& [name, b] : builtins) {
    if (b == nullptr || b->Decl == nullptr) continue;
    env->tree().Put(detail::ValuePath(b->Ref()->span()), b->Decl);
  }
  return env;
}

// Rules.

CheckResult TypeChecker::CheckTypes(const std::shared_ptr<const TypeEnv>& env, std::span<const Rule* const> rules,
                                    const AnnotationSet* annotations) {
  std::shared_ptr<TypeEnv> e2 = newEnv(env);
  for (const Rule* r : rules) {
    if (r != nullptr) checkRule(e2, annotations, *r);
  }
  errs_.Sort();
  return {e2, errs_};
}

void TypeChecker::checkRule(const std::shared_ptr<TypeEnv>& env, const AnnotationSet* as, const Rule& rule) {
  std::shared_ptr<TypeEnv> re = TypeEnv::Wrap(env, env->prototype());
  placeAnnotations(*re, *env, as, rule);
  auto [be, body_errs] = CheckBody(re, rule.Body);

  ostrel::Result<TermPtr> ref_term = RuleRef(rule);
  if (!ref_term || rule.Head == nullptr) return;  // a rule outside a module has no path to type
  const Ref* full = (*ref_term)->get()->As<Ref>();
  if (full == nullptr || full->empty()) return;

  if (!body_errs.empty()) {
    env->tree().Put(detail::ValuePath(full->span()), types::AnyType());
    return;
  }

  const Head& head = *rule.Head;
  TypePtr tpe;
  std::vector<ValuePtr> path;
  if (!head.Args.empty()) {
    std::vector<TypePtr> args;
    for (const TermPtr& arg : head.Args) {
      for (const Rc<Var>& v : arg->Vars().Sorted()) {
        if (be->GetByValue(*v) == nullptr) be->vars().PutOne(v, types::AnyType());
      }
    }
    for (const TermPtr& arg : head.Args) args.push_back(be->Get(*arg));
    TypePtr result = head.Value != nullptr ? be->Get(*head.Value) : nullptr;
    if (result == nullptr && allowUndefinedFuncs_) result = types::AnyType();
    tpe = types::NewFunction(std::move(args), std::move(result));
    path = detail::ValuePath(full->span());
  } else {
    TypePtr value;
    if (head.Value != nullptr) {
      value = be->Get(*head.Value);
    } else if (head.Key != nullptr) {
      TypePtr key = be->Get(*head.Key);
      if (key == nullptr) return;
      value = types::NewSet(std::move(key));
    }
    if (detail::GroundAfterHead(full->span())) {
      tpe = std::move(value);
      path = detail::ValuePath(full->span());
    } else {
      Rc<Ref> prefix = full->GroundPrefix();
      Rc<Ref> suffix = full->DynamicSuffix();
      tpe = nestedObject(*be, suffix->span(), value);
      path = detail::ValuePath(prefix->span());
    }
  }
  if (tpe == nullptr) return;
  if (detail::hasEmptyCollectionType(tpe) && isReplaced(rule)) tpe = detail::relaxEmptyCollections(tpe);
  env->tree().Insert(path, std::move(tpe), *env);
}

bool TypeChecker::isReplaced(const Rule& rule) {
  if (!replacedRules_) return false;
  if (replaced_.empty()) replaced_ = replacedRules_();
  return replaced_.count(&rule) != 0;
}

// Bodies.

CheckResult TypeChecker::CheckBody(const std::shared_ptr<const TypeEnv>& env, const Body& body) {
  CheckResult r = checkBodyDepth(env, body, 0);
  errs_.insert(errs_.end(), r.errors.begin(), r.errors.end());
  return r;
}

CheckResult TypeChecker::checkBodyDepth(const std::shared_ptr<const TypeEnv>& env, const Body& body, int depth) {
  // Bodies nest through comprehensions, statements and the typing of comprehension values, on paths
  // that start new checkers, so the nesting is counted per thread. A comprehension's check is
  // remembered per environment (CheckComprehension), which keeps the work linear in the nesting for
  // the policies people write. A body whose environment keeps changing between the check of a
  // comprehension and the typing of its value would still be checked again at each level; the nested
  // checks below one expression of an outermost body are counted and bounded, as is the nesting, and
  // either bound ends the check with an error.
  static thread_local int nesting = 0;
  static thread_local int nested_checks = 0;
  // Set when a bound ends a check below the current expression of the outermost body. Such a check
  // may only show as a missing type further up; the outermost body reports the bound instead of
  // whatever the missing type caused.
  static thread_local bool bounded = false;
  struct Nest {
    Nest() { ++nesting; }
    ~Nest() { --nesting; }
  } nest;
  ++body_checks;
  std::shared_ptr<TypeEnv> be = newEnv(env);
  Errors errors;
  const bool outermost = nesting == 1;
  if (depth > detail::kMaxBodyDepth || nesting > detail::kMaxBodyDepth ||
      (!outermost && ++nested_checks > detail::kMaxNestedChecks)) {
    bounded = true;
    errors.push_back(DepthError(body.empty() ? nullptr : body[0]->Location));
    return {be, errors};
  }
  detail::RefChecker rc(be, varRewriter_);
  for (const ExprPtr& xp : body) {
    const Expr& x = *xp;
    const size_t first_error = errors.size();
    if (outermost) {
      nested_checks = 0;
      bounded = false;
    }
    std::shared_ptr<const TypeEnv> ee = be;
    detail::RefChecker* erc = &rc;
    std::optional<detail::RefChecker> with_rc;
    if (!x.With.empty()) {
      std::shared_ptr<const TypeEnv> w = withEnv(be, x);
      if (w != be) {
        ee = w;
        with_rc.emplace(w, varRewriter_);
        erc = &*with_rc;
      }
    }
    Errors ce = checkClosures(ee, x, depth);
    errors.insert(errors.end(), ce.begin(), ce.end());

    erc->errors.clear();
    erc->VisitExpr(x);
    const Errors re = erc->errors;
    errors.insert(errors.end(), re.begin(), re.end());

    if (ErrorPtr xe = checkExpr(ee, x)) {
      if ((ce.empty() && re.empty()) || !detail::causedByNilType(*xe)) errors.push_back(std::move(xe));
    }
    // The expressions of every, not, and and or bodies are checked too, each body in a scope of its
    // own, so that their calls are recorded and their type errors reported.
    checkNestedBodies(ee, x, depth, errors);
    if (outermost && bounded) {
      errors.resize(first_error);
      errors.push_back(DepthError(x.Location));
      bounded = false;
    }
  }
  return {be, errors};
}

void TypeChecker::checkNestedBodies(const std::shared_ptr<const TypeEnv>& env, const Expr& x, int depth, Errors& out) {
  auto check = [&](const std::shared_ptr<const TypeEnv>& scope, const Body& body) {
    CheckResult r = checkBodyDepth(scope, body, depth + 1);
    out.insert(out.end(), r.errors.begin(), r.errors.end());
  };
  if (const auto* every = std::get_if<std::shared_ptr<Every>>(&x.Terms)) {
    const Every& ev = **every;
    // The declared key and value take the key and value types of the domain.
    std::shared_ptr<TypeEnv> scope = newEnv(env);
    TypePtr domain = ev.Domain != nullptr ? env->Get(*ev.Domain) : nullptr;
    auto declare = [&](const TermPtr& t, const TypePtr& type) {
      if (t == nullptr) return;
      if (const Var* v = t->get()->As<Var>(); v != nullptr && !v->IsWildcard()) {
        scope->vars().PutOne(t->value(), type != nullptr ? type : types::AnyType());
      }
    };
    declare(ev.Key, domain != nullptr ? types::Keys(domain) : nullptr);
    declare(ev.Value, domain != nullptr ? types::Values(domain) : nullptr);
    check(scope, ev.Body);
  } else if (const auto* n = std::get_if<Rc<Not>>(&x.Terms)) {
    check(env, (*n)->Body);
  } else if (const auto* a = std::get_if<std::shared_ptr<LogicalAnd>>(&x.Terms)) {
    check(env, (*a)->Lhs);
    check(env, (*a)->Rhs);
  } else if (const auto* o = std::get_if<std::shared_ptr<LogicalOr>>(&x.Terms)) {
    check(env, (*o)->Lhs);
    check(env, (*o)->Rhs);
  }
}

Errors TypeChecker::checkClosures(const std::shared_ptr<const TypeEnv>& env, const Expr& x, int depth) {
  // The result is the errors of the last comprehension that has any. A comprehension whose body
  // checks is not entered again: its body's own check has already checked the comprehensions nested
  // in it, in the body's environment, where the variables the body binds are known. Only its term is
  // walked, as the body's check does not reach it.
  Errors result;
  detail::WalkClosures(x, [&](const Value& closure) {
    std::shared_ptr<const ComprehensionCheck> c = checkComprehension(env, closure, depth);
    if (c == nullptr) return detail::ClosureWalk::kAll;
    if (c->errors.empty()) return detail::ClosureWalk::kHeadOnly;
    result = c->errors;
    return detail::ClosureWalk::kSkip;
  });
  return result;
}

std::shared_ptr<const ComprehensionCheck> TypeChecker::CheckComprehension(const std::shared_ptr<const TypeEnv>& env,
                                                                          const Value& closure) const {
  return checkComprehension(env, closure, 0);
}

std::shared_ptr<const ComprehensionCheck> TypeChecker::checkComprehension(const std::shared_ptr<const TypeEnv>& env,
                                                                          const Value& closure, int depth) const {
  const Body* body = nullptr;
  if (const auto* ac = closure.As<ArrayComprehension>()) body = &ac->Body;
  if (const auto* sc = closure.As<SetComprehension>()) body = &sc->Body;
  if (const auto* oc = closure.As<ObjectComprehension>()) body = &oc->Body;
  if (body == nullptr || env == nullptr) return nullptr;

  // A remembered check serves while no tree of the environment's chain has changed, and, for a
  // checker that records the built-ins called, only when it recorded them into the same place.
  std::vector<uint64_t> stamp = env->Stamp();
  {
    ostrel::MutexLock lock(env->memo_mu_);
    auto it = env->memo_.find(&closure);
    if (it != env->memo_.end() && it->second.stamp == stamp &&
        (required_ == nullptr || it->second.recorded == required_.get())) {
      return it->second.check;
    }
  }

  // The check writes only into environments it makes below env, so env's chain is as it was.
  TypeChecker c = copy();
  CheckResult r = c.checkBodyDepth(env, *body, depth + 1);
  auto check = std::make_shared<ComprehensionCheck>();
  check->errors = std::move(r.errors);
  if (check->errors.empty()) {
    if (const auto* ac = closure.As<ArrayComprehension>()) {
      check->type = types::NewArray({}, r.env->Get(*ac->Term));
    } else if (const auto* sc = closure.As<SetComprehension>()) {
      check->type = types::NewSet(r.env->Get(*sc->Term));
    } else {
      const auto& oc = static_cast<const ObjectComprehension&>(closure);
      check->type = types::NewObject({}, types::NewDynamicProperty(r.env->Get(*oc.Key), r.env->Get(*oc.Value)));
    }
  }
  ostrel::MutexLock lock(env->memo_mu_);
  TypeEnv::ComprehensionMemo& memo = env->memo_[&closure];
  memo.closure = ValuePtr::Share(const_cast<Value*>(&closure));
  memo.stamp = std::move(stamp);
  memo.recorded = required_.get();
  memo.check = check;
  return check;
}

uint64_t detail::BodyChecksForTesting() { return body_checks; }

}  // namespace pexo::ast
