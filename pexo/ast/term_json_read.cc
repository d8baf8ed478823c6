// Reading the JSON form of terms, expressions, bodies, with modifiers, logical nodes and negated
// bodies back. The bytes are decoded by the engine's JSON reader (exact numbers); the records are then
// built from the decoded maps and lists. Inner failures of terms and bodies collapse into one message
// each ("ast: unable to unmarshal term", "ast: unable to unmarshal body"); the other messages name
// the member and the type that was found.
#include <charconv>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "pexo/ast/json_writer.h"
#include "pexo/ast/location/location.h"
#include "pexo/ast/term.h"
#include "pexo/util/json.h"

namespace pexo::ast {
namespace {

using ostrel::Error;
using ostrel::Result;
using ostrel::Status;
using ostrel::Unexpected;
using util::Native;
using util::NativeList;
using util::NativeMap;

Error TermError() { return Error("ast: unable to unmarshal term"); }
Error BodyError() { return Error("ast: unable to unmarshal body"); }

// The type name a message prints for a decoded member; absent members and JSON null print as nothing.
std::string_view TypeOf(const Native* x) {
  if (x == nullptr || x->is_null()) return "<nil>";
  return util::FormatTypeName(*x);
}

const NativeMap* AsMap(const Native* x) { return x == nullptr ? nullptr : x->map(); }
const NativeList* AsList(const Native* x) { return x == nullptr ? nullptr : x->list(); }
bool IsBool(const Native* x) { return x != nullptr && x->kind() == Native::Kind::kBool; }
bool IsString(const Native* x) { return x != nullptr && x->is_string(); }

// A base-10 signed 64-bit integer, as the whole text.
Result<int64_t> ParseInt64(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) return Unexpected(ostrel::Errorf("parsing %q: value out of range", s));
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) {
    return Unexpected(ostrel::Errorf("parsing %q: invalid syntax", s));
  }
  return v;
}

Result<TermPtr> unmarshalTerm(const NativeMap& obj);
Status unmarshalExpr(Expr& e, const NativeMap& obj);

Result<std::vector<TermPtr>> unmarshalTermSlice(const NativeList& arr) {
  std::vector<TermPtr> out;
  out.reserve(arr.size());
  for (const Native& x : arr) {
    const NativeMap* m = x.map();
    if (m == nullptr) return Unexpected(TermError());
    OSTREL_ASSIGN_OR_RETURN(TermPtr t, unmarshalTerm(*m));
    out.push_back(std::move(t));
  }
  return out;
}

// The terms of the object's "value" array.
Result<std::vector<TermPtr>> unmarshalTermSliceValue(const NativeMap& obj) {
  const NativeList* arr = AsList(obj.Find("value"));
  if (arr == nullptr) return Unexpected(TermError());
  return unmarshalTermSlice(*arr);
}

Result<Body> unmarshalBody(const NativeList& arr) {
  Body body;
  body.reserve(arr.size());
  for (const Native& x : arr) {
    const NativeMap* m = x.map();
    if (m == nullptr) return Unexpected(BodyError());
    auto e = std::make_shared<Expr>();
    if (!unmarshalExpr(*e, *m)) return Unexpected(BodyError());
    body.push_back(std::move(e));
  }
  return body;
}

// A comprehension head: a term object.
Result<TermPtr> HeadTerm(const NativeMap& value, std::string_view name) {
  const NativeMap* m = AsMap(value.Find(name));
  if (m == nullptr) return Unexpected(TermError());
  return unmarshalTerm(*m);
}

Result<Body> ComprehensionBody(const NativeMap& value) {
  const NativeList* arr = AsList(value.Find("body"));
  if (arr == nullptr) return Unexpected(TermError());
  return unmarshalBody(*arr);
}

