/*
 * Implements the manifest and bundle logic around loading: root and path matching, per-file
 * version patterns, JSON conversion, validation, data merging, comparison and reformatting. A
 * manifest is read by FromNative; validateAndInjectDefaults then fills in and trims its roots and
 * tests modules, wasm entries, patches and data against them. Those tests share one notion of
 * containment, by whole slash-separated segments, in which the empty root covers everything. A
 * file's version comes from the first matching glob, then the manifest's general version, then the
 * caller's default. Parsed modules can be dropped and rebuilt later from their raw text.
 */
#include "pexo/bundle/bundle.h"

#include <fnmatch.h>

#include <algorithm>
#include <set>

#include "internal/core/mutex.h"
#include "internal/core/text.h"
#include "pexo/ast/annotations.h"
#include "pexo/ast/capabilities.h"
#include "pexo/ast/ref.h"
#include "pexo/ast/term.h"
#include "pexo/format/format.h"
#include "pexo/storage/merge.h"
#include "pexo/util/doc.h"
#include "pexo/util/json.h"
#include "pexo/util/roundtrip.h"

namespace pexo::bundle {

// The path is parsed on the first call and then shared for the life of the process, as are the
// three below.
const storage::Path& BundlesBasePath() {
  static const storage::Path p = storage::MustParsePath("/system/bundles");
  return p;
}
const storage::Path& ModulesInfoBasePath() {
  static const storage::Path p = storage::MustParsePath("/system/modules");
  return p;
}
const storage::Path& LegacyManifestStoragePath() {
  static const storage::Path p = storage::MustParsePath("/system/bundle/manifest");
  return p;
}
const storage::Path& LegacyRevisionStoragePath() {
  static const storage::Path p = storage::MustParsePath("/system/bundle/manifest/revision");
  return p;
}

namespace {

// The mutex and the name live inside functions so that they exist at first use, even when called
// from another source file's static initializers, whose order C++ leaves open.
ostrel::Mutex& extensionMu() {
  static ostrel::Mutex mu;
  return mu;
}
std::string& extensionName() {
  static std::string name;
  return name;
}

// Yields at least one segment: "a/b" gives two, "" gives a single empty one, and "/a" gives an
// empty one followed by "a". Root checks therefore depend on leading slashes having been trimmed.
std::vector<std::string> splitSlash(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t i = s.find('/', start);
    if (i == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, i - start));
    start = i + 1;
  }
}

// The result is a view into the caller's text and must not outlive it.
std::string_view trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Compares whole segments, so "a/b" is a prefix of "a/b/c" but "a" is not a prefix of "ab".
bool isPrefix(const std::vector<std::string>& pre, const std::vector<std::string>& full) {
  if (pre.size() > full.size()) return false;
  return std::equal(pre.begin(), pre.end(), full.begin());
}

// Expands brace lists ({a,b}) into plain patterns; fails on unbalanced braces or brackets.
ostrel::Status expandBraces(std::string_view p, std::vector<std::string>& out, int depth) {
  // Depth grows by one for each group expanded, whether nested or following another, so seventeen
  // groups in a row fail. The size limit bounds the product: thirteen two-way groups would give
  // 8192 patterns and are refused.
  if (depth > 16 || out.size() > 4096) return ostrel::Unexpected(ostrel::Error("pattern too complex"));
  // Find the first top-level '{' outside a bracket class.
  size_t open = std::string_view::npos;
  for (size_t i = 0; i < p.size(); ++i) {
    // An escaped character is stepped over, so an escaped brace opens no group. The backslash
    // stays in the pattern for fnmatch to interpret.
    if (p[i] == '\\') {
      ++i;
      continue;
    }
    if (p[i] == '[') {
      size_t j = i + 1;
      // A ']' directly after '[' or after the negation sign is a member of the class, not its end:
      // "[]a]" closes at the second ']'.
      if (j < p.size() && (p[j] == '!' || p[j] == '^')) ++j;
      if (j < p.size() && p[j] == ']') ++j;
      while (j < p.size() && p[j] != ']') ++j;
      if (j >= p.size()) return ostrel::Unexpected(ostrel::Error("unexpected end of input, expected ']'"));
      i = j;
      continue;
    }
    if (p[i] == '}') return ostrel::Unexpected(ostrel::Error("unexpected '}'"));
    if (p[i] == '{') {
      open = i;
      break;
    }
  }
  // With no group left the pattern is plain and becomes one finished alternative; this is where
  // the recursion ends.
  if (open == std::string_view::npos) {
    out.emplace_back(p);
    return ostrel::OkStatus();
  }
  // Splits the group at its own commas only. In "x{a,{b,c}}y" the alternatives are "a" and
  // "{b,c}", since the inner comma is met at level 2.
  int level = 0;
  std::vector<std::string_view> alts;
  size_t altStart = open + 1;
  size_t close = std::string_view::npos;
  for (size_t i = open; i < p.size(); ++i) {
    char c = p[i];
    if (c == '\\') {
      ++i;
      continue;
    }
    if (c == '{') {
      ++level;
    } else if (c == '}') {
      if (--level == 0) {
        alts.push_back(p.substr(altStart, i - altStart));
        close = i;
        break;
      }
    } else if (c == ',' && level == 1) {
      alts.push_back(p.substr(altStart, i - altStart));
      altStart = i + 1;
    }
  }
  if (close == std::string_view::npos)
    return ostrel::Unexpected(ostrel::Error("unexpected end of input, expected '}'"));
  std::string_view head = p.substr(0, open), tail = p.substr(close + 1);
  // Each alternative is set between head and tail and the result is expanded again from its start,
  // which handles inner groups and later ones. The example above gives "xay" and "x{b,c}y", and
  // the latter then gives "xby" and "xcy".
  for (std::string_view a : alts) {
    std::string next(head);
    next.append(a);
    next.append(tail);
    OSTREL_RETURN_IF_ERROR(expandBraces(next, out, depth + 1));
  }
  return ostrel::OkStatus();
}

}  // namespace

