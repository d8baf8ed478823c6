// JSON text to values, on the on-demand reader of simdjson (its raw number tokens keep the text).
#include "pexo/ast/value_json.h"

#include <simdjson.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "pexo/ast/json_writer.h"
#include "pexo/ast/term.h"

namespace pexo::ast {
namespace {

using ostrel::Error;
using ostrel::Result;
using ostrel::Unexpected;
namespace od = simdjson::ondemand;

Error SimdError(simdjson::error_code e) { return ostrel::Errorf("json: %s", simdjson::error_message(e)); }

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

class Builder {
 public:
  Result<ValuePtr> Value(od::value v, int depth) {
    od::json_type type;
    if (auto e = v.type().get(type)) return Unexpected(SimdError(e));
    switch (type) {
      case od::json_type::object: {
        od::object obj;
        if (auto e = v.get_object().get(obj)) return Unexpected(SimdError(e));
        return Object(obj, depth);
      }
      case od::json_type::array: {
        od::array arr;
        if (auto e = v.get_array().get(arr)) return Unexpected(SimdError(e));
        return Array(arr, depth);
      }
      case od::json_type::string: {
        std::string_view s;
        if (auto e = v.get_string().get(s)) return Unexpected(SimdError(e));
        return ValuePtr(internedStringValue(s));
      }
      case od::json_type::number:
        return Number(v.raw_json_token());
      case od::json_type::boolean: {
        bool b = false;
        if (auto e = v.get_bool().get(b)) return Unexpected(SimdError(e));
        return ValuePtr(internedBooleanValue(b));
      }
      case od::json_type::null:
        if (!v.is_null()) return Unexpected(SimdError(simdjson::N_ATOM_ERROR));
        return ValuePtr(InternedNullValue());
    }
    return Unexpected(SimdError(simdjson::TAPE_ERROR));
  }

  Result<ValuePtr> Object(od::object obj, int depth) {
    if (depth >= kMaxJSONDepth) return Unexpected(ostrel::Errorf("json: exceeded max depth of %d", kMaxJSONDepth));
    auto o = NewObjectWithCapacity(0);
    for (auto field : obj) {
      std::string_view key;
      if (auto e = field.unescaped_key().get(key)) return Unexpected(SimdError(e));
      TermPtr kt = Key(key);
      OSTREL_ASSIGN_OR_RETURN(ValuePtr v, Value(field.value(), depth + 1));
      const size_t before = o->Len();
      o->Insert(std::move(kt), NewTerm(std::move(v)));
      if (o->Len() == before) return Unexpected(ostrel::Errorf("json: duplicate key %q in object", key));
    }
    return ValuePtr(std::move(o));
  }

  Result<ValuePtr> Array(od::array arr, int depth) {
    if (depth >= kMaxJSONDepth) return Unexpected(ostrel::Errorf("json: exceeded max depth of %d", kMaxJSONDepth));
    if (scratch_.size() <= static_cast<size_t>(depth)) scratch_.resize(static_cast<size_t>(depth) + 1);
    std::vector<TermPtr>& elems = scratch_[static_cast<size_t>(depth)];
    elems.clear();
    for (auto elem : arr) {
      od::value v;
      if (auto e = elem.get(v)) return Unexpected(SimdError(e));
      OSTREL_ASSIGN_OR_RETURN(ValuePtr x, Value(v, depth + 1));
      scratch_[static_cast<size_t>(depth)].push_back(NewTerm(std::move(x)));
    }
    std::vector<TermPtr>& done = scratch_[static_cast<size_t>(depth)];
    TermList list = TermList::WithCapacity(done.size(), true);
    for (TermPtr& t : done) list.push_back(std::move(t));
    done.clear();
    return ValuePtr(Array::New(std::move(list)));
  }

  static Result<ValuePtr> Number(std::string_view raw) {
    while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\n' || raw.back() == '\t' || raw.back() == '\r')) {
      raw.remove_suffix(1);
    }
    if (!IsJSONNumber(raw)) return Unexpected(ostrel::Errorf("json: invalid number literal %q", raw.substr(0, 64)));
    if (raw.size() <= 3) {
      if (TermPtr t = InternedIntNumberTermFromString(raw)) return t->value();
    }
    const size_t e = raw.find_first_of("eE");
    if (e != std::string_view::npos) OSTREL_RETURN_IF_ERROR(CheckExponent(raw, e));
    return ValuePtr(Number::New(raw));
  }

  // Object keys repeat across the objects of one document: each distinct short key is made once.
  TermPtr Key(std::string_view key) {
    if (HasInternedValue(key)) return InternedTerm(key);
    if (key.size() > 64) return StringTerm(key);
    auto it = keys_.find(key);
    if (it != keys_.end()) return it->second;
    TermPtr t = StringTerm(key);
    if (keys_.size() < 4096) keys_.emplace(std::string(key), t);
    return t;
  }

 private:
  std::vector<std::vector<TermPtr>> scratch_;
  std::unordered_map<std::string, TermPtr, StringHash, std::equal_to<>> keys_;
};

}  // namespace

Result<ValuePtr> ValueFromJSON(std::string_view text) {
  thread_local od::parser parser;
  simdjson::padded_string padded(text);
  od::document doc;
  if (auto e = parser.iterate(padded).get(doc)) return Unexpected(SimdError(e));
  Builder b;
  od::json_type type;
  if (auto e = doc.type().get(type)) return Unexpected(SimdError(e));
  Result<ValuePtr> out = Unexpected(Error("json: unexpected"));
  switch (type) {
    case od::json_type::object: {
      od::object obj;
      if (auto e = doc.get_object().get(obj)) return Unexpected(SimdError(e));
      out = b.Object(obj, 0);
      break;
    }
    case od::json_type::array: {
      od::array arr;
      if (auto e = doc.get_array().get(arr)) return Unexpected(SimdError(e));
      out = b.Array(arr, 0);
      break;
    }
    case od::json_type::string: {
      std::string_view s;
      if (auto e = doc.get_string().get(s)) return Unexpected(SimdError(e));
      out = ValuePtr(internedStringValue(s));
      break;
    }
    case od::json_type::number: {
      std::string_view raw;
      if (auto e = doc.raw_json_token().get(raw)) return Unexpected(SimdError(e));
      out = Builder::Number(raw);
      break;
    }
    case od::json_type::boolean: {
      bool v = false;
      if (auto e = doc.get_bool().get(v)) return Unexpected(SimdError(e));
      out = ValuePtr(internedBooleanValue(v));
      break;
    }
    case od::json_type::null: {
      bool is_null = false;
      if (auto e = doc.is_null().get(is_null)) return Unexpected(SimdError(e));
      if (!is_null) return Unexpected(SimdError(simdjson::N_ATOM_ERROR));
      out = ValuePtr(InternedNullValue());
      break;
    }
  }
  if (!out) return out;
  // Nothing but white space may follow the value.
  bool trailing = false;
  if (type == od::json_type::object || type == od::json_type::array) {
    trailing = doc.current_location().error() != simdjson::OUT_OF_BOUNDS;
  } else {
    std::string_view raw;
    if (auto e = doc.raw_json_token().get(raw)) return Unexpected(SimdError(e));
    trailing = static_cast<size_t>(raw.data() + raw.size() - padded.data()) != text.size();
  }
  if (trailing) return Unexpected(Error("json: invalid character after top-level value"));
  return out;
}

}  // namespace pexo::ast