// The value of a term object by its "type"; every failure is the one term error.
Result<ValuePtr> ReadValue(const NativeMap& obj) {
  const Native* type = obj.Find("type");
  if (!IsString(type)) return Unexpected(TermError());
  const std::string& t = type->text();
  const Native* value = obj.Find("value");
  if (t == "null") return ValuePtr(InternedNullValue());
  if (t == "boolean") {
    if (!IsBool(value)) return Unexpected(TermError());
    return ValuePtr(internedBooleanValue(value->bool_value()));
  }
  if (t == "number") {
    if (value == nullptr || !value->is_number() || !IsJSONNumber(value->text())) return Unexpected(TermError());
    // Numbers from the engine's reader are already within bounds; a text from elsewhere is checked.
    if (!ValidateNumber(value->text())) return Unexpected(TermError());
    return ValuePtr(Number::New(value->text()));
  }
  if (t == "string") {
    if (!IsString(value)) return Unexpected(TermError());
    return ValuePtr(StringValue::New(value->text()));
  }
  if (t == "var") {
    if (!IsString(value)) return Unexpected(TermError());
    return ValuePtr(InternedVarValue(value->text()));
  }
  if (t == "ref" || t == "array" || t == "set" || t == "call") {
    OSTREL_ASSIGN_OR_RETURN(std::vector<TermPtr> terms, unmarshalTermSliceValue(obj));
    if (t == "ref") return ValuePtr(Ref::New(TermList(std::move(terms))));
    if (t == "array") return ValuePtr(NewArray(std::move(terms)));
    if (t == "set") return ValuePtr(NewSet(TermSpan(terms)));
    return ValuePtr(Call::New(TermList(std::move(terms))));
  }
  if (t == "object") {
    const NativeList* entries = AsList(value);
    if (entries == nullptr) return Unexpected(TermError());
    auto o = NewObjectWithCapacity(entries->size());
    for (const Native& e : *entries) {
      const NativeList* pair = e.list();
      if (pair == nullptr || pair->size() != 2) return Unexpected(TermError());
      const NativeMap* k = (*pair)[0].map();
      const NativeMap* v = (*pair)[1].map();
      if (k == nullptr || v == nullptr) return Unexpected(TermError());
      OSTREL_ASSIGN_OR_RETURN(TermPtr kt, unmarshalTerm(*k));
      OSTREL_ASSIGN_OR_RETURN(TermPtr vt, unmarshalTerm(*v));
      o->Insert(std::move(kt), std::move(vt));
    }
    return ValuePtr(std::move(o));
  }
  if (t == "arraycomprehension" || t == "setcomprehension" || t == "objectcomprehension") {
    const NativeMap* c = AsMap(value);
    if (c == nullptr) return Unexpected(TermError());
    if (t == "objectcomprehension") {
      OSTREL_ASSIGN_OR_RETURN(TermPtr key, HeadTerm(*c, "key"));
      OSTREL_ASSIGN_OR_RETURN(TermPtr val, HeadTerm(*c, "value"));
      OSTREL_ASSIGN_OR_RETURN(Body body, ComprehensionBody(*c));
      return ValuePtr(ObjectComprehension::New(std::move(key), std::move(val), std::move(body)));
    }
    OSTREL_ASSIGN_OR_RETURN(TermPtr head, HeadTerm(*c, "term"));
    OSTREL_ASSIGN_OR_RETURN(Body body, ComprehensionBody(*c));
    if (t == "arraycomprehension") return ValuePtr(ArrayComprehension::New(std::move(head), std::move(body)));
    return ValuePtr(SetComprehension::New(std::move(head), std::move(body)));
  }
  return Unexpected(TermError());
}

Result<ValuePtr> unmarshalValue(const NativeMap& obj) {
  auto v = ReadValue(obj);
  if (!v) return Unexpected(TermError());
  return v;
}

Status unmarshalLocation(Location& loc, const NativeMap& obj) {
  if (const Native* f = obj.Find("file")) {
    if (!f->is_string()) {
      return Unexpected(ostrel::Errorf("ast: unable to unmarshal file field with type: %s (expected string)", TypeOf(f)));
    }
    loc.File = f->text();
  }
  struct Field {
    std::string_view name;
    int* dst;
  };
  for (const Field& fld : {Field{"row", &loc.Row}, Field{"col", &loc.Col}}) {
    const Native* x = obj.Find(fld.name);
    if (x == nullptr) continue;
    if (!x->is_number()) {
      return Unexpected(ostrel::Errorf("ast: unable to unmarshal %s field with type: %s (expected number)", fld.name,
                                       TypeOf(x)));
    }
    OSTREL_ASSIGN_OR_RETURN(int64_t n, ParseInt64(x->text()));
    if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) {
      return Unexpected(ostrel::Errorf("parsing %q: value out of range", x->text()));
    }
    *fld.dst = static_cast<int>(n);
  }
  return ostrel::OkStatus();
}

