#pragma once
// The server side of brevane.directory.exporter.v3.Exporter: the interface an implementation
// provides and its registration as a service of the host's gRPC servers. Every operation of the
// base answers UNIMPLEMENTED until the directory's implementation overrides it. Requests are
// decoded before the interceptor chain and the implementation see them; one that does not decode
// ends the call with INTERNAL "grpc: failed to unmarshal the received message: ...".

#include <memory>

#include "brevane/directory/exporter/v3/exporter.pb.h"
#include "brevane/directory/pkg/wire/decode.h"
#include "internal/grpc/service.h"

namespace ostrel::directory {

using brevane::directory::exporter::v3::ExportRequest;
using brevane::directory::exporter::v3::ExportResponse;

class ExporterServer {
 public:
  virtual ~ExporterServer();
  // One request, then any number of responses sent on the stream.
  virtual Status Export(const Context& ctx, const ExportRequest& req,
                        wire::Stream<ExportRequest, ExportResponse>& stream);
};

inline constexpr const char* kExporterServiceName = "brevane.directory.exporter.v3.Exporter";

// The service definition routing every method of the service to `impl`.
rpc::ServiceDef RegisterExporterServer(std::shared_ptr<ExporterServer> impl);

}  // namespace ostrel::directory
