#include "internal/eds/importer.h"

#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>

#include <map>
#include <utility>
#include <vector>

#include "brevane/directory/pkg/derr/derr.h"
#include "brevane/directory/pkg/validator/validator.h"
#include "internal/azm/safe.h"
#include "internal/core/format.h"
#include "internal/eds/ds.h"
#include "internal/eds/services.h"

namespace ostrel::eds {

namespace validator = ostrel::directory::validator;
namespace safe = ostrel::azm::safe;
namespace derr = ostrel::directory::derr;
using directory::ImportRequest;
using directory::ImportResponse;
using ImportCounter = brevane::directory::importer::v3::ImportCounter;
using Opcode = brevane::directory::importer::v3::Opcode;

namespace importer {

namespace {

std::string JSON(const google::protobuf::Message& m) {
  std::string out;
  google::protobuf::util::JsonPrintOptions o;
  o.preserve_proto_field_names = true;
  if (!google::protobuf::util::MessageToJsonString(m, &out, o).ok()) return "{}";
  return out;
}

Error Model(const Error& err, ModelErrors me) { return me == ModelErrors::kEnrich ? ModelValidateError(err) : err; }

bool SameContent(const bdb::Object& stored, const bdb::Object& next) {
  using google::protobuf::util::MessageDifferencer;
  return stored.type() == next.type() && stored.id() == next.id() && stored.display_name() == next.display_name() &&
         MessageDifferencer::Equals(stored.properties(), next.properties());
}

// Steps shared by the object handlers: the record, its format and its model rules.
Status CheckObject(const logger::Logger& log, const azm::Cache* mc, bdb::Object* obj, ModelErrors me) {
  if (auto ev = log.Debug(); ev.active())
    ev.RawJSON("object", obj != nullptr ? JSON(*obj) : "null").Msg("ImportObject");
  if (obj == nullptr) return Unexpected(derr::ErrInvalidObject().Msg("nil"));
  OSTREL_RETURN_IF_ERROR(validator::Object(obj));
  if (auto st = safe::ValidateObject(obj, mc); !st) return Unexpected(Model(st.error(), me));
  // An object without an id would be stored under the type's prefix, where no call can reach it.
  if (safe::IsNotSet(obj->id())) return Unexpected(derr::ErrInvalidObjectIdentifier().Msg("id"));
  return OkStatus();
}

Status CheckRelation(const logger::Logger& log, const azm::Cache* mc, bdb::Relation* rel, ModelErrors me,
                     std::optional<ds::RelationKey>* key) {
  if (auto ev = log.Debug(); ev.active()) {
    ev.RawJSON("relation", rel != nullptr ? JSON(*rel) : "null").Msg("ImportRelation");
  }
  if (rel == nullptr) return Unexpected(derr::ErrInvalidRelation().Msg("nil"));
  OSTREL_RETURN_IF_ERROR(validator::Relation(rel));
  key->emplace(ds::RelationKey::FromRelation(rel));
  if (auto st = safe::ValidateRelation(&(*key)->id(), mc); !st) return Unexpected(Model(st.error(), me));
  return OkStatus();
}

// Removes the relations whose key in `path` starts with exactly this object, from both buckets. The
// keys are collected before anything is deleted, so that the walk passes over none of them.
Status DeleteObjectRelations(const Context& ctx, vornkv::Tx& tx, const bdb::Path& path, const bdb::Object& obj) {
  std::vector<std::pair<std::string, std::string>> keys;
  {
    OSTREL_ASSIGN_OR_RETURN(auto it,
                            bdb::ScanIterator<bdb::Relation>::New(
                                ctx, tx, path, {bdb::WithKeyFilter(ds::ObjectRelationPrefix(obj.type(), obj.id()))}));
    while (it->Next()) {
      OSTREL_ASSIGN_OR_RETURN(bdb::Relation r, it->Value());
      const auto k = ds::RelationKey::FromRelation(&r);
      keys.emplace_back(k.ObjKey(), k.SubKey());
    }
  }
  for (const auto& [objKey, subKey] : keys) {
    OSTREL_RETURN_IF_ERROR(bdb::DeleteKey(tx, bdb::RelationsObjPath(), objKey));
    OSTREL_RETURN_IF_ERROR(bdb::DeleteKey(tx, bdb::RelationsSubPath(), subKey));
  }
  return OkStatus();
}

}  // namespace

Error ModelValidateError(const Error& err) {
  // Only a coded error that is the error itself is re-worded; one reached through wrappers is reported
  // with the whole text anyway (StatusOf).
  const auto* coded = dynamic_cast<const errors::BrevaneError*>(&err.rep());
  if (coded == nullptr) return err;
  const auto data = coded->Data();
  auto it = data.find(std::string(errors::kMsgKey));
  if (it == data.end()) return err;
  const std::string& detail = it->second;
  const std::string& desc = coded->Description();
  const std::string message = desc.empty() ? detail : Format("%q: %s", detail, desc);
  // The same code and statuses with the new message; the detail and the cause stay.
  errors::CodedError out(
      std::make_shared<const errors::BrevaneError>(coded->Code(), coded->GRPCCode(), coded->HTTPCode(), message));
  for (const auto& [k, v] : data) out = out.Str(k, v);
  if (auto cause = coded->Unwrap()) out = out.Err(*cause);
  return out.error();
}

std::optional<RequestStatus> StatusOf(const Error& err) {
  if (const auto* b = dynamic_cast<const errors::BrevaneError*>(&err.rep())) {
    return RequestStatus{b->GRPCCode(), b->Description()};
  }
  if (const auto* s = dynamic_cast<const errors::StatusError*>(&err.rep())) {
    return RequestStatus{s->GRPCCode(), s->StatusMessage()};
  }
  if (auto coded = errors::UnwrapBrevaneError(err)) return RequestStatus{(*coded)->GRPCCode(), err.message()};
  return std::nullopt;
}

Status ObjectSet(const Context& ctx, vornkv::Tx& tx, const logger::Logger& log, const azm::Cache* mc, bdb::Object* obj,
                 ModelErrors me) {
  OSTREL_RETURN_IF_ERROR(CheckObject(log, mc, obj, me));
  const std::string etag = safe::ObjectHash(*obj);
  const std::string key = ds::ObjectKey(*obj);
  std::optional<bdb::Object> stored;
  OSTREL_RETURN_IF_ERROR(ds::UpdateMetadataObject(ctx, tx, bdb::ObjectsPath(), key, obj, &stored));
  // Equal etags alone do not prove equal content (the content hash has collisions, a null and a zero
  // hash alike): the stored copy decides.
  if (stored && obj->etag() == etag && SameContent(*stored, *obj)) {
    log.Trace().Str("key", key).Str("etag-equal", etag).Msg("ImportObject");
    return OkStatus();
  }
  obj->set_etag(etag);
  if (!bdb::Set(ctx, tx, bdb::ObjectsPath(), key, *obj)) return Unexpected(derr::ErrInvalidObject().Msg("set"));
  return OkStatus();
}

Status ObjectDelete(const Context&, vornkv::Tx& tx, const logger::Logger& log, const azm::Cache* mc, bdb::Object* obj,
                    ModelErrors me) {
  OSTREL_RETURN_IF_ERROR(CheckObject(log, mc, obj, me));
  if (!bdb::DeleteKey(tx, bdb::ObjectsPath(), ds::ObjectKey(*obj))) {
    return Unexpected(derr::ErrInvalidObject().Msg("delete"));
  }
  return OkStatus();
}

Status ObjectDeleteWithRelations(const Context& ctx, vornkv::Tx& tx, const logger::Logger& log, const azm::Cache* mc,
                                 bdb::Object* obj, ModelErrors me) {
  OSTREL_RETURN_IF_ERROR(ObjectDelete(ctx, tx, log, mc, obj, me));
  OSTREL_RETURN_IF_ERROR(DeleteObjectRelations(ctx, tx, bdb::RelationsSubPath(), *obj));
  return DeleteObjectRelations(ctx, tx, bdb::RelationsObjPath(), *obj);
}

Status RelationSet(const Context& ctx, vornkv::Tx& tx, const logger::Logger& log, const azm::Cache* mc,
                   bdb::Relation* rel, ModelErrors me) {
  std::optional<ds::RelationKey> key;
  OSTREL_RETURN_IF_ERROR(CheckRelation(log, mc, rel, me, &key));
  const std::string etag = safe::RelationHash(key->id());
  const std::string objKey = key->ObjKey();
  OSTREL_RETURN_IF_ERROR(ds::UpdateMetadataRelation(ctx, tx, bdb::RelationsObjPath(), objKey, rel));
  // The key holds every identifying field, so a stored relation with this etag is this relation.
  if (rel->etag() == etag) {
    log.Trace().Str("key", objKey).Str("etag-equal", etag).Msg("ImportRelation");
    return OkStatus();
  }
  rel->set_etag(etag);
  if (!bdb::Set(ctx, tx, bdb::RelationsObjPath(), objKey, *rel)) {
    return Unexpected(derr::ErrInvalidRelation().Msg("set"));
  }
  const std::string subKey = key->SubKey();
  if (!bdb::Set(ctx, tx, bdb::RelationsSubPath(), subKey, *rel)) {
    // Both keys change together: a relation new to the store leaves its first key again.
    if (!bdb::GetKey(tx, bdb::RelationsSubPath(), subKey)) (void)bdb::DeleteKey(tx, bdb::RelationsObjPath(), objKey);
    return Unexpected(derr::ErrInvalidRelation().Msg("set"));
  }
  return OkStatus();
}

Status RelationDelete(const Context&, vornkv::Tx& tx, const logger::Logger& log, const azm::Cache* mc,
                      bdb::Relation* rel, ModelErrors me) {
  std::optional<ds::RelationKey> key;
  OSTREL_RETURN_IF_ERROR(CheckRelation(log, mc, rel, me, &key));
  if (!bdb::DeleteKey(tx, bdb::RelationsObjPath(), key->ObjKey()) ||
      !bdb::DeleteKey(tx, bdb::RelationsSubPath(), key->SubKey())) {
    return Unexpected(derr::ErrInvalidRelation().Msg("delete"));
  }
  return OkStatus();
}

}  // namespace importer

namespace {

using ImportStream = directory::wire::Stream<ImportRequest, ImportResponse>;

std::string OpcodeName(int op) {
  if (brevane::directory::importer::v3::Opcode_IsValid(op)) {
    return brevane::directory::importer::v3::Opcode_Name(static_cast<Opcode>(op));
  }
  return std::to_string(op);
}

void UpdateCounter(ImportCounter* c, bool failed, int op) {
  c->set_recv(c->recv() + 1);
  if (failed) {
    c->set_error(c->error() + 1);
  } else if (op == brevane::directory::importer::v3::OPCODE_SET) {
    c->set_set(c->set() + 1);
  } else if (op == brevane::directory::importer::v3::OPCODE_DELETE ||
             op == brevane::directory::importer::v3::OPCODE_DELETE_WITH_RELATIONS) {
    c->set_delete_(c->delete_() + 1);
  }
}

struct Counters {
  ImportCounter object, relation;
  Counters() {
    object.set_type("object");
    relation.set_type("relation");
  }
};

// The handlers work on a copy of the record (they fill in and stamp it), so that a failed request is
// reported as it was received.
Status HandleImportRequest(const Context& ctx, vornkv::Tx& tx, const logger::Logger& log, const azm::Cache* mc,
                           const ImportRequest& req, Counters& counters) {
  using importer::ModelErrors;
  const int op = req.op_code();
  const auto me = ModelErrors::kEnrich;
  switch (req.msg_case()) {
    case ImportRequest::kObject: {
      bdb::Object obj = req.object();
      Status st;
      switch (op) {
        case brevane::directory::importer::v3::OPCODE_SET:
          st = importer::ObjectSet(ctx, tx, log, mc, &obj, me);
          break;
        case brevane::directory::importer::v3::OPCODE_DELETE:
          st = importer::ObjectDelete(ctx, tx, log, mc, &obj, me);
          break;
        case brevane::directory::importer::v3::OPCODE_DELETE_WITH_RELATIONS:
          st = importer::ObjectDeleteWithRelations(ctx, tx, log, mc, &obj, me);
          break;
        default:
          return Unexpected(derr::ErrUnknownOpCode().Msgf("%s - %d", OpcodeName(op), op));
      }
      UpdateCounter(&counters.object, !st, op);
      return st;
    }
    case ImportRequest::kRelation: {
      bdb::Relation rel = req.relation();
      Status st;
      switch (op) {
        case brevane::directory::importer::v3::OPCODE_SET:
          st = importer::RelationSet(ctx, tx, log, mc, &rel, me);
          break;
        case brevane::directory::importer::v3::OPCODE_DELETE:
          st = importer::RelationDelete(ctx, tx, log, mc, &rel, me);
          break;
        case brevane::directory::importer::v3::OPCODE_DELETE_WITH_RELATIONS:
          return Unexpected(derr::ErrInvalidOpCode().Msgf("%s for type relation", OpcodeName(op)));
        default:
          return Unexpected(derr::ErrUnknownOpCode().Msgf("%s - %d", OpcodeName(op), op));
      }
      UpdateCounter(&counters.relation, !st, op);
      return st;
    }
    default:
      return Unexpected(derr::ErrUnknown().Msg("import request"));
  }
}

}  // namespace

Importer::Importer(logger::Logger logger, std::shared_ptr<bdb::VornDB> store)
    : logger_(std::move(logger)), store_(std::move(store)) {}

// The stream has a writable transaction of its own (not the engine's batched write, which may run a
// step again after the stream is drained). The changes are committed before the counters are sent.
namespace importer {
namespace {
constexpr double kBulkFillPercent = 1.0;
}  // namespace

void FillPagesForBulkLoad(vornkv::Tx& tx) {
  for (const auto* path : {&bdb::ObjectsPath(), &bdb::RelationsObjPath(), &bdb::RelationsSubPath()}) {
    if (auto b = bdb::SetBucket(tx, *path); b) (*b)->FillPercent = kBulkFillPercent;
  }
}
}  // namespace importer

Status Importer::Import(const Context& ctx, ImportStream& stream) {
  vornkv::DB* db = store_->DB();
  if (db == nullptr) return Unexpected(Error("store closed"));
  OSTREL_ASSIGN_OR_RETURN(std::unique_ptr<vornkv::Tx> tx, db->Begin(true));
  importer::FillPagesForBulkLoad(*tx);
  const azm::Cache* mc = store_->MC();
  Counters counters;
  for (;;) {
    if (ctx.Done()) return tx->Commit();  // the client left: what was applied stays
    ImportRequest req;
    if (!stream.Recv(&req)) {
      if (!stream.status()) {
        // A request that does not decode ends the call; nothing of the stream is kept.
        logger_.Trace().Str("err", stream.status().error().message()).Msg("cannot receive req");
        (void)tx->Rollback();
        return stream.status();
      }
      if (ctx.Done()) return tx->Commit();
      logger_.Trace().Msg("import stream EOF");
      OSTREL_RETURN_IF_ERROR(tx->Commit());
      ImportResponse msg;
      *msg.mutable_counter() = counters.object;
      (void)stream.Send(msg);
      *msg.mutable_counter() = counters.relation;
      (void)stream.Send(msg);
      ImportResponse last;
      *last.mutable_object() = counters.object;
      *last.mutable_relation() = counters.relation;
      return stream.Send(last);
    }
    auto st = HandleImportRequest(ctx, *tx, logger_, mc, req, counters);
    if (st) continue;
    if (auto rs = importer::StatusOf(st.error())) {
      ImportResponse msg;
      auto* status = msg.mutable_status();
      status->set_code(rs->code);
      status->set_msg(rs->msg);
      *status->mutable_req() = std::move(req);
      if (auto sent = stream.Send(msg); !sent) {
        logger_.Error().Err(sent.error()).Msg("failed to send import status");
      }
    }
  }
}

std::shared_ptr<directory::ImporterServer> NewImporter(const logger::Logger& log, std::shared_ptr<bdb::VornDB> store) {
  return std::make_shared<Importer>(log, std::move(store));
}

}  // namespace ostrel::eds