// Brace expansion happens once here, because standard fnmatch patterns have no brace lists; Match
// then only tries the plain alternatives.
ostrel::Result<Glob> Glob::Compile(std::string_view pattern) {
  Glob g;
  OSTREL_RETURN_IF_ERROR(expandBraces(pattern, g.alternatives_, 0));
  return g;
}

bool Glob::Match(std::string_view text) const {
  std::string t(text);
  for (const std::string& a : alternatives_) {
    if (fnmatch(a.c_str(), t.c_str(), 0) == 0) return true;
  }
  return false;
}

bool HasExtension() {
  ostrel::MutexLock lock(extensionMu());
  return !extensionName().empty();
}

// Overlap means that one path equals or contains the other: "a/b" overlaps "a/b/c" but not "a/c".
// The empty path covers the whole tree and so overlaps anything; it needs its own test because its
// single empty segment is no prefix of "a".
bool RootPathsOverlap(std::string_view a, std::string_view b) {
  auto sa = splitSlash(a), sb = splitSlash(b);
  auto isEmpty = [](const std::vector<std::string>& s) { return s.size() == 1 && s[0].empty(); };
  if (isEmpty(sa) || isEmpty(sb)) return true;
  return isPrefix(sa, sb) || isPrefix(sb, sa);
}

// An empty root permits any path, while an empty list of roots permits none.
bool rootPathsContainSegments(const std::vector<std::string>& roots, const std::vector<std::string>& segs) {
  for (const std::string& r : roots) {
    if (r.empty()) return true;
    if (isPrefix(splitSlash(r), segs)) return true;
  }
  return false;
}

bool RootPathsContain(const std::vector<std::string>& roots, std::string_view path) {
  return rootPathsContainSegments(roots, splitSlash(path));
}

// Separates items by spaces, as in "[a b]"; the error texts on roots rely on this form.
std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

std::string SlashClean(std::string_view p) { return ostrel::CleanPath(p); }

std::string SlashDir(std::string_view p) {
  size_t i = p.rfind('/');
  if (i == std::string_view::npos) return ".";
  // The slash is kept in what is cleaned, so that for "/a" the input is "/" and not an empty
  // string.
  return SlashClean(p.substr(0, i + 1));
}

// Trailing slashes are dropped first, so "a/b/" gives "b". A path made only of slashes gives "/",
// and an empty one stays empty. The result is a view into p.
std::string_view SlashBase(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t i = p.rfind('/');
  if (i != std::string_view::npos && p.size() > 1) p.remove_prefix(i + 1);
  return p;
}

// Empty parts are skipped so that they add no slash. If nothing remains the result is empty,
// without a call to SlashClean. Doubled slashes, as from "a" and "/b", are left for SlashClean.
std::string SlashJoin(const std::vector<std::string_view>& parts) {
  std::string joined;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined.append(part);
  }
  if (joined.empty()) return "";
  return SlashClean(joined);
}

std::string modulePathWithPrefix(std::string_view bundleName, std::string_view modulePath) {
  // A name with a scheme is taken as a URL: its host and path prefix the module path.
  size_t scheme = bundleName.find("://");
  // The scheme must have at least one character; a name that starts with "://" is joined as a
  // plain name.
  if (scheme != std::string_view::npos && scheme > 0) {
    std::string_view rest = bundleName.substr(scheme + 3);
    size_t slash = rest.find('/');
    std::string_view host = rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // A query or fragment after the path is cut off so that it does not become part of the module
    // path.
    size_t q = path.find_first_of("?#");
    if (q != std::string_view::npos) path = path.substr(0, q);
    return SlashJoin({host, path, modulePath});
  }
  return SlashJoin({bundleName, modulePath});
}

// Manifest.

