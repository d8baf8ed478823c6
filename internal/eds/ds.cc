#include "internal/eds/ds.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include <sched.h>

#include "brevane/directory/pkg/derr/derr.h"
#include "internal/azm/jobpool.h"
#include "internal/azm/safe.h"

namespace ostrel::eds::ds {

namespace derr = ostrel::directory::derr;

// Keys.

void AppendKeyField(std::string& buf, std::string_view field) {
  size_t start = 0;
  for (size_t i = 0; i < field.size(); ++i) {
    const char c = field[i];
    if (c == ':' || c == '|' || c == '\\') {
      buf.append(field.data() + start, i - start);
      buf += '\\';
      start = i;  // the character itself follows the escape
    }
  }
  buf.append(field.data() + start, field.size() - start);
}

std::string ObjectKey(std::string_view type, std::string_view id) {
  std::string k;
  k.reserve(type.size() + id.size() + 1);
  AppendKeyField(k, type);
  k += ':';
  AppendKeyField(k, id);
  return k;
}

std::string ObjectIdentifierKey(std::string_view type, std::string_view id) {
  std::string k;
  k.reserve(type.size() + id.size() + 1);
  AppendKeyField(k, type);
  k += ':';
  if (!id.empty()) AppendKeyField(k, id);
  return k;
}

std::string ObjectRelationPrefix(std::string_view type, std::string_view id) {
  std::string k = ObjectKey(type, id);
  k += '|';
  return k;
}

// Relation keys and filters.

RelationKey::RelationKey(const RelationIdentifier* id, bool hasSubjectRelation)
    : id_(id), has_srel_(hasSubjectRelation) {
  if (id_ == nullptr) {
    owned_ = std::make_shared<RelationIdentifier>();
    id_ = owned_.get();
  }
}

RelationKey RelationKey::FromRelation(const Relation* r) {
  auto owned = std::make_shared<RelationIdentifier>();
  if (r != nullptr) {
    owned->set_object_type(r->object_type());
    owned->set_object_id(r->object_id());
    owned->set_relation(r->relation());
    owned->set_subject_type(r->subject_type());
    owned->set_subject_id(r->subject_id());
    owned->set_subject_relation(r->subject_relation());
  }
  RelationKey k(owned.get(), true);
  k.owned_ = std::move(owned);
  return k;
}

RelationKey RelationKey::FromIdentifier(const RelationIdentifier* id) {
  return RelationKey(id, id != nullptr && !id->subject_relation().empty());
}

namespace {

void AppendRelationKey(std::string& k, std::string_view at, std::string_view aid, std::string_view rel,
                       std::string_view bt, std::string_view bid, std::string_view srel) {
  AppendKeyField(k, at);
  k += ':';
  AppendKeyField(k, aid);
  k += '|';
  AppendKeyField(k, rel);
  k += '|';
  AppendKeyField(k, bt);
  k += ':';
  AppendKeyField(k, bid);
  if (!srel.empty()) {
    k += '|';
    AppendKeyField(k, srel);
  }
}

void AppendFilter(std::string& buf, std::string_view at, std::string_view aid, std::string_view rel,
                  std::string_view bt, std::string_view bid) {
  using azm::safe::IsNotSet;
  AppendKeyField(buf, at);
  buf += ':';
  AppendKeyField(buf, aid);
  buf += '|';
  if (IsNotSet(rel)) return;
  AppendKeyField(buf, rel);
  buf += '|';
  if (IsNotSet(bt)) return;
  AppendKeyField(buf, bt);
  buf += ':';
  if (IsNotSet(bid)) return;
  AppendKeyField(buf, bid);
}

}  // namespace

std::string RelationKey::ObjKey() const {
  std::string k;
  k.reserve(384);
  const auto& r = *id_;
  AppendRelationKey(k, r.object_type(), r.object_id(), r.relation(), r.subject_type(), r.subject_id(),
                    r.subject_relation());
  return k;
}

std::string RelationKey::SubKey() const {
  std::string k;
  k.reserve(384);
  const auto& r = *id_;
  AppendRelationKey(k, r.subject_type(), r.subject_id(), r.relation(), r.object_type(), r.object_id(),
                    r.subject_relation());
  return k;
}

void RelationKey::ObjFilter(std::string& buf) const {
  const auto& r = *id_;
  AppendFilter(buf, r.object_type(), r.object_id(), r.relation(), r.subject_type(), r.subject_id());
}

void RelationKey::SubFilter(std::string& buf) const {
  const auto& r = *id_;
  AppendFilter(buf, r.subject_type(), r.subject_id(), r.relation(), r.object_type(), r.object_id());
}

Result<bdb::Path> RelationKey::PathAndFilter(std::string& buf) const {
  using azm::safe::IsSet;
  const auto& r = *id_;
  if (IsSet(r.object_type()) && IsSet(r.object_id())) {
    ObjFilter(buf);
    return bdb::RelationsObjPath();
  }
  if (IsSet(r.subject_type()) && IsSet(r.subject_id())) {
    SubFilter(buf);
    return bdb::RelationsSubPath();
  }
  return Unexpected(ErrNoCompleteObjectIdentifier());
}

bool RelationKey::Matches(std::string_view ot, std::string_view oid, std::string_view rel, std::string_view st,
                          std::string_view sid, std::string_view srel) const {
  const auto& q = *id_;
  auto eq = [](const std::string& want, std::string_view have) { return want.empty() || want == have; };
  if (!eq(q.object_type(), ot) || !eq(q.object_id(), oid) || !eq(q.relation(), rel) || !eq(q.subject_type(), st) ||
      !eq(q.subject_id(), sid)) {
    return false;
  }
  return !has_srel_ || q.subject_relation() == srel;
}

namespace {

const bdb::Path& ChooseBucket(const RelationIdentifier& r, const RelationKey& k, std::string& buf) {
  if (!r.object_type().empty() && !r.object_id().empty()) {
    k.ObjFilter(buf);
    return bdb::RelationsObjPath();
  }
  if (!r.subject_type().empty() && !r.subject_id().empty()) {
    k.SubFilter(buf);
    return bdb::RelationsSubPath();
  }
  return bdb::RelationsObjPath();
}

}  // namespace

bdb::Path RelationKey::Filter(std::string& buf, bdb::ValueFilter* pred) const {
  const bdb::Path& p = ChooseBucket(*id_, *this, buf);
  RelationKey self = *this;
  *pred = [self](const RelationIdentifier& c) {
    return self.Matches(c.object_type(), c.object_id(), c.relation(), c.subject_type(), c.subject_id(),
                        c.subject_relation());
  };
  return p;
}

bdb::Path RelationKey::RelationValueFilter(std::string& buf, std::function<bool(const Relation&)>* pred) const {
  const bdb::Path& p = ChooseBucket(*id_, *this, buf);
  RelationKey self = *this;
  *pred = [self](const Relation& c) {
    return self.Matches(c.object_type(), c.object_id(), c.relation(), c.subject_type(), c.subject_id(),
                        c.subject_relation());
  };
  return p;
}

// Buffers.

namespace {
azm::mempool::Pool<std::string*>& Buffers() {
  static auto* pool = new azm::mempool::Pool<std::string*>([] {
    auto* s = new std::string();
    s->reserve(384);
    return s;
  });
  return *pool;
}
}  // namespace

std::string* RelationIdentifierBuffer() { return Buffers().Get(); }

void ReturnRelationIdentifierBuffer(std::string* buf) {
  if (buf == nullptr) return;
  buf->clear();
  Buffers().Put(buf);
}

// The relation reader over one transaction.

RelationBuckets RelationBuckets::Of(vornkv::Tx& tx) {
  RelationBuckets b;
  auto lookup = [&](const bdb::Path& p, vornkv::Bucket** out, std::optional<Error>* err) {
    auto found = bdb::SetBucket(tx, p);
    if (found) {
      *out = *found;
    } else {
      *err = Wrap(found.error(), "path [%s]", bdb::PathString(p));
    }
  };
  lookup(bdb::RelationsObjPath(), &b.obj, &b.objErr);
  lookup(bdb::RelationsSubPath(), &b.sub, &b.subErr);
  return b;
}

azm::graph::RelationReader GetRelations(const RelationBuckets& b) {
  return [&b](const RelationIdentifier& filter, azm::mempool::MessagePool& pool,
              azm::mempool::RelationList* out) -> Status {
    BufferGuard buf;
    const RelationKey k = RelationKey::FromIdentifier(&filter);
    const bool sub = &ChooseBucket(filter, k, *buf) == &bdb::RelationsSubPath();
    vornkv::Bucket* bucket = sub ? b.sub : b.obj;
    if (bucket == nullptr) return Unexpected(sub ? *b.subErr : *b.objErr);
    // The query's fields decide; a view of them avoids a copy of the filter per lookup.
    const bdb::ValueFilter pred = [&k](const RelationIdentifier& c) {
      return k.Matches(c.object_type(), c.object_id(), c.relation(), c.subject_type(), c.subject_id(),
                       c.subject_relation());
    };
    return bdb::ScanWithFilter(*bucket, *buf, pred, pool, out);
  };
}

azm::graph::RelationReader GetRelations(const Context&, vornkv::Tx& tx) {
  auto buckets = std::make_shared<RelationBuckets>(RelationBuckets::Of(tx));
  return
      [buckets, reader = GetRelations(*buckets)](const RelationIdentifier& filter, azm::mempool::MessagePool& pool,
                                                 azm::mempool::RelationList* out) { return reader(filter, pool, out); };
}

// Checks.

namespace {
// The processors this process may run on now (its affinity), at least one.
int UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}
}  // namespace

