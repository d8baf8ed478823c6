// Reading the JSON form of terms, expressions, bodies, with modifiers, logical nodes, negated bodies
// and locations back, for the term readers here and for the module reader. The bytes are decoded by
// the engine's JSON reader (exact numbers); the records are then built from the decoded maps and
// lists. Inner failures of terms and bodies collapse into one message each ("ast: unable to unmarshal
// term", "ast: unable to unmarshal body"); the other messages name the member and the type that was
// found. Nesting is bounded: the decoder refuses documents nested deeper than its limit.
#include <charconv>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "pexo/ast/json_read_internal.h"
#include "pexo/ast/json_writer.h"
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

// Builds terms, expressions and logical nodes from JSON text. Each UnmarshalJSON method decodes
// the bytes with DecodeObject and gives the top map to a JsonTermReader, whose methods call each
// other down the tree: a term reads its value, a value its terms or its body, a body its
// expressions, and an expression terms again. The reader's dialect decides what is accepted;
// kModule also takes template strings and the nodes with "symbols" or "domain". Many fields are
// stored as soon as they are read, so a failed read can leave the target record partly filled.
Error TermError() { return Error("ast: unable to unmarshal term"); }

// These helpers accept null, so the result of Find can be passed in directly. A missing member and
// one of the wrong type both come out as null.
const NativeMap* AsMap(const Native* x) { return x == nullptr ? nullptr : x->map(); }
const NativeList* AsList(const Native* x) { return x == nullptr ? nullptr : x->list(); }
bool IsString(const Native* x) { return x != nullptr && x->is_string(); }

// A base-10 signed 64-bit integer, as the whole text.
Result<int64_t> ParseInt64(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) return Unexpected(ostrel::Errorf("parsing %q: value out of range", s));
  // The parse has to reach the end of the text. "1.5" stops at the point and "1e3" at the "e", so
  // both are invalid syntax although they are proper JSON numbers.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) {
    return Unexpected(ostrel::Errorf("parsing %q: invalid syntax", s));
  }
  return v;
}

// Fills `loc` from a location object: "file", "row" and "col", each optional; nothing else is read.
Status unmarshalLocation(Location& loc, const NativeMap& obj) {
  if (const Native* f = obj.Find("file")) {
    if (!f->is_string()) {
      return Unexpected(
          ostrel::Errorf("ast: unable to unmarshal file field with type: %s (expected string)", detail::TypeOf(f)));
    }
    loc.SetFile(f->text());
  }
  // Pairs a member name with the place its number goes, so that row and column share one set of
  // checks.
  struct Field {
    std::string_view name;
    int* dst;
  };
  // A missing member keeps the old number, but an explicit null is an error. The row is stored
  // before the column is checked, so a bad column leaves the new row in place.
  for (const Field& fld : {Field{"row", &loc.Row}, Field{"col", &loc.Col}}) {
    const Native* x = obj.Find(fld.name);
    if (x == nullptr) continue;
    if (!x->is_number()) {
      return Unexpected(ostrel::Errorf("ast: unable to unmarshal %s field with type: %s (expected number)", fld.name,
                                       detail::TypeOf(x)));
    }
    OSTREL_ASSIGN_OR_RETURN(int64_t n, ParseInt64(x->text()));
    // ParseInt64 accepts the 64-bit range, and the cast below would change a number that does not
    // fit. Where int has 32 bits, 3000000000 parses but is refused here.
    if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) {
      return Unexpected(ostrel::Errorf("parsing %q: value out of range", x->text()));
    }
    *fld.dst = static_cast<int>(n);
  }
  return ostrel::OkStatus();
}

// The term readers' location: the member replaces `dst` with a new record before filling it, so a read
// that fails part way leaves that record; without the member `dst` stays as it was.
Status FillLocation(LocationPtr& dst, const Native* member) {
  // A member that is not an object counts as missing and is no error.
  const NativeMap* m = AsMap(member);
  if (m == nullptr) return ostrel::OkStatus();
  // Copied terms can share one location record, so a new record is made instead of changing the
  // one that other nodes may hold.
  dst = NewLocation();
  return unmarshalLocation(*dst, *m);
}

}  // namespace

