/*
 * Gives a parser its operator table, term constructors, kind tests, and helpers that copy, walk or
 * relocate a syntax tree. The constructors finish by wrapping a value in a new term that carries
 * its own location. String and variable values first go through a per-thread table, which exists
 * only while a SharedScalarsScope is alive on that thread; without one, they are built or interned
 * directly. The relocation functions call each other, from expression to term to nested body and
 * back, and change the nodes in place.
 */
#include "pexo/ast/parser_values.h"

#include <array>
#include <functional>
#include <vector>

#include "pexo/ast/text.h"

namespace pexo::ast {
namespace {

// The array size must match the number of rows: too many rows fail to compile, while too few leave
// default entries with an empty name that a lookup of "" would match. Names are unique, but infix
// texts are not: "in" stands for both the two-operand and the three-operand form.
constexpr std::array<OperatorBuiltin, 19> kOperators = {{
    {"eq", "=", 2, true},
    {"assign", ":=", 2, true},
    {"equal", "==", 2, true},
    {"neq", "!=", 2, true},
    {"lt", "<", 2, true},
    {"gt", ">", 2, true},
    {"lte", "<=", 2, true},
    {"gte", ">=", 2, true},
    {"plus", "+", 2, true},
    {"minus", "-", 2, true},
    {"mul", "*", 2, true},
    {"div", "/", 2, true},
    {"rem", "%", 2, true},
    {"and", "&", 2, true},
    {"or", "|", 2, true},
    {"internal.member_2", "in", 2, true},
    {"internal.member_3", "in", 3, true},
    {"print", "", -1, false},
    {"internal.print", "", 1, false},
}};

}  // namespace

// Scans the table for an exact match on the name, never the infix, so "plus" is found and "+"
// gives null. The result points into static storage: it stays valid for the whole program and must
// not be freed.
const OperatorBuiltin* LookupOperatorBuiltin(std::string_view name) {
  for (const auto& b : kOperators) {
    if (b.Name == name) return &b;
  }
  return nullptr;
}

// A call prints as a bracketed, space-separated list, operator first: terms whose texts are a, b
// and c give "[a b c]".
std::string ExprTermsText(const Expr& e) {
  if (const auto* call = e.CallTerms()) {
    std::string out = "[";
    for (size_t i = 0; i < call->size(); ++i) {
      if (i > 0) out += " ";
      out += (*call)[i]->String();
    }
    return out + "]";
  }
  // Only the terms move into the temporary expression, so modifiers such as With do not show up in
  // the text.
  Expr bare;
  bare.Terms = e.Terms;
  return bare.String();
}

HeadPtr CopyHead(const Head& h) {
  // The copy constructor duplicates only the pointers, so at this point both heads share their
  // terms. The lines below replace each one with its own copy; a term field added to Head needs
  // the same step here.
  auto out = std::make_shared<Head>(h);
  for (auto& t : out->Reference) t = t->Copy();
  for (auto& t : out->Args) t = t->Copy();
  // Key and value may be null, unlike the elements of the reference and argument lists, which are
  // dereferenced unchecked.
  if (out->Key) out->Key = out->Key->Copy();
  if (out->Value) out->Value = out->Value->Copy();
  // A fresh vector replaces the shared one, so the copy never points at the original's token list.
  out->keywords = std::make_shared<std::vector<internal::Token>>();
  return out;
}

namespace {

void SetTermLocRecursive(const TermPtr& t, const LocationPtr& loc);

void SetBodyLocRecursive(const Body& b, const LocationPtr& loc) {
  for (const auto& e : b) SetLocRecursive(*e, loc);
}

// Null is accepted, so callers can pass optional fields such as a head's key without a test. Terms
// are changed in place: a term node reachable from two trees changes in both, so copy it first if
// the other tree must keep its locations.
void SetTermLocRecursive(const TermPtr& t, const LocationPtr& loc) {
  if (!t) return;
  t->SetLoc(loc);
  Value* v = t->get();
  if (v == nullptr) return;
  switch (v->kind()) {
    case ValueKind::kRef:
      for (const auto& x : v->As<Ref>()->terms()) SetTermLocRecursive(x, loc);
      break;
    case ValueKind::kCall:
      for (const auto& x : v->As<Call>()->terms()) SetTermLocRecursive(x, loc);
      break;
    case ValueKind::kArray:
      v->As<Array>()->Foreach([&](const TermPtr& x) { SetTermLocRecursive(x, loc); });
      break;
    case ValueKind::kSet:
      v->As<Set>()->Foreach([&](const TermPtr& x) { SetTermLocRecursive(x, loc); });
      break;
    case ValueKind::kObject:
      v->As<Object>()->Foreach([&](const TermPtr& k, const TermPtr& x) {
        SetTermLocRecursive(k, loc);
        SetTermLocRecursive(x, loc);
      });
      break;
    case ValueKind::kArrayComprehension: {
      auto* c = v->As<ArrayComprehension>();
      SetTermLocRecursive(c->Term, loc);
      SetBodyLocRecursive(c->Body, loc);
      break;
    }
    case ValueKind::kSetComprehension: {
      auto* c = v->As<SetComprehension>();
      SetTermLocRecursive(c->Term, loc);
      SetBodyLocRecursive(c->Body, loc);
      break;
    }
    case ValueKind::kObjectComprehension: {
      auto* c = v->As<ObjectComprehension>();
      SetTermLocRecursive(c->Key, loc);
      SetTermLocRecursive(c->Value, loc);
      SetBodyLocRecursive(c->Body, loc);
      break;
    }
    case ValueKind::kTemplateString:
      // Each part holds either an expression or a term; get_if gives null for the alternative not
      // held, so at most one of the two calls runs.
      for (auto& p : v->As<TemplateString>()->Parts) {
        if (const auto* e = std::get_if<ExprPtr>(&p)) SetLocRecursive(**e, loc);
        if (const auto* x = std::get_if<TermPtr>(&p)) SetTermLocRecursive(*x, loc);
      }
      break;
    case ValueKind::kNot: {
      auto* n = v->As<Not>();
      // A Not value stores a location of its own besides that of the term around it, so both have
      // to be set.
      n->SetLoc(loc);
      SetBodyLocRecursive(n->Body, loc);
      break;
    }
    default:
      break;
  }
}

}  // namespace

void SetLocRecursive(Expr& e, const LocationPtr& loc) {
  e.Location = loc;
  for (auto& w : e.With) {
    w->Location = loc;
    SetTermLocRecursive(w->Target, loc);
    SetTermLocRecursive(w->Value, loc);
  }
  // Dispatches at compile time on the alternative held in Terms. A type without a branch still
  // compiles and is silently left with its old locations, so a new alternative needs a branch
  // here.
  std::visit(
      [&](auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::vector<TermPtr>>) {
          for (auto& t : x) SetTermLocRecursive(t, loc);
        } else if constexpr (std::is_same_v<T, TermPtr>) {
          SetTermLocRecursive(x, loc);
        } else if constexpr (std::is_same_v<T, std::shared_ptr<SomeDecl>>) {
          x->Location = loc;
          for (auto& t : x->Symbols) SetTermLocRecursive(t, loc);
        } else if constexpr (std::is_same_v<T, std::shared_ptr<Every>>) {
          x->Location = loc;
          SetTermLocRecursive(x->Key, loc);
          SetTermLocRecursive(x->Value, loc);
          SetTermLocRecursive(x->Domain, loc);
          SetBodyLocRecursive(x->Body, loc);
        } else if constexpr (std::is_same_v<T, Rc<Not>>) {
          x->SetLoc(loc);
          SetBodyLocRecursive(x->Body, loc);
        } else if constexpr (std::is_same_v<T, std::shared_ptr<LogicalAnd>> ||
                             std::is_same_v<T, std::shared_ptr<LogicalOr>>) {
          x->Location = loc;
          SetBodyLocRecursive(x->Lhs, loc);
          SetBodyLocRecursive(x->Rhs, loc);
        }
      },
      e.Terms);
}

