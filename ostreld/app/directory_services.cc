/*
 * Turns a set of directory servers into the gRPC and gateway registrations of one address. The
 * constructor replaces each of the five missing servers with its base class, so later code uses
 * them without a null check; a null access server is kept as the sign that it is not served. Both
 * registration methods copy what they need into the function they return, which therefore does not
 * refer back to this object. The configured names select what is registered, and an unknown name
 * is ignored.
 */
#include "ostreld/app/directory_services.h"

#include <algorithm>

#include "brevane/directory/pkg/derr/derr.h"
#include "brevane/directory/pkg/gateway/model/v3/manifest_handlers.h"

namespace ostrel::app {

namespace {
bool Has(const std::vector<std::string>& v, const char* s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// T is created itself as the fallback, so it must be a concrete class with a default constructor.
template <class T>
std::shared_ptr<T> OrBase(std::shared_ptr<T> impl) {
  return impl != nullptr ? impl : std::make_shared<T>();
}
}  // namespace

DirectoryServices::DirectoryServices(DirectoryImplementations impls) : impls_(std::move(impls)) {
  directory::derr::Register();
  impls_.reader = OrBase(impls_.reader);
  impls_.writer = OrBase(impls_.writer);
  impls_.model = OrBase(impls_.model);
  impls_.importer = OrBase(impls_.importer);
  impls_.exporter = OrBase(impls_.exporter);
}

// The access service is not listed: it has no name to configure and follows "reader".
std::vector<std::string> DirectoryServices::AvailableServices() const {
  return {"model", "reader", "writer", "exporter", "importer"};
}

host::GRPCRegistrations DirectoryServices::GetGRPCRegistrations(const std::vector<std::string>& services) {
  // Copies the pointers, so the returned function shares ownership of the servers.
  DirectoryImplementations impls = impls_;
  return [impls, services](std::vector<rpc::ServiceDef>& server) {
    if (Has(services, "reader")) {
      server.push_back(directory::RegisterReaderServer(impls.reader));
      if (impls.access != nullptr) server.push_back(authzen::RegisterAccessServer(impls.access));
    }
    if (Has(services, "writer")) server.push_back(directory::RegisterWriterServer(impls.writer));
    if (Has(services, "model")) server.push_back(directory::RegisterModelServer(impls.model));
    if (Has(services, "importer")) server.push_back(directory::RegisterImporterServer(impls.importer));
    if (Has(services, "exporter")) server.push_back(directory::RegisterExporterServer(impls.exporter));
  };
}

host::HandlerRegistrations DirectoryServices::GetGatewayRegistration(const std::string&,
                                                                     const std::vector<std::string>& services) {
  // The gateway registers by service name, so only the extra routes and whether access is served
  // are captured, not the servers.
  auto routes = impls_.reader_routes;
  const bool access = impls_.access != nullptr;
  // The first registration that fails ends the function with its status, and the later ones are
  // not tried.
  return [services, routes, access](const Context&, host::GatewayRouter& router, const std::string&) -> Status {
    // The importer and the exporter have no REST routes.
    if (Has(services, "model")) OSTREL_RETURN_IF_ERROR(directory::gateway::RegisterModelHandlers(router));
    if (Has(services, "reader")) {
      OSTREL_RETURN_IF_ERROR(router.RegisterService(directory::kReaderServiceName));
      // GetObjectMany declares no HTTP rule: its route is a POST on its own gRPC path, the body the
      // request.
      OSTREL_RETURN_IF_ERROR(router.RegisterMethod("POST", "/brevane.directory.reader.v3.Reader/GetObjectMany",
                                                   "brevane.directory.reader.v3.Reader.GetObjectMany", "*"));
      if (access) OSTREL_RETURN_IF_ERROR(router.RegisterService(authzen::kAccessServiceName));
      for (const auto& [path, handler] : routes) OSTREL_RETURN_IF_ERROR(router.Handle("GET", path, handler));
    }
    if (Has(services, "writer")) OSTREL_RETURN_IF_ERROR(router.RegisterService(directory::kWriterServiceName));
    return OkStatus();
  };
}

}  // namespace ostrel::app
