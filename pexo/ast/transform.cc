/*
 * Walks a tree depth first: a node goes to the transformer, and the walk then enters whatever was
 * answered. Walk::Any is the centre. It offers the node, stops at an empty answer, and otherwise
 * lets Descend pick the DescendNode overload or DescendValue for the kind. Those pass the children
 * to slot helpers, which mostly go back through Any, check the kind of the result and store it
 * last. An error returns straight up, so the slots above it stay unassigned.
 */
#include "pexo/ast/transform.h"

#include <type_traits>
#include <utility>

#include "pexo/ast/annotations.h"
#include "pexo/ast/walk_count.h"

namespace pexo::ast {
namespace {

using ostrel::Result;
using ostrel::Status;
using ostrel::Unexpected;

// A null pointer of some node type counts as nothing too, so a transformer may answer ValuePtr()
// or AnyNode() with the same effect.
bool IsAbsent(const AnyNode& x) {
  return std::visit(
      [](const auto& p) {
        if constexpr (std::is_same_v<std::decay_t<decltype(p)>, std::monostate>) {
          return true;
        } else {
          return p == nullptr;
        }
      },
      x);
}

std::string_view ValueKindName(const Value& v) {
  switch (v.kind()) {
    case ValueKind::kNull:
      return "Null";
    case ValueKind::kBoolean:
      return "Boolean";
    case ValueKind::kNumber:
      return "Number";
    case ValueKind::kString:
      return "String";
    case ValueKind::kTemplateString:
      return "TemplateString";
    case ValueKind::kVar:
      return "Var";
    case ValueKind::kRef:
      return "Ref";
    case ValueKind::kArray:
      return "Array";
    case ValueKind::kObject:
    case ValueKind::kLazyObject:
      return "Object";
    case ValueKind::kSet:
      return "Set";
    case ValueKind::kArrayComprehension:
      return "ArrayComprehension";
    case ValueKind::kObjectComprehension:
      return "ObjectComprehension";
    case ValueKind::kSetComprehension:
      return "SetComprehension";
    case ValueKind::kCall:
      return "Call";
    case ValueKind::kNot:
      return "Not";
    case ValueKind::kForeign:
      return v.ForeignTypeName();
  }
  return "Value";
}

ostrel::Error Mismatch(std::string_view want, const AnyNode& got) {
  return ostrel::Errorf("illegal transform: %s != %s", want, AnyNodeKindName(got));
}

// The pointer of kind P the handle holds, or null.
template <class P>
P Get(const AnyNode& x) {
  if (const P* p = std::get_if<P>(&x)) return *p;
  return nullptr;
}

// The value the handle holds as kind T (Ref, Var, ...), or null.
template <class T>
Rc<T> GetValue(const AnyNode& x) {
  const ValuePtr* v = std::get_if<ValuePtr>(&x);
  if (v == nullptr || *v == nullptr || (*v)->As<T>() == nullptr) return nullptr;
  return StaticRcCast<T>(*v);
}

// A handle on a list that lives inside its holder, for the call that offers it.
template <class L>
std::shared_ptr<L> Borrow(L& list) {
  // The aliasing constructor with an empty owner gives a non-null pointer without a control block:
  // dropping the handle frees nothing, and copies of it do not keep the holder alive.
  return std::shared_ptr<L>(std::shared_ptr<void>(), &list);
}

// Term and Value name methods inside this class, so the node type has to be written ast::Term
// here.
class Walk {
 public:
  explicit Walk(Transformer& t) : t_(t) {}

  Result<AnyNode> Any(const AnyNode& x) {
    detail::CountWalkVisit();
    // Terms are unwrapped before the transformer is asked. A null term becomes a null ValuePtr and
    // is still offered. The recursive call counts again, so a term adds two visits.
    if (const TermPtr* term = std::get_if<TermPtr>(&x)) {
      return Any(AnyNode(*term == nullptr ? ValuePtr() : (*term)->value()));
    }
    OSTREL_ASSIGN_OR_RETURN(AnyNode y, t_.Transform(x));
    // Descend dereferences its pointer, so an empty answer has to leave here. It is no error at
    // this level: the slot that asked decides.
    if (IsAbsent(y)) return AnyNode();
    // The descent enters the answer, not x. An answer that contains what the transformer replaces
    // is replaced again, so turning x into [x] would not end.
    OSTREL_RETURN_IF_ERROR(Descend(y));
    return y;
  }

