#pragma once
// The HTTP/JSON gateway: REST routes read from the google.api.http options of registered gRPC
// services, forwarded to the address's gRPC server in-process (so the calls pass the server's
// interceptor chain, whatever transport security the server's listener uses): unary calls run on the
// gateway's thread through the server's chain, streaming calls cross its in-process channel. Custom
// routes of the service types sit beside them. Protobuf and grpc++ stay inside gateway.cc. The
// router's interface is the host's (internal/host/gateway.h).

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/result.h"
#include "internal/grpc/server.h"
#include "internal/host/gateway.h"
#include "ostreld/service/builder/body.h"
#include "ostreld/service/builder/http.h"

namespace grpc {
class Channel;
class ClientContext;
}  // namespace grpc
namespace google::protobuf {
class Message;
}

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

using host::CallBinding;

// The standard mapping of gRPC codes to HTTP statuses (NotFound → 404, Unauthenticated → 401 …).
int HTTPStatusFromCode(int grpc_code);

// Re-indents compact JSON with two spaces per level, one member per line.
std::string IndentJSON(std::string_view compact);

// A router over the gRPC services of the channel (the server behind it); see GatewayRouterOptions.
[[nodiscard]] std::unique_ptr<host::GatewayRouter> NewGatewayRouter(GatewayRouterOptions options,
                                                                    std::shared_ptr<grpc::Channel> channel);

// What a method's own reader made of a body: whether it read it, and what it hands over to the call
// (the gateway holds it until the call has ended, then lets it go on the thread that read the body,
// before the request message goes).
struct ReadBody {
  bool read = false;
  std::shared_ptr<void> held;
};

// A method's own reader of its JSON body, for a forwarded route whose body is the whole request
// ("*"). It runs first, on the body as it came (not empty or blank) and an empty request message,
// and either fills the message exactly as the gateway's decoder would (and may hand the call what else
// it read, for the method to take instead of reading the message again), or declines, leaving the
// body to CheckRequestBody, the gateway's decoder and their answers (the message it wrote is dropped).
// It takes only a body that CheckRequestBody accepts, since a body it takes is not checked again. So it
// may handle a common shape fast and decline the rest.
using RequestReader = std::function<ReadBody(std::string_view body, google::protobuf::Message* request)>;

// Gives the routes of a method (protobuf full name "package.Service.Method") that take the whole
// body its reader. Fails when the router has no such route; a router other than this gateway's
// ignores it.
[[nodiscard]] Status SetRequestReader(host::GatewayRouter& router, std::string_view method_full_name,
                                      RequestReader reader);

// The host's router interface, under the names the builder's code and callers use.
using host::GatewayRouter;
using host::HandlerRegistrations;

}  // namespace ostrel::builder
