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
#include "internal/host/service.h"

namespace ostrel::app {

struct DirectoryImplementations {
  std::shared_ptr<directory::ReaderServer> reader;
  std::shared_ptr<directory::WriterServer> writer;
  std::shared_ptr<directory::ModelServer> model;
  std::shared_ptr<directory::ImporterServer> importer;
  std::shared_ptr<directory::ExporterServer> exporter;
  // Served beside the reader when set.
  std::shared_ptr<authzen::AccessServer> access;
  // Further GET routes of the gateway that serves "reader" (path, handler).
  std::vector<std::pair<std::string, host::HttpHandler>> reader_routes;
};

class DirectoryServices final : public host::ServiceTypes {
 public:
  // Registers the directory's error table (once per process).
  explicit DirectoryServices(DirectoryImplementations impls = {});

  std::vector<std::string> AvailableServices() const override;
  void Close() override {}
  host::GRPCRegistrations GetGRPCRegistrations(const std::vector<std::string>& services) override;
  host::HandlerRegistrations GetGatewayRegistration(const std::string& port,
                                                    const std::vector<std::string>& services) override;

 private:
  DirectoryImplementations impls_;
};

}  // namespace ostrel::app