  // A slot filled through Transform: the result must be of the slot's kind P.
  template <class P>
  Status Slot(P& slot, std::string_view kind) {
    // The kind is checked after Any has walked the answer, so a refused answer may already be
    // rewritten inside. The assignment comes last, which is why the old child stays on either
    // failure.
    OSTREL_ASSIGN_OR_RETURN(AnyNode r, Any(AnyNode(slot)));
    P p = Get<P>(r);
    if (p == nullptr) return Unexpected(Mismatch(kind, r));
    slot = std::move(p);
    return ostrel::OkStatus();
  }

  // The term must not be null; TermSlot and transformTerm test for that before they call.
  Result<TermPtr> Term(const TermPtr& term) {
    OSTREL_ASSIGN_OR_RETURN(ValuePtr v, Value(term->value()));
    if (term->IsImmortal()) {
      // A process-wide term: the caller's slot gets a fresh term, the shared one stays as it is.
      return MakeRc<ast::Term>(std::move(v), term->Loc());
    }
    // Writing into the term keeps its address, so other holders of it see the new value too. An
    // equal pointer means the value was kept or edited in place, with nothing left to store.
    if (v.get() != term->get()) term->SetValue(std::move(v));
    return term;
  }

  Status TermSlot(TermPtr& slot) {
    if (slot == nullptr) return ostrel::OkStatus();
    OSTREL_ASSIGN_OR_RETURN(TermPtr t, Term(slot));
    slot = std::move(t);
    return ostrel::OkStatus();
  }

  // A value may change its kind, so a variable can become a number; nothing and non-value nodes
  // are refused. The error names the kind held before, as in "Var != <nil>".
  Result<ValuePtr> Value(const ValuePtr& v) {
    OSTREL_ASSIGN_OR_RETURN(AnyNode r, Any(AnyNode(v)));
    const ValuePtr* out = std::get_if<ValuePtr>(&r);
    if (out == nullptr || *out == nullptr) {
      return Unexpected(Mismatch(v ? ValueKindName(*v) : std::string_view("<nil>"), r));
    }
    return *out;
  }

  // A head name or import alias: offered as a variable, without descent; nothing empties it.
  Status Name(std::string& name) {
    OSTREL_ASSIGN_OR_RETURN(AnyNode r, t_.Transform(AnyNode(ValuePtr(Var::New(name)))));
    if (IsAbsent(r)) {
      name.clear();
      return ostrel::OkStatus();
    }
    Rc<Var> v = GetValue<Var>(r);
    if (v == nullptr) return Unexpected(Mismatch("Var", r));
    name = std::string(v->name());
    return ostrel::OkStatus();
  }

  // A body or argument list stored inside its holder.
  template <class L>
  Status ListSlot(L& list, std::string_view kind) {
    std::shared_ptr<L> handle = Borrow(list);
    OSTREL_ASSIGN_OR_RETURN(AnyNode r, Any(AnyNode(handle)));
    std::shared_ptr<L> p = Get<std::shared_ptr<L>>(r);
    if (p == nullptr) return Unexpected(Mismatch(kind, r));
    // An unchanged answer points back at list, whose elements were already rewritten in place. An
    // answer pointing elsewhere is copied, since the holder stores the list by value.
    if (p.get() != &list) list = *p;
    return ostrel::OkStatus();
  }

  Status BodySlot(Body& b) { return ListSlot(b, "Body"); }

  // A head's reference, offered as one reference value.
  Status RefSlot(std::vector<TermPtr>& ref) {
    OSTREL_ASSIGN_OR_RETURN(AnyNode r, Any(AnyNode(ValuePtr(Ref::New(TermList(TermSpan(ref)))))));
    Rc<Ref> out = GetValue<Ref>(r);
    if (out == nullptr) return Unexpected(Mismatch("Ref", r));
    ref.assign(out->terms().begin(), out->terms().end());
    return ostrel::OkStatus();
  }

  // The terms of a list, each through the term walk; a fresh term (for an interned one) is stored back.
  template <class List>
  Status Terms(List& terms) {
    for (TermPtr& t : terms) OSTREL_RETURN_IF_ERROR(TermSlot(t));
    return ostrel::OkStatus();
  }

