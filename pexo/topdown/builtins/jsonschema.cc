// json.verify_schema and json.match_schema: a JSON Schema validator for drafts 04, 06 and 07 over
// native JSON data. Numbers compare by exact decimal value, "pattern" and "patternProperties" use
// RE2, "format" is checked for the formats the drafts define, references resolve against the base URI
// that "$id" (or "id") sets (JSON pointers, plain-name fragments, embedded resources), the drafts'
// meta-schemas come from built-in copies, other remote http(s) documents are fetched only from hosts
// the allow list names, and every other scheme ("file:" included) is refused. Compiled schemas are
// kept in the inter-query value store.
#include <re2/re2.h>

#include <gmpxx.h>

#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <string>
#include <vector>

#include "internal/core/text.h"
#include "pexo/ast/capabilities.h"
#include "pexo/ast/convert.h"
#include "pexo/ast/schema.h"
#include "pexo/topdown/builtins/families.h"
#include "pexo/topdown/builtins/jose.h"
#include "pexo/topdown/builtins/jsonschema_internal.h"
#include "pexo/topdown/builtins/opaque.h"
#include "pexo/topdown/cache/cache.h"
#include "pexo/util/json.h"

namespace pexo::topdown::builtins {
namespace {

using ostrel::Errorf;
using ostrel::Result;
using util::Native;
using util::NativeMap;

// Shared bound for the indexing walk and for validation. Validation also counts each "$ref" hop,
// so a schema such as {"$ref": "#"} that refers to itself ends at this bound instead of recursing
// without end.
constexpr int kMaxDepth = 200;
// Counts fetched documents only; the root and the built-in meta-schemas do not use it up. The
// seventeenth fetch for one schema fails the compilation with a bound error.
constexpr size_t kMaxRemote = 16;

// RFC 3986 reference resolution, for the base URIs of "$id" and the targets of "$ref".
struct URIParts {
  std::string scheme, authority, path, query, fragment;
  bool has_scheme = false, has_authority = false, has_query = false, has_fragment = false;
};

// Cuts parts off in a fixed order: fragment, query, scheme, authority, and what is left is the
// path. Taking the fragment and query first keeps a ':' or '/' inside them from being read as a
// scheme or path separator. No input is rejected.
URIParts ParseURI(std::string_view s) {
  URIParts u;
  if (size_t h = s.find('#'); h != std::string_view::npos) {
    u.has_fragment = true;
    u.fragment = std::string(s.substr(h + 1));
    s = s.substr(0, h);
  }
  if (size_t q = s.find('?'); q != std::string_view::npos) {
    u.has_query = true;
    u.query = std::string(s.substr(q + 1));
    s = s.substr(0, q);
  }
  // A colon ends a scheme only if the text starts with a letter and has no '/' before the colon.
  // "a/b:c" therefore stays a relative path, while "http:x" has the scheme "http".
  if (size_t c = s.find(':'); c != std::string_view::npos && c > 0 && std::isalpha(static_cast<unsigned char>(s[0])) &&
                              s.substr(0, c).find('/') == std::string_view::npos) {
    u.has_scheme = true;
    u.scheme = ostrel::ASCIILower(s.substr(0, c));
    s = s.substr(c + 1);
  }
  if (s.starts_with("//")) {
    s.remove_prefix(2);
    size_t slash = s.find('/');
    u.has_authority = true;
    // Scheme and authority are lower-cased because resolved URIs are used as exact map keys and
    // the host is later compared with the allow list. Path, query and fragment keep their case.
    u.authority = ostrel::ASCIILower(s.substr(0, slash));
    s = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
  }
  u.path = std::string(s);
  return u;
}

// Splits the path at '/' and keeps a stack of segments: "." is dropped and ".." pops one, or does
// nothing when the stack is empty. "/a/b/../c" gives "/a/c", and "/../x" gives "/x".
std::string RemoveDotSegments(std::string_view in) {
  std::vector<std::string_view> out;
  const bool absolute = in.starts_with("/");
  bool trailing = false;
  size_t i = absolute ? 1 : 0;
  // The bound is inclusive so that a path ending in '/' yields one last empty segment, which keeps
  // the slash: "/a/" becomes the segments "a" and "" and is joined back to "/a/".
  while (i <= in.size()) {
    size_t slash = in.find('/', i);
    std::string_view seg = in.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    // A path that ends in a dot segment names a directory, so it must end in '/': "/a/b/.." leaves
    // only "a" on the stack and becomes "/a/", not "/a".
    trailing = slash == std::string_view::npos && (seg == "." || seg == "..");
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
    } else if (seg != ".") {
      out.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  std::string r = absolute ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) r += (k ? "/" : "") + std::string(out[k]);
  if (trailing && !r.empty() && r.back() != '/') r += '/';
  return r;
}

std::string ResolveURI(std::string_view base, std::string_view ref) {
  URIParts b = ParseURI(base), r = ParseURI(ref), t;
  if (r.has_scheme) {
    t = r;
    t.path = RemoveDotSegments(r.path);
  } else {
    if (r.has_authority) {
      t.has_authority = true;
      t.authority = r.authority;
      t.path = RemoveDotSegments(r.path);
      t.has_query = r.has_query;
      t.query = r.query;
    } else {
      // A reference with no path, such as "#/definitions/a", stays in the base document and keeps
      // the base query unless it brings its own.
      if (r.path.empty()) {
        t.path = b.path;
        t.has_query = r.has_query || b.has_query;
        t.query = r.has_query ? r.query : b.query;
      } else {
        if (r.path[0] == '/') {
          t.path = RemoveDotSegments(r.path);
        } else if (b.has_authority && b.path.empty()) {
          t.path = RemoveDotSegments("/" + r.path);
        } else {
          // Replaces the base path after its last '/': "/schemas/root.json" with "item.json" gives
          // "/schemas/item.json". A base path without a slash is replaced whole.
          size_t last = b.path.rfind('/');
          t.path = RemoveDotSegments((last == std::string::npos ? "" : b.path.substr(0, last + 1)) + r.path);
        }
        t.has_query = r.has_query;
        t.query = r.query;
      }
      t.has_authority = b.has_authority;
      t.authority = b.authority;
    }
    t.has_scheme = b.has_scheme;
    t.scheme = b.scheme;
  }
  // The fragment comes from the reference alone; a fragment of the base is never inherited.
  t.has_fragment = r.has_fragment;
  t.fragment = r.fragment;
  std::string out;
  if (t.has_scheme) out += t.scheme + ":";
  if (t.has_authority) out += "//" + t.authority;
  out += t.path;
  if (t.has_query) out += "?" + t.query;
  if (t.has_fragment && !t.fragment.empty()) out += "#" + t.fragment;
  return out;
}

// The document part of an absolute URI and its fragment.
std::pair<std::string, std::string> SplitFragment(const std::string& uri) {
  size_t h = uri.find('#');
  if (h == std::string::npos) return {uri, ""};
  return {uri.substr(0, h), uri.substr(h + 1)};
}

// The base URI of a schema that names none: relative references resolve below it and are never
// fetched.
constexpr std::string_view kRootBase = "pexo-schema:///root.json";

// Where the schemas of one set of documents are: resources by absolute URI, plain-name anchors, and
// the absolute target of every "$ref".
struct Resources {
  // The pointers here and in anchors are not owned. They point into documents held elsewhere,
  // which must neither move nor be freed while the index is in use. Keys carry no fragment.
  std::map<std::string, const Native*> docs;
  // Keyed by document URI, '#' and name, so the same plain name can occur in two documents without
  // a clash.
  std::map<std::string, const Native*> anchors;
  // Keyed by the address of the object that holds the "$ref", because the base URI in force there
  // is known only during the walk. Validation looks the target up by that address, so copying a
  // schema node loses its entry.
  std::unordered_map<const Native*, std::string> refs;
};

struct PendingRef {
  std::string target;  // absolute
  // The reference as the schema spells it, used in error messages in place of the resolved URI.
  std::string written;
};

// Records the resources, anchors and references below one document; returns the compile errors of
// its patterns and its nesting.
class Indexer {
 public:
  Indexer(Resources& res, int draft, std::map<std::string, std::unique_ptr<RE2>>* patterns,
          std::vector<PendingRef>* pending)
      : res_(res), draft_(draft), patterns_(patterns), pending_(pending) {}