namespace detail {

Error BodyError() { return Error("ast: unable to unmarshal body"); }

std::string_view TypeOf(const Native* x) {
  // In messages a missing member and a null one look the same.
  if (x == nullptr || x->is_null()) return "<nil>";
  return util::FormatTypeName(*x);
}

bool IsBool(const Native* x) { return x != nullptr && x->kind() == Native::Kind::kBool; }
bool Absent(const Native* x) { return x == nullptr || x->is_null(); }

// Gives an empty pointer, not an error, when there is no location object. On a bad field the
// caller gets just the error, never a half-filled record as with FillLocation.
Result<LocationPtr> LocationAt(const Native* x) {
  const NativeMap* m = AsMap(x);
  if (m == nullptr) return LocationPtr();
  auto loc = NewLocation();
  OSTREL_RETURN_IF_ERROR(unmarshalLocation(*loc, *m));
  return loc;
}

// Callers follow doc.map() without a test and rely on the check here. The maps and lists used
// further down belong to the returned document, so it must be kept until reading is done.
Result<Native> DecodeObject(std::string_view bytes) {
  Native doc;
  OSTREL_RETURN_IF_ERROR(util::UnmarshalJSON(bytes, &doc));
  if (doc.map() == nullptr) {
    return Unexpected(ostrel::Errorf("json: cannot unmarshal %s into an object", util::FormatTypeName(doc)));
  }
  return doc;
}

// The two dialects look the member up in different ways, so reader methods ask here instead of
// calling Find themselves.
const Native* JsonTermReader::LocationMember(const NativeMap& obj) const {
  return dialect_ == Dialect::kModule ? obj.FindField("location") : obj.Find("location");
}

// A location with a bad field fails the whole term, even when its value was read. Without a
// location member the term is left with none.
Result<TermPtr> JsonTermReader::unmarshalTerm(const NativeMap& obj) {
  OSTREL_ASSIGN_OR_RETURN(ValuePtr v, unmarshalValue(obj));
  TermPtr t = NewTerm(std::move(v));
  OSTREL_ASSIGN_OR_RETURN(LocationPtr loc, LocationAt(LocationMember(obj)));
  if (loc) t->SetLoc(std::move(loc));
  return t;
}

// Missing, null and non-object members all fail. A caller with an optional term has to test for
// absence first, as ReadEvery does for its key.
Result<TermPtr> JsonTermReader::TermAt(const Native* x) {
  const NativeMap* m = AsMap(x);
  if (m == nullptr) return Unexpected(TermError());
  return unmarshalTerm(*m);
}

// Stops at the first element that fails and returns no partial list. An empty array gives an empty
// list.
Result<std::vector<TermPtr>> JsonTermReader::unmarshalTermSlice(const NativeList& arr) {
  std::vector<TermPtr> out;
  out.reserve(arr.size());
  for (const Native& x : arr) {
    OSTREL_ASSIGN_OR_RETURN(TermPtr t, TermAt(&x));
    out.push_back(std::move(t));
  }
  return out;
}

// The terms of the object's "value" array.
Result<std::vector<TermPtr>> JsonTermReader::unmarshalTermSliceValue(const NativeMap& obj) {
  const NativeList* arr = AsList(obj.Find("value"));
  if (arr == nullptr) return Unexpected(TermError());
  return unmarshalTermSlice(*arr);
}

// Each expression takes its index from its own JSON, not from its position in the list. An empty
// list gives an empty body.
Result<Body> JsonTermReader::unmarshalBody(const NativeList& arr) {
  Body body;
  body.reserve(arr.size());
  for (const Native& x : arr) {
    const NativeMap* m = x.map();
    if (m == nullptr) return Unexpected(BodyError());
    auto e = std::make_shared<Expr>();
    // The message of the failed expression is dropped here, so a caller cannot see which member
    // was wrong.
    if (!unmarshalExpr(*e, *m)) return Unexpected(BodyError());
    body.push_back(std::move(e));
  }
  return body;
}

// The place where value errors collapse: a bad "row" in a nested term is reported with the
// location's message up to here and as the plain term error from here on.
Result<ValuePtr> JsonTermReader::unmarshalValue(const NativeMap& obj) {
  auto v = ReadValue(obj);
  if (!v) return Unexpected(TermError());
  return v;
}

// The "type" text selects the branch, and each branch checks the shape of "value" for itself,
// since `value` may still be null at this point.
Result<ValuePtr> JsonTermReader::ReadValue(const NativeMap& obj) {
  const Native* type = obj.Find("type");
  if (!IsString(type)) return Unexpected(TermError());
  const std::string& t = type->text();
  const Native* value = obj.Find("value");
  // "value" is not looked at; the writer puts an empty object there.
  if (t == "null") return ValuePtr(InternedNullValue());
  if (t == "boolean") {
    if (!IsBool(value)) return Unexpected(TermError());
    return ValuePtr(internedBooleanValue(value->bool_value()));
  }
  if (t == "number") {
    // The node must be a number, and its text must also have JSON number syntax before its size is
    // checked.
    if (value == nullptr || !value->is_number() || !IsJSONNumber(value->text())) return Unexpected(TermError());
    // Numbers from the engine's reader are already within bounds; a text from elsewhere is checked.
    if (!ValidateNumber(value->text())) return Unexpected(TermError());
    // The value is built from the text, so the digits reach it as they were written.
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
  // These four kinds share one shape, a list of terms. Each branch returns, so the vector is moved
  // from at most once; the set is built from a view of it instead.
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
      // Each entry must be a list of exactly two terms, key then value, which is the pair form
      // marshalValueTo writes.
      const NativeList* pair = e.list();
      if (pair == nullptr || pair->size() != 2) return Unexpected(TermError());
      OSTREL_ASSIGN_OR_RETURN(TermPtr k, TermAt(&(*pair)[0]));
      OSTREL_ASSIGN_OR_RETURN(TermPtr v, TermAt(&(*pair)[1]));
      o->Insert(std::move(k), std::move(v));
    }
    return ValuePtr(std::move(o));
  }
  // The body must be a list, and this is checked before any part is read. An object comprehension
  // has "key" and "value" where the other two have a single "term".
  if (t == "arraycomprehension" || t == "setcomprehension" || t == "objectcomprehension") {
    const NativeMap* c = AsMap(value);
    if (c == nullptr) return Unexpected(TermError());
    const NativeList* body_arr = AsList(c->Find("body"));
    if (body_arr == nullptr) return Unexpected(TermError());
    if (t == "objectcomprehension") {
      OSTREL_ASSIGN_OR_RETURN(TermPtr key, TermAt(c->Find("key")));
      OSTREL_ASSIGN_OR_RETURN(TermPtr val, TermAt(c->Find("value")));
      OSTREL_ASSIGN_OR_RETURN(Body body, unmarshalBody(*body_arr));
      return ValuePtr(ObjectComprehension::New(std::move(key), std::move(val), std::move(body)));
    }
    OSTREL_ASSIGN_OR_RETURN(TermPtr head, TermAt(c->Find("term")));
    OSTREL_ASSIGN_OR_RETURN(Body body, unmarshalBody(*body_arr));
    if (t == "arraycomprehension") return ValuePtr(ArrayComprehension::New(std::move(head), std::move(body)));
    return ValuePtr(SetComprehension::New(std::move(head), std::move(body)));
  }
  // In the other dialect this type ends as an unknown one. So does "not" in either dialect:
  // ReadExprTerms handles it before a term is read, and as the value of a term it is refused.
  if (t == "templatestring" && dialect_ == Dialect::kModule) return ReadTemplateString(value);
  return Unexpected(TermError());
}

