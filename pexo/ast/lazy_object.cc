// Lazy objects over native maps.
#include "pexo/ast/lazy_object.h"

#include <algorithm>

#include "internal/core/mutex.h"
#include "pexo/ast/convert.h"
#include "pexo/ast/doc_value_internal.h"
#include "pexo/ast/interning.h"
#include "pexo/ast/term.h"
#include "pexo/util/doc.h"
#include "pexo/util/panic.h"

namespace pexo::ast {
using detail::Publish;
namespace {

class LazyKeysIterator final : public ObjectKeysIterator {
 public:
  explicit LazyKeysIterator(std::vector<TermPtr> keys) : keys_(std::move(keys)) {}
  TermPtr Next() override {
    if (current_ >= keys_.size()) return nullptr;
    return keys_[current_++];
  }

 private:
  std::vector<TermPtr> keys_;
  size_t current_ = 0;
};

// Created once and never freed, so a reference to it stays valid until the process ends. Keys
// binds to it when there is no map.
const util::NativeMap& EmptyNativeMap() {
  static const util::NativeMap* m = new util::NativeMap();
  return *m;
}

}  // namespace

LazyObj::LazyObj() : Object(ValueKind::kLazyObject) {}

// Frees what the lookups and force built. Relaxed loads are enough because nobody else holds the
// object any more. The slot array does not store its own length, so nativeLen must still give the
// count it was allocated with; slots of members never asked for are null.
LazyObj::~LazyObj() {
  if (StrictObject* s = strict_.load(std::memory_order_relaxed)) RcRelease(s);
  if (std::atomic<const Term*>* slots = slots_.load(std::memory_order_relaxed)) {
    const size_t n = nativeLen();
    for (size_t i = 0; i < n; ++i) {
      if (const Term* t = slots[i].load(std::memory_order_relaxed)) RcRelease(t);
    }
    delete[] slots;
  }
  delete overlay_memo_.load(std::memory_order_relaxed);
}

Rc<LazyObj> LazyObj::New(std::shared_ptr<util::NativeMap> native) {
  Rc<LazyObj> o = Rc<LazyObj>::Adopt(new LazyObj());
  o->native_ = std::move(native);
  return o;
}

// Picks the form from the kind of native value: a document node is kept as document plus offset,
// an overlay is kept whole, and anything else is kept as its map storage. The flag matters only
// for that last form, where nested members inherit it.
Rc<LazyObj> LazyObj::New(const util::Native& object, bool compact) {
  Rc<LazyObj> o = Rc<LazyObj>::Adopt(new LazyObj());
  if (const util::DocValue* d = util::AsDocValue(object)) {
    o->form_ = Form::kCompact;
    o->doc_ = d->doc();
    o->off_ = d->node().offset();
  } else if (util::AsDocOverlay(object) != nullptr) {
    o->form_ = Form::kOverlay;
    o->overlay_ = object;
  } else {
    o->native_ = object.map_storage();
    o->compact_ = compact;
  }
  return o;
}

util::Native LazyObj::source() const {
  switch (form_) {
    case Form::kCompact:
      return util::Native::Record(std::make_shared<util::DocValue>(doc_, off_));
    case Form::kOverlay:
      return overlay_;
    case Form::kPlain:
      break;
  }
  return native_ ? util::Native::MapOf(native_) : util::Native::EmptyMap();
}

// Only an unflagged plain map is handed out as it is; the other forms go through util::Plain
// first.
util::Native LazyObj::NativeForm() const {
  if (form_ == Form::kPlain && !compact_) return native_ ? util::Native::MapOf(native_) : util::Native::EmptyMap();
  return util::Plain(source());
}

// Converts the whole object on the first call and keeps the result in strict_, which the lookups
// then prefer over the native data. The return type has no room for an error, so data that does
// not convert panics. Terms already kept in slots_ or the overlay memo are not dropped, so
// pointers that member gave out earlier stay valid.
const StrictObject& LazyObj::force() const {
  if (const StrictObject* s = strict_.load(std::memory_order_acquire)) return *s;
  auto v = form_ == Form::kCompact ? CompactToValue(doc_, doc_->node(off_)) : InterfaceToValue(source());
  if (!v) util::Panic("lazy object: native data does not convert: " + v.error().message());
  if ((*v)->kind() != ValueKind::kObject) util::Panic("lazy object: native map did not convert to an object");
  return *Publish(strict_, StaticRcCast<StrictObject>(*v));
}

// A nested object becomes another lazy object, so its own members wait until they are asked for.
// Every other kind is converted here.
TermPtr LazyObj::convertMember(const util::Native& x) const {
  if (util::IsObject(x)) return NewTerm(LazyObj::New(x, compact_));
  if (x.kind() == util::Native::Kind::kBool) return InternedTerm(x.bool_value());
  auto r = InterfaceToValue(x);
  if (!r) util::Panic("lazy object: native data does not convert: " + r.error().message());
  return NewTerm(*std::move(r));
}

// Holds one slot per native member, null until that member is first converted, so make runs only
// on a miss. The array itself is created by the first lookup. The returned term belongs to this
// object and is released by the destructor; callers that need it longer must take their own
// reference.
const Term* LazyObj::keep(size_t index, FnRef<TermPtr()> make) const {
  std::atomic<const Term*>* slots = slots_.load(std::memory_order_acquire);
  if (slots == nullptr) {
    slots = Publish(slots_, std::unique_ptr<std::atomic<const Term*>[]>(new std::atomic<const Term*>[nativeLen()] {}));
  }
  std::atomic<const Term*>& slot = slots[index];
  if (const Term* hit = slot.load(std::memory_order_acquire)) return hit;
  return Publish(slot, make());
}

// Returns a borrowed term, or null when the key is missing. Plain and compact objects number their
// members and use keep; an overlay gives no position, so its terms are remembered by name.
const Term* LazyObj::member(std::string_view key) const {
  if (const StrictObject* s = strict_.load(std::memory_order_acquire)) {
    // The record's own terms; the key term is looked up by its text.
    const ObjectEntry* e = s->getEntry(*StringTerm(key));
    return e != nullptr ? e->value.get() : nullptr;
  }
  switch (form_) {
    case Form::kPlain: {
      if (!native_ || native_->empty()) return nullptr;
      const util::Native* x = native_->Find(key);
      if (x == nullptr) return nullptr;
      // The entries are one array: the member's place follows from its address.
      const auto index = static_cast<size_t>(reinterpret_cast<const char*>(x) -
                                             reinterpret_cast<const char*>(&native_->entry(0).value)) /
                         sizeof(util::NativeMap::Entry);
      // If an entry took 64 bytes, a value 192 bytes past the first one would be member 3. This
      // relies on the map not changing while the lazy object reads it, since an added or moved
      // entry would make slots point at the wrong member.
      return keep(index, [&] { return convertMember(*x); });
    }
    case Form::kCompact: {
      const util::DocNode n = doc_->node(off_);
      const int64_t i = n.Find(key);
      if (i < 0) return nullptr;
      return keep(static_cast<size_t>(i), [&] { return compactMember(n.value(static_cast<uint32_t>(i))); });
    }
    case Form::kOverlay:
      break;
  }
  OverlayMemo* memo = overlay_memo_.load(std::memory_order_acquire);
  if (memo == nullptr) memo = Publish(overlay_memo_, std::make_unique<OverlayMemo>());
  // Held across both lookup and conversion, so two threads asking for the same name get the same
  // term.
  ostrel::MutexLock lock(memo->mu);
  if (auto it = memo->members.find(key); it != memo->members.end()) return it->second.get();
  std::optional<util::Native> x = util::AsDocOverlay(overlay_)->Get(key);
  // A missing name is not remembered; asking again searches the overlay again.
  if (!x) return nullptr;
  // Entries of an unordered map keep their place: the term stays where it is while the memo lives.
  return memo->members.emplace(std::string(key), convertMember(*x)).first->second.get();
}

// A child object shares the document and differs only in its offset, so stepping into it converts
// nothing.
TermPtr LazyObj::compactMember(const util::DocNode& child) const {
  // Objects stay lazy; booleans, null and interned strings are the shared terms.
  switch (child.kind()) {
    case util::DocNode::Kind::kObject: {
      Rc<LazyObj> o = Rc<LazyObj>::Adopt(new LazyObj());
      o->form_ = Form::kCompact;
      o->doc_ = doc_;
      o->off_ = child.offset();
      return NewTerm(std::move(o));
    }
    case util::DocNode::Kind::kBool:
      return InternedTerm(child.bool_value());
    case util::DocNode::Kind::kNull:
      return InternedNullTerm();
    case util::DocNode::Kind::kString:
      return internedStringTerm(child.string_value());
    default:
      break;
  }
  auto r = CompactToValue(doc_, child);
  if (!r) util::Panic("lazy object: native data does not convert: " + r.error().message());
  return NewTerm(*std::move(r));
}

// Follows keys down through lazy objects without building a term for the caller at each level. For
// {"a":{"b":5}} with first "a", next(1) supplies "b"; the value 5 is not a lazy object, so next is
// not asked again and the result is the term 5 with used at 2. When a key is missing, term stays
// unset and used includes that key.
LazyObj::Walked LazyObj::WalkKeys(const StringValue& first, FnRef<const StringValue*(size_t)> next) const {
  Walked out;
  const LazyObj* cur = this;
  std::string_view key = first.text();
  for (;;) {
    ++out.used;
    // Each level is kept by the one above it, which the caller's object holds: nothing to hold here.
    const Term* t = cur->member(key);
    if (t == nullptr) return out;
    const StringValue* nk = t->get()->kind() == ValueKind::kLazyObject ? next(out.used) : nullptr;
    if (nk == nullptr) {
      // The caller gets its own reference, because the kept term otherwise lives only as long as
      // the object holding it.
      out.term = t->Share();
      return out;
    }
    cur = static_cast<const LazyObj*>(t->get());
    key = nk->text();
  }
}

TermPtr LazyObj::Get(const Term& key) const {
  if (const StrictObject* s = strict_.load(std::memory_order_acquire)) return s->Get(key);
  // Native member names are texts, so a key of another kind cannot match here. Once strict_
  // exists, the check above has already sent the lookup there.
  const StringValue* s = key.get()->As<StringValue>();
  if (s == nullptr) return nullptr;
  const Term* t = member(s->text());
  // Wraps the value in a new term, so the one kept for later lookups is not handed out.
  return t != nullptr ? NewTerm(t->value()) : nullptr;
}

ostrel::Result<ValuePtr> LazyObj::Find(TermSpan path) const {
  if (const StrictObject* st = strict_.load(std::memory_order_acquire)) return st->Find(path);
  if (path.empty()) return Share();
  const StringValue* s = path[0]->get()->As<StringValue>();
  if (s == nullptr) return ostrel::Unexpected(ErrFindNotFound());
  const Term* t = member(s->text());
  if (t == nullptr) return ostrel::Unexpected(ErrFindNotFound());
  // Each level uses up one path element. For the path a, b on {"a":{"b":5}}, the child receives
  // just b, and the value 5 then receives an empty path.
  return t->get()->Find(path.subspan(1));
}

std::vector<TermPtr> LazyObj::Keys() const {
  if (const StrictObject* s = strict_.load(std::memory_order_acquire)) return s->Keys();
  std::vector<std::string_view> names;
  switch (form_) {
    case Form::kPlain: {
      const util::NativeMap& m = native_ ? *native_ : EmptyNativeMap();
      names.reserve(m.size());
      for (const auto& e : m) names.push_back(e.key);
      break;
    }
    case Form::kCompact: {
      const util::DocNode n = doc_->node(off_);
      names.reserve(n.size());
      for (uint32_t i = 0; i < n.size(); ++i) names.push_back(n.key(i));
      break;
    }
    case Form::kOverlay:
      names.reserve(util::AsDocOverlay(overlay_)->size());
      // The views are read again after the walk, so they must point at names the overlay stores,
      // not at temporaries of the callback.
      util::AsDocOverlay(overlay_)->ForEach([&](std::string_view k, const util::Native&) { names.push_back(k); });
      break;
  }
  // Sorting by text gives the same key order whichever form holds the data.
  std::sort(names.begin(), names.end());
  std::vector<TermPtr> keys;
  keys.reserve(names.size());
  for (std::string_view n : names) keys.push_back(InternedTerm(n));
  return keys;
}

std::unique_ptr<ObjectKeysIterator> LazyObj::KeysIterator() const { return std::make_unique<LazyKeysIterator>(Keys()); }

size_t LazyObj::Len() const {
  if (const StrictObject* s = strict_.load(std::memory_order_acquire)) return s->Len();
  return nativeLen();
}

// Counts the native source even after force. Slot allocation and the destructor depend on this:
// with 3 native members and one inserted later, Len gives 4 but the slot array still has 3 places.
size_t LazyObj::nativeLen() const {
  switch (form_) {
    case Form::kCompact:
      return doc_->node(off_).size();
    case Form::kOverlay:
      return util::AsDocOverlay(overlay_)->size();
    case Form::kPlain:
      break;
  }
  return native_ ? native_->size() : 0;
}

// Before force, the copy shares the native source and starts without kept terms. Afterwards the
// strict record is copied instead, since only it contains inserted entries.
Rc<Object> LazyObj::Copy() const {
  if (const StrictObject* s = strict_.load(std::memory_order_acquire)) return s->Copy();
  Rc<LazyObj> o = Rc<LazyObj>::Adopt(new LazyObj());
  o->form_ = form_;
  o->compact_ = compact_;
  o->native_ = native_;
  o->doc_ = doc_;
  o->off_ = off_;
  o->overlay_ = overlay_;
  return o;
}

// Writes to the strict record and leaves the native source, which copies may share, untouched.
// Lookups, Keys and Len see the new entry because they check strict_ first. The pointer is loaded
// again because force returns a const reference.
void LazyObj::Insert(TermPtr key, TermPtr value) {
  force();
  strict_.load(std::memory_order_relaxed)->Insert(std::move(key), std::move(value));
}

// Values of different sort order are settled as -1 or 1 without converting anything; only equal
// orders pay for force.
int LazyObj::Compare(const Value& other) const {
  if (SortOrder(other) != SortOrder(*this)) return SortOrder(*this) < SortOrder(other) ? -1 : 1;
  return force().Compare(other);
}

// The operations from here on work on whole objects, so they convert everything once and pass the
// call to the strict record. Later lookups on this object then read that record too.
Rc<Object> LazyObj::Diff(const Object& other) const { return force().Diff(other); }
ostrel::Result<Rc<Object>> LazyObj::Filter(const Object& filter) const { return force().Filter(filter); }
void LazyObj::Foreach(FnRef<void(const TermPtr&, const TermPtr&)> f) const { force().Foreach(f); }
std::vector<ObjectIntersection> LazyObj::Intersect(const Object& other) const { return force().Intersect(other); }
ostrel::Status LazyObj::Iter(FnRef<ostrel::Status(const TermPtr&, const TermPtr&)> f) const { return force().Iter(f); }
ostrel::Result<Rc<Object>> LazyObj::Map(FnRef<ostrel::Result<TermPair>(const TermPtr&, const TermPtr&)> f) const {
  return force().Map(f);
}
Rc<Object> LazyObj::Merge(const Object& other) const { return force().Merge(other); }
Rc<Object> LazyObj::MergeWith(const Object& other,
                              FnRef<std::pair<TermPtr, bool>(const TermPtr&, const TermPtr&)> resolve) const {
  return force().MergeWith(other, resolve);
}
bool LazyObj::Until(FnRef<bool(const TermPtr&, const TermPtr&)> f) const { return force().Until(f); }

}  // namespace pexo::ast
