#include "internal/eds/importer.h"

#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "brevane/directory/pkg/derr/derr.h"
#include "brevane/directory/pkg/validator/validator.h"
#include "internal/azm/safe.h"
#include "internal/core/format.h"
#include "internal/core/membudget.h"
#include "internal/core/memory.h"
#include "internal/core/mutex.h"
#include "internal/eds/ds.h"
#include "internal/eds/services.h"
#include "internal/grpc/service.h"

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
  // The format errors have no message of their own: their detail (the field and its rule) becomes it,
  // or a refused record would be reported with an empty text.
  if (auto st = validator::Object(obj); !st) return Unexpected(Model(st.error(), me));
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
  if (auto st = validator::Relation(rel); !st) return Unexpected(Model(st.error(), me));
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

namespace {

// The two halves of each handler, for the importer, which checks records apart from storing them: the
// checks (format, model) leave the record's keys and etag; storing needs the writable transaction.
struct Checked {
  std::string key, key2, etag;  // object: its key; relation: the object-first and subject-first keys
};

Status CheckObjectFor(const logger::Logger& log, const azm::Cache* mc, bdb::Object* obj, ModelErrors me, Checked* out) {
  OSTREL_RETURN_IF_ERROR(CheckObject(log, mc, obj, me));
  out->etag = safe::ObjectHash(*obj);
  out->key = ds::ObjectKey(*obj);
  return OkStatus();
}

Status StoreObjectSet(const Context& ctx, vornkv::Tx& tx, const logger::Logger& log, bdb::Object* obj,
                      const Checked& c) {
  std::optional<bdb::Object> stored;
  OSTREL_RETURN_IF_ERROR(ds::UpdateMetadataObject(ctx, tx, bdb::ObjectsPath(), c.key, obj, &stored));
  // Equal etags alone do not prove equal content (the content hash has collisions, a null and a zero
  // hash alike): the stored copy decides.
  if (stored && obj->etag() == c.etag && SameContent(*stored, *obj)) {
    log.Trace().Str("key", c.key).Str("etag-equal", c.etag).Msg("ImportObject");
    return OkStatus();
  }
  obj->set_etag(c.etag);
  if (!bdb::Set(ctx, tx, bdb::ObjectsPath(), c.key, *obj)) return Unexpected(derr::ErrInvalidObject().Msg("set"));
  return OkStatus();
}

Status StoreObjectDelete(vornkv::Tx& tx, const Checked& c) {
  if (!bdb::DeleteKey(tx, bdb::ObjectsPath(), c.key)) return Unexpected(derr::ErrInvalidObject().Msg("delete"));
  return OkStatus();
}

Status StoreObjectDeleteWithRelations(const Context& ctx, vornkv::Tx& tx, const bdb::Object& obj, const Checked& c) {
  OSTREL_RETURN_IF_ERROR(StoreObjectDelete(tx, c));
  OSTREL_RETURN_IF_ERROR(DeleteObjectRelations(ctx, tx, bdb::RelationsSubPath(), obj));
  return DeleteObjectRelations(ctx, tx, bdb::RelationsObjPath(), obj);
}

Status CheckRelationFor(const logger::Logger& log, const azm::Cache* mc, bdb::Relation* rel, ModelErrors me,
                        Checked* out) {
  std::optional<ds::RelationKey> key;
  OSTREL_RETURN_IF_ERROR(CheckRelation(log, mc, rel, me, &key));
  out->etag = safe::RelationHash(key->id());
  out->key = key->ObjKey();
  out->key2 = key->SubKey();
  return OkStatus();
}

// Storing a relation has two halves, one per bucket, so that a batch of relations can write each
// bucket in its own key order. The first half stamps the relation and writes its object-first key;
// The encoding is appended to `bytes`; `*second` tells whether the subject-first key is to be
// written (not when the stored relation is this one already).
Status StoreRelationSetFirst(const Context& ctx, vornkv::Tx& tx, const logger::Logger& log, bdb::Relation* rel,
                             const Checked& c, std::string* bytes, bool* second) {
  *second = false;
  const std::string& objKey = c.key;
  OSTREL_RETURN_IF_ERROR(ds::UpdateMetadataRelation(ctx, tx, bdb::RelationsObjPath(), objKey, rel));
  // The key holds every identifying field, so a stored relation with this etag is this relation.
  if (rel->etag() == c.etag) {
    log.Trace().Str("key", objKey).Str("etag-equal", c.etag).Msg("ImportRelation");
    return OkStatus();
  }
  rel->set_etag(c.etag);
  // One encoding serves both buckets.
  const size_t at = bytes->size();
  if (!rel->AppendPartialToString(bytes) ||
      !bdb::SetKey(tx, bdb::RelationsObjPath(), objKey, std::string_view(*bytes).substr(at))) {
    return Unexpected(derr::ErrInvalidRelation().Msg("set"));
  }
  *second = true;
  return OkStatus();
}

Status StoreRelationSetSecond(vornkv::Tx& tx, const Checked& c, std::string_view bytes) {
  if (!bdb::SetKey(tx, bdb::RelationsSubPath(), c.key2, bytes)) {
    // Both keys change together: a relation new to the store leaves its first key again.
    if (!bdb::GetKey(tx, bdb::RelationsSubPath(), c.key2)) (void)bdb::DeleteKey(tx, bdb::RelationsObjPath(), c.key);
    return Unexpected(derr::ErrInvalidRelation().Msg("set"));
  }
  return OkStatus();
}

Status StoreRelationSet(const Context& ctx, vornkv::Tx& tx, const logger::Logger& log, bdb::Relation* rel,
                        const Checked& c) {
  std::string bytes;
  bool second = false;
  OSTREL_RETURN_IF_ERROR(StoreRelationSetFirst(ctx, tx, log, rel, c, &bytes, &second));
  if (!second) return OkStatus();
  return StoreRelationSetSecond(tx, c, bytes);
}

Status StoreRelationDeleteFirst(vornkv::Tx& tx, const Checked& c) {
  if (!bdb::DeleteKey(tx, bdb::RelationsObjPath(), c.key)) return Unexpected(derr::ErrInvalidRelation().Msg("delete"));
  return OkStatus();
}

Status StoreRelationDeleteSecond(vornkv::Tx& tx, const Checked& c) {
  if (!bdb::DeleteKey(tx, bdb::RelationsSubPath(), c.key2)) return Unexpected(derr::ErrInvalidRelation().Msg("delete"));
  return OkStatus();
}

Status StoreRelationDelete(vornkv::Tx& tx, const Checked& c) {
  OSTREL_RETURN_IF_ERROR(StoreRelationDeleteFirst(tx, c));
  return StoreRelationDeleteSecond(tx, c);
}

}  // namespace

