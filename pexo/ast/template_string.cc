// Template strings, negated bodies and the whole-node tests.
#include "pexo/ast/template_string.h"

#include <cstdio>
#include <cstdlib>

#include "pexo/ast/fresh_copy_internal.h"
#include "pexo/ast/term.h"
#include "pexo/ast/text.h"

namespace pexo::ast {
namespace {

// Hash sums go through unsigned arithmetic because it wraps on overflow, where signed addition
// would be undefined.
uint64_t U(int64_t x) { return static_cast<uint64_t>(x); }

// Orders two values by their kinds alone. It has no result for a tie, so callers first make sure
// that the kinds differ.
int ByKind(const Value& a, const Value& b) { return SortOrder(a) < SortOrder(b) ? -1 : 1; }

// Walks everything inside a value or node until `found` accepts a value; `descend` says whether to
// look inside an accepted-or-not value (false stops at it).
template <class Found>
class Walker {
 public:
  // Keeps a reference to the predicate and no copy, so the predicate has to outlive the walker.
  explicit Walker(const Found& found) : found_(found) {}

  // Tests the value itself before its parts and stops at the first hit. The members are named
  // after node types and hide them inside the class, which is why parameters are written with
  // ast::.
  bool Value(const ast::Value& v) {
    if (found_(v)) return true;
    switch (v.kind()) {
      case ValueKind::kRef:
        return Terms(static_cast<const Ref&>(v).span());
      case ValueKind::kArray:
        return Terms(static_cast<const Array&>(v).span());
      case ValueKind::kCall:
        return Terms(static_cast<const Call&>(v).terms().span());
      case ValueKind::kObject:
      case ValueKind::kLazyObject:
        // Lazy objects go through the same cast, which relies on their being a kind of Object.
        // Keys are searched as well as values.
        return static_cast<const Object&>(v).Until(
            [&](const TermPtr& k, const TermPtr& val) { return Term(k) || Term(val); });
      case ValueKind::kSet:
        return static_cast<const Set&>(v).Until([&](const TermPtr& t) { return Term(t); });
      case ValueKind::kArrayComprehension: {
        const auto& c = static_cast<const ArrayComprehension&>(v);
        return Term(c.Term) || Body(c.Body);
      }
      case ValueKind::kSetComprehension: {
        const auto& c = static_cast<const SetComprehension&>(v);
        return Term(c.Term) || Body(c.Body);
      }
      case ValueKind::kObjectComprehension: {
        const auto& c = static_cast<const ObjectComprehension&>(v);
        return Term(c.Key) || Term(c.Value) || Body(c.Body);
      }
      case ValueKind::kTemplateString:
        for (const TemplatePart& p : static_cast<const TemplateString&>(v).Parts) {
          if (const ExprPtr* e = std::get_if<ExprPtr>(&p)) {
            if (*e && Expr(**e)) return true;
          } else if (const TermPtr* t = std::get_if<TermPtr>(&p)) {
            if (Term(*t)) return true;
          }
        }
        return false;
      case ValueKind::kNot:
        return Body(static_cast<const Not&>(v).Body);
      // Scalars, variables and other kinds without parts end the search here. A new kind that
      // holds terms needs a case above, or its content would be skipped silently.
      default:
        return false;
    }
  }
  // Accepts a null pointer and a term without a value, so callers can pass optional parts, such as
  // the key of an `every`, without testing them.
  bool Term(const TermPtr& t) { return t && t->get() && Value(*t->get()); }
  bool Terms(TermSpan ts) {
    for (const TermPtr& t : ts) {
      if (Term(t)) return true;
    }
    return false;
  }
  bool Body(const ast::Body& b) {
    for (const ExprPtr& e : b) {
      if (e && Expr(*e)) return true;
    }
    return false;
  }
  bool Expr(const ast::Expr& e) {
    bool r = std::visit(
        [&](const auto& t) -> bool {
          using T = std::decay_t<decltype(t)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            return false;
          } else if constexpr (std::is_same_v<T, std::vector<TermPtr>>) {
            // In a call the first term is the operator and is searched like the operands, so an
            // operator held as a reference counts as a reference.
            return Terms(t);
          } else if constexpr (std::is_same_v<T, TermPtr>) {
            return Term(t);
          } else if constexpr (std::is_same_v<T, std::shared_ptr<SomeDecl>>) {
            return t && Terms(t->Symbols);
          } else if constexpr (std::is_same_v<T, std::shared_ptr<Every>>) {
            return t && (Term(t->Key) || Term(t->Value) || Term(t->Domain) || Body(t->Body));
          } else if constexpr (std::is_same_v<T, Rc<Not>>) {
            return t && Body(t->Body);
          } else {
            // Takes the remaining alternatives, which must have Lhs and Rhs bodies. A new
            // alternative without them fails to compile instead of being passed over.
            return t && (Body(t->Lhs) || Body(t->Rhs));
          }
        },
        e.Terms);
    if (r) return true;
    // Modifiers are searched last, both target and value, because a match may sit only there, as
    // the reference data.a would in `x with input as data.a`.
    for (const WithPtr& w : e.With) {
      if (w && (Term(w->Target) || Term(w->Value))) return true;
    }
    return false;
  }

