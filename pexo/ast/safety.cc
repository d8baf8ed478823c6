// The safety analysis: output variables, the safe order of bodies and closures, the implicit-operand
// rule, the unsafe-variable reports and the two safety stages of the module pipeline.
#include <algorithm>

#include "pexo/ast/compile_internal.h"
#include "pexo/ast/safety_internal.h"

namespace pexo::ast::detail {

// unsafeVars.

void unsafeVars::Add(Expr* e, std::string_view v) {
  // index_ maps an expression to its position in entries_, and entries_ keeps the order in which
  // expressions were first recorded. Both must change together.
  auto it = index_.find(e);
  if (it == index_.end()) {
    index_[e] = entries_.size();
    entries_.emplace_back(e, NameSet{});
    entries_.back().second.Add(v);
    return;
  }
  entries_[it->second].second.Add(v);
}

// Replaces the whole set of an expression already recorded, where Add would extend it; the
// expression keeps its position.
void unsafeVars::Set(Expr* e, NameSet vs) {
  auto it = index_.find(e);
  if (it == index_.end()) {
    index_[e] = entries_.size();
    entries_.emplace_back(e, std::move(vs));
    return;
  }
  entries_[it->second].second = std::move(vs);
}

void unsafeVars::Update(const unsafeVars& other) {
  for (const auto& [e, vs] : other.entries()) {
    NameSet* mine = Find(e);
    if (mine == nullptr) {
      Set(e, vs);
    } else {
      mine->Update(vs);
    }
  }
}

void unsafeVars::Erase(Expr* e) {
  auto it = index_.find(e);
  if (it == index_.end()) return;
  // The slot is blanked rather than removed, because removal would shift the later entries and
  // make their positions in index_ wrong.
  entries_[it->second] = {nullptr, NameSet{}};
  index_.erase(it);
  ++dead_;
  // Compacting only when more than half the slots are dead keeps the cost per erase constant on
  // average. With 65 dead slots, a list of 129 is compacted (130 > 129), one of 130 is not yet.
  if (dead_ > 64 && dead_ * 2 > entries_.size()) compact();
}

void unsafeVars::compact() const {
  if (dead_ == 0) return;
  size_t out = 0;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].first == nullptr) continue;
    if (out != i) entries_[out] = std::move(entries_[i]);
    // Live entries slide down in their old order, and each one's position is written back to
    // index_. With slots [a, dead, b], b moves from 2 to 1.
    index_[entries_[out].first] = out;
    ++out;
  }
  entries_.resize(out);
  dead_ = 0;
}

// The pointer leads into entries_, so it holds only until an expression is added or the list is
// compacted, which Erase may do.
NameSet* unsafeVars::Find(Expr* e) {
  auto it = index_.find(e);
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

namespace {

int LocCompare(const Location* a, const Location* b) {
  // Also covers two null locations, which then never reach Compare.
  if (a == b) return 0;
  return Compare(a, b);
}

}  // namespace

// Gives each variable once, at the earliest location of an expression where it is unsafe: x unsafe
// in rows 3 and 7 is listed for row 3. Expressions without a location contribute nothing. The map
// has no defined order, so the final sort by location and then name is what makes the reports
// repeatable.
std::vector<unsafeVars::VarLoc> unsafeVars::Vars() const {
  std::unordered_map<std::string, LocationPtr> best;
  for (const auto& entry : entries()) {
    const auto& e = entry.first;
    const auto& vs = entry.second;
    if (!e->Location) continue;
    vs.ForEach([&](const std::string& v, const LocationPtr&) {
      auto it = best.find(v);
      if (it == best.end() || LocCompare(e->Location.get(), it->second.get()) < 0) best[v] = e->Location;
    });
  }
  std::vector<VarLoc> out;
  out.reserve(best.size());
  for (auto& [v, l] : best) out.push_back({v, l});
  std::sort(out.begin(), out.end(), [](const VarLoc& a, const VarLoc& b) {
    int c = LocCompare(a.loc.get(), b.loc.get());
    return c != 0 ? c < 0 : a.var < b.var;
  });
  return out;
}

// The sets are pointed to, not copied, so the result must be used before this object changes. The
// stable sort leaves expressions of equal location in the order they were recorded.
std::vector<std::pair<Expr*, const NameSet*>> unsafeVars::SortedByLocation() const {
  std::vector<std::pair<Expr*, const NameSet*>> out;
  for (const auto& [e, vs] : entries()) out.emplace_back(e, &vs);
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return LocCompare(a.first->Location.get(), b.first->Location.get()) < 0;
  });
  return out;
}

