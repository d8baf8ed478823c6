/*
 * Walks the syntax tree in a fixed pre-order and offers nodes to a callback, which returns true to
 * keep the walk out of a node's children. The Walker template holds the traversal, while a policy
 * object decides what is offered and how head names, aliases and argument lists appear. Most
 * public functions just choose a policy or filter the nodes before the caller's callback sees
 * them. WalkRules follows else chains directly where it can, and NestingLevels uses Walker to list
 * direct children and keeps a stack of its own. Callbacks and policies are borrowed, so they must
 * live until the walk returns.
 */
#include "pexo/ast/visitor.h"

#include <type_traits>
#include <variant>

#include "pexo/ast/annotations.h"
#include "pexo/ast/walk_count.h"

namespace pexo::ast {
namespace {

// The one pre-order walk behind the general visitor and the typed walks. `Offer` decides for each node
// whether its children are skipped; `Policy` says how head names, import aliases and argument lists
// are offered, which is where the general and the typed forms differ.
template <class Policy>
class Walker {
 public:
  // Keeps a reference, because policies may carry state from node to node; the policy must outlive
  // the walker.
  explicit Walker(Policy& p) : p_(p) {}

  void Walk(NodeRef x) {
    // Counted before the offer, so pruned and absent nodes count as visits too.
    detail::CountWalkVisit();
    // Offer runs first, so a callback also receives absent nodes and has to cope with them. The
    // second test then stops the walk before the switch reads a missing node.
    if (p_.Offer(x) || x.absent()) return;
    switch (x.kind()) {
      case NodeRef::Kind::kModule: {
        const Module& m = *x.module();
        Walk(NodeRef::Of(m.Package.get()));
        for (const auto& i : m.Imports) Walk(NodeRef::Of(i.get()));
        for (const auto& r : m.Rules) Walk(NodeRef::Of(r.get()));
        for (const auto& a : m.Annotations) Walk(NodeRef::Of(a.get()));
        for (const auto& c : m.Comments) Walk(NodeRef::Of(c.get()));
        return;
      }
      case NodeRef::Kind::kPackage: {
        const Package& pkg = *x.package();
        // The path's value is offered directly, so a walk of terms does not see the package path
        // as a term.
        if (pkg.Path && pkg.Path->get() != nullptr) Walk(NodeRef(*pkg.Path->get()));
        return;
      }
      case NodeRef::Kind::kImport: {
        const Import& imp = *x.import();
        Walk(NodeRef::Of(imp.Path.get()));
        Name(imp.Alias);
        return;
      }
      case NodeRef::Kind::kRule: {
        const Rule& r = *x.rule();
        Walk(NodeRef::Of(r.Head.get()));
        Walk(NodeRef(r.Body));
        // Tested first, so a rule without an else branch does not offer an absent node. A chain of
        // else rules is walked by recursion, one level for each.
        if (r.Else) Walk(NodeRef(*r.Else));
        return;
      }
      case NodeRef::Kind::kHead: {
        const Head& h = *x.head();
        Name(h.Name);
        // Where the policy sets kAllArgs, the argument list is offered even if the head was
        // written without one; otherwise HasArgs decides.
        if (Policy::kAllArgs || h.HasArgs) Walk(NodeRef::Args(h.Args));
        if (h.Key) Walk(NodeRef(*h.Key));
        if (h.Value) Walk(NodeRef(*h.Value));
        return;
      }
      case NodeRef::Kind::kArgs:
        Terms(*x.args());
        return;
      case NodeRef::Kind::kBody:
        for (const auto& e : *x.body()) Walk(NodeRef::Of(e.get()));
        return;
      case NodeRef::Kind::kExpr:
        ExprChildren(*x.expr());
        return;
      case NodeRef::Kind::kWith: {
        const With& w = *x.with();
        Walk(NodeRef::Of(w.Target.get()));
        Walk(NodeRef::Of(w.Value.get()));
        return;
      }
      case NodeRef::Kind::kTerm:
        // A term and its value are two separate nodes, so a callback can prune at either one.
        Walk(NodeRef::Of(x.term()->get()));
        return;
      case NodeRef::Kind::kSomeDecl:
        Terms(x.some()->Symbols);
        return;
      case NodeRef::Kind::kEvery: {
        const Every& ev = *x.every();
        if (ev.Key) Walk(NodeRef(*ev.Key));
        Walk(NodeRef::Of(ev.Value.get()));
        Walk(NodeRef::Of(ev.Domain.get()));
        Walk(NodeRef(ev.Body));
        return;
      }
      case NodeRef::Kind::kLogicalAnd:
        Walk(NodeRef(x.logicalAnd()->Lhs));
        Walk(NodeRef(x.logicalAnd()->Rhs));
        return;
      case NodeRef::Kind::kLogicalOr:
        Walk(NodeRef(x.logicalOr()->Lhs));
        Walk(NodeRef(x.logicalOr()->Rhs));
        return;
      case NodeRef::Kind::kValue:
        ValueChildren(*x.value());
        return;
      case NodeRef::Kind::kComment:
      case NodeRef::Kind::kAnnotations:
      case NodeRef::Kind::kAbsent:
        return;
    }
  }

