#pragma once
// The service manager owns every server of the process: the gRPC health server, the metrics server,
// and the gRPC server and gateway of each address built by the factory. It launches the addresses in
// dependency order (an address waits for the addresses it needs to be launched), and stops everything
// with grace periods at shutdown. Every listener is bound during set-up, so a port that cannot be
// bound fails start-up instead of leaving a server silently missing.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/core/task_group.h"
#include "logger/logger.h"
#include "ostreld/service/builder/health.h"
#include "ostreld/service/builder/service.h"

namespace ostrel::builder {

class ServiceManager {
 public:
  // The grace of each gRPC server's stop, and the one deadline that the metrics server and every
  // gateway share at shutdown.
  static constexpr std::chrono::seconds kShutdownTimeout{30};

  // `shutdown_timeout` replaces the grace period (tests shorten it).
  explicit ServiceManager(const logger::Logger& log, std::chrono::milliseconds shutdown_timeout = kShutdownTimeout);
  ~ServiceManager();
  ServiceManager(const ServiceManager&) = delete;
  ServiceManager& operator=(const ServiceManager&) = delete;

  // Starts the health server (standard health service and reflection, no interceptors) on `address`.
  // Errors: "failed to get TLS credentials: ...", "failed to listen on <address>".
  [[nodiscard]] Status SetupHealthServer(const std::string& address, const config::TLSConfig& certs);
  // Starts the metrics server ("/metrics") and returns the interceptor options that record gRPC
  // metrics. Errors: a port that cannot be bound, TLS files that do not load.
  [[nodiscard]] Result<rpc::ServerOptions> SetupMetricsServer(const std::string& address,
                                                              const config::TLSConfig& certs);

  // Launches every address. Fails with "cyclic service dependencies: a -> b -> a" when the needs
  // between addresses form a cycle (nothing is launched then).
  [[nodiscard]] Status StartServers(const Context& ctx);
  // Stops the health server, the metrics server and every address, then runs the clean-ups, all by
  // the one stop deadline. Never fails; idempotent.
  void StopServers();
  // When the stop's grace runs out: the shutdown timeout after the first call of this or of
  // StopServers, so that steps of the shutdown that come before StopServers share the deadline.
  std::chrono::steady_clock::time_point StopDeadline();

  // Ends when a server stopped serving on its own (its error is the cause).
  const Context& context() const;

  std::map<std::string, std::unique_ptr<Service>> Servers;
  std::map<std::string, std::vector<std::string>> DependencyMap;

  // The health state, or nullptr without a health server.
  const std::shared_ptr<HealthState>& Health() const { return health_; }
  int HealthPort() const;
  int MetricsPort() const;
  // The metrics server, or nullptr without one.
  HttpServer* MetricServer() const { return metrics_server_.get(); }

 private:
  void Serve(const std::string& what, HttpServer* server);

  logger::Logger logger_;
  const std::chrono::milliseconds shutdownTimeout_;
  std::unique_ptr<TaskGroup> group_;
  std::shared_ptr<HealthState> health_;
  std::unique_ptr<rpc::Server> health_server_;
  std::string health_address_;
  std::unique_ptr<HttpServer> metrics_server_;
  std::unique_ptr<Mux> metrics_mux_;
  std::string metrics_address_;
  std::atomic<bool> stopped_{false};
  std::once_flag deadline_once_;
  std::chrono::steady_clock::time_point stop_deadline_;
  // Ends when StopServers begins: start tasks stop waiting for their dependencies.
  Context stop_ctx_;
  std::function<void()> stop_;
};

}  // namespace ostrel::builder
