/*
 * Binds an implementation of the authorizer interface to the host's gRPC layer. Registration
 * builds a service definition with one typed unary handler per method, and each handler passes
 * context, request and response to the implementation and returns its status unchanged.
 */
#include "brevane/authorizer/v2/authorizer_server.h"

namespace ostrel::authorizer {

AuthorizerServer::~AuthorizerServer() = default;

rpc::ServiceDef RegisterAuthorizerServer(std::shared_ptr<AuthorizerServer> impl) {
  rpc::ServiceDef svc(kAuthorizerServiceName);
  // Each handler captures its own copy of the shared pointer, so the implementation lives as long
  // as any handler does. The pointer must not be null; that would show only when a method is
  // called.
  rpc::AddUnaryMethod<v2::DecisionTreeRequest, v2::DecisionTreeResponse>(
      svc, "DecisionTree", [impl](const Context& ctx, const v2::DecisionTreeRequest& req, v2::DecisionTreeResponse* r) {
        return impl->DecisionTree(ctx, req, r);
      });
  // The name given here is the one clients call, so it has to match the proto definition:
  // "/brevane.authorizer.v2.Authorizer/Is".
  rpc::AddUnaryMethod<v2::IsRequest, v2::IsResponse>(
      svc, "Is",
      [impl](const Context& ctx, const v2::IsRequest& req, v2::IsResponse* r) { return impl->Is(ctx, req, r); });
  rpc::AddUnaryMethod<v2::QueryRequest, v2::QueryResponse>(
      svc, "Query", [impl](const Context& ctx, const v2::QueryRequest& req, v2::QueryResponse* r) {
        return impl->Query(ctx, req, r);
      });
  rpc::AddUnaryMethod<v2::CompileRequest, v2::CompileResponse>(
      svc, "Compile", [impl](const Context& ctx, const v2::CompileRequest& req, v2::CompileResponse* r) {
        return impl->Compile(ctx, req, r);
      });
  rpc::AddUnaryMethod<v2::ListPoliciesRequest, v2::ListPoliciesResponse>(
      svc, "ListPolicies", [impl](const Context& ctx, const v2::ListPoliciesRequest& req, v2::ListPoliciesResponse* r) {
        return impl->ListPolicies(ctx, req, r);
      });
  rpc::AddUnaryMethod<v2::GetPolicyRequest, v2::GetPolicyResponse>(
      svc, "GetPolicy", [impl](const Context& ctx, const v2::GetPolicyRequest& req, v2::GetPolicyResponse* r) {
        return impl->GetPolicy(ctx, req, r);
      });
  rpc::AddUnaryMethod<v2::InfoRequest, v2::InfoResponse>(
      svc, "Info",
      [impl](const Context& ctx, const v2::InfoRequest& req, v2::InfoResponse* r) { return impl->Info(ctx, req, r); });
  return svc;
}

}  // namespace ostrel::authorizer