  // The terms of a reference or call value; a new list when a term had to be replaced.
  Result<std::vector<TermPtr>> TermsOf(const TermList& list, bool* changed) {
    // Works on a copy of the list. An ordinary term is updated in place and keeps its address,
    // which leaves *changed alone; an interned one comes back as a new term, and one of those is
    // enough to make the caller rebuild the value.
    std::vector<TermPtr> out(list.begin(), list.end());
    for (size_t i = 0; i < out.size(); ++i) {
      OSTREL_RETURN_IF_ERROR(TermSlot(out[i]));
      if (out[i].get() != list[i].get()) *changed = true;
    }
    return out;
  }

  // The visited pointer refers into y, so when DescendValue assigns a rebuilt value, that is what
  // Any returns.
  Status Descend(AnyNode& y) {
    return std::visit(
        [&](auto& p) -> Status {
          using P = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<P, std::monostate>) {
            return ostrel::OkStatus();
          } else if constexpr (std::is_same_v<P, ValuePtr>) {
            return DescendValue(p);
          } else {
            return DescendNode(*p);
          }
        },
        y);
  }

  // The order decides what is done at a failure: if the second rule fails, the package, the
  // imports and the first rule are rewritten, annotations and comments are not. List entries are
  // not tested for null; a null one is offered and fails unless the transformer supplies a node.
  Status DescendNode(Module& m) {
    if (m.Package) OSTREL_RETURN_IF_ERROR(Slot(m.Package, "Package"));
    for (auto& i : m.Imports) OSTREL_RETURN_IF_ERROR(Slot(i, "Import"));
    for (auto& r : m.Rules) OSTREL_RETURN_IF_ERROR(Slot(r, "Rule"));
    for (auto& a : m.Annotations) OSTREL_RETURN_IF_ERROR(Slot(a, "Annotations"));
    for (auto& c : m.Comments) OSTREL_RETURN_IF_ERROR(Slot(c, "Comment"));
    return ostrel::OkStatus();
  }

  Status DescendNode(Package& p) {
    if (p.Path == nullptr) return ostrel::OkStatus();
    OSTREL_ASSIGN_OR_RETURN(AnyNode r, Any(AnyNode(p.Path->value())));
    Rc<Ref> ref = GetValue<Ref>(r);
    if (ref == nullptr) return Unexpected(Mismatch("Ref", r));
    // A different reference gets a new term with the old location instead of SetValue, so other
    // holders of the old term keep the reference they had.
    if (ref.get() != p.Path->get()) p.Path = MakeRc<ast::Term>(std::move(ref), p.Path->Loc());
    return ostrel::OkStatus();
  }

  Status DescendNode(Import& i) {
    OSTREL_RETURN_IF_ERROR(TermSlot(i.Path));
    return Name(i.Alias);
  }

  Status DescendNode(Rule& r) {
    if (r.Head) OSTREL_RETURN_IF_ERROR(Slot(r.Head, "Head"));
    OSTREL_RETURN_IF_ERROR(BodySlot(r.Body));
    if (r.Else) OSTREL_RETURN_IF_ERROR(Slot(r.Else, "Rule"));
    return ostrel::OkStatus();
  }

  // Reference and name are separate slots. For p := 1 the transformer meets p twice, first as the
  // variable in the reference, where another kind of value is accepted, then as the name, which
  // must stay a variable.
  Status DescendNode(Head& h) {
    OSTREL_RETURN_IF_ERROR(RefSlot(h.Reference));
    OSTREL_RETURN_IF_ERROR(Name(h.Name));
    OSTREL_RETURN_IF_ERROR(ListSlot(h.Args, "Args"));
    OSTREL_RETURN_IF_ERROR(TermSlot(h.Key));
    return TermSlot(h.Value);
  }

  Status DescendNode(std::vector<TermPtr>& args) { return Terms(args); }

  Status DescendNode(Body& b) {
    for (auto& e : b) {
      if (e) OSTREL_RETURN_IF_ERROR(Slot(e, "Expr"));
    }
    return ostrel::OkStatus();
  }