// A "location" member that is an object becomes a new location of `set`'s holder.
template <class Setter>
Status ReadLocation(const NativeMap& obj, Setter&& set) {
  const NativeMap* m = AsMap(obj.Find("location"));
  if (m == nullptr) return ostrel::OkStatus();
  auto loc = std::make_shared<Location>();
  set(loc);
  return unmarshalLocation(*loc, *m);
}

Result<TermPtr> unmarshalTerm(const NativeMap& obj) {
  OSTREL_ASSIGN_OR_RETURN(ValuePtr v, unmarshalValue(obj));
  TermPtr t = NewTerm(std::move(v));
  OSTREL_RETURN_IF_ERROR(ReadLocation(obj, [&](const LocationPtr& loc) { t->SetLoc(loc); }));
  return t;
}

Result<WithPtr> unmarshalWith(const Native& member) {
  const NativeMap* m = member.map();
  if (m == nullptr) {
    return Unexpected(Error(R"(ast: unable to unmarshal with modifier (expected {"target": {...}, "value": {...}}))"));
  }
  static const NativeMap* empty = new NativeMap();
  auto w = std::make_shared<With>();
  const NativeMap* target = AsMap(m->Find("target"));
  OSTREL_ASSIGN_OR_RETURN(w->Target, unmarshalTerm(target != nullptr ? *target : *empty));
  const NativeMap* value = AsMap(m->Find("value"));
  OSTREL_ASSIGN_OR_RETURN(w->Value, unmarshalTerm(value != nullptr ? *value : *empty));
  return w;
}

template <class Logical>
Status unmarshalLogical(std::string_view op, Logical& node, const NativeMap& obj) {
  struct Side {
    std::string_view name;
    Body* body;
  };
  for (const Side& s : {Side{"lhs", &node.Lhs}, Side{"rhs", &node.Rhs}}) {
    const Native* x = obj.Find(s.name);
    const NativeList* arr = AsList(x);
    if (arr == nullptr) {
      return Unexpected(ostrel::Errorf("ast: unable to unmarshal %s, invalid %s field type: %s (expected list)", op,
                                       s.name, TypeOf(x)));
    }
    auto body = unmarshalBody(*arr);
    if (!body) return Unexpected(ostrel::Errorf("ast: unable to unmarshal %s %s: %w", op, s.name, body.error()));
    *s.body = *std::move(body);
  }
  struct Flag {
    std::string_view name;
    bool* dst;
  };
  for (const Flag& f : {Flag{"explicit_lhs", &node.ExplicitLhs}, Flag{"explicit_rhs", &node.ExplicitRhs}}) {
    const Native* x = obj.Find(f.name);
    if (x == nullptr) continue;
    if (!IsBool(x)) {
      return Unexpected(ostrel::Errorf("ast: unable to unmarshal %s %s field with type: %s (expected true or false)", op,
                                       f.name, TypeOf(x)));
    }
    *f.dst = x->bool_value();
  }
  return ostrel::OkStatus();
}

Status unmarshalNot(Not& n, const NativeMap& obj) {
  bool explicit_body = false;
  if (const Native* x = obj.Find("explicit_body")) {
    if (!IsBool(x)) {
      return Unexpected(
          ostrel::Errorf("ast: unable to unmarshal explicit_body field with type: %s (expected true or false)", TypeOf(x)));
    }
    explicit_body = x->bool_value();
  }
  const Native* b = obj.Find("body");
  const NativeList* arr = AsList(b);
  if (arr == nullptr) {
    return Unexpected(
        ostrel::Errorf("ast: unable to unmarshal not, invalid body field type: %s (expected list)", TypeOf(b)));
  }
  auto body = unmarshalBody(*arr);
  if (!body) return Unexpected(ostrel::Errorf("ast: unable to unmarshal not body: %w", body.error()));
  n.ExplicitBody = explicit_body;
  n.Body = *std::move(body);
  return ostrel::OkStatus();
}

Status unmarshalExprIndex(Expr& e, const NativeMap& obj) {
  const Native* x = obj.Find("index");
  if (x != nullptr && x->is_number()) {
    if (auto i = ParseInt64(x->text())) {
      e.Index = *i;
      return ostrel::OkStatus();
    }
  }
  return Unexpected(ostrel::Errorf("ast: unable to unmarshal index field with type: %s (expected integer)", TypeOf(x)));
}

