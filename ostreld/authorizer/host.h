#pragma once
// The authorizer as the service type "authorizer" of the host: its gRPC service, its REST routes and
// the OpenAPI document on the gateway of its address, and the policy runtime that "run" starts once
// the directory connection is open.

#include <memory>
#include <string>
#include <vector>

#include "ostreld/app/app.h"
#include "ostreld/authorizer/service.h"

namespace ostrel::authorizer {

class AuthorizerServices final : public builder::ServiceTypes, public app::RuntimeHost {
 public:
  AuthorizerServices(const logger::Logger& log, std::shared_ptr<JWTResolver> jwt, EvalBounds bounds = {});

  std::vector<std::string> AvailableServices() const override { return {"authorizer"}; }
  void Close() override {}
  builder::GRPCRegistrations GetGRPCRegistrations(const std::vector<std::string>& services) override;
  builder::HandlerRegistrations GetGatewayRegistration(const std::string& port,
                                                       const std::vector<std::string>& services) override;

  Status StartRuntime(const Context& ctx, const logger::Logger& log, config::Config& cfg,
                      std::shared_ptr<grpc::Channel> directory) override;
  void StopRuntime() override;

  const std::shared_ptr<AuthorizerService>& Service() const { return service_; }

 private:
  std::shared_ptr<Resolvers> resolvers_ = std::make_shared<Resolvers>();
  std::shared_ptr<AuthorizerService> service_;
};

// Registers the "authorizer" service type; call once at process start.
void RegisterAuthorizerService();

}  // namespace ostrel::authorizer