void SetHeadLocRecursive(Head& h, const LocationPtr& loc) {
  h.Location = loc;
  for (auto& t : h.Reference) SetTermLocRecursive(t, loc);
  for (auto& t : h.Args) SetTermLocRecursive(t, loc);
  SetTermLocRecursive(h.Key, loc);
  SetTermLocRecursive(h.Value, loc);
}

// Descends only into arrays, sets and objects. References, calls and comprehensions are passed to
// `f`, but their insides are not visited: for [x, g(y)] `f` sees the array, x and the call, but
// not y.
void WalkTermsSkipping(const TermPtr& t, FnRef<bool(const TermPtr&)> f) {
  if (!t || f(t)) return;
  Value* v = t->get();
  switch (v->kind()) {
    case ValueKind::kArray:
      v->As<Array>()->Foreach([&](const TermPtr& x) { WalkTermsSkipping(x, f); });
      break;
    case ValueKind::kSet:
      v->As<Set>()->Foreach([&](const TermPtr& x) { WalkTermsSkipping(x, f); });
      break;
    case ValueKind::kObject:
      v->As<Object>()->Foreach([&](const TermPtr& k, const TermPtr& x) {
        WalkTermsSkipping(k, f);
        WalkTermsSkipping(x, f);
      });
      break;
    default:
      break;
  }
}

}  // namespace pexo::ast

