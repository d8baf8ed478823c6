// The tests of rule bodies that the rule index can decide before a body runs: equalities with
// ground values, memberships, definedness and collection keys. Expressions that cannot be indexed
// are skipped silently; the rule then stays a candidate for the inputs the skipped test would have
// excluded, so every shortcut here may only ever widen the set of candidates, never narrow it
// wrongly.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pexo/ast/builtins_tables.h"
#include "pexo/ast/rule_index_internal.h"

namespace pexo::ast::detail {

namespace {

// A null term gives nullptr, just like a term that is not a variable.
const Var* AsVar(const TermPtr& t) { return t ? t->get()->As<Var>() : nullptr; }

bool IsVarNamed(const Term& t, std::string_view name) {
  const Var* v = t.get()->As<Var>();
  return v != nullptr && v->name() == name;
}

ValuePtr Immortal(ValuePtr v) {
  v->MakeImmortal();
  return v;
}

bool IsOperator(const TermPtr& op, const Rc<Ref>& ref) { return op && ValueEqual(*op->get(), *ref); }

// The holder is allocated once and not freed, so the returned reference stays valid even during
// static destruction. The function-local static also makes a concurrent first call from several
// threads well defined.
const TermPtr& AnyMarkerTerm() {
  static const TermPtr* const t = [] {
    auto* p = new TermPtr(NewTerm(AnyMarker()));
    (*p)->MakeImmortal();
    return p;
  }();
  return *t;
}

// The defaults build a plain equality test on ref. With member set, the value has to be an element
// of the collection at ref; with kind set, it is a prefix or suffix. A variable as the value makes
// a definedness test, which insert treats differently from a concrete one.
refindexPtr NewTest(ValuePtr value, refID ref, bool member = false, affix kind = kNoAffix,
                    valueMapperPtr mapper = nullptr) {
  auto t = std::make_shared<refindex>();
  t->Value = std::move(value);
  t->Mapper = std::move(mapper);
  t->ref = ref;
  t->Affix = kind;
  t->Member = member;
  return t;
}

// Calls fn on every body nested anywhere inside `e`: the bodies of not, and, or and every, and of
// comprehensions in any term, at any depth. True as soon as fn returns true. Walks with an explicit
// stack, so deeply nested policies cannot exhaust the native stack.
template <class Fn>
bool AnyNestedBody(const Expr& e, Fn&& fn) {
  // One of the three pointers is set in an item, and the loop picks its case by which one is
  // non-null.
  struct Item {
    const Expr* expr = nullptr;
    const Value* value = nullptr;
    const Body* body = nullptr;
  };
  std::vector<Item> stack;
  stack.push_back(Item{&e, nullptr, nullptr});
  auto push_term = [&](const TermPtr& t) {
    if (t && t->get() != nullptr) stack.push_back(Item{nullptr, t->get(), nullptr});
  };
  auto push_body = [&](const Body& b) { stack.push_back(Item{nullptr, nullptr, &b}); };
  auto push_expr = [&](const ExprPtr& x) {
    if (x) stack.push_back(Item{x.get(), nullptr, nullptr});
  };
  while (!stack.empty()) {
    // Copied before the pop, because the pushes below may reallocate the stack and would leave a
    // reference dangling.
    const Item it = stack.back();
    stack.pop_back();
    if (it.body != nullptr) {
      // A body is offered to fn before its expressions are pushed. The starting expression enters
      // as an expression, so fn sees the bodies beneath it but not the body it belongs to.
      if (fn(*it.body)) return true;
      for (const ExprPtr& x : *it.body) push_expr(x);
    } else if (it.expr != nullptr) {
      const Expr& x = *it.expr;
      if (const auto* call = x.CallTerms()) {
        for (const TermPtr& t : *call) push_term(t);
      } else if (const TermPtr* t = x.SingleTerm()) {
        push_term(*t);
      } else if (const auto* some = std::get_if<std::shared_ptr<SomeDecl>>(&x.Terms)) {
        if (*some) {
          for (const TermPtr& t : (*some)->Symbols) push_term(t);
        }
      } else if (const auto* every = std::get_if<std::shared_ptr<Every>>(&x.Terms)) {
        if (*every) {
          push_term((*every)->Key);
          push_term((*every)->Value);
          push_term((*every)->Domain);
          push_body((*every)->Body);
        }
      } else if (const auto* neg = std::get_if<Rc<Not>>(&x.Terms)) {
        if (*neg) push_body((*neg)->Body);
      } else if (const auto* land = std::get_if<std::shared_ptr<LogicalAnd>>(&x.Terms)) {
        if (*land) {
          push_body((*land)->Lhs);
          push_body((*land)->Rhs);
        }
      } else if (const auto* lor = std::get_if<std::shared_ptr<LogicalOr>>(&x.Terms)) {
        if (*lor) {
          push_body((*lor)->Lhs);
          push_body((*lor)->Rhs);
        }
      }
      // Modifiers hang off the expression whatever its terms are, and their targets and values can
      // hold comprehensions too, so this runs after each of the cases above.
      for (const WithPtr& w : x.With) {
        if (w) {
          push_term(w->Target);
          push_term(w->Value);
        }
      }
    } else {
      const Value& v = *it.value;
      switch (v.kind()) {
        case ValueKind::kRef:
          for (const TermPtr& t : v.As<Ref>()->terms()) push_term(t);
          break;
        case ValueKind::kCall:
          for (const TermPtr& t : v.As<Call>()->terms()) push_term(t);
          break;
        case ValueKind::kArray:
          for (const TermPtr& t : v.As<Array>()->Elems()) push_term(t);
          break;
        case ValueKind::kSet:
          for (const SetMember& m : v.As<Set>()->CurrentOrder()) push_term(m.term);
          break;
        case ValueKind::kObject:
        case ValueKind::kLazyObject:
          v.As<Object>()->Foreach([&](const TermPtr& k, const TermPtr& val) {
            push_term(k);
            push_term(val);
          });
          break;
        case ValueKind::kArrayComprehension: {
          const auto* c = v.As<ArrayComprehension>();
          push_term(c->Term);
          push_body(c->Body);
          break;
        }
        case ValueKind::kSetComprehension: {
          const auto* c = v.As<SetComprehension>();
          push_term(c->Term);
          push_body(c->Body);
          break;
        }
        case ValueKind::kObjectComprehension: {
          const auto* c = v.As<ObjectComprehension>();
          push_term(c->Key);
          push_term(c->Value);
          push_body(c->Body);
          break;
        }
        case ValueKind::kTemplateString:
          for (const TemplatePart& p : v.As<TemplateString>()->Parts) {
            if (const auto* pe = std::get_if<ExprPtr>(&p)) push_expr(*pe);
            if (const auto* pt = std::get_if<TermPtr>(&p)) push_term(*pt);
          }
          break;
        case ValueKind::kNot:
          push_body(v.As<Not>()->Body);
          break;
        default:
          break;
      }
    }
  }
  return false;
}

// The value an equality compares a reference with: a variable's binding, else the variable itself;
// any other operand as indexValue takes it (nullptr when refused).
ValuePtr OperandValue(const TermPtr& y, const Bindings& bindings) {
  // Returning an unbound variable is not a failure. The test built from it records that the
  // reference is defined and ties the name to it, which is what resolveVarToRef searches for
  // later.
  if (const Var* v = y->get()->As<Var>()) {
    const ValuePtr* b = BindingOf(bindings, v->name());
    return b != nullptr ? *b : y->value();
  }
  return indexValue(y->value());
}

bool skipIndexingOperator(const Expr& e) {
  const auto* call = e.CallTerms();
  if (call == nullptr || call->empty()) return false;
  const TermPtr& op = call->front();
  return op && IndexSkippedBuiltins()->Contains(*op);
}

// Selects expressions whose terms are themselves a not, and, or or every. A comprehension inside a
// plain call does not qualify, so bodySkipsIndexing does not walk that expression.
bool exprHasNestedBody(const Expr& e) {
  return std::holds_alternative<Rc<Not>>(e.Terms) || std::holds_alternative<std::shared_ptr<LogicalAnd>>(e.Terms) ||
         std::holds_alternative<std::shared_ptr<Every>>(e.Terms) ||
         std::holds_alternative<std::shared_ptr<LogicalOr>>(e.Terms);
}

}  // namespace

// The marker is a variable and not a constant, so a test that carries it counts as a definedness
// test: insert lets a concrete test take its place and does not mark the reference as alternated.
const ValuePtr& AnyMarker() {
  static const ValuePtr* const v = new ValuePtr(Immortal(Var::New("__any__")));
  return *v;
}

// An id is the position in refs, and stat and resolveVarToRef index by it, so entries must not be
// removed or reordered. Up to eight references are compared one by one. The ninth distinct one
// builds the map from the eight stored, then gets id 8.
refID refTable::intern(const Rc<Ref>& r) {
  if (!ids) {
    for (size_t i = 0; i < refs.size(); ++i) {
      if (RefEqual(*refs[i], *r)) return static_cast<refID>(i);
    }
    if (refs.size() < 8) {
      refs.push_back(r);
      return static_cast<refID>(refs.size() - 1);
    }
    ids = std::make_unique<util::HasherMap<Rc<Ref>, refID>>(
        [](const Rc<Ref>& a, const Rc<Ref>& b) { return RefEqual(*a, *b); });
    for (size_t i = 0; i < refs.size(); ++i) ids->Put(refs[i], static_cast<refID>(i));
  } else if (const refID* id = ids->Get(r)) {
    return *id;
  }
  const auto id = static_cast<refID>(refs.size());
  refs.push_back(r);
  ids->Put(r, id);
  return id;
}

// The table is held by shared_ptr, so copies of the result intern into the same table and their
// ids stay comparable. The predicate is kept as a plain pointer, not owned, and must outlive the
// result.
refindices newrefindices(const VirtualDocTest* is_virtual) {
  refindices r;
  r.isVirtual = is_virtual;
  r.table = std::make_shared<refTable>();
  return r;
}

// Looks at the body's own operators first, which is cheap, and walks nested bodies only if none of
// them matched and the expression can hold such bodies.
bool bodySkipsIndexing(const Body& body) {
  for (const ExprPtr& e : body) {
    if (e && skipIndexingOperator(*e)) return true;
  }
  for (const ExprPtr& e : body) {
    if (!e || !exprHasNestedBody(*e)) continue;
    const bool skip = AnyNestedBody(*e, [](const Body& nested) {
      for (const ExprPtr& x : nested) {
        if (x && skipIndexingOperator(*x)) return true;
      }
      return false;
    });
    if (skip) return true;
  }
  return false;
}

// Substitutes scalar bindings for variables after the head: with x bound to "admin",
// input.roles[x] becomes input.roles["admin"]. The head is left to resolveRefHead. If nothing is
// substituted, the same term comes back, and plugRefs relies on that to detect a change.
TermPtr plugRef(const TermPtr& term, const Bindings& bindings) {
  if (bindings.empty() || !term) return term;
  const Ref* ref = term->get()->As<Ref>();
  if (ref == nullptr) return term;
  std::vector<TermPtr> terms;  // filled on the first substitution
  for (size_t i = 1; i < ref->size(); ++i) {
    const Var* v = AsVar((*ref)[i]);
    if (v == nullptr) continue;
    const ValuePtr* b = BindingOf(bindings, v->name());
    // A composite binding is not plugged in; the variable stays, and the reference then counts as
    // not ground.
    if (b == nullptr || !IsScalarValue(**b)) continue;
    if (terms.empty()) terms = ref->terms().ToVector();
    terms[i] = NewTerm(*b);
  }
  if (terms.empty()) return term;
  return RefTerm(TermList(std::move(terms)));
}

// Works on a copy of the expression when something changes, so the rule's own body is left as
// written. Only operands that are themselves references are plugged, not references nested inside
// an array or another term.
ExprPtr plugRefs(const ExprPtr& expr, const Bindings& bindings) {
  if (bindings.empty() || !expr) return expr;
  if (const auto* call = expr->CallTerms()) {
    std::vector<TermPtr> terms;
    for (size_t i = 1; i < call->size(); ++i) {
      TermPtr p = plugRef((*call)[i], bindings);
      if (p == (*call)[i]) continue;
      if (terms.empty()) terms = *call;
      terms[i] = std::move(p);
    }
    if (terms.empty()) return expr;
    auto copy = std::make_shared<Expr>(*expr);
    copy->Terms = std::move(terms);
    return copy;
  }
  if (const TermPtr* t = expr->SingleTerm()) {
    TermPtr p = plugRef(*t, bindings);
    if (p == *t) return expr;
    auto copy = std::make_shared<Expr>(*expr);
    copy->Terms = std::move(p);
    return copy;
  }
  return expr;
}

// Decides which operands a test may carry. ["a", x] is accepted; [["a"]], objects, sets,
// references and calls give nullptr, and the caller then records no test for them.
ValuePtr indexValue(const ValuePtr& v) {
  if (!v) return nullptr;
  switch (v->kind()) {
    case ValueKind::kNull:
    case ValueKind::kBoolean:
    case ValueKind::kNumber:
    case ValueKind::kString:
    case ValueKind::kVar:
      return v;
    case ValueKind::kArray:
      // Only flat arrays of scalars and variables.
      for (const TermPtr& e : v->As<Array>()->Elems()) {
        if (!e || e->get() == nullptr) return nullptr;
        if (!IsScalarValue(*e->get()) && e->get()->kind() != ValueKind::kVar) return nullptr;
      }
      return v;
    default:
      return nullptr;
  }
}

// Grows the table on demand, so a returned reference may dangle after a later call with a larger
// id. Use it before asking for another one.
refStat& refindices::stat(refID id) {
  if (static_cast<size_t>(id) >= stats.size()) stats.resize(static_cast<size_t>(id) + 1);
  return stats[static_cast<size_t>(id)];
}

// Records what one body expression tells about a rule. Bindings collected from earlier expressions
// are applied to later ones, so expressions should come in body order with the same bindings. An
// operator not listed here leaves the rule untouched and therefore a candidate.
void refindices::Update(const Rule& rule, const ExprPtr& expr, Bindings& bindings) {
  // A negated test holds for exactly the inputs its plain form would exclude, and a with modifier
  // evaluates against replaced documents. Indexing either as written could drop a rule that
  // matches.
  if (!expr || !expr->With.empty() || expr->Negated) return;
  const ExprPtr plugged = plugRefs(expr, bindings);
  const Expr& e = *plugged;

  if (const auto* land = std::get_if<std::shared_ptr<LogicalAnd>>(&e.Terms)) {
    if (*land) updateLogicalAnd(rule, **land, bindings);
    return;
  }
  if (const auto* lor = std::get_if<std::shared_ptr<LogicalOr>>(&e.Terms)) {
    if (*lor) updateLogicalOr(rule, **lor, bindings);
    return;
  }
  if (const TermPtr* t = e.SingleTerm()) {
    if (!*t) return;
    // A membership replaces the definedness test when the last term of the reference is a key that
    // can be resolved. A bare reference to false also fails in the body, but only its definedness
    // is recorded, which merely keeps more candidates.
    if ((*t)->get()->kind() == ValueKind::kRef && !updateCollectionKey(rule, StaticRcCast<Ref>((*t)->value()))) {
      Bindings none;  // a bare reference only records that it is defined
      updateEq(rule, *t, AnyMarkerTerm(), none);
    }
    return;
  }
  const auto* call = e.CallTerms();
  if (call == nullptr || call->empty()) return;
  const TermPtr& op = call->front();
  const size_t operands = call->size() - 1;
  const PrecomputedBuiltinRefs& b = BuiltinRefs();
  if (IsOperator(op, b.Eq)) {
    if (operands < 2) return;
    // The wildcard form goes first because updateEq refuses a reference that is not ground. When
    // it succeeds the other operand is a scalar or a variable already bound to one, so skipping
    // updateEq loses no binding.
    if (!updateEqWildcardRef(rule, (*call)[1], (*call)[2], bindings)) updateEq(rule, (*call)[1], (*call)[2], bindings);
  } else if (IsOperator(op, b.Equal)) {
    if (operands != 2) return;
    if (!updateEqWildcardRef(rule, (*call)[1], (*call)[2], bindings)) updateEq(rule, (*call)[1], (*call)[2], bindings);
  } else if (IsOperator(op, b.GlobMatch)) {
    if (operands == 3) updateGlobMatch(rule, *call);
  } else if (IsOperator(op, b.InternalMember2)) {
    if (operands == 2) updateMember(rule, (*call)[1], (*call)[2], bindings);
  } else if (IsOperator(op, b.StartsWith)) {
    if (operands == 2) updateAffix(rule, *call, bindings, kPrefix);
  } else if (IsOperator(op, b.StringsAnyPrefixMatch)) {
    if (operands == 2) updateAnyAffixMatch(rule, *call, bindings, kPrefix);
  } else if (IsOperator(op, b.EndsWith)) {
    if (operands == 2) updateAffix(rule, *call, bindings, kSuffix);
  } else if (IsOperator(op, b.StringsAnySuffixMatch)) {
    if (operands == 2) updateAnyAffixMatch(rule, *call, bindings, kSuffix);
  }
}

// Adds a test to the rule's list while keeping the per-reference statistics: count rises once for
// the first test a rule has on a reference, and alternated is raised when two concrete tests meet
// on the same one.
void refindices::insert(const Rule& rule, refindexPtr t) {
  refindexList& list = byRule[&rule];
  bool tested = false;
  for (refindexPtr& e : list) {
    if (e->ref != t->ref) continue;
    if (e->Affix == t->Affix && e->Member == t->Member && ValueEqual(*e->Value, *t->Value)) return;
    // The count stays as it is, since the replaced test was already counted. If that test was the
    // one tying a variable to the reference, later expressions on the variable no longer resolve
    // and are left unindexed, which only widens the candidates.
    if (!t->isVar() && t->Affix == kNoAffix && e->isVar()) {
      // A concrete test supersedes a definedness test of the same reference, at its position.
      e = std::move(t);
      return;
    }
    if (!t->isVar() && !e->isVar()) {
      refStat& s = stat(t->ref);
      // Level 2 means that at least one of the two tests is a prefix or suffix test, level 1 that
      // neither is. The level is raised but not lowered here.
      const alternation a = (t->Affix != kNoAffix || e->Affix != kNoAffix) ? 2 : 1;
      if (s.alternated < a) s.alternated = a;
    }
    tested = true;
  }
  if (!tested) stat(t->ref).count++;
  list.push_back(std::move(t));
}

// Finds the reference a variable stands for: after x := input.role, the rule holds a test on
// input.role whose value is x, so x gives input.role. The rule's own tests come before those in
// outer, and the function parameters come last.
Rc<Ref> refindices::resolveVarToRef(const Rule& rule, std::string_view name) const {
  auto find_in = [&](const refindexList& tests) -> Rc<Ref> {
    for (const refindexPtr& t : tests) {
      const Var* v = t->Value->As<Var>();
      if (v != nullptr && v->name() == name) return table->refs[static_cast<size_t>(t->ref)];
    }
    return nullptr;
  };
  if (auto it = byRule.find(&rule); it != byRule.end()) {
    if (Rc<Ref> r = find_in(it->second)) return r;
  }
  if (Rc<Ref> r = find_in(outer)) return r;
  if (rule.Head) {
    const std::vector<TermPtr>& args = rule.Head->Args;
    for (size_t i = 0; i < args.size(); ++i) {
      if (args[i] && IsVarNamed(*args[i], name)) {
        // A parameter becomes the arguments root followed by its position, so y in f(x, y) gives
        // position 1.
        return NewRef({ArgsRootTerm(), IntNumberTerm(static_cast<int64_t>(i))});
      }
    }
  }
  return nullptr;
}

Rc<Ref> refindices::resolveRefHead(const Rule& rule, const Rc<Ref>& ref) const {
  if (ref->empty()) return ref;
  const Var* head = ref->terms().front()->get()->As<Var>();
  if (head == nullptr || head->name() == "data" || head->name() == "input") return ref;
  Rc<Ref> r = resolveVarToRef(rule, head->name());
  if (!r) return nullptr;
  if (ref->size() == 1) return r;
  return r->Concat(ref->span().subspan(1));
}

Rc<Ref> refindices::resolveAndValidateRef(const Rule& rule, const TermPtr& term) const {
  if (!term) return nullptr;
  Rc<Ref> r;
  if (const Var* v = term->get()->As<Var>()) {
    r = resolveVarToRef(rule, v->name());
  } else if (term->get()->kind() == ValueKind::kRef) {
    r = StaticRcCast<Ref>(term->value());
  }
  if (!r || !isValidIndexRef(*r)) return nullptr;
  return r;
}

// Accepts references a resolver can look up before the body runs: rooted at data or input, not
// nested, ground after the head and not virtual. References under the arguments root fail here, so
// a parameter is indexed as a whole but its fields are not.
bool refindices::isValidIndexRef(const Ref& ref) const {
  if (ref.empty()) return false;
  const TermPtr& head = ref.terms().front();
  if (!IsVarNamed(*head, "data") && !IsVarNamed(*head, "input")) return false;
  if (ref.IsNested()) return false;
  for (size_t i = 1; i < ref.size(); ++i) {
    if (!ref[i]->IsGround()) return false;
  }
  // With a null pointer or an empty function, no reference counts as virtual.
  return !(isVirtual != nullptr && *isVirtual && (*isVirtual)(ref));
}

// Equality is symmetric, so the swapped order is tried when the first records no test. The first
// attempt may still have stored a binding even though it returned false.
void refindices::updateEq(const Rule& rule, const TermPtr& a, const TermPtr& b, Bindings& bindings) {
  if (!eqOperandsToRefAndValue(rule, a, b, bindings)) eqOperandsToRefAndValue(rule, b, a, bindings);
}

bool refindices::eqOperandsToRefAndValue(const Rule& rule, const TermPtr& x, const TermPtr& y, Bindings& bindings) {
  if (!x || !y) return false;
  if (const Var* xv = x->get()->As<Var>()) {
    // Remembers the constant for later expressions, even if no test comes of this one. With r :=
    // "admin" first, a later input.role == r is tested against "admin".
    if (IsConstant(*y->get())) {
      bindings[std::string(xv->name())] = y->value();
    } else if (const Var* yv = y->get()->As<Var>()) {
      if (const ValuePtr* b = BindingOf(bindings, yv->name())) {
        // Copied first, because inserting into bindings can move the entry that b points at.
        ValuePtr copy = *b;
        bindings[std::string(xv->name())] = std::move(copy);
      }
    }
    // Covers the reverse order too. After input.role == r the rule holds a definedness test with r
    // as its value; a following r == "admin" resolves r to input.role, and insert puts the "admin"
    // test in that place.
    ValuePtr value = indexValue(y->value());
    if (!value) return false;
    Rc<Ref> r = resolveVarToRef(rule, xv->name());
    if (!r) return false;
    insert(rule, NewTest(std::move(value), table->intern(r)));
    return true;
  }
  if (x->get()->kind() == ValueKind::kRef) {
    Rc<Ref> r = resolveRefHead(rule, StaticRcCast<Ref>(x->value()));
    if (!r || !isValidIndexRef(*r)) return false;
    // Two references compared with each other record nothing, as indexValue refuses a reference in
    // either order.
    ValuePtr value = OperandValue(y, bindings);
    if (!value) return false;
    insert(rule, NewTest(std::move(value), table->intern(r)));
    return true;
  }
  return false;
}

bool refindices::updateEqWildcardRef(const Rule& rule, const TermPtr& a, const TermPtr& b, const Bindings& bindings) {
  return tryIndexWildcardRef(rule, a, b, bindings) || tryIndexWildcardRef(rule, b, a, bindings);
}

// Turns input.roles[_] == "admin" into a member test for "admin" on input.roles. Which element
// matched is forgotten, so a variable index shared with other expressions is not enforced here.
bool refindices::tryIndexWildcardRef(const Rule& rule, const TermPtr& x, const TermPtr& y, const Bindings& bindings) {
  if (!x || !y || x->get()->kind() != ValueKind::kRef) return false;
  Rc<Ref> r = resolveRefHead(rule, StaticRcCast<Ref>(x->value()));
  if (!r) return false;
  Rc<Ref> p = r->GroundPrefix();
  // Just one term may follow the ground prefix. input.roles[_] has three terms against a prefix of
  // two and passes; input.users[_].name has four against two and is refused.
  if (r->size() != p->size() + 1 || !isValidIndexRef(*p)) return false;
  ValuePtr value = OperandValue(y, bindings);
  if (!value || !IsScalarValue(*value)) return false;
  insert(rule, NewTest(std::move(value), table->intern(p), /*member=*/true));
  return true;
}

// A variable standing for a reference is matched against a collection known at build time;
// otherwise the element is the known side and the collection has to be the reference.
void refindices::updateMember(const Rule& rule, const TermPtr& elem, const TermPtr& coll, const Bindings& bindings) {
  if (!elem || !coll) return;
  if (const Var* v = elem->get()->As<Var>()) {
    if (Rc<Ref> r = resolveVarToRef(rule, v->name())) {
      updateMemberRefInValue(rule, r, coll, bindings);
      return;
    }
  }
  updateMemberValueInRef(rule, elem, coll, bindings);
}

void refindices::updateMemberValueInRef(const Rule& rule, const TermPtr& elem, const TermPtr& coll,
                                        const Bindings& bindings) {
  ValuePtr value = elem->value();
  if (const Var* v = elem->get()->As<Var>()) {
    if (const ValuePtr* b = BindingOf(bindings, v->name())) value = *b;
  }
  const bool is_var = value->kind() == ValueKind::kVar;
  // A composite element, or a reference written directly as the element, is not indexed.
  if (!is_var && !IsScalarValue(*value)) return;
  Rc<Ref> r = resolveAndValidateRef(rule, coll);
  if (!r) return;
  if (!is_var) {
    insert(rule, NewTest(std::move(value), table->intern(r), /*member=*/true));
  } else {
    // An element the body has not bound yet only requires the collection to be defined. The test
    // carries the any-marker, not the element variable: a variable value would make the element
    // resolve to the collection itself, and a later test of the element would then be recorded as a
    // test of the whole collection, excluding rules that can match.
    insert(rule, NewTest(AnyMarker(), table->intern(r)));
  }
}

void refindices::updateMemberRefInValue(const Rule& rule, const Rc<Ref>& r, const TermPtr& coll,
                                        const Bindings& bindings) {
  ValuePtr c;
  if (const Var* v = coll->get()->As<Var>()) {
    if (const ValuePtr* b = BindingOf(bindings, v->name())) {
      c = *b;
    } else if (resolveVarToRef(rule, v->name())) {
      return;  // a reference: its elements are not known at build time
    }
  } else {
    c = coll->value();
  }
  // Null here means a variable with neither a binding nor a reference, so nothing is known about
  // the collection.
  if (!c || c->kind() == ValueKind::kRef) return;
  std::vector<ValuePtr> values;
  switch (c->kind()) {
    case ValueKind::kArray:
      for (const TermPtr& e : c->As<Array>()->Elems()) values.push_back(e->value());
      break;
    case ValueKind::kSet:
      c->As<Set>()->Foreach([&](const TermPtr& e) { values.push_back(e->value()); });
      break;
    case ValueKind::kObject:
    case ValueKind::kLazyObject:
      // Membership in an object tests its values, so the keys are ignored.
      c->As<Object>()->Foreach([&](const TermPtr&, const TermPtr& v) { values.push_back(v->value()); });
      break;
    default:
      return;
  }
  // A variable element might equal whatever the input holds. For x in ["a", y], recording just "a"
  // would exclude rules that match through y, so the whole test is given up.
  for (const ValuePtr& v : values) {
    if (!v || v->kind() == ValueKind::kVar) return;
  }
  insertMembers(rule, r, values);
}

// Records the elements as alternative equality tests on one reference. For an empty collection no
// test is added and the rule stays a candidate.
void refindices::insertMembers(const Rule& rule, const Rc<Ref>& r, const std::vector<ValuePtr>& values) {
  const refID i = table->intern(r);
  const size_t n = values.size();
  if (n <= 1) {
    for (const ValuePtr& v : values) insert(rule, NewTest(v, i));
    return;
  }
  // The first value goes through insert so that it can replace the definedness test which tied the
  // variable to this reference. The remaining values are appended directly; through insert, each
  // would be compared with the whole list again.
  insert(rule, NewTest(values[0], i));
  refindexList& list = byRule[&rule];
  std::vector<ValuePtr> seen;
  int j = 0;
  for (const refindexPtr& t : list) {
    if (t->ref != i) continue;
    // Member and affix tests with an equal value are different tests, so they do not make a plain
    // value a duplicate. They do count in j as concrete tests on the reference.
    if (t->Affix == kNoAffix && !t->Member) seen.push_back(t->Value);
    if (!t->isVar()) ++j;
  }
  for (size_t k = 1; k < n; ++k) {
    bool dup = false;
    for (const ValuePtr& s : seen) {
      if (ValueEqual(*s, *values[k])) {
        dup = true;
        break;
      }
    }
    if (dup) continue;
    seen.push_back(values[k]);
    list.push_back(NewTest(values[k], i));
    ++j;
  }
  refStat& s = stat(i);
  // The first value was accounted for by insert. On a reference not tested before, ["a", "b", "c"]
  // ends with a count of 3: one from insert and two from here.
  s.count += static_cast<int32_t>(n - 1);
  // Raised only from 0, so a level of 2 that insert set because of a prefix or suffix test is
  // kept.
  if (j >= 2 && s.alternated == 0) s.alternated = 1;
}

// Splits data.roles[input.role] into the collection data.roles and the key input.role. False means
// nothing was recorded, and Update then falls back to a definedness test of the whole reference.
bool refindices::updateCollectionKey(const Rule& rule, const Rc<Ref>& ref) {
  if (ref->size() < 2) return false;
  if (!IsVarNamed(*ref->terms().front(), "data")) return false;
  // The last term is left out of this check, since it is the key and is judged by keyRefOf.
  for (size_t i = 1; i + 1 < ref->size(); ++i) {
    if (!(*ref)[i]->IsGround()) return false;
  }
  Rc<Ref> collection = NewRef(ref->terms().Slice(0, ref->size() - 1));
  const bool virt = isVirtual != nullptr && *isVirtual;
  if (virt && (*isVirtual)(*collection)) return false;
  Rc<Ref> key = keyRefOf(rule, ref->terms().back());
  if (!key) return false;
  if (virt && (*isVirtual)(*key)) return false;
  recordMembership(rule, key, collection);
  return true;
}

// Returns the reference whose value is the key, or nullptr. A constant key such as the last term
// of data.roles.admin gives nullptr, and so does a variable bound to a scalar, because plugRefs
// has already replaced it with the constant.
Rc<Ref> refindices::keyRefOf(const Rule& rule, const TermPtr& k) const {
  if (!k) return nullptr;
  if (const Var* v = k->get()->As<Var>()) return resolveVarToRef(rule, v->name());
  if (const Ref* r = k->get()->As<Ref>()) {
    // Only a key under input or data can be resolved before the body runs; the resolver knows no
    // local variable, and a key it cannot resolve would count as undefined and drop the rule.
    if (r->empty() || !(IsVarNamed(*(*r)[0], "input") || IsVarNamed(*(*r)[0], "data"))) return nullptr;
    for (size_t i = 1; i < r->size(); ++i) {
      if (!(*r)[i]->IsGround()) return nullptr;
    }
    if (isVirtual != nullptr && *isVirtual && (*isVirtual)(*r)) return nullptr;
    return StaticRcCast<Ref>(k->value());
  }
  return nullptr;
}

// Stores a key and collection pair once per rule; a repeated pair changes neither the list nor the
// count.
void refindices::recordMembership(const Rule& rule, const Rc<Ref>& key, const Rc<Ref>& collection) {
  std::vector<membership>& list = membershipsByRule[&rule];
  for (const membership& m : list) {
    if (RefEqual(*m.key, *key) && RefEqual(*m.collection, *collection)) return;
  }
  list.push_back(membership{key, collection});
  // The key is counted as a tested reference although no test is added to byRule for it.
  stat(table->intern(key)).count++;
}

// Adds one test below node and returns the node the trie gives back for it. The affix is examined
// before Member, and Mapper is passed on for plain tests only.
trieNode* insertInto(const refindex& t, trieNode& node, const Rc<Ref>& ref) {
  if (t.Affix == kPrefix) return node.InsertPrefix(ref, t.Value);
  if (t.Affix == kSuffix) return node.InsertSuffix(ref, t.Value);
  if (t.Member) return node.InsertMember(ref, t.Value);
  return node.Insert(ref, t.Value, t.Mapper);
}

}  // namespace pexo::ast::detail