  Status DescendNode(Expr& e) {
    // A call's term list includes its operator at index 0, so x = y gives three terms. The with
    // modifiers follow later and stay untouched when the terms fail.
    OSTREL_RETURN_IF_ERROR(std::visit(
        [&](auto& x) -> Status {
          using X = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<X, std::monostate>) {
            return ostrel::OkStatus();
          } else if constexpr (std::is_same_v<X, std::vector<TermPtr>>) {
            return Terms(x);
          } else if constexpr (std::is_same_v<X, TermPtr>) {
            return TermSlot(x);
          } else if constexpr (std::is_same_v<X, SomeDeclPtr>) {
            if (x == nullptr) return ostrel::OkStatus();
            // Offered whole and not entered, so a transformer that wants the declared variables
            // has to handle the SomeDecl itself. A wrong answer is reported against "Expr", the
            // kind of the holder.
            OSTREL_ASSIGN_OR_RETURN(AnyNode r, t_.Transform(AnyNode(x)));
            SomeDeclPtr s = Get<SomeDeclPtr>(r);
            if (s == nullptr) return Unexpected(Mismatch("Expr", r));
            x = std::move(s);
            return ostrel::OkStatus();
          } else if constexpr (std::is_same_v<X, EveryPtr>) {
            // The every node itself is not offered here; its parts are opened directly, and a
            // missing key is skipped by TermSlot.
            if (x == nullptr) return ostrel::OkStatus();
            OSTREL_RETURN_IF_ERROR(TermSlot(x->Key));
            OSTREL_RETURN_IF_ERROR(TermSlot(x->Value));
            OSTREL_RETURN_IF_ERROR(TermSlot(x->Domain));
            return BodySlot(x->Body);
          } else {
            // And, or and negated bodies: their operands, not the node itself.
            if (x == nullptr) return ostrel::OkStatus();
            if constexpr (std::is_same_v<X, Rc<Not>>) {
              return BodySlot(x->Body);
            } else {
              OSTREL_RETURN_IF_ERROR(BodySlot(x->Lhs));
              return BodySlot(x->Rhs);
            }
          }
        },
        e.Terms));
    for (auto& w : e.With) {
      if (w) OSTREL_RETURN_IF_ERROR(Slot(w, "With"));
    }
    return ostrel::OkStatus();
  }

  Status DescendNode(With& w) {
    OSTREL_RETURN_IF_ERROR(TermSlot(w.Target));
    return TermSlot(w.Value);
  }

  // Nodes offered on their own that have no slots here.
  Status DescendNode(Comment&) { return ostrel::OkStatus(); }
  // std::visit needs a DescendNode call for each alternative of AnyNode, so the empty overloads
  // must exist. They run when such a node is the root of the walk or a transformer's answer.
  Status DescendNode(Annotations&) { return ostrel::OkStatus(); }
  Status DescendNode(SomeDecl&) { return ostrel::OkStatus(); }
  Status DescendNode(Every&) { return ostrel::OkStatus(); }
  Status DescendNode(LogicalAnd&) { return ostrel::OkStatus(); }
  Status DescendNode(LogicalOr&) { return ostrel::OkStatus(); }
  Status DescendNode(ast::Term&) { return ostrel::OkStatus(); }

  Status DescendValue(ValuePtr& v) {
    switch (v->kind()) {
      case ValueKind::kRef:
      case ValueKind::kCall: {
        const bool is_ref = v->kind() == ValueKind::kRef;
        const TermList& list = is_ref ? v->As<Ref>()->terms() : v->As<Call>()->terms();
        bool changed = false;
        OSTREL_ASSIGN_OR_RETURN(std::vector<TermPtr> terms, TermsOf(list, &changed));
        if (changed) {
          v = is_ref ? ValuePtr(Ref::New(TermList(std::move(terms)))) : ValuePtr(Call::New(TermList(std::move(terms))));
        }
        return ostrel::OkStatus();
      }
      case ValueKind::kArray: {
        auto* a = v->As<Array>();
        for (size_t i = 0; i < a->Len(); ++i) {
          // Elements are set in place, so the array keeps its address and the term around it needs
          // no SetValue.
          OSTREL_ASSIGN_OR_RETURN(TermPtr t, Term(a->Elem(i)));
          a->Set(i, std::move(t));
        }
        return ostrel::OkStatus();
      }
      case ValueKind::kObject: {
        const auto& o = *v->As<StrictObject>();
        // Changed keys can alter order and equality, so the entries go into a new object even if
        // nothing changed. Keys that become equal collapse: if "a" and "b" both turn into "k", "b"
        // is inserted later and its value remains. o refers into v, so v is replaced after the
        // loop.
        auto out = NewObjectWithCapacity(o.Len());
        for (const ObjectEntry& e : o.sortedKeys()) {
          OSTREL_ASSIGN_OR_RETURN(TermPtr k, Term(e.key));
          OSTREL_ASSIGN_OR_RETURN(TermPtr val, Term(e.value));
          out->Insert(std::move(k), std::move(val));
        }
        v = std::move(out);
        return ostrel::OkStatus();
      }
      case ValueKind::kSet: {
        const auto& s = *v->As<Set>();
        auto out = NewSetWithCapacity(s.Len());
        for (const SetMember& m : s.sortedKeys()) {
          OSTREL_ASSIGN_OR_RETURN(TermPtr t, Term(m.term));
          out->Add(std::move(t));
        }
        v = std::move(out);
        return ostrel::OkStatus();
      }
      case ValueKind::kArrayComprehension: {
        auto* c = v->As<ArrayComprehension>();
        OSTREL_RETURN_IF_ERROR(TermSlot(c->Term));
        return BodySlot(c->Body);
      }
      case ValueKind::kSetComprehension: {
        auto* c = v->As<SetComprehension>();
        OSTREL_RETURN_IF_ERROR(TermSlot(c->Term));
        return BodySlot(c->Body);
      }
      case ValueKind::kObjectComprehension: {
        auto* c = v->As<ObjectComprehension>();
        OSTREL_RETURN_IF_ERROR(TermSlot(c->Key));
        OSTREL_RETURN_IF_ERROR(TermSlot(c->Value));
        return BodySlot(c->Body);
      }
      case ValueKind::kTemplateString:
        for (TemplatePart& part : v->As<TemplateString>()->Parts) {
          if (ExprPtr* e = std::get_if<ExprPtr>(&part); e != nullptr && *e != nullptr) {
            OSTREL_RETURN_IF_ERROR(Slot(*e, "Expr"));
          }
        }
        return ostrel::OkStatus();
      default:
        return ostrel::OkStatus();
    }
  }