// Output variables.

namespace {

bool IsClosureValue(const Value* v) {
  if (v == nullptr) return false;
  switch (v->kind()) {
    case ValueKind::kArrayComprehension:
    case ValueKind::kSetComprehension:
    case ValueKind::kObjectComprehension:
    case ValueKind::kTemplateString:
      return true;
    default:
      return false;
  }
}

// The variables references with a safe head bind.
NameSet outputVarsForTerms(Node n, const NameSet& safe) {
  NameSet out;
  WalkTerms(n, [&](Term& t) {
    const Value* v = t.get();
    // Returning true keeps the walk out of the closure: what its references bind stays inside it.
    if (IsClosureValue(v)) return true;
    const auto* r = v != nullptr ? v->As<Ref>() : nullptr;
    if (r == nullptr) return false;
    // A reference whose head is not yet safe binds nothing, and its operands are skipped with it.
    // With only data safe, data.a[i] yields i, while x[i] yields nothing until x is safe.
    if (!isRefSafe(*r, safe)) return true;
    bool ground = true;
    for (size_t i = 1; i < r->size(); ++i) {
      if (!(*r)[i]->IsGround()) {
        ground = false;
        break;
      }
    }
    if (ground) return false;
    VarParams p;
    // The head is what the reference reads from, so it must not be counted among the variables
    // bound.
    p.SkipRefHead = true;
    VarCollector vc(&out, p);
    vc.WalkRef(*const_cast<Ref*>(r));
    return false;
  });
  return out;
}

// n is the number of declared inputs. As terms[0] is the operator, outputs start at k = n + 1:
// with n = 2 and the terms op, a, b, c, k is 3 and c is the output. A call with no term past the
// inputs binds only through the references in its operands.
NameSet outputVarsForExprCall(Expr& e, int n, const NameSet& safe) {
  NameSet out = outputVarsForTerms(Node::Of(&e), safe);
  auto& terms = *CallTerms(e);
  const size_t k = static_cast<size_t>(n) + 1;
  if (terms.size() <= k) return out;
  NameSet inputs;
  for (size_t i = 0; i < k; ++i) CollectVars(Node::Of(terms[i].get()), OutputParams(), inputs);
  bool missing = false;
  inputs.ForEach([&](const std::string& v, const LocationPtr&) {
    if (!out.Contains(v) && !safe.Contains(v)) missing = true;
  });
  // One input that is neither safe nor bound by the call's own references withholds everything,
  // including what those references would bind; the call has to wait for it.
  if (missing) return NameSet{};
  for (size_t i = k; i < terms.size(); ++i) CollectVars(Node::Of(terms[i].get()), OutputParams(), out);
  return out;
}

}  // namespace

NameSet outputVarsForExprEq(Expr& e, const NameSet& safe, const AssignmentSet* assignments) {
  auto* terms = CallTerms(e);
  if (terms == nullptr || terms->size() != 3) return safe;
  NameSet out = outputVarsForTerms(Node::Of(&e), safe);
  // The unifier asks only about the variables of the two operands, so it is handed the safe ones among
  // them rather than a copy of every safe variable of the body: a body's check stays linear in its
  // length instead of copying the growing safe set once per expression.
  NameSet operands;
  CollectVars(Node::Of((*terms)[1].get()), VarParams{}, operands);
  CollectVars(Node::Of((*terms)[2].get()), VarParams{}, operands);
  NameSet known;
  operands.ForEach([&](const std::string& v, const LocationPtr&) {
    if (out.Contains(v) || safe.Contains(v)) known.Add(v);
  });
  // An assignment passes values from right to left only. Its left-hand variables are taken out of
  // the known set, so that in x := y a known x does not serve to bind y.
  if (assignments != nullptr && assignments->Contains(&e)) {
    WalkVars(Node::Of((*terms)[1].get()), [&](Var& v) {
      out.Remove(v.name());
      known.Remove(v.name());
    });
  }
  out.Update(Unify(known, (*terms)[1], (*terms)[2]));
  // Callers get only newly bound variables; whatever was safe before is left out.
  return out.Diff(safe);
}