Result<ExprTerms> ReadTerms(const NativeMap& obj) {
  const Native* x = obj.Find("terms");
  if (const NativeMap* m = AsMap(x)) {
    const Native* type = m->Find("type");
    const std::string_view t = IsString(type) ? std::string_view(type->text()) : std::string_view();
    if (t == "or") {
      auto node = std::make_shared<LogicalOr>();
      OSTREL_RETURN_IF_ERROR(unmarshalLogical("or", *node, *m));
      return ExprTerms(std::move(node));
    }
    if (t == "and") {
      auto node = std::make_shared<LogicalAnd>();
      OSTREL_RETURN_IF_ERROR(unmarshalLogical("and", *node, *m));
      return ExprTerms(std::move(node));
    }
    if (t == "not") {
      Rc<Not> node = Not::New(Body());
      OSTREL_RETURN_IF_ERROR(unmarshalNot(*node, *m));
      return ExprTerms(std::move(node));
    }
    OSTREL_ASSIGN_OR_RETURN(TermPtr term, unmarshalTerm(*m));
    return ExprTerms(std::move(term));
  }
  if (const NativeList* arr = AsList(x)) {
    OSTREL_ASSIGN_OR_RETURN(std::vector<TermPtr> terms, unmarshalTermSlice(*arr));
    return ExprTerms(std::move(terms));
  }
  return Unexpected(ostrel::Errorf(
      R"(ast: unable to unmarshal terms field with type: %s (expected {"value": ..., "type": ...} or [{"value": ..., "type": ...}, ...]))",
      TypeOf(x)));
}

Status unmarshalExpr(Expr& e, const NativeMap& obj) {
  struct Flag {
    std::string_view name;
    bool* dst;
  };
  for (const Flag& f : {Flag{"negated", &e.Negated}, Flag{"generated", &e.Generated}}) {
    const Native* x = obj.Find(f.name);
    if (x == nullptr) continue;
    if (!IsBool(x)) {
      return Unexpected(ostrel::Errorf("ast: unable to unmarshal %s field with type: %s (expected true or false)", f.name,
                                       TypeOf(x)));
    }
    *f.dst = x->bool_value();
  }
  OSTREL_RETURN_IF_ERROR(unmarshalExprIndex(e, obj));
  OSTREL_ASSIGN_OR_RETURN(e.Terms, ReadTerms(obj));
  if (const NativeList* with = AsList(obj.Find("with"))) {
    std::vector<WithPtr> mods;
    mods.reserve(with->size());
    for (const Native& w : *with) {
      OSTREL_ASSIGN_OR_RETURN(WithPtr m, unmarshalWith(w));
      mods.push_back(std::move(m));
    }
    e.With = std::move(mods);
  }
  return ReadLocation(obj, [&](const LocationPtr& loc) { e.Location = loc; });
}

// Decodes bytes into the object the readers start from.
Result<Native> DecodeObject(std::string_view bytes) {
  Native doc;
  OSTREL_RETURN_IF_ERROR(util::UnmarshalJSON(bytes, &doc));
  if (doc.map() == nullptr) {
    return Unexpected(ostrel::Errorf("json: cannot unmarshal %s into an object", util::FormatTypeName(doc)));
  }
  return doc;
}

}  // namespace

Status Term::UnmarshalJSON(std::string_view bytes) {
  OSTREL_ASSIGN_OR_RETURN(Native doc, DecodeObject(bytes));
  OSTREL_ASSIGN_OR_RETURN(ValuePtr v, unmarshalValue(*doc.map()));
  value_ = std::move(v);
  return ReadLocation(*doc.map(), [&](const LocationPtr& loc) { location_ = loc; });
}

Status Not::UnmarshalJSON(std::string_view bytes) {
  OSTREL_ASSIGN_OR_RETURN(Native doc, DecodeObject(bytes));
  return unmarshalNot(*this, *doc.map());
}

Status Expr::UnmarshalJSON(std::string_view bytes) {
  OSTREL_ASSIGN_OR_RETURN(Native doc, DecodeObject(bytes));
  return unmarshalExpr(*this, *doc.map());
}

Status LogicalAnd::UnmarshalJSON(std::string_view bytes) {
  OSTREL_ASSIGN_OR_RETURN(Native doc, DecodeObject(bytes));
  return unmarshalLogical("and", *this, *doc.map());
}

Status LogicalOr::UnmarshalJSON(std::string_view bytes) {
  OSTREL_ASSIGN_OR_RETURN(Native doc, DecodeObject(bytes));
  return unmarshalLogical("or", *this, *doc.map());
}

}  // namespace pexo::ast
