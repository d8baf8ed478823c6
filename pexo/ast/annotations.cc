/*
 * Converts metadata blocks between their forms: URL text to fields and back, a block to JSON, a
 * block to a rebound copy, and two blocks to an order. ParseURL and URL::String are a pair: the
 * parser keeps a raw path or fragment where the decoded form alone would not do, and String
 * prefers that raw text. Compare walks the fields in a fixed sequence through small helpers that
 * each return -1, 0 or 1. AnnotationsJSON drives MarshalJSONTo, which takes nested native values
 * through a side buffer before they reach the writer.
 */
#include "pexo/ast/annotations.h"

#include <algorithm>
#include <cctype>

#include "internal/core/text.h"
#include "pexo/ast/fresh_copy_internal.h"
#include "pexo/ast/json/options.h"
#include "pexo/ast/json_writer.h"
#include "pexo/ast/parser_values.h"
#include "pexo/ast/term_json.h"
#include "pexo/util/compare.h"
#include "pexo/util/json.h"
#include "pexo/util/path_segment.h"

namespace pexo::ast {
namespace {

// The error quotes the whole input `raw`, not the piece `s` being decoded, so a bad escape in a
// fragment is still reported against the full URL.
ostrel::Result<std::string> Unescape(std::string_view raw, std::string_view s) {
  auto out = util::PathSegmentUnescape(s);
  if (!out) return ostrel::Unexpected(ostrel::Errorf("parse %q: %s", raw, out.error().message()));
  return out;
}

std::string EscapePath(std::string_view s) { return util::PathEscape(s); }

// A scheme starts with a letter; digits, '+', '-' and '.' count from the second character on. The
// casts matter because the cctype functions are undefined for negative char values.
bool IsSchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  if (first) return false;
  return std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

int CmpStr(std::string_view a, std::string_view b) {
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// Lexicographic order by term value: the first differing pair decides, and if one list is a prefix
// of the other, the shorter sorts first.
int CmpTerms(const std::vector<TermPtr>& a, const std::vector<TermPtr>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    // Lists copied from one another can share terms, so equal pointers skip the deep comparison.
    if (a[i].get() == b[i].get()) continue;
    if (int c = TermValueCompare(*a[i], *b[i]); c != 0) return c < 0 ? -1 : 1;
  }
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return 0;
}

// An absent list compares as an empty one, so nullopt and an empty vector are equal here.
// Otherwise the order is lexicographic, with the shorter list first on a tie.
template <class T, class Cmp>
int CmpOptList(const std::optional<std::vector<T>>& a, const std::optional<std::vector<T>>& b, Cmp cmp) {
  static const std::vector<T> kEmpty;
  const auto& x = a ? *a : kEmpty;
  const auto& y = b ? *b : kEmpty;
  for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
    if (int c = cmp(x[i], y[i]); c != 0) return c;
  }
  if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
  return 0;
}

// As with the lists, an absent value equals an empty map. A caller that must tell the two apart
// has to test presence first.
int CmpNative(const std::optional<util::Native>& a, const std::optional<util::Native>& b) {
  static const util::Native kEmpty = util::Native::EmptyMap();
  const util::Native& x = a ? *a : kEmpty;
  const util::Native& y = b ? *b : kEmpty;
  return util::Compare(x, y);
}

// Writes each term as an object with its type name and its value, inside one array.
void WriteRefArray(JsonWriter& w, const std::vector<TermPtr>& ref) {
  w.BeginArray();
  for (const auto& t : ref) {
    w.BeginObject();
    w.Key("type");
    w.String(detail::ValueName(t));
    w.Key("value");
    (void)marshalValueTo(w, *t->get());
    w.EndObject();
  }
  w.EndArray();
}

}  // namespace

