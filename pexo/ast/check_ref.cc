// Reference checking: every reference an expression reads is walked through the type trees of the
// environment chain and, where a tree ends in a typed node, through that node's type.
#include "pexo/ast/check_internal.h"
#include "pexo/ast/check_ref_internal.h"
#include "pexo/ast/comprehension.h"
#include "pexo/ast/object.h"
#include "pexo/ast/parser_values.h"
#include "pexo/ast/scalars.h"
#include "pexo/ast/set.h"
#include "pexo/ast/term.h"
#include "pexo/ast/type_env.h"

namespace pexo::ast::detail {

using types::TypePtr;

// The environment is shared, but the rewriter is held by reference, so the function object passed
// here must outlive the checker. Variable types are recorded through env_->vars(), even though the
// environment pointer is const.
RefChecker::RefChecker(std::shared_ptr<const TypeEnv> env, const VarRewriter& rewriter)
    : env_(std::move(env)), rewriter_(rewriter) {}

// Used only for the reference put into an error; the checks themselves walk the reference as it
// stands. An empty rewriter leaves it unchanged.
Rc<Ref> RefChecker::Rewrite(const Rc<Ref>& ref) const { return rewriter_ ? rewriter_(ref) : ref; }

void RefChecker::VisitExpr(const Expr& x) {
  if (const auto* call = x.CallTerms()) {
    // Starts at 1 because term 0 is the operator: visited as an ordinary reference, a function's
    // name would be reported by checkApply as a function read without a call.
    for (size_t i = 1; i < call->size(); ++i) VisitTerm(*(*call)[i]);
    return;
  }
  if (const auto* single = x.SingleTerm()) {
    VisitTerm(**single);
    return;
  }
  if (std::holds_alternative<Rc<Not>>(x.Terms)) return;
  if (const auto* some = std::get_if<std::shared_ptr<SomeDecl>>(&x.Terms)) {
    for (const TermPtr& t : (*some)->Symbols) VisitTerm(*t);
  } else if (const auto* every = std::get_if<std::shared_ptr<Every>>(&x.Terms)) {
    if ((*every)->Key != nullptr) VisitTerm(*(*every)->Key);
    if ((*every)->Value != nullptr) VisitTerm(*(*every)->Value);
    if ((*every)->Domain != nullptr) VisitTerm(*(*every)->Domain);
  }
  for (const WithPtr& w : x.With) {
    if (w->Target != nullptr) VisitTerm(*w->Target);
    if (w->Value != nullptr) VisitTerm(*w->Value);
  }
}

void RefChecker::VisitBody(const Body& b) {
  for (const ExprPtr& e : b) VisitExpr(*e);
}

void RefChecker::VisitTerm(const Term& t, int depth) {
  // References nested deeper than the type environment follows values are not checked.
  if (t.get() != nullptr && depth <= kMaxValueDepth) VisitValue(*t.get(), t.Share(), depth);
}

// The holder is the term that owns v. The reference case needs it to get a counted Rc<Ref> that
// checks and errors can take; the other cases work on v directly.
void RefChecker::VisitValue(const Value& v, const TermPtr& holder, int depth) {
  switch (v.kind()) {
    case ValueKind::kArrayComprehension:
    case ValueKind::kSetComprehension:
    case ValueKind::kObjectComprehension:
      return;  // their bodies are checked on their own
    case ValueKind::kRef: {
      Rc<Ref> ref = StaticRcCast<Ref>(holder->value());
      // A function read as a value ends the visit here, so checkRef adds no second error for the
      // same reference and its inner terms are not walked.
      if (ErrorPtr e = checkApply(ref)) {
        errors.push_back(std::move(e));
        return;
      }
      if (ErrorPtr e = checkRef(*env_, env_->tree(), ref, 0)) errors.push_back(std::move(e));
      // Runs even when checkRef failed, so a reference used as a key inside this one is still
      // checked and can report its own error. The outer walk comes first and may already have
      // typed the key variables.
      for (const TermPtr& t : ref->terms()) VisitTerm(*t, depth + 1);
      return;
    }
    case ValueKind::kCall:
      for (const TermPtr& t : static_cast<const Call&>(v).terms()) VisitTerm(*t, depth + 1);
      return;
    case ValueKind::kArray:
      static_cast<const Array&>(v).Foreach([&](const TermPtr& t) { VisitTerm(*t, depth + 1); });
      return;
    case ValueKind::kObject:
    case ValueKind::kLazyObject:
      // The order of the entries matters: errors are appended as they are found, and the first use
      // of an untyped variable fixes the type later uses must fit.
      for (const ObjectEntry& e : static_cast<const Object&>(v).Strict().sortedKeys()) {
        VisitTerm(*e.key, depth + 1);
        VisitTerm(*e.value, depth + 1);
      }
      return;
    case ValueKind::kSet:
      static_cast<const Set&>(v).Foreach([&](const TermPtr& t) { VisitTerm(*t, depth + 1); });
      return;
    default:
      return;
  }
}

ErrorPtr RefChecker::checkApply(const Rc<Ref>& ref) {
  TypePtr t = env_->GetByRef(*ref);
  if (!IsKind(t, TypeKind::kFunction)) return nullptr;
  // The position is that of the last term: data.t.f has three terms and gives 2. The function type
  // goes along as the type found.
  return newRefErrUnsupported((*ref)[0]->Loc(), Rewrite(ref), static_cast<int>(ref->size()) - 1, t);
}

// Finds the reference by descending one tree node per term: node is what the first i terms led to
// in the tree of curr, and term i is looked up next. Variable types are read from and written to
// env_, whichever environment of the chain is being walked. A null result means no error.
ErrorPtr RefChecker::checkRef(const TypeEnv& curr, const TypeTreeNode& node, const Rc<Ref>& ref, size_t i) {
  if (i == ref->size()) return nullptr;
  const TermPtr& term = (*ref)[i];
  const Value& key = *term->get();
  // The two terms after the head must be strings or variables while the walk is still inside a
  // tree. For data[1], i is 1 and the key a number, so the error has number, wants string and
  // lists the children of the node.
  if ((i == 1 || i == 2) && key.kind() != ValueKind::kVar && key.kind() != ValueKind::kString) {
    return newRefErrInvalid((*ref)[0]->Loc(), Rewrite(ref), static_cast<int>(i), env_->GetByValue(key),
                            types::StringType(), getOneOfForNode(node));
  }
  // The head is exempt since it is no key. An untyped variable takes the key type found below this
  // node; a typed one must unify with it. This precedes the child lookup, so the type is recorded
  // even if no child matches.
  if (key.kind() == ValueKind::kVar && i != 0) {
    TypePtr keys = types::Keys(getRefRecExtent(node));
    TypePtr have = env_->GetByValue(key);
    if (have == nullptr) {
      env_->vars().PutOne(term->value(), keys);
    } else if (!unifies(have, keys)) {
      return newRefErrInvalid((*ref)[0]->Loc(), Rewrite(ref), static_cast<int>(i), have, keys, getOneOfForNode(node));
    }
  }
  if (const TypeTreeNode* child = node.Child(key)) {
    // From a typed node on, the type alone decides: an error found in it is returned without
    // consulting the next environment.
    if (child->Leaf()) return checkRefLeaf(child->Value(), ref, i + 1);
    return checkRef(curr, *child, ref, i + 1);
  }
  // A miss drops the partial match and starts over at the head in the next environment, so only
  // the last one in the chain reaches the fallbacks below.
  if (curr.next() != nullptr) return checkRef(*curr.next(), curr.next()->tree(), ref, 0);
  const bool root = IsRootDocument(*(*ref)[0]->get());
  // Starts at term 0, so that a variable head goes through the same step as a key and gets a type
  // if it has none. For data and input the next line starts at 1, which keeps the root documents
  // out of the recorded variables.
  if (!root) return checkRefLeaf(types::AnyType(), ref, 0);
  if (i == 0) return checkRefLeaf(types::AnyType(), ref, 1);
  // Each child stands for a possible value of the key that matched none of them.
  for (const auto& child : node.Children()) std::ignore = checkRef(curr, *child, ref, i + 1);
  // An unmatched path is not an error, so data.nothing.here passes. The walks over the children
  // serve only to type variables in later terms; their errors are dropped.
  return nullptr;
}

// Here t is the type of the first i terms, and term i selects within it. Each step continues with
// the type of the selected part until the terms run out.
ErrorPtr RefChecker::checkRefLeaf(const TypePtr& t, const Rc<Ref>& ref, size_t i) {
  if (i == ref->size()) return nullptr;
  const TermPtr& term = (*ref)[i];
  const Value& key = *term->get();
  const LocationPtr& loc = (*ref)[0]->Loc();
  const int pos = static_cast<int>(i);
  if (isEmptyCollectionType(t)) {
    // No constant can select from an empty collection: with e := {}, data.t.e.q fails, while
    // data.t.e[y] passes and gives an untyped y the type any. Terms after this one are not
    // examined, as there is no element type to follow.
    if (IsScalar(term)) return newRefErrInvalid(loc, Rewrite(ref), pos, nullptr, nullptr, {});
    if (key.kind() == ValueKind::kVar) {
      TypePtr have = env_->GetByValue(key);
      if (have == nullptr) {
        env_->vars().PutOne(term->value(), types::AnyType());
        return nullptr;
      }
      TypePtr keys = types::Keys(t);
      if (keys != nullptr && !unifies(have, keys)) return newRefErrInvalid(loc, Rewrite(ref), pos, have, keys, {});
    }
    return nullptr;
  }
  TypePtr keys = types::Keys(t);
  // A type without keys cannot be selected from, so the blame falls on the term before: with
  // input.a a number, input.a.b fails at i = 2 and reports position 1.
  if (keys == nullptr) return newRefErrUnsupported(loc, Rewrite(ref), pos - 1, t);
  switch (key.kind()) {
    case ValueKind::kVar: {
      TypePtr have = env_->GetByValue(key);
      if (have == nullptr) {
        env_->vars().PutOne(term->value(), keys);
      } else if (!unifies(have, keys)) {
        return newRefErrInvalid(loc, Rewrite(ref), pos, have, keys, getOneOfForType(t));
      }
      // The variable may stand for any key, so the walk goes on with the type of all values rather
      // than that of one key.
      return checkRefLeaf(types::Values(t), ref, i + 1);
    }
    case ValueKind::kRef: {
      TypePtr have = env_->GetByRef(static_cast<const Ref&>(key));
      // An unknown type is accepted, and nothing is recorded for it. VisitValue checks the inner
      // reference separately.
      if (have == nullptr || unifies(have, keys)) return checkRefLeaf(types::Values(t), ref, i + 1);
      return newRefErrInvalid(loc, Rewrite(ref), pos, have, keys, getOneOfForType(t));
    }
    case ValueKind::kArray:
    case ValueKind::kObject:
    case ValueKind::kLazyObject:
    case ValueKind::kSet:
      if (unify1(*env_, *term, keys, false)) return checkRefLeaf(types::Values(t), ref, i + 1);
      return newRefErrInvalid(loc, Rewrite(ref), pos, env_->GetByValue(key), keys, {});
    default: {
      // A constant picks the type under that one key, which can be narrower than the type of all
      // values. No match is an error: with only a declared, input.b reports "a" as the possible
      // key.
      TypePtr child = selectConstant(t, key);
      if (child != nullptr) return checkRefLeaf(child, ref, i + 1);
      return newRefErrInvalid(loc, Rewrite(ref), pos, nullptr, keys, getOneOfForType(t));
    }
  }
}

// Closures.

namespace {

// Declared ahead because expressions, terms and comprehension bodies walk into one another.
void WalkClosureExpr(const Expr& x, const std::function<ClosureWalk(const Value&)>& f);

void WalkClosureBody(const Body& b, const std::function<ClosureWalk(const Value&)>& f) {
  for (const ExprPtr& e : b) WalkClosureExpr(*e, f);
}

// Values nested deeper than the type environment follows are not entered: their types are unknown,
// and the walk stays off a deep native stack.
void WalkClosureTerm(const Term& t, const std::function<ClosureWalk(const Value&)>& f, int depth = 0) {
  const Value* v = t.get();
  if (v == nullptr || depth > kMaxValueDepth) return;
  switch (v->kind()) {
    case ValueKind::kRef:
      for (const TermPtr& e : static_cast<const Ref*>(v)->terms()) WalkClosureTerm(*e, f, depth + 1);
      return;
    case ValueKind::kCall:
      for (const TermPtr& e : static_cast<const Call*>(v)->terms()) WalkClosureTerm(*e, f, depth + 1);
      return;
    case ValueKind::kArray:
      static_cast<const Array*>(v)->Foreach([&](const TermPtr& e) { WalkClosureTerm(*e, f, depth + 1); });
      return;
    case ValueKind::kObject:
    case ValueKind::kLazyObject:
      for (const ObjectEntry& e : static_cast<const Object*>(v)->Strict().sortedKeys()) {
        WalkClosureTerm(*e.key, f, depth + 1);
        WalkClosureTerm(*e.value, f, depth + 1);
      }
      return;
    case ValueKind::kSet:
      static_cast<const Set*>(v)->Foreach([&](const TermPtr& e) { WalkClosureTerm(*e, f, depth + 1); });
      return;
    case ValueKind::kArrayComprehension: {
      const auto* c = static_cast<const ArrayComprehension*>(v);
      const ClosureWalk w = f(*v);
      if (w == ClosureWalk::kSkip) return;
      // The term is entered before the body, so f sees comprehensions in the term first, and
      // kHeadOnly ends the walk after this step.
      WalkClosureTerm(*c->Term, f, depth + 1);
      if (w == ClosureWalk::kAll) WalkClosureBody(c->Body, f);
      return;
    }
    case ValueKind::kSetComprehension: {
      const auto* c = static_cast<const SetComprehension*>(v);
      const ClosureWalk w = f(*v);
      if (w == ClosureWalk::kSkip) return;
      WalkClosureTerm(*c->Term, f, depth + 1);
      if (w == ClosureWalk::kAll) WalkClosureBody(c->Body, f);
      return;
    }
    case ValueKind::kObjectComprehension: {
      const auto* c = static_cast<const ObjectComprehension*>(v);
      const ClosureWalk w = f(*v);
      if (w == ClosureWalk::kSkip) return;
      // Key and value together form the head, so kHeadOnly covers both.
      WalkClosureTerm(*c->Key, f, depth + 1);
      WalkClosureTerm(*c->Value, f, depth + 1);
      if (w == ClosureWalk::kAll) WalkClosureBody(c->Body, f);
      return;
    }
    default:
      return;
  }
}

// Unlike RefChecker::VisitExpr, no form returns early: the with modifiers are walked for calls and
// single terms too, and for statements that match none of the branches they are all that is
// walked.
void WalkClosureExpr(const Expr& x, const std::function<ClosureWalk(const Value&)>& f) {
  if (const auto* call = x.CallTerms()) {
    for (const TermPtr& t : *call) WalkClosureTerm(*t, f);
  } else if (const auto* single = x.SingleTerm()) {
    WalkClosureTerm(**single, f);
  } else if (const auto* some = std::get_if<std::shared_ptr<SomeDecl>>(&x.Terms)) {
    for (const TermPtr& t : (*some)->Symbols) WalkClosureTerm(*t, f);
  } else if (const auto* every = std::get_if<std::shared_ptr<Every>>(&x.Terms)) {
    if ((*every)->Key != nullptr) WalkClosureTerm(*(*every)->Key, f);
    if ((*every)->Value != nullptr) WalkClosureTerm(*(*every)->Value, f);
    if ((*every)->Domain != nullptr) WalkClosureTerm(*(*every)->Domain, f);
  }
  for (const WithPtr& w : x.With) {
    if (w->Target != nullptr) WalkClosureTerm(*w->Target, f);
    if (w->Value != nullptr) WalkClosureTerm(*w->Value, f);
  }
}

}  // namespace

// The callback runs during this call and receives references into x, so a comprehension it
// remembers is valid only as long as the expression keeps it.
void WalkClosures(const Expr& x, const std::function<ClosureWalk(const Value&)>& f) { WalkClosureExpr(x, f); }

}  // namespace pexo::ast::detail
