#pragma once
// Static types of the policy language: a closed set of kinds (null, boolean, number, string, array,
// object, set, any, function, recursive and named), their one-line text form, a total order, and the
// algebra type inference needs (union, containment, selection by key, key and value types, the test
// for undefined parts, the type of a plain data value), plus their JSON form.
//
// A type is shared by reference (TypePtr) and never changed once in use; the only changes happen while
// a value is built: the target of a Recursive (set once) and the description of a NamedType. A null
// TypePtr is "no type" and means undefined; many operations return it when nothing fits. Types are
// immutable once shared and may be read from any number of threads.
//
// A Recursive type holds its target; a type that refers back to its Recursive forms a reference cycle,
// which the builder releases with SetType(nullptr) when the type is no longer needed.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/result.h"
#include "pexo/util/native.h"

namespace pexo::types {

class Type;
using TypePtr = std::shared_ptr<const Type>;

enum class TypeKind : uint8_t {
  kNull,
  kBoolean,
  kNumber,
  kString,
  kArray,
  kObject,
  kSet,
  kAny,
  kFunction,
  kRecursive,
  kNamed
};

class Type {
 public:
  virtual ~Type();
  // The type's JSON text, or the writer's error.
  [[nodiscard]] virtual ostrel::Result<std::string> MarshalJSON() const;
  // The one-line text form used in type-error messages.
  virtual std::string String() const = 0;

  TypeKind kind() const { return kind_; }

 private:
  // The kinds are closed: only the classes of this file can make a Type.
  friend class Scalar;
  friend class Array;
  friend class Object;
  friend class Set;
  friend class Any;
  friend class Function;
  friend class Recursive;
  friend class NamedType;
  explicit Type(TypeKind kind) : kind_(kind) {}

  // Destroying a type releases its parts, whose parts release theirs: one level of frames per level
  // of nesting. The destructor of each kind with parts calls ReleaseDeep first: past a few levels it
  // is true, and the kind hands the parts it alone holds to ReleaseLater; the outermost type
  // destructor on the thread (~Type) then releases them one after another, so the stack stays bounded
  // whatever the depth.
  static bool ReleaseDeep();
  static void ReleaseLater(const TypePtr& part);

  const TypeKind kind_;
};

// The kinds without fields: null, boolean, number and string, told apart by kind(). (One class for
// the four, since a class named like the text operation could not have that operation.) Use the
// predefined values NullType(), BooleanType(), NumberType() and StringType().
class Scalar final : public Type {
 public:
  // Requires: kind is one of kNull, kBoolean, kNumber, kString.
  explicit Scalar(TypeKind kind) : Type(kind) {}
  std::string String() const override;
};

class Array final : public Type {
 public:
  Array(std::vector<TypePtr> static_types, TypePtr dynamic)
      : Type(TypeKind::kArray), static_(std::move(static_types)), dynamic_(std::move(dynamic)) {}
  ~Array() override;
  std::string String() const override;

  // The number of static element types.
  size_t Len() const { return static_.size(); }
  const std::vector<TypePtr>& Static() const { return static_; }
  const TypePtr& Dynamic() const { return dynamic_; }
  // For an index: none when negative, the static type below Len(), else the dynamic type.
  TypePtr Select(int64_t i) const;

 private:
  const std::vector<TypePtr> static_;
  const TypePtr dynamic_;
};

// A property whose key is a plain data value (as the engine's JSON reader produces it).
struct StaticProperty {
  util::Native Key;
  TypePtr Value;

  [[nodiscard]] ostrel::Result<std::string> MarshalJSON() const;
};

// The type of every other key and of every other value.
struct DynamicProperty {
  TypePtr Key;
  TypePtr Value;

  std::string String() const;
  [[nodiscard]] ostrel::Result<std::string> MarshalJSON() const;
};
using DynamicPropertyPtr = std::shared_ptr<const DynamicProperty>;

class Object final : public Type {
 public:
  // Requires: `static_props` sorted by key (NewObject sorts them).
  Object(std::vector<StaticProperty> static_props, DynamicPropertyPtr dynamic)
      : Type(TypeKind::kObject), static_(std::move(static_props)), dynamic_(std::move(dynamic)) {}
  ~Object() override;
  std::string String() const override;

