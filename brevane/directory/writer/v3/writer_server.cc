/*
 * Gives the four write operations their fallback error and binds them to an implementation by
 * name. A call is decoded by the wire::AddUnary handler, passed through a lambda to the virtual
 * method, and its response is encoded only if that method succeeds.
 */
#include "brevane/directory/writer/v3/writer_server.h"

namespace ostrel::directory {

WriterServer::~WriterServer() = default;

// An implementation may override just some operations; the rest keep failing with an error that
// names the method, and nothing is stored.
Status WriterServer::SetObject(const Context&, const SetObjectRequest&, SetObjectResponse*) {
  return Unexpected(wire::Unimplemented("SetObject"));
}
Status WriterServer::DeleteObject(const Context&, const DeleteObjectRequest&, DeleteObjectResponse*) {
  return Unexpected(wire::Unimplemented("DeleteObject"));
}
Status WriterServer::SetRelation(const Context&, const SetRelationRequest&, SetRelationResponse*) {
  return Unexpected(wire::Unimplemented("SetRelation"));
}
Status WriterServer::DeleteRelation(const Context&, const DeleteRelationRequest&, DeleteRelationResponse*) {
  return Unexpected(wire::Unimplemented("DeleteRelation"));
}

// The handlers share ownership of impl, which must be non-null, so the caller may drop its own
// pointer after registering.
rpc::ServiceDef RegisterWriterServer(std::shared_ptr<WriterServer> impl) {
  rpc::ServiceDef svc(kWriterServiceName);
  wire::AddUnary<SetObjectRequest, SetObjectResponse>(
      svc, "SetObject", [impl](const Context& ctx, const SetObjectRequest& req, SetObjectResponse* resp) {
        return impl->SetObject(ctx, req, resp);
      });
  wire::AddUnary<DeleteObjectRequest, DeleteObjectResponse>(
      svc, "DeleteObject", [impl](const Context& ctx, const DeleteObjectRequest& req, DeleteObjectResponse* resp) {
        return impl->DeleteObject(ctx, req, resp);
      });
  wire::AddUnary<SetRelationRequest, SetRelationResponse>(
      svc, "SetRelation", [impl](const Context& ctx, const SetRelationRequest& req, SetRelationResponse* resp) {
        return impl->SetRelation(ctx, req, resp);
      });
  // The method name, the two message types and the call in the lambda must all be for the same
  // operation; a wrong name would still compile.
  wire::AddUnary<DeleteRelationRequest, DeleteRelationResponse>(
      svc, "DeleteRelation",
      [impl](const Context& ctx, const DeleteRelationRequest& req, DeleteRelationResponse* resp) {
        return impl->DeleteRelation(ctx, req, resp);
      });
  return svc;
}

}  // namespace ostrel::directory
