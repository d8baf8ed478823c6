// The unifier of the safety analysis: which variables an equality a = b binds, given the variables
// bound before it; and whether a reference or call can be evaluated once given variables are bound.
#include "pexo/ast/safety_internal.h"

namespace pexo::ast::detail {

// Walks both sides of an equality in step and collects the variables it gives a value. References
// and calls count only if they could be evaluated before the equality, which the two tests here
// decide. Variables tied to others that are still unbound wait in a table, and binding one
// releases those linked to it. The caller gets the collected names back, and its own set stays
// unchanged.
bool isCallSafe(const Call& call, const NameSet& safe) {
  NameSet vars;
  CollectVars(Node::Of(const_cast<Call*>(&call)), SafetyParams(), vars);
  bool ok = true;
  vars.ForEach([&](const std::string& n, const LocationPtr&) { ok = ok && safe.Contains(n); });
  return ok;
}

bool isRefSafe(const Ref& ref, const NameSet& safe) {
  // Also keeps ref[0] below in range. From there only the first term decides: for x[i], x must be
  // safe, while i is not looked at.
  if (ref.empty()) return false;
  const Value* head = ref[0]->get();
  if (const auto* v = head->As<Var>()) return safe.Contains(v->name());
  if (const auto* c = head->As<Call>()) return isCallSafe(*c, safe);
  NameSet vars;
  CollectVars(Node::Of(ref[0].get()), SafetyParams(), vars);
  bool ok = true;
  vars.ForEach([&](const std::string& n, const LocationPtr&) { ok = ok && safe.Contains(n); });
  return ok;
}

namespace {

// Serves a single equality. The set of known names is held by reference and must outlive the
// object.
class unifier {
 public:
  explicit unifier(const NameSet& known) : knownSafe_(known) {}

  void unify(const TermPtr& a, const TermPtr& b) {
    const Value* av = a->get();
    const Value* bv = b->get();
    if (av == nullptr || bv == nullptr) return;
    const ValueKind ak = av->kind();
    const ValueKind bk = bv->kind();
    switch (ak) {
      case ValueKind::kVar: {
        std::string an(av->As<Var>()->name());
        switch (bk) {
          case ValueKind::kVar: {
            std::string bn(bv->As<Var>()->name());
            // One safe side binds the other. If neither is safe they are linked both ways, so
            // whichever is bound later brings the other along.
            if (isSafe(bn)) {
              markSafe(an);
            } else if (isSafe(an)) {
              markSafe(bn);
            } else {
              markUnknown(an, bn);
              markUnknown(bn, an);
            }
            return;
          }
          case ValueKind::kArray:
          case ValueKind::kObject:
          case ValueKind::kLazyObject:
            unifyAll(an, *b);
            return;
          case ValueKind::kRef:
          case ValueKind::kCall:
            // If this fails nothing is put in pending_, so binding the missing variables later in
            // the same equality does not bring `an` back.
            if (safeRefOrCall(*bv)) markSafe(an);
            return;
          // Scalars, sets and comprehensions bind the variable at once; variables inside them are
          // not examined here.
          default:
            markSafe(an);
            return;
        }
      }
      case ValueKind::kRef:
      case ValueKind::kCall:
        if (!safeRefOrCall(*av)) return;
        if (bk == ValueKind::kVar) {
          markSafe(std::string(bv->As<Var>()->name()));
        } else if (bk == ValueKind::kArray || bk == ValueKind::kObject || bk == ValueKind::kLazyObject) {
          markAllSafe(*b);
        }
        return;
      case ValueKind::kArrayComprehension:
        if (bk == ValueKind::kVar) {
          markSafe(std::string(bv->As<Var>()->name()));
        } else if (bk == ValueKind::kArray) {
          markAllSafe(*b);
        }
        return;
      case ValueKind::kObjectComprehension:
        if (bk == ValueKind::kVar) {
          markSafe(std::string(bv->As<Var>()->name()));
        } else if (bk == ValueKind::kObject || bk == ValueKind::kLazyObject) {
          markAllSafe(*b);
        }
        return;
      case ValueKind::kSetComprehension:
        if (bk == ValueKind::kVar) markSafe(std::string(bv->As<Var>()->name()));
        return;
      case ValueKind::kArray:
        switch (bk) {
          case ValueKind::kVar:
            unifyAll(std::string(bv->As<Var>()->name()), *a);
            return;
          case ValueKind::kArrayComprehension:
          case ValueKind::kObjectComprehension:
          case ValueKind::kSetComprehension:
            markAllSafe(*a);
            return;
          case ValueKind::kRef:
          case ValueKind::kCall:
            if (safeRefOrCall(*bv)) markAllSafe(*a);
            return;
          case ValueKind::kArray: {
            const auto* x = av->As<Array>();
            const auto* y = bv->As<Array>();
            // Arrays of different lengths cannot be equal, so nothing is bound. Otherwise earlier
            // pairs help later ones: in [x, y] = [1, x], y is bound because x was bound at index
            // 0.
            if (x->Len() != y->Len()) return;
            for (size_t i = 0; i < x->Len(); ++i) unify(x->Elem(i), y->Elem(i));
            return;
          }
          default:
            return;
        }
      case ValueKind::kObject:
      case ValueKind::kLazyObject:
        switch (bk) {
          case ValueKind::kVar:
            unifyAll(std::string(bv->As<Var>()->name()), *a);
            return;
          case ValueKind::kRef:
          case ValueKind::kCall:
            if (safeRefOrCall(*bv)) markAllSafe(*a);
            return;
          case ValueKind::kObject:
          case ValueKind::kLazyObject: {
            const auto* x = av->As<Object>();
            const auto* y = bv->As<Object>();
            if (x->Len() != y->Len()) return;
            std::vector<std::pair<TermPtr, TermPtr>> pairs;
            x->Foreach([&](const TermPtr& k, const TermPtr& v) {
              // Values are paired by key. A key that `y` lacks is left out, while the other pairs
              // still bind.
              if (TermPtr w = y->Get(*k)) pairs.emplace_back(v, w);
            });
            for (auto& [v, w] : pairs) unify(v, w);
            return;
          }
          default:
            return;
        }
      case ValueKind::kNull:
      case ValueKind::kBoolean:
      case ValueKind::kNumber:
      case ValueKind::kString:
      case ValueKind::kSet:
      case ValueKind::kTemplateString:
        if (bk == ValueKind::kVar) markSafe(std::string(bv->As<Var>()->name()));
        return;
      default:
        return;
    }
  }

