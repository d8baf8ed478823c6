// Local variables: the scope stack, the rewrite of declarations, statements, expressions and terms, the
// unused-variable checks, and the RewriteLocalVars stage.
#include <algorithm>
#include <array>
#include <optional>

#include "pexo/ast/local_vars_internal.h"
#include "pexo/ast/resolve_internal.h"
#include "pexo/ast/text.h"

namespace pexo::ast::detail {

namespace {

// While the rewrite of a module set runs, the occurrences of one renamed variable share one value
// instead of a value of their own each (values are never changed once made). The occurrences of a
// variable come close together (one rule), so a small table of the names met last, one per slot by
// hash, finds nearly all of them without growing with the policy; a miss only makes a fresh value.
constexpr size_t kRenamedSlots = 64;
using RenamedTable = std::array<Rc<Var>, kRenamedSlots>;
// Points at the table of the rewrite now running on this thread, or is null when none runs. It is
// thread-local, so rewrites on different threads do not share slots.
thread_local RenamedTable* renamed_vars = nullptr;

// Makes the table for one rewrite; a nested rewrite keeps the outer one's.
class RenamedVarScope {
 public:
  // Remembers the table found on entry, so nested scopes unwind in order. Only the outermost
  // scope, which finds null, installs its own table; an inner one leaves its vars_ idle.
  RenamedVarScope() : prev_(renamed_vars) {
    if (prev_ == nullptr) renamed_vars = &vars_;
  }
  ~RenamedVarScope() { renamed_vars = prev_; }
  // A copy would restore the pointer a second time when destroyed, and renamed_vars points into
  // the original's vars_, so the scope must stay where it was made.
  RenamedVarScope(const RenamedVarScope&) = delete;
  RenamedVarScope& operator=(const RenamedVarScope&) = delete;

 private:
  RenamedTable* prev_;
  RenamedTable vars_;
};

// The variable named `name`: the value the running rewrite shares, or a fresh one outside a rewrite.
Rc<Var> RenamedVar(std::string_view name) {
  if (renamed_vars == nullptr) return Var::New(name);
  // The slot is taken by reference, so the assignment below replaces the table's entry itself.
  Rc<Var>& slot = (*renamed_vars)[std::hash<std::string_view>{}(name) % kRenamedSlots];
  // Two names can fall on the same slot, so the stored name is compared too. The newcomer takes
  // the slot, while terms that hold the old value keep it alive through their own count.
  if (!slot || slot->name() != name) slot = Var::New(name);
  return slot;
}

}  // namespace

// The scope stack.

bool localDeclaredVars::Declared(std::string_view v, std::string* out) const {
  // Searches from the innermost scope outwards, so an inner declaration shadows an outer one: with
  // x bound to g1 outside and to g2 inside, x gives g2 until the inner scope is popped. A name
  // that was merely seen is bound to itself, so true does not mean that the name was renamed;
  // callers compare the result with the name. On false `out` is left untouched.
  const std::string key(v);
  for (auto it = vars.rbegin(); it != vars.rend(); ++it) {
    auto f = it->vs.find(key);
    if (f != it->vs.end()) {
      *out = f->second;
      return true;
    }
  }
  return false;
}

// Gives the kind recorded in the nearest scope that knows the name, so a caller can tell a real
// declaration from a mere mention.
bool localDeclaredVars::GlobalOccurrence(std::string_view v, varOccurrence* out) const {
  const std::string key(v);
  for (auto it = vars.rbegin(); it != vars.rend(); ++it) {
    auto f = it->occurrence.find(key);
    if (f != it->occurrence.end()) {
      *out = f->second;
      return true;
    }
  }
  return false;
}

// Looks at the innermost scope alone: an outer scope's use of a name must not stop an inner scope
// from declaring it again. The stack must hold at least one scope.
varOccurrence localDeclaredVars::InnermostOccurrence(std::string_view v) const {
  auto f = vars.back().occurrence.find(std::string(v));
  return f == vars.back().occurrence.end() ? varOccurrence::occurrenceNew : f->second;
}

// Counts a use in the nearest scope that has a count for the name, so a use inside a nested body
// is credited to the outer variable it refers to. A name with no count anywhere starts at 1 in the
// innermost scope.
void localDeclaredVars::Seen(std::string_view v) {
  const std::string key(v);
  for (auto it = vars.rbegin(); it != vars.rend(); ++it) {
    auto f = it->count.find(key);
    if (f != it->count.end()) {
      f->second++;
      return;
    }
  }
  vars.back().count[key] = 1;
}

int localDeclaredVars::Count(std::string_view v) const {
  const std::string key(v);
  for (auto it = vars.rbegin(); it != vars.rend(); ++it) {
    auto f = it->count.find(key);
    if (f != it->count.end()) return f->second;
  }
  return 0;
}

// Records name, kind and count together in the innermost scope. The count starts at 1 for the
// binding itself, so a variable is used only from 2 upwards; the unused checks rely on this.
void localDeclaredVars::Bind(const std::string& x, const std::string& y, varOccurrence kind) {
  declaredVarSet& s = vars.back();
  s.vs[x] = y;
  s.occurrence[x] = kind;
  s.count[x] = 1;
  // Maps the generated name back to the written one. Names bound to themselves are left out, as
  // there is nothing to translate.
  if (x != y) rewritten[y] = x;
}

// Keeps exactly one empty scope, because the methods that use vars.back() need one, and drops the
// results of the previous rule as well.
void localDeclaredVars::Clear() {
  vars.resize(1);
  vars[0].vs.clear();
  vars[0].occurrence.clear();
  vars[0].count.clear();
  rewritten.clear();
  unused.clear();
  assignment = false;
}

// Carries over the scopes and the rename map but not `unused` or `assignment`, so a copy made for
// one branch reports only what that branch finds.
localDeclaredVars localDeclaredVars::Copy() const {
  localDeclaredVars c;
  c.vars = vars;
  c.rewritten = rewritten;
  return c;
}

namespace {

constexpr std::string_view kNegatedAssign = "cannot assign vars inside negated expression";

bool IsWildcardName(std::string_view n) { return !n.empty() && n[0] == '$'; }

// Matches a reference made of nothing but its head, so `input` matches and `input.a`, with two
// elements, does not. `which` is set only on success.
bool IsRootDocRef(const Value* v, std::string* which) {
  const auto* r = v != nullptr ? v->As<Ref>() : nullptr;
  if (r == nullptr || r->size() != 1) return false;
  const auto* var = (*r)[0]->get()->As<Var>();
  if (var == nullptr || (var->name() != "data" && var->name() != "input")) return false;
  *which = std::string(var->name());
  return true;
}

// Rewrites one body or closure against the caller's scope stack. Terms are mostly changed in
// place, and failures are appended to the shared error list instead of thrown, so methods compare
// the size of that list before and after a step to learn whether the step failed.
class Rewriter {
 public:
  Rewriter(const LocalVarsEnv& env, localDeclaredVars& stack, Errors& errs) : env_(env), stack_(stack), errs_(errs) {}

  // Declares a variable in the innermost scope; the error text when the scope already holds it.
  std::string declare(const std::string& v, varOccurrence kind, std::string* gen) {
    // Only a name the innermost scope has not met may be declared. In one scope `y := x; x := 1`
    // fails, as the first statement already recorded x as seen, while declaring x in a nested body
    // shadows the outer one.
    switch (stack_.InnermostOccurrence(v)) {
      case varOccurrence::occurrenceArg:
        return ostrel::Format("arg %v redeclared", v);
      case varOccurrence::occurrenceSeen:
        return ostrel::Format("var %v referenced above", v);
      case varOccurrence::occurrenceAssigned:
        return ostrel::Format("var %v assigned above", v);
      case varOccurrence::occurrenceDeclared:
        return ostrel::Format("var %v declared above", v);
      default:
        break;
    }
    *gen = std::string(env_.gen->Generate()->name());
    // From here on every lookup of the name in this scope yields the generated name, so callers
    // must rewrite whatever should keep the outer meaning before they call declare.
    stack_.Bind(v, *gen, kind);
    return "";
  }

