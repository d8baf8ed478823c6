/*
 * Turns the v1 REST records into JSON text and reads the data request and response back, keeping
 * top-level members they do not declare. A registry shared by the whole process holds the declared
 * names per record type; it sits behind a mutex and must be filled before the first lookup, so the
 * data records' conversions register first. Reading decodes the text into a generic value, copies
 * the declared members out with type checks, then scans the same bytes for names outside the
 * registry. Writing builds the declared members as text and merges the extra ones in last.
 */
#include "pexo/server/types/records.h"

#include <mutex>
#include <unordered_map>

#include "internal/core/format.h"
#include "internal/core/mutex.h"
#include "pexo/ast/json_writer.h"
#include "pexo/ast/module_json.h"
#include "pexo/util/json.h"
#include "pexo/util/panic.h"

namespace pexo::server::types {

namespace {

using util::Native;
using util::NativeMap;
using KnownSet = std::set<std::string, std::less<>>;

// The mutex covers the map, not reads of a set already handed out: a lookup returns a reference
// that is used after the lock is released, so a registered set must not change.
struct KnownFields {
  ostrel::Mutex mu;
  std::unordered_map<std::type_index, KnownSet> table GUARDED_BY(mu);
};
// The table is allocated once and never freed, so it stays usable while other static objects are
// destroyed at exit. The language makes initialising a local static thread-safe.
KnownFields& Known() {
  static KnownFields* k = new KnownFields();
  return *k;
}

ostrel::Error MemberType(std::string_view record, std::string_view member, const Native& got, std::string_view want) {
  return ostrel::Errorf("json: cannot unmarshal %s into %s.%s of type %s", util::FormatTypeName(got), record, member,
                        want);
}

// A missing member and an explicit null both succeed and leave *out untouched, so the caller's
// default stands.
ostrel::Status TextMember(const NativeMap& m, std::string_view record, std::string_view key, std::string* out) {
  const Native* v = m.Find(key);
  if (v == nullptr || v->is_null()) return ostrel::OkStatus();
  if (!v->is_string()) return ostrel::Unexpected(MemberType(record, key, *v, "string"));
  *out = v->text();
  return ostrel::OkStatus();
}

// There are three outcomes: a null pointer for a missing or null member, an error for another
// type, and otherwise a pointer into m. The pointer borrows from the decoded document, which the
// caller has to keep alive while using it.
ostrel::Result<const NativeMap*> ObjectMember(const NativeMap& m, std::string_view record, std::string_view key) {
  const Native* v = m.Find(key);
  if (v == nullptr || v->is_null()) return static_cast<const NativeMap*>(nullptr);
  if (v->map() == nullptr) return ostrel::Unexpected(MemberType(record, key, *v, "object"));
  return v->map();
}

// The top-level object of a text, decoded with exact numbers and nothing after it.
ostrel::Result<Native> DecodeTop(std::string_view bytes, std::string_view record) {
  Native doc;
  OSTREL_RETURN_IF_ERROR(util::UnmarshalJSON(bytes, &doc));
  // A top-level null, list or scalar is refused here, which lets the callers dereference doc.map()
  // without a check.
  if (doc.map() == nullptr) {
    return ostrel::Unexpected(ostrel::Errorf("json: cannot unmarshal %s into %s", util::FormatTypeName(doc), record));
  }
  return doc;
}

// Skips one JSON string starting at bytes[i] (a quote); gives the index of its closing quote, or npos.
size_t SkipString(std::string_view bytes, size_t i, bool* escaped) {
  for (size_t j = i + 1; j < bytes.size(); ++j) {
    if (bytes[j] == '\\') {
      if (escaped != nullptr) *escaped = true;
      // Steps over the character after a backslash, so an escaped quote does not end the string.
      // For "a\"b" from i = 0 the backslash is at 2, the quote at 3 is skipped and 5 is returned.
      ++j;
    } else if (bytes[j] == '"') {
      return j;
    }
  }
  return std::string_view::npos;
}

}  // namespace

namespace detail {

// Walks the bytes once, tracking the nesting depth and whether the next string is a member name,
// so a string value or a nested member of the same name does not match. The result is a view into
// bytes and lives no longer than they do. If the name occurs twice, the later value wins. For
// {"a":1,"b": [2,3] } and b, the value starts at index 12, the scan stops at the brace at 18 and
// the trimmed result is [2,3].
std::string_view RawMember(std::string_view bytes, std::string_view want) {
  int depth = 0;
  bool name_pos = false;
  bool value_next = false;
  std::string_view found;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (value_next && c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != ':') {
      // The value of the wanted member runs from here to the comma or brace that ends it at depth 1.
      size_t start = i;
      int d = 0;
      for (; i < bytes.size(); ++i) {
        const char v = bytes[i];
        if (v == '"') {
          // Strings are jumped over whole, so commas and brackets inside them count neither as an
          // end nor as nesting.
          i = SkipString(bytes, i, nullptr);
          if (i == std::string_view::npos) return {};
        } else if (v == '{' || v == '[') {
          ++d;
        } else if (v == '}' || v == ']') {
          // At d == 0 a closing bracket belongs to the enclosing object and so ends the value, as
          // a comma does there. The comma inside [2,3] is met at d == 1 and does not.
          if (d == 0) break;
          --d;
        } else if (v == ',' && d == 0) {
          break;
        }
      }
      found = bytes.substr(start, i - start);
      while (!found.empty() &&
             (found.back() == ' ' || found.back() == '\n' || found.back() == '\t' || found.back() == '\r')) {
        found.remove_suffix(1);
      }
      value_next = false;
      // Steps back so that the loop's ++i lands on the delimiter again: the branches below must
      // see the comma to expect a name, or the brace to lower the depth.
      --i;
      continue;
    }
    if (c == '"') {
      bool escaped = false;
      size_t end = SkipString(bytes, i, &escaped);
      if (end == std::string_view::npos) return {};
      if (name_pos) {
        std::string name;
        if (escaped) {
          Native n;
          if (util::UnmarshalJSON(bytes.substr(i, end - i + 1), &n) && n.is_string()) name = n.text();
        } else {
          name = std::string(bytes.substr(i + 1, end - i - 1));
        }
        value_next = name == want;
      }
      name_pos = false;
      i = end;
    } else if (c == '{' || c == '[') {
      ++depth;
      name_pos = c == '{' && depth == 1;
    } else if (c == '}' || c == ']') {
      --depth;
      name_pos = false;
    } else if (c == ',') {
      // A comma leads to another name only at depth 1, which relies on the outermost value being
      // an object.
      name_pos = depth == 1;
    }
  }
  return found;
}

}  // namespace detail