Status ObjectSet(const Context& ctx, vornkv::Tx& tx, const logger::Logger& log, const azm::Cache* mc, bdb::Object* obj,
                 ModelErrors me) {
  Checked c;
  OSTREL_RETURN_IF_ERROR(CheckObjectFor(log, mc, obj, me, &c));
  return StoreObjectSet(ctx, tx, log, obj, c);
}

Status ObjectDelete(const Context&, vornkv::Tx& tx, const logger::Logger& log, const azm::Cache* mc, bdb::Object* obj,
                    ModelErrors me) {
  Checked c;
  OSTREL_RETURN_IF_ERROR(CheckObjectFor(log, mc, obj, me, &c));
  return StoreObjectDelete(tx, c);
}

Status ObjectDeleteWithRelations(const Context& ctx, vornkv::Tx& tx, const logger::Logger& log, const azm::Cache* mc,
                                 bdb::Object* obj, ModelErrors me) {
  Checked c;
  OSTREL_RETURN_IF_ERROR(CheckObjectFor(log, mc, obj, me, &c));
  return StoreObjectDeleteWithRelations(ctx, tx, *obj, c);
}

Status RelationSet(const Context& ctx, vornkv::Tx& tx, const logger::Logger& log, const azm::Cache* mc,
                   bdb::Relation* rel, ModelErrors me) {
  Checked c;
  OSTREL_RETURN_IF_ERROR(CheckRelationFor(log, mc, rel, me, &c));
  return StoreRelationSet(ctx, tx, log, rel, c);
}

Status RelationDelete(const Context&, vornkv::Tx& tx, const logger::Logger& log, const azm::Cache* mc,
                      bdb::Relation* rel, ModelErrors me) {
  Checked c;
  OSTREL_RETURN_IF_ERROR(CheckRelationFor(log, mc, rel, me, &c));
  return StoreRelationDelete(tx, c);
}

}  // namespace importer

namespace {

using ImportStream = directory::wire::Stream<ImportRequest, ImportResponse>;

// A bound as the messages name it: whole seconds as "5s", else milliseconds as "250ms".
std::string DurationText(std::chrono::milliseconds d) {
  const int64_t ms = d.count();
  return ms % 1000 == 0 ? Format("%ds", ms / 1000) : Format("%dms", ms);
}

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

// One request made ready for the store: decoded, checked against its format and the model, with its
// keys and etag, on the reading thread; a request refused outright (an unknown opcode, no payload)
// changes no counter. The messages live on an arena shared by the requests read about the same time,
// freed at once when the last of them is freed: a request's many small allocations cost the reading
// thread more than its decoding otherwise. The checks work on the record taken out of the request
// (storing stamps it), with what stamping changes kept, so that a failed request is reported as it
// was received.
struct Work {
  using Arena = google::protobuf::Arena;
  std::shared_ptr<Arena> arena;  // holds the messages below
  ImportRequest* req = nullptr;
  enum class Kind { kRefused, kObjectSet, kObjectDelete, kObjectDeleteWithRelations, kRelationSet, kRelationDelete };
  Kind kind = Kind::kRefused;
  Status refused;  // kRefused
  Status checked;  // the checks' failure, counted
  bdb::Object* obj = nullptr;
  bdb::Relation* rel = nullptr;
  importer::Checked c;
  // Hashes of c.key and c.key2 (a relation's), made on the reading thread for the batch's key sets.
  size_t hash = 0, hash2 = 0;
  Status result;  // once stored: the request's outcome
  // A relation's encoding, between the writes of its two keys: where it lies in the batch's buffer.
  size_t at = 0, len = 0;

