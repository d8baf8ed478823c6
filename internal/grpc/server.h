#pragma once
// Server: one gRPC server of the process. It is bound when it is created (so a port that cannot be
// bound fails start-up), answers calls only after Start (calls that arrive earlier wait), runs every
// call of the registered ServiceDefs and of the server-reflection service (v1 and v1alpha) through the
// interceptor chains, and can be reached in-process by the HTTP gateway. grpc++ stays inside server.cc.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <string>
#include <vector>

#include "internal/core/result.h"
#include "internal/grpc/answer.h"
#include "internal/grpc/call.h"
#include "internal/grpc/service.h"

namespace grpc {
class Channel;
class Service;
}  // namespace grpc
namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace ostrel::rpc {

// A unary call made from inside the process (Server::CallUnary).
struct LocalCall {
  std::string full_method;  // "/package.Service/Method"
  Metadata metadata;        // incoming metadata, lower-case keys
  // The caller's context: the call's own context ends when it does (its deadline included), as a
  // network call's ends when its client cancels.
  Context ctx;
  // When the caller's request arrived (CallInfo::arrival); unset means now.
  Clock::time_point arrival{};
  std::string caller;  // CallInfo::caller
  // The slot the method may write its answer into in the caller's form (answer.h); none: the
  // method fills its response message. Borrowed for the call.
  AnswerSlot* answer = nullptr;
};

struct LocalCallResult {
  int code = 0;         // a gRPC status code; 0 is OK
  std::string message;  // the status message
  std::string details;  // the serialized google.rpc.Status, when the error carries details
  std::string response;
  std::vector<std::pair<std::string, std::string>> headers;   // response header metadata, in order
  std::vector<std::pair<std::string, std::string>> trailers;  // response trailer metadata
  // What the encoded answer's memory is charged to (answer.h): the caller keeps it while it holds
  // `response`.
  std::shared_ptr<void> held;
};

struct ServerConfig {
  std::string listen_address;  // "host:port"; port 0 picks a free port
  // Server TLS when both are set (minimum TLS 1.2); plain text otherwise.
  std::string tls_cert_path;
  std::string tls_key_path;
  ServerOptions options;
  std::vector<ServiceDef> services;
  // Services implemented directly on grpc++ (health), and their names for the reflection service.
  // Borrowed: they must outlive the server.
  std::vector<grpc::Service*> native_services;
  std::vector<std::string> native_service_names;
  // Start answering at once (the health server); otherwise calls wait for Start.
  bool start_immediately = false;
};

class Server {
 public:
  // Builds the server and binds its listener. Errors: "failed to get TLS credentials: ..." when the
  // certificate or key does not load; "failed to listen on <address>" when the port cannot be bound.
  [[nodiscard]] static Result<std::unique_ptr<Server>> New(ServerConfig config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Lets calls through. Calls that arrived earlier proceed now.
  void Start();
  // Stops accepting and waits up to `grace` for running calls, then cancels what still runs: their
  // callers get CANCELLED and their contexts end. Returns false when the grace ran out. Idempotent.
  bool Shutdown(std::chrono::milliseconds grace);

  const std::string& address() const;  // as configured
  int port() const;                    // the bound port
  bool tls() const;
  // A channel that reaches this server without a network hop.
  std::shared_ptr<grpc::Channel> InProcessChannel();

  // The protobuf full names of the registered and native services (reflection aside), in
  // registration order.
  std::vector<std::string> ServiceNames() const;
  // Whether `full_method` ("/package.Service/Method") is a unary method of this server.
  bool HasUnaryMethod(std::string_view full_method) const;
  // Runs a unary method of this server on the calling thread, with no transport at all: the call waits
  // for Start, passes the unary interceptor chain and ends with a forced stop, as a call that came
  // over the network does. For the HTTP gateway, whose requests would otherwise cross two thread
  // hand-offs of the runtime.
  [[nodiscard]] LocalCallResult CallUnary(const LocalCall& call, std::string_view request);
  // CallUnary for a caller that holds the request as a message: the handler reads `request` and fills
  // *response as they are, nothing encoded or decoded on the way (the result's `response` stays
  // empty). Messages of other types than the method's, or a method without message types, take the
  // encoded form instead, with the same answer.
  [[nodiscard]] LocalCallResult CallUnaryMessage(LocalCall call, const google::protobuf::Message& request,
                                                 google::protobuf::Message* response);

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  // Runs `body` as the method `call` names, as CallUnary does with its handler.
  // `encoded`: the method's answer is wanted encoded (it may write it itself), else in the call's
  // own slot or its response message.
  LocalCallResult RunLocal(
      LocalCall call, const std::function<Status(const MethodDef& m, const Context& ctx, std::string* response)>& body,
      bool encoded);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::rpc