// {"parts": [...], "multi_line": bool}; parts are terms ({"type", "value"}) or expressions ({"index",
// "terms"}).
Result<ValuePtr> JsonTermReader::ReadTemplateString(const Native* value) {
  const NativeMap* v = AsMap(value);
  if (v == nullptr) return Unexpected(TermError());
  const NativeList* parts = AsList(v->Find("parts"));
  if (parts == nullptr) return Unexpected(TermError());
  std::vector<TemplatePart> out;
  out.reserve(parts->size());
  for (const Native& part : *parts) {
    const NativeMap* pm = part.map();
    if (pm == nullptr) return Unexpected(TermError());
    // The presence of "type" decides: terms have that member, expressions as written by
    // Expr::MarshalJSONTo do not.
    if (pm->Find("type") != nullptr) {
      OSTREL_ASSIGN_OR_RETURN(TermPtr pt, unmarshalTerm(*pm));
      out.emplace_back(std::move(pt));
    } else {
      auto e = std::make_shared<Expr>();
      if (!unmarshalExpr(*e, *pm)) return Unexpected(TermError());
      out.emplace_back(std::move(e));
    }
  }
  const Native* multi = v->Find("multi_line");
  // A missing "multi_line" means false, but null or any other non-boolean is refused.
  if (multi != nullptr && !IsBool(multi)) return Unexpected(TermError());
  return ValuePtr(TemplateString::New(std::move(out), multi != nullptr && multi->bool_value()));
}

