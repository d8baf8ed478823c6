/*
 * Turns the configuration into running servers. Factories registered by name build the service
 * types; ConfigServices then groups the configured services by gRPC address and has one server and
 * gateway built for each group. Start records which addresses depend on which, starts the servers
 * and publishes the health state. Factories must therefore be registered before ConfigServices,
 * which must run before Start. Service status is process-wide: until Start publishes the health
 * state, changes are kept in a table of declared names, and afterwards they go to the health state
 * directly.
 */
#include "ostreld/app/app.h"

#include <algorithm>
#include <future>
#include <set>

#include "internal/core/format.h"
#include "internal/core/membudget.h"
#include "internal/core/mutex.h"
#include "internal/core/text.h"
#include "internal/grpc/middlewares.h"
#include "internal/grpc/request_id.h"
#include "ostreld/app/handlers/handlers.h"
#include "ostreld/authentication/apikey.h"

namespace ostrel::app {

namespace {
// Made on first use and never destroyed, like the map below, so registration works from static
// initializers of other translation units and lookups stay valid while the process exits.
ostrel::Mutex& RegistryMu() {
  static auto* mu = new ostrel::Mutex();
  return *mu;
}
std::map<std::string, ServiceTypeFactory>& Factories() {
  static auto* m = new std::map<std::string, ServiceTypeFactory>();
  return *m;
}
// Returns a copy, so the caller runs the factory without holding the registry lock. A name
// registered with an empty factory counts as not registered.
std::optional<ServiceTypeFactory> FactoryFor(const std::string& name) {
  ostrel::MutexLock lock(RegistryMu());
  auto it = Factories().find(name);
  if (it == Factories().end() || !it->second) return std::nullopt;
  return it->second;
}

// Guards both the pointer below and the declared names. Start moves from one to the other under
// this lock, so a status change lands either in the table before it is taken over or in the
// published state.
ostrel::Mutex g_health_mu;
std::shared_ptr<builder::HealthState> g_health;  // guarded by g_health_mu
// Names declared before Start, with the status Start gives them.
std::map<std::string, builder::ServingStatus>& Declared() {  // guarded by g_health_mu
  static auto* m = new std::map<std::string, builder::ServingStatus>();
  return *m;
}

// The services that ConfigServices removes together when the local directory is disabled.
const std::vector<std::string>& EdgeNames() {
  static const auto* names =
      new std::vector<std::string>{"model", "reader", "writer", "exporter", "importer", "access"};
  return *names;
}

bool Has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return Unexpected(Errorf("address %s: missing port in address", addr));
  if (addr.find(':') != colon && addr.front() != '[')
    return Unexpected(Errorf("address %s: too many colons in address", addr));
  return std::make_pair(addr.substr(0, colon), addr.substr(colon + 1));
}
// The connection settings as a log field, with the token, the API key and every header value left
// empty: the record shows which settings are in use, never a credential.
std::string ClientSettingsJSON(const client::Config& cfg) {
  auto str = [](std::string& out, std::string_view key, std::string_view value) {
    // A size above 1 means that something already follows the opening brace, so the first field
    // gets no comma.
    if (out.size() > 1) out += ',';
    AppendJSONString(out, key);
    out += ':';
    AppendJSONString(out, value);
  };
  // Writes its comma unconditionally, so it may only be used after a first field has been written.
  auto boolean = [](std::string& out, std::string_view key, bool value) {
    out += ',';
    AppendJSONString(out, key);
    out += value ? ":true" : ":false";
  };
  std::string out = "{";
  str(out, "address", cfg.Address);
  str(out, "token", "");
  str(out, "api_key", "");
  str(out, "client_cert_path", cfg.ClientCertPath);
  str(out, "client_key_path", cfg.ClientKeyPath);
  str(out, "ca_cert_path", cfg.CACertPath);
  boolean(out, "insecure", cfg.Insecure);
  boolean(out, "no_tls", cfg.NoTLS);
  boolean(out, "no_proxy", cfg.NoProxy);
  out += ",\"headers\":{";
  // Collected apart from the main text so that its own emptiness decides about the comma. Two
  // headers A and B give "A":"","B":"".
  std::string headers;
  for (const auto& [name, value] : cfg.Headers) {
    (void)value;
    if (!headers.empty()) headers += ',';
    AppendJSONString(headers, name);
    headers += ":\"\"";
  }
  out += headers + "}}";
  return out;
}

}  // namespace

