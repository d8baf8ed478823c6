/*
 * Builds the export service's definition, whose one handler forwards calls to the supplied
 * implementation, or to the UNIMPLEMENTED base.
 */
#include "brevane/directory/exporter/v3/exporter_server.h"

namespace ostrel::directory {

ExporterServer::~ExporterServer() = default;

Status ExporterServer::Export(const Context&, const ExportRequest&, wire::Stream<ExportRequest, ExportResponse>&) {
  return Unexpected(wire::Unimplemented("Export"));
}

rpc::ServiceDef RegisterExporterServer(std::shared_ptr<ExporterServer> impl) {
  rpc::ServiceDef svc(kExporterServiceName);
  // The lambda's copy of `impl` shares ownership with the definition; it must be non-null, since
  // every call dereferences it.
  wire::AddServerStream<ExportRequest, ExportResponse>(
      svc, "Export",
      [impl](const Context& ctx, const ExportRequest& req, wire::Stream<ExportRequest, ExportResponse>& stream) {
        return impl->Export(ctx, req, stream);
      });
  return svc;
}

}  // namespace ostrel::directory