namespace {

// Writes the separator and the key but no value, so the caller must append exactly one value next.
// The first flag belongs to one object; a nested object needs its own.
ostrel::Status AppendMember(std::string& out, bool& first, std::string_view key) {
  if (!first) out += ',';
  first = false;
  ast::JsonWriter(&out).String(key);
  out += ':';
  return ostrel::OkStatus();
}

}  // namespace

namespace detail {

// The member name is the tag text before the first comma: "decision_id,omitempty" is cut at index
// 11 to "decision_id", and a tag without a comma is used whole. The names are copied into the set,
// so the views in fields need not outlive the call.
void RegisterJSONFields(std::type_index type, const std::vector<JSONField>& fields) {
  KnownSet names;
  for (const JSONField& f : fields) {
    if (f.Tag == "-") continue;
    std::string_view name = f.Tag.substr(0, f.Tag.find(','));
    names.emplace(name.empty() ? f.Field : name);
  }
  ostrel::MutexLock l(Known().mu);
  // Assigning replaces the set of a type that is already registered, so a type must not be
  // registered again once lookups have started.
  Known().table[type] = std::move(names);
}

const KnownSet& KnownJSONFields(std::type_index type, std::string_view name) {
  ostrel::MutexLock l(Known().mu);
  auto it = Known().table.find(type);
  if (it == Known().table.end()) util::Panic(ostrel::Format("types: %s not registered with RegisterJSONFields", name));
  return it->second;  // entries are never removed, so the reference stays valid
}

}  // namespace detail

// Checks the names without decoding the text, which lets UnmarshalExtras skip its decode in the
// common case. {"input":{"x":1}} passes when only input is known, because x sits at depth 2. An
// escaped name merely sends UnmarshalExtras on to the decode, where it is compared in its decoded
// form.
bool topLevelKeysKnown(std::string_view bytes, const KnownSet& known) {
  int depth = 0;
  bool name_pos = false;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '"') {
      bool escaped = false;
      size_t end = SkipString(bytes, i, &escaped);
      if (end == std::string_view::npos) return false;
      // KnownSet compares through std::less<>, so the view is looked up without building a string.
      if (name_pos && (escaped || known.find(bytes.substr(i + 1, end - i - 1)) == known.end())) return false;
      name_pos = false;
      i = end;
    } else if (c == '{' || c == '[') {
      ++depth;
      name_pos = c == '{' && depth == 1;
    } else if (c == '}' || c == ']') {
      --depth;
      name_pos = false;
    } else if (c == ',') {
      name_pos = depth == 1;
    }
  }
  return true;
}