RuntimeHost::~RuntimeHost() = default;

// A second registration under the same name replaces the first. Service types already built from
// the earlier factory are not affected.
void RegisterServiceType(const std::string& name, ServiceTypeFactory factory) {
  ostrel::MutexLock lock(RegistryMu());
  Factories()[name] = std::move(factory);
}

// Adds one route to the gateway, which sends a GET of the root on to the console's directory page.
// The console's own pages and configuration endpoints are mounted by ConfigServices once the
// gateway exists.
builder::HandlerRegistrations ConsoleService::GetGatewayRegistration(const std::string&,
                                                                     const std::vector<std::string>&) {
  return [](const Context&, builder::GatewayRouter& router, const std::string&) -> Status {
    return router.Handle("GET", "/", [](builder::HttpRequest&, builder::HttpResponse& resp) {
      resp.status = 303;
      resp.headers.Set("Location", "/ui/directory/model");
    });
  };
}

// Runs StopRuntime on its own thread and waits for it until the deadline. An empty thread comes
// back if it finished in time; otherwise the caller gets the thread still running, must join or
// detach it before it is destroyed, and must keep the runtime alive until it ends.
std::thread StopRuntimeBy(RuntimeHost& runtime, std::chrono::steady_clock::time_point deadline) {
  // Shared with the thread, because after a missed deadline the promise is fulfilled when this
  // function has already returned.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> stopped = done->get_future();
  std::thread stopping([&runtime, done] {
    runtime.StopRuntime();
    done->set_value();
  });
  if (stopped.wait_until(deadline) == std::future_status::ready) {
    stopping.join();
    return std::thread();
  }
  return stopping;
}

// Builds a fresh middleware list in a fixed order: the API key check where it is needed, then
// request ID, tracing and error handling. ConfigServices calls it once per gRPC address, so each
// server gets its own instances.
rpc::ServerOptions GetMiddlewaresForService(const Context&, const config::Config& cfg, const logger::Logger& log) {
  rpc::Middlewares mws;
  // Keys make the check necessary; so does an override that closes its paths (neither keys nor
  // anonymous access), which must reject calls even where no key is configured.
  const bool closes_paths = std::any_of(
      cfg.Auth.Options.Overrides.begin(), cfg.Auth.Options.Overrides.end(),
      [](const config::OptionOverrides& o) { return !o.Override.EnableAPIKey && !o.Override.EnableAnonymous; });
  if (!cfg.Auth.APIKeys.empty() || closes_paths) {
    mws.push_back(
        std::make_shared<authentication::APIKeyAuthMiddleware>(std::make_shared<config::AuthnConfig>(cfg.Auth), log));
  }
  mws.push_back(std::make_shared<rpc::RequestIDMiddleware>());
  // Each call's records (an error's warning among them) name their component like every other record.
  mws.push_back(std::make_shared<rpc::TracingMiddleware>(log.With().Str("component", "grpc").Logger()));
  mws.push_back(std::make_shared<rpc::ErrorMiddleware>());
  return rpc::AsGRPCOptions(mws);
}

// Before the health state is published, this only updates a name that was declared and silently
// ignores others. Afterwards an unknown name is logged as an error and not added, so a service
// outside the configuration has to be declared first.
void SetServiceStatus(const logger::Logger& log, const std::string& name, builder::ServingStatus status) {
  std::shared_ptr<builder::HealthState> health;
  {
    ostrel::MutexLock lock(g_health_mu);
    // The copied pointer keeps the state alive after the lock is released, so the logging and the
    // update below run without the lock.
    health = g_health;
    if (health == nullptr) {
      if (auto it = Declared().find(name); it != Declared().end()) it->second = status;
      return;
    }
  }
  auto current = health->GetServingStatus(name);
  if (!current) {
    log.Error()
        .Err(Errorf("health: unknown service %s", name))
        .Str("service", name)
        .Str("status", builder::ServingStatusName(status))
        .Msg("health");
    return;
  }
  // Repeating the current status neither logs nor sets anything, so callers may report it as often
  // as they like.
  if (*current == status) return;
  log.Info().Str("service", name).Str("status", builder::ServingStatusName(status)).Msg("health");
  health->SetServingStatus(name, status);
}