bool WasmResolver::Equal(const WasmResolver& other) const {
  if (Module != other.Module || Entrypoint != other.Entrypoint) return false;
  if (Annotations.size() != other.Annotations.size()) return false;
  // Annotations are compared by content and in order, so the same blocks in another order make the
  // resolvers differ.
  for (size_t i = 0; i < Annotations.size(); ++i) {
    if (ast::Compare(Annotations[i].get(), other.Annotations[i].get()) != 0) return false;
  }
  return true;
}

// Only absent roots are replaced by the single empty root, which covers everything. A list that is
// present but empty stays empty and permits nothing.
void Manifest::Init() {
  if (!Roots) Roots = std::vector<std::string>{""};
}

// Gives the same default as Init but leaves the manifest unchanged, so const methods can use it.
std::vector<std::string> Manifest::RootsOrDefault() const {
  if (!Roots) return {""};
  return *Roots;
}

// A root that is already covered is not added: with "a" present, "a/b" changes nothing. On a
// manifest without roots, Init puts in the empty root first, and that covers whatever is passed.
void Manifest::AddRoot(const std::string& root) {
  Init();
  if (!RootPathsContain(*Roots, root)) Roots->push_back(root);
}

void Manifest::SetLirraVersion(ast::LirraVersion v) {
  Init();
  LirraVersion = ast::Int(v);
}

// Looks the path up in the file patterns first and falls back to the manifest's general version,
// which may itself be absent. The patterns are compiled on demand and the result is kept in
// compiled_.
ostrel::Result<std::optional<int64_t>> Manifest::numericLirraVersionForFile(std::string_view path) const {
  if (!compiled_ || compiled_->entries.size() != FileLirraVersions.size()) {
    auto c = std::make_shared<Compiled>();
    for (const auto& [pattern, num] : FileLirraVersions) {  // std::map: ascending byte order
      auto g = Glob::Compile(pattern);
      if (!g) {
        return ostrel::Unexpected(
            ostrel::Errorf("failed to compile glob pattern %s: %s", pattern, g.error().message()));
      }
      c->entries.emplace_back(std::move(*g), num);
    }
    // Stored only after the whole set has compiled, so a bad pattern leaves no half-filled list
    // behind.
    compiled_ = std::move(c);
  }
  for (const auto& [g, num] : compiled_->entries) {
    if (g.Match(path)) return std::optional<int64_t>(num);
  }
  return LirraVersion;
}

// Tells two cases apart: no version stated gives kUndefined, so the caller can apply its default,
// while a stated number that is not known is an error.
ostrel::Result<ast::LirraVersion> Manifest::LirraVersionForFile(std::string_view path) const {
  OSTREL_ASSIGN_OR_RETURN(std::optional<int64_t> n, numericLirraVersionForFile(path));
  if (!n) return ast::LirraVersion::kUndefined;
  auto v = ast::LirraVersionFromIntStrict(*n);
  if (!v) {
    return ostrel::Unexpected(ostrel::Errorf("unknown bundle lirra-version %d for file '%s'", *n, std::string(path)));
  }
  return *v;
}

namespace {

bool nativeDeepEqual(const util::Native& a, const util::Native& b) { return a == b; }

bool fileVersionsEqual(const std::map<std::string, int64_t>& a, const std::map<std::string, int64_t>& b) {
  return a == b;
}

}  // namespace

// Resolvers are compared in order, but roots as sets, so their order and duplicates do not count.
// Absent roots equal a list holding just the empty root.
bool Manifest::Equal(const Manifest& other) const {
  if (Revision != other.Revision) return false;
  if (LirraVersion != other.LirraVersion) return false;
  if (!fileVersionsEqual(FileLirraVersions, other.FileLirraVersions)) return false;
  if (!nativeDeepEqual(Metadata, other.Metadata)) return false;
  if (WasmResolvers.size() != other.WasmResolvers.size()) return false;
  for (size_t i = 0; i < WasmResolvers.size(); ++i) {
    if (!WasmResolvers[i].Equal(other.WasmResolvers[i])) return false;
  }
  std::vector<std::string> ra = RootsOrDefault(), rb = other.RootsOrDefault();
  std::set<std::string> sa(ra.begin(), ra.end()), sb(rb.begin(), rb.end());
  return sa == sb;
}

// Since Equal applies the default roots, a manifest that only had Init called on it still counts
// as empty. One with an empty list of roots does not.
bool Manifest::Empty() const { return Equal(Manifest{}); }

Manifest Manifest::Copy() const {
  Manifest m = *this;
  // The copy has its roots filled in even if the source has none; Equal treats the two as the
  // same.
  m.Init();
  if (Metadata.is_map()) m.Metadata = util::Native::Map(*Metadata.map());
  return m;
}