void SetContextWithReason(CheckResponse* resp, const std::string& reason) {
  resp->clear_context();
  (*resp->mutable_context()->mutable_fields())["reason"].set_string_value(reason);
}

CheckResponse CheckError(const Error& err) {
  CheckResponse r;
  r.set_check(false);
  SetContextWithReason(&r, err.message());
  return r;
}

Status RelationIdentifiersExist(const RelationBuckets& b, const CheckRequest& req) {
  // Whole identifiers: the prefix ends with the separator after the id.
  bool found =
      b.sub != nullptr && bdb::KeyPrefixExists(*b.sub, ObjectRelationPrefix(req.subject_type(), req.subject_id()));
  if (!found && b.sub != nullptr) {
    // A subject without relations of its own may still be granted through the wildcard of its type.
    found = bdb::KeyPrefixExists(*b.sub, ObjectRelationPrefix(req.subject_type(), "*"));
  }
  if (!found) {
    return Unexpected(derr::ErrObjectNotFound().Msgf("subject %s:%s", req.subject_type(), req.subject_id()));
  }
  if (b.obj == nullptr || !bdb::KeyPrefixExists(*b.obj, ObjectRelationPrefix(req.object_type(), req.object_id()))) {
    return Unexpected(derr::ErrObjectNotFound().Msgf("object %s:%s", req.object_type(), req.object_id()));
  }
  return OkStatus();
}

