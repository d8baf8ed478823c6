#pragma once
// The server-side call contract of every gRPC server of the process: what an interceptor sees of a
// call (ServerCall), the interceptor and middleware types, and how a list of middlewares becomes the
// server's two interceptor chains. No grpc++ header is needed to write an interceptor.
//
// A chain's first interceptor is the outermost: it runs first on the way in and last on the way out.
// Each interceptor calls `next` with the context the rest of the chain and the handler should see.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/result.h"

namespace ostrel::rpc {

// Incoming metadata of a call: lower-case keys, values in arrival order.
using Metadata = std::multimap<std::string, std::string, std::less<>>;

// What a call carries that does not change while it runs. Shared by the call's contexts.
struct CallInfo {
  // "/package.Service/Method": the server's own text of the method, which lives as long as the server
  // (a call's information is never copied from the call, so no call pays for a copy of it).
  std::string_view full_method;
  Metadata metadata;
  // The call's shape as metrics name it: "unary", "client_stream", "server_stream" or "bidi_stream".
  std::string_view grpc_type = "unary";
  // The running call, for handlers that set response headers; valid only while the call runs.
  class ServerCall* call = nullptr;
  // When the call reached the server (for a gateway's call, when its HTTP request did): the deadlines
  // a handler sets of its own count from here, so a call that waited for a thread has had that time.
  Clock::time_point arrival{};
  // Who made the call, for sharing the server's processors between callers: "http:" and the client's
  // address for a gateway's call, "grpc:" and the connection's peer (address and port) for a gRPC
  // call; empty when unknown.
  std::string caller;
};

// The call as interceptors see it. Lives for the duration of the call.
class ServerCall {
 public:
  virtual ~ServerCall();
  virtual const CallInfo& Info() const = 0;
  // Adds response header metadata, sent with the first response message or the status. Fails once the
  // headers have been sent.
  [[nodiscard]] virtual Status SetHeader(std::string_view key, std::string_view value) = 0;
  virtual void SetTrailer(std::string_view key, std::string_view value) = 0;
  // The messages a streaming call has read and written so far (0 for unary calls).
  virtual uint64_t StreamMessagesReceived() const { return 0; }
  virtual uint64_t StreamMessagesSent() const { return 0; }
};

using Handler = std::function<Status(const Context& ctx)>;
using Interceptor = std::function<Status(const Context& ctx, ServerCall& call, const Handler& next)>;

// A provider of one interceptor pair; either may be empty (none).
class Middleware {
 public:
  virtual ~Middleware();
  virtual Interceptor Stream() = 0;
  virtual Interceptor Unary() = 0;
};
using Middlewares = std::vector<std::shared_ptr<Middleware>>;

// One server option: an interceptor chain for unary or for streaming calls. Several chains of one kind
// run one after the other, in the order of the options.
struct ServerOption {
  enum class Kind { kUnaryChain, kStreamChain };
  Kind kind;
  std::vector<Interceptor> chain;
  // What the interceptors refer to (their middlewares); kept alive as long as the option.
  std::vector<std::shared_ptr<void>> owners;
};
using ServerOptions = std::vector<ServerOption>;

// The unary chain and the stream chain of the middlewares, in list order; absent members are skipped.
ServerOptions AsGRPCOptions(const Middlewares& middlewares);

// The call information of the gRPC call that ctx belongs to, or nullptr.
const CallInfo* CallInfoFrom(const Context& ctx);
// Derives a context that belongs to the call described by info.
Context WithCallInfo(const Context& ctx, std::shared_ptr<const CallInfo> info);

// The first value of the incoming metadata entry key (lower case), or empty text.
std::string_view FirstMetadata(const Metadata& md, std::string_view key);

// Runs `chain` around `handler`.
[[nodiscard]] Status RunChain(const std::vector<const Interceptor*>& chain, const Context& ctx, ServerCall& call,
                              const Handler& handler);

}  // namespace ostrel::rpc