namespace {

// Writes maps with sorted keys so that the text is stable, for instance "map[a:1 b:map[c:2]]".
// Other values, lists included, use their own String form.
void appendPlusV(std::string& out, const util::Native& v) {
  if (v.is_map() && v.map() != nullptr) {
    out += "map[";
    bool first = true;
    for (std::string_view k : v.map()->SortedKeys()) {
      if (!first) out += ' ';
      first = false;
      out.append(k);
      out += ':';
      appendPlusV(out, *v.map()->Find(k));
    }
    out += ']';
    return;
  }
  out += v.String();
}

}  // namespace

std::string Manifest::String() const {
  std::string wasm = "[";
  for (size_t i = 0; i < WasmResolvers.size(); ++i) {
    if (i > 0) wasm += ' ';
    wasm += "{Entrypoint:" + WasmResolvers[i].Entrypoint + " Module:" + WasmResolvers[i].Module + " Annotations:[";
    for (size_t j = 0; j < WasmResolvers[i].Annotations.size(); ++j) {
      if (j > 0) wasm += ' ';
      wasm += ast::AnnotationsJSON(*WasmResolvers[i].Annotations[j]);
    }
    wasm += "]}";
  }
  wasm += ']';
  std::string meta;
  if (Metadata.is_map()) {
    appendPlusV(meta, Metadata);
  } else {
    // Missing metadata prints just like an empty map.
    meta = "map[]";
  }
  std::string roots = FormatList(RootsOrDefault());
  if (LirraVersion) {
    return ostrel::Format("<revision: %q, lirra_version: %d, roots: %v, wasm: %s, metadata: %s>", Revision,
                          *LirraVersion, roots, wasm, meta);
  }
  return ostrel::Format("<revision: %q, roots: %v, wasm: %s, metadata: %s>", Revision, roots, wasm, meta);
}

// JSON form of annotations inside manifests: the block's own JSON object; read back field by field.
namespace {

// Goes through JSON text so that the shape is the one AnnotationsJSON defines, with no second list
// of fields to keep in step.
ostrel::Result<util::Native> annotationsToNative(const ast::Annotations& a) {
  util::Native v;
  OSTREL_RETURN_IF_ERROR(util::UnmarshalJSON(ast::AnnotationsJSON(a), &v));
  return v;
}

// Returns null both for a missing member and for one of another type. The pointer refers into m
// and is valid only while m is alive and unchanged.
const std::string* stringMember(const util::NativeMap& m, std::string_view k) {
  const util::Native* v = m.Find(k);
  return v != nullptr && v->is_string() ? &v->text() : nullptr;
}

// Reads leniently: members of the wrong type are skipped, as are list items of the wrong type in
// organizations and authors. Only a value that is not an object, or a related resource that cannot
// be converted, fails the whole block.
ostrel::Result<ast::AnnotationsPtr> annotationsFromNative(const util::Native& v) {
  if (!v.is_map() || v.map() == nullptr) return ostrel::Unexpected(ostrel::Error("annotations must be an object"));
  const util::NativeMap& m = *v.map();
  auto a = std::make_shared<ast::Annotations>();
  if (auto s = stringMember(m, "scope")) a->Scope = *s;
  if (auto s = stringMember(m, "title")) a->Title = *s;
  if (auto s = stringMember(m, "description")) a->Description = *s;
  if (const util::Native* e = m.Find("entrypoint"); e && e->kind() == util::Native::Kind::kBool) {
    a->Entrypoint = e->bool_value();
  }
  if (const util::Native* o = m.Find("organizations"); o && o->list()) {
    std::vector<std::string> orgs;
    for (const auto& x : *o->list()) {
      if (x.is_string()) orgs.push_back(x.text());
    }
    a->Organizations = std::move(orgs);
  }
  if (const util::Native* o = m.Find("authors"); o && o->list()) {
    std::vector<ast::AuthorAnnotation> authors;
    for (const auto& x : *o->list()) {
      if (!x.is_map() || !x.map()) continue;
      ast::AuthorAnnotation au;
      if (auto s = stringMember(*x.map(), "name")) au.Name = *s;
      if (auto s = stringMember(*x.map(), "email")) au.Email = *s;
      authors.push_back(std::move(au));
    }
    a->Authors = std::move(authors);
  }
  if (const util::Native* o = m.Find("related_resources"); o && o->list()) {
    std::vector<ast::RelatedResourceAnnotation> rr;
    for (const auto& x : *o->list()) {
      ast::RelatedResourceAnnotation r;
      // A related resource is turned back into text so that the ast decoder for that type reads
      // it.
      OSTREL_ASSIGN_OR_RETURN(std::string text, util::MarshalJSON(x));
      OSTREL_RETURN_IF_ERROR(ast::UnmarshalJSON(text, r));
      rr.push_back(std::move(r));
    }
    a->RelatedResources = std::move(rr);
  }
  if (const util::Native* o = m.Find("custom"); o && o->is_map()) a->Custom = *o;
  if (const util::Native* o = m.Find("labels"); o && o->is_map()) a->Labels = *o;
  return a;
}

}  // namespace

