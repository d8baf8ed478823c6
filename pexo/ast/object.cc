// Object records and the filtering of values by an object.
#include "pexo/ast/object.h"

#include <type_traits>

#include "pexo/ast/fresh_copy_internal.h"
#include "pexo/ast/same_text.h"
#include "pexo/ast/slab_internal.h"
#include "pexo/ast/term.h"
#include "pexo/ast/text.h"

namespace pexo::ast {
namespace {

// The pointer test spares a deep comparison when both entries share one key term, which cannot be
// less than itself.
bool EntryLess(const ObjectEntry& a, const ObjectEntry& b) {
  return a.key.get() != b.key.get() && a.key->get()->Compare(*b.key->get()) < 0;
}

// Object hashes are sums that may wrap around. Going through unsigned arithmetic keeps the
// overflow defined, which signed addition would not.
uint64_t U(int64_t x) { return static_cast<uint64_t>(x); }

class StrictKeysIterator final : public ObjectKeysIterator {
 public:
  // The count is read from obj_, not from the parameter, which has been moved from by then. This
  // relies on obj_ being declared before num_keys_.
  explicit StrictKeysIterator(Rc<StrictObject> obj) : obj_(std::move(obj)), num_keys_(obj_->Len()) {}
  TermPtr Next() override {
    if (index_ >= num_keys_) return nullptr;
    ++index_;
    // Each call reads by position in the sorted view, so inserting into the object between calls
    // can shift positions and make the iterator repeat or miss a key.
    return obj_->sortedKeys()[index_ - 1].key;
  }