// Works in an order that later steps rely on: the memory limit, the health and metrics servers,
// the service types, the checks of the configured names, and last the servers per address. An
// error returns at once and leaves what was set up before it in place.
Status Ostrel::ConfigServices() {
  config::Config& cfg = *Configuration;
  auto& services = cfg.APIConfig.Services;
  // One memory budget for every evaluation and directory search of the process, however many run at
  // once: the setting, else what the machine gives this process less room for the bundles' data (the
  // active bundle's and the next one's).
  const int64_t machine = ProcessMemoryLimit();
  // A positive setting is taken as it is, even above what the machine offers. With a data size
  // limit of 100 MiB and no setting, 200 MiB are passed as the room to leave for bundles.
  const int64_t budget = cfg.MaxMemoryBytes > 0
                             ? cfg.MaxMemoryBytes
                             : DefaultMemoryBudget(machine, 2 * cfg.PEXO.LocalBundles.DataSizeLimitBytes);
  ProcessMemoryBudget().SetLimit(budget);
  Logger.Info()
      .Int("max_memory_bytes", budget)
      .Int("process_memory_limit", machine)
      .Msgf("memory budget: %s for evaluations and searches at once", ByteSizeText(budget));
  // Health and metrics servers.
  rpc::ServerOptions metric_opts;
  if (!cfg.APIConfig.Health.ListenAddress.empty()) {
    OSTREL_RETURN_IF_ERROR(Manager->SetupHealthServer(cfg.APIConfig.Health.ListenAddress, cfg.APIConfig.Health.Certs));
  }
  if (!cfg.APIConfig.Metrics.ListenAddress.empty()) {
    OSTREL_ASSIGN_OR_RETURN(
        metric_opts, Manager->SetupMetricsServer(cfg.APIConfig.Metrics.ListenAddress, cfg.APIConfig.Metrics.Certs));
  }

  // The local directory is disabled when the reader listens elsewhere than the directory resolver's
  // address. That is decided before the directory is built, so that a directory it disables is never
  // opened (and its database never locked).
  bool edge = !cfg.Edge.DBPath.empty() && FactoryFor("edge").has_value();
  if (auto reader = services.find("reader");
      edge && reader != services.end() && reader->second.GRPC.ListenAddress != cfg.DirectoryResolver.Address) {
    // A warning with the reason: a directory-only configuration that misses this match serves nothing
    // of what it configures, and the two addresses are what the user must make equal.
    Logger.Warn()
        .Str("reader", reader->second.GRPC.ListenAddress)
        .Str("remote_directory", cfg.DirectoryResolver.Address)
        .Msg("disabling local directory services: the reader's gRPC address differs from remote_directory.address");
    // Removes the reader's entry too, which ends the use of the iterator above; the warning has to
    // read its address first.
    for (const auto& n : EdgeNames()) services.erase(n);
    edge = false;
  }
  if (edge) {
    OSTREL_ASSIGN_OR_RETURN(auto dir, (*FactoryFor("edge"))(Context_, cfg, Logger));
    Services["edge"] = std::move(dir);
  }
  // With no authorizer factory registered nothing is built here, and the check of configured names
  // below rejects the service unless another type offers it.
  if (auto az_api = services.find("authorizer"); az_api != services.end()) {
    if (auto f = FactoryFor("authorizer")) {
      // The authorizer's own certificates must load (its gRPC server gets its TLS from the factory).
      if (const auto& certs = az_api->second.GRPC.Certs; certs.HasCert()) {
        if (auto tls = certs.ServerConfig(); !tls)
          return Unexpected(Wrap(tls.error(), "failed to calculate tls config"));
      }
      auto az = (*f)(Context_, cfg, Logger);
      if (!az) return Unexpected(Wrap(az.error(), "failed to create authorizer server"));
      Services["authorizer"] = std::move(*az);
    }
  }
  if (services.count("console") > 0) Services["console"] = std::make_shared<ConsoleService>();

  // Comes after the directory services may have been removed: a console whose reader was disabled
  // with the local directory passes, since the reader is gone as well.
  if (services.count("console") > 0 && services.count("reader") > 0 && services.count("model") == 0) {
    return Unexpected(Error("console needs the model service to be configured"));
  }
  if (services.count("model") == 0) {
    Logger.Info().Msg("model service not configured, you will not be able to read or update the directory manifest");
  }
  // Each configured name must be offered by a service type that was built. With an empty database
  // path, for instance, no edge type exists, and a configured "reader" that no other type offers
  // stops the configuration here.
  for (const auto& [name, api] : services) {
    bool served = false;
    for (const auto& [t, type] : Services) served = served || Has(type->AvailableServices(), name);
    if (!served) return Unexpected(Errorf("unknown service type %s", name));
  }

  // Group the services by gRPC address; services are visited by name.
  struct Group {
    std::vector<std::string> registered;
    // Points into the configuration. The service map gains and loses no entries from here on, so
    // the pointer stays valid.
    config::API* api;
  };
  std::map<std::string, Group> groups;
  for (auto& [name, api] : services) {
    auto it = groups.find(api.GRPC.ListenAddress);
    if (it == groups.end()) {
      groups.emplace(api.GRPC.ListenAddress, Group{{name}, &api});
      continue;
    }
    it->second.registered.push_back(name);
    // The first service by name supplies the group's settings. If "access" has no gateway address
    // and "reader" on the same gRPC address has one, the group takes over reader's whole gateway
    // section; once an address is set, those of later services are not used. The change is written
    // to the configuration itself.
    if (it->second.api->Gateway.ListenAddress.empty() && !api.Gateway.ListenAddress.empty()) {
      it->second.api->Gateway = api.Gateway;
    }
  }

  // One gRPC server and gateway per address.
  for (auto& [address, group] : groups) {
    Logger.Debug().Msgf("configuring address %s", address);
    rpc::ServerOptions opts = GetMiddlewaresForService(Context_, cfg, Logger);
    for (auto& o : metric_opts) opts.push_back(o);
    std::vector<builder::GRPCRegistrations> grpc_regs;
    std::vector<builder::HandlerRegistrations> gw_regs;
    std::vector<std::function<void()>> cleanups;
    for (auto& [type_name, type] : Services) {
      // The first of the type's names found in this group. It decides whether the type takes part
      // and names the service in the error below.
      std::string matched;
      for (const auto& n : type->AvailableServices()) {
        if (Has(group.registered, n)) {
          matched = n;
          break;
        }
      }
      if (matched.empty()) continue;
      if (auto r = type->GetGRPCRegistrations(group.registered)) grpc_regs.push_back(std::move(r));
      // An empty gateway address fails here as well, so a group needs one from at least one of its
      // services.
      auto hp = SplitHostPort(group.api->Gateway.ListenAddress);
      if (!hp) {
        return Unexpected(
            Wrap(hp.error(), "invalid gateway address %q in service %q", group.api->Gateway.ListenAddress, matched));
      }
      if (auto r = type->GetGatewayRegistration(hp->second, group.registered)) gw_regs.push_back(std::move(r));
      // The cleanup shares ownership, so the type still exists when it is closed. A type that
      // serves two addresses is in the cleanups of both, so its Close must bear being called
      // twice.
      std::shared_ptr<builder::ServiceTypes> keep = type;
      cleanups.push_back([keep] { keep->Close(); });
    }
    // The registrations are captured by value, since the lists they come from end with this pass
    // of the loop.
    builder::GRPCOptions grpc_opts{std::move(opts), [grpc_regs](std::vector<rpc::ServiceDef>& server) {
                                     for (const auto& r : grpc_regs) r(server);
                                   }};
    builder::GatewayOptions gw_opts{
        [gw_regs](const Context& ctx, builder::GatewayRouter& router, const std::string& ep) -> Status {
          for (const auto& r : gw_regs) OSTREL_RETURN_IF_ERROR(r(ctx, router, ep));
          return OkStatus();
        },
        builder::CodedErrorHandler(), Logger};
    OSTREL_ASSIGN_OR_RETURN(
        auto svc, ServiceBuilder.CreateService(*group.api, std::move(grpc_opts), &gw_opts, std::move(cleanups)));
    // These routes go only on the gateway of the group that contains the console. The two API
    // endpoints are wrapped in the API key middleware's ConfigAuth; the page and asset routes are
    // mounted without it.
    if (Services.count("console") > 0 && Has(group.registered, "console") && svc->Gateway != nullptr &&
        svc->Gateway->Mux != nullptr) {
      handlers::OstrelCfg console = handlers::PrepareConfig(cfg);
      authentication::APIKeyAuthMiddleware auth(std::make_shared<config::AuthnConfig>(cfg.Auth), Logger);
      auto& mux = *svc->Gateway->Mux;
      mux.Handle("/api/v2/config", auth.ConfigAuth(handlers::ConfigHandlerV2(console), cfg.Auth));
      mux.Handle("/api/v1/authorizers", auth.ConfigAuth(handlers::AuthorizersHandler(console), cfg.Auth));
      mux.Handle("/ui/", handlers::ConsoleFileHandler(handlers::EmbeddedConsole()));
      mux.Handle("/assets/", handlers::ConsoleFileHandler(handlers::EmbeddedConsole()));
      if (handlers::EmbeddedConsole().empty()) {
        Logger.Warn()
            .Str("address", group.api->Gateway.ListenAddress)
            .Msg("web console not built into this ostreld (built without Node.js): /ui/ and /assets/ answer 404");
      }
    }
    svc->Names = group.registered;
    // Keyed by gRPC address, the same key that Start uses for the dependencies between servers.
    Manager->Servers[address] = std::move(svc);
  }
  return OkStatus();
}