// Tells which variables the expression would add to `safe` if it were evaluated now. An empty
// answer may mean that it never binds anything or that it lacks an input so far, so callers ask
// again as `safe` grows.
NameSet outputVarsForExpr(Expr& e, const ArityFn& arity, const NameSet& safe, const AssignmentSet* assignments) {
  if (e.Negated || std::holds_alternative<Rc<Not>>(e.Terms)) return {};
  if (!e.With.empty()) {
    for (const auto& w : e.With) {
      NameSet vars;
      CollectVars(Node::Of(w.get()), SafetyParams(), vars);
      bool ok = true;
      vars.ForEach([&](const std::string& v, const LocationPtr&) { ok = ok && safe.Contains(v); });
      // Each variable of a with modifier must be safe before the expression can bind anything,
      // since the modifier is applied before evaluation.
      if (!ok) return {};
    }
  }
  if (std::holds_alternative<std::shared_ptr<LogicalAnd>>(e.Terms) ||
      std::holds_alternative<std::shared_ptr<LogicalOr>>(e.Terms)) {
    // Bindings made inside the operands stay there and are not outputs for the enclosing body.
    return {};
  }
  if (const TermPtr* t = e.SingleTerm()) {
    if (*t && (*t)->get() && (*t)->get()->kind() == ValueKind::kTemplateString) return {};
    return outputVarsForTerms(Node::Of(&e), safe);
  }
  if (auto* ev = std::get_if<std::shared_ptr<Every>>(&e.Terms)) {
    // Only references in the domain can bind for the enclosing body; the key, the value and the
    // body of the every are local to it.
    return outputVarsForTerms(Node::Of((*ev)->Domain.get()), safe);
  }
  if (CallTerms(e) != nullptr) {
    // Equality is tested before the general call path because either side of it may be bound,
    // which a split into inputs and outputs cannot express.
    if (IsEqCall(e)) return outputVarsForExprEq(e, safe, assignments);
    const Ref* op = OperatorRef(e);
    if (op == nullptr) return {};
    int n = arity(*op);
    // A negative arity means the operator is not known, so none of its operands can be told to be
    // an output.
    if (n < 0) return {};
    return outputVarsForExprCall(e, n, safe);
  }
  return {};
}

NameSet outputVarsForBody(const Body& body, const ArityFn& arity, const NameSet& safe,
                          const AssignmentSet* assignments) {
  NameSet c = safe;
  // One pass in the given order, each expression seeing what the earlier ones bound. For y = x; x
  // = 1 with nothing safe, only x is returned, because y = x was tried before x was known.
  for (const auto& e : body) c.Update(outputVarsForExpr(*e, arity, c, assignments));
  return c.Diff(safe);
}

// The implicit-operand rule.

namespace {

// Returns the variables of an implicit operand that belong to the enclosing body. In x = y + 1; x
// > 2 the operand binds x and uses it twice, so only y is returned.
NameSet unsafeImplicitBodyVars(Body& body, const ArityFn& arity) {
  if (body.empty()) return {};
  std::unordered_map<std::string, int> occurrences;
  NameSet all;
  for (auto& e : body) {
    NameSet vs;
    CollectVars(Node::Of(e.get()), SafetyParams(), vs);
    vs.ForEach([&](const std::string& v, const LocationPtr&) {
      // vs is a set, so this counts the expressions that mention v, not the mentions themselves.
      occurrences[v]++;
      all.Add(v);
    });
  }
  // In a body of one expression nothing else could use a local binding, so all its variables are
  // passed outward, even the x of x = 1.
  if (body.size() == 1) return all;
  // Starts by assuming every variable is known, then withdraws those standing alone as an operand
  // of an equality. These must earn their place through the loop below, while the rest count as
  // supplied from outside.
  NameSet p{"data", "input"};
  p.Update(all);
  for (auto& e : body) {
    if (!IsEqCall(*e)) continue;
    const auto& terms = *e->CallTerms();
    for (size_t i = 1; i < terms.size() && i < 3; ++i) {
      std::string_view n;
      if (TermVarName(terms[i].get(), &n)) p.Remove(n);
    }
  }
  NameSet bound;
  // Repeats until a pass binds nothing new, because one equality may make another solvable
  // whatever their order. It ends because bound only grows and the body's variables are finite.
  for (bool added = true; added;) {
    added = false;
    for (auto& e : body) {
      if (!IsEqCall(*e)) continue;
      NameSet out = outputVarsForExprEq(*e, p);
      out.ForEach([&](const std::string& v, const LocationPtr&) {
        if (bound.Add(v)) {
          p.Add(v);
          added = true;
        }
      });
    }
  }
  for (auto& e : body) {
    if (IsEqCall(*e)) continue;
    const Ref* op = OperatorRef(*e);
    if (op == nullptr) continue;
    int n = arity(*op);
    if (n < 0) continue;
    auto& terms = *CallTerms(*e);
    if (terms.size() <= static_cast<size_t>(n) + 1) continue;
    for (size_t i = static_cast<size_t>(n) + 1; i < terms.size(); ++i) {
      CollectVars(Node::Of(terms[i].get()), OutputParams(), bound);
    }
  }
  NameSet out;
  all.ForEach([&](const std::string& v, const LocationPtr&) {
    // A variable bound here but mentioned in just one expression is also passed outward, as no
    // other expression of the operand uses it.
    if (!bound.Contains(v) || occurrences[v] == 1) out.Add(v);
  });
  return out;
}

// The custom visit of the safety parameters: the variables of implicit not, and and or operands belong
// to the enclosing body unless the operand binds them itself.
std::function<bool(Node)> promoteUnsafeOperandBodyVars(const ArityFn& arity, NameSet* out) {
  // Returning true stops the collector at the operator, so its operands contribute only what is
  // written to `out` here; explicit operands contribute nothing. arity is captured by reference
  // and must outlive the returned function.
  return [&arity, out](Node n) {
    if (LogicalAnd* a = n.land()) {
      if (!a->ExplicitLhs) out->Update(unsafeImplicitBodyVars(a->Lhs, arity));
      if (!a->ExplicitRhs) out->Update(unsafeImplicitBodyVars(a->Rhs, arity));
      return true;
    }
    if (LogicalOr* o = n.lor()) {
      if (!o->ExplicitLhs) out->Update(unsafeImplicitBodyVars(o->Lhs, arity));
      if (!o->ExplicitRhs) out->Update(unsafeImplicitBodyVars(o->Rhs, arity));
      return true;
    }
    if (Value* v = n.value()) {
      if (auto* no = v->As<Not>()) {
        if (!no->ExplicitBody) out->Update(unsafeImplicitBodyVars(no->Body, arity));
        return true;
      }
    }
    return false;
  };
}

}  // namespace

