#pragma once
// The server side of brevane.authorizer.v2.Authorizer: the interface the authorizer service
// implements (every operation is pure virtual: there is no default for a method left out) and its
// registration as a service of the host's gRPC servers.

#include <memory>

#include "brevane/authorizer/v2/authorizer.pb.h"
#include "internal/grpc/service.h"

namespace ostrel::authorizer {

namespace v2 = ::brevane::authorizer::v2;
namespace apiv2 = ::brevane::authorizer::v2::api;

inline constexpr const char* kAuthorizerServiceName = "brevane.authorizer.v2.Authorizer";

class AuthorizerServer {
 public:
  virtual ~AuthorizerServer();
  virtual Status DecisionTree(const Context& ctx, const v2::DecisionTreeRequest& req,
                              v2::DecisionTreeResponse* resp) = 0;
  virtual Status Is(const Context& ctx, const v2::IsRequest& req, v2::IsResponse* resp) = 0;
  virtual Status Query(const Context& ctx, const v2::QueryRequest& req, v2::QueryResponse* resp) = 0;
  virtual Status Compile(const Context& ctx, const v2::CompileRequest& req, v2::CompileResponse* resp) = 0;
  virtual Status ListPolicies(const Context& ctx, const v2::ListPoliciesRequest& req,
                              v2::ListPoliciesResponse* resp) = 0;
  virtual Status GetPolicy(const Context& ctx, const v2::GetPolicyRequest& req, v2::GetPolicyResponse* resp) = 0;
  virtual Status Info(const Context& ctx, const v2::InfoRequest& req, v2::InfoResponse* resp) = 0;
};

// The service definition routing the seven methods, in declaration order, to `impl`.
rpc::ServiceDef RegisterAuthorizerServer(std::shared_ptr<AuthorizerServer> impl);

}  // namespace ostrel::authorizer