ostrel::Result<URL> ParseURL(std::string_view raw) {
  URL u;
  std::string_view rest = raw;
  // The fragment is cut first, so a '?', ':' or '/' after the '#' cannot be taken for a delimiter
  // of the other parts.
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    u.RawFragment = std::string(rest.substr(h + 1));
    OSTREL_ASSIGN_OR_RETURN(u.Fragment, Unescape(raw, rest.substr(h + 1)));
    // The raw form is kept only when decoding changed the text; when it is empty, String escapes
    // Fragment itself.
    if (u.Fragment == u.RawFragment) u.RawFragment.clear();
    rest = rest.substr(0, h);
  }
  if (!rest.empty() && IsSchemeChar(rest[0], true)) {
    // The run of scheme characters must end at a ':' to count. In "a/b:c" the run stops at '/', so
    // there is no scheme and the text stays in the path.
    size_t i = 1;
    while (i < rest.size() && IsSchemeChar(rest[i], false)) ++i;
    if (i < rest.size() && rest[i] == ':') {
      u.Scheme = ostrel::ASCIILower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    // A bare trailing '?' leaves RawQuery empty; the flag lets String write it back, so "p?" does
    // not become "p".
    if (u.RawQuery.empty()) u.ForceQuery = true;
    rest = rest.substr(0, q);
  }
  // A scheme followed by something other than '/' has no authority or path: "mailto:a" gives
  // Opaque "a", kept undecoded, and parsing ends here.
  if (!rest.empty() && rest[0] != '/' && !u.Scheme.empty()) {
    u.Opaque = std::string(rest);
    return u;
  }
  // Two slashes open an authority, but three mean that it is empty, which the next branch handles
  // when there is a scheme.
  if (rest.size() >= 2 && rest.substr(0, 2) == "//" && !(rest.size() >= 3 && rest[2] == '/')) {
    std::string_view auth = rest.substr(2);
    size_t slash = auth.find('/');
    // The path is taken from `auth` before `auth` is shortened on the next line. With no slash the
    // path is empty and substr(0, npos) keeps the entire authority.
    rest = slash == std::string_view::npos ? std::string_view() : auth.substr(slash);
    auth = auth.substr(0, slash);
    // The last '@' separates user from host, so "a@b@h" gives User "a@b" and Host "h".
    if (auto at = auth.rfind('@'); at != std::string_view::npos) {
      u.User = std::string(auth.substr(0, at));
      auth = auth.substr(at + 1);
    }
    OSTREL_ASSIGN_OR_RETURN(u.Host, Unescape(raw, auth));
  } else if (!u.Scheme.empty() && rest.size() >= 3 && rest.substr(0, 3) == "///") {
    // Drops the empty authority's two slashes: "///x" becomes the path "/x". With a scheme set,
    // String puts the "//" back.
    rest = rest.substr(2);
    u.OmitHost = false;
  }
  OSTREL_ASSIGN_OR_RETURN(u.Path, Unescape(raw, rest));
  // Keeps the written path when escaping the decoded one would not reproduce it, so String can
  // return the original spelling.
  if (EscapePath(u.Path) != rest) u.RawPath = std::string(rest);
  return u;
}

// Reassembles the parts in the order of a URL. Opaque, when set, replaces user, host and path;
// query and fragment follow in either case.
std::string URL::String() const {
  std::string out;
  if (!Scheme.empty()) out += Scheme + ":";
  if (!Opaque.empty()) {
    out += Opaque;
  } else {
    if (!Scheme.empty() || !Host.empty() || !User.empty()) {
      if (!OmitHost && (!Host.empty() || !Path.empty() || !User.empty())) out += "//";
      if (!User.empty()) out += User + "@";
      out += Host;
    }
    std::string path = RawPath.empty() ? EscapePath(Path) : RawPath;
    // Without this slash a relative path would run into the host name: host "h" and path "p" must
    // give "h/p".
    if (!path.empty() && path[0] != '/' && !Host.empty()) out += "/";
    out += path;
  }
  if (ForceQuery || !RawQuery.empty()) out += "?" + RawQuery;
  if (!Fragment.empty()) out += "#" + (RawFragment.empty() ? EscapePath(Fragment) : RawFragment);
  return out;
}

// Gives "Name <email>" when both are set, the bare name without an email, and "<email>" without a
// name.
std::string AuthorAnnotation::String() const {
  if (Email.empty()) return Name;
  if (Name.empty()) return "<" + Email + ">";
  return Name + " <" + Email + ">";
}

const void* NodePtr(const AnnotatedNode& n) {
  if (const auto* p = std::get_if<Package*>(&n)) return *p;
  if (const auto* p = std::get_if<Import*>(&n)) return *p;
  if (const auto* p = std::get_if<Rule*>(&n)) return *p;
  return nullptr;
}