 private:
  const Found& found_;
};

template <class F>
Walker<F> MakeWalker(const F& f) {
  return Walker<F>(f);
}

// Parts of a template string compared like operands of the value order: absent first, terms by their
// values, expressions after every value kind.
int ComparePart(const TemplatePart& a, const TemplatePart& b) {
  // The variant holds expressions at index 1 and terms at index 2, the reverse of the wanted
  // order, so indexes are mapped to ranks: absent 0, term 1, expression 2.
  auto rank = [](const TemplatePart& p) { return p.index() == 0 ? 0 : (p.index() == 2 ? 1 : 2); };
  if (rank(a) != rank(b)) return rank(a) < rank(b) ? -1 : 1;
  if (a.index() == 2) {
    const TermPtr& x = std::get<2>(a);
    const TermPtr& y = std::get<2>(b);
    // Covers the same term on both sides and also two null pointers.
    if (x.get() == y.get()) return 0;
    return Compare(x.get(), y.get());
  }
  if (a.index() == 1) return Compare(std::get<1>(a).get(), std::get<1>(b).get());
  return 0;
}

}  // namespace

// TemplateString.

Rc<TemplateString> TemplateString::New(std::vector<TemplatePart> parts, bool multi_line) {
  auto t = Rc<TemplateString>::Adopt(new TemplateString());
  t->Parts = std::move(parts);
  t->MultiLine = multi_line;
  return t;
}

Rc<TemplateString> TemplateString::Copy() const {
  std::vector<TemplatePart> parts;
  parts.reserve(Parts.size());
  for (const TemplatePart& p : Parts) {
    if (const ExprPtr* e = std::get_if<ExprPtr>(&p)) {
      parts.emplace_back(*e ? (*e)->Copy() : nullptr);
    } else if (const TermPtr* t = std::get_if<TermPtr>(&p)) {
      // Copies value and location, and keeps a null term null. The other branches likewise
      // preserve which alternative a part holds, so the copy has the same number and kinds of
      // parts.
      parts.emplace_back(*t ? MakeRc<Term>(CopyValue(*(*t)->get()), detail::CopyLoc((*t)->Loc())) : TermPtr());
    } else {
      parts.emplace_back();
    }
  }
  return New(std::move(parts), MultiLine);
}

