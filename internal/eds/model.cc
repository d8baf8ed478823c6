// The model service: hands out the stored manifest, accepts a new one (tested against the stored
// instances before it is stored) and deletes it with all directory data.

#include <chrono>
#include <sstream>

#include "brevane/directory/pkg/derr/derr.h"
#include "brevane/directory/pkg/manifest/manifest.h"
#include "brevane/directory/pkg/pb/pb.h"
#include "internal/azm/manifest.h"
#include "internal/core/mutex.h"
#include "internal/eds/ds.h"
#include "internal/eds/v3.h"
#include "internal/grpc/status.h"

namespace ostrel::eds::v3 {

namespace derr = ostrel::directory::derr;
namespace manifest = ostrel::directory::manifest;
using namespace ostrel::directory;  // NOLINT: the request and response types

namespace {

google::protobuf::Timestamp Now() {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  google::protobuf::Timestamp t;
  t.set_seconds(ns / 1000000000);
  t.set_nanos(static_cast<int32_t>(ns % 1000000000));
  return t;
}

ds::Manifest NewManifest(std::string_view body) {
  ds::Manifest m;
  *m.metadata.mutable_updated_at() = Now();
  m.metadata.set_etag(ManifestEtag(body));
  return m;
}

// The model as the holder keeps it: with the manifest's etag and update time, as it is stored.
azm::Model WithMetadata(azm::Model model, const ds::Manifest& m) {
  model.metadata = azm::Metadata{azm::Timestamp{m.metadata.updated_at().seconds(), m.metadata.updated_at().nanos(), 0},
                                 m.metadata.etag()};
  return model;
}

}  // namespace

std::string ManifestEtag(std::string_view body) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : body) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return std::to_string(h);
}

Status Model::GetManifest(const Context& ctx, const GetManifestRequest&,
                          wire::Stream<GetManifestRequest, GetManifestResponse>& stream) {
  return store_->View([&](vornkv::Tx& tx) -> Status {
    ds::Manifest m;
    if (auto got = ds::Manifest::Get(ctx, tx); got) {
      m = std::move(*got);
    } else if (!bdb::IsNotFound(got.error())) {
      return Unexpected(Error("failed to get manifest"));
    }
    {
      GetManifestResponse r;
      *r.mutable_metadata() = m.metadata;
      OSTREL_RETURN_IF_ERROR(stream.Send(r));
    }
    const std::string want = manifest::IncomingManifestRequest(ctx);
    const bool body = want != manifest::kMetadataOnly && want != manifest::kModelOnly;
    const bool model = want == manifest::kModelOnly || want == manifest::kWithModel;
    if (body) {
      const std::string& data = m.body.data();
      for (size_t off = 0; off < data.size(); off += kMaxChunkSize) {
        GetManifestResponse r;
        r.mutable_body()->set_data(data.substr(off, kMaxChunkSize));
        OSTREL_RETURN_IF_ERROR(stream.Send(r));
      }
    }
    if (model) {
      auto stored = ds::Manifest::GetModel(ctx, tx);
      if (!stored) {
        if (bdb::IsNotFound(stored.error())) return Unexpected(derr::ErrNotFound().Msg("model"));
        return Unexpected(Error("failed to get model"));
      }
      std::istringstream in(stored->JSON());
      GetManifestResponse r;
      OSTREL_RETURN_IF_ERROR(pb::BufToProto(in, r.mutable_model()));
      OSTREL_RETURN_IF_ERROR(stream.Send(r));
    }
    return OkStatus();
  });
}

Status Model::SetManifest(const Context& ctx, wire::Stream<SetManifestRequest, SetManifestResponse>& stream) {
  const logger::Logger log = logger_.With().Str("method", "SetManifest").Logger();
  log.Trace().Msg("");
  std::string body;
  SetManifestRequest req;
  while (stream.Recv(&req)) {
    if (!req.has_body()) continue;
    if (req.body().data().size() > kMaxChunkSize) {
      return Unexpected(derr::ErrInvalidArgument().Msg("data size exceeds max chunk size of 65536 bytes").error());
    }
    body += req.body().data();
  }
  if (!stream.status()) return Unexpected(Wrap(stream.status().error(), "failed to receive manifest"));
  // Only a manifest its client finished sending is stored: an upload the client broke off (cancelled,
  // its deadline passed, its connection lost) would leave a part of it, and changes nothing.
  if (stream.Broken() || ctx.Done()) {
    const bool late = ctx.Done() && Is(ctx.Err().error(), ErrDeadlineExceeded());
    return Unexpected(rpc::NewStatusError(late ? rpc::Code::kDeadlineExceeded : rpc::Code::kCanceled,
                                          "manifest upload broken off by its client; the manifest was not changed"));
  }
  // The answer goes out only once the manifest is stored: a refusal is the call's status.
  OSTREL_RETURN_IF_ERROR(ApplyManifest(ctx, body));
  SetManifestResponse resp;
  resp.mutable_result();
  return stream.Send(resp);
}