NameSet SafetyVars(Node n, const ArityFn& arity) {
  NameSet out;
  // The custom visit and the collector fill the same set, and the collector holds a pointer to
  // `custom`, which therefore has to stay alive through the walk.
  std::function<bool(Node)> custom = promoteUnsafeOperandBodyVars(arity, &out);
  VarCollector vc(&out, SafetyParams(), &custom);
  vc.Walk(n);
  return out;
}

// Reordering.

namespace {

// The variables inside the closures of an expression.
NameSet closureVars(Expr& e) {
  // The result may include names local to a closure; reorderBodyForSafety filters them against the
  // variables of the enclosing body. Of an every only the body is collected, since its domain is
  // evaluated outside the closure.
  NameSet out;
  WalkClosures(Node::Of(&e), [&](Node n) {
    if (Every* ev = n.every()) {
      for (auto& x : ev->Body) CollectVars(Node::Of(x.get()), VarParams{}, out);
    } else if (LogicalAnd* a = n.land()) {
      CollectVars(Node::Of(&a->Lhs), VarParams{}, out);
      CollectVars(Node::Of(&a->Rhs), VarParams{}, out);
    } else if (LogicalOr* o = n.lor()) {
      CollectVars(Node::Of(&o->Lhs), VarParams{}, out);
      CollectVars(Node::Of(&o->Rhs), VarParams{}, out);
    } else {
      CollectVars(n, VarParams{}, out);
    }
    // The collection above already covers closures nested in this one, so the walk need not enter
    // it.
    return true;
  });
  return out;
}

// Second phase of reorderBodyForSafety: walks an expression already placed and orders the bodies
// of its closures. Each body goes back through reorderBodyForSafety, which makes a transformer of
// its own for the level below, so the two recurse into each other until no closure is left.
// Findings from all levels gather in unsafe_, which the caller owns.
class bodySafetyTransformer {
 public:
  bodySafetyTransformer(const ArityFn& arity, NameSet globals, unsafeVars* unsafe, const AssignmentSet* assignments,
                        const ostrel::Context* ctx)
      : arity_(arity), globals_(std::move(globals)), unsafe_(unsafe), assignments_(assignments), ctx_(ctx) {}

  void AddGlobals(const NameSet& vs) { globals_.Update(vs); }
  void SetCurrent(Expr* e) { current_ = e; }
  void Walk(Node n) {
    detail::Walk(n, [this](Node x) { return Visit(x); });
  }

