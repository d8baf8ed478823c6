// Lazy objects over native maps.
#include "pexo/ast/lazy_object.h"

#include <algorithm>

#include "pexo/ast/convert.h"
#include "pexo/ast/term.h"
#include "pexo/util/panic.h"

namespace pexo::ast {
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

const util::NativeMap& EmptyNativeMap() {
  static const util::NativeMap* m = new util::NativeMap();
  return *m;
}

}  // namespace

LazyObj::LazyObj(std::shared_ptr<util::NativeMap> native)
    : Object(ValueKind::kLazyObject), native_(std::move(native)) {}

Rc<LazyObj> LazyObj::New(std::shared_ptr<util::NativeMap> native) {
  return Rc<LazyObj>::Adopt(new LazyObj(std::move(native)));
}

const StrictObject& LazyObj::force() const {
  if (strict_) return *strict_;
  auto v = InterfaceToValue(native_ ? util::Native::MapOf(native_) : util::Native::EmptyMap());
  if (!v) util::Panic("lazy object: native data does not convert: " + v.error().message());
  if ((*v)->kind() != ValueKind::kObject) util::Panic("lazy object: native map did not convert to an object");
  strict_ = StaticRcCast<StrictObject>(*v);
  cache_.clear();
  return *strict_;
}

ValuePtr LazyObj::lookup(std::string_view key) const {
  if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  if (!native_) return nullptr;
  const util::NativeMap& m = *native_;
  const util::Native* x = m.Find(key);
  if (x == nullptr) return nullptr;
  ValuePtr v;
  if (x->is_map()) {
    v = LazyObject(x->map_storage());
  } else {
    auto r = InterfaceToValue(*x);
    if (!r) util::Panic("lazy object: native data does not convert: " + r.error().message());
    v = *std::move(r);
  }
  cache_.emplace(std::string(key), v);
  return v;
}

TermPtr LazyObj::Get(const Term& key) const {
  if (strict_) return strict_->Get(key);
  const StringValue* s = key.get()->As<StringValue>();
  if (s == nullptr) return nullptr;
  ValuePtr v = lookup(s->text());
  return v ? NewTerm(std::move(v)) : nullptr;
}

ostrel::Result<ValuePtr> LazyObj::Find(TermSpan path) const {
  if (strict_) return strict_->Find(path);
  if (path.empty()) return Share();
  const StringValue* s = path[0]->get()->As<StringValue>();
  if (s == nullptr) return ostrel::Unexpected(ErrFindNotFound());
  ValuePtr v = lookup(s->text());
  if (!v) return ostrel::Unexpected(ErrFindNotFound());
  return v->Find(path.subspan(1));
}

std::vector<TermPtr> LazyObj::Keys() const {
  if (strict_) return strict_->Keys();
  const util::NativeMap& m = native_ ? *native_ : EmptyNativeMap();
  std::vector<std::string_view> names;
  names.reserve(m.size());
  for (const auto& e : m) names.push_back(e.key);
  std::sort(names.begin(), names.end());
  std::vector<TermPtr> keys;
  keys.reserve(names.size());
  for (std::string_view n : names) keys.push_back(InternedTerm(n));
  return keys;
}

std::unique_ptr<ObjectKeysIterator> LazyObj::KeysIterator() const { return std::make_unique<LazyKeysIterator>(Keys()); }

size_t LazyObj::Len() const {
  if (strict_) return strict_->Len();
  return native_ ? native_->size() : 0;
}

Rc<Object> LazyObj::Copy() const {
  if (strict_) return strict_->Copy();
  return New(native_);
}

void LazyObj::Insert(TermPtr key, TermPtr value) {
  force();
  strict_->Insert(std::move(key), std::move(value));
}

int LazyObj::Compare(const Value& other) const {
  if (SortOrder(other) != SortOrder(*this)) return SortOrder(*this) < SortOrder(other) ? -1 : 1;
  return force().Compare(other);
}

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