// Makes a name known so that SetServiceStatus accepts it. The first declaration wins: a later one
// changes neither a waiting status nor one the health state already holds.
void DeclareServiceStatus(const logger::Logger& log, const std::string& name, builder::ServingStatus initial) {
  std::shared_ptr<builder::HealthState> health;
  {
    ostrel::MutexLock lock(g_health_mu);
    health = g_health;
    if (health == nullptr) {
      Declared().emplace(name, initial);
      return;
    }
  }
  if (health->GetServingStatus(name)) return;
  health->SetServingStatus(name, initial);
  log.Info().Str("service", name).Str("status", builder::ServingStatusName(initial)).Msg("health");
}

// Fills in the dependencies before starting the servers, and publishes the health state only once
// they have started.
Status Ostrel::Start() {
  config::Config& cfg = *Configuration;
  for (const auto& [name, api] : cfg.APIConfig.Services) {
    for (const auto& need : api.Needs) {
      auto it = cfg.APIConfig.Services.find(need);
      // A need that is not configured, or that is served on the same address, adds no dependency.
      // If an authorizer on :8282 needs a reader and a model both on :9292, the entry for :8282
      // holds :9292 once.
      if (it == cfg.APIConfig.Services.end() || it->second.GRPC.ListenAddress == api.GRPC.ListenAddress) continue;
      auto& deps = Manager->DependencyMap[api.GRPC.ListenAddress];
      if (!Has(deps, it->second.GRPC.ListenAddress)) deps.push_back(it->second.GRPC.ListenAddress);
    }
  }
  if (auto st = Manager->StartServers(Context_); !st)
    return Unexpected(Wrap(st.error(), "failed to start engine server"));
  // Without a health state nothing is published, and later status changes keep going to the
  // declared names only.
  if (const auto& health = Manager->Health()) {
    std::map<std::string, builder::ServingStatus> declared;
    for (const auto& [name, api] : cfg.APIConfig.Services)
      health->SetServingStatus(name, builder::ServingStatus::kServing);
    {
      ostrel::MutexLock lock(g_health_mu);
      // The declared names (the directory-sync plug-in's "sync" where it runs) get their status before
      // the health state becomes the process-wide one, so that none of their changes is lost.
      declared.swap(Declared());
      // Runs after the configured services were set to serving, so a name that is both configured
      // and declared ends with its declared status.
      for (const auto& [name, status] : declared) health->SetServingStatus(name, status);
      g_health = health;
    }
    for (const auto& [name, status] : declared) {
      Logger.Info().Str("service", name).Str("status", builder::ServingStatusName(status)).Msg("health");
    }
  }
  return OkStatus();
}

// Attaches the connection settings, with credentials blanked, to the resolver's logger, so its
// records carry them. A failed connect returns the error and no resolver.
Result<std::unique_ptr<Resolver>> Resolver::New(const logger::Logger& log, const client::Config& cfg) {
  auto r = std::make_unique<Resolver>();
  r->logger_ = log.With().RawJSON("client", ClientSettingsJSON(cfg)).Logger();
  r->logger_.Debug().Msg("new directory resolver");
  OSTREL_ASSIGN_OR_RETURN(r->conn_, cfg.Connect());
  return r;
}

// Gives up the connection that New stored; a second call finds nothing left to release.
void Resolver::Close() { conn_.reset(); }

}  // namespace ostrel::app