 private:
  bool Visit(Node n) {
    if (Expr* e = n.expr()) {
      if (auto* no = std::get_if<Rc<Not>>(&e->Terms)) {
        reorderComprehensionSafety(NameSet{}, (*no)->Body);
        // True ends the descent in each handled case, as the nested call has already dealt with
        // the closures in that body.
        return true;
      }
      return false;
    }
    if (LogicalAnd* a = n.land()) {
      reorderComprehensionSafety(NameSet{}, a->Lhs);
      reorderComprehensionSafety(NameSet{}, a->Rhs);
      return true;
    }
    if (LogicalOr* o = n.lor()) {
      reorderComprehensionSafety(NameSet{}, o->Lhs);
      reorderComprehensionSafety(NameSet{}, o->Rhs);
      return true;
    }
    if (Every* ev = n.every()) {
      NameSet kv;
      if (ev->Key) CollectVars(Node::Of(ev->Key.get()), VarParams{}, kv);
      if (ev->Value) CollectVars(Node::Of(ev->Value.get()), VarParams{}, kv);
      // The key and value must be global before the body is ordered; otherwise their uses in the
      // body would be reported as unsafe.
      globals_.Update(kv);
      reorderComprehensionSafety(NameSet{}, ev->Body);
      return true;
    }
    Term* t = n.term();
    if (t == nullptr || t->get() == nullptr) return false;
    Value* v = t->get();
    switch (v->kind()) {
      case ValueKind::kArrayComprehension: {
        auto* c = v->As<ArrayComprehension>();
        reorderComprehensionSafety(VarsOf(Node::Of(c->Term.get())), c->Body);
        return true;
      }
      case ValueKind::kSetComprehension: {
        auto* c = v->As<SetComprehension>();
        reorderComprehensionSafety(VarsOf(Node::Of(c->Term.get())), c->Body);
        return true;
      }
      case ValueKind::kObjectComprehension: {
        auto* c = v->As<ObjectComprehension>();
        // Both the key and the value are evaluated after the body, so the variables of either must
        // be provided by the body or by the globals.
        NameSet h = VarsOf(Node::Of(c->Key.get()));
        h.Update(VarsOf(Node::Of(c->Value.get())));
        reorderComprehensionSafety(h, c->Body);
        return true;
      }
      case ValueKind::kSet: {
        if (v->IsGround()) return false;
        std::vector<TermPtr> elems;
        // Members are filed by their content, and reordering a closure inside one changes that
        // content. The walk therefore works on copies and a new set is built from them, instead of
        // altering members in place.
        for (const auto& m : v->As<Set>()->CurrentOrder()) {
          TermPtr c = m.term->Copy();
          Walk(Node::Of(c.get()));
          elems.push_back(std::move(c));
        }
        t->SetValue(NewSet(TermSpan(elems)));
        return true;
      }
      case ValueKind::kObject:
      case ValueKind::kLazyObject: {
        if (v->IsGround()) return false;
        std::vector<TermPair> pairs;
        // Keys and values are copied and the object rebuilt for the same reason as with sets.
        v->As<Object>()->Foreach([&](const TermPtr& k, const TermPtr& val) {
          TermPtr ck = k->Copy();
          TermPtr cv = val->Copy();
          Walk(Node::Of(ck.get()));
          Walk(Node::Of(cv.get()));
          pairs.emplace_back(std::move(ck), std::move(cv));
        });
        t->SetValue(NewObject(std::span<const TermPair>(pairs)));
        return true;
      }
      default:
        return false;
    }
  }

  void reorderComprehensionSafety(const NameSet& head, Body& body) {
    NameSet known = SafetyVars(Node::Of(&body), arity_);
    known.Update(globals_);
    // A head variable that occurs neither in the body nor among the globals can never be bound. In
    // [x | y = 1] this is x, and it is charged to the expression that contains the comprehension,
    // because the head is no expression of the body.
    head.ForEach([&](const std::string& v, const LocationPtr&) {
      if (!known.Contains(v) && current_ != nullptr) unsafe_->Add(current_, v);
    });
    auto [reordered, unsafe] = reorderBodyForSafety(arity_, globals_, body, assignments_, ctx_);
    if (unsafe.empty()) {
      body = std::move(reordered);
      return;
    }
    // The attempt has already overwritten Index on the expressions it placed, while the body keeps
    // its old order, so the numbering has to be restored.
    renumber(body);
    unsafe_->Update(unsafe);
  }

