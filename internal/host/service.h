#pragma once
// The host's contract with the service types it hosts (ServiceTypes): the gRPC services a type adds
// to the server of an address and the REST routes it adds to that address's gateway. The server
// program's service factory (ostreld/service/builder) builds the servers from them.
//
// How a service type plugs in (the local directory, the authorizer, the console):
//   class EdgeDir final : public host::ServiceTypes {
//     std::vector<std::string> AvailableServices() const override { return {"model", "reader", ...}; }
//     host::GRPCRegistrations GetGRPCRegistrations(const std::vector<std::string>& names) override {
//       return [this, names](std::vector<rpc::ServiceDef>& server) {
//         if (Has(names, "reader")) server.push_back(reader_->ServiceDef());
//       };
//     }
//     host::HandlerRegistrations GetGatewayRegistration(const std::string& port,
//                                                       const std::vector<std::string>& names) override {
//       return [names](const Context&, host::GatewayRouter& router, const std::string&) -> Status {
//         if (Has(names, "reader"))
//         OSTREL_RETURN_IF_ERROR(router.RegisterService("brevane.directory.reader.v3.Reader")); return OkStatus();
//       };
//     }
//     void Close() override { ... }
//   };

#include <functional>
#include <string>
#include <vector>

#include "internal/grpc/service.h"
#include "internal/host/gateway.h"

namespace ostrel::host {

// Adds the gRPC services of a type to the server being built.
using GRPCRegistrations = std::function<void(std::vector<rpc::ServiceDef>& server)>;

// A service type hosted by the server. Operations in the order the host uses them.
class ServiceTypes {
 public:
  virtual ~ServiceTypes() = default;
  // The service names this type can serve.
  virtual std::vector<std::string> AvailableServices() const = 0;
  // Releases what the type holds; runs after the servers of its address stopped.
  virtual void Close() = 0;
  // The registrations for the names configured on one address.
  virtual GRPCRegistrations GetGRPCRegistrations(const std::vector<std::string>& services) = 0;
  // The gateway routes for those names; `port` is the gateway's port text.
  virtual HandlerRegistrations GetGatewayRegistration(const std::string& port,
                                                      const std::vector<std::string>& services) = 0;
};

}  // namespace ostrel::host
