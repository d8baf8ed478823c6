// Reading the JSON form of modules back: packages, imports, rules with their else chains, heads,
// bodies, expressions of every form, with modifiers, comments and annotation blocks. The bytes are
// decoded with exact numbers first; the records are then filled from the decoded maps and lists.
//
// Expressions whose terms are a some-declaration or an every-quantifier carry no "type" key; they are
// told apart by their keys ("symbols"; "domain" with "value" and "body"), so that modules using them
// read back from their own JSON. Terms and bodies fail with one message each ("ast: unable to
// unmarshal term", "ast: unable to unmarshal body"); the other messages name the member and the type
// that was found. Nesting is bounded: the decoder refuses documents nested deeper than its limit.
#include <charconv>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "pexo/ast/annotations.h"
#include "pexo/ast/module_json.h"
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

std::string_view TypeOf(const Native* x) {
  if (x == nullptr || x->is_null()) return "<nil>";
  return util::FormatTypeName(*x);
}

const NativeMap* AsMap(const Native* x) { return x == nullptr ? nullptr : x->map(); }
const NativeList* AsList(const Native* x) { return x == nullptr ? nullptr : x->list(); }
bool IsBool(const Native* x) { return x != nullptr && x->kind() == Native::Kind::kBool; }
bool IsString(const Native* x) { return x != nullptr && x->is_string(); }
bool Absent(const Native* x) { return x == nullptr || x->is_null(); }

Result<int64_t> ParseInt64(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) return Unexpected(ostrel::Errorf("parsing %q: value out of range", s));
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) {
    return Unexpected(ostrel::Errorf("parsing %q: invalid syntax", s));
  }
  return v;
}

// The message of a record member of the wrong type.
Error FieldType(std::string_view record, std::string_view field, const Native* got, std::string_view want) {
  return ostrel::Errorf("json: cannot unmarshal %s into field %s.%s of type %s", TypeOf(got), record, field, want);
}

class Reader {
 public:
  // --- terms, bodies and expressions ---

  Result<TermPtr> Term(const NativeMap& obj) {
    OSTREL_ASSIGN_OR_RETURN(ValuePtr v, ValueOf(obj));
    TermPtr t = NewTerm(std::move(v));
    OSTREL_ASSIGN_OR_RETURN(LocationPtr loc, LocationMember(obj, "location"));
    if (loc) t->SetLoc(std::move(loc));
    return t;
  }

  Result<TermPtr> TermAt(const Native* x) {
    const NativeMap* m = AsMap(x);
    if (m == nullptr) return Unexpected(TermError());
    return Term(*m);
  }

  Result<std::vector<TermPtr>> Terms(const NativeList& arr) {
    std::vector<TermPtr> out;
    out.reserve(arr.size());
    for (const Native& x : arr) {
      OSTREL_ASSIGN_OR_RETURN(TermPtr t, TermAt(&x));
      out.push_back(std::move(t));
    }
    return out;
  }

  Result<Body> BodyOf(const NativeList& arr) {
    Body body;
    body.reserve(arr.size());
    for (const Native& x : arr) {
      const NativeMap* m = x.map();
      if (m == nullptr) return Unexpected(BodyError());
      auto e = std::make_shared<Expr>();
      if (!ExprInto(*e, *m)) return Unexpected(BodyError());
      body.push_back(std::move(e));
    }
    return body;
  }