  size_t Len() const { return static_.size(); }
  const std::vector<StaticProperty>& StaticProperties() const { return static_; }
  const DynamicPropertyPtr& DynamicProperties() const { return dynamic_; }
  // The dynamic property's value type, or none.
  TypePtr DynamicValue() const { return dynamic_ ? dynamic_->Value : nullptr; }
  // The static keys in order.
  std::vector<util::Native> Keys() const;
  // The value type under a key: the static property with that key, else the dynamic value type when
  // the dynamic key type contains the key's type, else none.
  TypePtr Select(const util::Native& key) const;
  // This object merged with another type (see the algebra in types.cc).
  TypePtr Merge(const TypePtr& other) const;

 private:
  const std::vector<StaticProperty> static_;
  const DynamicPropertyPtr dynamic_;
};

class Set final : public Type {
 public:
  explicit Set(TypePtr of) : Type(TypeKind::kSet), of_(std::move(of)) {}
  ~Set() override;
  std::string String() const override;
  const TypePtr& Of() const { return of_; }

 private:
  const TypePtr of_;
};

// A union of its members (sorted by Compare); with no members it is "any", which admits everything.
class Any final : public Type {
 public:
  // Requires: `members` sorted by Compare (NewAny sorts them).
  explicit Any(std::vector<TypePtr> members) : Type(TypeKind::kAny), members_(std::move(members)) {}
  ~Any() override;
  std::string String() const override;
  const std::vector<TypePtr>& Members() const { return members_; }

  // False for a function type; true for the empty union; else whether a member compares equal to t.
  bool Contains(const TypePtr& t) const;
  // `self` (this union) with t added: the union of both when t is a union, `self` when it already
  // contains t, else a new union with t at its sorted place.
  static TypePtr Merge(const std::shared_ptr<const Any>& self, const TypePtr& t);
  // The sorted union of two unions; an empty union on either side absorbs the other.
  static std::shared_ptr<const Any> Union(const std::shared_ptr<const Any>& a, const std::shared_ptr<const Any>& b);

 private:
  const std::vector<TypePtr> members_;
};

// Argument types: Args by position, then Variadic for every further argument.
struct FuncArgs {
  std::vector<TypePtr> Args;
  TypePtr Variadic;

  // Args[i] below the number of Args, else Variadic (none when absent).
  TypePtr Arg(size_t i) const { return i < Args.size() ? Args[i] : Variadic; }
  std::string String() const;
  // {"args":[...],"variadic":...}, each member left out when empty.
  [[nodiscard]] ostrel::Result<std::string> MarshalJSON() const;
};

class Function final : public Type {
 public:
  // Requires: not both a result and a variadic type (NewVariadicFunction enforces it).
  Function(std::vector<TypePtr> args, TypePtr result, TypePtr variadic)
      : Type(TypeKind::kFunction), args_(std::move(args)), result_(std::move(result)), variadic_(std::move(variadic)) {}
  ~Function() override;
  std::string String() const override;

  size_t Arity() const { return args_.size(); }
  // The arguments with every NamedType replaced by its type.
  std::vector<TypePtr> Args() const;
  // The result with a NamedType replaced by its type.
  TypePtr Result() const;
  // The result as stored.
  const TypePtr& NamedResult() const { return result_; }
  const TypePtr& Variadic() const { return variadic_; }
  // Arguments and variadic type unwrapped, or as stored.
  types::FuncArgs FuncArgs() const;
  types::FuncArgs NamedFuncArgs() const;
  // The union of two function types of one shape (same arity, variadic on both sides or neither): the
  // union of their arguments, results and variadic types, names dropped; none otherwise. A none
  // function gives the other.
  static TypePtr Union(const std::shared_ptr<const Function>& f, const std::shared_ptr<const Function>& g);

  // Reads a function type into this record (as a record holding one is read). Fails with the reader's
  // error, or with "invalid type" when the text holds another kind.
  [[nodiscard]] ostrel::Status UnmarshalJSON(std::string_view text);

 private:
  std::vector<TypePtr> args_;
  TypePtr result_;
  TypePtr variadic_;
};

class Recursive final : public Type {
 public:
  explicit Recursive(std::string name) : Type(TypeKind::kRecursive), name_(std::move(name)) {}
  ~Recursive() override;
  std::string String() const override { return "recursive(" + name_ + ")"; }
  ostrel::Result<std::string> MarshalJSON() const override;

