// Manifest storage, record stamping and instance statistics.

#include <chrono>
#include <optional>

#include "internal/eds/ds.h"

namespace ostrel::eds::ds {

namespace {

// Reads and writes the manifest's records, stamps objects and relations ahead of their write, and
// counts what a directory holds, inside a transaction that the caller passes in and commits.
// Manifest keeps its state as metadata, body and model records in one bucket: Set writes the first
// two, and SetModel writes the third with the etag and time of the metadata member. The stamping
// functions look up the stored record and change only the message they are given, leaving the
// write to the caller. Stats gathers two scans in one record, which CalculateStats moves out.
google::protobuf::Timestamp Now() {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  google::protobuf::Timestamp t;
  // The count is split in two: 1500000000 ns becomes 1 second and 500000000 nanos.
  t.set_seconds(ns / 1000000000);
  t.set_nanos(static_cast<int32_t>(ns % 1000000000));
  return t;
}

// The stored record under key, or none when the key or its bucket is missing: what bdb::Get finds,
// without the not-found error it makes (most records a bulk load stamps are new).
template <class M>
Result<std::optional<M>> Stored(vornkv::Tx& tx, const bdb::Path& path, std::string_view key) {
  auto b = bdb::SetBucket(tx, path);
  if (!b) {
    // Only a missing bucket counts as "no record". Other errors go back to the caller, so a failed
    // lookup does not make a known record look new.
    if (bdb::IsNotFound(b.error())) return std::optional<M>();
    return Unexpected(b.error());
  }
  const std::optional<std::string_view> bytes = (*b)->Get(key);
  if (!bytes) return std::optional<M>();
  M msg;
  OSTREL_RETURN_IF_ERROR(bdb::Unmarshal(*bytes, &msg));
  return std::optional<M>(std::move(msg));
}

Status ManifestExists(vornkv::Tx& tx) {
  auto exists = bdb::BucketExists(tx, bdb::ManifestPath());
  // A failed lookup and an absent bucket both come back as the path-not-found error.
  if (!exists || !*exists) return Unexpected(bdb::ErrPathNotFound());
  return OkStatus();
}

}  // namespace

Result<Manifest> Manifest::Get(const Context& ctx, vornkv::Tx& tx) {
  OSTREL_RETURN_IF_ERROR(ManifestExists(tx));
  Manifest m;
  OSTREL_ASSIGN_OR_RETURN(m.metadata, bdb::Get<bdb::Metadata>(ctx, tx, bdb::ManifestPath(), bdb::kMetadataKey));
  OSTREL_ASSIGN_OR_RETURN(m.body, bdb::Get<bdb::Body>(ctx, tx, bdb::ManifestPath(), bdb::kBodyKey));
  return m;
}

Result<azm::Model> Manifest::GetModel(const Context& ctx, vornkv::Tx& tx) {
  OSTREL_RETURN_IF_ERROR(ManifestExists(tx));
  return bdb::GetAny(ctx, tx, bdb::ManifestPath(), bdb::kModelKey);
}

Status Manifest::Set(const Context& ctx, vornkv::Tx& tx, std::string_view data) {
  OSTREL_RETURN_IF_ERROR(bdb::CreateBucket(tx, bdb::ManifestPath()));
  OSTREL_RETURN_IF_ERROR(bdb::Set(ctx, tx, bdb::ManifestPath(), bdb::kMetadataKey, metadata));
  body.set_data(std::string(data));
  return bdb::Set(ctx, tx, bdb::ManifestPath(), bdb::kBodyKey, body);
}

// The model is taken by value, so stamping it leaves the caller's copy alone. The metadata member
// must already hold the etag and time that are to be stored.
Status Manifest::SetModel(const Context& ctx, vornkv::Tx& tx, azm::Model model) const {
  if (!model.metadata) model.metadata = azm::Metadata{};
  model.metadata->etag = metadata.etag();
  model.metadata->updated_at = azm::Timestamp{metadata.updated_at().seconds(), metadata.updated_at().nanos(), 0};
  return bdb::SetAny(ctx, tx, bdb::ManifestPath(), bdb::kModelKey, model);
}

Status Manifest::Delete(const Context&, vornkv::Tx& tx) {
  for (const bdb::Path* p :
       {&bdb::ManifestPath(), &bdb::ObjectsPath(), &bdb::RelationsObjPath(), &bdb::RelationsSubPath()}) {
    // The bucket is made again at once, so later calls find it empty and not missing. After a
    // delete ManifestExists still passes, and Get fails on the absent metadata record instead.
    OSTREL_RETURN_IF_ERROR(bdb::DeleteBucket(tx, *p));
    OSTREL_RETURN_IF_ERROR(bdb::CreateBucket(tx, *p));
  }
  return OkStatus();
}

Status UpdateMetadataObject(const Context& /*ctx*/, vornkv::Tx& tx, const bdb::Path& path, std::string_view key,
                            Object* obj, std::optional<Object>* stored) {
  const auto now = Now();
  OSTREL_ASSIGN_OR_RETURN(std::optional<Object> cur, Stored<Object>(tx, path, key));
  if (!cur) {
    *obj->mutable_created_at() = now;
    // A new record starts without an etag, even when the caller sent one.
    obj->clear_etag();
  } else {
    if (cur->has_created_at()) {
      *obj->mutable_created_at() = cur->created_at();
    } else {
      obj->clear_created_at();
    }
    // The etag is the stored one, also when the stored record has none: a caller's etag is never
    // taken for the stored record's.
    obj->set_etag(cur->etag());
  }
  *obj->mutable_updated_at() = now;
  // This step comes last because it moves cur away; its creation time and etag have been copied by
  // now.
  if (stored != nullptr) {
    if (cur) {
      *stored = std::move(*cur);
    } else {
      // Clears what an earlier call may have left, so an empty optional tells the caller that the
      // record is new.
      stored->reset();
    }
  }
  return OkStatus();
}

Status UpdateMetadataRelation(const Context& /*ctx*/, vornkv::Tx& tx, const bdb::Path& path, std::string_view key,
                              Relation* rel) {
  const auto now = Now();
  OSTREL_ASSIGN_OR_RETURN(std::optional<Relation> cur, Stored<Relation>(tx, path, key));
  if (!cur) {
    *rel->mutable_created_at() = now;
    rel->clear_etag();
  } else {
    if (cur->has_created_at()) {
      *rel->mutable_created_at() = cur->created_at();
    } else {
      rel->clear_created_at();
    }
    rel->set_etag(cur->etag());
  }
  *rel->mutable_updated_at() = now;
  return OkStatus();
}

// Statistics.

Status Stats::CountObjects(const Context& ctx, vornkv::Tx& tx) {
  OSTREL_ASSIGN_OR_RETURN(auto it, bdb::ScanIterator<Object>::New(ctx, tx, bdb::ObjectsPath()));
  while (it->Next()) {
    auto o = it->Value();
    // A value that cannot be read is still counted, under the empty type name.
    const std::string type = o ? o->type() : std::string();
    s_.object_types[type].obj_count += 1;
  }
  return OkStatus();
}

Status Stats::CountRelations(const Context& ctx, vornkv::Tx& tx) {
  OSTREL_ASSIGN_OR_RETURN(auto it, bdb::ScanIterator<Relation>::New(ctx, tx, bdb::RelationsObjPath()));
  while (it->Next()) {
    auto r = it->Value();
    IncRelation(r ? *r : Relation());
  }
  return OkStatus();
}

void Stats::IncRelation(const Relation& r) {
  std::string st = r.subject_type();
  // A wildcard subject gets a key of its own: user:* is counted apart from the named subjects
  // under user.
  if (r.subject_id() == "*") st += ":*";
  auto& ot = s_.object_types[r.object_type()];
  // The counters nest: doc:d1#viewer@group:g1#member adds one to doc, to viewer within doc, to
  // group within viewer and to member within group.
  ot.count += 1;
  auto& rel = ot.relations[r.relation()];
  rel.count += 1;
  auto& sub = rel.subject_types[st];
  sub.count += 1;
  if (!r.subject_relation().empty()) sub.subject_relations[r.subject_relation()].count += 1;
}

Result<azm::stats::Stats> CalculateStats(const Context& ctx, vornkv::Tx& tx) {
  Stats s;
  OSTREL_RETURN_IF_ERROR(s.CountObjects(ctx, tx));
  OSTREL_RETURN_IF_ERROR(s.CountRelations(ctx, tx));
  return std::move(s.record());
}

}  // namespace ostrel::eds::ds
