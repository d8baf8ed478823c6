// Value maps.
#include "pexo/ast/value_map.h"

#include "pexo/ast/json_writer.h"
#include "pexo/ast/term_json.h"
#include "pexo/ast/text.h"
#include "pexo/util/hasher_map.h"
#include "pexo/util/panic.h"

namespace pexo::ast {
namespace {

// Serves for keys and for values. It must agree with HashValue: values that compare equal have to
// hash alike, or an equal key would be looked for in the wrong place.
bool EqualValues(const ValuePtr& a, const ValuePtr& b) { return ValueEqual(*a, *b); }
int64_t HashValue(const ValuePtr& v) { return v->Hash(); }

}  // namespace

// The table that all copies of one handle point to. Values need an equality and a hash of their
// own because Equal compares them and Hash adds them in.
struct ValueMap::Impl {
  util::TypedHashMap<ValuePtr, ValuePtr> map{EqualValues, EqualValues, HashValue, HashValue, nullptr};
};

ValueMap ValueMap::New() { return ValueMap(std::make_shared<Impl>()); }

int64_t ValueMap::Len() const { return impl_ ? impl_->map.Len() : 0; }

ValuePtr ValueMap::Get(const ValuePtr& key) const {
  if (!impl_) return nullptr;
  return impl_->map.Get(key).first;
}

void ValueMap::Put(ValuePtr key, ValuePtr value) {
  if (!impl_) util::Panic("put on nil value map");
  impl_->map.Put(std::move(key), std::move(value));
}

void ValueMap::Delete(const ValuePtr& key) {
  if (impl_) impl_->map.Delete(key);
}

bool ValueMap::Iter(FnRef<bool(const ValuePtr&, const ValuePtr&)> f) const {
  if (!impl_) return false;
  return impl_->map.Iter([&](const ValuePtr& k, const ValuePtr& v) { return f(k, v); });
}

int64_t ValueMap::Hash() const { return impl_ ? impl_->map.Hash() : 0; }

bool ValueMap::Equal(const ValueMap& other) const {
  // With a side absent there is no table to hand to the map's own Equal, so two maps match here
  // just when both lengths are 0.
  if (!impl_ || !other.impl_) return Len() == 0 && other.Len() == 0;
  return impl_->map.Equal(other.impl_->map);
}

std::string ValueMap::String() const {
  std::string out = "{";
  bool first = true;
  Iter([&](const ValuePtr& k, const ValuePtr& v) {
    if (!first) out += ", ";
    first = false;
    std::ignore = k->AppendText(out);  // a value that fails to write leaves what it wrote
    out += ": ";
    std::ignore = v->AppendText(out);
    // False keeps Iter going to the next entry.
    return false;
  });
  out += "}";
  return out;
}

ostrel::Result<std::string> ValueMap::MarshalJSON() const {
  std::string out;
  JsonWriter w(&out);
  w.BeginArray();
  ostrel::Status st = ostrel::OkStatus();
  Iter([&](const ValuePtr& k, const ValuePtr& v) {
    w.BeginObject();
    w.Key("name");
    // The key's text, not its JSON, so a string key keeps its quotes inside the name.
    w.String(k->String());
    w.Key("type");
    w.String(ValueName(*v));
    w.Key("value");
    st = marshalValueTo(w, *v);
    w.EndObject();
    // Stops at the first failure; otherwise the next entry would overwrite st and lose the error.
    return !st;
  });
  OSTREL_RETURN_IF_ERROR(st);
  w.EndArray();
  return out;
}

}  // namespace pexo::ast
