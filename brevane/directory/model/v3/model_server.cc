/*
 * Maps the three manifest operations onto one service definition, each with the call shape it
 * needs: server stream, client stream or unary. The handlers share ownership of a single
 * implementation and pass its Status back unchanged, so a method it does not override answers
 * UNIMPLEMENTED by itself while the others work.
 */
#include "brevane/directory/model/v3/model_server.h"

namespace ostrel::directory {

ModelServer::~ModelServer() = default;

Status ModelServer::GetManifest(const Context&, const GetManifestRequest&,
                                wire::Stream<GetManifestRequest, GetManifestResponse>&) {
  return Unexpected(wire::Unimplemented("GetManifest"));
}
Status ModelServer::SetManifest(const Context&, wire::Stream<SetManifestRequest, SetManifestResponse>&) {
  return Unexpected(wire::Unimplemented("SetManifest"));
}
Status ModelServer::DeleteManifest(const Context&, const DeleteManifestRequest&, DeleteManifestResponse*) {
  return Unexpected(wire::Unimplemented("DeleteManifest"));
}

rpc::ServiceDef RegisterModelServer(std::shared_ptr<ModelServer> impl) {
  rpc::ServiceDef svc(kModelServiceName);
  wire::AddServerStream<GetManifestRequest, GetManifestResponse>(
      svc, "GetManifest",
      [impl](const Context& ctx, const GetManifestRequest& req,
             wire::Stream<GetManifestRequest, GetManifestResponse>& stream) {
        return impl->GetManifest(ctx, req, stream);
      });
  // AddStream needs the method kind spelled out; here many requests lead to one response, both
  // through `stream`.
  wire::AddStream<SetManifestRequest, SetManifestResponse>(
      svc, "SetManifest", rpc::MethodKind::kClientStreaming,
      [impl](const Context& ctx, wire::Stream<SetManifestRequest, SetManifestResponse>& stream) {
        return impl->SetManifest(ctx, stream);
      });
  // Unary: the result goes into `resp`, and the returned Status tells whether the call succeeded.
  wire::AddUnary<DeleteManifestRequest, DeleteManifestResponse>(
      svc, "DeleteManifest",
      [impl](const Context& ctx, const DeleteManifestRequest& req, DeleteManifestResponse* resp) {
        return impl->DeleteManifest(ctx, req, resp);
      });
  return svc;
}

}  // namespace ostrel::directory
