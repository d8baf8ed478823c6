// Unification of static types: whether two types can describe a common value, and the typing of terms
// against expected types, which records the types of the variables inside them.
#include <utility>
#include <vector>

#include "pexo/ast/check_internal.h"
#include "pexo/ast/object.h"
#include "pexo/ast/set.h"
#include "pexo/ast/template_string.h"
#include "pexo/ast/term.h"
#include "pexo/ast/type_env.h"

namespace pexo::ast::detail {

using types::TypePtr;

namespace {

// The pairs of types under comparison on the current path. Types made from self-referring schemas are
// cyclic; a pair met again while it is being compared is taken to unify, so that the comparison ends.
using InProgress = std::vector<std::pair<const types::Type*, const types::Type*>>;

// Answers whether two static types can share a value, and uses that to type terms. The comparison
// recurses over both types at once: small helpers each settle one shape and hand nested types back
// to the central function. A second recursion walks terms instead, stores the types of variables
// in the environment as it goes, and falls back on the comparison where a type is already known.
// Because of those writes the visiting order matters, and a call that ends in false can still
// leave types recorded.
bool unifiesRec(TypePtr a, TypePtr b, InProgress& seen, int depth);

// A union without members is the type any and accepts whatever gets past the function test, so the
// empty case has to be told apart from a union whose members all failed.
bool unifiesAny(const types::Any& u, const TypePtr& b, InProgress& seen, int depth) {
  if (IsKind(b, TypeKind::kFunction)) return false;
  for (const TypePtr& m : u.Members()) {
    if (unifiesRec(m, b, seen, depth + 1)) return true;
  }
  return u.Members().empty();
}

// Checks one direction only. Positions past the end of `b` are held against its dynamic type, and
// if that is null unifiesRec fails: closed [number, string] against closed [number] fails at index
// 1, but passes if the shorter type has a string tail.
bool unifiesArraysStatic(const types::Array& a, const types::Array& b, InProgress& seen, int depth) {
  for (size_t i = 0; i < a.Len(); ++i) {
    const TypePtr& bt = i < b.Len() ? b.Static()[i] : b.Dynamic();
    if (!unifiesRec(a.Static()[i], bt, seen, depth + 1)) return false;
  }
  return true;
}

bool unifiesArrays(const types::Array& a, const types::Array& b, InProgress& seen, int depth) {
  // Each pass covers only the fixed positions of its first argument. For closed a = [number] and b
  // = [number, string] the first pass succeeds, and only the second finds index 1 without a
  // partner.
  if (!unifiesArraysStatic(a, b, seen, depth) || !unifiesArraysStatic(b, a, seen, depth)) return false;
  if (a.Dynamic() != nullptr && b.Dynamic() != nullptr) return unifiesRec(a.Dynamic(), b.Dynamic(), seen, depth + 1);
  return true;
}

// One direction, like the array version: only the fixed keys of `a` are walked, and the caller
// swaps the arguments for those of `b`.
bool unifiesObjectsStatic(const types::Object& a, const types::Object& b, InProgress& seen, int depth) {
  for (const types::StaticProperty& p : a.StaticProperties()) {
    TypePtr t = b.Select(p.Key);
    if (t == nullptr) {
      if (a.DynamicValue() == nullptr && b.DynamicValue() == nullptr) return false;
      continue;
    }
    if (!unifiesRec(t, a.Select(p.Key), seen, depth + 1)) return false;
  }
  return true;
}

bool unifiesObjects(const types::Object& a, const types::Object& b, InProgress& seen, int depth) {
  if (!unifiesObjectsStatic(a, b, seen, depth) || !unifiesObjectsStatic(b, a, seen, depth)) return false;
  if (a.DynamicValue() != nullptr && b.DynamicValue() != nullptr) {
    return unifiesRec(a.DynamicValue(), b.DynamicValue(), seen, depth + 1);
  }
  return true;
}

bool unifiesRec(TypePtr a, TypePtr b, InProgress& seen, int depth) {
  // Wrappers come off before kinds are looked at, because the casts below need the bare type.
  a = UnwrapRecursive(UnwrapNamed(a));
  b = UnwrapRecursive(UnwrapNamed(b));
  // A null type fits nothing. The array helper depends on this for positions that have no type.
  if (a == nullptr || b == nullptr) return false;
  // Past the limit the answer is yes, so depth alone never causes a mismatch. This also ends
  // cycles that run through unions only, since unions are not recorded in `seen`.
  if (depth > kMaxTypeDepth) return true;
  // Either side may be the union, so both get a turn. With a = number|string and b = any, the
  // first call already succeeds: number meets the memberless union in the nested comparison.
  if (IsKind(a, TypeKind::kAny) && unifiesAny(static_cast<const types::Any&>(*a), b, seen, depth)) return true;
  if (IsKind(b, TypeKind::kAny) && unifiesAny(static_cast<const types::Any&>(*b), a, seen, depth)) return true;
  if (IsKind(a, TypeKind::kAny) || IsKind(b, TypeKind::kAny)) return false;
  switch (a->kind()) {
    case TypeKind::kNull:
    case TypeKind::kBoolean:
    case TypeKind::kNumber:
    case TypeKind::kString:
      return a->kind() == b->kind();
    default:
      break;
  }
  if (a->kind() != b->kind()) return false;
  // The pair is ordered, so the same two types met in swapped order count as new. The swapped
  // passes over arrays and objects produce such pairs; the search still ends, as each order is
  // recorded once per path.
  const std::pair<const types::Type*, const types::Type*> pair{a.get(), b.get()};
  for (const auto& p : seen) {
    if (p == pair) return true;
  }
  // Recorded only while the parts are compared, so the cases below break instead of returning, to
  // reach the pop. A failed pair left behind would be taken to unify when met again on a sibling
  // branch.
  seen.push_back(pair);
  bool ok = false;
  switch (a->kind()) {
    case TypeKind::kSet: {
      const auto& sa = static_cast<const types::Set&>(*a);
      const auto& sb = static_cast<const types::Set&>(*b);
      // A set type without an element type is that of the empty set, which fits whatever the other
      // set holds.
      ok = sa.Of() == nullptr || sb.Of() == nullptr || unifiesRec(sa.Of(), sb.Of(), seen, depth + 1);
      break;
    }
    case TypeKind::kObject:
      ok = unifiesObjects(static_cast<const types::Object&>(*a), static_cast<const types::Object&>(*b), seen, depth);
      break;
    case TypeKind::kArray:
      ok = unifiesArrays(static_cast<const types::Array&>(*a), static_cast<const types::Array&>(*b), seen, depth);
      break;
    case TypeKind::kFunction: {
      const auto& fa = static_cast<const types::Function&>(*a);
      const auto& fb = static_cast<const types::Function&>(*b);
      // Arguments are compared position by position; result types play no part. Unequal arities
      // leave `ok` false, so the loop is not entered.
      ok = fa.Arity() == fb.Arity();
      std::vector<TypePtr> aa = fa.Args(), ba = fb.Args();
      for (size_t i = 0; ok && i < aa.size(); ++i) ok = unifiesRec(aa[i], ba[i], seen, depth + 1);
      break;
    }
    default:
      ok = false;
      break;
  }
  seen.pop_back();
  return ok;
}

bool unify1Depth(const TypeEnv& env, const Term& term, const TypePtr& tpe, bool union_, int depth);
bool unify2Depth(const TypeEnv& env, const Term& a, const TypePtr& ta, const Term& b, const TypePtr& tb, int depth);

bool unify1Array(const TypeEnv& env, const Array& arr, const types::Array& t, bool union_, int depth) {
  // A closed type needs the exact length. After this test an index past the fixed part implies a
  // dynamic type: three elements against [number] with a string tail are typed number, string,
  // string.
  if (arr.Len() != t.Len() && t.Dynamic() == nullptr) return false;
  for (size_t i = 0; i < arr.Len(); ++i) {
    const TypePtr& ti = i < t.Len() ? t.Static()[i] : t.Dynamic();
    if (!unify1Depth(env, *arr.Elem(i), ti, union_, depth + 1)) return false;
  }
  return true;
}

bool unify1Object(const TypeEnv& env, const Object& obj, const std::shared_ptr<const types::Object>& t, bool union_,
                  int depth) {
  if (obj.Len() != t->Len() && t->DynamicValue() == nullptr) return false;
  // Until stops once the callback returns true, so the callback reports failure and the result is
  // negated. The set version does the same.
  return !obj.Until([&](const TermPtr& k, const TermPtr& v) {
    if (IsConstant(*k->get())) {
      TypePtr child = selectConstant(t, *k->get());
      if (child == nullptr) return true;
      return !unify1Depth(env, *v, child, union_, depth + 1);
    }
    // The key is not known yet, so no single property can be chosen for the value. Its variables
    // are typed with any and the outcome is dropped, so such an entry never rules out the object.
    std::ignore = unify1Depth(env, *v, types::AnyType(), union_, depth + 1);
    return false;
  });
}

bool unify1Set(const TypeEnv& env, const Set& set, const TypePtr& t, bool union_, int depth) {
  TypePtr of = types::Values(t);
  return !set.Until([&](const TermPtr& m) { return !unify1Depth(env, *m, of, union_, depth + 1); });
}

// A collection term against a union: against the type any every element is widened by any, otherwise
// the whole term is tried against every member (all of them, also after a success).
template <class Elements>
bool unify1Union(const TypeEnv& env, const Term& term, const types::Any& u, Elements elements, int depth) {
  if (u.Members().empty()) {
    elements([&](const Term& e) { std::ignore = unify1Depth(env, e, types::AnyType(), true, depth + 1); });
    return true;
  }
  bool ok = false;
  // The call stands left of `|| ok` so that it also runs after a success, and variables collect
  // types from all members. For [x, 1] against [string, string] | [number, number], x is widened
  // by string before the first member fails at 1, then by number from the second. The depth stays
  // the same because the term itself is not descended into.
  for (const TypePtr& m : u.Members()) ok = unify1Depth(env, term, m, true, depth) || ok;
  return ok;
}

bool unify2Array(const TypeEnv& env, const Term& a, const Term& b, int depth);
bool unify2Object(const TypeEnv& env, const Term& a, const Term& b, int depth);

bool unify2Var(const TypeEnv& env, const Term& collection, const Term& var, int depth) {
  // Variables inside the collection get any first; only then is the type of the whole looked up
  // for the variable to take over. The && keeps that order.
  return unify1Depth(env, collection, types::AnyType(), false, depth) &&
         unify1Depth(env, var, env.Get(collection), false, depth);
}

bool unify2Array(const TypeEnv& env, const Term& a, const Term& b, int depth) {
  const auto& arr = static_cast<const Array&>(*a.get());
  if (const Array* other = b.get()->As<Array>()) {
    if (other->Len() != arr.Len()) return false;
    for (size_t i = 0; i < arr.Len(); ++i) {
      const Term& ai = *arr.Elem(i);
      const Term& bi = *other->Elem(i);
      // Types are looked up anew for each pair, so what one pair records serves the next: in [x,
      // x] = [1, y], x becomes number at index 0, and y takes number from x at index 1.
      if (!unify2Depth(env, ai, env.Get(ai), bi, env.Get(bi), depth + 1)) return false;
    }
    return true;
  }
  if (b.get()->kind() == ValueKind::kVar) return unify2Var(env, a, b, depth);
  return false;
}

bool unify2Object(const TypeEnv& env, const Term& a, const Term& b, int depth) {
  const auto& obj = static_cast<const Object&>(*a.get());
  if (const Object* other = b.get()->As<Object>()) {
    std::vector<ObjectIntersection> shared = obj.Intersect(*other);
    // Equal lengths and as many shared keys as `obj` has entries mean that the key sets are the
    // same.
    if (obj.Len() != other->Len() || shared.size() != obj.Len()) return false;
    for (const ObjectIntersection& s : shared) {
      if (!unify2Depth(env, *s.value, env.Get(*s.value), *s.other, env.Get(*s.other), depth + 1)) return false;
    }
    return true;
  }
  if (b.get()->kind() == ValueKind::kVar) return unify2Var(env, a, b, depth);
  return false;
}

// Terms nested deeper than the type environment follows values are taken to fit: their types are
// unknown, and unification stays off a deep native stack.
bool unify1Depth(const TypeEnv& env, const Term& term, const TypePtr& tpe, bool union_, int depth) {
  if (depth > kMaxValueDepth) return true;
  const Value& v = *term.get();
  switch (v.kind()) {
    case ValueKind::kVar: {
      TypePtr current = env.GetByValue(v);
      // Inside a union types add up and cannot conflict. Outside one the first recorded type stays
      // and later ones are only compared with it: if x is number, a later string returns false and
      // x remains number.
      if (union_) {
        env.vars().PutOne(term.value(), types::Or(current, tpe));
        return true;
      }
      if (current != nullptr) return unifies(current, tpe);
      env.vars().PutOne(term.value(), tpe);
      return true;
    }
    case ValueKind::kArray: {
      const auto& arr = static_cast<const Array&>(v);
      TypePtr t = IsKind(tpe, TypeKind::kRecursive) ? UnwrapRecursive(tpe) : tpe;
      if (auto at = AsArray(t)) return unify1Array(env, arr, *at, union_, depth);
      if (auto u = AsAny(tpe)) {
        return unify1Union(
            env, term, *u, [&](auto f) { arr.Foreach([&](const TermPtr& e) { f(*e); }); }, depth);
      }
      return false;
    }
    case ValueKind::kObject:
    case ValueKind::kLazyObject: {
      const auto& obj = static_cast<const Object&>(v);
      TypePtr t = IsKind(tpe, TypeKind::kRecursive) ? UnwrapRecursive(tpe) : tpe;
      if (auto ot = AsObject(t)) return unify1Object(env, obj, ot, union_, depth);
      if (auto u = AsAny(tpe)) {
        return unify1Union(
            env, term, *u,
            [&](auto f) {
              obj.Foreach([&](const TermPtr& k, const TermPtr& val) {
                // Keys are handed over too, since a variable may stand in a key.
                f(*k);
                f(*val);
              });
            },
            depth);
      }
      return false;
    }
    case ValueKind::kSet: {
      const auto& set = static_cast<const Set&>(v);
      if (IsKind(tpe, TypeKind::kSet)) return unify1Set(env, set, tpe, union_, depth);
      if (auto u = AsAny(tpe)) {
        return unify1Union(
            env, term, *u, [&](auto f) { set.Foreach([&](const TermPtr& e) { f(*e); }); }, depth);
      }
      return false;
    }
    case ValueKind::kCall:
    case ValueKind::kTemplateString:
      // The compiler rewrites calls and template strings out of expressions before types are checked;
      // should one arrive, it fits no type.
      return false;
    default:
      // The remaining terms, references and comprehensions among them, record nothing here: the
      // type the environment has for them is compared.
      return unifies(env.GetByValue(v), tpe);
  }
}

bool unify2Depth(const TypeEnv& env, const Term& a, const TypePtr& ta, const Term& b, const TypePtr& tb, int depth) {
  if (depth > kMaxValueDepth) return true;
  // A Nil type counts as not yet known. If one side is known, its type is pushed into the other
  // term; if both are, only the types are compared and no variable is touched. Below that, the
  // shapes of the terms decide.
  const bool na = types::Nil(ta);
  const bool nb = types::Nil(tb);
  if (na && !nb) return unify1Depth(env, a, tb, false, depth);
  if (nb && !na) return unify1Depth(env, b, ta, false, depth);
  if (!na && !nb) return unifies(ta, tb);
  const ValueKind ka = a.get()->kind();
  const ValueKind kb = b.get()->kind();
  if (ka == ValueKind::kArray) return unify2Array(env, a, b, depth);
  if (ka == ValueKind::kObject || ka == ValueKind::kLazyObject) return unify2Object(env, a, b, depth);
  if (ka == ValueKind::kVar) {
    // Swapped so that the collection comes first: unify2Array and unify2Object cast their first
    // term without checking its kind.
    if (kb == ValueKind::kArray) return unify2Array(env, b, a, depth);
    if (kb == ValueKind::kObject || kb == ValueKind::kLazyObject) return unify2Object(env, b, a, depth);
    if (kb == ValueKind::kVar) {
      // Nothing is known about either variable, so `a` becomes any and `b` then reads that type
      // back from the environment. The second call depends on the first.
      return unify1Depth(env, a, types::AnyType(), false, depth) && unify1Depth(env, b, env.Get(a), false, depth);
    }
    if (kb == ValueKind::kRef) return unify1Depth(env, a, types::AnyType(), false, depth);
  }
  if (ka == ValueKind::kRef && kb == ValueKind::kVar) return unify1Depth(env, b, types::AnyType(), false, depth);
  // A type can be non-null and still be Nil, which is how these two lines are reached: a variable
  // without any type takes over the partial type of the other side.
  if (ka == ValueKind::kVar && ta == nullptr && tb != nullptr) return unify1Depth(env, a, tb, false, depth);
  if (kb == ValueKind::kVar && tb == nullptr && ta != nullptr) return unify1Depth(env, b, ta, false, depth);
  return false;
}

}  // namespace

bool unifies(const TypePtr& a, const TypePtr& b) {
  InProgress seen;
  return unifiesRec(a, b, seen, 0);
}

// With `union_` set, variables are widened by the type instead of being checked against the one
// they have.
bool unify1(const TypeEnv& env, const Term& term, const TypePtr& tpe, bool union_) {
  return unify1Depth(env, term, tpe, union_, 0);
}

bool unify2(const TypeEnv& env, const Term& a, const TypePtr& ta, const Term& b, const TypePtr& tb) {
  return unify2Depth(env, a, ta, b, tb, 0);
}

// Recognises a collection type with neither fixed parts nor a type for further elements. A null
// type is unknown rather than empty, hence false.
bool isEmptyCollectionType(const TypePtr& t) {
  TypePtr u = Unwrap(t);
  if (u == nullptr) return false;
  switch (u->kind()) {
    case TypeKind::kSet:
      return static_cast<const types::Set&>(*u).Of() == nullptr;
    case TypeKind::kArray: {
      const auto& a = static_cast<const types::Array&>(*u);
      return a.Len() == 0 && a.Dynamic() == nullptr;
    }
    case TypeKind::kObject: {
      const auto& o = static_cast<const types::Object&>(*u);
      return o.Len() == 0 && o.DynamicProperties() == nullptr;
    }
    default:
      return false;
  }
}

namespace {

bool hasEmptyCollectionTypeDepth(const TypePtr& t, int depth) {
  // The limit also ends the walk on cyclic types; parts beyond it count as having no empty
  // collection.
  if (t == nullptr || depth > kMaxTypeDepth) return false;
  if (isEmptyCollectionType(t)) return true;
  switch (t->kind()) {
    case TypeKind::kSet: {
      const auto& of = static_cast<const types::Set&>(*t).Of();
      return of != nullptr && hasEmptyCollectionTypeDepth(of, depth + 1);
    }
    case TypeKind::kObject: {
      const auto& o = static_cast<const types::Object&>(*t);
      for (const auto& p : o.StaticProperties()) {
        if (hasEmptyCollectionTypeDepth(p.Value, depth + 1)) return true;
      }
      return o.DynamicValue() != nullptr && hasEmptyCollectionTypeDepth(o.DynamicValue(), depth + 1);
    }
    case TypeKind::kArray: {
      const auto& a = static_cast<const types::Array&>(*t);
      for (const TypePtr& s : a.Static()) {
        if (hasEmptyCollectionTypeDepth(s, depth + 1)) return true;
      }
      return a.Dynamic() != nullptr && hasEmptyCollectionTypeDepth(a.Dynamic(), depth + 1);
    }
    case TypeKind::kAny:
      for (const TypePtr& m : static_cast<const types::Any&>(*t).Members()) {
        if (hasEmptyCollectionTypeDepth(m, depth + 1)) return true;
      }
      return false;
    default:
      return false;
  }
}

TypePtr relaxDepth(const TypePtr& t, int depth) {
  if (t == nullptr || depth > kMaxTypeDepth) return t;
  // Has to come before the rebuild, which would turn an empty collection type into an empty one
  // again. An object type whose property "a" is an empty array comes out with "a" typed any.
  if (isEmptyCollectionType(t)) return types::AnyType();
  switch (t->kind()) {
    case TypeKind::kSet:
      return types::NewSet(relaxDepth(static_cast<const types::Set&>(*t).Of(), depth + 1));
    case TypeKind::kObject: {
      const auto& o = static_cast<const types::Object&>(*t);
      std::vector<types::StaticProperty> props;
      for (const auto& p : o.StaticProperties())
        props.push_back(types::NewStaticProperty(p.Key, relaxDepth(p.Value, depth + 1)));
      types::DynamicPropertyPtr dyn;
      if (const auto& d = o.DynamicProperties())
        dyn = types::NewDynamicProperty(d->Key, relaxDepth(d->Value, depth + 1));
      return types::NewObject(std::move(props), std::move(dyn));
    }
    case TypeKind::kArray: {
      const auto& a = static_cast<const types::Array&>(*t);
      std::vector<TypePtr> fixed;
      for (const TypePtr& s : a.Static()) fixed.push_back(relaxDepth(s, depth + 1));
      // A closed array stays closed, because relaxing its null dynamic type gives null back.
      return types::NewArray(std::move(fixed), relaxDepth(a.Dynamic(), depth + 1));
    }
    case TypeKind::kAny: {
      std::vector<TypePtr> members;
      for (const TypePtr& m : static_cast<const types::Any&>(*t).Members()) members.push_back(relaxDepth(m, depth + 1));
      return types::NewAny(std::move(members));
    }
    default:
      return t;
  }
}

}  // namespace

bool hasEmptyCollectionType(const TypePtr& t) { return hasEmptyCollectionTypeDepth(t, 0); }

TypePtr relaxEmptyCollections(const TypePtr& t) { return relaxDepth(t, 0); }

}  // namespace pexo::ast::detail
