#pragma once
// The HTTP/JSON gateway: REST routes read from the google.api.http options of registered gRPC
// services, forwarded to the address's gRPC server in-process (so the calls pass the server's
// interceptor chain, whatever transport security the server's listener uses): unary calls run on the
// gateway's thread through the server's chain, streaming calls cross its in-process channel. Custom
// routes of the service types sit beside them. Protobuf and grpc++ stay inside gateway.cc.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/result.h"
#include "internal/grpc/server.h"
#include "ostreld/service/builder/http.h"

namespace grpc {
class Channel;
}  // namespace grpc

namespace ostrel::builder {

// Decides the HTTP status of a failed call from its gRPC code and its serialized google.rpc.Status
// (details included); 0 means the standard mapping. The coded-error handler is one.
using ErrorStatusFunc = std::function<int(const Context& ctx, int grpc_code, const std::string& status_details)>;

struct GatewayRouterOptions {
  // Request headers (canonical names) passed to the call as metadata under their own names.
  std::vector<std::string> allowed_headers;
  ErrorStatusFunc error_handler;
  // The body cap of a route that takes a body (custom routes included, unless they give their own);
  // a client-streaming route is bounded only by the server's in-flight budget, a route without a body
  // takes kNoBodyLimit.
  size_t max_body_bytes = 4 << 20;
  // The gRPC server behind the channel, when it is in this process: forwarded unary calls are then
  // run on the gateway's own thread through the server's interceptor chain (CallUnary) instead of
  // crossing the channel. Borrowed; it must outlive the router.
  rpc::Server* local_server = nullptr;
};

// The standard mapping of gRPC codes to HTTP statuses (NotFound → 404, Unauthenticated → 401 …).
int HTTPStatusFromCode(int grpc_code);

// Re-indents compact JSON with two spaces per level, one member per line.
std::string IndentJSON(std::string_view compact);

class GatewayRouter {
 public:
  // `channel` reaches the gRPC server the routes forward to.
  static std::unique_ptr<GatewayRouter> New(GatewayRouterOptions options, std::shared_ptr<grpc::Channel> channel);
  ~GatewayRouter();
  GatewayRouter(const GatewayRouter&) = delete;
  GatewayRouter& operator=(const GatewayRouter&) = delete;

  // Adds the routes of every method of the service (protobuf full name) that carries an HTTP rule.
  // Fails when the service's descriptor is not linked in or a path template does not parse.
  [[nodiscard]] Status RegisterService(std::string_view full_name);
  // Adds a forwarded route to one method (protobuf full name "package.Service.Method") that carries no
  // HTTP rule of its own; `body` is "", "*" or a field path, as in a rule.
  [[nodiscard]] Status RegisterMethod(std::string_view http_method, std::string_view path_template,
                                      std::string_view method_full_name, std::string_view body);
  // Adds a custom route for one HTTP method and a path template ("/api/v3/directory/manifest",
  // "/users/{id}"). Path parameters are not passed on; the handler reads the request itself.
  // `max_body_bytes` caps the route's request body; 0 takes the router's max_body_bytes.
  [[nodiscard]] Status Handle(std::string_view method, std::string_view path_template, HttpHandler handler,
                              size_t max_body_bytes = 0);

  // The protobuf full names of the services with at least one forwarded route, in registration order.
  std::vector<std::string> ServiceNames() const;

  void ServeHTTP(HttpRequest& req, HttpResponse& resp) const;
  // As a handler; the router must outlive it.
  HttpHandler AsHandler() const;
  // The body cap of the route that would serve the request (see GatewayRouterOptions).
  size_t BodyLimit(const HttpRequest& head) const;
  // As a body limit; the router must outlive it.
  BodyLimitFunc AsBodyLimit() const;

  // For custom routes that make their own calls: the channel the routes forward to, the metadata the
  // header rules make of a request's headers, and the error answer of a failed call (through the
  // error handler, as forwarded routes answer).
  std::shared_ptr<grpc::Channel> Channel() const;
  std::vector<std::pair<std::string, std::string>> CallMetadata(const HttpRequest& req) const;
  void WriteCallError(HttpRequest& req, HttpResponse& resp, int grpc_code, const std::string& message,
                      const std::string& status_details) const;

 private:
  struct Impl;
  explicit GatewayRouter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Registers routes on a gateway router; `endpoint` names the gRPC address the routes serve.
using HandlerRegistrations =
    std::function<Status(const Context& ctx, GatewayRouter& router, const std::string& endpoint)>;

}  // namespace ostrel::builder