  void fail(const LocationPtr& loc, std::string msg) {
    errs_.push_back(NewPlainError(kCompileErr, loc, std::move(msg)));
  }

  // Rewrites the statements in order, since each one sees the bindings made by those above it. No
  // scope is opened here: the caller pushes one where needed and pops it after the head terms are
  // done, as the bindings must outlive this call. `used` names the variables that the head refers
  // to, or is null.
  Body body(const NameSet* used, Body& b) {
    Body out;
    out.reserve(b.size());
    for (auto& e : b) {
      ExprPtr kept;
      if (IsCallTo(*e, "assign")) {
        // Set even when the assignment turns out to be faulty; the stage reads it to decide
        // whether the built-in is required.
        stack_.assignment = true;
        kept = assignment(e);
      } else if (std::holds_alternative<std::shared_ptr<SomeDecl>>(e->Terms)) {
        kept = someDecl(e);
      } else if (std::holds_alternative<std::shared_ptr<Every>>(e->Terms)) {
        kept = every(e);
      } else if (std::holds_alternative<Rc<Not>>(e->Terms)) {
        kept = notStatement(e);
      } else if (std::holds_alternative<std::shared_ptr<LogicalAnd>>(e->Terms) ||
                 std::holds_alternative<std::shared_ptr<LogicalOr>>(e->Terms)) {
        kept = logical(e);
      } else {
        kept = expr(e);
      }
      // A null result means the statement disappears, as a plain `some x` does, so the indexes are
      // given anew: in `some x; x = 1` the equality moves from index 1 to 0.
      if (kept) {
        kept->Index = static_cast<int32_t>(out.size());
        out.push_back(std::move(kept));
      }
    }
    // A body made up only of declarations would end up empty, so it gets a single `true` and still
    // holds.
    if (out.empty()) {
      auto t = std::make_shared<Expr>();
      t->Terms = BooleanTerm(true);
      out.push_back(std::move(t));
    }
    // The checks need the counts of the whole body and its scope still on the stack, so they come
    // after the loop and before the caller's Pop. The old body is passed along to find locations.
    checkUnusedAssignedVars(b, used);
    checkUnusedDeclaredVars(b, used, out);
    return out;
  }

  ExprPtr expr(const ExprPtr& e) {
    Walk(Node::Of(e.get()), [&](Node n) {
      if (With* w = n.with()) {
        // A with modifier has rules of its own for `input`, so it is handled apart, and true keeps
        // the walk from renaming its terms a second time.
        with(*w);
        return true;
      }
      if (Term* t = n.term()) return term(*t);
      return false;
    });
    return e;
  }

  void termRecursive(Term& t) {
    WalkTerms(Node::Of(&t), [&](Term& x) { return term(x); });
  }

  // The term rewrite; true when the walk must not descend into the term.
  bool term(Term& t) {
    Value* v = t.get();
    if (v == nullptr) return true;
    switch (v->kind()) {
      case ValueKind::kVar: {
        std::string name(v->As<Var>()->name());
        std::string g;
        // The lookup and the count go by the written name, as the stack is keyed by it; only the
        // term gets the generated one.
        if (stack_.Declared(name, &g)) {
          if (g != name) t.SetValue(RenamedVar(g));
          stack_.Seen(name);
        } else if (stack_.InnermostOccurrence(name) == varOccurrence::occurrenceNew) {
          // An unknown name is bound to itself, which keeps it as written but makes a later
          // declaration in this scope fail as referenced above.
          stack_.Bind(name, name, varOccurrence::occurrenceSeen);
        }
        return true;
      }
      case ValueKind::kRef: {
        std::string which;
        // Other references return false, so the walk goes on to the head and the operands, which
        // are then renamed as ordinary terms.
        if (!IsRootDocRef(v, &which)) return false;
        varOccurrence k;
        // A bare `data` or `input` turns into a variable only where a local of that name was
        // declared. Earlier mentions, such as the head of `input.a`, leave a seen record, and that
        // must not count.
        if (stack_.GlobalOccurrence(which, &k) && k != varOccurrence::occurrenceSeen) {
          std::string g;
          if (stack_.Declared(which, &g) && g != which) t.SetValue(RenamedVar(g));
        }
        return true;
      }
      case ValueKind::kCall: {
        const auto* call = v->As<Call>();
        if (!call->terms().empty()) {
          const TermPtr& op = call->terms()[0];
          // A function cannot be called through a local, so any operator variable with a new name
          // is an error. The walk has not yet reached the operator, so the message still shows it
          // as written. Returning false then lets the arguments be rewritten as usual.
          WalkVars(Node::Of(op.get()), [&](Var& var) {
            std::string g;
            if (stack_.Declared(var.name(), &g) && g != var.name()) {
              fail(t.Loc(), ostrel::Format("called function %s shadowed", op->String()));
            }
          });
        }
        return false;
      }
      case ValueKind::kSet: {
        std::vector<TermPtr> elems;
        for (const auto& m : v->As<Set>()->CurrentOrder()) {
          if (IsScalarValue(m.term->get())) {
            elems.push_back(m.term);
          } else {
            // A set finds its elements by their value, so a member must not change while it sits
            // in the set. Each one that could hold a variable is copied, the copy is rewritten and
            // a new set is built; scalars are reused as they are.
            TermPtr c = m.term->Copy();
            termRecursive(*c);
            elems.push_back(std::move(c));
          }
        }
        t.SetValue(NewSet(TermSpan(elems)));
        return true;
      }
      case ValueKind::kObject:
      case ValueKind::kLazyObject: {
        std::vector<TermPair> pairs;
        v->As<Object>()->Foreach([&](const TermPtr& k, const TermPtr& val) {
          TermPtr nk = k;
          if (!IsScalarValue(k->get())) {
            // Keys are copied for the same reason as set members, while values are not searched by
            // and can be rewritten in place. The new object is then built from both.
            nk = k->Copy();
            termRecursive(*nk);
          }
          if (!IsScalarValue(val->get())) termRecursive(*val);
          pairs.emplace_back(std::move(nk), val);
        });
        t.SetValue(NewObject(std::span<const TermPair>(pairs)));
        return true;
      }
      // A closure opens its own scope and rewrites everything inside, so the walk must not descend
      // and treat the new names as freshly met ones.
      case ValueKind::kArrayComprehension:
        arrayComprehension(*v->As<ArrayComprehension>());
        return true;
      case ValueKind::kSetComprehension:
        setComprehension(*v->As<SetComprehension>());
        return true;
      case ValueKind::kObjectComprehension:
        objectComprehension(*v->As<ObjectComprehension>());
        return true;
      default:
        return false;
    }
  }

