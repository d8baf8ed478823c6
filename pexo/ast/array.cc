// Arrays.
#include "pexo/ast/array.h"

#include <algorithm>

#include "internal/core/fatal.h"
#include "pexo/ast/term.h"
#include "pexo/ast/text.h"

namespace pexo::ast {

// Fills in each element's hash and sets the array's own hash to their sum, which lets Set and
// Append adjust it without a rescan. The sum ignores order, so [1, 2] and [2, 1] share a hash and
// differ only under Equal.
Rc<Array> Array::New(TermList elems) {
  // The hashes are written in place below, so a list that shares its storage or has no room for
  // hashes is rebuilt first. The 0 is a placeholder that the loop overwrites.
  if (!elems.hashes() || !elems.UniqueStorage()) {
    TermList with_hashes = TermList::WithCapacity(elems.size(), true);
    for (const TermPtr& t : elems) with_hashes.push_back(t, 0);
    elems = std::move(with_hashes);
  }
  // Unsigned arithmetic wraps on overflow, whereas signed overflow would be undefined.
  uint64_t sum = 0;
  bool ground = true;
  int64_t* h = elems.mutable_hashes();
  for (size_t i = 0; i < elems.size(); ++i) {
    const Value* v = elems[i]->get();
    h[i] = v->Hash();
    sum += static_cast<uint64_t>(h[i]);
    ground = ground && v->IsGround();
  }
  return Rc<Array>::Adopt(new Array(std::move(elems), static_cast<int64_t>(sum), ground));
}

// Returns null when the index is not a number, not an integer, negative or past the end; in an
// array of 3, index 3 gives null.
TermPtr Array::Get(const Term& index) const {
  const Number* n = index.get()->As<Number>();
  if (n == nullptr) return nullptr;
  auto i = n->Int();
  if (!i || *i < 0 || static_cast<size_t>(*i) >= Len()) return nullptr;
  // For a lazy array LazyScalar is asked first; a null from it falls through to the element list.
  if (lazy()) {
    if (TermPtr t = LazyScalar(static_cast<size_t>(*i))) return t;
  }
  return elems()[static_cast<size_t>(*i)];
}

// Updates the hash by difference: with element hashes 5 and 7 the sum is 12, and replacing the 7
// by 9 gives 12 + 9 - 7 = 14. The caller must pass an index in range and a non-null term.
void Array::Set(size_t i, TermPtr t) {
  const int64_t h = t->Hash();
  // The flag can go from true to false here, but not back, since that would need a look at the
  // other elements.
  if (!t->IsGround()) ground_ = false;
  const int64_t* hs = elems().hashes();
  // The old hash must be read before the element is replaced, from the stored hashes if there are
  // any.
  const int64_t old = hs != nullptr ? hs[i] : elems()[i]->Hash();
  hash_ = static_cast<int64_t>(static_cast<uint64_t>(Hash()) + static_cast<uint64_t>(h) - static_cast<uint64_t>(old));
  elems_.Set(i, std::move(t), h);
}

// Takes elements i up to but not including j, where -1 stands for the end: on four elements,
// Slice(1, -1) gives the last three. Equal bounds give an empty array, and a bad range is fatal.
Rc<Array> Array::Slice(int64_t i, int64_t j) const {
  if (j == -1) j = static_cast<int64_t>(elems().size());
  if (i < 0 || i > j || static_cast<size_t>(j) > elems().size()) {
    ostrel::Fatal("illegal index");
  }
  TermList s = elems().Slice(static_cast<size_t>(i), static_cast<size_t>(j));
  uint64_t sum = 0;
  if (const int64_t* h = s.hashes()) {
    for (size_t k = 0; k < s.size(); ++k) sum += static_cast<uint64_t>(h[k]);
  } else {
    for (const TermPtr& t : s) sum += static_cast<uint64_t>(t->Hash());
  }
  // A slice of a ground array is ground. Otherwise the elements are checked again, because the
  // non-ground one may lie outside the slice.
  bool ground = ground_;
  if (!ground) {
    ground = true;
    for (const TermPtr& t : s) ground = ground && t->IsGround();
  }
  return Rc<Array>::Adopt(new Array(std::move(s), static_cast<int64_t>(sum), ground));
}

Rc<Array> Array::Append(TermPtr t) const {
  // Hash and groundness are taken before `t` is moved into the new list; afterwards it may be
  // empty.
  const int64_t h = t->Hash();
  const bool ground = ground_ && t->IsGround();
  TermList e = elems().Append(std::move(t), h);
  return Rc<Array>::Adopt(
      new Array(std::move(e), static_cast<int64_t>(static_cast<uint64_t>(Hash()) + static_cast<uint64_t>(h)), ground));
}

// Copies the terms themselves. Their values are unchanged, so the element hashes, total hash and
// ground flag carry over without being recomputed.
Rc<Array> Array::Copy() const {
  std::vector<TermPtr> c = termSliceCopy(elems().span());
  TermList e(std::move(c), true);
  if (const int64_t* h = elems().hashes()) {
    std::copy(h, h + elems().size(), e.mutable_hashes());
  } else {
    for (size_t i = 0; i < e.size(); ++i) e.mutable_hashes()[i] = elems()[i]->Hash();
  }
  return Rc<Array>::Adopt(new Array(std::move(e), Hash(), ground_));
}

// Sorts a separate list of pointers, so this array keeps its order while both share the terms.
// Array::New then computes the hashes for the new positions.
Rc<Array> Array::Sorted() const {
  std::vector<TermPtr> v(elems().begin(), elems().end());
  std::sort(v.begin(), v.end(), [](const TermPtr& a, const TermPtr& b) { return TermValueCompare(*a, *b) < 0; });
  return Array::New(TermList(std::move(v), true));
}

// Stops at the first error and returns it; later elements are not visited.
ostrel::Status Array::Iter(FnRef<ostrel::Status(const TermPtr&)> f) const {
  for (const TermPtr& t : elems()) OSTREL_RETURN_IF_ERROR(f(t));
  return ostrel::OkStatus();
}

bool Array::Until(FnRef<bool(const TermPtr&)> f) const {
  for (const TermPtr& t : elems()) {
    if (f(t)) return true;
  }
  return false;
}

void Array::Foreach(FnRef<void(const TermPtr&)> f) const {
  for (const TermPtr& t : elems()) f(t);
}

// Lengths must match before the elements are compared in pairs. Identical pointers, including two
// nulls, count as equal, while a single null makes the arrays unequal.
bool Array::Equal(const Value& other) const {
  if (&other == this) return true;
  if (other.kind() != ValueKind::kArray) return false;
  const auto& o = static_cast<const Array&>(other);
  if (o.Len() != Len()) return false;
  for (size_t i = 0; i < Len(); ++i) {
    const Term* x = elems()[i].get();
    const Term* y = o.elems()[i].get();
    if (x == y) continue;
    if (x == nullptr || y == nullptr || !ValueEqual(*x->get(), *y->get())) return false;
  }
  return true;
}

// Other kinds are ordered by SortOrder. Between arrays the first differing element decides, then
// length: [1, 2] sorts before [1, 2, 0], but [1, 3] sorts after [1, 2, 9].
int Array::Compare(const Value& other) const {
  if (other.kind() != ValueKind::kArray) return SortOrder(*this) < SortOrder(other) ? -1 : 1;
  const auto& o = static_cast<const Array&>(other);
  const size_t n = std::min(Len(), o.Len());
  for (size_t i = 0; i < n; ++i) {
    if (elems()[i].get() == o.elems()[i].get()) continue;
    if (int c = ast::Compare(elems()[i].get(), o.elems()[i].get()); c != 0) return c;
  }
  if (Len() == o.Len()) return 0;
  return Len() < o.Len() ? -1 : 1;
}

// Uses the first path element as an index and passes the rest to the element found: the path [1,
// "a"] asks element 1 for ["a"]. An empty path gives the array itself, and an unusable index gives
// the not-found error.
ostrel::Result<ValuePtr> Array::Find(TermSpan path) const {
  if (path.empty()) return Share();
  const Number* n = path[0]->get()->As<Number>();
  if (n == nullptr) return ostrel::Unexpected(ErrFindNotFound());
  auto i = n->Int();
  if (!i || *i < 0 || static_cast<size_t>(*i) >= Len()) return ostrel::Unexpected(ErrFindNotFound());
  if (lazy()) {
    if (TermPtr t = LazyScalar(static_cast<size_t>(*i))) {
      if (path.size() == 1) return t->get()->Share();
      return t->get()->Find(path.subspan(1));
    }
  }
  const Value* e = elems()[static_cast<size_t>(*i)]->get();
  if (path.size() == 1) return e->Share();
  return e->Find(path.subspan(1));
}

// Two per element covers the brackets and the ", " separators: "[1, 23]" is 1 + 2 + 2 * 2 = 7. The
// empty array needs its own case because "[]" is still 2 long.
int64_t Array::StringLength() const {
  if (elems().empty()) return 2;
  int64_t n = 0;
  for (const TermPtr& t : elems()) n += t->StringLength() + 2;
  return n;
}

// On an error the buffer keeps the opening bracket and any text already added, so the caller
// should discard it.
ostrel::Status Array::AppendText(std::string& buf) const {
  buf += '[';
  OSTREL_RETURN_IF_ERROR(AppendDelimeted(buf, elems(), ", "));
  buf += ']';
  return ostrel::OkStatus();
}

}  // namespace pexo::ast