bool TemplateString::Equal(const ast::Value& other) const {
  const TemplateString* o = other.As<TemplateString>();
  if (o == nullptr || o->MultiLine != MultiLine || o->Parts.size() != Parts.size()) return false;
  for (size_t i = 0; i < Parts.size(); ++i) {
    const TemplatePart& a = Parts[i];
    const TemplatePart& b = o->Parts[i];
    if (a.index() != b.index() || a.index() == 0) return false;
    if (a.index() == 1) {
      const Expr* x = std::get<1>(a).get();
      const Expr* y = std::get<1>(b).get();
      if (x != y && ast::Compare(x, y) != 0) return false;
    } else {
      const Term* x = std::get<2>(a).get();
      const Term* y = std::get<2>(b).get();
      // One shared term, or null on both sides, needs no further look. After this, a single null
      // means the parts differ.
      if (x == y) continue;
      if (x == nullptr || y == nullptr || !ValueEqual(*x->get(), *y->get())) return false;
    }
  }
  return true;
}

// Compares from the cheapest property to the dearest: kind, then single-line before multi-line,
// then the number of parts, then the parts in turn. A string of two parts therefore sorts before
// one of three, whatever they contain.
int TemplateString::Compare(const ast::Value& other) const {
  if (other.kind() != kind()) return ByKind(*this, other);
  const auto& o = static_cast<const TemplateString&>(other);
  if (MultiLine != o.MultiLine) return MultiLine ? 1 : -1;
  if (Parts.size() != o.Parts.size()) {
    const int64_t d = static_cast<int64_t>(Parts.size()) - static_cast<int64_t>(o.Parts.size());
    return d < 0 ? -1 : 1;
  }
  for (size_t i = 0; i < Parts.size(); ++i) {
    if (int c = ComparePart(Parts[i], o.Parts[i]); c != 0) return c;
  }
  return 0;
}

ostrel::Result<ValuePtr> TemplateString::Find(TermSpan path) const {
  // The empty path names the value itself; a longer one finds nothing, because parts cannot be
  // addressed.
  if (path.empty()) return Share();
  return ostrel::Unexpected(ErrFindNotFound());
}

// The sum depends neither on the order of the parts nor on MultiLine, so strings that differ only
// in these share a hash and are told apart by Equal.
int64_t TemplateString::Hash() const {
  uint64_t h = 0;
  for (const TemplatePart& p : Parts) {
    if (const ExprPtr* e = std::get_if<ExprPtr>(&p)) {
      if (*e) h += U((*e)->Hash());
    } else if (const TermPtr* t = std::get_if<TermPtr>(&p)) {
      if (*t) h += U((*t)->Hash());
    }
  }
  return static_cast<int64_t>(h);
}

int64_t TemplateString::StringLength() const {
  // Counts the opening `$"` and the closing quote. With a text part of one letter and an
  // expression that prints as x, the total is 3 + 1 + (1 + 2) = 7, the length of `$"a{x}"`.
  int64_t n = 3;
  for (const TemplatePart& p : Parts) {
    if (const ExprPtr* e = std::get_if<ExprPtr>(&p); e != nullptr && *e) {
      n += (*e)->StringLength() + 2;
    } else if (const TermPtr* t = std::get_if<TermPtr>(&p); t != nullptr && *t) {
      if (const StringValue* s = (*t)->get()->As<StringValue>()) {
        n += static_cast<int64_t>(s->text().size()) + countUnescapedLeftCurly(s->text());
      } else {
        n += (*t)->StringLength();
      }
    } else {
      // The length of `<invalid>`, which AppendText writes for an absent part; the two must change
      // together.
      n += 9;
    }
  }
  return n;
}

