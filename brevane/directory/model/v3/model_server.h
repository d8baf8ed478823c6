#pragma once
// The server side of brevane.directory.model.v3.Model: the interface an implementation provides and
// its registration as a service of the host's gRPC servers. Every operation of the base answers
// UNIMPLEMENTED until the directory's implementation overrides it. Requests are decoded before the
// interceptor chain and the implementation see them; one that does not decode ends the call with
// INTERNAL "grpc: failed to unmarshal the received message: ...".

#include <memory>

#include "brevane/directory/model/v3/model.pb.h"
#include "brevane/directory/pkg/wire/decode.h"
#include "internal/grpc/service.h"

namespace ostrel::directory {

using brevane::directory::model::v3::DeleteManifestRequest;
using brevane::directory::model::v3::DeleteManifestResponse;
using brevane::directory::model::v3::GetManifestRequest;
using brevane::directory::model::v3::GetManifestResponse;
using brevane::directory::model::v3::SetManifestRequest;
using brevane::directory::model::v3::SetManifestResponse;

class ModelServer {
 public:
  virtual ~ModelServer();
  // One request, then any number of responses sent on the stream.
  virtual Status GetManifest(const Context& ctx, const GetManifestRequest& req,
                             wire::Stream<GetManifestRequest, GetManifestResponse>& stream);
  // Reads every request itself; answers with one response.
  virtual Status SetManifest(const Context& ctx, wire::Stream<SetManifestRequest, SetManifestResponse>& stream);
  virtual Status DeleteManifest(const Context& ctx, const DeleteManifestRequest& req, DeleteManifestResponse* resp);
};

inline constexpr const char* kModelServiceName = "brevane.directory.model.v3.Model";

// The service definition routing every method of the service to `impl`.
rpc::ServiceDef RegisterModelServer(std::shared_ptr<ModelServer> impl);

}  // namespace ostrel::directory