 private:
  Rc<StrictObject> obj_;
  size_t num_keys_;
  size_t index_ = 0;
};

}  // namespace

// Goes through Insert, so a repeated key keeps its first key term and takes the last value: a:1
// followed by a:2 gives the single entry a:2.
Rc<StrictObject> StrictObject::New(std::span<const TermPair> pairs) {
  auto o = NewWithCapacity(pairs.size());
  for (const TermPair& p : pairs) o->Insert(p.first, p.second);
  return o;
}

Rc<StrictObject> StrictObject::NewWithCapacity(size_t n) {
  const auto room = static_cast<uint32_t>(n);
  // The block size depends on the room asked for, so the memory is taken raw and the object is
  // constructed in place inside it.
  void* mem = ::operator new(RecordBytes(room));
  return Rc<StrictObject>::Adopt(new (mem) StrictObject(room));
}

namespace {

// Key equality with the cheap tests first: the same term, the same value, strings by their bytes,
// then by kind.
bool SameKey(const ObjectEntry& e, const Term& key, const Value& k) {
  const Value* ek = e.key->get();
  if (e.key.get() == &key || ek == &k) return true;
  if (ek->kind() == ValueKind::kString) {
    // A string key can equal only another string, so this branch settles the answer without the
    // general comparison.
    return k.kind() == ValueKind::kString &&
           SameText(static_cast<const StringValue*>(ek)->text(), static_cast<const StringValue&>(k).text());
  }
  return KeyHashEqual(*ek, k);
}

}  // namespace

const ObjectEntry* StrictObject::findEntry(const ObjectBody& body, const Term& key) {
  const auto& entries = body.entries;
  if (entries.empty()) return nullptr;
  const Value& k = *key.get();
  // Small objects scan without hashing: string keys compare by bytes at once.
  const int64_t h = entries.size() > std::decay_t<decltype(entries)>::kLinearMax ? k.Hash() : 0;
  const int64_t pos = entries.Lookup(h, [&](const ObjectEntry& e) { return SameKey(e, key, k); });
  return pos < 0 ? nullptr : &entries[static_cast<size_t>(pos)];
}

const ObjectEntry* StrictObject::getEntry(const Term& key) const { return findEntry(body(), key); }

TermPtr StrictObject::Get(const Term& key) const {
  if (lazy()) [[unlikely]]
    return LazyGet(key);
  // The lazy case has been dealt with above, so the object's own body can be read directly. A null
  // result means the key is absent; Diff, Intersect, MergeWith and Find rely on that.
  const ObjectEntry* e = findEntry(own(), key);
  return e == nullptr ? nullptr : e->value;
}

void StrictObject::Insert(TermPtr key, TermPtr value) {
  ObjectBody& b = editBody();
  const Value& k = *key->get();
  const int64_t h = k.Hash();
  const int64_t pos = b.entries.Lookup(h, [&](const ObjectEntry& e) { return SameKey(e, *key, k); });
  if (pos >= 0) {
    ObjectEntry& e = b.entries[static_cast<size_t>(pos)];
    // The key term stays, so the number of terms is unchanged and only the value's groundness can
    // shift the second count: replacing a non-ground value with a ground one adds 1, the reverse
    // takes 1 away.
    countTerms(0, (value->IsGround() ? 1 : 0) - (e.value->IsGround() ? 1 : 0));
    // Swaps the old value's share of the sum for the new one; the key's share stays. This must run
    // before the move below, because it reads both values.
    b.hash = static_cast<int64_t>(U(b.hash) - U(e.value->Hash()) + U(value->Hash()));
    e.value = std::move(value);
    return;
  }
  insertNew(b, std::move(key), std::move(value), h);
}

// Unlike Insert, an existing key wins: its entry is left untouched and false is returned.
bool detail::Placement::InsertNewKey(StrictObject& o, TermPtr key, TermPtr value) {
  ObjectBody& b = o.editBody();
  const Value& k = *key->get();
  const int64_t h = k.Hash();
  if (b.entries.Lookup(h, [&](const ObjectEntry& e) { return SameKey(e, *key, k); }) >= 0) return false;
  o.insertNew(b, std::move(key), std::move(value), h);
  return true;
}

// Nothing is looked up, hashed or tested here. The caller must ensure that the key is not present
// yet, that both terms are ground and that the two hashes are the terms' own; otherwise the object
// holds a duplicate key, a wrong ground count or a wrong hash.
void detail::Placement::AppendGroundEntry(StrictObject& o, TermPtr key, TermPtr value, int64_t key_hash,
                                          int64_t value_hash) {
  ObjectBody& b = o.editBody();
  b.hash = static_cast<int64_t>(U(b.hash) + U(key_hash) + U(value_hash));
  o.countTerms(2, 2);
  b.entries.PushBack(ObjectEntry{std::move(key), std::move(value)}, key_hash);
}

void StrictObject::insertNew(ObjectBody& b, TermPtr key, TermPtr value, int64_t key_hash) {
  // A plain sum does not depend on order, so objects built from the same entries in different
  // sequences hash alike.
  b.hash = static_cast<int64_t>(U(b.hash) + U(key_hash) + U(value->Hash()));
  countTerms(2, (key->IsGround() ? 1 : 0) + (value->IsGround() ? 1 : 0));
  // The terms are moved last, since the hash and the counts above still read them. The caller must
  // already have established that the key is new.
  b.entries.PushBack(ObjectEntry{std::move(key), std::move(value)}, key_hash);
}

OrderedView<ObjectEntry> StrictObject::sortedKeys() const {
  const auto& entries = this->entries();
  return OrderedView<ObjectEntry>(entries.begin(), entries.Ordered(EntryLess), entries.size());
}

// Passes no comparison, so the entries come in whatever order they have now, possibly unsorted.
// Use sortedKeys where the order shows in the result.
OrderedView<ObjectEntry> StrictObject::CurrentOrder() const {
  const auto& entries = this->entries();
  return OrderedView<ObjectEntry>(entries.begin(), entries.CurrentOrder(), entries.size());
}

bool StrictObject::Equal(const Value& other) const {
  // A lazy object is compared through its strict form, so the two representations of the same
  // content are equal.
  if (other.kind() == ValueKind::kLazyObject) return Equal(static_cast<const Object&>(other).Strict());
  if (other.kind() != ValueKind::kObject) return false;
  const auto& o = static_cast<const StrictObject&>(other);
  if (&o == this) return true;
  if (o.Len() != Len()) return false;
  // Lengths match here and both views are sorted by key, so equal objects line up index by index
  // and the first differing pair settles the answer.
  auto a = sortedKeys();
  auto b = o.sortedKeys();
  for (size_t i = 0; i < a.size(); ++i) {
    if (!ValueEqual(*a[i].key->get(), *b[i].key->get())) return false;
    if (!ValueEqual(*a[i].value->get(), *b[i].value->get())) return false;
  }
  return true;
}

Rc<Object> StrictObject::Copy() const {
  auto o = NewWithCapacity(Len());
  uint32_t ground = 0;
  for (const ObjectEntry& e : CurrentOrder()) {
    auto k = MakeRc<Term>(e.key->value(), detail::CopyLoc(e.key->Loc()));
    // The new term starts out with the original's value; this step then deep-copies that value
    // inside the new term.
    deepCopyTermValue(*k);
    auto v = MakeRc<Term>(e.value->value(), detail::CopyLoc(e.value->Loc()));
    deepCopyTermValue(*v);
    if (lazy()) ground += (k->IsGround() ? 1 : 0) + (v->IsGround() ? 1 : 0);
    const int64_t h = k->Hash();
    // Appended without a lookup, because the source's keys are already distinct.
    o->own().entries.PushBack(ObjectEntry{std::move(k), std::move(v)}, h);
  }
  // PushBack on the entries does not maintain the object's hash. The copied content is the same,
  // so the source's hash is taken over whole.
  o->own().hash = Hash();
  // A document's object keeps no ground count (see DocObject): the copy counts its own.
  o->aux32_ = lazy() ? ground : aux32_;
  return o;
}

Rc<Object> StrictObject::Diff(const Object& other) const {
  auto o = NewWithCapacity(Len());
  for (const ObjectEntry& e : sortedKeys()) {
    // Only keys matter, not values: a:1, b:2 minus a:9 leaves b:2. The kept terms are shared with
    // this object rather than copied.
    if (!other.Get(*e.key)) o->Insert(e.key, e.value);
  }
  return o;
}

ostrel::Result<Rc<Object>> StrictObject::Filter(const Object& filter) const {
  OSTREL_ASSIGN_OR_RETURN(ValuePtr v, FilterObject(*this, filter));
  // The cast holds because an object filtered by an object always comes back from FilterObject as
  // an object.
  return StaticRcCast<Object>(v);
}

void StrictObject::Foreach(FnRef<void(const TermPtr&, const TermPtr&)> f) const {
  if (lazy()) [[unlikely]] {
    bool stopped = false;
    // The callback returns false so that the walk never stops early. When LazyUntil itself returns
    // false, control falls through to the entries, so it must do that only before calling f, or
    // pairs would be visited twice.
    if (LazyUntil(
            [&](const TermPtr& k, const TermPtr& v) {
              f(k, v);
              return false;
            },
            &stopped)) {
      return;
    }
  }
  for (const ObjectEntry& e : sortedKeys()) f(e.key, e.value);
}

std::vector<ObjectIntersection> StrictObject::Intersect(const Object& other) const {
  std::vector<ObjectIntersection> out;
  for (const ObjectEntry& e : sortedKeys()) {
    // The key and first value come from this object and the second value from the other. The
    // values need not be equal.
    if (TermPtr v = other.Get(*e.key)) out.push_back(ObjectIntersection{e.key, e.value, std::move(v)});
  }
  return out;
}

ostrel::Status StrictObject::Iter(FnRef<ostrel::Status(const TermPtr&, const TermPtr&)> f) const {
  if (lazy()) [[unlikely]] {
    ostrel::Status st = ostrel::OkStatus();
    bool stopped = false;
    if (LazyUntil(
            [&](const TermPtr& k, const TermPtr& v) {
              // The status is kept outside the callback, which can only say stop or go on. The
              // first error stops the walk and is returned below.
              st = f(k, v);
              return !st.has_value();
            },
            &stopped)) {
      return st;
    }
  }
  for (const ObjectEntry& e : sortedKeys()) OSTREL_RETURN_IF_ERROR(f(e.key, e.value));
  return ostrel::OkStatus();
}

std::vector<TermPtr> StrictObject::Keys() const {
  std::vector<TermPtr> keys;
  if (lazy()) [[unlikely]] {
    // If LazyKeys declines, the same vector is filled from the entries below, so it must then have
    // been left empty.
    if (LazyKeys(&keys)) return keys;
  }
  keys.reserve(Len());
  for (const ObjectEntry& e : sortedKeys()) keys.push_back(e.key);
  return keys;
}

std::unique_ptr<ObjectKeysIterator> StrictObject::KeysIterator() const {
  // The iterator shares ownership, so it may outlive the caller's reference. The const_cast is
  // only there to take that share; the iterator itself just reads.
  return std::make_unique<StrictKeysIterator>(Rc<StrictObject>::Share(const_cast<StrictObject*>(this)));
}

ostrel::Result<Rc<Object>> StrictObject::Map(FnRef<ostrel::Result<TermPair>(const TermPtr&, const TermPtr&)> f) const {
  auto o = NewWithCapacity(Len());
  for (const ObjectEntry& e : sortedKeys()) {
    OSTREL_ASSIGN_OR_RETURN(TermPair p, f(e.key, e.value));
    // A null key drops the pair. If f maps two keys to the same one, the pair later in sorted
    // order supplies the value.
    if (p.first) o->Insert(std::move(p.first), std::move(p.second));
  }
  return Rc<Object>(std::move(o));
}

Rc<Object> StrictObject::MergeWith(const Object& other,
                                   FnRef<std::pair<TermPtr, bool>(const TermPtr&, const TermPtr&)> resolve) const {
  // The sum is the upper bound, reached when the two objects have no key in common.
  auto o = NewWithCapacity(Len() + other.Len());
  const bool stopped = Until([&](const TermPtr& k, const TermPtr& v) {
    TermPtr ov = other.Get(*k);
    if (!ov) {
      o->Insert(k, v);
      return false;
    }
    auto [merged, conflict] = resolve(v, ov);
    // Returning true ends the walk, and the partly built object is discarded in favour of a null
    // result.
    if (conflict) return true;
    o->Insert(k, std::move(merged));
    return false;
  });
  if (stopped) return nullptr;
  other.Foreach([&](const TermPtr& k, const TermPtr& v) {
    // Shared keys were already resolved in the first pass; inserting them again would overwrite
    // the merged value with the other side's.
    if (!Get(*k)) o->Insert(k, v);
  });
  return o;
}

Rc<Object> StrictObject::Merge(const Object& other) const {
  return MergeWith(other, [](const TermPtr& a, const TermPtr& b) -> std::pair<TermPtr, bool> {
    const Object* x = a->get()->As<Object>();
    const Object* y = b->get()->As<Object>();
    // Only two objects can be merged, so a shared key with scalar values is a conflict even when
    // they are equal: a:1 with a:1 gives null. Nested objects combine: a:{x:1} with a:{y:2} gives
    // a:{x:1, y:2}.
    if (x == nullptr || y == nullptr) return {nullptr, true};
    Rc<Object> m = x->Merge(*y);
    // A conflict at any depth travels up and makes the whole merge null.
    if (!m) return {nullptr, true};
    return {NewTerm(std::move(m)), false};
  });
}

bool StrictObject::Until(FnRef<bool(const TermPtr&, const TermPtr&)> f) const {
  if (lazy()) [[unlikely]] {
    bool stopped = false;
    if (LazyUntil(f, &stopped)) return stopped;
  }
  for (const ObjectEntry& e : sortedKeys()) {
    if (f(e.key, e.value)) return true;
  }
  return false;
}

int StrictObject::Compare(const Value& other) const {
  if (other.kind() == ValueKind::kLazyObject) return Compare(static_cast<const Object&>(other).Strict());
  // Values of different kinds are ordered by kind alone, so this never returns 0.
  if (other.kind() != ValueKind::kObject) return SortOrder(*this) < SortOrder(other) ? -1 : 1;
  const auto& o = static_cast<const StrictObject&>(other);
  if (&o == this) return 0;
  auto a = sortedKeys();
  auto b = o.sortedKeys();
  const size_t n = std::min(a.size(), b.size());
  // Entries are compared pairwise in key order, key before value, and size counts only when the
  // shorter object is a prefix of the longer. So {a:2} is greater than {a:1, b:0}, because the
  // values of a decide first.
  for (size_t i = 0; i < n; ++i) {
    if (int c = ast::Compare(a[i].key.get(), b[i].key.get()); c != 0) return c;
    if (int c = ast::Compare(a[i].value.get(), b[i].value.get()); c != 0) return c;
  }
  const int64_t d = static_cast<int64_t>(a.size()) - static_cast<int64_t>(b.size());
  // The size difference is clamped, since narrowing a 64-bit difference to int could otherwise
  // change its sign.
  return d < 0 ? static_cast<int>(std::max<int64_t>(d, -0x7fffffff))
               : static_cast<int>(std::min<int64_t>(d, 0x7fffffff));
}

ostrel::Result<ValuePtr> StrictObject::Find(TermSpan path) const {
  if (path.empty()) return Share();
  TermPtr v = Get(*path[0]);
  if (!v) return ostrel::Unexpected(ErrFindNotFound());
  // Each level consumes one path element and hands the rest to the value found, whatever its kind;
  // the empty path ends the descent by returning the value itself.
  return v->get()->Find(path.subspan(1));
}

int64_t StrictObject::StringLength() const {
  const auto& entries = this->entries();
  if (entries.empty()) return 2;
  int64_t n = 0;
  // The 4 stands for ": " and ", ". The last entry has no ", ", and those two characters account
  // for the braces: two entries need 2 + 2*2 + 2 = 8 = 4*2.
  for (const ObjectEntry& e : entries) n += e.key->StringLength() + e.value->StringLength() + 4;
  return n;
}

ostrel::Status StrictObject::AppendText(std::string& buf) const {
  buf += '{';
  bool first = true;
  for (const ObjectEntry& e : sortedKeys()) {
    if (!first) buf += ", ";
    first = false;
    // On an error the text appended so far stays in buf.
    OSTREL_RETURN_IF_ERROR(e.key->AppendText(buf));
    buf += ": ";
    OSTREL_RETURN_IF_ERROR(e.value->AppendText(buf));
  }
  buf += '}';
  return ostrel::OkStatus();
}

ostrel::Result<ValuePtr> FilterObject(const Value& value, const Value& filter) {
  // A null filter keeps the whole value, which is how a filter marks the end of a path.
  if (filter.kind() == ValueKind::kNull) return value.Share();
  const Object* fo = filter.As<Object>();
  if (fo == nullptr) {
    return ostrel::Unexpected(ostrel::Errorf("invalid filter value %q, expected an object", filter.String()));
  }
  const StrictObject& f = fo->Strict();
  switch (value.kind()) {
    case ValueKind::kNumber:
    case ValueKind::kString:
    case ValueKind::kBoolean:
    case ValueKind::kNull:
      // Scalars have nothing to descend into, so they are kept whole even when the filter goes
      // deeper: a:5 filtered by a:{b:null} stays a:5.
      return value.Share();
    case ValueKind::kArray: {
      const auto& a = static_cast<const Array&>(value);
      std::vector<TermPtr> kept;
      for (size_t i = 0; i < a.Len(); ++i) {
        // Array positions are looked up as decimal strings. Kept elements close up: [x, y, z]
        // filtered by "0" and "2" gives [x, z].
        TermPtr sub = f.Get(*InternedIntegerString(static_cast<int64_t>(i)));
        if (!sub) continue;
        OSTREL_ASSIGN_OR_RETURN(ValuePtr r, FilterObject(*a.Elem(i)->get(), *sub->get()));
        kept.push_back(NewTerm(std::move(r)));
      }
      return ValuePtr(NewArray(std::move(kept)));
    }
    case ValueKind::kObject:
    case ValueKind::kLazyObject: {
      const StrictObject& o = static_cast<const Object&>(value).Strict();
      auto out = NewObjectWithCapacity(0);
      for (const ObjectEntry& e : o.sortedKeys()) {
        TermPtr sub = f.Get(*e.key);
        if (!sub) continue;
        // An error at any depth abandons the whole result.
        OSTREL_ASSIGN_OR_RETURN(ValuePtr r, FilterObject(*e.value->get(), *sub->get()));
        out->Insert(e.key, NewTerm(std::move(r)));
      }
      return ValuePtr(std::move(out));
    }
    case ValueKind::kSet: {
      const auto& s = static_cast<const Set&>(value);
      std::vector<TermPtr> kept;
      for (const SetMember& m : s.sortedKeys()) {
        // A set member serves as its own key in the filter, and the filter found there is then
        // applied to the member itself.
        TermPtr sub = f.Get(*m.term);
        if (!sub) continue;
        OSTREL_ASSIGN_OR_RETURN(ValuePtr r, FilterObject(*m.term->get(), *sub->get()));
        kept.push_back(NewTerm(std::move(r)));
      }
      return ValuePtr(NewSet(TermSpan(kept)));
    }
    default:
      return ostrel::Unexpected(ostrel::Errorf("invalid object value type %q", value.String()));
  }
}

}  // namespace pexo::ast
