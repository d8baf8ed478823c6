// Annotation blocks as policy values (what the metadata built-ins return) and the JSON reader of a
// related resource.
#include <string>
#include <utility>
#include <vector>

#include "pexo/ast/annotations.h"
#include "pexo/ast/convert.h"
#include "pexo/ast/term.h"
#include "pexo/util/json.h"

namespace pexo::ast {
namespace {

using ostrel::Result;
using ostrel::Status;
using ostrel::Unexpected;
using util::Native;

// A reference as an array of strings: string elements as they are, any other element as its text.
TermPtr RefStrings(const std::vector<TermPtr>& ref) {
  // The result keeps the length and order of the reference, one string per element.
  std::vector<TermPtr> out;
  out.reserve(ref.size());
  for (const TermPtr& t : ref) {
    if (const auto* s = t->get()->As<StringValue>()) {
      out.push_back(StringTerm(s->text()));
    } else {
      out.push_back(StringTerm(t->String()));
    }
  }
  return ArrayTerm(TermList(std::move(out), true));
}

// Empty parts are left out. Converting the inline definition is the one step that can fail, and
// its error goes back without a location; the caller adds that through BlockError.
Result<TermPtr> SchemaTerm(const SchemaAnnotation& s) {
  std::vector<TermPair> members;
  if (!s.Path.empty()) members.emplace_back(StringTerm("path"), RefStrings(s.Path));
  if (!s.Schema.empty()) members.emplace_back(StringTerm("schema"), RefStrings(s.Schema));
  if (s.Definition) {
    OSTREL_ASSIGN_OR_RETURN(ValuePtr def, InterfaceToValue(*s.Definition));
    members.emplace_back(StringTerm("definition"), NewTerm(std::move(def)));
  }
  return ObjectTerm(std::span<const TermPair>(members));
}

// Wraps a conversion failure as a compile error at the block's location. With `what` as "labels"
// the text is "invalid labels annotation " followed by the cause.
ostrel::Error BlockError(const Annotations& a, std::string_view what, const ostrel::Error& cause) {
  return ToError(NewError(kCompileErr, a.Location, "invalid %s annotation %s", what, cause.message()));
}

// False for an absent value, a value that is not a map, and an empty map, so a caller may
// dereference the optional after a true result.
bool NonEmptyMap(const std::optional<Native>& m) { return m && m->map() != nullptr && !m->map()->empty(); }

// Reads the members of a URL's object form onto `u`: the record's field names, exactly or without
// regard to case.
Status ReadURLObject(const Native& x, URL* u) {
  // A JSON null counts as success and leaves `u` as it was; any other value that is not an object
  // is an error.
  const util::NativeMap* m = x.map();
  if (m == nullptr) {
    if (x.is_null()) return ostrel::OkStatus();
    return Unexpected(
        ostrel::Errorf("json: cannot unmarshal %s into Go value of type url.URL", util::FormatTypeName(x)));
  }
  // Pairs a field name with the string it fills. The members are looked up in the order of this
  // table, not of the input, so with several wrong types the first in the table is reported.
  struct Text {
    std::string_view name;
    std::string* dst;
  };
  for (const Text& f :
       {Text{"Scheme", &u->Scheme}, Text{"Opaque", &u->Opaque}, Text{"User", &u->User}, Text{"Host", &u->Host},
        Text{"Path", &u->Path}, Text{"RawPath", &u->RawPath}, Text{"RawQuery", &u->RawQuery},
        Text{"Fragment", &u->Fragment}, Text{"RawFragment", &u->RawFragment}}) {
    const Native* v = m->FindField(f.name);
    // A missing or null member keeps the value `u` already had. Earlier members may already be
    // written when a later one fails, so callers should pass a scratch URL.
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) {
      return Unexpected(ostrel::Errorf("json: cannot unmarshal %s into Go struct field URL.%s of type string",
                                       util::FormatTypeName(*v), f.name));
    }
    *f.dst = v->text();
  }
  struct Flag {
    std::string_view name;
    bool* dst;
  };
  // The flags follow the same rules as the strings, but accept nothing other than a JSON boolean.
  for (const Flag& f : {Flag{"OmitHost", &u->OmitHost}, Flag{"ForceQuery", &u->ForceQuery}}) {
    const Native* v = m->FindField(f.name);
    if (v == nullptr || v->is_null()) continue;
    if (v->kind() != Native::Kind::kBool) {
      return Unexpected(ostrel::Errorf("json: cannot unmarshal %s into Go struct field URL.%s of type bool",
                                       util::FormatTypeName(*v), f.name));
    }
    *f.dst = v->bool_value();
  }
  return ostrel::OkStatus();
}

}  // namespace