  // What storing may stamp on a relation, as received (the time stamps only when it had them: most
  // requests have none, and a message made and dropped per request costs more than its check).
  bool taken = false;
  std::string etag;
  std::optional<google::protobuf::Timestamp> created_at, updated_at;

  void TakeObject() {
    obj = Arena::CreateMessage<bdb::Object>(arena.get());
    *obj = req->object();
  }
  void TakeRelation() {
    rel = Arena::CreateMessage<bdb::Relation>(arena.get());
    rel->Swap(req->mutable_relation());
    taken = true;
    etag = rel->etag();
    if (rel->has_created_at()) created_at = rel->created_at();
    if (rel->has_updated_at()) updated_at = rel->updated_at();
  }
  // The request as it was received, for a failure's report.
  const ImportRequest& Received() {
    if (taken) {
      taken = false;
      rel->set_etag(etag);
      if (created_at) {
        *rel->mutable_created_at() = *created_at;
      } else {
        rel->clear_created_at();
      }
      if (updated_at) {
        *rel->mutable_updated_at() = *updated_at;
      } else {
        rel->clear_updated_at();
      }
      rel->Swap(req->mutable_relation());
    }
    return *req;
  }
};

// `req` lives on `arena`.
Work Prepare(const logger::Logger& log, const azm::Cache* mc, std::shared_ptr<google::protobuf::Arena> arena,
             ImportRequest* req) {
  using importer::ModelErrors;
  using K = Work::Kind;
  namespace v3 = brevane::directory::importer::v3;
  const auto me = ModelErrors::kEnrich;
  Work w;
  w.arena = std::move(arena);
  w.req = req;
  const int op = req->op_code();
  switch (req->msg_case()) {
    case ImportRequest::kObject:
      switch (op) {
        case v3::OPCODE_SET:
          w.kind = K::kObjectSet;
          break;
        case v3::OPCODE_DELETE:
          w.kind = K::kObjectDelete;
          break;
        case v3::OPCODE_DELETE_WITH_RELATIONS:
          w.kind = K::kObjectDeleteWithRelations;
          break;
        default:
          w.refused = Unexpected(derr::ErrUnknownOpCode().Msgf("%s - %d", OpcodeName(op), op));
      }
      if (w.kind != K::kRefused) {
        w.TakeObject();
        w.checked = importer::CheckObjectFor(log, mc, w.obj, me, &w.c);
        if (w.checked) w.hash = std::hash<std::string_view>()(w.c.key);
      }
      break;
    case ImportRequest::kRelation:
      switch (op) {
        case v3::OPCODE_SET:
          w.kind = K::kRelationSet;
          break;
        case v3::OPCODE_DELETE:
          w.kind = K::kRelationDelete;
          break;
        case v3::OPCODE_DELETE_WITH_RELATIONS:
          w.refused = Unexpected(derr::ErrInvalidOpCode().Msgf("%s for type relation", OpcodeName(op)));
          break;
        default:
          w.refused = Unexpected(derr::ErrUnknownOpCode().Msgf("%s - %d", OpcodeName(op), op));
      }
      if (w.kind != K::kRefused) {
        w.TakeRelation();
        w.checked = importer::CheckRelationFor(log, mc, w.rel, me, &w.c);
        if (w.checked) {
          w.hash = std::hash<std::string_view>()(w.c.key);
          w.hash2 = std::hash<std::string_view>()(w.c.key2);
        }
        // The time stamps storing sets are made here, on the arena.
        if (w.checked && w.kind == K::kRelationSet) {
          w.rel->mutable_created_at();
          w.rel->mutable_updated_at();
        }
      }
      break;
    default:
      w.refused = Unexpected(derr::ErrUnknown().Msg("import request"));
  }
  return w;
}

bool IsObject(Work::Kind k) {
  using K = Work::Kind;
  return k == K::kObjectSet || k == K::kObjectDelete || k == K::kObjectDeleteWithRelations;
}

// The keys of one stretch of a batch: open addressing over the requests' own keys (which stay put
// while the batch is stored) with their hashes, made where the requests were read; its memory kept
// from one stretch to the next.
class KeySet {
 public:
  bool Contains(const std::string& k, size_t h) const { return !slots_.empty() && slots_[Slot(k, h)].key != nullptr; }
  void Insert(const std::string& k, size_t h) {
    if (2 * (filled_.size() + 1) > slots_.size()) Grow();
    const size_t i = Slot(k, h);
    if (slots_[i].key != nullptr) return;
    slots_[i] = {&k, h};
    filled_.push_back(i);
  }
  void Clear() {
    for (size_t i : filled_) slots_[i].key = nullptr;
    filled_.clear();
  }

