/*
 * Implements the model's value types: telling kinds of reference apart, listing and adding
 * permission terms, testing relation instances against the model, and choosing the steps a check
 * follows. The JSON form is written by hand through small append helpers and read back through
 * nlohmann; writer and reader must agree on every key and on what an absent key means, because the
 * text has to survive a round trip. Finders and step lists return pointers into the model's own
 * containers, so those containers must stay unchanged while the pointers are in use. Error lists
 * are joined here too, with a limit on how much is listed.
 */
#include "internal/core/text.h"
#include "internal/azm/model.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>

#include "brevane/directory/pkg/derr/derr.h"
#include "internal/core/timetext.h"

namespace ostrel::azm {

namespace {

// JoinErrors' text for a list that may be long: the heading counts all, the lines stop at a size.
class BoundedJoin final : public ErrorRep {
 public:
  // total may exceed the errors passed in, when the caller stopped keeping them but went on
  // counting. Raising it to at least errors.size() keeps total - listed from wrapping below zero.
  BoundedJoin(const std::vector<Error>& errors, size_t total, size_t max_bytes) {
    total = std::max(total, errors.size());
    text_ = total == 1 ? "1 error occurred:\n\t" : std::to_string(total) + " errors occurred:\n\t";
    size_t listed = 0;
    for (const Error& e : errors) {
      const std::string m = e.message();
      // The first one always, so that the answer says what went wrong.
      if (listed > 0 && text_.size() + m.size() > max_bytes) break;
      // Causes are added in step with the text, so an error that is cut from the listing is not
      // among the causes either.
      causes_.push_back(e.rep_ptr());
      if (listed > 0) text_ += "\n\t";
      text_ += "* " + m;
      ++listed;
    }
    // With 10000 errors of which 30 were listed, this adds "and 9970 more not listed".
    if (listed < total) text_ += "\n\t* and " + std::to_string(total - listed) + " more not listed";
    text_ += "\n\n";
  }
};

// A mark at which listing stops, not the length of the finished text: separators and the closing
// count come on top, and a first message is taken at any length.
constexpr size_t kListedErrorBytes = 2048;

}  // namespace

// The plain join is used only if no error was dropped and the text is short. Each message counts 4
// bytes extra for its "\n\t" and "* ", so five messages of 100 bytes count as 520. In all other
// cases BoundedJoin gets the true total, so the heading still tells how many failed.
Error ErrorList::Join() const {
  if (total_ == kept_.size()) {
    size_t bytes = 0;
    for (const Error& e : kept_) bytes += e.message().size() + 4;
    if (bytes <= kListedErrorBytes) return JoinErrors(kept_);
  }
  return Error(std::make_shared<BoundedJoin>(kept_, total_, kListedErrorBytes));
}

// The wildcard test has to come first, because "*" is also a non-empty relation and would
// otherwise count as a subject set. {user, "*"} is a wildcard, {group, member} a subject set,
// {user, ""} direct, and a reference with both fields empty is unknown.
RelationAssignment RelationRef::Assignment() const {
  if (relation == "*") return RelationAssignment::kWildcard;
  if (!relation.empty()) return RelationAssignment::kSubject;
  if (!object.empty()) return RelationAssignment::kDirect;
  return RelationAssignment::kUnknown;
}

// Gives the manifest's spelling: user, group#member or user:*. A reference with neither object nor
// relation has no spelling and gives an error.
Result<std::string> RelationRef::String() const {
  switch (Assignment()) {
    case RelationAssignment::kDirect:
      return object;
    case RelationAssignment::kSubject:
      return object + "#" + relation;
    case RelationAssignment::kWildcard:
      return object + ":" + relation;
    default:
      return Unexpected(errors::ErrUnknown().Msg("unknown relation assignment"));
  }
}

namespace {

// Plain types come first, each as a reference with an empty relation, then the intermediates as
// they are. Nothing is sorted or merged.
RelationRefs TypesOf(const std::vector<ObjectName>& types, const RelationRefs& inter) {
  RelationRefs out;
  out.reserve(types.size() + inter.size());
  for (const auto& t : types) out.push_back(RelationRef{t, ""});
  out.insert(out.end(), inter.begin(), inter.end());
  return out;
}

// A subject set must match an intermediate in both fields. For other references only the object
// type is compared and the relation is ignored.
bool TypesContainOf(const std::vector<ObjectName>& types, const RelationRefs& inter, const RelationRef& ref) {
  if (ref.IsSubject()) return std::find(inter.begin(), inter.end(), ref) != inter.end();
  return std::find(types.begin(), types.end(), ref.object) != types.end();
}

}  // namespace

RelationRefs Relation::Types() const { return TypesOf(subject_types, intermediates); }

// Keeps the references in the order they were added and drops repeats, so adding one twice has no
// effect.
void Relation::AddRef(const RelationRef& ref) {
  if (std::find(union_.begin(), union_.end(), ref) == union_.end()) union_.push_back(ref);
}

bool Relation::TypesContain(const RelationRef& ref) const { return TypesContainOf(subject_types, intermediates, ref); }

RelationRefs PermissionTerm::Types() const { return TypesOf(subject_types, intermediates); }

// Accepts null because Terms() gives null for a side of an exclusion that is not set.
std::string TermString(const PermissionTerm* term) {
  if (term == nullptr) return "<nil>";
  if (term->IsArrow()) return term->base + "->" + term->rel_or_perm;
  return term->rel_or_perm;
}

bool TermsContain(const PermissionTerms& terms, const PermissionTerm& term) {
  return std::find(terms.begin(), terms.end(), term) != terms.end();
}

// The pointers lead into this permission's own storage and dangle once a term list grows or is
// replaced. Only the first operator present is used. An exclusion always gives two entries,
// include at index 0 and exclude at index 1, either of which may be null, so callers must test
// before use.
std::vector<PermissionTerm*> Permission::Terms() {
  std::vector<PermissionTerm*> out;
  if (union_) {
    for (auto& t : *union_) out.push_back(&t);
  } else if (intersection) {
    for (auto& t : *intersection) out.push_back(&t);
  } else if (exclusion) {
    out.push_back(exclusion->include ? &*exclusion->include : nullptr);
    out.push_back(exclusion->exclude ? &*exclusion->exclude : nullptr);
  }
  return out;
}

std::vector<const PermissionTerm*> Permission::Terms() const {
  // The cast is sound because the other overload only reads; the result type makes the terms const
  // again.
  auto terms = const_cast<Permission*>(this)->Terms();
  return {terms.begin(), terms.end()};
}

// Adds to the operator the permission already has and does nothing if none is set, so the operator
// must be chosen before the first term. A term already in the list is dropped.
void Permission::AddTerm(const PermissionTerm& term) {
  if (union_ && !TermsContain(*union_, term)) {
    union_->push_back(term);
  } else if (intersection && !TermsContain(*intersection, term)) {
    // A repeated union term fails the first condition and falls through to the later ones, which
    // is why the exclusion branch tests that neither list is present.
    intersection->push_back(term);
  } else if (exclusion && !union_ && !intersection) {
    // The position carries the meaning here: the first term becomes the include side and a
    // different second one the exclude side.
    if (!exclusion->include) {
      exclusion->include = term;
    } else if (!(*exclusion->include == term) && !(exclusion->exclude && *exclusion->exclude == term)) {
      exclusion->exclude = term;
    }
  }
}

RelationRefs Permission::Types() const { return TypesOf(subject_types, intermediates); }

bool Permission::TypesContain(const RelationRef& ref) const {
  return TypesContainOf(subject_types, intermediates, ref);
}

const Relation* Object::FindRelation(std::string_view name) const {
  auto it = relations.find(std::string(name));
  return it == relations.end() ? nullptr : &it->second;
}

const Permission* Object::FindPermission(std::string_view name) const {
  auto it = permissions.find(std::string(name));
  return it == permissions.end() ? nullptr : &it->second;
}

// Relations are searched before permissions. An unknown name gives an empty list, which looks the
// same as a name that resolves to no types.
std::vector<ObjectName> Object::SubjectTypes(std::string_view name) const {
  if (const auto* r = FindRelation(name)) return r->subject_types;
  if (const auto* p = FindPermission(name)) return p->subject_types;
  return {};
}

// Builds text such as doc:d1#viewer@group:g1#member; without a subject relation the last "#" part
// is left out.
std::string RelationText::String() const {
  std::string s = on + ":" + oid + "#" + rn + "@" + sn + ":" + sid;
  if (!srn.empty()) s += "#" + srn;
  return s;
}

void AllowPermissionInArrowBase(ValidationOptions& opts) { opts.allow_permission_in_arrow_base = true; }

// Null means the type is unknown. Otherwise the pointer refers to the model's own entry and is
// valid only as long as that entry.
const Object* Model::FindObject(std::string_view name) const {
  auto it = objects.find(std::string(name));
  return it == objects.end() ? nullptr : &it->second;
}

Object* Model::FindObject(std::string_view name) {
  auto it = objects.find(std::string(name));
  return it == objects.end() ? nullptr : &it->second;
}

// ---- time ----

std::string FormatRFC3339(const Timestamp& ts) {
  // Timestamp keeps its offset in minutes while timetext works in seconds: 120 here becomes 7200,
  // and parsing divides by 60 again.
  return timetext::FormatRFC3339(ts.seconds, ts.nanos, ts.offset_minutes * 60);
}

Result<Timestamp> ParseRFC3339(std::string_view s) {
  const auto t = timetext::ParseRFC3339(s);
  if (!t) return Unexpected(Errorf("invalid RFC 3339 time %q", std::string(s)));
  return Timestamp{t->seconds, t->nanos, t->offset_seconds / 60};
}

// ---- JSON ----

namespace {

// Names and texts as JSON strings: HTML-safe like every model document, other bytes as they are.
void Str(std::string& out, std::string_view s) {
  ostrel::AppendJSONString(out, s, {.html_safe = true, .keep_invalid_utf8 = true});
}

// Tracks the commas of one JSON object. Each nested object needs a Fields of its own, since
// sharing one would put a comma before the inner object's first key.
struct Fields {
  std::string& out;
  bool first = true;
  // Writes the key and its colon only. The caller must append exactly one value before the next
  // Key, or the text is no longer JSON.
  void Key(std::string_view k) {
    out += first ? "" : ",";
    first = false;
    Str(out, k);
    out += ':';
  }
};

void Names(std::string& out, const std::vector<ObjectName>& names) {
  out += '[';
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ',';
    Str(out, names[i]);
  }
  out += ']';
}

void Refs(std::string& out, const RelationRefs& refs) {
  out += '[';
  for (size_t i = 0; i < refs.size(); ++i) {
    if (i) out += ',';
    out += '{';
    Fields f{out};
    // Empty fields are left out. GetStr reads a missing key as an empty string, so the reference
    // comes back the same.
    if (!refs[i].object.empty()) {
      f.Key("object");
      Str(out, refs[i].object);
    }
    if (!refs[i].relation.empty()) {
      f.Key("relation");
      Str(out, refs[i].relation);
    }
    out += '}';
  }
  out += ']';
}

// Takes the caller's Fields and not just the string, so that the comma state carries on from the
// keys already written to the same object.
void Lists(Fields& f, const std::vector<ObjectName>& types, const RelationRefs& inter) {
  if (!types.empty()) {
    f.Key("subject_types");
    Names(f.out, types);
  }
  if (!inter.empty()) {
    f.Key("intermediates");
    Refs(f.out, inter);
  }
}

void Term(std::string& out, const PermissionTerm& t) {
  out += '{';
  Fields f{out};
  if (!t.base.empty()) {
    f.Key("base");
    Str(out, t.base);
  }
  // Written even when empty, unlike base, whose absence marks a term that is not an arrow.
  f.Key("rel_or_perm");
  Str(out, t.rel_or_perm);
  Lists(f, t.subject_types, t.intermediates);
  out += '}';
}

void Terms(std::string& out, const PermissionTerms& terms) {
  out += '[';
  for (size_t i = 0; i < terms.size(); ++i) {
    if (i) out += ',';
    Term(out, terms[i]);
  }
  out += ']';
}

void Perm(std::string& out, const Permission& p) {
  out += '{';
  Fields f{out};
  // An empty list is written like an absent one and so comes back as no list at all. The JSON text
  // is still the same after a second pass.
  if (p.union_ && !p.union_->empty()) {
    f.Key("union");
    Terms(out, *p.union_);
  }
  if (p.intersection && !p.intersection->empty()) {
    f.Key("intersection");
    Terms(out, *p.intersection);
  }
  // The object is written even with neither side set, as {}, so the reader still sees that the
  // permission is an exclusion.
  if (p.exclusion) {
    f.Key("exclusion");
    out += '{';
    Fields g{out};
    if (p.exclusion->include) {
      g.Key("include");
      Term(out, *p.exclusion->include);
    }
    if (p.exclusion->exclude) {
      g.Key("exclude");
      Term(out, *p.exclusion->exclude);
    }
    out += '}';
  }
  Lists(f, p.subject_types, p.intermediates);
  out += '}';
}

void Rel(std::string& out, const Relation& r) {
  out += '{';
  Fields f{out};
  if (!r.union_.empty()) {
    f.Key("union");
    Refs(out, r.union_);
  }
  Lists(f, r.subject_types, r.intermediates);
  out += '}';
}

using nlohmann::json;

// A missing key and a value that is not a string both give "". j itself may be any kind of JSON
// value, because find on something other than an object returns end().
std::string GetStr(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::vector<ObjectName> GetNames(const json& j) {
  std::vector<ObjectName> out;
  if (auto it = j.find("subject_types"); it != j.end() && it->is_array()) {
    // An entry that is not a string becomes an empty name and is not skipped, so the list keeps
    // its length and positions.
    for (const auto& v : *it) out.push_back(v.is_string() ? v.get<std::string>() : "");
  }
  return out;
}

RelationRefs GetRefs(const json& j, const char* key) {
  RelationRefs out;
  if (auto it = j.find(key); it != j.end() && it->is_array()) {
    for (const auto& v : *it) out.push_back(RelationRef{GetStr(v, "object"), GetStr(v, "relation")});
  }
  return out;
}

PermissionTerm GetTerm(const json& j) {
  PermissionTerm t;
  t.base = GetStr(j, "base");
  t.rel_or_perm = GetStr(j, "rel_or_perm");
  t.subject_types = GetNames(j);
  t.intermediates = GetRefs(j, "intermediates");
  return t;
}

// Keeps "no such operator" apart from "operator with no terms": a missing key gives nullopt, while
// an empty array gives an empty list that counts as present.
std::optional<PermissionTerms> GetTerms(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return std::nullopt;
  PermissionTerms out;
  for (const auto& v : *it) out.push_back(GetTerm(v));
  return out;
}

}  // namespace

// Keys come in a fixed order and types in the order of the container, so equal models give equal
// text. That lets two models be compared by their JSON.
std::string Model::JSON() const {
  std::string out;
  out += '{';
  Fields f{out};
  f.Key("version");
  out += std::to_string(version);
  f.Key("types");
  out += '{';
  Fields types{out};
  for (const auto& [name, obj] : objects) {
    types.Key(name);
    out += '{';
    Fields of{out};
    if (!obj.relations.empty()) {
      of.Key("relations");
      out += '{';
      Fields rf{out};
      for (const auto& [rn, r] : obj.relations) {
        rf.Key(rn);
        Rel(out, r);
      }
      out += '}';
    }
    if (!obj.permissions.empty()) {
      of.Key("permissions");
      out += '{';
      Fields pf{out};
      for (const auto& [pn, p] : obj.permissions) {
        pf.Key(pn);
        Perm(out, p);
      }
      out += '}';
    }
    out += '}';
  }
  out += '}';
  f.Key("metadata");
  // FromJSON takes metadata only from an object, so null reads back as absent.
  if (!metadata) {
    out += "null";
  } else {
    out += '{';
    Fields mf{out};
    mf.Key("updated_at");
    Str(out, FormatRFC3339(metadata->updated_at));
    mf.Key("etag");
    Str(out, metadata->etag);
    out += '}';
  }
  out += "}\n";
  return out;
}

// Builds the whole text before writing. The stream is tested but not flushed, so a failure that
// shows only when buffered data is written out is not seen here.
Status Model::Write(std::ostream& out) const {
  const std::string text = JSON();
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) return Unexpected(Error("write model: output failed"));
  return {};
}