Result<LoadedManifest> LoadManifest(std::string body) {
  const ds::Manifest m = NewManifest(body);
  azm::LoadResult loaded = azm::Load(body);
  if (loaded.error) return Unexpected(derr::ErrInvalidArgument().Msg(loaded.error->message()));
  if (!loaded.model) return Unexpected(derr::ErrInvalidArgument().Msg("manifest has no model"));
  LoadedManifest out;
  out.model = std::make_shared<const azm::Model>(WithMetadata(std::move(*loaded.model), m));
  out.metadata = m.metadata;
  out.body = std::move(body);
  return out;
}

Status TestManifest(const Context& ctx, vornkv::Tx& tx, const azm::Cache& holder, const LoadedManifest& m) {
  auto stats = ds::CalculateStats(ctx, tx);
  if (!stats) return Unexpected(derr::ErrUnknown().Msgf("failed to calculate stats: %s", stats.error().message()));
  return holder.CanUpdate(*m.model, *stats);
}

Status StoreManifest(const Context& ctx, vornkv::Tx& tx, const LoadedManifest& m) {
  ds::Manifest stored;
  stored.metadata = m.metadata;
  if (auto st = stored.Set(ctx, tx, m.body); !st) {
    return Unexpected(derr::ErrUnknown().Msgf("failed to set manifest: %s", st.error().message()));
  }
  if (auto st = stored.SetModel(ctx, tx, *m.model); !st) {
    return Unexpected(derr::ErrUnknown().Msgf("failed to set model: %s", st.error().message()));
  }
  return OkStatus();
}

Status Model::ApplyManifest(const Context& ctx, const std::string& body) {
  OSTREL_ASSIGN_OR_RETURN(LoadedManifest next, LoadManifest(body));
  // From the update check to the new model in the holder, no other manifest write runs: the held
  // model is always the one last committed.
  ostrel::MutexLock lock(store_->ModelWriteMutex());
  OSTREL_RETURN_IF_ERROR(store_->Update([&](vornkv::Tx& tx) -> Status {
    OSTREL_RETURN_IF_ERROR(TestManifest(ctx, tx, *store_->MC(), next));
    return StoreManifest(ctx, tx, next);
  }));
  logger_.Info().Msg("manifest updated");
  return store_->MC()->UpdateModel(next.model);
}

Status Model::DeleteManifest(const Context& ctx, const DeleteManifestRequest&, DeleteManifestResponse* resp) {
  const ds::Manifest m = NewManifest("");
  azm::LoadResult loaded = azm::Load("");
  if (loaded.error) return Unexpected(derr::ErrInvalidArgument().Msg(loaded.error->message()));
  auto empty = std::make_shared<const azm::Model>(WithMetadata(loaded.model ? *loaded.model : azm::Model(), m));
  ostrel::MutexLock lock(store_->ModelWriteMutex());
  OSTREL_RETURN_IF_ERROR(store_->Update([&](vornkv::Tx& tx) -> Status {
    if (auto st = ds::Manifest::Delete(ctx, tx); !st) {
      return Unexpected(derr::ErrUnknown().Msgf("failed to delete manifest: %s", st.error().message()));
    }
    ds::Manifest stored = m;
    if (auto st = stored.Set(ctx, tx, ""); !st) {
      return Unexpected(derr::ErrUnknown().Msgf("failed to set manifest: %s", st.error().message()));
    }
    if (auto st = stored.SetModel(ctx, tx, *empty); !st) {
      return Unexpected(derr::ErrUnknown().Msgf("failed to set model: %s", st.error().message()));
    }
    return OkStatus();
  }));
  // Every object and relation is gone with the model: later writes validate against the empty one.
  OSTREL_RETURN_IF_ERROR(store_->MC()->UpdateModel(empty));
  resp->mutable_result();
  return OkStatus();
}

}  // namespace ostrel::eds::v3
