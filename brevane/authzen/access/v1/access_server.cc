/*
 * Supplies the default answers of the access service and binds an implementation to the host's
 * gRPC layer. Registered handlers call the implementation through its virtual methods, so an
 * overridden operation runs its own code and the others end in the shared "not implemented" error.
 */
#include "brevane/authzen/access/v1/access_server.h"

#include "brevane/directory/pkg/derr/derr.h"

namespace ostrel::authzen {

namespace {
// The coded E20054 "not implemented" (UNIMPLEMENTED, HTTP 501) that the directory's servers answer.
Status Unimplemented(const char* method) {
  // The method name goes into the message of a refined error, so a caller can tell which operation
  // is absent.
  return Unexpected(directory::derr::ErrNotImplemented().Msgf("method %s not implemented", method).error());
}
}  // namespace

AccessServer::~AccessServer() = default;

// The defaults read neither context nor request and leave the response untouched; the status is
// the entire answer. Being defined and not pure, they let an implementation override just the
// operations it supports.
Status AccessServer::Evaluation(const Context&, const EvaluationRequest&, EvaluationResponse*) {
  return Unimplemented("Evaluation");
}
Status AccessServer::Evaluations(const Context&, const EvaluationsRequest&, EvaluationsResponse*) {
  return Unimplemented("Evaluations");
}
Status AccessServer::SubjectSearch(const Context&, const SubjectSearchRequest&, SubjectSearchResponse*) {
  return Unimplemented("SubjectSearch");
}
Status AccessServer::ResourceSearch(const Context&, const ResourceSearchRequest&, ResourceSearchResponse*) {
  return Unimplemented("ResourceSearch");
}
Status AccessServer::ActionSearch(const Context&, const ActionSearchRequest&, ActionSearchResponse*) {
  return Unimplemented("ActionSearch");
}

// All five methods are registered whether or not they are overridden, so a call to one left out
// gets the coded error from the base class.
rpc::ServiceDef RegisterAccessServer(std::shared_ptr<AccessServer> impl) {
  rpc::ServiceDef svc(kAccessServiceName);
  // The lambda holds a shared pointer, keeping `impl` alive while the handler exists. `impl` must
  // not be null, as it is dereferenced on each call.
  rpc::AddUnaryMethod<EvaluationRequest, EvaluationResponse>(
      svc, "Evaluation", [impl](const Context& ctx, const EvaluationRequest& req, EvaluationResponse* resp) {
        return impl->Evaluation(ctx, req, resp);
      });
  rpc::AddUnaryMethod<EvaluationsRequest, EvaluationsResponse>(
      svc, "Evaluations", [impl](const Context& ctx, const EvaluationsRequest& req, EvaluationsResponse* resp) {
        return impl->Evaluations(ctx, req, resp);
      });
  rpc::AddUnaryMethod<SubjectSearchRequest, SubjectSearchResponse>(
      svc, "SubjectSearch", [impl](const Context& ctx, const SubjectSearchRequest& req, SubjectSearchResponse* resp) {
        return impl->SubjectSearch(ctx, req, resp);
      });
  rpc::AddUnaryMethod<ResourceSearchRequest, ResourceSearchResponse>(
      svc, "ResourceSearch",
      [impl](const Context& ctx, const ResourceSearchRequest& req, ResourceSearchResponse* resp) {
        return impl->ResourceSearch(ctx, req, resp);
      });
  rpc::AddUnaryMethod<ActionSearchRequest, ActionSearchResponse>(
      svc, "ActionSearch", [impl](const Context& ctx, const ActionSearchRequest& req, ActionSearchResponse* resp) {
        return impl->ActionSearch(ctx, req, resp);
      });
  return svc;
}

}  // namespace ostrel::authzen
