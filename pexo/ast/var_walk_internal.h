#pragma once
// The variable walk shared by both collectors: VarVisitor (read-only nodes, variables kept with the
// location of their last term) and the compiler's VarCollector (its own mutable copies, names only).
// VarWalk decides, under the skip flags, which parts of a tree are walked and which variables are met,
// in one fixed child order; a node adaptor says how nodes are read and made, a sink what is kept of a
// variable. The walk allocates nothing itself; what storing a variable costs is the sink's business.
#include <cstddef>
#include <memory>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "pexo/ast/function_ref.h"
#include "pexo/ast/policy_module.h"
#include "pexo/ast/term.h"
#include "pexo/ast/walk_count.h"

namespace pexo::ast::detail {

// One walk over a node under the flags, feeding the sink.
//
// Nodes, the node adaptor:
//   using Node: a copyable handle to a node or value; default-constructed it is absent. Its accessors
//     module(), package(), import(), rule(), head(), args(), body(), expr(), with(), term(), some(),
//     every() and value() return the node as that kind, or nullptr.
//   static logicalAnd(Node), logicalOr(Node): the node as that kind, or nullptr.
//   template <class T> static Node Of(T* p): the node p points to; absent for nullptr.
// Flags: the eight Skip... booleans of the collectors' parameters, read as the walk goes.
// Sink:
//   Add(const Var&): a variable met; an existing entry is kept.
//   AddName(std::string_view): a head name or import alias, collected as a variable.
//   SetLoc(const Var&, const LocationPtr&): the variable was met as a term there; for a member only,
//     the last call winning.
template <class Nodes, class Flags, class Sink>
class VarWalk {
 public:
  using Node = typename Nodes::Node;

  // `custom`, when not null, is offered every node the walk reaches (also an absent one) before
  // anything else; true means it has handled the node.
  VarWalk(const Flags& flags, Sink& sink, const FnRef<bool(Node)>* custom)
      : flags_(flags), sink_(sink), custom_(custom) {}

  // The custom visit, then the flag tests, then the children.
  void Walk(Node x) {
    CountWalkVisit();
    if (custom_ != nullptr && (*custom_)(x)) return;
    if (!visit(x)) walkChildren(x);
  }
  // The terms from `from` on: each value, then its term's location.
  void WalkRefTerms(TermSpan terms, size_t from) {
    for (size_t i = from; i < terms.size(); ++i) {
      walkValueOf(terms[i]);
      if (const Var* v = VarOf(terms[i])) sink_.SetLoc(*v, terms[i]->Loc());
    }
  }
  void WalkExprs(const Body& b) {
    for (const ExprPtr& e : b) Walk(Nodes::Of(e.get()));
  }
  // The value of each argument.
  void WalkArgs(const std::vector<TermPtr>& args) {
    for (const TermPtr& t : args) walkValueOf(t);
  }

 private:
  static const Var* VarOf(const TermPtr& t) {
    return t == nullptr || t->get() == nullptr ? nullptr : t->get()->template As<Var>();
  }
  // The operator reference of a call's terms, or nullptr for a call without one.
  static const Ref* OperatorRef(TermSpan call) {
    if (call.empty() || call[0] == nullptr || call[0]->get() == nullptr) return nullptr;
    return call[0]->get()->template As<Ref>();
  }

  void walkTerm(const TermPtr& t) { Walk(Nodes::Of(t.get())); }
  void walkValueOf(const TermPtr& t) { Walk(t == nullptr ? Node() : Nodes::Of(t->get())); }
  // The terms after the head of a reference value, as terms; nothing for a value that is no reference.
  void walkRefTail(const TermPtr& t) {
    if (t == nullptr || t->get() == nullptr) return;
    const Ref* r = t->get()->template As<Ref>();
    if (r == nullptr) return;
    for (size_t i = 1; i < r->size(); ++i) walkTerm((*r)[i]);
  }
  // A call's operands and the tail of its operator reference, as terms.
  void walkCallOperands(TermSpan call) {
    if (const Ref* op = OperatorRef(call)) {
      for (size_t i = 1; i < op->size(); ++i) walkTerm((*op)[i]);
    }
    for (size_t i = 1; i < call.size(); ++i) walkTerm(call[i]);
  }

