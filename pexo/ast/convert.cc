// Native data to policy values and back.
#include "pexo/ast/convert.h"

#include <istream>
#include <string>
#include <vector>

#include "pexo/ast/json_writer.h"
#include "pexo/ast/lazy_object.h"
#include "pexo/ast/term.h"
#include "pexo/ast/text.h"
#include "pexo/util/json.h"
#include "pexo/util/panic.h"
#include "pexo/util/roundtrip.h"

namespace pexo::ast {
namespace {

using ostrel::Error;
using ostrel::Result;
using ostrel::Unexpected;
using util::Native;

Error TooDeep() {
  return ostrel::Errorf("ast: interface conversion: value nested deeper than %d levels", kMaxConversionDepth);
}

Result<ValuePtr> ToValue(const Native& x, int depth);

Result<ValuePtr> NumberToValue(std::string_view t) {
  if (TermPtr shared = InternedIntNumberTermFromString(t)) return shared->value();
  // Texts built by code (not by the JSON reader) may be anything: only JSON numbers are numbers.
  if (!IsJSONNumber(t)) return Unexpected(ostrel::Errorf("invalid number: %w", Error("invalid float")));
  if (const size_t e = t.find_first_of("eE"); e != std::string_view::npos) {
    OSTREL_RETURN_IF_ERROR(CheckExponent(t, e));
  }
  return ValuePtr(Number::New(t));
}

Result<ValuePtr> ListToValue(const util::NativeList* list, int depth) {
  if (list == nullptr || list->empty()) return ValuePtr(NewArray(TermList(std::vector<TermPtr>(), true)));
  std::vector<TermPtr> elems;
  elems.reserve(list->size());
  for (const Native& e : *list) {
    OSTREL_ASSIGN_OR_RETURN(ValuePtr v, ToValue(e, depth + 1));
    elems.push_back(NewTerm(std::move(v)));
  }
  return ValuePtr(NewArray(std::move(elems)));
}

Result<ValuePtr> MapToValue(const util::NativeMap* map, int depth) {
  if (map == nullptr) return ValuePtr(NewObjectWithCapacity(0));
  auto obj = NewObjectWithCapacity(map->size());
  for (const auto& e : *map) {
    OSTREL_ASSIGN_OR_RETURN(ValuePtr v, ToValue(e.value, depth + 1));
    obj->Insert(InternedTerm(std::string_view(e.key)), NewTerm(std::move(v)));
  }
  return ValuePtr(std::move(obj));
}

Result<ValuePtr> ToValue(const Native& x, int depth) {
  if (depth > kMaxConversionDepth) return Unexpected(TooDeep());
  switch (x.kind()) {
    case Native::Kind::kNull:
      return ValuePtr(InternedNullValue());
    case Native::Kind::kBool:
      return ValuePtr(internedBooleanValue(x.bool_value()));
    case Native::Kind::kNumber:
      return NumberToValue(x.text());
    case Native::Kind::kString:
      return ValuePtr(internedStringValue(x.text()));
    case Native::Kind::kList:
      return ListToValue(x.list(), depth);
    case Native::Kind::kMap:
      return MapToValue(x.map(), depth);
    case Native::Kind::kInt:
      return InternedValueOr(x.int_value());
    case Native::Kind::kUint:
      return InternedValueOr(x.uint_value());
    case Native::Kind::kFloat64: {
      OSTREL_ASSIGN_OR_RETURN(Rc<Number> n, NewFloat64NumberValue(x.float64_value()));
      return ValuePtr(std::move(n));
    }
    case Native::Kind::kFloat32:
    case Native::Kind::kRecord: {
      // Other number widths and records: through their JSON form.
      Native copy = x;
      if (auto st = util::RoundTrip(&copy); !st) {
        return Unexpected(ostrel::Errorf("ast: interface conversion: %w", st.error()));
      }
      return ToValue(copy, depth + 1);
    }
  }
  return Unexpected(Error("unreachable"));
}

// The conversion to native data.
class ToNative {
 public:
  ToNative(Resolver& resolver, JSONOpt opts) : resolver_(resolver), opts_(opts) {}