 private:
  struct Entry {
    const std::string* key = nullptr;
    size_t hash = 0;
  };
  // Where the key is, or the empty slot where it would go.
  size_t Slot(const std::string& k, size_t h) const {
    const size_t mask = slots_.size() - 1;
    size_t i = h & mask;
    while (slots_[i].key != nullptr && (slots_[i].hash != h || *slots_[i].key != k)) i = (i + 1) & mask;
    return i;
  }
  void Grow() {
    std::vector<Entry> old;
    old.swap(slots_);
    slots_.assign(std::max<size_t>(64, 2 * old.size()), Entry{});
    filled_.clear();
    for (const Entry& e : old) {
      if (e.key != nullptr) Insert(*e.key, e.hash);
    }
  }

  std::vector<Entry> slots_;  // a power of two of them, at most half filled
  std::vector<size_t> filled_;
};

// Stores batches of prepared requests in the stream's transaction with the outcome of storing them one
// by one in order: the same data stored and the same status for each request (in its `result`). A
// batch is stored in stretches within which no key repeats: a request whose key an earlier request
// of the stretch has, or one that deletes an object with its relations, starts a new stretch. Within
// a stretch no request sees another's writes, so their order does not matter, and each bucket is
// written in its key order: the writes of a large transaction then go from one node to its neighbour
// instead of to a cold node each.
class BatchStore {
 public:
  BatchStore(const Context& ctx, vornkv::Tx& tx, const logger::Logger& log) : ctx_(ctx), tx_(tx), log_(log) {}

  void Apply(std::deque<Work>& batch) {
    using K = Work::Kind;
    for (Work& w : batch) {
      if (w.kind == K::kRefused) {
        w.result = w.refused;
        continue;
      }
      if (!w.checked) {
        w.result = w.checked;
        continue;
      }
      if (w.kind == K::kObjectDeleteWithRelations) {
        Flush();
        w.result = importer::StoreObjectDeleteWithRelations(ctx_, tx_, *w.obj, w.c);
        continue;
      }
      if (IsObject(w.kind)) {
        if (objectKeys_.Contains(w.c.key, w.hash)) Flush();
        objectKeys_.Insert(w.c.key, w.hash);
        objects_.push_back(&w);
        continue;
      }
      if (relationKeys_.Contains(w.c.key, w.hash) || subjectKeys_.Contains(w.c.key2, w.hash2)) Flush();
      relationKeys_.Insert(w.c.key, w.hash);
      subjectKeys_.Insert(w.c.key2, w.hash2);
      relations_.push_back(&w);
    }
    Flush();
  }

 private:
  void Flush() {
    using K = Work::Kind;
    auto byKey = [](const Work* a, const Work* b) { return a->c.key < b->c.key; };
    std::sort(objects_.begin(), objects_.end(), byKey);
    for (Work* w : objects_) {
      w->result = w->kind == K::kObjectSet ? importer::StoreObjectSet(ctx_, tx_, log_, w->obj, w->c)
                                           : importer::StoreObjectDelete(tx_, w->c);
    }
    std::sort(relations_.begin(), relations_.end(), byKey);
    for (size_t i = 0; i < relations_.size(); ++i) {
      Ahead(relations_, i, false);
      Work* w = relations_[i];
      bool second = true;
      w->at = bytes_.size();
      w->result = w->kind == K::kRelationSet
                      ? importer::StoreRelationSetFirst(ctx_, tx_, log_, w->rel, w->c, &bytes_, &second)
                      : importer::StoreRelationDeleteFirst(tx_, w->c);
      w->len = bytes_.size() - w->at;
      if (w->result && second) seconds_.push_back(w);
    }
    std::sort(seconds_.begin(), seconds_.end(), [](const Work* a, const Work* b) { return a->c.key2 < b->c.key2; });
    for (size_t i = 0; i < seconds_.size(); ++i) {
      Ahead(seconds_, i, true);
      Work* w = seconds_[i];
      w->result = w->kind == K::kRelationSet
                      ? importer::StoreRelationSetSecond(tx_, w->c, std::string_view(bytes_).substr(w->at, w->len))
                      : importer::StoreRelationDeleteSecond(tx_, w->c);
    }
    objects_.clear();
    relations_.clear();
    seconds_.clear();
    bytes_.clear();
    objectKeys_.Clear();
    relationKeys_.Clear();
    subjectKeys_.Clear();
  }

  // The requests a stretch stores in key order lie scattered in memory, and storing the ones before
  // evicted them: each request is asked for a few requests before it is stored, its key and record
  // (whose addresses are in it) a few requests later, and the record's time stamps (whose addresses
  // are in the record) later still.
  static void Ahead(const std::vector<Work*>& ws, size_t i, bool second) {
    constexpr size_t kWork = 8, kRecord = 4, kStamps = 2;
    if (i + kWork < ws.size()) {
      const char* p = reinterpret_cast<const char*>(ws[i + kWork]);
      for (size_t off = 0; off < sizeof(Work); off += 64) __builtin_prefetch(p + off);
    }
    if (i + kRecord < ws.size()) {
      const Work* w = ws[i + kRecord];
      __builtin_prefetch(second ? w->c.key2.data() : w->c.key.data());
      if (!second && w->rel != nullptr) {
        const char* r = reinterpret_cast<const char*>(w->rel);
        __builtin_prefetch(r);
        __builtin_prefetch(r + 64);
      }
    }
    if (!second && i + kStamps < ws.size()) {
      const Work* w = ws[i + kStamps];
      if (w->rel != nullptr && w->rel->has_created_at()) {
        __builtin_prefetch(&w->rel->created_at(), 1);
        __builtin_prefetch(&w->rel->updated_at(), 1);
      }
    }
  }