  // The flag tests made before the children of x are walked; true when x is done with.
  bool visit(Node x) {
    const Value* v = x.value();
    const ValueKind kind = v != nullptr ? v->kind() : ValueKind::kNull;
    if (flags_.SkipObjectKeys && v != nullptr && Object::IsKind(kind)) {
      // StrictObject::Foreach runs in key order; another implementation's runs in its own.
      static_cast<const Object*>(v)->Foreach([&](const TermPtr&, const TermPtr& val) { walkTerm(val); });
      return true;
    }
    if (flags_.SkipRefHead && v != nullptr && kind == ValueKind::kRef) {
      const auto& r = static_cast<const Ref&>(*v);
      for (size_t i = 1; i < r.size(); ++i) walkTerm(r[i]);
      return true;
    }
    if (flags_.SkipClosures) {
      if (Nodes::logicalAnd(x) != nullptr || Nodes::logicalOr(x) != nullptr) return true;
      if (v != nullptr) {
        switch (kind) {
          case ValueKind::kArrayComprehension:
          case ValueKind::kSetComprehension:
          case ValueKind::kObjectComprehension:
          case ValueKind::kTemplateString:
          case ValueKind::kNot:
            return true;
          default:
            break;
        }
      }
      if (const Expr* e = x.expr()) {
        if (const auto* ev = std::get_if<std::shared_ptr<Every>>(&e->Terms)) {
          if (*ev != nullptr) walkTerm((*ev)->Domain);
          return true;
        }
      }
    }
    if (flags_.SkipWithTarget) {
      if (const With* w = x.with()) {
        walkTerm(w->Value);
        return true;
      }
    }
    if (flags_.SkipSets && v != nullptr && kind == ValueKind::kSet) return true;
    if (flags_.SkipRefCallHead) {
      if (const With* w = x.with()) {
        walkRefTail(w->Target);
        const Value* wv = w->Value != nullptr ? w->Value->get() : nullptr;
        if (wv != nullptr && wv->kind() == ValueKind::kRef) {
          walkRefTail(w->Value);
        } else {
          walkTerm(w->Value);
        }
        return true;
      }
      if (const Expr* e = x.expr()) {
        if (const auto* call = e->CallTerms()) {
          walkCallOperands(*call);
          for (const WithPtr& w : e->With) Walk(Nodes::Of(w.get()));
          return true;
        }
      }
      if (v != nullptr && kind == ValueKind::kCall) {
        walkCallOperands(static_cast<const Call&>(*v).terms().span());
        return true;
      }
    }
    if (flags_.SkipTemplateStrings && v != nullptr && kind == ValueKind::kTemplateString) return true;
    if (v != nullptr && kind == ValueKind::kVar) {
      const auto& var = static_cast<const Var&>(*v);
      if (!(flags_.SkipWildcardVars && var.IsWildcard())) sink_.Add(var);
      return true;
    }
    return false;
  }

  // Children marked "term" are walked as terms (a variable among them takes the term's location), the
  // others by their value alone. The kinds are tested in the order of how often they come.
  void walkChildren(Node x) {
    if (const Value* v = x.value()) {
      walkValueChildren(*v);
    } else if (const Term* t = x.term()) {
      Walk(Nodes::Of(t->get()));
      if (t->get() != nullptr && t->get()->kind() == ValueKind::kVar) {
        sink_.SetLoc(static_cast<const Var&>(*t->get()), t->Loc());
      }
    } else if (const Expr* e = x.expr()) {
      walkExprChildren(*e);
    } else if (const Body* b = x.body()) {
      WalkExprs(*b);
    } else if (const With* w = x.with()) {
      walkValueOf(w->Target);
      walkValueOf(w->Value);
    } else if (const Head* h = x.head()) {
      if (!h->Reference.empty()) {
        WalkRefTerms(h->Reference, flags_.SkipRefHead ? 1 : 0);
      } else {
        sink_.AddName(h->Name);
        if (h->Key != nullptr) walkTerm(h->Key);
      }
      WalkArgs(h->Args);
      if (h->Value != nullptr) walkTerm(h->Value);
    } else if (const std::vector<TermPtr>* args = x.args()) {
      WalkArgs(*args);
    } else if (const Rule* r = x.rule()) {
      walkRuleChain(*r);
    } else if (const SomeDecl* s = x.some()) {
      for (const TermPtr& sym : s->Symbols) walkTerm(sym);
    } else if (const Every* ev = x.every()) {
      if (ev->Key != nullptr) walkValueOf(ev->Key);
      walkTerm(ev->Value);
      walkTerm(ev->Domain);
      WalkExprs(ev->Body);
    } else if (const LogicalAnd* a = Nodes::logicalAnd(x)) {
      WalkExprs(a->Lhs);
      WalkExprs(a->Rhs);
    } else if (const LogicalOr* o = Nodes::logicalOr(x)) {
      WalkExprs(o->Lhs);
      WalkExprs(o->Rhs);
    } else if (const Module* m = x.module()) {
      // Package, imports, annotations and comments hold no variables of the module's rules.
      for (const RulePtr& rule : m->Rules) Walk(Nodes::Of(rule.get()));
    } else if (const Package* p = x.package()) {
      if (p->Path != nullptr && p->Path->get() != nullptr) {
        const Ref* path = p->Path->get()->template As<Ref>();
        if (path != nullptr) WalkRefTerms(path->span(), flags_.SkipRefHead ? 1 : 0);
      }
    } else if (const Import* i = x.import()) {
      walkTerm(i->Path);
      if (!i->Alias.empty()) sink_.AddName(i->Alias);
    }
    // Absent nodes, comments and annotations have no variables.
  }