// Both "target" and "value" are required. A modifier that is not an object gets its own message,
// while a bad target or value gives the term error.
Result<WithPtr> JsonTermReader::unmarshalWith(const Native& member) {
  const NativeMap* m = member.map();
  if (m == nullptr) {
    return Unexpected(Error(R"(ast: unable to unmarshal with modifier (expected {"target": {...}, "value": {...}}))"));
  }
  auto w = std::make_shared<With>();
  OSTREL_ASSIGN_OR_RETURN(w->Target, TermAt(m->Find("target")));
  OSTREL_ASSIGN_OR_RETURN(w->Value, TermAt(m->Find("value")));
  return w;
}

// A template because the two node types have the same member names. Both sides are required and
// the flags are optional. `op` just names the node in messages; the object's "type" is not
// compared with it.
template <class Logical>
Status JsonTermReader::LogicalInto(std::string_view op, Logical& node, const NativeMap& obj) {
  struct Side {
    std::string_view name;
    Body* body;
  };
  // The left side is stored before the right one is read, so a bad "rhs" leaves the node with its
  // new Lhs.
  for (const Side& s : {Side{"lhs", &node.Lhs}, Side{"rhs", &node.Rhs}}) {
    const Native* x = obj.Find(s.name);
    const NativeList* arr = AsList(x);
    if (arr == nullptr) {
      return Unexpected(ostrel::Errorf("ast: unable to unmarshal %s, invalid %s field type: %s (expected list)", op,
                                       s.name, TypeOf(x)));
    }
    auto body = unmarshalBody(*arr);
    // For a bad left side of "and" the message reads "ast: unable to unmarshal and lhs: ast:
    // unable to unmarshal body".
    if (!body) return Unexpected(ostrel::Errorf("ast: unable to unmarshal %s %s: %w", op, s.name, body.error()));
    *s.body = *std::move(body);
  }
  struct Flag {
    std::string_view name;
    bool* dst;
  };
  for (const Flag& f : {Flag{"explicit_lhs", &node.ExplicitLhs}, Flag{"explicit_rhs", &node.ExplicitRhs}}) {
    const Native* x = obj.Find(f.name);
    // A missing flag keeps the node's present value, which matters when a node already in use is
    // read into again.
    if (x == nullptr) continue;
    if (!IsBool(x)) {
      return Unexpected(ostrel::Errorf("ast: unable to unmarshal %s %s field with type: %s (expected true or false)",
                                       op, f.name, TypeOf(x)));
    }
    *f.dst = x->bool_value();
  }
  return ostrel::OkStatus();
}

Status JsonTermReader::unmarshalLogical(std::string_view op, LogicalAnd& node, const NativeMap& obj) {
  return LogicalInto(op, node, obj);
}

Status JsonTermReader::unmarshalLogical(std::string_view op, LogicalOr& node, const NativeMap& obj) {
  return LogicalInto(op, node, obj);
}