  const Context& ctx_;
  vornkv::Tx& tx_;
  const logger::Logger& log_;
  std::vector<Work*> objects_, relations_, seconds_;  // the stretch's requests, by bucket
  KeySet objectKeys_, relationKeys_, subjectKeys_;
  std::string bytes_;  // the stretch's relations, encoded
};

// The requests of one stream, read, decoded and checked on a thread of their own while the stream's
// transaction stores them in order. The reading thread takes the requests the transport holds several
// at a time, queues them once they are ready and waits only when it is far ahead; the storing thread
// takes the queued requests in batches, so no thread wakes another per request. Before each read the
// reading thread tests whether the call's context has ended, and stops then: every request read is
// stored. It also ends at the end of the requests:
// when the client ends its side, when a request does not decode, or when the call breaks (a cancelled
// call or a server that stops ends its reads), so that the call's end always lets it go.
class ReadAhead {
 public:
  // `idle_timeout`: the longest the client may keep the stream waiting for its next request (0: no
  // limit); past it the requests end with an error status.
  ReadAhead(const Context& ctx, ImportStream& stream, const logger::Logger& log, const azm::Cache* mc,
            std::chrono::milliseconds idle_timeout)
      : ctx_(ctx), stream_(stream), log_(log), mc_(mc), idle_timeout_(idle_timeout), thread_([this] { Run(); }) {}
  ~ReadAhead() {
    {
      ostrel::MutexLock lock(mu_);
      quit_ = true;
    }
    room_.notify_all();
    thread_.join();
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The requests queued since the last call, in order, valid until the next call: none when `wait`
  // passed without a request; null at the end, when status() tells whether the requests ended well
  // (not when a request did not decode or the client kept the stream idle for too long). The requests
  // taken go back to the reading thread, to be freed where they were made (a thread that frees what
  // another allocated slows both down).
  std::deque<Work>* Next(std::chrono::milliseconds wait) {
    ostrel::UniqueLock lock(mu_);
    if (!taken_.empty()) used_.push_back(std::move(taken_));
    taken_.clear();
    // A batch is taken once it has filled, or once the requests have stopped coming for a moment:
    // waking per request would cost both threads more than the request itself, and the batch is
    // stored in key order.
    waiting_ = true;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!ended_ && queue_.size() < kBatch) {
      if (queue_.empty()) {
        wake_at_ = 1;
        if (!ready_.wait_until(lock, deadline, [&]() REQUIRES(mu_) { return !queue_.empty() || ended_; })) break;
        continue;
      }
      wake_at_ = kBatch;
      if (!ready_.wait_for(lock, kLinger, [&]() REQUIRES(mu_) { return queue_.size() >= kBatch || ended_; })) break;
    }
    waiting_ = false;
    if (queue_.empty()) return ended_ ? nullptr : &taken_;
    taken_.swap(queue_);
    if (full_) room_.notify_one();
    return &taken_;
  }
  const Status& status() const { return status_; }

 private:
  // About this many requests wait, ready, for the storing thread.
  static constexpr size_t kAhead = 4096;
  // The storing thread waits for this many requests, or this long after the first one.
  static constexpr size_t kBatch = 512;
  static constexpr std::chrono::milliseconds kLinger{5};
  // The most requests taken from the transport at once.
  static constexpr size_t kRead = 128;
  // The requests of one arena, and the size of its blocks.
  static constexpr int kArenaUses = 256;
  static constexpr size_t kArenaBlock = size_t{64} << 10;
  // The longest one read waits for the client, so that the reading thread sees a stop of the storing
  // thread soon while the client is silent.
  static constexpr std::chrono::milliseconds kReadWait{100};

