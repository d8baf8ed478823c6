/*
 * Shortens a query body by putting known values in place of variables and dropping the equalities
 * that this makes redundant. Apply first joins variables linked by equalities into union-find
 * sets, then takes the constant away from sets whose variable heads a reference, then rewrites the
 * expressions in order and moves droppable bindings into a map that later expressions are plugged
 * from. Finally it appends equalities for live variables and restores the removed ones that are
 * still needed. If constants conflict or a variable would be left unbound, the caller gets the
 * input body back, so the rewriting works on copies.
 */
#include "pexo/topdown/copypropagation/copypropagation.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>

#include "pexo/ast/expressions.h"
#include "pexo/ast/safety_internal.h"
#include "pexo/ast/template_string.h"
#include "pexo/ast/transform.h"
#include "pexo/ast/visitor.h"

namespace pexo::topdown::copypropagation {

using ast::TermPtr;

namespace {

const ast::Var* AsVar(const TermPtr& t) { return t ? t->get()->As<ast::Var>() : nullptr; }

// True only for a call of three terms: the one-part operator eq and two operands. Apply relies on
// this when it reads CallTerms() at 1 and 2 without checking.
bool IsEq(const ast::Expr& e) {
  const auto* call = e.CallTerms();
  if (call == nullptr || call->size() != 3) return false;
  const auto* op = (*call)[0]->get()->As<ast::Ref>();
  return op != nullptr && op->size() == 1 && AsVar((*op)[0]) != nullptr && AsVar((*op)[0])->name() == "eq";
}

bool SameValue(const TermPtr& a, const TermPtr& b) { return a.get() == b.get() || a->Equal(*b); }

TermPtr EqTerm() { return ast::RefTerm({ast::VarTerm("eq")}); }

// The disjoint sets of variables, keyed by name; no ranks and no path compression.
class UnionFind {
 public:
  struct Root {
    TermPtr key;       // a variable
    TermPtr constant;  // absent when none is known
    TermPtr Value() const { return constant ? constant : key; }
  };
  explicit UnionFind(const ast::VarSet& live) : live_(live) {}

  // Follows parents until a name is its own parent; a variable in no set gives nullptr. The result
  // points into roots_, where later insertions do not move it, but a Merge that absorbs this root
  // invalidates it.
  Root* Find(std::string_view v) {
    for (int guard = 0; guard < 1 << 20; ++guard) {
      auto p = parents_.find(v);
      if (p == parents_.end()) return nullptr;
      if (p->second == v) {
        auto r = roots_.find(p->second);
        return r == roots_.end() ? nullptr : &r->second;
      }
      v = p->second;
    }
    return nullptr;
  }
  // Returns the existing root if the variable is already in a set, so repeated calls lose no
  // constant. The term must be a variable.
  Root* MakeSet(const TermPtr& v) {
    std::string name(AsVar(v)->name());
    if (Root* r = Find(name)) return r;
    parents_[name] = name;
    return &(roots_[name] = Root{v, nullptr});
  }
  // False on a conflict of two different constants.
  bool Merge(const TermPtr& a, const TermPtr& b) {
    Root* r1 = MakeSet(a);
    Root* r2 = MakeSet(b);
    if (r1 == r2) return true;
    // A live variable that comes first stays the representative; otherwise the second root wins.
    Root* keep = live_.Contains(*AsVar(r1->key)) ? r1 : r2;
    // A live key is kept whenever either root has one, so a set with a live member always has a
    // live representative.
    Root* gone = keep == r1 ? r2 : r1;
    // Tested before anything changes: a set known as 1 cannot join one known as 2.
    if (keep->constant && gone->constant && !SameValue(keep->constant, gone->constant)) return false;
    if (!keep->constant) keep->constant = gone->constant;
    std::string goneName(AsVar(gone->key)->name());
    // Only the absorbed root is redirected; its members reach the new one through it. After a = b
    // and b = c with none live, a leads to b and b to c.
    parents_[goneName] = std::string(AsVar(keep->key)->name());
    roots_.erase(goneName);
    return true;
  }