  // Visits a document depth first. base is passed by value, so an identifier changes it for the
  // schema that carries it and for those below, but not for its siblings. An error stops the walk
  // and leaves the entries recorded so far in place.
  ostrel::Status Walk(const Native& s, std::string base, int depth) {
    if (depth > kMaxDepth) return ostrel::Unexpected(NewBoundErr("schema nested too deeply"));
    // Covers keywords that hold a list of schemas, such as "allOf" or the tuple form of "items".
    // The elements share the base of the enclosing schema.
    if (s.is_list()) {
      for (const Native& e : *s.list()) OSTREL_RETURN_IF_ERROR(Walk(e, base, depth + 1));
      return ostrel::OkStatus();
    }
    if (!s.is_map()) return ostrel::OkStatus();
    const Native* ref = s.map()->Find("$ref");
    if (ref != nullptr && ref->is_string()) {
      std::string target = ResolveURI(base, ref->text());
      res_.refs[&s] = target;
      // target is moved only after the line above has copied it into refs. With a null pending_,
      // references are recorded but not queued for fetching.
      if (pending_ != nullptr) pending_->push_back({std::move(target), ref->text()});
    }
    // Validation ignores the members beside "$ref", and an identifier beside it sets no base; schemas
    // below them stay reachable by pointer.
    for (const char* idk : {"$id", "id"}) {
      if (ref != nullptr) break;
      // Draft 4 uses "id" and drafts 6 and 7 use "$id", and the other spelling is skipped. With
      // draft 0 both count and "$id" is tried first.
      if ((draft_ == 4 && idk[0] == '$') || ((draft_ == 6 || draft_ == 7) && idk[0] != '$')) continue;
      const Native* id = s.map()->Find(idk);
      if (id == nullptr || !id->is_string()) continue;
      auto [doc, frag] = SplitFragment(ResolveURI(base, id->text()));
      // An identifier without a fragment names a resource, and one with a plain name, such as
      // "#item", names an anchor. A fragment that starts with '/' records neither, though the base
      // still becomes its document part.
      if (frag.empty()) {
        // emplace keeps an existing entry, so when two schemas claim one URI the first visited
        // stays.
        res_.docs.emplace(doc, &s);
      } else if (frag[0] != '/') {
        res_.anchors.emplace(doc + "#" + frag, &s);
      }
      base = doc;
      break;
    }
    for (const auto& e : *s.map()) {
      // These values are data, not schemas: an "$id" or "$ref" key inside an enum value must not
      // be indexed as if it were a keyword.
      if (e.key == "enum" || e.key == "const" || e.key == "default" || e.key == "examples" || e.key == "$ref") continue;
      if (e.key == "pattern" && e.value.is_string()) OSTREL_RETURN_IF_ERROR(Pattern(e.value.text()));
      if (e.key == "patternProperties" && e.value.is_map()) {
        for (const auto& p : *e.value.map()) OSTREL_RETURN_IF_ERROR(Pattern(p.key));
      }
      // The keys of these maps are names chosen by the schema's author, so only their values are
      // walked as schemas. Walking the map itself would take a property called "pattern" or "$id"
      // for a keyword.
      if (e.key == "properties" || e.key == "patternProperties" || e.key == "definitions" || e.key == "dependencies") {
        if (e.value.is_map()) {
          for (const auto& p : *e.value.map()) OSTREL_RETURN_IF_ERROR(Walk(p.value, base, depth + 1));
        }
        continue;
      }
      OSTREL_RETURN_IF_ERROR(Walk(e.value, base, depth + 1));
    }
    return ostrel::OkStatus();
  }