 private:
  Transformer& t_;
};

}  // namespace

std::string_view AnyNodeKindName(const AnyNode& x) {
  if (IsAbsent(x)) return "<nil>";
  if (const ValuePtr* v = std::get_if<ValuePtr>(&x)) return ValueKindName(**v);
  // Indexed by the variant's alternative, so the order must follow AnyNode: a rule is alternative
  // 5, and kNames[5] is "Rule". ValuePtr comes last and is handled above, hence the minus one. The
  // assertion notices a changed count, not a changed order.
  static constexpr std::string_view kNames[] = {
      "<nil>", "Module", "Package",  "Import", "Comment",    "Rule",      "Head",        "Args", "Body",
      "Expr",  "With",   "SomeDecl", "Every",  "LogicalAnd", "LogicalOr", "Annotations", "Term"};
  static_assert(std::size(kNames) == std::variant_size_v<AnyNode> - 1);
  return kNames[x.index()];
}

Result<AnyNode> Transform(Transformer& t, const AnyNode& x) { return Walk(t).Any(x); }

Result<TermPtr> transformTerm(Transformer& t, const TermPtr& term) {
  // Walk::Term dereferences its argument, so null goes back without asking the transformer.
  if (term == nullptr) return term;
  return Walk(t).Term(term);
}

Result<AnyNode> TransformVars(const AnyNode& x, FnRef<Result<ValuePtr>(const Rc<Var>&)> f) {
  auto cb = [&](const AnyNode& n) -> Result<AnyNode> {
    Rc<Var> v = GetValue<Var>(n);
    if (v == nullptr) return n;
    // The walk enters this answer, so variables inside it go to f as well. A null answer makes a
    // term slot fail, but for a variable at the root it gives an empty result without error.
    OSTREL_ASSIGN_OR_RETURN(ValuePtr r, f(v));
    return AnyNode(std::move(r));
  };
  // cb must be a named local: the transformer refers to it, and a temporary lambda would be gone
  // before Transform runs.
  GenericTransformer t(cb);
  return Transform(t, x);
}

Result<AnyNode> TransformComprehensions(const AnyNode& x, FnRef<Result<ValuePtr>(const ValuePtr&)> f) {
  auto cb = [&](const AnyNode& n) -> Result<AnyNode> {
    const ValuePtr* v = std::get_if<ValuePtr>(&n);
    if (v == nullptr || *v == nullptr) return n;
    switch ((*v)->kind()) {
      case ValueKind::kArrayComprehension:
      case ValueKind::kSetComprehension:
      case ValueKind::kObjectComprehension: {
        OSTREL_ASSIGN_OR_RETURN(ValuePtr r, f(*v));
        return AnyNode(std::move(r));
      }
      default:
        return n;
    }
  };
  GenericTransformer t(cb);
  return Transform(t, x);
}

}  // namespace pexo::ast