  // Moves the result out, so it has to be the last call. Names that were already known as safe can
  // be among it, since marking does not filter them.
  NameSet take() { return std::move(bound_); }

 private:
  bool isSafe(const std::string& v) const { return knownSafe_.Contains(v) || bound_.Contains(v); }

  // Consults knownSafe_ and not bound_: in [x, y] = [1, x[0]], x gets bound but y does not, as x
  // was not safe beforehand.
  bool safeRefOrCall(const Value& v) const {
    if (const auto* r = v.As<Ref>()) return isRefSafe(*r, knownSafe_);
    if (const auto* c = v.As<Call>()) return isCallSafe(*c, knownSafe_);
    return false;
  }

  // Works through a list rather than recursing, so long chains need no deep stack. Binding a name
  // binds what it was waiting for, and also any name that was waiting for it and has nothing else
  // left to wait for.
  void markSafe(const std::string& x) {
    std::vector<std::string> work{x};
    while (!work.empty()) {
      std::string v = std::move(work.back());
      work.pop_back();
      bound_.Add(v);
      auto it = pending_.find(v);
      if (it != pending_.end()) {
        // Copied out first, because erasing the entry destroys the set.
        std::vector<std::string> deps = it->second.Sorted();
        pending_.erase(it);
        for (auto& d : deps) {
          if (!bound_.Contains(d)) work.push_back(std::move(d));
        }
      }
      // Entries are erased during the loop, so it runs over a copy of the keys. A name can be
      // queued twice; its second round finds nothing left to do.
      std::vector<std::string> keys;
      for (const auto& [k, set] : pending_) keys.push_back(k);
      for (const auto& k : keys) {
        auto p = pending_.find(k);
        if (p == pending_.end()) continue;
        if (p->second.Remove(v) && p->second.empty()) {
          pending_.erase(p);
          if (!bound_.Contains(k)) work.push_back(k);
        }
      }
    }
  }

  void markAllSafe(const Term& t) {
    NameSet vars;
    CollectVars(Node::Of(const_cast<Term*>(&t)), BindingParams(), vars);
    for (const auto& v : vars.Sorted()) markSafe(v);
  }

  void markUnknown(const std::string& a, const std::string& b) { pending_[a].Add(b); }

  void unifyAll(const std::string& a, const Term& b) {
    if (isSafe(a)) {
      markAllSafe(b);
      return;
    }
    NameSet vars;
    CollectVars(Node::Of(const_cast<Term*>(&b)), BindingParams(), vars);
    std::vector<std::string> unsafe;
    for (const auto& v : vars.Sorted()) {
      if (!knownSafe_.Contains(v) && !bound_.Contains(v)) unsafe.push_back(v);
    }
    // With every variable in `b` bound, its value is complete and gives `a` one. Otherwise `a`
    // waits: x = [y, z] with only z safe leaves x waiting for y alone.
    if (unsafe.empty()) {
      markSafe(a);
      return;
    }
    for (const auto& v : unsafe) markUnknown(a, v);
  }

  const NameSet& knownSafe_;
  NameSet bound_;
  // Maps an unbound variable to the names it waits for. An entry works in both directions: once
  // all of its names are bound the key is too, and binding the key binds them all.
  std::unordered_map<std::string, NameSet> pending_;
};

}  // namespace

NameSet Unify(const NameSet& safe, const TermPtr& a, const TermPtr& b) {
  unifier u(safe);
  // A null term on either side yields an empty result.
  if (a && b) u.unify(a, b);
  return u.take();
}

}  // namespace pexo::ast::detail
