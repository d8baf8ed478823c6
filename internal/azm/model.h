#pragma once
// The authorization model: object types, their relations (which subjects may be assigned) and their
// permissions (expressions over relations and other permissions), its JSON form and the queries that
// checks, searches and write validation ask of it.
//
// A model is built by the manifest loader, resolved by Validate (which fills the SubjectTypes and
// Intermediates lists) and then shared read-only.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/result.h"

namespace ostrel::azm {

using ObjectName = std::string;
using RelationName = std::string;
using ObjectID = std::string;

inline bool IsWildcardID(std::string_view id) { return id == "*"; }

// The kind of a RelationRef; the numbers order the output of StepRelation.
enum class RelationAssignment : int {
  kUnknown = 0,
  kDirect = 1,    // user
  kSubject = 2,   // group#member
  kWildcard = 3,  // user:*
};

struct RelationRef {
  ObjectName object;
  RelationName relation;

  RelationAssignment Assignment() const;
  bool IsDirect() const { return Assignment() == RelationAssignment::kDirect; }
  bool IsSubject() const { return Assignment() == RelationAssignment::kSubject; }
  bool IsWildcard() const { return Assignment() == RelationAssignment::kWildcard; }
  // user, group#member or user:*; kind 0 is an internal error "unknown relation assignment".
  Result<std::string> String() const;

  bool operator==(const RelationRef&) const = default;
  auto operator<=>(const RelationRef&) const = default;
};

using RelationRefs = std::vector<RelationRef>;

struct Relation {
  RelationRefs union_;
  std::vector<ObjectName> subject_types;
  RelationRefs intermediates;

  // One direct reference per subject type, then the intermediates.
  RelationRefs Types() const;
  RelationRefs AllRefs() const { return Types(); }
  void AddRef(const RelationRef& ref);
  bool TypesContain(const RelationRef& ref) const;
};

struct PermissionTerm {
  RelationName base;
  RelationName rel_or_perm;
  std::vector<ObjectName> subject_types;
  RelationRefs intermediates;

  bool IsArrow() const { return !base.empty(); }
  RelationRefs Types() const;
  // Equality over base and rel_or_perm only.
  bool operator==(const PermissionTerm& o) const { return base == o.base && rel_or_perm == o.rel_or_perm; }
};

// "<nil>" for an absent term, base->rel_or_perm for an arrow, rel_or_perm otherwise.
std::string TermString(const PermissionTerm* term);

using PermissionTerms = std::vector<PermissionTerm>;
bool TermsContain(const PermissionTerms& terms, const PermissionTerm& term);

struct ExclusionPermission {
  std::optional<PermissionTerm> include;
  std::optional<PermissionTerm> exclude;
};

struct Permission {
  std::optional<PermissionTerms> union_;
  std::optional<PermissionTerms> intersection;
  std::optional<ExclusionPermission> exclusion;
  std::vector<ObjectName> subject_types;
  RelationRefs intermediates;

  bool IsUnion() const { return union_.has_value(); }
  bool IsIntersection() const { return intersection.has_value(); }
  bool IsExclusion() const { return exclusion.has_value(); }
  // The union, else the intersection, else {include, exclude} (either may be null), else empty.
  std::vector<PermissionTerm*> Terms();
  std::vector<const PermissionTerm*> Terms() const;
  void AddTerm(const PermissionTerm& term);
  RelationRefs Types() const;
  bool TypesContain(const RelationRef& ref) const;
};

struct Object {
  std::map<RelationName, Relation> relations;
  std::map<RelationName, Permission> permissions;