// The order of the Set calls matters, because MarshalJSON writes the members in that order.
// Revision is written even when empty. Roots are written whenever present, so an empty list stays
// distinct from absent roots when FromNative reads it back.
ostrel::Result<util::Native> Manifest::ToNative() const {
  util::NativeMap m;
  m.Set("revision", util::Native::String(Revision));
  if (Roots) {
    util::NativeList roots;
    for (const auto& r : *Roots) roots.push_back(util::Native::String(r));
    m.Set("roots", util::Native::List(std::move(roots)));
  }
  if (!WasmResolvers.empty()) {
    util::NativeList list;
    for (const auto& w : WasmResolvers) {
      util::NativeMap wm;
      if (!w.Entrypoint.empty()) wm.Set("entrypoint", util::Native::String(w.Entrypoint));
      if (!w.Module.empty()) wm.Set("module", util::Native::String(w.Module));
      if (!w.Annotations.empty()) {
        util::NativeList anns;
        for (const auto& a : w.Annotations) {
          OSTREL_ASSIGN_OR_RETURN(util::Native av, annotationsToNative(*a));
          anns.push_back(std::move(av));
        }
        wm.Set("annotations", util::Native::List(std::move(anns)));
      }
      list.push_back(util::Native::Map(std::move(wm)));
    }
    m.Set("wasm", util::Native::List(std::move(list)));
  }
  if (LirraVersion) m.Set("lirra_version", util::Native::Number(std::to_string(*LirraVersion)));
  if (!FileLirraVersions.empty()) {
    util::NativeMap fm;
    for (const auto& [k, n] : FileLirraVersions) fm.Set(k, util::Native::Number(std::to_string(n)));
    m.Set("file_lirra_versions", util::Native::Map(std::move(fm)));
  }
  if (Metadata.is_map() && Metadata.map() != nullptr && !Metadata.map()->empty()) m.Set("metadata", Metadata);
  return util::Native::Map(std::move(m));
}

ostrel::Result<std::string> Manifest::MarshalJSON() const {
  OSTREL_ASSIGN_OR_RETURN(util::Native v, ToNative());
  // Keys in their fixed order: write members in insertion order.
  std::string out = "{";
  bool first = true;
  for (const auto& e : *v.map()) {
    if (!first) out += ',';
    first = false;
    OSTREL_RETURN_IF_ERROR(util::AppendJSON(out, util::Native::String(e.key)));
    out += ':';
    OSTREL_RETURN_IF_ERROR(util::AppendJSON(out, e.value));
  }
  out += '}';
  return out;
}

namespace {

// The number's whole text must be an integer. For "1.5" stoll stops after one character, so idx is
// 1 against a size of 3 and the value is refused. A number too large for the type makes stoll
// throw, which ends in the same error.
ostrel::Result<int64_t> intOf(const util::Native& v, std::string_view what) {
  if (v.is_number()) {
    const std::string& t = v.text();
    try {
      size_t idx = 0;
      long long n = std::stoll(t, &idx);
      if (idx == t.size()) return static_cast<int64_t>(n);
    } catch (...) {
    }
  }
  return ostrel::Unexpected(
      ostrel::Errorf("json: cannot unmarshal %s into Go struct field %s of type int", v.String(), std::string(what)));
}

}  // namespace

// Null gives a default manifest, and a null revision, roots or lirra_version counts as absent.
// Those three fail on a wrong type, whereas wasm, file_lirra_versions and metadata are passed over
// when they are not of the expected container type.
ostrel::Result<Manifest> Manifest::FromNative(const util::Native& v) {
  Manifest m;
  if (v.is_null()) return m;
  if (!v.is_map() || v.map() == nullptr) {
    return ostrel::Unexpected(ostrel::Errorf("json: cannot unmarshal %s into manifest", util::FormatTypeName(v)));
  }
  const util::NativeMap& obj = *v.map();
  if (const util::Native* r = obj.Find("revision"); r && !r->is_null()) {
    if (!r->is_string()) return ostrel::Unexpected(ostrel::Error("json: cannot unmarshal revision: expected string"));
    m.Revision = r->text();
  }
  if (const util::Native* r = obj.Find("roots"); r && !r->is_null()) {
    if (!r->is_list()) return ostrel::Unexpected(ostrel::Error("json: cannot unmarshal roots: expected array"));
    std::vector<std::string> roots;
    if (r->list()) {
      for (const auto& x : *r->list()) {
        if (!x.is_string()) return ostrel::Unexpected(ostrel::Error("json: cannot unmarshal roots: expected string"));
        roots.push_back(x.text());
      }
    }
    // Set even for an empty array, which then permits nothing, unlike absent roots.
    m.Roots = std::move(roots);
  }
  if (const util::Native* w = obj.Find("wasm"); w && w->list()) {
    for (const auto& x : *w->list()) {
      if (!x.is_map() || !x.map())
        return ostrel::Unexpected(ostrel::Error("json: cannot unmarshal wasm: expected object"));
      WasmResolver wr;
      if (auto s = stringMember(*x.map(), "entrypoint")) wr.Entrypoint = *s;
      if (auto s = stringMember(*x.map(), "module")) wr.Module = *s;
      if (const util::Native* an = x.map()->Find("annotations"); an && an->list()) {
        for (const auto& a : *an->list()) {
          OSTREL_ASSIGN_OR_RETURN(ast::AnnotationsPtr ap, annotationsFromNative(a));
          wr.Annotations.push_back(std::move(ap));
        }
      }
      m.WasmResolvers.push_back(std::move(wr));
    }
  }
  if (const util::Native* lv = obj.Find("lirra_version"); lv && !lv->is_null()) {
    OSTREL_ASSIGN_OR_RETURN(int64_t n, intOf(*lv, "Manifest.lirra_version"));
    m.LirraVersion = n;
  }
  if (const util::Native* fv = obj.Find("file_lirra_versions"); fv && fv->map()) {
    for (const auto& e : *fv->map()) {
      OSTREL_ASSIGN_OR_RETURN(int64_t n, intOf(e.value, "Manifest.file_lirra_versions"));
      m.FileLirraVersions[e.key] = n;
    }
  }
  if (const util::Native* md = obj.Find("metadata"); md && md->is_map()) m.Metadata = *md;
  return m;
}