  // Rewrites the target and the value, then undoes the renaming of `input` in the target: with
  // `input := 1` in force, `with input as 2` still replaces the document and not the local.
  void with(With& w) {
    if (w.Target) termRecursive(*w.Target);
    std::string g;
    if (w.Target && stack_.Declared("input", &g)) {
      Value* tv = w.Target->get();
      if (const auto* var = tv->As<Var>(); var != nullptr && var->name() == g) {
        // The whole target had become the local's variable, so the reference with `input` as its
        // only element is built again.
        w.Target = MakeRc<Term>(NewRef(TermList({MakeRc<Term>(Var::New("input"), w.Target->Loc())})), w.Target->Loc());
      } else if (const auto* r = tv->As<Ref>(); r != nullptr && !r->empty()) {
        const auto* head = (*r)[0]->get()->As<Var>();
        // For a target like `input.a` only the head was renamed, so putting the head back is
        // enough.
        if (head != nullptr && head->name() == g) (*r)[0]->SetValue(Var::New("input"));
      }
    }
    // The value is an ordinary expression and keeps its renaming, so `with input as input` passes
    // the local's value when `input` is one.
    if (w.Value) termRecursive(*w.Value);
  }

  void arrayComprehension(ArrayComprehension& c) {
    // The head's variables are gathered before the rewrite, so these are written names; the unused
    // checks translate them through the stack while the scope is open.
    NameSet used = VarsOf(Node::Of(c.Term.get()));
    stack_.PushScope();
    // The body comes before the head term because it declares what the head uses. In `[y | y :=
    // x]` the body binds y to g1, and only then does the head become g1. Popping any earlier would
    // leave the head with the written name.
    c.Body = body(&used, c.Body);
    if (c.Term) termRecursive(*c.Term);
    stack_.Pop();
  }

  void setComprehension(SetComprehension& c) {
    NameSet used = VarsOf(Node::Of(c.Term.get()));
    stack_.PushScope();
    c.Body = body(&used, c.Body);
    if (c.Term) termRecursive(*c.Term);
    stack_.Pop();
  }

  void objectComprehension(ObjectComprehension& c) {
    NameSet used = VarsOf(Node::Of(c.Key.get()));
    // A variable used in either the key or the value counts as used, so both sets are joined.
    used.Update(VarsOf(Node::Of(c.Value.get())));
    stack_.PushScope();
    c.Body = body(&used, c.Body);
    if (c.Key) termRecursive(*c.Key);
    if (c.Value) termRecursive(*c.Value);
    stack_.Pop();
  }

  void templateString(TemplateString& ts) {
    for (auto& part : ts.Parts) {
      auto* e = std::get_if<ExprPtr>(&part);
      if (e == nullptr || !*e) continue;
      // Each expression part gets its own scope, so a name seen in one part does not affect the
      // next.
      stack_.PushScope();
      *e = expr(*e);
      stack_.Pop();
    }
  }

  // Turns `lhs := rhs` into an equality with fresh names on the left. The expression is changed in
  // place and returned, also on failure, so that the rest of the body can still be examined for
  // errors.
  ExprPtr assignment(const ExprPtr& e) {
    if (e->Negated) {
      fail(e->Location, std::string(kNegatedAssign));
      return e;
    }
    auto* terms = CallTerms(*e);
    // Operator, left side and right side make three terms; a call of another shape is left alone.
    if (terms == nullptr || terms->size() != 3) return e;
    const size_t before = errs_.size();
    // The right side and the with values go first, so that they see the names from before this
    // assignment. In a nested body where the outer x is g1, `x := x + 1` becomes g2 = g1 + 1;
    // declaring first would make it refer to itself.
    termRecursive(*(*terms)[2]);
    for (auto& w : e->With) {
      if (w->Value) termRecursive(*w->Value);
    }
    // Declares the variables of the left pattern. Arrays are descended into, objects contribute
    // their values but not their keys, and a variable or a bare root document becomes a local.
    // Whatever remains, such as a number or a call, cannot be assigned to.
    std::function<bool(Term&)> lhs = [&](Term& t) -> bool {
      Value* v = t.get();
      if (v == nullptr) return true;
      std::string which;
      if (v->kind() == ValueKind::kArray) return false;
      if (const auto* var = v->As<Var>()) {
        std::string g;
        std::string err = declare(std::string(var->name()), varOccurrence::occurrenceAssigned, &g);
        if (!err.empty()) {
          fail(t.Loc(), std::move(err));
        } else {
          t.SetValue(RenamedVar(g));
        }
        return true;
      }
      if (Object::IsKind(v->kind())) {
        std::vector<TermPtr> vals;
        v->As<Object>()->Foreach([&](const TermPtr&, const TermPtr& val) { vals.push_back(val); });
        // The values are changed inside the existing object, as array elements are too;
        // RefreshCollections rebuilds such collections once the module is done.
        for (auto& val : vals) WalkTerms(Node::Of(val.get()), lhs);
        return true;
      }
      // `input` on its own arrives as a reference with one element and not as a variable, so
      // assigning to it needs this case.
      if (IsRootDocRef(v, &which)) {
        std::string g;
        std::string err = declare(which, varOccurrence::occurrenceAssigned, &g);
        if (!err.empty()) {
          fail(t.Loc(), std::move(err));
        } else {
          t.SetValue(RenamedVar(g));
        }
        return true;
      }
      fail(t.Loc(), ostrel::Format("cannot assign to %v", std::string(ValueName(*v))));
      return true;
    };
    WalkTerms(Node::Of((*terms)[1].get()), lhs);
    // Only errors added by this statement count, since the list may already hold some from earlier
    // ones. After a failure the operator stays as it was.
    if (errs_.size() == before) {
      LocationPtr loc;
      // The new operator takes over the old one's location, so later messages still point to the
      // source. If the operator is not a reference, the location stays null.
      if (const auto* op = (*terms)[0]->get()->As<Ref>(); op != nullptr && !op->empty()) loc = (*op)[0]->Loc();
      (*terms)[0] = MakeRc<Term>(NewRef(TermList({MakeRc<Term>(Var::New("eq"), loc)})), loc);
      if (env_.assignments != nullptr) env_.assignments->Add(e);
    }
    return e;
  }

  // Plain symbols are declared and the statement vanishes. A symbol of the form `k, v in xs` is
  // turned into the equality v = xs[k] and returned at once. The work is done on a copy, so the
  // old statement keeps its symbols and the unused check can still find them.
  ExprPtr someDecl(const ExprPtr& e) {
    auto c = std::make_shared<Expr>(*e);
    const auto& decl = *std::get<std::shared_ptr<SomeDecl>>(e->Terms);
    for (const auto& sym : decl.Symbols) {
      const Value* v = sym->get();
      if (const auto* var = v->As<Var>()) {
        std::string g;
        std::string err = declare(std::string(var->name()), varOccurrence::occurrenceDeclared, &g);
        if (!err.empty()) {
          fail(decl.Location, std::move(err));
          return nullptr;
        }
        continue;
      }
      const auto* call = v->As<Call>();
      if (call == nullptr) continue;
      const auto& ct = call->terms();
      // Three terms are operator, value and collection; four have the key in front of the value.
      if (ct.size() != 3 && ct.size() != 4) continue;
      TermPtr key, val, coll;
      if (ct.size() == 3) {
        // Without a written key a generated variable takes its place, as the reference built below
        // needs an operand.
        key = MakeRc<Term>(env_.gen->Generate());
        val = ct[1];
        coll = ct[2];
      } else {
        key = ct[1];
        val = ct[2];
        coll = ct[3];
      }
      VarParams kv;
      // Reference heads, object keys and closures on the left only read variables, so they are
      // left out of the names this statement could introduce.
      kv.SkipRefHead = true;
      kv.SkipObjectKeys = true;
      kv.SkipClosures = true;
      NameSet left;
      CollectVars(Node::Of(key.get()), kv, left);
      CollectVars(Node::Of(val.get()), kv, left);
      VarParams cp;
      cp.SkipClosures = true;
      NameSet right = VarsOf(Node::Of(coll.get()), cp);
      bool any = false;
      for (const auto& n : left.Sorted()) {
        // A name may not be both introduced and read by the collection, so `some x in [x]` fails.
        // Wildcards are exempt. All such names are reported before the statement is given up.
        if (right.Contains(n) && !IsWildcardName(n)) {
          fail(decl.Location, ostrel::Format("var %v assigned before", n));
          any = true;
        }
      }
      if (any) return nullptr;
      TermPtr rhs;
      // A collection that is a reference gets the key as one more element, so data.xs becomes
      // data.xs[k]. Any other collection becomes the head of a new reference.
      if (const auto* cr = coll->get()->As<Ref>()) {
        rhs = MakeRc<Term>(cr->Append(key), coll->Loc());
      } else {
        rhs = MakeRc<Term>(NewRef(TermList({coll, key})), coll->Loc());
      }
      c->Terms = std::vector<TermPtr>{BuiltinRefTerm("eq"), val, rhs};
      // The collection's variables are passed as already known, so the equality outputs just what
      // the key and value patterns bind. Declaring these in sorted order hands out the generated
      // names in a fixed order.
      NameSet safe = VarsOf(Node::Of(coll.get()));
      NameSet out = outputVarsForExprEq(*c, safe);
      for (const auto& n : out.Sorted()) {
        std::string g;
        std::string err = declare(n, varOccurrence::occurrenceDeclared, &g);
        if (!err.empty()) {
          fail(decl.Location, std::move(err));
          return nullptr;
        }
      }
      // The names are declared by now, so this walk renames them in the new equality and takes
      // care of the with modifiers copied along.
      return expr(c);
    }
    return nullptr;
  }

