// Reading the JSON form of modules back: packages, imports, rules with their else chains, heads,
// comments and annotation blocks. The bytes are decoded with exact numbers first; the records are then
// filled from the decoded maps and lists, their members matched like record fields (the exact key, else
// any ASCII case). Terms, bodies and expressions are read by the shared term reader in its module
// dialect, which also reads some-declarations, every-quantifiers and template strings. Nesting is
// bounded: the decoder refuses documents nested deeper than its limit.
#include <memory>
#include <string>
#include <vector>

#include "internal/core/text.h"
#include "pexo/ast/annotations.h"
#include "pexo/ast/json_read_internal.h"
#include "pexo/ast/module_json.h"
#include "pexo/ast/term.h"
#include "pexo/util/json.h"

namespace pexo::ast {
namespace {

using detail::Absent;
using detail::BodyError;
using detail::IsBool;
using detail::JsonTermReader;
using detail::TypeOf;
using ostrel::Error;
using ostrel::Result;
using ostrel::Status;
using ostrel::Unexpected;
using util::Native;
using util::NativeList;
using util::NativeMap;

// The message of a record member of the wrong type.
Error FieldType(std::string_view record, std::string_view field, const Native* got, std::string_view want) {
  // With "alias":1 in an import this gives "json: cannot unmarshal number into field Import.alias
  // of type string".
  return ostrel::Errorf("json: cannot unmarshal %s into field %s.%s of type %s", TypeOf(got), record, field, want);
}

// A record's location member, null when it is not an object.
Result<LocationPtr> LocationMember(const NativeMap& obj, std::string_view key) {
  return detail::LocationAt(obj.FindField(key));
}

// Builds module records from an already decoded document. The field helpers come first and check
// one member each, the methods named after a record use them, and ModuleInto drives the whole.
// Record and field names are passed along purely for the error text. Map pointers handed between
// the methods lead into the decoded document, so that must outlive the calls; the finished records
// are held by shared pointers and do not need the Reader afterwards.
class Reader {
 public:
  // Calls each on the items in order and stops at the first failure; items before it have already
  // taken effect. A missing member and a null both count as an empty list, so callers that must
  // tell "args":[] from no "args" look the member up themselves.
  template <class F>
  Status ListField(const NativeMap& obj, std::string_view record, std::string_view field, F&& each) {
    const Native* x = obj.FindField(field);
    if (Absent(x)) return ostrel::OkStatus();
    const NativeList* arr = x->list();
    if (arr == nullptr) return Unexpected(FieldType(record, field, x, "list"));
    for (const Native& item : *arr) OSTREL_RETURN_IF_ERROR(each(item));
    return ostrel::OkStatus();
  }

  // Leaves *out as it was when the member is missing or null, so the record keeps the default it
  // was constructed with. The type is checked before the write, so a number is refused rather than
  // turned into text.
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

  // For list items, where nothing counts as absent: a null inside "rules" fails, while a null
  // "rules" member is an empty list. On success the pointer is not null, which is why the callers
  // dereference it untested.
  Result<const NativeMap*> Record(const Native& x, std::string_view record) {
    if (x.map() == nullptr) return Unexpected(ostrel::Errorf("json: cannot unmarshal %s into %s", TypeOf(&x), record));
    return x.map();
  }

  Result<std::vector<TermPtr>> TermsField(const NativeMap& obj, std::string_view record, std::string_view field) {
    std::vector<TermPtr> out;
    OSTREL_RETURN_IF_ERROR(ListField(obj, record, field, [&](const Native& item) -> Status {
      OSTREL_ASSIGN_OR_RETURN(TermPtr t, terms_.TermAt(&item));
      out.push_back(std::move(t));
      return ostrel::OkStatus();
    }));
    return out;
  }

  Result<TermPtr> TermField(const NativeMap& obj, std::string_view field) {
    const Native* x = obj.FindField(field);
    // Absent gives a null term, and users of the field must expect that: an import of
    // {"alias":"x"} has a null Path, which the writer turns into "path":null.
    if (Absent(x)) return TermPtr();
    return terms_.TermAt(x);
  }

