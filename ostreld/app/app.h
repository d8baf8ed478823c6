#pragma once
// The application: what the server hosts. From the "api" section it prepares the service types (the
// local directory "edge", the authorizer, the console), checks the configured names, groups the
// services by gRPC listen address, has the factory build each address's servers with the interceptor
// chain and the registrations of every type hosted there, adds the console's routes, and starts
// everything with its dependencies and health statuses.
//
// Later packages plug their service types in with RegisterServiceType before start-up:
//   app::RegisterServiceType("edge", [](const Context& ctx, config::Config& cfg, const logger::Logger& log)
//       -> Result<std::shared_ptr<builder::ServiceTypes>> { ... build the local directory ... });
// "edge" is built only when directory.db_path is set and the directory is not disabled by validation;
// "authorizer" only when an "authorizer" service is configured, after its gRPC certificate and key
// (when both are set) have loaded ("failed to calculate tls config: ..."); a failure of its
// constructor ends start-up with "failed to create authorizer server: ...".

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/context.h"
#include "logger/logger.h"
#include "ostreld/service/builder/health.h"
#include "ostreld/service/builder/manager.h"
#include "ostreld/service/builder/service.h"
#include "pkg/config/config.h"

namespace grpc {
class Channel;
}  // namespace grpc

namespace ostrel::app {

using ServiceTypeFactory = std::function<Result<std::shared_ptr<builder::ServiceTypes>>(
    const Context& ctx, config::Config& cfg, const logger::Logger& log)>;

// Registers the constructor of the service type `name` ("edge" or "authorizer"). Call during
// process initialisation; a later registration replaces an earlier one, an empty one removes it.
void RegisterServiceType(const std::string& name, ServiceTypeFactory factory);

// What the authorizer's service type offers beside ServiceTypes, so that "run" can start its policy
// runtime once the services are assembled: after the directory connection is open (the connection to
// remote_directory), before the servers start; StopRuntime runs first at shutdown, while the servers
// still accept calls.
class RuntimeHost {
 public:
  virtual ~RuntimeHost();
  [[nodiscard]] virtual Status StartRuntime(const Context& ctx, const logger::Logger& log, config::Config& cfg,
                                            std::shared_ptr<grpc::Channel> directory) = 0;
  virtual void StopRuntime() = 0;
};

// Stops the runtime on a thread of its own and waits for it until `deadline`. Its stop may wait for
// evaluations that hold the policy store, and an evaluation without bounds ends only when the
// servers' stop cuts its call off, which comes after the runtime's; so a stop still running at the
// deadline is handed back, to be joined once the servers have stopped. Otherwise the result is not
// joinable.
[[nodiscard]] std::thread StopRuntimeBy(RuntimeHost& runtime, std::chrono::steady_clock::time_point deadline);

// The console: it serves "console" and answers GET "/" on its gateway with a redirect to the console.
class ConsoleService final : public builder::ServiceTypes {
 public:
  std::vector<std::string> AvailableServices() const override { return {"console"}; }
  void Close() override {}
  builder::GRPCRegistrations GetGRPCRegistrations(const std::vector<std::string>&) override { return nullptr; }
  builder::HandlerRegistrations GetGatewayRegistration(const std::string& port,
                                                       const std::vector<std::string>& services) override;
};

// The interceptor chain of every gRPC server: API keys (when any is configured, or an override closes
// its paths), request id, tracing, error conversion.
rpc::ServerOptions GetMiddlewaresForService(const Context& ctx, const config::Config& cfg, const logger::Logger& log);

// Sets a health status through the process-wide health state (after Start); unknown names are logged
// and change nothing. Before Start, the status of a declared name is kept for Start to set.
void SetServiceStatus(const logger::Logger& log, const std::string& name, builder::ServingStatus status);

// Declares a health name beyond the configured services, reported by a part of the server that runs
// only in some configurations (the directory-sync plug-in's "sync"): Start sets it to `initial` (or to
// what SetServiceStatus gave it since), and after Start it is set at once when not listed yet. Names
// never declared are not listed.
void DeclareServiceStatus(const logger::Logger& log, const std::string& name, builder::ServingStatus initial);

// The client connection to the directory named by remote_directory.
class Resolver {
 public:
  [[nodiscard]] static Result<std::unique_ptr<Resolver>> New(const logger::Logger& log, const client::Config& cfg);
  std::shared_ptr<grpc::Channel> GetConn() const { return conn_; }
  void Close();

 private:
  std::shared_ptr<grpc::Channel> conn_;
  logger::Logger logger_;
};

struct Ostrel {
  Context Context_;
  logger::Logger Logger;
  rpc::ServerOptions ServerOptions;         // kept empty
  config::Config* Configuration = nullptr;  // the process context's record
  builder::ServiceFactory ServiceBuilder;
  std::unique_ptr<builder::ServiceManager> Manager;
  std::map<std::string, std::shared_ptr<builder::ServiceTypes>> Services;

  // Health and metrics servers, service types, validation, one gRPC server and gateway per address,
  // console routes. Errors end start-up.
  [[nodiscard]] Status ConfigServices();
  // Dependencies, launch, health statuses.
  [[nodiscard]] Status Start();
};

}  // namespace ostrel::app