  ExprPtr every(const ExprPtr& e) {
    auto c = std::make_shared<Expr>(*e);
    auto ev = std::make_shared<Every>(*std::get<std::shared_ptr<Every>>(e->Terms));
    c->Terms = ev;
    // The domain belongs to the surrounding scope and goes before the push: in `every x in x { ...
    // }` the second x is the outer one.
    if (ev->Domain) termRecursive(*ev->Domain);
    stack_.PushScope();
    // The returns below leave at several points, and this guard pops the scope at each of them; a
    // scope left behind would shift the innermost scope for the statements that follow.
    struct PopOnExit {
      localDeclaredVars& s;
      ~PopOnExit() { s.Pop(); }
    } pop{stack_};
    auto declareTerm = [&](TermPtr& t) -> bool {
      std::string_view name;
      // Terms that are not variables, and wildcards, need no declaration, so they pass as they are
      // and do not count as failures.
      if (!TermVarName(t.get(), &name) || IsWildcardName(name)) return true;
      std::string g;
      std::string err = declare(std::string(name), varOccurrence::occurrenceDeclared, &g);
      if (!err.empty()) {
        fail(ev->Location, std::move(err));
        return false;
      }
      // Builds a new term instead of changing the old one, so the statement this was copied from
      // keeps the written name.
      t = MakeRc<Term>(RenamedVar(g), t->Loc());
      return true;
    };
    if (ev->Key) {
      if (!declareTerm(ev->Key)) return nullptr;
    } else {
      ev->Key = MakeRc<Term>(env_.gen->Generate());
    }
    if (ev->Value && !declareTerm(ev->Value)) return nullptr;
    NameSet none;
    // The key and value sit in the same scope as the body, so the body's check covers them too:
    // `every k, v in xs { v > 0 }` reports k as unused. The set is empty because nothing outside
    // the body can use these names.
    ev->Body = body(&none, ev->Body);
    return expr(c);
  }

  ExprPtr notStatement(const ExprPtr& e) {
    const Rc<Not>& no = std::get<Rc<Not>>(e->Terms);
    // A negation with a body of its own may assign, as its variables live in a scope that ends
    // with it. Without one the statements share the surrounding scope, and an assignment there is
    // an error.
    if (no->ExplicitBody) {
      auto c = std::make_shared<Expr>(*e);
      stack_.PushScope();
      NameSet none;
      Body nb = body(&none, no->Body);
      c->Terms = Not::New(std::move(nb), true, no->Location);
      ExprPtr out = expr(c);
      stack_.Pop();
      return out;
    }
    const size_t before = errs_.size();
    // This looks only for assignments and nested statements; the names are renamed by the walk
    // that follows, and only if no new error came up.
    implicitBody(no->Body, kNegatedAssign);
    if (errs_.size() != before) return e;
    return expr(e);
  }

  ExprPtr logical(const ExprPtr& e) {
    auto c = std::make_shared<Expr>(*e);
    const size_t before = errs_.size();
    if (auto* a = std::get_if<std::shared_ptr<LogicalAnd>>(&e->Terms)) {
      auto n = std::make_shared<LogicalAnd>(**a);
      // Both operands are handled before the error count is compared, so mistakes on either side
      // are reported together.
      n->Lhs = operand(n->Lhs, n->ExplicitLhs, "cannot assign vars inside implicit and operand");
      n->Rhs = operand(n->Rhs, n->ExplicitRhs, "cannot assign vars inside implicit and operand");
      c->Terms = std::move(n);
    } else {
      auto& o = std::get<std::shared_ptr<LogicalOr>>(e->Terms);
      auto n = std::make_shared<LogicalOr>(*o);
      n->Lhs = operand(n->Lhs, n->ExplicitLhs, "cannot assign vars inside implicit or operand");
      n->Rhs = operand(n->Rhs, n->ExplicitRhs, "cannot assign vars inside implicit or operand");
      c->Terms = std::move(n);
    }
    if (errs_.size() != before) return c;
    return expr(c);
  }

  // An operand with an explicit body gets its own scope, and its names do not reach the other
  // operand. An implicit one is only checked, and its statements are replaced within `b` itself.
  Body operand(Body& b, bool explicit_body, std::string_view msg) {
    if (explicit_body) {
      stack_.PushScope();
      NameSet none;
      Body nb = body(&none, b);
      stack_.Pop();
      return nb;
    }
    implicitBody(b, msg);
    return b;
  }

  // Reports each assignment and sends nested negations and logical statements through their own
  // methods, where an explicit body may again assign. Other statements wait for the caller's walk.
  void implicitBody(Body& b, std::string_view msg) {
    for (auto& e : b) {
      if (IsCallTo(*e, "assign")) {
        fail(e->Location, std::string(msg));
      } else if (std::holds_alternative<Rc<Not>>(e->Terms)) {
        e = notStatement(e);
      } else if (std::holds_alternative<std::shared_ptr<LogicalAnd>>(e->Terms) ||
                 std::holds_alternative<std::shared_ptr<LogicalOr>>(e->Terms)) {
        e = logical(e);
      }
    }
  }

