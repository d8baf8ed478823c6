// The JSON form of types: tagged objects written with members in name order, and the reader back.

#include <string>

#include "internal/core/format.h"
#include "pexo/types/types.h"
#include "pexo/types/types_internal.h"
#include "pexo/util/json.h"

namespace pexo::types {

namespace {

using ostrel::Result;
using ostrel::Unexpected;
using util::Native;
using util::NativeList;
using util::NativeMap;

// Declared ahead because the writer is mutually recursive: ToNative calls Members, which comes
// back here for every nested type.
Native ToNative(const TypePtr& t);

Native ListOf(const std::vector<TypePtr>& types) {
  NativeList out;
  out.reserve(types.size());
  // A null entry is written as JSON null, not skipped, so the later entries keep their positions.
  for (const TypePtr& t : types) out.push_back(ToNative(t));
  return Native::List(std::move(out));
}

Native DynamicToNative(const DynamicProperty& d) {
  NativeMap m;
  m.Set("key", ToNative(d.Key));
  m.Set("value", ToNative(d.Value));
  return Native::Map(std::move(m));
}

// The member map of a type; nullopt-like null Native for no type.
NativeMap Members(const Type& t) {
  // Optional parts are left out when empty or null instead of being written as null or []. The
  // kind decides the cast in each case, so the tag and the class must agree.
  NativeMap m;
  switch (t.kind()) {
    case TypeKind::kArray: {
      const auto& a = static_cast<const Array&>(t);
      m.Set("type", Native::String("array"));
      if (!a.Static().empty()) m.Set("static", ListOf(a.Static()));
      if (a.Dynamic() != nullptr) m.Set("dynamic", ToNative(a.Dynamic()));
      break;
    }
    case TypeKind::kObject: {
      const auto& o = static_cast<const Object&>(t);
      m.Set("type", Native::String("object"));
      if (!o.StaticProperties().empty()) {
        NativeList props;
        for (const StaticProperty& p : o.StaticProperties()) {
          NativeMap pm;
          // The key is a plain value, not a type, and is written as it is; a number key 1.50 keeps
          // that text.
          pm.Set("key", p.Key);
          pm.Set("value", ToNative(p.Value));
          props.push_back(Native::Map(std::move(pm)));
        }
        m.Set("static", Native::List(std::move(props)));
      }
      if (o.DynamicProperties() != nullptr) m.Set("dynamic", DynamicToNative(*o.DynamicProperties()));
      break;
    }
    case TypeKind::kSet: {
      const auto& s = static_cast<const Set&>(t);
      m.Set("type", Native::String("set"));
      if (s.Of() != nullptr) m.Set("of", ToNative(s.Of()));
      break;
    }
    case TypeKind::kAny: {
      const auto& a = static_cast<const Any&>(t);
      m.Set("type", Native::String("any"));
      // The union without members has no "of", and the reader takes a missing "of" as exactly that
      // type.
      if (!a.Members().empty()) m.Set("of", ListOf(a.Members()));
      break;
    }
    case TypeKind::kFunction: {
      const auto& f = static_cast<const Function&>(t);
      // The named forms are used so that each argument and the result can carry a "name"; Args()
      // and Result() would strip it.
      const FuncArgs args = f.NamedFuncArgs();
      m.Set("type", Native::String("function"));
      if (!args.Args.empty()) m.Set("args", ListOf(args.Args));
      if (f.NamedResult() != nullptr) m.Set("result", ToNative(f.NamedResult()));
      if (args.Variadic != nullptr) m.Set("variadic", ToNative(args.Variadic));
      break;
    }
    case TypeKind::kRecursive:
      // Just the name is written, without "type". Following the type behind it could lead back to
      // this point without end. The reader rejects such a record, because it finds no type tag.
      m.Set("name", Native::String(static_cast<const Recursive&>(t).name()));
      break;
    case TypeKind::kNamed: {
      const auto& n = static_cast<const NamedType&>(t);
      // Relies on the inner type being set, which Named enforces by refusing null.
      const TypeKind inner = n.type()->kind();
      if (inner == TypeKind::kArray || inner == TypeKind::kObject || inner == TypeKind::kSet ||
          inner == TypeKind::kAny) {
        // The inner members are laid out flat beside the name, so a named string set becomes
        // {"name":"s","of":{"type":"string"},"type":"set"}. The other kinds get their kind word
        // alone, so a named function shows no arguments.
        m = Members(*n.type());
      } else {
        m.Set("type", Native::String(std::string(detail::KindWord(*n.type()))));
      }
      // Must follow the assignment of the inner members, which replaces the whole map.
      m.Set("name", Native::String(n.Name));
      if (!n.Descr.empty()) m.Set("description", Native::String(n.Descr));
      break;
    }
    default:
      m.Set("type", Native::String(std::string(detail::KindWord(t))));
      break;
  }
  return m;
}

Native ToNative(const TypePtr& t) {
  if (t == nullptr) return Native();
  return Native::Map(Members(*t));
}

// ---------------------------------------------------------------------------------------------------
// Reading.

std::string_view JSONKindName(const Native& v) {
  switch (v.kind()) {
    case Native::Kind::kBool:
      return "bool";
    case Native::Kind::kNumber:
      return "number";
    case Native::Kind::kString:
      return "string";
    case Native::Kind::kList:
      return "array";
    case Native::Kind::kMap:
      return "object";
    default:
      return "value";
  }
}

ostrel::Error WrongKind(const Native& v, std::string_view field, std::string_view want) {
  return ostrel::Errorf("json: cannot unmarshal %s into field %q of type %s", JSONKindName(v), field, want);
}

// A member holding the unparsed JSON of a type: absent, or present (null counts as present).
struct Raw {
  // Points into the parsed value and owns nothing, so it is usable only while that value lives.
  const Native* value = nullptr;
  bool present() const { return value != nullptr; }
};

Result<const NativeMap*> Record(const Native& v, std::string_view what) {
  // Success with a null map, which Field and ListField treat as a record without members. Callers
  // must not dereference the result themselves.
  if (v.is_null()) return static_cast<const NativeMap*>(nullptr);  // null leaves a record empty
  if (!v.is_map()) return Unexpected(ostrel::Errorf("json: cannot unmarshal %s into %s", JSONKindName(v), what));
  return v.map();
}

Raw Field(const NativeMap* m, std::string_view name) { return Raw{m == nullptr ? nullptr : m->FindField(name)}; }

// A list member of type JSON texts: absent or null reads as empty.
Result<const NativeList*> ListField(const NativeMap* m, std::string_view name) {
  // The function returns a pointer, so the empty list needs static storage to outlive the call.
  static const NativeList kEmpty;
  const Native* v = m == nullptr ? nullptr : m->FindField(name);
  if (v == nullptr || v->is_null()) return &kEmpty;
  if (!v->is_list()) return Unexpected(WrongKind(*v, name, "list"));
  return v->list() == nullptr ? &kEmpty : v->list();
}

Result<TypePtr> Read(const Native& json);

// A type JSON member that must be there: absent reads as empty input.
Result<TypePtr> ReadRequired(Raw raw) {
  // A missing member is reported as the end-of-input error, as if empty text had been parsed:
  // {"type":"set"} fails this way.
  if (!raw.present()) return Unexpected(util::ErrEOF());
  return Read(*raw.value);
}

Result<std::vector<TypePtr>> ReadList(const NativeList& list) {
  std::vector<TypePtr> out;
  out.reserve(list.size());
  for (const Native& item : list) {
    // The first item that cannot be read ends the list, and its error is returned in place of a
    // partial result.
    OSTREL_ASSIGN_OR_RETURN(TypePtr t, Read(item));
    out.push_back(std::move(t));
  }
  return out;
}

Result<std::vector<StaticProperty>> ReadStaticProperties(const NativeList& list) {
  std::vector<StaticProperty> out;
  out.reserve(list.size());
  for (const Native& item : list) {
    OSTREL_ASSIGN_OR_RETURN(const NativeMap* m, Record(item, "a static property"));
    const Raw key = Field(m, "key");
    OSTREL_ASSIGN_OR_RETURN(TypePtr value, ReadRequired(Field(m, "value")));
    // A property without "key" gets the null value as its key, whereas a missing "value" has
    // already failed above.
    out.push_back(NewStaticProperty(key.present() ? *key.value : Native(), std::move(value)));
  }
  return out;
}

// None when the property has no "key".
Result<DynamicPropertyPtr> ReadDynamicProperty(const Native* json) {
  // Only an absent member arrives as a null pointer. A JSON null passes on to Record, yields no
  // map and so ends up as no dynamic property too.
  if (json == nullptr) return DynamicPropertyPtr();
  OSTREL_ASSIGN_OR_RETURN(const NativeMap* m, Record(*json, "a dynamic property"));
  const Raw key = Field(m, "key");
  if (!key.present()) return DynamicPropertyPtr();
  OSTREL_ASSIGN_OR_RETURN(TypePtr k, Read(*key.value));
  // Once a key is given the value is compulsory. {"key":{"type":"string"}} is an error, while a
  // record with "value" alone reads as no dynamic property.
  OSTREL_ASSIGN_OR_RETURN(TypePtr v, ReadRequired(Field(m, "value")));
  return NewDynamicProperty(std::move(k), std::move(v));
}

// Chooses the constructor by the "type" tag and calls itself for nested types. "name" and
// "description" are not looked at, so names are lost on reading.
Result<TypePtr> Read(const Native& json) {
  OSTREL_ASSIGN_OR_RETURN(const NativeMap* m, Record(json, "a type"));
  std::string type;
  // An absent or null tag leaves the text empty, which matches no kind and ends in the error:
  // unsupported type ''.
  if (const Raw t = Field(m, "type"); t.present() && !t.value->is_null()) {
    if (!t.value->is_string()) return Unexpected(WrongKind(*t.value, "type", "string"));
    type = t.value->text();
  }
  if (type == "null") return NullType();
  if (type == "boolean") return BooleanType();
  if (type == "number") return NumberType();
  if (type == "string") return StringType();
  if (type == "any") {
    OSTREL_ASSIGN_OR_RETURN(const NativeList* of, ListField(m, "of"));
    OSTREL_ASSIGN_OR_RETURN(std::vector<TypePtr> members, ReadList(*of));
    // NewAny sorts the members, so their order in the JSON does not matter.
    return TypePtr(NewAny(std::move(members)));
  }
  if (type == "set") {
    OSTREL_ASSIGN_OR_RETURN(TypePtr of, ReadRequired(Field(m, "of")));
    return TypePtr(NewSet(std::move(of)));
  }
  if (type == "array") {
    OSTREL_ASSIGN_OR_RETURN(const NativeList* stat, ListField(m, "static"));
    OSTREL_ASSIGN_OR_RETURN(std::vector<TypePtr> items, ReadList(*stat));
    TypePtr dynamic;
    // Presence decides here, not null: "dynamic": null is read as a type and fails, although
    // "static": null counts as an empty list.
    if (const Raw d = Field(m, "dynamic"); d.present()) {
      OSTREL_ASSIGN_OR_RETURN(dynamic, Read(*d.value));
    }
    return TypePtr(NewArray(std::move(items), std::move(dynamic)));
  }
  if (type == "object") {
    OSTREL_ASSIGN_OR_RETURN(const NativeList* stat, ListField(m, "static"));
    OSTREL_ASSIGN_OR_RETURN(std::vector<StaticProperty> props, ReadStaticProperties(*stat));
    OSTREL_ASSIGN_OR_RETURN(DynamicPropertyPtr dynamic, ReadDynamicProperty(Field(m, "dynamic").value));
    return TypePtr(NewObject(std::move(props), std::move(dynamic)));
  }
  if (type == "function") {
    OSTREL_ASSIGN_OR_RETURN(const NativeList* args_json, ListField(m, "args"));
    OSTREL_ASSIGN_OR_RETURN(std::vector<TypePtr> args, ReadList(*args_json));
    TypePtr result, variadic;
    const Raw r = Field(m, "result"), v = Field(m, "variadic");
    if (r.present()) {
      OSTREL_ASSIGN_OR_RETURN(result, Read(*r.value));
    }
    if (v.present()) {
      OSTREL_ASSIGN_OR_RETURN(variadic, Read(*v.value));
    }
    // Both parts are read before this test, so an error inside either one is reported first.
    // Refusing the pair here turns bad input into an error value; NewVariadicFunction panics when
    // it is given a result.
    if (r.present() && v.present()) {
      return Unexpected(ostrel::Error("illegal value: non-void variadic functions not supported"));
    }
    if (v.present()) return TypePtr(NewVariadicFunction(std::move(args), std::move(variadic), nullptr));
    // With neither "result" nor "variadic" the result stays null, giving a function without a
    // result.
    return TypePtr(NewFunction(std::move(args), std::move(result)));
  }
  return Unexpected(ostrel::Errorf("unsupported type '%s'", type));
}

}  // namespace

// Members picks the concrete form from the kind, so this one body serves every kind, and the
// overrides below just forward to it.
ostrel::Result<std::string> Type::MarshalJSON() const { return util::MarshalJSON(Native::Map(Members(*this))); }

ostrel::Result<std::string> Recursive::MarshalJSON() const { return Type::MarshalJSON(); }

ostrel::Result<std::string> NamedType::MarshalJSON() const { return Type::MarshalJSON(); }

ostrel::Result<std::string> StaticProperty::MarshalJSON() const {
  NativeMap m;
  m.Set("key", Key);
  m.Set("value", ToNative(Value));
  return util::MarshalJSON(Native::Map(std::move(m)));
}

ostrel::Result<std::string> DynamicProperty::MarshalJSON() const { return util::MarshalJSON(DynamicToNative(*this)); }

ostrel::Result<std::string> FuncArgs::MarshalJSON() const {
  NativeMap m;
  // Both members are optional, so no arguments and no variadic type give {}.
  if (!Args.empty()) m.Set("args", ListOf(Args));
  if (Variadic != nullptr) m.Set("variadic", ToNative(Variadic));
  return util::MarshalJSON(Native::Map(std::move(m)));
}

ostrel::Result<TypePtr> Unmarshal(std::string_view text) {
  Native json;
  // The complete text is parsed before any type is built, so a syntax error or trailing data is
  // reported ahead of a wrong type.
  OSTREL_RETURN_IF_ERROR(util::UnmarshalJSON(text, &json));
  return Read(json);
}

ostrel::Result<TypePtr> Unmarshal(const Native& json) { return Read(json); }

ostrel::Status Function::UnmarshalJSON(std::string_view text) {
  // The new function is read into a separate object, and the fields are assigned only after the
  // kind check. A failed call therefore leaves this function as it was.
  OSTREL_ASSIGN_OR_RETURN(TypePtr t, Unmarshal(text));
  // Read yields a non-null type whenever it succeeds, so the kind can be asked directly; it has to
  // be checked before the cast below.
  if (t->kind() != TypeKind::kFunction) return Unexpected(ostrel::Error("invalid type"));
  const auto* f = static_cast<const Function*>(t.get());
  args_ = f->args_;
  result_ = f->result_;
  variadic_ = f->variadic_;
  return ostrel::OkStatus();
}

}  // namespace pexo::types