  bool HasRelation(std::string_view name) const { return relations.count(std::string(name)) != 0; }
  bool HasPermission(std::string_view name) const { return permissions.count(std::string(name)) != 0; }
  bool HasRelOrPerm(std::string_view name) const { return HasRelation(name) || HasPermission(name); }
  const Relation* FindRelation(std::string_view name) const;
  const Permission* FindPermission(std::string_view name) const;
  // The subject types of the relation of that name, else of the permission, else empty.
  std::vector<ObjectName> SubjectTypes(std::string_view name) const;
};

// A point in time as written in RFC 3339: seconds since the epoch (UTC), nanoseconds and the offset
// from UTC in minutes that the text carried.
struct Timestamp {
  int64_t seconds = 0;
  int32_t nanos = 0;
  int32_t offset_minutes = 0;
  bool operator==(const Timestamp&) const = default;
};

std::string FormatRFC3339(const Timestamp& ts);
Result<Timestamp> ParseRFC3339(std::string_view text);

struct Metadata {
  Timestamp updated_at;
  std::string etag;
  bool operator==(const Metadata&) const = default;
};

// The text form of one relation instance, used in messages: on:oid#rn@sn:sid[#srn].
struct RelationText {
  std::string on, oid, rn, sn, sid, srn;
  std::string String() const;
};

// The one validation option: lets an arrow's base name a permission (used on the inverse model).
struct ValidationOptions {
  bool allow_permission_in_arrow_base = false;
};
using ValidationOption = void (*)(ValidationOptions&);
void AllowPermissionInArrowBase(ValidationOptions& opts);

inline constexpr int kModelVersion = 5;

// The most subject types and intermediates that resolving a model may store, over all its relations,
// permissions and terms, and the most steps resolution may take. Relations that recurse through many
// types make these lists grow with the square of the model's size; such a model is refused (E20015)
// instead of taking the host's memory.
inline constexpr size_t kMaxResolvedEntries = size_t{1} << 20;
inline constexpr size_t kMaxResolveSteps = size_t{1} << 26;

// The failures found in one manifest or model: all are counted and the first few hundred kept; the
// joined error lists as many as fit in the metadata of one gRPC reply, which clients cap at 8 KiB.
class ErrorList {
 public:
  void Add(Error e) {
    ++total_;
    if (kept_.size() < kKept) kept_.push_back(std::move(e));
  }
  bool empty() const { return total_ == 0; }
  void clear() {
    kept_.clear();
    total_ = 0;
  }
  // "N errors occurred:" with one line per error kept while the text stays within about 2 KiB, then
  // one line counting the rest; the listed errors stay reachable through Is and As.
  Error Join() const;

 private:
  static constexpr size_t kKept = 256;
  std::vector<Error> kept_;
  size_t total_ = 0;
};

struct InvertedCache;

class Model {
 public:
  Model();
  ~Model();
  // Copies and moves carry the model's records only; the target starts without an inverse model.
  Model(const Model& o);
  Model& operator=(const Model& o);
  Model(Model&& o);
  Model& operator=(Model&& o);

  int version = kModelVersion;
  std::map<ObjectName, Object> objects;
  std::optional<Metadata> metadata;

  const Object* FindObject(std::string_view name) const;
  Object* FindObject(std::string_view name);

  // The JSON form, ending with a line feed.
  std::string JSON() const;
  Status Write(std::ostream& out) const;
  static Result<Model> FromJSON(std::string_view json);

  // Resolution and validation (validate.cc).
  Status Validate(std::initializer_list<ValidationOption> opts = {});

  // Whether one relation instance may be stored under this model; the first failure as an E20010 error.
  Status ValidateRelation(std::string_view on, std::string_view oid, std::string_view rn, std::string_view sn,
                          std::string_view sid, std::string_view srn) const;

  // The references of `rel`'s union still worth following when looking for subjects of `subject_types`
  // (all of them when none is given), wildcard first, then subject, then direct, each kind by text.
  std::vector<const RelationRef*> StepRelation(const Relation& rel,
                                               const std::vector<ObjectName>& subject_types = {}) const;

  // The inverse model (invert.cc), leading from subjects back to objects; built on the first call and
  // kept with this model (never written to JSON). Safe to call from concurrent searches.
  const Model& Invert() const;
  // The inverse model, validated (with permissions allowed as arrow bases) exactly once under the same
  // guard as its build; the outcome, a failure included, is kept, so concurrent object searches only
  // ever read the shared inverse model.
  Result<const Model*> ResolvedInverse() const;

 private:
  std::unique_ptr<InvertedCache> inv_;
};

// on^rn, or on^rn#sr with a subject relation: the names of the inverse model.
std::string InverseRelation(std::string_view on, std::string_view rn, std::string_view sr = "");

}  // namespace ostrel::azm
