// Type construction, the predefined types, text forms and the order of types.

#include "pexo/types/types.h"

#include <algorithm>
#include <set>

#include "pexo/types/types_internal.h"
#include "pexo/util/compare.h"
#include "pexo/util/helpers.h"
#include "pexo/util/panic.h"

namespace pexo::types {

namespace {
// Up to this many nested type destructors run in the ordinary recursive way. Deeper ones hand
// their parts to a list, which bounds the stack used for a long chain of types.
constexpr int kInlineReleaseLevels = 16;
// The type destructors running on this thread (of kinds with parts).
thread_local int tls_release_depth = 0;
// Parts waiting for the outermost destructor; allocated only while some are waiting.
thread_local std::vector<TypePtr>* tls_release_pending = nullptr;
}  // namespace

// Counts this destructor and tells whether it lies too deep to release its parts inline. The calls
// at depths 0 to 15 return false, the next one true. Each destructor of a kind with parts must
// call it exactly once, because ~Type takes the count back.
bool Type::ReleaseDeep() { return tls_release_depth++ >= kInlineReleaseLevels; }

void Type::ReleaseLater(const TypePtr& part) {
  // A part someone else holds as well is not released by this destructor; leave it.
  if (part == nullptr || part.use_count() != 1) return;
  if (tls_release_pending == nullptr) tls_release_pending = new std::vector<TypePtr>();
  // The copy holds a second reference, so the part survives the destruction of its owner's members
  // and is left with the list as its only holder.
  tls_release_pending->push_back(part);
}

// Runs after the destructor of the kind and of its members: a kind with parts entered in ReleaseDeep.
Type::~Type() {
  // These four kinds have no parts and are not counted, so they must leave before the decrement. A
  // kind added without a ReleaseDeep call would have to be listed here as well.
  if (kind_ == TypeKind::kNull || kind_ == TypeKind::kBoolean || kind_ == TypeKind::kNumber ||
      kind_ == TypeKind::kString) {
    return;
  }
  // Inner destructors stop here, and so does the outermost one when nothing was postponed. Only
  // the outermost empties the list.
  if (--tls_release_depth > 0 || tls_release_pending == nullptr) return;
  // Holding the depth at 1 makes the destructors started by the loop count as nested. Each goes
  // from 1 to 2 and back to 1, so none of them begins to empty or delete the list itself.
  tls_release_depth = 1;
  while (!tls_release_pending->empty()) {
    // The part leaves the vector before it is released, since its destructor may append to that
    // same vector and move its storage.
    TypePtr t = std::move(tls_release_pending->back());
    tls_release_pending->pop_back();
    // The release happens here. It can add more deep parts, which the loop condition picks up on
    // the next turn.
    t = nullptr;
  }
  delete tls_release_pending;
  tls_release_pending = nullptr;
  tls_release_depth = 0;
}

Array::~Array() {
  // Runs while the members are still intact; they are destroyed after this body. At a shallow
  // depth nothing is postponed and they release their parts as usual.
  if (!ReleaseDeep()) return;
  for (const TypePtr& t : static_) ReleaseLater(t);
  ReleaseLater(dynamic_);
}

Object::~Object() {
  if (!ReleaseDeep()) return;
  for (const StaticProperty& p : static_) ReleaseLater(p.Value);
  // A dynamic property can be shared between objects. Its key and value may each have a use count
  // of 1 and still be needed by the other object, so the count of the property itself has to be
  // checked first.
  if (dynamic_ != nullptr && dynamic_.use_count() == 1) {
    ReleaseLater(dynamic_->Key);
    ReleaseLater(dynamic_->Value);
  }
}

Set::~Set() {
  if (ReleaseDeep()) ReleaseLater(of_);
}

Any::~Any() {
  if (!ReleaseDeep()) return;
  for (const TypePtr& t : members_) ReleaseLater(t);
}

Function::~Function() {
  if (!ReleaseDeep()) return;
  for (const TypePtr& t : args_) ReleaseLater(t);
  ReleaseLater(result_);
  ReleaseLater(variadic_);
}

Recursive::~Recursive() {
  if (ReleaseDeep()) ReleaseLater(typ_);
}

NamedType::~NamedType() {
  if (ReleaseDeep()) ReleaseLater(Type_);
}

namespace detail {

// The result is a borrowed pointer that stays valid only as long as the type passed in keeps it
// alive; UnwrapPtr takes the same walk but returns a shared owner. Null is returned when the chain
// reaches it.
const Type* Unwrap(const Type* t) {
  // A named type, then a recursive one, are looked through; chains of them (which the builders never
  // make) are followed a bounded number of steps.
  for (int i = 0; i < 32 && t != nullptr; ++i) {
    if (t->kind() == TypeKind::kNamed) {
      t = static_cast<const NamedType*>(t)->type().get();
    } else if (t->kind() == TypeKind::kRecursive) {
      t = static_cast<const Recursive*>(t)->Unwrap().get();
    } else {
      return t;
    }
  }
  return t;
}

TypePtr UnwrapPtr(const TypePtr& t) {
  TypePtr cur = t;
  for (int i = 0; i < 32 && cur != nullptr; ++i) {
    if (cur->kind() == TypeKind::kNamed) {
      cur = static_cast<const NamedType*>(cur.get())->type();
    } else if (cur->kind() == TypeKind::kRecursive) {
      cur = static_cast<const Recursive*>(cur.get())->Unwrap();
    } else {
      return cur;
    }
  }
  return cur;
}

TypePtr Unname(const TypePtr& t) {
  // Removes a single name and leaves recursive types closed, unlike UnwrapPtr.
  if (t != nullptr && t->kind() == TypeKind::kNamed) return static_cast<const NamedType*>(t.get())->type();
  return t;
}

std::string_view KindWord(const Type& t) {
  switch (t.kind()) {
    case TypeKind::kNull:
      return "null";
    case TypeKind::kBoolean:
      return "boolean";
    case TypeKind::kNumber:
      return "number";
    case TypeKind::kString:
      return "string";
    case TypeKind::kArray:
      return "array";
    case TypeKind::kObject:
      return "object";
    case TypeKind::kSet:
      return "set";
    case TypeKind::kAny:
      return "any";
    case TypeKind::kFunction:
      return "function";
    case TypeKind::kRecursive:
      return "recursive";
    case TypeKind::kNamed: {
      const TypePtr& inner = static_cast<const NamedType&>(t).type();
      // A name has no kind word of its own, so a named string reports "string".
      return inner == nullptr ? "" : KindWord(*inner);
    }
  }
  return "";
}

}  // namespace detail

namespace {

using detail::Unwrap;

void AppendType(std::string& out, const TypePtr& t) {
  if (t == nullptr) {
    // Stands for an undefined part, so that incomplete types can still be printed.
    out += "???";
  } else {
    out += t->String();
  }
}

void AppendList(std::string& out, const std::vector<TypePtr>& list) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    AppendType(out, list[i]);
  }
}