  void Run() {
    std::vector<std::deque<Work>> used;
    std::vector<Work> ready;
    auto make = [this] {
      if (arena_ == nullptr || ++arenaUses_ == kArenaUses) {
        google::protobuf::ArenaOptions o;
        o.start_block_size = o.max_block_size = kArenaBlock;
        arena_ = std::make_shared<google::protobuf::Arena>(o);
        arenaUses_ = 0;
      }
      return google::protobuf::Arena::CreateMessage<ImportRequest>(arena_.get());
    };
    auto take = [&](ImportRequest* req) { ready.push_back(Prepare(log_, mc_, arena_, req)); };
    // How long the client has kept the stream waiting since its last request (as the reads waited).
    std::chrono::milliseconds idle{0};
    for (;;) {
      used.clear();  // outside the lock
      ready.clear();
      // The requests the transport holds, several per wake-up; each is decoded and checked here.
      std::chrono::milliseconds wait = kReadWait;
      if (idle_timeout_.count() > 0) wait = std::min(wait, idle_timeout_ - idle);
      bool timed_out = false;
      const size_t n = ctx_.Done() ? 0 : stream_.RecvSomeFor(kRead, wait, make, take, &timed_out);
      if (timed_out) {
        idle += wait;
        ostrel::UniqueLock lock(mu_);
        used.swap(used_);
        if (quit_) return;
        if (idle_timeout_.count() > 0 && idle >= idle_timeout_) {
          status_ = Unexpected(rpc::NewStatusError(
              rpc::Code::kDeadlineExceeded,
              Format("import stream idle for %s: no request came; nothing of the stream was applied",
                     DurationText(idle_timeout_))));
          ended_ = true;
          ready_.notify_one();
          return;
        }
        continue;
      }
      idle = std::chrono::milliseconds{0};
      const bool more = n > 0 && stream_.status();
      ostrel::UniqueLock lock(mu_);
      used.swap(used_);
      for (Work& w : ready) queue_.push_back(std::move(w));
      if (!more) {
        status_ = stream_.status();
        ended_ = true;
        ready_.notify_one();
        return;
      }
      if (waiting_ && queue_.size() >= wake_at_) ready_.notify_one();
      if (queue_.size() >= kAhead) {
        full_ = true;
        room_.wait(lock, [&]() REQUIRES(mu_) { return queue_.size() < kAhead || quit_; });
        full_ = false;
        used.swap(used_);
      }
      if (quit_) return;
    }
  }

  const Context& ctx_;
  ImportStream& stream_;
  const logger::Logger& log_;
  const azm::Cache* const mc_;
  const std::chrono::milliseconds idle_timeout_;
  ostrel::Mutex mu_;
  ostrel::CondVar ready_, room_;
  std::deque<Work> queue_ GUARDED_BY(mu_);
  std::vector<std::deque<Work>> used_ GUARDED_BY(mu_);  // taken, to be freed
  bool ended_ GUARDED_BY(mu_) = false;
  bool waiting_ GUARDED_BY(mu_) = false;
  bool full_ GUARDED_BY(mu_) = false;
  bool quit_ GUARDED_BY(mu_) = false;
  size_t wake_at_ GUARDED_BY(mu_) = 1;
  std::shared_ptr<google::protobuf::Arena> arena_;  // the reading thread's
  int arenaUses_ = 0;                               // with waiting_: the queue's length that wakes the storing thread
  Status status_ GUARDED_BY(mu_);                   // written before ended_ is set
  std::deque<Work> taken_;                          // the storing thread's
  std::thread thread_;
};

// Whether an import that holds the transaction holds another writer back too long: once the writer
// waiting longest has waited longer than the bound in all, behind this holder and any before it, so
// that successive holders cannot each keep a waiting write for the whole bound.
class WriteDelay {
 public:
  WriteDelay(const bdb::VornDB& store, std::chrono::milliseconds max) : store_(store), max_(max) {}
  // How often the import looks while its client is silent: a small part of the bound.
  std::chrono::milliseconds Tick() const {
    if (max_.count() <= 0) return std::chrono::milliseconds{100};
    return std::clamp(max_ / 4, std::chrono::milliseconds{5}, std::chrono::milliseconds{100});
  }
  // Requires: the import holds the transaction (so that every waiting writer waits for it).
  bool Exceeded() const { return max_.count() > 0 && store_.LongestWriterWait() > max_; }

 private:
  const bdb::VornDB& store_;
  const std::chrono::milliseconds max_;
};

// How a stream whose requests have ended stands: OK when its client closed its side and the call
// still runs, with at least `margin` left before its deadline; otherwise the call's end, which keeps
// nothing of the stream: the server's stop, a deadline passed (or too near for a commit to be
// answered within it), or a client that cancelled the call or left. `broken`: the stream says the
// call broke.
Status StreamEnd(const Context& ctx, bool broken, Clock::duration margin) {
  const bool done = ctx.Done();
  const auto deadline = ctx.Deadline();
  const bool late = deadline && *deadline - Clock::now() < margin;
  if (!broken && !done && !late) return OkStatus();
  if (auto cause = ctx.Cause(); done && cause && Is(*cause, rpc::ErrServerStopped())) {
    return Unexpected(rpc::NewStatusError(rpc::Code::kCanceled, cause->message()));
  }
  if (late || (done && Is(ctx.Err().error(), ErrDeadlineExceeded()))) {
    return Unexpected(rpc::NewStatusError(
        rpc::Code::kDeadlineExceeded,
        "import stream ended by its deadline before it could be committed; nothing of the stream was applied"));
  }
  return Unexpected(rpc::NewStatusError(rpc::Code::kCanceled,
                                        "import stream broken off by its client; nothing of the stream was applied"));
}

}  // namespace