  const std::string& name() const { return name_; }
  // Sets the type this one stands for; done once, before the type is shared.
  void SetType(TypePtr t) { typ_ = std::move(t); }
  const TypePtr& Unwrap() const { return typ_; }

 private:
  const std::string name_;
  TypePtr typ_;
};

// The name and description of a built-in function's argument or result around its type; transparent
// to the order and the algebra.
class NamedType final : public Type, public std::enable_shared_from_this<NamedType> {
 public:
  // Requires: `type` is present.
  NamedType(std::string name, TypePtr type) : Type(TypeKind::kNamed), Name(std::move(name)), Type_(std::move(type)) {}
  ~NamedType() override;
  std::string String() const override { return Name + ": " + Type_->String(); }
  ostrel::Result<std::string> MarshalJSON() const override;

  // Sets the description and returns this same record.
  std::shared_ptr<NamedType> Description(std::string text) {
    Descr = std::move(text);
    return shared_from_this();
  }
  const TypePtr& type() const { return Type_; }

  std::string Name;
  std::string Descr;

 private:
  const TypePtr Type_;
};

// The predefined shared types.
const TypePtr& NullType();
const TypePtr& BooleanType();
const TypePtr& StringType();
const TypePtr& NumberType();
const TypePtr& AnyType();  // the empty union
const TypePtr& AnySetType();
const TypePtr& StringSetType();
const TypePtr& NumberSetType();

// Constructors.
std::shared_ptr<const Array> NewArray(std::vector<TypePtr> static_types, TypePtr dynamic);
// An array whose every element has the type t.
inline std::shared_ptr<const Array> ArrayOf(TypePtr t) { return NewArray({}, std::move(t)); }
std::shared_ptr<const Set> NewSet(TypePtr of);
// Sorts the static properties by key.
std::shared_ptr<const Object> NewObject(std::vector<StaticProperty> static_props, DynamicPropertyPtr dynamic);
StaticProperty NewStaticProperty(util::Native key, TypePtr value);
DynamicPropertyPtr NewDynamicProperty(TypePtr key, TypePtr value);
// A union of copies of the given types, sorted by Compare (duplicates are kept).
std::shared_ptr<const Any> NewAny(std::vector<TypePtr> types = {});
std::shared_ptr<const Function> NewFunction(std::vector<TypePtr> args, TypePtr result);
// Requires: no result; a variadic function with a result stops the process.
std::shared_ptr<const Function> NewVariadicFunction(std::vector<TypePtr> args, TypePtr variadic, TypePtr result);
std::shared_ptr<NamedType> Named(std::string name, TypePtr type);
std::shared_ptr<Recursive> NewRecursive(std::string name);

// The text form of a type that may be none ("???").
std::string TypeString(const TypePtr& t);

// The order: none first, then null, boolean, number, string, array, object, set, any, function, then
// by content. Named and recursive types are looked through. Returns -1, 0 or 1.
int Compare(const TypePtr& a, const TypePtr& b);
// Whether a (a NamedType looked through) admits b: a union by its members, anything else by equality.
bool Contains(const TypePtr& a, const TypePtr& b);
// The union of two types; none when exactly one is a function, or for functions without a union.
TypePtr Or(const TypePtr& a, const TypePtr& b);
// The type found under a plain-data key of a set, object, array or union; none when nothing fits.
TypePtr Select(const TypePtr& t, const util::Native& key);
// The type of the keys, and of the values, of a collection type; none for other kinds.
TypePtr Keys(const TypePtr& t);
TypePtr Values(const TypePtr& t);
// Whether the type has an undefined part (recursive types end).
bool Nil(const TypePtr& t);
// The type of a plain data value as the engine's JSON reader produces it.
TypePtr TypeOf(const util::Native& value);

// The order of two static properties by key, and of a static property against a key.
int cmpSpKey(const StaticProperty& p, const StaticProperty& q);
int cmpSpKeyName(const StaticProperty& p, const util::Native& key);

// Reads the JSON form of a type. Names and descriptions are not read back; a recursive type cannot be.
[[nodiscard]] ostrel::Result<TypePtr> Unmarshal(std::string_view text);
[[nodiscard]] ostrel::Result<TypePtr> Unmarshal(const util::Native& json);

}  // namespace pexo::types