  Result<Native> Convert(const Value& v, int depth) {
    if (depth > kMaxConversionDepth) {
      return Unexpected(ostrel::Errorf("ast: value nested deeper than %d levels", kMaxConversionDepth));
    }
    switch (v.kind()) {
      case ValueKind::kNull:
        return Native();
      case ValueKind::kBoolean:
        return Native::Bool(static_cast<const Boolean&>(v).value());
      case ValueKind::kNumber:
        return Native::Number(std::string(static_cast<const Number&>(v).text()));
      case ValueKind::kString:
        return Native::String(std::string(static_cast<const StringValue&>(v).text()));
      case ValueKind::kArray: {
        const auto& a = static_cast<const Array&>(v);
        util::NativeList out;
        out.reserve(a.Len());
        for (const TermPtr& t : a.Elems()) {
          OSTREL_ASSIGN_OR_RETURN(Native e, Convert(*t->get(), depth + 1));
          out.push_back(std::move(e));
        }
        return Native::List(std::move(out));
      }
      case ValueKind::kRef:
        return resolver_.Resolve(static_cast<const Ref&>(v));
      case ValueKind::kLazyObject: {
        const auto& l = static_cast<const LazyObj&>(v);
        if (!opts_.CopyMaps && !l.converted()) {
          return l.native() ? Native::MapOf(l.native()) : Native::EmptyMap();
        }
        return ConvertObject(l.Strict(), depth);
      }
      case ValueKind::kObject:
        return ConvertObject(static_cast<const StrictObject&>(v), depth);
      case ValueKind::kSet: {
        const auto& s = static_cast<const Set&>(v);
        util::NativeList out;
        out.reserve(s.Len());
        for (const SetMember& m : s.sortedKeys()) {
          OSTREL_ASSIGN_OR_RETURN(Native e, Convert(*m.term->get(), depth + 1));
          out.push_back(std::move(e));
        }
        return Native::List(std::move(out));
      }
      default:
        return Unexpected(ostrel::Errorf("%s requires evaluation", TypeName(v)));
    }
  }

 private:
  Result<Native> ConvertObject(const StrictObject& o, int depth) {
    util::NativeMap out;
    out.Reserve(o.Len());
    for (const ObjectEntry& e : o.sortedKeys()) {
      OSTREL_ASSIGN_OR_RETURN(Native k, Convert(*e.key->get(), depth + 1));
      std::string key;
      if (k.is_string()) {
        key = k.text();
      } else {
        OSTREL_ASSIGN_OR_RETURN(key, util::MarshalJSON(k));
        TrimSpace(key);
      }
      OSTREL_ASSIGN_OR_RETURN(Native val, Convert(*e.value->get(), depth + 1));
      out.Set(std::move(key), std::move(val));
    }
    return Native::Map(std::move(out));
  }

  static void TrimSpace(std::string& s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    size_t b = 0;
    while (b < s.size() && space(s[b])) ++b;
    size_t e = s.size();
    while (e > b && space(s[e - 1])) --e;
    s = s.substr(b, e - b);
  }

  Resolver& resolver_;
  const JSONOpt opts_;
};

class IllegalRefResolver final : public Resolver {
 public:
  Result<Native> Resolve(const Ref& ref) override {
    return Unexpected(ostrel::Errorf("illegal value: %s", ref.String()));
  }
};

}  // namespace

Result<ValuePtr> InterfaceToValue(const Native& x) { return ToValue(x, 0); }

ValuePtr MustInterfaceToValue(const Native& x) {
  auto v = InterfaceToValue(x);
  if (!v) util::Panic(v.error().message());
  return *std::move(v);
}

Result<ValuePtr> ValueFromReader(std::istream& in) {
  util::JSONDecoder dec(in);
  Native x;
  OSTREL_RETURN_IF_ERROR(dec.Decode(&x));
  return InterfaceToValue(x);
}

Resolver& IllegalResolver() {
  static IllegalRefResolver* r = new IllegalRefResolver();
  return *r;
}

Result<Native> ValueToInterface(const Value& v, Resolver& resolver) { return ToNative(resolver, JSONOpt{}).Convert(v, 0); }

Result<Native> JSON(const Value& v) { return ToNative(IllegalResolver(), JSONOpt{}).Convert(v, 0); }

Result<Native> JSONWithOpt(const Value& v, const JSONOpt& opts) { return ToNative(IllegalResolver(), opts).Convert(v, 0); }

ostrel::Status As(const Value& v, Native* out) {
  OSTREL_ASSIGN_OR_RETURN(*out, JSONWithOpt(v, JSONOpt{.SortSets = true, .CopyMaps = true}));
  return ostrel::OkStatus();
}

Error NewUnknownValueErr() { return Error(std::make_shared<UnknownValueErr>()); }

bool IsUnknownValueErr(const Error& err) { return ostrel::As<UnknownValueErr>(err) != nullptr; }

}  // namespace pexo::ast