// Sizes are unsigned, so a plain subtraction such as 2 - 3 would wrap around instead of turning
// negative.
int Cmp3(size_t a, size_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Gives the rank by which kinds are ordered, with a null type before all others. Sorted union
// members, their binary search and the printed order depend on it: null is 0 and string is 3,
// hence any<null, string>. Named and recursive types have no rank and must be unwrapped before.
int KindNumber(const Type* t) {
  if (t == nullptr) return -1;
  switch (t->kind()) {
    case TypeKind::kNull:
      return 0;
    case TypeKind::kBoolean:
      return 1;
    case TypeKind::kNumber:
      return 2;
    case TypeKind::kString:
      return 3;
    case TypeKind::kArray:
      return 4;
    case TypeKind::kObject:
      return 5;
    case TypeKind::kSet:
      return 6;
    case TypeKind::kAny:
      return 7;
    case TypeKind::kFunction:
      return 8;
    default:
      util::Panic("unreachable");
  }
}

// The order of types. Comparing two self-referential types walks their recursive types without end;
// a pair of records already being compared further up is taken as equal, which ends the walk and
// agrees with the order wherever the walk ends on its own.
class Comparer {
 public:
  int Compare(const Type* a, const Type* b) {
    // Has to be asked before unwrapping, which hides that a recursive type was passed through.
    // Other pairs skip the bookkeeping below.
    const bool through_recursive = IsRecursive(a) || IsRecursive(b);
    a = Unwrap(a);
    b = Unwrap(b);
    if (!through_recursive) return CompareUnwrapped(a, b);
    const std::pair<const Type*, const Type*> key(a, b);
    // The pair is already being compared further up the call chain, so only its other parts can
    // still decide the order.
    if (active_.count(key) != 0) return 0;
    active_.insert(key);
    const int c = CompareUnwrapped(a, b);
    // Only pairs still in progress may count as equal. If a finished pair stayed in the set, two
    // different types would compare as equal the next time they were met.
    active_.erase(key);
    return c;
  }

 private:
  // Looks behind names, since a recursive type may itself be named.
  static bool IsRecursive(const Type* t) {
    while (t != nullptr && t->kind() == TypeKind::kNamed) t = static_cast<const NamedType*>(t)->type().get();
    return t != nullptr && t->kind() == TypeKind::kRecursive;
  }

  int Compare(const TypePtr& a, const TypePtr& b) { return Compare(a.get(), b.get()); }

  int CompareLists(const std::vector<TypePtr>& x, const std::vector<TypePtr>& y) {
    const size_t n = std::min(x.size(), y.size());
    for (size_t i = 0; i < n; ++i) {
      // The first differing item decides and the length counts only afterwards: {number} comes
      // before {number, string}, but {string} comes after it.
      if (const int c = Compare(x[i], y[i]); c != 0) return c;
    }
    return Cmp3(x.size(), y.size());
  }

  int CompareUnwrapped(const Type* a, const Type* b) {
    const int ka = KindNumber(a), kb = KindNumber(b);
    if (ka != kb) return ka < kb ? -1 : 1;
    // The ranks are equal at this point, so if a is null, b is null too, and both can be
    // dereferenced below.
    if (a == nullptr) return 0;
    switch (a->kind()) {
      case TypeKind::kNull:
      case TypeKind::kBoolean:
      case TypeKind::kNumber:
      case TypeKind::kString:
        return 0;
      case TypeKind::kArray: {
        // The same object equals itself, which saves walking through its parts.
        if (a == b) return 0;
        const auto* x = static_cast<const Array*>(a);
        const auto* y = static_cast<const Array*>(b);
        // Having a dynamic part outweighs all static items: array<number, string> comes before
        // array[null].
        if ((x->Dynamic() != nullptr) != (y->Dynamic() != nullptr)) return x->Dynamic() != nullptr ? 1 : -1;
        if (x->Dynamic() != nullptr) {
          if (const int c = Compare(x->Dynamic(), y->Dynamic()); c != 0) return c;
        }
        return CompareLists(x->Static(), y->Static());
      }
      case TypeKind::kObject: {
        if (a == b) return 0;
        const auto* x = static_cast<const Object*>(a);
        const auto* y = static_cast<const Object*>(b);
        const DynamicPropertyPtr& dx = x->DynamicProperties();
        const DynamicPropertyPtr& dy = y->DynamicProperties();
        // The dynamic part goes first here too. After it, key and value are compared at each
        // position and the number of properties last, so object<a: string> comes after object<a:
        // null, b: null>.
        if ((dx != nullptr) != (dy != nullptr)) return dx != nullptr ? 1 : -1;
        if (dx != nullptr) {
          if (const int c = Compare(dx->Key, dy->Key); c != 0) return c;
          if (const int c = Compare(dx->Value, dy->Value); c != 0) return c;
        }
        const auto& sx = x->StaticProperties();
        const auto& sy = y->StaticProperties();
        const size_t n = std::min(sx.size(), sy.size());
        for (size_t i = 0; i < n; ++i) {
          if (const int c = util::Compare(sx[i].Key, sy[i].Key); c != 0) return c;
          if (const int c = Compare(sx[i].Value, sy[i].Value); c != 0) return c;
        }
        return Cmp3(sx.size(), sy.size());
      }
      case TypeKind::kSet: {
        const TypePtr& x = static_cast<const Set*>(a)->Of();
        const TypePtr& y = static_cast<const Set*>(b)->Of();
        // Sets without an element type are equal to each other and come before all other sets.
        if (x == nullptr && y == nullptr) return 0;
        if (x == nullptr) return -1;
        if (y == nullptr) return 1;
        return Compare(x, y);
      }
      case TypeKind::kAny:
        // Because NewAny sorts its members, two unions built from the same types in different
        // order compare as equal. The union without members comes before the others.
        return CompareLists(static_cast<const Any*>(a)->Members(), static_cast<const Any*>(b)->Members());
      case TypeKind::kFunction: {
        const auto* f = static_cast<const Function*>(a);
        const auto* g = static_cast<const Function*>(b);
        const types::FuncArgs fa = f->NamedFuncArgs(), ga = g->NamedFuncArgs();
        // The argument count is compared ahead of the argument types, unlike in CompareLists, so
        // (string) comes before (null, null).
        if (fa.Args.size() != ga.Args.size()) return fa.Args.size() < ga.Args.size() ? -1 : 1;
        for (size_t i = 0; i < fa.Args.size(); ++i) {
          if (const int c = Compare(fa.Args[i], ga.Args[i]); c != 0) return c;
        }
        if (const int c = Compare(f->NamedResult(), g->NamedResult()); c != 0) return c;
        return Compare(fa.Variadic, ga.Variadic);
      }
      default:
        util::Panic("unreachable");
    }
  }

  // Holds the unwrapped pairs on the current path. The free function Compare makes a new Comparer
  // for each call, so nothing carries over between calls or threads.
  std::set<std::pair<const Type*, const Type*>> active_;
};

}  // namespace

