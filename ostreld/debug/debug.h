#pragma once
// The profiling server: run-time figures of the process over plain HTTP under "/debug/pprof/", on
// its own address, only when the run command is given "debug".

#include <memory>
#include <thread>

#include "logger/logger.h"
#include "ostreld/service/builder/http.h"
#include "pkg/config/config.h"

namespace ostrel::debug {

class Server {
 public:
  // None when the section is not enabled.
  static std::unique_ptr<Server> NewServer(const config::DebugServiceConfig& cfg, const logger::Logger& log);
  ~Server();
  // Binds and serves in a task; a failure to bind is logged and the server stays absent.
  void Start();
  // Graceful stop limited to shutdown_timeout seconds when above 0. Accepts an absent server.
  static void Stop(Server* s);
  int port() const;

 private:
  Server(config::DebugServiceConfig cfg, logger::Logger log);
  config::DebugServiceConfig cfg_;
  logger::Logger logger_;
  builder::Mux mux_;
  std::unique_ptr<builder::HttpServer> server_;
  std::thread serve_;
};

// The profiling routes (exposed for tests).
void AddRoutes(builder::Mux& mux);

}  // namespace ostrel::debug
