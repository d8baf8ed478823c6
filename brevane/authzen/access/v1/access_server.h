#pragma once
// The server side of authzen.access.v1.Access: the interface an implementation provides and its
// registration as a service of the host's gRPC servers. Every operation of the base answers
// UNIMPLEMENTED (the coded E20054) until an implementation overrides it.

#include <memory>

#include "brevane/authzen/access/v1/access.pb.h"
#include "internal/grpc/service.h"

namespace ostrel::authzen {

using ::authzen::access::v1::Action;
using ::authzen::access::v1::ActionSearchRequest;
using ::authzen::access::v1::ActionSearchResponse;
using ::authzen::access::v1::EvaluationRequest;
using ::authzen::access::v1::EvaluationResponse;
using ::authzen::access::v1::EvaluationsRequest;
using ::authzen::access::v1::EvaluationsResponse;
using ::authzen::access::v1::Resource;
using ::authzen::access::v1::ResourceSearchRequest;
using ::authzen::access::v1::ResourceSearchResponse;
using ::authzen::access::v1::Subject;
using ::authzen::access::v1::SubjectSearchRequest;
using ::authzen::access::v1::SubjectSearchResponse;

class AccessServer {
 public:
  virtual ~AccessServer();
  virtual Status Evaluation(const Context& ctx, const EvaluationRequest& req, EvaluationResponse* resp);
  virtual Status Evaluations(const Context& ctx, const EvaluationsRequest& req, EvaluationsResponse* resp);
  virtual Status SubjectSearch(const Context& ctx, const SubjectSearchRequest& req, SubjectSearchResponse* resp);
  virtual Status ResourceSearch(const Context& ctx, const ResourceSearchRequest& req, ResourceSearchResponse* resp);
  virtual Status ActionSearch(const Context& ctx, const ActionSearchRequest& req, ActionSearchResponse* resp);
};

inline constexpr const char* kAccessServiceName = "authzen.access.v1.Access";

// The service definition routing every method of the service to `impl`.
rpc::ServiceDef RegisterAccessServer(std::shared_ptr<AccessServer> impl);

}  // namespace ostrel::authzen
