// Lazy objects over native maps.
#include "pexo/ast/lazy_object.h"

#include <algorithm>

#include "pexo/ast/convert.h"
#include "pexo/ast/interning.h"
#include "pexo/ast/term.h"
#include "pexo/util/doc.h"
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

LazyObj::LazyObj() : Object(ValueKind::kLazyObject) {}

Rc<LazyObj> LazyObj::New(std::shared_ptr<util::NativeMap> native) {
  Rc<LazyObj> o = Rc<LazyObj>::Adopt(new LazyObj());
  o->native_ = std::move(native);
  return o;
}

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

util::Native LazyObj::NativeForm() const {
  if (form_ == Form::kPlain && !compact_) return native_ ? util::Native::MapOf(native_) : util::Native::EmptyMap();
  return util::Plain(source());
}

const StrictObject& LazyObj::force() const {
  if (strict_) return *strict_;
  auto v = form_ == Form::kCompact ? CompactToValue(doc_->node(off_)) : InterfaceToValue(source());
  if (!v) util::Panic("lazy object: native data does not convert: " + v.error().message());
  if ((*v)->kind() != ValueKind::kObject) util::Panic("lazy object: native map did not convert to an object");
  strict_ = StaticRcCast<StrictObject>(*v);
  std::vector<Cached>().swap(few_);
  cache_.clear();
  return *strict_;
}

ValuePtr LazyObj::convertMember(const util::Native& x) const {
  if (util::IsObject(x)) return LazyObj::New(x, compact_);
  auto r = InterfaceToValue(x);
  if (!r) util::Panic("lazy object: native data does not convert: " + r.error().message());
  return *std::move(r);
}

ValuePtr LazyObj::cached(std::string_view key) const {
  if (!cache_.empty()) {
    auto it = cache_.find(key);
    return it == cache_.end() ? nullptr : it->second;
  }
  for (const Cached& c : few_) {
    if (c.key == key) return c.value;
  }
  return nullptr;
}

void LazyObj::remember(std::string_view key, const ValuePtr& v) const {
  if (cache_.empty()) {
    if (few_.size() < kFewCached) {
      if (few_.empty()) few_.reserve(kFewCached);
      few_.push_back(Cached{std::string(key), v});
      return;
    }
    for (Cached& c : few_) cache_.emplace(std::move(c.key), std::move(c.value));
    std::vector<Cached>().swap(few_);
  }
  cache_.emplace(std::string(key), v);
}

ValuePtr LazyObj::lookup(std::string_view key) const {
  if (ValuePtr hit = cached(key)) return hit;
  ValuePtr v;
  switch (form_) {
    case Form::kPlain: {
      if (!native_) return nullptr;
      const util::Native* x = native_->Find(key);
      if (x == nullptr) return nullptr;
      v = convertMember(*x);
      break;
    }
    case Form::kCompact: {
      const util::DocNode n = doc_->node(off_);
      const int64_t i = n.Find(key);
      if (i < 0) return nullptr;
      v = compactMember(n.value(static_cast<uint32_t>(i)));
      break;
    }
    case Form::kOverlay: {
      std::optional<util::Native> x = util::AsDocOverlay(overlay_)->Get(key);
      if (!x) return nullptr;
      v = convertMember(*x);
      break;
    }
  }
  remember(key, v);
  return v;
}

ValuePtr LazyObj::compactMember(const util::DocNode& child) const {
  // Objects stay lazy; booleans, null and interned strings are the shared values.
  switch (child.kind()) {
    case util::DocNode::Kind::kObject: {
      Rc<LazyObj> o = Rc<LazyObj>::Adopt(new LazyObj());
      o->form_ = Form::kCompact;
      o->doc_ = doc_;
      o->off_ = child.offset();
      return o;
    }
    case util::DocNode::Kind::kBool:
      return InternedTerm(child.bool_value())->value();
    case util::DocNode::Kind::kNull:
      return InternedNullTerm()->value();
    case util::DocNode::Kind::kString:
      return internedStringValue(child.string_value());
    default:
      break;
  }
  auto r = CompactToValue(child);
  if (!r) util::Panic("lazy object: native data does not convert: " + r.error().message());
  return *std::move(r);
}

LazyObj::Walked LazyObj::WalkKeys(const StringValue& first, FnRef<const StringValue*(size_t)> next) const {
  Walked out;
  const LazyObj* cur = this;
  ValuePtr hold;  // keeps a level made on the way alive
  std::string_view key = first.text();
  for (;;) {
    ++out.used;
    ValuePtr v;
    if (cur->strict_ != nullptr) {
      TermPtr t = cur->strict_->Get(*StringTerm(key));
      if (t) v = t->value();
    } else if (cur->form_ == Form::kOverlay) {
      v = cur->lookup(key);
    } else if (cur->form_ == Form::kCompact) {
      util::DocNode n = cur->doc_->node(cur->off_);
      for (;;) {
        const int64_t i = n.Find(key);
        if (i < 0) return Walked{nullptr, out.used};
        const util::DocNode child = n.value(static_cast<uint32_t>(i));
        const StringValue* nk = child.kind() == util::DocNode::Kind::kObject ? next(out.used) : nullptr;
        if (nk == nullptr) {
          v = cur->compactMember(child);
          break;
        }
        n = child;
        key = nk->text();
        ++out.used;
      }
    } else {
      const util::Native* x = cur->native_ ? cur->native_->Find(key) : nullptr;
      for (;;) {
        if (x == nullptr) return Walked{nullptr, out.used};
        const StringValue* nk = x->is_map() ? next(out.used) : nullptr;
        if (nk == nullptr) break;
        key = nk->text();
        ++out.used;
        const std::shared_ptr<util::NativeMap>& m = x->map_storage();
        x = m ? m->Find(key) : nullptr;
      }
      v = cur->convertMember(*x);
    }
    if (!v) return Walked{nullptr, out.used};
    const StringValue* nk = v->kind() == ValueKind::kLazyObject ? next(out.used) : nullptr;
    if (nk == nullptr) {
      out.value = std::move(v);
      return out;
    }
    hold = std::move(v);
    cur = static_cast<const LazyObj*>(hold.get());
    key = nk->text();
  }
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
      util::AsDocOverlay(overlay_)->ForEach([&](std::string_view k, const util::Native&) { names.push_back(k); });
      break;
  }
  std::sort(names.begin(), names.end());
  std::vector<TermPtr> keys;
  keys.reserve(names.size());
  for (std::string_view n : names) keys.push_back(InternedTerm(n));
  return keys;
}

std::unique_ptr<ObjectKeysIterator> LazyObj::KeysIterator() const { return std::make_unique<LazyKeysIterator>(Keys()); }

size_t LazyObj::Len() const {
  if (strict_) return strict_->Len();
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

Rc<Object> LazyObj::Copy() const {
  if (strict_) return strict_->Copy();
  Rc<LazyObj> o = Rc<LazyObj>::Adopt(new LazyObj());
  o->form_ = form_;
  o->compact_ = compact_;
  o->native_ = native_;
  o->doc_ = doc_;
  o->off_ = off_;
  o->overlay_ = overlay_;
  return o;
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
