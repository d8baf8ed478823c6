#pragma once
// Validation wrappers of incoming requests and records: presence rules and, with a model holder, the
// model's rules, each failing with one coded error; and the FNV-1a etags of objects and relations.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "brevane/directory/common/v3/common.pb.h"
#include "internal/azm/cache.h"

namespace ostrel::azm::safe {

using ObjectIdentifier = brevane::directory::common::v3::ObjectIdentifier;
using ObjectMsg = brevane::directory::common::v3::Object;
using RelationMsg = brevane::directory::common::v3::Relation;
using ChecksRequest = brevane::directory::reader::v3::ChecksRequest;
using GetRelationsRequest = brevane::directory::reader::v3::GetRelationsRequest;

enum RelationScope : int { RelationOnly = 0, PermissionOnly = 1, RelationOrPermission = 2 };

// Empty once leading and trailing white space is removed.
bool IsNotSet(std::string_view s);
inline bool IsSet(std::string_view s) { return !IsNotSet(s); }

Status ValidateObjectIdentifier(const ObjectIdentifier* id, const Cache* holder);
Status ValidateObjectSelector(const ObjectIdentifier* id, const Cache* holder);
Status ValidateRelationIdentifier(const RelationRef* ref, int scope, const Cache* holder);
Status ValidateCheck(const graph::CheckRequest* req, const Cache* holder);
Status ValidateGetGraph(const graph::GetGraphRequest* req, const Cache* holder);
// Fills in empty properties (the message changes) before the model test.
Status ValidateObject(ObjectMsg* obj, const Cache* holder);
// A relation to be written or deleted.
Status ValidateRelation(const mempool::RelationIdentifier* rel, const Cache* holder);
// A relation query (filter).
Status ValidateRelations(const mempool::RelationIdentifier* rel, const Cache* holder);

// The checks of a batch with the default's fields filling the empty ones; trace is never set.
std::vector<graph::CheckRequest> CheckRequests(const ChecksRequest& req);
// The same, made one at a time on demand: fn gets each check in order and returns false to stop.
void ForEachCheckRequest(const ChecksRequest& req, const std::function<bool(graph::CheckRequest&&)>& fn);
// Whether the subject relation takes part in the filter of a relations query.
bool HasSubjectRelation(const GetRelationsRequest& req);

// Etags: FNV-1a 64 as unsigned decimal text.
std::string ObjectHash(const ObjectMsg& obj);
std::string RelationHash(const mempool::RelationIdentifier& rel);

// A new identifier of the pair.
inline ObjectIdentifier Pair(const std::string& type, const std::string& id) {
  ObjectIdentifier out;
  out.set_object_type(type);
  out.set_object_id(id);
  return out;
}

// The wrappers the directory services validate through. Each holds a pointer to the wrapped message
// (not a copy) and validates it against the model held by `holder` (presence rules only without one).
class SafeObjectIdentifier {
 public:
  explicit SafeObjectIdentifier(const ObjectIdentifier* id) : id_(id) {}
  const ObjectIdentifier* get() const { return id_; }
  // Type and id both non-empty (no trimming).
  bool IsComplete() const { return id_ != nullptr && !id_->object_type().empty() && !id_->object_id().empty(); }
  Status Validate(const Cache* holder) const { return ValidateObjectIdentifier(id_, holder); }

 private:
  const ObjectIdentifier* id_;
};

class SafeObjectSelector {
 public:
  explicit SafeObjectSelector(const ObjectIdentifier* id) : id_(id) {}
  const ObjectIdentifier* get() const { return id_; }
  // Type and id both set (trimmed).
  bool IsComplete() const { return id_ != nullptr && IsSet(id_->object_type()) && IsSet(id_->object_id()); }
  Status Validate(const Cache* holder) const { return ValidateObjectSelector(id_, holder); }

 private:
  const ObjectIdentifier* id_;
};

class SafeRelationIdentifier {
 public:
  SafeRelationIdentifier(std::string object_type, std::string name) : ref_{std::move(object_type), std::move(name)} {}
  const RelationRef& get() const { return ref_; }
  RelationAssignment Assignment() const { return ref_.Assignment(); }
  bool IsDirect() const { return ref_.IsDirect(); }
  bool IsSubject() const { return ref_.IsSubject(); }
  bool IsWildcard() const { return ref_.IsWildcard(); }
  Result<std::string> String() const { return ref_.String(); }
  Status Validate(int scope, const Cache* holder) const { return ValidateRelationIdentifier(&ref_, scope, holder); }

 private:
  RelationRef ref_;
};

class SafeCheck {
 public:
  explicit SafeCheck(const graph::CheckRequest* req) : req_(req) {}
  const graph::CheckRequest* get() const { return req_; }
  ObjectIdentifier Object() const { return Pair(req_->object_type(), req_->object_id()); }
  ObjectIdentifier Subject() const { return Pair(req_->subject_type(), req_->subject_id()); }
  Status Validate(const Cache* holder) const { return ValidateCheck(req_, holder); }

 private:
  const graph::CheckRequest* req_;
};

class SafeChecks {
 public:
  // A request without a default gets an empty one first.
  explicit SafeChecks(ChecksRequest* req) : req_(req) {
    if (req_ != nullptr && !req_->has_default_()) req_->mutable_default_();
  }
  const ChecksRequest* get() const { return req_; }
  void CheckRequests(const std::function<bool(graph::CheckRequest&&)>& fn) const { ForEachCheckRequest(*req_, fn); }

 private:
  ChecksRequest* req_;
};

class SafeGetGraph {
 public:
  explicit SafeGetGraph(const graph::GetGraphRequest* req) : req_(req) {}
  const graph::GetGraphRequest* get() const { return req_; }
  SafeRelationIdentifier RelationRef() const { return {req_->object_type(), req_->relation()}; }
  Status Validate(const Cache* holder) const { return ValidateGetGraph(req_, holder); }

 private:
  const graph::GetGraphRequest* req_;
};

class SafeObject {
 public:
  explicit SafeObject(ObjectMsg* obj) : obj_(obj) {}
  ObjectMsg* get() const { return obj_; }
  Status Validate(const Cache* holder) const { return ValidateObject(obj_, holder); }
  std::string Hash() const { return ObjectHash(*obj_); }

 private:
  ObjectMsg* obj_;
};

// A relation to be written or deleted; as SafeRelations, a relation filter.
class SafeRelation {
 public:
  SafeRelation(mempool::RelationIdentifier id, bool has_subject_relation)
      : id_(std::move(id)), has_subject_relation_(has_subject_relation) {}
  const mempool::RelationIdentifier& get() const { return id_; }
  bool HasSubjectRelation() const { return has_subject_relation_; }
  ObjectIdentifier Object() const { return Pair(id_.object_type(), id_.object_id()); }
  ObjectIdentifier Subject() const { return Pair(id_.subject_type(), id_.subject_id()); }
  Status Validate(const Cache* holder) const { return ValidateRelation(&id_, holder); }
  std::string Hash() const { return RelationHash(id_); }

 private:
  mempool::RelationIdentifier id_;
  bool has_subject_relation_;
};

class SafeRelations : public SafeRelation {
 public:
  using SafeRelation::SafeRelation;
  Status Validate(const Cache* holder) const { return ValidateRelations(&get(), holder); }
};

SafeRelation Relation(const RelationMsg& rel);
SafeRelations GetRelation(const brevane::directory::reader::v3::GetRelationRequest& req);
SafeRelations GetRelations(const GetRelationsRequest& req);

}  // namespace ostrel::azm::safe
