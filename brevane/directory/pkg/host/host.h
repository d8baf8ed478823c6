#pragma once
// The directory's services as a service type of the server host: the gRPC services "reader" (with
// the AuthZEN access service beside it), "writer", "model", "importer" and "exporter" on every
// address that configures them, and the REST routes of the reader, the access service, the writer
// and the manifest on that address's gateway. The implementations come from the directory; each one
// left empty answers every method with UNIMPLEMENTED (an empty access service is not served).

#include <memory>
#include <string>
#include <vector>

#include "brevane/authzen/access/v1/access_server.h"
#include "brevane/directory/exporter/v3/exporter_server.h"
#include "brevane/directory/importer/v3/importer_server.h"
#include "brevane/directory/model/v3/model_server.h"
#include "brevane/directory/reader/v3/reader_server.h"
#include "brevane/directory/writer/v3/writer_server.h"
#include "ostreld/service/builder/service.h"

namespace ostrel::directory {

struct Implementations {
  std::shared_ptr<ReaderServer> reader;
  std::shared_ptr<WriterServer> writer;
  std::shared_ptr<ModelServer> model;
  std::shared_ptr<ImporterServer> importer;
  std::shared_ptr<ExporterServer> exporter;
  // Served beside the reader when set.
  std::shared_ptr<authzen::AccessServer> access;
  // Further GET routes of the gateway that serves "reader" (path, handler).
  std::vector<std::pair<std::string, builder::HttpHandler>> reader_routes;
};

class DirectoryServices final : public builder::ServiceTypes {
 public:
  // Registers the directory's error table (once per process).
  explicit DirectoryServices(Implementations impls = {});

  std::vector<std::string> AvailableServices() const override;
  void Close() override {}
  builder::GRPCRegistrations GetGRPCRegistrations(const std::vector<std::string>& services) override;
  builder::HandlerRegistrations GetGatewayRegistration(const std::string& port,
                                                       const std::vector<std::string>& services) override;

 private:
  Implementations impls_;
};

}  // namespace ostrel::directory
