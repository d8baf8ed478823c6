#pragma once
// Request ids: every call gets one, made of the caller's root UUID (when it sent a valid one in
// "Brevane-Request-Id") and a fresh UUID for this hop. The id is stored in the call's context, sent
// back in the response header metadata and added to every log record written during the call.
//
// A client that wants to pass the id of the call it serves on to the calls it makes installs the
// client interceptors on its connection and starts those calls inside an OutgoingContextScope:
//   o.UnaryClientInterceptors.push_back(RequestIDMiddleware().UnaryClient());   // client::ConnectionOptions
//   OutgoingContextScope scope(ctx);  // ctx holds the request id
//   stub->Check(&client_ctx, req, &resp);

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/core/context.h"
#include "internal/grpc/call.h"

namespace grpc::experimental {
class ClientInterceptorFactoryInterface;
}  // namespace grpc::experimental

namespace ostrel::rpc {

// True for 36-character hyphenated UUIDs, the same in braces, with the "urn:uuid:" prefix, or 32 bare
// hexadecimal digits (either case; version and variant unchecked).
bool IsValidUUID(std::string_view s);

// The request id stored in ctx, or empty text.
std::string_view RequestIDFrom(const Context& ctx);
Context WithRequestID(const Context& ctx, std::string id);

// The request id the caller sent ("Brevane-Request-Id", else "brevane-request-id"), or empty text.
std::string IncomingRequestID(const Context& ctx);

// The id for a call: "<caller root>.<new uuid>" when the caller's id starts with a valid UUID before
// its first ".", else a new UUID. Fails when the system's random source does.
[[nodiscard]] Result<std::string> MakeRequestID(std::string_view incoming);

// The known context values as key → text (the request id under "Brevane-Request-Id"), non-empty only.
std::map<std::string, std::string> KnownContextValueStrings(const Context& ctx);

// Makes ctx the context of the gRPC client calls that the calling thread starts while the scope
// lives (a call's client interceptors are created when it starts). Scopes nest; the innermost wins.
// Not copyable; destroy it on the thread that made it.
class OutgoingContextScope {
 public:
  explicit OutgoingContextScope(const Context& ctx);
  ~OutgoingContextScope();
  OutgoingContextScope(const OutgoingContextScope&) = delete;
  OutgoingContextScope& operator=(const OutgoingContextScope&) = delete;

 private:
  const Context ctx_;
  const Context* previous_;
};

// The context of the innermost OutgoingContextScope of the calling thread, or nullptr.
const Context* OutgoingContext();

class RequestIDMiddleware final : public Middleware {
 public:
  Interceptor Stream() override;
  Interceptor Unary() override;
  // Client interceptors for unary and for streaming calls: when the outgoing context holds a request
  // id, the call sends it as "brevane-request-id". No connection of the server installs them.
  std::shared_ptr<grpc::experimental::ClientInterceptorFactoryInterface> UnaryClient();
  std::shared_ptr<grpc::experimental::ClientInterceptorFactoryInterface> StreamClient();
};

}  // namespace ostrel::rpc
