#pragma once
// The gateway router that a service type registers its REST routes on: routes read from the
// google.api.http options of gRPC services, forwarded routes to single methods, and custom routes
// beside them. The server program's gateway implements it (ostreld/service/builder/gateway.h).

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/result.h"
#include "internal/host/http.h"

namespace grpc {
class Channel;
class ClientContext;
}  // namespace grpc

namespace ostrel::host {

// Keeps a call made on a router's channel tied to the request it serves, until destroyed: the call is
// cancelled once the request's context ends. Move-only.
class CallBinding {
 public:
  CallBinding() = default;
  CallBinding(const HttpRequest& req, grpc::ClientContext& cctx);
  CallBinding(CallBinding&&) noexcept;
  CallBinding& operator=(CallBinding&&) noexcept;
  ~CallBinding();

 private:
  struct State;
  void Release();
  std::shared_ptr<State> state_;
  DoneRegistration reg_;
};

class GatewayRouter {
 public:
  virtual ~GatewayRouter() = default;

  // Adds the routes of every method of the service (protobuf full name) that carries an HTTP rule.
  // Fails when the service's descriptor is not linked in or a path template does not parse.
  [[nodiscard]] virtual Status RegisterService(std::string_view full_name) = 0;
  // Adds a forwarded route to one method (protobuf full name "package.Service.Method") that carries no
  // HTTP rule of its own; `body` is "", "*" or a field path, as in a rule.
  [[nodiscard]] virtual Status RegisterMethod(std::string_view http_method, std::string_view path_template,
                                              std::string_view method_full_name, std::string_view body) = 0;
  // Adds a custom route for one HTTP method and a path template ("/api/v3/directory/manifest",
  // "/users/{id}"). Path parameters are not passed on; the handler reads the request itself.
  // `max_body_bytes` caps the route's request body; 0 takes the router's own cap.
  [[nodiscard]] virtual Status Handle(std::string_view method, std::string_view path_template, HttpHandler handler,
                                      size_t max_body_bytes = 0) = 0;

  // The protobuf full names of the services with at least one forwarded route, in registration order.
  virtual std::vector<std::string> ServiceNames() const = 0;

  virtual void ServeHTTP(HttpRequest& req, HttpResponse& resp) const = 0;
  // As a handler; the router must outlive it.
  virtual HttpHandler AsHandler() const = 0;
  // The body cap of the route that would serve the request.
  virtual size_t BodyLimit(const HttpRequest& head) const = 0;
  // As a body limit; the router must outlive it.
  virtual BodyLimitFunc AsBodyLimit() const = 0;
  // The path template of the route that would serve the request, also when it answers 405 for the
  // method; empty when no route's template matches the path.
  virtual std::string RouteOf(const HttpRequest& head) const = 0;
  // As a route function; the router must outlive it.
  virtual RouteFunc AsRouteFunc() const = 0;

  // For custom routes that make their own calls: the channel the routes forward to, the metadata the
  // header rules make of a request's headers, and the error answer of a failed call (through the
  // router's error handler, as forwarded routes answer).
  virtual std::shared_ptr<grpc::Channel> Channel() const = 0;
  virtual std::vector<std::pair<std::string, std::string>> CallMetadata(const HttpRequest& req) const = 0;
  virtual void WriteCallError(HttpRequest& req, HttpResponse& resp, int grpc_code, const std::string& message,
                              const std::string& status_details) const = 0;
};

// Registers routes on a gateway router; `endpoint` names the gRPC address the routes serve.
using HandlerRegistrations =
    std::function<Status(const Context& ctx, GatewayRouter& router, const std::string& endpoint)>;

}  // namespace ostrel::host