// Only text that is not a JSON object, or an updated_at that does not parse, gives an error.
// Sections with an unexpected kind of value are skipped, and names and references are not checked
// against each other.
Result<Model> Model::FromJSON(std::string_view text) {
  // With exceptions off, a syntax error gives a discarded value, which the next line must test
  // before anything is read from j.
  json j = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return Unexpected(Error("model: invalid JSON"));
  Model m;
  // Without an integer version the model keeps the value it was constructed with.
  if (auto it = j.find("version"); it != j.end() && it->is_number_integer()) m.version = it->get<int>();
  if (auto it = j.find("types"); it != j.end() && it->is_object()) {
    for (const auto& [name, oj] : it->items()) {
      Object obj;
      if (auto rs = oj.find("relations"); rs != oj.end() && rs->is_object()) {
        for (const auto& [rn, rj] : rs->items()) {
          Relation r;
          r.union_ = GetRefs(rj, "union");
          r.subject_types = GetNames(rj);
          r.intermediates = GetRefs(rj, "intermediates");
          obj.relations.emplace(rn, std::move(r));
        }
      }
      if (auto ps = oj.find("permissions"); ps != oj.end() && ps->is_object()) {
        for (const auto& [pn, pj] : ps->items()) {
          Permission p;
          p.union_ = GetTerms(pj, "union");
          p.intersection = GetTerms(pj, "intersection");
          if (auto ex = pj.find("exclusion"); ex != pj.end() && ex->is_object()) {
            ExclusionPermission e;
            if (auto in = ex->find("include"); in != ex->end() && in->is_object()) e.include = GetTerm(*in);
            if (auto exl = ex->find("exclude"); exl != ex->end() && exl->is_object()) e.exclude = GetTerm(*exl);
            p.exclusion = std::move(e);
          }
          p.subject_types = GetNames(pj);
          p.intermediates = GetRefs(pj, "intermediates");
          obj.permissions.emplace(pn, std::move(p));
        }
      }
      m.objects.emplace(name, std::move(obj));
    }
  }
  if (auto it = j.find("metadata"); it != j.end() && it->is_object()) {
    Metadata md;
    md.etag = GetStr(*it, "etag");
    const std::string ts = GetStr(*it, "updated_at");
    // A missing or empty time leaves the default and is no error, while a time that is present
    // must parse.
    if (!ts.empty()) {
      auto parsed = ParseRFC3339(ts);
      if (!parsed) return Unexpected(parsed.error());
      md.updated_at = *parsed;
    }
    m.metadata = md;
  }
  return m;
}

