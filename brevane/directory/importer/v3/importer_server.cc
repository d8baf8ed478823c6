/*
 * Builds the import service's definition, with one streaming handler that forwards to the supplied
 * implementation or the UNIMPLEMENTED base.
 */
#include "brevane/directory/importer/v3/importer_server.h"

namespace ostrel::directory {

ImporterServer::~ImporterServer() = default;

Status ImporterServer::Import(const Context&, wire::Stream<ImportRequest, ImportResponse>&) {
  return Unexpected(wire::Unimplemented("Import"));
}

rpc::ServiceDef RegisterImporterServer(std::shared_ptr<ImporterServer> impl) {
  rpc::ServiceDef svc(kImporterServiceName);
  // No decoded request is passed: the implementation reads requests from the same stream it
  // answers on.
  wire::AddStream<ImportRequest, ImportResponse>(
      svc, "Import", rpc::MethodKind::kBidiStreaming,
      [impl](const Context& ctx, wire::Stream<ImportRequest, ImportResponse>& stream) {
        return impl->Import(ctx, stream);
      });
  return svc;
}

}  // namespace ostrel::directory