// Everything is read into locals and stored at the end, so a failure leaves `n` unchanged. A
// missing "explicit_body" sets the flag to false; it does not keep the old value.
Status JsonTermReader::unmarshalNot(Not& n, const NativeMap& obj) {
  bool explicit_body = false;
  if (const Native* x = obj.Find("explicit_body")) {
    if (!IsBool(x)) {
      return Unexpected(ostrel::Errorf(
          "ast: unable to unmarshal explicit_body field with type: %s (expected true or false)", TypeOf(x)));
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

// {"symbols": [...] or null}.
Result<std::shared_ptr<SomeDecl>> JsonTermReader::ReadSomeDecl(const NativeMap& obj) {
  auto s = std::make_shared<SomeDecl>();
  const Native* x = obj.Find("symbols");
  if (const NativeList* arr = AsList(x)) {
    OSTREL_ASSIGN_OR_RETURN(s->Symbols, unmarshalTermSlice(*arr));
  } else if (!Absent(x)) {
    return Unexpected(TermError());
  }
  OSTREL_ASSIGN_OR_RETURN(s->Location, LocationAt(LocationMember(obj)));
  return s;
}

// {"key": term or null, "value", "domain", "body"}.
Result<std::shared_ptr<Every>> JsonTermReader::ReadEvery(const NativeMap& obj) {
  auto ev = std::make_shared<Every>();
  // The key may be missing or null and then stays unset. The test is needed because TermAt fails
  // on both; "value" and "domain" are read without it and so are required.
  if (!Absent(obj.Find("key"))) {
    OSTREL_ASSIGN_OR_RETURN(ev->Key, TermAt(obj.Find("key")));
  }
  OSTREL_ASSIGN_OR_RETURN(ev->Value, TermAt(obj.Find("value")));
  OSTREL_ASSIGN_OR_RETURN(ev->Domain, TermAt(obj.Find("domain")));
  const NativeList* arr = AsList(obj.Find("body"));
  if (arr == nullptr) return Unexpected(BodyError());
  OSTREL_ASSIGN_OR_RETURN(ev->Body, unmarshalBody(*arr));
  OSTREL_ASSIGN_OR_RETURN(ev->Location, LocationAt(LocationMember(obj)));
  return ev;
}

// The index is required. A missing one, a non-number and a number such as 1.5, which passes
// is_number but fails in ParseInt64, all end in the same message.
Status JsonTermReader::unmarshalExprIndex(Expr& e, const NativeMap& obj) {
  const Native* x = obj.Find("index");
  if (x != nullptr && x->is_number()) {
    if (auto i = ParseInt64(x->text())) {
      e.Index = *i;
      return ostrel::OkStatus();
    }
  }
  return Unexpected(ostrel::Errorf("ast: unable to unmarshal index field with type: %s (expected integer)", TypeOf(x)));
}

// The order of the tests matters: first the nodes that have no "type", then the logical nodes and
// "not", and last any other object as a plain term. A list is read as a list of terms.
Result<ExprTerms> JsonTermReader::ReadExprTerms(const NativeMap& obj) {
  const Native* x = obj.Find("terms");
  if (const NativeMap* m = AsMap(x)) {
    const Native* type = m->Find("type");
    // A term has a "value" member too, so the nodes below are considered only when there is no
    // "type" string.
    if (dialect_ == Dialect::kModule && !IsString(type)) {
      if (m->Find("symbols") != nullptr) {
        OSTREL_ASSIGN_OR_RETURN(auto s, ReadSomeDecl(*m));
        return ExprTerms(std::move(s));
      }
      // All three members must be there. If one is missing, the object goes on to unmarshalTerm,
      // which refuses it for lack of a type.
      if (m->Find("domain") != nullptr && m->Find("value") != nullptr && m->Find("body") != nullptr) {
        OSTREL_ASSIGN_OR_RETURN(auto ev, ReadEvery(*m));
        return ExprTerms(std::move(ev));
      }
    }
    // This view points into the decoded document. Without a type string it matches none of the
    // names below.
    const std::string_view t = IsString(type) ? std::string_view(type->text()) : std::string_view();
    if (t == "or") {
      auto node = std::make_shared<LogicalOr>();
      OSTREL_RETURN_IF_ERROR(LogicalInto("or", *node, *m));
      return ExprTerms(std::move(node));
    }
    if (t == "and") {
      auto node = std::make_shared<LogicalAnd>();
      OSTREL_RETURN_IF_ERROR(LogicalInto("and", *node, *m));
      return ExprTerms(std::move(node));
    }
    if (t == "not") {
      // The empty body is a placeholder that unmarshalNot replaces.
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

// Reads flags, index, terms, modifiers and location in that order and stores each one as it goes.
// If the terms are bad, `e` already has its new flags and index.
Status JsonTermReader::unmarshalExpr(Expr& e, const NativeMap& obj) {
  struct Flag {
    std::string_view name;
    bool* dst;
  };
  for (const Flag& f : {Flag{"negated", &e.Negated}, Flag{"generated", &e.Generated}}) {
    const Native* x = obj.Find(f.name);
    if (x == nullptr) continue;
    if (!IsBool(x)) {
      return Unexpected(ostrel::Errorf("ast: unable to unmarshal %s field with type: %s (expected true or false)",
                                       f.name, TypeOf(x)));
    }
    *f.dst = x->bool_value();
  }
  OSTREL_RETURN_IF_ERROR(unmarshalExprIndex(e, obj));
  OSTREL_ASSIGN_OR_RETURN(e.Terms, ReadExprTerms(obj));
  // A "with" that is missing or not a list is passed over without error, and e.With keeps what it
  // had.
  if (const NativeList* with = AsList(obj.Find("with"))) {
    // The modifiers are collected apart, so e.With is replaced only after every one of them has
    // been read.
    std::vector<WithPtr> mods;
    mods.reserve(with->size());
    for (const Native& w : *with) {
      OSTREL_ASSIGN_OR_RETURN(WithPtr m, unmarshalWith(w));
      mods.push_back(std::move(m));
    }
    e.With = std::move(mods);
  }
  // The module dialect assigns the result even when it is empty, which clears an older location.
  // The term dialect keeps the old one unless the member is an object.
  if (dialect_ == Dialect::kModule) {
    OSTREL_ASSIGN_OR_RETURN(e.Location, LocationAt(LocationMember(obj)));
    return ostrel::OkStatus();
  }
  return FillLocation(e.Location, LocationMember(obj));
}

}  // namespace detail

using detail::DecodeObject;
using detail::JsonTermReader;
using ostrel::Status;
using util::Native;

// A failed decode or a bad value leaves the term unchanged. Template strings are refused, since
// the reader runs in the kTerm dialect.
Status Term::UnmarshalJSON(std::string_view bytes) {
  OSTREL_ASSIGN_OR_RETURN(Native doc, DecodeObject(bytes));
  JsonTermReader reader(JsonTermReader::Dialect::kTerm);
  OSTREL_ASSIGN_OR_RETURN(ValuePtr v, reader.unmarshalValue(*doc.map()));
  value_ = std::move(v);
  // The value stays set when the location fails to read.
  return FillLocation(location_, doc.map()->Find("location"));
}

// Sets the body and its flag alone: a "location" member is not read, and "type" is not checked.
Status Not::UnmarshalJSON(std::string_view bytes) {
  OSTREL_ASSIGN_OR_RETURN(Native doc, DecodeObject(bytes));
  return JsonTermReader(JsonTermReader::Dialect::kTerm).unmarshalNot(*this, *doc.map());
}

// Reading into an expression already in use keeps the flags, modifiers and location whose members
// are missing from the JSON; index and terms are always required.
Status Expr::UnmarshalJSON(std::string_view bytes) {
  OSTREL_ASSIGN_OR_RETURN(Native doc, DecodeObject(bytes));
  return JsonTermReader(JsonTermReader::Dialect::kTerm).unmarshalExpr(*this, *doc.map());
}

// The reader is a temporary that ends with the statement, while `doc`, which holds the maps it
// walks, lives until the method returns.
Status LogicalAnd::UnmarshalJSON(std::string_view bytes) {
  OSTREL_ASSIGN_OR_RETURN(Native doc, DecodeObject(bytes));
  return JsonTermReader(JsonTermReader::Dialect::kTerm).unmarshalLogical("and", *this, *doc.map());
}

Status LogicalOr::UnmarshalJSON(std::string_view bytes) {
  OSTREL_ASSIGN_OR_RETURN(Native doc, DecodeObject(bytes));
  return JsonTermReader(JsonTermReader::Dialect::kTerm).unmarshalLogical("or", *this, *doc.map());
}

}  // namespace pexo::ast
