#pragma once
// The service factory that turns the settings of one gRPC listen address into its servers: one gRPC
// server with the interceptor chains and the registrations of every type hosted there, and one
// HTTP/JSON gateway in front of it (CORS, HTTP metrics, the field-mask handler and the gateway
// router). The contract of a hosted service type (ServiceTypes) is the host's, internal/host/service.h.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/mutex.h"
#include "internal/grpc/call.h"
#include "internal/grpc/server.h"
#include "internal/grpc/service.h"
#include "internal/host/service.h"
#include "ostreld/service/builder/gateway.h"
#include "ostreld/service/builder/http.h"
#include "pkg/config/config.h"

namespace ostrel::builder {

// The host's contract with its service types, under the names the builder's code and callers use.
using host::GRPCRegistrations;
using host::ServiceTypes;

struct GRPCOptions {
  rpc::ServerOptions ServerOptions;  // the interceptor chains
  GRPCRegistrations Registrations;
};

struct GatewayOptions {
  HandlerRegistrations Registrations;
  ErrorStatusFunc ErrorHandler;  // may be empty
  logger::Logger Log;            // where the gateway reports the failure of one connection
};

// A one-shot signal: any number of waiters proceed once it is raised; raising never blocks.
class Signal {
 public:
  void Raise();
  bool Raised() const;
  // Waits until raised or ctx ends; true when raised.
  bool Wait(const Context& ctx) const;

 private:
  mutable ostrel::Mutex mu_;
  mutable ostrel::CondVar cv_;
  bool raised_ GUARDED_BY(mu_) = false;
};

struct Gateway {
  std::unique_ptr<HttpServer> Server;
  std::shared_ptr<::ostrel::builder::Mux> Mux;  // the top-level router; console routes are added to it
  std::optional<config::TLSConfig> Certs;       // when the gateway serves TLS
  std::unique_ptr<GatewayRouter> Router;
};

// One address's servers.
struct Service {
  config::API Config;
  std::vector<std::string> Names;                       // the service names configured on this address
  std::unique_ptr<rpc::Server> Server;                  // bound at creation, answering after launch
  std::unique_ptr<::ostrel::builder::Gateway> Gateway;  // bound at creation, serving after launch; may be null
  std::shared_ptr<Signal> Started = std::make_shared<Signal>();
  std::vector<std::function<void()>> Cleanup;
};

// The CORS settings of a gateway.
struct CORSOptions {
  std::vector<std::string> AllowedOrigins;  // exact origins or patterns with one "*"
  std::vector<std::string> AllowedMethods;
  std::vector<std::string> AllowedHeaders;
};

// Answers preflight requests (OPTIONS with "Access-Control-Request-Method") itself with 204; adds the
// CORS headers to other requests from allowed origins and passes them on.
HttpHandler CORS(CORSOptions opts, HttpHandler next);
// Sets "Content-Type: application/json+masked" when the query has a non-empty "fields.mask".
HttpHandler FieldMaskHandler(HttpHandler next);

// The coded-error handler of the gateways: the HTTP status named by "brevane-http-statuscode".
ErrorStatusFunc CodedErrorHandler();

// Fills empty CORS lists of a gateway section with the defaults.
void ApplyCORSDefaults(config::GatewayConfig& gw);

class ServiceFactory {
 public:
  ServiceFactory();  // creates the process metrics registry's HTTP recorder
  // Builds and binds the servers of one address. `cfg` receives the CORS defaults and the `HTTP` flag.
  // Errors: TLS files that do not load ("failed to get TLS credentials: ..."), an address that cannot
  // be bound, gateway registration errors.
  [[nodiscard]] Result<std::unique_ptr<Service>> CreateService(config::API& cfg, GRPCOptions grpc,
                                                               const GatewayOptions* gateway,
                                                               std::vector<std::function<void()>> cleanup) const;
};

}  // namespace ostrel::builder