// The member-wise copy leaves pointer members shared with the source, so the steps below replace
// those that need their own instance. The result is bound to `node`, whatever `a` was attached to.
AnnotationsPtr Copy(const Annotations& a, AnnotatedNode node) {
  auto out = std::make_shared<Annotations>(a);
  out->Location = detail::CopyLoc(a.Location);
  out->endLoc = detail::CopyLoc(a.endLoc);
  if (a.Compile) {
    // Compile is a shared pointer: without a new object, changing the copy's hints would change
    // the source's too. The terms of the unknowns are copied one by one as well.
    auto c = std::make_shared<CompileAnnotation>(*a.Compile);
    for (auto& r : c->Unknowns) {
      for (auto& t : r) t = t->Copy();
    }
    out->Compile = std::move(c);
  }
  if (a.Custom) out->Custom = util::DeepCopy(*a.Custom);
  if (a.Labels) out->Labels = util::DeepCopy(*a.Labels);
  out->node = node;
  return out;
}

// A package yields its full path. A rule yields the leading part of its reference up to the first
// non-ground element, so a reference a.b[x].c gives a.b.
std::vector<TermPtr> GetTargetPath(const Annotations& a) {
  if (const auto* p = std::get_if<Package*>(&a.node)) {
    auto e = detail::RefElems((*p)->Path);
    return std::vector<TermPtr>(e.begin(), e.end());
  }
  if (const auto* r = std::get_if<Rule*>(&a.node)) {
    auto ref = RuleRef(**r);
    if (!ref) return {};
    auto e = detail::RefElems(*ref);
    std::vector<TermPtr> out;
    for (size_t i = 0; i < e.size(); ++i) {
      // Element 0 is exempt because the head of a reference may be a variable, which is not
      // ground; testing it would make such a path empty.
      if (i > 0 && !e[i]->IsGround()) break;
      out.push_back(e[i]);
    }
    return out;
  }
  return {};
}

// A total walk over the content: null sorts before any block, then each field decides in turn.
// Location, endLoc and node take no part, so equal blocks at different places compare as 0.
int Compare(const Annotations* a, const Annotations* b) {
  if (a == b) return 0;
  if (a == nullptr) return -1;
  if (b == nullptr) return 1;
  // Puts "rule" after all other scopes before the names are compared. By name alone "subpackages"
  // would sort after "rule"; by rank it comes first.
  auto rank = [](const std::string& s) { return s == "rule" ? 1 : 0; };
  if (rank(a->Scope) != rank(b->Scope)) return rank(a->Scope) < rank(b->Scope) ? -1 : 1;
  if (int c = CmpStr(a->Scope, b->Scope); c != 0) return c;
  if (int c = CmpStr(a->Title, b->Title); c != 0) return c;
  if (int c = CmpStr(a->Description, b->Description); c != 0) return c;
  if (int c = CmpOptList(a->Organizations, b->Organizations,
                         [](const std::string& x, const std::string& y) { return CmpStr(x, y); });
      c != 0) {
    return c;
  }
  if (int c = CmpOptList(a->RelatedResources, b->RelatedResources,
                         [](const RelatedResourceAnnotation& x, const RelatedResourceAnnotation& y) {
                           if (int d = CmpStr(x.Description, y.Description); d != 0) return d;
                           return CmpStr(x.Ref.String(), y.Ref.String());
                         });
      c != 0) {
    return c;
  }
  if (int c = CmpOptList(a->Authors, b->Authors,
                         [](const AuthorAnnotation& x, const AuthorAnnotation& y) {
                           if (int d = CmpStr(x.Name, y.Name); d != 0) return d;
                           return CmpStr(x.Email, y.Email);
                         });
      c != 0) {
    return c;
  }
  if (int c = CmpOptList(a->Schemas, b->Schemas,
                         [](const SchemaAnnotation& x, const SchemaAnnotation& y) {
                           if (int d = CmpTerms(x.Path, y.Path); d != 0) return d;
                           if (int d = CmpTerms(x.Schema, y.Schema); d != 0) return d;
                           // Presence is settled here because CmpNative would treat a missing
                           // definition as equal to an empty map; a missing one sorts first.
                           if (x.Definition.has_value() != y.Definition.has_value()) return x.Definition ? 1 : -1;
                           if (!x.Definition) return 0;
                           return CmpNative(x.Definition, y.Definition);
                         });
      c != 0) {
    return c;
  }
  // Equal pointers, including two nulls, skip this part. Past the two null checks both sides
  // exist, so Unknowns and MaskRule can be read.
  if (a->Compile != b->Compile) {
    if (!a->Compile) return -1;
    if (!b->Compile) return 1;
    const auto& x = a->Compile->Unknowns;
    const auto& y = b->Compile->Unknowns;
    for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
      if (int d = CmpTerms(x[i], y[i]); d != 0) return d;
    }
    if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    if (int d = CmpTerms(a->Compile->MaskRule, b->Compile->MaskRule); d != 0) return d;
  }
  if (a->Entrypoint != b->Entrypoint) return a->Entrypoint ? 1 : -1;
  if (int c = CmpNative(a->Custom, b->Custom); c != 0) return c;
  return CmpNative(a->Labels, b->Labels);
}