Importer::Importer(logger::Logger logger, std::shared_ptr<bdb::VornDB> store, ImportLimits limits)
    : logger_(std::move(logger)), store_(std::move(store)), limits_(limits) {}

// A stream's turn to store: taken (Take) before its transaction is begun, given back when destroyed.
class Importer::Turn {
 public:
  explicit Turn(Importer& imp) : imp_(imp) {}
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  ~Turn() {
    if (!queued_) return;
    ostrel::MutexLock lock(imp_.turns_mu_);
    Leave();
  }
  // Waits until the streams before this one have stored; false when the call ends first.
  bool Take(const Context& ctx) {
    ostrel::UniqueLock lock(imp_.turns_mu_);
    if (!queued_) {
      me_ = imp_.next_turn_++;
      imp_.turns_.push_back(me_);
      queued_ = true;
    }
    while (imp_.turns_.front() != me_) {
      if (ctx.Done()) {
        Leave();
        return false;
      }
      // Woken when a turn is given back; the wait is short so that a call ended meanwhile is seen.
      imp_.turns_cv_.wait_for(lock, std::chrono::milliseconds(50));
    }
    return true;
  }

 private:
  void Leave() REQUIRES(imp_.turns_mu_) {
    imp_.turns_.erase(std::find(imp_.turns_.begin(), imp_.turns_.end(), me_));
    queued_ = false;
    imp_.turns_cv_.notify_all();
  }
  Importer& imp_;
  uint64_t me_ = 0;
  bool queued_ = false;
};

Clock::duration Importer::CommitMargin() const {
  return std::max<Clock::duration>(kCommitMargin,
                                   2 * std::chrono::nanoseconds(commit_nanos_.load(std::memory_order_relaxed)));
}

void Importer::CommitTook(Clock::duration d) {
  // The longest recent commit: a longer one counts at once, and the estimate decays by an eighth per
  // commit, so that one slow commit long ago does not hold every later deadline to it.
  const int64_t took = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  int64_t was = commit_nanos_.load(std::memory_order_relaxed);
  while (!commit_nanos_.compare_exchange_weak(was, std::max(took, was - was / 8), std::memory_order_relaxed)) {
  }
}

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

// About the memory a prepared request holds: its place in the batch, what decoding and checking it
// allocates whatever its size (its messages and their strings on the arena, its keys, measured at
// about 1.6 KiB for a small relation), its keys and etag, and its record (a string of its fields
// costs about twice its encoding once decoded).
size_t StagedBytes(const Work& w) {
  constexpr size_t kDecoded = 1536;
  size_t n = sizeof(Work) + kDecoded + w.c.key.size() + w.c.key2.size() + w.c.etag.size();
  if (w.obj != nullptr) n += 2 * w.obj->ByteSizeLong();
  if (w.rel != nullptr) n += 2 * w.rel->ByteSizeLong();
  return n;
}

// The stream has a writable transaction of its own (not the engine's batched write, which may run a
// step again after the stream is drained). The requests are kept, checked, until the stream ends, and
// the transaction is begun only then to store them and commit: however slowly its client sends, the
// stream holds no other writer back for longer than storing its requests takes. A stream whose kept
// requests pass the bound, or for which the process's memory budget gives no more, begins the
// transaction then and stores the rest as it comes. Streams store one after another (Turn). The changes
// are committed only when the client closed its side of the stream and the call still runs, and
// before the counters are sent. A stream that its client broke off (a cancelled call, a deadline
// passed, a connection lost), whose client stays silent too long, or which holds another writer back
// too long ends with its error and keeps nothing: the stream is applied whole or not at all.
Status Importer::Import(const Context& ctx, ImportStream& stream) {
  Held held;
  Status st = Run(ctx, stream, &held);
  // A long stream leaves hundreds of megabytes free in the heap (its requests, the transaction's pages),
  // whether it was applied or refused: handed back to the system once the stream and its transaction
  // are gone, or the server keeps them.
  if (held.requests >= kTrimAfterRequests || held.staged_bytes >= kTrimAfterBytes) ReleaseFreeMemory();
  return st;
}