ostrel::Status TemplateString::AppendText(std::string& buf) const {
  buf += "$\"";
  for (const TemplatePart& p : Parts) {
    if (const ExprPtr* e = std::get_if<ExprPtr>(&p); e != nullptr && *e) {
      buf += '{';
      OSTREL_RETURN_IF_ERROR((*e)->AppendText(buf));
      buf += '}';
    } else if (const TermPtr* t = std::get_if<TermPtr>(&p); t != nullptr && *t) {
      const StringValue* s = (*t)->get()->As<StringValue>();
      if (s == nullptr) {
        OSTREL_RETURN_IF_ERROR((*t)->AppendText(buf));
        continue;
      }
      const std::string_view text = s->text();
      // This length includes two quotes, so q - 2 is the size of the text after ordinary escaping,
      // and comparing it with len shows whether such escaping is needed at all.
      const int64_t q = s->StringLength();
      const int64_t c = countUnescapedLeftCurly(text);
      const auto len = static_cast<int64_t>(text.size());
      // No ordinary escapes and no bare brace: the text can go out as it is.
      if (q - 2 + c == len) {
        buf.append(text);
      } else if (q - 2 == len) {
        for (size_t i = 0; i < text.size(); ++i) {
          if (text[i] == '{' && (i == 0 || text[i - 1] != '\\')) buf += '\\';
          buf += text[i];
        }
      } else {
        std::string scratch;
        scratch.reserve(static_cast<size_t>(q - 2 + c));
        // The ordinary escapes are applied first and the braces second. In the other order, the
        // backslashes added before braces would themselves be escaped.
        s->AppendNoQuote(scratch);
        buf += EscapeTemplateStringStringPart(scratch);
      }
    } else {
      buf += "<invalid>";
    }
  }
  buf += '"';
  return ostrel::OkStatus();
}

// Each brace adds one, and a backslash directly before a brace takes that one away again, so the
// total is never negative. For a{b\{ the steps are +1, -1, +1, which leaves 1.
int64_t countUnescapedLeftCurly(std::string_view s) {
  int64_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '{') ++n;
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '{') --n;
  }
  return n;
}

std::string EscapeTemplateStringStringPart(std::string_view s) {
  const int64_t c = countUnescapedLeftCurly(s);
  // With no bare brace the input is returned unchanged, so text whose braces already have
  // backslashes does not get a second set.
  if (c <= 0) return std::string(s);
  std::string out;
  out.reserve(s.size() + static_cast<size_t>(c));
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '{' && (i == 0 || s[i - 1] != '\\')) out += '\\';
    out += s[i];
  }
  return out;
}

// Not.

Rc<Not> Not::New(ast::Body body, bool explicit_body, LocationPtr location) {
  auto n = Rc<Not>::Adopt(new Not());
  n->Body = std::move(body);
  n->ExplicitBody = explicit_body;
  n->Location = std::move(location);
  return n;
}

Rc<Not> Not::Copy() const { return New(Body.Copy(), ExplicitBody, detail::CopyLoc(Location)); }

// Neither ExplicitBody nor the location counts, so `not x` and `not {x}` are equal. Compare and
// Hash leave them out too, which keeps the three in agreement.
bool Not::Equal(const ast::Value& other) const {
  const Not* o = other.As<Not>();
  if (o == nullptr || o->Body.size() != Body.size()) return false;
  for (size_t i = 0; i < Body.size(); ++i) {
    if (ast::Compare(Body[i].get(), o->Body[i].get()) != 0) return false;
  }
  return true;
}

int Not::Compare(const ast::Value& other) const {
  if (other.kind() != kind()) return ByKind(*this, other);
  return Body.Compare(static_cast<const Not&>(other).Body);
}

ostrel::Result<ValuePtr> Not::Find(TermSpan path) const {
  if (path.empty()) return Share();
  return ostrel::Unexpected(ErrFindNotFound());
}

int64_t Not::Hash() const { return static_cast<int64_t>(1 + U(Body.Hash())); }
bool Not::IsGround() const { return Body.IsGround(); }

int64_t Not::StringLength() const {
  int64_t b = 0;
  // Adds two per expression for the separator `; `. That is one separator too many, and the
  // constants below allow for it.
  for (const ExprPtr& e : Body) b += e->StringLength() + 2;
  // For a single expression of length L, b is L + 2. Adding 4 gives L + 6 for `not (` and `)`, and
  // adding 2 gives L + 4 for `not `.
  if (!ExplicitBody && Body.size() == 1) return notBodyNeedsParens(Body) ? b + 4 : b + 2;
  // An empty body prints as `not {}`, six characters. For `not {x; y}`, b is 3 + 3 = 6 and the
  // result 10.
  return Body.empty() ? 6 : b + 4;
}

