#pragma once
// The server side of brevane.directory.importer.v3.Importer: the interface an implementation
// provides and its registration as a service of the host's gRPC servers. Every operation of the
// base answers UNIMPLEMENTED until the directory's implementation overrides it. Requests are
// decoded before the interceptor chain and the implementation see them; one that does not decode
// ends the call with INTERNAL "grpc: failed to unmarshal the received message: ...".

#include <memory>

#include "brevane/directory/importer/v3/importer.pb.h"
#include "brevane/directory/pkg/wire/decode.h"
#include "internal/grpc/service.h"

namespace ostrel::directory {

using brevane::directory::importer::v3::ImportRequest;
using brevane::directory::importer::v3::ImportResponse;

class ImporterServer {
 public:
  virtual ~ImporterServer();
  // Reads requests and sends responses on the stream.
  virtual Status Import(const Context& ctx, wire::Stream<ImportRequest, ImportResponse>& stream);
};

inline constexpr const char* kImporterServiceName = "brevane.directory.importer.v3.Importer";

// The service definition routing every method of the service to `impl`.
rpc::ServiceDef RegisterImporterServer(std::shared_ptr<ImporterServer> impl);

}  // namespace ostrel::directory