  Result<ValuePtr> ValueOf(const NativeMap& obj) {
    auto v = ReadValue(obj);
    if (!v) return Unexpected(TermError());
    return v;
  }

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
      const NativeList* arr = AsList(value);
      if (arr == nullptr) return Unexpected(TermError());
      OSTREL_ASSIGN_OR_RETURN(std::vector<TermPtr> terms, Terms(*arr));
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
        OSTREL_ASSIGN_OR_RETURN(TermPtr k, TermAt(&(*pair)[0]));
        OSTREL_ASSIGN_OR_RETURN(TermPtr v, TermAt(&(*pair)[1]));
        o->Insert(std::move(k), std::move(v));
      }
      return ValuePtr(std::move(o));
    }
    if (t == "arraycomprehension" || t == "setcomprehension" || t == "objectcomprehension") {
      const NativeMap* c = AsMap(value);
      if (c == nullptr) return Unexpected(TermError());
      const NativeList* body_arr = AsList(c->Find("body"));
      if (body_arr == nullptr) return Unexpected(TermError());
      if (t == "objectcomprehension") {
        OSTREL_ASSIGN_OR_RETURN(TermPtr key, TermAt(c->Find("key")));
        OSTREL_ASSIGN_OR_RETURN(TermPtr val, TermAt(c->Find("value")));
        OSTREL_ASSIGN_OR_RETURN(ast::Body body, BodyOf(*body_arr));
        return ValuePtr(ObjectComprehension::New(std::move(key), std::move(val), std::move(body)));
      }
      OSTREL_ASSIGN_OR_RETURN(TermPtr head, TermAt(c->Find("term")));
      OSTREL_ASSIGN_OR_RETURN(ast::Body body, BodyOf(*body_arr));
      if (t == "arraycomprehension") return ValuePtr(ArrayComprehension::New(std::move(head), std::move(body)));
      return ValuePtr(SetComprehension::New(std::move(head), std::move(body)));
    }
    if (t == "templatestring") {
      // Parts are terms ({"type", "value"}) or expressions ({"index", "terms"}).
      const NativeMap* v = AsMap(value);
      if (v == nullptr) return Unexpected(TermError());
      const NativeList* parts = AsList(v->Find("parts"));
      if (parts == nullptr) return Unexpected(TermError());
      std::vector<TemplatePart> out;
      out.reserve(parts->size());
      for (const Native& part : *parts) {
        const NativeMap* pm = part.map();
        if (pm == nullptr) return Unexpected(TermError());
        if (pm->Find("type") != nullptr) {
          OSTREL_ASSIGN_OR_RETURN(TermPtr pt, Term(*pm));
          out.emplace_back(std::move(pt));
        } else {
          auto e = std::make_shared<Expr>();
          if (!ExprInto(*e, *pm)) return Unexpected(TermError());
          out.emplace_back(std::move(e));
        }
      }
      const Native* multi = v->Find("multi_line");
      if (multi != nullptr && !IsBool(multi)) return Unexpected(TermError());
      return ValuePtr(TemplateString::New(std::move(out), multi != nullptr && multi->bool_value()));
    }
    return Unexpected(TermError());
  }

  Result<LocationPtr> LocationMember(const NativeMap& obj, std::string_view key) {
    const NativeMap* m = AsMap(obj.FindField(key));
    if (m == nullptr) return LocationPtr();
    auto loc = std::make_shared<Location>();
    if (const Native* f = m->Find("file")) {
      if (!f->is_string()) {
        return Unexpected(
            ostrel::Errorf("ast: unable to unmarshal file field with type: %s (expected string)", TypeOf(f)));
      }
      loc->File = f->text();
    }
    struct Field {
      std::string_view name;
      int* dst;
    };
    for (const Field& fld : {Field{"row", &loc->Row}, Field{"col", &loc->Col}}) {
      const Native* x = m->Find(fld.name);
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
    return loc;
  }

  Result<WithPtr> With(const Native& member) {
    const NativeMap* m = member.map();
    if (m == nullptr) {
      return Unexpected(Error(R"(ast: unable to unmarshal with modifier (expected {"target": {...}, "value": {...}}))"));
    }
    auto w = std::make_shared<ast::With>();
    OSTREL_ASSIGN_OR_RETURN(w->Target, TermAt(m->Find("target")));
    OSTREL_ASSIGN_OR_RETURN(w->Value, TermAt(m->Find("value")));
    return w;
  }

  template <class Logical>
  Status LogicalInto(std::string_view op, Logical& node, const NativeMap& obj) {
    struct Side {
      std::string_view name;
      ast::Body* body;
    };
    for (const Side& s : {Side{"lhs", &node.Lhs}, Side{"rhs", &node.Rhs}}) {
      const Native* x = obj.Find(s.name);
      const NativeList* arr = AsList(x);
      if (arr == nullptr) {
        return Unexpected(ostrel::Errorf("ast: unable to unmarshal %s, invalid %s field type: %s (expected list)", op,
                                         s.name, TypeOf(x)));
      }
      auto body = BodyOf(*arr);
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
        return Unexpected(ostrel::Errorf("ast: unable to unmarshal %s %s field with type: %s (expected true or false)",
                                         op, f.name, TypeOf(x)));
      }
      *f.dst = x->bool_value();
    }
    return ostrel::OkStatus();
  }

  Result<Rc<Not>> NotOf(const NativeMap& obj) {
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
    auto body = BodyOf(*arr);
    if (!body) return Unexpected(ostrel::Errorf("ast: unable to unmarshal not body: %w", body.error()));
    return Not::New(*std::move(body), explicit_body);
  }

  // A some-declaration: {"symbols": [...] or null}.
  Result<std::shared_ptr<SomeDecl>> Some(const NativeMap& obj) {
    auto s = std::make_shared<SomeDecl>();
    const Native* x = obj.Find("symbols");
    if (const NativeList* arr = AsList(x)) {
      OSTREL_ASSIGN_OR_RETURN(s->Symbols, Terms(*arr));
    } else if (!Absent(x)) {
      return Unexpected(TermError());
    }
    OSTREL_ASSIGN_OR_RETURN(s->Location, LocationMember(obj, "location"));
    return s;
  }

  // An every-quantifier: {"key": term or null, "value", "domain", "body"}.
  Result<std::shared_ptr<Every>> EveryOf(const NativeMap& obj) {
    auto ev = std::make_shared<Every>();
    if (!Absent(obj.Find("key"))) {
      OSTREL_ASSIGN_OR_RETURN(ev->Key, TermAt(obj.Find("key")));
    }
    OSTREL_ASSIGN_OR_RETURN(ev->Value, TermAt(obj.Find("value")));
    OSTREL_ASSIGN_OR_RETURN(ev->Domain, TermAt(obj.Find("domain")));
    const NativeList* arr = AsList(obj.Find("body"));
    if (arr == nullptr) return Unexpected(BodyError());
    OSTREL_ASSIGN_OR_RETURN(ev->Body, BodyOf(*arr));
    OSTREL_ASSIGN_OR_RETURN(ev->Location, LocationMember(obj, "location"));
    return ev;
  }

  Result<ExprTerms> ExprTermsOf(const NativeMap& obj) {
    const Native* x = obj.Find("terms");
    if (const NativeMap* m = AsMap(x)) {
      const Native* type = m->Find("type");
      if (!IsString(type)) {
        if (m->Find("symbols") != nullptr) {
          OSTREL_ASSIGN_OR_RETURN(auto s, Some(*m));
          return ExprTerms(std::move(s));
        }
        if (m->Find("domain") != nullptr && m->Find("value") != nullptr && m->Find("body") != nullptr) {
          OSTREL_ASSIGN_OR_RETURN(auto ev, EveryOf(*m));
          return ExprTerms(std::move(ev));
        }
      }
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
        OSTREL_ASSIGN_OR_RETURN(Rc<Not> node, NotOf(*m));
        return ExprTerms(std::move(node));
      }
      OSTREL_ASSIGN_OR_RETURN(TermPtr term, Term(*m));
      return ExprTerms(std::move(term));
    }
    if (const NativeList* arr = AsList(x)) {
      OSTREL_ASSIGN_OR_RETURN(std::vector<TermPtr> terms, Terms(*arr));
      return ExprTerms(std::move(terms));
    }
    return Unexpected(ostrel::Errorf(
        R"(ast: unable to unmarshal terms field with type: %s (expected {"value": ..., "type": ...} or [{"value": ..., "type": ...}, ...]))",
        TypeOf(x)));
  }

  Status ExprInto(Expr& e, const NativeMap& obj) {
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
    const Native* index = obj.Find("index");
    auto i = index != nullptr && index->is_number() ? ParseInt64(index->text()) : Result<int64_t>(Unexpected(Error("")));
    if (!i) {
      return Unexpected(
          ostrel::Errorf("ast: unable to unmarshal index field with type: %s (expected integer)", TypeOf(index)));
    }
    e.Index = *i;
    OSTREL_ASSIGN_OR_RETURN(e.Terms, ExprTermsOf(obj));
    if (const NativeList* with = AsList(obj.Find("with"))) {
      std::vector<WithPtr> mods;
      mods.reserve(with->size());
      for (const Native& w : *with) {
        OSTREL_ASSIGN_OR_RETURN(WithPtr m, With(w));
        mods.push_back(std::move(m));
      }
      e.With = std::move(mods);
    }
    OSTREL_ASSIGN_OR_RETURN(e.Location, LocationMember(obj, "location"));
    return ostrel::OkStatus();
  }

  // --- records above expressions ---

  template <class F>
  Status ListField(const NativeMap& obj, std::string_view record, std::string_view field, F&& each) {
    const Native* x = obj.FindField(field);
    if (Absent(x)) return ostrel::OkStatus();
    const NativeList* arr = x->list();
    if (arr == nullptr) return Unexpected(FieldType(record, field, x, "list"));
    for (const Native& item : *arr) OSTREL_RETURN_IF_ERROR(each(item));
    return ostrel::OkStatus();
  }

  Status StringField(const NativeMap& obj, std::string_view record, std::string_view field, std::string* out) {
    const Native* x = obj.FindField(field);
    if (Absent(x)) return ostrel::OkStatus();
    if (!x->is_string()) return Unexpected(FieldType(record, field, x, "string"));
    *out = x->text();
    return ostrel::OkStatus();
  }

  Status BoolField(const NativeMap& obj, std::string_view record, std::string_view field, bool* out) {
    const Native* x = obj.FindField(field);
    if (Absent(x)) return ostrel::OkStatus();
    if (!IsBool(x)) return Unexpected(FieldType(record, field, x, "bool"));
    *out = x->bool_value();
    return ostrel::OkStatus();
  }

  // A record member that must be an object, or absent (null).
  Result<const NativeMap*> MapField(const NativeMap& obj, std::string_view record, std::string_view field) {
    const Native* x = obj.FindField(field);
    if (Absent(x)) return static_cast<const NativeMap*>(nullptr);
    if (x->map() == nullptr) return Unexpected(FieldType(record, field, x, "object"));
    return x->map();
  }

  Result<const NativeMap*> Record(const Native& x, std::string_view record) {
    if (x.map() == nullptr) return Unexpected(ostrel::Errorf("json: cannot unmarshal %s into %s", TypeOf(&x), record));
    return x.map();
  }

  Result<std::vector<TermPtr>> TermsField(const NativeMap& obj, std::string_view record, std::string_view field) {
    std::vector<TermPtr> out;
    OSTREL_RETURN_IF_ERROR(ListField(obj, record, field, [&](const Native& item) -> Status {
      OSTREL_ASSIGN_OR_RETURN(TermPtr t, TermAt(&item));
      out.push_back(std::move(t));
      return ostrel::OkStatus();
    }));
    return out;
  }

  Result<TermPtr> TermField(const NativeMap& obj, std::string_view field) {
    const Native* x = obj.FindField(field);
    if (Absent(x)) return TermPtr();
    return TermAt(x);
  }

  Result<PackagePtr> PackageOf(const NativeMap& obj) {
    auto p = std::make_shared<Package>();
    OSTREL_ASSIGN_OR_RETURN(std::vector<TermPtr> path, TermsField(obj, "Package", "path"));
    p->Path = NewTerm(Ref::New(TermList(std::move(path))));
    OSTREL_ASSIGN_OR_RETURN(p->Location, LocationMember(obj, "location"));
    return p;
  }

  Result<ImportPtr> ImportOf(const NativeMap& obj) {
    auto i = std::make_shared<Import>();
    OSTREL_ASSIGN_OR_RETURN(i->Path, TermField(obj, "path"));
    OSTREL_RETURN_IF_ERROR(StringField(obj, "Import", "alias", &i->Alias));
    OSTREL_ASSIGN_OR_RETURN(i->Location, LocationMember(obj, "location"));
    OSTREL_ASSIGN_OR_RETURN(i->AliasLocation, LocationMember(obj, "alias_location"));
    return i;
  }

  Result<HeadPtr> HeadOf(const NativeMap& obj) {
    auto h = std::make_shared<Head>();
    OSTREL_RETURN_IF_ERROR(StringField(obj, "Head", "name", &h->Name));
    if (!Absent(obj.FindField("ref"))) {
      OSTREL_ASSIGN_OR_RETURN(h->Reference, TermsField(obj, "Head", "ref"));
      h->HasReference = true;
    }
    if (!Absent(obj.FindField("args"))) {
      OSTREL_ASSIGN_OR_RETURN(h->Args, TermsField(obj, "Head", "args"));
      h->HasArgs = true;
    }
    OSTREL_ASSIGN_OR_RETURN(h->Key, TermField(obj, "key"));
    OSTREL_ASSIGN_OR_RETURN(h->Value, TermField(obj, "value"));
    OSTREL_RETURN_IF_ERROR(BoolField(obj, "Head", "assign", &h->Assign));
    OSTREL_ASSIGN_OR_RETURN(h->Location, LocationMember(obj, "location"));
    return h;
  }

  // A rule and its else chain, read link by link.
  Result<RulePtr> RuleOf(const NativeMap& first) {
    RulePtr out;
    Rule* prev = nullptr;
    for (const NativeMap* obj = &first; obj != nullptr;) {
      auto r = std::make_shared<Rule>();
      OSTREL_RETURN_IF_ERROR(BoolField(*obj, "Rule", "default", &r->Default));
      OSTREL_ASSIGN_OR_RETURN(const NativeMap* head, MapField(*obj, "Rule", "head"));
      if (head != nullptr) {
        OSTREL_ASSIGN_OR_RETURN(r->Head, HeadOf(*head));
      }
      const Native* body = obj->FindField("body");
      if (!Absent(body)) {
        const NativeList* arr = body->list();
        if (arr == nullptr) return Unexpected(BodyError());
        OSTREL_ASSIGN_OR_RETURN(r->Body, BodyOf(*arr));
      }
      OSTREL_RETURN_IF_ERROR(ListField(*obj, "Rule", "annotations", [&](const Native& item) -> Status {
        OSTREL_ASSIGN_OR_RETURN(const NativeMap* m, Record(item, "Annotations"));
        OSTREL_ASSIGN_OR_RETURN(AnnotationsPtr a, AnnotationsOf(*m));
        r->Annotations.push_back(std::move(a));
        return ostrel::OkStatus();
      }));
      OSTREL_ASSIGN_OR_RETURN(r->Location, LocationMember(*obj, "location"));
      OSTREL_ASSIGN_OR_RETURN(obj, MapField(*obj, "Rule", "else"));
      if (prev == nullptr) {
        out = r;
      } else {
        prev->Else = r;
      }
      prev = r.get();
    }
    return out;
  }

  Result<CommentPtr> CommentOf(const NativeMap& obj) {
    auto c = std::make_shared<Comment>();
    std::string text;
    OSTREL_RETURN_IF_ERROR(StringField(obj, "Comment", "Text", &text));
    if (!DecodeBase64(text, &c->Text)) {
      return Unexpected(ostrel::Errorf("illegal base64 data in field Comment.Text: %q", text));
    }
    OSTREL_ASSIGN_OR_RETURN(c->Location, LocationMember(obj, "Location"));
    return c;
  }

  // A list of references, each an array of {"type", "value"} terms.
  Result<std::vector<TermPtr>> RefArray(const Native& x, std::string_view record, std::string_view field) {
    const NativeList* arr = x.list();
    if (arr == nullptr) return Unexpected(FieldType(record, field, &x, "list"));
    return Terms(*arr);
  }

  Result<AnnotationsPtr> AnnotationsOf(const NativeMap& obj) {
    auto a = std::make_shared<Annotations>();
    OSTREL_RETURN_IF_ERROR(StringField(obj, "Annotations", "scope", &a->Scope));
    OSTREL_RETURN_IF_ERROR(StringField(obj, "Annotations", "title", &a->Title));
    OSTREL_RETURN_IF_ERROR(BoolField(obj, "Annotations", "entrypoint", &a->Entrypoint));
    OSTREL_RETURN_IF_ERROR(StringField(obj, "Annotations", "description", &a->Description));
    if (!Absent(obj.FindField("organizations"))) {
      a->Organizations.emplace();
      OSTREL_RETURN_IF_ERROR(ListField(obj, "Annotations", "organizations", [&](const Native& item) -> Status {
        if (!item.is_string()) return Unexpected(FieldType("Annotations", "organizations", &item, "string"));
        a->Organizations->push_back(item.text());
        return ostrel::OkStatus();
      }));
    }
    if (!Absent(obj.FindField("related_resources"))) {
      a->RelatedResources.emplace();
      OSTREL_RETURN_IF_ERROR(ListField(obj, "Annotations", "related_resources", [&](const Native& item) -> Status {
        std::string raw;
        OSTREL_RETURN_IF_ERROR(util::AppendJSON(raw, item));
        RelatedResourceAnnotation rr;
        OSTREL_RETURN_IF_ERROR(UnmarshalJSON(raw, rr));
        a->RelatedResources->push_back(std::move(rr));
        return ostrel::OkStatus();
      }));
    }
    if (!Absent(obj.FindField("authors"))) {
      a->Authors.emplace();
      OSTREL_RETURN_IF_ERROR(ListField(obj, "Annotations", "authors", [&](const Native& item) -> Status {
        OSTREL_ASSIGN_OR_RETURN(const NativeMap* m, Record(item, "AuthorAnnotation"));
        AuthorAnnotation au;
        OSTREL_RETURN_IF_ERROR(StringField(*m, "AuthorAnnotation", "name", &au.Name));
        OSTREL_RETURN_IF_ERROR(StringField(*m, "AuthorAnnotation", "email", &au.Email));
        a->Authors->push_back(std::move(au));
        return ostrel::OkStatus();
      }));
    }
    if (!Absent(obj.FindField("schemas"))) {
      a->Schemas.emplace();
      OSTREL_RETURN_IF_ERROR(ListField(obj, "Annotations", "schemas", [&](const Native& item) -> Status {
        OSTREL_ASSIGN_OR_RETURN(const NativeMap* m, Record(item, "SchemaAnnotation"));
        SchemaAnnotation s;
        if (const Native* p = m->FindField("path"); !Absent(p)) {
          OSTREL_ASSIGN_OR_RETURN(s.Path, RefArray(*p, "SchemaAnnotation", "path"));
        }
        if (const Native* p = m->FindField("schema"); !Absent(p)) {
          OSTREL_ASSIGN_OR_RETURN(s.Schema, RefArray(*p, "SchemaAnnotation", "schema"));
        }
        if (const Native* d = m->FindField("definition"); !Absent(d)) s.Definition = util::DeepCopy(*d);
        a->Schemas->push_back(std::move(s));
        return ostrel::OkStatus();
      }));
    }
    OSTREL_ASSIGN_OR_RETURN(const NativeMap* compile, MapField(obj, "Annotations", "compile"));
    if (compile != nullptr) {
      auto c = std::make_shared<CompileAnnotation>();
      OSTREL_RETURN_IF_ERROR(ListField(*compile, "CompileAnnotation", "unknowns", [&](const Native& item) -> Status {
        OSTREL_ASSIGN_OR_RETURN(std::vector<TermPtr> ref, RefArray(item, "CompileAnnotation", "unknowns"));
        c->Unknowns.push_back(std::move(ref));
        return ostrel::OkStatus();
      }));
      if (const Native* mr = compile->FindField("mask_rule"); !Absent(mr)) {
        OSTREL_ASSIGN_OR_RETURN(c->MaskRule, RefArray(*mr, "CompileAnnotation", "mask_rule"));
      }
      a->Compile = std::move(c);
    }
    for (auto [field, dst] : {std::pair{"custom", &a->Custom}, std::pair{"labels", &a->Labels}}) {
      OSTREL_ASSIGN_OR_RETURN(const NativeMap* m, MapField(obj, "Annotations", field));
      if (m != nullptr) *dst = util::DeepCopy(*obj.FindField(field));
    }
    OSTREL_ASSIGN_OR_RETURN(a->Location, LocationMember(obj, "location"));
    return a;
  }

  Status ModuleInto(Module& m, const NativeMap& obj) {
    OSTREL_ASSIGN_OR_RETURN(const NativeMap* pkg, MapField(obj, "Module", "package"));
    if (pkg != nullptr) {
      OSTREL_ASSIGN_OR_RETURN(m.Package, PackageOf(*pkg));
    }
    OSTREL_RETURN_IF_ERROR(ListField(obj, "Module", "imports", [&](const Native& item) -> Status {
      OSTREL_ASSIGN_OR_RETURN(const NativeMap* r, Record(item, "Import"));
      OSTREL_ASSIGN_OR_RETURN(ImportPtr i, ImportOf(*r));
      m.Imports.push_back(std::move(i));
      return ostrel::OkStatus();
    }));
    OSTREL_RETURN_IF_ERROR(ListField(obj, "Module", "annotations", [&](const Native& item) -> Status {
      OSTREL_ASSIGN_OR_RETURN(const NativeMap* r, Record(item, "Annotations"));
      OSTREL_ASSIGN_OR_RETURN(AnnotationsPtr a, AnnotationsOf(*r));
      m.Annotations.push_back(std::move(a));
      return ostrel::OkStatus();
    }));
    OSTREL_RETURN_IF_ERROR(ListField(obj, "Module", "rules", [&](const Native& item) -> Status {
      OSTREL_ASSIGN_OR_RETURN(const NativeMap* r, Record(item, "Rule"));
      OSTREL_ASSIGN_OR_RETURN(RulePtr rule, RuleOf(*r));
      m.Rules.push_back(std::move(rule));
      return ostrel::OkStatus();
    }));
    return ListField(obj, "Module", "comments", [&](const Native& item) -> Status {
      OSTREL_ASSIGN_OR_RETURN(const NativeMap* r, Record(item, "Comment"));
      OSTREL_ASSIGN_OR_RETURN(CommentPtr c, CommentOf(*r));
      m.Comments.push_back(std::move(c));
      return ostrel::OkStatus();
    });
  }

  static bool DecodeBase64(std::string_view in, std::string* out) {
    auto val = [](char c) -> int {
      if (c >= 'A' && c <= 'Z') return c - 'A';
      if (c >= 'a' && c <= 'z') return c - 'a' + 26;
      if (c >= '0' && c <= '9') return c - '0' + 52;
      if (c == '+') return 62;
      if (c == '/') return 63;
      return -1;
    };
    if (in.size() % 4 != 0) return false;
    out->clear();
    out->reserve(in.size() / 4 * 3);
    for (size_t i = 0; i < in.size(); i += 4) {
      const bool last = i + 4 == in.size();
      const int pad = last ? (in[i + 3] == '=' ? (in[i + 2] == '=' ? 2 : 1) : 0) : 0;
      uint32_t n = 0;
      for (size_t k = 0; k < 4; ++k) {
        int v = k >= 4 - static_cast<size_t>(pad) ? 0 : val(in[i + k]);
        if (v < 0) return false;
        n = n << 6 | static_cast<uint32_t>(v);
      }
      out->push_back(static_cast<char>(n >> 16));
      if (pad < 2) out->push_back(static_cast<char>((n >> 8) & 0xFF));
      if (pad < 1) out->push_back(static_cast<char>(n & 0xFF));
    }
    return true;
  }
};

}  // namespace

ostrel::Status UnmarshalJSON(std::string_view bytes, Module& m) {
  Native doc;
  OSTREL_RETURN_IF_ERROR(util::UnmarshalJSON(bytes, &doc));
  if (doc.map() == nullptr) {
    return Unexpected(ostrel::Errorf("json: cannot unmarshal %s into Module", util::FormatTypeName(doc)));
  }
  OSTREL_RETURN_IF_ERROR(Reader().ModuleInto(m, *doc.map()));
  for (const auto& r : m.Rules) {
    for (Rule* cur = r.get(); cur != nullptr; cur = cur->Else.get()) cur->Module = &m;
  }
  return ostrel::OkStatus();
}

ostrel::Status UnmarshalExprJSON(std::string_view bytes, Expr& e) {
  Native doc;
  OSTREL_RETURN_IF_ERROR(util::UnmarshalJSON(bytes, &doc));
  if (doc.map() == nullptr) {
    return Unexpected(ostrel::Errorf("json: cannot unmarshal %s into an object", util::FormatTypeName(doc)));
  }
  return Reader().ExprInto(e, *doc.map());
}

}  // namespace pexo::ast
