// Comprehensions, calls and the deep copy of terms.
#include "pexo/ast/comprehension.h"

#include "pexo/ast/fresh_copy_internal.h"
#include "pexo/ast/term.h"
#include "pexo/ast/text.h"

namespace pexo::ast {
namespace {

// Unsigned arithmetic wraps while signed overflow is undefined, so the hash methods below add
// their parts through this cast and convert only the final sum back to int64_t.
uint64_t U(int64_t x) { return static_cast<uint64_t>(x); }

// There is no result for equality, so callers must first check that the two kinds differ.
int ByKind(const Value& a, const Value& b) { return SortOrder(a) < SortOrder(b) ? -1 : 1; }

// A missing head and a head without a value both reach Compare as a null pointer, so the two are
// treated alike.
int CompareHead(const TermPtr& a, const TermPtr& b) { return Compare(a ? a->get() : nullptr, b ? b->get() : nullptr); }

int CompareBody(const Body& a, const Body& b) { return a.Compare(b); }

TermPtr CopyHead(const TermPtr& t) { return t ? t->Copy() : nullptr; }

// A null head adds no text and still succeeds; HeadLength counts it as 0, which keeps length and
// text in step.
ostrel::Status AppendHead(std::string& buf, const TermPtr& t) {
  if (!t) return ostrel::OkStatus();
  return appendComprehensionTerm(buf, *t);
}

int64_t HeadLength(const TermPtr& t) { return t ? comprehensionTermStringLength(*t) : 0; }

// Nothing is evaluated here, so only the empty path resolves, to the comprehension itself. A
// longer path reports not found.
ostrel::Result<ValuePtr> FindSelf(const Value& v, TermSpan path) {
  if (path.empty()) return v.Share();
  return ostrel::Unexpected(ErrFindNotFound());
}

}  // namespace

void deepCopyTermValue(Term& t) {
  if (t.get() == nullptr) return;
  t.SetValue(CopyValue(*t.get()));
}

std::vector<TermPtr> termSliceCopy(TermSpan terms) {
  std::vector<TermPtr> out;
  out.reserve(terms.size());
  for (const TermPtr& t : terms) {
    // Null entries are kept as null so that each copy stays at the index of its source.
    if (!t) {
      out.push_back(nullptr);
      continue;
    }
    // A term without a value becomes a new term without a value, and its location is still copied.
    out.push_back(MakeRc<Term>(t->get() ? CopyValue(*t->get()) : nullptr, detail::CopyLoc(t->Loc())));
  }
  return out;
}

// ArrayComprehension and SetComprehension.

template <ValueKind K>
Rc<CollectionComprehension<K>> CollectionComprehension<K>::New(TermPtr term, ast::Body body) {
  auto c = Rc<CollectionComprehension>::Adopt(new CollectionComprehension());
  c->Term = std::move(term);
  c->Body = std::move(body);
  return c;
}
template <ValueKind K>
Rc<CollectionComprehension<K>> CollectionComprehension<K>::Copy() const {
  return New(CopyHead(Term), Body.Copy());
}
template <ValueKind K>
int CollectionComprehension<K>::Compare(const ast::Value& other) const {
  // The kind check must come before the static_cast, which is valid only when both values are of
  // this class.
  if (other.kind() != kind()) return ByKind(*this, other);
  const auto& o = static_cast<const CollectionComprehension&>(other);
  // The body is consulted only when the heads tie, so two comprehensions with different heads are
  // ordered without looking at their bodies.
  if (int c = CompareHead(Term, o.Term); c != 0) return c;
  return CompareBody(Body, o.Body);
}
template <ValueKind K>
ostrel::Result<ValuePtr> CollectionComprehension<K>::Find(TermSpan path) const {
  return FindSelf(*this, path);
}
template <ValueKind K>
int64_t CollectionComprehension<K>::Hash() const {
  // The kind is not part of the sum: `[x | p]` and `{x | p}` hash alike, and Compare has to tell
  // them apart.
  return static_cast<int64_t>(U(Term ? Term->Hash() : 0) + U(Body.Hash()));
}
template <ValueKind K>
bool CollectionComprehension<K>::IsGround() const {
  return (!Term || Term->IsGround()) && Body.IsGround();
}
template <ValueKind K>
int64_t CollectionComprehension<K>::StringLength() const {
  // The 5 covers two brackets and the three characters of " | ". A head of length 1 and a body of
  // length 4 give 1 + 5 + 4 = 10. A change to AppendText's punctuation must be made here too.
  return HeadLength(Term) + 5 + Body.StringLength();
}
template <ValueKind K>
ostrel::Status CollectionComprehension<K>::AppendText(std::string& buf) const {
  constexpr bool kArray = K == ValueKind::kArrayComprehension;
  buf += kArray ? '[' : '{';
  OSTREL_RETURN_IF_ERROR(AppendHead(buf, Term));
  buf += " | ";
  OSTREL_RETURN_IF_ERROR(Body.AppendText(buf));
  buf += kArray ? ']' : '}';
  return ostrel::OkStatus();
}

// The template members are defined in this .cc file, so other files that use the two classes need
// these instantiations to link.
template class CollectionComprehension<ValueKind::kArrayComprehension>;
template class CollectionComprehension<ValueKind::kSetComprehension>;

// ObjectComprehension.

Rc<ObjectComprehension> ObjectComprehension::New(TermPtr key, TermPtr value, ast::Body body) {
  auto c = Rc<ObjectComprehension>::Adopt(new ObjectComprehension());
  c->Key = std::move(key);
  c->Value = std::move(value);
  c->Body = std::move(body);
  return c;
}
Rc<ObjectComprehension> ObjectComprehension::Copy() const { return New(CopyHead(Key), CopyHead(Value), Body.Copy()); }
int ObjectComprehension::Compare(const ast::Value& other) const {
  if (other.kind() != kind()) return ByKind(*this, other);
  const auto& o = static_cast<const ObjectComprehension&>(other);
  if (int c = CompareHead(Key, o.Key); c != 0) return c;
  if (int c = CompareHead(Value, o.Value); c != 0) return c;
  return CompareBody(Body, o.Body);
}
ostrel::Result<ValuePtr> ObjectComprehension::Find(TermSpan path) const { return FindSelf(*this, path); }
int64_t ObjectComprehension::Hash() const {
  // A sum ignores order, so swapping key and value leaves the hash unchanged; Compare still
  // separates the two.
  return static_cast<int64_t>(U(Key ? Key->Hash() : 0) + U(Value ? Value->Hash() : 0) + U(Body.Hash()));
}
bool ObjectComprehension::IsGround() const {
  return (!Key || Key->IsGround()) && (!Value || Value->IsGround()) && Body.IsGround();
}
int64_t ObjectComprehension::StringLength() const {
  // The 7 covers two braces, ": " and " | ". Key and value of length 1 with a body of length 4
  // give 1 + 1 + 7 + 4 = 13.
  return HeadLength(Key) + HeadLength(Value) + 7 + Body.StringLength();
}
ostrel::Status ObjectComprehension::AppendText(std::string& buf) const {
  buf += '{';
  OSTREL_RETURN_IF_ERROR(AppendHead(buf, Key));
  buf += ": ";
  OSTREL_RETURN_IF_ERROR(AppendHead(buf, Value));
  buf += " | ";
  OSTREL_RETURN_IF_ERROR(Body.AppendText(buf));
  buf += '}';
  return ostrel::OkStatus();
}

// Call.

Rc<Call> Call::Copy() const { return New(TermList(termSliceCopy(terms_.span()))); }

ExprPtr Call::MakeExpr(TermPtr output) const {
  // Only the pointers are copied, so the expression and the call share their terms, and a change
  // inside one of them shows in both.
  std::vector<TermPtr> terms(terms_.begin(), terms_.end());
  terms.push_back(std::move(output));
  auto e = std::make_shared<Expr>();
  e->Terms = std::move(terms);
  return e;
}

Rc<Ref> Call::Operator() const {
  if (terms_.empty()) return Ref::New(TermList());
  // The first term must hold a reference. The result is the call's own Ref and not a copy, so a
  // change made through it also changes the call.
  return Rc<Ref>::Share(const_cast<Ref*>(terms_[0]->get()->As<Ref>()));
}

int Call::Compare(const ast::Value& other) const {
  if (other.kind() != kind()) return ByKind(*this, other);
  const auto& o = static_cast<const Call&>(other);
  const size_t n = std::min(size(), o.size());
  for (size_t i = 0; i < n; ++i) {
    // Terms that are the same object need no deep comparison.
    if (terms_[i].get() == o.terms_[i].get()) continue;
    if (int c = ast::Compare(terms_[i].get(), o.terms_[i].get()); c != 0) return c;
  }
  // When one call is a prefix of the other, the shorter sorts first: `f(a)` comes before `f(a,
  // b)`.
  if (size() == o.size()) return 0;
  return size() < o.size() ? -1 : 1;
}
// Unlike a comprehension, a call reports not found even for the empty path.
ostrel::Result<ValuePtr> Call::Find(TermSpan) const { return ostrel::Unexpected(ErrFindNotFound()); }
int64_t Call::Hash() const {
  uint64_t h = 0;
  // The sum ignores operand order, so `f(a, b)` and `f(b, a)` hash alike. Terms must not be null
  // here.
  for (const TermPtr& t : terms_) h += U(t->Hash());
  return static_cast<int64_t>(h);
}
bool Call::IsGround() const {
  for (const TermPtr& t : terms_) {
    if (!t->IsGround()) return false;
  }
  return true;
}
int64_t Call::StringLength() const {
  // An empty call has no operator to read; it counts as 0 because AppendText writes nothing for
  // it.
  if (terms_.empty()) return 0;
  return terms_[0]->StringLength() + 2 + JoinedLength(Operands());
}
ostrel::Status Call::AppendText(std::string& buf) const {
  if (terms_.empty()) return ostrel::OkStatus();
  OSTREL_RETURN_IF_ERROR(terms_[0]->AppendText(buf));
  buf += '(';
  OSTREL_RETURN_IF_ERROR(AppendDelimeted(buf, Operands(), ", "));
  buf += ')';
  return ostrel::OkStatus();
}

}  // namespace pexo::ast