// Gives an empty string if marshalling fails, dropping whatever the writer had already put into
// `out`.
std::string AnnotationsJSON(const Annotations& a) {
  std::string out;
  JsonWriter w(&out);
  if (!MarshalJSONTo(w, a)) return "";
  return out;
}

// Empty fields are left out, except "scope", which is written even when empty, as is an author's
// "name".
ostrel::Status MarshalJSONTo(JsonWriter& w, const Annotations& a) {
  w.BeginObject();
  if (!a.Description.empty()) {
    w.Key("description");
    w.String(a.Description);
  }
  if (a.Entrypoint) {
    w.Key("entrypoint");
    w.Bool(true);
  }
  if (a.Organizations && !a.Organizations->empty()) {
    w.Key("organizations");
    w.BeginArray();
    for (const auto& o : *a.Organizations) w.String(o);
    w.EndArray();
  }
  if (a.RelatedResources && !a.RelatedResources->empty()) {
    w.Key("related_resources");
    w.BeginArray();
    for (const auto& r : *a.RelatedResources) {
      w.BeginObject();
      w.Key("ref");
      w.String(r.Ref.String());
      if (!r.Description.empty()) {
        w.Key("description");
        w.String(r.Description);
      }
      w.EndObject();
    }
    w.EndArray();
  }
  if (a.Authors && !a.Authors->empty()) {
    w.Key("authors");
    w.BeginArray();
    for (const auto& au : *a.Authors) {
      w.BeginObject();
      w.Key("name");
      w.String(au.Name);
      if (!au.Email.empty()) {
        w.Key("email");
        w.String(au.Email);
      }
      w.EndObject();
    }
    w.EndArray();
  }
  if (a.Schemas && !a.Schemas->empty()) {
    w.Key("schemas");
    w.BeginArray();
    for (const auto& s : *a.Schemas) {
      w.BeginObject();
      w.Key("path");
      WriteRefArray(w, s.Path);
      if (!s.Schema.empty()) {
        w.Key("schema");
        WriteRefArray(w, s.Schema);
      }
      if (s.Definition) {
        // The definition is serialized to a side buffer before its key is written, so a failure
        // drops the member instead of leaving a key without a value.
        std::string def;
        if (util::AppendJSON(def, *s.Definition)) {
          w.Key("definition");
          w.Raw(def);
        }
      }
      w.EndObject();
    }
    w.EndArray();
  }
  if (a.Compile) {
    w.Key("compile");
    w.BeginObject();
    if (!a.Compile->Unknowns.empty()) {
      w.Key("unknowns");
      w.BeginArray();
      for (const auto& r : a.Compile->Unknowns) WriteRefArray(w, r);
      w.EndArray();
    }
    if (!a.Compile->MaskRule.empty()) {
      w.Key("mask_rule");
      WriteRefArray(w, a.Compile->MaskRule);
    }
    w.EndObject();
  }
  // One loop serves both maps; comparing the address tells which key to use. An absent, non-map or
  // empty value writes nothing.
  for (const auto* m : {&a.Custom, &a.Labels}) {
    if (*m && (*m)->map() != nullptr && !(*m)->map()->empty()) {
      std::string js;
      if (util::AppendJSON(js, **m)) {
        w.Key(m == &a.Custom ? "custom" : "labels");
        w.Raw(js);
      }
    }
  }
  w.Key("scope");
  w.String(a.Scope);
  if (!a.Title.empty()) {
    w.Key("title");
    w.String(a.Title);
  }
  // The location is governed by the JSON options in force, which also decide whether its file and
  // text appear.
  const json::JsonNodeOptions opts = json::GetOptions();
  if (opts.AnnotationsLocation && a.Location) {
    w.Key("location");
    std::string text;
    a.Location->MarshalJSONTo(text, LocationJSONOptions{opts.ExcludeLocationFile, opts.IncludeLocationText});
    w.Raw(text);
  }
  w.EndObject();
  return ostrel::OkStatus();
}

}  // namespace pexo::ast