// Validation.

ostrel::Status validateAndInjectDefaults(Manifest& m, const Bundle& b) {
  m.Init();
  // Trimming must come before the checks below, because "/a" would otherwise split into an empty
  // segment and "a" and match no trimmed path.
  for (auto& r : *m.Roots) r = std::string(trimSlashes(r));
  const std::vector<std::string>& roots = *m.Roots;
  for (size_t i = 0; i < roots.size(); ++i) {
    for (size_t j = i + 1; j < roots.size(); ++j) {
      // Equal roots count as overlapping too, and the empty root overlaps any other, so it is
      // accepted only as the sole root.
      if (RootPathsOverlap(roots[i], roots[j])) {
        return ostrel::Unexpected(ostrel::Errorf("manifest has overlapped roots: '%s' and '%s'", roots[i], roots[j]));
      }
    }
  }
  if (m.LirraVersion) {
    auto v = ast::LirraVersionFromIntStrict(*m.LirraVersion);
    if (!v) return ostrel::Unexpected(ostrel::Errorf("manifest has %v", v.error().message()));
  }
  for (const auto& [pattern, n] : m.FileLirraVersions) {
    auto v = ast::LirraVersionFromIntStrict(n);
    if (!v) return ostrel::Unexpected(ostrel::Errorf("manifest has %v for file '%s'", v.error().message(), pattern));
  }
  const std::string rootsText = FormatList(roots);
  for (const ModuleFile& mf : b.Modules) {
    // Stays false when the module has no package or its path cannot be turned into a storage path.
    // Such a module is refused even if the roots cover everything.
    bool ok = false;
    std::string pkg;
    if (mf.Parsed && mf.Parsed->Package) {
      pkg = ast::String(*mf.Parsed->Package);
      const ast::Ref* ref = mf.Parsed->Package->Path ? mf.Parsed->Package->Path->get()->As<ast::Ref>() : nullptr;
      if (ref != nullptr) {
        auto p = storage::NewPathForRef(*ref);
        if (p) ok = rootPathsContainSegments(roots, p->segments());
      }
    } else {
      pkg = "<illegal nil package>";
    }
    if (!ok) {
      return ostrel::Unexpected(
          ostrel::Errorf("manifest roots %v do not permit '%v' in module '%s'", rootsText, pkg, mf.Path));
    }
  }
  // Resolvers name their module by path, so the paths of the bundle's wasm modules are collected
  // for the lookup.
  std::set<std::string> wasmPaths;
  for (const auto& w : b.WasmModules) wasmPaths.insert(w.Path);
  std::set<std::string> seenEntrypoints;
  for (const auto& wr : m.WasmResolvers) {
    if (wasmPaths.count(wr.Module) == 0) {
      return ostrel::Unexpected(
          ostrel::Errorf("manifest references wasm module '%s' but the module file does not exist", wr.Module));
    }
    if (!RootPathsContain(roots, wr.Entrypoint)) {
      return ostrel::Unexpected(ostrel::Errorf("manifest roots %v do not permit '%s' entrypoint for wasm module '%s'",
                                               rootsText, wr.Entrypoint, wr.Module));
    }
    // Insert reports false for a repeated entrypoint, so each one belongs to a single resolver.
    if (!seenEntrypoints.insert(wr.Entrypoint).second) {
      return ostrel::Unexpected(
          ostrel::Errorf("entrypoint '%s' cannot be used by more than one wasm module", wr.Entrypoint));
    }
  }
  for (const auto& op : b.Patch.Data) {
    std::string p(trimSlashes(op.Path));
    if (!RootPathsContain(roots, p)) {
      return ostrel::Unexpected(
          ostrel::Errorf("manifest roots %v do not permit data patch at path '%s'", rootsText, p));
    }
  }
  // In lazy loading mode the data tree is not checked here; the checks above still apply.
  if (b.lazyLoadingMode) return ostrel::OkStatus();

  // Walk the data tree depth first.
  struct Frame {
    util::Native node;
    std::string path;
  };
  std::vector<Frame> stack;
  // An absent data tree (a delta bundle without data) is walked like an empty object.
  stack.push_back({b.Data.is_null() ? util::Native::EmptyMap() : b.Data, ""});
  while (!stack.empty()) {
    Frame f = std::move(stack.back());
    stack.pop_back();
    std::string p(trimSlashes(f.path));
    std::vector<std::string> segs = splitSlash(p);
    // A root covers this node and so everything below it; there is no need to look further down.
    if (rootPathsContainSegments(roots, segs)) continue;
    bool descend = false;
    // A node above a root is allowed only as an object leading there. With root "a/b", the data
    // {"a":{"b":1}} passes: the top and "a" are descended into, and "a/b" is covered. {"a":1}
    // fails at "a", which is no object, and {"c":{}} fails at "c".
    if (util::IsObject(f.node)) {
      for (const std::string& r : roots) {
        std::string first = splitSlash(r)[0];
        for (const std::string& s : segs) {
          if (s.empty() || s == first) {
            descend = true;
            break;
          }
        }
        if (descend) break;
      }
    }
    if (!descend) {
      return ostrel::Unexpected(ostrel::Errorf(
          "manifest roots %v do not permit data at path '/%s' (hint: check bundle directory structure)", rootsText, p));
    }
    if (util::IsObject(f.node)) {
      // The frame was moved off the stack before, so growing the stack here cannot invalidate the
      // node being read.
      util::ForEachMember(f.node, [&](std::string_view k, const util::Native& v) {
        stack.push_back({v, f.path + "/" + std::string(k)});
      });
    }
  }
  return ostrel::OkStatus();
}

