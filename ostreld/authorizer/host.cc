#include "ostreld/authorizer/host.h"

#include <algorithm>

#include "brevane/authorizer/openapi/openapi.h"
#include "brevane/authorizer/pkg/aerr/aerr.h"
#include "ostreld/authorizer/jwt.h"

namespace ostrel::authorizer {

AuthorizerServices::AuthorizerServices(const logger::Logger& log, std::shared_ptr<JWTResolver> jwt) {
  aerr::Register();
  service_ = std::make_shared<AuthorizerService>(log, resolvers_, std::move(jwt));
}

builder::GRPCRegistrations AuthorizerServices::GetGRPCRegistrations(const std::vector<std::string>& services) {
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
    if (!on) return OkStatus();
    OSTREL_RETURN_IF_ERROR(router.RegisterService(kAuthorizerServiceName));
    return router.Handle("GET", "/authorizer/openapi.json", openapi::OpenAPIHandler);
  };
}

Status AuthorizerServices::StartRuntime(const Context& ctx, const logger::Logger& log, config::Config& cfg,
                                        std::shared_ptr<grpc::Channel> directory) {
  resolvers_->SetDirectory(std::move(directory));
  auto rt = runtime::Runtime::New(cfg.PEXO, log.With().Str("component", "runtime").Logger());
  if (!rt) return Unexpected(aerr::ErrRuntimeLoadingFailed().Err(rt.error()));
  if (auto st = (*rt)->Start(ctx); !st) return Unexpected(aerr::ErrRuntimeLoadingFailed().Err(st.error()));
  resolvers_->SetRuntime(std::shared_ptr<runtime::Runtime>(std::move(*rt)));
  return OkStatus();
}

void AuthorizerServices::StopRuntime() {
  if (auto rt = resolvers_->GetRuntime()) rt->Stop();
}

void RegisterAuthorizerService() {
  app::RegisterServiceType(
      "authorizer",
      [](const Context&, config::Config& cfg,
         const logger::Logger& log) -> Result<std::shared_ptr<builder::ServiceTypes>> {
        // Every allowed issuer must be discoverable and its key set reachable, or the server does not
        // start.
        OSTREL_ASSIGN_OR_RETURN(auto jwt, NewJWTResolver(cfg.JWT, log.With().Str("component", "jwt").Logger()));
        return std::shared_ptr<builder::ServiceTypes>(std::make_shared<AuthorizerServices>(log, std::move(jwt)));
      });
}

}  // namespace ostrel::authorizer
