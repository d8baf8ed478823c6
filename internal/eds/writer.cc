// The writer service: every call validates its request, then makes all its changes in one writable
// transaction. Relations are written and deleted under both of their keys together.

#include <google/protobuf/util/message_differencer.h>

#include "brevane/directory/pkg/derr/derr.h"
#include "brevane/directory/pkg/validator/validator.h"
#include "internal/azm/safe.h"
#include "internal/eds/ds.h"
#include "internal/eds/v3.h"
#include "internal/grpc/call.h"

namespace ostrel::eds::v3 {

namespace validator = ostrel::directory::validator;
namespace safe = ostrel::azm::safe;
namespace derr = ostrel::directory::derr;
using namespace ostrel::directory;  // NOLINT: the request and response types

namespace {

// Callers take an empty result as "no condition", which is also what a context without call info
// gives.
std::string IfMatch(const Context& ctx) {
  const rpc::CallInfo* info = rpc::CallInfoFrom(ctx);
  if (info == nullptr) return {};
  return std::string(rpc::FirstMetadata(info->metadata, "if-match"));
}

// Whether the stored object already holds what is to be written.
bool SameContent(const ds::Object& stored, const ds::Object& next) {
  using google::protobuf::util::MessageDifferencer;
  // Leaves out the etag and the timestamps, which differ between a stored object and a request
  // with the same content.
  return stored.type() == next.type() && stored.id() == next.id() && stored.display_name() == next.display_name() &&
         MessageDifferencer::Equals(stored.properties(), next.properties());
}

Error ObjectEtagMismatch(const std::string& type, const std::string& id) {
  return derr::ErrHashMismatch().Msgf("for object with type [%s] and id [%s]", type, id);
}

Error RelationEtagMismatch(const ds::RelationIdentifier& r) {
  return derr::ErrHashMismatch().Msgf(
      "for relation with objectType [%s], objectId [%s], relation [%s], subjectType [%s], SubjectId [%s]",
      r.object_type(), r.object_id(), r.relation(), r.subject_type(), r.subject_id());
}

// Removes every relation whose key in `path` starts with exactly this object, from both buckets.
Status DeleteRelations(const Context& ctx, const bdb::Path& path, vornkv::Tx& tx, const std::string& type,
                       const std::string& id) {
  // Collect first: deleting while the cursor walks would make it skip entries.
  std::vector<std::pair<std::string, std::string>> keys;
  {
    // The prefix names the object at the start of the key, so the same scan finds it as object in
    // one bucket and as subject in the other. The enclosing block ends the iterator before the
    // deletes begin.
    OSTREL_ASSIGN_OR_RETURN(auto it, bdb::ScanIterator<ds::Relation>::New(
                                         ctx, tx, path, {bdb::WithKeyFilter(ds::ObjectRelationPrefix(type, id))}));
    while (it->Next()) {
      // Both keys are rebuilt from the stored relation, so it does not matter which bucket is
      // being scanned.
      OSTREL_ASSIGN_OR_RETURN(ds::Relation r, it->Value());
      const auto k = ds::RelationKey::FromRelation(&r);
      keys.emplace_back(k.ObjKey(), k.SubKey());
    }
  }
  for (const auto& [obj, sub] : keys) {
    OSTREL_RETURN_IF_ERROR(bdb::DeleteKey(tx, bdb::RelationsObjPath(), obj));
    OSTREL_RETURN_IF_ERROR(bdb::DeleteKey(tx, bdb::RelationsSubPath(), sub));
  }
  return OkStatus();
}

}  // namespace

// Hashes the requested content, then in one transaction looks up the stored object, tests If-Match
// and writes only if something changed. The response is filled after the transaction succeeded, so
// a refused call leaves it as it was.
Status Writer::SetObject(const Context& ctx, const SetObjectRequest& req, SetObjectResponse* resp) {
  OSTREL_RETURN_IF_ERROR(validator::SetObjectRequest(&req));
  if (!req.has_object()) return Unexpected(derr::ErrInvalidObject().Msg("object not set (nil)"));
  ds::Object obj = req.object();
  OSTREL_RETURN_IF_ERROR(safe::ValidateObject(&obj, store_->MC()));
  // An object without id could be neither read nor deleted.
  if (safe::IsNotSet(obj.id())) return Unexpected(derr::ErrInvalidObjectIdentifier().Msg("id"));
  // Taken before the metadata step below, after which obj.etag() is the stored etag for an object
  // that already exists. The two are kept apart so they can be compared.
  const std::string etag = safe::ObjectHash(obj);
  const std::string ifMatch = IfMatch(ctx);
  OSTREL_RETURN_IF_ERROR(store_->Update([&](vornkv::Tx& tx) -> Status {
    const std::string key = ds::ObjectKey(obj);
    std::optional<ds::Object> stored;
    OSTREL_RETURN_IF_ERROR(ds::UpdateMetadataObject(ctx, tx, bdb::ObjectsPath(), key, &obj, &stored));
    // Creating an object passes with any If-Match, since there is no stored etag to differ from.
    // The test stands before the unchanged case, so an outdated If-Match is refused even when
    // nothing would be written.
    if (!ifMatch.empty() && !obj.etag().empty() && ifMatch != obj.etag()) {
      return Unexpected(ObjectEtagMismatch(obj.type(), obj.id()));
    }
    // Different properties can give the same hash, so an equal etag is only a first hint and the
    // content decides. Returning here keeps the stored update time, and `obj` already carries the
    // stored metadata for the response.
    if (stored && stored->etag() == etag && SameContent(*stored, obj)) {
      logger_.Trace().Str("key", key).Str("etag-equal", etag).Msg("set_object");
      return OkStatus();
    }
    // Set only now, because until here the field held the stored etag that If-Match is compared
    // with.
    obj.set_etag(etag);
    return bdb::Set(ctx, tx, bdb::ObjectsPath(), key, obj);
  }));
  *resp->mutable_result() = std::move(obj);
  return OkStatus();
}

Status Writer::DeleteObject(const Context& ctx, const DeleteObjectRequest& req, DeleteObjectResponse* resp) {
  OSTREL_RETURN_IF_ERROR(validator::DeleteObjectRequest(&req));
  ds::ObjectIdentifier id;
  id.set_object_type(req.object_type());
  id.set_object_id(req.object_id());
  OSTREL_RETURN_IF_ERROR(safe::ValidateObjectIdentifier(&id, store_->MC()));
  const std::string ifMatch = IfMatch(ctx);
  OSTREL_RETURN_IF_ERROR(store_->Update([&](vornkv::Tx& tx) -> Status {
    const std::string key = ds::ObjectIdentifierKey(req.object_type(), req.object_id());
    if (!ifMatch.empty()) {
      // The probe carries just the type and id; the metadata step fills in the stored etag. For a
      // missing object it stays empty, so any If-Match is refused, unlike in SetObject.
      ds::Object probe;
      probe.set_type(req.object_type());
      probe.set_id(req.object_id());
      OSTREL_RETURN_IF_ERROR(ds::UpdateMetadataObject(ctx, tx, bdb::ObjectsPath(), key, &probe));
      if (ifMatch != probe.etag()) return Unexpected(ObjectEtagMismatch(req.object_type(), req.object_id()));
    }
    // Deleting a key that is not there is no error, so repeating the call succeeds.
    OSTREL_RETURN_IF_ERROR(bdb::DeleteKey(tx, bdb::ObjectsPath(), key));
    if (req.with_relations()) {
      // Two passes are needed: deleting doc:a must remove doc:ab|parent|doc:a, where it is the
      // subject, as well as doc:a|viewer|user:ann, where it is the object. A relation from the
      // object to itself is gone from both buckets after the first pass. Without the flag,
      // relations naming the object stay stored.
      OSTREL_RETURN_IF_ERROR(DeleteRelations(ctx, bdb::RelationsSubPath(), tx, req.object_type(), req.object_id()));
      OSTREL_RETURN_IF_ERROR(DeleteRelations(ctx, bdb::RelationsObjPath(), tx, req.object_type(), req.object_id()));
    }
    return OkStatus();
  }));
  // Makes the empty result present in the response.
  resp->mutable_result();
  return OkStatus();
}

// Works like SetObject, with the bucket keyed by object as the one that is looked up; the bucket
// keyed by subject is only written.
Status Writer::SetRelation(const Context& ctx, const SetRelationRequest& req, SetRelationResponse* resp) {
  OSTREL_RETURN_IF_ERROR(validator::SetRelationRequest(&req));
  if (!req.has_relation()) return Unexpected(derr::ErrInvalidRelation().Msg("relation not set (nil)"));
  ds::Relation rel = req.relation();
  const auto key = ds::RelationKey::FromRelation(&rel);
  OSTREL_RETURN_IF_ERROR(safe::ValidateRelation(&key.id(), store_->MC()));
  const std::string etag = safe::RelationHash(key.id());
  const std::string ifMatch = IfMatch(ctx);
  OSTREL_RETURN_IF_ERROR(store_->Update([&](vornkv::Tx& tx) -> Status {
    const std::string objKey = key.ObjKey();
    OSTREL_RETURN_IF_ERROR(ds::UpdateMetadataRelation(ctx, tx, bdb::RelationsObjPath(), objKey, &rel));
    // `rel` now holds the stored etag, if there is one; a new relation therefore passes with any
    // If-Match.
    if (!ifMatch.empty() && !rel.etag().empty() && ifMatch != rel.etag()) {
      return Unexpected(RelationEtagMismatch(key.id()));
    }
    // The key holds every identifying field, so a stored relation with this etag is this relation.
    if (rel.etag() == etag) {
      logger_.Trace().Str("key", objKey).Str("etag-equal", etag).Msg("set_relation");
      return OkStatus();
    }
    rel.set_etag(etag);
    // The same value goes under both keys in one transaction. Writing just one would make the
    // relation visible from the object and not from the subject, or the reverse.
    OSTREL_RETURN_IF_ERROR(bdb::Set(ctx, tx, bdb::RelationsObjPath(), objKey, rel));
    return bdb::Set(ctx, tx, bdb::RelationsSubPath(), key.SubKey(), rel);
  }));
  *resp->mutable_result() = std::move(rel);
  return OkStatus();
}

Status Writer::DeleteRelation(const Context& ctx, const DeleteRelationRequest& req, DeleteRelationResponse* resp) {
  OSTREL_RETURN_IF_ERROR(validator::DeleteRelationRequest(&req));
  // Building a full relation lets the key come from the same code as in SetRelation, so both calls
  // arrive at identical keys.
  ds::Relation rel;
  rel.set_object_type(req.object_type());
  rel.set_object_id(req.object_id());
  rel.set_relation(req.relation());
  rel.set_subject_type(req.subject_type());
  rel.set_subject_id(req.subject_id());
  rel.set_subject_relation(req.subject_relation());
  const auto key = ds::RelationKey::FromRelation(&rel);
  // The model is consulted for deletes too: a relation it does not allow is an error, whereas an
  // allowed one that is not stored is deleted without complaint.
  OSTREL_RETURN_IF_ERROR(safe::ValidateRelation(&key.id(), store_->MC()));
  const std::string ifMatch = IfMatch(ctx);
  OSTREL_RETURN_IF_ERROR(store_->Update([&](vornkv::Tx& tx) -> Status {
    const std::string objKey = key.ObjKey();
    if (!ifMatch.empty()) {
      // The stored relation is looked up only when there is a condition to test. If it is missing,
      // the etag stays empty and the condition fails.
      OSTREL_RETURN_IF_ERROR(ds::UpdateMetadataRelation(ctx, tx, bdb::RelationsObjPath(), objKey, &rel));
      if (ifMatch != rel.etag()) return Unexpected(RelationEtagMismatch(key.id()));
    }
    OSTREL_RETURN_IF_ERROR(bdb::DeleteKey(tx, bdb::RelationsObjPath(), objKey));
    return bdb::DeleteKey(tx, bdb::RelationsSubPath(), key.SubKey());
  }));
  resp->mutable_result();
  return OkStatus();
}

}  // namespace ostrel::eds::v3