// With extras, the declared text is decoded, extended and encoded again as a whole; without them
// it is returned as it came.
ostrel::Result<std::string> MarshalExtras(std::string declared, const std::optional<NativeMap>& extras,
                                          const KnownSet& known) {
  if (!extras || extras->empty()) return declared;
  Native doc;
  OSTREL_RETURN_IF_ERROR(util::UnmarshalJSON(declared, &doc));
  NativeMap* m = doc.mutable_map();
  if (m == nullptr) return declared;
  for (const auto& e : *extras) {
    // Both tests matter. A declared member left out for being empty is absent from m, so only the
    // known set keeps an extra decision_id from taking its place. The lookup in m covers a name
    // that was written but is not in the set.
    if (known.find(e.key) == known.end() && m->Find(e.key) == nullptr) m->Set(e.key, e.value);
  }
  return util::MarshalJSON(doc);
}

ostrel::Result<std::optional<NativeMap>> UnmarshalExtras(std::string_view bytes, const KnownSet& known) {
  if (topLevelKeysKnown(bytes, known)) return std::optional<NativeMap>();
  Native doc;
  OSTREL_RETURN_IF_ERROR(util::UnmarshalJSON(bytes, &doc));
  std::optional<NativeMap> out;
  if (const NativeMap* m = doc.map()) {
    for (const auto& e : *m) {
      if (known.find(e.key) != known.end()) continue;
      // The map is created at the first extra member, so text whose names are all known, one of
      // them escaped, still gives an unset optional.
      if (!out) out.emplace();
      out->Set(e.key, e.value);
    }
  }
  return out;
}

// These names have to match what the conversions below read and write: a declared member missing
// here would be read into its field and into Metadata as well. The text after the comma has no
// effect, since MarshalJSON itself decides what to leave out. Metadata is tagged "-", so a
// received member called Metadata counts as an extra one.
void RegisterDataRecords() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterJSONFields<DataRequestV1>({{"Input", "input"}, {"Metadata", "-"}});
    RegisterJSONFields<DataResponseV1>({{"DecisionID", "decision_id,omitempty"},
                                        {"Provenance", "provenance,omitempty"},
                                        {"Explanation", "explanation,omitempty"},
                                        {"Metrics", "metrics,omitempty"},
                                        {"Result", "result,omitempty"},
                                        {"RuleLabels", "rule_labels,omitempty"},
                                        {"Warning", "warning,omitempty"},
                                        {"Metadata", "-"}});
  });
}

// --- PolicyV1, PartialEvaluationResultV1 -------------------------------------------------------------

bool PolicyV1::Equal(const PolicyV1& other) const {
  if (ID != other.ID || Raw != other.Raw) return false;
  // Equal pointers, two nulls included, settle the answer without comparing modules. After the
  // next check both pointers can be dereferenced.
  if (AST == other.AST) return true;
  if (AST == nullptr || other.AST == nullptr) return false;
  return ast::Compare(AST.get(), other.AST.get()) == 0;
}

// All three members are written even when empty, and a missing module becomes null.
ostrel::Result<std::string> PolicyV1::MarshalJSON() const {
  std::string out;
  ast::JsonWriter w(&out);
  w.BeginObject();
  w.Key("id");
  w.String(ID);
  w.Key("raw");
  w.String(Raw);
  w.Key("ast");
  if (AST != nullptr) {
    OSTREL_RETURN_IF_ERROR(ast::MarshalJSONTo(w, *AST));
  } else {
    w.Null();
  }
  w.EndObject();
  return out;
}

ostrel::Result<std::string> PartialEvaluationResultV1::MarshalJSON() const {
  std::string out;
  ast::JsonWriter w(&out);
  w.BeginObject();
  if (!Queries.empty()) {
    w.Key("queries");
    w.BeginArray();
    for (const auto& q : Queries) {
      // A null entry is written as null, so the entries after it keep their positions.
      if (q == nullptr) {
        w.Null();
        continue;
      }
      OSTREL_RETURN_IF_ERROR(q->MarshalJSONTo(w));
    }
    w.EndArray();
  }
  if (!Support.empty()) {
    w.Key("support");
    w.BeginArray();
    for (const auto& m : Support) {
      if (m == nullptr) {
        w.Null();
        continue;
      }
      OSTREL_RETURN_IF_ERROR(ast::MarshalJSONTo(w, *m));
    }
    w.EndArray();
  }
  w.EndObject();
  return out;
}

// --- DataRequestV1 -----------------------------------------------------------------------------------

