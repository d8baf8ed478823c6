// JSON Schema documents compiled into a node model (declared types, references and the nodes they
// resolve to, anyOf, allOf, properties and items) and converted into static types.
#include "pexo/ast/schema.h"

#include <cctype>
#include <cstdlib>
#include <deque>
#include <map>
#include <unordered_map>

#include "internal/core/text.h"
#include "pexo/ast/capabilities.h"
#include "pexo/ast/ref.h"
#include "pexo/ast/term.h"
#include "pexo/types/types.h"
#include "pexo/util/json.h"

namespace pexo::ast {

using types::TypePtr;
using util::Native;
using util::NativeMap;

namespace {

// Bounds that keep hostile schemas from exhausting the stack or fanning out without end.
constexpr int kMaxSchemaDepth = 500;
// Bounds the walk along a chain of references in ParseAllOf: 65 references are followed, and a
// chain with a 66th fails.
constexpr int kMaxRefHops = 64;
// Compared with docs_, which also holds the root document, so this many remote documents can be
// loaded beside the root.
constexpr size_t kMaxRemoteDocuments = 32;

// Schemas: SchemaSet.

bool IsMetaSchema(std::string_view uri) {
  // Exact match on the whole text, with or without a bare trailing "#". A reference to a part of a
  // meta-schema matches only once its fragment is cut off, as Resolve does.
  for (std::string_view draft : {"draft-04", "draft-06", "draft-07"}) {
    for (std::string_view scheme : {"http://", "https://"}) {
      std::string base = std::string(scheme) + "json-schema.org/" + std::string(draft) + "/schema";
      if (uri == base || uri == base + "#") return true;
    }
  }
  return false;
}

// Looks for a scheme: a letter, then letters, digits, "+", "-" or ".", up to a colon. In "a/b:c"
// the slash comes before the colon, so the text counts as relative.
bool IsAbsoluteURI(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == ':') return true;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

// The reference `rel` resolved against `base` (RFC 3986 in outline: scheme-relative, absolute-path and
// relative-path references; dot segments are left as written).
std::string ResolveURI(std::string_view base, std::string_view rel) {
  // The order of the cases matters: "//" has to be tested before "/", and rel[0] may be read only
  // once the empty text is ruled out.
  if (rel.empty()) return std::string(base);
  if (IsAbsoluteURI(rel) || base.empty()) return std::string(rel);
  size_t scheme_end = base.find("://");
  if (rel.substr(0, 2) == "//") return std::string(base.substr(0, base.find(':') + 1)) + std::string(rel);
  // A fragment on the base never carries over into the result.
  std::string_view b = base.substr(0, base.find('#'));
  if (rel[0] == '#') return std::string(b) + std::string(rel);
  if (rel[0] == '/') {
    if (scheme_end == std::string_view::npos) return std::string(rel);
    // The search starts behind the "://", so its slashes are not taken for the path. With no path
    // in the base, find gives npos and the whole base is kept.
    size_t path = b.find('/', scheme_end + 3);
    return std::string(b.substr(0, path)) + std::string(rel);
  }
  size_t slash = b.rfind('/');
  // The last slash may be missing or belong to the "://". Then the base has no path to cut, and
  // the reference is appended after a new slash.
  if (slash == std::string_view::npos || (scheme_end != std::string_view::npos && slash < scheme_end + 3)) {
    return std::string(b) + "/" + std::string(rel);
  }
  // The last segment of the base is replaced: "a/b.json" with "c.json" gives "a/c.json".
  return std::string(b.substr(0, slash + 1)) + std::string(rel);
}

// The host of an http or https URL, or the empty text.
std::string HostOf(std::string_view url) {
  // The empty text stands for "no usable host", and LoadRemote refuses to load on it. The scheme
  // is compared as written, so one in capitals gives the empty text too.
  size_t p = url.find("://");
  if (p == std::string_view::npos) return "";
  std::string_view scheme = url.substr(0, p);
  if (scheme != "http" && scheme != "https") return "";
  std::string_view rest = url.substr(p + 3);
  // Cut before the "@" is looked for, so that one in the path or query is not taken for the end of
  // the user part. "u@h:80/x" becomes "u@h:80", then "h:80", then "h".
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // A bracketed IPv6 host contains colons, so it ends at "]" and keeps its brackets. Without a
  // closing bracket npos + 1 wraps to 0 and the result is empty.
  if (!rest.empty() && rest[0] == '[') return std::string(rest.substr(0, rest.find(']') + 1));
  return std::string(rest.substr(0, rest.find(':')));
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must be present: "%41" gives 4 * 16 + 1 = 65, "A", while "%4" at the end or
    // "%zz" stays as written.
    if (s[i] == '%' && i + 2 < s.size() && ostrel::IsHexDigit(s[i + 1]) && ostrel::IsHexDigit(s[i + 2])) {
      out += static_cast<char>(ostrel::HexDigitValue(s[i + 1]) * 16 + ostrel::HexDigitValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Used for error messages, so it never fails: a missing schema reads as "{}", and one that does
// not marshal falls back to its own text form.
std::string NativeText(const Native* doc) {
  if (doc == nullptr) return "{}";
  auto text = util::MarshalJSON(*doc);
  return text ? *text : doc->String();
}

// One compiled schema node.
struct Node {
  const Native* doc = nullptr;  // the JSON of the schema; a merged node keeps its first member's
  std::vector<std::string> types;
  bool has_ref = false;
  std::string ref;
  // Set when has_ref is, and may lead back to this node or one above it. Walks over nodes
  // therefore need a depth bound or a cache.
  Node* ref_schema = nullptr;
  // The flag records that the keyword was there, even with an empty list. ParseNode chooses its
  // path by the flag, not by the list.
  bool has_any_of = false;
  std::vector<Node*> any_of;
  bool has_all_of = false;
  std::vector<Node*> all_of;
  std::vector<Node*> properties;
  std::vector<std::string> property_names;  // parallel to properties, in document order
  std::vector<Node*> items;
  bool has_items = false;
  // True for one schema that holds for every element, with items holding just that node; false for
  // a list of schemas by position.
  bool items_single = false;

  bool Declares(std::string_view t) const {
    for (const std::string& have : types) {
      if (have == t) return true;
    }
    return false;
  }
  // The validator's text of the declared types: "Undefined", the one name, or "[a,b]".
  std::string TypeText() const {
    if (types.empty()) return "Undefined";
    if (types.size() == 1) return types[0];
    std::string out = "[";
    for (size_t i = 0; i < types.size(); ++i) out += (i > 0 ? "," : "") + types[i];
    return out + "]";
  }
  std::string Text() const { return NativeText(doc); }
};

// Owns the parsed JSON that nodes and the lookup tables point into, so its root must not move or
// change once it is registered.
struct Document {
  Native root;
  std::string uri;  // without fragment
};

// Compiles schema documents into nodes, resolving references within and across documents.
class SchemaCompiler {
 public:
  // Both arguments are kept by reference and must outlive the compiler.
  SchemaCompiler(const std::optional<std::vector<std::string>>& allow_net, const SchemaFetcher& fetch)
      : allow_net_(allow_net), fetch_(fetch) {}

  // Registers every identifier before compiling anything, so that a reference can name a subschema
  // that comes later in the document.
  ostrel::Result<Node*> CompileRoot(const Native& doc) {
    auto* d = new Document{doc, ""};
    // Held by pointer, so growing docs_ leaves the address of each root unchanged. documents_,
    // anchors_, by_doc_ and Node::doc all rely on that.
    docs_.emplace_back(d);
    std::string base = IdOf(d->root);
    // Without an identifier the URI is empty. A local reference such as "#/definitions/x" then has
    // an empty document part as well and finds this root under the empty key.
    d->uri = StripFragment(base);
    OSTREL_RETURN_IF_ERROR(Register(*d));
    return Compile(&d->root, d->uri, 0);
  }

  // Nodes live in a deque, which keeps their addresses when it grows at the end. SchemaParser also
  // takes its merged and copied nodes from here, so they share the compiler's lifetime.
  Node* NewNode() { return &nodes_.emplace_back(); }

 private:
  static std::string StripFragment(std::string_view uri) { return std::string(uri.substr(0, uri.find('#'))); }

  // "$id" goes before "id". A value that is not a string, such as a property named "id" with its
  // own schema, is passed over.
  static std::string IdOf(const Native& doc) {
    if (const NativeMap* m = doc.map()) {
      for (std::string_view key : {"$id", "id"}) {
        if (const Native* id = m->Find(key); id != nullptr && id->is_string()) return id->text();
      }
    }
    return "";
  }

  // Enters the document and the subschemas that name themselves with an identifier.
  ostrel::Status Register(const Document& d) {
    documents_[d.uri] = &d.root;
    return RegisterIds(d.root, d.uri, 0);
  }

  ostrel::Status RegisterIds(const Native& v, const std::string& base, int depth) {
    if (depth > kMaxSchemaDepth) return ostrel::Unexpected(ostrel::Error("schema nested too deeply"));
    if (const NativeMap* m = v.map()) {
      std::string here = base;
      std::string id = IdOf(v);
      if (!id.empty()) {
        std::string uri = ResolveURI(base, id);
        // An identifier with a real fragment, such as "#item", names one place and leaves the base
        // alone. One with no fragment or a bare "#" names a document and becomes the base for
        // everything below it.
        if (size_t hash = uri.find('#'); hash != std::string::npos && hash + 1 < uri.size()) {
          anchors_[uri] = &v;
        } else {
          documents_[StripFragment(uri)] = &v;
          here = StripFragment(uri);
        }
      }
      for (const auto& e : *m) {
        // The values of these keywords are plain data, so an "id" inside them must not be entered
        // as the name of a schema.
        if (e.key == "enum" || e.key == "const" || e.key == "default" || e.key == "examples") continue;
        OSTREL_RETURN_IF_ERROR(RegisterIds(e.value, here, depth + 1));
      }
    } else if (const util::NativeList* l = v.list()) {
      for (const Native& e : *l) OSTREL_RETURN_IF_ERROR(RegisterIds(e, base, depth + 1));
    }
    return ostrel::OkStatus();
  }

  // One node for each place in the JSON, found by address. However many references lead to a
  // definition they share its node, and SchemaParser's cache depends on that.
  ostrel::Result<Node*> Compile(const Native* doc, const std::string& base, int depth) {
    if (depth > kMaxSchemaDepth) return ostrel::Unexpected(ostrel::Error("schema nested too deeply"));
    if (auto it = by_doc_.find(doc); it != by_doc_.end()) return it->second;
    Node* n = NewNode();
    n->doc = doc;
    // Entered before the children are compiled: a reference back to this schema then gets the
    // unfinished node instead of recursing. The node is complete by the time conversion starts.
    by_doc_.emplace(doc, n);
    if (doc->kind() == Native::Kind::kBool) return n;  // true and false carry no type
    const NativeMap* m = doc->map();
    if (m == nullptr) {
      return ostrel::Unexpected(ostrel::Errorf("invalid schema %s: expected an object or a boolean", NativeText(doc)));
    }
    std::string here = base;
    if (std::string id = IdOf(*doc); !id.empty()) {
      std::string uri = ResolveURI(base, id);
      // The same rule as in RegisterIds: an identifier that only names an anchor does not change
      // the base. The two must agree, or references would resolve against a URI that was never
      // entered.
      if (uri.find('#') == std::string::npos || uri.back() == '#') here = StripFragment(uri);
    }
    if (const Native* ref = m->Find("$ref")) {
      if (!ref->is_string())
        return ostrel::Unexpected(ostrel::Errorf("invalid $ref %s: expected a string", NativeText(ref)));
      n->has_ref = true;
      n->ref = ref->text();
      OSTREL_ASSIGN_OR_RETURN(auto target, Resolve(n->ref, here));
      // The target is compiled under its own base URI, not the one of the referring schema, so
      // that relative references inside it resolve from where it stands.
      OSTREL_ASSIGN_OR_RETURN(n->ref_schema, Compile(target.first, target.second, depth + 1));
      return n;  // keywords beside a reference are ignored
    }
    if (const Native* type = m->Find("type")) {
      if (type->is_string()) {
        n->types.push_back(type->text());
      } else if (const util::NativeList* l = type->list(); l != nullptr) {
        // The names are taken as they come. Unknown ones are not refused here; ParseNode skips
        // them.
        for (const Native& t : *l) {
          if (!t.is_string()) return ostrel::Unexpected(ostrel::Errorf("invalid type %s", NativeText(type)));
          n->types.push_back(t.text());
        }
      } else {
        return ostrel::Unexpected(ostrel::Errorf("invalid type %s", NativeText(type)));
      }
    }
    // One loop serves both keywords through pointers into the node. An empty list still sets the
    // flag.
    for (auto [key, list, flag] :
         {std::tuple{"anyOf", &n->any_of, &n->has_any_of}, std::tuple{"allOf", &n->all_of, &n->has_all_of}}) {
      const Native* v = m->Find(key);
      if (v == nullptr) continue;
      const util::NativeList* l = v->list();
      if (l == nullptr) return ostrel::Unexpected(ostrel::Errorf("invalid %s: expected a list", key));
      *flag = true;
      for (const Native& member : *l) {
        OSTREL_ASSIGN_OR_RETURN(Node * c, Compile(&member, here, depth + 1));
        list->push_back(c);
      }
    }
    if (const Native* props = m->Find("properties")) {
      const NativeMap* pm = props->map();
      if (pm == nullptr) return ostrel::Unexpected(ostrel::Error("invalid properties: expected an object"));
      for (const auto& e : *pm) {
        OSTREL_ASSIGN_OR_RETURN(Node * c, Compile(&e.value, here, depth + 1));
        n->properties.push_back(c);
        // Pushed together with the node: ParseObject and mergeSchemas pair the two vectors by
        // index.
        n->property_names.push_back(e.key);
      }
    }
    if (const Native* items = m->Find("items")) {
      // An empty list sets the flag but adds no items. ParseNode and ParseArray test both, so such
      // a schema says nothing about its elements.
      n->has_items = true;
      if (const util::NativeList* l = items->list()) {
        for (const Native& item : *l) {
          OSTREL_ASSIGN_OR_RETURN(Node * c, Compile(&item, here, depth + 1));
          n->items.push_back(c);
        }
      } else {
        n->items_single = true;
        OSTREL_ASSIGN_OR_RETURN(Node * c, Compile(items, here, depth + 1));
        n->items.push_back(c);
      }
    }
    return n;
  }

  // The schema a reference names, with the base URI that applies inside it.
  ostrel::Result<std::pair<const Native*, std::string>> Resolve(const std::string& ref, const std::string& base) {
    std::string uri = ResolveURI(base, ref);
    size_t hash = uri.find('#');
    std::string doc_uri = StripFragment(uri);
    std::string fragment = hash == std::string::npos ? "" : uri.substr(hash + 1);
    // A fragment that does not start with "/" is a name, looked up among the identifiers entered
    // so far. A miss fails without trying to load anything.
    if (!fragment.empty() && fragment[0] != '/') {
      auto it = anchors_.find(doc_uri + "#" + fragment);
      if (it == anchors_.end()) return ostrel::Unexpected(ostrel::Errorf("unable to resolve reference %s", ref));
      return std::pair{it->second, doc_uri};
    }
    const Native* root = nullptr;
    // Registered documents come first, so a schema that carries a meta-schema's identifier itself
    // is used as given.
    if (auto it = documents_.find(doc_uri); it != documents_.end()) {
      root = it->second;
    } else if (IsMetaSchema(doc_uri)) {
      // The published meta-schemas are served here: a reference to one admits any value.
      static const Native* empty = new Native(Native::EmptyMap());
      // The empty schema compiles to a node without types, which converts to the any type. It is
      // one static object, so all such references share one node.
      return std::pair{empty, doc_uri};
    } else {
      OSTREL_ASSIGN_OR_RETURN(root, LoadRemote(ref, doc_uri));
    }
    const Native* cur = root;
    std::string_view pointer = fragment;
    while (!pointer.empty()) {
      // Each round starts at a "/": the fragment begins with one, and the rest is cut just before
      // the next. The fragment "/" thus yields one empty token, which looks up the empty key.
      pointer.remove_prefix(1);  // the "/"
      size_t next = pointer.find('/');
      // Decoded after the split, so "%2F" becomes a slash within the token and does not separate
      // two tokens.
      std::string token = PercentDecode(pointer.substr(0, next));
      pointer = next == std::string_view::npos ? std::string_view() : pointer.substr(next);
      std::string key;
      for (size_t i = 0; i < token.size(); ++i) {
        // Both escapes are undone in a single pass: "a~1b" gives "a/b", and "~01" gives "~1". Two
        // passes would turn the latter into "/".
        if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
          key += token[i + 1] == '0' ? '~' : '/';
          ++i;
        } else {
          key += token[i];
        }
      }
      const Native* child = nullptr;
      if (const NativeMap* m = cur->map()) {
        child = m->Find(key);
      } else if (const util::NativeList* l = cur->list()) {
        char* end = nullptr;
        unsigned long idx = std::strtoul(key.c_str(), &end, 10);
        // The whole token must be read as the index. The empty key is excluded by itself, because
        // strtoul reads it as 0 and also leaves end at the terminator.
        if (!key.empty() && *end == '\0' && idx < l->size()) child = &(*l)[idx];
      }
      if (child == nullptr) return ostrel::Unexpected(ostrel::Errorf("unable to resolve reference %s", ref));
      cur = child;
    }
    return std::pair{cur, doc_uri};
  }

  ostrel::Result<const Native*> LoadRemote(const std::string& ref, const std::string& uri) {
    const std::string host = HostOf(uri);
    // Unlike other network operations, remote schemas are fetched only from hosts that are listed.
    const bool allowed = allow_net_.has_value() && !host.empty() && HostListed(*allow_net_, host);
    // The root is in docs_ from the start: the first remote load sees size 1, the 32nd sees 32 and
    // passes, and the next sees 33 and is refused.
    if (!allowed || docs_.size() > kMaxRemoteDocuments) {
      return ostrel::Unexpected(ostrel::Errorf("remote reference loading disabled: %s", ref));
    }
    OSTREL_ASSIGN_OR_RETURN(std::string text, fetch_ ? fetch_(uri) : FetchSchemaHTTP(uri));
    Native doc;
    if (auto st = util::UnmarshalJSON(text, &doc); !st) {
      return ostrel::Unexpected(ostrel::Errorf("reading remote schema %s: %w", uri, st.error()));
    }
    auto* d = new Document{std::move(doc), uri};
    docs_.emplace_back(d);
    // Entered under the address it was fetched from and under its own identifier, if it has one,
    // so a second reference to either finds it without another fetch.
    OSTREL_RETURN_IF_ERROR(Register(*d));
    return &d->root;
  }

  const std::optional<std::vector<std::string>>& allow_net_;
  const SchemaFetcher& fetch_;
  std::vector<std::unique_ptr<Document>> docs_;
  // Document and subschema roots by URI without fragment. The pointers lead into docs_.
  std::map<std::string, const Native*> documents_;
  std::map<std::string, const Native*> anchors_;
  // Keyed by the address of the JSON, not its content: two equal schemas in different places get
  // two nodes.
  std::unordered_map<const Native*, Node*> by_doc_;
  std::deque<Node> nodes_;
};

// Releases the cycles of the recursive types of one converted schema once the last holder of the
// converted type is gone: self-referring schemas give types that refer to themselves.
struct RecursionKeeper {
  TypePtr root;
  std::vector<std::shared_ptr<types::Recursive>> recursives;
  // A recursive type and the type it stands for hold each other, so their counts never reach zero
  // alone. Clearing the inner pointers breaks each cycle.
  ~RecursionKeeper() {
    for (const auto& r : recursives) r->SetType(nullptr);
  }
};

// Converts compiled nodes into static types.
class SchemaParser {
 public:
  explicit SchemaParser(SchemaCompiler& compiler) : compiler_(compiler) {}

  // `key` is the definition a reference led to, or null when the node was reached directly. Only
  // definitions with a key are cached, so a schema that refers to its own root has the root
  // converted a second time, under its key, and the cycle closes there.
  ostrel::Result<TypePtr> Parse(Node* n, const Node* key, int depth) {
    if (depth > kMaxSchemaDepth) return ostrel::Unexpected(ostrel::Error("schema nested too deeply"));
    if (n->has_ref && n->ref_schema != nullptr) {
      const Node* target = n->ref_schema;
      auto it = cache_.find(target);
      if (it != cache_.end()) {
        Cached& c = it->second;
        if (c.processing) {
          // The schema refers to itself. With no object or array between the two, the cycle would run
          // through unions alone and describe nothing: it admits any value.
          if (c.composite_depth == composite_depth_) return types::AnyType();
          // Made on the first reference back and shared by later ones to the same definition. It
          // has no content until that definition is converted, so nothing may look inside it
          // before then.
          if (c.rec == nullptr) {
            c.rec = types::NewRecursive(n->ref);
            recursives_.push_back(c.rec);
          }
          return TypePtr(c.rec);
        }
        return c.typ;
      }
      // The target may be a reference itself; the call then moves on to the next one. In a chain
      // only the last definition, which holds no reference, gets a cache entry.
      return Parse(n->ref_schema, target, depth + 1);
    }
    if (key != nullptr) {
      // Marked before the conversion, with the current composite depth. For an object at depth 0
      // whose property refers back, the reference is met at depth 1; the depths differ, so it
      // becomes a recursive type.
      cache_[key] = Cached{nullptr, nullptr, true, composite_depth_};
      ostrel::Result<TypePtr> t = ParseNode(n, depth);
      // Read only after ParseNode, since a reference met inside may have put a recursive type in
      // the entry. SetType then ties it to the finished type.
      Cached& c = cache_[key];
      c.processing = false;
      if (t && *t != nullptr) {
        c.typ = *t;
        if (c.rec != nullptr) c.rec->SetType(*t);
      }
      return t;
    }
    return ParseNode(n, depth);
  }

  // Returned by reference so that loadSchema can move the list out.
  std::vector<std::shared_ptr<types::Recursive>>& recursives() { return recursives_; }

 private:
  struct Cached {
    TypePtr typ;
    std::shared_ptr<types::Recursive> rec;
    bool processing = false;
    int composite_depth = 0;
  };

  ostrel::Result<TypePtr> ParseNode(Node* n, int depth) {
    // anyOf takes precedence over allOf, and both over the plain types. Each of the two functions
    // looks after the node's own types itself.
    if (n->has_any_of) return ParseAnyOf(n, depth);
    if (n->has_all_of) return ParseAllOf(n, depth);
    TypePtr out;
    bool listed = false;
    for (const std::string& t : n->types) {
      // Every listed kind contributes to a union of the kinds; "null" adds nothing.
      TypePtr kind;
      if (t == "boolean") {
        kind = types::BooleanType();
      } else if (t == "string") {
        kind = types::StringType();
      } else if (t == "integer" || t == "number") {
        kind = types::NumberType();
      } else if (t == "object") {
        OSTREL_ASSIGN_OR_RETURN(kind, ParseObject(n, depth));
      } else if (t == "array") {
        OSTREL_ASSIGN_OR_RETURN(kind, ParseArray(n, depth));
      } else {
        continue;
      }
      // Tells "no usable kind" apart from a finished union. ["string","null"] gives string; "null"
      // alone leaves this false and, without properties or items, ends as the any type.
      listed = true;
      out = types::Or(out, kind);
    }
    if (listed) return out;
    if (!n->properties.empty()) {
      // Properties without a declared kind imply an object. The kind is added to the node itself,
      // so the repeated call takes the loop above and does not come back here.
      n->types.push_back("object");
      return ParseNode(n, depth + 1);
    }
    if (n->has_items && !n->items.empty()) {
      n->types.push_back("array");
      return ParseNode(n, depth + 1);
    }
    return types::AnyType();
  }

  ostrel::Result<TypePtr> ParseObject(Node* n, int depth) {
    // An object that lists no properties may have any keys and values. Once some are listed, the
    // type below gets no dynamic part.
    if (n->properties.empty())
      return TypePtr(types::NewObject({}, types::NewDynamicProperty(types::AnyType(), types::AnyType())));
    // Raised while the properties are converted, so that a reference back from one of them is seen
    // to cross an object. Every return has to lower it again, the failing one included.
    ++composite_depth_;
    std::vector<types::StaticProperty> props;
    std::map<std::string, size_t> index;
    for (size_t i = 0; i < n->properties.size(); ++i) {
      Node* p = n->properties[i];
      auto t = Parse(p, nullptr, depth + 1);
      if (!t) {
        --composite_depth_;
        return ostrel::Unexpected(ostrel::Errorf("unexpected schema type %s: %w", p->Text(), t.error()));
      }
      const std::string& name = n->property_names[i];
      if (auto it = index.find(name); it != index.end()) {
        // A name listed twice (by merged allOf members) takes both types.
        props[it->second].Value = types::Or(props[it->second].Value, *t);
        continue;
      }
      index.emplace(name, props.size());
      props.push_back(types::NewStaticProperty(Native::String(name), *std::move(t)));
    }
    --composite_depth_;
    return TypePtr(types::NewObject(std::move(props), nullptr));
  }

  ostrel::Result<TypePtr> ParseArray(Node* n, int depth) {
    // With nothing said about the elements, the array has any length and elements of any type.
    if (!n->has_items || n->items.empty()) return TypePtr(types::NewArray({}, types::AnyType()));
    ++composite_depth_;
    std::vector<TypePtr> items;
    for (Node* item : n->items) {
      auto t = Parse(item, nullptr, depth + 1);
      if (!t) {
        --composite_depth_;
        return ostrel::Unexpected(ostrel::Errorf("unexpected schema type %s", item->Text()));
      }
      items.push_back(*std::move(t));
    }
    --composite_depth_;
    // A single schema becomes the type of all elements, at any length; a list gives one type for
    // each position and no dynamic part.
    if (n->items_single) return TypePtr(types::NewArray({}, items[0]));
    return TypePtr(types::NewArray(std::move(items), nullptr));
  }

  ostrel::Result<TypePtr> ParseAnyOf(Node* n, int depth) {
    TypePtr u;
    // The node's own types are converted through a copy without anyOf, which would otherwise lead
    // straight back here. The original keeps its alternatives for later conversions.
    if (!n->types.empty()) {
      Node* copy = compiler_.NewNode();
      *copy = *n;
      copy->has_any_of = false;
      copy->any_of.clear();
      auto t = Parse(copy, nullptr, depth + 1);
      if (!t) return ostrel::Unexpected(ostrel::Errorf("unexpected schema type %s: %w", n->Text(), t.error()));
      // Only an object with listed properties joins the union, as one more alternative; its
      // properties are not added to the members. A plain "type": "string" beside anyOf therefore
      // leaves no trace in the result.
      if (auto obj = std::dynamic_pointer_cast<const types::Object>(*t);
          obj != nullptr && obj->Len() > 0 && obj->DynamicProperties() == nullptr) {
        u = *t;
      }
    }
    for (Node* member : n->any_of) {
      auto t = Parse(member, nullptr, depth + 1);
      if (!t) return ostrel::Unexpected(ostrel::Errorf("unexpected schema type %s: %w", member->Text(), t.error()));
      u = types::Or(*t, u);
    }
    return u;
  }

  ostrel::Result<TypePtr> ParseAllOf(Node* n, int depth) {
    std::vector<Node*> kept;
    std::vector<Node*> cyclic;
    for (Node* member : n->all_of) {
      Node* final = member;
      bool cycle = false;
      // Follows the member to the definition behind its references, because merging needs real
      // properties and items. It stops early at a definition still being converted.
      for (int hops = 0; final->has_ref && final->ref_schema != nullptr; ++hops) {
        if (hops > kMaxRefHops)
          return ostrel::Unexpected(ostrel::Errorf("unresolvable reference cycle at %s", member->Text()));
        if (auto it = cache_.find(final->ref_schema); it != cache_.end() && it->second.processing) {
          cycle = true;
          break;
        }
        final = final->ref_schema;
      }
      if (cycle) {
        cyclic.push_back(member);
        continue;
      }
      // A member with nothing but alternatives has no properties or items to merge, so it is left
      // out. If all members are like this, the result is the any type.
      const bool only_alternatives =
          final->types.empty() && final->has_any_of && final->properties.empty() && final->items.empty();
      if (!only_alternatives) kept.push_back(final);
    }
    if (!cyclic.empty()) {
      // A member refers back to a definition whose conversion is under way, so its nodes cannot be
      // combined without converting that definition again and again. Alone, the member converts
      // through its reference (a recursive type); beside others, no combined shape can be told, and
      // the type admits any value.
      if (kept.empty() && cyclic.size() == 1 && n->types.empty()) return Parse(cyclic[0], nullptr, depth + 1);
      return types::AnyType();
    }
    if (kept.empty()) return types::AnyType();
    OSTREL_ASSIGN_OR_RETURN(Node * combined, mergeSchemas(kept));
    if (!n->types.empty()) {
      // The node's own object or array part is merged as one more member, after the others.
      if ((n->Declares("object") && combined->Declares("object")) ||
          (n->Declares("array") && combined->Declares("array"))) {
        Node* self = compiler_.NewNode();
        *self = *n;
        self->has_all_of = false;
        self->all_of.clear();
        OSTREL_ASSIGN_OR_RETURN(Node * both, mergeSchemas({combined, self}));
        return Parse(both, nullptr, depth + 1);
      }
      // Other kinds have nothing to merge, so the declared types have to agree: "string" beside
      // members that give "string" passes, beside "number" it fails.
      if (n->TypeText() != combined->TypeText())
        return ostrel::Unexpected(ostrel::Error("unable to merge these schemas"));
    }
    return Parse(combined, nullptr, depth + 1);
  }

  // The combination of allOf members as a new node: the members themselves stay as they are, so that
  // other references to the same definitions see them unchanged.
  ostrel::Result<Node*> mergeSchemas(const std::vector<Node*>& nodes) {
    if (nodes.empty()) return nullptr;
    // Works on copies, to which the implied kind is added: a member with only properties can then
    // merge with one that declares "object". Child nodes are still shared and must not be changed.
    auto effective = [&](Node* n) {
      Node* e = compiler_.NewNode();
      *e = *n;
      if (!e->properties.empty() && !e->Declares("object")) {
        e->types.push_back("object");
      } else if (!e->items.empty() && !e->Declares("array")) {
        e->types.push_back("array");
      }
      return e;
    };
    Node* result = effective(nodes[0]);
    for (size_t k = 1; k < nodes.size(); ++k) {
      Node* node = effective(nodes[k]);
      // The lists compare as text, so order counts: "[string,null]" and "[null,string]" are a
      // mismatch.
      if (result->TypeText() != node->TypeText()) {
        return ostrel::Unexpected(ostrel::Errorf("unable to merge these schemas: type mismatch: %s and %s",
                                                 result->TypeText(), node->TypeText()));
      }
      if (result->Declares("object") && !result->properties.empty() && !node->properties.empty()) {
        for (size_t i = 0; i < node->properties.size(); ++i) {
          // Names are not compared here. A property in two members is listed twice, and
          // ParseObject joins the two types: "a" as string and "a" as number gives either.
          result->properties.push_back(node->properties[i]);
          result->property_names.push_back(node->property_names[i]);
        }
      } else if (result->Declares("array") && !result->items.empty() && !node->items.empty()) {
        for (size_t i = 0; i < node->items.size(); ++i) {
          // Lists merge by position: [string] with [string, number] gives [string, number]. Where
          // both have an element, the declared types must match and the earlier member's node
          // stays.
          if (i >= result->items.size()) {
            result->items.push_back(node->items[i]);
          } else if (result->items[i]->TypeText() != node->items[i]->TypeText()) {
            return ostrel::Unexpected(ostrel::Error("unable to merge these schemas"));
          }
        }
      }
    }
    return result;
  }

  SchemaCompiler& compiler_;
  std::unordered_map<const Node*, Cached> cache_;
  std::vector<std::shared_ptr<types::Recursive>> recursives_;
  // The number of objects and arrays being converted around the current node. Unions and
  // references do not count.
  int composite_depth_ = 0;
};

}  // namespace

void SchemaSet::Put(const Ref& path, Native schema) {
  // One entry per path: a second Put replaces the schema in place and keeps the entry's position.
  for (Entry& e : entries_) {
    if (RefEqual(*e.path, path)) {
      e.schema = std::move(schema);
      return;
    }
  }
  entries_.push_back(Entry{NewRef(TermList(path.span())), std::move(schema)});
}

const Native* SchemaSet::Get(const Ref& path) const {
  for (const Entry& e : entries_) {
    // A path stored with a null schema reads the same as a path that was never stored.
    if (RefEqual(*e.path, path)) return e.schema.is_null() ? nullptr : &e.schema;
  }
  return nullptr;
}

ostrel::Result<TypePtr> loadSchema(const Native* schema, const std::optional<std::vector<std::string>>& allowNet,
                                   const SchemaFetcher& fetch) {
  if (schema == nullptr) return ostrel::Unexpected(ostrel::Error("no schema as input to compile"));
  // Owns the documents and all nodes, including those the parser adds, and so is declared first to
  // outlive it.
  SchemaCompiler compiler(allowNet, fetch);
  auto root = compiler.CompileRoot(*schema);
  if (!root) return ostrel::Unexpected(ostrel::Errorf("unable to compile the schema: %w", root.error()));
  SchemaParser parser(compiler);
  auto t = parser.Parse(*root, nullptr, 0);
  if (!t) return ostrel::Unexpected(ostrel::Errorf("type checking: %w", t.error()));
  // Without recursive types there are no cycles to release, so the type is returned without a
  // keeper.
  if (parser.recursives().empty() || *t == nullptr) return t;
  auto keeper = std::make_shared<RecursionKeeper>();
  keeper->root = *t;
  keeper->recursives = std::move(parser.recursives());
  // The aliasing constructor: the pointer leads to the type but shares the keeper's count.
  // Dropping the last copy runs the keeper, so hold the returned pointer for as long as any part
  // of the type is in use.
  return TypePtr(keeper, keeper->root.get());
}

}  // namespace pexo::ast