// ---- relation instances ----

Status Model::ValidateRelation(std::string_view on, std::string_view oid, std::string_view rn, std::string_view sn,
                               std::string_view sid, std::string_view srn) const {
  // Imports test every relation they store: a relation that passes builds no text.
  const Object* obj = IsWildcardID(oid) ? nullptr : FindObject(on);
  const Relation* rel = obj == nullptr ? nullptr : obj->FindRelation(rn);
  if (rel != nullptr) {
    // Model references store a wildcard as the relation "*", so a wildcard subject id is matched
    // against that and not against srn.
    const std::string_view want = IsWildcardID(sid) ? std::string_view("*") : srn;
    // A wildcard subject with a relation of its own, such as user:*#member, must not pass here,
    // although user:* may be allowed. It goes on to the code below, which names the reason.
    if (!IsWildcardID(sid) || srn.empty()) {
      for (const auto& ref : rel->union_) {
        if (ref.object == sn && ref.relation == want) return {};
      }
    }
  }
  const RelationText r{std::string(on), std::string(oid), std::string(rn),
                       std::string(sn), std::string(sid), std::string(srn)};
  const std::string text = r.String();
  const auto& invalid = directory::derr::ErrInvalidRelation();
  // Has to come before the test of obj, which is also null for a wildcard object id; otherwise a
  // known type would be reported as not found.
  if (IsWildcardID(oid)) return Unexpected(invalid.Msgf("[%s] object id cannot be a wildcard", text));
  if (obj == nullptr) {
    return Unexpected(
        invalid.Msgf("[%s]", text).Err(directory::derr::ErrObjectTypeNotFound().Msgf("%s", r.on).error()));
  }
  if (rel == nullptr) {
    return Unexpected(
        invalid.Msgf("[%s]", text).Err(directory::derr::ErrRelationTypeNotFound().Msgf("%s:%s", r.on, r.rn).error()));
  }
  // Narrows the references to the subject's type, so that a type that never fits and a type used
  // in the wrong form give different errors.
  std::vector<const RelationRef*> refs;
  for (const auto& ref : rel->union_) {
    if (ref.object == sn) refs.push_back(&ref);
  }
  if (refs.empty()) {
    return Unexpected(invalid.Msgf("[%s] subject type '%s' is not valid for relation '%s:%s'", text, r.sn, r.on, r.rn));
  }
  std::string_view want = srn;
  if (IsWildcardID(sid)) {
    if (!srn.empty()) return Unexpected(invalid.Msgf("[%s] wildcard assignment cannot include subject relation", text));
    if (std::none_of(refs.begin(), refs.end(), [](const RelationRef* x) { return x->IsWildcard(); })) {
      return Unexpected(
          invalid.Msgf("[%s] wildcard assignment of '%s' are not allowed on relation '%s:%s'", text, r.sn, r.on, r.rn));
    }
    want = "*";
  }
  for (const auto* ref : refs) {
    if (ref->relation == want) return {};
  }
  // Reached when the type fits but its form does not: with viewer: user | group#member, the
  // subject group:g1 without a relation has a candidate, but "" does not match "member".
  return Unexpected(invalid.Msgf("[%s] invalid assignment", text));
}

