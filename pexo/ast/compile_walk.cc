// The compiler's tree walks and variable collection.
#include <algorithm>
#include <array>

#include "pexo/ast/compile_walk_internal.h"
#include "pexo/ast/parser.h"
#include "pexo/ast/var_walk_internal.h"
#include "pexo/ast/walk_count.h"

namespace pexo::ast::detail {

// The walks share one base: ForEachChild knows the direct children of each node kind, Walk
// recurses over it parent first, and the typed walks filter what Walk visits. A callback that
// returns true keeps the walk out of that node's children but does not stop it elsewhere. Because
// callbacks may rewrite the tree, many child lists are held before they are visited. Variable
// collection takes a separate path, through VarWalk and a NameSink into a NameSet, whose sorted
// form gives callers an order that does not depend on the map.
std::vector<std::string> NameSet::Sorted() const {
  std::vector<std::string> out;
  out.reserve(m_.size());
  for (const auto& [n, l] : m_) out.push_back(n);
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

// Visits a copy of a list of shared pointers, so that a callback may replace the list (a rewrite of
// the node holding it) while its elements are visited. Most lists are short: they are held without an
// allocation.
template <class P, class F>
void VisitHeld(const std::vector<P>& list, F&& f) {
  constexpr size_t kInline = 8;
  const size_t n = list.size();
  if (n <= kInline) {
    std::array<P, kInline> held;
    std::copy(list.begin(), list.end(), held.begin());
    // Runs to n and not to the end of the array, since the slots past n hold empty pointers. A
    // list of 8 still fits here; one of 9 takes the vector copy below.
    for (size_t i = 0; i < n; ++i) f(held[i]);
    return;
  }
  const std::vector<P> held = list;
  for (const P& p : held) f(p);
}

void forEachValueChild(Value* v, FnRef<void(Node)> g) {
  switch (v->kind()) {
    case ValueKind::kRef: {
      // Hold the terms: a callback may replace the reference's value in its term.
      TermList terms = v->As<Ref>()->terms();
      for (const auto& t : terms) g(Node::Of(t.get()));
      break;
    }
    case ValueKind::kCall: {
      TermList terms = v->As<Call>()->terms();
      for (const auto& t : terms) g(Node::Of(t.get()));
      break;
    }
    case ValueKind::kArray: {
      TermList terms = v->As<Array>()->Elems();
      for (const auto& t : terms) g(Node::Of(t.get()));
      break;
    }
    case ValueKind::kObject: {
      // Keys and values are gathered before the first callback, so replacing the object during the
      // visit cannot disturb the loop. They are visited in pairs in key order: {"a": 1, "b": 2}
      // gives "a", 1, "b", 2.
      std::vector<TermPtr> entries;
      for (const auto& e : v->As<StrictObject>()->sortedKeys()) {
        entries.push_back(e.key);
        entries.push_back(e.value);
      }
      for (auto& t : entries) g(Node::Of(t.get()));
      break;
    }
    case ValueKind::kLazyObject: {
      auto* o = v->As<Object>();
      std::vector<TermPtr> entries;
      for (const auto& k : o->Keys()) {
        entries.push_back(k);
        entries.push_back(o->Get(*k));
      }
      for (auto& t : entries) {
        // The value comes from a separate lookup by key, and a null result is skipped.
        if (t) g(Node::Of(t.get()));
      }
      break;
    }
    case ValueKind::kSet: {
      std::vector<TermPtr> members;
      for (const auto& m : v->As<Set>()->Slice()) members.push_back(m.term);
      for (auto& m : members) g(Node::Of(m.get()));
      break;
    }
    case ValueKind::kArrayComprehension: {
      auto* c = v->As<ArrayComprehension>();
      // The head term of a comprehension is visited before its body, though the body is where its
      // variables get their values; a callback that depends on order must allow for that.
      if (c->Term) g(Node::Of(c->Term.get()));
      g(Node::Of(&c->Body));
      break;
    }
    case ValueKind::kSetComprehension: {
      auto* c = v->As<SetComprehension>();
      if (c->Term) g(Node::Of(c->Term.get()));
      g(Node::Of(&c->Body));
      break;
    }
    case ValueKind::kObjectComprehension: {
      auto* c = v->As<ObjectComprehension>();
      if (c->Key) g(Node::Of(c->Key.get()));
      if (c->Value) g(Node::Of(c->Value.get()));
      g(Node::Of(&c->Body));
      break;
    }
    case ValueKind::kTemplateString: {
      auto* ts = v->As<TemplateString>();
      // Parts is iterated in place, so a callback may change what a part holds but must not add or
      // remove parts.
      for (auto& part : ts->Parts) {
        if (auto* e = std::get_if<ExprPtr>(&part)) {
          if (*e) g(Node::Of(e->get()));
        } else if (auto* t = std::get_if<TermPtr>(&part)) {
          if (*t) g(Node::Of(t->get()));
        }
      }
      break;
    }
    case ValueKind::kNot:
      g(Node::Of(&v->As<Not>()->Body));
      break;
    // Scalars and variables are leaves.
    default:
      break;
  }
}

}  // namespace

// Visits direct children only and skips null ones. The order within each kind is fixed, and it is
// the order in which the callbacks of every walk below see the tree.
void ForEachChild(Node n, FnRef<void(Node)> g) {
  auto term = [&](const TermPtr& t) {
    if (t) g(Node::Of(t.get()));
  };
  switch (n.k) {
    case Node::K::kNone:
      return;
    case Node::K::kValue:
      forEachValueChild(n.value(), g);
      return;
    case Node::K::kBody:
      // Hold the expressions: a callback may rebuild the body.
      VisitHeld(*n.body(), [&](const ExprPtr& e) {
        if (e) g(Node::Of(e.get()));
      });
      return;
    case Node::K::kModule: {
      Module* m = n.module();
      // The walk goes straight to the path term, so walking a module never offers a package node
      // to the callback.
      if (m->Package && m->Package->Path) term(m->Package->Path);
      for (auto& imp : m->Imports) {
        if (imp) g(Node::Of(imp.get()));
      }
      // Imports and rules are iterated in place, unlike bodies and argument lists, so a callback
      // must not add rules to the module or remove them during the walk.
      for (auto& r : m->Rules) {
        if (r) g(Node::Of(r.get()));
      }
      return;
    }
    case Node::K::kPackage:
      term(static_cast<Package*>(n.p)->Path);
      return;
    case Node::K::kImport:
      term(static_cast<Import*>(n.p)->Path);
      return;
    case Node::K::kRule: {
      Rule* r = n.rule();
      if (r->Head) g(Node::Of(r->Head.get()));
      g(Node::Of(&r->Body));
      // The else rule is a child of its rule, so one walk from the first rule reaches the whole
      // else chain, one level deeper for each branch.
      if (r->Else) g(Node::Of(r->Else.get()));
      return;
    }
    case Node::K::kHead: {
      Head* h = n.head();
      // A head that has an empty argument list still offers an args node, which distinguishes f()
      // from a head without arguments. The head's Reference is not visited here; HeadVars walks it
      // separately.
      if (h->HasArgs || !h->Args.empty()) g(Node::OfArgs(&h->Args));
      term(h->Key);
      term(h->Value);
      return;
    }
    case Node::K::kArgs:
      VisitHeld(*n.args(), term);
      return;
    case Node::K::kExpr: {
      Expr* e = n.expr();
      if (auto* call = std::get_if<std::vector<TermPtr>>(&e->Terms)) {
        VisitHeld(*call, term);
      } else if (auto* t = std::get_if<TermPtr>(&e->Terms)) {
        // The copy keeps the term alive if the callback assigns new Terms to the expression while
        // the term is being walked.
        TermPtr held = *t;
        term(held);
      } else if (auto* s = std::get_if<std::shared_ptr<SomeDecl>>(&e->Terms)) {
        if (*s) g(Node::Of(s->get()));
      } else if (auto* ev = std::get_if<std::shared_ptr<Every>>(&e->Terms)) {
        if (*ev) g(Node::Of(ev->get()));
      } else if (auto* no = std::get_if<Rc<Not>>(&e->Terms)) {
        // The cast makes the negation a value node, the same form it has inside a term, so
        // callbacks such as the one in WalkClosures need to recognize only one form.
        if (*no) g(Node::Of(static_cast<Value*>(no->get())));
      } else if (auto* a = std::get_if<std::shared_ptr<LogicalAnd>>(&e->Terms)) {
        if (*a) g(Node::Of(a->get()));
      } else if (auto* o = std::get_if<std::shared_ptr<LogicalOr>>(&e->Terms)) {
        if (*o) g(Node::Of(o->get()));
      }
      if (!e->With.empty()) {
        VisitHeld(e->With, [&](const WithPtr& w) {
          if (w) g(Node::Of(w.get()));
        });
      }
      return;
    }
    case Node::K::kWith:
      term(n.with()->Target);
      term(n.with()->Value);
      return;
    case Node::K::kTerm:
      if (n.term()->get()) g(Node::Of(n.term()->get()));
      return;
    case Node::K::kSomeDecl:
      VisitHeld(n.some()->Symbols, term);
      return;
    case Node::K::kEvery: {
      Every* ev = n.every();
      term(ev->Key);
      term(ev->Value);
      term(ev->Domain);
      g(Node::Of(&ev->Body));
      return;
    }
    case Node::K::kAnd:
      g(Node::Of(&n.land()->Lhs));
      g(Node::Of(&n.land()->Rhs));
      return;
    case Node::K::kOr:
      g(Node::Of(&n.lor()->Lhs));
      g(Node::Of(&n.lor()->Rhs));
      return;
  }
}

// Each call is counted, also for an empty node. The recursion goes one call deeper per tree level,
// so stack use grows with the nesting of the tree.
void Walk(Node n, FnRef<bool(Node)> f) {
  CountWalkVisit();
  if (n.k == Node::K::kNone) return;
  if (f(n)) return;
  ForEachChild(n, [&](Node c) { Walk(c, f); });
}

// Returns null when the tree stays within kMaxTreeLevels; otherwise the error carries the location
// that NestingLevels reported.
ErrorPtr CheckNestingDepth(NodeRef n) {
  NestingResult r = NestingLevels(n, kMaxTreeLevels);
  if (!r.exceeded) return nullptr;
  auto err = std::make_shared<Error>();
  err->Code = std::string(kCompileErr);
  err->Location = std::move(r.at);
  err->Message = ostrel::Format("max nesting depth of %d levels exceeded", kMaxTreeLevels);
  return err;
}

// The callback's result decides whether the children of a matching term are walked; nodes of other
// kinds are always entered. The expression, body and with walks below follow the same rule.
void WalkTerms(Node n, FnRef<bool(Term&)> f) {
  Walk(n, [&](Node x) { return x.k == Node::K::kTerm ? f(*x.term()) : false; });
}

void WalkExprs(Node n, FnRef<bool(Expr&)> f) {
  Walk(n, [&](Node x) { return x.k == Node::K::kExpr ? f(*x.expr()) : false; });
}

void WalkBodies(Node n, FnRef<bool(Body&)> f) {
  Walk(n, [&](Node x) { return x.k == Node::K::kBody ? f(*x.body()) : false; });
}

void WalkWiths(Node n, FnRef<bool(With&)> f) {
  Walk(n, [&](Node x) { return x.k == Node::K::kWith ? f(*x.with()) : false; });
}

// Matches at the value node and not at the term, so f gets the variable itself and can also reach
// one that has no term around it.
void WalkVars(Node n, FnRef<void(Var&)> f) {
  Walk(n, [&](Node x) {
    if (x.k == Node::K::kValue && x.value()->kind() == ValueKind::kVar) {
      f(*x.value()->As<Var>());
      return true;
    }
    return false;
  });
}

// Returning true from f keeps the walk out of the closures nested in this one; returning false
// reaches them too. Nodes that are not closures are entered without asking f.
void WalkClosures(Node n, FnRef<bool(Node)> f) {
  Walk(n, [&](Node x) {
    if (x.k == Node::K::kEvery || x.k == Node::K::kAnd || x.k == Node::K::kOr) return f(x);
    if (x.k == Node::K::kValue) {
      switch (x.value()->kind()) {
        case ValueKind::kArrayComprehension:
        case ValueKind::kSetComprehension:
        case ValueKind::kObjectComprehension:
        case ValueKind::kNot:
          return f(x);
        default:
          break;
      }
    }
    return false;
  });
}

// Follows the else chain in a loop and does not look inside the rules. A rule with two else
// branches calls f up to three times; a true result skips the rest of the chain.
void WalkRules(Rule& r, FnRef<bool(Rule&)> f) {
  Rule* cur = &r;
  while (cur != nullptr) {
    if (f(*cur)) return;
    cur = cur->Else.get();
  }
}

void WalkRules(Module& m, FnRef<bool(Rule&)> f) {
  for (auto& r : m.Rules) {
    // A true result from f ends only the current rule's chain, and the loop goes on with the
    // module's next rule.
    if (r) WalkRules(*r, f);
  }
}

// Variable collection.

namespace {

// The node adaptor of the variable walk for the compiler's Node.
struct TreeNodes {
  using Node = detail::Node;
  static LogicalAnd* logicalAnd(Node n) { return n.land(); }
  static LogicalOr* logicalOr(Node n) { return n.lor(); }
  template <class T>
  static Node Of(T* p) {
    // A null pointer becomes an empty node, which lets HeadVars pass an absent key or value
    // without a check.
    return p == nullptr ? Node() : Node::Of(p);
  }
};

// Keeps the names of the variables met; with kLocated also the location of each one's last term.
template <bool kLocated>
struct NameSink {
  NameSet& out;