// Predefined values.

#define PEXO_TYPES_SHARED_(name, expr)        \
  const TypePtr& name() {                     \
    static const auto* v = new TypePtr(expr); \
    return *v;                                \
  }

// Each value is built on first use, which C++ makes thread-safe for local statics, and is kept on
// the heap without being deleted. References to it thus remain valid during static destruction,
// and all callers share one instance.
PEXO_TYPES_SHARED_(NullType, std::make_shared<Scalar>(TypeKind::kNull))
PEXO_TYPES_SHARED_(BooleanType, std::make_shared<Scalar>(TypeKind::kBoolean))
PEXO_TYPES_SHARED_(StringType, std::make_shared<Scalar>(TypeKind::kString))
PEXO_TYPES_SHARED_(NumberType, std::make_shared<Scalar>(TypeKind::kNumber))
PEXO_TYPES_SHARED_(AnyType, std::make_shared<Any>(std::vector<TypePtr>()))
PEXO_TYPES_SHARED_(AnySetType, std::make_shared<Set>(AnyType()))
PEXO_TYPES_SHARED_(StringSetType, std::make_shared<Set>(StringType()))
PEXO_TYPES_SHARED_(NumberSetType, std::make_shared<Set>(NumberType()))

#undef PEXO_TYPES_SHARED_

