#pragma once
// The server side of brevane.directory.reader.v3.Reader: the interface an implementation provides
// and its registration as a service of the host's gRPC servers. Every operation of the base answers
// UNIMPLEMENTED until the directory's implementation overrides it. Requests are decoded before the
// interceptor chain and the implementation see them; one that does not decode ends the call with
// INTERNAL "grpc: failed to unmarshal the received message: ...".

#include <memory>
#include <string_view>

#include "brevane/directory/pkg/wire/decode.h"
#include "brevane/directory/reader/v3/reader.pb.h"
#include "internal/grpc/service.h"

namespace ostrel::directory {

using brevane::directory::reader::v3::CheckPermissionRequest;
using brevane::directory::reader::v3::CheckPermissionResponse;
using brevane::directory::reader::v3::CheckRelationRequest;
using brevane::directory::reader::v3::CheckRelationResponse;
using brevane::directory::reader::v3::CheckRequest;
using brevane::directory::reader::v3::CheckResponse;
using brevane::directory::reader::v3::ChecksRequest;
using brevane::directory::reader::v3::ChecksResponse;
using brevane::directory::reader::v3::GetGraphRequest;
using brevane::directory::reader::v3::GetGraphResponse;
using brevane::directory::reader::v3::GetObjectManyRequest;
using brevane::directory::reader::v3::GetObjectManyResponse;
using brevane::directory::reader::v3::GetObjectRequest;
using brevane::directory::reader::v3::GetObjectResponse;
using brevane::directory::reader::v3::GetObjectsRequest;
using brevane::directory::reader::v3::GetObjectsResponse;
using brevane::directory::reader::v3::GetRelationRequest;
using brevane::directory::reader::v3::GetRelationResponse;
using brevane::directory::reader::v3::GetRelationsRequest;
using brevane::directory::reader::v3::GetRelationsResponse;

class ReaderServer {
 public:
  virtual ~ReaderServer();
  virtual Status GetObject(const Context& ctx, const GetObjectRequest& req, GetObjectResponse* resp);
  virtual Status GetObjectMany(const Context& ctx, const GetObjectManyRequest& req, GetObjectManyResponse* resp);
  virtual Status GetObjects(const Context& ctx, const GetObjectsRequest& req, GetObjectsResponse* resp);
  virtual Status GetRelation(const Context& ctx, const GetRelationRequest& req, GetRelationResponse* resp);
  virtual Status GetRelations(const Context& ctx, const GetRelationsRequest& req, GetRelationsResponse* resp);
  virtual Status Check(const Context& ctx, const CheckRequest& req, CheckResponse* resp);
  virtual Status Checks(const Context& ctx, const ChecksRequest& req, ChecksResponse* resp);
  virtual Status CheckPermission(const Context& ctx, const CheckPermissionRequest& req, CheckPermissionResponse* resp);
  virtual Status CheckRelation(const Context& ctx, const CheckRelationRequest& req, CheckRelationResponse* resp);
  virtual Status GetGraph(const Context& ctx, const GetGraphRequest& req, GetGraphResponse* resp);
};

inline constexpr const char* kReaderServiceName = "brevane.directory.reader.v3.Reader";

// Request metadata with which a caller asks Check and Checks (and the AuthZEN evaluations and action
// search, which run them) to fail the call with the error of a check that ended at one of its bounds
// (E20024 graph depth exceeded: its nested steps, its trace's size, the stack, the objects a wildcard
// below an arrow stands for) instead of answering false with that error as the reason. The server's
// policy built-ins ask so: a check that could not be answered is no denial that a policy may negate.
// Every other caller gets the API's answer.
inline constexpr std::string_view kCheckBoundsMetadata = "brevane-check-bounds";
inline constexpr std::string_view kCheckBoundsFail = "fail";

// The service definition routing every method of the service to `impl`.
rpc::ServiceDef RegisterReaderServer(std::shared_ptr<ReaderServer> impl);

}  // namespace ostrel::directory