ostrel::Result<std::string> DataRequestV1::MarshalJSON() const {
  // Has to come before the KnownJSONFields call below, which stops the process for an unregistered
  // type.
  RegisterDataRecords();
  std::string out = "{\"input\":";
  // An unset Input is still written, as null, unlike the response's result. Reading null leaves
  // Input unset again, so the two forms agree.
  if (Input) {
    OSTREL_RETURN_IF_ERROR(util::AppendJSON(out, *Input));
  } else {
    out += "null";
  }
  out += '}';
  return MarshalExtras(std::move(out), Metadata, KnownJSONFields<DataRequestV1>());
}

ostrel::Status DataRequestV1::UnmarshalJSON(std::string_view bytes) {
  RegisterDataRecords();
  OSTREL_ASSIGN_OR_RETURN(Native doc, DecodeTop(bytes, "DataRequestV1"));
  Input.reset();
  if (const Native* in = doc.map()->Find("input"); in != nullptr && !in->is_null()) Input = *in;
  Metadata.reset();
  auto extras = UnmarshalExtras(bytes, KnownJSONFields<DataRequestV1>());
  // This tests the Result, not the optional inside it: having no extra members is a success that
  // holds an unset optional.
  if (!extras) return ostrel::Unexpected(extras.error());
  Metadata = std::move(*extras);
  return ostrel::OkStatus();
}

// --- DataResponseV1 ----------------------------------------------------------------------------------

ostrel::Result<std::string> DataResponseV1::MarshalJSON() const {
  RegisterDataRecords();
  std::string out = "{";
  bool first = true;
  ast::JsonWriter w(&out);
  if (!DecisionID.empty()) {
    OSTREL_RETURN_IF_ERROR(AppendMember(out, first, "decision_id"));
    w.String(DecisionID);
  }
  if (Provenance) {
    OSTREL_RETURN_IF_ERROR(AppendMember(out, first, "provenance"));
    // These four members are written even when empty, whereas revision and bundles appear only
    // when they hold something. The nested object is built in its own text with its own flag, pf.
    NativeMap p;
    p.Set("version", Native::String(Provenance->Version));
    p.Set("build_commit", Native::String(Provenance->Vcs));
    p.Set("build_timestamp", Native::String(Provenance->Timestamp));
    p.Set("build_hostname", Native::String(Provenance->Hostname));
    std::string text = "{";
    bool pf = true;
    for (const auto& e : p) {
      OSTREL_RETURN_IF_ERROR(AppendMember(text, pf, e.key));
      OSTREL_RETURN_IF_ERROR(util::AppendJSON(text, e.value));
    }
    if (!Provenance->Revision.empty()) {
      OSTREL_RETURN_IF_ERROR(AppendMember(text, pf, "revision"));
      ast::JsonWriter(&text).String(Provenance->Revision);
    }
    if (!Provenance->Bundles.empty()) {
      OSTREL_RETURN_IF_ERROR(AppendMember(text, pf, "bundles"));
      NativeMap b;
      for (const auto& [name, pb] : Provenance->Bundles) {
        NativeMap r;
        r.Set("revision", Native::String(pb.Revision));
        b.Set(name, Native::Map(std::move(r)));
      }
      OSTREL_RETURN_IF_ERROR(util::AppendJSON(text, Native::Map(std::move(b))));
    }
    out += text + "}";
  }
  if (!Explanation.empty()) {
    OSTREL_RETURN_IF_ERROR(AppendMember(out, first, "explanation"));
    // Copied in as it stands, so it must hold one complete JSON value. With extra members,
    // MarshalExtras decodes and encodes this part too.
    out += Explanation.JSON;
  }
  if (!Metrics.empty()) {
    OSTREL_RETURN_IF_ERROR(AppendMember(out, first, "metrics"));
    OSTREL_RETURN_IF_ERROR(util::AppendJSON(out, Native::Map(Metrics)));
  }
  // Tests presence, not content: a Result holding null is written, yet reads back as unset.
  if (Result) {
    OSTREL_RETURN_IF_ERROR(AppendMember(out, first, "result"));
    OSTREL_RETURN_IF_ERROR(util::AppendJSON(out, *Result));
  }
  if (!RuleLabels.empty()) {
    OSTREL_RETURN_IF_ERROR(AppendMember(out, first, "rule_labels"));
    util::NativeList labels;
    for (const auto& l : RuleLabels) labels.push_back(Native::Map(l));
    OSTREL_RETURN_IF_ERROR(util::AppendJSON(out, Native::List(std::move(labels))));
  }
  // A warning with neither code nor message is left out like an unset one, so "warning":{} does
  // not survive reading and writing.
  if (Warning && (!Warning->Code.empty() || !Warning->Message.empty())) {
    OSTREL_RETURN_IF_ERROR(AppendMember(out, first, "warning"));
    NativeMap m;
    if (!Warning->Code.empty()) m.Set("code", Native::String(Warning->Code));
    if (!Warning->Message.empty()) m.Set("message", Native::String(Warning->Message));
    OSTREL_RETURN_IF_ERROR(util::AppendJSON(out, Native::Map(std::move(m))));
  }
  out += '}';
  return MarshalExtras(std::move(out), Metadata, KnownJSONFields<DataResponseV1>());
}

