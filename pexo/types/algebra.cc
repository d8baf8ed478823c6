// The type algebra: containment, union, merge, selection by key, key and value types, the test for
// undefined parts and the type of a plain data value.

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include "pexo/types/types.h"
#include "pexo/types/types_internal.h"
#include "pexo/util/compare.h"
#include "pexo/util/panic.h"

namespace pexo::types {

namespace {

using detail::Unname;
using detail::UnwrapPtr;

// Null and every other kind give null, so callers can test and use the result in one step. Names
// and recursive types are not looked through here; callers strip those first where it matters.
std::shared_ptr<const Any> AsAny(const TypePtr& t) {
  return t != nullptr && t->kind() == TypeKind::kAny ? std::static_pointer_cast<const Any>(t) : nullptr;
}
std::shared_ptr<const Object> AsObject(const TypePtr& t) {
  return t != nullptr && t->kind() == TypeKind::kObject ? std::static_pointer_cast<const Object>(t) : nullptr;
}
std::shared_ptr<const Function> AsFunction(const TypePtr& t) {
  return t != nullptr && t->kind() == TypeKind::kFunction ? std::static_pointer_cast<const Function>(t) : nullptr;
}

// The position of the first member not less than t (binary search with Compare).
size_t LowerBound(const std::vector<TypePtr>& members, const TypePtr& t) {
  // Works only on members sorted by Compare, which NewAny sets up and Any::Merge and Any::Union
  // preserve. With members {null, string} and t = number the result is 1, the place where number
  // would be inserted.
  return static_cast<size_t>(std::lower_bound(members.begin(), members.end(), t,
                                              [](const TypePtr& m, const TypePtr& x) { return Compare(m, x) < 0; }) -
                             members.begin());
}

// The object merge of two object types.
std::shared_ptr<const Object> MergeObjects(const Object& o, const Object& p) {
  // Two objects merge property by property at every depth, while any other pair becomes a union
  // through Or. One such value may thus be an object and its counterpart a scalar, giving any<...>
  // of both.
  auto merge_values = [](const TypePtr& a, const TypePtr& b) -> TypePtr {
    auto oa = AsObject(a), ob = AsObject(b);
    if (oa != nullptr && ob != nullptr) return MergeObjects(*oa, *ob);
    return Or(a, b);
  };
  DynamicPropertyPtr dynamic;
  const DynamicPropertyPtr& od = o.DynamicProperties();
  const DynamicPropertyPtr& pd = p.DynamicProperties();
  if (pd == nullptr) {
    dynamic = od;
  } else if (od == nullptr) {
    dynamic = pd;
  } else {
    // Both sides allow dynamic keys, so the merged key type has to admit either side's keys. With
    // a dynamic part on one side alone, the branches above share that side's pointer unchanged.
    dynamic = NewDynamicProperty(Or(od->Key, pd->Key), merge_values(od->Value, pd->Value));
  }
  std::vector<StaticProperty> props = o.StaticProperties();
  for (const StaticProperty& q : p.StaticProperties()) {
    // A linear search, because properties appended by this loop leave the vector out of key order.
    // NewObject sorts it again at the end. Example: object<a: string> with object<a: number, b:
    // null> gives object<a: any<number, string>, b: null>.
    auto it = std::find_if(props.begin(), props.end(),
                           [&](const StaticProperty& x) { return util::Compare(x.Key, q.Key) == 0; });
    if (it == props.end()) {
      props.push_back(q);
    } else {
      it->Value = merge_values(it->Value, q.Value);
    }
  }
  return NewObject(std::move(props), std::move(dynamic));
}

// Whether a key text reads as a base-10 signed 64-bit integer.
bool ParseIndex(const std::string& text, int64_t* out) {
  std::string_view s = text;
  // std::from_chars accepts a leading minus but no plus, so the plus is taken off here; a lone "+"
  // is then empty and refused.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  // The whole text must be consumed and fit into 64 bits. "1.5" stops at the point and fails,
  // though *out has already been set to 1, so callers may use *out only after true.
  return ec == std::errc() && end == s.data() + s.size();
}

// Searches depth first for a null part and stops at the first one. Scalars and unions end a branch
// with false; the members of a union are not opened.
class NilWalker {
 public:
  bool Walk(const TypePtr& t0) {
    const TypePtr t = UnwrapPtr(t0);
    if (t == nullptr) return true;
    switch (t->kind()) {
      case TypeKind::kFunction: {
        const auto* f = static_cast<const Function*>(t.get());
        for (const TypePtr& a : f->Args()) {
          if (Walk(a)) return true;
        }
        // A function without a result has a null result type, so it counts as having an undefined
        // part: NewFunction({string}, nullptr) yields true.
        return Walk(f->Result());
      }
      case TypeKind::kSet:
        return Walk(static_cast<const Set*>(t.get())->Of());
      case TypeKind::kObject: {
        // A node met before adds nothing: had a null been found below it, the walk would have
        // ended already. This also stops the walk when a recursive type leads back to an object
        // that is still being visited.
        if (!visited_.insert(t.get()).second) return false;
        const auto* o = static_cast<const Object*>(t.get());
        for (const StaticProperty& p : o->StaticProperties()) {
          if (Walk(p.Value)) return true;
        }
        // A missing dynamic property is not an undefined part, but one that is there with a null
        // key or value is.
        if (const DynamicPropertyPtr& d = o->DynamicProperties()) return Walk(d->Key) || Walk(d->Value);
        return false;
      }
      case TypeKind::kArray: {
        if (!visited_.insert(t.get()).second) return false;
        const auto* a = static_cast<const Array*>(t.get());
        for (const TypePtr& s : a->Static()) {
          if (Walk(s)) return true;
        }
        // As with objects, having no dynamic type is a valid form, so it must be tested before
        // Walk, which would report null as undefined.
        return a->Dynamic() != nullptr && Walk(a->Dynamic());
      }
      default:
        return false;
    }
  }