// Constructors.

std::shared_ptr<const Array> NewArray(std::vector<TypePtr> static_types, TypePtr dynamic) {
  // The items keep their order, since the position in the vector is the array index they describe.
  return std::make_shared<Array>(std::move(static_types), std::move(dynamic));
}

std::shared_ptr<const Set> NewSet(TypePtr of) { return std::make_shared<Set>(std::move(of)); }

std::shared_ptr<const Object> NewObject(std::vector<StaticProperty> static_props, DynamicPropertyPtr dynamic) {
  // Object::Select searches the properties by halving and Comparer walks them in step, so both
  // need them in key order.
  util::SortedFunc(static_props, cmpSpKey);
  return std::make_shared<Object>(std::move(static_props), std::move(dynamic));
}

StaticProperty NewStaticProperty(util::Native key, TypePtr value) {
  return StaticProperty{std::move(key), std::move(value)};
}

DynamicPropertyPtr NewDynamicProperty(TypePtr key, TypePtr value) {
  return std::make_shared<const DynamicProperty>(DynamicProperty{std::move(key), std::move(value)});
}

std::shared_ptr<const Any> NewAny(std::vector<TypePtr> types) {
  // Sorting makes the order of the arguments irrelevant and is required by Any::Contains. Unlike
  // Or, this does not flatten: a union passed in stays a nested member.
  util::SortedFunc(types, [](const TypePtr& a, const TypePtr& b) { return Compare(a, b); });
  return std::make_shared<Any>(std::move(types));
}

std::shared_ptr<const Function> NewFunction(std::vector<TypePtr> args, TypePtr result) {
  return std::make_shared<Function>(std::move(args), std::move(result), nullptr);
}

std::shared_ptr<const Function> NewVariadicFunction(std::vector<TypePtr> args, TypePtr variadic, TypePtr result) {
  // A result together with a variadic type is a caller's mistake and ends in a panic. The JSON
  // reader makes its own check first, so that input reaches this point only without a result.
  if (result != nullptr) util::Panic("illegal value: non-void variadic functions not supported");
  return std::make_shared<Function>(std::move(args), nullptr, std::move(variadic));
}