// The record is reset only after the text has decoded to an object, so a syntax error leaves the
// old contents in place. A type error further on returns with the members read so far. The map
// pointers used below all point into doc.
ostrel::Status DataResponseV1::UnmarshalJSON(std::string_view bytes) {
  RegisterDataRecords();
  constexpr std::string_view kRecord = "DataResponseV1";
  OSTREL_ASSIGN_OR_RETURN(Native doc, DecodeTop(bytes, kRecord));
  const NativeMap& m = *doc.map();
  *this = DataResponseV1();
  OSTREL_RETURN_IF_ERROR(TextMember(m, kRecord, "decision_id", &DecisionID));
  OSTREL_ASSIGN_OR_RETURN(const NativeMap* prov, ObjectMember(m, kRecord, "provenance"));
  if (prov != nullptr) {
    // Filled as a local and moved in at the end, so a type error inside it leaves Provenance
    // unset.
    ProvenanceV1 p;
    constexpr std::string_view kProv = "ProvenanceV1";
    OSTREL_RETURN_IF_ERROR(TextMember(*prov, kProv, "version", &p.Version));
    OSTREL_RETURN_IF_ERROR(TextMember(*prov, kProv, "build_commit", &p.Vcs));
    OSTREL_RETURN_IF_ERROR(TextMember(*prov, kProv, "build_timestamp", &p.Timestamp));
    OSTREL_RETURN_IF_ERROR(TextMember(*prov, kProv, "build_hostname", &p.Hostname));
    OSTREL_RETURN_IF_ERROR(TextMember(*prov, kProv, "revision", &p.Revision));
    OSTREL_ASSIGN_OR_RETURN(const NativeMap* bundles, ObjectMember(*prov, kProv, "bundles"));
    if (bundles != nullptr) {
      for (const auto& e : *bundles) {
        // The bundles member itself may be null, but an entry in it has to be an object.
        if (e.value.map() == nullptr) return ostrel::Unexpected(MemberType(kProv, "bundles", e.value, "object"));
        ProvenanceBundleV1 b;
        OSTREL_RETURN_IF_ERROR(TextMember(*e.value.map(), "ProvenanceBundleV1", "revision", &b.Revision));
        p.Bundles[e.key] = b;
      }
    }
    Provenance = std::move(p);
  }
  if (const Native* x = m.Find("explanation"); x != nullptr && !x->is_null()) {
    // Kept as the bytes it was given.
    Explanation.UnmarshalJSON(detail::RawMember(bytes, "explanation"));
  }
  OSTREL_ASSIGN_OR_RETURN(const NativeMap* metrics, ObjectMember(m, kRecord, "metrics"));
  if (metrics != nullptr) Metrics = *metrics;
  if (const Native* r = m.Find("result"); r != nullptr && !r->is_null()) Result = *r;
  if (const Native* rl = m.Find("rule_labels"); rl != nullptr && !rl->is_null()) {
    if (rl->list() == nullptr) return ostrel::Unexpected(MemberType(kRecord, "rule_labels", *rl, "list"));
    for (const Native& item : *rl->list()) {
      if (item.map() == nullptr) return ostrel::Unexpected(MemberType(kRecord, "rule_labels", item, "object"));
      RuleLabels.push_back(*item.map());
    }
  }
  OSTREL_ASSIGN_OR_RETURN(const NativeMap* warn, ObjectMember(m, kRecord, "warning"));
  if (warn != nullptr) {
    // The type is qualified because inside this class the plain name Warning means the data
    // member.
    types::Warning wr;
    OSTREL_RETURN_IF_ERROR(TextMember(*warn, "Warning", "code", &wr.Code));
    OSTREL_RETURN_IF_ERROR(TextMember(*warn, "Warning", "message", &wr.Message));
    Warning = std::move(wr);
  }
  auto extras = UnmarshalExtras(bytes, KnownJSONFields<DataResponseV1>());
  if (!extras) return ostrel::Unexpected(extras.error());
  Metadata = std::move(*extras);
  return ostrel::OkStatus();
}

}  // namespace pexo::server::types