  const ArityFn& arity_;
  NameSet globals_;
  unsafeVars* unsafe_;
  const AssignmentSet* assignments_;
  const ostrel::Context* ctx_;
  // The enclosing expression, to which unsafe head variables are charged; SetCurrent must be
  // called before each Walk.
  Expr* current_ = nullptr;
};

}  // namespace

// Orders a body so that each expression comes after those that bind what it needs. Passes over the
// body place whatever is ready and let its outputs make others ready. For y > x; x = 1; y = 2 the
// first pass places x = 1 and y = 2, the second places y > x at index 2, and the third places
// nothing and ends the loop. Expressions never placed remain in the returned unsafeVars with what
// they lack.
std::pair<Body, unsafeVars> reorderBodyForSafety(const ArityFn& arity, const NameSet& globals, Body& body,
                                                 const AssignmentSet* assignments, const ostrel::Context* ctx) {
  NameSet all = SafetyVars(Node::Of(&body), arity);
  NameSet safe;
  all.ForEach([&](const std::string& v, const LocationPtr&) {
    // Only globals that the body mentions are taken, which keeps the set small for the many
    // lookups and copies below.
    if (globals.Contains(v)) safe.Add(v);
  });
  unsafeVars unsafe;
  for (auto& e : body) {
    NameSet vs = SafetyVars(Node::Of(e.get()), arity);
    for (const auto& v : vs.Sorted()) {
      if (!safe.Contains(v)) unsafe.Add(e.get(), v);
    }
  }
  Body reordered;
  reordered.reserve(body.size());
  // Placed expressions by identity: two equal expressions of one body are both placed.
  std::unordered_set<const Expr*> placed;
  size_t steps = 0;
  // Polls the context at every 64th step to keep the check cheap; a null ctx turns it off. A
  // cancelled run returns just what was placed so far.
  auto ended = [&] { return ctx != nullptr && (++steps & 63) == 0 && ctx->Done(); };
  for (;;) {
    const size_t before = reordered.size();
    for (auto& e : body) {
      if (ended()) return {std::move(reordered), std::move(unsafe)};
      if (placed.count(e.get()) != 0) continue;
      NameSet out = outputVarsForExpr(*e, arity, safe, assignments);
      NameSet cv = closureVars(*e);
      NameSet kept;
      cv.ForEach([&](const std::string& v, const LocationPtr&) {
        // Names local to a closure are not in `all` and drop out here; what remains are variables
        // the closure shares with this body.
        if (all.Contains(v) && !globals.Contains(v)) kept.Add(v);
      });
      if (!kept.empty()) {
        // What the placed expressions bind beyond `safe` matters only for closure variables outside
        // it; when there are none, the walk over every placed expression (quadratic over a body of
        // many closures) is skipped.
        bool outside = false;
        kept.ForEach([&](const std::string& v, const LocationPtr&) { outside = outside || !safe.Contains(v); });
        NameSet bound = outside ? outputVarsForBody(reordered, arity, safe, assignments) : NameSet{};
        bound.ForEach([&](const std::string& v, const LocationPtr&) { kept.Remove(v); });
        if (!kept.empty()) {
          // The closure needs exactly what the expression itself would bind, so it cannot supply
          // them and waits. Once another expression binds them they are safe and no longer in
          // `out`, the sets differ, and a later pass goes on.
          if (kept.Equal(out)) continue;
          unsafe.Set(e.get(), kept);
        }
      }
      if (NameSet* entry = unsafe.Find(e.get())) {
        // Removal is put off until the iteration over the set has finished.
        std::vector<std::string> drop;
        entry->ForEach([&](const std::string& v, const LocationPtr&) {
          if (out.Contains(v) || safe.Contains(v)) drop.push_back(v);
        });
        for (const auto& v : drop) entry->Remove(v);
        // Something is still missing; the entry stays for the next pass, or for the report if no
        // pass resolves it.
        if (!entry->empty()) continue;
        unsafe.Erase(e.get());
      }
      e->Index = static_cast<int32_t>(reordered.size());
      reordered.push_back(e);
      placed.insert(e.get());
      // Takes effect at once, so expressions later in the same pass can already use these
      // variables.
      safe.Update(out);
    }
    // A pass without progress means that no further one can help, because `safe` has not changed.
    // Each pass before it placed at least one expression, so the loop ends.
    if (reordered.size() == before) break;
  }
  bodySafetyTransformer xform(arity, globals, &unsafe, assignments, ctx);
  for (size_t i = 0; i < reordered.size(); ++i) {
    // The closures of expression i may use the globals and the variables of expressions 0 to i -
    // 1. This is why closures are treated only after the order is final.
    if (i > 0) xform.AddGlobals(SafetyVars(Node::Of(reordered[i - 1].get()), arity));
    xform.SetCurrent(reordered[i].get());
    xform.Walk(Node::Of(reordered[i].get()));
  }
  return {std::move(reordered), std::move(unsafe)};
}