 private:
  // A template because the callers pass different containers of terms.
  template <class List>
  void Terms(const List& terms) {
    for (const TermPtr& t : terms) Walk(NodeRef::Of(t.get()));
  }

  // A head name or import alias, offered as a variable where the policy wants it.
  void Name(const std::string& name) {
    if (!p_.WantsName(name.empty())) return;
    // The variable is made for this visit and released when Name returns, unless the callback
    // shares ownership. A callback that keeps a bare pointer or NodeRef to it would be left with a
    // dangling one.
    Rc<Var> v = Var::New(name);
    Walk(NodeRef(*v));
  }

  void ExprChildren(const Expr& e) {
    std::visit(
        [&](const auto& t) {
          using T = std::decay_t<decltype(t)>;
          // A list offers its terms one by one, any other form is a single node offered if
          // present, and the empty alternative offers nothing.
          if constexpr (std::is_same_v<T, std::vector<TermPtr>>) {
            Terms(t);
          } else if constexpr (!std::is_same_v<T, std::monostate>) {
            if (t) Walk(NodeRef(*t));
          }
        },
        e.Terms);
    // Modifiers come after the terms they apply to.
    for (const auto& w : e.With) Walk(NodeRef::Of(w.get()));
  }

  void ValueChildren(const Value& v) {
    switch (v.kind()) {
      case ValueKind::kRef:
        Terms(static_cast<const Ref&>(v).terms());
        return;
      case ValueKind::kCall:
        Terms(static_cast<const Call&>(v).terms());
        return;
      case ValueKind::kArray:
        Terms(static_cast<const Array&>(v).Elems());
        return;
      case ValueKind::kObject:
        // Sorted keys make the visiting order independent of how the object was built.
        for (const ObjectEntry& e : static_cast<const StrictObject&>(v).sortedKeys()) {
          Walk(NodeRef::Of(e.key.get()));
          Walk(NodeRef::Of(e.value.get()));
        }
        return;
      case ValueKind::kLazyObject: {
        const auto& o = static_cast<const Object&>(v);
        // A lazy object is not a StrictObject, so it is read through the general Object interface,
        // fetching each value by its key.
        for (const TermPtr& k : o.Keys()) {
          Walk(NodeRef::Of(k.get()));
          TermPtr val = o.Get(*k);
          Walk(NodeRef::Of(val.get()));
        }
        return;
      }
      case ValueKind::kSet:
        for (const SetMember& m : static_cast<const Set&>(v).sortedKeys()) Walk(NodeRef::Of(m.term.get()));
        return;
      case ValueKind::kArrayComprehension: {
        const auto& c = static_cast<const ArrayComprehension&>(v);
        Walk(NodeRef::Of(c.Term.get()));
        Walk(NodeRef(c.Body));
        return;
      }
      case ValueKind::kSetComprehension: {
        const auto& c = static_cast<const SetComprehension&>(v);
        Walk(NodeRef::Of(c.Term.get()));
        Walk(NodeRef(c.Body));
        return;
      }
      case ValueKind::kObjectComprehension: {
        const auto& c = static_cast<const ObjectComprehension&>(v);
        Walk(NodeRef::Of(c.Key.get()));
        Walk(NodeRef::Of(c.Value.get()));
        Walk(NodeRef(c.Body));
        return;
      }
      case ValueKind::kTemplateString:
        for (const TemplatePart& part : static_cast<const TemplateString&>(v).Parts) {
          if (const ExprPtr* e = std::get_if<ExprPtr>(&part)) {
            Walk(NodeRef::Of(e->get()));
          } else if (const TermPtr* t = std::get_if<TermPtr>(&part)) {
            Walk(NodeRef::Of(t->get()));
          } else {
            // A part that holds neither alternative is still offered, as an absent node, so the
            // callback sees one offer for each part.
            Walk(NodeRef());
          }
        }
        return;
      case ValueKind::kNot:
        Walk(NodeRef(static_cast<const Not&>(v).Body));
        return;
      // Scalars, variables and other values without children end the walk here.
      default:
        return;
    }
  }

