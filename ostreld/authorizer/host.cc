/*
 * Wires the authorizer into the host: it supplies the gRPC registration, the gateway routes and
 * the policy runtime, and registers the factory that creates them. The service is built first,
 * around a shared resolvers_ object that has neither directory nor runtime yet. StartRuntime later
 * puts both into that same object, which is how the service gets them without being rebuilt.
 * StopRuntime takes the runtime from there again at shutdown.
 */
#include "ostreld/authorizer/host.h"

#include <algorithm>

#include "brevane/authorizer/openapi/openapi.h"
#include "brevane/authorizer/pkg/aerr/aerr.h"
#include "ostreld/authorizer/az_builtins.h"
#include "ostreld/authorizer/decisionlog.h"
#include "ostreld/authorizer/ds_builtins.h"
#include "ostreld/authorizer/edge.h"
#include "ostreld/authorizer/jwt.h"
#include "ostreld/service/builder/gateway.h"

namespace ostrel::authorizer {

// Hands resolvers_ to the service by shared pointer, so what StartRuntime stores in it later is
// visible to the service.
AuthorizerServices::AuthorizerServices(const logger::Logger& log, std::shared_ptr<JWTResolver> jwt, EvalBounds bounds) {
  aerr::Register();
  service_ = std::make_shared<AuthorizerService>(log, resolvers_, std::move(jwt),
                                                 PreparedQueryCache::kDefaultMaxEntries, bounds);
}

builder::GRPCRegistrations AuthorizerServices::GetGRPCRegistrations(const std::vector<std::string>& services) {
  // The closure holds its own reference to the service instead of this, so it can run
  // independently of the lifetime of this object. Whether the service is wanted is decided now,
  // not when the closure runs.
  auto svc = service_;
  bool on = std::find(services.begin(), services.end(), "authorizer") != services.end();
  return [svc, on](std::vector<rpc::ServiceDef>& server) {
    if (on) server.push_back(RegisterAuthorizerServer(svc));
  };
}

builder::HandlerRegistrations AuthorizerServices::GetGatewayRegistration(const std::string&,
                                                                         const std::vector<std::string>& services) {
  bool on = std::find(services.begin(), services.end(), "authorizer") != services.end();
  return [on](const Context&, builder::GatewayRouter& router, const std::string&) -> Status {
    // An authorizer that was not selected is not an error: the closure succeeds and adds no
    // routes.
    if (!on) return OkStatus();
    OSTREL_RETURN_IF_ERROR(router.RegisterService(kAuthorizerServiceName));
    // The method name is the service name plus ".Is", and only that method gets this body reader.
    // It must follow RegisterService, which makes the service known to the router.
    OSTREL_RETURN_IF_ERROR(builder::SetRequestReader(router, std::string(kAuthorizerServiceName) + ".Is",
                                                     [](std::string_view body, google::protobuf::Message* request) {
                                                       builder::ReadBody out;
                                                       ReadIsRequestBody(body, request, &out.read, &out.held);
                                                       return out;
                                                     }));
    return router.Handle("GET", "/authorizer/openapi.json", openapi::OpenAPIHandler);
  };
}

// Builds, publishes and starts the policy runtime. The directory is stored first, so that the
// connection is available to anything that runs while policies load. Failures of New, Start and
// the plug-in check all come back as ErrRuntimeLoadingFailed with the cause attached.
Status AuthorizerServices::StartRuntime(const Context& ctx, const logger::Logger& log, config::Config& cfg,
                                        std::shared_ptr<grpc::Channel> directory) {
  resolvers_->SetDirectory(std::move(directory));
  // The ds and az built-ins reach the directory over the remote-directory connection; they are known to
  // the compiler before the first policy is compiled.
  auto conn = [r = resolvers_] { return r->GetConn(); };
  std::vector<runtime::Option> opts;
  for (auto& [decl, impl] : DirectoryBuiltins(conn)) opts.push_back(runtime::WithBuiltin1(decl, impl));
  for (auto& [decl, impl] : AccessBuiltins(conn)) opts.push_back(runtime::WithBuiltin1(decl, impl));
  const Context lctx = logger::WithContext(ctx, log);
  opts.push_back(runtime::WithPlugin(std::string(kDecisionLoggerName), NewDecisionLoggerFactory(lctx)));
  // The factory gets a pointer to cfg, so the caller's configuration must stay alive for as long
  // as the factory uses it.
  opts.push_back(runtime::WithPlugin(std::string(kEdgePluginName), NewEdgePluginFactory(ctx, &cfg, log)));
  opts.push_back(runtime::WithLirraVersion(pexo::ast::LirraVersion::kV0));
  auto rt = runtime::Runtime::New(lctx, cfg.PEXO, opts);
  if (!rt) return Unexpected(aerr::ErrRuntimeLoadingFailed().Err(rt.error()));
  std::shared_ptr<runtime::Runtime> shared(std::move(*rt));
  // Whatever happens next, the engine is stopped at shutdown.
  resolvers_->SetRuntime(shared);
  // On failure the runtime is withdrawn from resolvers_ before it is stopped, so that new lookups
  // do not find an engine that is shutting down.
  if (auto st = shared->Start(ctx); !st) {
    resolvers_->SetRuntime(nullptr);
    shared->Stop(Context());
    return Unexpected(aerr::ErrRuntimeLoadingFailed().Err(st.error()));
  }
  // Start can succeed while a plug-in is in a bad state, so the plug-in status is checked
  // separately and undone in the same way.
  if (auto st = shared->CheckPluginsStatus(); !st) {
    resolvers_->SetRuntime(nullptr);
    shared->Stop(Context());
    return Unexpected(aerr::ErrRuntimeLoadingFailed().Err(st.error()));
  }
  return OkStatus();
}

// Does nothing when no runtime is set, which is also the state after a failed StartRuntime.
void AuthorizerServices::StopRuntime() {
  // The process context has ended by now; the plug-ins get a fresh one, bounded by the configured
  // graceful shutdown period.
  if (auto rt = resolvers_->GetRuntime()) rt->Stop(Context());
}

// Only stores the factory. The key sets are fetched when the host calls it, so that call blocks on
// the network and its error is returned to the host.
void RegisterAuthorizerService() {
  app::RegisterServiceType("authorizer",
                           [](const Context&, config::Config& cfg,
                              const logger::Logger& log) -> Result<std::shared_ptr<builder::ServiceTypes>> {
                             // Every allowed issuer must be discoverable and its key set reachable, or the server does
                             // not start.
                             OSTREL_ASSIGN_OR_RETURN(
                                 auto jwt, NewJWTResolver(cfg.JWT, log.With().Str("component", "jwt").Logger()));
                             return std::shared_ptr<builder::ServiceTypes>(
                                 std::make_shared<AuthorizerServices>(log, std::move(jwt), EvalBounds::From(cfg.PEXO)));
                           });
}

}  // namespace ostrel::authorizer
