#pragma once
// The server side of brevane.directory.writer.v3.Writer: the interface an implementation provides
// and its registration as a service of the host's gRPC servers. Every operation of the base answers
// UNIMPLEMENTED until the directory's implementation overrides it. Requests are decoded before the
// interceptor chain and the implementation see them; one that does not decode ends the call with
// INTERNAL "grpc: failed to unmarshal the received message: ...".

#include <memory>

#include "brevane/directory/pkg/wire/decode.h"
#include "brevane/directory/writer/v3/writer.pb.h"
#include "internal/grpc/service.h"

namespace ostrel::directory {

using brevane::directory::writer::v3::DeleteObjectRequest;
using brevane::directory::writer::v3::DeleteObjectResponse;
using brevane::directory::writer::v3::DeleteRelationRequest;
using brevane::directory::writer::v3::DeleteRelationResponse;
using brevane::directory::writer::v3::SetObjectRequest;
using brevane::directory::writer::v3::SetObjectResponse;
using brevane::directory::writer::v3::SetRelationRequest;
using brevane::directory::writer::v3::SetRelationResponse;

class WriterServer {
 public:
  virtual ~WriterServer();
  virtual Status SetObject(const Context& ctx, const SetObjectRequest& req, SetObjectResponse* resp);
  virtual Status DeleteObject(const Context& ctx, const DeleteObjectRequest& req, DeleteObjectResponse* resp);
  virtual Status SetRelation(const Context& ctx, const SetRelationRequest& req, SetRelationResponse* resp);
  virtual Status DeleteRelation(const Context& ctx, const DeleteRelationRequest& req, DeleteRelationResponse* resp);
};

inline constexpr const char* kWriterServiceName = "brevane.directory.writer.v3.Writer";

// The service definition routing every method of the service to `impl`.
rpc::ServiceDef RegisterWriterServer(std::shared_ptr<WriterServer> impl);

}  // namespace ostrel::directory