namespace pexo::ast::detail {

namespace {
TermPtr Located(ValuePtr v, LocationPtr loc) { return MakeRc<Term>(std::move(v), std::move(loc)); }
// Empty views may carry a null data pointer; the value constructors copy from it.
std::string_view NonNull(std::string_view s) { return s.data() != nullptr ? s : std::string_view(""); }

// Values by their text, each key viewing its value's own text: one open-addressing array instead of a
// node per entry. The table is freed when the parse ends, while the module it made lives on; nodes
// scattered among the module's records would leave holes that later records fill, and those would
// keep the module's memory from being given back once the module is.
template <class V>
class TextTable {
 public:
  // The value of `text`, or null.
  const Rc<V>* Find(std::string_view text) const {
    // Without this test the mask below would wrap around to the largest size_t and the probe would
    // index an empty vector.
    if (slots_.empty()) return nullptr;
    const size_t mask = slots_.size() - 1;
    // Linear probing that wraps at the end of the array. It terminates because Add keeps at least
    // half of the slots free, and a free slot proves the text is absent.
    for (size_t i = std::hash<std::string_view>()(text) & mask;; i = (i + 1) & mask) {
      if (!slots_[i].value) return nullptr;
      if (slots_[i].text == text) return &slots_[i].value;
    }
  }
  // Adds `value` under `text`. Requires: no entry for the text; `text` lives as long as the value.
  void Add(std::string_view text, Rc<V> value) {
    // Grows before the load would pass one half. The first Add allocates 256 slots; the 128th
    // entry still fits (128 * 2 = 256), and the 129th doubles the array to 512.
    if ((used_ + 1) * 2 > slots_.size()) Grow();
    Place(text, std::move(value));
    ++used_;
  }