 private:
  std::unordered_set<const Type*> visited_;
};

}  // namespace

bool Any::Contains(const TypePtr& t) const {
  // Functions are refused before the empty-union test, so even the union that admits everything
  // does not contain a function.
  if (t != nullptr && t->kind() == TypeKind::kFunction) return false;
  if (members_.empty()) return true;
  // Membership is exact equality with one member under Compare, found by binary search; nested
  // unions are not searched.
  const size_t i = LowerBound(members_, t);
  return i < members_.size() && Compare(members_[i], t) == 0;
}

// Takes the shared pointer to itself so that an unchanged union can be handed back without a copy.
// The test for another union comes first, since otherwise that union would be inserted as a single
// nested member.
TypePtr Any::Merge(const std::shared_ptr<const Any>& self, const TypePtr& t) {
  if (auto other = AsAny(t)) return Union(self, other);
  if (self->Contains(t)) return self;
  std::vector<TypePtr> members = self->members_;
  // Inserting at the lower bound keeps the copied members sorted, which later binary searches
  // depend on.
  members.insert(members.begin() + static_cast<ptrdiff_t>(LowerBound(members, t)), t);
  return std::make_shared<Any>(std::move(members));
}

std::shared_ptr<const Any> Any::Union(const std::shared_ptr<const Any>& a, const std::shared_ptr<const Any>& b) {
  // A union without members stands for any type, so it absorbs the other side. Merging the lists
  // instead would narrow it to the other side's members.
  if (a->members_.empty()) return a;
  if (b->members_.empty()) return b;
  std::vector<TypePtr> out;
  out.reserve(a->members_.size() + b->members_.size());
  size_t i = 0, j = 0;
  while (i < a->members_.size() && j < b->members_.size()) {
    // Merges two sorted lists in one pass, and a member found in both is stored once. {null,
    // string} with {number, string} gives null, number, string.
    const int c = Compare(a->members_[i], b->members_[j]);
    if (c < 0) {
      out.push_back(a->members_[i++]);
    } else if (c > 0) {
      out.push_back(b->members_[j++]);
    } else {
      out.push_back(a->members_[i++]);
      ++j;
    }
  }
  // At most one of the two lists still has members here, so both inserts can run without
  // disturbing the order.
  out.insert(out.end(), a->members_.begin() + static_cast<ptrdiff_t>(i), a->members_.end());
  out.insert(out.end(), b->members_.begin() + static_cast<ptrdiff_t>(j), b->members_.end());
  return std::make_shared<Any>(std::move(out));
}

TypePtr Function::Union(const std::shared_ptr<const Function>& f, const std::shared_ptr<const Function>& g) {
  if (f == nullptr) return g;
  if (g == nullptr) return f;
  // Null means that no common function type exists: the argument counts must match, and both or
  // neither must be variadic.
  if (f->args_.size() != g->args_.size()) return nullptr;
  if ((f->variadic_ == nullptr) != (g->variadic_ == nullptr)) return nullptr;
  std::vector<TypePtr> args;
  args.reserve(f->args_.size());
  // Arguments are joined position by position. Their names are dropped, as the two functions may
  // name the same position differently.
  for (size_t i = 0; i < f->args_.size(); ++i) args.push_back(Or(Unname(f->args_[i]), Unname(g->args_[i])));
  TypePtr result = Or(f->Result(), g->Result());
  TypePtr variadic = Or(Unname(f->variadic_), Unname(g->variadic_));
  return std::make_shared<Function>(std::move(args), std::move(result), std::move(variadic));
}

TypePtr Object::Select(const util::Native& key) const {
  // Needs static_ in key order; cmpSpKeyName orders keys just as the sort in NewObject does.
  auto it = std::lower_bound(static_.begin(), static_.end(), key,
                             [](const StaticProperty& p, const util::Native& k) { return cmpSpKeyName(p, k) < 0; });
  if (it != static_.end() && cmpSpKeyName(*it, key) == 0) return it->Value;
  // The dynamic part is asked only after the static properties, so a static key wins. For
  // object[string: number] the key "x" has type string, which the key type contains, and the
  // result is number.
  if (dynamic_ != nullptr && Contains(dynamic_->Key, TypeOf(key))) return dynamic_->Value;
  return nullptr;
}

TypePtr Object::Merge(const TypePtr& other) const {
  if (auto p = AsObject(other)) return MergeObjects(*this, *p);
  DynamicPropertyPtr dynamic;
  if (dynamic_ != nullptr) {
    // A source that is not an object has no fixed keys, so its key and value types widen the
    // dynamic property and the static ones stay. If it has none, as with a scalar, Or returns the
    // existing types.
    dynamic = NewDynamicProperty(Or(types::Keys(other), dynamic_->Key), Or(types::Values(other), dynamic_->Value));
  } else {
    TypePtr k = types::Keys(other), v = types::Values(other);
    // Without a dynamic part of its own, the object gets one only when both types are known.
    // object<a: null> merged with array[string] becomes object<a: null>[number: string].
    if (k != nullptr && v != nullptr) dynamic = NewDynamicProperty(std::move(k), std::move(v));
  }
  // static_ is already in key order, so the object is built directly instead of through NewObject,
  // which would sort again.
  return std::make_shared<Object>(static_, std::move(dynamic));
}

bool Contains(const TypePtr& a0, const TypePtr& b) {
  const TypePtr a = Unname(a0);
  // A union is asked for b as one member, so any<number, string> contains string but not
  // any<number>. Any other type contains just its equal.
  if (auto any = AsAny(a)) return any->Contains(b);
  return Compare(a, b) == 0;
}

TypePtr Or(const TypePtr& a0, const TypePtr& b0) {
  const TypePtr a = Unname(a0), b = Unname(b0);
  // Null is the neutral element. The loops in Select, Keys and Values rely on this to start from
  // an empty result and to pass over members that contribute nothing.
  if (a == nullptr) return b;
  if (b == nullptr) return a;
  auto fa = AsFunction(a), fb = AsFunction(b);
  if (fa != nullptr && fb != nullptr) return Function::Union(fa, fb);
  // A function has no union with a type of another kind, so the result is null, as for functions
  // of unlike shape.
  if (fa != nullptr || fb != nullptr) return nullptr;
  if (auto any = AsAny(a)) return Any::Merge(any, b);
  if (auto any = AsAny(b)) return Any::Merge(any, a);
  // Equal types collapse to one, so no union with a repeated member arises here.
  if (Compare(a, b) != 0) return NewAny({a, b});
  return a;
}

TypePtr Select(const TypePtr& t0, const util::Native& key) {
  const TypePtr t = UnwrapPtr(t0);
  if (t == nullptr) return nullptr;
  switch (t->kind()) {
    case TypeKind::kSet: {
      const TypePtr& of = static_cast<const Set*>(t.get())->Of();
      const TypePtr k = TypeOf(key);
      if (Compare(of, k) == 0) return of;
      // For a set of a union the answer is the key's own type, which is narrower than the element
      // type: set[any<number, string>] with key "x" gives string.
      if (auto any = AsAny(of); any != nullptr && any->Contains(k)) return k;
      return nullptr;
    }
    case TypeKind::kObject:
      return static_cast<const Object*>(t.get())->Select(key);
    case TypeKind::kArray: {
      int64_t n = 0;
      // Only a non-negative whole number can index an array. Array::Select then chooses between
      // the static item and the dynamic type.
      if (!key.is_number() || !ParseIndex(key.text(), &n) || n < 0) return nullptr;
      return static_cast<const Array*>(t.get())->Select(n);
    }
    case TypeKind::kAny: {
      const auto* any = static_cast<const Any*>(t.get());
      // The loop below would give null for a union without members, so that case is answered
      // first.
      if (any->Members().empty()) return AnyType();
      TypePtr out;
      // Members that do not have the key give null and drop out: any<string, object<a: number>>
      // with key "a" gives number.
      for (const TypePtr& m : any->Members()) out = Or(out, Select(m, key));
      return out;
    }
    default:
      return nullptr;
  }
}

TypePtr Keys(const TypePtr& t0) {
  const TypePtr t = UnwrapPtr(t0);
  if (t == nullptr) return nullptr;
  switch (t->kind()) {
    case TypeKind::kSet:
      return static_cast<const Set*>(t.get())->Of();
    case TypeKind::kObject: {
      const auto* o = static_cast<const Object*>(t.get());
      TypePtr out;
      // Each static key adds the type of its value, so keys 1 and "a" together give any<number,
      // string>.
      for (const StaticProperty& p : o->StaticProperties()) out = Or(out, TypeOf(p.Key));
      if (o->DynamicProperties() != nullptr) out = Or(out, o->DynamicProperties()->Key);
      return out;
    }
    case TypeKind::kArray:
      return NumberType();
    case TypeKind::kAny: {
      const auto* any = static_cast<const Any*>(t.get());
      if (any->Members().empty()) return AnyType();
      TypePtr out;
      for (const TypePtr& m : any->Members()) out = Or(out, Keys(m));
      return out;
    }
    default:
      return nullptr;
  }
}

TypePtr Values(const TypePtr& t0) {
  const TypePtr t = UnwrapPtr(t0);
  if (t == nullptr) return nullptr;
  switch (t->kind()) {
    case TypeKind::kSet:
      return static_cast<const Set*>(t.get())->Of();
    case TypeKind::kObject: {
      const auto* o = static_cast<const Object*>(t.get());
      TypePtr out;
      for (const StaticProperty& p : o->StaticProperties()) out = Or(out, p.Value);
      // Null parts are ignored by Or, so an object with neither static nor dynamic values gives
      // null.
      return Or(out, o->DynamicValue());
    }
    case TypeKind::kArray: {
      const auto* a = static_cast<const Array*>(t.get());
      TypePtr out;
      for (const TypePtr& s : a->Static()) out = Or(out, s);
      return Or(out, a->Dynamic());
    }
    case TypeKind::kAny: {
      const auto* any = static_cast<const Any*>(t.get());
      if (any->Members().empty()) return AnyType();
      TypePtr out;
      for (const TypePtr& m : any->Members()) out = Or(out, Values(m));
      return out;
    }
    default:
      return nullptr;
  }
}

bool Nil(const TypePtr& t) { return NilWalker().Walk(t); }

TypePtr TypeOf(const util::Native& v) {
  switch (v.kind()) {
    case util::Native::Kind::kNull:
      return NullType();
    case util::Native::Kind::kNumber:
      return NumberType();
    case util::Native::Kind::kString:
      return StringType();
    case util::Native::Kind::kBool:
      return BooleanType();
    case util::Native::Kind::kList: {
      std::vector<TypePtr> items;
      if (const util::NativeList* l = v.list()) {
        items.reserve(l->size());
        // Each item gets its own static position and there is no dynamic part, so the list [1,
        // "a"] has type array<number, string>. An empty list gives a plain array.
        for (const util::Native& x : *l) items.push_back(TypeOf(x));
      }
      return NewArray(std::move(items), nullptr);
    }
    case util::Native::Kind::kMap: {
      std::vector<StaticProperty> props;
      if (const util::NativeMap* m = v.map()) {
        props.reserve(m->size());
        for (const util::NativeMap::Entry& e : *m)
          props.push_back(NewStaticProperty(util::Native::String(e.key), TypeOf(e.value)));
      }
      return NewObject(std::move(props), nullptr);
    }
    default:
      util::Panic("unreachable");
  }
}

}  // namespace pexo::types
