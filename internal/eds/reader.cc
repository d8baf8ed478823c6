// The reader service: objects, relations, checks and graph searches, each call in one read-only
// transaction.

#include <xxhash.h>

#include "brevane/directory/pkg/derr/derr.h"
#include "brevane/directory/pkg/validator/validator.h"
#include "internal/azm/safe.h"
#include "internal/core/admission.h"
#include "internal/core/membudget.h"
#include "internal/core/text.h"
#include "internal/eds/ds.h"
#include "internal/eds/v3.h"
#include "internal/grpc/call.h"
#include "internal/grpc/status.h"

namespace ostrel::eds::v3 {

namespace validator = ostrel::directory::validator;
namespace derr = ostrel::directory::derr;
namespace safe = ostrel::azm::safe;
using namespace ostrel::directory;  // NOLINT: the request and response types

namespace {

ds::ObjectIdentifier Ident(const std::string& type, const std::string& id) {
  ds::ObjectIdentifier o;
  o.set_object_type(type);
  o.set_object_id(id);
  return o;
}

// Whether an "If-None-Match" value of the call equals the stored etag; then the call answers 304.
bool NotModified(const Context& ctx, const std::string& etag) {
  const rpc::CallInfo* info = rpc::CallInfoFrom(ctx);
  if (info == nullptr) return false;
  auto [lo, hi] = info->metadata.equal_range("if-none-match");
  for (auto it = lo; it != hi; ++it) {
    if (it->second == etag) {
      if (info->call != nullptr) (void)info->call->SetHeader("x-http-code", "304");
      return true;
    }
  }
  return false;
}

// Page tokens. A token is the key a listing resumes at followed by a check of the listing and the key
// (8 bytes, little-endian), in base64url without padding. The check tells the tokens this server handed
// out from any other text, which is refused rather than read as a key, and binds a token to the listing
// that made it: its bucket and its key prefix, so that a token of one listing is refused by another. It
// is no secret and need not be: a token only positions a listing within its own key range. Clients keep
// tokens between calls, so the layout and the seed never change.
constexpr uint64_t kPageTokenSeed = 0x6f7374726c706731;
constexpr size_t kPageTokenCheckBytes = 8;

uint64_t PageTokenCheck(const bdb::Path& path, std::string_view filter, std::string_view key) {
  std::string listed;
  for (const auto& bucket : path) {
    listed += bucket;
    listed += '\0';
  }
  listed += filter;
  listed += '\0';
  listed += key;
  return XXH3_64bits_withSeed(listed.data(), listed.size(), kPageTokenSeed);
}

// The token of the page that starts at `key`; empty when no page follows (an empty key).
std::string PageToken(const bdb::Path& path, std::string_view filter, std::string_view key) {
  if (key.empty()) return {};
  std::string raw(key);
  uint64_t check = PageTokenCheck(path, filter, key);
  for (size_t i = 0; i < kPageTokenCheckBytes; ++i, check >>= 8) raw += static_cast<char>(check & 0xFF);
  return EncodeBase64(raw, Base64Alphabet::kURL, false);
}

// The key a token of this listing resumes at (empty for no token); E20041 for a token that this
// listing did not hand out.
Result<std::string> PageTokenKey(const bdb::Path& path, std::string_view filter, std::string_view token) {
  if (token.empty()) return std::string();
  auto refused = [] {
    return Unexpected(derr::ErrInvalidCursor().Msg("page token is not a position of this listing").error());
  };
  std::string raw;
  if (!DecodeBase64(token, &raw, Base64Alphabet::kURL, false) || raw.size() <= kPageTokenCheckBytes) return refused();
  const std::string_view key = std::string_view(raw).substr(0, raw.size() - kPageTokenCheckBytes);
  uint64_t check = 0;
  for (size_t i = kPageTokenCheckBytes; i-- > 0;) {
    check = check << 8 | static_cast<uint8_t>(raw[key.size() + i]);
  }
  if (check != PageTokenCheck(path, filter, key) || key.substr(0, filter.size()) != filter) return refused();
  return std::string(key);
}

// The page size of a listing request: `page.size`, or 100 without a page, or for a page that carries
// only a token (a client that hands back the token it got without a size).
int32_t PageSizeOf(bool has_page, const brevane::directory::common::v3::PaginationRequest& page) {
  return has_page && page.size() != 0 ? page.size() : 100;
}

// The objects of both sides of every relation, keyed type ":" id; a side not stored is an object
// holding only its type and id.
Status WithObjects(const Context& ctx, vornkv::Tx& tx, const google::protobuf::RepeatedPtrField<ds::Relation>& rels,
                   google::protobuf::Map<std::string, ds::Object>* out) {
  auto add = [&](const std::string& type, const std::string& id) {
    auto o = bdb::Get<ds::Object>(ctx, tx, bdb::ObjectsPath(), ds::ObjectIdentifierKey(type, id));
    ds::Object obj;
    if (o) {
      obj = std::move(*o);
    } else {
      obj.set_type(type);
      obj.set_id(id);
    }
    (*out)[obj.type() + ":" + obj.id()] = std::move(obj);
  };
  for (const auto& r : rels) {
    add(r.subject_type(), r.subject_id());
    add(r.object_type(), r.object_id());
  }
  return OkStatus();
}

// Whether the caller asked that a check ended at a bound fail the call (kCheckBoundsMetadata).
bool BoundsFail(const Context& ctx) {
  const rpc::CallInfo* info = rpc::CallInfoFrom(ctx);
  return info != nullptr && rpc::FirstMetadata(info->metadata, kCheckBoundsMetadata) == kCheckBoundsFail;
}

// The gate this call's checks and searches pass: none for a call made on behalf of work that holds
// a place at the gate itself (kOnBehalfMetadata with this process's token).
ds::WorkGate GateOf(const Context& ctx) {
  const rpc::CallInfo* info = rpc::CallInfoFrom(ctx);
  if (info != nullptr) {
    const std::string_view token = rpc::FirstMetadata(info->metadata, kOnBehalfMetadata);
    if (!token.empty() && token == OnBehalfToken()) return {};
  }
  return {&ProcessSlowAdmission(), info != nullptr ? std::string_view(info->caller) : std::string_view()};
}

// The error of a call whose work stopped (ds::IsStoppedWork): the busy error when no processor could
// be had in time (the caller may retry), else the end of the call as its caller knows it.
Error StoppedCall(const Error& err) {
  if (Is(err, ErrSlowAdmission())) {
    return derr::ErrServerBusy()
        .Msg("no processor could be had for this slow directory call within its deadline; try again later")
        .Err(err)
        .error();
  }
  if (Is(err, ErrDeadlineExceeded())) {
    return rpc::NewStatusError(rpc::Code::kDeadlineExceeded, "directory call ended at its deadline");
  }
  return rpc::NewStatusError(rpc::Code::kCanceled, "directory call ended: its caller cancelled it");
}

std::string ReasonOf(const Error& err) {
  if (auto coded = errors::UnwrapBrevaneError(err); coded && (*coded)->Cause()) return (*coded)->Cause()->message();
  return err.message();
}

ds::RelationIdentifier Identifier(const std::string& ot, const std::string& oid, const std::string& rel,
                                  const std::string& st, const std::string& sid, const std::string& srel) {
  ds::RelationIdentifier r;
  r.set_object_type(ot);
  r.set_object_id(oid);
  r.set_relation(rel);
  r.set_subject_type(st);
  r.set_subject_id(sid);
  r.set_subject_relation(srel);
  return r;
}

}  // namespace

Status Reader::GetObject(const Context& ctx, const GetObjectRequest& req, GetObjectResponse* resp) {
  OSTREL_RETURN_IF_ERROR(validator::GetObjectRequest(&req));
  const auto id = Ident(req.object_type(), req.object_id());
  OSTREL_RETURN_IF_ERROR(safe::ValidateObjectIdentifier(&id, store_->MC()));
  return store_->View([&](vornkv::Tx& tx) -> Status {
    OSTREL_ASSIGN_OR_RETURN(
        ds::Object obj,
        bdb::Get<ds::Object>(ctx, tx, bdb::ObjectsPath(), ds::ObjectIdentifierKey(req.object_type(), req.object_id())));
    if (NotModified(ctx, obj.etag())) return OkStatus();
    if (req.with_relations()) {
      const std::string prefix = ds::ObjectRelationPrefix(req.object_type(), req.object_id());
      for (const bdb::Path* p : {&bdb::RelationsSubPath(), &bdb::RelationsObjPath()}) {
        OSTREL_ASSIGN_OR_RETURN(auto rels, bdb::Scan(ctx, tx, *p, prefix));
        for (auto& r : rels) *resp->add_relations() = std::move(r);
      }
      logger_.Trace().Msg("get object with relations");
    }
    ds::PatchObjectRead(&obj);
    *resp->mutable_result() = std::move(obj);
    return OkStatus();
  });
}

Status Reader::GetObjectMany(const Context& ctx, const GetObjectManyRequest& req, GetObjectManyResponse* resp) {
  OSTREL_RETURN_IF_ERROR(validator::GetObjectManyRequest(&req));
  for (const auto& id : req.param()) OSTREL_RETURN_IF_ERROR(safe::ValidateObjectIdentifier(&id, store_->MC()));
  return store_->View([&](vornkv::Tx& tx) -> Status {
    for (const auto& id : req.param()) {
      OSTREL_ASSIGN_OR_RETURN(
          ds::Object obj,
          bdb::Get<ds::Object>(ctx, tx, bdb::ObjectsPath(), ds::ObjectIdentifierKey(id.object_type(), id.object_id())));
      ds::PatchObjectRead(&obj);
      *resp->add_results() = std::move(obj);
    }
    return OkStatus();
  });
}

Status Reader::GetObjects(const Context& ctx, const GetObjectsRequest& req, GetObjectsResponse* resp) {
  OSTREL_RETURN_IF_ERROR(validator::GetObjectsRequest(&req));
  const int32_t size = PageSizeOf(req.has_page(), req.page());
  std::string filter;
  if (!req.object_type().empty()) {
    const auto sel = Ident(req.object_type(), "");
    OSTREL_RETURN_IF_ERROR(safe::ValidateObjectSelector(&sel, store_->MC()));
    filter = ds::ObjectIdentifierKey(req.object_type(), "");
  }
  OSTREL_ASSIGN_OR_RETURN(std::string start, PageTokenKey(bdb::ObjectsPath(), filter, req.page().token()));
  std::vector<bdb::ScanOption> opts{bdb::WithPageSize(size), bdb::WithPageToken(std::move(start))};
  if (!filter.empty()) opts.push_back(bdb::WithKeyFilter(filter));
  return store_->View([&](vornkv::Tx& tx) -> Status {
    OSTREL_ASSIGN_OR_RETURN(auto it, bdb::PageIterator<ds::Object>::New(ctx, tx, bdb::ObjectsPath(), opts));
    it->Next();
    if (it->Err()) return Unexpected(*it->Err());
    for (auto& o : it->Value()) {
      ds::PatchObjectRead(&o);
      *resp->add_results() = std::move(o);
    }
    resp->mutable_page()->set_next_token(PageToken(bdb::ObjectsPath(), filter, it->NextToken()));
    return OkStatus();
  });
}

Status Reader::GetRelation(const Context& ctx, const GetRelationRequest& req, GetRelationResponse* resp) {
  OSTREL_RETURN_IF_ERROR(validator::GetRelationRequest(&req));
  const auto id = Identifier(req.object_type(), req.object_id(), req.relation(), req.subject_type(), req.subject_id(),
                             req.subject_relation());
  OSTREL_RETURN_IF_ERROR(safe::ValidateRelations(&id, store_->MC()));
  // The subject relation always takes part: the answer is the relation asked for or none.
  const ds::RelationKey key(&id, true);
  ds::BufferGuard buf;
  OSTREL_ASSIGN_OR_RETURN(bdb::Path path, key.PathAndFilter(*buf));
  return store_->View([&](vornkv::Tx& tx) -> Status {
    OSTREL_ASSIGN_OR_RETURN(auto rels, bdb::Scan(ctx, tx, path, *buf));
    const ds::Relation* found = nullptr;
    for (const auto& r : rels) {
      if (!key.Matches(r.object_type(), r.object_id(), r.relation(), r.subject_type(), r.subject_id(),
                       r.subject_relation())) {
        continue;
      }
      if (found != nullptr) return Unexpected(bdb::ErrMultipleResults());
      found = &r;
    }
    if (found == nullptr) return Unexpected(bdb::ErrKeyNotFound());
    *resp->mutable_result() = *found;
    if (NotModified(ctx, found->etag())) return OkStatus();
    if (req.with_objects()) {
      google::protobuf::RepeatedPtrField<ds::Relation> one;
      *one.Add() = *found;
      OSTREL_RETURN_IF_ERROR(WithObjects(ctx, tx, one, resp->mutable_objects()));
    }
    return OkStatus();
  });
}

Status Reader::GetRelations(const Context& ctx, const GetRelationsRequest& req, GetRelationsResponse* resp) {
  OSTREL_RETURN_IF_ERROR(validator::GetRelationsRequest(&req));
  const int32_t size = PageSizeOf(req.has_page(), req.page());
  const auto id = Identifier(req.object_type(), req.object_id(), req.relation(), req.subject_type(), req.subject_id(),
                             req.subject_relation());
  OSTREL_RETURN_IF_ERROR(safe::ValidateRelations(&id, store_->MC()));
  const ds::RelationKey key(&id, safe::HasSubjectRelation(req));
  ds::BufferGuard buf;
  std::function<bool(const ds::Relation&)> pred;
  const bdb::Path path = key.RelationValueFilter(*buf, &pred);
  OSTREL_ASSIGN_OR_RETURN(std::string start, PageTokenKey(path, *buf, req.page().token()));
  OSTREL_RETURN_IF_ERROR(store_->View([&](vornkv::Tx& tx) -> Status {
    OSTREL_ASSIGN_OR_RETURN(auto it, bdb::ScanIterator<ds::Relation>::New(
                                         ctx, tx, path, {bdb::WithPageToken(start), bdb::WithKeyFilter(*buf)}));
    while (it->Next()) {
      OSTREL_ASSIGN_OR_RETURN(ds::Relation r, it->Value());
      if (!pred(r)) continue;
      *resp->add_results() = std::move(r);
      if (size > 0 && resp->results_size() == size) {
        if (it->Next()) resp->mutable_page()->set_next_token(PageToken(path, *buf, it->Key()));
        break;
      }
    }
    if (req.with_objects()) OSTREL_RETURN_IF_ERROR(WithObjects(ctx, tx, resp->results(), resp->mutable_objects()));
    return OkStatus();
  }));
  resp->mutable_objects();
  resp->mutable_page();
  return OkStatus();
}

Status Reader::Check(const Context& ctx, const CheckRequest& req, CheckResponse* resp) {
  if (auto st = validator::CheckRequest(&req); !st) {
    resp->set_check(false);
    ds::SetContextWithReason(resp, st.error().message());
    return OkStatus();
  }
  if (auto st = safe::ValidateCheck(&req, store_->MC()); !st) {
    resp->set_check(false);
    ds::SetContextWithReason(resp, ReasonOf(st.error()));
    return OkStatus();
  }
  std::optional<Error> bound;
  auto st = store_->View([&](vornkv::Tx& tx) -> Status {
    OSTREL_ASSIGN_OR_RETURN(*resp, ds::ExecCheck(ctx, tx, *store_->MC(), req, &bound, GateOf(ctx)));
    return OkStatus();
  });
  if (!st) {
    // A server out of memory for the check has no answer to give: the caller may try again.
    if (Is(st.error(), ErrMemoryBudget())) return st;
    // Nor has a check its call ended or that no processor could be had for.
    if (ds::IsStoppedWork(st.error())) return Unexpected(StoppedCall(st.error()));
    resp->set_check(false);
    ds::SetContextWithReason(resp, st.error().message());
    return OkStatus();
  }
  if (bound && BoundsFail(ctx)) return Unexpected(*bound);
  return OkStatus();
}

Status Reader::Checks(const Context& ctx, const ChecksRequest& req, ChecksResponse* resp) {
  std::optional<Error> bound;
  auto st = store_->View([&](vornkv::Tx& tx) -> Status {
    OSTREL_ASSIGN_OR_RETURN(*resp, ds::ExecChecks(ctx, tx, *store_->MC(), req, &bound, GateOf(ctx)));
    return OkStatus();
  });
  if (!st) return Unexpected(ds::IsStoppedWork(st.error()) ? StoppedCall(st.error()) : st.error());
  if (bound && BoundsFail(ctx)) return Unexpected(*bound);
  return OkStatus();
}

Status Reader::CheckPermission(const Context&, const CheckPermissionRequest&, CheckPermissionResponse*) {
  // A coded error keeps its status through the host's error conversion (a plain status would not).
  return Unexpected(derr::ErrNotImplemented().Msg("check permission is obsolete, use check instead"));
}

Status Reader::CheckRelation(const Context&, const CheckRelationRequest&, CheckRelationResponse*) {
  return Unexpected(derr::ErrNotImplemented().Msg("check relation is obsolete, use check instead"));
}

Status Reader::GetGraph(const Context& ctx, const GetGraphRequest& req, GetGraphResponse* resp) {
  OSTREL_RETURN_IF_ERROR(validator::GetGraphRequest(&req));
  OSTREL_RETURN_IF_ERROR(safe::ValidateGetGraph(&req, store_->MC()));
  auto st = store_->View([&](vornkv::Tx& tx) -> Status {
    OSTREL_ASSIGN_OR_RETURN(*resp, ds::ExecGetGraph(ctx, tx, *store_->MC(), req, GateOf(ctx)));
    return OkStatus();
  });
  if (!st) return Unexpected(ds::IsStoppedWork(st.error()) ? StoppedCall(st.error()) : st.error());
  return OkStatus();
}

}  // namespace ostrel::eds::v3