 private:
  // A null value marks a free slot, so a stored value must never be null.
  struct Slot {
    std::string_view text;
    Rc<V> value;
  };
  // Leaves the entry count alone, which lets Grow reuse it for rehashing. Requires at least one
  // free slot, or the probe would not end.
  void Place(std::string_view text, Rc<V> value) {
    const size_t mask = slots_.size() - 1;
    size_t i = std::hash<std::string_view>()(text) & mask;
    while (slots_[i].value) i = (i + 1) & mask;
    slots_[i] = Slot{text, std::move(value)};
  }
  void Grow() {
    // Sizes start at 256 and double, so they stay powers of two, as the index mask requires. After
    // the swap `old` holds the previous entries, and each is placed anew because its slot depends
    // on the mask.
    std::vector<Slot> old(slots_.empty() ? 256 : slots_.size() * 2);
    old.swap(slots_);
    for (Slot& e : old) {
      if (e.value) Place(e.text, std::move(e.value));
    }
  }
  std::vector<Slot> slots_;
  size_t used_ = 0;
};

// The values of one parse, by text.
struct SharedScalars {
  // Strings and variables have separate tables, so a string and a variable with the same text
  // never get mixed up.
  TextTable<ast::StringValue> strings;
  TextTable<Var> vars;
};
// Returns a reference to the thread's pointer so that the scope can set and clear it. Each thread
// has its own, hence no locking.
SharedScalars*& CurrentScalars() {
  thread_local SharedScalars* current = nullptr;
  return current;
}
}  // namespace

SharedScalarsScope::SharedScalarsScope() {
  // Only the scope that finds no table creates one and becomes its owner; nested scopes use the
  // existing one and leave it alone when they end.
  if (CurrentScalars() == nullptr) {
    CurrentScalars() = new SharedScalars();
    outermost_ = true;
  }
}

SharedScalarsScope::~SharedScalarsScope() {
  if (!outermost_) return;
  // Terms hold their own counted references to the values, so they outlive the table.
  delete CurrentScalars();
  // Clearing the pointer makes later constructors build unshared values and lets the next scope
  // start with an empty table.
  CurrentScalars() = nullptr;
}

TermPtr NullT(LocationPtr loc) { return Located(InternedNullValue(), std::move(loc)); }
TermPtr BoolT(bool b, LocationPtr loc) { return Located(internedBooleanValue(b), std::move(loc)); }
TermPtr NumberT(std::string_view text, LocationPtr loc) { return Located(Number::New(NonNull(text)), std::move(loc)); }
TermPtr ZeroT(LocationPtr loc) { return Located(internedIntNumberValue(0), std::move(loc)); }
TermPtr StringT(std::string_view s, LocationPtr loc) {
  s = NonNull(s);
  if (SharedScalars* shared = CurrentScalars()) {
    if (const auto* found = shared->strings.Find(s)) return Located(*found, std::move(loc));
    Rc<ast::StringValue> v = ast::StringValue::New(s);
    // The key must view the new value's own text, not `s`, whose storage belongs to the caller and
    // may be gone by the next lookup.
    shared->strings.Add(v->text(), v);
    return Located(std::move(v), std::move(loc));
  }
  return Located(ast::StringValue::New(s), std::move(loc));
}
TermPtr EmptyStringT(LocationPtr loc) { return Located(InternedEmptyString(), std::move(loc)); }
TermPtr VarT(std::string_view name, LocationPtr loc) {
  name = NonNull(name);
  SharedScalars* shared = CurrentScalars();
  if (shared != nullptr) {
    if (const auto* found = shared->vars.Find(name)) return Located(*found, std::move(loc));
  }
  Rc<Var> v = InternedVarValue(name);
  // Immortal values are not entered in the table; a repeat of such a name gets its value from
  // InternedVarValue again.
  if (shared != nullptr && !v->IsImmortal()) shared->vars.Add(v->name(), v);
  return Located(std::move(v), std::move(loc));
}
TermPtr RefT(std::vector<TermPtr> elems, LocationPtr loc) {
  return Located(Ref::New(TermList(std::move(elems))), std::move(loc));
}
TermPtr CallT(std::vector<TermPtr> elems, LocationPtr loc) {
  return Located(Call::New(TermList(std::move(elems))), std::move(loc));
}
TermPtr ArrayT(std::vector<TermPtr> elems, LocationPtr loc) {
  return Located(Array::New(TermList(std::move(elems))), std::move(loc));
}
TermPtr SetT(std::vector<TermPtr> elems, LocationPtr loc) {
  return Located(Set::New(TermSpan(elems.data(), elems.size())), std::move(loc));
}
TermPtr ObjectT(std::vector<std::pair<TermPtr, TermPtr>> pairs, LocationPtr loc) {
  std::vector<TermPair> tp;
  tp.reserve(pairs.size());
  for (auto& [k, v] : pairs) tp.push_back(TermPair{std::move(k), std::move(v)});
  return Located(StrictObject::New(std::span<const TermPair>(tp.data(), tp.size())), std::move(loc));
}
TermPtr ArrayComprehensionT(TermPtr head, Body body, LocationPtr loc) {
  return Located(ArrayComprehension::New(std::move(head), std::move(body)), std::move(loc));
}
TermPtr SetComprehensionT(TermPtr head, Body body, LocationPtr loc) {
  return Located(SetComprehension::New(std::move(head), std::move(body)), std::move(loc));
}
TermPtr ObjectComprehensionT(TermPtr key, TermPtr value, Body body, LocationPtr loc) {
  return Located(ObjectComprehension::New(std::move(key), std::move(value), std::move(body)), std::move(loc));
}
TermPtr TemplateStringT(std::vector<TemplatePart> parts, bool multi_line, LocationPtr loc) {
  return Located(TemplateString::New(std::move(parts), multi_line), std::move(loc));
}
Rc<Not> NewNot(Body body, bool explicit_body, LocationPtr loc) {
  return Not::New(std::move(body), explicit_body, std::move(loc));
}

namespace {
// Null terms and terms without a value report kForeign, so the kind tests below answer false for
// them instead of dereferencing null.
ValueKind Kind(const TermPtr& t) { return t && t->get() ? t->get()->kind() : ValueKind::kForeign; }
}  // namespace

bool IsVar(const TermPtr& t) { return Kind(t) == ValueKind::kVar; }
bool IsRef(const TermPtr& t) { return Kind(t) == ValueKind::kRef; }
bool IsCall(const TermPtr& t) { return Kind(t) == ValueKind::kCall; }
bool IsString(const TermPtr& t) { return Kind(t) == ValueKind::kString; }
bool IsScalar(const TermPtr& t) { return t && IsScalarValue(t->get()); }
bool IsSetValue(const TermPtr& t) { return Kind(t) == ValueKind::kSet; }
bool IsEmptyObject(const TermPtr& t) { return Kind(t) == ValueKind::kObject && t->get()->As<Object>()->Len() == 0; }
// Not a recursive call: the argument is a value pointer, which selects the overload for values.
bool IsComprehension(const TermPtr& t) { return t && IsComprehension(t->get()); }
// A term that is already a reference gives false, as do strings, numbers and null.
bool CanHeadRef(const TermPtr& t) {
  switch (Kind(t)) {
    case ValueKind::kVar:
    case ValueKind::kArray:
    case ValueKind::kObject:
    case ValueKind::kSet:
    case ValueKind::kArrayComprehension:
    case ValueKind::kObjectComprehension:
    case ValueKind::kSetComprehension:
    case ValueKind::kCall:
      return true;
    default:
      return false;
  }
}
// The view points into the variable's own text, so it must not outlive that value. Any other kind
// of term, or null, gives an empty view.
std::string_view VarName(const TermPtr& t) { return IsVar(t) ? t->get()->As<Var>()->name() : std::string_view(); }
std::string_view StringValue(const TermPtr& t) {
  return IsString(t) ? t->get()->As<ast::StringValue>()->text() : std::string_view();
}
// As with the names above, the span borrows the reference's storage and is empty for other kinds.
TermSpan RefElems(const TermPtr& t) { return IsRef(t) ? t->get()->As<Ref>()->terms().span() : TermSpan(); }
TermSpan CallElems(const TermPtr& t) { return IsCall(t) ? t->get()->As<Call>()->terms().span() : TermSpan(); }
// From here down to SetTermLoc, the functions taking a term dereference it directly, so it must
// not be null, unlike in the tests above.
bool IsGround(const TermPtr& t) { return t->IsGround(); }
std::string ValueName(const TermPtr& t) { return std::string(ast::ValueName(*t->get())); }
std::string TypeName(const TermPtr& t) { return std::string(ast::TypeName(*t->get())); }
std::string Text(const TermPtr& t) { return t->String(); }
std::string RefText(TermSpan elems) { return Ref::New(TermList(elems))->String(); }
TermPtr CopyTerm(const TermPtr& t) { return t->Copy(); }
// Changes this one term only; nested terms keep their locations, in contrast to SetLocRecursive.
void SetTermLoc(const TermPtr& t, LocationPtr loc) { t->SetLoc(std::move(loc)); }

std::string ValidateNumber(std::string_view text) {
  auto st = ast::ValidateNumber(text);
  return st ? std::string() : st.error().message();
}

}  // namespace pexo::ast::detail
