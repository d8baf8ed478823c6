/*
 * Supplies the fallback answer of every reader operation and the table that routes calls to an
 * implementation. RegisterReaderServer wraps each operation in a lambda, and wire::AddUnary adds
 * the decoding before it and the encoding after it. The lambda calls through the virtual
 * interface, so an overridden operation runs the override and any other ends in the error defined
 * here.
 */
#include "brevane/directory/reader/v3/reader_server.h"

namespace ostrel::directory {

// This is the class's first non-inline virtual function, so under the Itanium C++ ABI its
// definition here also places the vtable in this object file.
ReaderServer::~ReaderServer() = default;

// The fallbacks read neither the request nor the response. The error they return makes the
// AddUnary handler stop before it serializes the response. The text passed on is the method name
// that appears in the error detail, so it has to be kept in step with the function by hand.
Status ReaderServer::GetObject(const Context&, const GetObjectRequest&, GetObjectResponse*) {
  return Unexpected(wire::Unimplemented("GetObject"));
}
Status ReaderServer::GetObjectMany(const Context&, const GetObjectManyRequest&, GetObjectManyResponse*) {
  return Unexpected(wire::Unimplemented("GetObjectMany"));
}
Status ReaderServer::GetObjects(const Context&, const GetObjectsRequest&, GetObjectsResponse*) {
  return Unexpected(wire::Unimplemented("GetObjects"));
}
Status ReaderServer::GetRelation(const Context&, const GetRelationRequest&, GetRelationResponse*) {
  return Unexpected(wire::Unimplemented("GetRelation"));
}
Status ReaderServer::GetRelations(const Context&, const GetRelationsRequest&, GetRelationsResponse*) {
  return Unexpected(wire::Unimplemented("GetRelations"));
}
Status ReaderServer::Check(const Context&, const CheckRequest&, CheckResponse*) {
  return Unexpected(wire::Unimplemented("Check"));
}
Status ReaderServer::Checks(const Context&, const ChecksRequest&, ChecksResponse*) {
  return Unexpected(wire::Unimplemented("Checks"));
}
Status ReaderServer::CheckPermission(const Context&, const CheckPermissionRequest&, CheckPermissionResponse*) {
  return Unexpected(wire::Unimplemented("CheckPermission"));
}
Status ReaderServer::CheckRelation(const Context&, const CheckRelationRequest&, CheckRelationResponse*) {
  return Unexpected(wire::Unimplemented("CheckRelation"));
}
Status ReaderServer::GetGraph(const Context&, const GetGraphRequest&, GetGraphResponse*) {
  return Unexpected(wire::Unimplemented("GetGraph"));
}

// Each lambda holds its own copy of the shared_ptr, so the implementation lives at least as long
// as any handler of the returned definition. impl must not be null: it is not checked here, and a
// handler dereferences it on its first call.
rpc::ServiceDef RegisterReaderServer(std::shared_ptr<ReaderServer> impl) {
  rpc::ServiceDef svc(kReaderServiceName);
  // The request and response types are spelled out because they cannot be deduced from the lambda.
  // The string is the name the method is registered under; the compiler does not check that it
  // matches the operation called in the body, so a new entry needs both to agree.
  wire::AddUnary<GetObjectRequest, GetObjectResponse>(
      svc, "GetObject", [impl](const Context& ctx, const GetObjectRequest& req, GetObjectResponse* resp) {
        // Reached only with a decoded request; bytes that do not parse are answered with
        // INVALID_ARGUMENT before this call.
        return impl->GetObject(ctx, req, resp);
      });
  wire::AddUnary<GetObjectManyRequest, GetObjectManyResponse>(
      svc, "GetObjectMany", [impl](const Context& ctx, const GetObjectManyRequest& req, GetObjectManyResponse* resp) {
        return impl->GetObjectMany(ctx, req, resp);
      });
  wire::AddUnary<GetObjectsRequest, GetObjectsResponse>(
      svc, "GetObjects", [impl](const Context& ctx, const GetObjectsRequest& req, GetObjectsResponse* resp) {
        return impl->GetObjects(ctx, req, resp);
      });
  wire::AddUnary<GetRelationRequest, GetRelationResponse>(
      svc, "GetRelation", [impl](const Context& ctx, const GetRelationRequest& req, GetRelationResponse* resp) {
        return impl->GetRelation(ctx, req, resp);
      });
  wire::AddUnary<GetRelationsRequest, GetRelationsResponse>(
      svc, "GetRelations", [impl](const Context& ctx, const GetRelationsRequest& req, GetRelationsResponse* resp) {
        return impl->GetRelations(ctx, req, resp);
      });
  wire::AddUnary<CheckRequest, CheckResponse>(
      svc, "Check",
      [impl](const Context& ctx, const CheckRequest& req, CheckResponse* resp) { return impl->Check(ctx, req, resp); });
  // Checks has message types of its own and is a separate entry from Check; overriding one leaves
  // the other at its fallback.
  wire::AddUnary<ChecksRequest, ChecksResponse>(
      svc, "Checks", [impl](const Context& ctx, const ChecksRequest& req, ChecksResponse* resp) {
        return impl->Checks(ctx, req, resp);
      });
  wire::AddUnary<CheckPermissionRequest, CheckPermissionResponse>(
      svc, "CheckPermission",
      [impl](const Context& ctx, const CheckPermissionRequest& req, CheckPermissionResponse* resp) {
        return impl->CheckPermission(ctx, req, resp);
      });
  wire::AddUnary<CheckRelationRequest, CheckRelationResponse>(
      svc, "CheckRelation", [impl](const Context& ctx, const CheckRelationRequest& req, CheckRelationResponse* resp) {
        return impl->CheckRelation(ctx, req, resp);
      });
  wire::AddUnary<GetGraphRequest, GetGraphResponse>(
      svc, "GetGraph", [impl](const Context& ctx, const GetGraphRequest& req, GetGraphResponse* resp) {
        return impl->GetGraph(ctx, req, resp);
      });
  // An operation added to the class is not reachable through this definition until it has an
  // AddUnary entry above.
  return svc;
}

}  // namespace ostrel::directory