// Builds the members into a list and makes the object at the end, so a failure returns no partial
// object. Unlike the JSON writer, it omits an empty scope and reports a value that cannot be
// converted instead of dropping it.
Result<TermPtr> toTerm(const Annotations* a) {
  if (a == nullptr) return NewTerm(NewObject());
  std::vector<TermPair> m;
  // Ten is the most members a block can yield: four scalars, four lists and two maps.
  m.reserve(10);
  // Adds a text member unless it is empty, so an unset field and an empty one look the same in the
  // result.
  auto text = [&](std::string_view key, const std::string& v) {
    if (!v.empty()) m.emplace_back(StringTerm(key), StringTerm(v));
  };
  text("scope", a->Scope);
  text("title", a->Title);
  if (a->Entrypoint) m.emplace_back(StringTerm("entrypoint"), BooleanTerm(true));
  text("description", a->Description);
  if (a->Organizations && !a->Organizations->empty()) {
    std::vector<TermPtr> orgs;
    for (const auto& o : *a->Organizations) orgs.push_back(StringTerm(o));
    m.emplace_back(StringTerm("organizations"), ArrayTerm(TermList(std::move(orgs), true)));
  }
  if (a->RelatedResources && !a->RelatedResources->empty()) {
    std::vector<TermPtr> rrs;
    for (const auto& r : *a->RelatedResources) rrs.push_back(toTerm(r));
    m.emplace_back(StringTerm("related_resources"), ArrayTerm(TermList(std::move(rrs), true)));
  }
  if (a->Authors && !a->Authors->empty()) {
    std::vector<TermPtr> authors;
    for (const auto& au : *a->Authors) authors.push_back(toTerm(au));
    m.emplace_back(StringTerm("authors"), ArrayTerm(TermList(std::move(authors), true)));
  }
  if (a->Schemas && !a->Schemas->empty()) {
    std::vector<TermPtr> schemas;
    for (const auto& s : *a->Schemas) {
      auto t = SchemaTerm(s);
      // The first schema that fails ends the whole conversion.
      if (!t) return Unexpected(BlockError(*a, "schema", t.error()));
      schemas.push_back(*std::move(t));
    }
    m.emplace_back(StringTerm("schemas"), ArrayTerm(TermList(std::move(schemas), true)));
  }
  // The key serves both as the member's name and as the word in the error text, so the two stay in
  // step.
  for (auto [key, src] : {std::pair{"custom", &a->Custom}, std::pair{"labels", &a->Labels}}) {
    if (!NonEmptyMap(*src)) continue;
    auto v = InterfaceToValue(**src);
    if (!v) return Unexpected(BlockError(*a, key, v.error()));
    m.emplace_back(StringTerm(key), NewTerm(*std::move(v)));
  }
  return ObjectTerm(std::span<const TermPair>(m));
}

// Each member is optional, so an author with neither name nor email gives an empty object. The
// JSON form differs: it writes the name even when it is empty.
TermPtr toTerm(const AuthorAnnotation& a) {
  std::vector<TermPair> m;
  if (!a.Name.empty()) m.emplace_back(StringTerm("name"), StringTerm(a.Name));
  if (!a.Email.empty()) m.emplace_back(StringTerm("email"), StringTerm(a.Email));
  return ObjectTerm(std::span<const TermPair>(m));
}

// The reference appears as rebuilt URL text, not as separate fields, and is left out when that
// text is empty.
TermPtr toTerm(const RelatedResourceAnnotation& r) {
  std::vector<TermPair> m;
  if (std::string ref = r.Ref.String(); !ref.empty()) m.emplace_back(StringTerm("ref"), StringTerm(ref));
  if (!r.Description.empty()) m.emplace_back(StringTerm("description"), StringTerm(r.Description));
  return ObjectTerm(std::span<const TermPair>(m));
}

// Works on local copies and assigns to `r` at the end, which is how a failure at any step leaves
// `r` untouched. JSON null is accepted and changes nothing.
Status UnmarshalJSON(std::string_view bytes, RelatedResourceAnnotation& r) {
  Native doc;
  OSTREL_RETURN_IF_ERROR(util::UnmarshalJSON(bytes, &doc));
  const util::NativeMap* m = doc.map();
  if (m == nullptr) {
    if (doc.is_null()) return ostrel::OkStatus();
    return Unexpected(ostrel::Errorf("json: cannot unmarshal %s into Go value of type ast.RelatedResourceAnnotation",
                                     util::FormatTypeName(doc)));
  }
  std::string description = r.Description;
  if (const Native* d = m->FindField("description"); d != nullptr && !d->is_null()) {
    if (!d->is_string()) {
      return Unexpected(ostrel::Errorf("json: cannot unmarshal %s into Go struct field .description of type string",
                                       util::FormatTypeName(*d)));
    }
    description = d->text();
  }
  // Starts from the current reference so that the object form can overlay it: with Scheme "https"
  // and Host "a", the input {"Host": "b"} changes the host and keeps the scheme. The text form
  // replaces the whole URL.
  URL u = r.Ref;
  // There is no null test here, unlike for the description: a null "ref" goes to ReadURLObject,
  // which accepts it without a change.
  if (const Native* ref = m->FindField("ref"); ref != nullptr) {
    if (ref->is_string()) {
      OSTREL_ASSIGN_OR_RETURN(u, ParseURL(ref->text()));
    } else {
      OSTREL_RETURN_IF_ERROR(ReadURLObject(*ref, &u));
    }
  }
  // Nothing below this point can return an error, so both fields change together or not at all.
  r.Ref = std::move(u);
  r.Description = std::move(description);
  return ostrel::OkStatus();
}

}  // namespace pexo::ast