 private:
  ostrel::Status Pattern(const std::string& p) {
    // Each pattern text is compiled once, however often it occurs, and the text is the key
    // Validator looks it up by. Without a pattern table nothing is compiled or rejected.
    if (patterns_ == nullptr || patterns_->count(p)) return ostrel::OkStatus();
    // Quiet stops RE2 from logging a bad pattern itself; the error reaches the caller through the
    // returned status instead.
    auto re = std::make_unique<RE2>(p, RE2::Quiet);
    if (!re->ok()) return ostrel::Unexpected(Errorf("invalid regular expression %q: %s", p, re->error()));
    (*patterns_)[p] = std::move(re);
    return ostrel::OkStatus();
  }

  Resources& res_;
  int draft_;
  std::map<std::string, std::unique_ptr<RE2>>* patterns_;
  std::vector<PendingRef>* pending_;
};

// The drafts' meta-schemas, read once.
struct MetaSchemas {
  // Held through unique_ptr so that the nodes keep their addresses when the vector grows, since
  // res points into them.
  std::vector<std::unique_ptr<Native>> docs;
  Resources res;
};

// Built on the first call by a function-local static, whose initialisation runs once even with
// concurrent callers. The object is never deleted, so pointers into it hold until the process
// ends.
const MetaSchemas& Metas() {
  static const MetaSchemas* metas = [] {
    auto* m = new MetaSchemas();
    for (const MetaSchemaText& t : MetaSchemaTexts()) {
      auto doc = std::make_unique<Native>();
      if (!util::UnmarshalJSON(t.json, doc.get())) continue;
      const std::string uri(t.uri);
      Indexer idx(m->res, t.draft, nullptr, nullptr);
      std::ignore = idx.Walk(*doc, uri, 0);
      // Assigned after the walk, so the listed URI leads to the document root whatever the walk
      // entered for it. The next line adds the same document under "https" by replacing the
      // leading "http", which relies on each listed URI starting that way.
      m->res.docs[uri] = doc.get();
      m->res.docs["https" + uri.substr(4)] = doc.get();
      m->docs.push_back(std::move(doc));
    }
    return m;
  }();
  return *metas;
}

// Turns a JSON number text into an exact fraction. The digits are gathered without the point, and
// each fractional digit lowers the exponent by one: "-12.50e1" gives digits 1250 and exponent -2 +
// 1 = -1, so 1250 / 10 = 125 and the result is -125.
mpq_class Rational(std::string_view text) {
  bool neg = !text.empty() && text[0] == '-';
  if (neg) text.remove_prefix(1);
  std::string digits;
  long exp10 = 0;
  size_t i = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) digits.push_back(text[i]);
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i, --exp10)
      digits.push_back(text[i]);
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E'))
    exp10 += std::strtol(std::string(text.substr(i + 1)).c_str(), nullptr, 10);
  if (digits.empty()) digits = "0";
  mpq_class q{mpz_class(digits, 10)};
  mpz_class p;
  // The clamp limits the power of ten that gets built, so a short text such as 1e999999999 cannot
  // demand a number with a billion digits.
  mpz_ui_pow_ui(p.get_mpz_t(), 10, static_cast<unsigned long>(std::labs(std::clamp(exp10, -4000L, 4000L))));
  if (exp10 > 0) q *= p;
  if (exp10 < 0) q /= p;
  return neg ? mpq_class(-q) : q;
}

std::string TypeName(const Native& v) {
  switch (v.kind()) {
    case Native::Kind::kNull:
      return "null";
    case Native::Kind::kBool:
      return "boolean";
    case Native::Kind::kNumber: {
      // The value decides, not the spelling: "1.0" and "10e-1" reduce to denominator 1 and are
      // integers, while "1.5" is 3/2 and is a number.
      mpq_class q = Rational(v.text());
      return q.get_den() == 1 ? "integer" : "number";
    }
    case Native::Kind::kString:
      return "string";
    case Native::Kind::kList:
      return "array";
    case Native::Kind::kMap:
      return "object";
    default:
      return "unknown";
  }
}