  // Strict mode: assigned variables never used afterwards.
  void checkUnusedAssignedVars(Body& b, const NameSet* used) {
    // Runs only in strict mode and only while nothing has gone wrong: after an error the counts
    // are incomplete, and once one body has reported unused variables the bodies after it add no
    // more.
    if (!env_.strict || !errs_.empty() || !stack_.unused.empty()) return;
    declaredVarSet& s = stack_.InnermostScope();
    std::vector<std::string> gens;
    std::unordered_map<std::string, std::string> user_of;
    for (const auto& [v, kind] : s.occurrence) {
      if (kind != varOccurrence::occurrenceAssigned || IsWildcardName(v)) continue;
      auto c = s.count.find(v);
      // The binding counts as 1 and each later use adds 1. After `x := 1; y := x`, x stands at 2
      // and passes, while y stands at 1 and goes on to the next test.
      if (c != s.count.end() && c->second >= 2) continue;
      const std::string& g = s.vs[v];
      if (used != nullptr && used->Contains(g)) continue;
      gens.push_back(g);
      user_of[g] = v;
    }
    if (gens.empty()) return;
    if (used != nullptr) {
      // The head is not yet rewritten at this point, so its written names are translated before
      // comparing. In `[y | y := 1]` y has count 1, but the head's y leads to g1 and saves it.
      used->ForEach([&](const std::string& u, const LocationPtr&) {
        std::string g;
        if (stack_.Declared(u, &g)) gens.erase(std::remove(gens.begin(), gens.end(), g), gens.end());
      });
    }
    // Sorting by generated name gives the reports an order that does not depend on how the scope
    // stores its names.
    std::sort(gens.begin(), gens.end());
    for (const auto& g : gens) {
      LocationPtr loc = b.empty() ? nullptr : b[0]->Location;
      for (auto& e : b) {
        // The statements were renamed in place, so the generated name leads to the one to blame;
        // the body's first statement is the fallback. The message itself shows the written name.
        if (VarsOf(Node::Of(e.get())).Contains(g)) {
          loc = e->Location;
          break;
        }
      }
      stack_.unused.push_back(NewError(kCompileErr, loc, "assigned var %v unused", user_of[g]));
    }
  }

  // Declared variables (some, every) never used.
  void checkUnusedDeclaredVars(Body& b, const NameSet* used, Body& nb) {
    // Unlike the check for assigned variables this one does not depend on strict mode, but it too
    // stays silent after errors or earlier reports.
    if (!errs_.empty() || !stack_.unused.empty()) return;
    declaredVarSet& s = stack_.InnermostScope();
    std::vector<std::string> declared;
    std::unordered_map<std::string, std::string> user_of;
    for (const auto& [v, kind] : s.occurrence) {
      if (kind != varOccurrence::occurrenceDeclared) continue;
      declared.push_back(s.vs[v]);
      user_of[s.vs[v]] = v;
    }
    if (declared.empty()) return;
    // Works on the new body and not on counts: a declared variable is used if its generated name
    // occurs there or in the head. A plain `some x` leaves nothing in the new body, so the
    // declaration itself does not count as a use.
    NameSet body_vars = VarsOf(Node::Of(&nb));
    if (used != nullptr) {
      used->ForEach([&](const std::string& u, const LocationPtr&) {
        std::string g;
        body_vars.Add(stack_.Declared(u, &g) ? g : u);
      });
    }
    std::sort(declared.begin(), declared.end());
    for (const auto& g : declared) {
      if (body_vars.Contains(g) || (used != nullptr && used->Contains(g))) continue;
      const std::string& user = user_of[g];
      // Names with this prefix are passed over and get no report.
      if (user.rfind("__local", 0) == 0) continue;
      LocationPtr loc = b.empty() ? nullptr : b[0]->Location;
      for (auto& e : b) {
        NameSet dv;
        declaredVars(Node::Of(e.get()), dv);
        // Here the search goes by written name, because a `some` symbol in the old body is not
        // renamed.
        if (dv.Contains(user)) {
          loc = e->Location;
          break;
        }
      }
      stack_.unused.push_back(NewError(kCompileErr, loc, "declared var %v unused", user));
    }
  }