ostrel::Status Not::AppendText(std::string& buf) const {
  // Braces are left out only for one expression that was written without them; notBodyNeedsParens
  // then decides on parentheses. StringLength makes the same choices in the same order, so change
  // both together.
  if (!ExplicitBody && Body.size() == 1) {
    if (notBodyNeedsParens(Body)) {
      buf += "not (";
      OSTREL_RETURN_IF_ERROR(Body.AppendText(buf));
      buf += ')';
      return ostrel::OkStatus();
    }
    buf += "not ";
    return Body.AppendText(buf);
  }
  buf += "not {";
  OSTREL_RETURN_IF_ERROR(Body.AppendText(buf));
  buf += '}';
  return ostrel::OkStatus();
}

// Whole-node tests.

bool IsConstantTerm(const Term& t) { return t.get() != nullptr && IsConstant(*t.get()); }

// A value is constant when no reference, variable, call or comprehension occurs at any depth.
// Scalars return at once. For [1, {"a": x}] the walk passes through the array and the object,
// meets the variable x and answers false.
bool IsConstant(const Value& v) {
  auto nonconst = [](const Value& x) {
    const ValueKind k = x.kind();
    return k == ValueKind::kRef || k == ValueKind::kVar || k == ValueKind::kCall || IsComprehension(x);
  };
  if (IsScalarValue(v)) return true;
  if (nonconst(v)) return false;
  return !MakeWalker(nonconst).Value(v);
}

namespace {
// Kept at namespace scope because each walker refers to its predicate and does not own it.
const auto kIsRef = [](const Value& x) { return x.kind() == ValueKind::kRef; };
const auto kIsComp = [](const Value& x) { return IsComprehension(x); };
}  // namespace

bool ContainsRefs(const Value& v) { return MakeWalker(kIsRef).Value(v); }
bool ContainsRefs(const Term& t) { return t.get() != nullptr && ContainsRefs(*t.get()); }
bool ContainsRefs(const Expr& e) { return MakeWalker(kIsRef).Expr(e); }
bool ContainsRefs(const Body& b) { return MakeWalker(kIsRef).Body(b); }
bool ContainsComprehensions(const Value& v) { return MakeWalker(kIsComp).Value(v); }
bool ContainsComprehensions(const Term& t) { return t.get() != nullptr && ContainsComprehensions(*t.get()); }
bool ContainsComprehensions(const Expr& e) { return MakeWalker(kIsComp).Expr(e); }
bool ContainsComprehensions(const Body& b) { return MakeWalker(kIsComp).Body(b); }

// Returns the expressions that stand for the opposite of e. The pointer must not be null.
std::vector<ExprPtr> Complement(const ExprPtr& e) {
  if (e->Negated) {
    // A flagged negation needs only its flag cleared. This is a shallow copy, so terms and
    // modifiers stay shared with e.
    auto c = std::make_shared<Expr>(*e);
    c->Negated = false;
    return {c};
  }
  if (const Rc<Not>* n = std::get_if<Rc<Not>>(&e->Terms); n != nullptr && *n) {
    std::vector<ExprPtr> out;
    out.reserve((*n)->Body.size());
    for (const ExprPtr& be : (*n)->Body) {
      ExprPtr c = be->Copy();
      // The modifiers on the outer expression applied to the whole body, so each expression taken
      // out of it gets its own copy of them. `not {x; y} with input as 1` yields `x with input as
      // 1` and `y with input as 1`.
      for (const WithPtr& w : e->With) c->With.push_back(w->Copy());
      out.push_back(std::move(c));
    }
    return out;
  }
  // The caller's expression itself, not a copy, becomes the only member of the new body, so its
  // index is reset to 0 for that position. Anyone else holding e sees this change.
  e->Index = 0;
  auto ne = std::make_shared<Expr>();
  ne->Terms = Not::New(Body{e});
  return {ne};
}

}  // namespace pexo::ast
