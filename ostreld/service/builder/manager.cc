/*
 * Runs a set of gRPC servers with optional HTTP gateways, plus a health server and a metrics
 * server, and stops them against one shared deadline. The two setup calls bring up their own
 * servers, while StartServers checks the dependency graph and then gives each address a task in
 * group_ that waits for its dependencies before launching. Blocking HTTP serve loops run as
 * further tasks in the same group. Shutdown is signalled by the stopped_ flag, which tells a serve
 * loop that closing was expected, and by stop_ctx_, which wakes tasks still waiting on a
 * dependency. Tasks hold raw pointers into the manager, so the destructor stops the servers and
 * then waits for the group.
 */
#include "ostreld/service/builder/manager.h"

#include <algorithm>
#include <set>

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/service_type.h>

#include "internal/core/format.h"
#include "ostreld/service/builder/metrics.h"

namespace ostrel::builder {

namespace {

// "brevane.directory.reader.v3.Reader, …" as "Reader, …": the last part of each protobuf full name.
std::string ServiceList(const std::vector<std::string>& full_names) {
  std::string out;
  for (const auto& n : full_names) {
    size_t dot = n.rfind('.');
    // With "a.b.Reader" the last dot is at 3, so substr(4) gives "Reader"; a name without a dot is
    // kept whole. An empty list gives an empty string.
    out += (out.empty() ? "" : ", ") + (dot == std::string::npos ? n : n.substr(dot + 1));
  }
  return out;
}

}  // namespace

ServiceManager::ServiceManager(const logger::Logger& log, std::chrono::milliseconds shutdown_timeout)
    : logger_(log.With().Str("component", "service-manager").Logger()),
      shutdownTimeout_(shutdown_timeout),
      group_(std::make_unique<TaskGroup>()) {
  (void)ProcessRegistry();
  // This context descends from Background, not from group_'s context, so it ends through stop_ and
  // not through the group.
  auto [ctx, cancel] = WithCancel(Context::Background());
  stop_ctx_ = ctx;
  stop_ = cancel;
}

// The wait must follow StopServers, because serve loops return only once their servers close. It
// must also finish before members are destroyed, since the tasks use this and raw server pointers.
ServiceManager::~ServiceManager() {
  StopServers();
  (void)group_->Wait();
}

const Context& ServiceManager::context() const { return group_->context(); }
// Gives 0 until SetupHealthServer has succeeded.
int ServiceManager::HealthPort() const { return health_server_ ? health_server_->port() : 0; }
int ServiceManager::MetricsPort() const { return metrics_server_ ? metrics_server_->port() : 0; }

Status ServiceManager::SetupHealthServer(const std::string& address, const config::TLSConfig& certs) {
  health_ = std::make_shared<HealthState>();
  rpc::ServerConfig sc;
  sc.listen_address = address;
  if (certs.HasCert()) {
    sc.tls_cert_path = certs.Cert;
    sc.tls_key_path = certs.Key;
  }
  sc.services.push_back(NewHealthService(health_));
  // The server runs as soon as New succeeds, so there is no separate Start call as there is in
  // StartServers.
  sc.start_immediately = true;
  logger_.Info().Msgf("Starting %s health server", address);
  OSTREL_ASSIGN_OR_RETURN(health_server_, rpc::Server::New(std::move(sc)));
  health_address_ = address;
  logger_.Info().Msgf("gRPC on %s serves health", address);
  return OkStatus();
}

// Runs the blocking serve loop in a group_ task and returns at once. The task copies the label but
// only borrows the server, which must therefore outlive the group's tasks.
void ServiceManager::Serve(const std::string& what, HttpServer* server) {
  group_->Go([this, what, server]() -> Status {
    Status st = server->Serve();
    if (!st.has_value() && Is(st.error(), ErrServerClosed())) {
      // StopServers sets stopped_ before it closes any server, so a close seen with the flag set
      // is a normal end. With the flag unset, control falls through and the close is reported as
      // an error.
      if (stopped_) return OkStatus();
      // Closed before shutdown began: someone stopped it behind the manager's back.
    }
    if (!st.has_value()) {
      logger_.Error().Err(st.error()).Msgf("%s stopped serving", what);
      return st;
    }
    return OkStatus();
  });
}

Result<rpc::ServerOptions> ServiceManager::SetupMetricsServer(const std::string& address,
                                                              const config::TLSConfig& certs) {
  Registry& reg = ProcessRegistry();
  // The registry is shared by the whole process, so a second manager, or a second call, must not
  // register the same collectors again.
  static std::once_flag once;
  std::call_once(once, [&] { RegisterProcessCollectors(reg); });
  rpc::ServerOptions opts = GRPCMetricsOptions(reg);
  metrics_mux_ = std::make_unique<Mux>();
  metrics_mux_->Handle("/metrics", MetricsHandler(reg));
  HttpServerConfig hc;
  hc.address = address;
  // The handler keeps a raw pointer to the mux, so metrics_mux_ has to live as long as the server
  // can still take requests.
  Mux* mux = metrics_mux_.get();
  hc.handler = [mux](HttpRequest& req, HttpResponse& resp) { mux->ServeHTTP(req, resp); };
  hc.read_timeout = std::chrono::seconds(5);
  hc.read_header_timeout = std::chrono::seconds(5);
  hc.write_timeout = std::chrono::seconds(30);
  hc.idle_timeout = std::chrono::seconds(30);
  // "/metrics" takes no body; a scraper or two, not a crowd.
  hc.max_connections = 64;
  hc.max_body_bytes = kNoBodyLimit;
  hc.max_body_bytes_in_flight = 4 << 20;
  hc.log = logger_;
  if (certs.HasCert()) {
    hc.tls_cert_path = certs.Cert;
    hc.tls_key_path = certs.Key;
  }
  OSTREL_ASSIGN_OR_RETURN(metrics_server_, HttpServer::New(std::move(hc)));
  metrics_address_ = address;
  logger_.Info().Msgf("Starting %s metric server", address);
  Serve("metric server " + address, metrics_server_.get());
  logger_.Info().Msgf("HTTP on %s://%s serves metrics at /metrics", metrics_server_->tls() ? "https" : "http", address);
  return opts;
}

// Returns once the tasks are queued, not once the servers are up. An error from here means a
// cycle, found before anything was launched.
Status ServiceManager::StartServers(const Context& /*ctx*/) {
  // A cycle of needs would leave its addresses waiting for each other for ever.
  std::map<std::string, int> state;  // 0 new, 1 on the path, 2 done
  std::vector<std::string> path;
  // Depth-first walk; path holds the chain of addresses being visited. If A needs B and B needs A,
  // visiting A, then B, meets A again in state 1 and reports "A -> B -> A". It is a std::function
  // so that the lambda can call itself.
  std::function<Status(const std::string&)> visit = [&](const std::string& a) -> Status {
    if (state[a] == 2) return OkStatus();
    if (state[a] == 1) {
      std::string text;
      auto it = std::find(path.begin(), path.end(), a);
      for (; it != path.end(); ++it) text += *it + " -> ";
      return Unexpected(Errorf("cyclic service dependencies: %s%s", text, a));
    }
    state[a] = 1;
    path.push_back(a);
    if (auto it = DependencyMap.find(a); it != DependencyMap.end()) {
      for (const auto& d : it->second) OSTREL_RETURN_IF_ERROR(visit(d));
    }
    path.pop_back();
    // A finished address is not walked again, so two services sharing a dependency do not look
    // like a cycle.
    state[a] = 2;
    return OkStatus();
  };
  for (const auto& [addr, svc] : Servers) OSTREL_RETURN_IF_ERROR(visit(addr));

  for (auto& [addr, svc] : Servers) {
    const config::API& c = svc->Config;
    const std::string& addr_ref = addr;  // a named reference: lambdas may capture it (structured bindings not)
    auto debug = [&](std::string_view field, const std::string& value) {
      logger_.Debug().Str("address", addr_ref).Msgf("%s = %v\n", field, value);
    };
    debug("FQDN", c.GRPC.FQDN);
    debug("ListenAddress", c.GRPC.ListenAddress);
    debug("ConnectionTimeoutSeconds", std::to_string(c.GRPC.ConnectionTimeoutSeconds));
    debug("FQDN", c.Gateway.FQDN);
    debug("ListenAddress", c.Gateway.ListenAddress);
    debug("HTTP", c.Gateway.HTTP ? "true" : "false");

    std::vector<Service*> deps;
    if (auto it = DependencyMap.find(addr); it != DependencyMap.end()) {
      for (const auto& d : it->second) {
        if (auto s = Servers.find(d); s != Servers.end()) deps.push_back(s->second.get());
      }
    }
    std::vector<std::string> dep_names = DependencyMap.count(addr) ? DependencyMap[addr] : std::vector<std::string>{};
    Service* self = svc.get();
    // The task outlives this loop iteration, so it captures copies of the address and lists. The
    // Service pointers still point into Servers, whose entries must stay in place while tasks run.
    std::string address = addr;
    group_->Go([this, self, address, deps, dep_names]() -> Status {
      for (size_t i = 0; i < deps.size(); ++i) {
        logger_.Info().Msgf("%s waiting for %s", address, dep_names[i]);
        if (!deps[i]->Started->Wait(stop_ctx_)) return OkStatus();  // shutting down before launch
      }
      logger_.Info().Msgf("Starting %s gRPC server", address);
      self->Server->Start();
      // The listeners are bound by now: say where each one answers and what it serves.
      // An address without gRPC services (the console's) names what is configured on it instead.
      std::string configured;
      for (const auto& n : self->Names) configured += (configured.empty() ? "" : ", ") + n;
      const std::vector<std::string> grpc_names = self->Server->ServiceNames();
      logger_.Info().Msgf("gRPC on %s serves %s", address,
                          grpc_names.empty() ? "no services (" + configured + ")" : ServiceList(grpc_names));
      if (self->Gateway != nullptr && self->Gateway->Server != nullptr) {
        logger_.Info().Msgf("Starting %s gateway server", self->Config.Gateway.ListenAddress);
        Serve("gateway server " + self->Config.Gateway.ListenAddress, self->Gateway->Server.get());
        const std::vector<std::string> rest =
            self->Gateway->Router != nullptr ? self->Gateway->Router->ServiceNames() : std::vector<std::string>{};
        logger_.Info().Msgf("HTTP on %s://%s serves %s", self->Gateway->Server->tls() ? "https" : "http",
                            self->Config.Gateway.ListenAddress,
                            rest.empty() ? configured : "REST/JSON for " + ServiceList(rest));
      }
      // Raised last, so dependents go on only after this gRPC server has started and its gateway
      // task has been queued.
      self->Started->Raise();
      return OkStatus();
    });
  }
  return OkStatus();
}

std::chrono::steady_clock::time_point ServiceManager::StopDeadline() {
  // The first call fixes the deadline and later calls return the same one. With a 10 s timeout, a
  // first call at 0 s and another at 3 s leave the second caller 7 s.
  std::call_once(deadline_once_, [this] { stop_deadline_ = Clock::now() + shutdownTimeout_; });
  return stop_deadline_;
}

void ServiceManager::StopServers() {
  // Only the first caller does the work; a later one returns at once, even if the first is still
  // stopping servers.
  if (stopped_.exchange(true)) return;
  stop_();
  // One deadline for every server, from the moment the shutdown began (StopDeadline): whatever still
  // runs when it passes is cut off, so the whole stop takes no longer than the grace period, however
  // many servers there are and whatever their calls do.
  const auto deadline = StopDeadline();
  auto [ctx, cancel] = WithDeadline(Context::Background(), deadline);
  // The gRPC servers take a duration, not a context, so the remainder is recomputed for each. If 4
  // s of 10 s are gone, the next gets 6 s; past the deadline it gets 0, never a negative value.
  auto grace_left = [deadline] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  };
  if (health_server_ != nullptr) {
    logger_.Info().Msgf("Stopping %s health server", health_address_);
    // The health state changes while its server is still up, before the listener goes away.
    health_->Shutdown();
    if (!health_server_->Shutdown(grace_left()))
      logger_.Warn().Msgf("Stopped %s health server forcefully", health_address_);
  }
  if (metrics_server_ != nullptr) {
    logger_.Info().Msgf("Stopping %s metric server", metrics_address_);
    if (auto st = metrics_server_->Shutdown(ctx); !st) {
      logger_.Error().Err(st.error()).Msgf("failed to shutdown metric server %s", metrics_address_);
      logger_.Debug().Msgf("forcefully closing metric server %s", metrics_address_);
      metrics_server_->Close();
    }
  }
  for (auto& [addr, svc] : Servers) {
    if (svc->Gateway != nullptr && svc->Gateway->Server != nullptr) {
      const std::string& gw = svc->Config.Gateway.ListenAddress;
      logger_.Info().Msgf("Stopping %s gateway server", gw);
      // The gateway goes down before the gRPC server of the same address. A failed graceful stop
      // is followed by Close, which ends the serve loop the destructor waits for.
      if (auto st = svc->Gateway->Server->Shutdown(ctx); !st) {
        logger_.Error().Err(st.error()).Msgf("failed to shutdown gateway for %s", addr);
        logger_.Debug().Msgf("forcefully closing gateway %s", gw);
        svc->Gateway->Server->Close();
      }
    }
    logger_.Info().Msgf("Stopping %s gRPC server", addr);
    if (!svc->Server->Shutdown(grace_left())) logger_.Warn().Msgf("Stopped %s gRPC forcefully", addr);
    // Cleanups run after both shutdown attempts for this address have returned, in the order they
    // were stored.
    for (auto& c : svc->Cleanup) {
      logger_.Info().Msgf("Running cleanups for %s", addr);
      c();
    }
  }
  // The context is shared by the metrics and gateway shutdowns above, so it is released only after
  // the last of them.
  cancel();
}

}  // namespace ostrel::builder
