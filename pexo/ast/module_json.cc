/*
 * Turns a module tree, or a single rule or head, into JSON text. Each overload appends its node to
 * the caller's JsonWriter and calls the overloads for the nodes below, so a module comes out as
 * one continuous stream from a depth-first walk. The first error stops the walk and travels up as
 * the status, leaving the writer with an unfinished object, so the output counts only after an OK
 * status. The string-returning functions at the end build their own writer and hand back either
 * the whole text or the error.
 */
#include "pexo/ast/module_json.h"

#include "pexo/ast/engine_stack.h"
#include "internal/core/text.h"
#include "pexo/ast/annotations.h"
#include "pexo/ast/json/options.h"
#include "pexo/ast/parser_values.h"

namespace pexo::ast {
namespace {

// Writes the member even for a null location, as null. Callers that want it left out test the
// pointer first; the comment writer does not, so a comment has its location member in either case.
void WriteLocation(JsonWriter& w, std::string_view key, const LocationPtr& loc, const json::JsonNodeOptions& o) {
  w.Key(key);
  if (!loc) {
    w.Null();
    return;
  }
  std::string text;
  loc->MarshalJSONTo(text, LocationJSONOptions{o.ExcludeLocationFile, o.IncludeLocationText});
  // The location has already produced a finished JSON value in text; passing it through String
  // would quote it a second time.
  w.Raw(text);
}

ostrel::Status WriteTerms(JsonWriter& w, const std::vector<TermPtr>& terms) {
  w.BeginArray();
  for (const auto& t : terms) {
    if (t) {
      OSTREL_RETURN_IF_ERROR(t->MarshalJSONTo(w));
    } else {
      w.Null();
    }
  }
  w.EndArray();
  return ostrel::OkStatus();
}

template <class T>
ostrel::Result<std::string> OneShot(const T& node) {
  // The text is built in a local string, so when a node fails the error is returned and the
  // partial text is dropped.
  return WithEngineRoom([&]() -> ostrel::Result<std::string> {
    std::string out;
    JsonWriter w(&out, /*escape_html=*/true);
    OSTREL_RETURN_IF_ERROR(MarshalJSONTo(w, node));
    return out;
  });
}

}  // namespace

// Takes a pointer, unlike its siblings, because a module may have no package; that writes
// "package":null.
ostrel::Status MarshalJSONTo(JsonWriter& w, const Package* p) {
  if (p == nullptr) {
    w.Null();
    return ostrel::OkStatus();
  }
  const auto o = json::GetOptions();
  w.BeginObject();
  if (o.PackageLocation && p->Location) WriteLocation(w, "location", p->Location, o);
  w.Key("path");
  auto e = detail::RefElems(p->Path);
  OSTREL_RETURN_IF_ERROR(WriteTerms(w, std::vector<TermPtr>(e.begin(), e.end())));
  w.EndObject();
  return ostrel::OkStatus();
}

ostrel::Status MarshalJSONTo(JsonWriter& w, const Import& i) {
  const auto o = json::GetOptions();
  w.BeginObject();
  w.Key("path");
  if (i.Path) {
    OSTREL_RETURN_IF_ERROR(i.Path->MarshalJSONTo(w));
  } else {
    w.Null();
  }
  if (o.ImportLocation) {
    if (i.Location) WriteLocation(w, "location", i.Location, o);
    if (i.AliasLocation) WriteLocation(w, "alias_location", i.AliasLocation, o);
  }
  if (!i.Alias.empty()) {
    w.Key("alias");
    w.String(i.Alias);
  }
  w.EndObject();
  return ostrel::OkStatus();
}

ostrel::Status MarshalJSONTo(JsonWriter& w, const Head& h) {
  const auto o = json::GetOptions();
  w.BeginObject();
  if (!h.Name.empty()) {
    w.Key("name");
    w.String(h.Name);
  }
  w.Key("ref");
  // Emptiness decides here, not HasReference: a head read from "ref":[] with the name p is written
  // with a reference holding the one variable p.
  if (!h.Reference.empty()) {
    OSTREL_RETURN_IF_ERROR(WriteTerms(w, h.Reference));
  } else {
    OSTREL_RETURN_IF_ERROR(WriteTerms(w, {detail::VarT(h.Name, nullptr)}));
  }
  if (!h.Args.empty()) {
    w.Key("args");
    OSTREL_RETURN_IF_ERROR(WriteTerms(w, h.Args));
  }
  if (h.Key) {
    w.Key("key");
    OSTREL_RETURN_IF_ERROR(h.Key->MarshalJSONTo(w));
  }
  if (h.Value) {
    w.Key("value");
    OSTREL_RETURN_IF_ERROR(h.Value->MarshalJSONTo(w));
  }
  if (h.Assign) {
    w.Key("assign");
    w.Bool(true);
  }
  if (o.HeadLocation && h.Location) WriteLocation(w, "location", h.Location, o);
  w.EndObject();
  return ostrel::OkStatus();
}

ostrel::Status MarshalJSONTo(JsonWriter& w, const Rule& r) {
  const auto o = json::GetOptions();
  w.BeginObject();
  if (r.Default) {
    w.Key("default");
    w.Bool(true);
  }
  // Each else is nested inside the rule before it, so a chain of three rules gives objects three
  // deep and recurses as far.
  if (r.Else) {
    w.Key("else");
    OSTREL_RETURN_IF_ERROR(MarshalJSONTo(w, *r.Else));
  }
  w.Key("head");
  // Head is dereferenced without a test, so a rule needs one before it is written.
  OSTREL_RETURN_IF_ERROR(MarshalJSONTo(w, *r.Head));
  w.Key("body");
  OSTREL_RETURN_IF_ERROR(r.Body.MarshalJSONTo(w));
  if (!r.Annotations.empty()) {
    w.Key("annotations");
    w.BeginArray();
    for (const auto& a : r.Annotations) OSTREL_RETURN_IF_ERROR(MarshalJSONTo(w, *a));
    w.EndArray();
  }
  if (o.RuleLocation && r.Location) WriteLocation(w, "location", r.Location, o);
  w.EndObject();
  return ostrel::OkStatus();
}

ostrel::Status MarshalJSONTo(JsonWriter& w, const Comment& c) {
  const auto o = json::GetOptions();
  w.BeginObject();
  w.Key("Text");
  w.String(ostrel::EncodeBase64(c.Text));
  WriteLocation(w, "Location", c.Location, o);
  w.EndObject();
  return ostrel::OkStatus();
}

ostrel::Status MarshalJSONTo(JsonWriter& w, const Module& m) {
  w.BeginObject();
  w.Key("package");
  OSTREL_RETURN_IF_ERROR(MarshalJSONTo(w, m.Package.get()));
  if (!m.Imports.empty()) {
    w.Key("imports");
    w.BeginArray();
    for (const auto& i : m.Imports) OSTREL_RETURN_IF_ERROR(MarshalJSONTo(w, *i));
    w.EndArray();
  }
  if (!m.Annotations.empty()) {
    w.Key("annotations");
    w.BeginArray();
    for (const auto& a : m.Annotations) OSTREL_RETURN_IF_ERROR(MarshalJSONTo(w, *a));
    w.EndArray();
  }
  if (!m.Rules.empty()) {
    w.Key("rules");
    w.BeginArray();
    for (const auto& r : m.Rules) OSTREL_RETURN_IF_ERROR(MarshalJSONTo(w, *r));
    w.EndArray();
  }
  if (!m.Comments.empty()) {
    w.Key("comments");
    w.BeginArray();
    for (const auto& c : m.Comments) OSTREL_RETURN_IF_ERROR(MarshalJSONTo(w, *c));
    w.EndArray();
  }
  w.EndObject();
  return ostrel::OkStatus();
}

ostrel::Result<std::string> MarshalJSON(const Module& m) { return OneShot(m); }
ostrel::Result<std::string> MarshalJSON(const Rule& r) { return OneShot(r); }
ostrel::Result<std::string> MarshalJSON(const Head& h) { return OneShot(h); }

}  // namespace pexo::ast