  Result<PackagePtr> PackageOf(const NativeMap& obj) {
    auto p = std::make_shared<Package>();
    OSTREL_ASSIGN_OR_RETURN(std::vector<TermPtr> path, TermsField(obj, "Package", "path"));
    // Path is set even when the record has no "path", as a reference over zero terms, so
    // {"package":{}} does not leave it null.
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
    // Presence is kept apart from content: "ref":[] sets HasReference with an empty Reference, and
    // no "ref" leaves the flag alone. The same holds for "args" below.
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
    // out owns the first rule and each later one is owned by its predecessor's Else, so the plain
    // pointer prev stays valid from pass to pass. For A else B else C the passes set out to A, A's
    // Else to B and B's Else to C. Looping instead of recursing keeps a long chain from using more
    // stack here.
    RulePtr out;
    Rule* prev = nullptr;
    for (const NativeMap* obj = &first; obj != nullptr;) {
      auto r = std::make_shared<Rule>();
      OSTREL_RETURN_IF_ERROR(BoolField(*obj, "Rule", "default", &r->Default));
      OSTREL_ASSIGN_OR_RETURN(const NativeMap* head, MapField(*obj, "Rule", "head"));
      // Every rule has a head: the writers, the text form and the compiler all rely on it.
      if (head == nullptr) return Unexpected(ostrel::Error("ast: unable to unmarshal rule: missing head"));
      OSTREL_ASSIGN_OR_RETURN(r->Head, HeadOf(*head));
      const Native* body = obj->FindField("body");
      // A rule without "body" keeps the empty Body it was constructed with, which is written as
      // [].
      if (!Absent(body)) {
        const NativeList* arr = body->list();
        if (arr == nullptr) return Unexpected(BodyError());
        OSTREL_ASSIGN_OR_RETURN(r->Body, terms_.unmarshalBody(*arr));
      }
      OSTREL_RETURN_IF_ERROR(ListField(*obj, "Rule", "annotations", [&](const Native& item) -> Status {
        OSTREL_ASSIGN_OR_RETURN(const NativeMap* m, Record(item, "Annotations"));
        OSTREL_ASSIGN_OR_RETURN(AnnotationsPtr a, AnnotationsOf(*m));
        r->Annotations.push_back(std::move(a));
        return ostrel::OkStatus();
      }));
      OSTREL_ASSIGN_OR_RETURN(r->Location, LocationMember(*obj, "location"));
      // Moves obj on to the else record, or to null at the end of the chain. It has to come after
      // the reads above, which still need the current record; the linking below uses r and prev,
      // not obj.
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
    // The capitalised keys are the ones the comment writer uses. The text travels as base64, so it
    // is read into a local first, and the error quotes that encoded form.
    OSTREL_RETURN_IF_ERROR(StringField(obj, "Comment", "Text", &text));
    c->Text.clear();
    if (!ostrel::DecodeBase64(text, &c->Text)) {
      return Unexpected(ostrel::Errorf("illegal base64 data in field Comment.Text: %q", text));
    }
    OSTREL_ASSIGN_OR_RETURN(c->Location, LocationMember(obj, "Location"));
    return c;
  }

  // A list of references, each an array of {"type", "value"} terms.
  Result<std::vector<TermPtr>> RefArray(const Native& x, std::string_view record, std::string_view field) {
    const NativeList* arr = x.list();
    if (arr == nullptr) return Unexpected(FieldType(record, field, &x, "list"));
    // These are the terms of one reference. A member with several references, such as "unknowns",
    // calls this once per item.
    return terms_.unmarshalTermSlice(*arr);
  }

  Result<AnnotationsPtr> AnnotationsOf(const NativeMap& obj) {
    auto a = std::make_shared<Annotations>();
    OSTREL_RETURN_IF_ERROR(StringField(obj, "Annotations", "scope", &a->Scope));
    OSTREL_RETURN_IF_ERROR(StringField(obj, "Annotations", "title", &a->Title));
    OSTREL_RETURN_IF_ERROR(BoolField(obj, "Annotations", "entrypoint", &a->Entrypoint));
    OSTREL_RETURN_IF_ERROR(StringField(obj, "Annotations", "description", &a->Description));
    if (!Absent(obj.FindField("organizations"))) {
      // Emplaced before the items are read, so "organizations":[] gives a present but empty list
      // while a missing or null member leaves it unset. The optional lists below follow the same
      // pattern.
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
        // The reader for related resources takes bytes, so the decoded item is turned back into
        // JSON text and parsed there. That leaves one place to decide which forms a resource may
        // have.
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
        // There is no type check: whatever non-null value stands here is taken. The copy belongs
        // to the annotation and does not depend on the decoded document.
        if (const Native* d = m->FindField("definition"); !Absent(d)) s.Definition = util::DeepCopy(*d);
        a->Schemas->push_back(std::move(s));
        return ostrel::OkStatus();
      }));
    }
    OSTREL_ASSIGN_OR_RETURN(const NativeMap* compile, MapField(obj, "Annotations", "compile"));
    // "compile":{} still creates a record, with no unknowns; a missing or null member leaves
    // Compile unset.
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
      // MapField is called for its type check; what gets copied is the value that holds the map,
      // looked up again. That lookup cannot come back empty, since m was found under the same
      // name.
      if (m != nullptr) *dst = util::DeepCopy(*obj.FindField(field));
    }
    OSTREL_ASSIGN_OR_RETURN(a->Location, LocationMember(obj, "location"));
    return a;
  }

  // Appends to the lists of m and never clears them, so m has to start empty if it is to match the
  // document. Package is replaced when the document has one and kept otherwise.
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

 private:
  JsonTermReader terms_{JsonTermReader::Dialect::kModule};
};

}  // namespace

ostrel::Status UnmarshalJSON(std::string_view bytes, Module& m) {
  Native doc;
  OSTREL_RETURN_IF_ERROR(util::UnmarshalJSON(bytes, &doc));
  if (doc.map() == nullptr) {
    return Unexpected(ostrel::Errorf("json: cannot unmarshal %s into Module", util::FormatTypeName(doc)));
  }
  OSTREL_RETURN_IF_ERROR(Reader().ModuleInto(m, *doc.map()));
  // Linked last, once reading has succeeded. The link is the plain address of m, so moving the
  // module elsewhere would leave its rules pointing at the old object. The inner loop follows Else
  // because m.Rules holds just the first rule of a chain.
  for (const auto& r : m.Rules) {
    for (Rule* cur = r.get(); cur != nullptr; cur = cur->Else.get()) cur->Module = &m;
  }
  return ostrel::OkStatus();
}

ostrel::Status UnmarshalExprJSON(std::string_view bytes, Expr& e) {
  OSTREL_ASSIGN_OR_RETURN(Native doc, detail::DecodeObject(bytes));
  return JsonTermReader(JsonTermReader::Dialect::kModule).unmarshalExpr(e, *doc.map());
}

}  // namespace pexo::ast