// Bundle.

ast::LirraVersion Bundle::LirraVersion(ast::LirraVersion def) const {
  if (Manifest.LirraVersion) {
    auto v = ast::LirraVersionFromIntStrict(*Manifest.LirraVersion);
    if (v) return *v;
  }
  return def;
}

// The version returned is usable in each case. When the lookup fails it is def, with the error
// beside it, and the caller decides whether to go on.
std::pair<ast::LirraVersion, std::optional<ostrel::Error>> Bundle::LirraVersionForFile(std::string_view path,
                                                                                       ast::LirraVersion def) const {
  auto v = Manifest.LirraVersionForFile(path);
  if (!v) return {def, v.error()};
  if (*v == ast::LirraVersion::kUndefined) return {def, std::nullopt};
  return {*v, std::nullopt};
}

// The modules are shared with the bundle, not copied. If two files end up with the same prefixed
// path, the later one replaces the earlier.
std::map<std::string, ast::ModulePtr> Bundle::ParsedModules(std::string_view bundleName) const {
  std::map<std::string, ast::ModulePtr> out;
  for (const auto& mf : Modules) out[modulePathWithPrefix(bundleName, mf.PathInBundle())] = mf.Parsed;
  return out;
}

void Bundle::DropParsedModules() {
  for (auto& mf : Modules) {
    // Only modules that kept their parser options are dropped, because ParseDroppedModules needs
    // those to rebuild them; others keep their tree.
    if (mf.ParsedWith) mf.Parsed = nullptr;
  }
}

// Parses Raw again with the options stored in the module. Modules that still have a tree are left
// alone, so a second call does nothing. On failure, those already restored stay restored.
ostrel::Status Bundle::ParseDroppedModules() {
  for (auto& mf : Modules) {
    if (mf.Parsed || !mf.ParsedWith) continue;
    OSTREL_ASSIGN_OR_RETURN(mf.Parsed, ast::ParseModuleWithOpts(mf.Path, mf.Raw, *mf.ParsedWith));
  }
  return ostrel::OkStatus();
}

// Wraps value in one object per key and merges the result into Data. Without keys the value itself
// becomes the tree to merge, so it must be an object.
ostrel::Status Bundle::insertData(const std::vector<std::string>& keys, util::Native value) {
  util::Native obj;
  if (keys.empty()) {
    if (!util::IsObject(value)) return ostrel::Unexpected(ostrel::Error("root value must be object"));
    obj = std::move(value);
  } else {
    obj = std::move(value);
    // Runs from the last key to the first, building from the inside out: keys "a", "b" and value 1
    // give {"b":1} and then {"a":{"b":1}}. Testing i before the decrement keeps the unsigned index
    // from wrapping.
    for (size_t i = keys.size(); i-- > 0;) {
      util::NativeMap m;
      m.Set(keys[i], std::move(obj));
      obj = util::Native::Map(std::move(m));
    }
  }
  // Merging into nothing (or an empty object) gives the object itself: no member is copied.
  if (Data.is_null() || (Data.is_map() && (Data.map() == nullptr || Data.map()->empty()))) {
    Data = std::move(obj);
    return ostrel::OkStatus();
  }
  auto merged = storage::merge::InterfaceMaps(Data, obj);
  if (!merged) {
    std::string joined;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (i > 0) joined += '/';
      joined += keys[i];
    }
    return ostrel::Unexpected(ostrel::Errorf("failed to insert data file from path %s", joined));
  }
  Data = std::move(*merged);
  return ostrel::OkStatus();
}