// Returns pointers into rel.union_, so rel must outlive the result. An empty subject_types means
// no filter and keeps every direct, wildcard and subject reference.
std::vector<const RelationRef*> Model::StepRelation(const Relation& rel,
                                                    const std::vector<ObjectName>& subject_types) const {
  auto given = [&](const ObjectName& t) {
    return std::find(subject_types.begin(), subject_types.end(), t) != subject_types.end();
  };
  std::vector<const RelationRef*> out;
  for (const auto& ref : rel.union_) {
    if (ref.IsDirect() || ref.IsWildcard()) {
      if (subject_types.empty() || given(ref.object)) out.push_back(&ref);
    } else if (ref.IsSubject()) {
      bool keep = subject_types.empty() || given(ref.object);
      // A subject set whose own type was not asked for is still a useful step if its relation can
      // lead to a requested type. Asked for user, group#member is kept when member resolves to
      // user. An unknown type or relation drops the reference.
      if (!keep) {
        if (const Object* o = FindObject(ref.object)) {
          if (const Relation* sub = o->FindRelation(ref.relation)) {
            keep = std::any_of(sub->subject_types.begin(), sub->subject_types.end(), given);
          }
        }
      }
      if (keep) out.push_back(&ref);
    }
  }
  // By kind, then by the text of the reference (object, then "#" or ":" and the relation), compared
  // in place: checks ask for the steps of every relation they evaluate.
  auto text_less = [](const RelationRef* a, const RelationRef* b) {
    // Taking the separator from a alone is enough, because the sort calls this only for two
    // references of the same kind.
    const char sep = a->IsWildcard() ? ':' : '#';
    // Gives byte i of the reference's text, or -1 past its end. For group#member, index 5 is '#'
    // and index 6 is 'm', the relation's byte 0. The cast to unsigned char keeps bytes above 127
    // from turning negative and being taken for the end.
    auto at = [sep](const RelationRef* r, size_t i) -> int {
      if (i < r->object.size()) return static_cast<unsigned char>(r->object[i]);
      if (r->relation.empty() || r->IsDirect()) return -1;
      if (i == r->object.size()) return static_cast<unsigned char>(sep);
      i -= r->object.size() + 1;
      return i < r->relation.size() ? static_cast<unsigned char>(r->relation[i]) : -1;
    };
    // The loop ends at the first difference or when both texts end together. Since -1 is below
    // every byte, a text that is a prefix of the other sorts first: user before user2.
    for (size_t i = 0;; ++i) {
      const int x = at(a, i), y = at(b, i);
      if (x != y) return x < y;
      if (x < 0) return false;
    }
  };
  // The kind with the larger enum value goes first, so renumbering RelationAssignment would change
  // the order of steps. References that compare equal keep their order from the relation.
  std::stable_sort(out.begin(), out.end(), [&](const RelationRef* a, const RelationRef* b) {
    const int ka = static_cast<int>(a->Assignment()), kb = static_cast<int>(b->Assignment());
    if (ka != kb) return ka > kb;
    return text_less(a, b);
  });
  return out;
}

}  // namespace ostrel::azm