 private:
  // All three belong to the caller and must outlive the rewriter.
  const LocalVarsEnv& env_;
  localDeclaredVars& stack_;
  Errors& errs_;
};

}  // namespace

// Rewrites a body in the scope now on top of the stack and leaves that scope there. `declared`, if
// given, is overwritten with the scope's map from written to final names, which lets the caller
// rename a head that lies outside the body.
Body rewriteLocalVars(const LocalVarsEnv& env, localDeclaredVars& stack, const NameSet* used, Body& body, Errors& errs,
                      std::unordered_map<std::string, std::string>* declared) {
  Rewriter rw(env, stack, errs);
  Body out = rw.body(used, body);
  if (declared != nullptr) *declared = stack.InnermostScope().vs;
  return out;
}

// Entry point for a closure that is not part of a body being rewritten, such as one in a rule
// head. The closure pushes and pops its own scope, so `stack` comes back with the same depth.
void rewriteDeclaredVarsInArrayComprehension(const LocalVarsEnv& env, localDeclaredVars& stack, ArrayComprehension& c,
                                             Errors& errs) {
  Rewriter(env, stack, errs).arrayComprehension(c);
}

void rewriteDeclaredVarsInSetComprehension(const LocalVarsEnv& env, localDeclaredVars& stack, SetComprehension& c,
                                           Errors& errs) {
  Rewriter(env, stack, errs).setComprehension(c);
}

void rewriteDeclaredVarsInObjectComprehension(const LocalVarsEnv& env, localDeclaredVars& stack, ObjectComprehension& c,
                                              Errors& errs) {
  Rewriter(env, stack, errs).objectComprehension(c);
}

void rewriteDeclaredVarsInTemplateString(const LocalVarsEnv& env, localDeclaredVars& stack, TemplateString& ts,
                                         Errors& errs) {
  Rewriter(env, stack, errs).templateString(ts);
}

// Variable replacement and collection refresh.

namespace {

void replaceVarsInBody(Body& b, const std::unordered_map<std::string, std::string>& m);

// Replaces the names within the expression itself, whichever form it has. It takes no notice of
// scopes: every variable with a name in the map is replaced, so locals of nested closures must
// have their generated names before this runs.
void replaceVarsInExpr(Expr& e, const std::unordered_map<std::string, std::string>& m) {
  if (auto* call = std::get_if<std::vector<TermPtr>>(&e.Terms)) {
    for (auto& t : *call) t = ReplaceVars(t, m);
  } else if (auto* t = std::get_if<TermPtr>(&e.Terms)) {
    *t = ReplaceVars(*t, m);
  } else if (auto* s = std::get_if<std::shared_ptr<SomeDecl>>(&e.Terms)) {
    for (auto& sym : (*s)->Symbols) sym = ReplaceVars(sym, m);
  } else if (auto* ev = std::get_if<std::shared_ptr<Every>>(&e.Terms)) {
    (*ev)->Key = ReplaceVars((*ev)->Key, m);
    (*ev)->Value = ReplaceVars((*ev)->Value, m);
    (*ev)->Domain = ReplaceVars((*ev)->Domain, m);
    replaceVarsInBody((*ev)->Body, m);
  } else if (auto* no = std::get_if<Rc<Not>>(&e.Terms)) {
    replaceVarsInBody((*no)->Body, m);
  } else if (auto* a = std::get_if<std::shared_ptr<LogicalAnd>>(&e.Terms)) {
    replaceVarsInBody((*a)->Lhs, m);
    replaceVarsInBody((*a)->Rhs, m);
  } else if (auto* o = std::get_if<std::shared_ptr<LogicalOr>>(&e.Terms)) {
    replaceVarsInBody((*o)->Lhs, m);
    replaceVarsInBody((*o)->Rhs, m);
  }
  for (auto& w : e.With) {
    w->Target = ReplaceVars(w->Target, m);
    w->Value = ReplaceVars(w->Value, m);
  }
}

void replaceVarsInBody(Body& b, const std::unordered_map<std::string, std::string>& m) {
  for (auto& e : b) replaceVarsInExpr(*e, m);
}

}  // namespace

// Hands back the very same term when nothing was replaced, and otherwise a new one at the same
// location. With x mapped to g1, `[1, x]` gives a new array that shares the term 1. Callers must
// store the result, as the term passed in stays as it was for variables, references, calls and
// plain collections.
TermPtr ReplaceVars(const TermPtr& t, const std::unordered_map<std::string, std::string>& m) {
  if (!t || !t->get() || m.empty()) return t;
  Value* v = t->get();
  const LocationPtr& loc = t->Loc();
  auto list = [&](TermSpan terms, bool* changed) {
    std::vector<TermPtr> out;
    out.reserve(terms.size());
    for (const auto& x : terms) {
      out.push_back(ReplaceVars(x, m));
      // Comparing pointers is enough, since an untouched term is returned as is.
      if (out.back() != x) *changed = true;
    }
    return out;
  };
  switch (v->kind()) {
    case ValueKind::kVar: {
      auto it = m.find(std::string(v->As<Var>()->name()));
      return it == m.end() ? t : MakeRc<Term>(RenamedVar(it->second), loc);
    }
    case ValueKind::kRef: {
      bool changed = false;
      auto out = list(v->As<Ref>()->span(), &changed);
      return changed ? MakeRc<Term>(NewRef(TermList(std::move(out))), loc) : t;
    }
    case ValueKind::kCall: {
      bool changed = false;
      auto out = list(v->As<Call>()->terms().span(), &changed);
      return changed ? MakeRc<Term>(Call::New(TermList(std::move(out))), loc) : t;
    }
    case ValueKind::kArray: {
      bool changed = false;
      auto out = list(v->As<Array>()->span(), &changed);
      return changed ? MakeRc<Term>(NewArray(std::move(out)), loc) : t;
    }
    case ValueKind::kSet: {
      std::vector<TermPtr> in;
      for (const auto& mem : v->As<Set>()->CurrentOrder()) in.push_back(mem.term);
      bool changed = false;
      auto out = list(TermSpan(in), &changed);
      return changed ? MakeRc<Term>(NewSet(TermSpan(out)), loc) : t;
    }
    case ValueKind::kObject:
    case ValueKind::kLazyObject: {
      std::vector<TermPair> pairs;
      bool changed = false;
      v->As<Object>()->Foreach([&](const TermPtr& k, const TermPtr& val) {
        pairs.emplace_back(ReplaceVars(k, m), ReplaceVars(val, m));
        if (pairs.back().first != k || pairs.back().second != val) changed = true;
      });
      return changed ? MakeRc<Term>(NewObject(std::span<const TermPair>(pairs)), loc) : t;
    }
    // Comprehensions, template strings and negations are changed in place and return the same
    // term. The collection around them therefore sees no change and is not rebuilt here;
    // RefreshCollections does that later.
    case ValueKind::kArrayComprehension: {
      auto* c = v->As<ArrayComprehension>();
      c->Term = ReplaceVars(c->Term, m);
      replaceVarsInBody(c->Body, m);
      return t;
    }
    case ValueKind::kSetComprehension: {
      auto* c = v->As<SetComprehension>();
      c->Term = ReplaceVars(c->Term, m);
      replaceVarsInBody(c->Body, m);
      return t;
    }
    case ValueKind::kObjectComprehension: {
      auto* c = v->As<ObjectComprehension>();
      c->Key = ReplaceVars(c->Key, m);
      c->Value = ReplaceVars(c->Value, m);
      replaceVarsInBody(c->Body, m);
      return t;
    }
    case ValueKind::kTemplateString:
      for (auto& part : v->As<TemplateString>()->Parts) {
        if (auto* e = std::get_if<ExprPtr>(&part)) {
          if (*e) replaceVarsInExpr(**e, m);
        } else if (auto* x = std::get_if<TermPtr>(&part)) {
          *x = ReplaceVars(*x, m);
        }
      }
      return t;
    case ValueKind::kNot:
      replaceVarsInBody(v->As<Not>()->Body, m);
      return t;
    default:
      return t;
  }
}

namespace {

void refreshTerm(Term& t);

void refreshBody(Body& b) {
  for (auto& e : b) RefreshCollections(Node::Of(e.get()));
}

// Rebuilds collections from the inside out: the elements are refreshed first, so the new
// collection is made from their final values. References and calls keep their own value, and only
// their terms are refreshed.
void refreshTerm(Term& t) {
  Value* v = t.get();
  if (v == nullptr) return;
  switch (v->kind()) {
    case ValueKind::kRef:
      for (const auto& x : v->As<Ref>()->terms()) refreshTerm(*x);
      return;
    case ValueKind::kCall:
      for (const auto& x : v->As<Call>()->terms()) refreshTerm(*x);
      return;
    case ValueKind::kArray: {
      // A ground value holds no variables, so no renaming can have touched it and the rebuild is
      // saved.
      if (v->IsGround()) return;
      std::vector<TermPtr> elems = v->As<Array>()->Elems().ToVector();
      for (auto& x : elems) refreshTerm(*x);
      t.SetValue(NewArray(std::move(elems)));
      return;
    }
    case ValueKind::kSet: {
      if (v->IsGround()) return;
      // The members are gathered before any is refreshed, as refreshing changes them and the set
      // should not be walked meanwhile.
      std::vector<TermPtr> elems;
      for (const auto& m : v->As<Set>()->CurrentOrder()) elems.push_back(m.term);
      for (auto& x : elems) refreshTerm(*x);
      t.SetValue(NewSet(TermSpan(elems)));
      return;
    }
    case ValueKind::kObject:
    case ValueKind::kLazyObject: {
      if (v->IsGround()) return;
      std::vector<TermPair> pairs;
      v->As<Object>()->Foreach([&](const TermPtr& k, const TermPtr& val) { pairs.emplace_back(k, val); });
      for (auto& [k, val] : pairs) {
        refreshTerm(*k);
        refreshTerm(*val);
      }
      t.SetValue(NewObject(std::span<const TermPair>(pairs)));
      return;
    }
    case ValueKind::kArrayComprehension: {
      auto* c = v->As<ArrayComprehension>();
      if (c->Term) refreshTerm(*c->Term);
      refreshBody(c->Body);
      return;
    }
    case ValueKind::kSetComprehension: {
      auto* c = v->As<SetComprehension>();
      if (c->Term) refreshTerm(*c->Term);
      refreshBody(c->Body);
      return;
    }
    case ValueKind::kObjectComprehension: {
      auto* c = v->As<ObjectComprehension>();
      if (c->Key) refreshTerm(*c->Key);
      if (c->Value) refreshTerm(*c->Value);
      refreshBody(c->Body);
      return;
    }
    case ValueKind::kTemplateString:
      for (auto& part : v->As<TemplateString>()->Parts) {
        if (auto* e = std::get_if<ExprPtr>(&part)) {
          if (*e) RefreshCollections(Node::Of(e->get()));
        } else if (auto* x = std::get_if<TermPtr>(&part)) {
          if (*x) refreshTerm(**x);
        }
      }
      return;
    case ValueKind::kNot:
      refreshBody(v->As<Not>()->Body);
      return;
    default:
      return;
  }
}

}  // namespace

// Brings each collection below the node in line with its elements after they were renamed in
// place. Run it once the renaming is finished; collections changed afterwards need another run.
void RefreshCollections(Node n) {
  switch (n.k) {
    case Node::K::kModule:
      for (auto& r : n.module()->Rules) {
        // Else branches hang off one another, so the chain is followed by a loop; the rule case
        // below handles a single rule.
        for (Rule* x = r.get(); x != nullptr; x = x->Else.get()) RefreshCollections(Node::Of(x));
      }
      return;
    case Node::K::kRule: {
      Rule* r = n.rule();
      if (r->Head) {
        for (auto& t : r->Head->Reference) refreshTerm(*t);
        for (auto& t : r->Head->Args) refreshTerm(*t);
        if (r->Head->Key) refreshTerm(*r->Head->Key);
        if (r->Head->Value) refreshTerm(*r->Head->Value);
      }
      refreshBody(r->Body);
      return;
    }
    case Node::K::kBody:
      refreshBody(*n.body());
      return;
    case Node::K::kExpr: {
      Expr& e = *n.expr();
      if (auto* call = std::get_if<std::vector<TermPtr>>(&e.Terms)) {
        for (auto& t : *call) refreshTerm(*t);
      } else if (auto* t = std::get_if<TermPtr>(&e.Terms)) {
        refreshTerm(**t);
      } else if (auto* s = std::get_if<std::shared_ptr<SomeDecl>>(&e.Terms)) {
        for (auto& sym : (*s)->Symbols) refreshTerm(*sym);
      } else if (auto* ev = std::get_if<std::shared_ptr<Every>>(&e.Terms)) {
        if ((*ev)->Key) refreshTerm(*(*ev)->Key);
        if ((*ev)->Value) refreshTerm(*(*ev)->Value);
        if ((*ev)->Domain) refreshTerm(*(*ev)->Domain);
        refreshBody((*ev)->Body);
      } else if (auto* no = std::get_if<Rc<Not>>(&e.Terms)) {
        refreshBody((*no)->Body);
      } else if (auto* a = std::get_if<std::shared_ptr<LogicalAnd>>(&e.Terms)) {
        refreshBody((*a)->Lhs);
        refreshBody((*a)->Rhs);
      } else if (auto* o = std::get_if<std::shared_ptr<LogicalOr>>(&e.Terms)) {
        refreshBody((*o)->Lhs);
        refreshBody((*o)->Rhs);
      }
      for (auto& w : e.With) {
        if (w->Target) refreshTerm(*w->Target);
        if (w->Value) refreshTerm(*w->Value);
      }
      return;
    }
    default:
      return;
  }
}

}  // namespace pexo::ast::detail