// Deep equality as "enum", "const" and "uniqueItems" need it. Numbers are compared by value before
// the kinds are looked at, lists element by element in order, and maps without regard to key
// order.
bool JSONEqual(const Native& a, const Native& b) {
  if (a.is_number() && b.is_number()) return jose::CompareNumberTexts(a.text(), b.text()) == 0;
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Native::Kind::kNull:
      return true;
    case Native::Kind::kBool:
      return a.bool_value() == b.bool_value();
    case Native::Kind::kString:
      return a.text() == b.text();
    case Native::Kind::kList: {
      if (a.list()->size() != b.list()->size()) return false;
      for (size_t i = 0; i < a.list()->size(); ++i) {
        if (!JSONEqual((*a.list())[i], (*b.list())[i])) return false;
      }
      return true;
    }
    case Native::Kind::kMap: {
      // With equal sizes, finding each key of a in b is enough; b cannot hold a further key.
      if (a.map()->size() != b.map()->size()) return false;
      for (const auto& e : *a.map()) {
        const Native* o = b.map()->Find(e.key);
        if (o == nullptr || !JSONEqual(e.value, *o)) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

// JSON text for use in messages; a value that cannot be marshalled shows as "?" rather than
// failing the validation.
std::string Compact(const Native& v) {
  auto t = util::MarshalJSON(v);
  return t ? *t : "?";
}

// Counts code points by skipping UTF-8 continuation bytes, those of the form 10xxxxxx. "é" is two
// bytes but counts as one, so "minLength" and "maxLength" measure characters and not bytes.
size_t Runes(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

struct Violation {
  // type is the short key of the broken rule, field the dotted path to the value within the
  // document, and desc the readable message.
  std::string type, field, desc;
};

// One compiled schema: the documents (the root and fetched remote ones), where their schemas are, and
// the compiled patterns.
struct CompiledSchema {
  // res holds addresses inside this value, so it must be in its final place before Compiler runs
  // and must not be changed, copied or moved afterwards.
  Native root;
  int draft = 0;  // 4, 6, 7 or 0 for any
  // Held through unique_ptr for stable addresses, and keyed by the URI without fragment that was
  // fetched.
  std::map<std::string, std::unique_ptr<Native>> remote;
  Resources res;
  std::map<std::string, std::unique_ptr<RE2>> patterns;
};

class Compiler {
 public:
  Compiler(CompiledSchema& c, const BuiltinContext& bctx) : c_(c), bctx_(bctx) {}

  ostrel::Status Compile() {
    std::vector<PendingRef> pending;
    Indexer idx(c_.res, c_.draft, &c_.patterns, &pending);
    // The root is entered under the default base before the walk, so "#/..." references resolve
    // even in a schema without an identifier. If it has one, the walk adds it under that URI as
    // well.
    c_.res.docs.emplace(std::string(kRootBase), &c_.root);
    OSTREL_RETURN_IF_ERROR(idx.Walk(c_.root, std::string(kRootBase), 0));
    // References to documents neither here nor among the meta-schemas are fetched, which may bring
    // further references.
    for (size_t i = 0; i < pending.size(); ++i) {
      const std::string doc = SplitFragment(pending[i].target).first;
      // A document already indexed is not fetched again, so many references to one document cost
      // one fetch and documents that refer to each other come to an end.
      if (c_.res.docs.count(doc) || Metas().res.docs.count(doc)) continue;
      OSTREL_RETURN_IF_ERROR(Fetch(doc, pending[i].written, idx));
    }
    return ostrel::OkStatus();
  }

 private:
  // Fetches one document, stores it and indexes it with the shared Indexer, so its patterns and
  // references join those of the root. written refers into the pending list, which the final walk
  // may reallocate, so it must not be read after that walk.
  ostrel::Status Fetch(const std::string& doc, const std::string& written, Indexer& idx) {
    // A reference below the root's own base names a part of this document that is not there:
    // validation reports it.
    if (doc.starts_with(kRootBase.substr(0, kRootBase.find(':') + 1))) return ostrel::OkStatus();
    if (!doc.starts_with("http://") && !doc.starts_with("https://")) {
      return ostrel::Unexpected(
          Errorf("remote reference loading disabled: %s (only http and https references are loaded)", written));
    }
    std::string host = doc.substr(doc.find("//") + 2);
    host = host.substr(0, host.find_first_of("/?#"));
    host = host.substr(host.rfind('@') == std::string::npos ? 0 : host.rfind('@') + 1);
    if (!host.empty() && host[0] == '[') {
      host = host.substr(1, host.find(']') - 1);
    } else {
      host = host.substr(0, host.find(':'));
    }
    // The host is checked only when a list is present. A list that is present but empty refuses
    // every host.
    if (bctx_.Capabilities != nullptr && bctx_.Capabilities->AllowNet) {
      const auto& allow = *bctx_.Capabilities->AllowNet;
      if (std::find(allow.begin(), allow.end(), host) == allow.end()) {
        return ostrel::Unexpected(Errorf("remote reference loading disabled: %s", written));
      }
    }
    if (c_.remote.size() >= kMaxRemote) return ostrel::Unexpected(NewBoundErr("too many remote schema documents"));
    OSTREL_ASSIGN_OR_RETURN(std::string text, ast::FetchSchemaHTTP(doc));
    auto n = std::make_unique<Native>();
    OSTREL_RETURN_IF_ERROR(util::UnmarshalJSON(text, n.get()));
    const Native* root = n.get();
    // The document is handed to remote before it is indexed. Moving the unique_ptr leaves the
    // Native where it is, so root stays valid.
    c_.remote.emplace(doc, std::move(n));
    c_.res.docs.emplace(doc, root);
    // The fetched URI serves as the base, so relative references in this document resolve against
    // where it came from unless it sets an identifier of its own.
    return idx.Walk(*root, doc, 1);
  }

  CompiledSchema& c_;
  const BuiltinContext& bctx_;
};

// Follows a JSON pointer one token at a time and returns null as soon as a token leads nowhere. An
// empty pointer names the document itself. "/definitions/a~1b" looks up "definitions" and then the
// key "a/b".
const Native* Pointer(const Native* doc, std::string_view ptr) {
  if (ptr.empty()) return doc;
  if (ptr[0] != '/') return nullptr;
  while (doc != nullptr && !ptr.empty()) {
    ptr.remove_prefix(1);
    size_t slash = ptr.find('/');
    std::string tok(ptr.substr(0, slash));
    ptr = slash == std::string_view::npos ? std::string_view() : ptr.substr(slash);
    std::string t;
    for (size_t i = 0; i < tok.size(); ++i) {
      // "~1" stands for '/' and "~0" for '~'. The second branch decodes percent escapes, which
      // occur because the pointer is taken from a URI fragment: "%20" becomes a space.
      if (tok[i] == '~' && i + 1 < tok.size()) {
        t.push_back(tok[i + 1] == '1' ? '/' : '~');
        ++i;
      } else if (tok[i] == '%' && i + 2 < tok.size() && ostrel::IsHexDigit(tok[i + 1]) &&
                 ostrel::IsHexDigit(tok[i + 2])) {
        t.push_back(static_cast<char>(ostrel::HexDigitValue(tok[i + 1]) * 16 + ostrel::HexDigitValue(tok[i + 2])));
        i += 2;
      } else {
        t.push_back(tok[i]);
      }
    }
    if (doc->is_map()) {
      doc = doc->map()->Find(t);
    } else if (doc->is_list()) {
      char* end = nullptr;
      unsigned long i = std::strtoul(t.c_str(), &end, 10);
      // A list index must use up the whole token and lie below the list's size; otherwise the
      // pointer leads nowhere.
      doc = (end != nullptr && *end == '\0' && !t.empty() && i < doc->list()->size()) ? &(*doc->list())[i] : nullptr;
    } else {
      doc = nullptr;
    }
  }
  return doc;
}

class Validator {
 public:
  Validator(const CompiledSchema& c, std::vector<Violation>& out) : c_(c), out_(out) {}
  bool TooDeep() const { return too_deep_; }

  // Whether doc satisfies s; violations are recorded when `record`. A check nested deeper than
  // kMaxDepth stops there and sets TooDeep: its answer is no verdict.
  bool Check(const Native& s, const Native& doc, const std::string& field, bool record, int depth) {
    // The flag is never cleared, so it survives even when the false returned here is turned round
    // by "not" or passed over by "anyOf". The caller must ask TooDeep before it uses any result.
    if (depth > kMaxDepth) {
      too_deep_ = true;
      return false;
    }
    // A boolean schema accepts everything or nothing. A schema that is neither a boolean nor an
    // object sets no rule and accepts every value.
    if (s.kind() == Native::Kind::kBool)
      return s.bool_value() || Fail(record, "false", field, "False always fails validation");
    if (!s.is_map()) return true;
    const NativeMap& m = *s.map();
    if (const Native* ref = m.Find("$ref"); ref != nullptr && ref->is_string()) {
      const Native* target = Resolve(s);
      if (target == nullptr) return Fail(record, "ref", field, "Reference " + ref->text() + " cannot be resolved");
      // The target is checked in place of this schema, so keywords beside the "$ref" have no
      // effect. Passing depth + 1 makes circular references reach the bound.
      return Check(*target, doc, field, record, depth + 1);
    }
    bool ok = true;
    // Fail is called before ok is consulted, so later violations are still recorded once ok is
    // false. The checks below that write "Check(...) && ok" use the same order for the same
    // reason.
    auto fail = [&](const std::string& type, const std::string& desc) { ok = Fail(record, type, field, desc) && ok; };
    std::string got = TypeName(doc);
    if (const Native* t = m.Find("type")) {
      std::vector<std::string> types;
      if (t->is_string()) types.push_back(t->text());
      if (t->is_list()) {
        for (const Native& e : *t->list()) {
          if (e.is_string()) types.push_back(e.text());
        }
      }
      bool match = false;
      // An integer also satisfies "number", but not the other way round: 3 passes both types, and
      // 1.5 passes only "number".
      for (const auto& want : types) match = match || want == got || (want == "number" && got == "integer");
      if (!match) {
        std::string list;
        for (size_t i = 0; i < types.size(); ++i) list += (i ? "," : "") + types[i];
        fail("invalid_type", "Invalid type. Expected: " + list + ", given: " + got);
        // A value of the wrong type ends the check here, so the other keywords add no further
        // messages for it.
        return ok;
      }
    }
    if (const Native* e = m.Find("enum"); e != nullptr && e->is_list()) {
      bool any = false;
      for (const Native& v : *e->list()) any = any || JSONEqual(v, doc);
      if (!any) {
        std::string list;
        for (const Native& v : *e->list()) list += (list.empty() ? "" : ",") + Compact(v);
        fail("enum", field + " must be one of the following: " + list);
      }
    }
    // Only draft 4 ignores "const". With draft 0, where the schema names no known draft, the
    // keywords of later drafts apply too.
    if (const Native* cst = m.Find("const"); cst != nullptr && c_.draft != 4 && !JSONEqual(*cst, doc)) {
      fail("const", field + " does not match: " + Compact(*cst));
    }
    if (doc.is_number()) Numbers(m, doc, fail);
    if (doc.is_string()) Strings(m, doc, fail);
    if (doc.is_list()) Arrays(m, doc, field, record, depth, fail, ok);
    if (doc.is_map()) Objects(m, doc, field, record, depth, fail, ok);
    // Run for every kind of value, unlike the four type-specific checks above, which apply only to
    // their own kind.
    Combinators(m, doc, field, record, depth, fail);
    return ok;
  }

 private:
  // Always returns false, so a caller can record and report failure in one expression. With record
  // off nothing is stored, which lets a subschema be tried without leaving messages.
  bool Fail(bool record, const std::string& type, const std::string& field, const std::string& desc) {
    if (record) out_.push_back({type, field, desc});
    return false;
  }

  template <class F>
  void Numbers(const NativeMap& m, const Native& doc, F& fail) {
    mpq_class v = Rational(doc.text());
    auto num = [&](const char* k) -> const Native* {
      const Native* n = m.Find(k);
      return n != nullptr && n->is_number() ? n : nullptr;
    };
    const Native* ex_max = m.Find("exclusiveMaximum");
    const Native* ex_min = m.Find("exclusiveMinimum");
    if (const Native* mx = num("maximum")) {
      // "exclusiveMaximum" has two forms, told apart by kind and not by draft. As a boolean it
      // makes "maximum" strict: with maximum 10 and true, the value 10 fails. As a number it is a
      // limit of its own, checked further below. "exclusiveMinimum" works alike.
      bool excl = ex_max != nullptr && ex_max->kind() == Native::Kind::kBool && ex_max->bool_value();
      mpq_class b = Rational(mx->text());
      if (excl ? !(v < b) : v > b)
        fail(excl ? "number_lt" : "number_lte",
             std::string("Must be less than ") + (excl ? "" : "or equal to ") + mx->text());
    }
    if (const Native* mn = num("minimum")) {
      bool excl = ex_min != nullptr && ex_min->kind() == Native::Kind::kBool && ex_min->bool_value();
      mpq_class b = Rational(mn->text());
      if (excl ? !(v > b) : v < b)
        fail(excl ? "number_gt" : "number_gte",
             std::string("Must be greater than ") + (excl ? "" : "or equal to ") + mn->text());
    }
    if (ex_max != nullptr && ex_max->is_number() && !(v < Rational(ex_max->text())))
      fail("number_lt", "Must be less than " + ex_max->text());
    if (ex_min != nullptr && ex_min->is_number() && !(v > Rational(ex_min->text())))
      fail("number_gt", "Must be greater than " + ex_min->text());
    if (const Native* mo = num("multipleOf")) {
      mpq_class d = Rational(mo->text());
      // A divisor of zero or less is passed over, which also keeps the division below from
      // dividing by zero.
      if (d > 0) {
        mpq_class q = v / d;
        q.canonicalize();
        // The quotient must be a whole number. Exact fractions matter here: 0.3 / 0.1 is exactly 3
        // and passes, while binary floating point would give slightly less than 3.
        if (q.get_den() != 1) fail("multiple_of", "Must be a multiple of " + mo->text());
      }
    }
  }

  template <class F>
  void Strings(const NativeMap& m, const Native& doc, F& fail) {
    size_t n = Runes(doc.text());
    if (const Native* v = m.Find("maxLength"); v != nullptr && v->is_number() && Rational(v->text()) < n) {
      fail("string_lte", "String length must be less than or equal to " + v->text());
    }
    if (const Native* v = m.Find("minLength"); v != nullptr && v->is_number() && Rational(v->text()) > n) {
      fail("string_gte", "String length must be greater than or equal to " + v->text());
    }
    if (const Native* p = m.Find("pattern"); p != nullptr && p->is_string()) {
      auto it = c_.patterns.find(p->text());
      // The match is not anchored, so the pattern "b" accepts "abc"; a schema that wants the whole
      // string must write ^ and $.
      if (it != c_.patterns.end() && !RE2::PartialMatch(doc.text(), *it->second)) {
        fail("pattern", "Does not match pattern '" + p->text() + "'");
      }
    }
    if (const Native* f = m.Find("format"); f != nullptr && f->is_string() && !MatchesFormat(f->text(), doc.text())) {
      fail("format", "Does not match format '" + f->text() + "'");
    }
  }

  template <class F>
  void Arrays(const NativeMap& m, const Native& doc, const std::string& field, bool record, int depth, F& fail,
              bool& ok) {
    const auto& items = *doc.list();
    if (const Native* v = m.Find("maxItems"); v != nullptr && v->is_number() && Rational(v->text()) < items.size()) {
      fail("array_max_items", "Array must have at most " + v->text() + " items");
    }
    if (const Native* v = m.Find("minItems"); v != nullptr && v->is_number() && Rational(v->text()) > items.size()) {
      fail("array_min_items", "Array must have at least " + v->text() + " items");
    }
    // Compares each pair of items, so the cost grows with the square of the length. Only the first
    // equal pair is reported; setting i to the size ends the outer loop as well.
    if (const Native* u = m.Find("uniqueItems"); u != nullptr && u->kind() == Native::Kind::kBool && u->bool_value()) {
      for (size_t i = 0; i < items.size(); ++i) {
        for (size_t j = i + 1; j < items.size(); ++j) {
          if (JSONEqual(items[i], items[j])) {
            fail("unique", "array items[" + std::to_string(i) + "," + std::to_string(j) + "] must be unique");
            i = items.size();
            break;
          }
        }
      }
    }
    if (const Native* it = m.Find("items")) {
      if (it->is_list()) {
        const auto& tuple = *it->list();
        // In the tuple form each schema applies to the item at its own position, and an array
        // shorter than the tuple is accepted.
        for (size_t i = 0; i < items.size() && i < tuple.size(); ++i) {
          ok = Check(tuple[i], items[i], Sub(field, std::to_string(i)), record, depth + 1) && ok;
        }
        // "additionalItems" counts only beside a tuple, for the positions after it: with 2 tuple
        // schemas and 4 items, it governs items 2 and 3.
        if (const Native* add = m.Find("additionalItems"); add != nullptr && items.size() > tuple.size()) {
          if (add->kind() == Native::Kind::kBool && !add->bool_value()) {
            fail("array_no_additional_items", "No additional items allowed on array");
          } else if (add->is_map()) {
            for (size_t i = tuple.size(); i < items.size(); ++i) {
              ok = Check(*add, items[i], Sub(field, std::to_string(i)), record, depth + 1) && ok;
            }
          }
        }
      } else {
        for (size_t i = 0; i < items.size(); ++i)
          ok = Check(*it, items[i], Sub(field, std::to_string(i)), record, depth + 1) && ok;
      }
    }
    if (const Native* c = m.Find("contains"); c != nullptr && c_.draft != 4) {
      bool any = false;
      // Items are tried without recording, since one that does not match is no violation by
      // itself. An empty array has no match and fails.
      for (const Native& e : items) any = any || Check(*c, e, field, false, depth + 1);
      if (!any) fail("contains", "At least one of the items must match");
    }
  }

  template <class F>
  void Objects(const NativeMap& m, const Native& doc, const std::string& field, bool record, int depth, F& fail,
               bool& ok) {
    const NativeMap& obj = *doc.map();
    if (const Native* v = m.Find("maxProperties"); v != nullptr && v->is_number() && Rational(v->text()) < obj.size()) {
      fail("array_max_properties", "Must have at most " + v->text() + " properties");
    }
    if (const Native* v = m.Find("minProperties"); v != nullptr && v->is_number() && Rational(v->text()) > obj.size()) {
      fail("array_min_properties", "Must have at least " + v->text() + " properties");
    }
    if (const Native* req = m.Find("required"); req != nullptr && req->is_list()) {
      for (const Native& r : *req->list()) {
        if (r.is_string() && obj.Find(r.text()) == nullptr) fail("required", r.text() + " is required");
      }
    }
    const Native* props = m.Find("properties");
    const Native* pprops = m.Find("patternProperties");
    const Native* add = m.Find("additionalProperties");
    // Each property is checked against its entry in "properties" and against every pattern its
    // name matches, so several schemas can apply to it. "additionalProperties" is left for names
    // that matched neither, and a name counts as matched even if its value then fails.
    for (const auto& e : obj) {
      bool matched = false;
      if (props != nullptr && props->is_map()) {
        if (const Native* ps = props->map()->Find(e.key)) {
          matched = true;
          ok = Check(*ps, e.value, Sub(field, e.key), record, depth + 1) && ok;
        }
      }
      if (pprops != nullptr && pprops->is_map()) {
        for (const auto& p : *pprops->map()) {
          auto re = c_.patterns.find(p.key);
          if (re != c_.patterns.end() && RE2::PartialMatch(e.key, *re->second)) {
            matched = true;
            ok = Check(p.value, e.value, Sub(field, e.key), record, depth + 1) && ok;
          }
        }
      }
      if (!matched && add != nullptr) {
        if (add->kind() == Native::Kind::kBool && !add->bool_value()) {
          fail("additional_property_not_allowed", "Additional property " + e.key + " is not allowed");
        } else if (add->is_map()) {
          ok = Check(*add, e.value, Sub(field, e.key), record, depth + 1) && ok;
        }
      }
      if (const Native* pn = m.Find("propertyNames"); pn != nullptr && c_.draft != 4) {
        // The name is checked as a string value. Details are not recorded; one violation stands
        // for the whole name.
        if (!Check(*pn, Native::String(e.key), field, false, depth + 1)) {
          fail("invalid_property_name", "Property \"" + e.key + "\" does not match the schema");
        }
      }
    }
    if (const Native* deps = m.Find("dependencies"); deps != nullptr && deps->is_map()) {
      for (const auto& d : *deps->map()) {
        // A dependency applies only when its key is present. The list form then requires other
        // property names, and the schema form checks the whole object, not the value under the
        // key.
        if (obj.Find(d.key) == nullptr) continue;
        if (d.value.is_list()) {
          for (const Native& r : *d.value.list()) {
            if (r.is_string() && obj.Find(r.text()) == nullptr)
              fail("missing_dependency", "Has a dependency on " + r.text());
          }
        } else {
          ok = Check(d.value, doc, field, record, depth + 1) && ok;
        }
      }
    }
  }

  template <class F>
  void Combinators(const NativeMap& m, const Native& doc, const std::string& field, bool record, int depth, F& fail) {
    if (const Native* all = m.Find("allOf"); all != nullptr && all->is_list()) {
      bool each = true;
      // Check comes first in the expression so that every branch runs and records its own
      // violations, followed by one summary entry.
      for (const Native& s : *all->list()) each = Check(s, doc, field, record, depth + 1) && each;
      if (!each) fail("number_all_of", "Must validate all the schemas (allOf)");
    }
    if (const Native* any = m.Find("anyOf"); any != nullptr && any->is_list()) {
      bool one = false;
      // Stops at the first branch that accepts. Failed branches leave no messages, because a later
      // one may still succeed; only the summary is reported.
      for (const Native& s : *any->list()) one = one || Check(s, doc, field, false, depth + 1);
      if (!one) fail("number_any_of", "Must validate at least one schema (anyOf)");
    }
    if (const Native* oneof = m.Find("oneOf"); oneof != nullptr && oneof->is_list()) {
      int n = 0;
      // Every branch must be tried, since a second match is a failure too: the count has to be
      // exactly 1.
      for (const Native& s : *oneof->list()) n += Check(s, doc, field, false, depth + 1) ? 1 : 0;
      if (n != 1) fail("number_one_of", "Must validate one and only one schema (oneOf)");
    }
    if (const Native* no = m.Find("not"); no != nullptr && Check(*no, doc, field, false, depth + 1)) {
      fail("number_not", "Must not validate the schema (not)");
    }
    if (const Native* cond = m.Find("if"); cond != nullptr && c_.draft != 4 && c_.draft != 6) {
      // The condition only selects a branch, so its own failure is not recorded. The selected
      // "then" or "else" does record, and a missing one sets no rule.
      if (Check(*cond, doc, field, false, depth + 1)) {
        if (const Native* then = m.Find("then"); then != nullptr && !Check(*then, doc, field, record, depth + 1)) {
          fail("condition_then", "Must validate \"then\" as \"if\" was valid");
        }
      } else if (const Native* els = m.Find("else"); els != nullptr && !Check(*els, doc, field, record, depth + 1)) {
        fail("condition_else", "Must validate \"else\" as \"if\" was not valid");
      }
    }
  }

  static std::string Sub(const std::string& field, const std::string& k) {
    // Leaves the root marker out of nested paths: item 0 of property "a" is reported as "a.0", not
    // "(Root).a.0".
    return field == "(Root)" ? k : field + "." + k;
  }

  // The schema a "$ref" names: a resource of this schema, a fetched document or a meta-schema, then
  // the JSON pointer or plain-name fragment within it.
  const Native* Resolve(const Native& s) const {
    const Resources& metas = Metas().res;
    auto it = c_.res.refs.find(&s);
    if (it == c_.res.refs.end()) {
      // A schema reached through a reference into a meta-schema has its own references recorded in
      // the meta-schema index, not in that of the compiled schema.
      it = metas.refs.find(&s);
      if (it == metas.refs.end()) return nullptr;
    }
    auto [doc, frag] = SplitFragment(it->second);
    auto find = [&](const std::map<std::string, const Native*>& own, const std::map<std::string, const Native*>& meta,
                    const std::string& key) -> const Native* {
      // The compiled schema's own entries come before the meta-schemas, so a resource it declares
      // under the same URI is the one used.
      if (auto f = own.find(key); f != own.end()) return f->second;
      if (auto f = meta.find(key); f != meta.end()) return f->second;
      return nullptr;
    };
    if (!frag.empty() && frag[0] != '/') return find(c_.res.anchors, metas.anchors, doc + "#" + frag);
    const Native* d = find(c_.res.docs, metas.docs, doc);
    if (d == nullptr) return nullptr;
    return Pointer(d, frag);
  }

  const CompiledSchema& c_;
  std::vector<Violation>& out_;
  bool too_deep_ = false;
};

// The operand as JSON data: a string holding JSON text, an object or an array.
Result<Native> Operand(const ast::Value& v) {
  if (const auto* s = v.As<ast::StringValue>()) {
    Native n;
    if (auto st = util::UnmarshalJSON(s->text(), &n); !st) {
      // Past the reader's depth the text is not known to be invalid: the bound is passed on.
      if (AsBoundErr(st.error()) != nullptr) return ostrel::Unexpected(st.error());
      return ostrel::Unexpected(ostrel::Error("invalid JSON string"));
    }
    return n;
  }
  if (v.As<ast::Object>() == nullptr && v.As<ast::Array>() == nullptr) {
    return ostrel::Unexpected(ostrel::Error("wrong type, expected string or object"));
  }
  return ast::JSON(v);
}

Result<std::shared_ptr<const CompiledSchema>> CompileSchema(const BuiltinContext& bctx, const ast::Value& v) {
  OSTREL_ASSIGN_OR_RETURN(Native doc, Operand(v));
  auto c = std::make_shared<CompiledSchema>();
  // The document must be moved into the shared object before Compiler runs, because the index
  // stores addresses inside root.
  c->root = std::move(doc);
  if (c->root.is_map()) {
    if (const Native* s = c->root.map()->Find("$schema"); s != nullptr && s->is_string()) {
      // The draft is recognised by its name anywhere in "$schema". Without a match draft stays 0,
      // and keywords of all three drafts are honoured.
      if (s->text().find("draft-04") != std::string::npos) c->draft = 4;
      if (s->text().find("draft-06") != std::string::npos) c->draft = 6;
      if (s->text().find("draft-07") != std::string::npos) c->draft = 7;
    }
  }
  Compiler comp(*c, bctx);
  OSTREL_RETURN_IF_ERROR(comp.Compile());
  return std::shared_ptr<const CompiledSchema>(std::move(c));
}

Status VerifySchema(const BuiltinContext& bctx, Operands ops, BuiltinIter iter) {
  auto c = CompileSchema(bctx, *ops[0]->get());
  // Exceeding a bound fails the builtin instead of giving a false verdict, since the schema was
  // not fully examined. Other errors, including a wrong operand type, become the pair [false,
  // message].
  if (!c && AsBoundErr(c.error()) != nullptr) return Fail(c.error());
  if (!c) return iter(ast::ArrayTerm({ast::BooleanTerm(false), ast::StringTerm("jsonschema: " + c.error().message())}));
  return iter(ast::ArrayTerm({ast::BooleanTerm(true), ast::NullTerm()}));
}

// Operand 0 is the document and operand 1 the schema. The result is a pair of the verdict and a
// list of violations; an operand that cannot be read or a schema that does not compile is returned
// as an error.
Status MatchSchema(const BuiltinContext& bctx, Operands ops, BuiltinIter iter) {
  std::shared_ptr<const CompiledSchema> compiled;
  if (bctx.InterQueryBuiltinValueCache != nullptr) {
    if (auto hit = bctx.InterQueryBuiltinValueCache->Get(*ops[1]->get())) {
      // An entry of another type fails the cast and leaves compiled null, so the schema is
      // compiled as on a miss.
      if (const auto* o = OpaqueCast<CompiledSchema>(*(*hit)->get())) compiled = o->get();
    }
  }
  OSTREL_ASSIGN_OR_RETURN(Native doc, Operand(*ops[0]->get()));
  if (compiled == nullptr) {
    OSTREL_ASSIGN_OR_RETURN(compiled, CompileSchema(bctx, *ops[1]->get()));
    if (bctx.InterQueryBuiltinValueCache != nullptr) {
      // Reached only after a successful compilation, so failures are not cached. compiled keeps
      // its own share of the schema, which stays alive for this call whatever happens to the cache
      // entry.
      bctx.InterQueryBuiltinValueCache->Insert(ops[1], NewOpaqueTerm<CompiledSchema>(compiled));
    }
  }
  std::vector<Violation> out;
  Validator v(*compiled, out);
  // The returned verdict is not needed: recording is on from the root, so a failed check leaves at
  // least one entry in out, except when the depth bound was hit, which the next line handles
  // first.
  v.Check(compiled->root, doc, "(Root)", true, 0);
  if (v.TooDeep()) return Fail(NewBoundErr("schema nesting is too deep to check"));
  ast::TermList errs;
  for (const Violation& x : out) {
    // An object that lacks "a" at the top level gives error "(Root): a is required", type
    // "required", field "(Root)" and desc "a is required".
    errs.push_back(ast::ObjectTerm({{ast::StringTerm("error"), ast::StringTerm(x.field + ": " + x.desc)},
                                    {ast::StringTerm("type"), ast::StringTerm(x.type)},
                                    {ast::StringTerm("field"), ast::StringTerm(x.field)},
                                    {ast::StringTerm("desc"), ast::StringTerm(x.desc)}}));
  }
  bool valid = out.empty();
  return iter(ast::ArrayTerm({ast::BooleanTerm(valid), ast::ArrayTerm(std::move(errs))}));
}

}  // namespace

void RegisterJSONSchemaBuiltins() {
  RegisterBuiltinFunc("json.verify_schema", VerifySchema);
  RegisterBuiltinFunc("json.match_schema", MatchSchema);
}

}  // namespace pexo::topdown::builtins