// Compares modules in order, then Wasm and Data; the manifest takes no part in the result. One
// leading slash in a module path is ignored, so "/a" and "a" are equal.
bool Bundle::Equal(const Bundle& other) const {
  if (Modules.size() != other.Modules.size()) return false;
  auto trim = [](std::string_view s) {
    if (!s.empty() && s.front() == '/') s.remove_prefix(1);
    return s;
  };
  for (size_t i = 0; i < Modules.size(); ++i) {
    const auto& a = Modules[i];
    const auto& b = other.Modules[i];
    if (a.URL != b.URL || trim(a.Path) != trim(b.Path)) return false;
    // Equal pointers, including two absent trees, need no comparison by content.
    if (a.Parsed != b.Parsed && ast::Compare(a.Parsed.get(), b.Parsed.get()) != 0) return false;
    if (a.Raw != b.Raw) return false;
  }
  if (Wasm != other.Wasm) return false;
  return Data == other.Data;
}

Bundle Bundle::Copy() const {
  // The member-wise copy still shares parsed modules with the source, so data, trees and manifest
  // are then replaced by copies of their own.
  Bundle b = *this;
  b.Data = util::CopyKeepingCompact(Data);
  for (auto& mf : b.Modules) {
    if (mf.Parsed) mf.Parsed = ast::Copy(*mf.Parsed);
  }
  b.Manifest = Manifest.Copy();
  return b;
}

// Formats for kV1, but a parsed module keeps its own version because the preserve option is on.
ostrel::Status Bundle::FormatModules(bool useModulePath) {
  BundleFormatOptions o;
  o.LirraVersion = ast::LirraVersion::kV1;
  o.PreserveModuleLirraVersion = true;
  o.UseModulePath = useModulePath;
  return FormatModulesWithOptions(o);
}

ostrel::Status Bundle::FormatModulesForLirraVersion(ast::LirraVersion v, bool preserve, bool useModulePath) {
  BundleFormatOptions o;
  o.LirraVersion = v;
  o.PreserveModuleLirraVersion = preserve;
  o.UseModulePath = useModulePath;
  return FormatModulesWithOptions(o);
}

// Replaces each module's Raw with formatted text and leaves its parsed tree as it is. An error
// ends the loop, and modules handled before it keep their new text.
ostrel::Status Bundle::FormatModulesWithOptions(const BundleFormatOptions& opts) {
  for (auto& mf : Modules) {
    // Built anew for each module, since preserving a module's version overwrites the target and
    // must not carry over to the next.
    format::Opts fo;
    fo.LirraVersion = opts.LirraVersion;
    if (opts.Capabilities) {
      fo.Capabilities = opts.Capabilities;
    } else {
      ast::CapabilitiesOptions co;
      co.CapabilitiesLirraVersion = opts.LirraVersion;
      fo.Capabilities = std::make_shared<const ast::Capabilities>(ast::CapabilitiesForThisVersion(co));
    }
    if (mf.Parsed) {
      auto po = std::make_shared<ast::ParserOptions>();
      ast::LirraVersion mv = mf.Parsed->lirraVersion.Min();
      po->lirraVersion = mv;
      if (opts.PreserveModuleLirraVersion) fo.LirraVersion = mv;
      // For this comparison kV0V1 counts as kV0. The parser gets the formatter's capabilities only
      // if the module is in the target version; otherwise they would describe another version than
      // the one being parsed.
      ast::LirraVersion target = fo.LirraVersion == ast::LirraVersion::kV0V1 ? ast::LirraVersion::kV0 : fo.LirraVersion;
      if (target == po->lirraVersion) po->capabilities = fo.Capabilities;
      fo.ParserOptions = po;
    }
    ostrel::Result<std::string> out = std::string();
    // Source text is preferred when there is any. The tree is used only for a module that has one
    // but no text, and a module with neither goes through the source path with empty text.
    if (!mf.Raw.empty() || !mf.Parsed) {
      out = format::SourceWithOpts(opts.UseModulePath ? mf.Path : mf.URL, mf.Raw, fo);
    } else {
      out = format::AstWithOpts(ast::NodeRef(*mf.Parsed), fo);
    }
    if (!out) return ostrel::Unexpected(out.error());
    mf.Raw = std::move(*out);
  }
  return ostrel::OkStatus();
}

}  // namespace pexo::bundle