  // The else chain is followed in a loop, each link offered as Walk would offer it.
  void walkRuleChain(const Rule& first) {
    for (const Rule* r = &first;;) {
      if (r->Head != nullptr) Walk(Nodes::Of(r->Head.get()));
      WalkExprs(r->Body);
      if (r->Else == nullptr) return;
      const Node next = Nodes::Of(r->Else.get());
      if (custom_ != nullptr && (*custom_)(next)) return;
      if (visit(next)) return;
      r = r->Else.get();
    }
  }

  void walkExprChildren(const Expr& e) {
    std::visit(
        [&](const auto& t) {
          using T = std::decay_t<decltype(t)>;
          if constexpr (std::is_same_v<T, std::vector<TermPtr>>) {
            for (const TermPtr& c : t) walkValueOf(c);
          } else if constexpr (std::is_same_v<T, TermPtr>) {
            walkTerm(t);
          } else if constexpr (std::is_same_v<T, Rc<Not>>) {
            Walk(Nodes::Of(static_cast<Value*>(t.get())));
          } else if constexpr (!std::is_same_v<T, std::monostate>) {
            Walk(Nodes::Of(t.get()));  // some, every, and, or
          }
        },
        e.Terms);
    for (const WithPtr& w : e.With) Walk(Nodes::Of(w.get()));
  }

  void walkValueChildren(const Value& v) {
    switch (v.kind()) {
      case ValueKind::kRef:
        for (const TermPtr& t : static_cast<const Ref&>(v).span()) walkValueOf(t);
        return;
      case ValueKind::kCall:
        for (const TermPtr& t : static_cast<const Call&>(v).terms().span()) walkValueOf(t);
        return;
      case ValueKind::kArray:
        for (const TermPtr& t : static_cast<const Array&>(v).Elems().span()) walkTerm(t);
        return;
      case ValueKind::kObject:
        static_cast<const StrictObject&>(v).Foreach([&](const TermPtr& k, const TermPtr& val) {
          walkTerm(k);
          walkTerm(val);
        });
        return;
      case ValueKind::kSet:
        static_cast<const Set&>(v).Foreach([&](const TermPtr& t) { walkTerm(t); });
        return;
      case ValueKind::kArrayComprehension: {
        const auto& c = static_cast<const ArrayComprehension&>(v);
        walkValueOf(c.Term);
        WalkExprs(c.Body);
        return;
      }
      case ValueKind::kSetComprehension: {
        const auto& c = static_cast<const SetComprehension&>(v);
        walkValueOf(c.Term);
        WalkExprs(c.Body);
        return;
      }
      case ValueKind::kObjectComprehension: {
        const auto& c = static_cast<const ObjectComprehension&>(v);
        walkValueOf(c.Key);
        walkValueOf(c.Value);
        WalkExprs(c.Body);
        return;
      }
      case ValueKind::kTemplateString:
        for (const TemplatePart& p : static_cast<const TemplateString&>(v).Parts) {
          if (const ExprPtr* e = std::get_if<ExprPtr>(&p)) {
            Walk(Nodes::Of(e->get()));
          } else if (const TermPtr* t = std::get_if<TermPtr>(&p)) {
            walkTerm(*t);
          } else {
            Walk(Node());
          }
        }
        return;
      case ValueKind::kNot:
        WalkExprs(static_cast<const Not&>(v).Body);
        return;
      default:
        // Scalars and variables have no children; a lazy object is data read from the store and is
        // not walked.
        return;
    }
  }

  const Flags& flags_;
  Sink& sink_;
  const FnRef<bool(Node)>* custom_;
};

}  // namespace pexo::ast::detail