// The result is not const, so the caller can still add a description to it. A null type is refused
// because the JSON writer dereferences the inner type.
std::shared_ptr<NamedType> Named(std::string name, TypePtr type) {
  if (type == nullptr) util::Panic("illegal value: named type without type");
  return std::make_shared<NamedType>(std::move(name), std::move(type));
}

std::shared_ptr<Recursive> NewRecursive(std::string name) { return std::make_shared<Recursive>(std::move(name)); }

// Accessors.

TypePtr Array::Select(int64_t i) const {
  if (i < 0) return nullptr;
  // The negative case is gone by now, so the cast keeps the value. For array<number,
  // string>[boolean], index 1 gives string and index 2 falls through to boolean. Without a dynamic
  // type an index past the end gives null.
  if (static_cast<uint64_t>(i) < static_.size()) return static_[static_cast<size_t>(i)];
  return dynamic_;
}

std::vector<util::Native> Object::Keys() const {
  std::vector<util::Native> keys;
  keys.reserve(static_.size());
  // Lists the static keys alone, in the stored key order; the dynamic key type is not included.
  for (const StaticProperty& p : static_) keys.push_back(p.Key);
  return keys;
}

std::vector<TypePtr> Function::Args() const {
  std::vector<TypePtr> out;
  out.reserve(args_.size());
  // Strips the names from a copy; NamedFuncArgs hands out the arguments with them.
  for (const TypePtr& a : args_) out.push_back(detail::Unname(a));
  return out;
}

TypePtr Function::Result() const { return detail::Unname(result_); }

types::FuncArgs Function::FuncArgs() const { return types::FuncArgs{Args(), detail::Unname(variadic_)}; }

types::FuncArgs Function::NamedFuncArgs() const { return types::FuncArgs{args_, variadic_}; }

// Text forms.

std::string Scalar::String() const { return std::string(detail::KindWord(*this)); }

std::string Array::String() const {
  // Static items go in angle brackets and the dynamic type in square ones, as in
  // array<number>[string]; with neither it is plain "array".
  std::string out = "array";
  if (!static_.empty()) {
    out += '<';
    AppendList(out, static_);
    out += '>';
  }
  if (dynamic_ != nullptr) {
    out += '[';
    AppendType(out, dynamic_);
    out += ']';
  }
  return out;
}

std::string DynamicProperty::String() const { return TypeString(Key) + ": " + TypeString(Value); }

std::string Object::String() const {
  std::string out = "object";
  if (!static_.empty()) {
    out += '<';
    for (size_t i = 0; i < static_.size(); ++i) {
      if (i > 0) out += ", ";
      // The key is printed as a value, its type as text after the colon, so a complete object
      // reads object<a: number>[string: any].
      util::AppendFormatValue(out, static_[i].Key);
      out += ": ";
      AppendType(out, static_[i].Value);
    }
    out += '>';
  }
  if (dynamic_ != nullptr) {
    out += '[';
    out += dynamic_->String();
    out += ']';
  }
  return out;
}

std::string Set::String() const {
  if (of_ == nullptr) return "set";
  return "set[" + of_->String() + "]";
}

std::string Any::String() const {
  if (members_.empty()) return "any";
  std::string out = "any<";
  AppendList(out, members_);
  out += '>';
  return out;
}

std::string FuncArgs::String() const {
  std::string out = "(";
  AppendList(out, Args);
  if (Variadic != nullptr) {
    // The separator is needed only after other arguments: (string, number...) but (number...).
    if (!Args.empty()) out += ", ";
    AppendType(out, Variadic);
    out += "...";
  }
  out += ')';
  return out;
}

std::string Function::String() const {
  std::string out = FuncArgs().String();
  out += " => ";
  AppendType(out, Result());
  return out;
}

std::string TypeString(const TypePtr& t) { return t == nullptr ? "???" : t->String(); }

// Order.

int Compare(const TypePtr& a, const TypePtr& b) { return Comparer().Compare(a.get(), b.get()); }

// NewObject sorts with this function and Object::Select searches with the one below. Both must
// order keys in the same way, or the search would miss existing properties.
int cmpSpKey(const StaticProperty& p, const StaticProperty& q) { return util::Compare(p.Key, q.Key); }

int cmpSpKeyName(const StaticProperty& p, const util::Native& key) { return util::Compare(p.Key, key); }

}  // namespace pexo::types