// Reports.

namespace {

// Collects the targets of unsafe assignments under both their internal and their rewritten names,
// so that safetyErrorSlice can match either form.
NameSet assignmentLHSVars(const unsafeVars& unsafe, const std::unordered_map<std::string, std::string>& rewritten,
                          const AssignmentSet* assignments) {
  NameSet out;
  if (assignments == nullptr) return out;
  for (const auto& [e, vs] : unsafe.entries()) {
    if (!assignments->Contains(e)) continue;
    auto* terms = CallTerms(*e);
    if (terms == nullptr || terms->size() != 3) continue;
    WalkVars(Node::Of((*terms)[1].get()), [&](Var& v) {
      out.Add(v.name());
      auto it = rewritten.find(std::string(v.name()));
      if (it != rewritten.end()) out.Add(it->second);
    });
  }
  return out;
}

bool IsGeneratedName(std::string_view n) { return n.size() >= 7 && n.substr(0, 7) == "__local"; }

}  // namespace

Errors safetyErrorSlice(const unsafeVars& unsafe, const std::unordered_map<std::string, std::string>& rewritten,
                        std::string_view scope, const AssignmentSet* assignments) {
  Errors errs;
  if (unsafe.empty()) return errs;
  NameSet lhs = assignmentLHSVars(unsafe, rewritten, assignments);
  std::vector<unsafeVars::VarLoc> vars = unsafe.Vars();
  // Variables print as their names, wildcards as "_".
  auto display = [&](const std::string& v) {
    std::string d = UserName(v, rewritten);
    return !d.empty() && d[0] == '$' ? std::string("_") : d;
  };
  bool other_cause = false;
  for (const auto& vl : vars) {
    std::string d = display(vl.var);
    // An unsafe assignment target is often just a consequence: in x := y + 1 with y unbound, x is
    // unsafe because y is. If any variable outside the targets is unsafe, the targets are left out
    // below and only y is reported; if there is none, the targets themselves are.
    if (!IsGeneratedName(d) && !lhs.Contains(d) && !lhs.Contains(vl.var)) other_cause = true;
  }
  for (const auto& vl : vars) {
    std::string d = display(vl.var);
    if (IsGeneratedName(d)) continue;
    if (other_cause && (lhs.Contains(d) || lhs.Contains(vl.var))) continue;
    std::string msg;
    if (IsFutureKeyword(d)) {
      msg = ostrel::Format("var %v is unsafe%v (hint: `import future.keywords.%v` to import a future keyword)", d,
                           std::string(scope), d);
    } else {
      msg = ostrel::Format("var %v is unsafe%v", d, std::string(scope));
    }
    errs.push_back(NewPlainError(kUnsafeVarErr, vl.loc, std::move(msg)));
  }
  if (!errs.empty()) return errs;
  // Reached when no user-visible name could be reported. The expressions are then reported
  // themselves, in order of location, and one that adds no new generated name is skipped:
  // __local0__ unsafe in two expressions gives one error, at the earlier.
  NameSet seen;
  for (const auto& [e, vs] : unsafe.SortedByLocation()) {
    bool grew = false;
    for (const auto& v : vs->Sorted()) {
      if (IsGeneratedName(v) && seen.Add(v)) grew = true;
    }
    if (grew) {
      errs.push_back(
          NewPlainError(kUnsafeVarErr, e->Location, ostrel::Format("expression is unsafe%v", std::string(scope))));
    }
  }
  return errs;
}

