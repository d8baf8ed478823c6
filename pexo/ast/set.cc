// Sets.
#include "pexo/ast/set.h"

#include "pexo/ast/fresh_copy_internal.h"
#include "pexo/ast/term.h"
#include "pexo/ast/text.h"

namespace pexo::ast {
namespace {

// Stores distinct terms by value hash and provides set algebra, visiting, comparison and text
// output over them. New, Add, Diff, Intersect and Union add members through insert, which drops
// duplicates and keeps the running hash and ground flag current; Copy fills members_ directly and
// carries both over itself. Methods whose outcome shows an order read through sortedKeys, which
// sorts with this comparison, while Union and Intersect walk CurrentOrder and force no sort.
bool MemberLess(const SetMember& a, const SetMember& b) { return TermValueCompare(*a.term, *b.term) < 0; }

}  // namespace

Rc<Set> Set::NewRecord(size_t room) {
  // The narrowed count feeds both the allocation size and the constructor, so the list's capacity
  // matches the memory behind the record.
  const auto r = static_cast<uint32_t>(room);
  void* mem = ::operator new(sizeof(Set) + r * sizeof(SetMember));
  return Rc<Set>::Adopt(new (mem) Set(r));
}

Rc<Set> Set::New(TermSpan terms) {
  auto s = NewRecord(terms.size());
  for (const TermPtr& t : terms) s->insert(t);
  return s;
}

Rc<Set> Set::NewWithCapacity(size_t n) { return NewRecord(n); }

const Rc<Set>& EmptySet() {
  static const Rc<Set>* e = [] {
    // Held by a pointer that is never deleted, so the set stays usable while other statics are
    // being destroyed.
    auto* p = new Rc<Set>(Set::NewWithCapacity(0));
    (*p)->MakeImmortal();
    return p;
  }();
  return *e;
}

const TermPtr* Set::get(const Term& t) const {
  if (members_.empty()) return nullptr;
  const Value& v = *t.get();
  const int64_t h = v.Hash();
  // The same term object matches without comparing values; otherwise the hashes must agree before
  // the costlier KeyHashEqual runs.
  const int64_t pos = members_.Lookup(
      h, [&](const SetMember& m) { return m.term.get() == &t || (m.hash == h && KeyHashEqual(*m.term->get(), v)); });
  return pos < 0 ? nullptr : &members_[static_cast<size_t>(pos)].term;
}

void Set::insert(TermPtr t) {
  const Value& v = *t->get();
  const int64_t h = v.Hash();
  if (members_.Lookup(h, [&](const SetMember& m) { return m.hash == h && KeyHashEqual(*m.term->get(), v); }) >= 0) {
    return;
  }
  // A wrapping sum gives the same hash in any insertion order: 5 then 7, or 7 then 5, makes 12.
  // The unsigned casts avoid signed overflow, and duplicates have already returned, so each member
  // counts once.
  hash_ = static_cast<int64_t>(static_cast<uint64_t>(hash_) + static_cast<uint64_t>(h));
  // One non-ground member clears the flag for good. v belongs to t, so it must be read before t is
  // moved below.
  if (!v.IsGround()) aux32_ = 0;
  members_.PushBack(SetMember{std::move(t), h}, h);
}

void Set::Add(TermPtr t) { insert(std::move(t)); }

OrderedView<SetMember> Set::sortedKeys() const {
  return OrderedView<SetMember>(members_.begin(), members_.Ordered(MemberLess), members_.size());
}

OrderedView<SetMember> Set::CurrentOrder() const {
  return OrderedView<SetMember>(members_.begin(), members_.CurrentOrder(), members_.size());
}

Rc<Set> Set::Copy() const {
  auto s = NewRecord(Len());
  for (const SetMember& m : members_) {
    auto t = MakeRc<Term>(m.term->value(), detail::CopyLoc(m.term->Loc()));
    deepCopyTermValue(*t);
    // Members are known to be distinct, so this skips insert and reuses the stored hashes; hash_
    // and aux32_ must then be copied by hand.
    s->members_.PushBack(SetMember{std::move(t), m.hash}, m.hash);
  }
  s->hash_ = hash_;
  s->aux32_ = aux32_;
  return s;
}

Rc<Set> Set::Diff(const Set& other) const {
  // Only equal sets yield the shared empty set. {1} minus {1, 2} compares unequal and ends as a
  // new empty record.
  if (Compare(other) == 0) return EmptySet();
  auto s = NewRecord(Len());
  for (const SetMember& m : CurrentOrder()) {
    if (!other.Contains(*m.term)) s->insert(m.term);
  }
  return s;
}

Rc<Set> Set::Intersect(const Set& other) const {
  // Walking the smaller set keeps lookups few: sizes 3 and 5 cost 3. The result holds the smaller
  // set's terms, or this set's on a tie.
  const Set& small = Len() <= other.Len() ? *this : other;
  const Set& big = Len() <= other.Len() ? other : *this;
  auto s = NewRecord(small.Len());
  for (const SetMember& m : small.CurrentOrder()) {
    if (big.get(*m.term) != nullptr) s->insert(m.term);
  }
  return s;
}

Rc<Set> Set::Union(const Set& other) const {
  // The larger size is the least the union can need; sizes 3 and 5 reserve 5, though disjoint sets
  // give 8 members.
  auto s = NewRecord(std::max(Len(), other.Len()));
  for (const SetMember& m : CurrentOrder()) s->insert(m.term);
  for (const SetMember& m : other.CurrentOrder()) s->insert(m.term);
  return s;
}

ostrel::Status Set::Iter(FnRef<ostrel::Status(const TermPtr&)> f) const {
  for (const SetMember& m : sortedKeys()) OSTREL_RETURN_IF_ERROR(f(m.term));
  return ostrel::OkStatus();
}

bool Set::Until(FnRef<bool(const TermPtr&)> f) const {
  for (const SetMember& m : sortedKeys()) {
    if (f(m.term)) return true;
  }
  return false;
}

void Set::Foreach(FnRef<void(const TermPtr&)> f) const {
  for (const SetMember& m : sortedKeys()) f(m.term);
}

ostrel::Result<Rc<Set>> Set::Map(FnRef<ostrel::Result<TermPtr>(const TermPtr&)> f) const {
  std::vector<TermPtr> out;
  out.reserve(Len());
  for (const SetMember& m : sortedKeys()) {
    OSTREL_ASSIGN_OR_RETURN(TermPtr t, f(m.term));
    out.push_back(std::move(t));
  }
  // Results may coincide, so the new set can be smaller than this one.
  return Set::New(TermSpan(out));
}

Set::Reduced Set::Reduce(TermPtr init, FnRef<ostrel::Result<TermPtr>(const TermPtr&, const TermPtr&)> f) const {
  TermPtr acc = std::move(init);
  for (const SetMember& m : sortedKeys()) {
    auto r = f(acc, m.term);
    // A failure hands back the accumulator from the last successful step, together with the error.
    if (!r) return Reduced{acc, ostrel::Unexpected(r.error())};
    acc = std::move(*r);
  }
  return Reduced{std::move(acc), ostrel::OkStatus()};
}

Rc<Array> Set::Sorted() const {
  std::vector<TermPtr> v;
  v.reserve(Len());
  for (const SetMember& m : sortedKeys()) v.push_back(m.term);
  return NewArray(std::move(v));
}

int Set::Compare(const Value& other) const {
  if (other.kind() != ValueKind::kSet) return SortOrder(*this) < SortOrder(other) ? -1 : 1;
  const auto& o = static_cast<const Set&>(other);
  if (&o == this) return 0;
  auto a = sortedKeys();
  auto b = o.sortedKeys();
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const Term* x = a[i].term.get();
    const Term* y = b[i].term.get();
    if (x == y) continue;
    // The first differing member in value order decides, before size: {1, 3} sorts after {1, 2,
    // 9}. Size counts only when one set is a prefix of the other.
    if (int c = x->get()->Compare(*y->get()); c != 0) return c;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

ostrel::Result<ValuePtr> Set::Find(TermSpan path) const {
  if (path.empty()) return Share();
  const TermPtr* m = get(*path[0]);
  if (m == nullptr) return ostrel::Unexpected(ErrFindNotFound());
  // The path element is itself the member looked up, and the rest of the path continues inside
  // that member.
  return (*m)->get()->Find(path.subspan(1));
}

int64_t Set::StringLength() const {
  if (members_.empty()) return 5;
  int64_t n = 0;
  // Two per member covers the braces and the ", " separators: three one-character members give 9,
  // as in "{1, 2, 3}". A sum needs no order, so nothing is sorted.
  for (const SetMember& m : members_) n += m.term->StringLength() + 2;
  return n;
}

ostrel::Status Set::AppendText(std::string& buf) const {
  if (members_.empty()) {
    buf += "set()";
    return ostrel::OkStatus();
  }
  buf += '{';
  bool first = true;
  for (const SetMember& m : sortedKeys()) {
    if (!first) buf += ", ";
    first = false;
    // On failure buf keeps the text appended so far.
    OSTREL_RETURN_IF_ERROR(m.term->AppendText(buf));
  }
  buf += '}';
  return ostrel::OkStatus();
}

}  // namespace pexo::ast