Status Importer::Run(const Context& ctx, ImportStream& stream, Held* held) {
  if (store_->DB() == nullptr) return Unexpected(Error("store closed"));
  const azm::Cache* mc = store_->MC();
  Counters counters;
  ReadAhead requests(ctx, stream, logger_, mc, limits_.idle_timeout);
  Turn turn(*this);  // given back after the transaction has ended
  std::unique_ptr<vornkv::Tx> tx;
  std::optional<BatchStore> store;
  WriteDelay delay(*store_, limits_.max_write_delay);
  // The requests kept until the transaction is begun, in order, and about the memory they hold,
  // which the process's memory budget gives (shared with every evaluation, search and other import).
  std::deque<std::deque<Work>> staged;
  size_t staged_bytes = 0;
  MemoryCharge staged_charge(&ProcessMemoryBudget());
  auto rollback = [&] {
    if (tx != nullptr) (void)tx->Rollback();
    tx.reset();
  };
  // Ends the stream with the call's end (nothing kept) when the call is over or its client broke it.
  auto ended = [&](bool broken, Clock::duration margin) -> Status {
    Status st = StreamEnd(ctx, broken, margin);
    if (!st) {
      logger_.Trace().Str("err", st.error().message()).Msg("import stream ended without its client's close");
      rollback();
    }
    return st;
  };
  auto refused = [&]() -> Status {
    const std::string text = Format(
        "import refused: it held other directory writes back for more than %s; nothing of the stream was "
        "applied",
        DurationText(limits_.max_write_delay));
    logger_.Info().Msg(text);
    rollback();
    // A deadline of the server's: the call's own code, which the error conversion passes through and
    // clients take as one to retry.
    return Unexpected(rpc::NewStatusError(rpc::Code::kDeadlineExceeded, text));
  };
  // Stores one batch in the transaction (begun on first use) and answers its failures.
  auto apply = [&](std::deque<Work>& batch) -> Status {
    if (tx == nullptr) {
      if (!turn.Take(ctx)) return ended(true, {});
      auto begun = store_->BeginWrite();
      if (!begun) return Unexpected(begun.error());
      tx = std::move(*begun);
      importer::FillPagesForBulkLoad(*tx);
      store.emplace(ctx, *tx, logger_);
    }
    store->Apply(batch);
    for (Work& w : batch) {
      if (w.kind != Work::Kind::kRefused) {
        UpdateCounter(IsObject(w.kind) ? &counters.object : &counters.relation, !w.result, w.req->op_code());
      }
      if (w.result) continue;
      if (auto rs = importer::StatusOf(w.result.error())) {
        ImportResponse msg;
        auto* status = msg.mutable_status();
        status->set_code(rs->code);
        status->set_msg(rs->msg);
        *status->mutable_req() = w.Received();
        if (auto sent = stream.Send(msg); !sent) {
          logger_.Error().Err(sent.error()).Msg("failed to send import status");
        }
      }
    }
    return OkStatus();
  };
  // Stores the kept requests; between their batches other writers that waited too long refuse it,
  // and a call that ended ends it.
  auto apply_staged = [&]() -> Status {
    while (!staged.empty()) {
      if (tx != nullptr && delay.Exceeded()) return refused();
      if (ctx.Done()) return ended(true, {});
      OSTREL_RETURN_IF_ERROR(apply(staged.front()));
      staged.pop_front();
    }
    staged_bytes = 0;
    staged_charge.Release();
    return OkStatus();
  };
  for (;;) {
    std::deque<Work>* batch = requests.Next(delay.Tick());
    if (batch == nullptr) {
      if (!requests.status()) {
        // A request that does not decode, or a client silent for too long, ends the call; nothing of
        // the stream is kept.
        logger_.Trace().Str("err", requests.status().error().message()).Msg("cannot receive req");
        rollback();
        return requests.status();
      }
      // The requests ended: by the client's close, or because the call broke (then, and when the
      // server stops, nothing is kept; the rollback also ends at once, where committing a long stream
      // would hold the stop).
      OSTREL_RETURN_IF_ERROR(ended(stream.Broken(), {}));
      logger_.Trace().Msg("import stream EOF");
      OSTREL_RETURN_IF_ERROR(apply_staged());
      if (tx != nullptr) {
        // The client may still leave while the stream is stored, and a commit that would be answered
        // after the call's deadline would leave its client told that it failed.
        OSTREL_RETURN_IF_ERROR(ended(false, CommitMargin()));
        const auto began = Clock::now();
        Status committed = tx->Commit();
        tx.reset();
        OSTREL_RETURN_IF_ERROR(committed);
        CommitTook(Clock::now() - began);
      }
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
    if (tx != nullptr && delay.Exceeded()) return refused();
    if (batch->empty()) continue;
    held->requests += batch->size();
    if (tx == nullptr) {
      size_t bytes = 0;
      for (const Work& w : *batch) bytes += StagedBytes(w);
      // However many streams keep requests at once, together they take no more than the process can
      // give: a stream that can keep no more stores them, and the rest as it comes, once its turn
      // comes.
      if (staged_bytes + bytes <= limits_.stage_bytes && staged_charge.Grow(static_cast<int64_t>(bytes))) {
        // Kept: the batch is taken over from the reader, which frees what it hands out otherwise.
        staged_bytes += bytes;
        held->staged_bytes = std::max(held->staged_bytes, staged_bytes);
        staged.emplace_back().swap(*batch);
        continue;
      }
      logger_.Debug().Uint("staged_bytes", staged_bytes + bytes).Msg("import stream past its kept bound");
    }
    OSTREL_RETURN_IF_ERROR(apply_staged());
    OSTREL_RETURN_IF_ERROR(apply(*batch));
  }
}

std::shared_ptr<directory::ImporterServer> NewImporter(const logger::Logger& log, std::shared_ptr<bdb::VornDB> store,
                                                       const ImportLimits& limits) {
  return std::make_shared<Importer>(log, std::move(store), limits);
}

}  // namespace ostrel::eds