Status RelationIdentifiersExist(const Context&, vornkv::Tx& tx, const CheckRequest& req) {
  return RelationIdentifiersExist(RelationBuckets::Of(tx), req);
}

Result<CheckResponse> ExecCheck(const RelationBuckets& b, azm::Cache& mc, const CheckRequest& req) {
  OSTREL_RETURN_IF_ERROR(RelationIdentifiersExist(b, req));
  return mc.Check(req, GetRelations(b));
}

Result<CheckResponse> ExecCheck(const Context&, vornkv::Tx& tx, azm::Cache& mc, const CheckRequest& req) {
  return ExecCheck(RelationBuckets::Of(tx), mc, req);
}

Result<ChecksResponse> ExecChecks(const Context&, vornkv::Tx& tx, azm::Cache& mc, const ChecksRequest& req) {
  ChecksResponse resp;
  std::vector<CheckRequest> checks = azm::safe::CheckRequests(req);
  const int n = static_cast<int>(checks.size());
  if (n == 0) return resp;
  // Looked up here, once: the tasks below only scan them.
  const RelationBuckets buckets = RelationBuckets::Of(tx);
  const int procs = UsableProcessors();
  azm::jobpool::JobPool<CheckRequest, CheckResponse> pool(n, std::min(n, procs),
                                                          [&](const CheckRequest& c) -> CheckResponse {
                                                            if (auto st = azm::safe::ValidateCheck(&c, &mc); !st) {
                                                              return CheckError(st.error());
                                                            }
                                                            auto r = ExecCheck(buckets, mc, c);
                                                            return r ? *std::move(r) : CheckError(r.error());
                                                          });
  pool.Start();
  for (auto& c : checks) {
    if (auto st = pool.Produce(std::move(c)); !st) {
      (void)pool.Wait();
      return Unexpected(st.error());
    }
  }
  for (auto& r : pool.Wait()) *resp.add_checks() = std::move(r);
  return resp;
}

Result<GetGraphResponse> ExecGetGraph(const Context& ctx, vornkv::Tx& tx, azm::Cache& mc, const GetGraphRequest& req) {
  return mc.GetGraph(req, GetRelations(ctx, tx));
}

void PatchObjectRead(Object* obj) {
  if (obj == nullptr || !obj->has_properties()) return;
  const auto& fields = obj->properties().fields();
  auto it = fields.find("display_name");
  if (it == fields.end()) return;
  obj->set_display_name(it->second.kind_case() == google::protobuf::Value::kStringValue ? it->second.string_value()
                                                                                        : std::string());
}

}  // namespace ostrel::eds::ds
