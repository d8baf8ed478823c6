#include "brevane/directory/pkg/gateway/model/v3/manifest_handlers.h"

#include <grpcpp/grpcpp.h>

#include <sstream>

#include "brevane/directory/model/v3/model.grpc.pb.h"
#include "brevane/directory/pkg/manifest/manifest.h"
#include "brevane/directory/pkg/pb/pb.h"
#include "internal/core/format.h"

namespace ostrel::directory::gateway {

namespace model = brevane::directory::model::v3;
using host::GatewayRouter;
using host::HttpRequest;
using host::HttpResponse;

std::string HTTPDate(int64_t seconds) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7], tm.tm_mday,
                kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

bool IfNoneMatchHas(std::string_view header, std::string_view etag) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  auto bare = [&](std::string_view tag) {
    tag = trim(tag);
    if (tag.size() >= 2 && (tag.substr(0, 2) == "W/" || tag.substr(0, 2) == "w/")) tag.remove_prefix(2);
    if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"') tag = tag.substr(1, tag.size() - 2);
    return tag;
  };
  std::string_view want = bare(etag);
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view item = trim(header.substr(0, comma));
    if (item == "*" || (!item.empty() && bare(item) == want)) return true;
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return false;
}

namespace {

// The outgoing metadata of a manifest call: the gateway's header rules, with the content choice set
// to `choice` when one is given (replacing a forwarded value). The call ends with the request.
[[nodiscard]] ostrel::host::CallBinding PrepareCall(const GatewayRouter& router, const HttpRequest& req,
                                                    std::string_view choice, grpc::ClientContext* cctx) {
  for (const auto& [k, v] : router.CallMetadata(req)) {
    if (!choice.empty() && k == manifest::kRequestMetadata) continue;
    cctx->AddMetadata(k, v);
  }
  if (!choice.empty()) cctx->AddMetadata(std::string(manifest::kRequestMetadata), std::string(choice));
  return ostrel::host::CallBinding(req, *cctx);
}

// A fresh answer that keeps the headers the layers around the gateway already set (CORS, request
// ids): without them a browser page of another origin could not read the manifest answers.
void Restart(HttpResponse& resp) {
  HttpResponse fresh;
  fresh.headers = std::move(resp.headers);
  resp = std::move(fresh);
}

void WriteStatus(const GatewayRouter& router, HttpRequest& req, HttpResponse& resp, const grpc::Status& st) {
  Restart(resp);
  router.WriteCallError(req, resp, st.error_code(), st.error_message(), st.error_details());
}

host::HttpHandler GetManifestHandler(const GatewayRouter& router, bool metadata_only) {
  return [&router, metadata_only](HttpRequest& req, HttpResponse& resp) {
    grpc::ClientContext cctx;
    // HEAD asks for the metadata alone. GET passes the caller's content choice on from its own
    // header, whether or not the header rules forward that header.
    std::string choice =
        metadata_only ? std::string(manifest::kMetadataOnly) : std::string(req.headers.Get(manifest::kRequestHeader));
    ostrel::host::CallBinding bound = PrepareCall(router, req, choice, &cctx);
    auto stub = model::Model::NewStub(router.Channel());
    model::GetManifestRequest request;
    request.mutable_empty();
    auto reader = stub->GetManifest(&cctx, request);

    // The whole answer is assembled before anything is written, so a failure part way through
    // answers the error alone.
    HttpResponse out;
    out.headers = resp.headers;
    bool headers_set = false, text_written = false, model_written = false;
    std::string etag;
    model::GetManifestResponse msg;
    while (reader->Read(&msg)) {
      if (msg.has_metadata() && !msg.metadata().etag().empty()) {
        etag = msg.metadata().etag();
        out.headers.Set("Brevane-Updated-At", HTTPDate(msg.metadata().updated_at().seconds()));
        out.headers.Set("ETag", etag);
        headers_set = true;
      }
      if (msg.has_body()) {
        out.headers.Set("Content-Type", "application/yaml");
        if (model_written) out.body.clear();
        out.body += msg.body().data();
        text_written = true;
      }
      if (msg.has_model() && !text_written) {
        std::ostringstream json;
        if (auto st = pb::ProtoToBuf(json, msg.model()); !st) {
          cctx.TryCancel();
          (void)reader->Finish();
          Restart(resp);
          router.WriteCallError(req, resp, 13 /* INTERNAL */, st.error().message(), "");
          return;
        }
        out.headers.Set("Content-Type", "application/json");
        out.body += json.str();
        model_written = true;
      }
    }
    grpc::Status st = reader->Finish();
    if (!st.ok()) return WriteStatus(router, req, resp, st);
    out.status = 200;
    std::string_view inm = req.headers.Get("If-None-Match");
    if (headers_set && !text_written && !model_written && !inm.empty() && IfNoneMatchHas(inm, etag)) {
      out.status = 304;
      out.body.clear();
    }
    resp = std::move(out);
  };
}

host::HttpHandler SetManifestHandler(const GatewayRouter& router) {
  return [&router](HttpRequest& req, HttpResponse& resp) {
    grpc::ClientContext cctx;
    ostrel::host::CallBinding bound = PrepareCall(router, req, "", &cctx);
    auto stub = model::Model::NewStub(router.Channel());
    model::SetManifestResponse response;
    auto writer = stub->SetManifest(&cctx, &response);
    std::string_view body = req.body;
    model::SetManifestRequest piece;
    bool sent_all = true;
    for (size_t at = 0; at < body.size() && sent_all; at += kManifestChunkSize) {
      std::string_view chunk = body.substr(at, kManifestChunkSize);
      piece.mutable_body()->set_data(chunk.data(), chunk.size());
      sent_all = writer->Write(piece);
    }
    // The sending side is closed only after every piece went out: a call that broke part way is
    // never closed as if the pieces sent so far were the whole manifest; its status says why it
    // broke.
    if (sent_all) (void)writer->WritesDone();
    grpc::Status st = writer->Finish();
    if (!st.ok()) return WriteStatus(router, req, resp, st);
    Restart(resp);
    resp.status = 200;
  };
}

}  // namespace

Status RegisterModelHandlers(GatewayRouter& router) {
  OSTREL_RETURN_IF_ERROR(router.RegisterService("brevane.directory.model.v3.Model"));
  if (auto st = router.Handle("HEAD", kManifestPath, GetManifestHandler(router, true)); !st) {
    return Unexpected(Wrap(st.error(), "failed to register GetManifest handler"));
  }
  if (auto st = router.Handle("GET", kManifestPath, GetManifestHandler(router, false)); !st) {
    return Unexpected(Wrap(st.error(), "failed to register GetManifest handler"));
  }
  if (auto st = router.Handle("POST", kManifestPath, SetManifestHandler(router)); !st) {
    return Unexpected(Wrap(st.error(), "failed to register SetManifest handler"));
  }
  return OkStatus();
}

}  // namespace ostrel::directory::gateway