 private:
  // Held by reference, so the set must outlive this object; Apply passes its own member.
  const ast::VarSet& live_;
  std::map<std::string, std::string, std::less<>> parents_;
  std::map<std::string, Root, std::less<>> roots_;
};

struct PlugContext {
  // Shared with Apply and still growing, so an expression sees only what earlier ones removed. The
  // descending order also fixes the order in which equalities are put back.
  std::map<std::string, TermPtr, std::greater<>>& removed;
  UnionFind& uf;
  const ast::VarSet& headvars;
  // Set for negated expressions and not-blocks. A removed variable is then replaced only by a
  // ground value; otherwise it stays, and its equality may have to return.
  bool negated;
};

const TermPtr* Removed(PlugContext& c, const TermPtr& v) {
  const ast::Var* var = AsVar(v);
  if (var == nullptr) return nullptr;
  auto it = c.removed.find(var->name());
  return it == c.removed.end() ? nullptr : &it->second;
}

// A variable as the body reads it after propagation: its set's constant or representative, or the
// value of a removed equality that it stands for.
ast::ValuePtr PlugVar(PlugContext& c, const ast::Var& var) {
  TermPtr val = ast::NewTerm(var.Share());
  if (auto* r = c.uf.Find(var.name())) val = r->Value();
  if (const TermPtr* z = Removed(c, val)) {
    // A value that mentions its own variable is refused: with x standing for data.a[x], plugging
    // would only bring x back.
    if ((!c.negated || (*z)->IsGround()) && !(*z)->Vars().Contains(*AsVar(val))) return (*z)->value();
  }
  return val->value();
}

// A reference whose head a set or a removed equality replaces; its terms are rewritten afterwards
// by the walk.
ast::ValuePtr PlugRef(PlugContext& c, const ast::Ref& ref) {
  TermPtr head = ref[0];
  if (const auto* hv = AsVar(head)) {
    if (auto* r = c.uf.Find(hv->name())) head = ast::NewTerm(r->Value()->value())->SetLocation(ref[0]->Loc());
  }
  const TermPtr* z = Removed(c, head);
  ast::TermList terms;
  if (z != nullptr && (!c.negated || (*z)->IsGround())) {
    // A reference is spliced in term by term to keep the result flat: with x standing for data.a,
    // x.b becomes data.a.b. Any other value becomes the head as a single term.
    if (const auto* zr = (*z)->get()->As<ast::Ref>()) {
      for (const TermPtr& x : zr->terms()) terms.push_back(x);
    } else {
      terms.push_back(*z);
    }
  } else {
    terms.push_back(head);
  }
  for (size_t i = 1; i < ref.size(); ++i) terms.push_back(ref[i]);
  return ast::NewRef(std::move(terms));
}

// Whether some variable of the expression, closures included, is in a set or stands for a removed
// equality: otherwise plugging leaves the expression as it is.
bool NeedsPlug(PlugContext& c, const ast::Expr& e) {
  bool found = false;
  ast::WalkVars(ast::NodeRef(e), [&](const ast::Var& v) -> bool {
    if (!found && (c.uf.Find(v.name()) != nullptr || c.removed.find(v.name()) != c.removed.end())) found = true;
    return found;
  });
  return found;
}

// A copy of the expression with every variable and reference rewritten, closures included.
ast::ExprPtr PlugBindings(PlugContext& c, const ast::Expr& e) {
  // Nothing to rewrite: a copy of the expression's record sharing its terms, which are not changed.
  if (!NeedsPlug(c, e)) return std::make_shared<ast::Expr>(e);
  // Apply may still return the original body, so the rewriting must not touch it.
  ast::ExprPtr x = e.Copy();
  auto plug = [&](const ast::AnyNode& n) -> ostrel::Result<ast::AnyNode> {
    const ast::ValuePtr* v = std::get_if<ast::ValuePtr>(&n);
    if (v == nullptr || *v == nullptr) return n;
    if (const auto* var = (*v)->As<ast::Var>()) return ast::AnyNode(PlugVar(c, *var));
    if (const auto* ref = (*v)->As<ast::Ref>()) return ast::AnyNode(PlugRef(c, *ref));
    return n;
  };
  ast::GenericTransformer t(plug);
  ostrel::Result<ast::AnyNode> r = ast::Transform(t, ast::AnyNode(x));
  if (r) {
    if (const auto* px = std::get_if<ast::ExprPtr>(&*r)) return *px;
  }
  return x;
}

// Finds expressions that cannot make the body fail: equal with the same two operands, or a lone
// constant other than false. A lone false is kept because it does make the body fail.
bool IsNoop(const ast::Expr& e) {
  if (const auto* call = e.CallTerms()) {
    const auto* op = (*call)[0]->get()->As<ast::Ref>();
    if (op != nullptr && op->size() == 1 && AsVar((*op)[0]) && AsVar((*op)[0])->name() == "equal" &&
        call->size() >= 3) {
      return SameValue((*call)[1], (*call)[2]);
    }
    return false;
  }
  if (const TermPtr* t = e.SingleTerm()) {
    if (!ast::IsConstant(*(*t)->get())) return false;
    const auto* b = (*t)->get()->As<ast::Boolean>();
    return b == nullptr || b->value();
  }
  return false;
}

// Whether the value occurs in the body: as a term equal to it, or as the prefix of a reference.
// Comprehensions are not entered; of an every only its key, value and domain count.
bool ContainedIn(const TermPtr& v, const ast::Body& body) {
  const auto* vr = v->get()->As<ast::Ref>();
  bool found = false;
  std::function<bool(ast::NodeRef)> visit = [&](ast::NodeRef n) -> bool {
    if (found) return true;
    if (const ast::Every* ev = n.every()) {
      for (const TermPtr& t : {ev->Key, ev->Value, ev->Domain}) {
        if (t) ast::GenericVisitor(visit).Walk(ast::NodeRef(*t));
      }
      return true;
    }
    if (const ast::Value* val = n.value()) {
      if (ast::IsComprehension(*val)) return true;
      const auto* r = val->As<ast::Ref>();
      if ((vr != nullptr && r != nullptr && r->HasPrefix(*vr)) || val->Compare(*v->get()) == 0) found = true;
    }
    return found;
  };
  for (const ast::ExprPtr& e : body) ast::GenericVisitor(visit).Walk(ast::NodeRef(*e));
  return found;
}

// A not-block carries its negation in Terms, not in the Negated flag, so Apply has to test both.
bool IsNotBlock(const ast::Expr& e) { return std::holds_alternative<ast::Rc<ast::Not>>(e.Terms); }

}  // namespace

CopyPropagator CopyPropagator::New(const ast::VarSet& livevars) {
  CopyPropagator p;
  // A copy of its own, since the union-find in Apply refers to it; the sorted names make the order
  // of the appended equalities repeatable.
  p.livevars_ = livevars.Copy();
  for (const auto& v : p.livevars_.Sorted()) p.sorted_.emplace_back(v->name());
  return p;
}

// Example with z live: x = y; y = data.a[0]; z = x. All three variables join the set of z, the
// first and last equalities become z = z and are dropped, and z = data.a[0] is returned.
ast::Body CopyPropagator::Apply(const ast::Body& body) {
  UnionFind uf(livevars_);
  for (const ast::ExprPtr& e : body) {
    // Negated equalities and those with modifiers feed no set, and the rewriting pass below does
    // not drop them either.
    if (!IsEq(*e) || e->Negated || !e->With.empty()) continue;
    const TermPtr& a = (*e->CallTerms())[1];
    const TermPtr& b = (*e->CallTerms())[2];
    if (AsVar(a) && AsVar(b)) {
      if (!uf.Merge(a, b)) return body;
    } else if (AsVar(a) && ast::IsConstant(*b->get())) {
      auto* r = uf.MakeSet(a);
      if (r->constant && !SameValue(r->constant, b)) return body;
      r->constant = b;
    } else if (AsVar(b) && ast::IsConstant(*a->get())) {
      auto* r = uf.MakeSet(b);
      if (r->constant && !SameValue(r->constant, a)) return body;
      r->constant = a;
    }
  }
  // A variable that heads a reference is never replaced by a constant.
  ast::VarSet headvars;
  for (const ast::ExprPtr& e : body) {
    ast::WalkRefs(ast::NodeRef(*e), [&](const ast::Ref& rr) -> bool {
      const ast::Ref* r = &rr;
      {
        if (const auto* hv = AsVar((*r)[0])) {
          auto hvp = ast::Rc<ast::Var>::Share(const_cast<ast::Var*>(hv));
          if (auto* root = uf.Find(hv->name())) {
            // This clears the constant for the whole set. In x = "a"; x[0] = 1 the variable
            // therefore stays in both expressions, and x = "a" is kept because only references and
            // calls are moved to removed.
            root->constant = nullptr;
            // Records the representative, since that is the name the call check below meets after
            // plugging.
            headvars.Add(ast::Rc<ast::Var>::Share(const_cast<ast::Var*>(AsVar(root->key))));
          } else {
            headvars.Add(hvp);
          }
        }
      }
      return false;
    });
  }

  std::map<std::string, TermPtr, std::greater<>> removed;
  // Without a compiler the arity is -1, and no call result is folded into its variable.
  auto arity = [&](const ast::Ref& r) -> int { return compiler_ ? compiler_->GetArity(r) : -1; };
  ast::Body out;
  for (const ast::ExprPtr& e : body) {
    PlugContext c{removed, uf, headvars, e->Negated || IsNotBlock(*e)};
    ast::ExprPtr x = PlugBindings(c, *e);
    if (auto* n = std::get_if<ast::Rc<ast::Not>>(&x->Terms)) {
      // The body of a not-block is simplified on its own, for the variables it shares with the rest.
      ast::VarVisitorParams params;
      params.SkipRefCallHead = true;
      params.SkipClosures = true;
      ast::VarSet live;
      // Variables that are live, in a set or removed outside the block count as live inside it, so
      // the inner run keeps the equalities that tie them to the rest.
      for (const auto& v : ast::Vars((*n)->Body, params).Sorted()) {
        if (livevars_.Contains(*v) || uf.Find(v->name()) != nullptr || removed.count(std::string(v->name())) != 0) {
          live.Add(v);
        }
      }
      CopyPropagator inner = New(live);
      // A block whose expressions all drop out gets true as its body instead of an empty one.
      inner.WithEnsureNonEmptyBody(true).WithCompiler(compiler_);
      x->Terms = ast::Not::New(inner.Apply((*n)->Body), (*n)->ExplicitBody, (*n)->Location);
    }
    bool keep = true;
    if (!c.negated && x->With.empty()) {
      if (IsEq(*x)) {
        const TermPtr& a = (*x->CallTerms())[1];
        const TermPtr& b = (*x->CallTerms())[2];
        if (SameValue(a, b)) {
          const auto* ar = a->get()->As<ast::Ref>();
          if (ar != nullptr && AsVar((*ar)[0]) && livevars_.Contains(*AsVar((*ar)[0]))) {
            // The expression also required the reference to be defined, so it is remembered under
            // a generated name and can return below as a bare reference.
            std::string p = "__localcp" + std::to_string(next_++) + "__";
            placeholders_.push_back(p);
            removed[p] = a;
          }
          keep = false;
        } else {
          // Moves the equality of a non-live variable with a reference or call into removed. A
          // second one does not overwrite it: after x = data.a, x = data.b is plugged to data.a =
          // data.b and kept.
          auto asym = [&](const TermPtr& v, const TermPtr& val) {
            const auto* var = AsVar(v);
            if (var == nullptr || livevars_.Contains(*var)) return false;
            if (!val->get()->As<ast::Ref>() && !val->get()->As<ast::Call>()) return false;
            removed[std::string(var->name())] = val;
            return true;
          };
          if (asym(a, b) || asym(b, a)) keep = false;
        }
      } else if (const auto* call = x->CallTerms()) {
        const auto* op = (*call)[0]->get()->As<ast::Ref>();
        int n = op ? arity(*op) : -1;
        const ast::Var* last = AsVar(call->back());
        // Operator, n arguments and an output make n + 2 terms. With arity 2, plus(1, 2, x) has
        // four, so x now stands for plus(1, 2); without an output there are only three and the
        // call stays.
        if (n >= 0 && call->size() == static_cast<size_t>(n) + 2 && last != nullptr && !livevars_.Contains(*last) &&
            !headvars.Contains(*last)) {
          ast::TermList ct;
          for (size_t i = 0; i + 1 < call->size(); ++i) ct.push_back((*call)[i]);
          removed[std::string(last->name())] = ast::CallTerm(std::move(ct));
          keep = false;
        }
      }
      if (keep && IsNoop(*x)) keep = false;
    }
    if (keep) {
      // Dropped expressions leave gaps, so the index is the position in the new body.
      x->Index = static_cast<int32_t>(out.size());
      out.push_back(std::move(x));
    }
  }
  auto append = [&](ast::ExprPtr x) {
    x->Index = static_cast<int32_t>(out.size());
    out.push_back(std::move(x));
  };
  // Plugging replaced set members everywhere, so live ones need their binding back. With x and y
  // live, x = y is dropped as x = x, and y = x is appended here.
  for (const std::string& v : sorted_) {
    UnionFind::Root* r = uf.Find(v);
    if (r == nullptr) continue;
    TermPtr vt = ast::VarTerm(v);
    if (r->constant) {
      append(ast::NewExpr(std::vector<TermPtr>{EqTerm(), vt, r->constant}));
    } else if (auto it = removed.find(std::string(AsVar(r->key)->name())); it != removed.end()) {
      append(ast::NewExpr(std::vector<TermPtr>{EqTerm(), vt, it->second}));
    } else if (AsVar(r->key)->name() != v) {
      append(ast::NewExpr(std::vector<TermPtr>{EqTerm(), vt, r->key}));
    }
  }
  // Add back the removed equalities that safety or the result still needs.
  ast::detail::NameSet safe{"data", "input"};
  for (const std::string& v : sorted_) safe.Add(v);
  safe.Update(ast::detail::outputVarsForBody(out, arity, safe));
  // What remains here is read by the new body but bound by nothing in it.
  ast::detail::NameSet unsafe = ast::detail::SafetyVars(ast::detail::Node::Of(&out), arity).Diff(safe);
  for (const auto& [k, v] : removed) {
    ast::ExprPtr e = ast::NewExpr(std::vector<TermPtr>{EqTerm(), ast::VarTerm(k), v});
    ast::detail::NameSet o = ast::detail::outputVarsForExpr(*e, arity, safe);
    bool needed = false;
    for (const std::string& name : o.Sorted()) {
      // The equality returns if it binds such a variable. In x.b = 1; x = data.a the first
      // expression was rewritten before x was removed, so x = data.a has to come back.
      if (unsafe.Remove(name)) needed = true;
    }
    if (!needed) {
      const auto* vr = v->get()->As<ast::Ref>();
      bool safeVarRef = vr != nullptr && vr->size() == 1 && AsVar((*vr)[0]) && safe.Contains(AsVar((*vr)[0])->name());
      // Otherwise it returns only if its value has vanished from the new body. After x = data.a;
      // x.b = 1 the body still reads data.a.b, so nothing is added; x = data.a alone returns, or
      // its need for data.a would be lost.
      needed = !safeVarRef && !ContainedIn(v, out);
    }
    if (!needed) continue;
    bool placeholder = std::find(placeholders_.begin(), placeholders_.end(), k) != placeholders_.end();
    if (placeholder && v->get()->As<ast::Ref>() != nullptr) {
      append(ast::NewExpr(v));
    } else {
      append(e);
    }
    // Later equalities in this loop may depend on the variables that this one binds.
    safe.Update(o);
  }
  // Some variable still has no binding, so the whole rewriting is given up.
  if (!unsafe.empty()) return body;
  if (out.empty() && ensureNonEmptyBody_) {
    ast::ExprPtr t = ast::NewExpr(ast::BooleanTerm(true));
    t->Generated = true;
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace pexo::topdown::copypropagation
