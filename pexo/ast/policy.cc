// The services of the syntax-tree records that values hold: copy, order, hash, ground and text.
#include "pexo/ast/policy.h"

#include "internal/core/fatal.h"
#include "pexo/ast/builtins.h"
#include "pexo/ast/fresh_copy_internal.h"
#include "pexo/ast/term.h"
#include "pexo/ast/text.h"

namespace pexo::ast {
namespace {

// Hashes are added up as unsigned numbers, where overflow wraps around. Adding int64_t values
// directly would be undefined as soon as a sum left the range.
uint64_t U(int64_t x) { return static_cast<uint64_t>(x); }

// The first pair of expressions that differs decides. When one body is a prefix of the other, the
// shorter sorts first, so `a` comes before `a; b`. Null entries are allowed, because the
// expression order takes null pointers.
int CompareBodies(const Body& a, const Body& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (int c = Compare(a[i].get(), b[i].get()); c != 0) return c;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

int CompareTermLists(TermSpan a, TermSpan b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // Terms are shared between expressions, for instance by Complement, so the same pointer
    // settles an element without walking its value.
    if (a[i].get() == b[i].get()) continue;
    if (int c = Compare(a[i].get(), b[i].get()); c != 0) return c;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// The pointer test also makes two absent terms equal, which Every needs when neither side has a
// key.
int CompareTermRefs(const TermPtr& a, const TermPtr& b) {
  if (a.get() == b.get()) return 0;
  return Compare(a.get(), b.get());
}

// The kind number of an expression's terms in the expression order.
int TermsKind(const ExprTerms& t) {
  // The case labels are positions in the ExprTerms variant, and the results are ranks in the sort
  // order. The two differ: a call is alternative 1 but ranks 2, and a some declaration is
  // alternative 3 but ranks 0. Moving an alternative in the variant means changing these labels
  // and the other switches on Terms.index().
  switch (t.index()) {
    case 3:
      return 0;  // some
    case 2:
      return 1;  // single term
    case 1:
      return 2;  // call
    case 4:
      return 3;  // every
    case 5:
      return 4;  // not
    case 6:
      return 5;  // and
    case 7:
      return 6;  // or
    default:
      return -1;  // absent terms sort before every form
  }
}

// A plain sum does not depend on order, so `[x, y]` and `[y, x]` hash alike and only a comparison
// tells them apart. Every term must be present.
int64_t SumHashes(TermSpan terms) {
  uint64_t h = 0;
  for (const TermPtr& t : terms) h += U(t->Hash());
  return static_cast<int64_t>(h);
}

// Whether the one-term value is written with a leading "{".
bool LeadingCurly(const Value& v) {
  switch (v.kind()) {
    case ValueKind::kObject:
    case ValueKind::kLazyObject:
    case ValueKind::kSetComprehension:
    case ValueKind::kObjectComprehension:
      return true;
    case ValueKind::kSet:
      // Only a set with elements counts as starting with a brace.
      return static_cast<const Set&>(v).Len() > 0;
    case ValueKind::kRef: {
      const auto& r = static_cast<const Ref&>(v);
      // A reference is judged by its first term, since that is where its text begins; the
      // recursion handles a literal object at the head of a reference.
      return !r.empty() && LeadingCurly(*r[0]->get());
    }
    default:
      return false;
  }
}

bool SingleTermLeadingCurly(const Expr& e) {
  const TermPtr* t = e.SingleTerm();
  // Only the one-term form can answer yes. Calls, declarations and logical nodes give a null
  // SingleTerm, and an absent term is turned down before it is dereferenced.
  return t != nullptr && *t && LeadingCurly(*(*t)->get());
}

// Recognises the call that is written infix: an operator and exactly two operands, where the
// operator is a reference made of the equality name alone.
bool IsEqCall(const std::vector<TermPtr>& terms) {
  if (terms.size() != 3) return false;
  const Ref* op = terms[0]->get()->As<Ref>();
  // A longer operator reference, such as one with two elements ending in the same name, is not
  // equality and keeps the ordinary call form.
  if (op == nullptr || op->size() != 1) return false;
  const Var* v = (*op)[0]->get()->As<Var>();
  return v != nullptr && v->name() == Equality().Name;
}

// The first term is the operator and the rest are operands, so the terms f, x, y give `f(x, y)`.
// An empty list writes nothing and is not an error.
ostrel::Status AppendCallForm(std::string& buf, TermSpan terms) {
  if (terms.empty()) return ostrel::OkStatus();
  OSTREL_RETURN_IF_ERROR(terms[0]->AppendText(buf));
  buf += '(';
  OSTREL_RETURN_IF_ERROR(AppendDelimeted(buf, terms.subspan(1), ", "));
  buf += ')';
  return ostrel::OkStatus();
}

int64_t CallFormLength(TermSpan terms) {
  if (terms.empty()) return 0;
  // The 2 stands for the two parentheses.
  return terms[0]->StringLength() + 2 + JoinedLength(terms.subspan(1));
}

// Writes one side of an `and` or `or`. Braces are used when the side is marked explicit or does
// not hold exactly one expression, since a bare operand has room for just one; otherwise the
// expression stands alone, in parentheses if needed.
ostrel::Status AppendLogicalOperand(std::string& buf, const Body& b, bool explicit_side, std::string_view op,
                                    bool right) {
  if (explicit_side || b.size() != 1) {
    // The empty form has two spaces between the braces, which gives the 4 characters that
    // logicalOperandStringLength returns for it.
    if (b.empty()) {
      buf += "{  }";
      return ostrel::OkStatus();
    }
    buf += "{ ";
    OSTREL_RETURN_IF_ERROR(AppendDelimeted(buf, b, "; "));
    buf += " }";
    return ostrel::OkStatus();
  }
  const bool parens = logicalOperandNeedsParens(b, op, right);
  if (parens) buf += '(';
  OSTREL_RETURN_IF_ERROR(b[0]->AppendText(buf));
  if (parens) buf += ')';
  return ostrel::OkStatus();
}

// Must choose between braces, parentheses and bare text by the same tests as AppendLogicalOperand,
// or the length would no longer match the text.
int64_t logicalOperandStringLength(const Body& b, bool explicit_side, std::string_view op, bool right) {
  if (explicit_side || b.size() != 1) {
    if (b.empty()) return 4;
    int64_t n = 0;
    // Each expression counts 2 for a separator, one more separator than is written. That spare 2
    // and the final 2 make up the four characters of `{ ` and ` }`. Expressions of 3 and 4
    // characters give 5 + 6 + 2 = 13, as in 2 + 3 + 2 + 4 + 2.
    for (const ExprPtr& e : b) n += e->StringLength() + 2;
    return n + 2;
  }
  const int64_t e = b[0]->StringLength();
  return logicalOperandNeedsParens(b, op, right) ? e + 2 : e;
}

}  // namespace

// Body.

std::string Body::String() const {
  std::string buf;
  buf.reserve(static_cast<size_t>(StringLength()));
  // The status is dropped, so if an expression cannot be written the result holds the text up to
  // that point.
  std::ignore = AppendText(buf);
  return buf;
}
ostrel::Status Body::AppendText(std::string& buf) const { return AppendDelimeted(buf, *this, "; "); }
int64_t Body::StringLength() const { return JoinedLength(*this); }
int Body::Compare(const Body& other) const { return CompareBodies(*this, other); }
int64_t Body::Hash() const {
  uint64_t h = 0;
  // Each expression's hash already includes its Index, so a position counts through that field and
  // not through the place in the vector.
  for (const ExprPtr& e : *this) h += U(e->Hash());
  return static_cast<int64_t>(h);
}
// An empty body is ground, as nothing in it can fail the test.
bool Body::IsGround() const {
  for (const ExprPtr& e : *this) {
    if (!e->IsGround()) return false;
  }
  return true;
}
Body Body::Copy() const {
  Body b;
  b.reserve(size());
  // Absent entries stay absent, so the copy has the same size and positions.
  for (const ExprPtr& e : *this) b.push_back(e ? e->Copy() : nullptr);
  return b;
}

// With.

WithPtr With::Copy() const {
  auto w = std::make_shared<ast::With>();
  w->Target = Target ? Target->Copy() : nullptr;
  w->Value = Value ? Value->Copy() : nullptr;
  w->Location = detail::CopyLoc(Location);
  return w;
}
std::string With::String() const {
  std::string buf;
  std::ignore = AppendText(buf);
  return buf;
}
ostrel::Status With::AppendText(std::string& buf) const {
  buf += "with ";
  OSTREL_RETURN_IF_ERROR(Target->AppendText(buf));
  buf += " as ";
  return Value->AppendText(buf);
}
// The 9 is `with ` (5) plus ` as ` (4). Text and length need both terms, while Hash and Compare
// also accept an absent one.
int64_t With::StringLength() const { return Target->StringLength() + Value->StringLength() + 9; }
int64_t With::Hash() const {
  return static_cast<int64_t>(U(Target ? Target->Hash() : 0) + U(Value ? Value->Hash() : 0));
}

int Compare(const With* a, const With* b) {
  if (a == b) return 0;
  if (a == nullptr) return -1;
  if (b == nullptr) return 1;
  // The target decides before the value. Location takes no part, so the same modifier at two
  // places in the source compares equal.
  if (int c = CompareTermRefs(a->Target, b->Target); c != 0) return c;
  return CompareTermRefs(a->Value, b->Value);
}

// SomeDecl.

std::shared_ptr<SomeDecl> SomeDecl::Copy() const {
  auto s = std::make_shared<SomeDecl>();
  s->Symbols = termSliceCopy(Symbols);
  s->Location = detail::CopyLoc(Location);
  return s;
}
ostrel::Status SomeDecl::AppendText(std::string& buf) const {
  buf += "some ";
  if (!Symbols.empty()) {
    // A membership declaration is held as one call in the first symbol. Its operator, t[0], is not
    // written, because ` in ` takes its place.
    if (const Call* c = Symbols[0]->get()->As<Call>()) {
      const TermList& t = c->terms();
      // Four terms are operator, key, value and collection, giving `some k, v in xs`; three terms
      // leave out the key and give `some v in xs`. A call of another size falls through to the
      // plain list.
      if (t.size() == 4) {
        OSTREL_RETURN_IF_ERROR(t[1]->AppendText(buf));
        buf += ", ";
        OSTREL_RETURN_IF_ERROR(t[2]->AppendText(buf));
        buf += " in ";
        return t[3]->AppendText(buf);
      }
      if (t.size() == 3) {
        OSTREL_RETURN_IF_ERROR(t[1]->AppendText(buf));
        buf += " in ";
        return t[2]->AppendText(buf);
      }
    }
  }
  return AppendDelimeted(buf, Symbols, ", ");
}
int64_t SomeDecl::StringLength() const {
  if (!Symbols.empty()) {
    if (const Call* c = Symbols[0]->get()->As<Call>()) {
      const TermList& t = c->terms();
      // The 9 is `some ` (5) plus ` in ` (4); the form with a key adds 2 for the comma and space.
      if (t.size() == 3) return t[1]->StringLength() + t[2]->StringLength() + 9;
      if (t.size() == 4) return t[1]->StringLength() + t[2]->StringLength() + 9 + 2 + t[3]->StringLength();
    }
  }
  int64_t n = 0;
  for (const TermPtr& t : Symbols) n += t->StringLength() + 2;
  // The loop counts one separator too many, so 3 is added instead of the 5 of `some `. For x and y
  // that is 3 + 3 + 3 = 9, the length of `some x, y`.
  return n + 3;
}
int64_t SomeDecl::Hash() const { return SumHashes(Symbols); }
int SomeDecl::Compare(const SomeDecl& other) const { return CompareTermLists(Symbols, other.Symbols); }

// Every.

std::shared_ptr<Every> Every::Copy() const {
  auto e = std::make_shared<ast::Every>();
  e->Key = Key ? Key->Copy() : nullptr;
  e->Value = Value ? Value->Copy() : nullptr;
  e->Domain = Domain ? Domain->Copy() : nullptr;
  e->Body = Body.Copy();
  e->Location = detail::CopyLoc(Location);
  return e;
}
ostrel::Status Every::AppendText(std::string& buf) const {
  buf += "every ";
  // Only the key is optional here; value and domain are dereferenced without a test.
  if (Key) {
    OSTREL_RETURN_IF_ERROR(Key->AppendText(buf));
    buf += ", ";
  }
  OSTREL_RETURN_IF_ERROR(Value->AppendText(buf));
  buf += " in ";
  OSTREL_RETURN_IF_ERROR(Domain->AppendText(buf));
  buf += " { ";
  OSTREL_RETURN_IF_ERROR(Body.AppendText(buf));
  buf += " }";
  return ostrel::OkStatus();
}
int64_t Every::StringLength() const {
  // `every ` takes 6 characters, and a key adds 2 more for its comma and space.
  const int64_t head = Key ? Key->StringLength() + 8 : 6;
  // The 9 is ` in ` (4), ` { ` (3) and ` }` (2). `every x in xs { p }` comes to 6 + 1 + 2 + 1 + 9
  // = 19.
  return head + Value->StringLength() + Domain->StringLength() + Body.StringLength() + 9;
}
int64_t Every::Hash() const {
  // An absent term adds 0, so the sum is defined for a record that has no key.
  return static_cast<int64_t>(U(Key ? Key->Hash() : 0) + U(Value ? Value->Hash() : 0) + U(Domain ? Domain->Hash() : 0) +
                              U(Body.Hash()));
}
int Every::Compare(const Every& other) const {
  if (int c = CompareTermRefs(Key, other.Key); c != 0) return c;
  if (int c = CompareTermRefs(Value, other.Value); c != 0) return c;
  if (int c = CompareTermRefs(Domain, other.Domain); c != 0) return c;
  return CompareBodies(Body, other.Body);
}

// LogicalAnd and LogicalOr.

std::shared_ptr<LogicalAnd> LogicalAnd::Copy() const {
  // Copying the whole node first carries over the explicit flags. Its bodies still share their
  // expressions with the original at that point, so both are then replaced by deep copies.
  auto n = std::make_shared<LogicalAnd>(*this);
  n->Lhs = Lhs.Copy();
  n->Rhs = Rhs.Copy();
  n->Location = detail::CopyLoc(Location);
  return n;
}
ostrel::Status LogicalAnd::AppendText(std::string& buf) const {
  OSTREL_RETURN_IF_ERROR(AppendLogicalOperand(buf, Lhs, ExplicitLhs, "and", false));
  buf += " and ";
  return AppendLogicalOperand(buf, Rhs, ExplicitRhs, "and", true);
}
int64_t LogicalAnd::StringLength() const {
  return logicalOperandStringLength(Lhs, ExplicitLhs, "and", false) +
         logicalOperandStringLength(Rhs, ExplicitRhs, "and", true) + 5;
}
// The constant differs from the one in LogicalOr::Hash, so `a and b` and `a or b` over the same
// operands get different hashes.
int64_t LogicalAnd::Hash() const { return static_cast<int64_t>(U(Lhs.Hash()) + U(Rhs.Hash()) + 103); }
bool LogicalAnd::IsGround() const { return Lhs.IsGround() && Rhs.IsGround(); }
// The explicit flags are left out here and in Hash alike, so `{ a } and b` equals `a and b` and
// both have the same hash.
int LogicalAnd::Compare(const LogicalAnd& other) const {
  if (int c = CompareBodies(Lhs, other.Lhs); c != 0) return c;
  return CompareBodies(Rhs, other.Rhs);
}

std::shared_ptr<LogicalOr> LogicalOr::Copy() const {
  auto n = std::make_shared<LogicalOr>(*this);
  n->Lhs = Lhs.Copy();
  n->Rhs = Rhs.Copy();
  n->Location = detail::CopyLoc(Location);
  return n;
}
ostrel::Status LogicalOr::AppendText(std::string& buf) const {
  OSTREL_RETURN_IF_ERROR(AppendLogicalOperand(buf, Lhs, ExplicitLhs, "or", false));
  buf += " or ";
  return AppendLogicalOperand(buf, Rhs, ExplicitRhs, "or", true);
}
int64_t LogicalOr::StringLength() const {
  return logicalOperandStringLength(Lhs, ExplicitLhs, "or", false) +
         logicalOperandStringLength(Rhs, ExplicitRhs, "or", true) + 4;
}
int64_t LogicalOr::Hash() const { return static_cast<int64_t>(U(Lhs.Hash()) + U(Rhs.Hash()) + 104); }
bool LogicalOr::IsGround() const { return Lhs.IsGround() && Rhs.IsGround(); }
int LogicalOr::Compare(const LogicalOr& other) const {
  if (int c = CompareBodies(Lhs, other.Lhs); c != 0) return c;
  return CompareBodies(Rhs, other.Rhs);
}

// Expr.

ExprPtr NewExpr(std::vector<TermPtr> terms) {
  auto e = std::make_shared<Expr>();
  // A list of one becomes the single-term form, so it does not print as a call without operands.
  // An empty list takes the other branch and yields a call with no terms, which is not the same as
  // absent terms.
  if (terms.size() == 1) {
    e->Terms = std::move(terms[0]);
  } else {
    e->Terms = std::move(terms);
  }
  return e;
}

ExprPtr NewExpr(TermPtr term) {
  auto e = std::make_shared<Expr>();
  e->Terms = std::move(term);
  return e;
}

ExprPtr Expr::Copy() const {
  auto e = std::make_shared<Expr>();
  e->Index = Index;
  e->Generated = Generated;
  e->Negated = Negated;
  e->Location = detail::CopyLoc(Location);
  e->With.reserve(With.size());
  for (const WithPtr& w : With) e->With.push_back(w ? w->Copy() : nullptr);
  std::visit(
      [&](const auto& t) {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
        } else if constexpr (std::is_same_v<T, std::vector<TermPtr>>) {
          e->Terms = termSliceCopy(t);
        } else if constexpr (std::is_same_v<T, TermPtr>) {
          // The value is copied and wrapped in a new term with its own location; a null term stays
          // null.
          e->Terms = t ? MakeRc<Term>(CopyValue(*t->get()), detail::CopyLoc(t->Loc())) : nullptr;
        } else {
          // The remaining alternatives are pointers to records with their own Copy, and T() is the
          // null pointer of the same alternative, so the copy keeps its kind.
          e->Terms = t ? t->Copy() : T();
        }
      },
      Terms);
  return e;
}

ExprPtr Expr::Complement() const {
  // A negated body of one expression or none may be complemented; from two expressions on the
  // process stops.
  if (const Rc<Not>* n = std::get_if<Rc<Not>>(&Terms); n != nullptr && *n && (*n)->Body.size() > 1) {
    ostrel::Fatal(ostrel::Format("cannot complement %s containing multiple expressions (%s)", "Not", String()));
  }
  // Terms and modifiers are shared with the original, which is cheap and relies on neither being
  // changed afterwards. Use Copy where the result will be edited.
  auto e = std::make_shared<Expr>(*this);
  e->Negated = !Negated;
  return e;
}

int64_t Expr::Hash() const {
  // The index is part of the identity, as it is in Compare: the same terms at positions 0 and 1
  // are different expressions. Generated is left out of both.
  uint64_t h = U(Index);
  std::visit(
      [&](const auto& t) {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
        } else if constexpr (std::is_same_v<T, std::vector<TermPtr>>) {
          h += U(SumHashes(t));
        } else if constexpr (std::is_same_v<T, TermPtr>) {
          if (t) h += U(t->Hash());
        } else if constexpr (std::is_same_v<T, Rc<Not>>) {
          if (t) h += U(t->Hash());
        } else {
          if (t) h += U(t->Hash());
        }
      },
      Terms);
  // With terms hashing to 40 at index 0, the negated form gives 41, and so does the plain form at
  // index 1. Equal hashes therefore still need Compare.
  if (Negated) h += 1;
  for (const WithPtr& w : With) {
    if (w) h += U(w->Hash());
  }
  return static_cast<int64_t>(h);
}

bool Expr::IsGround() const {
  switch (Terms.index()) {
    case 0:
      return true;
    case 1: {
      const auto& t = std::get<1>(Terms);
      // Starts at 1 to pass over the operator, which names the function and is not data. A call
      // without operands is ground.
      for (size_t i = 1; i < t.size(); ++i) {
        if (!t[i]->IsGround()) return false;
      }
      return true;
    }
    case 2:
      return std::get<2>(Terms)->IsGround();
    case 5:
      return std::get<5>(Terms)->IsGround();
    case 6:
      return std::get<6>(Terms)->IsGround();
    case 7:
      return std::get<7>(Terms)->IsGround();
    default:
      return false;  // some and every are never ground
  }
}

std::string Expr::String() const {
  std::string buf;
  buf.reserve(static_cast<size_t>(StringLength()));
  std::ignore = AppendText(buf);
  return buf;
}

ostrel::Status Expr::AppendText(std::string& buf) const {
  if (Negated) buf += "not ";
  switch (Terms.index()) {
    case 1: {
      const auto& t = std::get<1>(Terms);
      // Equality prints as `left infix right`; other calls print as operator and parentheses.
      // StringLength makes the same choice.
      if (IsEqCall(t)) {
        OSTREL_RETURN_IF_ERROR(t[1]->AppendText(buf));
        buf += ' ';
        buf += Equality().Infix;
        buf += ' ';
        OSTREL_RETURN_IF_ERROR(t[2]->AppendText(buf));
      } else {
        OSTREL_RETURN_IF_ERROR(AppendCallForm(buf, t));
      }
      break;
    }
    case 2:
      OSTREL_RETURN_IF_ERROR(std::get<2>(Terms)->AppendText(buf));
      break;
    case 3:
      OSTREL_RETURN_IF_ERROR(std::get<3>(Terms)->AppendText(buf));
      break;
    case 4:
      OSTREL_RETURN_IF_ERROR(std::get<4>(Terms)->AppendText(buf));
      break;
    case 5:
      OSTREL_RETURN_IF_ERROR(std::get<5>(Terms)->AppendText(buf));
      break;
    case 6:
      OSTREL_RETURN_IF_ERROR(std::get<6>(Terms)->AppendText(buf));
      break;
    case 7:
      OSTREL_RETURN_IF_ERROR(std::get<7>(Terms)->AppendText(buf));
      break;
    default:
      // Absent terms are an error, but a `not ` written before the switch stays in the buffer, so
      // the caller must not use the text after a failure.
      return ostrel::Unexpected(ostrel::Errorf("unsupported expr terms type: %s", "<nil>"));
  }
  if (!With.empty()) {
    buf += ' ';
    OSTREL_RETURN_IF_ERROR(AppendDelimeted(buf, With, " "));
  }
  return ostrel::OkStatus();
}

int64_t Expr::StringLength() const {
  int64_t n = Negated ? 4 : 0;
  switch (Terms.index()) {
    case 1: {
      const auto& t = std::get<1>(Terms);
      if (IsEqCall(t)) {
        // The 2 is for the spaces around the infix sign.
        n += t[1]->StringLength() + static_cast<int64_t>(Equality().Infix.size()) + t[2]->StringLength() + 2;
      } else {
        n += CallFormLength(t);
      }
      break;
    }
    case 2:
      n += std::get<2>(Terms)->StringLength();
      break;
    case 3:
      n += std::get<3>(Terms)->StringLength();
      break;
    case 4:
      n += std::get<4>(Terms)->StringLength();
      break;
    case 5:
      n += std::get<5>(Terms)->StringLength();
      break;
    case 6:
      n += std::get<6>(Terms)->StringLength();
      break;
    case 7:
      n += std::get<7>(Terms)->StringLength();
      break;
    default:
      break;  // absent terms have no text
  }
  // Each modifier has one space before it: the first from the separate space, the later ones from
  // the separator.
  for (const WithPtr& w : With) n += w->StringLength() + 1;
  return n;
}

int Compare(const Expr* a, const Expr* b) {
  if (a == b) return 0;
  if (a == nullptr) return -1;
  if (b == nullptr) return 1;
  const int ka = TermsKind(a->Terms);
  const int kb = TermsKind(b->Terms);
  // Besides giving the main sort key, this return guarantees that both sides hold the same
  // alternative, so the std::get calls on b below cannot throw.
  if (ka != kb) return ka < kb ? -1 : 1;
  // Position outranks content, so `b` at index 0 sorts before `a` at index 1. At equal positions
  // the plain expression comes before the negated one.
  if (a->Index != b->Index) return a->Index < b->Index ? -1 : 1;
  if (a->Negated != b->Negated) return a->Negated ? 1 : -1;
  int c = 0;
  switch (a->Terms.index()) {
    case 1:
      c = CompareTermLists(std::get<1>(a->Terms), std::get<1>(b->Terms));
      break;
    case 2:
      c = CompareTermRefs(std::get<2>(a->Terms), std::get<2>(b->Terms));
      break;
    case 3:
      c = std::get<3>(a->Terms)->Compare(*std::get<3>(b->Terms));
      break;
    case 4:
      c = std::get<4>(a->Terms)->Compare(*std::get<4>(b->Terms));
      break;
    case 5:
      // Only the bodies are compared; whether the negation was written with an explicit body does
      // not matter.
      c = CompareBodies(std::get<5>(a->Terms)->Body, std::get<5>(b->Terms)->Body);
      break;
    case 6:
      c = std::get<6>(a->Terms)->Compare(*std::get<6>(b->Terms));
      break;
    case 7:
      c = std::get<7>(a->Terms)->Compare(*std::get<7>(b->Terms));
      break;
    default:
      break;
  }
  if (c != 0) return c;
  // Modifiers break the remaining ties pair by pair, and the expression with fewer of them sorts
  // first.
  const size_t n = std::min(a->With.size(), b->With.size());
  for (size_t i = 0; i < n; ++i) {
    if (int w = Compare(a->With[i].get(), b->With[i].get()); w != 0) return w;
  }
  if (a->With.size() == b->With.size()) return 0;
  return a->With.size() < b->With.size() ? -1 : 1;
}

std::vector<std::string_view> KeywordsForLirraVersion(LirraVersion v) {
  // The views point to string literals, which live as long as the program, so the returned list
  // may outlive this call.
  static constexpr std::string_view kBase[] = {"not",  "package", "import", "as",    "default", "else",
                                               "with", "null",    "true",   "false", "some"};
  std::vector<std::string_view> out;
  switch (v) {
    case LirraVersion::kV0:
      out.assign(std::begin(kBase), std::end(kBase));
      break;
    case LirraVersion::kV0V1:
    case LirraVersion::kV1:
      out.assign(std::begin(kBase), std::end(kBase));
      out.insert(out.end(), {"if", "contains", "in", "every"});
      break;
    case LirraVersion::kV2:
      out.assign(std::begin(kBase), std::end(kBase));
      out.insert(out.end(), {"if", "contains", "in", "every", "and", "or"});
      break;
    default:
      break;
  }
  return out;
}

bool notBodyNeedsParens(const Body& body) {
  if (body.size() != 1 || !body[0]) return false;
  const Expr& e = *body[0];
  // Expr::AppendText writes modifiers at the end, so without parentheses an inner modifier would
  // read as one on the whole negation.
  if (!e.With.empty()) return true;
  const size_t k = e.Terms.index();
  if (k == 5 || k == 6 || k == 7) return true;
  // A bare value that begins with a brace would look like the start of a body in braces.
  return SingleTermLeadingCurly(e);
}

bool logicalOperandNeedsParens(const Body& operand, std::string_view op, bool right_hand) {
  if (operand.size() != 1 || !operand[0]) return false;
  const Expr& e = *operand[0];
  if (!e.With.empty()) return true;
  if (SingleTermLeadingCurly(e)) return true;
  const bool is_or = e.Terms.index() == 7;
  const bool is_and = e.Terms.index() == 6;
  // `(a or b) and c` keeps its parentheses, because without them `and` would take b and c first.
  // An `and` under an `or` needs none.
  if (is_or && op == "and") return true;
  // Chains are read from the left: `a and b and c` stands for `(a and b) and c`. The same operator
  // nested on the right must keep its parentheses, or reading the text back would give a different
  // tree.
  if (right_hand && ((is_or && op == "or") || (is_and && op == "and"))) return true;
  return false;
}

}  // namespace pexo::ast