namespace pexo::ast {

namespace {

using detail::localDeclaredVars;
using detail::LocalVarsEnv;
using detail::NameSet;
using detail::Node;
using detail::varOccurrence;

// Gives the rule's arguments generated names and binds them in the base scope as arguments. The
// body is rewritten in that same scope later, which is why `x := 1` under `f(x)` fails as a
// redeclared argument.
void rewriteLocalArgVars(const LocalVarsEnv& env, localDeclaredVars& stack, Rule& rule, Errors& errs) {
  std::function<bool(Node)> visit = [&](Node n) -> bool {
    Term* t = n.term();
    if (t == nullptr) return false;
    Value* v = t->get();
    if (v == nullptr) return true;
    switch (v->kind()) {
      case ValueKind::kVar: {
        std::string name(v->As<Var>()->name());
        std::string g;
        if (stack.Declared(name, &g)) {
          // A repeated argument keeps its first name, so `f(x, x)` becomes `f(g1, g1)` and both
          // places still have to match. The count is then 2.
          stack.Seen(name);
        } else {
          g = std::string(env.gen->Generate()->name());
          stack.Bind(name, g, varOccurrence::occurrenceArg);
        }
        t->SetValue(detail::RenamedVar(g));
        return true;
      }
      case ValueKind::kObject:
      case ValueKind::kLazyObject: {
        std::vector<TermPair> pairs;
        v->As<Object>()->Foreach([&](const TermPtr& k, const TermPtr& val) {
          // Only the values of an object pattern are renamed; the keys stay as written. Copies are
          // walked so that the term's old object is not changed.
          TermPtr c = val->Copy();
          detail::Walk(Node::Of(c.get()), visit);
          pairs.emplace_back(k, std::move(c));
        });
        t->SetValue(NewObject(std::span<const TermPair>(pairs)));
        return true;
      }
      case ValueKind::kCall:
        errs.push_back(detail::NewPlainError(kCompileErr, t->Loc(), "rule arguments cannot contain calls"));
        return true;
      // Scalars hold no variables, and the variables inside sets, closures and template strings do
      // not become arguments, so the walk stops here. Arrays and references fall to the default
      // and are descended into.
      case ValueKind::kNull:
      case ValueKind::kBoolean:
      case ValueKind::kNumber:
      case ValueKind::kString:
      case ValueKind::kTemplateString:
      case ValueKind::kSet:
      case ValueKind::kArrayComprehension:
      case ValueKind::kSetComprehension:
      case ValueKind::kObjectComprehension:
        return true;
      default:
        return false;
    }
  };
  for (auto& a : rule.Head->Args) detail::Walk(Node::Of(a.get()), visit);
}

}  // namespace

void Compiler::rewriteLocalVars() {
  // Covers the whole stage, so renamed variables are shared across all rules and modules; it must
  // stay alive until the last renaming.
  const detail::RenamedVarScope shared_names;
  detail::LocalVarsEnv env{localvargen_.get(), fromAssignment_.get(), strict_};
  localDeclaredVars stack;
  bool assignment = false;
  for (const auto& name : sorted_) {
    Module& m = *Modules[name];
    for (auto& top : m.Rules) {
      Rule& rule = *top;
      // The stack is reused from rule to rule and has to start empty, or the previous rule's
      // arguments would still be bound.
      stack.Clear();
      NameSet unused_args;
      if (strict_) {
        for (auto& a : rule.Head->Args) {
          // Taken before the arguments are renamed, so the set holds the written names that the
          // messages and the counts go by.
          if (a && a->get()) detail::CollectVars(Node::Of(a->get()), detail::VarParams{}, unused_args);
        }
      }
      ast::Errors arg_errs;
      rewriteLocalArgVars(env, stack, rule, arg_errs);
      recordErrs(false, arg_errs);
      // The with variables of each branch and the branches after it, gathered once from the last
      // branch back, so that a long else chain is not walked once per branch.
      std::vector<Rule*> branches;
      // The branches include the rule itself at index 0, followed by its else chain.
      for (Rule* branch = &rule; branch != nullptr; branch = branch->Else.get()) branches.push_back(branch);
      std::vector<NameSet> with_vars(branches.size());
      if (!builtins_.empty()) {
        // The test comes before the decrement, so the unsigned index runs from the last branch
        // down to 0 without wrapping.
        for (size_t i = branches.size(); i-- > 0;) {
          Rule& b = *branches[i];
          auto collect = [&](With& w) {
            if (w.Target) detail::CollectVars(Node::Of(w.Target.get()), detail::VarParams{}, with_vars[i]);
            if (w.Value) detail::CollectVars(Node::Of(w.Value.get()), detail::VarParams{}, with_vars[i]);
            return false;
          };
          if (b.Head) detail::WalkWiths(Node::Of(b.Head.get()), collect);
          detail::WalkWiths(Node::Of(&b.Body), collect);
          // The later branch is already complete, so one union is enough: with three branches, set
          // 1 holds its own names and those of 2, and set 0 ends up with all three.
          if (i + 1 < branches.size()) with_vars[i].Update(with_vars[i + 1]);
        }
      }
      bool stopped = false;
      for (size_t i = 0; i < branches.size(); ++i) {
        Rule* branch = branches[i];
        ast::Errors errs;
        // Each branch works on its own copy of the argument scope, so locals of one branch are
        // unknown to the next, while the arguments keep the same generated names in all of them.
        localDeclaredVars copy = rewriteLocalVarsInRule(*branch, unused_args, stack, env, with_vars[i], errs);
        // Errors are recorded first, and the unused reports are skipped if that already says to
        // stop.
        if (!recordErrs(false, errs) || !recordErrs(true, copy.unused)) {
          stopped = true;
          break;
        }
        if (copy.assignment) assignment = true;
        for (const auto& a : unused_args.Sorted()) {
          // The binding gives each argument a count of 1, so more than that means a use in this
          // branch. An argument is unused only if no branch uses it.
          if (copy.Count(a) > 1) unused_args.Remove(a);
        }
      }
      // After an early stop the remaining branches were not looked at, so nothing can be said
      // about unused arguments.
      if (stopped || !strict_) continue;
      for (const auto& a : unused_args.Sorted()) {
        if (!a.empty() && a[0] == '$') continue;
        if (!recordErr(true, NewError(kCompileErr, rule.Head->Location,
                                      "unused argument %v. (hint: use _ (wildcard variable) instead)", a))) {
          break;
        }
      }
    }
    // Comes after all rules of the module, since the renaming leaves collections whose elements
    // were changed in place.
    detail::RefreshCollections(Node::Of(&m));
  }
  if (assignment) requireBuiltin("assign");
}

// Works in a fixed order: closures in the head, then the names the head uses, then the body, and
// last the head's remaining variables through the body's map. The returned stack carries the
// counts, the unused reports and the assignment flag of this branch.
detail::localDeclaredVars Compiler::rewriteLocalVarsInRule(Rule& rule, detail::NameSet& unused_args,
                                                           const detail::localDeclaredVars& args,
                                                           const detail::LocalVarsEnv& env,
                                                           const detail::NameSet& with_vars, ast::Errors& errs) {
  Head& h = *rule.Head;
  const bool may = detail::headMayHaveVars(&h);
  NameSet used_head;
  if (may) {
    ast::Errors rewrite_errs;
    ast::Errors unused_errs;
    // Each closure in the head gets an empty stack, so its own locals are renamed while the rule's
    // variables stay as written. With `x := 1` in the body, the head `[y | y := x]` becomes `[g1 |
    // g1 = x]`, and x follows once the body has named it. The final replacement ignores scopes, so
    // a closure's own x must be out of its way by then.
    std::function<bool(Node)> visit = [&](Node n) -> bool {
      Term* t = n.term();
      if (t == nullptr) return false;
      Value* v = t->get();
      if (v == nullptr || IsScalarValue(v)) return false;
      localDeclaredVars fresh;
      bool stop = false;
      switch (v->kind()) {
        case ValueKind::kTemplateString:
          detail::rewriteDeclaredVarsInTemplateString(env, fresh, *v->As<TemplateString>(), rewrite_errs);
          stop = true;
          break;
        case ValueKind::kArrayComprehension:
          detail::rewriteDeclaredVarsInArrayComprehension(env, fresh, *v->As<ArrayComprehension>(), rewrite_errs);
          stop = true;
          break;
        case ValueKind::kSetComprehension:
          detail::rewriteDeclaredVarsInSetComprehension(env, fresh, *v->As<SetComprehension>(), rewrite_errs);
          stop = true;
          break;
        case ValueKind::kObjectComprehension:
          detail::rewriteDeclaredVarsInObjectComprehension(env, fresh, *v->As<ObjectComprehension>(), rewrite_errs);
          stop = true;
          break;
        case ValueKind::kSet: {
          if (!v->IsGround()) {
            std::vector<TermPtr> elems;
            for (const auto& m : v->As<Set>()->CurrentOrder()) {
              // Members are rewritten as copies and put into a new set, so that the old set's
              // elements do not change under it.
              TermPtr c = m.term->Copy();
              detail::Walk(Node::Of(c.get()), visit);
              elems.push_back(std::move(c));
            }
            t->SetValue(NewSet(TermSpan(elems)));
          }
          stop = true;
          break;
        }
        case ValueKind::kObject:
        case ValueKind::kLazyObject: {
          if (!v->IsGround()) {
            std::vector<TermPair> pairs;
            v->As<Object>()->Foreach([&](const TermPtr& k, const TermPtr& val) {
              TermPtr ck = k->Copy();
              TermPtr cv = val->Copy();
              detail::Walk(Node::Of(ck.get()), visit);
              detail::Walk(Node::Of(cv.get()), visit);
              pairs.emplace_back(std::move(ck), std::move(cv));
            });
            t->SetValue(NewObject(std::span<const TermPair>(pairs)));
          }
          stop = true;
          break;
        }
        default:
          break;
      }
      // The stack is local to this term, so its renames and reports are saved before it goes.
      for (const auto& [g, u] : fresh.rewritten) RewrittenVars[g] = u;
      for (const auto& e : fresh.unused) unused_errs.push_back(e);
      return stop;
    };
    detail::Walk(Node::Of(&h), visit);
    (void)recordErrs(false, rewrite_errs);
    (void)recordErrs(true, unused_errs);
    auto add_used = [&](const TermPtr& t) {
      if (t && !IsScalarValue(t->get())) detail::CollectVars(Node::Of(t.get()), detail::VarParams{}, used_head);
    };
    // Element 0 is the rule's own name and not a use of a variable, so it is skipped here and in
    // the replacement below.
    for (size_t i = 1; i < h.Reference.size(); ++i) add_used(h.Reference[i]);
    add_used(h.Key);
    add_used(h.Value);
    if (h.Value) {
      detail::VarsOf(Node::Of(h.Value.get())).ForEach([&](const std::string& v, const LocationPtr&) {
        // The head's value is not walked with the argument scope, so its uses do not show in the
        // counts; arguments found in it are struck from the unused ones here.
        unused_args.Remove(v);
      });
    }
  }
  localDeclaredVars copy = args.Copy();
  // A body variable that merely shares a built-in's name is bound to a generated name in advance,
  // so the two cannot be confused. Wildcards, declared variables and arguments are left out, as
  // they get names of their own elsewhere.
  if (!builtins_.empty()) {
    NameSet body_vars;
    for (auto& e : rule.Body) detail::CollectVars(Node::Of(e.get()), detail::SafetyParams(), body_vars);
    // The declared variables are only needed once a body variable has a built-in's name, which few do.
    std::optional<NameSet> declared;
    for (const auto& v : body_vars.Sorted()) {
      if (!v.empty() && v[0] == '$') continue;
      if (builtins_.count(v) == 0) continue;
      if (!declared) declared = detail::declaredBodyVars(rule.Body);
      // Names in a with modifier of this branch or a later one may stand for the built-in itself,
      // so they are kept.
      if (declared->Contains(v) || with_vars.Contains(v)) continue;
      std::string g;
      if (copy.Declared(v, &g)) continue;
      copy.Bind(v, std::string(localvargen_->Generate()->name()), varOccurrence::occurrenceSeen);
    }
  }
  std::unordered_map<std::string, std::string> declared;
  // A null `used` says that the head has no variables at all. The rewrite runs in the base scope,
  // next to the arguments, and fills `declared` with the names of both.
  Body nb = detail::rewriteLocalVars(env, copy, may ? &used_head : nullptr, rule.Body, errs, &declared);
  for (const auto& [g, u] : copy.rewritten) RewrittenVars[g] = u;
  rule.Body = std::move(nb);
  if (may) {
    // Arguments renamed earlier already carry generated names and do not match the map; those
    // still written as in the source get the name that the argument scope holds for them.
    for (auto& a : h.Args) a = detail::ReplaceVars(a, declared);
    for (size_t i = 1; i < h.Reference.size(); ++i) h.Reference[i] = detail::ReplaceVars(h.Reference[i], declared);
    if (h.Key) h.Key = detail::ReplaceVars(h.Key, declared);
    if (h.Value) h.Value = detail::ReplaceVars(h.Value, declared);
  }
  return copy;
}

}  // namespace pexo::ast