// Returns a suffix naming the rule only when its row holds rules with different ground prefixes,
// where the location alone would be ambiguous. With p and q on one row both get a suffix; two
// rules for p on one row get none.
std::string ruleScopes::scope(const Rule& r) {
  if (module_ == nullptr || !r.Location) return "";
  if (!rowsComputed_) {
    // The rows are computed on the first call and kept, so modules without errors never pay for
    // the walk; heads and locations must not change afterwards.
    rowsComputed_ = true;
    std::unordered_map<int, Rc<Ref>> first;
    WalkRules(*module_, [&](Rule& x) {
      if (!x.Location) return false;
      std::vector<TermPtr> hr = HeadRef(*x.Head);
      Rc<Ref> prefix = NewRef(TermList(GroundPrefix(TermSpan(hr))));
      auto it = first.find(x.Location->Row);
      if (it == first.end()) {
        // Comparing with the first rule of a row is enough: if any two prefixes differ, at least
        // one of them differs from the first.
        first.emplace(x.Location->Row, prefix);
      } else if (!RefEqual(*it->second, *prefix)) {
        sharedRows_[x.Location->Row] = true;
      }
      return false;
    });
  }
  if (sharedRows_.count(r.Location->Row) == 0) return "";
  std::vector<TermPtr> hr = HeadRef(*r.Head);
  return " in rule " + NewRef(TermList(GroundPrefix(TermSpan(hr))))->String();
}

// A cheap filter that may say yes for a head without variables, such as one with a constant array
// as value, but says no only if every part is a scalar. The first reference term is the rule's own
// name and is not looked at.
bool headMayHaveVars(const Head* h) {
  if (h == nullptr) return false;
  auto nonscalar = [](const TermPtr& t) { return !t || !IsScalarValue(t->get()); };
  for (const auto& a : h->Args) {
    if (nonscalar(a)) return true;
  }
  if (h->Key && nonscalar(h->Key)) return true;
  if (h->Value && nonscalar(h->Value)) return true;
  for (size_t i = 1; i < h->Reference.size(); ++i) {
    if (nonscalar(h->Reference[i])) return true;
  }
  return false;
}

}  // namespace pexo::ast::detail

namespace pexo::ast {

void Compiler::checkSafetyRuleHeads() {
  detail::ArityFn arity = [this](const Ref& r) { return GetArity(r); };
  for (const auto& name : sorted_) {
    Module& m = *Modules[name];
    detail::ruleScopes scopes(&m);
    detail::WalkRules(m, [&](Rule& r) {
      if (!detail::headMayHaveVars(r.Head.get())) return false;
      // A head variable is accepted if it merely occurs in the body or in the arguments. Whether
      // the body really binds it is settled by checkSafetyRuleBodies.
      detail::NameSet known;
      for (auto& e : r.Body) detail::CollectVars(detail::Node::Of(e.get()), detail::SafetyParams(), known);
      for (auto& a : r.Head->Args) {
        if (a && a->get()) detail::CollectVars(detail::Node::Of(a->get()), detail::VarParams{}, known);
      }
      detail::NameSet head = detail::HeadVars(*r.Head);
      std::vector<std::string> missing;
      for (const auto& v : head.Sorted()) {
        if (!known.Contains(v)) missing.push_back(v);
      }
      if (missing.empty()) return false;
      // Computed only once something is missing, since the first call walks the whole module.
      std::string suffix = scopes.scope(r);
      for (const auto& v : missing) {
        std::string user = detail::UserName(v, RewrittenVars);
        if (user.rfind("__local", 0) == 0) continue;
        if (!recordErr(false, detail::NewPlainError(kUnsafeVarErr, head.Loc(v),
                                                    ostrel::Format("var %v is unsafe%v", user, suffix)))) {
          // A false answer from recordErr breaks off the reporting at once.
          return true;
        }
      }
      return false;
    });
  }
}

void Compiler::checkSafetyRuleBodies() {
  detail::ArityFn arity = [this](const Ref& r) { return GetArity(r); };
  const detail::AssignmentSet* assignments = fromAssignment_.get();
  for (const auto& name : sorted_) {
    Module& m = *Modules[name];
    detail::ruleScopes scopes(&m);
    detail::WalkRules(m, [&](Rule& r) {
      // The document roots and the function's arguments have values before the body runs, so they
      // are the globals of the outermost body.
      detail::NameSet safe{"data", "input"};
      for (auto& a : r.Head->Args) {
        if (a && a->get()) detail::CollectVars(detail::Node::Of(a->get()), detail::VarParams{}, safe);
      }
      auto [reordered, unsafe] = detail::reorderBodyForSafety(arity, safe, r.Body, assignments);
      if (!unsafe.empty()) {
        ast::Errors errs = detail::safetyErrorSlice(unsafe, RewrittenVars, scopes.scope(r), assignments);
        if (!errs.empty()) {
          recordErrs(false, errs);
          // The body keeps the order it had.
          detail::renumber(r.Body);
          return false;
        }
      }
      // The new body shares the expressions with the old one and only their order differs; Index
      // was already set as each was placed.
      r.Body = std::move(reordered);
      return false;
    });
  }
}

}  // namespace pexo::ast