  void Add(const Var& v) { out.Add(v.name()); }
  void AddName(std::string_view name) { out.Add(name); }
  void SetLoc([[maybe_unused]] const Var& v, [[maybe_unused]] const LocationPtr& loc) {
    if constexpr (kLocated) out.SetLoc(v.name(), loc);
  }
};

using NameWalk = VarWalk<TreeNodes, VarParams, NameSink<false>>;
using LocatedNameWalk = VarWalk<TreeNodes, VarParams, NameSink<true>>;

// Runs f with a names-only walk, offering every node to `custom` first when it is not null.
template <class F>
void WithNameWalk(NameSet& out, const VarParams& params, const std::function<bool(Node)>* custom, F&& f) {
  NameSink<false> sink{out};
  if (custom == nullptr) {
    NameWalk w(params, sink, nullptr);
    f(w);
    return;
  }
  // The walk is given the address of this reference, so it must be a named local declared before
  // the walk and outliving it.
  const FnRef<bool(Node)> ref(*custom);
  NameWalk w(params, sink, &ref);
  f(w);
}

}  // namespace

void VarCollector::Walk(Node n) {
  WithNameWalk(*out_, params_, custom_, [&](NameWalk& w) { w.Walk(n); });
}

void VarCollector::WalkRef(Ref& r) {
  // Starting at index 1 leaves out the head: for data.foo[x] the name data is not collected while
  // x still is.
  WithNameWalk(*out_, params_, custom_, [&](NameWalk& w) { w.WalkRefTerms(r.span(), params_.SkipRefHead ? 1 : 0); });
}

void CollectVars(Node n, const VarParams& params, NameSet& out) { VarCollector(&out, params).Walk(n); }

NameSet VarsOf(Node n, const VarParams& params) {
  NameSet out;
  CollectVars(n, params, out);
  return out;
}

// Uses the located sink, so the names come with locations, unlike the sets from VarsOf.
NameSet HeadVars(Head& h) {
  NameSet out;
  const VarParams params;
  NameSink<true> sink{out};
  LocatedNameWalk w(params, sink, nullptr);
  w.WalkArgs(h.Args);
  w.Walk(TreeNodes::Of(h.Key.get()));
  w.Walk(TreeNodes::Of(h.Value.get()));
  // Starts after the first term, which is the name of the rule itself: p[x] gives x but not p.
  w.WalkRefTerms(h.Reference, 1);
  return out;
}

}  // namespace pexo::ast::detail