  Policy& p_;
};

// The general visitor: every node goes to the callback; names only when written.
struct GenericPolicy {
  static constexpr bool kAllArgs = false;
  FnRef<bool(NodeRef)> f;
  bool Offer(NodeRef x) { return f(x); }
  static bool WantsName(bool empty) { return !empty; }
};

// The typed walk of one node kind. Only the walk of variables sees head names and aliases, then also
// the empty ones.
template <class T>
struct TypedPolicy {
  static constexpr bool kAllArgs = true;
  FnRef<bool(const T&)> visit;

  // Nodes of other kinds answer false, so the walk passes through them to reach the T nodes below.
  // The caller's answer prunes at T nodes alone.
  bool Offer(NodeRef x) {
    const T* n = Get(x);
    return n != nullptr && visit(*n);
  }
  static bool WantsName(bool) { return std::is_same_v<T, Var>; }

  static const T* Get(NodeRef x) {
    if constexpr (std::is_same_v<T, Term>) {
      return x.term();
    } else if constexpr (std::is_same_v<T, Expr>) {
      return x.expr();
    } else if constexpr (std::is_same_v<T, Rule>) {
      return x.rule();
    } else if constexpr (std::is_same_v<T, Body>) {
      return x.body();
    } else if constexpr (std::is_same_v<T, With>) {
      return x.with();
    } else {
      // For value types such as Ref and Var; a null result means that the node is something else.
      return x.valueAs<T>();
    }
  }
};

// Lists the children of one node: the walk enters the node it starts at and offers each child to
// `child` without entering it.
struct ChildPolicy {
  static constexpr bool kAllArgs = true;
  FnRef<void(NodeRef)> child;
  // Makes a policy good for one walk: the first offer is the start node, which is entered, and
  // each later offer is a child. Reusing the object would treat the next start node as a child.
  bool entered = false;
  bool Offer(NodeRef x) {
    if (!entered) {
      entered = true;
      return false;
    }
    child(x);
    return true;
  }
  // Names are refused because their variables die when Name returns, while NestingLevels reads the
  // collected children later.
  static bool WantsName(bool) { return false; }
};

// The location a node carries, or nullptr.
LocationPtr LocOf(NodeRef x) {
  if (const Term* t = x.term()) return t->Loc();
  if (const Expr* e = x.expr()) return e->Location;
  if (const Rule* r = x.rule()) return r->Location;
  if (const Head* h = x.head()) return h->Location;
  if (const With* w = x.with()) return w->Location;
  // The kinds not tested above have no location here; NestingLevels then falls back on that of the
  // nearest ancestor.
  return nullptr;
}

template <class T>
void TypedWalk(NodeRef x, FnRef<bool(const T&)> visit) {
  TypedPolicy<T> p{visit};
  Walker<TypedPolicy<T>>(p).Walk(x);
}

// Visits a rule and its else branches without looking into heads or bodies. True ends this chain,
// as the later branches count as lying inside the rule.
void WalkRuleChain(const Rule* r, FnRef<bool(const Rule&)> visit) {
  for (; r != nullptr; r = r->Else.get()) {
    if (visit(*r)) return;
  }
}

}  // namespace

bool NodeRef::IsLocatedNode() const {
  switch (kind_) {
    case Kind::kAbsent:
    case Kind::kModule:
      return false;
    case Kind::kValue:
      // Of the values, a negation alone counts as a located node; the rest are reached through the
      // terms that hold them.
      return static_cast<const Value*>(p_)->kind() == ValueKind::kNot;
    default:
      return true;
  }
}

void GenericVisitor::Walk(NodeRef x) const {
  GenericPolicy p{f_};
  Walker<GenericPolicy>(p).Walk(x);
}

void WalkTerms(NodeRef x, FnRef<bool(const Term&)> visit) { TypedWalk<Term>(x, visit); }
// Head names and import aliases arrive here as variables made for the visit, so the callback must
// not keep their address.
void WalkVars(NodeRef x, FnRef<bool(const Var&)> visit) { TypedWalk<Var>(x, visit); }
void WalkExprs(NodeRef x, FnRef<bool(const Expr&)> visit) { TypedWalk<Expr>(x, visit); }
void WalkRefs(NodeRef x, FnRef<bool(const Ref&)> visit) { TypedWalk<Ref>(x, visit); }
void WalkBodies(NodeRef x, FnRef<bool(const Body&)> visit) { TypedWalk<Body>(x, visit); }
void WalkWiths(NodeRef x, FnRef<bool(const With&)> visit) { TypedWalk<With>(x, visit); }

void WalkRules(NodeRef x, FnRef<bool(const Rule&)> visit) {
  if (const Module* m = x.module()) {
    // Each rule of the module starts its own chain, so true from the callback skips that rule's
    // else branches and goes on with the next rule.
    for (const auto& r : m->Rules) WalkRuleChain(r.get(), visit);
    return;
  }
  if (const Rule* r = x.rule()) {
    WalkRuleChain(r, visit);
    return;
  }
  TypedWalk<Rule>(x, visit);
}

void WalkClosures(NodeRef x, FnRef<bool(NodeRef)> visit) {
  auto filter = [&](NodeRef n) {
    // These three are nodes of their own and not values, so they are tested before the value kinds
    // below.
    if (n.every() || n.logicalAnd() || n.logicalOr()) return visit(n);
    const Value* v = n.value();
    if (v == nullptr) return false;
    switch (v->kind()) {
      case ValueKind::kArrayComprehension:
      case ValueKind::kSetComprehension:
      case ValueKind::kObjectComprehension:
      case ValueKind::kNot:
        return visit(n);
      default:
        // False for everything else lets the walk go on, so closures nested in calls, collections
        // or other closures are still found.
        return false;
    }
  };
  GenericVisitor(filter).Walk(x);
}

void WalkNodes(NodeRef x, FnRef<bool(NodeRef)> visit) {
  // Nodes that are not located are withheld from the callback but still entered, since located
  // nodes may lie beneath them.
  auto filter = [&](NodeRef n) { return n.IsLocatedNode() && visit(n); };
  GenericVisitor(filter).Walk(x);
}

// Measures nesting with an explicit stack, so that deep input uses heap memory and not the call
// stack. From a body whose expression is the array term [1], the body and expression are at level
// 0, the array term at 1 and its element at 2. With limit 1 the walk stops at that element with
// levels 2 and exceeded set.
NestingResult NestingLevels(NodeRef x, int limit) {
  struct Item {
    NodeRef node;
    int level;
    LocationPtr loc;
  };
  NestingResult out;
  std::vector<Item> stack{{x, 0, nullptr}};
  std::vector<NodeRef> children;
  auto collect = [&](NodeRef c) { children.push_back(c); };
  while (!stack.empty()) {
    Item item = std::move(stack.back());
    stack.pop_back();
    // A node without a location keeps the one inherited from its parent, so `at` gives the closest
    // known position.
    if (LocationPtr l = LocOf(item.node)) item.loc = std::move(l);
    if (item.level > out.levels) out.levels = item.level;
    // Stops at the first node past the limit, so levels is the true maximum only when exceeded is
    // false.
    if (item.level > limit) {
      out.exceeded = true;
      out.at = std::move(item.loc);
      return out;
    }
    children.clear();
    // A new policy for each node, since its entered flag is used up by one walk.
    ChildPolicy p{collect};
    Walker<ChildPolicy>(p).Walk(item.node);
    const bool is_rule = item.node.rule() != nullptr;
    // Pushed in reverse so that the first child is popped first; nodes are then handled in walk
    // order, and the reported one is the earliest that goes too deep.
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
      // Terms and bodies add a level. A rule adds one just when its parent is a rule, that is, for
      // an else branch: a module's rules stay at the module's level 0, while the second else of a
      // chain is at 2.
      const bool deeper = it->term() != nullptr || it->body() != nullptr || (is_rule && it->rule() != nullptr);
      stack.push_back({*it, item.level + (deeper ? 1 : 0), item.loc});
    }
  }
  return out;
}

}  // namespace pexo::ast
